/*
 * Wraps a non-blocking TCP socket with a read buffer, and bounds its reads and writes by
 * deadlines. It also dials, with a bounded name lookup, and listens. Each read or write tries the
 * system call first and, on EAGAIN, polls for the time left to its single deadline, so a whole
 * frame shares one time budget. ReadFull and ReadSome drain buffered bytes before calling recv
 * again. Dial resolves literal addresses inline and names on a detached thread capped by a global
 * count, then tries each resolved address with a non-blocking connect.
 */
#include "p2p/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "base/listen_addr.h"
#include "p2p/addr.h"

namespace zelk::p2p {

using base::ErrorCode;
using base::Fail;
using base::Status;

namespace {

// One recv reads up to this many bytes into the link's buffer.
constexpr size_t kReaderBytes = 65536;

std::string SockaddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  // IPv6 hosts are bracketed so the colon before the port stays unambiguous, e.g. "[::1]:8333".
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a.sin6_port));
  }
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
  }
  // Any other family, such as a Unix socket, reads as "?".
  return "?";
}

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  // If F_GETFL fails, the socket is left in whatever mode it had.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void SetNoDelay(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Milliseconds left until the deadline, rounded up so a wait never ends early; 0 when passed.
int MillisLeft(Clock::time_point deadline) {
  auto now = Clock::now();
  if (now >= deadline) return 0;
  // Rounds up, so 0.3 ms left polls for 1 ms rather than 0. Values above a billion are clamped so
  // they fit in poll's int.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

base::Error Timeout() { return base::Error("p2p: i/o timeout", ErrorCode::kTimeout); }

struct AddrInfo {
  addrinfo* list = nullptr;
  ~AddrInfo() {
    if (list) ::freeaddrinfo(list);
  }
};

// Lookups that Dial waits for on a thread of their own. A lookup that outlives its dial
// keeps running until the resolver gives up; the count bounds how many such threads exist.
constexpr int kMaxLookups = 16;
// Incremented before a lookup thread starts and decremented by that thread as it ends, including
// threads whose dial gave up.
std::atomic<int> g_lookups{0};
// Atomic so a test can swap the function while lookups run; each thread loads it once when it
// starts.
std::atomic<LookupFn> g_lookup_fn{&::getaddrinfo};

// What a lookup thread shares with the dial that started it; the thread holds its own
// reference, so a dial that gave up can go at any time.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Set under mu by a dial that timed out; the thread then keeps its result and frees it itself.
  bool abandoned = false;
  int rc = 0;
  addrinfo* list = nullptr;
};

