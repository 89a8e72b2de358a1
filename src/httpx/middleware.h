// Handler wrappers: a request-body limit and the bearer-token gate.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "httpx/response.h"

namespace zelk::httpx {

// Limits the body of every request to max_bytes before calling next: reading beyond fails
// with "http: request body too large" and the connection closes after the reply.
Handler MaxBytes(uint64_t max_bytes, Handler next);

// With an empty token, next itself. Otherwise a request passes when its decoded path is in
// exempt or its first "Authorization" value equals "Bearer " and the token (compared in
// constant time); any other gets 401, "WWW-Authenticate: Bearer" and the plain-text body
// {"error":"unauthorized"} and a newline.
Handler BearerAuth(const std::string& token, std::set<std::string, std::less<>> exempt,
                   Handler next);

}  // namespace zelk::httpx
