// A general tree of JSON input, for the few readers that print or pass on whatever they are
// given (the command line's view of a node's replies). It is checked and read by base/json_in.h,
// so syntax errors, U+FFFD replacement and exact integers follow the same rules; records decode
// straight from the text with base/json_in.h instead. Member lookups here are exact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/result.h"

namespace zelk::base {

// Exactly one JSON value, with JSON white space allowed around it.
Result<nlohmann::json> ParseJson(std::string_view text);

// The first JSON value only; whatever follows it is never looked at (Go's Decoder.Decode).
// Empty or all-white-space input fails with "EOF" (ErrorCode::kEof); input that ends inside
// the value fails with "unexpected EOF" (ErrorCode::kUnexpectedEof). When end is given it
// receives the offset just past the value; a number that ends exactly at the end of the input
// could have continued, which matters to a caller that passed only a prefix.
Result<nlohmann::json> ParseFirstJsonValue(std::string_view text, size_t* end = nullptr);

// Typed member readers. A member that is absent or null leaves out unchanged; a null obj has
// no members. A member of the wrong JSON type, a number written with a fraction or exponent
// (1.0, 1e3) for an integer, a negative number for an unsigned one or a value out of range is
// an error such as "json: cannot unmarshal string into field amount of type uint64".
Status ReadString(const nlohmann::json& obj, std::string_view key, std::string& out);
Status ReadUint64(const nlohmann::json& obj, std::string_view key, uint64_t& out);
Status ReadInt64(const nlohmann::json& obj, std::string_view key, int64_t& out);
Status ReadUint32(const nlohmann::json& obj, std::string_view key, uint32_t& out);
Status ReadBool(const nlohmann::json& obj, std::string_view key, bool& out);
// Any JSON number; large integers are rounded to the nearest double, as Go does.
Status ReadDouble(const nlohmann::json& obj, std::string_view key, double& out);

// One value (not a member) as an integer, by the same rules; null is an error here since
// there is nothing to leave unchanged.
Result<uint64_t> JsonToUint64(const nlohmann::json& v);
Result<int64_t> JsonToInt64(const nlohmann::json& v);

// "string", "number", "bool", "array", "object" or "null": the JSON kind named in errors.
const char* JsonKindName(const nlohmann::json& v);

}  // namespace zelk::base
