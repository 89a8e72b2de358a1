// What a node is built from: one record, filled by the commands from their flags.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelk::node {

struct Config {
  std::string DataDir;             // folder of the block log
  std::string P2PAddr;             // peer server listen address
  std::string RPCAddr;             // HTTP JSON RPC listen address; empty: no RPC server
  std::string RPCToken;            // bearer token the RPC requires; empty: the RPC is open
  std::vector<std::string> Seeds;  // peer addresses to dial
  int64_t MaxPeers = 0;            // 0 selects the peer server's default
  std::string ExplorerAddr;        // block explorer listen address; empty: no explorer
  bool Mine = false;               // build and start the built-in miner
  std::string MinerAddr;           // coinbase payee; checked only when Mine is set
  int64_t MinerCPUs = 0;           // miner worker threads; 0 or less: every logical processor
  bool Verbose = false;            // verbose peer logging
};

}  // namespace zelk::node
