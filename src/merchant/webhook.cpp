#include "merchant/webhook.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "base/hex.h"
#include "base/json_writer.h"

namespace zelk::merchant {

namespace {

constexpr long kTotalTimeoutMs = 10'000;
constexpr long kConnectTimeoutMs = 5'000;
constexpr long kMaxRedirects = 10;

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct CurlListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "IP:port" or "[IPv6]:port" of a socket address curl is about to connect; empty when it is
// neither family.
std::string dialAddress(const curl_sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (sa->family == AF_INET && sa->addrlen >= sizeof(sockaddr_in)) {
    sockaddr_in in;
    std::memcpy(&in, &sa->addr, sizeof in);
    if (!inet_ntop(AF_INET, &in.sin_addr, ip, sizeof ip)) return "";
    return std::string(ip) + ":" + std::to_string(ntohs(in.sin_port));
  }
  if (sa->family == AF_INET6 && sa->addrlen >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6;
    std::memcpy(&in6, &sa->addr, sizeof in6);
    if (!inet_ntop(AF_INET6, &in6.sin6_addr, ip, sizeof ip)) return "";
    return "[" + std::string(ip) + "]:" + std::to_string(ntohs(in6.sin6_port));
  }
  return "";
}

// Every connection curl makes, redirected ones included, is opened here, after the name has
// been resolved: a refused address fails only that attempt.
curl_socket_t openGuarded(void* clientp, curlsocktype purpose, curl_sockaddr* sa) {
  const auto* guard = static_cast<const DialGuard*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  const std::string address = dialAddress(sa);
  if (address.empty() || !(*guard)(address)) return CURL_SOCKET_BAD;
  return ::socket(sa->family, sa->socktype | SOCK_CLOEXEC, sa->protocol);
}

// The reply body is never read: once a final reply arrives the transfer is ended. Bodies of
// redirects are passed over so that the redirect can be followed.
size_t dropBody(char*, size_t size, size_t nmemb, void* userdata) {
  long code = 0;
  curl_easy_getinfo(static_cast<CURL*>(userdata), CURLINFO_RESPONSE_CODE, &code);
  if (code >= 300 && code < 400) return size * nmemb;
  return 0;
}

// A fresh handle, so no connection is shared with another webhook. No proxy whatever the
// environment says; https verified against the system's roots; redirects followed as HTTP
// clients usually do (at most 10; 301, 302, 303 turn the POST into a GET without body, 307
// and 308 repeat it).
CurlHandle ssrfSafeClient(const DialGuard* guard) {
  globalInit();
  CurlHandle h(curl_easy_init());
  if (!h) return h;
  CURL* c = h.get();
  bool ok = curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_PROXY, "") == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kTotalTimeoutMs) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openGuarded) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, guard) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, dropBody) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEDATA, c) == CURLE_OK;
  // Without every safeguard in place nothing is sent.
  if (!ok) h.reset();
  return h;
}

}  // namespace

std::string WebhookBody(const Invoice& inv) {
  base::JsonWriter w(base::JsonStyle::kReply);
  w.BeginObject();
  w.Key("invoice").BeginObject();
  w.Key("amount").Uint(inv.Amount);
  w.Key("id").String(inv.ID);
  w.Key("orderRef").String(inv.OrderRef);
  w.Key("paidAt").Int(inv.PaidAt);
  w.Key("payerAddress").String(inv.PayerAddress);
  w.Key("txid").String(inv.TxID);
  w.EndObject();
  w.Key("type").String("invoice.paid");
  w.EndObject();
  return w.Take();
}

std::string WebhookSignature(std::string_view secret, std::string_view body) {
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A key pointer of null with length 0 is refused by OpenSSL; an empty secret is never used
  // here, but give it a valid pointer all the same.
  static const char kEmpty = 0;
  const char* key = secret.empty() ? &kEmpty : secret.data();
  if (!HMAC(EVP_sha256(), key, static_cast<int>(secret.size()),
            reinterpret_cast<const uint8_t*>(body.data()), body.size(), mac, &len)) {
    return "";
  }
  return "sha256=" + base::HexEncode(base::ByteView(mac, len));
}

void sendWebhook(const std::string& url, const std::string& body, const std::string& signature,
                 const DialGuard& guard) {
  CurlHandle h = ssrfSafeClient(&guard);
  if (!h) return;
  CURL* c = h.get();
  curl_slist* raw = curl_slist_append(nullptr, "Content-Type: application/json");
  CurlList headers(raw);
  // curl would otherwise wait for a "100 Continue" before sending a large body.
  if (raw) raw = curl_slist_append(raw, "Expect:");
  if (raw && !signature.empty()) {
    raw = curl_slist_append(raw, ("X-Zelk-Signature: " + signature).c_str());
  }
  if (!raw) return;
  if (curl_easy_setopt(c, CURLOPT_URL, url.c_str()) != CURLE_OK ||
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) != CURLE_OK ||
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) !=
          CURLE_OK ||
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data()) != CURLE_OK) {
    return;
  }
  // Refused connections, blocked addresses, time-outs, TLS failures and reply statuses are
  // all dropped: the payment stands whatever the merchant's server does.
  (void)curl_easy_perform(c);
}

}  // namespace zelk::merchant
