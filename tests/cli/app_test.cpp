/*
 * Checks the top-level command dispatcher. First it runs the built program in a child process
 * through RunZelkmint and compares exit status, stdout and stderr for no command, version and help
 * words, unknown words and a closed stdout. Then it calls Dispatch directly in a forked child with
 * a table of fake commands. This shows that a command's Status becomes the exit status, that
 * failures print as "error: " plus the wrapped message, and that buffered output is flushed before
 * exit. kUsage is the exact expected usage text.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "cli/app.h"
#include "cli/capture.h"

namespace zelk::cli {
namespace {

using testing::RunZelkmint;

// Typed out independently of the program; "\xe2\x80\x94" is the UTF-8 em dash.
const std::string kUsage =
    "ZelkMint (ZELK) \xe2\x80\x94 a fast, mineable P2P cryptocurrency\n"
    "\n"
    "Usage:\n"
    "  zelkmint <command> [flags]\n"
    "\n"
    "Commands:\n"
    "  node      Run a full node (optionally mining)\n"
    "  wallet    Manage multiple wallets (new | import | list | use | address | show | remove)\n"
    "  balance   Show the balance of an address\n"
    "  send      Sign and broadcast a payment\n"
    "  status    Show a node's chain status\n"
    "  miner     Mine to a node using its getwork API (CPU or GPU backends)\n"
    "  dnsseed   Run a peer-routing / DNS-seed node (crawls peers, serves DNS)\n"
    "  explorer  Run a full node with the block explorer + supply API\n"
    "  market    Run the market data service (CoinGecko/CMC ticker + orderbook API)\n"
    "  contract  Deploy and drive on-chain ZelkVM contracts "
    "(deploy|fund|approve|invoke|oracle|show)\n"
    "  info      Print network parameters and genesis info\n"
    "  version   Print the client version\n"
    "\n"
    "Run \"zelkmint <command> -h\" for command-specific flags.\n";

// With no arguments the usage goes to stdout, yet the exit status is 1.
TEST(Dispatch, NoCommandWordPrintsUsageAndFails) {
  auto r = RunZelkmint({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kUsage);
  EXPECT_EQ(r.err, "");
}

TEST(Dispatch, VersionAndHelpWords) {
  // The trailing "ignored" and "-x" show that version words ignore the rest of the arguments.
  for (std::string word : {"version", "--version", "-v"}) {
    auto r = RunZelkmint({word, "ignored", "-x"});
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.out, "ZelkMint (ZELK) v1.1.0\n") << word;
    EXPECT_EQ(r.err, "") << word;
  }
  for (std::string word : {"help", "--help", "-h"}) {
    auto r = RunZelkmint({word});
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.out, kUsage) << word;
    EXPECT_EQ(r.err, "") << word;
  }
}

// The trailing "-h" does not rescue an unknown word. The word is quoted with control bytes, high
// bytes and quotes escaped, followed by a blank line, and the usage still goes to stdout.
TEST(Dispatch, UnknownWordsAreCaseSensitiveAndQuoted) {
  struct Case {
    std::string word, err;
  } cases[] = {
      {"Node", "unknown command \"Node\"\n\n"},
      {"VERSION", "unknown command \"VERSION\"\n\n"},
      {"-help", "unknown command \"-help\"\n\n"},
      {"", "unknown command \"\"\n\n"},
      {"bad\x01\xff\"", "unknown command \"bad\\x01\\xff\\\"\"\n\n"},
  };
  for (const auto& c : cases) {
    auto r = RunZelkmint({c.word, "-h"});
    EXPECT_EQ(r.status, 1) << c.word;
    EXPECT_EQ(r.err, c.err) << c.word;
    EXPECT_EQ(r.out, kUsage) << c.word;
  }
}

TEST(Dispatch, ClosedStdoutDoesNotKillTheProcess) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);  // nobody reads: writing raises SIGPIPE unless it is ignored
  auto r = RunZelkmint({"help"}, fds[1]);
  close(fds[1]);
  // No signal and status 0 show that SIGPIPE is ignored and that the failed write does not change
  // the exit status.
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0);
}

// Commands that stand in for the real ones, to see how the dispatcher treats their outcome.
base::Status FailingCommand(const std::vector<std::string>& args) {
  // The count excludes the program and command words, so {"zelkmint", "fail", "a", "b"} prints 2.
  std::printf("ran with %zu args\n", args.size());
  // Wrapping yields "outer: node: cannot start", which the dispatcher shows after "error: " with
  // exit status 1.
  return base::Fail(base::Error("node: cannot start").Wrap("outer"));
}

base::Status EchoCommand(const std::vector<std::string>& args) {
  for (const auto& a : args) std::printf("[%s]", a.c_str());
  // A thread still running when the command returns must not keep the process alive.
  std::thread([] {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }).detach();
  return {};
}

// Lookup in this table is by exact name, so "Echo" finds nothing and is treated as unknown.
constexpr Command kFakes[] = {{"fail", FailingCommand}, {"echo", EchoCommand}};

TEST(Dispatch, CommandOutcomeBecomesTheStatus) {
  auto failed = testing::RunInChild([] {
    // Exit runs inside the child so that the status derived from Dispatch reaches waitpid. If the
    // body returned instead, RunInChild would report 99.
    Exit(Dispatch(kFakes, {"zelkmint", "fail", "a", "b"}));
  });
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "ran with 2 args\n");
  EXPECT_EQ(failed.err, "error: outer: node: cannot start\n");

  auto ok = testing::RunInChild([] {
    // The empty argument is passed through and prints as "[]".
    Exit(Dispatch(kFakes, {"zelkmint", "echo", "-x", "", "y"}));
  });
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "[-x][][y]");  // flushed before the process ended
  EXPECT_EQ(ok.err, "");

  auto unknown = testing::RunInChild([] { Exit(Dispatch(kFakes, {"zelkmint", "Echo"})); });
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "unknown command \"Echo\"\n\n");
  EXPECT_EQ(unknown.out, kUsage);
}

}  // namespace
}  // namespace zelk::cli