// The addresses of hp, found before the deadline. A host that is no literal address is looked
// up on a thread, so a slow name service cannot hold the dial past its deadline.
Status LookupUntil(const HostPort& hp, Clock::time_point deadline, const std::string& where, AddrInfo& ai) {
  const std::string port = std::to_string(hp.port);
  const std::string failed = where + "lookup " + hp.host + ": ";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The first try is numeric only, so a literal address resolves without the name service and
  // without a thread.
  hints.ai_flags = AI_NUMERICHOST;
  // No host is this machine's loopback, as getaddrinfo gives without AI_PASSIVE.
  const char* host = hp.host.empty() ? nullptr : hp.host.c_str();
  const int numeric = ::getaddrinfo(host, port.c_str(), &hints, &ai.list);
  if (numeric == 0 && ai.list != nullptr) return {};
  // With AI_NUMERICHOST, EAI_NONAME means the host is not a literal and needs a real lookup. Any
  // other error, or an empty host, is final.
  if (numeric != EAI_NONAME || host == nullptr) return Fail(failed + "no such host");
  hints.ai_flags = 0;

  // fetch_add returns the count before the increment, so with 16 running the next caller sees 16
  // and backs out.
  if (g_lookups.fetch_add(1) >= kMaxLookups) {
    g_lookups.fetch_sub(1);
    return Fail(failed + "too many lookups in progress");
  }
  auto job = std::make_shared<Lookup>();
  try {
    // Everything is captured by value and job is shared, so the thread uses nothing on the dial's
    // stack once Dial returns.
    std::thread([job, fn = g_lookup_fn.load(), name = hp.host, port, hints] {
      addrinfo* list = nullptr;
      const int rc = fn(name.c_str(), port.c_str(), &hints, &list);
      {
        std::lock_guard<std::mutex> lock(job->mu);
        if (!job->abandoned) {
          job->rc = rc;
          // The exchange leaves the local list null, so a list handed to the dial is not freed
          // below.
          job->list = std::exchange(list, nullptr);
          job->done = true;
        }
      }
      job->cv.notify_all();
      // Only reached with a list when the dial had already abandoned the lookup.
      if (list != nullptr) ::freeaddrinfo(list);
      g_lookups.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    g_lookups.fetch_sub(1);
    return Fail(failed + "start lookup: " + e.what());
  }
  std::unique_lock<std::mutex> lock(job->mu);
  // Returns false only when the deadline passes with done still false. abandoned is set under the
  // same lock the thread takes, so either the thread sees it and frees its own list, or it has
  // already delivered and done is true.
  if (!job->cv.wait_until(lock, deadline, [&] { return job->done; })) {
    job->abandoned = true;
    return Fail(base::Error(failed + "i/o timeout", ErrorCode::kTimeout));
  }
  // Ownership moves to ai, whose destructor frees the list.
  ai.list = std::exchange(job->list, nullptr);
  if (job->rc != 0 || ai.list == nullptr) return Fail(failed + "no such host");
  return {};
}

}  // namespace

void SetLookupForTest(LookupFn fn) { g_lookup_fn.store(fn != nullptr ? fn : &::getaddrinfo); }

int LookupsInFlight() { return g_lookups.load(); }

std::string ErrnoText(int e) {
  std::string s = std::system_category().message(e);
  // E.g. "Connection refused" becomes "connection refused".
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Conn::Conn(int fd) : fd_(fd), buf_(kReaderBytes) {
  SetNonBlocking(fd_);
  SetNoDelay(fd_);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // "?" when getpeername fails, e.g. if the peer has already reset the link.
  remote_ =
      ::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0 ? SockaddrText(ss) : "?";
}

void Conn::Shutdown() {
  std::lock_guard<std::mutex> g(mu_);
  // shutdown wakes a thread blocked in poll or recv on this fd. The mutex keeps it from acting on
  // an fd that Close has released and the system may have reused.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Conn::Close() {
  std::lock_guard<std::mutex> g(mu_);
  if (fd_ >= 0) ::close(fd_);
  // -1 makes later Close and Shutdown calls no-ops, including the destructor's.
  fd_ = -1;
}

Status Conn::Wait(short events, Clock::time_point deadline) {
  for (;;) {
    int ms = MillisLeft(deadline);
    // The deadline is checked before each poll, so repeated EINTR still ends at the deadline.
    if (ms == 0) return Fail(Timeout());
    pollfd p{fd_, events, 0};
    int n = ::poll(&p, 1, ms);
    // Any ready event, error and hangup included, returns; the next recv or send then reports the
    // actual condition.
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return Fail("p2p: poll: " + ErrnoText(errno));
  }
}

Status Conn::ReadFull(std::string& out, size_t n, Clock::time_point deadline) {
  size_t got = 0;
  while (got < n) {
    // Buffered bytes are used before any new recv.
    if (start_ < end_) {
      size_t take = std::min(end_ - start_, n - got);
      out.append(buf_.data() + start_, take);
      start_ += take;
      got += take;
      continue;
    }
    // Only reached with the buffer empty, so it refills from offset 0.
    ssize_t r = ::recv(fd_, buf_.data(), buf_.size(), 0);
    if (r > 0) {
      start_ = 0;
      end_ = static_cast<size_t>(r);
      continue;
    }
    if (r == 0) {
      // No byte of this call yet means a clean end between frames; a partial frame is reported
      // apart.
      if (got == 0) return Fail("EOF", ErrorCode::kEof);
      return Fail("unexpected EOF", ErrorCode::kUnexpectedEof);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail("p2p: read: " + ErrnoText(errno));
    // Wait fails only on a passed deadline or a poll error.
    if (Status ok = Wait(POLLIN, deadline); !ok) return ok;
  }
  return {};
}

Status Conn::ReadSome(std::string& out, size_t n, Clock::time_point deadline) {
  // Loops only while nothing is buffered; EINTR simply retries the recv.
  while (start_ == end_) {
    ssize_t r = ::recv(fd_, buf_.data(), buf_.size(), 0);
    if (r > 0) {
      start_ = 0;
      end_ = static_cast<size_t>(r);
    } else if (r == 0) {
      return Fail("EOF", ErrorCode::kEof);
    } else if (errno != EINTR) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail("p2p: read: " + ErrnoText(errno));
      if (Status ok = Wait(POLLIN, deadline); !ok) return ok;
    }
  }
  const size_t take = std::min(end_ - start_, n);
  out.append(buf_.data() + start_, take);
  start_ += take;
  return {};
}

Status Conn::WaitReadable(Clock::time_point deadline) {
  // Bytes already in buf_ are invisible to poll, so they count as readable without one.
  if (start_ < end_) return {};
  return Wait(POLLIN, deadline);
}

Status Conn::WriteAll(std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
    ssize_t w = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (w > 0) {
      data.remove_prefix(static_cast<size_t>(w));
      continue;
    }
    // A zero-byte send falls through to wait for writability, like EAGAIN.
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return Fail("p2p: write: " + ErrnoText(errno));
    }
    if (Status ok = Wait(POLLOUT, deadline); !ok) return ok;
  }
  return {};
}

