// The peer server: listens for and dials peer links, greets each peer, keeps one link per
// remote node id, answers requests, relays new blocks and transactions, catches up with
// taller peers (following their branch down to where it meets ours), and learns addresses.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
#include "p2p/link.h"
#include "p2p/message.h"

namespace zelk::p2p {

struct Options {
  std::chrono::milliseconds first_read_timeout{10'000};  // the peer's "hello"
  std::chrono::milliseconds read_timeout{120'000};       // every later frame
  std::chrono::milliseconds write_timeout{30'000};       // one frame
  std::chrono::milliseconds dial_timeout{5'000};
  std::chrono::milliseconds dial_interval{10'000};
  std::chrono::milliseconds discovery_interval{30'000};
  size_t max_inbound = 128;      // further inbound links are closed at once
  size_t max_known = 1000;       // address book entries
  size_t max_peers_taken = 100;  // addresses taken from one "peers" message
  size_t send_queue_frames = 1024;
  size_t send_queue_bytes = 64 * 1024 * 1024;
  // Blocks of a peer's branch held while asking for their ancestors.
  size_t max_pending_blocks = 500;
  size_t max_pending_bytes = 256 * 1024 * 1024;
};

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

  const std::string& NodeID() const { return node_id_; }
  // The address the listener is bound to (its real port when configured with port 0), or ""
  // before Start.
  std::string BoundAddr() const;

 private:
  // A peer's chain following state; touched only on that peer's reader thread.
  struct SyncState {
    std::optional<uint64_t> in_flight;  // the height of the one "getblock" awaiting a reply
    std::map<uint64_t, core::BlockPtr> pending;  // a branch whose parent we lack, by height
    size_t pending_bytes = 0;
  };
  struct Peer {
    std::string id;
    std::shared_ptr<Link> link;
    std::string listen_addr;
    uint64_t height = 0;
    SyncState sync;
  };
  struct LinkThread {
    std::shared_ptr<Link> link;
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  // What became of a peer's block.
  enum class Accepted { kAdded, kKnown, kUnknownParent, kRejected };
  // Lets the chain's subscription outlive the server.
  struct Relay {
    std::mutex mu;
    Server* server = nullptr;
  };

  void acceptLoop();
  void dialLoop();
  void discoveryLoop();
  // Runs a link on a new thread; false (and the link closed) when no thread can be made.
  bool startLink(std::shared_ptr<Link> link);
  void handleConn(const std::shared_ptr<Link>& link);
  // The handshake; the registered peer, or null when the link is to end.
  std::shared_ptr<Peer> handshake(const std::shared_ptr<Link>& link);
  void handleMessage(Peer& peer, const Inbound& m);
  void onPeers(Peer& peer, const Inbound& m);
  void onBlockReply(Peer& peer, const Inbound& m);
  void onNewBlock(Peer& peer, const core::BlockPtr& block, size_t bytes);
  void onMempool(Peer& peer, const Inbound& m);
  void onNewTx(Peer& peer, const Inbound& m);
  Accepted acceptBlock(Peer& peer, const core::BlockPtr& block);
  void syncFrom(Peer& peer, uint64_t peer_height);
  void requestBlock(Peer& peer, uint64_t height);
  // Holds a block whose parent is unknown and asks the peer for the one below it.
  void followBranch(Peer& peer, const core::BlockPtr& block, size_t bytes);
  // Adds the held branch in ascending height; its top height, or none when a block failed.
  std::optional<uint64_t> connectPending(Peer& peer);
  void send(Peer& peer, const Message& m);
  void broadcast(const Frame& body, std::string_view except_id);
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
  mutable base::RWLock mu_;  // guards peers_ and known_
  std::unordered_map<std::string, std::shared_ptr<Peer>> peers_;
  AddressBook known_;
  const int64_t max_peers_;
  const bool verbose_;
  const Options opts_;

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
  std::atomic<size_t> inbound_{0};
};

// A new server; nothing is started. A peer limit of 0 selects 32. The server subscribes to
// the chain at once, so a node creates it before anything else subscribes.
std::unique_ptr<Server> New(core::Blockchain& chain, core::Mempool& mempool,
                            std::string listen_addr, const std::vector<std::string>& seeds,
                            int64_t max_peers, bool verbose, Options options = {});

// A peer's message type for log lines: quoted, and cut short.
std::string QuoteType(std::string_view type);

// 16 bytes from the secure random source as 32 lower-case hexadecimal characters.
std::string randomID();

}  // namespace zelk::p2p
