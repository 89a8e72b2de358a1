// Buffered I/O on one accepted connection, every wait bounded by a deadline. Used by the
// server only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "httpx/body_pace.h"

namespace zelk::httpx {

// Hears when a connection starts and stops waiting for body bytes or for room to write, so
// that others can see a slow one and close it: a body's start and what it sent lately (since
// recent_since), a reply's last progress (called again while the wait goes on, as the client
// takes what was sent). Resumed is false once the connection was taken away meanwhile.
// OnServer: the server stops reading a body to wait for room of its own (on true), or reads
// it again with what it sent lately counted without that wait (on false).
class BodyWatch {
 public:
  using Clock = std::chrono::steady_clock;
  virtual void Waiting(Clock::time_point body_start, Clock::time_point recent_since,
                       uint64_t recent) = 0;
  virtual void OnServer(bool waiting, Clock::time_point recent_since, uint64_t recent) = 0;
  virtual void WaitingToWrite(Clock::time_point last_progress) = 0;
  virtual bool Resumed() = 0;

 protected:
  ~BodyWatch() = default;
};

// Asked, while a body is read, whether it must give way now (see late_body.h).
class GiveWayCheck {
 public:
  virtual bool GivesWay(std::chrono::steady_clock::time_point now) = 0;

 protected:
  ~GiveWayCheck() = default;
};

class ConnIo {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ConnIo(int fd) : fd_(fd) {}
  ConnIo(const ConnIo&) = delete;
  ConnIo& operator=(const ConnIo&) = delete;

  int fd() const { return fd_; }
  Clock::time_point read_deadline() const { return read_deadline_; }
  void set_read_deadline(Clock::time_point t) { read_deadline_ = t; }
  void set_write_deadline(Clock::time_point t) { write_deadline_ = t; }

  // Up to n bytes: >0 read, 0 at the peer's end, -1 on an error or a passed deadline.
  // Pending output is sent before waiting for input.
  ssize_t Read(char* buf, size_t n);
  // True once input is buffered or arrives before the deadline.
  bool WaitReadable(Clock::time_point deadline);
  size_t buffered() const { return in_len_ - in_off_; }

  // Output is gathered and sent by Flush (or once enough has gathered, or before a read
  // waits); a large piece is sent straight from the caller's buffer. After Abort nothing more
  // is sent.
  bool Write(const char* p, size_t n);
  bool Flush();
  void Abort() { aborted_ = true; }

  // From now on input is a request body that must keep `pace`; a wait that would pass it fails
  // as a timed-out read and too_slow() says so. EndBody stops the check.
  void StartBody(const BodyPace& pace);
  void set_watch(BodyWatch* watch) { watch_ = watch; }
  void EndBody() { pacing_ = false; }
  // Around a wait of the server's own while it reads a body (for room to hold its bytes):
  // the body's pace leaves that time out, as the client could send nothing the server did not
  // read, and the slot rules do not take the body for a slow one meanwhile. The request's
  // read deadline still covers the whole request, and ends the wait.
  void ServerWaitBegins();
  void ServerWaitEnds();
  bool too_slow() const { return too_slow_; }
  // The body's bytes a second lately, the server's waits left out (one going on counts as
  // ended when it began); negative until the body has been read for `span` of its own time.
  double BodyRate(Clock::time_point now, Clock::duration span) const;
  // Until the read deadline, with the server's waits during the body given back.
  Clock::duration OwnTimeLeft(Clock::time_point now) const;
  // While a body is read, the check is asked every time input is awaited and at least every
  // `every` while none comes; when it says so the read fails.
  void set_give_way(GiveWayCheck* check, Clock::duration every) {
    give_way_ = check;
    give_way_every_ = every;
  }

  enum class Head {
    kDone,      // out holds the lines through the first empty one
    kNone,      // the peer closed, or the deadline passed, before sending a byte
    kCut,       // input ended or failed inside the head
    kTooLarge,  // no empty line within the first `limit` bytes
    kTooManyFields,  // more than `max_fields` lines between the first and the empty one
  };
  // Reads a request line and header block: every line through the first empty one ("\n" or
  // "\r\n"), at most limit bytes and max_fields + 2 lines in all, into out. Lines are not
  // looked at otherwise. Stops as soon as either bound is passed.
  Head ReadHead(std::string& out, size_t limit, size_t max_fields = SIZE_MAX);
  bool timed_out() const { return timed_out_; }

 private:
  // Waits for the events until the deadline; false on timeout or error.
  bool Wait(short events, Clock::time_point deadline);
  // 1 once ready (or on an error the next call reports), 0 at the deadline, -1 on an error.
  int Poll(short events, Clock::time_point deadline);
  // Waits for room to write until the write deadline, telling the watch whenever the client
  // took some of what was sent.
  bool WaitWritable(Clock::time_point progress);
  bool Fill();
  bool Send(const char* p, size_t n);

  int fd_;
  Clock::time_point read_deadline_ = Clock::time_point::max();
  Clock::time_point write_deadline_ = Clock::time_point::max();
  char in_[16384];
  size_t in_off_ = 0;
  size_t in_len_ = 0;
  std::string out_;
  bool aborted_ = false;
  bool broken_ = false;
  bool timed_out_ = false;
  bool pacing_ = false;
  bool too_slow_ = false;
  PaceWindow pace_;
  Clock::time_point server_wait_{};  // when the server's own wait began, while it lasts
  Clock::duration server_waited_{};  // the server's waits since the body began
  GiveWayCheck* give_way_ = nullptr;
  Clock::duration give_way_every_{};
  BodyWatch* watch_ = nullptr;
};

}  // namespace zelk::httpx