base::Result<int> Dial(std::string_view addr, std::chrono::milliseconds timeout) {
  const std::string where = "dial tcp " + std::string(addr) + ": ";
  // The lookup counts against the timeout too.
  const Clock::time_point deadline = Clock::now() + timeout;
  HostPort hp;
  if (!ParseHostPort(addr, &hp)) return Fail(where + "invalid address");
  AddrInfo ai;
  if (Status ok = LookupUntil(hp, deadline, where, ai); !ok) return Fail(ok.error());
  // Holds the failure of the last address tried, reported if every address fails.
  std::string last = "no address";
  for (addrinfo* a = ai.list; a; a = a->ai_next) {
    // SOCK_NONBLOCK makes connect return EINPROGRESS, so the wait can be bounded by poll.
    int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = "socket: " + ErrnoText(errno);
      continue;
    }
    int err = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      // For an in-progress connect, the socket turning writable ends the wait and SO_ERROR gives
      // the result; 0 means connected.
      if (err == EINPROGRESS) {
        err = 0;
        for (;;) {
          int ms = MillisLeft(deadline);
          if (ms == 0) {
            err = ETIMEDOUT;
            break;
          }
          pollfd p{fd, POLLOUT, 0};
          int n = ::poll(&p, 1, ms);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            err = errno;
            break;
          }
          // A poll that timed out loops back to MillisLeft, which then returns 0 and sets
          // ETIMEDOUT.
          if (n == 0) continue;
          socklen_t len = sizeof err;
          if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
          break;
        }
      }
    }
    if (err == 0) return fd;
    ::close(fd);
    last = "connect: " + ErrnoText(err);
  }
  return Fail(where + last);
}

base::Result<Listening> Listen(std::string_view addr) {
  auto target = base::ResolveListenAddr("tcp", addr);
  if (!target) return Fail(target.error());
  const std::string where = "listen tcp " + std::string(addr) + ": ";
  int fd = ::socket(target->addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(where + "socket: " + ErrnoText(errno));
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (target->dual_stack) {
    // Clearing IPV6_V6ONLY lets the IPv6 socket accept IPv4 links too.
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  std::string failed;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&target->addr), target->len) != 0) {
    failed = "bind: " + ErrnoText(errno);
  } else if (::listen(fd, SOMAXCONN) != 0) {
    failed = "listen: " + ErrnoText(errno);
  }
  if (!failed.empty()) {
    ::close(fd);
    return Fail(where + failed);
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return Listening{fd, SockaddrText(ss)};
}

}  // namespace zelk::p2p
