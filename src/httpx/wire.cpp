/*
 * Parses an HTTP/1.x request head, decides how its body is framed, and reads that body from the
 * connection. ConnBody reads either a Content-Length body or a chunked one, the latter through the
 * states kSize, kData, kDataEnd, back to kSize, and after a zero-size chunk kTrailer and kDone.
 * Bytes of bodies past kFreeBody are first held in the HTTP input budget through a lease that
 * grows before each read; once a Content-Length body holds one, the connection asks it through
 * GivesWay whether it should give its room up. Every failure goes through Fail, which makes
 * kFailed sticky: later reads return the same error.
 */
#include "httpx/wire.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "httpx/late_body.h"

namespace zelk::httpx {

namespace {

// Only spaces and tabs are trimmed; an all-blank or empty value becomes empty.
std::string_view TrimBlanks(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Longest chunk-size or trailer line, counted before CR and trailing blanks are stripped.
constexpr size_t kMaxChunkLine = 4096;
// Bound on the whole trailer, each line counted with 2 bytes for its line end.
constexpr size_t kMaxTrailer = 65536;
// How far past the bytes handed out a body's lease reaches: one read of the largest size
// readers ask for, so a lease grows about once per read.
constexpr uint64_t kHoldAhead = 65536;
// A body of known length whose total stays within this is read without a lease.
constexpr uint64_t kFreeBody = 65536;

}  // namespace

// raw must be a whole head: every line ends in CRLF (a bare LF refuses it) and the last is empty,
// so at least a request line and that empty line are needed.
std::optional<RequestHead> ParseHead(std::string_view raw) {
  std::vector<std::string_view> lines;
  while (!raw.empty()) {
    size_t nl = raw.find('\n');
    if (nl == std::string_view::npos || nl == 0 || raw[nl - 1] != '\r') return std::nullopt;
    lines.push_back(raw.substr(0, nl - 1));
    raw.remove_prefix(nl + 1);
  }
  if (lines.size() < 2 || !lines.back().empty()) return std::nullopt;

  RequestHead h;
  std::string_view line = lines[0];
  size_t s1 = line.find(' ');
  size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
  // The request line must hold exactly two spaces: "GET / HTTP/1.1" passes, a third space or fewer
  // than two refuses it.
  if (s2 == std::string_view::npos || line.find(' ', s2 + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  h.method = std::string(line.substr(0, s1));
  h.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
  h.version = std::string(line.substr(s2 + 1));
  // Two spaces in a row leave an empty target, which is refused here.
  if (!IsToken(h.method) || h.target.empty() ||
      (h.version != "HTTP/1.1" && h.version != "HTTP/1.0")) {
    return std::nullopt;
  }
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    std::string_view f = lines[i];
    size_t colon = f.find(':');
    if (colon == std::string_view::npos || !IsToken(f.substr(0, colon))) return std::nullopt;
    // The value is trimmed of blanks; any control character left in it but tab refuses the head.
    std::string_view value = TrimBlanks(f.substr(colon + 1));
    for (unsigned char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) return std::nullopt;
    }
    h.headers.Add(std::string(f.substr(0, colon)), std::string(value));
  }
  return h;
}

// Transfer-Encoding counts only for HTTP/1.1 and then overrides Content-Length: one value equal to
// "chunked" ignoring case frames the body, any other or several values give 501.
Framing BodyFraming(const RequestHead& head) {
  Framing f;
  auto te = head.headers.Values("Transfer-Encoding");
  if (!te.empty() && head.version == "HTTP/1.1") {
    if (te.size() != 1 || !EqualFold(te[0], "chunked")) {
      f.error = 501;
    } else {
      f.chunked = true;
    }
    return f;
  }
  auto lengths = head.headers.Values("Content-Length");
  if (lengths.empty()) return f;
  std::string_view first = TrimBlanks(lengths[0]);
  // Repeated Content-Length fields must agree after trimming, else 400; "5, 5" in one field fails
  // the digit check below.
  for (const auto& l : lengths) {
    if (TrimBlanks(l) != first) {
      f.error = 400;
      return f;
    }
  }
  // At most 18 digits keeps the value below 10^18, so the decimal loop below cannot overflow
  // uint64.
  if (first.empty() || first.size() > 18 ||
      !std::all_of(first.begin(), first.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    f.error = 400;
    return f;
  }
  for (char c : first) f.length = f.length * 10 + static_cast<uint64_t>(c - '0');
  return f;
}

ConnBody::ConnBody(ConnIo& io, const Framing& framing, const std::stop_token* stop,
                   std::string source)
    : io_(io),
      chunked_(framing.chunked),
      remaining_(framing.chunked ? 0 : framing.length),
      stop_(stop),
      source_(std::move(source)) {}

// Unregisters this body from the connection so the connection never asks a body that is gone
// whether it gives way.
ConnBody::~ConnBody() { io_.set_give_way(nullptr, {}); }

bool ConnBody::late() const {
  return gave_way_ || (lease_ && lease_->cause() == base::InputBudget::Cause::kSlowest);
}

// A chunked body has no known remainder and is never late; left counts only bytes still to arrive
// beyond those already buffered.
bool ConnBody::LateNow(ConnIo::Clock::time_point now) const noexcept {
  if (chunked_ || state_ == State::kFailed) return false;
  const uint64_t left = remaining_ - std::min<uint64_t>(remaining_, io_.buffered());
  return LateBody::Late(left, io_.BodyRate(now, LateBody::kMeasureFor), io_.OwnTimeLeft(now));
}

double ConnBody::BytesPerSecond() const noexcept {
  const double rate = io_.BodyRate(ConnIo::Clock::now(), LateBody::kMeasureFor);
  return rate < 0 ? kUnmeasured : rate;
}

bool ConnBody::InTime() const noexcept { return !LateNow(ConnIo::Clock::now()); }

// Looks at most once per kRecheck and keeps its last answer in gave_way_; only a body holding
// leased bytes gives way, and only once the budget's longest waiter has waited kGiveWayAfter.
bool ConnBody::GivesWay(ConnIo::Clock::time_point now) {
  if (now - last_look_ < LateBody::kRecheck) return false;
  last_look_ = now;
  if (!lease_ || lease_->bytes() == 0) return false;
  if (base::InputBudget::Http().longest_wait() < base::InputBudget::kGiveWayAfter) return false;
  gave_way_ = LateNow(now);
  return gave_way_;
}

bool ConnBody::complete() const { return chunked_ ? state_ == State::kDone : remaining_ == 0; }

// remaining_ at its maximum keeps complete() false after a failure; a connection or budget timeout
// is reported as "i/o timeout" whatever message was given.
base::Error ConnBody::Fail(std::string message) {
  state_ = State::kFailed;
  remaining_ = std::numeric_limits<uint64_t>::max();
  error_ = io_.timed_out() || budget_timed_out_
               ? base::Error("i/o timeout", base::ErrorCode::kTimeout)
               : base::Error(std::move(message));
  return error_;
}

// Lowers the cap on bytes handed out, saturating at UINT64_MAX: with handed_ 1000 and n 500 the
// cap becomes at most 1500.
void ConnBody::WillReadAtMost(uint64_t n) {
  most_ = std::min(most_, n > UINT64_MAX - handed_ ? UINT64_MAX : handed_ + n);
}

uint64_t ConnBody::SizeHint() const {
  if (chunked_ || state_ == State::kFailed) return 0;
  return std::min(remaining_, most_ > handed_ ? most_ - handed_ : 0);
}

// Example: Content-Length 1 MiB and reads of 64 KiB: each call holds total = handed_ + 65536,
// never more than the length, so the lease grows by one read's worth each time.
bool ConnBody::Hold(uint64_t total) {
  // A small body of known length is read outside the budget: the slot cap bounds what such
  // bodies hold together, and a small request (a payment, a status) never queues behind a
  // flood of large ones.
  if (!chunked_ && handed_ + remaining_ <= kFreeBody) return true;
  uint64_t held = lease_ ? lease_->bytes() : 0;
  if (total <= held) return true;
  // Bytes handed out plus the next step, never the announced length: a sender that stalls
  // holds one step at most.
  uint64_t bound = chunked_ ? most_ : std::min(most_, handed_ + remaining_);
  uint64_t want = std::max(total, std::min(bound, handed_ + kHoldAhead));
  auto deadline = io_.read_deadline();
  std::stop_token stop = stop_ ? *stop_ : std::stop_token();
  auto& budget = base::InputBudget::Http();
  // The lease wait is marked as the server's own, not the client's.
  io_.ServerWaitBegins();
  bool ok = lease_ ? lease_->Grow(static_cast<size_t>(want - held), deadline, std::move(stop))
                   : (lease_ = budget.Acquire(static_cast<size_t>(want), deadline,
                                              std::move(stop), source_))
                         .has_value();
  // Only a body holding room has any to give up: the others' reads need no looking.
  if (ok && !chunked_) {
    lease_->Paced(this);
    io_.set_give_way(this, LateBody::kRecheck);
  }
  io_.ServerWaitEnds();
  // Fail then reports the failure as an i/o timeout.
  if (!ok) budget_timed_out_ = true;
  return ok;
}

ssize_t ConnBody::ReadData(char* buf, size_t n) {
  // Clamping to kHoldAhead bounds how much one read can grow the lease.
  n = static_cast<size_t>(std::min<uint64_t>({n, remaining_, kHoldAhead}));
  // Nothing is held for a sender until its bytes are there to be read.
  if (!io_.WaitReadable(io_.read_deadline())) return -1;
  if (!Hold(handed_ + n)) return -1;
  ssize_t got = io_.Read(buf, n);
  if (got > 0) {
    remaining_ -= static_cast<uint64_t>(got);
    handed_ += static_cast<uint64_t>(got);
  }
  return got;
}

base::Result<size_t> ConnBody::Read(char* buf, size_t n) {
  if (chunked_) return ReadChunked(buf, n);
  if (state_ == State::kFailed) return base::Fail(error_);
  if (remaining_ == 0 || n == 0) return 0;
  ssize_t got = ReadData(buf, n);
  if (got <= 0) return base::Fail(Fail(got == 0 ? "unexpected EOF" : "read error"));
  return static_cast<size_t>(got);
}

base::Result<std::string> ConnBody::ReadLine() {
  std::string line;
  for (;;) {
    char c;
    // Reads one byte at a time; the line must end before kMaxChunkLine bytes, and trailing CR,
    // spaces and tabs are stripped, so a bare LF ends a line here.
    ssize_t got = io_.Read(&c, 1);
    if (got <= 0) return base::Fail(Fail(got == 0 ? "unexpected EOF" : "read error"));
    if (c == '\n') break;
    line.push_back(c);
    if (line.size() >= kMaxChunkLine) return base::Fail(Fail("header line too long"));
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.pop_back();
  }
  return line;
}

base::Result<size_t> ConnBody::ReadChunked(char* buf, size_t n) {
  for (;;) {
    switch (state_) {
      case State::kFailed:
        return base::Fail(error_);
      case State::kDone:
        return 0;
      case State::kSize: {
        auto line = ReadLine();
        if (!line) return base::Fail(line.error());
        std::string_view size = *line;
        // Chunk extensions after ';' are dropped: "1a;x=y" is a chunk of 26 bytes.
        size = size.substr(0, size.find(';'));
        size = TrimBlanks(size);
        // At most 16 hex digits keeps the size within uint64.
        if (size.empty() || size.size() > 16) return base::Fail(Fail("invalid byte in chunk length"));
        uint64_t v = 0;
        for (char c : size) {
          int d = (c >= '0' && c <= '9')   ? c - '0'
                  : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                           : -1;
          if (d < 0) return base::Fail(Fail("invalid byte in chunk length"));
          v = v * 16 + static_cast<uint64_t>(d);
        }
        remaining_ = v;
        state_ = v == 0 ? State::kTrailer : State::kData;
        break;
      }
      case State::kData: {
        if (n == 0) return 0;
        ssize_t got = ReadData(buf, n);
        if (got <= 0) return base::Fail(Fail(got == 0 ? "unexpected EOF" : "read error"));
        // One call returns at most the rest of the current chunk; the CRLF after it is checked on
        // the next call.
        if (remaining_ == 0) state_ = State::kDataEnd;
        return static_cast<size_t>(got);
      }
      case State::kDataEnd: {
        char crlf[2];
        for (char& c : crlf) {
          ssize_t got = io_.Read(&c, 1);
          if (got <= 0) return base::Fail(Fail(got == 0 ? "unexpected EOF" : "read error"));
        }
        if (crlf[0] != '\r' || crlf[1] != '\n') return base::Fail(Fail("malformed chunked encoding"));
        state_ = State::kSize;
        break;
      }
      case State::kTrailer: {
        auto line = ReadLine();
        if (!line) return base::Fail(line.error());
        // Trailer lines are read and discarded until the blank line that ends the body.
        trailer_bytes_ += line->size() + 2;
        if (trailer_bytes_ > kMaxTrailer) return base::Fail(Fail("trailer too large"));
        if (line->empty()) state_ = State::kDone;
        break;
      }
    }
  }
}

}  // namespace zelk::httpx
