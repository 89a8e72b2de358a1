/*
 * Buffered reads and writes on one socket, each blocking step going through Poll with a deadline.
 * Fill waits for and receives input. It flushes pending output first. While a body is paced it
 * bounds the wait by the earlier of the read deadline and the pace window's deadline, asks the
 * give-way check at intervals and reports to the watch, then feeds each received chunk to the pace
 * window. Output gathers in out_ and Send drains it, waiting in WaitWritable, where a shrinking
 * send queue counts as progress. ServerWaitBegins and ServerWaitEnds go in pairs: the time between
 * is skipped in the pace and given back by OwnTimeLeft.
 */
#include "httpx/conn_io.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace zelk::httpx {

// Each pass recomputes the time left, so a poll restarted after EINTR still ends at the deadline;
// a max deadline polls with no limit (-1).
int ConnIo::Poll(short events, Clock::time_point deadline) {
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) return 0;
    int ms = 0;
    if (deadline == Clock::time_point::max()) {
      ms = -1;
    } else {
      // Rounded up so a poll never wakes just short of the deadline and spins; capped at 2^30 ms
      // to fit poll's int.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r > 0) return 1;  // readable, writable, or an error the next call reports
    if (r < 0 && errno != EINTR) return -1;
  }
}

bool ConnIo::Wait(short events, Clock::time_point deadline) {
  int r = Poll(events, deadline);
  // Only a 0 from Poll marks a time-out; a poll error leaves timed_out_ as it was.
  if (r == 0) timed_out_ = true;
  return r > 0;
}

void ConnIo::StartBody(const BodyPace& pace) {
  pacing_ = true;
  server_waited_ = {};
  // Bytes already buffered, read along with the head, count as arrived at the body's start.
  pace_.Start(pace, Clock::now(), buffered());
}

void ConnIo::ServerWaitBegins() {
  if (!pacing_) return;
  // A non-zero server_wait_ marks the wait as under way; ServerWaitEnds does nothing without it.
  server_wait_ = Clock::now();
  if (watch_) {
    Clock::time_point since;
    uint64_t recent = pace_.Recent(server_wait_, &since);
    watch_->OnServer(true, since, recent);
  }
}

void ConnIo::ServerWaitEnds() {
  if (!pacing_ || server_wait_ == Clock::time_point{}) return;
  const Clock::time_point now = Clock::now();
  // exchange clears the mark, so a second end adds no time.
  const Clock::duration waited = now - std::exchange(server_wait_, Clock::time_point{});
  pace_.Skip(waited);
  server_waited_ += waited;
  if (watch_) {
    Clock::time_point since;
    uint64_t recent = pace_.Recent(now, &since);
    watch_->OnServer(false, since, recent);
  }
}

double ConnIo::BodyRate(Clock::time_point now, Clock::duration span) const {
  if (!pacing_) return -1;
  // During a server wait the clock stops at the wait's start, so the wait lowers neither the rate
  // nor the time left.
  if (server_wait_ != Clock::time_point{}) now = server_wait_;
  // pace_.start() has moved forward by every Skip, so span is counted in the body's own time.
  if (now - pace_.start() < span) return -1;
  Clock::time_point since;
  const uint64_t recent = pace_.Recent(now, &since);
  // Divides by at least span: with a 0.5 s window and a 1 s span, 3000 recent bytes give 3000 a
  // second, not 6000.
  const double secs = std::chrono::duration<double>(std::max(now - since, span)).count();
  return static_cast<double>(recent) / secs;
}

ConnIo::Clock::duration ConnIo::OwnTimeLeft(Clock::time_point now) const {
  if (read_deadline_ == Clock::time_point::max()) return Clock::duration::max();
  if (server_wait_ != Clock::time_point{}) now = server_wait_;
  // With the deadline 10 s away and 3 s of server waits, 13 s is left; read_deadline_ itself is
  // not moved.
  return read_deadline_ - now + server_waited_;
}

