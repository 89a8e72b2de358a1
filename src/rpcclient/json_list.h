// Reads one list member of a JSON object reply as the reply arrives, item by item, so that a
// long list (a full mempool runs to tens of MiB) is never held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelk::rpcclient {

class JsonListReader {
 public:
  using Item = std::function<base::Status(std::string_view text)>;

  // item receives the text of each element of the array that the top-level object holds under
  // list_key, white space around it removed. An element longer than max_item_bytes fails.
  // Everything else in the reply is passed over; it is checked only as far as finding the
  // list's elements needs (strings, escapes and nesting): each element is for item to check.
  JsonListReader(std::string list_key, size_t max_item_bytes, Item item);

  // The next piece of the reply; the first failure (of item, or an element too long) is
  // returned again on every later call.
  base::Status Feed(std::string_view piece);
  // The reply has ended: fails with "unexpected end of JSON input" when it ended inside the
  // top-level value or before one began.
  base::Status Finish();

 private:
  base::Status Byte(char c);
  base::Status EndItem();

  std::string list_key_;
  size_t max_item_bytes_;
  Item item_;

  uint64_t depth_ = 0;  // brackets open outside strings
  bool started_ = false;
  bool in_string_ = false;
  bool escaped_ = false;
  // At depth 1: whether the next string is a member name, the name being read (up to a bound)
  // and the last complete one.
  bool expect_key_ = false;
  bool reading_key_ = false;
  std::string key_;
  std::string last_key_;
  bool in_list_ = false;  // inside the array under list_key (depth 2 and deeper)
  std::string text_;      // the element being read
  std::optional<base::Error> failed_;
};

}  // namespace zelk::rpcclient
