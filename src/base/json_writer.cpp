/*
 * Builds JSON text into a single string, with string escaping chosen by JsonStyle and nesting
 * tracked on a stack of Frames, so that BeforeValue, Key and EndContainer place every comma, colon
 * and line break. Value walks a parsed nlohmann tree through the same public calls. Raw checks
 * foreign text with nlohmann's parser and then re-lays it out through AppendRaw. A writer given
 * Window or Measure owns a Slicing state: writes are followed by Settle, which adds the new bytes
 * to the whole text's length and trims out_ to the window. Strings go through SlicedString in
 * chunks, so escaping can stop past the window or start again from a resume point. The first
 * misuse sets failed_; after that, calls that write return without writing.
 */
#include "base/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "base/utf8.h"

namespace zelk::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendControl(std::string& out, unsigned char c) {
  switch (c) {
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default:
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
  }
}

constexpr bool IsHtmlSpecial(char c) { return c == '<' || c == '>' || c == '&'; }

void AppendHtmlEscape(std::string& out, char c) {
  out += "\\u00";
  out += kHex[static_cast<unsigned char>(c) >> 4];
  out += kHex[static_cast<unsigned char>(c) & 0xF];
}

template <class Int>
void AppendDecimal(std::string& out, Int v) {
  // 24 bytes hold any 64-bit integer in decimal; the longest, -9223372036854775808, has 20
  // characters, so to_chars cannot run out of room and r.ptr is used unchecked.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The bytes that stand for themselves in a string: in replies, then in canonical JSON.
constexpr std::array<std::array<bool, 256>, 2> kPlainBytes = [] {
  // Row 0 is kReply and row 1 is kCanonical; bytes below 0x20 and from 0x80 up are plain in
  // neither row, and 0x7F is plain in both.
  std::array<std::array<bool, 256>, 2> t{};
  for (int c = 0x20; c < 0x80; ++c) {
    t[1][c] = c != '"' && c != '\\';
    t[0][c] = t[1][c] && !IsHtmlSpecial(static_cast<char>(c));
  }
  return t;
}();

// The escaped bytes of s, without quotes.
void AppendJsonEscaped(std::string& out, std::string_view s, JsonStyle style) {
  const bool reply = style == JsonStyle::kReply;
  // The table row picks where the fast run stops; everything outside it goes to the per-byte cases
  // below.
  const std::array<bool, 256>& plain = kPlainBytes[reply ? 0 : 1];
  size_t i = 0;
  while (i < s.size()) {
    // Bytes that stand for themselves go out in one append.
    size_t j = i;
    while (j < s.size() && plain[static_cast<unsigned char>(s[j])]) ++j;
    out.append(s.data() + i, j - i);
    i = j;
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        AppendControl(out, c);
      } else if (reply && IsHtmlSpecial(static_cast<char>(c))) {
        AppendHtmlEscape(out, static_cast<char>(c));
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError && d.width == 1) {
      if (reply) {
        out += "\\ufffd";
      } else {
        AppendUtf8(out, kRuneError);
      }
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, static_cast<size_t>(d.width)));
    }
    i += static_cast<size_t>(d.width);
  }
}

// Where s may be cut at or just before want with both parts escaping as the whole does: not
// inside a valid UTF-8 sequence. A byte that continues none begins a unit of its own.
size_t SafeCut(std::string_view s, size_t want) {
  // Steps back over at most three continuation bytes to the byte that begins the sequence. For
  // "a€" (61 E2 82 AC) and want 2, byte 82 continues, so the cut moves to 1. If the bytes are
  // still continuation bytes after three steps, or at the start, each is its own unit and want is
  // kept.
  if (want >= s.size()) return s.size();
  auto continues = [&](size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  size_t cut = want;
  for (int back = 0; back < 3 && cut > 0 && continues(cut); ++back) --cut;
  return continues(cut) ? want : cut;
}

// Source bytes escaped between two looks at a sliced writer's window.
constexpr size_t kSliceChunk = size_t{16} << 10;

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, JsonStyle style) {
  out += '"';
  AppendJsonEscaped(out, s, style);
  out += '"';
}

