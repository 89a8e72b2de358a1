/*
 * Runs one HTTP GET or POST per call on a fresh libcurl easy handle. PerformStreamed sets the
 * handle's options and points the write callback Collect at a Sink, which caps the bytes received
 * and either hands each body piece of a reply below 400 to the consumer or holds it. After the
 * transfer the Sink's refusal and overflow are checked ahead of libcurl's result, and transport
 * failures are worded like Go's url.Error with the URL's password redacted.
 */
#include "rpcclient/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/quote.h"

namespace zelk::rpcclient {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Sink {
  CURL* handle;
  size_t limit;
  const BodyConsumer* consume = nullptr;  // set: a reply below 400 goes there, not to body
  std::string body;
  size_t received = 0;
  bool overflow = false;
  std::optional<base::Error> refused;  // the consumer's failure
};

size_t Collect(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  // received never passes limit, so this cannot wrap: with limit 100 and 90 received, a 20-byte
  // piece overflows.
  if (n > sink->limit - sink->received) {
    sink->overflow = true;
    return 0;  // aborts the transfer
  }
  sink->received += n;
  if (sink->consume != nullptr) {
    long status = 0;
    // With a consumer, a reply of 400 or above falls through and is held as Perform holds it.
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 400) {
      if (base::Status st = (*sink->consume)(std::string_view(data, n)); !st) {
        sink->refused = st.error();
        return 0;
      }
      return n;
    }
  }
  // A streamed request's limit may pass what is ever held; a refusal is held whole.
  if (n > kMaxReplyBytes - std::min(kMaxReplyBytes, sink->body.size())) {
    sink->overflow = true;
    // So the failure message names the hold cap, not a larger streamed limit.
    sink->limit = kMaxReplyBytes;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

// "Get", "Post": the operation word of Go's url.Error.
std::string OpWord(const std::string& method) {
  std::string op;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    op += i == 0 ? c : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return op;
}

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// A space becomes '+' and any other reserved byte %XX in upper-case hex, so "a b/c" gives
// "a+b%2Fc".
void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

}  // namespace

// std::map yields keys in order, so {b:"1", a:"x y"} encodes as "a=x+y&b=1".
std::string EncodeQuery(const std::map<std::string, std::string>& query) {
  std::string out;
  for (const auto& [key, value] : query) {
    if (!out.empty()) out += '&';
    AppendEscaped(out, key);
    out += '=';
    AppendEscaped(out, value);
  }
  return out;
}

std::string RedactURL(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  size_t at = url.rfind('@', end - 1);
  if (at == std::string::npos || at < start) return url;
  size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

// The nullptr makes an empty BodyConsumer, which leaves the Sink without a consumer, so every body
// is held.
base::Result<HttpReply> Perform(const HttpRequest& request) { return PerformStreamed(request, nullptr); }

base::Result<HttpReply> PerformStreamed(const HttpRequest& request, const BodyConsumer& consume) {
  GlobalInit();
  auto fail = [&](std::string_view reason) {
    return base::Fail(fmt::format("{} {}: {}", OpWord(request.method), base::GoQuote(RedactURL(request.url)), reason));
  };
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return fail("cannot create an HTTP handle");
  std::vector<std::string> lines = request.headers;
  // Large bodies would otherwise wait for a "100 Continue" the server may never send.
  if (request.method == "POST") lines.push_back("Expect:");
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const std::string& line : lines) {
    curl_slist* appended = curl_slist_append(headers.get(), line.c_str());
    if (!appended) return fail("out of memory");
    // The append returns the same head; releasing first stops reset from freeing the list it takes
    // back, and after a failed append the list built so far is still owned and freed.
    headers.release();
    headers.reset(appended);
  }
  // Zeroed so that an empty message can be told apart.
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  Sink sink{h, request.max_reply_bytes, consume ? &consume : nullptr};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl does not copy this body, so request.body must stay unchanged through
    // curl_easy_perform; the explicit size lets NUL bytes be sent.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  CURLcode code = curl_easy_perform(h);
  // A Collect abort surfaces as a libcurl write error, so these checks come first to give the real
  // reason; the consumer's error is returned without the URL.
  if (sink.refused) return base::Fail(*sink.refused);
  if (sink.overflow) return fail(fmt::format("reply body larger than {} bytes", sink.limit));
  if (code != CURLE_OK) return fail(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code));
  HttpReply reply;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(sink.body);
  return reply;
}

}  // namespace zelk::rpcclient
