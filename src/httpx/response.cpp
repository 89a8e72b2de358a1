/*
 * Builds a handler's reply as a status, a snapshot of the headers taken when the status is fixed,
 * and a body held as appended bytes, shared bytes or a streamed body. Write turns a shared body
 * into a private copy before appending, and mixing a streamed body with any other form marks the
 * reply abandoned. Error, NotFound and Redirect build their plain replies from these same calls,
 * and Redirect resolves a relative target against the request's decoded path before writing it.
 */
#include "httpx/response.h"

#include <utility>

#include "httpx/url.h"

namespace zelk::httpx {

void ResponseWriter::WriteHeader(int status) {
  if (wrote_header()) return;
  // Example: 42 and 1000 both become 500, while 204 stays 204.
  status_ = (status >= 100 && status <= 999) ? status : 500;
  // The snapshot keeps later header changes out of sent_header.
  sent_ = header_;
}

void ResponseWriter::Write(std::string_view data) {
  if (!wrote_header()) WriteHeader(200);
  // Bytes after a streamed body have nowhere to go, so the whole reply is given up.
  if (streamed_) return Abandon();
  // The shared bytes are copied into body_ and the pointer dropped, so new data follows them and
  // the shared string itself is never changed.
  if (shared_) body_ = *std::exchange(shared_, nullptr);
  body_.append(data);
}

void ResponseWriter::WriteShared(std::shared_ptr<const std::string> body) {
  // With bytes already present the shared body is appended as a copy rather than replacing them.
  if (!body_.empty() || shared_) return Write(*body);
  if (!wrote_header()) WriteHeader(200);
  shared_ = std::move(body);
}

void ResponseWriter::WriteStreamed(std::shared_ptr<StreamedBody> body) {
  if (!wrote_header()) WriteHeader(200);
  if (!body_.empty() || shared_ || streamed_) return Abandon();  // no framing for both
  streamed_ = std::move(body);
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

void Error(ResponseWriter& w, std::string_view text, int status) {
  // A Content-Length left from the handler could disagree with the text written here, so it is
  // removed.
  w.header().Del("Content-Length");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

void NotFound(ResponseWriter& w) { Error(w, "404 page not found", 404); }

namespace {

// True when the url names a scheme or a host of its own, so it is not resolved against the
// request's path.
bool HasSchemeOrHost(std::string_view url) {
  // A leading "//" names a host. Otherwise a letter followed by letters, digits, '+', '-' or '.'
  // up to a ':' is a scheme: "http:x" counts, "1a:b" and "a/b:c" do not.
  if (url.starts_with("//")) return true;
  size_t i = 0;
  while (i < url.size()) {
    char c = url[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (alpha || (i > 0 && other)) {
      ++i;
      continue;
    }
    return c == ':' && i > 0;
  }
  return false;
}

std::string HexEscapeNonAscii(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    // Bytes of 0x80 and above become lowercase %XX one byte at a time, so UTF-8 "é" gives
    // "%c3%a9".
    if (c >= 0x80) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

void Redirect(ResponseWriter& w, const Request& r, std::string_view url_in, int status) {
  std::string url(url_in);
  if (!HasSchemeOrHost(url)) {
    std::string old = r.DecodedPath();
    if (old.empty()) old = "/";
    // A relative url replaces the last segment of the current path: at "/a/b", "c" gives "/a/c".
    if (url.empty() || url[0] != '/') url = old.substr(0, old.rfind('/') + 1) + url;
    std::string query;
    // The query is cut off so that cleaning never treats its '/' or '.' as part of the path.
    if (size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    bool trailing = !url.empty() && url.back() == '/';
    url = CleanRootedPath(url);
    // A trailing slash that cleaning removed is put back.
    if (trailing && url.back() != '/') url.push_back('/');
    url += query;
  }
  // Only a reply whose Content-Type the handler left unset gets the HTML type and the link body.
  bool had_type = w.header().Has("Content-Type");
  w.header().Set("Location", HexEscapeNonAscii(url));
  if (!had_type && (r.method() == "GET" || r.method() == "HEAD")) {
    w.header().Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  // HEAD gets the type but no body; the link text is the status's reason phrase.
  if (!had_type && r.method() == "GET") {
    w.Write("<a href=\"" + HtmlEscape(url) + "\">" + std::string(StatusText(status)) +
            "</a>.\n\n\n");
  }
}

}  // namespace zelk::httpx
