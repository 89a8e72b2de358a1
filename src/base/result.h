// Error values and Result<T>: every operation that can fail returns one; nothing is thrown
// across a package boundary.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace zelk::base {

// Codes for the few errors that callers compare by identity. A code survives wrapping.
enum class ErrorCode {
  kNone = 0,
  kBlockKnown,
  kParentUnknown,
  kInvalidProofOfWork,
  kNotFound,
  kEof,
  kUnexpectedEof,  // input ended inside a value
  kBodyTooLarge,
  kTimeout,
  kClosed,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorCode code = ErrorCode::kNone)
      : message_(std::move(message)), code_(code) {}

  const std::string& message() const { return message_; }
  ErrorCode code() const { return code_; }
  bool Is(ErrorCode code) const { return code_ != ErrorCode::kNone && code_ == code; }

  // "prefix: cause", keeping the cause's code.
  Error Wrap(std::string_view prefix) const {
    std::string m(prefix);
    m += ": ";
    m += message_;
    return Error(std::move(m), code_);
  }

 private:
  std::string message_;
  ErrorCode code_ = ErrorCode::kNone;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, ErrorCode code = ErrorCode::kNone) {
  return std::unexpected<Error>(Error(std::move(message), code));
}
inline std::unexpected<Error> Fail(const Error& error) { return std::unexpected<Error>(error); }
inline std::unexpected<Error> Wrap(std::string_view prefix, const Error& cause) {
  return std::unexpected<Error>(cause.Wrap(prefix));
}

}  // namespace zelk::base
