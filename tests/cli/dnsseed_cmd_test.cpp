// The "dnsseed" command as a real zelkmint process: its checks before anything starts, its
// banner, A answers made of the node's known peers, an RPC without token, and the end when
// the DNS server cannot serve.
#include "cli/dnsseed_cmd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/capture.h"
#include "httpx/listener.h"
#include "httpx/test_client.h"
#include "wallet/temp_dir.h"

extern char** environ;

namespace zelk::cli {
namespace {

using zelk::testing::ReadText;
using zelk::testing::TempDir;

// A UDP socket on 127.0.0.1, closed with the object.
class Udp {
 public:
  explicit Udp(uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
    timeval tv{0, 300'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Udp() { ::close(fd_); }
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;

  uint16_t port() const { return port_; }

  // Sends the query to 127.0.0.1:port and returns the reply, or nullopt after 300 ms.
  std::optional<std::vector<uint8_t>> Ask(uint16_t port, const std::vector<uint8_t>& query) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    uint8_t buf[1500];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::vector<uint8_t>(buf, buf + n);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// zelkmint running in the background with ZELK_RPC_TOKEN set, standard output to a file;
// killed and reaped with the object.
class Background {
 public:
  Background(const std::string& out, std::vector<std::string> args) : out_(out) {
    // Everything is prepared before the fork; the child only redirects and executes.
    args.insert(args.begin(), ZELK_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string token = "ZELK_RPC_TOKEN=not-for-the-seeder";
    std::vector<char*> envp = {token.data()};
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("ZELK_RPC_TOKEN=")) envp.push_back(*e);
    }
    envp.push_back(nullptr);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_ = fork();
    if (pid_ == 0) {
      ::dup2(fd, 1);
      ::dup2(null, 2);
      ::execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    ::close(fd);
    ::close(null);
  }
  ~Background() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  std::string out() const { return ReadText(out_); }

 private:
  std::string out_;
  pid_t pid_ = -1;
};

// Runs zelkmint to its end; a run that would serve instead is ended by SIGALRM after 30 s.
testing::Captured RunBounded(const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  copy.insert(copy.begin(), ZELK_BINARY);
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  return testing::RunInChild([&] {
    ::alarm(30);  // kept across execv
    ::execv(argv[0], argv.data());
    _exit(127);
  });
}

// An A query for a.Seed.example.com with ID 0xbeef and recursion desired.
const std::vector<uint8_t> kQuery = {
    0xbe, 0xef, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // header
    1, 'a', 4, 'S', 'e', 'e', 'd', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0,
    0x00, 0x01, 0x00, 0x01};  // QTYPE A, QCLASS IN

TEST(DnsSeedCommand, RefusesMissingDomainAndUnusableTtlBeforeStarting) {
  TempDir dir;
  const std::string data = dir.Join("data");
  struct Case {
    std::vector<std::string> flags;
    std::string err;
  };
  const Case cases[] = {
      {{}, "error: --domain is required (e.g. --domain seed.example.com)\n"},
      {{"--domain", ""}, "error: --domain is required (e.g. --domain seed.example.com)\n"},
      {{"--domain", "seed.example.com", "--ttl", "2147483648"},
       "error: dnsseed: ttl 2147483648 out of range (0 to 2147483647 seconds)\n"},
      {{"--domain", "seed.example.com", "--ttl", "-1"},
       "error: dnsseed: ttl -1 out of range (0 to 2147483647 seconds)\n"},
      // 2^32 + 60: narrowed to 32 bits it would pass as 60.
      {{"--domain", "seed.example.com", "--ttl", "4294967356"},
       "error: dnsseed: ttl 4294967356 out of range (0 to 2147483647 seconds)\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"dnsseed", "--datadir", data, "--p2p", "127.0.0.1:0",
                                     "--rpc", "", "--dns", "127.0.0.1:0"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    SCOPED_TRACE(c.err);
    auto run = RunBounded(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(std::filesystem::exists(data));  // no node was built
  }
}

TEST(DnsSeedCommand, EndsWhenTheDnsServerCannotServe) {
  TempDir dir;
  Udp taken;
  ASSERT_NE(taken.port(), 0);
  const std::string in_use = "127.0.0.1:" + std::to_string(taken.port());
  struct Case {
    std::string dns;
    std::string err;  // after "error: dns server stopped: "
  };
  // A socket's failure names the listen address; an address that does not parse is the lookup's
  // own error.
  const Case cases[] = {
      {in_use, "listen udp " + in_use + ": bind: address already in use"},
      {"127.0.0.1:99999", "address 99999: invalid port"},
      {"nohostport", "address nohostport: missing port in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dns);
    auto run = RunBounded({"dnsseed", "--domain", "seed.example.com", "--dns", c.dns, "--datadir",
                           dir.Join("data"), "--p2p", "127.0.0.1:0", "--rpc", "", "--ttl",
                           "2147483647"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "ZelkMint DNS seeder\n  domain : seed.example.com\n  dns    : " + c.dns +
                           " (udp)\n  p2p    : 127.0.0.1:0\n  ttl    : 2147483647s\n"
                           "Crawling the network and serving peer A records. Press Ctrl-C to stop.\n");
    EXPECT_TRUE(run.err.ends_with("error: dns server stopped: " + c.err + "\n")) << run.err;
  }
}

TEST(DnsSeedCommand, AnswersOnlyWithPeersMetAndServesRpcWithoutToken) {
  TempDir dir;
  uint16_t dns_port = Udp().port();  // free a moment ago
  auto rpc_listener = httpx::Listen("127.0.0.1:0");
  ASSERT_TRUE(dns_port != 0 && rpc_listener);
  const std::string rpc = rpc_listener->addr();
  rpc_listener = httpx::Listener();
  const std::string dns = "127.0.0.1:" + std::to_string(dns_port);

  // Documentation and private addresses as seeds; a negative peer limit keeps the node from
  // dialling them, so nothing leaves the loopback interface.
  Background seeder(dir.Join("out"),
                    {"dnsseed", "--domain", "seed.example.com.", "--dns", dns, "--ttl", "0",
                     "--datadir", dir.Join("data"), "--p2p", "127.0.0.1:0", "--rpc", rpc,
                     "--maxpeers", "-1", "--seeds",
                     "192.0.2.7:8338, 10.1.2.3:8338,127.0.0.1:5,192.0.2.7:9"});

  // Addresses only heard of, seeds included, are never answered with: no node was met at
  // them. The refresh runs at once and then every 15 s, so two seconds of replies cover it.
  std::vector<uint8_t> want = kQuery;
  want[2] = 0x85;  // QR, AA, RD
  want[3] = 0x80;  // RA
  Udp client;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::optional<std::chrono::steady_clock::time_point> first;
  while (std::chrono::steady_clock::now() < deadline) {
    auto reply = client.Ask(dns_port, kQuery);
    if (!reply) continue;
    ASSERT_EQ(*reply, want);
    if (!first) first = std::chrono::steady_clock::now();
    if (std::chrono::steady_clock::now() - *first > std::chrono::seconds(2)) break;
  }
  ASSERT_TRUE(first) << seeder.out();
  EXPECT_EQ(seeder.out(), "ZelkMint DNS seeder\n  domain : seed.example.com.\n  dns    : " + dns +
                              " (udp)\n  p2p    : 127.0.0.1:0\n  ttl    : 0s\n"
                              "Crawling the network and serving peer A records. Press Ctrl-C to stop.\n");

  // ZELK_RPC_TOKEN is set for the process, yet its RPC asks for none.
  httpx::testing::RawConn c(static_cast<uint16_t>(std::stoi(rpc.substr(rpc.rfind(':') + 1))));
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Send("GET /status HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto status = c.ReadReply(false, 10000);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200) << status->body;
}

}  // namespace
}  // namespace zelk::cli
