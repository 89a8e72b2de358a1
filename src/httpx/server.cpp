// cpp-httplib formats replies and writes them through our stream (large bodies go out straight
// from the one copy it holds, in pieces as the socket takes them; a shared body goes out after
// the head it wrote, from the shared bytes); everything else is ours: the accept loop and
// connection threads, deadlines on the socket, reading and parsing the request head (the
// library's build limits each line to 8 KiB), routing on the raw target, and the body read
// straight off the connection (framed by us, so a handler can stop early and unread bytes are
// never taken for the next request). The library is handed a short stand-in head carrying
// only what its reply depends on: the method (HEAD), the version and "Expect: 100-continue".
#include "httpx/server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/logger.h"
#include "httpx/conn_io.h"
#include "httpx/late_body.h"
#include "httpx/slot_rules.h"
#include "httpx/url.h"
#include "httpx/wire.h"

namespace zelk::httpx {

namespace {

using Clock = std::chrono::steady_clock;
using HandlerResponse = httplib::Server::HandlerResponse;

// One connection; the transport's hooks reach it through t_conn on the connection's thread.
struct Connection {
  Connection(int fd, std::string remote_addr) : io(fd), remote(std::move(remote_addr)) {}

  void BeginRequest(Clock::time_point start, const ServerOptions& o) {
    t0 = start;
    head.reset();
    head_error = 0;
    connection_header.clear();
    handled = close_after = will_close = set_accept_ranges = false;
    shared_body.reset();
    streamed.reset();
    io.set_read_deadline(t0 + o.read_header_timeout);
    io.set_write_deadline(t0 + o.read_header_timeout + o.write_timeout);
  }

  // Parses the head just read and builds the stand-in for the transport.
  void TakeHead(ConnIo::Head status) {
    if (status == ConnIo::Head::kDone) head = ParseHead(raw_head);
    const bool too_large = status == ConnIo::Head::kTooLarge;
    too_many_fields = status == ConnIo::Head::kTooManyFields;
    head_error = too_large || too_many_fields ? 431 : head ? 0 : 400;
    if (head_error != 0) {
      head_refusal = too_many_fields ? "more than " + std::to_string(max_fields) + " header fields"
                     : too_large     ? "a head over the size limit"
                                     : "a malformed head";
    }
    ReleaseRawHead();
    if (head_error != 0) head.reset();
    if (head) connection_header = head->headers.Get("Connection");
    stand_in.clear();
    stand_in_off = 0;
    if (!head) {
      stand_in = "GET / HTTP/1.1\r\n\r\n";
      return;
    }
    // An unknown method still goes to the transport, which refuses it.
    stand_in.append(head->method).append(" / ").append(head->version).append("\r\n");
    if (head->headers.Get("Expect") == "100-continue") stand_in += "Expect: 100-continue\r\n";
    stand_in += "\r\n";
  }

  // The parsed head holds what the request needs: a large raw one is not kept besides it, nor
  // for the next request of a kept-alive connection.
  void ReleaseRawHead() {
    constexpr size_t kKeep = 16384;
    if (raw_head.capacity() > kKeep) std::string().swap(raw_head);
  }
  // Once the reply is out nothing of the request's head is held while the connection waits.
  void EndRequest() { head.reset(); }

