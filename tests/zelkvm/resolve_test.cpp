/*
 * Exercises the text readers the VM relies on: strict decimals, civil dates, deadlines, amounts,
 * addresses, comma-separated party lists, the ParamCache and a widening multiply-divide.
 * Deadlines, amounts and addresses share one lookup: a ref naming a parameter with a non-empty
 * value reads that value, otherwise the ref itself is read. Deadlines that fail give kNever.
 * Amounts and addresses that fail give messages quoting the resolved text, with unprintable bytes
 * escaped. The cache tests check that one cache gives the same answers on repeated, interleaved
 * use.
 */
#include "zelkvm/resolve.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "zelkvm/vm.h"

namespace zelk::zelkvm {
namespace {

using fixture::kAlice;
using fixture::kBob;
using fixture::kBuyer;

constexpr uint64_t kU64Max = UINT64_MAX;

// parseUnsigned takes only ASCII digits, leading zeros allowed, up to UINT64_MAX. parseSigned also
// takes one leading + or - and covers INT64_MIN to INT64_MAX. Both refuse spaces, exponents,
// separators, hex and empty text, and give nullopt for an out-of-range value instead of clamping
// it.
TEST(Resolve, UnsignedAndSignedDecimals) {
  struct Case {
    std::string text;
    std::optional<uint64_t> u;
    std::optional<int64_t> s;
  } cases[] = {
      {"0", 0, 0},
      {"000123", 123, 123},
      {"18446744073709551615", kU64Max, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"99999999999999999999999", std::nullopt, std::nullopt},
      {"9223372036854775807", 9223372036854775807ULL, INT64_MAX},
      {"-9223372036854775808", std::nullopt, INT64_MIN},
      {"-9223372036854775809", std::nullopt, std::nullopt},
      {"9223372036854775808", 9223372036854775808ULL, std::nullopt},
      {"+5", std::nullopt, 5},
      {"-5", std::nullopt, -5},
      {"-0", std::nullopt, 0},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"+-5", std::nullopt, std::nullopt},
      {" 5", std::nullopt, std::nullopt},
      {"5 ", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"1_000", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"\xd9\xa3", std::nullopt, std::nullopt},  // ARABIC-INDIC DIGIT THREE is no digit here
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseUnsigned(c.text), c.u) << c.text;
    EXPECT_EQ(parseSigned(c.text), c.s) << c.text;
  }
}

// Days from 1970-01-01 in the Gregorian calendar run back through year 0, negative before the
// epoch.
TEST(Resolve, DaysFromCivil) {
  // Values from python3's datetime.date.toordinal() - 719163.
  EXPECT_EQ(daysFromCivil(1970, 1, 1), 0);
  EXPECT_EQ(daysFromCivil(1969, 12, 31), -1);
  EXPECT_EQ(daysFromCivil(2000, 3, 1), 11017);
  EXPECT_EQ(daysFromCivil(1600, 3, 1), -135080);
  EXPECT_EQ(daysFromCivil(0, 1, 1), -719528);
}

