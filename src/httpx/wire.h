// The request head as received and the framing of the request body. Used by the server only.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/input_budget.h"
#include "base/result.h"
#include "httpx/conn_io.h"
#include "httpx/headers.h"
#include "httpx/request.h"

namespace zelk::httpx {

struct RequestHead {
  std::string method;
  std::string target;
  std::string version;
  Headers headers;  // values as sent, surrounding blanks trimmed
};

// Parses a request line and header block that end with an empty line. nullopt when a line is
// malformed: not "METHOD SP target SP HTTP/1.x", a field without a token name and a colon, a
// folded line, a control character in a value, or a line not ended by CRLF.
std::optional<RequestHead> ParseHead(std::string_view raw);

struct Framing {
  bool chunked = false;
  uint64_t length = 0;  // when not chunked
  int error = 0;        // a status to refuse the request with, 0 when the framing is sound
};

// "Transfer-Encoding: chunked" (HTTP/1.1 only, and then the only coding allowed) wins over
// "Content-Length"; several differing lengths or a length that is not a plain decimal number
// are refused; without either the body is empty.
Framing BodyFraming(const RequestHead& head);

// The request body read straight off the connection. What it hands out, and its next read
// once bytes for it have arrived, is held against the HTTP share of the input budget, under
// the client's source address, until the body is destroyed; a read that cannot get its share
// before the connection's read deadline (or a stop requested on `stop`) fails as a timed-out
// read. Its lease is paced by the body's own pace, and a body late by that pace gives way when
// others wait for room (late_body.h); late() then says so.
class ConnBody : public Body,
                 private base::InputBudget::PaceMeter,
                 private GiveWayCheck {
 public:
  ConnBody(ConnIo& io, const Framing& framing, const std::stop_token* stop = nullptr,
           std::string source = {});
  base::Result<size_t> Read(char* buf, size_t n) override;
  void TooLarge() override { too_large_ = true; }
  void WillReadAtMost(uint64_t n) override;
  uint64_t SizeHint() const override;

  // True once the whole body has been read, so the next request starts right after it.
  bool complete() const;
  bool too_large() const { return too_large_; }
  bool late() const;
  ~ConnBody();
  ConnBody(const ConnBody&) = delete;
  ConnBody& operator=(const ConnBody&) = delete;

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone, kFailed };

  base::Result<size_t> ReadChunked(char* buf, size_t n);
  base::Result<std::string> ReadLine();
  // Reads up to n bytes of data (n > 0) once the budget holds them.
  ssize_t ReadData(char* buf, size_t n);
  bool Hold(uint64_t total);
  base::Error Fail(std::string message);
  // Late by its own pace as of now (late_body.h).
  bool LateNow(ConnIo::Clock::time_point now) const noexcept;
  // For the budget, while this body waits for room in it.
  double BytesPerSecond() const noexcept override;
  bool InTime() const noexcept override;
  // While it reads: gives way when late and another reader waits for room.
  bool GivesWay(ConnIo::Clock::time_point now) override;

  ConnIo& io_;
  bool chunked_;
  uint64_t remaining_;
  State state_ = State::kSize;
  base::Error error_;
  size_t trailer_bytes_ = 0;
  bool too_large_ = false;
  uint64_t handed_ = 0;             // data bytes handed out
  uint64_t most_ = UINT64_MAX;      // most data bytes a reader will take in all
  const std::stop_token* stop_;
  std::string source_;
  std::optional<base::InputBudget::Lease> lease_;
  bool budget_timed_out_ = false;
  bool gave_way_ = false;
  ConnIo::Clock::time_point last_look_{};
};

}  // namespace zelk::httpx