  ConnIo io;
  std::string remote;
  size_t max_fields = 0;
  Clock::time_point t0;
  std::string raw_head;
  std::optional<RequestHead> head;
  int head_error = 0;     // our refusal of the head (400, 431), 0 when it is sound
  std::string head_refusal;  // why, for the log
  bool too_many_fields = false;  // the 431 says so too
  std::string stand_in;   // what the transport reads in place of the head
  size_t stand_in_off = 0;
  std::string connection_header;
  bool handled = false;      // our handler path ran; otherwise the transport refused the request
  bool close_after = false;  // the connection must not carry another request
  bool will_close = false;   // decided as the reply's headers are written
  bool set_accept_ranges = false;
  std::shared_ptr<const std::string> shared_body;  // sent after the transport's head
  std::shared_ptr<StreamedBody> streamed;          // likewise, piece by piece
  size_t charged = 0;  // of the reply budget, for the reply being written
  std::atomic<bool>* holds_reply = nullptr;  // told to the slot: a charged reply is being written
  std::function<bool()> taken_away;          // the slot gave way to make room
  std::atomic<bool>* in_body = nullptr;      // told to the slot: its body is over
};

thread_local Connection* t_conn = nullptr;

class IoStream final : public httplib::Stream {
 public:
  explicit IoStream(Connection& c) : c_(c) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* p, size_t n) override {
    if (size_t left = c_.stand_in.size() - c_.stand_in_off; left > 0) {
      n = std::min(n, left);
      std::memcpy(p, c_.stand_in.data() + c_.stand_in_off, n);
      c_.stand_in_off += n;
      return static_cast<ssize_t>(n);
    }
    return c_.io.Read(p, n);
  }
  ssize_t write(const char* p, size_t n) override {
    return c_.io.Write(p, n) ? static_cast<ssize_t>(n) : -1;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { ip.clear(), port = 0; }
  void get_local_ip_and_port(std::string& ip, int& port) const override { ip.clear(), port = 0; }
  socket_t socket() const override { return c_.io.fd(); }

 private:
  Connection& c_;
};

class BodyRef final : public Body {
 public:
  explicit BodyRef(ConnBody& body) : body_(body) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return body_.Read(buf, n); }
  void TooLarge() override { body_.TooLarge(); }
  void WillReadAtMost(uint64_t n) override { body_.WillReadAtMost(n); }
  uint64_t SizeHint() const override { return body_.SizeHint(); }

 private:
  ConnBody& body_;
};

// Header values go out on one line: line breaks and NULs become blanks.
std::string CleanFieldValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  size_t b = out.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return out.substr(b, out.find_last_not_of(" \t") - b + 1);
}

// The server's own refusal: "400 Bad Request" as plain text.
void PlainReply(httplib::Response& res, int status) {
  res.status = status;
  res.headers.clear();
  res.set_header("Content-Type", "text/plain; charset=utf-8");
  res.body = std::to_string(status) + " " + std::string(StatusText(status));
}

void CopyReply(ResponseWriter& w, httplib::Response& res) {
  res.status = w.wrote_header() ? w.status() : 200;
  bool has_type = false;
  for (const auto& [name, value] : w.sent_header().fields()) {
    if (!IsToken(name)) continue;
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ||
        EqualFold(name, "Connection")) {
      continue;  // the transport frames the reply itself
    }
    has_type = has_type || EqualFold(name, "Content-Type");
    res.headers.emplace(name, CleanFieldValue(value));
  }
  if (!has_type && !w.body().empty()) res.set_header("Content-Type", "text/plain; charset=utf-8");
  if (std::shared_ptr<const std::string> shared = w.shared_body(); shared && !shared->empty()) {
    // The transport sends the head; the body goes out after it, from the shared bytes.
    res.set_header("Content-Length", std::to_string(shared->size()));
    t_conn->shared_body = std::move(shared);
    return;
  }
  if (const std::shared_ptr<StreamedBody>& streamed = w.streamed_body()) {
    res.set_header("Content-Length", std::to_string(streamed->size()));
    t_conn->streamed = streamed;
    return;
  }
  res.body = w.TakeBody();
}