// resolveDeadline trims the text and takes a signed decimal or a strict date-time. That form needs
// uppercase T and Z, two-digit fields, an optional dot fraction and an offset up to 23:59 either
// way. The fraction drops to the earlier second, so 1969-12-31T23:59:59.5Z gives -1. The offset is
// subtracted, so 05:30:00.999+05:30 gives midnight UTC, 1735689600. Impossible dates, hour 24,
// second 60, INT64_MAX and larger all give kNever.
TEST(Resolve, Deadlines) {
  // Unix times from python3's datetime.
  const Params params = {{"deadline", "2025-01-01T00:00:00Z"},
                         {"spaced", " \t1735689600\n"},
                         {"empty", ""},
                         {"1735689600", "not a date"}};
  struct Case {
    std::string ref;
    int64_t want;
  } cases[] = {
      {"2025-01-01T00:00:00Z", 1735689600},
      {"1735689600", kNever},  // a parameter of that key wins over the literal
      {"deadline", 1735689600},
      {"spaced", 1735689600},
      {"  1735689600  ", 1735689600},
      {"\xc2\xa0" "1735689600\xe2\x80\x83", 1735689600},  // NBSP and EM SPACE trimmed too
      {"+5", 5},
      {"-5", -5},
      {"0", 0},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", kNever},
      {"9223372036854775808", kNever},  // out of range: neither form
      // Fractions round down, offsets apply.
      {"2025-01-01T05:30:00.999+05:30", 1735689600},
      {"2024-12-31T19:00:00.5-05:00", 1735689600},
      {"2025-01-01T00:00:00.000000000001Z", 1735689600},
      {"1969-12-31T23:59:59.5Z", -1},
      {"1900-01-01T00:00:00Z", -2208988800},
      {"0000-01-01T00:00:00Z", -62167219200},
      {"0000-02-29T00:00:00Z", -62162121600},
      {"9999-12-31T23:59:59Z", 253402300799},
      {"2024-02-29T12:00:00Z", 1709208000},
      {"2000-02-29T00:00:00Z", 951782400},
      {"1970-01-01T00:00:00+23:59", -86340},
      {"1970-01-01T00:00:00-23:59", 86340},
      // Never: no such date, not a date-time, or a bent form.
      {"", kNever},
      {"empty", kNever},  // an empty parameter reads its own key, which is no date
      {"2025-04-31T00:00:00Z", kNever},
      {"2023-02-29T00:00:00Z", kNever},
      {"1900-02-29T00:00:00Z", kNever},
      {"2025-00-10T00:00:00Z", kNever},
      {"2025-13-01T00:00:00Z", kNever},
      {"2025-01-00T00:00:00Z", kNever},
      {"2025-01-01T24:00:00Z", kNever},
      {"2025-01-01T23:60:00Z", kNever},
      {"2025-01-01T23:59:60Z", kNever},
      {"2025-01-01", kNever},
      {"30d", kNever},
      {"2025-01-01T00:00:00", kNever},
      {"2025-01-01t00:00:00Z", kNever},
      {"2025-01-01T00:00:00z", kNever},
      {"2025-01-01 00:00:00Z", kNever},
      {"2025-01-01T0:00:00Z", kNever},
      {"2025-1-01T00:00:00Z", kNever},
      {"25-01-01T00:00:00Z", kNever},
      {"+2025-01-01T00:00:00Z", kNever},
      {"2025-01-01T00:00:00,5Z", kNever},
      {"2025-01-01T00:00:00.Z", kNever},
      {"2025-01-01T00:00:00+24:00", kNever},
      {"2025-01-01T00:00:00+05:60", kNever},
      {"2025-01-01T00:00:00+0530", kNever},
      {"2025-01-01T00:00:00+05:30:00", kNever},
      {"2025-01-01T00:00:00ZZ", kNever},
      {"2025-01-01T00:00:00Z\xff", kNever},
      {"\xff\xfe", kNever},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveDeadline(params, c.ref), c.want) << c.ref;
  }
}

// resolveAmount trims the resolved text and parses it unsigned. Above max it gives amount
// overflow; text that does not parse gives an invalid parameter quoting that text. A leading + is
// refused here although parseSigned accepts it.
TEST(Resolve, Amounts) {
  // "amount" trims to 0042 and reads as 42; "bad" fails quoting its value, not its key.
  const Params params = {{"amount", " 0042 "}, {"empty", ""}, {"bad", "12 flux"}};
  struct Case {
    std::string ref;
    uint64_t max;
    uint64_t want;
    std::string error;
  } cases[] = {
      {"amount", 100, 42, ""},
      {"0", 100, 0, ""},
      {"\t100\n", 100, 100, ""},
      {"101", 100, 0, "zelkvm: amount overflow"},
      {"18446744073709551615", kU64Max, kU64Max, ""},
      {"18446744073709551616", kU64Max, 0,
       "zelkvm: unresolved or invalid parameter: amount \"18446744073709551616\""},
      {"bad", 100, 0, "zelkvm: unresolved or invalid parameter: amount \"12 flux\""},
      {"empty", 100, 0, "zelkvm: unresolved or invalid parameter: amount \"empty\""},
      {"", 100, 0, "zelkvm: unresolved or invalid parameter: amount \"\""},
      {" -1 ", 100, 0, "zelkvm: unresolved or invalid parameter: amount \" -1 \""},
      {"+1", 100, 0, "zelkvm: unresolved or invalid parameter: amount \"+1\""},
      {"1.5", 100, 0, "zelkvm: unresolved or invalid parameter: amount \"1.5\""},
      {"\xff" "1", 100, 0, "zelkvm: unresolved or invalid parameter: amount \"\\xff1\""},
  };
  for (const auto& c : cases) {
    auto got = resolveAmount(params, c.ref, c.max);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.ref << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.ref;
    } else {
      ASSERT_FALSE(got.has_value()) << c.ref;
      EXPECT_EQ(got.error().message(), c.error) << c.ref;
    }
  }
}

