// The request a handler sees: method, raw target and path, decoded query and path values,
// header fields and a body read in pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "httpx/headers.h"
#include "httpx/url.h"

namespace zelk::httpx {

// The text of the error a body limit gives once more than the limit would have been read.
inline constexpr std::string_view kBodyTooLarge = "http: request body too large";

// A request body. Read returns 0 at its end.
class Body {
 public:
  virtual ~Body() = default;
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // Called when a limit wrapped around this body refused further bytes; the server then
  // closes the connection after the reply.
  virtual void TooLarge() {}
  // From now on at most n more bytes will be asked of this body. A body that holds what it
  // hands out against the process's input budget holds no more than that.
  virtual void WillReadAtMost(uint64_t n) { (void)n; }
  // How many more bytes the body says it holds (at most what will be asked of it), 0 when
  // it does not say.
  virtual uint64_t SizeHint() const { return 0; }
};

// A body held in memory.
class StringBody : public Body {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t off_ = 0;
};

class Request {
 public:
  // target is the request line's target, kept as sent; a null body reads as empty.
  Request(std::string method, std::string target, Headers headers = {},
          std::unique_ptr<Body> body = nullptr);

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  // The target's path, still escaped ("/orderbook/zelk%2Fusdt").
  const std::string& path() const { return path_; }
  // The path percent-decoded; the path itself when it holds a bad escape.
  std::string DecodedPath() const;
  const std::string& raw_query() const { return raw_query_; }
  const QueryValues& query() const { return query_; }
  // The first decoded value of a query parameter, "" when absent.
  std::string Query(std::string_view key) const { return query_.Get(key); }
  bool HasQuery(std::string_view key) const { return query_.Has(key); }

  const Headers& headers() const { return headers_; }
  std::string Header(std::string_view name) const { return headers_.Get(name); }

  // The value a router pattern's wildcard matched, percent-decoded; "" when there is none.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);

  const std::string& remote_addr() const { return remote_addr_; }
  void set_remote_addr(std::string addr) { remote_addr_ = std::move(addr); }

  // Reads the next bytes of the body; 0 at its end.
  base::Result<size_t> Read(char* buf, size_t n);
  // Appends the rest of the body to out. On an error out keeps what was read before it.
  base::Status ReadAll(std::string& out);
  // From now on the body fails with kBodyTooLarge once more than max_bytes would be read.
  void LimitBody(uint64_t max_bytes);

 private:
  std::string method_;
  std::string target_;
  std::string path_;
  std::string raw_query_;
  QueryValues query_;
  Headers headers_;
  std::vector<std::pair<std::string, std::string>> path_values_;
  std::string remote_addr_;
  std::unique_ptr<Body> body_;
};

}  // namespace zelk::httpx