class Engine final : public httplib::Server {
 public:
  Engine(const httpx::Handler& handler, const ServerOptions& options, ReplyBudget& budget,
         const std::atomic<bool>& stopping, std::stop_token stop)
      : handler_(handler),
        options_(options),
        budget_(budget),
        stopping_(stopping),
        stop_(std::move(stop)) {
    set_pre_routing_handler([this](const httplib::Request&, httplib::Response& res) {
      return OnRequest(res);
    });
    set_post_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { OnReply(req, res); });
    set_error_handler(HandlerWithResponse(
        [](const httplib::Request& req, httplib::Response& res) { return OnTransportError(req, res); }));
  }

  // Answers the request whose head the connection has just read; false when the reply could
  // not be written.
  bool ServeOne(Connection& c) {
    c.io.set_read_deadline(c.t0 + options_.read_timeout);
    c.io.set_write_deadline(Clock::now() + options_.write_timeout);
    IoStream stream(c);
    bool closed = false;  // our own rule decides, see OnReply
    bool ok = process_request(stream, false, closed, nullptr);
    // The transport has dropped the reply's body by now.
    if (c.charged > 0) {
      budget_.Release(std::exchange(c.charged, 0));
      if (!c.shared_body) c.holds_reply->store(false, std::memory_order_release);
    }
    return ok;
  }

 private:
  HandlerResponse OnRequest(httplib::Response& res) const {
    Connection& c = *t_conn;
    c.handled = true;
    auto refuse = [&](int status, std::string_view why) {
      base::LogLine("", "http: refused a request from " + c.remote + " with " +
                            std::to_string(status) + ": " + std::string(why));
      PlainReply(res, status);
      c.close_after = true;
      return HandlerResponse::Handled;
    };
    if (c.head_error != 0) {
      refuse(c.head_error, c.head_refusal);
      if (c.too_many_fields) res.body += ": " + c.head_refusal;  // the size limit's text stays
      return HandlerResponse::Handled;
    }
    if (!c.head || !SplitTarget(c.head->target)) return refuse(400, "a malformed target");
    Framing framing = BodyFraming(*c.head);
    if (framing.error != 0) return refuse(framing.error, "the body's framing");

    if (framing.chunked || framing.length > 0) {
      c.io.StartBody({options_.body_silence_timeout, options_.body_rate_grace,
                      options_.body_rate_window, options_.min_body_rate});
    }
    ConnBody body(c.io, framing, &stop_, std::string(base::InputBudget::SourceOf(c.remote)));
    Request req(c.head->method, c.head->target, std::move(c.head->headers),
                std::make_unique<BodyRef>(body));
    req.set_remote_addr(c.remote);
    ResponseWriter w;
    try {
      handler_(w, req);
    } catch (const std::exception& e) {
      return Abandon(c, res, e.what());
    } catch (...) {
      return Abandon(c, res, "unknown exception");
    }
    c.io.EndBody();
    c.in_body->store(false, std::memory_order_relaxed);
    if (body.late()) return refuse(408, LateBody::kRefusal);
    if (c.io.too_slow()) {
      return refuse(408, "its body came below " + std::to_string(options_.min_body_rate) +
                             " bytes a second");
    }
    if (w.abandoned()) {
      base::LogLine("", c.taken_away()
                            ? "http: closed a connection from " + c.remote +
                                  " waiting for room to build a reply, to make room for another"
                            : "http: no room to build a reply to " + c.remote);
      return Drop(c, res);
    }
    if (!body.complete() || body.too_large()) c.close_after = true;
    c.set_accept_ranges = w.sent_header().Has("Accept-Ranges");
    CopyReply(w, res);
    if (c.shared_body) {
      budget_.StartShared(c.shared_body.get());
      c.holds_reply->store(true, std::memory_order_release);
    } else if (c.streamed) {
      c.holds_reply->store(true, std::memory_order_release);  // its pieces are charged
    } else if (res.body.size() > ReplyBudget::kFreeReply) {
      if (!budget_.Acquire(res.body.size(), Clock::now() + options_.write_timeout)) {
        base::LogLine("", (c.taken_away() ? "http: gave way at the connection cap: no room yet "
                                          : "http: no room ") +
                              std::string("to write a reply of ") +
                              std::to_string(res.body.size()) + " bytes to " + c.remote);
        return Drop(c, res);
      }
      c.charged = res.body.size();
      c.holds_reply->store(true, std::memory_order_release);
    }
    return HandlerResponse::Handled;
  }

  // A handler that throws gets no reply: the connection is dropped.
  static HandlerResponse Abandon(Connection& c, httplib::Response& res, std::string_view what) {
    base::LogLine("", "http: panic serving " + c.remote + ": " + std::string(what));
    return Drop(c, res);
  }
  static HandlerResponse Drop(Connection& c, httplib::Response& res) {
    res.body.clear();
    c.io.Abort();
    c.close_after = true;
    res.status = 500;
    return HandlerResponse::Handled;
  }

  void OnReply(const httplib::Request& req, httplib::Response& res) const {
    Connection& c = *t_conn;
    bool http10 = req.version == "HTTP/1.0";
    c.will_close = c.close_after || !c.handled || stopping_.load() ||
                   EqualFold(c.connection_header, "close") ||
                   (http10 && !EqualFold(c.connection_header, "keep-alive"));
    res.headers.erase("Keep-Alive");
    res.headers.erase("Connection");
    if (!c.set_accept_ranges) res.headers.erase("Accept-Ranges");
    if (c.will_close) {
      res.set_header("Connection", "close");
    } else if (http10) {
      res.set_header("Connection", "keep-alive");
    }
  }

  // Requests the transport refuses before our handler runs: a method it does not know.
  static HandlerResponse OnTransportError(const httplib::Request&, httplib::Response& res) {
    Connection& c = *t_conn;
    if (c.handled) return HandlerResponse::Unhandled;
    base::LogLine("", "http: refused a request from " + c.remote + " with " +
                          std::to_string(res.status) + ": its method");
    PlainReply(res, res.status);
    c.close_after = true;
    return HandlerResponse::Handled;
  }

  const httpx::Handler& handler_;
  const ServerOptions& options_;
  ReplyBudget& budget_;
  const std::atomic<bool>& stopping_;
  const std::stop_token stop_;  // ends waits for the input budget at shutdown
};

