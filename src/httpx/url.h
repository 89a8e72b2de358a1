// URL pieces as net/url and net/http treat them: percent-decoding, query parsing, path cleaning
// and splitting a request target.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk::httpx {

// "%XX" decoded; nullopt when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> PathUnescape(std::string_view s);
// Like PathUnescape, and "+" reads as a space.
std::optional<std::string> QueryUnescape(std::string_view s);

// Decoded query parameters in the order they came.
class QueryValues {
 public:
  void Add(std::string key, std::string value) { pairs_.emplace_back(std::move(key), std::move(value)); }
  // The first value of key, "" when absent.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  std::vector<std::string> Values(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Pairs split at "&"; a pair holding ";" or a bad escape is skipped, empty pairs too, and a
// pair without "=" has the value "".
QueryValues ParseQuery(std::string_view raw_query);

// The lexical clean of a rooted path: no "//", no "." or ".." elements, no trailing slash but
// for "/" itself.
std::string CleanRootedPath(std::string_view p);
// The form the router serves: rooted and clean, keeping a trailing slash.
std::string CleanPath(std::string_view p);

// A request target split into its raw (still escaped) path and raw query. Origin form
// ("/a/b?x=1") and absolute form ("http://host/a/b?x=1") are understood; anything else, a
// control character or a bad escape in the path is refused.
struct Target {
  std::string path;
  std::string raw_query;
};
std::optional<Target> SplitTarget(std::string_view target);

// The five characters HTML gives meaning to, as entities.
std::string HtmlEscape(std::string_view s);

}  // namespace zelk::httpx