std::string JsonString(std::string_view s, JsonStyle style) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJsonString(out, s, style);
  return out;
}

// A negative indent is treated as zero, giving compact output.
JsonWriter::JsonWriter(JsonStyle style, int indent) : style_(style), indent_(indent > 0 ? indent : 0) {}

void JsonWriter::Newline(size_t depth) {
  out_ += '\n';
  out_.append(depth * static_cast<size_t>(indent_), ' ');
}

// Places the separator due before a value; false (and failed) when no value may come here.
bool JsonWriter::BeforeValue() {
  if (failed_) return false;
  // Settle runs before each new separator, so bytes appended since the last call are counted and
  // trimmed before more bytes follow.
  if (slice_) Settle();
  if (stack_.empty()) {
    // A second top-level value marks the writer failed.
    if (done_) failed_ = true;
    done_ = true;
    return !failed_;
  }
  Frame& f = stack_.back();
  if (f.object) {
    // Inside an object a value is allowed only right after Key, which has already placed the comma
    // and line break.
    if (!f.after_key) {
      failed_ = true;
      return false;
    }
    f.after_key = false;
    return true;
  }
  if (!f.empty) out_ += ',';
  f.empty = false;
  if (indent_ > 0) Newline(stack_.size());
  return true;
}

void JsonWriter::BeginContainer(bool object, char open) {
  if (!BeforeValue()) return;
  out_ += open;
  stack_.push_back(Frame{object});
}

void JsonWriter::EndContainer(bool object, char close) {
  if (failed_) return;
  if (slice_) Settle();
  // The close must match the kind of the open container and must not follow a key that has no
  // value, so {"a": } fails.
  if (stack_.empty() || stack_.back().object != object || stack_.back().after_key) {
    failed_ = true;
    return;
  }
  bool empty = stack_.back().empty;
  stack_.pop_back();
  // An empty container gets no line break, so it stays {} or [] as in Go's indented form.
  if (indent_ > 0 && !empty) Newline(stack_.size());
  out_ += close;
}