bool TransientAcceptError(int e) {
  switch (e) {
    case EINTR: case EAGAIN: case ECONNABORTED: case EPROTO: case EPERM:
    case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH:
    case EOPNOTSUPP: case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

base::Status Closed() { return base::Fail(std::string(kServerClosed), base::ErrorCode::kClosed); }

// Evicted connections whose threads have not ended yet, at most.
constexpr size_t kMaxEvicting = 16;
// How long a thread whose connection ended waits for another.
constexpr auto kThreadLinger = std::chrono::seconds(5);

// A connection as the accept loop sees it when it must make room (see slot_rules.h).
enum SlotState : int {
  kHead,       // waiting for (or reading) a request head, the first or a later one
  kBusy,       // inside a request or its reply
  kIdle,       // kept alive between requests
  kBodyWait,   // inside a request, waiting for bytes of its body
  kWriteWait,  // inside a reply, waiting for room to write
  kRoomWait,   // inside a request or reply, waiting for room in the reply budget
  kEvicted,    // closed to make room; its thread is on its way out
};

struct Slot final : BodyWatch, RoomWatch {
  using Clock = std::chrono::steady_clock;
  Slot(int f, Clock::time_point t, std::string a, const std::atomic<bool>& stop)
      : fd(f),
        admitted(t.time_since_epoch().count()),
        addr(std::move(a)),
        stopping(stop),
        since(admitted) {}

  void Waiting(Clock::time_point, Clock::time_point recent_since, uint64_t recent) override {
    body_recent_since.store(recent_since.time_since_epoch().count(), std::memory_order_relaxed);
    in_body.store(true, std::memory_order_relaxed);
    body_recent.store(recent, std::memory_order_relaxed);
    int expected = kBusy;
    state.compare_exchange_strong(expected, kBodyWait, std::memory_order_acq_rel);
  }
  void OnServer(bool waiting, Clock::time_point recent_since, uint64_t recent) override {
    body_recent_since.store(recent_since.time_since_epoch().count(), std::memory_order_relaxed);
    body_recent.store(recent, std::memory_order_relaxed);
    on_server.store(waiting, std::memory_order_release);
  }
  void WaitingToWrite(Clock::time_point last_progress) override {
    write_progress.store(last_progress.time_since_epoch().count(), std::memory_order_relaxed);
    int expected = kBusy;
    state.compare_exchange_strong(expected, kWriteWait, std::memory_order_acq_rel);
  }
  void WaitingForRoom(Clock::time_point start) override {
    since.store(start.time_since_epoch().count(), std::memory_order_relaxed);
    int expected = kBusy;
    state.compare_exchange_strong(expected, kRoomWait, std::memory_order_acq_rel);
  }
  bool TakenAway() const override {
    return stopping.load() || state.load(std::memory_order_acquire) == kEvicted;
  }
  bool Resumed() override {
    for (;;) {
      int st = state.load(std::memory_order_acquire);
      if (st == kEvicted) return false;
      if (st != kBodyWait && st != kWriteWait && st != kRoomWait) return true;
      if (state.compare_exchange_strong(st, kBusy, std::memory_order_acq_rel)) return true;
    }
  }

  // The connection's thread leaves `from` for `to`; false once the slot was evicted.
  bool Leave(SlotState from, SlotState to = kBusy) {
    int expected = from;
    return state.compare_exchange_strong(expected, to, std::memory_order_acq_rel);
  }
  void FallIdle(Clock::time_point t) {
    since.store(t.time_since_epoch().count(), std::memory_order_relaxed);
    state.store(kIdle, std::memory_order_release);
  }

  SlotView View(int st) const {
    auto at = [](const std::atomic<Clock::rep>& t) {
      return Clock::time_point(Clock::duration(t.load(std::memory_order_relaxed)));
    };
    SlotView v;
    v.doing = st == kIdle        ? SlotView::Doing::kIdle
              : st == kHead      ? SlotView::Doing::kHead
              : st == kRoomWait  ? SlotView::Doing::kRoomWait
              : st == kBodyWait  ? SlotView::Doing::kBodyWait
              : st == kWriteWait ? SlotView::Doing::kWriteWait
              : st == kBusy && in_body.load(std::memory_order_relaxed) &&
                      !on_server.load(std::memory_order_acquire)
                  ? SlotView::Doing::kBodyRead
                  : SlotView::Doing::kServed;
    // The grace runs from when the server began to read the connection: a thread that takes a
    // while to start is the server's delay, not the client's.
    const Clock::rep began = serving_since.load(std::memory_order_relaxed);
    v.admitted = began == 0 ? Clock::time_point::max()
                            : Clock::time_point(Clock::duration(std::max(admitted, began)));
    v.since = at(since);
    v.recent_since = at(body_recent_since);
    v.recent = body_recent.load(std::memory_order_relaxed);
    v.write_progress = at(write_progress);
    return v;
  }

  const int fd;
  const Clock::rep admitted;
  const std::string addr;      // the source address (InputBudget::SourceOf)
  const std::atomic<bool>& stopping;  // the server's: a wait for room ends at shutdown
  size_t* addr_count = nullptr;  // connections open from addr, kept by the accept loop
  std::string net;               // NetworkOf(addr)
  size_t* net_count = nullptr;   // connections open from net
  std::atomic<int> state{kHead};
  // When accepted, or when it last fell idle (then it became ready for its next head too), or
  // when it began waiting for room.
  std::atomic<Clock::rep> since;
  std::atomic<Clock::rep> body_recent_since{0};
  std::atomic<uint64_t> body_recent{0};       // body bytes that came since body_recent_since
  std::atomic<Clock::rep> write_progress{0};  // when its reply last moved on
  std::atomic<bool> holds_reply{false};       // bytes charged to the reply budget
  std::atomic<bool> in_body{false};           // inside a request whose body is being read
  std::atomic<bool> on_server{false};         // its body waits for the server's room
  std::atomic<Clock::rep> serving_since{0};   // when a thread began to serve it
};

}  // namespace

struct Server::Impl {
  Impl(Handler h, const ServerOptions& o)
      : handler(std::move(h)),
        options(o),
        budget(o.reply_budget ? *o.reply_budget : ReplyBudget::Process()),
        engine(handler, options, budget, stopping, stop_source.get_token()) {}

  base::Status AcceptLoop();
  bool EvictOne(const std::string& newcomer);
  // The reply budget's rule: a charged reply stalled since stalled_before gives way.
  bool GiveWay(Slot& slot, Clock::time_point stalled_before);
  void Forget(std::list<Slot>::iterator slot);  // with mu held
  void ServeConnection(std::list<Slot>::iterator slot, std::string remote);
  // A connection thread: serves its connection, then waits a while to serve another.
  void Work(std::list<Slot>::iterator slot, std::string remote);
  void LingerClose(Connection& c) const;

  const Handler handler;
  const ServerOptions options;
  std::atomic<bool> stopping{false};
  std::stop_source stop_source;
  ReplyBudget& budget;
  Engine engine;

  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool serving = false;
  int listen_fd = -1;
  std::string listen_addr;
  std::list<Slot> slots;     // open connections
  std::unordered_map<std::string, size_t> per_addr;  // open connections by source address
  std::unordered_map<std::string, size_t> per_net;   // and by its network (NetworkOf)
  size_t threads = 0;        // connections being served
  size_t evicting = 0;       // evicted connections whose threads have not ended yet
  // Threads are kept for new connections a while: under churn at the cap, handing one over
  // is much cheaper than starting one, and admitting is what newcomers wait for.
  struct Pending {
    std::list<Slot>::iterator slot;
    std::string remote;
  };
  std::deque<Pending> pending;  // admitted, for a waiting thread to take
  std::condition_variable work_cv;
  size_t workers = 0;         // threads alive
  size_t waiting = 0;         // threads waiting for a connection
  std::thread runner;         // from Start
};

base::Status Server::Impl::AcceptLoop() {
  std::chrono::milliseconds backoff{0};
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (stopping) return Closed();
      if (TransientAcceptError(e)) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory: wait a little longer each time, up to a second.
        backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)),
                           std::chrono::milliseconds(1000));
        std::unique_lock lk(mu);
        cv.wait_for(lk, backoff, [&] { return stopping.load(); });
        continue;
      }
      return base::Fail("accept tcp " + listen_addr + ": " + ErrnoText(e));
    }
    backoff = std::chrono::milliseconds(0);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::string remote = SocketAddrText(peer);
    std::string addr(base::InputBudget::SourceOf(remote));
    std::string net = NetworkOf(addr);
    std::list<Slot>::iterator slot;
    {
      std::unique_lock lk(mu);
      // At the cap, idle connections make room; without any, the new one waits for a slot.
      // Connections fall idle without telling us, so look again now and then. An evicted
      // connection's slot counts as free at once; only a few may still be on their way out.
      while (!stopping) {
        size_t staying = threads - evicting;
        if (staying < options.max_connections && evicting < kMaxEvicting) break;
        // Short waits: fresh connections become candidates within admission_grace.
        if (staying < options.max_connections || !EvictOne(addr)) {
          cv.wait_for(lk, std::chrono::milliseconds(10));
        }
      }
      if (stopping) {
        ::close(fd);
        return Closed();
      }
      slot = slots.emplace(slots.end(), fd, Clock::now(), std::move(addr), stopping);
      slot->addr_count = &per_addr[slot->addr];
      ++*slot->addr_count;
      slot->net = std::move(net);
      slot->net_count = &per_net[slot->net];
      ++*slot->net_count;
      ++threads;
      if (waiting > pending.size()) {
        pending.push_back({slot, std::move(remote)});
        work_cv.notify_one();
        continue;
      }
      ++workers;
    }
    try {
      std::thread([this, slot, remote = std::move(remote)]() mutable {
        Work(slot, std::move(remote));
      }).detach();
    } catch (const std::system_error&) {
      std::lock_guard lk(mu);
      Forget(slot);
      ::close(fd);
      --threads;
      --workers;
    }
  }
}