// resolveAddress returns the parameter value or the literal only if it is a valid address, and it
// does not trim, so a leading space fails. Errors quote the parameter's value rather than its key,
// with newlines and high bytes escaped.
TEST(Resolve, Addresses) {
  const Params params = {{"buyer", kBuyer}, {"nobody", ""}, {"typo", kBuyer + "x"}};
  EXPECT_EQ(resolveAddress(params, "buyer").value(), kBuyer);
  EXPECT_EQ(resolveAddress(params, kAlice).value(), kAlice);
  struct Case {
    std::string ref;
    std::string error;
  } cases[] = {
      {"nobody", "zelkvm: unresolved or invalid parameter: address \"nobody\""},
      {"typo", "zelkvm: unresolved or invalid parameter: address \"" + kBuyer + "x\""},
      {" " + kAlice, "zelkvm: unresolved or invalid parameter: address \" " + kAlice + "\""},
      {"", "zelkvm: unresolved or invalid parameter: address \"\""},
      {"a\n\xc0", "zelkvm: unresolved or invalid parameter: address \"a\\n\\xc0\""},
  };
  for (const auto& c : cases) {
    auto got = resolveAddress(params, c.ref);
    ASSERT_FALSE(got.has_value()) << c.ref;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// The callback returns false once stop_after parts are held, which ends the walk, so
// Parts("a,b,c", 2) yields a and b.
std::vector<std::string> Parts(std::string_view list, size_t stop_after = SIZE_MAX) {
  std::vector<std::string> out;
  forEachPart(list, [&](std::string_view part) {
    out.emplace_back(part);
    return out.size() < stop_after;
  });
  return out;
}

// forEachPart trims each part, skips empty ones, and keeps duplicates and inner spaces. approved
// resolves a part through the parameters, then checks the approvals map, where time 0 counts as
// not approved. "blank" is approved under its own name because its value is empty.
TEST(Resolve, PartyLists) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Parts("a,b"), (V{"a", "b"}));
  EXPECT_EQ(Parts(" a , ,b,,a, "), (V{"a", "b", "a"}));
  EXPECT_EQ(Parts("blank,x y"), (V{"blank", "x y"}));
  EXPECT_EQ(Parts("\xc2\xa0" "a\xe2\x80\x83"), V{"a"});  // NBSP and EM SPACE trimmed too
  EXPECT_EQ(Parts(""), V{});
  EXPECT_EQ(Parts(" , ,"), V{});
  EXPECT_EQ(Parts("a,b,c", 2), (V{"a", "b"}));

  // Each part resolves to its parameter's value, or to itself when that value is empty.
  const Params params = {{"a", kAlice}, {"b", kBob}, {"blank", ""}};
  const Approvals approvals = {{kAlice, 7}, {kBob, 0}, {"blank", 1}, {"x y", 1}};
  // The third argument acts as the amount ceiling, as the "101" overflow in the next test shows.
  ParamCache cache(params, approvals, 100);
  const std::pair<std::string, bool> cases[] = {{"a", true},    {"b", false},
                                                 {"blank", true}, {"x y", true},
                                                 {kAlice, true},  {"c", false}};
  for (const auto& [ref, want] : cases) EXPECT_EQ(cache.approved(ref), want) << ref;
}

