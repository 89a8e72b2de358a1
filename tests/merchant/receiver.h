// Webhook test helpers: a tiny HTTP/1.1 listener on 127.0.0.1 with port 0 that accepts
// connections one at a time, records each request as received and answers with a fixed reply;
// and an HMAC-SHA-256 made apart from the code under test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.h"

namespace zelk::merchant::testing {

// One request as the listener parsed it; a header name that appears twice keeps only its last
// value, because each line overwrites the map entry.
struct Request {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Lower-case hexadecimal HMAC-SHA-256 of the body under the key.
inline std::string Hmac(const std::string& key, const std::string& body) {
  // 32 bytes is the SHA-256 output size; `len` receives the length HMAC actually wrote, and only
  // that many bytes are hex-encoded.
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
  return base::HexEncode(base::ByteView(mac, len));
}

// Declares an empty body and asks the client to close, which matches the listener answering one
// request per connection and then closing it.
inline std::string OkReply() {
  return "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// Owns a listening socket and a background thread that serves from construction until destruction;
// copying is deleted because the thread captures `this`.
class Receiver {
 public:
  explicit Receiver(std::string reply = OkReply()) : reply_(std::move(reply)) {
    // Binding port 0 on loopback lets the kernel pick a free port, which getsockname then reads
    // back; any failing step aborts, since no test can run without the listener.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
    // The thread starts last, after `fd_` and `port_` are set, because `loop` reads `fd_` straight
    // away.
    thread_ = std::thread([this] { loop(); });
  }
  ~Receiver() {
    // `loop` polls with a 20 ms timeout, so the join waits for at most one poll interval plus any
    // connection being served, which `serve` caps at 5 seconds.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  uint16_t port() const { return port_; }
  std::string URL(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void SetReply(std::string reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
  }

  // The requests received so far, after waiting up to `timeout` for at least n of them.
  std::vector<Request> WaitFor(
      size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    // `wait_for` also returns on timeout, so the caller may get fewer than `n` requests and must
    // check the size; the vector is copied while the lock is held.
    cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
    return requests_;
  }
  // Connections accepted so far, requests or not.
  size_t Connections() {
    std::lock_guard lock(mu_);
    return connections_;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // A poll with a timeout, rather than a blocking accept, is what lets the loop see `stop_`
      // and exit.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      {
        std::lock_guard lock(mu_);
        // Counted before serving, so a connection that sends nothing or an incomplete request
        // still counts even though no Request is recorded for it.
        ++connections_;
      }
      // Connections are served one at a time on this thread; further clients wait in the backlog
      // of 16.
      serve(c);
      ::close(c);
    }
  }

  // Reads until the head and the whole body have arrived or 5 seconds pass; on peer close, a recv
  // error or the deadline it returns without replying or recording anything.
  void serve(int c) {
    std::string data;
    size_t head_end = std::string::npos;
    size_t need = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (head_end == std::string::npos) {
        head_end = data.find("\r\n\r\n");
        // Bytes needed in total: the head, the 4-byte blank line, then Content-Length bytes of
        // body; e.g. head_end 100 and Content-Length 20 give need 124.
        if (head_end != std::string::npos) need = head_end + 4 + contentLength(data, head_end);
      }
      if (head_end != std::string::npos && data.size() >= need) break;
      pollfd p{c, POLLIN, 0};
      // The 50 ms poll timeout brings the loop back to the deadline check even when the peer stays
      // silent.
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
    }
    if (head_end == std::string::npos || data.size() < need) return;

    Request r;
    const std::string head = data.substr(0, head_end);
    size_t eol = head.find("\r\n");
    const std::string line = head.substr(0, eol);
    // First and last spaces split the request line: "POST /zelk HTTP/1.1" gives method "POST" and
    // target "/zelk".
    const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    r.method = line.substr(0, sp1);
    r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    while (eol != std::string::npos) {
      const size_t start = eol + 2;
      eol = head.find("\r\n", start);
      // The last header line has no CRLF inside `head`, so an npos `eol` takes the rest of the
      // string and then ends the loop.
      const std::string h = head.substr(start, eol == std::string::npos ? eol : eol - start);
      const size_t colon = h.find(':');
      if (colon == std::string::npos) continue;
      std::string name = h.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      size_t v = colon + 1;
      while (v < h.size() && h[v] == ' ') ++v;
      r.headers[name] = h.substr(v);
    }
    // The body is cut to exactly Content-Length bytes; anything the client sent beyond that is
    // dropped.
    r.body = data.substr(head_end + 4, need - head_end - 4);

    std::string reply;
    {
      std::lock_guard lock(mu_);
      reply = reply_;
    }
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::shutdown(c, SHUT_WR);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(r));
    }
    cv_.notify_all();
  }

  // Lower-casing the head matches the header name in any case, and the leading CRLF in the pattern
  // matches it only at the start of a line; 17 is the pattern's length. No header means an empty
  // body.
  static size_t contentLength(const std::string& data, size_t head_end) {
    std::string head = data.substr(0, head_end);
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const size_t at = head.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::stoul(head.substr(at + 17));
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  // Atomic because the destructor writes it on another thread while `loop` reads it.
  std::atomic<bool> stop_{false};
  // Guards `reply_`, `requests_` and `connections_`, which the test thread and the serving thread
  // both touch.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string reply_;
  std::vector<Request> requests_;
  size_t connections_ = 0;
  std::thread thread_;
};

}  // namespace zelk::merchant::testing
