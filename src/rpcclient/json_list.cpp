/*
 * Scans a JSON reply byte by byte, tracking strings, escapes and bracket depth and remembering the
 * last top-level member name, and collects each element of the array held under list_key_ to pass
 * to item as it ends. Feed keeps its first failure; Finish is called once the reply has ended.
 */
#include "rpcclient/json_list.h"

#include <utility>

#include <fmt/format.h>

#include "base/json_in.h"

namespace zelk::rpcclient {
namespace {

// Member names longer than this cannot be the list's and are not kept whole.
constexpr size_t kMaxKeyBytes = 64;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

JsonListReader::JsonListReader(std::string list_key, size_t max_item_bytes, Item item)
    : list_key_(std::move(list_key)), max_item_bytes_(max_item_bytes), item_(std::move(item)) {}

base::Status JsonListReader::Feed(std::string_view piece) {
  if (failed_) return base::Fail(*failed_);
  for (char c : piece) {
    if (base::Status st = Byte(c); !st) {
      failed_ = st.error();
      return st;
    }
  }
  return {};
}

base::Status JsonListReader::Finish() {
  if (failed_) return base::Fail(*failed_);
  if (!started_ || depth_ != 0 || in_string_) {
    return base::Fail("unexpected end of JSON input", base::ErrorCode::kUnexpectedEof);
  }
  return {};
}

base::Status JsonListReader::EndItem() {
  while (!text_.empty() && IsSpace(text_.back())) text_.pop_back();
  base::Status st = item_(text_);
  text_.clear();
  return st;
}

base::Status JsonListReader::Byte(char c) {
  // Inside the list every byte but the separators at its own level belongs to an element.
  const bool separator = in_list_ && depth_ == 2 && !in_string_ && (c == ',' || c == ']');
  const bool leading_space = in_list_ && depth_ == 2 && !in_string_ && text_.empty() && IsSpace(c);
  if (in_list_ && !separator && !leading_space) {
    // Checked before appending, so an element may fill max_item_bytes exactly, counting any
    // trailing white space before its separator.
    if (text_.size() >= max_item_bytes_) {
      return base::Fail(fmt::format("rpc: list item longer than {} bytes", max_item_bytes_));
    }
    text_ += c;
  }

  if (in_string_) {
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      in_string_ = false;
      if (reading_key_) {
        reading_key_ = false;
        expect_key_ = false;
        last_key_ = std::move(key_);
        key_.clear();
      }
      return {};
    }
    // Raw bytes are kept, escapes included, and growth stops one byte past kMaxKeyBytes.
    if (reading_key_ && key_.size() <= kMaxKeyBytes) key_ += c;
    return {};
  }

  switch (c) {
    case '"':
      if (!started_ && depth_ == 0) started_ = true;
      in_string_ = true;
      reading_key_ = depth_ == 1 && expect_key_;
      return {};
    case '{':
    case '[':
      // The list opens only at a '[' that is a member value at depth 1, after a name for which
      // base::MatchField with list_key_ returns 0; the '[' itself joins no element.
      if (depth_ == 1 && c == '[' && !expect_key_ && base::MatchField(last_key_, {list_key_}) == 0) {
        in_list_ = true;
      }
      if (depth_ == 0) {
        started_ = true;
        expect_key_ = c == '{';
      }
      ++depth_;
      return {};
    case '}':
    case ']':
      if (depth_ == 0) return base::Fail(fmt::format("rpc: unbalanced '{}' in list reply", c));
      --depth_;
      if (separator) {
        in_list_ = false;
        if (text_.empty()) return {};  // an empty list, or nothing after the last comma
        return EndItem();
      }
      return {};
    case ',':
      if (separator) return EndItem();
      if (depth_ == 1) expect_key_ = true;
      return {};
    default:
      if (!started_ && depth_ == 0 && !IsSpace(c)) started_ = true;
      return {};
  }
}

}  // namespace zelk::rpcclient
