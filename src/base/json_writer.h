// A streaming JSON writer whose bytes match Go's encoding/json (replies) or the canonical form
// used for contract identity. nlohmann's own dump differs in floats, "<>&" and invalid UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

// Where writing a text can start again part way through: at byte `source` of its `string`-th
// string (keys and values counted from 1 in the order written), where the text has length
// `at`. The default is the text's start.
struct JsonResume {
  size_t string = 0;
  size_t source = 0;
  size_t at = 0;
};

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

  // A long text a slice at a time (compact writers only; Take() gives the slice). Keeps only
  // the bytes [begin, end) of the text; past end no string is escaped any more. From a resume
  // point at or before begin that Measure found for the same values, the strings before it are
  // not escaped at all, so a slice costs about its own length rather than the text's.
  void Window(size_t begin, size_t end, JsonResume from = {});
  // Keeps nothing; notes, for each cut first, first + every, ... below the text's length, the
  // last resume point at or before it.
  void Measure(size_t first, size_t every);
  struct Measured {
    size_t length = 0;
    std::vector<JsonResume> resumes;  // one per cut
  };
  Measured TakeMeasured();

  bool failed() const { return failed_; }
  // True once one complete top-level value has been written.
  bool complete() const { return done_ && stack_.empty(); }
  const std::string& str() const { return out_; }
  std::string Take() {
    if (slice_) Settle();
    return std::move(out_);
  }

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

  struct Slicing {
    size_t begin = 0;
    size_t end = SIZE_MAX;
    JsonResume from;
    bool skipping = false;  // before from's string: nothing written counts
    size_t strings = 0;     // started so far
    size_t written = 0;     // the whole text's length up to kept's end
    size_t kept = 0;        // of out_, already cut to the window
    size_t every = 0;       // between cuts; 0 when none are noted
    size_t next_cut = SIZE_MAX;
    JsonResume last;
    std::vector<JsonResume> resumes;
  };
  // Counts what was appended since the last call and keeps only its part in the window.
  void Settle();
  void SlicedString(std::string_view s);
  void Passed(JsonResume point);

  JsonStyle style_;
  int indent_;
  std::string out_;
  std::vector<Frame> stack_;
  bool failed_ = false;
  bool done_ = false;
  std::unique_ptr<Slicing> slice_;
};

}  // namespace zelk::base
