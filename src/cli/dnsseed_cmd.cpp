/*
 * Runs a full node for the life of the process with a DNS server beside it, which answers from the
 * peer addresses the node reports. Every flag is checked before the node starts. The command then
 * blocks on the server's thread and returns its stop error wrapped.
 */
#include "cli/dnsseed_cmd.h"

#include <cstdio>
#include <future>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "cli/explorer_cmd.h"
#include "cli/flags.h"
#include "cli/version.h"

namespace zelk::cli {
namespace {

constexpr std::string_view kExampleDomain = "seed.example.com";

void Out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushing after each write makes the banner appear at once even when output is piped.
  std::fflush(stdout);
}

}  // namespace

dnsseed::AddrSource seedAddrSource(const node::Node& n) {
  // The node is captured by reference, so it must outlive the source; the node from
  // startProcessNode is never freed.
  return [&n] { return n.P2P->SeedAddrs(); };
}

base::Status runDnsSeed(const std::vector<std::string>& args) {
  FlagSet set("dnsseed");
  const std::string* domain = set.String(
      "domain", "", fmt::format("seed domain to answer for, e.g. {}", kExampleDomain));
  const std::string* dns = set.String("dns", ":53", "UDP address for the DNS server");
  const int64_t* ttl = set.Int("ttl", 60, "DNS record TTL in seconds");
  const int64_t* maxpeers = set.Int("maxpeers", 128, "maximum simultaneous peers to crawl");
  const PublicNodeFlags common(set);
  ParseOrExit(set, args);

  if (domain->empty()) {
    return base::Fail(fmt::format("--domain is required (e.g. --domain {})", kExampleDomain));
  }
  // Refused before anything starts: a TTL that DNS cannot carry would otherwise wrap.
  if (auto ok = dnsseed::CheckTTL(*ttl); !ok) return ok;

  node::Config cfg = common.Config();
  // The --maxpeers value goes into the config as given, with no range check here.
  cfg.MaxPeers = *maxpeers;
  auto n = startProcessNode(cfg);
  if (!n) return base::Fail(n.error());

  // Lives until the process ends, like the node whose peers it serves.
  auto* seeder = new dnsseed::Server();
  seeder->Domain = *domain;
  seeder->Listen = *dns;
  // The cast comes after CheckTTL has accepted the value.
  seeder->TTL = static_cast<uint32_t>(*ttl);
  seeder->Source = seedAddrSource(**n);
  seeder->Verbose = *common.verbose;

  Out(fmt::format(
      "{} DNS seeder\n"
      "  domain : {}\n"
      "  dns    : {} (udp)\n"
      "  p2p    : {}\n"
      "  ttl    : {}s\n"
      "Crawling the network and serving peer A records. Press Ctrl-C to stop.\n",
      kDisplayName, *domain, *dns, *common.p2p, *ttl));

  std::promise<base::Error> ended;
  std::future<base::Error> result = ended.get_future();
  try {
    // The promise moves into the thread, which then is detached; result.get() below blocks until
    // Run returns and its error is set.
    std::thread([seeder, done = std::move(ended)]() mutable { done.set_value(seeder->Run()); })
        .detach();
  } catch (const std::system_error& e) {
    return base::Fail(fmt::format("start dns server: {}", e.what()));
  }
  return base::Wrap("dns server stopped", result.get());
}

}  // namespace zelk::cli
