/*
 * Routes requests through a trie held as indices into nodes_: the root's children are keyed by
 * method, its empty_child holds patterns without one, and each deeper level is one path segment as
 * a literal, a single wildcard or a rest-of-path wildcard. Handle checks a pattern, walks or
 * creates its nodes through Child and records the pattern's index at the last node. Serve cleans
 * the path, matches depth first with literals before wildcards, then redirects, answers 404 or
 * 405, or stores wildcard values on the request and calls the handler.
 */
#include "httpx/router.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/quote.h"
#include "httpx/url.h"

namespace zelk::httpx {

namespace {

[[noreturn]] void BadPattern(std::string_view pattern, std::string_view why) {
  std::fprintf(stderr, "httpx: pattern %s: %.*s\n", base::GoQuote(pattern).c_str(),
               static_cast<int>(why.size()), why.data());
  std::abort();
}

// Letters, '_', bytes of 0x80 and above, and digits after the first character: "a1" passes, "1a"
// and "" do not.
bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
              (i > 0 && c >= '0' && c <= '9') || static_cast<unsigned char>(c) >= 0x80;
    if (!ok) return false;
  }
  return true;
}

// The first segment of a rooted path, decoded, and the rest; "/" alone is the segment "/".
std::pair<std::string, std::string_view> FirstSegment(std::string_view path) {
  // When only "/" remains the segment is "/", which a {$} literal matches and a single wildcard
  // refuses.
  if (path == "/") return {"/", ""};
  path.remove_prefix(1);
  size_t i = std::min(path.find('/'), path.size());
  std::string_view raw = path.substr(0, i);
  auto decoded = PathUnescape(raw);
  return {decoded ? std::move(*decoded) : std::string(raw), path.substr(i)};
}

}  // namespace

Router::Router() { AddNode(); }

// Nodes refer to one another by index, so growing nodes_ leaves stored numbers valid.
int Router::AddNode() {
  nodes_.emplace_back();
  return static_cast<int>(nodes_.size()) - 1;
}

int Router::Child(int node, const Segment& seg) {
  // Wildcard children are found by kind alone, so "{id}" and "{name}" in the same place share one
  // node; literals are found by their text.
  int existing = seg.multi  ? nodes_[node].multi_child
                 : seg.wild ? nodes_[node].empty_child
                            : -1;
  if (!seg.wild) {
    auto it = nodes_[node].children.find(seg.s);
    if (it != nodes_[node].children.end()) existing = it->second;
  }
  if (existing >= 0) return existing;
  int c = AddNode();
  if (seg.multi) {
    nodes_[node].multi_child = c;
  } else if (seg.wild) {
    nodes_[node].empty_child = c;
  } else {
    nodes_[node].children.emplace(seg.s, c);
  }
  return c;
}

void Router::Handle(std::string_view text, Handler handler) {
  if (!handler) BadPattern(text, "nil handler");
  std::string_view method;
  std::string_view rest = text;
  if (size_t sp = text.find_first_of(" \t"); sp != std::string_view::npos) {
    method = text.substr(0, sp);
    rest = text.substr(sp + 1);
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    if (!IsToken(method)) {
      BadPattern(text, "invalid method");
    }
  }
  if (rest.empty() || rest[0] != '/') BadPattern(text, "path must begin with /");
  // Comparing with CleanPath rejects "//", "." and ".." segments, since Serve redirects such paths
  // before matching.
  if (rest != CleanPath(rest)) BadPattern(text, "unclean path can never match");

  Pattern p;
  p.text = std::string(text);
  std::set<std::string, std::less<>> names;
  while (!rest.empty()) {
    rest.remove_prefix(1);
    if (rest.empty()) {
      // A trailing "/" adds an unnamed multi wildcard, so "/a/" covers "/a/" and everything below
      // it.
      p.segments.push_back({"", true, true});  // trailing slash: the subtree
      break;
    }
    size_t i = std::min(rest.find('/'), rest.size());
    std::string_view seg = rest.substr(0, i);
    rest.remove_prefix(i);
    size_t brace = seg.find('{');
    if (brace == std::string_view::npos) {
      auto decoded = PathUnescape(seg);
      p.segments.push_back({decoded ? *decoded : std::string(seg), false, false});
      continue;
    }
    if (brace != 0 || seg.back() != '}') BadPattern(text, "bad wildcard segment");
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) BadPattern(text, "{$} not at end");
      // {$} is stored as the literal segment "/", which FirstSegment yields only when a trailing
      // slash is all that remains.
      p.segments.push_back({"/", false, false});
      break;
    }
    bool multi = name.ends_with("...");
    if (multi) name.remove_suffix(3);
    if (multi && !rest.empty()) BadPattern(text, "{...} wildcard not at end");
    if (!IsIdentifier(name)) BadPattern(text, "bad wildcard name");
    if (!names.emplace(name).second) BadPattern(text, "duplicate wildcard name");
    p.segments.push_back({std::string(name), true, multi});
  }

  // Without a method the pattern goes under the root's empty_child, which serves any method.
  int node = Child(0, {std::string(method), method.empty(), false});
  for (const auto& seg : p.segments) node = Child(node, seg);
  // Two patterns ending at one node are the same route even with different wildcard names: "/{a}"
  // after "/{b}" aborts.
  if (nodes_[node].pattern >= 0) {
    BadPattern(text, "conflicts with " + base::GoQuote(patterns_[nodes_[node].pattern].text));
  }
  p.handler = std::move(handler);
  nodes_[node].pattern = static_cast<int>(patterns_.size());
  patterns_.push_back(std::move(p));
}

