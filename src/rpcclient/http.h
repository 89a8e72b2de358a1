// One HTTP exchange over libcurl: a fresh easy handle per call, no proxy from the environment,
// an overall deadline, redirects followed over http and https only.
#pragma once

#include <chrono>
#include <map>
#include <string>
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

// Keys in sorted order, "key=value" with form-style percent-encoding, joined by "&".
std::string EncodeQuery(const std::map<std::string, std::string>& query);

// The URL with the password of its user information replaced by "***".
std::string RedactURL(const std::string& url);

}  // namespace zelk::rpcclient
