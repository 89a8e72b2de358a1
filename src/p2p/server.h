// The peer server: listens for and dials peer links, greets each peer, keeps one link per
// remote node, answers requests, relays new blocks and transactions, catches up with
// taller peers (following their branch down to where it meets ours), and learns addresses.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "base/rwlock.h"
#include "core/blockchain.h"
#include "core/mempool.h"
#include "p2p/addr.h"
#include "p2p/backoff.h"
#include "p2p/block_request.h"
#include "p2p/branch.h"
#include "p2p/link.h"
#include "p2p/message.h"
#include "p2p/reply_pace.h"
#include "p2p/shared_reply.h"

namespace zelk::p2p {

struct Options {
  std::chrono::milliseconds first_read_timeout{10'000};  // the peer's "hello"
  std::chrono::milliseconds read_timeout{120'000};       // every later frame
  std::chrono::milliseconds write_timeout{30'000};       // one frame
  // A dial's lookup and connect: short, so that listeners that never take a link (a full
  // accept queue hangs the connect) hold a dial turn only briefly.
  std::chrono::milliseconds dial_timeout{3'000};
  std::chrono::milliseconds dial_interval{10'000};
  std::chrono::milliseconds discovery_interval{30'000};
  // Registered inbound peers; at the cap a newcomer takes the place of one of them or is
  // closed after the hellos (see PickInboundVictim).
  size_t max_inbound = 128;
  // Inbound links still waiting for the peer's "hello", in all and from one host. Past a
  // host's share its new links are closed at once; at the cap in all a new link takes the
  // slot of the oldest one.
  size_t max_handshakes = 32;
  size_t max_handshakes_per_host = 4;
  size_t parallel_dials = 8;  // dials a pass runs at once
  size_t dial_per_group = 2;  // proven addresses a pass dials per network group
  BackoffLimits dial_backoff;
  size_t max_known = 1000;            // address book entries
  size_t max_known_per_source = 125;  // of them told by one peer host
  size_t max_peers_taken = 100;       // addresses taken from one "peers" message
  // How long a handshake keeps its peer's address on offer to the DNS seeder, and how many
  // such addresses are kept.
  std::chrono::milliseconds seed_window = std::chrono::hours(24);
  size_t max_proven = 1000;
  // A link this long earns its address a dial place that outlasts failed dials (see rule 6
  // of proven_order.h), as a block new to us does.
  std::chrono::milliseconds proven_long_link = kProvenLongLink;
  size_t send_queue_frames = 1024;
  size_t send_queue_bytes = 64 * 1024 * 1024;
  // Frames held for sending by all links together, each shared frame counted once. A reply
  // waits for room; blocks and transactions for every peer are never held back.
  size_t send_budget_bytes = 256 * 1024 * 1024;
  // The pool's and the address book's shared replies are built at most once per this.
  std::chrono::milliseconds shared_reply_interval{1'000};
  // One link is answered at most one "getpeers" per this (see ReplyPace).
  std::chrono::milliseconds peers_reply_interval{1'000};
  // And at most one "getmempool" per this; an honest peer asks once per link.
  std::chrono::milliseconds pool_reply_interval{1'000};
  // A "getblock" unanswered this long is taken as lost and asked again (see BlockRequest): a
  // reply may wait 30 s for room and 30 s to be written.
  std::chrono::milliseconds block_reply_lost{60'000};
  // Blocks of a peer's branch held while asking for their ancestors: per peer, and their
  // decoded bytes per peer and for all peers together.
  size_t max_pending_blocks = 500;
  size_t max_pending_bytes = 64 * 1024 * 1024;
  size_t max_pending_total_bytes = 256 * 1024 * 1024;
  // A held block's bits may be no easier than the easiest of the best chain's last this many.
  uint64_t pow_floor_blocks = 500;
  // Where large frames and the records decoded from every frame are charged (null for the
  // process's peers' share), and how long records wait there for room before their message
  // is asked for again.
  base::InputBudget* input_budget = nullptr;
  std::chrono::milliseconds decode_wait = base::InputBudget::kPeerDecodeWait;
};

// The longest node id a "hello" may carry; ours have 32 characters. Its listen address may
// be no longer than kMaxAddrText. A longer one ends the link.
inline constexpr size_t kMaxNodeID = 64;

class Server {
 public:
  // Use New.
  Server(core::Blockchain& chain, core::Mempool& mempool, std::string listen_addr,
         const std::vector<std::string>& seeds, int64_t max_peers, bool verbose, Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener and starts the accept, dial and discovery loops.
  base::Status Start();
  // Closes the listener and every link and waits for every thread of the server. A running
  // node never calls it; tests do.
  void Stop();

  // "newblock" to every peer; the chain calls it for each new tip.
  void BroadcastBlock(const core::Block& block);
  // "newtx" to every peer.
  void BroadcastTx(const core::Transaction& tx);

  int64_t PeerCount() const;
  std::vector<std::string> PeerListenAddrs() const;
  std::vector<std::string> KnownAddrs() const;
  // For the DNS seeder: the addresses at which a handshake proved a node to listen, those of
  // registered peers first, then those of the last seed_window, newest first. Addresses only
  // heard of are never among them.
  std::vector<std::string> SeedAddrs() const;

  // Bytes of the frames held for sending, counted against send_budget_bytes.
  size_t QueuedBytes() const { return send_budget_.used(); }

  const std::string& NodeID() const { return node_id_; }
  // The address the listener is bound to (its real port when configured with port 0), or ""
  // before Start.
  std::string BoundAddr() const;

 private:
  // A peer's chain following state; touched only on that peer's reader thread.
  struct SyncState {
    explicit SyncState(BranchBudget& budget) : pending(budget) {}
    BlockRequest in_flight;  // the one "getblock" awaiting a reply
    PendingBranch pending;              // a branch whose parent we lack
  };
  struct Peer {
    explicit Peer(BranchBudget& budget) : sync(budget) {}
    std::string id;
    std::shared_ptr<Link> link;
    std::string host;  // of the other end, the source of the addresses it tells us
    std::string group;  // AddrGroup of host
    Clock::time_point connected;
    // Steady-clock nanoseconds of the last block, and transaction, new to us that it sent.
    std::atomic<int64_t> last_block_ns{0};
    std::atomic<int64_t> last_tx_ns{0};
    std::string listen_addr;
    // Where a handshake proved it to listen (ProvenListenAddr), or "".
    std::string proven_addr;
    // Other addresses we dialled that reached this node again (same id, same host): it is
    // linked there too. Under mu_; a few at most.
    std::vector<std::string> also_at;
    uint64_t height = 0;
    SyncState sync;
    ReplyPace peers_pace;  // touched only on the link's writer thread
    ReplyPace pool_pace;   // likewise
  };
  // The time stamp of a peer's merit: steady-clock nanoseconds, never zero.
  static int64_t MeritNow() {
    return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    Clock::now().time_since_epoch())
                                    .count());
  }
  struct LinkThread {
    std::shared_ptr<Link> link;
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  // What became of a peer's block.
  enum class Accepted { kAdded, kKnown, kUnknownParent, kRejected };
  // Reply bodies that many requests share: the pool's and the address book's (see
  // SharedReply), and those of recently asked blocks while they last.
  struct ReplyCache {
    explicit ReplyCache(std::chrono::milliseconds interval) : pool(interval), peers(interval) {}
    SharedReply pool;
    SharedReply peers;
    std::mutex mu;
    // Held while building a block's body that others will share: one build at a time. Timed,
    // since the holder may wait for the send budget: a waiter gives up at its own deadline.
    std::timed_mutex block_build_mu;
    std::vector<std::pair<std::string, std::weak_ptr<const std::string>>> blocks;
    size_t next_block = 0;
  };
  // Lets the chain's subscription outlive the server.
  struct Relay {
    std::mutex mu;
    Server* server = nullptr;
  };

  // An inbound link waiting for its peer's "hello".
  struct PendingHandshake {
    std::string host;
    Clock::time_point since;
    std::shared_ptr<Link> link;
  };

  void acceptLoop();
  void dialLoop();
  // Dials the due addresses, several at once, until the outbound slots are taken.
  void dialPass(std::minstd_rand& rng);
  // reached: past the furthest entry of plan dialled.
  void dialSome(const std::vector<std::string>& plan, std::atomic<size_t>& next,
                std::atomic<size_t>& reached, Clock::time_point until);
  // A dial of addr that failed, or that connected but brought no handshake (why says which).
  void dialFailed(const std::string& addr, std::string_view why);
  void discoveryLoop();
  // Runs a link on a new thread; false (and the link closed) when no thread can be made. An
  // inbound link comes with its handshake slot, given back once the handshake has ended.
  bool startLink(std::shared_ptr<Link> link, std::optional<uint64_t> slot = std::nullopt);
  void handleConn(const std::shared_ptr<Link>& link, std::optional<uint64_t> slot);
  // The handshake; the registered peer, or null when the link is to end. second is set when
  // it ends because the node at its other end is linked already (see sameNodeLocked).
  std::shared_ptr<Peer> handshake(const std::shared_ptr<Link>& link, const std::string& host,
                                  std::optional<uint64_t> slot, bool& second);
  // A handshake slot for an inbound link, or none when its host holds its share. At the cap
  // the oldest handshake gives up its slot: the longest a link ever waits for its slot to be
  // taken is the time that many newer links take to arrive, and an honest hello takes
  // milliseconds.
  std::optional<uint64_t> takeHandshakeSlot(const std::shared_ptr<Link>& link,
                                            const std::string& host);
  // False when the slot was already taken for a newer link.
  bool giveHandshakeSlot(uint64_t slot);
  // Under handshakes_mu_.
  void dropHandshakeLocked(std::map<uint64_t, PendingHandshake>::iterator it);
  // A registered link to the same node as one claiming id from host (see SameNode), or null;
  // under mu_.
  std::shared_ptr<Peer> sameNodeLocked(const std::string& id, const std::string& host) const;
  // Takes the peer out of the table; under mu_.
  void unregisterLocked(const std::shared_ptr<Peer>& peer);
  // An inbound peer to close for the newcomer, or null to refuse it; under mu_.
  std::shared_ptr<Peer> inboundVictimLocked(const Peer& newcomer);
  // The easiest bits of the best chain's recent blocks, asked of the chain once per tip.
  uint32_t powFloor();
  void handleMessage(Peer& peer, const Inbound& m);
  // A message that no honest node sends (records past their bound, or not the JSON of its
  // kind) costs its sender the link, the cause logged, as misbehaviour; one whose records
  // only found no room is not at fault.
  void misbehaved(Peer& peer, const Inbound& m, const base::Error& why);
  void onPeers(Peer& peer, const Inbound& m);
  void onBlockReply(Peer& peer, const Inbound& m);
  void onNewBlock(Peer& peer, const core::BlockPtr& block);
  // A block whose records found no room to be decoded is not at fault: the peer is asked for
  // it again (at the height asked for, else the one its header names).
  void askAgain(Peer& peer, const Inbound& m, std::optional<uint64_t> asked,
                const base::Error& why);
  void onMempool(Peer& peer, const Inbound& m);
  void onNewTx(Peer& peer, const Inbound& m);
  Accepted acceptBlock(Peer& peer, const core::BlockPtr& block);
  void syncFrom(Peer& peer, uint64_t peer_height);
  void requestBlock(Peer& peer, uint64_t height);
  // Holds a block whose parent is unknown and asks the peer for the one below it.
  void followBranch(Peer& peer, const core::BlockPtr& block);
  // Adds the held branch in ascending height; its top height, or none when a block failed.
  std::optional<uint64_t> connectPending(Peer& peer);
  void send(Peer& peer, const Message& m);
  // The replies, built on the link's writer thread when their turn comes.
  Frame peersReply(Link& link, ReplyPace& pace);
  Frame blockReply(Link& link, uint64_t height);
  Frame mempoolReply(Link& link, ReplyPace& pace);
  // The shared body of reply, dropped with its cause logged when none can be had in time.
  Frame sharedReply(SharedReply& reply, Link& link, std::string_view kind, uint64_t version,
                    const std::function<std::string()>& build);
  // The reply's frame once the send budget has room for it; null, and the reply dropped,
  // when none comes by the deadline (the write time limit from when the reply's turn came).
  Frame takeReply(Link& link, std::string_view kind, std::string body, Clock::time_point deadline);
  // A build lock, taken by the same deadline; not held, and the reply dropped, when it passes
  // or the link ends first.
  std::unique_lock<std::timed_mutex> buildLock(std::timed_mutex& mu, Link& link,
                                               std::string_view kind, Clock::time_point deadline);
  // Logs a reply that is not sent, and why; the link stays.
  void dropReply(Link& link, std::string_view kind, std::string_view why);
  // To every registered peer but except (null: nobody).
  void broadcast(const Frame& body, const Peer* except);
  // A registered peer was proven to listen at addr (see ProvenListenAddr), or we dialled addr
  // and reached it again.
  bool connectedTo(std::string_view addr) const;
  // Sleeps up to d; false once the server is stopping.
  bool sleepFor(std::chrono::milliseconds d);
  bool stopping() const { return stopping_.load(); }

  template <class... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) const {
    if (verbose_) log(fmt::format(format, std::forward<Args>(args)...));
  }
  void log(const std::string& text) const;

  core::Blockchain& chain_;
  core::Mempool& mempool_;
  const std::string listen_addr_;
  std::string node_id_;
  const Options opts_;
  // Before the peers, whose held branches give their bytes back to it as they go.
  BranchBudget branch_budget_;
  const SendBudget send_budget_;
  ReplyCache replies_;
  mutable base::RWLock mu_;  // guards peers_, inbound_peers_, known_ and proven_
  // By node id; one id may have links from several hosts (see sameNodeLocked).
  std::unordered_multimap<std::string, std::shared_ptr<Peer>> peers_;
  size_t inbound_peers_ = 0;
  AddressBook known_;
  ProvenAddrs proven_;
  const int64_t max_peers_;
  const bool verbose_;
  std::vector<std::string> seeds_;  // as configured, in order

  std::shared_ptr<Relay> relay_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> started_{false};
  mutable std::mutex sleep_mu_;  // also guards listen_fd_ and bound_addr_
  std::condition_variable sleep_cv_;
  int listen_fd_ = -1;
  std::string bound_addr_;
  std::thread accept_thread_;
  std::thread dial_thread_;
  std::thread discovery_thread_;
  std::mutex links_mu_;  // guards links_
  std::list<LinkThread> links_;
  std::mutex handshakes_mu_;  // guards the three below
  uint64_t next_handshake_ = 0;
  std::map<uint64_t, PendingHandshake> handshakes_;  // by arrival: the oldest first
  std::unordered_map<std::string, size_t> handshakes_by_host_;
  const uint64_t group_salt_;
  DialBackoff backoff_;
  // The group of the last proven address a dial pass reached; the dial thread's own.
  std::string dial_after_;
  std::mutex dial_mu_;  // guards the two below
  int64_t outbound_links_ = 0;  // dialled links, from the dial until the link ends
  int64_t dialling_ = 0;
  std::mutex floor_mu_;  // guards the two below
  core::BlockPtr floor_tip_;
  uint32_t floor_bits_ = 0;
};

// A new server; nothing is started. The peer limit bounds the links the server dials; inbound
// links have a cap of their own (Options::max_inbound). A limit of 0 selects 32. The server
// subscribes to the chain at once, so a node creates it before anything else subscribes.
std::unique_ptr<Server> New(core::Blockchain& chain, core::Mempool& mempool,
                            std::string listen_addr, const std::vector<std::string>& seeds,
                            int64_t max_peers, bool verbose, Options options = {});

// A peer's message type for log lines: quoted, and cut short.
std::string QuoteType(std::string_view type);

// 16 bytes from the secure random source as 32 lower-case hexadecimal characters.
std::string randomID();

}  // namespace zelk::p2p
