// Which inbound peer gives up its slot when a new one arrives at a full node.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::p2p {

// The network a host belongs to, as far as one operator is likely to hold addresses in it:
// an IPv4 /16, an IPv6 /32. Every loopback address is this machine, so a /16 there says nothing
// about who is behind it; each loopback address is a group of its own, which also lets a node
// tell apart the many local addresses that tests and local tools use. Other texts are their
// own group. With loopback_apart false, loopback addresses group by /16 like any others.
std::string AddrGroup(std::string_view host, bool loopback_apart = true);

struct InboundPeer {
  std::string_view group;
  std::chrono::steady_clock::time_point connected;
  // When it last sent a block, or a transaction, that was new to us; zero for never.
  int64_t last_block_ns = 0;
  int64_t last_tx_ns = 0;
};

// The inbound peer to close so that a newcomer from newcomer_group takes its slot, or none
// when the newcomer is to be refused. The rule, as public node software has it:
//  1. Protect, per kind of merit, up to protect_per_kind peers: one each from as many distinct
//     groups (groups picked in an order keyed by salt, so an attacker cannot aim at it), those
//     that most recently sent a new block, those that most recently sent a new transaction
//     (only peers that ever did), and the longest connected. Merit that costs an attacker real
//     work or time keeps a peer.
//  2. Among the rest, take the group with the most links (ties: the one whose youngest link is
//     youngest) and close its youngest link.
//  3. Refuse the newcomer instead when everyone is protected, or when its own group already
//     holds as many of the rest as that group: one network cannot churn the others out.
std::optional<size_t> PickInboundVictim(const std::vector<InboundPeer>& peers,
                                        std::string_view newcomer_group, size_t protect_per_kind,
                                        uint64_t salt);

}  // namespace zelk::p2p
