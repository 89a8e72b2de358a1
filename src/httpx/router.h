// A request router with the pattern rules of Go's net/http ServeMux (1.22).
//
// A pattern is "[METHOD ]/path". Without a method it serves every method, so a set of plain
// paths ("/status") routes by exact path alone. Path segments are literals or "{name}", which
// matches one non-empty segment and hands it to the handler percent-decoded; "{name...}" as
// the last segment matches the rest; "{$}" at the end matches only a trailing slash; a pattern
// ending in "/" matches that whole subtree. Matching runs on the escaped path split at "/",
// each segment decoded, literals before wildcards. A GET pattern also serves HEAD.
//
// The router's own replies: 301 to the clean path (no "//", "." or ".."), 301 from "/tree" to
// "/tree/" when only the subtree is routed, 405 "Method Not Allowed" with "Allow" when only
// other methods are routed for the path, else 404 "404 page not found".
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "httpx/response.h"

namespace zelk::httpx {

class Router {
 public:
  Router();

  // Registers a handler. A malformed pattern or one already registered is a programming
  // error: it aborts with a message, as routes are fixed in the code.
  void Handle(std::string_view pattern, Handler handler);

  void operator()(ResponseWriter& w, Request& r) const { Serve(w, r); }
  void Serve(ResponseWriter& w, Request& r) const;

 private:
  struct Segment {
    std::string s;  // a literal, or the wildcard's name ("" for a trailing slash)
    bool wild = false;
    bool multi = false;
  };
  struct Pattern {
    std::string text;
    std::vector<Segment> segments;
    Handler handler;
  };
  struct Node {
    std::map<std::string, int, std::less<>> children;  // methods at the top, then literals
    int empty_child = -1;                              // no method, or a single wildcard
    int multi_child = -1;
    int pattern = -1;
  };

  int AddNode();
  int Child(int node, const Segment& seg);
  int MatchPath(int node, std::string_view path, std::vector<std::string>& matches) const;
  int MatchMethodAndPath(std::string_view method, std::string_view path,
                         std::vector<std::string>& matches) const;
  bool ExactMatch(int node, std::string_view path) const;
  void MatchingMethods(std::string_view path, std::set<std::string>& methods) const;

  std::vector<Node> nodes_;
  std::vector<Pattern> patterns_;
};

}  // namespace zelk::httpx