// Why a slot gave way by rule r (0: its address's share) in state st, for the log.
std::string GiveWayCause(int r, int st, const Slot& s, double key) {
  const std::string pace = " (" + std::to_string(std::lround(key)) + " B/s lately)";
  switch (r) {
    case 0: return "its address held more than a quarter of the connections";
    case 1: return "idle";
    case 2:
      if (st != kRoomWait) return "waiting longest for a request head";
      return "waiting for room to build or write a reply, the last to begin of those whose "
             "network (" + std::to_string(*s.net_count) + " connections) and address (" +
             std::to_string(*s.addr_count) + ") hold the most";
    case 3: return "its body came below the least rate" + pace;
    case 4: return "its reply stalled";
    default: return "its body moved slowest" + pace;
  }
}

// Closes one connection by the rules of ServerOptions::max_connections. Called with mu held,
// so no slot goes away meanwhile.

bool Server::Impl::EvictOne(const std::string& newcomer) {
  const Clock::time_point now = Clock::now();
  const SlotRules rules{options.admission_grace, options.write_stall, options.min_body_rate,
                        options.body_pace_span};
  const size_t quota = std::max<size_t>(1, options.max_connections / 4);
  for (;;) {
    // Rule 0: over the address quota, oldest first; then the rules of slot_rules.h.
    Slot* best[kSlotRules + 1] = {};
    GiveWayOffer best_offer[kSlotRules + 1] = {};
    int best_state[kSlotRules + 1] = {};
    for (Slot& s : slots) {
      int st = s.state.load(std::memory_order_acquire);
      SlotView view = s.View(st);
      view.addr_slots = *s.addr_count;
      view.net_slots = *s.net_count;
      std::optional<GiveWayOffer> offer = OfferToGiveWay(view, rules, now);
      if (!offer) continue;
      auto take = [&](int r, const GiveWayOffer& o) {
        if (!best[r] || o.Before(best_offer[r])) best[r] = &s, best_offer[r] = o, best_state[r] = st;
      };
      take(offer->rule, *offer);
      if (*s.addr_count > quota && s.addr != newcomer && !offer->busy) {
        take(0, GiveWayOffer{0, static_cast<double>(s.admitted)});
      }
    }
    int r = 0;
    while (r <= kSlotRules && !best[r]) ++r;
    if (r > kSlotRules || best_offer[r].busy) return false;
    int expected = best_state[r];
    if (best[r]->state.compare_exchange_strong(expected, kEvicted, std::memory_order_acq_rel)) {
      ::shutdown(best[r]->fd, SHUT_RDWR);  // its own thread closes it
      ++evicting;
      base::LogLine("", "http: closed a connection from " + best[r]->addr +
                            " to make room at the cap: " +
                            GiveWayCause(r, expected, *best[r], best_offer[r].key));
      return true;
    }
  }
}

