#include "base/json_read.h"

#include <cmath>
#include <limits>
#include <string>

#include "base/gofmt.h"

namespace zelk::base {
namespace {

using json = nlohmann::json;

constexpr int kMaxDepth = 10000;

// The DOM builder of nlohmann with a nesting limit and the parse error kept for our message.
class DomBuilder {
 public:
  explicit DomBuilder(json& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return dom_.number_float(v, s); }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool key(json::string_t& v) { return dom_.key(v); }
  bool start_object(std::size_t n) { return Deeper() && dom_.start_object(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return Deeper() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    position_ = position;
    what_ = ex.what();
    return false;
  }

  bool too_deep() const { return too_deep_; }
  std::size_t position() const { return position_; }
  const std::string& what() const { return what_; }

 private:
  bool Deeper() {
    if (++depth_ <= kMaxDepth) return true;
    too_deep_ = true;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  int depth_ = 0;
  bool too_deep_ = false;
  std::size_t position_ = 0;
  std::string what_;
};

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// nlohmann's "[json.exception.parse_error.101] parse error at line 1, column 4: ..." without
// the bracketed exception id.
std::string SyntaxMessage(const std::string& what) {
  size_t p = what.find("] ");
  return p == std::string::npos ? what : what.substr(p + 2);
}

Result<json> Parse(std::string_view text, bool first_only) {
  size_t start = 0;
  while (start < text.size() && IsJsonSpace(text[start])) ++start;
  if (start == text.size()) {
    if (first_only) return Fail("EOF", ErrorCode::kEof);
    return Fail("unexpected end of JSON input", ErrorCode::kUnexpectedEof);
  }
  // nlohmann would skip a byte order mark; JSON text has none.
  if (text.substr(start).starts_with("\xEF\xBB\xBF")) {
    return Fail("invalid character '\xC3\xAF' looking for beginning of value");
  }
  json root;
  DomBuilder builder(root);
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                         /*strict=*/!first_only);
  } catch (const std::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
  if (ok) return root;
  if (builder.too_deep()) return Fail("json: exceeded max depth");
  // The lexer ran past the last byte: the input stopped inside the value.
  if (builder.position() > text.size()) {
    if (first_only) return Fail("unexpected EOF", ErrorCode::kUnexpectedEof);
    return Fail("unexpected end of JSON input", ErrorCode::kUnexpectedEof);
  }
  return Fail(SyntaxMessage(builder.what()));
}

// Offset just past the number at i, by the JSON grammar (the text is known to hold one).
size_t NumberEnd(std::string_view text, size_t i) {
  auto digit = [&](size_t k) { return k < text.size() && text[k] >= '0' && text[k] <= '9'; };
  auto digits = [&](size_t k) {
    while (digit(k)) ++k;
    return k;
  };
  if (i < text.size() && text[i] == '-') ++i;
  i = (i < text.size() && text[i] == '0') ? i + 1 : digits(i);
  if (i < text.size() && text[i] == '.' && digit(i + 1)) i = digits(i + 1);
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t k = i + 1;
    if (k < text.size() && (text[k] == '+' || text[k] == '-')) ++k;
    if (digit(k)) i = digits(k);
  }
  return i;
}

// Offset just past the first value of a text known to hold a valid one.
size_t ValueEnd(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsJsonSpace(text[i])) ++i;
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    } else if (depth == 0) {
      return c >= 'a' && c <= 'z' ? i + (c == 'f' ? 5 : 4) : NumberEnd(text, i);
    }
  }
  return text.size();
}

std::string Into(std::string_view key) {
  if (key.empty()) return "value";
  std::string s = "field ";
  s += key;
  return s;
}

