// A streaming JSON writer whose bytes match Go's encoding/json (replies) or the canonical form
// used for contract identity. nlohmann's own dump differs in floats, "<>&" and invalid UTF-8.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::base {

enum class JsonStyle {
  // RPC, explorer, market and webhook bodies: "<" ">" "&" as \u003c \u003e \u0026, U+2028 and
  // U+2029 escaped, each byte that does not begin valid UTF-8 as the six characters \ufffd.
  kReply,
  // Contract identity: no HTML escaping, U+2028/U+2029 escaped, each invalid byte becomes U+FFFD
  // written as its own UTF-8 bytes, U+007F and "/" as they are.
  kCanonical,
};

// Appends one quoted JSON string to out.
void AppendJsonString(std::string& out, std::string_view s, JsonStyle style);
// One quoted JSON string.
std::string JsonString(std::string_view s, JsonStyle style = JsonStyle::kReply);

// Commas, colons and (when indent > 0) line breaks are placed automatically. The indented
// layout is Go's json.MarshalIndent(v, "", indent spaces): one member or element per line,
// a space after each colon, empty objects and arrays as {} and [], no final newline.
// Misuse (a value where a key is due, unbalanced ends, a second top-level value), NaN,
// infinities and malformed Raw text mark the writer failed; its text is then not to be used.
class JsonWriter {
 public:
  explicit JsonWriter(JsonStyle style = JsonStyle::kReply, int indent = 0);

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view v);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  // encoding/json's float64 form: 50, 0.000001, 1e-7, 1e+21, -0.
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // An already-encoded JSON value. Like Go's json.RawMessage it is re-laid out to the writer's
  // form: whitespace between tokens dropped (or re-indented), and in kReply style "<" ">" "&"
  // and U+2028/U+2029 inside its strings escaped. Its other bytes are kept.
  JsonWriter& Raw(std::string_view json);

  // A parsed value written in this writer's form: object members in ascending byte order of
  // their keys (nlohmann keeps them so), integers exact. With numbers_as_double every number is
  // first turned into a double, as Go does when it decodes into an interface value.
  JsonWriter& Value(const nlohmann::json& v, bool numbers_as_double = false);

  bool failed() const { return failed_; }
  // True once one complete top-level value has been written.
  bool complete() const { return done_ && stack_.empty(); }
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  struct Frame {
    bool object;
    bool empty = true;
    bool after_key = false;
  };
  bool BeforeValue();
  void BeginContainer(bool object, char open);
  void EndContainer(bool object, char close);
  void Newline(size_t depth);
  void AppendRaw(std::string_view json);
  void WriteValue(const nlohmann::json& v, bool numbers_as_double, int depth);

  JsonStyle style_;
  int indent_;
  std::string out_;
  std::vector<Frame> stack_;
  bool failed_ = false;
  bool done_ = false;
};

}  // namespace zelk::base
