// The registration check of a webhook URL. The text is read as Go's net/url.Parse reads it,
// not as the HTTP client that sends the webhook would: the client is more lenient in places
// (a backslash before "@") and stricter in others (a port above 65535).
#include <string_view>

#include "base/text.h"
#include "merchant/webhook.h"

namespace zelk::merchant {

namespace {

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ASCII a host may hold unescaped: letters, digits, the unreserved marks, the sub-delimiters,
// and ":" "[" "]" for ports and IPv6 literals; "<" ">" and the double quote are let through
// too, as Go does, since they could not be written escaped either.
bool hostCharAllowed(unsigned char c) {
  return isAlnum(c) || std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) !=
                           std::string_view::npos;
}

enum class Part { kHost, kZone, kOther };

// Every "%" starts two hexadecimal digits. In a host an escape may only stand for a byte above
// 0x7f (or be "%25"), in an IPv6 zone only for a byte a host could hold as it is (or a
// space); and a host or zone may not hold other ASCII punctuation, white space included.
bool validEscapes(std::string_view s, Part part) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c != '%') {
      if (part != Part::kOther && c < 0x80 && !hostCharAllowed(c)) return false;
      ++i;
      continue;
    }
    if (i + 2 >= s.size()) return false;
    const int hi = hexValue(static_cast<unsigned char>(s[i + 1]));
    const int lo = hexValue(static_cast<unsigned char>(s[i + 2]));
    if (hi < 0 || lo < 0) return false;
    const bool percent = hi == 2 && lo == 5;
    if (part == Part::kHost && hi < 8 && !percent) return false;
    if (part == Part::kZone && !percent) {
      const int v = hi << 4 | lo;
      if (v != ' ' && (v >= 0x80 || !hostCharAllowed(static_cast<unsigned char>(v)))) return false;
    }
    i += 3;
  }
  return true;
}

// Empty, or ":" and decimal digits. The number is not range-checked.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// host[:port], with an IPv6 literal in brackets that may carry a "%25" zone.
bool validHost(std::string_view host) {
  if (host.starts_with('[')) {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    if (!validOptionalPort(host.substr(close + 1))) return false;
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      return validEscapes(host.substr(0, zone), Part::kHost) &&
             validEscapes(host.substr(zone, close - zone), Part::kZone) &&
             validEscapes(host.substr(close), Part::kHost);
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return false;
  }
  return validEscapes(host, Part::kHost);
}

// The characters of userinfo as written; a byte above 0x7f is never one of them.
bool validUserinfo(std::string_view userinfo) {
  for (char ch : userinfo) {
    const auto c = static_cast<unsigned char>(ch);
    if (isAlnum(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(ch) == std::string_view::npos) return false;
  }
  return validEscapes(userinfo, Part::kOther);
}

// The user information ends at the last "@"; the host is judged before it.
bool validAuthority(std::string_view authority, std::string_view& host) {
  const size_t at = authority.rfind('@');
  host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (!validHost(host)) return false;
  return at == std::string_view::npos || validUserinfo(authority.substr(0, at));
}

struct ParsedURL {
  std::string scheme;  // lower case
  std::string_view host;
};

// A scheme is a letter followed by letters, digits, "+", "-" or "."; then ":". Anything else
// means the text has no scheme, except a leading ":", which is an error.
bool splitScheme(std::string_view raw, std::string_view& scheme, std::string_view& rest) {
  scheme = {};
  rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return true;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;
      scheme = raw.substr(0, i);
      rest = raw.substr(i + 1);
    }
    return true;
  }
  return true;
}

// False when the text does not parse as a URL (a URL reference, so relative forms parse).
bool parseURL(std::string_view raw, ParsedURL& out) {
  std::string_view fragment;
  bool has_fragment = false;
  if (const size_t hash = raw.find('#'); hash != std::string_view::npos) {
    fragment = raw.substr(hash + 1);
    raw = raw.substr(0, hash);
    has_fragment = true;
  }
  // Control bytes are refused before the fragment, not inside it.
  for (char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return false;
  }
  std::string_view scheme, rest;
  if (!splitScheme(raw, scheme, rest)) return false;
  out.scheme = base::ToLower(scheme);
  rest = rest.substr(0, rest.find('?'));  // the query is never checked
  if (!rest.starts_with('/')) {
    if (!out.scheme.empty()) return true;  // opaque: "scheme:rest", no host
    // A relative path whose first segment holds a colon would be mistaken for a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return false;
  }
  if ((!out.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    const size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (!validAuthority(authority, out.host)) return false;
  }
  if (!validEscapes(rest, Part::kOther)) return false;
  return !has_fragment || validEscapes(fragment, Part::kOther);
}

}  // namespace

base::Status validateWebhookURL(std::string_view url) {
  if (base::TrimSpace(url).empty()) return {};
  ParsedURL parsed;
  if (!parseURL(url, parsed) || parsed.host.empty()) {
    return base::Fail("merchant: invalid webhook URL");
  }
  if (parsed.scheme != "http" && parsed.scheme != "https") {
    return base::Fail("merchant: webhook URL must be http or https");
  }
  return {};
}

}  // namespace zelk::merchant