Error TypeError(const json& v, std::string_view key, std::string_view type) {
  std::string msg = "json: cannot unmarshal ";
  msg += JsonKindName(v);
  if (v.is_number_integer()) {
    msg += ' ';
    msg += v.dump();
  } else if (v.is_number_float()) {
    double x = v.get<double>();
    msg += ' ';
    msg += FormatFloatJson(x);
    msg += " into " + Into(key) + " of type ";
    msg += type;
    if (std::trunc(x) != x) {
      // a fraction: the value itself says why
    } else if (std::fabs(x) < 0x1p63) {
      msg += " (written with a fraction or exponent)";
    } else {
      msg += " (out of range)";
    }
    return Error(std::move(msg));
  }
  msg += " into " + Into(key) + " of type ";
  msg += type;
  return Error(std::move(msg));
}

template <class T>
Result<T> ToInteger(const json& v, std::string_view key, std::string_view type) {
  using Lim = std::numeric_limits<T>;
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(Lim::max())) return static_cast<T>(u);
  } else if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    bool fits;
    if constexpr (Lim::is_signed) {
      fits = i >= static_cast<int64_t>(Lim::min()) && i <= static_cast<int64_t>(Lim::max());
    } else {
      fits = i >= 0 && static_cast<uint64_t>(i) <= static_cast<uint64_t>(Lim::max());
    }
    if (fits) return static_cast<T>(i);
  }
  return std::unexpected(TypeError(v, key, type));
}

// The member to read, or nullptr when it is absent or null.
Result<const json*> Member(const json& obj, std::string_view key) {
  if (obj.is_null()) return nullptr;
  if (!obj.is_object()) {
    return Fail(std::string("json: cannot unmarshal ") + JsonKindName(obj) + " into object with " +
                Into(key));
  }
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

template <class T>
Status ReadInteger(const json& obj, std::string_view key, T& out, std::string_view type) {
  auto m = Member(obj, key);
  if (!m) return Fail(m.error());
  if (*m == nullptr) return {};
  auto v = ToInteger<T>(**m, key, type);
  if (!v) return Fail(v.error());
  out = *v;
  return {};
}

template <class T, class Accept>
Status ReadScalar(const json& obj, std::string_view key, T& out, std::string_view type, Accept accept) {
  auto m = Member(obj, key);
  if (!m) return Fail(m.error());
  if (*m == nullptr) return {};
  if (!accept(**m)) return std::unexpected(TypeError(**m, key, type));
  out = (*m)->template get<T>();
  return {};
}

}  // namespace

Result<json> ParseJson(std::string_view text) { return Parse(text, false); }

Result<json> ParseFirstJsonValue(std::string_view text, size_t* end) {
  auto r = Parse(text, true);
  if (r && end != nullptr) *end = ValueEnd(text);
  return r;
}

const char* JsonKindName(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::null: return "null";
    default: return "value";
  }
}

Status ReadString(const json& obj, std::string_view key, std::string& out) {
  return ReadScalar(obj, key, out, "string", [](const json& v) { return v.is_string(); });
}

Status ReadBool(const json& obj, std::string_view key, bool& out) {
  return ReadScalar(obj, key, out, "bool", [](const json& v) { return v.is_boolean(); });
}

Status ReadDouble(const json& obj, std::string_view key, double& out) {
  return ReadScalar(obj, key, out, "float64", [](const json& v) { return v.is_number(); });
}

Status ReadUint64(const json& obj, std::string_view key, uint64_t& out) {
  return ReadInteger(obj, key, out, "uint64");
}
Status ReadInt64(const json& obj, std::string_view key, int64_t& out) {
  return ReadInteger(obj, key, out, "int64");
}
Status ReadUint32(const json& obj, std::string_view key, uint32_t& out) {
  return ReadInteger(obj, key, out, "uint32");
}

Result<uint64_t> JsonToUint64(const json& v) { return ToInteger<uint64_t>(v, "", "uint64"); }
Result<int64_t> JsonToInt64(const json& v) { return ToInteger<int64_t>(v, "", "int64"); }

}  // namespace zelk::base