bool Server::Impl::GiveWay(Slot& slot, Clock::time_point stalled_before) {
  if (!slot.holds_reply.load(std::memory_order_acquire) ||
      slot.write_progress.load(std::memory_order_relaxed) >
          stalled_before.time_since_epoch().count()) {
    return false;
  }
  std::lock_guard lk(mu);
  int expected = kWriteWait;
  if (!slot.state.compare_exchange_strong(expected, kEvicted, std::memory_order_acq_rel)) {
    return false;
  }
  ::shutdown(slot.fd, SHUT_RDWR);  // its own thread closes it
  ++evicting;
  base::LogLine("", "http: closed a connection from " + slot.addr +
                        " to make room in the reply budget: its reply stalled");
  return true;
}

void Server::Impl::Forget(std::list<Slot>::iterator slot) {
  if (--*slot->addr_count == 0) per_addr.erase(slot->addr);
  if (--*slot->net_count == 0) per_net.erase(slot->net);
  slots.erase(slot);
}

void Server::Impl::ServeConnection(std::list<Slot>::iterator slot, std::string remote) {
  const int fd = slot->fd;
  slot->serving_since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  {
    ReplyBudget::Writer writer(budget, [this, s = &*slot](Clock::time_point stalled_before) {
      return GiveWay(*s, stalled_before);
    });
    Connection c(fd, std::move(remote));
    c.io.set_watch(&*slot);
    c.holds_reply = &slot->holds_reply;
    c.in_body = &slot->in_body;
    c.max_fields = options.max_header_fields;
    c.taken_away = [s = &*slot] { return s->TakenAway(); };
    RoomWatch::Scope room_watch(&*slot);
    t_conn = &c;
    auto start = Clock::now();
    for (bool first = true;; first = false) {
      if (!first) {
        // Ready for the next head: until it is whole the connection is not being served, and
        // its head deadline runs from now, or from its first byte when that comes later.
        auto now = Clock::now();
        slot->FallIdle(now);
        bool readable = c.io.WaitReadable(now + options.idle_timeout);
        if (!slot->Leave(kIdle, kHead) || !readable) break;
        start = Clock::now();
      }
      if (stopping) break;
      c.BeginRequest(start, options);
      ConnIo::Head got =
          c.io.ReadHead(c.raw_head, options.max_header_bytes, options.max_header_fields);
      if (!slot->Leave(kHead)) break;
      if (got == ConnIo::Head::kNone) break;
      c.TakeHead(got);
      bool ok = engine.ServeOne(c);
      if (ok && c.shared_body && c.head && c.head->method != "HEAD") {
        ok = c.io.Write(c.shared_body->data(), c.shared_body->size());
      }
      if (c.shared_body) budget.EndShared(c.shared_body.get());
      c.shared_body.reset();
      if (ok && c.streamed && c.head && c.head->method != "HEAD") {
        ok = WriteStreamed(*c.streamed, budget, [&](const char* p, size_t n) { return c.io.Write(p, n); });
      }
      c.streamed.reset();
      slot->holds_reply.store(false, std::memory_order_release);
      bool sent = c.io.Flush();
      c.EndRequest();
      if (!ok || !sent || c.will_close || !c.handled) {
        if (sent && c.close_after) LingerClose(c);
        break;
      }
    }
    t_conn = nullptr;
  }
  std::lock_guard lk(mu);
  if (slot->state.load() == kEvicted) --evicting;
  Forget(slot);
  ::close(fd);
  --threads;
  cv.notify_all();
}

