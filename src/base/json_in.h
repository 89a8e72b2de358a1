// JSON input decoded straight into records, by the rules of Go's encoding/json: the whole
// value is checked for syntax first (errors worded as Go words them), then read by a cursor
// that builds only what the record keeps. Member names match a field exactly or else without
// regard to letter case, unknown members are skipped, the last duplicate wins, invalid UTF-8
// and lone surrogate escapes become U+FFFD, integers are read exactly from their text and
// nesting stops at 10000 levels. Nothing here throws, and no general tree of the input is
// ever built, so memory stays a small multiple of the input whatever its shape.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/input_budget.h"
#include "base/result.h"

namespace zelk::base {

enum class JsonKind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// "null", "bool", "number", "string", "array", "object": the kind named in type errors.
const char* JsonKindName(JsonKind kind);

// Checks that text holds exactly one JSON value with white space around it (Go's Unmarshal).
// Returns the value without the white space. Errors: Go's syntax errors ("invalid character
// 'h' looking for beginning of value", "... after top-level value") and "unexpected end of
// JSON input" (ErrorCode::kUnexpectedEof).
Result<std::string_view> ScanJson(std::string_view text);

// Checks the first JSON value of text only; whatever follows it is never looked at (Go's
// Decoder.Decode). Empty or all-white-space input fails with "EOF" (ErrorCode::kEof), input that
// ends inside the value with "unexpected EOF" (ErrorCode::kUnexpectedEof). A value that is not
// an object or array and ends exactly at the end of text could have gone on: at_end tells so.
struct FirstValue {
  std::string_view value;
  bool at_end = false;  // a scalar that runs up to the last byte of the text
};
Result<FirstValue> ScanFirstJson(std::string_view text);

// A forward cursor over text that ScanJson or ScanFirstJson accepted. Reading a value of
// another kind than the one Peek reports is a programming error.
class JsonIn {
 public:
  explicit JsonIn(std::string_view checked) : s_(checked) {}

  JsonKind Peek();
  // Consumes a null and returns true, or returns false and consumes nothing.
  bool ReadNull();
  bool ReadBool();
  // A string's contents with escapes resolved and U+FFFD for invalid bytes and lone surrogates.
  void ReadString(std::string& out);
  std::string ReadString();
  // A number's text as written.
  std::string_view ReadNumber();
  // Skips one value of any kind and returns its text as written.
  std::string_view Skip();

  // Object members and array elements. f is called once per member with its unquoted name
  // (valid until the next call) or once per element, must consume the value, and returns a
  // Status; the first failure stops the walk and is returned.
  template <class F>
  Status ForEachMember(F&& f) {
    Expect('{');
    if (ConsumeIf('}')) return {};
    do {
      ReadString(key_);
      Expect(':');
      std::string key = std::move(key_);
      Status st = f(std::string_view(key));
      key_ = std::move(key);
      if (!st) return st;
    } while (ConsumeIf(','));
    Expect('}');
    return {};
  }
  template <class F>
  Status ForEachElement(F&& f) {
    Expect('[');
    if (ConsumeIf(']')) return {};
    do {
      if (Status st = f(); !st) return st;
    } while (ConsumeIf(','));
    Expect(']');
    return {};
  }

  // The same walk one step at a time, for callers that cannot nest calls: with first set it
  // consumes the opening bracket. Returns false once it has consumed the closing one, else true
  // with the cursor at the next value (and, in an object, the member's name in key).
  bool NextItem(bool object, bool first, std::string& key);

  // Memory a decoder has built from this input so far, for records whose lists could
  // otherwise grow far past the input (an empty object "{}" becoming a record of hundreds of
  // bytes). Up to twice the input is free; beyond that the bytes are held against the
  // thread's share of the input budget (InputBudget::ForDecoders, as a decoder: ahead of
  // readers waiting for bytes) while the cursor lives. The total may not pass sixteen times
  // the input, nor what the share could ever hold: "json: decoded value too large". Room
  // that others hold is waited for up to InputBudget::DecoderWait from the first wait; then
  // "json: no room to decode value" (ErrorCode::kTimeout), which says nothing of the input;
  // a decode made to give way to others says so after it.
  Status Charge(size_t bytes);

  // Makes room in list for one more element, at most `most` in all. The buffer the list grows
  // into is charged while the old one still holds the elements being moved, and the old one
  // is no longer counted once it is given back.
  template <class T>
  Status Room(std::vector<T>& list, size_t most = SIZE_MAX) {
    const size_t cap = list.capacity();
    if (list.size() < cap) return {};
    size_t more = std::min(most, cap < 4 ? size_t{4} : cap + cap / 2);
    if (more <= cap) more = cap + 1;
    if (Status st = Charge(more * sizeof(T)); !st) return st;
    list.reserve(more);
    charged_ -= cap * sizeof(T);
    return {};
  }

