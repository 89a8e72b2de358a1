// The "explorer" command: a full node whose block explorer and supply API are always served,
// until SIGINT or SIGTERM. Also what it shares with "dnsseed": a node run for the life of the
// process whose RPC takes no token.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "cli/flags.h"
#include "node/node.h"

namespace zelk::cli {

base::Status runExplorer(const std::vector<std::string>& args);

// The node flags of "explorer" and "dnsseed": --datadir, --p2p, --rpc, --seeds, --verbose.
struct PublicNodeFlags {
  explicit PublicNodeFlags(FlagSet& set);

  // A node that does not mine and whose RPC takes no token, whatever ZELK_RPC_TOKEN holds.
  node::Config Config() const;

  const std::string* datadir;
  const std::string* p2p;
  const std::string* rpc;
  const std::string* seeds;
  const bool* verbose;
};

// Builds and starts a node that lives until the process ends (its threads use it to the last
// moment); the errors of node::New and Node::Start come back unchanged.
base::Result<node::Node*> startProcessNode(const node::Config& cfg);

}  // namespace zelk::cli