// One cache answers every use of every reference, in any order and any number of times, as
// the plain rules do: no answer leaks from one use, key or literal to another.
TEST(Resolve, CacheKeepsUsesAndValuesApart) {
  // Each ref reads differently per use: "n" is an amount and a deadline but no address, "due" only
  // a deadline, and "who" and "same" share one address value. "blank" falls back to its own key
  // everywhere.
  const Params params = {{"n", " 0042 "}, {"due", "1970-01-01T00:01:40Z"}, {"who", kAlice},
                         {"same", kAlice}, {"bob", kBob},  {"blank", ""}};
  const Approvals approvals = {{kAlice, 5}, {kBob, 0}};
  const std::string bad = "zelkvm: unresolved or invalid parameter: ";
  struct Case {
    std::string ref;
    std::string amount;  // the number or the error
    int64_t deadline;
    std::string address;  // the address or the error
    // nullopt when the ref is no parameter with a non-empty value; otherwise whether that value
    // approved.
    std::optional<bool> param_approved;
    bool approved;
  } cases[] = {
      {"n", "42", 42, bad + "address \" 0042 \"", false, false},
      {"due", bad + "amount \"1970-01-01T00:01:40Z\"", 100,
       bad + "address \"1970-01-01T00:01:40Z\"", false, false},
      {"who", bad + "amount \"" + kAlice + "\"", kNever, kAlice, true, true},
      {"same", bad + "amount \"" + kAlice + "\"", kNever, kAlice, true, true},
      {"bob", bad + "amount \"" + kBob + "\"", kNever, kBob, false, false},
      {"blank", bad + "amount \"blank\"", kNever, bad + "address \"blank\"", std::nullopt,
       false},
      {kAlice, bad + "amount \"" + kAlice + "\"", kNever, kAlice, std::nullopt, true},
      {"101", "zelkvm: amount overflow", 101, bad + "address \"101\"", std::nullopt, false},
  };
  // Two rounds through one cache check that repeated and interleaved lookups return the first
  // answers.
  ParamCache cache(params, approvals, 100);
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      auto amount = cache.amount(c.ref);
      EXPECT_EQ(amount ? std::to_string(*amount) : amount.error().message(), c.amount) << c.ref;
      EXPECT_EQ(cache.deadline(c.ref), c.deadline) << c.ref;
      auto address = cache.address(c.ref);
      EXPECT_EQ(address ? *address : address.error().message(), c.address) << c.ref;
      EXPECT_EQ(cache.paramApproved(c.ref), c.param_approved) << c.ref;
      EXPECT_EQ(cache.approved(c.ref), c.approved) << c.ref;
    }
  }
}

// mulDiv gives floor(a * b / c) over a 128-bit product, e.g. 10 * 3 / 7 = 30 / 7 = 4. A zero
// divisor gives 0, and a quotient too large for 64 bits gives UINT64_MAX.
TEST(Resolve, MulDivUses128BitProducts) {
  // Expected values from python3's integers.
  struct Case {
    uint64_t a, b, c, want;
  } cases[] = {
      {100, 1, 3, 33},
      {10, 3, 7, 4},
      {5, 7, 0, 0},
      {kU64Max, kU64Max, kU64Max, kU64Max},
      {kU64Max, 1, 3, 6148914691236517205ULL},
      {kU64Max, 9223372036854775808ULL, kU64Max, 9223372036854775808ULL},
      {12345678901234567890ULL, 9876543210987654321ULL, 11111111111111111111ULL,
       10973936802331961570ULL},
      {12345678901234567890ULL, 9876543210987654321ULL, 3, kU64Max},  // does not fit: held
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mulDiv(c.a, c.b, c.c), c.want) << c.a << "*" << c.b << "/" << c.c;
  }
}

}  // namespace
}  // namespace zelk::zelkvm
