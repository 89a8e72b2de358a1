/*
 * Implements the cursor and helpers declared in json_in.h for text that ScanJson or ScanFirstJson
 * has already checked, so the readers trust the syntax and step over fixed token lengths without
 * testing them again. Peek classifies the next value by its first byte, the Read and Skip methods
 * move i_ past it, and NextItem, ForEachMember and ForEachElement drive the same cursor through
 * containers. Typed readers go through ReadKind. It leaves the target unchanged on null, and on a
 * wrong kind it consumes the value and returns JsonTypeError. Charge adds to charged_ against the
 * input size and, past the free part, grows a lease on the decoder budget under one deadline.
 */
#include "base/json_in.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/gofmt.h"
#include "base/utf8.h"

namespace zelk::base {
namespace {

// Records built from one input may take this many times its size (plus a little) before the
// decoder gives up: far above any genuine record, far below what "[{},{},...]" could make.
// Genuine records stay within the free part; past it they count against the input budget.
constexpr size_t kChargeFactor = 16;
// With a 1000-byte input, 2 * 1000 + 65536 = 67536 charged bytes are free and 16 * 1000 + 65536 =
// 81536 is the hard ceiling.
constexpr size_t kFreeFactor = 2;
constexpr size_t kChargeSlack = 64 * 1024;
// Leases grow in whole 64 KiB steps of 65536 bytes, so even a need of one byte asks for a full
// step.
constexpr size_t kBudgetStep = size_t{64} << 10;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Callers check the digit first, as EscapeU does; the last branch assumes 'A' to 'F'.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The four hexadecimal digits of a \u escape starting at s[i] (the backslash), or -1.
int32_t EscapeU(std::string_view s, size_t i) {
  // Needs six bytes from i: the backslash, 'u' and four digits. A shorter tail or a non-hex digit
  // gives -1, which lets Unquote probe for a following escape without reading past the end.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int32_t v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    char c = s[k];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return -1;
    v = v * 16 + HexValue(c);
  }
  return v;
}

// The contents of a checked string (between its quotes) as Go's decoder unquotes them.
void Unquote(std::string_view s, std::string& out) {
  out.clear();
  // Fast path: with no backslash and no byte at or above 0x80, the contents are copied unchanged.
  bool plain = true;
  for (char c : s) {
    if (c == '\\' || static_cast<unsigned char>(c) >= 0x80) {
      plain = false;
      break;
    }
  }
  if (plain) {
    out.assign(s);
    return;
  }
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      // s[i + 1] exists because the text was checked, so a backslash inside a string always starts
      // a complete escape.
      char e = s[i + 1];
      switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': break;
        default: out += e; break;  // " \ /
      }
      if (e != 'u') {
        i += 2;
        continue;
      }
      int32_t r = EscapeU(s, i);
      i += 6;
      if (r >= 0xD800 && r < 0xE000) {
        int32_t r2 = EscapeU(s, i);
        if (r < 0xDC00 && r2 >= 0xDC00 && r2 < 0xE000) {
          AppendUtf8(out, 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00));
          i += 6;
          continue;
        }
        r = kRuneError;
      }
      AppendUtf8(out, static_cast<char32_t>(r));
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Bytes that are not valid UTF-8 decode as kRuneError of width 1 and are replaced. A valid
    // sequence, including an encoded U+FFFD of width 3, is copied byte for byte.
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError && d.width == 1) {
      AppendUtf8(out, kRuneError);
    } else {
      out.append(s.substr(i, d.width));
    }
    i += d.width;
  }
}

// Offset just past the string whose opening quote is at s[i].
size_t StringEnd(std::string_view s, size_t i) {
  // Assumes a closing quote exists, as it does in checked text, so memchr finds one.
  ++i;
  for (;;) {
    const void* q = std::memchr(s.data() + i, '"', s.size() - i);
    size_t at = static_cast<const char*>(q) - s.data();
    // An escaped quote is preceded by an odd run of backslashes.
    size_t k = at;
    while (k > i && s[k - 1] == '\\') --k;
    // An even run means the quote is real. In a\\" the two backslashes escape each other and the
    // quote ends the string. In a\" the single backslash escapes the quote and the search goes on
    // past it.
    if ((at - k) % 2 == 0) return at + 1;
    i = at + 1;
  }
}

// Go's strconv.ParseFloat: the nearest double, zero on underflow, none on overflow.
bool ParseDouble(std::string_view n, double& out) {
  // from_chars leaves out unchanged on result_out_of_range, for overflow and for underflow alike,
  // so strtod is asked again. It returns ±HUGE_VAL on overflow, which isfinite rejects, and a
  // value at or near zero on underflow, which is accepted.
  auto r = std::from_chars(n.data(), n.data() + n.size(), out);
  if (r.ec == std::errc::result_out_of_range) out = std::strtod(std::string(n).c_str(), nullptr);
  return std::isfinite(out);
}

