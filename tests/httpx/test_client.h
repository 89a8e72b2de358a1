// A raw HTTP/1.1 client over a loopback socket, for byte-exact requests and replies, plus a
// server started on 127.0.0.1 port 0 for the length of a test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "httpx/headers.h"
#include "httpx/listener.h"
#include "httpx/server.h"

namespace zelk::httpx::testing {

struct Reply {
  int status = 0;
  Headers headers;
  std::string body;
  std::string head;  // status line and header block as received
};

class RawConn {
 public:
  // from: the source address, any of 127.0.0.0/8; receive_window: a small receive buffer
  // (SO_RCVBUF), so that a reply larger than what the kernel buffers stays stuck unread.
  explicit RawConn(uint16_t port, const char* from = nullptr, int receive_window = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_window > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_window, sizeof receive_window);
    }
    if (from) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &src.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return connected_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one reply (skipping 1xx ones unless asked for). A HEAD reply has no body. nullopt on
  // EOF, an error or the time running out before the reply is whole.
  std::optional<Reply> ReadReply(bool head_request = false, int timeout_ms = 5000,
                                 bool interim = false) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      size_t end;
      while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
        if (!Fill(deadline)) return std::nullopt;
      }
      Reply r;
      r.head = buf_.substr(0, end + 4);
      buf_.erase(0, end + 4);
      std::string_view h = r.head;
      size_t eol = h.find("\r\n");
      std::string_view status_line = h.substr(0, eol);
      if (status_line.size() < 12) return std::nullopt;
      r.status = std::stoi(std::string(status_line.substr(9, 3)));
      h.remove_prefix(eol + 2);
      while ((eol = h.find("\r\n")) != 0 && eol != std::string_view::npos) {
        std::string_view line = h.substr(0, eol);
        size_t colon = line.find(':');
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        r.headers.Add(std::string(line.substr(0, colon)), std::string(value));
        h.remove_prefix(eol + 2);
      }
      if (r.status >= 100 && r.status < 200) {
        if (interim) return r;
        continue;
      }
      if (head_request) return r;
      if (r.headers.Has("Content-Length")) {
        size_t len = std::stoul(r.headers.Get("Content-Length"));
        while (buf_.size() < len) {
          if (!Fill(deadline)) return std::nullopt;
        }
        r.body = buf_.substr(0, len);
        buf_.erase(0, len);
      } else {
        while (Fill(deadline)) {
        }
        r.body = std::move(buf_);
        buf_.clear();
      }
      return r;
    }
  }

  // True once input is there to be read.
  bool Readable() {
    pollfd p{fd_, POLLIN, 0};
    return !buf_.empty() || ::poll(&p, 1, 0) > 0;
  }

  // Takes up to max bytes of what arrives within the time, raw, and drops them: how many, 0
  // when none came in time, -1 at EOF or on an error.
  long Take(size_t max, int timeout_ms) {
    if (!buf_.empty()) {
      size_t n = std::min(max, buf_.size());
      buf_.erase(0, n);
      return static_cast<long>(n);
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return 0;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, std::min(max, sizeof tmp), 0);
    return n <= 0 ? -1 : static_cast<long>(n);
  }

  // True when the server closes the connection (EOF or reset) within the time, with no
  // further bytes sent.
  bool ClosedByPeer(int timeout_ms = 3000) {
    if (!buf_.empty()) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char c;
      ssize_t n = ::recv(fd_, &c, 1, 0);
      if (n <= 0) return true;
      buf_.push_back(c);
      return false;
    }
  }

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// A server on 127.0.0.1 with a free port, shut down at the end of the test.
class TestServer {
 public:
  explicit TestServer(Handler handler, const ServerOptions& options = {}) {
    auto l = Listen("127.0.0.1:0");
    if (!l) return;
    port_ = l->port();
    server_ = NewServer(std::move(handler), options);
    started_ = server_->Start(std::move(*l)).has_value();
  }
  ~TestServer() {
    if (server_) server_->Shutdown();
  }
  bool ok() const { return started_ && port_ != 0; }
  uint16_t port() const { return port_; }
  Server& server() { return *server_; }

 private:
  uint16_t port_ = 0;
  bool started_ = false;
  std::unique_ptr<Server> server_;
};

// "GET /path HTTP/1.1" with a Host header and the given extra header lines.
inline std::string Get(std::string_view target, std::string_view extra = "",
                       std::string_view method = "GET") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" +
         std::string(extra) + "\r\n";
}

inline std::string Post(std::string_view path, std::string_view body) {
  return Get(path, "Content-Length: " + std::to_string(body.size()) + "\r\n", "POST") +
         std::string(body);
}

// Waits, up to a generous bound, until done() holds.
template <typename Pred>
bool WaitUntil(Pred done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Waits, up to a generous bound, until v reaches want.
inline bool WaitUntil(const std::atomic<int>& v, int want) {
  return WaitUntil([&] { return v.load() >= want; });
}

}  // namespace zelk::httpx::testing
