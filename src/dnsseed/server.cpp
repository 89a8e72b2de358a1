#include "dnsseed/server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <string_view>
#include <system_error>

#include "base/logger.h"
#include "base/quote.h"
#include "base/text.h"
#include "dnsseed/message.h"
#include "dnsseed/udp.h"

namespace zelk::dnsseed {

namespace {

constexpr std::string_view kLogPrefix = "[dnsseed] ";
constexpr uint32_t kDefaultTTL = 60;
constexpr int kDefaultMaxAns = 12;
constexpr int kMaxMaxAns = 0xFFFF;  // what ANCOUNT can count
constexpr auto kRefreshEvery = std::chrono::seconds(15);
// A longer datagram arrives cut to this size.
constexpr size_t kReadBuffer = 1500;

std::string Normalize(std::string_view name) {
  std::string s = base::ToLower(name);
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

bool InZone(std::string_view name, std::string_view domain) {
  return name == domain || (name.size() > domain.size() && name.ends_with(domain) &&
                            name[name.size() - domain.size() - 1] == '.');
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

base::Status CheckTTL(int64_t seconds) {
  if (seconds < 0 || seconds > 2147483647) {
    return base::Fail(fmt::format("dnsseed: ttl {} out of range (0 to 2147483647 seconds)", seconds));
  }
  return {};
}

Server::~Server() {
  CloseFd(sock_);
  CloseFd(wake_r_);
  CloseFd(wake_w_);
}

base::Error Server::Run() {
  if (auto st = Open(); !st) return st.error();
  return Serve();
}

base::Status Server::Open() {
  if (auto st = CheckTTL(TTL); !st) return st;
  if (MaxAns < 0 || MaxAns > kMaxMaxAns) {
    return base::Fail(fmt::format("dnsseed: max answers {} out of range (0 to {})", MaxAns, kMaxMaxAns));
  }
  if (sock_ >= 0 || wake_r_ >= 0) return base::Fail("dnsseed: server already opened once");
  if (TTL == 0) TTL = kDefaultTTL;
  if (MaxAns == 0) MaxAns = kDefaultMaxAns;
  Domain = Normalize(Domain);

  auto sock = listenUDP(Listen);
  if (!sock) return base::Fail(sock.error());
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    int e = errno;
    ::close(sock->fd);
    return base::Fail("dnsseed: pipe: " + errnoText(e));
  }
  sock_ = sock->fd;
  local_ = sock->local;
  port_ = sock->port;
  {
    std::lock_guard g(stop_mu_);
    wake_r_ = fds[0];
    wake_w_ = fds[1];
    if (stopping_) (void)!::write(wake_w_, "x", 1);
  }
  base::LogLine(kLogPrefix, fmt::format("serving {} on {} (ttl={}s)", base::GoQuote(Domain), Listen, TTL));
  return {};
}

void Server::Stop() {
  {
    std::lock_guard g(stop_mu_);
    stopping_ = true;
    // The pipe is never drained, so one byte keeps it readable for good.
    if (wake_w_ >= 0) (void)!::write(wake_w_, "x", 1);
  }
  stop_cv_.notify_all();
}

base::Error Server::Serve() {
  if (sock_ < 0) return base::Error("dnsseed: server not open");
  std::thread refresher;
  try {
    refresher = std::thread([this] { refreshLoop(); });
  } catch (const std::system_error& e) {
    CloseFd(sock_);
    return base::Error(std::string("dnsseed: start refresh thread: ") + e.what());
  }

  base::Error ended;
  uint8_t buf[kReadBuffer];
  for (;;) {
    pollfd fds[2] = {{sock_, POLLIN, 0}, {wake_r_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ended = base::Error("read udp " + local_ + ": poll: " + errnoText(errno));
      break;
    }
    if (fds[1].revents != 0) {
      ended = base::Error("dnsseed: server stopped", base::ErrorCode::kClosed);
      break;
    }
    if (fds[0].revents == 0) continue;
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n =
        ::recvfrom(sock_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      ended = base::Error("read udp " + local_ + ": " + errnoText(errno));
      break;
    }
    // Answered here rather than on a thread per datagram: a reply costs microseconds, and a
    // flood of queries must not turn into a flood of threads.
    handle(sock_, reinterpret_cast<const sockaddr*>(&from), from_len,
           base::ByteView(buf, static_cast<size_t>(n)));
  }

  Stop();
  refresher.join();
  CloseFd(sock_);
  return ended;
}

void Server::refreshLoop() {
  // An exception out of the source would end the process from this thread; the previous
  // list then simply stays until the next round.
  auto guarded = [this] {
    try {
      refresh();
    } catch (const std::exception&) {
    }
  };
  guarded();
  std::unique_lock lk(stop_mu_);
  while (!stop_cv_.wait_for(lk, kRefreshEvery, [this] { return stopping_; })) {
    lk.unlock();
    guarded();
    lk.lock();
  }
}

void Server::refresh() {
  if (!Source) return;
  // Called without mu_: the source takes locks of its own.
  std::vector<IPv4> addrs = usableIPv4(Source());
  size_t count = addrs.size();
  {
    std::lock_guard g(mu_);
    last_addrs_ = std::move(addrs);
  }
  if (Verbose) base::LogLine(kLogPrefix, fmt::format("{} peer A records available", count));
}

std::vector<IPv4> Server::answers() const {
  std::lock_guard g(mu_);
  size_t n = std::min(last_addrs_.size(), static_cast<size_t>(std::max(MaxAns, 0)));
  return std::vector<IPv4>(last_addrs_.begin(), last_addrs_.begin() + static_cast<std::ptrdiff_t>(n));
}

void Server::handle(int sock, const sockaddr* from, socklen_t from_len, base::ByteView datagram) const {
  if (datagram.size() < kHeaderSize) return;
  // Never answer a response: two responders (or one and a forged sender) would otherwise
  // answer each other for ever.
  if (datagram[2] & 0x80) return;
  // No question at all is malformed.
  if (datagram[4] == 0 && datagram[5] == 0) return;
  auto q = parseQuestion(datagram);
  if (!q) return;
  bool in_zone = InZone(Normalize(q->name), Domain);
  base::Bytes reply = buildResponse(datagram, q->end, q->qtype, in_zone, answers(), TTL);
  // A failed send is not worth more than the lost datagram it is.
  (void)::sendto(sock, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL, from, from_len);
}

}  // namespace zelk::dnsseed