bool ConnIo::Fill() {
  // Pending output reaches the peer before waiting on input that may depend on it.
  if (!Flush()) return false;
  for (;;) {
    bool ok;
    if (pacing_) {
      // Recomputed on each pass, so a recv that finds nothing (EAGAIN) waits against a fresh pace
      // deadline.
      Clock::time_point pace_end = pace_.Deadline();
      if (watch_) {
        Clock::time_point since;
        uint64_t recent = pace_.Recent(Clock::now(), &since);
        watch_->Waiting(pace_.start(), since, recent);
      }
      const Clock::time_point end = std::min(read_deadline_, pace_end);
      int r = 0;
      for (;;) {
        const Clock::time_point now = Clock::now();
        if (give_way_ && give_way_->GivesWay(now)) {
          if (watch_) watch_->Resumed();
          return false;
        }
        // With a give-way check the wait is cut into give_way_every_ slices so GivesWay is asked
        // at least that often; the last slice ends exactly at end, which stops the loop. With end
        // 1 s away and every 250 ms there are up to four slices.
        const Clock::time_point until =
            give_way_ && end - now > give_way_every_ ? now + give_way_every_ : end;
        if ((r = Poll(POLLIN, until)) != 0 || until == end) break;
      }
      ok = r > 0;
      if (r == 0) timed_out_ = true;
      // The watch may have taken the connection away during the wait; the read then fails even if
      // bytes came.
      if (watch_ && !watch_->Resumed()) return false;
      // Too slow only when the pace deadline was the earlier bound; reaching the read deadline
      // itself is a plain time-out.
      if (!ok && timed_out_ && pace_end < read_deadline_) too_slow_ = true;
    } else {
      ok = Wait(POLLIN, read_deadline_);
    }
    if (!ok) return false;
    // Non-blocking: readiness that vanished gives EAGAIN and loops back to wait; 0 bytes means the
    // peer's end and leaves the buffer empty, which callers see as in_len_ 0.
    ssize_t r = ::recv(fd_, in_, sizeof in_, MSG_DONTWAIT);
    if (r >= 0) {
      in_off_ = 0;
      in_len_ = static_cast<size_t>(r);
      if (pacing_ && r > 0) pace_.Arrived(static_cast<uint64_t>(r), Clock::now());
      return true;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
  }
}

ssize_t ConnIo::Read(char* buf, size_t n) {
  // Fill returns true with nothing read at the peer's end, which becomes 0 here.
  if (n == 0) return 0;
  if (buffered() == 0) {
    if (!Fill()) return -1;
    if (in_len_ == 0) return 0;
  }
  size_t k = std::min(n, buffered());
  std::memcpy(buf, in_ + in_off_, k);
  in_off_ += k;
  return static_cast<ssize_t>(k);
}

bool ConnIo::WaitReadable(Clock::time_point deadline) {
  if (buffered() > 0) return true;
  // A body's wait keeps its pace and stays visible to the slot rules.
  if (pacing_ && deadline >= read_deadline_) return Fill();
  if (!Flush()) return false;
  return Wait(POLLIN, deadline);
}

namespace {
constexpr size_t kOutBuffer = 65536;
}  // namespace

bool ConnIo::Write(const char* p, size_t n) {
  if (aborted_ || broken_) return false;
  // Under 64 KiB in total the piece just joins the buffer. Otherwise the buffer is sent first and
  // the piece is buffered if it alone is under 64 KiB: 60 KiB held plus 10 KiB sends the 60 and
  // keeps the 10.
  if (out_.size() + n < kOutBuffer) {
    out_.append(p, n);
    return true;
  }
  if (!Flush()) return false;
  if (n < kOutBuffer) {
    out_.append(p, n);
    return true;
  }
  return Send(p, n);
}

bool ConnIo::Flush() {
  if (aborted_) {
    out_.clear();
    return false;
  }
  bool ok = Send(out_.data(), out_.size());
  // Cleared even on failure; broken_ then stops every later Write.
  out_.clear();
  return ok;
}

bool ConnIo::Send(const char* p, size_t n) {
  // The last time bytes left the buffer; WaitWritable passes it to the watch.
  Clock::time_point progress = Clock::now();
  while (n > 0 && !broken_) {
    ssize_t r = ::send(fd_, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      p += r;
      n -= static_cast<size_t>(r);
      progress = Clock::now();
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      broken_ = true;
      break;
    }
    // A failed wait (time-out, error, or a watch that took the connection) ends sending for good
    // through broken_.
    if (!WaitWritable(progress)) broken_ = true;
  }
  return !broken_;
}

// Linux wakes a writer only once a third or so of its send buffer is free; with the buffer
// grown to megabytes, a client that steadily takes a few hundred KiB a second shows no room
// for seconds. So the wait looks at the send queue now and then, and what left it since
// (what the client took) counts as progress.
bool ConnIo::WaitWritable(Clock::time_point progress) {
  constexpr auto kLookAgain = std::chrono::milliseconds(200);
  if (watch_) watch_->WaitingToWrite(progress);
  int queued = -1;
  for (;;) {
    // With a watch the poll lasts at most 200 ms so the send queue can be sampled; without one it
    // waits for the write deadline.
    int r = Poll(POLLOUT, watch_ ? std::min(write_deadline_, Clock::now() + kLookAgain)
                                 : write_deadline_);
    // A 0 before the write deadline is only a sampling pause; without a watch Poll returns 0 only
    // at the deadline, so watch_ is set whenever this branch runs.
    if (r == 0 && Clock::now() < write_deadline_) {
      int now_queued = 0;
      if (::ioctl(fd_, SIOCOUTQ, &now_queued) == 0) {
        // The first sample only records the queue; a later, smaller one means the client took
        // bytes.
        if (queued >= 0 && now_queued < queued) watch_->WaitingToWrite(Clock::now());
        queued = now_queued;
      }
      continue;
    }
    if (r == 0) timed_out_ = true;
    bool resumed = !watch_ || watch_->Resumed();
    return r > 0 && resumed;
  }
}

ConnIo::Head ConnIo::ReadHead(std::string& out, size_t limit, size_t max_fields) {
  out.clear();
  // Where the current line began in out, as a line may span several fills.
  size_t line_start = 0;
  size_t lines = 0;  // whole ones, the request line included
  for (;;) {
    if (buffered() == 0 && (!Fill() || in_len_ == 0)) {
      return out.empty() ? Head::kNone : Head::kCut;
    }
    const char* p = in_ + in_off_;
    const auto* nl = static_cast<const char*>(std::memchr(p, '\n', buffered()));
    size_t take = nl ? static_cast<size_t>(nl - p) + 1 : buffered();
    // out never grows past limit, so the subtraction cannot wrap.
    if (take > limit - out.size()) return Head::kTooLarge;
    out.append(p, take);
    in_off_ += take;
    if (nl) {
      size_t len = out.size() - line_start;
      // An empty line, a lone LF or CR LF, ends the head.
      if (len == 1 || (len == 2 && out[line_start] == '\r')) return Head::kDone;
      // With max_fields 2 the request line and two fields pass (0, 1, 2 against 2); a third field
      // gives 3 > 2. The empty line returns before it is counted.
      if (++lines - 1 > max_fields) return Head::kTooManyFields;  // the request line aside
      line_start = out.size();
    }
  }
}

}  // namespace zelk::httpx
