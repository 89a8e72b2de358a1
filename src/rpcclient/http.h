// One HTTP exchange over libcurl: a fresh easy handle per call, no proxy from the environment,
// an overall deadline, redirects followed over http and https only.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelk::rpcclient {

// Largest reply body read; a larger one fails the request instead of exhausting memory.
inline constexpr size_t kMaxReplyBytes = 64 << 20;

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::string body;                  // sent with POST
  std::vector<std::string> headers;  // "Name: value" lines
  std::chrono::milliseconds timeout{0};
  size_t max_reply_bytes = kMaxReplyBytes;
};

struct HttpReply {
  long status = 0;
  std::string body;
};

// Sends the request and reads the whole reply. A transport failure (refused connection,
// time-out, malformed URL) reads "Get \"URL\": reason", like Go's url.Error, with any password
// in the URL shown as "***".
base::Result<HttpReply> Perform(const HttpRequest& request);

// Takes a reply body piece by piece as it arrives; a failure stops the transfer.
using BodyConsumer = std::function<base::Status(std::string_view piece)>;

// As Perform, but the body of a reply below status 400 goes to consume as it arrives and is
// never held (the reply's body stays empty); max_reply_bytes still bounds it. A refusal (400
// and above) is read whole, as Perform reads it. A failure of consume is returned as it is.
base::Result<HttpReply> PerformStreamed(const HttpRequest& request, const BodyConsumer& consume);

// Keys in sorted order, "key=value" with form-style percent-encoding, joined by "&".
std::string EncodeQuery(const std::map<std::string, std::string>& query);

// The URL with the password of its user information replaced by "***".
std::string RedactURL(const std::string& url);

}  // namespace zelk::rpcclient
