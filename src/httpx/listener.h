// A listening TCP socket, opened before serving so that its port is known (port 0 picks one).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

struct sockaddr_storage;

namespace zelk::httpx {

class Listener {
 public:
  Listener() = default;
  Listener(int fd, std::string addr, uint16_t port) : fd_(fd), addr_(std::move(addr)), port_(port) {}
  Listener(Listener&& o) noexcept;
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The bound address, as "127.0.0.1:43117" or "[::]:8332".
  const std::string& addr() const { return addr_; }
  uint16_t port() const { return port_; }
  // Hands the socket over; the listener no longer closes it.
  int Release();

 private:
  int fd_ = -1;
  std::string addr_;
  uint16_t port_ = 0;
};

// Listens on "host:port" ("127.0.0.1:0", ":8332", "[::1]:8080", "localhost:8341"). An empty
// host means every local address. Errors read like "listen tcp 127.0.0.1:80: bind: permission
// denied".
base::Result<Listener> Listen(std::string_view address);

// The system's text for an errno value, with a lower-case first letter ("address already in use").
std::string ErrnoText(int e);

// An IPv4 or IPv6 socket address as "ip:port" ("[ip]:port" for IPv6).
std::string SocketAddrText(const sockaddr_storage& addr);

}  // namespace zelk::httpx
