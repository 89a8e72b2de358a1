// The "dnsseed" command: a full node and, beside it, a DNS seeder that answers A queries for
// the seed domain with the addresses of the peers the node knows. Runs until the DNS server
// stops.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "dnsseed/server.h"
#include "node/node.h"

namespace zelk::cli {

base::Status runDnsSeed(const std::vector<std::string>& args);

// Where the node's handshakes showed peers to listen: connected peers first, then those of
// the last day; never addresses only heard of.
dnsseed::AddrSource seedAddrSource(const node::Node& n);

}  // namespace zelk::cli