bool IsIntegerText(std::string_view n) {
  // An optional minus and at least one digit: "-" and "" are not integer text, nor are "1.0" and
  // "1e3".
  size_t i = n.starts_with('-') ? 1 : 0;
  if (i == n.size()) return false;
  for (; i < n.size(); ++i) {
    if (n[i] < '0' || n[i] > '9') return false;
  }
  return true;
}

// A value of kind want read by read() -> Status; null leaves the target alone; another kind
// is consumed and named in the type error.
template <class Read>
Status ReadKind(JsonIn& in, JsonKind want, std::string_view field, std::string_view type, Read read) {
  JsonKind k = in.Peek();
  if (k == want) return read();
  if (k == JsonKind::kNull) {
    in.ReadNull();
    return {};
  }
  // A wrong kind is still skipped, so the cursor moves on to the next value; only a number's text
  // goes into the message.
  std::string_view raw = in.Skip();
  return std::unexpected(JsonTypeError(k, k == JsonKind::kNumber ? raw : "", field, type));
}

template <class T>
Status ReadIntegerText(std::string_view n, std::string_view field, T& out, std::string_view type) {
  using Lim = std::numeric_limits<T>;
  // Signed targets parse as int64 and are then range-checked: "3000000000" parses but exceeds
  // int32's maximum, so it fails. Unsigned targets reject any minus sign, so "-1" into uint32
  // fails.
  if constexpr (Lim::is_signed) {
    int64_t v;
    if (JsonNumberToInt64(n, v) && v >= Lim::min() && v <= Lim::max()) {
      out = static_cast<T>(v);
      return {};
    }
  } else {
    uint64_t v;
    if (JsonNumberToUint64(n, v) && v <= Lim::max()) {
      out = static_cast<T>(v);
      return {};
    }
  }
  return std::unexpected(JsonTypeError(JsonKind::kNumber, n, field, type));
}

template <class T>
Status ReadInteger(JsonIn& in, std::string_view field, T& out, std::string_view type) {
  return ReadKind(in, JsonKind::kNumber, field, type, [&]() -> Status {
    // The number's text is consumed before conversion, so a failure still leaves the cursor after
    // it.
    return ReadIntegerText(in.ReadNumber(), field, out, type);
  });
}

}  // namespace

const char* JsonKindName(JsonKind kind) {
  switch (kind) {
    case JsonKind::kNull: return "null";
    case JsonKind::kBool: return "bool";
    case JsonKind::kNumber: return "number";
    case JsonKind::kString: return "string";
    case JsonKind::kArray: return "array";
    case JsonKind::kObject: return "object";
  }
  // Reached only for values outside the enumerators.
  return "value";
}

void JsonIn::SkipSpace() {
  while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
}

// The argument is not compared: checked text guarantees the next non-space byte is the expected
// one, so Expect only steps past it.
void JsonIn::Expect(char) {
  SkipSpace();
  ++i_;
}

bool JsonIn::ConsumeIf(char c) {
  SkipSpace();
  if (i_ < s_.size() && s_[i_] == c) {
    ++i_;
    return true;
  }
  return false;
}

bool JsonIn::NextItem(bool object, bool first, std::string& key) {
  char close = object ? '}' : ']';
  if (first) {
    Expect(object ? '{' : '[');
    // An empty container, [] or {}, ends the walk right after its opening bracket.
    if (ConsumeIf(close)) return false;
  } else if (!ConsumeIf(',')) {
    Expect(close);
    return false;
  }
  if (object) {
    ReadString(key);
    Expect(':');
  }
  return true;
}

JsonKind JsonIn::Peek() {
  SkipSpace();
  // At the end of the text Peek reports null, which makes ReadKind and ReadJsonObject leave their
  // target unchanged.
  if (i_ >= s_.size()) return JsonKind::kNull;
  switch (s_[i_]) {
    case 'n': return JsonKind::kNull;
    case 't': case 'f': return JsonKind::kBool;
    case '"': return JsonKind::kString;
    case '[': return JsonKind::kArray;
    case '{': return JsonKind::kObject;
    // Any other first byte, a digit or '-', starts a number in checked text.
    default: return JsonKind::kNumber;
  }
}

bool JsonIn::ReadNull() {
  SkipSpace();
  // Only leading white space is consumed when the value is not null.
  if (i_ < s_.size() && s_[i_] == 'n') {
    i_ += 4;
    return true;
  }
  return false;
}

bool JsonIn::ReadBool() {
  SkipSpace();
  // 't' starts true (4 bytes); anything else is taken as false (5 bytes).
  bool v = s_[i_] == 't';
  i_ += v ? 4 : 5;
  return v;
}

