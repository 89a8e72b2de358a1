// What a peer says about itself in its hello is a claim; only what the node saw proves it.
//  1. A listen address is proven where the node dialled the peer, or, for a peer that dialled
//     us, where the address it announced is on the host its link came from. Only a proven
//     address counts as linked: announcing another node's address keeps no one from dialling
//     that node.
//  2. A node id is no identity: anyone who linked to a node has seen it. Two links are to one
//     node when they claim one id from one host; the later one is then a second link, closed,
//     and counts as neither a failed nor a working dial. Links that claim one id from
//     different hosts are both kept: no link keeps another out by claiming its id.
#pragma once

#include <string>
#include <string_view>

namespace zelk::p2p {

// Rule 1: the address a handshake proved the peer to listen at, or "". dial_addr is empty for a
// link the peer dialled; host is that of the link's other end.
std::string ProvenListenAddr(std::string_view dial_addr, std::string_view announced,
                             std::string_view host);

// Rule 2: whether two links that claim these ids from these hosts are to one node.
bool SameNode(std::string_view id_a, std::string_view host_a, std::string_view id_b,
              std::string_view host_b);

}  // namespace zelk::p2p
