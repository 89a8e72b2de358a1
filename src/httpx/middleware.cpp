/*
 * Wrappers that return a Handler capturing next by move, doing their work before passing the
 * request on.
 */
#include "httpx/middleware.h"

#include <openssl/crypto.h>

#include <utility>

namespace zelk::httpx {

Handler MaxBytes(uint64_t max_bytes, Handler next) {
  return [max_bytes, next = std::move(next)](ResponseWriter& w, Request& r) {
    r.LimitBody(max_bytes);
    next(w, r);
  };
}

Handler BearerAuth(const std::string& token, std::set<std::string, std::less<>> exempt,
                   Handler next) {
  // An empty token turns the gate off entirely.
  if (token.empty()) return next;
  return [want = "Bearer " + token, exempt = std::move(exempt), next = std::move(next)](
             ResponseWriter& w, Request& r) {
    // Exemptions match the decoded path exactly.
    if (exempt.contains(r.DecodedPath())) {
      next(w, r);
      return;
    }
    const std::string got = r.Header("Authorization");
    // Lengths are compared plainly; contents go through CRYPTO_memcmp, whose time does not depend
    // on where the bytes differ.
    if (got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), got.size()) == 0) {
      next(w, r);
      return;
    }
    w.header().Set("WWW-Authenticate", "Bearer");
    Error(w, R"({"error":"unauthorized"})", 401);
  };
}

}  // namespace zelk::httpx
