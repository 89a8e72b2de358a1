// One TCP socket with every read and write bounded by a deadline that covers a whole frame
// (each wait polls on the time left), plus dialling and listening.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

struct addrinfo;

namespace zelk::p2p {

using Clock = std::chrono::steady_clock;

class Conn {
 public:
  // Takes ownership of a connected socket; makes it non-blocking and sets TCP_NODELAY.
  explicit Conn(int fd);
  ~Conn() { Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Appends exactly n bytes to out, growing it only as bytes arrive. End of stream before
  // the first byte is "EOF" (ErrorCode::kEof), after it "unexpected EOF"; a passed deadline
  // is "p2p: i/o timeout" (ErrorCode::kTimeout).
  base::Status ReadFull(std::string& out, size_t n, Clock::time_point deadline);
  // Appends between 1 and n bytes to out: those already buffered or arriving first. End of
  // stream is "EOF"; a passed deadline "p2p: i/o timeout".
  base::Status ReadSome(std::string& out, size_t n, Clock::time_point deadline);
  // Returns once a byte is buffered or the socket has input (or its end) to read; a passed
  // deadline is "p2p: i/o timeout".
  base::Status WaitReadable(Clock::time_point deadline);
  base::Status WriteAll(std::string_view data, Clock::time_point deadline);

  // Wakes a blocked reader and writer; safe from any thread at any time.
  void Shutdown();
  // Only the thread that owns the link closes it.
  void Close();

  // "host:port" of the other end, for log lines.
  std::string RemoteAddr() const { return remote_; }

 private:
  // Waits until the socket is ready for events or the deadline passes.
  base::Status Wait(short events, Clock::time_point deadline);

  std::mutex mu_;  // orders Shutdown against Close
  int fd_;
  std::string remote_;
  std::vector<char> buf_;  // the link's buffered reader
  size_t start_ = 0;
  size_t end_ = 0;
};

// Connects within the timeout, the host name's lookup included; the result is a connected
// socket. A lookup still running at the deadline fails the dial with "lookup HOST: i/o
// timeout" and is left to end on its own thread; while 16 such lookups run, a dial that needs
// another fails at once.
base::Result<int> Dial(std::string_view addr, std::chrono::milliseconds timeout);

// The name lookup Dial uses for hosts that are not literal addresses (getaddrinfo unless a
// test replaces it; nullptr restores it), and the number of lookups running.
using LookupFn = int (*)(const char* host, const char* port, const addrinfo* hints, addrinfo** res);
void SetLookupForTest(LookupFn fn);
int LookupsInFlight();

struct Listening {
  int fd = -1;
  std::string bound;  // the address actually bound, e.g. "127.0.0.1:41234"
};

// Listens on "host:port"; an empty host is every local address. Address errors read as the
// other listeners' do ("listen tcp: address nohost: missing port in address").
base::Result<Listening> Listen(std::string_view addr);

// strerror text starting in lower case, as the system's error messages are shown.
std::string ErrnoText(int e);

}  // namespace zelk::p2p