void Server::Impl::Work(std::list<Slot>::iterator slot, std::string remote) {
  for (;;) {
    ServeConnection(slot, std::move(remote));
    std::unique_lock lk(mu);
    ++waiting;
    work_cv.wait_for(lk, kThreadLinger, [&] { return stopping || !pending.empty(); });
    --waiting;
    if (pending.empty()) {
      --workers;
      cv.notify_all();
      return;
    }
    slot = pending.front().slot;
    remote = std::move(pending.front().remote);
    pending.pop_front();
  }
}

// Closing with unread request bytes pending makes the kernel reset the connection, which can
// destroy the reply before the client reads it. Stop sending, then read and drop what the
// client still sends, for a short while.
void Server::Impl::LingerClose(Connection& c) const {
  ::shutdown(c.io.fd(), SHUT_WR);
  c.io.set_read_deadline(Clock::now() + std::chrono::milliseconds(500));
  char scratch[16384];
  while (c.io.Read(scratch, sizeof scratch) > 0) {
  }
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

Server::~Server() { Shutdown(); }

base::Status Server::Serve(Listener listener) {
  Impl& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    if (s.stopping) return Closed();
    if (s.started) return base::Fail("httpx: server already serving");
    if (!listener.valid()) return base::Fail("httpx: serve: no listener");
    s.started = true;
    s.serving = true;
    s.listen_addr = listener.addr();
    s.listen_fd = listener.Release();
  }
  base::Status status = s.AcceptLoop();
  std::lock_guard lk(s.mu);
  ::close(s.listen_fd);
  s.listen_fd = -1;
  s.serving = false;
  s.cv.notify_all();
  return status;
}