 private:
  void SkipSpace();
  void Expect(char c);
  bool ConsumeIf(char c);

  std::string_view s_;
  size_t i_ = 0;
  size_t charged_ = 0;
  InputBudget* budget_ = &InputBudget::ForDecoders();
  std::optional<InputBudget::Lease> lease_;
  InputBudget::Clock::time_point wait_until_;  // set with the lease
  std::string key_;
};

// The error of a value of the wrong kind: "json: cannot unmarshal string into field amount of
// type uint64" ("into value" when field is empty). number is the number's text, when a number.
Error JsonTypeError(JsonKind kind, std::string_view number, std::string_view field,
                    std::string_view type);

// The index of the field that a member name selects: the exact name first, otherwise the first
// field equal to it under Unicode simple case folding; -1 when none does. Field names are ASCII.
int MatchField(std::string_view key, std::initializer_list<std::string_view> fields);

// Typed readers for the value under the cursor. null leaves out unchanged; a value of the wrong
// kind, a number written with a fraction or exponent for an integer, a negative number for an
// unsigned one or a value out of range fails with JsonTypeError, and the value is consumed.
Status ReadJsonString(JsonIn& in, std::string_view field, std::string& out);
Status ReadJsonBool(JsonIn& in, std::string_view field, bool& out);
Status ReadJsonUint64(JsonIn& in, std::string_view field, uint64_t& out);
Status ReadJsonInt64(JsonIn& in, std::string_view field, int64_t& out);
Status ReadJsonUint32(JsonIn& in, std::string_view field, uint32_t& out);
Status ReadJsonInt32(JsonIn& in, std::string_view field, int32_t& out);
// Any number; large integers are rounded to the nearest double, as Go does.
Status ReadJsonDouble(JsonIn& in, std::string_view field, double& out);

// Exact integer conversion of a number's text; none for fractions, exponents and values out of
// range (Go's strconv.ParseInt / ParseUint on the literal).
bool JsonNumberToUint64(std::string_view number, uint64_t& out);
bool JsonNumberToInt64(std::string_view number, int64_t& out);

// Walks an object into the fields of a record: each member selects a field by MatchField and
// read(index) consumes its value; members that select none are skipped. null leaves the record
// as it is; any other kind fails with JsonTypeError(kind, field, type).
template <class F>
Status ReadJsonObject(JsonIn& in, std::string_view field, std::string_view type,
                      std::initializer_list<std::string_view> fields, F&& read) {
  JsonKind k = in.Peek();
  if (k == JsonKind::kNull) {
    in.ReadNull();
    return {};
  }
  if (k != JsonKind::kObject) {
    in.Skip();
    return std::unexpected(JsonTypeError(k, "", field, type));
  }
  return in.ForEachMember([&](std::string_view key) -> Status {
    int idx = MatchField(key, fields);
    if (idx < 0) {
      in.Skip();
      return {};
    }
    return read(idx);
  });
}

// A list member into an optional vector: null makes it absent and a list replaces what was
// there; any other kind fails with JsonTypeError(kind, field, type). Each element starts as a
// default record in a list whose buffers are charged to the input (JsonIn::Room), and is read
// by read(T&).
template <class T, class F>
Status ReadJsonList(JsonIn& in, std::string_view field, std::string_view type,
                    std::optional<std::vector<T>>& out, F&& read) {
  JsonKind k = in.Peek();
  if (k == JsonKind::kNull) {
    in.ReadNull();
    out.reset();
    return {};
  }
  if (k != JsonKind::kArray) {
    std::string_view raw = in.Skip();
    return std::unexpected(JsonTypeError(k, k == JsonKind::kNumber ? raw : "", field, type));
  }
  out.emplace();
  return in.ForEachElement([&]() -> Status {
    if (Status st = in.Room(*out); !st) return st;
    out->emplace_back();
    return read(out->back());
  });
}

// Checks text as one whole value (ScanJson) and reads it with decode(JsonIn&).
template <class F>
auto DecodeJson(std::string_view text, F&& decode) -> decltype(decode(std::declval<JsonIn&>())) {
  auto checked = ScanJson(text);
  if (!checked) return std::unexpected(checked.error());
  JsonIn in(*checked);
  return decode(in);
}

// Checks the first value of text only (ScanFirstJson) and reads it with decode(JsonIn&).
template <class F>
auto DecodeFirstJson(std::string_view text, F&& decode)
    -> decltype(decode(std::declval<JsonIn&>())) {
  auto checked = ScanFirstJson(text);
  if (!checked) return std::unexpected(checked.error());
  JsonIn in(checked->value);
  return decode(in);
}

}  // namespace zelk::base
