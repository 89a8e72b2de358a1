// A minimal authoritative DNS responder over UDP that answers A queries for the seed domain,
// and every name below it, with the IPv4 addresses of known peers.
#pragma once

#include <sys/socket.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "dnsseed/addrs.h"

namespace zelk::dnsseed {

// Peer addresses, "host:port" ("[v6]:port") or a bare host, in order of preference. Called from
// the refresh thread at any time; it must return promptly.
using AddrSource = std::function<std::vector<std::string>()>;

// Refuses a time to live that DNS cannot carry (RFC 2181 8: 0 to 2^31-1 seconds). Meant for
// the value as the user gave it, before it is narrowed to 32 bits.
base::Status CheckTTL(int64_t seconds);

class Server {
 public:
  std::string Domain;  // lower-cased, one trailing "." removed when serving starts
  std::string Listen;  // UDP address, e.g. ":53"
  uint32_t TTL = 0;    // seconds; 0 selects 60
  AddrSource Source;   // may be empty: no addresses then
  int MaxAns = 0;      // most answers per reply; 0 selects 12
  bool Verbose = false;

  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Open, then Serve: blocks while serving and returns the error that ended it.
  base::Error Run();

  // Checks the settings, applies the defaults, binds the socket and logs that serving starts.
  base::Status Open();

  // Refreshes in the background and answers queries on this thread until a socket read
  // fails or Stop is called (an error with code kClosed). The socket is closed on return and
  // the refresh thread has ended.
  base::Error Serve();

  // Makes Serve return; callable from any thread, before or during serving.
  void Stop();

  // The bound UDP port once Open has succeeded.
  uint16_t LocalPort() const { return port_; }

  // Replaces the address list from Source (the refresh thread calls this every 15 s).
  void refresh();
  // The addresses for one reply: the first MaxAns of the latest refresh, in its order.
  std::vector<IPv4> answers() const;

 private:
  void refreshLoop();
  void handle(int sock, const sockaddr* from, socklen_t from_len, base::ByteView datagram) const;

  mutable std::mutex mu_;  // guards last_addrs_
  std::vector<IPv4> last_addrs_;

  int sock_ = -1;
  std::string local_;
  uint16_t port_ = 0;

  std::mutex stop_mu_;  // guards stopping_ and wake_w_
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  int wake_r_ = -1;  // readable once Stop is called
  int wake_w_ = -1;
};

}  // namespace zelk::dnsseed
