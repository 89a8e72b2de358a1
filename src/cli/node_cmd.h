// The "node" command, which runs a full node until SIGINT or SIGTERM, and the pieces the
// server commands share: the default data folder, the seed list and the status line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "node/node.h"

namespace zelk::cli {

base::Status runNode(const std::vector<std::string>& args);

// $HOME/.zelkmint/data, or "zelkmint-data" when the home folder is unknown.
std::string defaultDataDir();
// Items split at ",", trimmed of white space, empty ones dropped, in order.
std::vector<std::string> splitSeeds(std::string_view text);
// Miner workers for a --cpus value: the value when above 0, else every logical processor.
int64_t effectiveCPUs(int64_t cpus);

// The lines "node" prints once the node has started, up to "Press Ctrl-C to stop.".
std::string nodeBanner(const node::Config& cfg, const node::Node& n);
// "[height H] peers=P mempool=M hashes=N" and a line feed.
std::string statusLine(const node::Node& n);

}  // namespace zelk::cli
