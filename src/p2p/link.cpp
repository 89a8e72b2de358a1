#include "p2p/link.h"

#include <fmt/format.h>

#include <utility>

#include "p2p/message.h"

namespace zelk::p2p {

Link::Link(int fd, std::string dial_addr, LinkLimits limits)
    : conn_(fd), dial_addr_(std::move(dial_addr)), limits_(limits) {}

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
    bool room = queue_.empty() || (queue_.size() < limits_.max_frames &&
                                   queued_bytes_ + body->size() <= limits_.max_bytes);
    if (room) {
      queued_bytes_ += body->size();
      queue_.push_back(std::move(body));
      cv_.notify_one();
      return true;
    }
  }
  Shutdown("p2p: send queue full");
  return false;
}

void Link::StartWriter() {
  writer_ = std::thread([this] { writerLoop(); });
}

void Link::Shutdown(std::string reason) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (reason_.empty()) reason_ = std::move(reason);
    closed_ = true;
    queue_.clear();
    queued_bytes_ = 0;
  }
  cv_.notify_all();
  conn_.Shutdown();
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
    Frame body;
    {
      std::unique_lock<std::mutex> g(mu_);
      cv_.wait(g, [this] { return closed_ || !queue_.empty(); });
      if (closed_) return;
      body = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= body->size();
    }
    if (auto ok = WriteFrame(conn_, *body, limits_.write_timeout); !ok) {
      Shutdown(ok.error().message());
      return;
    }
  }
}

}  // namespace zelk::p2p
