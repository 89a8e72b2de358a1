/*
 * Builds an nlohmann::json tree from JSON text that ScanJson or ScanFirstJson has checked, then
 * reads typed members out of that tree with errors worded as Go words them. Parse chooses the
 * scan, runs BuildTree over a JsonIn cursor and turns std::bad_alloc into an error. BuildTree
 * walks containers with its own stack of open frames instead of recursion. The member readers go
 * through Member, which treats an absent or null member as nothing to read and leaves the output
 * unchanged. ToInteger or an accept test then decides whether the stored value suits the requested
 * type.
 */
#include "base/json_read.h"

#include <cmath>
#include <limits>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "base/gofmt.h"
#include "base/json_in.h"

namespace zelk::base {
namespace {

using json = nlohmann::json;

// A general tree of a checked value, built without recursion (the value may nest 10000 deep).
Result<json> BuildTree(JsonIn& in) {
  json root;
  std::string_view bad_number;
  struct Frame {
    json* node;
    bool object;
    bool first;
  };
  std::vector<Frame> open;
  std::string key;
  // Reads one value into slot; containers are left open for the loop below.
  auto read = [&](json& slot) {
    switch (in.Peek()) {
      case JsonKind::kNull: in.ReadNull(); slot = nullptr; break;
      case JsonKind::kBool: slot = in.ReadBool(); break;
      case JsonKind::kString: slot = in.ReadString(); break;
      case JsonKind::kNumber: {
        std::string_view n = in.ReadNumber();
        int64_t i;
        uint64_t u;
        // Unsigned is tried first, so every non-negative integer is stored as unsigned and only
        // negatives as int64. Fractions, exponents and integers beyond both ranges become doubles.
        if (JsonNumberToUint64(n, u)) {
          slot = u;
        } else if (JsonNumberToInt64(n, i)) {
          slot = i;
        } else {
          double x = std::strtod(std::string(n).c_str(), nullptr);
          // Only the first number that overflows a double is kept; the tree is still finished and
          // the error is returned afterwards as a float64 type error.
          if (!std::isfinite(x) && bad_number.empty()) bad_number = n;
          slot = x;
        }
        break;
      }
      // A container is stored empty and its frame pushed, and the loop below fills it.
      case JsonKind::kArray: slot = json::array(); open.push_back({&slot, false, true}); break;
      case JsonKind::kObject: slot = json::object(); open.push_back({&slot, true, true}); break;
    }
  };
  read(root);
  while (!open.empty()) {
    Frame& f = open.back();
    // node and first are copied out, and f.object is read, before read runs, because read may push
    // a frame, which can reallocate open and leave f dangling.
    json* node = f.node;
    bool first = f.first;
    // Clearing first makes the next visit to this frame expect a comma or the closing bracket.
    f.first = false;
    if (!in.NextItem(f.object, first, key)) {
      open.pop_back();
      continue;
    }
    if (f.object) {
      // operator[] creates or overwrites the member, so the last duplicate key wins.
      read((*node)[key]);
    } else {
      // Only the top frame gets new elements, and a child's frame is popped before its parent
      // grows again.
      node->push_back(nullptr);
      read(node->back());
    }
  }
  if (!bad_number.empty()) {
    return std::unexpected(JsonTypeError(JsonKind::kNumber, bad_number, "", "float64"));
  }
  return root;
}

Result<json> Parse(std::string_view text, bool first_only) {
  std::string_view checked;
  if (first_only) {
    auto v = ScanFirstJson(text);
    if (!v) return Fail(v.error());
    checked = v->value;
  } else {
    auto v = ScanJson(text);
    if (!v) return Fail(v.error());
    checked = *v;
  }
  try {
    JsonIn in(checked);
    return BuildTree(in);
  } catch (const std::bad_alloc&) {
    return Fail("json: out of memory");
  }
}

std::string Into(std::string_view key) {
  // The empty key names the whole value: "into value" instead of "into field x".
  if (key.empty()) return "value";
  std::string s = "field ";
  s += key;
  return s;
}

Error TypeError(const json& v, std::string_view key, std::string_view type) {
  std::string msg = "json: cannot unmarshal ";
  msg += JsonKindName(v);
  // Integers, signed or unsigned, are printed exactly through dump.
  if (v.is_number_integer()) {
    msg += ' ';
    msg += v.dump();
  } else if (v.is_number_float()) {
    double x = v.get<double>();
    msg += ' ';
    msg += FormatFloatJson(x);
    msg += " into " + Into(key) + " of type ";
    msg += type;
    // Floats get the same remarks as JsonTypeError: none for 1.5, "written with a fraction or
    // exponent" for 1000.0 read from 1e3, and "out of range" for 1e19.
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
  // BuildTree stores non-negative integers as unsigned, so 3000000000 into int32 is checked here
  // and fails against the maximum.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(Lim::max())) return static_cast<T>(u);
  } else if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    bool fits;
    if constexpr (Lim::is_signed) {
      fits = i >= static_cast<int64_t>(Lim::min()) && i <= static_cast<int64_t>(Lim::max());
    } else {
      // A negative integer never fits an unsigned type.
      fits = i >= 0 && static_cast<uint64_t>(i) <= static_cast<uint64_t>(Lim::max());
    }
    if (fits) return static_cast<T>(i);
  }
  // Floats, strings and every other kind fail with TypeError.
  return std::unexpected(TypeError(v, key, type));
}

// The member to read, or nullptr when it is absent or null.
Result<const json*> Member(const json& obj, std::string_view key) {
  // A null object reads as if every member were absent.
  if (obj.is_null()) return nullptr;
  if (!obj.is_object()) {
    return Fail(std::string("json: cannot unmarshal ") + JsonKindName(obj) + " into object with " +
                Into(key));
  }
  auto it = obj.find(std::string(key));
  // A null member counts as an absent one, so the output keeps its value.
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
  // get<T> runs only after accept; ReadDouble accepts any number, so an integer member is
  // converted to double.
  out = (*m)->template get<T>();
  return {};
}

}  // namespace

Result<json> ParseJson(std::string_view text) { return Parse(text, false); }

Result<json> ParseFirstJsonValue(std::string_view text, size_t* end) {
  auto r = Parse(text, true);
  // The first value is scanned again to find where it ends. Since value is a view into text,
  // value.end() - text.begin() is its end offset, for example 2 for "{} 7".
  if (r && end != nullptr) *end = ScanFirstJson(text)->value.end() - text.begin();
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
    // Covers the remaining nlohmann types, such as binary and discarded.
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

// The empty key makes errors read "into value".
Result<uint64_t> JsonToUint64(const json& v) { return ToInteger<uint64_t>(v, "", "uint64"); }
Result<int64_t> JsonToInt64(const json& v) { return ToInteger<int64_t>(v, "", "int64"); }

}  // namespace zelk::base