JsonWriter& JsonWriter::BeginObject() {
  BeginContainer(true, '{');
  return *this;
}
JsonWriter& JsonWriter::EndObject() {
  EndContainer(true, '}');
  return *this;
}
JsonWriter& JsonWriter::BeginArray() {
  BeginContainer(false, '[');
  return *this;
}
JsonWriter& JsonWriter::EndArray() {
  EndContainer(false, ']');
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  if (failed_) return *this;
  if (stack_.empty() || !stack_.back().object || stack_.back().after_key) {
    failed_ = true;
    return *this;
  }
  Frame& f = stack_.back();
  if (!f.empty) out_ += ',';
  f.empty = false;
  f.after_key = true;
  if (indent_ > 0) Newline(stack_.size());
  if (slice_) {
    SlicedString(key);
  } else {
    AppendJsonString(out_, key, style_);
  }
  out_ += indent_ > 0 ? ": " : ":";
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view v) {
  if (!BeforeValue()) return *this;
  if (slice_) {
    SlicedString(v);
  } else {
    AppendJsonString(out_, v, style_);
  }
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  if (BeforeValue()) AppendDecimal(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  if (BeforeValue()) AppendDecimal(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  if (!std::isfinite(v)) {
    failed_ = true;
    return *this;
  }
  if (BeforeValue()) out_ += FormatFloatJson(v);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  if (BeforeValue()) out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  if (BeforeValue()) out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  if (failed_) return *this;
  bool valid = false;
  try {
    // Checked with nlohmann's parser before anything is appended, so malformed text only marks
    // failure and leaves out_ as it was.
    valid = nlohmann::json::accept(json.begin(), json.end());
  } catch (...) {
    valid = false;
  }
  if (!valid) {
    failed_ = true;
    return *this;
  }
  if (BeforeValue()) AppendRaw(json);
  return *this;
}

JsonWriter& JsonWriter::Value(const nlohmann::json& v, bool numbers_as_double) {
  WriteValue(v, numbers_as_double, 0);
  return *this;
}

void JsonWriter::WriteValue(const nlohmann::json& v, bool numbers_as_double, int depth) {
  // Parsed values nest at most 10000 deep; anything deeper would only exhaust the stack.
  if (failed_ || depth > 10000) {
    failed_ = true;
    return;
  }
  using Type = nlohmann::json::value_t;
  switch (v.type()) {
    case Type::null: Null(); return;
    case Type::boolean: Bool(v.get<bool>()); return;
    case Type::string: String(v.get_ref<const std::string&>()); return;
    case Type::number_float: Double(v.get<double>()); return;
    case Type::number_unsigned:
      // Integers above 2^53 lose precision, e.g. 9007199254740993 becomes the double
      // 9007199254740992.
      numbers_as_double ? Double(static_cast<double>(v.get<uint64_t>())) : Uint(v.get<uint64_t>());
      return;
    case Type::number_integer:
      numbers_as_double ? Double(static_cast<double>(v.get<int64_t>())) : Int(v.get<int64_t>());
      return;
    case Type::array:
      BeginArray();
      for (const auto& e : v) WriteValue(e, numbers_as_double, depth + 1);
      EndArray();
      return;
    case Type::object:
      BeginObject();
      for (const auto& [k, e] : v.items()) {
        Key(k);
        WriteValue(e, numbers_as_double, depth + 1);
      }
      EndObject();
      return;
    default:  // binary and discarded values have no JSON text
      failed_ = true;
  }
}

// Re-lays out a valid JSON text at the current depth, the way Go's Compact/Indent do.
void JsonWriter::AppendRaw(std::string_view json) {
  // Relies on the text having passed accept: every backslash has a following byte and every string
  // has its closing quote.
  const bool reply = style_ == JsonStyle::kReply;
  const bool pretty = indent_ > 0;
  size_t depth = stack_.size();
  bool need_indent = false;  // just opened a container; an element may follow
  size_t i = 0;
  // The line break after an opener waits for the next token, so an empty container stays {} or [].
  auto before_token = [&](char c) {
    if (!need_indent) return;
    need_indent = false;
    if (c == '}' || c == ']') return;  // empty container stays {} or []
    Newline(depth);
  };
  while (i < json.size()) {
    char c = json[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    before_token(c);
    if (c == '"') {
      size_t j = i + 1;
      out_ += '"';
      while (j < json.size() && json[j] != '"') {
        char d = json[j];
        if (d == '\\') {
          out_.append(json.substr(j, 2));
          j += 2;
          continue;
        }
        if (reply && IsHtmlSpecial(d)) {
          AppendHtmlEscape(out_, d);
          ++j;
          continue;
        }
        // Other characters are copied by their DecodeRune width, so invalid bytes in raw text stay
        // as they are.
        DecodedRune r = DecodeRune(json.substr(j));
        if (reply && (r.rune == 0x2028 || r.rune == 0x2029)) {
          out_ += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
          out_.append(json.substr(j, static_cast<size_t>(r.width)));
        }
        j += static_cast<size_t>(r.width);
      }
      out_ += '"';
      i = j + 1;
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        out_ += c;
        ++depth;
        need_indent = pretty;
        break;
      case '}':
      case ']':
        --depth;
        // out_ is never empty here because an opener was appended earlier; an opener as its last
        // byte means the container is empty.
        if (pretty && out_.back() != '{' && out_.back() != '[') Newline(depth);
        out_ += c;
        break;
      case ',':
        out_ += c;
        if (pretty) Newline(depth);
        break;
      case ':':
        out_ += pretty ? ": " : ":";
        break;
      default:
        out_ += c;
    }
    ++i;
  }
}

void JsonWriter::Window(size_t begin, size_t end, JsonResume from) {
  // Raw values re-laid out with indents look back at what was written.
  if (indent_ > 0 || slice_ || !out_.empty() || from.at > begin || begin > end) {
    failed_ = true;
    return;
  }
  slice_ = std::make_unique<Slicing>();
  slice_->begin = begin;
  slice_->end = end;
  slice_->from = from;
  // A resume past string 0 skips everything until that string begins; nothing before it is
  // counted.
  slice_->skipping = from.string > 0;
}

void JsonWriter::Measure(size_t first, size_t every) {
  // The window starts at SIZE_MAX, so nothing is kept while the text's length is still counted.
  Window(SIZE_MAX, SIZE_MAX);
  if (!slice_ || every == 0) return;
  slice_->every = every;
  slice_->next_cut = first;
}

JsonWriter::Measured JsonWriter::TakeMeasured() {
  Measured m;
  if (!slice_) return m;
  Slicing& sl = *slice_;
  Settle();
  m.length = sl.written;
  if (sl.every > 0) {
    // The fields are string, source and at, so this point's at is the whole length, and every cut
    // still below it gets the last resume point that was seen.
    Passed({SIZE_MAX, 0, sl.written});
    m.resumes = std::move(sl.resumes);
  }
  return m;
}

void JsonWriter::Settle() {
  Slicing& sl = *slice_;
  if (sl.skipping) {
    // While skipping, bytes appended before the resume string are discarded uncounted.
    out_.resize(sl.kept);
    return;
  }
  const size_t from = sl.written;
  sl.written += out_.size() - sl.kept;
  // For example, with written 100, kept 10, out_ of size 30 and a window [105,112): written
  // becomes 120, lo 5 and hi 12; out_ is cut to 22, then five bytes at 10 are erased, leaving 17
  // bytes, and text positions 105 to 111 are kept.
  const size_t lo = std::clamp(sl.begin, from, sl.written) - from;
  const size_t hi = std::clamp(sl.end, from, sl.written) - from;
  out_.resize(sl.kept + hi);
  out_.erase(sl.kept, lo);
  sl.kept = out_.size();
}

void JsonWriter::Passed(JsonResume point) {
  Slicing& sl = *slice_;
  if (sl.every == 0) return;
  // Each cut strictly before this point gets the previous point; the saturating add keeps next_cut
  // from wrapping around.
  while (sl.next_cut < point.at) {
    sl.resumes.push_back(sl.last);
    sl.next_cut = sl.next_cut > SIZE_MAX - sl.every ? SIZE_MAX : sl.next_cut + sl.every;
  }
  sl.last = point;
}

void JsonWriter::SlicedString(std::string_view s) {
  Slicing& sl = *slice_;
  // Strings are counted from 1, in the same numbering as JsonResume::string.
  const size_t ordinal = ++sl.strings;
  size_t i = 0;
  if (sl.skipping) {
    // Whatever comes before the resume point lies before the window: not even escaped.
    if (ordinal < sl.from.string) return;
    // A source byte past this string's length means the resume point does not fit these values, so
    // the writer fails.
    if (sl.from.source > s.size()) {
      failed_ = true;
      return;
    }
    // This Settle still discards while skipping; the length then restarts at the resume point's
    // at.
    Settle();
    sl.skipping = false;
    sl.written = sl.from.at;
    i = sl.from.source;
  } else {
    Settle();
  }
  // Past the window's end nothing more is escaped; later bytes are still counted by Settle and
  // trimmed.
  if (sl.written >= sl.end) return;
  if (i == 0) {
    // A resume point at the opening quote is noted only when the string starts from its first
    // byte.
    Passed({ordinal, 0, sl.written});
    out_ += '"';
  }
  while (i < s.size()) {
    const size_t cut = SafeCut(s, i + std::min(kSliceChunk, s.size() - i));
    AppendJsonEscaped(out_, s.substr(i, cut - i), style_);
    i = cut;
    Settle();
    if (sl.written >= sl.end) return;
    // A point inside the string records the source byte and the text length reached, so a later
    // Window can start escaping from byte i.
    if (i < s.size()) Passed({ordinal, i, sl.written});
  }
  out_ += '"';
}

}  // namespace zelk::base
