// The reply a handler builds, and the plain replies every server shares: errors in plain
// text, the not-found reply and redirects.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "httpx/headers.h"
#include "httpx/request.h"
#include "httpx/streamed_body.h"

namespace zelk::httpx {

// Collects a handler's reply. Headers changed after the status was sent are not sent, as on
// the wire; the body is gathered and sent when the handler returns.
class ResponseWriter {
 public:
  Headers& header() { return header_; }
  // The first call fixes the status (100 to 999; anything else counts as 500) and the headers.
  void WriteHeader(int status);
  // Appends to the body, sending status 200 first when no status was sent yet.
  void Write(std::string_view data);

  bool wrote_header() const { return status_ != 0; }
  // The status sent, 0 before any.
  int status() const { return status_; }
  // The headers as they were when the status was sent (the current ones before that).
  const Headers& sent_header() const { return wrote_header() ? sent_ : header_; }
  const std::string& body() const { return shared_ ? *shared_ : body_; }
  // Hands the body over (to the transport), so a large reply is held once.
  std::string TakeBody() { return std::move(body_); }
  // Makes the body these shared bytes (after anything written before), for a large reply many
  // clients get alike: it is written from them, not copied.
  void WriteShared(std::shared_ptr<const std::string> body);
  const std::shared_ptr<const std::string>& shared_body() const { return shared_; }
  // Makes the body one written in pieces as the client takes them (nothing written before),
  // for a reply too large to build whole.
  void WriteStreamed(std::shared_ptr<StreamedBody> body);
  const std::shared_ptr<StreamedBody>& streamed_body() const { return streamed_; }
  // No reply at all: the connection is closed (there was no room to build it).
  void Abandon() { abandoned_ = true; }
  bool abandoned() const { return abandoned_; }

 private:
  Headers header_;
  Headers sent_;
  int status_ = 0;
  std::string body_;
  std::shared_ptr<const std::string> shared_;
  std::shared_ptr<StreamedBody> streamed_;
  bool abandoned_ = false;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The reason phrase of a status code ("Not Found"), "" for an unknown one.
std::string_view StatusText(int status);

// A plain-text reply: text and a newline, "text/plain; charset=utf-8", "nosniff".
void Error(ResponseWriter& w, std::string_view text, int status);
// 404 with "404 page not found".
void NotFound(ResponseWriter& w);
// A redirect to url with the given status. A relative url is resolved against the request's
// path and cleaned; a GET also gets a short HTML body that links to the target.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status);

}  // namespace zelk::httpx
