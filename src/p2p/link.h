// One peer link: the socket, owned and finally closed by the link's reader thread, and a
// bounded send queue drained by the link's own writer thread, so that no sender ever waits
// on a slow peer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "p2p/conn.h"

namespace zelk::p2p {

// A frame body, shared by every link it is queued on.
using Frame = std::shared_ptr<const std::string>;

struct LinkLimits {
  std::chrono::milliseconds write_timeout{30'000};
  size_t max_frames = 1024;
  // A frame is always taken into an empty queue, whatever its size.
  size_t max_bytes = 64 * 1024 * 1024;
};

class Link {
 public:
  // Takes ownership of the socket. An empty dial address marks an inbound link.
  Link(int fd, std::string dial_addr, LinkLimits limits);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  Conn& conn() { return conn_; }
  const std::string& dial_addr() const { return dial_addr_; }
  bool inbound() const { return dial_addr_.empty(); }

  // Queues a body for the writer. A full queue, a body over the frame limit or a write that
  // already failed shuts the link down; false then.
  bool Send(Frame body);
  // Throws std::system_error when the system refuses the thread.
  void StartWriter();
  // Ends the link: the writer stops and the reader's next wait fails. Any thread.
  void Shutdown(std::string reason = {});
  // Waits for the writer to end; the reader thread calls it before closing the socket.
  void JoinWriter();
  // Why the sending side ended the link, or "".
  std::string close_reason();

 private:
  void writerLoop();

  Conn conn_;
  std::string dial_addr_;
  LinkLimits limits_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Frame> queue_;
  size_t queued_bytes_ = 0;
  bool closed_ = false;
  std::string reason_;
  std::thread writer_;
};

}  // namespace zelk::p2p
