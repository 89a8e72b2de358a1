// The HTTP server every service of the node runs: fixed time-outs, a header size limit, one
// thread per connection, keep-alive.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "base/result.h"
#include "httpx/listener.h"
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
  // Connections open at once. At the cap a new connection takes the place of the longest-idle
  // kept-alive one, or else of the oldest one still waiting for its first request; when every
  // connection is inside a request it waits for one to end.
  size_t max_connections = 512;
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
