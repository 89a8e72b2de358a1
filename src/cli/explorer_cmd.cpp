/*
 * Holds what "explorer" and "dnsseed" share: PublicNodeFlags defines the common node flags and
 * turns them into a node Config, and startProcessNode builds and starts a node that is never
 * freed. runExplorer adds the explorer address and starts the node, then installs signal handlers
 * before it prints the banner, and blocks until a shutdown signal arrives.
 */
#include "cli/explorer_cmd.h"

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "cli/flags.h"
#include "cli/node_cmd.h"
#include "cli/signals.h"
#include "cli/version.h"

namespace zelk::cli {
namespace {

void Out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// The flags are defined on the set in this order, so a name repeated by the caller's own flags
// aborts in Define.
PublicNodeFlags::PublicNodeFlags(FlagSet& set)
    : datadir(set.String("datadir", defaultDataDir(), "directory for chain data")),
      p2p(set.String("p2p", ":8338", "P2P listen address")),
      rpc(set.String("rpc", "127.0.0.1:8339", "HTTP JSON-RPC listen address (\"\" to disable)")),
      seeds(set.String("seeds", "", "comma-separated peer addresses to bootstrap from")),
      verbose(set.Bool("verbose", false, "verbose logging")) {}

node::Config PublicNodeFlags::Config() const {
  // Only these fields are set; every other field keeps the default of node::Config.
  node::Config cfg;
  cfg.DataDir = *datadir;
  cfg.P2PAddr = *p2p;
  cfg.RPCAddr = *rpc;
  cfg.Seeds = splitSeeds(*seeds);
  cfg.Verbose = *verbose;
  return cfg;
}

base::Result<node::Node*> startProcessNode(const node::Config& cfg) {
  auto built = node::New(cfg);
  if (!built) return base::Fail(built.error());
  // release() hands out the raw pointer and nothing later deletes it, so the node stays alive
  // until the process ends.
  node::Node* n = built->release();
  if (auto started = n->Start(); !started) return base::Fail(started.error());
  return n;
}

base::Status runExplorer(const std::vector<std::string>& args) {
  FlagSet set("explorer");
  const std::string* http = set.String("http", "0.0.0.0:8340", "address to serve the explorer on");
  const PublicNodeFlags common(set);
  ParseOrExit(set, args);

  node::Config cfg = common.Config();
  cfg.ExplorerAddr = *http;

  // Start returns once the explorer's index holds the whole chain.
  auto n = startProcessNode(cfg);
  if (!n) return base::Fail(n.error());

  // A signal that arrives right after the banner still gets the farewell.
  CatchShutdownSignals();
  Out(fmt::format(
      "{} explorer\n"
      "  web    : http://{}\n"
      "  supply : http://{}/api/supply\n"
      "  p2p    : {}\n"
      "  height : {}\n"
      "Serving the block explorer and supply API. Press Ctrl-C to stop.\n",
      kDisplayName, *http, *http, *common.p2p, (*n)->Chain->Tip()->header.height));

  // Blocks until SIGINT or SIGTERM; the node is left running as the command returns.
  WaitForSignal();
  Out("\nshutting down.\n");
  return {};
}

}  // namespace zelk::cli
