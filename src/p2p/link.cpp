/*
 * Queues outbound frames per link and bounds the bytes all links hold for sending. A budget's
 * frames carry a deleter that gives their bytes back and wakes Take's waiters, so bytes stay
 * charged until the frame's last holder lets go. Each Link's writer thread takes items in order,
 * building a reply only when its turn comes and writing under the write timeout. Send ends the
 * link rather than block, Reply blocks on its count of waiting replies, and Shutdown wakes every
 * wait.
 */
#include "p2p/link.h"

#include <fmt/format.h>

#include <new>
#include <utility>

#include "p2p/message.h"

namespace zelk::p2p {

SendBudget::SendBudget(size_t limit) : state_(std::make_shared<State>()) { state_->limit = limit; }

// The deleter holds the shared state, so a frame that outlives its budget still returns its n
// bytes.
Frame SendBudget::Make(const std::shared_ptr<State>& state, std::string body) {
  const size_t n = body.size();
  auto* text = new std::string(std::move(body));
  return Frame(text, [state, n](const std::string* s) {
    delete s;
    {
      std::lock_guard<std::mutex> g(state->mu);
      state->used -= n;
    }
    state->cv.notify_all();
  });
}

// Charges without waiting, so used may pass the limit; Take then waits until enough such frames
// go.
Frame SendBudget::Charge(std::string body) const {
  {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->used += body.size();
  }
  return Make(state_, std::move(body));
}

Frame SendBudget::Take(std::string body, Clock::time_point deadline,
                       const std::function<bool()>& stop) const {
  // Stop is asked again every little while, since a link that ends does not wake this wait,
  // and never under the budget's lock: frames dropped under a link's lock take it.
  constexpr std::chrono::milliseconds kRecheck{20};
  for (;;) {
    {
      std::unique_lock<std::mutex> g(state_->mu);
      // An empty budget takes a body above its limit, or it could never be taken: limit 1000, used
      // 0, a 1500-byte body goes and used becomes 1500.
      if (state_->used == 0 || state_->used + body.size() <= state_->limit) {
        state_->used += body.size();
        break;
      }
      state_->cv.wait_until(g, std::min(deadline, Clock::now() + kRecheck));
    }
    // Stop or a passed deadline returns null even when room came free during the last wait.
    if (stop() || Clock::now() >= deadline) return nullptr;
  }
  return Make(state_, std::move(body));
}

size_t SendBudget::used() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->used;
}

size_t SendBudget::limit() const { return state_->limit; }

Link::Link(int fd, std::string dial_addr, LinkLimits limits)
    : conn_(fd), dial_addr_(std::move(dial_addr)), limits_(limits) {}

// Shutdown wakes the writer and shuts the socket first, so the join cannot hang on the queue's
// wait.
Link::~Link() {
  Shutdown();
  JoinWriter();
}

bool Link::Send(Frame body) {
  if (!body) return true;
  if (body->size() > kMaxMessageBytes) {
    Shutdown(fmt::format("p2p: outbound message too large ({} bytes)", body->size()));
    return false;
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return false;
    // An empty queue takes any frame up to kMaxMessageBytes, even one above max_bytes; a full one
    // ends the link.
    bool room = queue_.empty() || (queue_.size() < limits_.max_frames &&
                                   queued_bytes_ + body->size() <= limits_.max_bytes);
    if (room) {
      queued_bytes_ += body->size();
      queue_.push_back(Item{std::move(body), nullptr});
      cv_.notify_all();
      return true;
    }
  }
  Shutdown("p2p: send queue full");
  return false;
}

bool Link::Reply(ReplyFn build) {
  std::unique_lock<std::mutex> g(mu_);
  cv_.wait(g, [this] { return closed_ || waiting_replies_ < limits_.max_waiting_replies; });
  if (closed_) return false;
  ++waiting_replies_;
  queue_.push_back(Item{nullptr, std::move(build)});
  cv_.notify_all();
  return true;
}

void Link::StartWriter() {
  writer_ = std::thread([this] { writerLoop(); });
}

void Link::Shutdown(std::string reason) {
  std::deque<Item> dropped;  // let go after the lock: frames give their bytes back as they go
  {
    std::lock_guard<std::mutex> g(mu_);
    if (reason_.empty()) reason_ = std::move(reason);
    closed_ = true;
    // Destroyed when the function returns, after the lock is released, since frame deleters take
    // the budget's lock.
    dropped.swap(queue_);
    queued_bytes_ = 0;
    waiting_replies_ = 0;
  }
  cv_.notify_all();
  conn_.Shutdown();
}

bool Link::closed() {
  std::lock_guard<std::mutex> g(mu_);
  return closed_;
}

void Link::JoinWriter() {
  if (writer_.joinable()) writer_.join();
}

std::string Link::close_reason() {
  std::lock_guard<std::mutex> g(mu_);
  return reason_;
}

void Link::writerLoop() {
  for (;;) {
    Item item;
    {
      std::unique_lock<std::mutex> g(mu_);
      cv_.wait(g, [this] { return closed_ || !queue_.empty(); });
      if (closed_) return;
      item = std::move(queue_.front());
      queue_.pop_front();
      if (item.frame) queued_bytes_ -= item.frame->size();
    }
    const bool reply = static_cast<bool>(item.reply);
    Frame body = std::move(item.frame);
    if (reply) {
      // A reply is only built once everything queued before it has gone.
      try {
        body = item.reply(*this);
      } catch (const std::bad_alloc&) {
        Shutdown("p2p: out of memory building a reply");
        return;
      }
    }
    item = {};
    if (body) {
      if (auto ok = WriteFrame(conn_, *body, limits_.write_timeout); !ok) {
        Shutdown(ok.error().Is(base::ErrorCode::kTimeout)
                     ? fmt::format("p2p: peer read too slowly: a {}-byte frame not taken in {} ms",
                                   body->size(), limits_.write_timeout.count())
                     : ok.error().message());
        return;
      }
      // Lets go of this link's hold on the frame before waiting for the next item.
      body.reset();
    }
    if (reply) {
      std::lock_guard<std::mutex> g(mu_);
      // Guarded, since Shutdown zeroes the count while this reply was being built or written.
      if (waiting_replies_ > 0) --waiting_replies_;
    }
    cv_.notify_all();
  }
}

}  // namespace zelk::p2p