void JsonIn::ReadString(std::string& out) {
  SkipSpace();
  size_t end = StringEnd(s_, i_);
  // end - i_ - 2 drops both quotes: for "ab" at i_ = 0, end is 4 and the contents are the 2 bytes
  // starting at 1.
  Unquote(s_.substr(i_ + 1, end - i_ - 2), out);
  i_ = end;
}

std::string JsonIn::ReadString() {
  std::string s;
  ReadString(s);
  return s;
}

std::string_view JsonIn::ReadNumber() {
  SkipSpace();
  size_t b = i_;
  // The accepted characters cover every JSON number form, and the scan stops at the first
  // delimiter after it.
  while (i_ < s_.size()) {
    char c = s_[i_];
    if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
      ++i_;
    } else {
      break;
    }
  }
  return s_.substr(b, i_ - b);
}

std::string_view JsonIn::Skip() {
  SkipSpace();
  size_t b = i_;
  char c = s_[i_];
  if (c == '"') {
    i_ = StringEnd(s_, i_);
  } else if (c == '{' || c == '[') {
    // Depth counts brackets outside strings, and StringEnd jumps each string whole, so brackets
    // inside strings are not counted. For [{}] depth goes 1, 2, 1, 0, and the loop stops just past
    // the final ].
    size_t depth = 0;
    while (i_ < s_.size()) {
      char d = s_[i_];
      if (d == '"') {
        i_ = StringEnd(s_, i_);
        continue;
      }
      ++i_;
      if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) break;
      }
    }
  } else if (c == 't' || c == 'n') {
    i_ += 4;
  } else if (c == 'f') {
    i_ += 5;
  } else {
    ReadNumber();
  }
  return s_.substr(b, i_ - b);
}

Status JsonIn::Charge(size_t bytes) {
  // charged_ accumulates across calls, and Room subtracts an old buffer once it has been replaced.
  charged_ += bytes;
  auto too_large = [] { return Fail("json: decoded value too large"); };
  if (charged_ > kChargeFactor * s_.size() + kChargeSlack) return too_large();
  const size_t free = kFreeFactor * s_.size() + kChargeSlack;
  if (charged_ <= free) return {};
  // Bytes already leased cover the excess over the free part: with 1000 bytes of input and
  // charged_ at 70000 the excess is 2464, and a lease of at least that much returns at once.
  const size_t held = lease_ ? lease_->bytes() : 0;
  if (charged_ - free <= held) return {};
  // An excess that the whole share could never hold fails as too large rather than waiting.
  if (charged_ - free > budget_->capacity()) return too_large();
  // Only what is missing, in whole steps: a share that others nearly fill still has room for
  // a block's list, and the list grows seldom enough that each step is one call.
  const size_t need = charged_ - free - held;
  // need is rounded up to whole steps and capped by what the share can hold beyond the lease: a
  // need of 2464 with nothing held asks for 65536.
  const size_t step = std::min((need + kBudgetStep - 1) / kBudgetStep * kBudgetStep,
                               budget_->capacity() - held);
  // The lease is taken only when the free part is first exceeded, and its deadline is set once, so
  // all later waits of this cursor share it.
  if (!lease_) {
    lease_ = budget_->DecoderLease(InputBudget::DecoderSource());
    lease_->Decoding(s_.size());
    wait_until_ = InputBudget::Clock::now() + InputBudget::DecoderWait();
  }
  if (!lease_->Grow(step, wait_until_)) {
    if (lease_->gave_way()) {
      // Said as the budget chose it: a decode also gives way by age in a full share.
      const bool costly = lease_->cause() == InputBudget::Cause::kCostly;
      return Fail(fmt::format("json: no room to decode value: gave way, its records at {} bytes "
                              "from {} bytes of text {}",
                              charged_, s_.size(),
                              costly ? "taking the most per byte"
                                     : "being younger than a reader in the full share"),
                  ErrorCode::kTimeout);
    }
    return Fail("json: no room to decode value", ErrorCode::kTimeout);
  }
  return {};
}

