// A loopback UDP client, hand-built DNS queries, and a seeder served on 127.0.0.1 port 0 for
// the length of a test.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "dnsseed/server.h"

namespace zelk::dnsseed::testing {

using base::Bytes;

class UdpClient {
 public:
  UdpClient() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~UdpClient() { ::close(fd_); }
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;

  void Send(uint16_t port, const Bytes& msg) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(msg.size()));
  }

  // The next datagram, or nullopt when none arrives in time.
  std::optional<Bytes> Recv(int timeout_ms = 2000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    Bytes buf(70000);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

 private:
  int fd_ = -1;
};

inline void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

inline uint16_t Get16(const Bytes& b, size_t at) {
  return static_cast<uint16_t>(b.at(at) << 8 | b.at(at + 1));
}

// A name in wire form: each dot-separated label behind its length, then the zero octet.
inline Bytes WireName(std::string_view name) {
  Bytes out;
  while (!name.empty()) {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  out.push_back(0);
  return out;
}

inline Bytes Header(uint16_t id, uint8_t flags2, uint16_t qd, uint16_t an = 0, uint16_t ns = 0,
                    uint16_t ar = 0) {
  Bytes b;
  Put16(b, id);
  b.push_back(flags2);
  b.push_back(0);
  for (uint16_t v : {qd, an, ns, ar}) Put16(b, v);
  return b;
}

inline Bytes Question(std::string_view name, uint16_t qtype = 1, uint16_t qclass = 1) {
  Bytes b = WireName(name);
  Put16(b, qtype);
  Put16(b, qclass);
  return b;
}

inline Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An ordinary recursive A query with one question.
inline Bytes AQuery(uint16_t id, std::string_view name) { return Cat(Header(id, 0x01, 1), Question(name)); }

// Addresses the tests hand the seeder; safe to change while it runs.
class FakeSource {
 public:
  void Set(std::vector<std::string> addrs) {
    std::lock_guard g(mu_);
    addrs_ = std::move(addrs);
  }
  int calls() {
    std::lock_guard g(mu_);
    return calls_;
  }
  AddrSource Fn() {
    return [this] {
      std::lock_guard g(mu_);
      ++calls_;
      return addrs_;
    };
  }

 private:
  std::mutex mu_;
  std::vector<std::string> addrs_;
  int calls_ = 0;
};

// The seed domain "seed.example.org" on 127.0.0.1, any port.
inline void Configure(Server& s, AddrSource source = nullptr) {
  s.Domain = "seed.example.org";
  s.Listen = "127.0.0.1:0";
  s.Source = std::move(source);
}

// Runs Serve on a thread of its own; stops it and checks the stop on destruction.
class Running {
 public:
  explicit Running(Server& s) : s_(s) {
    auto st = s_.Open();
    EXPECT_TRUE(st.has_value()) << st.error().message();
    if (st) done_ = std::async(std::launch::async, [this] { return s_.Serve(); });
  }
  ~Running() {
    s_.Stop();
    if (done_.valid()) {
      EXPECT_TRUE(done_.get().Is(base::ErrorCode::kClosed));
    }
  }
  uint16_t port() const { return s_.LocalPort(); }

 private:
  Server& s_;
  std::future<base::Error> done_;
};

// Waits until the refresh thread has published `n` addresses.
inline bool WaitForAnswers(const Server& s, size_t n) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (s.answers().size() == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace zelk::dnsseed::testing
