/*
 * Entry point and command dispatch. Main passes the full argument list to Dispatch, which matches
 * the first argument against a table of command words and hands the remaining arguments to that
 * command's handler. The handler's Status becomes the exit code: 0 on success, 1 otherwise. Every
 * path ends in Exit, which flushes output and then ends the process without running exit-time
 * cleanup.
 */
#include "cli/app.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include <fmt/format.h>

#include "base/quote.h"
#include "cli/market_cmd.h"
#include "cli/client_cmds.h"
#include "cli/contract_cmd.h"
#include "cli/dnsseed_cmd.h"
#include "cli/explorer_cmd.h"
#include "cli/miner_cmd.h"
#include "cli/node_cmd.h"
#include "cli/signals.h"
#include "cli/version.h"
#include "cli/wallet_cmd.h"

namespace zelk::cli {
namespace {

// Writes the bytes exactly as given; callers must supply any newline.
void Write(std::FILE* out, std::string_view text) { std::fwrite(text.data(), 1, text.size(), out); }

base::Status RunVersion(const std::vector<std::string>&) {
  Write(stdout, fmt::format("{} ({}) {}\n", kDisplayName, kTicker, kVersion));
  return {};
}

base::Status RunHelp(const std::vector<std::string>&) {
  Usage();
  return {};
}

// The program's command words.
constexpr Command kCommands[] = {
    {"version", RunVersion}, {"--version", RunVersion}, {"-v", RunVersion},
    {"help", RunHelp},       {"--help", RunHelp},       {"-h", RunHelp},
    {"node", runNode},
    {"explorer", runExplorer},
    {"dnsseed", runDnsSeed},
    {"market", runMarket},
    {"wallet", runWallet},
    {"balance", runBalance},
    {"send", runSend},
    {"status", runStatus},
    {"miner", runMiner},
    {"contract", runContract},
    {"info", runInfo},
};

}  // namespace

int Dispatch(std::span<const Command> commands, const std::vector<std::string>& argv) {
  // With only the program name there is no command word, so usage goes to stdout and the status is
  // 1.
  if (argv.size() < 2) {
    Usage();
    return 1;
  }
  std::string_view word = argv[1];
  for (const Command& command : commands) {
    if (command.word != word) continue;
    // The handler sees neither the program name nor the command word: "zelkmint send a b" passes
    // {"a", "b"}.
    std::vector<std::string> args(argv.begin() + 2, argv.end());
    // A failed handler's message goes to stderr after "error: ", and the status is 1.
    if (base::Status status = command.run(args); !status) {
      Write(stderr, fmt::format("error: {}\n", status.error().message()));
      return 1;
    }
    return 0;
  }
  // Unknown words are quoted Go-style, so control bytes never reach the terminal raw; for example,
  // foo prints as unknown command "foo".
  Write(stderr, fmt::format("unknown command {}\n\n", base::GoQuote(word)));
  Usage();
  return 1;
}

void Usage() {
  Write(stdout, fmt::format(
      "{} ({}) \u2014 a fast, mineable P2P cryptocurrency\n"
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
      "  contract  Deploy and drive on-chain ZelkVM contracts (deploy|fund|approve|invoke|oracle|show)\n"
      "  info      Print network parameters and genesis info\n"
      "  version   Print the client version\n"
      "\n"
      "Run \"zelkmint <command> -h\" for command-specific flags.\n",
      kDisplayName, kTicker));
}

// std::_Exit skips atexit handlers and static destructors, so buffered C and C++ output is flushed
// by hand first.
void Exit(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

int Main(int argc, char** argv) {
  // IgnoreSigpipe runs before any command is dispatched.
  IgnoreSigpipe();
  Exit(Dispatch(kCommands, std::vector<std::string>(argv, argv + argc)));
}

}  // namespace zelk::cli
