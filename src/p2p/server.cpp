/*
 * Runs the peer server's threads: one accept loop, one dial loop, one discovery loop, and one
 * thread per link that greets the peer, registers it and reads its messages until the link ends.
 * An inbound link first holds a handshake slot, capped per host and in all, which is given back
 * once its hello is accepted. Dialled links count against max_peers_ through outbound_links_ and
 * dialling_ under dial_mu_. Registered peers, the address book and the proven addresses sit under
 * mu_; handshakes and unregistration write them, while broadcasts and dial passes read them. Stop
 * sets stopping_, wakes the sleepers, shuts the listener, joins the loops, then shuts and joins
 * every link thread.
 */
#include "p2p/server.h"

#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <random>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "base/hex.h"
#include "base/logger.h"
#include "base/quote.h"
#include "p2p/claims.h"
#include "p2p/evict.h"
#include "p2p/frame_stall.h"

namespace zelk::p2p {

using base::Fail;
using base::Status;

namespace {

// Log lines show a node id by at most its first 8 characters.
std::string_view Short(std::string_view id) { return id.substr(0, 8); }

// Peer text can be long: a log line keeps its first part.
constexpr size_t kMaxLogLine = 1024;

// Other addresses noted for one linked node; one we dial beyond them is closed as a second
// link at each pass, as it always was.
constexpr size_t kMaxAlsoAt = 4;

// True for errno values after which the accept loop calls accept4 again at once: an interrupted
// call, an aborted connection, or a network error of the pending connection. Any other value is
// either a resource error or ends the loop.
bool RetryableAcceptError(int e) {
  switch (e) {
    case EINTR:
    case ECONNABORTED:
    // Errors of the pending connection that accept(2) passes on.
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Exhaustion errors: after these the accept loop backs off and retries instead of ending, because
// links that close free descriptors and memory.
bool ResourceAcceptError(int e) {
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

}  // namespace

// Only the first 64 bytes of a peer's type are quoted, so a long type cannot swell a log line.
std::string QuoteType(std::string_view type) { return base::GoQuote(type.substr(0, 64)); }

std::string randomID() {
  uint8_t bytes[16] = {};
  (void)RAND_bytes(bytes, sizeof bytes);  // a failure leaves zeros, as the id is no secret
  // 16 bytes become 32 hex characters, well within kMaxNodeID (64), the limit the handshake
  // applies to the ids it receives.
  return base::HexEncode(base::ByteView(bytes, sizeof bytes));
}

std::unique_ptr<Server> New(core::Blockchain& chain, core::Mempool& mempool,
                            std::string listen_addr, const std::vector<std::string>& seeds,
                            int64_t max_peers, bool verbose, Options options) {
  return std::make_unique<Server>(chain, mempool, std::move(listen_addr), seeds, max_peers, verbose,
                                  options);
}

// A max_peers of 0 becomes 32. node_id_ is fresh and random for each server, which lets the
// handshake tell a link to itself apart from a link to another server. Nothing runs until Start.
Server::Server(core::Blockchain& chain, core::Mempool& mempool, std::string listen_addr,
               const std::vector<std::string>& seeds, int64_t max_peers, bool verbose,
               Options options)
    : chain_(chain),
      mempool_(mempool),
      listen_addr_(std::move(listen_addr)),
      node_id_(randomID()),
      opts_(options),
      branch_budget_(options.max_pending_total_bytes),
      send_budget_(options.send_budget_bytes),
      replies_(options.shared_reply_interval),
      known_(options.max_known, options.max_known_per_source),
      proven_(options.max_proven, options.proven_long_link),
      max_peers_(max_peers == 0 ? 32 : max_peers),
      verbose_(verbose),
      relay_(std::make_shared<Relay>()),
      group_salt_(std::random_device{}() * 0x100000001ULL ^ std::random_device{}()),
      backoff_(seeds, options.dial_backoff) {
  // Each non-empty seed goes into the book as kSeed. Only those the book accepts join seeds_,
  // which every dial pass puts first.
  for (const std::string& seed : seeds) {
    if (seed.empty()) continue;
    if (known_.Add(seed, AddressBook::kSeed)) {
      seeds_.push_back(seed);
    } else {
      logf("ignoring seed address {}", seed);
    }
  }
  // The subscription captures relay_, not this. The destructor clears relay->server under
  // relay->mu, so a block delivered after that is dropped, and the destructor waits for a
  // broadcast already in progress to finish.
  relay_->server = this;
  chain_.Subscribe([relay = relay_](const core::BlockPtr& block) {
    std::lock_guard<std::mutex> g(relay->mu);
    if (relay->server && block) relay->server->BroadcastBlock(*block);
  });
}

// The chain callback is cut off before Stop, so no broadcast can start while links are being torn
// down.
Server::~Server() {
  {
    std::lock_guard<std::mutex> g(relay_->mu);
    relay_->server = nullptr;
  }
  Stop();
}

// Control characters are escaped before the cut, and escaping can lengthen the text. For example,
// an escaped 3000-byte line is logged as its first 1024 bytes followed by "...".
void Server::log(const std::string& text) const {
  std::string line = base::EscapeControls(text);
  if (line.size() > kMaxLogLine) {
    line.resize(kMaxLogLine);
    line += "...";
  }
  base::LogLine("[p2p] ", line);
}

Status Server::Start() {
  // started_ is set before listening, so a second Start fails even after a first one whose listen
  // failed.
  if (started_.exchange(true)) return Fail("p2p: server already started");
  auto listening = Listen(listen_addr_);
  if (!listening) return Fail(listening.error());
  {
    // listen_fd_ and bound_addr_ are set under sleep_mu_ before any loop thread exists, so Stop
    // and BoundAddr always see both values together.
    std::lock_guard<std::mutex> g(sleep_mu_);
    listen_fd_ = listening->fd;
    bound_addr_ = listening->bound;
  }
  logf("listening for peers on {} (node {})", listen_addr_, Short(node_id_));
  // If a later thread cannot be created, Stop joins the threads already running and closes the
  // listener before the failure is returned.
  try {
    accept_thread_ = std::thread([this] { acceptLoop(); });
    dial_thread_ = std::thread([this] { dialLoop(); });
    discovery_thread_ = std::thread([this] { discoveryLoop(); });
  } catch (const std::system_error& e) {
    Stop();
    return Fail(std::string("p2p: start: ") + e.what());
  }
  return {};
}

void Server::Stop() {
  // Only the first call proceeds. stopping_ is set before anything is woken, so a loop that wakes
  // through this call finds it set.
  if (stopping_.exchange(true)) return;
  int listen_fd;
  {
    std::lock_guard<std::mutex> g(sleep_mu_);
    listen_fd = listen_fd_;
  }
  // notify_all ends sleepFor in the dial and discovery loops. Shutting down the listener makes a
  // blocked accept4 fail, and the accept loop then returns on seeing stopping().
  sleep_cv_.notify_all();
  if (listen_fd >= 0) ::shutdown(listen_fd, SHUT_RDWR);
  for (std::thread* t : {&accept_thread_, &dial_thread_, &discovery_thread_}) {
    if (t->joinable()) t->join();
  }
  // The descriptor is closed only after the accept thread has been joined, so the accept loop is
  // no longer using it.
  if (listen_fd >= 0) ::close(listen_fd);
  // No loop can start a link any more.
  std::list<LinkThread> links;
  {
    std::lock_guard<std::mutex> g(links_mu_);
    // The list is swapped out under links_mu_ and worked on outside the lock, so no lock is held
    // while threads are joined.
    links.swap(links_);
  }
  // Every link is shut before any is joined, so the threads wind down together instead of one
  // after another.
  for (LinkThread& lt : links) lt.link->Shutdown();
  for (LinkThread& lt : links) {
    if (lt.thread.joinable()) lt.thread.join();
  }
}

std::string Server::BoundAddr() const {
  std::lock_guard<std::mutex> g(sleep_mu_);
  return bound_addr_;
}

// The return value tells the caller whether to go on, so the loops use this call as their loop
// condition. It returns early only when stopping.
bool Server::sleepFor(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> g(sleep_mu_);
  sleep_cv_.wait_for(g, d, [this] { return stopping(); });
  return !stopping();
}

void Server::acceptLoop() {
  // After resource errors the wait doubles, 5, 10, 20 ms and so on, up to 1000 ms. Any accepted
  // link resets it to 5 ms.
  constexpr std::chrono::milliseconds kFirstBackoff{5};
  constexpr std::chrono::milliseconds kMaxBackoff{1000};
  std::chrono::milliseconds backoff = kFirstBackoff;
  LinkLimits limits{opts_.write_timeout, opts_.send_queue_frames, opts_.send_queue_bytes};
  for (;;) {
    // listen_fd_ is read without sleep_mu_: Start set it before creating this thread, and nothing
    // changes it while the thread runs.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      // A failure after Stop, which comes from Stop shutting the listener, ends the loop whatever
      // the errno.
      if (stopping()) return;
      if (RetryableAcceptError(e)) continue;
      std::string err = "accept tcp " + BoundAddr() + ": " + ErrnoText(e);
      if (ResourceAcceptError(e)) {
        // Out of descriptors or memory: links will close; wait and take new ones again.
        logf("accept error: {}; retrying in {} ms", err, backoff.count());
        if (!sleepFor(backoff)) return;
        backoff = std::min(backoff * 2, kMaxBackoff);
        continue;
      }
      logf("accept error: {}", err);
      // Any other error ends accepting for good. Dials and existing links go on.
      return;
    }
    backoff = kFirstBackoff;
    // An accepted link carries an empty dial address.
    auto link = std::make_shared<Link>(fd, "", limits);
    // Registered peers have slots of their own: links that never say hello cannot take them.
    auto slot = takeHandshakeSlot(link, HostOf(link->conn().RemoteAddr()));
    // There is no slot when the host already has max_handshakes_per_host pending, or when
    // max_handshakes is 0.
    if (!slot) {
      logf("too many handshakes in progress from its host; closing {}", link->conn().RemoteAddr());
      continue;  // the link closes as it goes
    }
    // The slot travels with the link. handleConn gives it back when the handshake ends, and
    // startLink gives it back at once when no thread can start.
    startLink(std::move(link), slot);
  }
}

void Server::dialLoop() {
  std::minstd_rand rng(std::random_device{}());
  do {
    // The first pass runs as soon as the thread starts, then one pass per dial_interval until
    // stopping. The single generator, seeded once, is used only by backoff_.Plan.
    dialPass(rng);
  } while (sleepFor(opts_.dial_interval));
}

void Server::dialPass(std::minstd_rand& rng) {
  // Seeds and the addresses where a handshake worked lately go first: a book stuffed with
  // addresses that never answer cannot delay them. Those proven go a few per network group,
  // so that one crowded network cannot stand in front of the others (see ProvenDialOrder).
  std::vector<std::string> preferred;
  std::vector<std::string> rest;
  for (const std::string& seed : seeds_) preferred.push_back(seed);
  std::vector<ProvenEntry> proven;
  {
    base::ReadGuard g(mu_);
    // Both snapshots are taken under one read lock and used after it is released.
    proven = proven_.EntriesSince(Clock::now() - opts_.seed_window);
    rest = known_.All();
  }
  // Only those due and not linked count towards their group's few, so a group's next ones
  // move up while its first are backed off or linked.
  const Clock::time_point now = Clock::now();
  std::erase_if(proven, [&](const ProvenEntry& e) {
    // This filter runs outside the guard above because connectedTo takes mu_ itself.
    return backoff_.DueAt(e.addr) > now || connectedTo(e.addr);
  });
  // Records each proven address's group, so that after the pass the group it ended in can be
  // found.
  std::unordered_map<std::string, std::string> group_of;
  for (const ProvenEntry& e : proven) group_of.emplace(e.addr, e.group);
  for (std::string& addr : ProvenDialPlan(std::move(proven), opts_.dial_per_group, dial_after_,
                                          opts_.proven_long_link)) {
    preferred.push_back(std::move(addr));
  }
  // backoff_.Plan builds the final order from the preferred list and the rest of the book, using
  // the due times as of now and rng.
  const std::vector<std::string> plan = backoff_.Plan(preferred, rest, Clock::now(), rng);
  // New dials start for one interval only, so that a book of addresses that never answer
  // cannot hold off the next pass, which starts with the seeds again. What this pass did
  // not reach is due at the next.
  const Clock::time_point until = Clock::now() + opts_.dial_interval;
  // next hands out plan indexes, one to each thread. reached holds one past the furthest index any
  // thread took on to a dial.
  std::atomic<size_t> next{0};
  std::atomic<size_t> reached{0};
  std::vector<std::thread> helpers;
  // This thread is one of the diallers. For example, parallel_dials of 8 and a plan of 20 start 7
  // helpers, while a plan of 1 starts none.
  for (size_t i = 1; i < std::min(opts_.parallel_dials, plan.size()); ++i) {
    try {
      // Helpers capture plan, next, reached and until by reference. Every helper is joined below
      // before these go out of scope.
      helpers.emplace_back([&] { dialSome(plan, next, reached, until); });
    } catch (const std::system_error&) {
      break;  // fewer dials at once
    }
  }
  dialSome(plan, next, reached, until);
  for (std::thread& t : helpers) t.join();
  // The next pass goes on from the group after the last one this pass reached.
  for (size_t i = reached.load(); i-- > 0;) {
    if (auto g = group_of.find(plan[i]); g != group_of.end()) {
      dial_after_ = g->second;
      break;
    }
  }
}

void Server::dialSome(const std::vector<std::string>& plan, std::atomic<size_t>& next,
                      std::atomic<size_t>& reached, Clock::time_point until) {
  LinkLimits limits{opts_.write_timeout, opts_.send_queue_frames, opts_.send_queue_bytes};
  for (;;) {
    // Checked before each address. A dial can take up to dial_timeout, so a thread may run that
    // long past until, but it starts nothing new after until.
    if (stopping() || Clock::now() > until) return;
    // The atomic fetch-and-increment gives each index to exactly one thread.
    size_t i = next++;
    if (i >= plan.size()) return;
    const std::string& addr = plan[i];
    // An address already linked is skipped without touching the limit or reached.
    if (connectedTo(addr)) continue;
    {
      // The limit counts dialled links only: whatever connects to us, we reach out to peers
      // of our own choice.
      std::lock_guard<std::mutex> g(dial_mu_);
      // Counting dials in progress stops parallel threads from all passing the check at once. For
      // example, with max_peers 32, 30 links and 2 dials underway, a third thread returns.
      if (outbound_links_ + dialling_ >= max_peers_) return;
      ++dialling_;
    }
    // Raises reached to i + 1 unless another thread has already set it higher. On failure
    // compare_exchange_weak reloads was, so the loop ends once was is above i.
    for (size_t was = reached.load(); was <= i && !reached.compare_exchange_weak(was, i + 1);) {
    }
    auto fd = Dial(addr, opts_.dial_timeout);
    if (fd) {
      startLink(std::make_shared<Link>(*fd, addr, limits));
    } else {
      dialFailed(addr, fd.error().message());
    }
    // dialling_ falls only after startLink has counted the link in outbound_links_, so the sum
    // never dips while a dialled link is handed over.
    std::lock_guard<std::mutex> g(dial_mu_);
    --dialling_;
  }
}

// Every failure counts against the address's back-off. proven_ decides whether the address leaves
// its list, and kept reports whether it still holds a dial place.
void Server::dialFailed(const std::string& addr, std::string_view why) {
  backoff_.Failed(addr, Clock::now());
  bool lost;
  bool kept = false;
  {
    base::WriteGuard g(mu_);
    lost = proven_.Failed(addr, &kept);
  }
  if (lost && kept) {
    logf("{} is no longer offered to the seeder: its last {} dials failed, the last: {}; its "
         "earlier long link or blocks keep its dial place",
         addr, kMaxProvenFailures, why);
  } else if (lost) {
    logf("{} is no longer a proven address: its last {} dials failed, the last: {}", addr,
         kMaxProvenFailures, why);
  }
}

void Server::discoveryLoop() {
  while (sleepFor(opts_.discovery_interval)) {
    // Each round builds one getpeers frame, charged once to the send budget, and the same frame
    // goes to every registered peer.
    Message m{std::string(kGetPeers), std::string(kEmptyPayload)};
    broadcast(send_budget_.Charge(Body(m)), nullptr);
  }
}

// Finished link threads are reaped before a new one is added, so links_ holds the live threads
// plus those that ended since the last start.
bool Server::startLink(std::shared_ptr<Link> link, std::optional<uint64_t> slot) {
  std::lock_guard<std::mutex> g(links_mu_);
  for (auto it = links_.begin(); it != links_.end();) {
    if (it->done->load()) {
      // join waits only for the thread to return after done was set, since setting done is its
      // last step.
      it->thread.join();
      it = links_.erase(it);
    } else {
      ++it;
    }
  }
  auto give_back = [&] {
    if (slot) giveHandshakeSlot(*slot);
  };
  // Checked under links_mu_, the lock Stop takes to swap the list out. A link added after that
  // swap would never be joined, so it is refused here.
  if (stopping()) {
    give_back();
    return false;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    // Counted before the thread starts, because handleConn decrements it when the link ends.
    if (!link->inbound()) {
      std::lock_guard<std::mutex> d(dial_mu_);
      ++outbound_links_;
    }
    // The thread holds its own link pointer. done is shared so the reaper can see the thread has
    // ended without joining it.
    std::thread t([this, link, done, slot] {
      handleConn(link, slot);
      done->store(true);
    });
    links_.push_back(LinkThread{std::move(link), std::move(done), std::move(t)});
  } catch (const std::system_error& e) {
    // Undoes both the slot and the outbound count taken above.
    give_back();
    if (!link->inbound()) {
      std::lock_guard<std::mutex> d(dial_mu_);
      --outbound_links_;
    }
    logf("cannot start a thread for {}: {}", link->conn().RemoteAddr(), e.what());
    return false;
  }
  return true;
}

// Slots are numbered in arrival order from next_handshake_, so handshakes_.begin() is the oldest
// pending link.
std::optional<uint64_t> Server::takeHandshakeSlot(const std::shared_ptr<Link>& link,
                                                  const std::string& host) {
  std::optional<PendingHandshake> oldest;
  uint64_t slot;
  {
    std::lock_guard<std::mutex> g(handshakes_mu_);
    auto by_host = handshakes_by_host_.find(host);
    size_t from_host = by_host == handshakes_by_host_.end() ? 0 : by_host->second;
    // A cap of 0 refuses every inbound link, since there is no oldest slot to give up.
    if (from_host >= opts_.max_handshakes_per_host || opts_.max_handshakes == 0) {
      return std::nullopt;
    }
    // The oldest entry leaves the table under the lock, but its link is shut only after the lock
    // is released, through the copy kept in oldest.
    if (handshakes_.size() >= opts_.max_handshakes) {
      oldest = handshakes_.begin()->second;
      dropHandshakeLocked(handshakes_.begin());
    }
    slot = next_handshake_++;
    handshakes_.emplace(slot, PendingHandshake{host, Clock::now(), link});
    ++handshakes_by_host_[host];
  }
  if (oldest) {
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - oldest->since);
    logf("too many handshakes in progress; closing the oldest, from {} after {} ms without a hello",
         oldest->link->conn().RemoteAddr(), waited.count());
    // That link's handshake either fails its read, or finds its slot gone when it calls
    // giveHandshakeSlot.
    oldest->link->Shutdown("its handshake slot went to a newer link");
  }
  return slot;
}

// False tells handshake that its slot went to a newer link. When handshake has already given the
// slot back, handleConn's later call finds nothing and changes nothing.
bool Server::giveHandshakeSlot(uint64_t slot) {
  std::lock_guard<std::mutex> g(handshakes_mu_);
  auto it = handshakes_.find(slot);
  if (it == handshakes_.end()) return false;
  dropHandshakeLocked(it);
  return true;
}

// A host's count is erased when it reaches zero, so the map holds only hosts with pending links.
void Server::dropHandshakeLocked(std::map<uint64_t, PendingHandshake>::iterator it) {
  auto owner = handshakes_by_host_.find(it->second.host);
  if (--owner->second == 0) handshakes_by_host_.erase(owner);
  handshakes_.erase(it);
}

void Server::handleConn(const std::shared_ptr<Link>& link, std::optional<uint64_t> slot) {
  const std::string host = HostOf(link->conn().RemoteAddr());
  bool second = false;
  // second comes back true only when the node is already linked from the same host.
  std::shared_ptr<Peer> peer = handshake(link, host, slot, second);
  if (slot) giveHandshakeSlot(*slot);
  if (!link->inbound()) {
    // A listener that takes links but never finishes a handshake is backed off as well. One
    // that greets us as a node linked already neither failed nor gave us a link: its address
    // keeps the back-off it had.
    if (peer) {
      // A completed handshake resets the dial address's back-off.
      backoff_.Worked(link->dial_addr());
    } else if (!second) {
      dialFailed(link->dial_addr(), "connected, but no handshake");
    }
  }
  if (peer) {
    // Catching up starts at once from the height the hello announced, and then the peer's pool is
    // asked for.
    syncFrom(*peer, peer->height);
    send(*peer, Message{std::string(kGetMempool), std::string(kEmptyPayload)});
    std::string reason;
    for (;;) {
      // Input is bounded, but an allocation that fails anyway ends this link, not the node.
      try {
        // Worked out again for every frame from the peer's group and its last new block, which
        // handling a frame can update.
        const std::string stranger = FrameStall::StrangerGroup(
            link->inbound(), peer->group,
            Clock::time_point(std::chrono::nanoseconds(peer->last_block_ns.load())), Clock::now());
        auto m = ReadMessage(link->conn(), opts_.read_timeout, opts_.input_budget, stranger);
        if (m) m->decode_wait = opts_.decode_wait;
        if (!m) {
          reason = link->close_reason();
          // A close reason from Shutdown takes precedence over the read error. A clean end of file
          // leaves reason empty, so only the disconnect line is logged.
          if (reason.empty() && !m.error().Is(base::ErrorCode::kEof)) reason = m.error().message();
          break;
        }
        // A link cut by its sending side handles nothing more of what already arrived.
        if (link->closed()) {
          reason = link->close_reason();
          break;
        }
        handleMessage(*peer, *m);
      } catch (const std::bad_alloc&) {
        reason = "out of memory";
        break;
      }
    }
    // The held branch's bytes go back to the node's budget before the peer is seen to leave.
    peer->sync.pending.Drop();
    {
      // unregisterLocked removes this exact peer, not another link registered under the same id.
      base::WriteGuard g(mu_);
      unregisterLocked(peer);
    }
    if (!reason.empty()) logf("closing link to {}: {}", Short(peer->id), reason);
    logf("peer disconnected: {}", Short(peer->id));
  }
  // On every path, including a failed handshake, the writer is joined before the socket is closed.
  link->Shutdown();
  link->JoinWriter();
  link->conn().Close();
  // Matches the increment startLink made for a dialled link.
  if (!link->inbound()) {
    std::lock_guard<std::mutex> g(dial_mu_);
    --outbound_links_;
  }
}

std::shared_ptr<Server::Peer> Server::handshake(const std::shared_ptr<Link>& link,
                                                const std::string& host,
                                                std::optional<uint64_t> slot, bool& second) {
  Conn& conn = link->conn();
  const std::string remote = conn.RemoteAddr();
  // Our hello goes first on both inbound and dialled links. It is written directly, with the write
  // timeout, because the writer thread does not exist yet.
  HelloPayload own{kProtocolVersion, chain_.Height(), listen_addr_, node_id_};
  if (Status ok = WriteMessage(conn, Encode(kHello, own), opts_.write_timeout); !ok) {
    logf("handshake with {} failed: {}", remote, ok.error().message());
    return nullptr;
  }
  // first_read_timeout bounds the wait for the hello. The peer has sent no new block yet, hence
  // the empty time point.
  auto m = ReadMessage(conn, opts_.first_read_timeout, opts_.input_budget,
                       FrameStall::StrangerGroup(link->inbound(), AddrGroup(host), {}, Clock::now()));
  if (!m) {
    logf("handshake with {} failed: {}", remote, m.error().message());
    return nullptr;
  }
  if (m->type != kHello) {
    logf("handshake with {} failed: first message has type {}", remote, QuoteType(m->type));
    return nullptr;
  }
  auto hello = DecodeHello(*m);
  if (!hello) {
    logf("handshake with {} failed: {}", remote, hello.error().message());
    return nullptr;
  }
  if (hello->node_id.empty()) {
    logf("handshake with {} failed: empty node id", remote);
    return nullptr;
  }
  // Both texts are kept for the life of the link and handed to everyone who asks.
  if (hello->node_id.size() > kMaxNodeID) {
    logf("handshake with {} failed: node id of {} bytes is too long", remote, hello->node_id.size());
    return nullptr;
  }
  if (hello->listen_addr.size() > kMaxAddrText) {
    logf("handshake with {} failed: listen address of {} bytes is too long", remote,
         hello->listen_addr.size());
    return nullptr;
  }
  // A hello carrying our own id means we reached ourselves, for example by dialling our own listen
  // address.
  if (hello->node_id == node_id_) {
    logf("closing link to self at {}", remote);
    return nullptr;
  }
  // From here the link is no longer waiting: its slot cannot be taken any more.
  if (slot && !giveHandshakeSlot(*slot)) {
    logf("handshake with {} failed: its slot went to a newer link", remote);
    return nullptr;
  }
  try {
    // The writer starts only once the slot is given back, so a link that lost its slot never gets
    // one.
    link->StartWriter();
  } catch (const std::system_error& e) {
    logf("cannot start a writer for {}: {}", remote, e.what());
    return nullptr;
  }
  auto peer = std::make_shared<Peer>(branch_budget_);
  peer->id = hello->node_id;
  peer->link = link;
  peer->host = host;
  peer->group = AddrGroup(host);
  peer->connected = Clock::now();
  peer->listen_addr = hello->listen_addr;
  peer->height = hello->height;
  peer->peers_pace = ReplyPace(opts_.peers_reply_interval);
  peer->pool_pace = ReplyPace(opts_.pool_reply_interval);
  peer->proven_addr = ProvenListenAddr(link->dial_addr(), peer->listen_addr, host);
  bool full = false;
  std::shared_ptr<Peer> evicted;
  std::string also_claimed;  // the host of another link that claims this id, if any
  {
    base::WriteGuard g(mu_);
    // Three outcomes under one write lock. A second link to a node already linked from this host
    // is refused. An inbound newcomer at max_inbound is refused unless a victim is picked.
    // Otherwise the peer is registered, after the victim, if any, is unregistered.
    if (auto same = sameNodeLocked(peer->id, host)) {
      second = true;
      // We reached it at this address too: no need to dial it there while it is linked.
      const std::string& dialled = link->dial_addr();
      // also_at holds at most kMaxAlsoAt distinct dialled addresses, and connectedTo makes dial
      // passes skip them while this link lasts.
      if (!dialled.empty() && same->also_at.size() < kMaxAlsoAt &&
          std::find(same->also_at.begin(), same->also_at.end(), dialled) == same->also_at.end()) {
        same->also_at.push_back(dialled);
      }
    } else if (link->inbound() && inbound_peers_ >= opts_.max_inbound &&
               !(evicted = inboundVictimLocked(*peer))) {
      full = true;
    } else {
      if (evicted) unregisterLocked(evicted);
      // The same id from another host, where SameNode found a different node: both links stay
      // registered in the multimap.
      if (auto other = peers_.find(peer->id); other != peers_.end()) {
        also_claimed = other->second->host;
      }
      peers_.emplace(peer->id, peer);
      if (link->inbound()) ++inbound_peers_;
      // Addresses are added with this link's host as their source, which counts towards that
      // host's share of the book.
      if (!peer->listen_addr.empty()) known_.Add(peer->listen_addr, host);
      if (!link->dial_addr().empty()) known_.Add(link->dial_addr(), host);
      if (!peer->proven_addr.empty()) proven_.Note(peer->proven_addr, Clock::now());
    }
  }
  if (second) {
    logf("closing second link to {} from {}: it is linked from that host already",
         Short(hello->node_id), remote);
    return nullptr;
  }
  if (full) {
    logf("too many inbound peers; closing link to {} from {}", Short(hello->node_id), remote);
    return nullptr;
  }
  // The victim is shut outside the lock. Its own thread later finds it already unregistered.
  if (evicted) {
    logf("too many inbound peers; evicting {} from {} for {} from {}", Short(evicted->id),
         evicted->link->conn().RemoteAddr(), Short(peer->id), remote);
    evicted->link->Shutdown("evicted for a new inbound peer");
  }
  if (!also_claimed.empty()) {
    logf("node id {} from {} is also claimed by a link from {}; both are kept", Short(peer->id),
         remote, also_claimed);
  }
  logf("peer connected: {} (height {}, {})", Short(peer->id), peer->height, peer->listen_addr);
  return peer;
}

std::shared_ptr<Server::Peer> Server::sameNodeLocked(const std::string& id,
                                                     const std::string& host) const {
  auto [first, last] = peers_.equal_range(id);
  for (auto it = first; it != last; ++it) {
    if (SameNode(it->first, it->second->host, id, host)) return it->second;
  }
  return nullptr;
}

void Server::unregisterLocked(const std::shared_ptr<Peer>& peer) {
  auto [first, last] = peers_.equal_range(peer->id);
  auto it = std::find_if(first, last, [&](const auto& kv) { return kv.second == peer; });
  // Not found when the peer was already unregistered, for example when it was evicted for an
  // inbound newcomer before its own thread ended. The counts are then left alone.
  if (it == last) return;
  peers_.erase(it);
  if (peer->link->inbound()) --inbound_peers_;
  // Live until now: it stays on offer to the seeder for a while yet, with what it earned.
  if (!peer->proven_addr.empty()) {
    const Clock::time_point now = Clock::now();
    const int64_t block_ns = peer->last_block_ns.load();
    // Records how long the link lasted and when it last sent a block new to us, as an empty time
    // point when it never did. The proven list uses these for the address's dial place.
    proven_.Note(peer->proven_addr, now, now - peer->connected,
                 block_ns == 0 ? Clock::time_point{}
                               : Clock::time_point(std::chrono::nanoseconds(block_ns)));
  }
}

std::shared_ptr<Server::Peer> Server::inboundVictimLocked(const Peer& newcomer) {
  std::vector<std::shared_ptr<Peer>> inbound;
  std::vector<InboundPeer> candidates;
  inbound.reserve(inbound_peers_);
  candidates.reserve(inbound_peers_);
  for (const auto& [id, p] : peers_) {
    if (!p->link->inbound()) continue;
    inbound.push_back(p);
    candidates.push_back(InboundPeer{p->group, p->connected, p->last_block_ns.load(),
                                     p->last_tx_ns.load()});
  }
  // A few per kind of merit: 4 of the default 128 slots, at least 1.
  size_t per_kind = std::max<size_t>(1, opts_.max_inbound / 32);
  // inbound and candidates are filled in the same order, so the index PickInboundVictim returns
  // names the matching peer in inbound.
  auto victim = PickInboundVictim(candidates, newcomer.group, per_kind, group_salt_);
  return victim ? inbound[*victim] : nullptr;
}

// Each send is charged to the shared send budget before it joins the link's queue.
void Server::send(Peer& peer, const Message& m) { peer.link->Send(send_budget_.Charge(Body(m))); }

// The links are copied under the read lock and sent to after it is released, so a slow Send does
// not hold mu_.
void Server::broadcast(const Frame& body, const Peer* except) {
  std::vector<std::shared_ptr<Link>> links;
  {
    base::ReadGuard g(mu_);
    links.reserve(peers_.size());
    for (const auto& [id, peer] : peers_) {
      if (peer.get() != except) links.push_back(peer->link);
    }
  }
  for (const auto& link : links) link->Send(body);
}

void Server::BroadcastBlock(const core::Block& block) {
  // A non-owning pointer: the payload is serialised before this call returns.
  core::BlockPtr view(core::BlockPtr(), &block);
  // Encoded and charged once, with the same frame going to every peer. A frame over
  // kMaxMessageBytes is logged and sent to nobody.
  Frame body = send_budget_.Charge(Body(Encode(kNewBlock, NewBlockPayload{view})));
  if (body->size() > kMaxMessageBytes) {
    logf("block {} is too large to relay ({} bytes)", block.header.height, body->size());
    return;
  }
  broadcast(body, nullptr);
}

void Server::BroadcastTx(const core::Transaction& tx) {
  core::TxPtr view(core::TxPtr(), &tx);
  Frame body = send_budget_.Charge(Body(Encode(kNewTx, NewTxPayload{view})));
  if (body->size() > kMaxMessageBytes) {
    logf("transaction {} is too large to relay ({} bytes)", tx.ID(), body->size());
    return;
  }
  broadcast(body, nullptr);
}

int64_t Server::PeerCount() const {
  base::ReadGuard g(mu_);
  // Counts registered links, so one id linked from two hosts counts twice.
  return static_cast<int64_t>(peers_.size());
}

std::vector<std::string> Server::PeerListenAddrs() const {
  std::vector<std::string> out;
  base::ReadGuard g(mu_);
  // A listen address repeated by two peers appears twice.
  for (const auto& [id, peer] : peers_) {
    if (!peer->listen_addr.empty()) out.push_back(peer->listen_addr);
  }
  return out;
}

std::vector<std::string> Server::KnownAddrs() const {
  base::ReadGuard g(mu_);
  return known_.All();
}

std::vector<std::string> Server::SeedAddrs() const {
  std::vector<std::string> out;
  base::ReadGuard g(mu_);
  for (const auto& [id, peer] : peers_) {
    if (!peer->proven_addr.empty()) out.push_back(peer->proven_addr);
  }
  // listed drops repeats: an address of a registered peer that also appears in the window list is
  // given only once.
  std::unordered_set<std::string> listed(out.begin(), out.end());
  for (std::string& addr : proven_.Since(Clock::now() - opts_.seed_window)) {
    if (listed.insert(addr).second) out.push_back(std::move(addr));
  }
  return out;
}

// Scans every registered peer under the read lock. True when addr is a peer's proven address or is
// in its also_at.
bool Server::connectedTo(std::string_view addr) const {
  base::ReadGuard g(mu_);
  for (const auto& [id, peer] : peers_) {
    if (peer->proven_addr == addr) return true;
    if (std::find(peer->also_at.begin(), peer->also_at.end(), addr) != peer->also_at.end()) {
      return true;
    }
  }
  return false;
}

}  // namespace zelk::p2p
