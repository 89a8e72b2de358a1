// Two ends of one real TCP connection on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "p2p/conn.h"

namespace zelk::p2p::testing {

// {dialled end, accepted end}
inline std::pair<int, int> TcpPair() {
  auto l = Listen("127.0.0.1:0");
  if (!l) {
    ADD_FAILURE() << l.error().message();
    return {-1, -1};
  }
  auto a = Dial(l->bound, std::chrono::seconds(5));
  if (!a) {
    ADD_FAILURE() << a.error().message();
    ::close(l->fd);
    return {-1, -1};
  }
  int b = ::accept(l->fd, nullptr, nullptr);
  ::close(l->fd);
  return {*a, b};
}

// Writes all bytes on a blocking-or-not socket; for tests only.
inline void WriteRaw(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

inline std::string Header(uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
}

inline std::string Framed(std::string_view body) {
  return Header(static_cast<uint32_t>(body.size())) + std::string(body);
}

}  // namespace zelk::p2p::testing