Error JsonTypeError(JsonKind kind, std::string_view number, std::string_view field,
                    std::string_view type) {
  std::string msg = "json: cannot unmarshal ";
  msg += JsonKindName(kind);
  std::string remark;
  // Numbers get their value in the message; an empty number text, as passed for other kinds, adds
  // nothing.
  if (kind == JsonKind::kNumber && !number.empty()) {
    msg += ' ';
    int64_t i;
    uint64_t u;
    // Integer text that fits int64 or uint64 is shown as written with no remark, for example
    // 3000000000 into int32.
    if (IsIntegerText(number) && (JsonNumberToInt64(number, i) || JsonNumberToUint64(number, u))) {
      msg += number;
    } else {
      double x = 0;
      // Text that overflows a double is shown as written.
      if (!ParseDouble(number, x)) {
        msg += number;
        remark = " (out of range)";
      } else {
        msg += FormatFloatJson(x);
        // A finite double is shown in Go's float form. 1.5 needs no remark; 1e3 (1000) is
        // integral, written with an exponent; 18446744073709551616 is integral but at least 2^63,
        // so it is out of range.
        if (std::trunc(x) != x) {
          // a fraction: the value itself says why
        } else if (std::fabs(x) < 0x1p63) {
          remark = " (written with a fraction or exponent)";
        } else {
          remark = " (out of range)";
        }
      }
    }
  }
  msg += " into ";
  if (field.empty()) {
    msg += "value";
  } else {
    msg += "field ";
    msg += field;
  }
  msg += " of type ";
  msg += type;
  msg += remark;
  return Error(std::move(msg));
}

// The exact pass runs over every field first, so an exact match wins even when an earlier field
// would match by folding.
int MatchField(std::string_view key, std::initializer_list<std::string_view> fields) {
  int i = 0;
  for (std::string_view f : fields) {
    if (f == key) return i;
    ++i;
  }
  // Simple case folding: besides ASCII letters, only U+017F (long s) folds to 's' and U+212A
  // (Kelvin sign) to 'k' among the runes that can meet an ASCII name.
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  i = 0;
  for (std::string_view f : fields) {
    // k walks key bytes and j field bytes, and both must end together, so "amounts" does not
    // select "amount".
    size_t k = 0, j = 0;
    bool same = true;
    while (same && k < key.size() && j < f.size()) {
      unsigned char c = static_cast<unsigned char>(key[k]);
      unsigned char want = static_cast<unsigned char>(lower(static_cast<unsigned char>(f[j])));
      if (c < 0x80) {
        same = lower(c) == want;
        ++k;
      } else {
        // A non-ASCII rune in the key matches only as the long s against 's' or the Kelvin sign
        // against 'k'. So U+212A followed by "ey" selects a field named "Key".
        DecodedRune d = DecodeRune(key.substr(k));
        same = (d.rune == 0x17F && want == 's') || (d.rune == 0x212A && want == 'k');
        k += d.width;
      }
      ++j;
    }
    if (same && k == key.size() && j == f.size()) return i;
    ++i;
  }
  return -1;
}

bool JsonNumberToUint64(std::string_view n, uint64_t& out) {
  // A leading minus is refused before from_chars, so "-0" is not a uint64.
  if (!IsIntegerText(n) || n.starts_with('-')) return false;
  auto r = std::from_chars(n.data(), n.data() + n.size(), out);
  // Both tests must pass: no error code, which also covers overflow, and all of the text consumed.
  return r.ec == std::errc() && r.ptr == n.data() + n.size();
}

bool JsonNumberToInt64(std::string_view n, int64_t& out) {
  if (!IsIntegerText(n)) return false;
  auto r = std::from_chars(n.data(), n.data() + n.size(), out);
  return r.ec == std::errc() && r.ptr == n.data() + n.size();
}

Status ReadJsonString(JsonIn& in, std::string_view field, std::string& out) {
  return ReadKind(in, JsonKind::kString, field, "string", [&]() -> Status {
    in.ReadString(out);
    return {};
  });
}

Status ReadJsonBool(JsonIn& in, std::string_view field, bool& out) {
  return ReadKind(in, JsonKind::kBool, field, "bool", [&]() -> Status {
    out = in.ReadBool();
    return {};
  });
}

Status ReadJsonDouble(JsonIn& in, std::string_view field, double& out) {
  return ReadKind(in, JsonKind::kNumber, field, "float64", [&]() -> Status {
    std::string_view n = in.ReadNumber();
    double x = 0;
    // A double overflow such as 1e400 fails with the out of range remark, while underflow reads as
    // a value near zero.
    if (!ParseDouble(n, x)) return std::unexpected(JsonTypeError(JsonKind::kNumber, n, field, "float64"));
    out = x;
    return {};
  });
}

Status ReadJsonUint64(JsonIn& in, std::string_view field, uint64_t& out) {
  // The shared template does the kind check and the exact range check for each integer type.
  return ReadInteger(in, field, out, "uint64");
}
Status ReadJsonInt64(JsonIn& in, std::string_view field, int64_t& out) {
  return ReadInteger(in, field, out, "int64");
}
Status ReadJsonUint32(JsonIn& in, std::string_view field, uint32_t& out) {
  return ReadInteger(in, field, out, "uint32");
}
Status ReadJsonInt32(JsonIn& in, std::string_view field, int32_t& out) {
  return ReadInteger(in, field, out, "int32");
}

}  // namespace zelk::base
