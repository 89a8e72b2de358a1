// The syntax check of JSON input, byte by byte in the order Go's scanner reads it, so that
// every error names the same byte and context as Go's decoder would.
#include <array>
#include <string>
#include <vector>

#include "base/json_in.h"
#include "base/quote.h"
#include "base/utf8.h"

namespace zelk::base {
namespace {

// Open containers allowed at once; the check comes after the push, so 10000 nested levels pass and
// the 10001st opener fails with "exceeded max depth", naming that opener byte.
constexpr size_t kMaxDepth = 10000;

// Bytes that end the fast run through a string's contents.
constexpr std::array<bool, 256> kStringStop = [] {
  // Control bytes below 0x20, the quote and the backslash stop the fast run; every other byte,
  // including those from 0x80 up, is passed over with no UTF-8 check.
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Go's quoteChar: the byte taken as the rune of the same number, in single quotes.
std::string QuoteChar(unsigned char c) {
  // The two quote characters get fixed forms; any other byte becomes the rune with the same
  // number, is quoted by GoQuote, and has its outer double quotes swapped for single ones, so 0x41
  // gives 'A'.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  AppendUtf8(rune, c);
  std::string q = GoQuote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Where the scan stopped and why.
struct Outcome {
  enum Kind { kDone, kSyntax, kEof } kind = kDone;
  size_t end = 0;          // kDone: just past the value
  unsigned char byte = 0;  // kSyntax: the offending byte
  const char* context = nullptr;
  // kEof: the error Go's Unmarshal reports when it feeds a final blank to the state the input
  // ended in; null when a blank is acceptable there ("unexpected end of JSON input").
  const char* blank_context = nullptr;
};

// Scans without recursion: an explicit stack of '{' and '[' bytes holds the nesting, so deep input
// costs heap memory rather than call stack.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // Scans the first value after optional white space.
  Outcome Run() {
    stack_.reserve(64);
    size_t i = 0;
    while (i < s_.size() && IsSpace(s_[i])) ++i;
    i_ = i;
    return Value();
  }

 private:
  Outcome Syntax(const char* context) {
    Outcome o;
    o.kind = Outcome::kSyntax;
    // Reads s_[i_], so callers may only report a syntax error while i_ is inside the text; every
    // call site either checks AtEnd first or has just read that byte.
    o.byte = static_cast<unsigned char>(s_[i_]);
    o.context = context;
    return o;
  }
  // Without a blank context, a final blank would have been acceptable, as between tokens, so the
  // caller reports plain end of input.
  static Outcome Eof(const char* blank_context = nullptr) {
    Outcome o;
    o.kind = Outcome::kEof;
    o.blank_context = blank_context;
    return o;
  }
  bool AtEnd() const { return i_ >= s_.size(); }
  void SkipSpace() {
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
  }

  // Reads values until the first one at the top level is complete.
  Outcome Value() {
    // Each pass of the outer loop reads one value; opening a non-empty container continues the
    // loop so that the loop reads its first element or member value.
    for (;;) {
      // Beginning of a value.
      SkipSpace();
      if (AtEnd()) return Eof();
      char c = s_[i_];
      if (c == '{' || c == '[') {
        stack_.push_back(c);
        // For this error, i_ still points at the opener, so the error names that '{' or '['.
        if (stack_.size() > kMaxDepth) return Syntax("exceeded max depth");
        ++i_;
        SkipSpace();
        if (AtEnd()) return Eof();
        if (c == '{') {
          if (s_[i_] == '}') {
            ++i_;
            // An empty container is itself a complete value, so control falls through to the
            // closing loop below.
            stack_.pop_back();
          } else {
            if (Outcome o = Key(); o.kind != Outcome::kDone) return o;
            continue;
          }
        } else if (s_[i_] == ']') {
          ++i_;
          stack_.pop_back();
        } else {
          continue;
        }
      } else if (c == '"') {
        if (Outcome o = String(); o.kind != Outcome::kDone) return o;
      } else if (c == '-' || IsDigit(c)) {
        if (Outcome o = Number(); o.kind != Outcome::kDone) return o;
      } else if (c == 't') {
        if (Outcome o = Literal("true"); o.kind != Outcome::kDone) return o;
      } else if (c == 'f') {
        if (Outcome o = Literal("false"); o.kind != Outcome::kDone) return o;
      } else if (c == 'n') {
        if (Outcome o = Literal("null"); o.kind != Outcome::kDone) return o;
      } else {
        return Syntax("looking for beginning of value");
      }
      // End of a value: close containers until one expects another member or element.
      for (;;) {
        // An empty stack means the top-level value is complete; end is just past it, and trailing
        // white space is left for the caller.
        if (stack_.empty()) {
          Outcome o;
          o.end = i_;
          return o;
        }
        SkipSpace();
        if (AtEnd()) return Eof();
        char d = s_[i_];
        if (stack_.back() == '{') {
          if (d == ',') {
            ++i_;
            SkipSpace();
            if (AtEnd()) return Eof();
            // After a comma, the key and colon are read here, so the outer loop's next pass reads
            // the member's value.
            if (Outcome o = Key(); o.kind != Outcome::kDone) return o;
            break;
          }
          // For example, {"a":1 2 fails at '2' with this context.
          if (d != '}') return Syntax("after object key:value pair");
        } else {
          if (d == ',') {
            ++i_;
            // The outer loop reads the next element, so "[1,]" fails at ']' with "looking for
            // beginning of value".
            break;
          }
          if (d != ']') return Syntax("after array element");
        }
        // Reached only for the closer that matches the top of the stack; the loop then checks the
        // enclosing container.
        ++i_;
        stack_.pop_back();
      }
    }
  }

  // A member name and its colon; i_ is at the name's first byte.
  Outcome Key() {
    // For example, {1:2} fails at '1', and {"a":1,} fails at '}', both with this context.
    if (s_[i_] != '"') return Syntax("looking for beginning of object key string");
    if (Outcome o = String(); o.kind != Outcome::kDone) return o;
    SkipSpace();
    if (AtEnd()) return Eof();
    if (s_[i_] != ':') return Syntax("after object key");
    ++i_;
    return {};
  }

  Outcome String() {
    ++i_;  // the opening quote
    for (;;) {
      while (i_ < s_.size() && !kStringStop[static_cast<unsigned char>(s_[i_])]) ++i_;
      if (AtEnd()) return Eof();
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return {};
      }
      // Only a raw control byte can stop the run here, since quote and backslash are handled on
      // either side.
      if (c != '\\') return Syntax("in string literal");
      ++i_;
      // Input that ends right after a backslash is reported as a blank fed to the escape, e.g. "\"
      // with escape context.
      if (AtEnd()) return Eof("in string escape code");
      switch (s_[i_]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          ++i_;
          break;
        case 'u':
          ++i_;
          // Exactly four hex digits are checked; the code point is not decoded here, so unpaired
          // surrogates pass.
          for (int k = 0; k < 4; ++k, ++i_) {
            if (AtEnd()) return Eof("in \\u hexadecimal character escape");
            if (!IsHex(s_[i_])) return Syntax("in \\u hexadecimal character escape");
          }
          break;
        default:
          return Syntax("in string escape code");
      }
    }
  }

  Outcome Digits() {
    while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    return {};
  }

  // Grammar: optional minus, then a single 0 or a run of digits, optional fraction, optional
  // exponent. "01" reads only 0, leaving '1' for the caller to reject as "after top-level value".
  // A number may end at the end of input without Eof.
  Outcome Number() {
    if (s_[i_] == '-') {
      ++i_;
      if (AtEnd()) return Eof("in numeric literal");
      if (!IsDigit(s_[i_])) return Syntax("in numeric literal");
    }
    if (s_[i_] == '0') {
      ++i_;
    } else {
      // The first byte here is a digit from 1 to 9, so the run is never empty.
      Digits();
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (AtEnd()) return Eof("after decimal point in numeric literal");
      if (!IsDigit(s_[i_])) return Syntax("after decimal point in numeric literal");
      Digits();
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (AtEnd()) return Eof("in exponent of numeric literal");
      if (!IsDigit(s_[i_])) return Syntax("in exponent of numeric literal");
      Digits();
    }
    return {};
  }

  Outcome Literal(std::string_view word) {
    // Tables are indexed by the position of the expected letter; index 0 is never read because the
    // caller has already matched the first letter.
    static constexpr const char* kTrue[] = {nullptr, "in literal true (expecting 'r')",
                                            "in literal true (expecting 'u')",
                                            "in literal true (expecting 'e')"};
    static constexpr const char* kFalse[] = {nullptr, "in literal false (expecting 'a')",
                                             "in literal false (expecting 'l')",
                                             "in literal false (expecting 's')",
                                             "in literal false (expecting 'e')"};
    static constexpr const char* kNull[] = {nullptr, "in literal null (expecting 'u')",
                                            "in literal null (expecting 'l')",
                                            "in literal null (expecting 'l')"};
    const char* const* contexts = word[0] == 't' ? kTrue : word[0] == 'f' ? kFalse : kNull;
    ++i_;
    // For example, "tru" fails at end with context "in literal true (expecting 'e')", and "trux"
    // fails at 'x' with that same context.
    for (size_t k = 1; k < word.size(); ++k, ++i_) {
      if (AtEnd()) return Eof(contexts[k]);
      if (s_[i_] != word[k]) return Syntax(contexts[k]);
    }
    return {};
  }

  // Only a view: the caller's text must outlive the Scanner's Run.
  std::string_view s_;
  size_t i_ = 0;
  std::vector<char> stack_;
};

std::string SyntaxText(unsigned char byte, const char* context) {
  return "invalid character " + QuoteChar(byte) + " " + context;
}

size_t SkipSpaceFrom(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

}  // namespace

// Exactly one value, with white space around it; returns the value's text without that white
// space.
Result<std::string_view> ScanJson(std::string_view text) {
  Outcome o = Scanner(text).Run();
  if (o.kind == Outcome::kSyntax) return Fail(SyntaxText(o.byte, o.context));
  if (o.kind == Outcome::kEof) {
    // For example, input "\"\\" ends inside an escape and is reported as invalid character ' ' in
    // string escape code.
    if (o.blank_context != nullptr) return Fail(SyntaxText(' ', o.blank_context));
    return Fail("unexpected end of JSON input", ErrorCode::kUnexpectedEof);
  }
  size_t begin = SkipSpaceFrom(text, 0);
  // For example, "1 2" has end 1 and after 2, so it fails with invalid character '2' after
  // top-level value.
  size_t after = SkipSpaceFrom(text, o.end);
  if (after < text.size()) {
    return Fail(SyntaxText(static_cast<unsigned char>(text[after]), "after top-level value"));
  }
  return text.substr(begin, o.end - begin);
}

Result<FirstValue> ScanFirstJson(std::string_view text) {
  size_t begin = SkipSpaceFrom(text, 0);
  // Checked before scanning, so blank input reports EOF rather than unexpected EOF.
  if (begin == text.size()) return Fail("EOF", ErrorCode::kEof);
  Outcome o = Scanner(text).Run();
  if (o.kind == Outcome::kSyntax) return Fail(SyntaxText(o.byte, o.context));
  // Every end-of-input case, including those with a blank context, becomes "unexpected EOF" here.
  if (o.kind == Outcome::kEof) return Fail("unexpected EOF", ErrorCode::kUnexpectedEof);
  FirstValue v;
  v.value = text.substr(begin, o.end - begin);
  char first = text[begin];
  // True for any non-container value that ends at the end of the text: "12" and "\"a\"" give true,
  // "[1]" gives false.
  v.at_end = o.end == text.size() && first != '{' && first != '[';
  return v;
}

}  // namespace zelk::base
