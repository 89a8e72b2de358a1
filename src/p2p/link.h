// One peer link: the socket, owned and finally closed by the link's reader thread, and a
// bounded send queue drained by the link's own writer thread, so that no sender ever waits
// on a slow peer. Replies to the peer's requests are built by the writer when their turn
// comes, so a link holds at most one built reply however many requests it was sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "p2p/conn.h"

namespace zelk::p2p {

// A frame body, shared by every link it is queued on.
using Frame = std::shared_ptr<const std::string>;

// The bytes of the frames held for sending by all links together, each frame counted once
// however many links share it: a frame gives its bytes back when its last holder drops it.
class SendBudget {
 public:
  explicit SendBudget(size_t limit);

  // Counted whatever the room: blocks and transactions for every peer, and our own requests.
  Frame Charge(std::string body) const;
  // Waits until the budget has room for the body (an empty budget always has); null when the
  // deadline passes or stop says to give up first.
  Frame Take(std::string body, Clock::time_point deadline,
             const std::function<bool()>& stop) const;
  size_t used() const;
  size_t limit() const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    size_t used = 0;
    size_t limit = 0;
  };
  static Frame Make(const std::shared_ptr<State>& state, std::string body);

  std::shared_ptr<State> state_;
};

struct LinkLimits {
  std::chrono::milliseconds write_timeout{30'000};
  size_t max_frames = 1024;
  // A frame is always taken into an empty queue, whatever its size.
  size_t max_bytes = 64 * 1024 * 1024;
  // Requests waiting for their replies; the reader takes no more while this many wait.
  size_t max_waiting_replies = 8;
};

class Link;
// Builds a reply on the link's writer thread; null sends nothing.
using ReplyFn = std::function<Frame(Link&)>;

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
  // Queues a reply to be built in turn. Waits while the link already holds its limit of
  // waiting replies, so a peer that asks faster than it reads is no longer read; false once
  // the link has ended.
  bool Reply(ReplyFn build);
  // Throws std::system_error when the system refuses the thread.
  void StartWriter();
  // Ends the link: the writer stops and the reader's next wait fails. Any thread.
  void Shutdown(std::string reason = {});
  bool closed();
  // Waits for the writer to end; the reader thread calls it before closing the socket.
  void JoinWriter();
  // Why the sending side ended the link, or "".
  std::string close_reason();

 private:
  struct Item {
    Frame frame;
    ReplyFn reply;
  };

  void writerLoop();

  Conn conn_;
  std::string dial_addr_;
  LinkLimits limits_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  size_t queued_bytes_ = 0;
  size_t waiting_replies_ = 0;  // queued or being built and written
  bool closed_ = false;
  std::string reason_;
  std::thread writer_;
};

}  // namespace zelk::p2p
