/*
 * Percent-decodes path and query text, splits a raw query into ordered key/value pairs, cleans
 * paths lexically, splits a request target into its raw path and raw query, and escapes text for
 * HTML. PathUnescape and QueryUnescape share one decoder that differs only in whether '+' reads as
 * a space. SplitTarget runs the path decoder only to refuse bad escapes and keeps the path
 * escaped, so decoding is left to its caller.
 */
#include "httpx/url.h"

#include <algorithm>

namespace zelk::httpx {

namespace {

// Value of one hexadecimal digit in either case; -1 for any other character lets Unescape refuse
// the escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: "ab%4" and "ab%" are refused, while "a%41", whose digits
      // end the text, decodes.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Example: "%2f" gives 2*16+15 = 47, a '/', which is now plain data; any byte value, NUL
      // included, can come out.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
std::optional<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

std::string QueryValues::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return "";
}

bool QueryValues::Has(std::string_view key) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == key; });
}

std::vector<std::string> QueryValues::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

QueryValues ParseQuery(std::string_view raw) {
  QueryValues out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // A pair holding ';' is dropped whole rather than split, so "a=1;b=2" adds nothing.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    // "flag" has no '=' and gives key "flag" with value ""; "a==b" splits at the first '=' into
    // key "a" and value "=b".
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto k = QueryUnescape(key);
    auto v = QueryUnescape(value);
    // Only the pair with a bad escape is skipped; the pairs around it are still added.
    if (!k || !v) continue;
    out.Add(std::move(*k), std::move(*v));
  }
  return out;
}

// Example: "/a/b/../c/./d/" gives "/a/c/d": "." is skipped, ".." pops back to the previous '/' and
// drops it, and a ".." at the root (out is just "/") is ignored, so the result never climbs above
// "/".
std::string CleanRootedPath(std::string_view p) {
  // Lexical processing as Go's path.Clean does it for a path that begins with "/".
  std::string out = "/";
  size_t r = 0;
  const size_t n = p.size();
  const size_t dotdot = 1;  // out never backs up past the root
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > 1 && out.back() == '/') out.pop_back();
      }
    } else {
      if (out.size() != 1) out.push_back('/');
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  return out;
}

// Example: "a/b/" is rooted to "/a/b/", cleaned to "/a/b", and gets its slash back as "/a/b/";
// "/../" cleans to "/", which gets no second slash.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = CleanRootedPath(rooted);
  if (rooted.back() == '/' && np != "/") np.push_back('/');
  return np;
}

std::optional<Target> SplitTarget(std::string_view target) {
  for (unsigned char c : target) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  // Drop a fragment; it has no meaning to a server.
  target = target.substr(0, target.find('#'));
  std::string_view rest = target;
  if (rest.empty()) return std::nullopt;
  if (rest[0] != '/') {
    // Absolute form: scheme "://" authority, then the path.
    size_t i = 0;
    while (i < rest.size() && IsSchemeChar(rest[i], i == 0)) ++i;
    if (i == 0 || rest.substr(i, 3) != "://") return std::nullopt;
    rest = rest.substr(i + 3);
    size_t end = rest.find_first_of("/?");
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  Target t;
  size_t q = rest.find('?');
  t.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) t.raw_query = std::string(rest.substr(q + 1));
  // The decoded text is thrown away: the path stays escaped and only a bad escape refuses the
  // target.
  if (!PathUnescape(t.path)) return std::nullopt;
  return t;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace zelk::httpx