base::Status Server::Start(Listener listener) {
  if (impl_->runner.joinable()) return base::Fail("httpx: server already serving");
  try {
    impl_->runner = std::thread([this, l = std::move(listener)]() mutable {
      (void)Serve(std::move(l));
    });
  } catch (const std::system_error& e) {
    return base::Fail(std::string("httpx: start server: ") + e.what());
  }
  return {};
}

void Server::Shutdown() {
  Impl& s = *impl_;
  {
    std::unique_lock lk(s.mu);
    s.stopping = true;
    s.stop_source.request_stop();
    if (s.listen_fd >= 0) ::shutdown(s.listen_fd, SHUT_RDWR);  // wakes accept
    for (Slot& c : s.slots) ::shutdown(c.fd, SHUT_RDWR);       // wakes readers and writers
    s.cv.notify_all();
    s.work_cv.notify_all();
    s.cv.wait(lk, [&] { return !s.serving && s.threads == 0 && s.workers == 0; });
  }
  if (s.runner.joinable()) s.runner.join();
}

std::unique_ptr<Server> NewServer(Handler handler) {
  return NewServer(std::move(handler), ServerOptions{});
}

std::unique_ptr<Server> NewServer(Handler handler, const ServerOptions& options) {
  return std::make_unique<Server>(std::move(handler), options);
}

}  // namespace zelk::httpx