int Router::MatchPath(int n, std::string_view path, std::vector<std::string>& matches) const {
  if (n < 0) return -1;
  const Node& node = nodes_[n];
  if (path.empty()) return node.pattern >= 0 ? n : -1;
  auto [seg, rest] = FirstSegment(path);
  // mark lets a failed branch drop the values it pushed before the next branch is tried.
  const size_t mark = matches.size();
  // Literals first, then a single wildcard (never for a trailing slash), then the subtree.
  if (auto it = node.children.find(seg); it != node.children.end()) {
    if (int m = MatchPath(it->second, rest, matches); m >= 0) return m;
    matches.resize(mark);
  }
  // "/a/{id}" does not match "/a/", because the last segment there is "/".
  if (seg != "/") {
    matches.push_back(seg);
    if (int m = MatchPath(node.empty_child, rest, matches); m >= 0) return m;
    matches.resize(mark);
  }
  int c = node.multi_child;
  if (c < 0) return -1;
  // A named rest wildcard gets everything after the leading slash, decoded whole: "{p...}" at
  // "/x/y%2Fz" yields "x/y/z"; the unnamed trailing-slash one stores nothing.
  if (!patterns_[nodes_[c].pattern].segments.back().s.empty()) {
    auto decoded = PathUnescape(path.substr(1));
    matches.push_back(decoded ? *decoded : std::string(path.substr(1)));
  }
  return c;
}

int Router::MatchMethodAndPath(std::string_view method, std::string_view path,
                               std::vector<std::string>& matches) const {
  const Node& root = nodes_[0];
  // Each try starts with empty matches so values from a failed method branch do not leak into the
  // next.
  auto under = [&](std::string_view key) {
    auto it = root.children.find(key);
    if (it == root.children.end()) return -1;
    matches.clear();
    return MatchPath(it->second, path, matches);
  };
  if (int m = under(method); m >= 0) return m;
  // HEAD falls back to GET routes; patterns without a method are tried last.
  if (method == "HEAD") {
    if (int m = under("GET"); m >= 0) return m;
  }
  matches.clear();
  return MatchPath(root.empty_child, path, matches);
}

// A rest-wildcard match is exact only when the path ends in '/' and has one slash per pattern
// segment: "/a/" is exact for pattern "/a/", "/a/b" is not.
bool Router::ExactMatch(int node, std::string_view path) const {
  if (node < 0) return false;
  const Pattern& p = patterns_[nodes_[node].pattern];
  if (!p.segments.back().multi) return true;
  if (!path.empty() && path.back() != '/') return false;
  return p.segments.size() == static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

void Router::MatchingMethods(std::string_view path, std::set<std::string>& methods) const {
  std::vector<std::string> ignored;
  for (const auto& [method, child] : nodes_[0].children) {
    ignored.clear();
    if (MatchPath(child, path, ignored) >= 0) methods.insert(method);
  }
  if (methods.contains("GET")) methods.insert("HEAD");
}

void Router::Serve(ResponseWriter& w, Request& r) const {
  const std::string& escaped = r.path();
  const std::string path = CleanPath(escaped);
  // The raw query rides along unchanged on every redirect.
  auto redirect = [&](const std::string& to) {
    Redirect(w, r, r.raw_query().empty() ? to : to + "?" + r.raw_query(), 301);
  };

  std::vector<std::string> matches;
  int n = MatchMethodAndPath(r.method(), path, matches);
  // The slash test uses the cleaned path, so one 301 fixes both an unclean path and a missing
  // slash.
  if (!ExactMatch(n, path) && !path.ends_with('/')) {
    // Only the subtree "/tree/" is routed: send "/tree" there.
    std::vector<std::string> ignored;
    std::string with_slash = path + "/";
    if (ExactMatch(MatchMethodAndPath(r.method(), with_slash, ignored), with_slash)) {
      redirect(with_slash);
      return;
    }
  }
  if (path != escaped) {
    redirect(path);
    return;
  }
  if (n < 0) {
    std::set<std::string> methods;
    MatchingMethods(path, methods);
    // Methods routed for "/tree/" count too, so "/tree" lists them in Allow.
    if (!path.ends_with('/')) MatchingMethods(path + "/", methods);
    if (methods.empty()) {
      NotFound(w);
      return;
    }
    std::string allow;
    // methods is a sorted set, so Allow reads like "GET, HEAD, POST".
    for (const auto& m : methods) allow += (allow.empty() ? "" : ", ") + m;
    w.header().Set("Allow", allow);
    Error(w, "Method Not Allowed", 405);
    return;
  }
  const Pattern& p = patterns_[nodes_[n].pattern];
  size_t k = 0;
  for (const auto& seg : p.segments) {
    // Values pair in order with named wildcards; the unnamed trailing-slash segment stored no
    // value and is skipped.
    if (seg.wild && !seg.s.empty() && k < matches.size()) r.SetPathValue(seg.s, matches[k++]);
  }
  p.handler(w, r);
}

}  // namespace zelk::httpx
