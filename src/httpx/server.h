// The HTTP server every service of the node runs: fixed time-outs, a header size limit, one
// thread per connection, keep-alive.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/result.h"
#include "httpx/listener.h"
#include "httpx/reply_budget.h"
#include "httpx/response.h"

namespace zelk::httpx {

struct ServerOptions {
  // Longest time to read one whole request, body included.
  std::chrono::milliseconds read_timeout{60'000};
  // Longest time to read a request's line and headers.
  std::chrono::milliseconds read_header_timeout{5'000};
  // Longest time from the end of a request's headers to the end of writing its reply.
  std::chrono::milliseconds write_timeout{60'000};
  // Longest wait for the next request on a kept-alive connection.
  std::chrono::milliseconds idle_timeout{120'000};
  // Largest request line plus headers.
  size_t max_header_bytes = 1'048'576;
  // Most header fields a request may have; beyond them it is refused with 431 before the rest
  // of its head is read. Honest clients send a dozen or two; a head of many tiny fields would
  // cost far more to hold and parse than its bytes.
  size_t max_header_fields = 100;
  // A request body that sends nothing for this long, or from body_rate_grace on sends less
  // than min_body_rate bytes a second over the last body_rate_window, is cut: 408 and the
  // connection closed.
  std::chrono::milliseconds body_silence_timeout{10'000};
  std::chrono::milliseconds body_rate_grace{5'000};
  std::chrono::milliseconds body_rate_window{5'000};
  uint64_t min_body_rate = 1024;
  // Connections open at once. At the cap a new connection takes the place of, in this order:
  //  - while a source address other than the new connection's holds more than a quarter of
  //    the connections, its oldest one that could give way by the rules below;
  //  - the longest-idle kept-alive connection;
  //  - the one waiting longest for a request head (its first or a later one, however much of
  //    it has come);
  //  - one whose head is whole and which waits for room in the reply budget or for its turn to
  //    build a reply: from the network, then the address, holding the most connections, the
  //    last to begin waiting first (never the one that waited longest for having waited);
  //  - the slowest one waiting for request body bytes that lately came below min_body_rate (no
  //    grace here: at the cap a slow sender yields before its body is cut);
  //  - the one whose reply the client has taken nothing of for write_stall, the longest
  //    stalled first;
  //  - the one waiting for body bytes whose body moved slowest lately, its pace counted over
  //    body_pace_span at least.
  // A connection admitted less than admission_grace ago (counted from when a thread began to
  // serve it) never gives way unless idle (one that young still ranks among heads, waits for
  // room and bodies). A body waiting for room in the input budget never gives way. When none
  // may give way, the new connection waits for one to end. See slot_rules.h.
  size_t max_connections = 512;
  std::chrono::milliseconds admission_grace{200};
  // Short enough that clients filling every slot with replies they never read keep a newcomer
  // waiting no more than a second or so; a reader that really reads moves a reply on far more
  // often.
  std::chrono::milliseconds write_stall{1'000};
  std::chrono::milliseconds body_pace_span{1'000};
  // Where replies over ReplyBudget::kFreeReply bytes are charged while written (nullptr: the
  // process's). A reply that finds no room waits up to write_timeout, then is dropped with its
  // connection; meanwhile replies that stall give way by the budget's rule.
  ReplyBudget* reply_budget = nullptr;
};

// The text Serve returns once the server was shut down.
inline constexpr std::string_view kServerClosed = "http: Server closed";

class Server {
 public:
  Server(Handler handler, ServerOptions options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Shuts down.
  ~Server();

  // Accepts and serves connections until Shutdown; then returns kServerClosed. Returns an
  // accept error that retrying cannot cure. A server serves one listener, once.
  base::Status Serve(Listener listener);
  // Serve on a thread of the server's own. Fails when the thread cannot be started.
  base::Status Start(Listener listener);
  // Stops accepting, closes every connection and returns once the serving loop, its thread
  // and every connection's thread have ended. Not to be called from a handler.
  void Shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A server around handler with the fixed settings above.
std::unique_ptr<Server> NewServer(Handler handler);
std::unique_ptr<Server> NewServer(Handler handler, const ServerOptions& options);

}  // namespace zelk::httpx
