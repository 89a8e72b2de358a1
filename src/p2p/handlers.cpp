// What the server does with each message of a registered peer, and how it follows a peer's
// chain: one "getblock" in flight per peer; a block whose parent is unknown is held while
// the peer is asked for the blocks below it, until the branch meets our chain.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>

#include "p2p/server.h"

namespace zelk::p2p {

namespace {

std::string_view Short(std::string_view id) { return id.substr(0, 8); }

}  // namespace

void Server::handleMessage(Peer& peer, const Inbound& m) {
  if (auto lost = peer.sync.in_flight.TakeLost(Clock::now(), opts_.block_reply_lost)) {
    logf("no reply to getblock {} from {}; asking for it again", *lost, Short(peer.id));
    requestBlock(peer, *lost);
  }
  const std::string& type = m.type;
  if (type == kGetPeers) {
    // The writer that runs the reply ends before the peer goes.
    peer.link->Reply([this, &peer](Link& link) { return peersReply(link, peer.peers_pace); });
  } else if (type == kPeers) {
    onPeers(peer, m);
  } else if (type == kGetBlock) {
    auto p = DecodeGetBlock(m);
    if (!p) {
      misbehaved(peer, m, p.error());
      return;
    }
    peer.link->Reply([this, height = p->height](Link& link) { return blockReply(link, height); });
  } else if (type == kBlock) {
    onBlockReply(peer, m);
  } else if (type == kNewBlock) {
    auto p = DecodeNewBlock(m);
    if (!p && p.error().Is(base::ErrorCode::kTimeout)) {
      askAgain(peer, m, std::nullopt, p.error());
    } else if (!p) {
      misbehaved(peer, m, p.error());
    } else if (p->block) {
      onNewBlock(peer, p->block);
    }
  } else if (type == kGetMempool) {
    peer.link->Reply([this, &peer](Link& link) { return mempoolReply(link, peer.pool_pace); });
  } else if (type == kMempool) {
    onMempool(peer, m);
  } else if (type == kNewTx) {
    onNewTx(peer, m);
  } else if (type == kHello) {
    logf("ignoring hello from {} after the handshake", Short(peer.id));
  } else {
    logf("ignoring message of unknown type {} from {}", QuoteType(type), Short(peer.id));
  }
}

void Server::misbehaved(Peer& peer, const Inbound& m, const base::Error& why) {
  // Finding no room to decode says nothing of the sender: the share was busy.
  if (why.Is(base::ErrorCode::kTimeout)) {
    logf("ignoring {} from {}: {}", m.type, Short(peer.id), why.message());
    return;
  }
  peer.link->Shutdown(fmt::format("{} that no honest node sends: {}", m.type, why.message()));
}

void Server::onPeers(Peer& peer, const Inbound& m) {
  auto p = DecodePeers(m, opts_.max_peers_taken);
  if (!p) {
    misbehaved(peer, m, p.error());
    return;
  }
  size_t n = std::min(p->addrs.size(), opts_.max_peers_taken);
  base::WriteGuard g(mu_);
  for (size_t i = 0; i < n; ++i) {
    const std::string& addr = p->addrs[i];
    if (!addr.empty() && addr != listen_addr_) known_.Add(addr, peer.host);
  }
}

void Server::onMempool(Peer& peer, const Inbound& m) {
  auto done = ForEachMempoolTx(m, [&](core::TxPtr tx) {
    if (!mempool_.Has(tx->ID())) (void)mempool_.Add(tx, chain_);
  });
  if (!done) misbehaved(peer, m, done.error());
}

void Server::onNewTx(Peer& peer, const Inbound& m) {
  auto p = DecodeNewTx(m);
  if (!p) {
    misbehaved(peer, m, p.error());
    return;
  }
  if (!p->tx || mempool_.Has(p->tx->ID())) return;
  if (!mempool_.Add(p->tx, chain_)) return;
  peer.last_tx_ns.store(MeritNow());
  // Re-encoded from the decoded fields, so members this node does not know go no further.
  broadcast(send_budget_.Charge(Body(Encode(kNewTx, NewTxPayload{p->tx}))), &peer);
}

void Server::dropReply(Link& link, std::string_view kind, std::string_view why) {
  logf("dropping a {} reply to {}: {}", kind, link.conn().RemoteAddr(), why);
}

Frame Server::takeReply(Link& link, std::string_view kind, std::string body,
                        Clock::time_point deadline) {
  const size_t size = body.size();
  Frame frame = send_budget_.Take(std::move(body), deadline, [&link] { return link.closed(); });
  if (!frame && !link.closed()) {
    dropReply(link, kind, NoRoomText(size, opts_.write_timeout, send_budget_));
  }
  return frame;
}

std::unique_lock<std::timed_mutex> Server::buildLock(std::timed_mutex& mu, Link& link,
                                                     std::string_view kind,
                                                     Clock::time_point deadline) {
  std::unique_lock<std::timed_mutex> g(mu, std::defer_lock);
  if (!TakeTurnBy(g, deadline, [&link] { return link.closed(); }) && !link.closed()) {
    dropReply(link, kind,
              fmt::format("another build of its kind still ran after {} ms",
                          opts_.write_timeout.count()));
  }
  return g;
}

Frame Server::sharedReply(SharedReply& reply, Link& link, std::string_view kind,
                          uint64_t version, const std::function<std::string()>& build) {
  std::string why;
  Frame frame = reply.Get(version, Clock::now() + opts_.write_timeout,
                          [&link] { return link.closed(); }, build, send_budget_, &why);
  if (!frame && !why.empty()) dropReply(link, kind, why);
  return frame;
}

Frame Server::peersReply(Link& link, ReplyPace& pace) {
  if (!pace.Wait([&link] { return link.closed(); })) return nullptr;
  uint64_t version;
  {
    base::ReadGuard g(mu_);
    version = known_.version();
  }
  return sharedReply(replies_.peers, link, kPeers, version, [this] {
    std::vector<std::string> addrs;
    {
      base::ReadGuard g(mu_);
      addrs = known_.All();
    }
    return Body(Encode(kPeers, PeersPayload{std::move(addrs)}));
  });
}

Frame Server::blockReply(Link& link, uint64_t height) {
  const Clock::time_point deadline = Clock::now() + opts_.write_timeout;
  core::BlockPtr block = chain_.BlockAtHeight(height);
  if (!block) {
    return takeReply(link, kBlock, Body(Encode(kBlock, BlockPayload{false, nullptr})), deadline);
  }
  std::string hash = block->Hash();
  auto shared = [&]() -> Frame {
    std::lock_guard<std::mutex> g(replies_.mu);
    for (const auto& [h, body] : replies_.blocks) {
      if (h == hash) return body.lock();
    }
    return nullptr;
  };
  if (Frame frame = shared()) return frame;
  // One build at a time, so that peers asking for one block at once share one body.
  auto build = buildLock(replies_.block_build_mu, link, kBlock, deadline);
  if (!build) return nullptr;
  if (Frame frame = shared()) return frame;
  Frame frame = takeReply(link, kBlock, Body(Encode(kBlock, BlockPayload{true, block})), deadline);
  if (frame) {
    // A few recent bodies, each kept while some link still holds it.
    constexpr size_t kSharedBlocks = 16;
    std::lock_guard<std::mutex> g(replies_.mu);
    auto& blocks = replies_.blocks;
    auto spare = std::find_if(blocks.begin(), blocks.end(),
                              [&](const auto& e) { return e.first == hash || e.second.expired(); });
    if (spare != blocks.end()) {
      *spare = {std::move(hash), frame};
    } else if (blocks.size() < kSharedBlocks) {
      blocks.emplace_back(std::move(hash), frame);
    } else {
      blocks[replies_.next_block] = {std::move(hash), frame};
      replies_.next_block = (replies_.next_block + 1) % kSharedBlocks;
    }
  }
  return frame;
}

Frame Server::mempoolReply(Link& link, ReplyPace& pace) {
  if (!pace.Wait([&link] { return link.closed(); })) return nullptr;
  return sharedReply(replies_.pool, link, kMempool, mempool_.Version(), [this] {
    // A pool too large for one frame gives its best-paying part rather than no reply.
    std::vector<core::TxPtr> txs = mempool_.Select(0);
    size_t included = 0;
    std::string body = MempoolBody(txs, kMaxMessageBytes, &included);
    if (included < txs.size()) {
      logf("mempool reply carries {} of {} transactions", included, txs.size());
    }
    return body;
  });
}

Server::Accepted Server::acceptBlock(Peer& peer, const core::BlockPtr& block) {
  auto added = chain_.AddBlock(block);
  if (added) {
    logf("accepted block {} from {}", block->header.height, Short(peer.id));
    peer.last_block_ns.store(MeritNow());
    // Never from the chain's subscriber: the chain's lock is released by now.
    if (added->became_tip) mempool_.Prune(*block, chain_);
    return Accepted::kAdded;
  }
  if (added.error().Is(base::ErrorCode::kBlockKnown)) return Accepted::kKnown;
  if (added.error().Is(base::ErrorCode::kParentUnknown)) return Accepted::kUnknownParent;
  logf("rejected block {} from {}: {}", block->header.height, Short(peer.id),
       added.error().message());
  return Accepted::kRejected;
}

void Server::syncFrom(Peer& peer, uint64_t peer_height) {
  uint64_t height = chain_.Height();
  if (height < peer_height) requestBlock(peer, height + 1);
}

void Server::requestBlock(Peer& peer, uint64_t height) {
  if (peer.sync.in_flight.pending()) return;
  peer.sync.in_flight.Asked(height, Clock::now());
  send(peer, Encode(kGetBlock, GetBlockPayload{height}));
}

void Server::onBlockReply(Peer& peer, const Inbound& m) {
  SyncState& s = peer.sync;
  const std::optional<uint64_t> asked = s.in_flight.Answered();
  const bool solicited = asked.has_value();
  auto p = DecodeBlock(m);
  if (!p && p.error().Is(base::ErrorCode::kTimeout)) {
    // The round goes on: the branch held so far stays.
    askAgain(peer, m, asked, p.error());
    return;
  }
  if (!p) {
    s.pending.Drop();
    misbehaved(peer, m, p.error());
    return;
  }
  if (!p->found || !p->block) {
    // The peer has nothing at that height (any more): this round of catching up ends.
    s.pending.Drop();
    return;
  }
  const core::BlockPtr& block = p->block;
  if (!solicited) {
    onNewBlock(peer, block);
    return;
  }
  uint64_t height = block->header.height;
  switch (acceptBlock(peer, block)) {
    case Accepted::kAdded:
    case Accepted::kKnown:
      if (!s.pending.empty()) {
        // The branch we hold should rest on this block; anything else is a stale branch.
        bool rests = s.pending.lowest_height() == height + 1 &&
                     s.pending.lowest().header.prev_hash == block->Hash();
        if (rests) {
          if (auto top = connectPending(peer)) requestBlock(peer, *top + 1);
          return;
        }
        s.pending.Drop();
      }
      requestBlock(peer, height + 1);
      return;
    case Accepted::kUnknownParent:
      followBranch(peer, block);
      return;
    case Accepted::kRejected:
      if (!s.pending.empty()) {
        s.pending.Drop();
      } else if (height < UINT64_MAX) {
        requestBlock(peer, height + 1);
      }
      return;
  }
}

void Server::askAgain(Peer& peer, const Inbound& m, std::optional<uint64_t> asked,
                      const base::Error& why) {
  std::optional<uint64_t> height = asked ? asked : PayloadBlockHeight(m);
  if (!height) {
    logf("ignoring {} from {}: {}", m.type, Short(peer.id), why.message());
    return;
  }
  // Its decode already waited its turn for room: the reply waits its own.
  logf("block {} from {} not decoded: {}; asking for it again", *height, Short(peer.id),
       why.message());
  requestBlock(peer, *height);
}

void Server::onNewBlock(Peer& peer, const core::BlockPtr& block) {
  if (acceptBlock(peer, block) == Accepted::kUnknownParent && !peer.sync.in_flight.pending()) {
    followBranch(peer, block);
  }
}

void Server::followBranch(Peer& peer, const core::BlockPtr& block) {
  SyncState& s = peer.sync;
  uint64_t height = block->header.height;
  if (s.pending.empty()) {
    // Blocks are missing between our tip and this one: fetch them upwards first.
    uint64_t tip = chain_.Height();
    if (height > tip + 1) {
      requestBlock(peer, tip + 1);
      return;
    }
  } else if (s.pending.lowest_height() != height + 1 ||
             s.pending.lowest().header.prev_hash != block->Hash()) {
    // The peer moved to another branch meanwhile: follow this one instead.
    s.pending.Drop();
  }
  if (height == 0) {
    logf("block 0 from {} is not our genesis block; not following its branch", Short(peer.id));
    s.pending.Drop();
    return;
  }
  // Held blocks wait for their ancestors unchecked by the chain: everything that needs no
  // parent is checked first, so that a branch costs real work to send. The size comes first,
  // since hashing a huge block's transactions is costly in itself.
  size_t bytes = DecodedBytes(*block);
  auto ok = bytes > opts_.max_pending_bytes
                ? base::Status(base::Fail(fmt::format(
                      "p2p: block takes {} bytes, more than a peer's branch may hold ({})", bytes,
                      opts_.max_pending_bytes)))
                : CheckDetached(*block, powFloor());
  if (!ok) {
    logf("not following branch of block {} from {}: {}", height, Short(peer.id),
         ok.error().message());
    s.pending.Drop();
    return;
  }
  switch (s.pending.Hold(height, block, bytes, opts_.max_pending_blocks, opts_.max_pending_bytes)) {
    case PendingBranch::Held::kHeld:
      requestBlock(peer, height - 1);
      return;
    case PendingBranch::Held::kPeerFull:
      logf("branch from {} reaches more than {} blocks below its top; not following it",
           Short(peer.id), s.pending.size());
      break;
    case PendingBranch::Held::kNodeFull:
      logf("branches held for peers are at their limit; not following the one from {}",
           Short(peer.id));
      break;
  }
  s.pending.Drop();
}

std::optional<uint64_t> Server::connectPending(Peer& peer) {
  std::map<uint64_t, core::BlockPtr> pending = peer.sync.pending.Take();
  uint64_t top = 0;
  for (const auto& [height, block] : pending) {
    Accepted a = acceptBlock(peer, block);
    if (a == Accepted::kRejected || a == Accepted::kUnknownParent) return std::nullopt;
    top = height;
  }
  return top;
}

uint32_t Server::powFloor() {
  core::BlockPtr tip = chain_.Tip();
  std::lock_guard<std::mutex> g(floor_mu_);
  if (tip != floor_tip_) {
    floor_bits_ = chain_.EasiestRecentBits(opts_.pow_floor_blocks);
    floor_tip_ = std::move(tip);
  }
  return floor_bits_;
}

}  // namespace zelk::p2p
