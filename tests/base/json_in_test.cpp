/*
 * Tests the JSON layer in this namespace. ScanJson checks a whole text and reports syntax errors
 * with fixed messages; ScanFirstJson takes only the first value from a text; JsonIn reads strings,
 * elements and raw values from the text; MatchField and ReadJsonObject map keys onto record
 * fields. Charge and Room count decoded size against a bound per input and against an InputBudget
 * shared with readers, and the JsonIn cursor gives that room back when it is destroyed. Most tests
 * run a table of cases in a loop and tag each failure with its input.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/input_budget.h"
#include "base/json_in.h"

namespace zelk::base {
namespace {

// Returns "ok" on success, so one string column can hold both good and bad inputs.
std::string ScanError(std::string_view text) {
  auto r = ScanJson(text);
  return r ? "ok" : r.error().message();
}

std::string FirstError(std::string_view text) {
  auto r = ScanFirstJson(text);
  return r ? "ok" : r.error().message();
}

// When input ends inside a token, the message names a space as the character found: "-" reports '
// ' in numeric literal. For "01", the leading zero completes a number, so the '1' comes after the
// top-level value.
TEST(ScanJson, SyntaxErrorsInTheDecodersWords) {
  struct Case {
    std::string in, err;
  } cases[] = {
      {"hello", "invalid character 'h' looking for beginning of value"},
      {"", "unexpected end of JSON input"},
      {" \n", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"{\"a\":\"x", "unexpected end of JSON input"},
      {"{\"a\"}", "invalid character '}' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\", "invalid character ' ' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"-", "invalid character ' ' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"fals", "invalid character ' ' in literal false (expecting 'e')"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value"},
      {"\x80", "invalid character '\\u0080' looking for beginning of value"},
      {" {\"a\":[1,{\"b\":null}],\"c\":-0.5e+3} ", "ok"},
      {"1e400", "ok"},  // syntax only; the range is a type question
  };
  for (const auto& c : cases) EXPECT_EQ(ScanError(c.in), c.err) << c.in;
  // Besides the message, the error kind is checked: empty input is kUnexpectedEof for ScanJson.
  auto end = ScanJson("");
  EXPECT_TRUE(end.error().Is(ErrorCode::kUnexpectedEof));
}

// Unlike ScanJson, empty or all-whitespace input is "EOF", and only a value that is cut short is
// "unexpected EOF". Bytes after the first value are not an error: the value ends where its syntax
// ends, so "1.5.3" yields "1.5" and "123abc" yields "123". The table expects at_end true only for
// a bare number and a bare string.
TEST(ScanFirstJson, FirstValueOnly) {
  struct Case {
    std::string in, value_or_err;
    bool at_end;
  } cases[] = {
      {"", "EOF", false},
      {" \t\r\n", "EOF", false},
      {"[1,2", "unexpected EOF", false},
      {"tru", "unexpected EOF", false},
      {"\"\\u12", "unexpected EOF", false},
      {"hello", "invalid character 'h' looking for beginning of value", false},
      {"{\"a\"}", "invalid character '}' after object key", false},
      {R"({"a":1}xyz)", R"({"a":1})", false},
      {"[1] [2]", "[1]", false},
      {"123abc", "123", false},
      {"01", "0", false},
      {" true,", "true", false},
      {"1.5.3", "1.5", false},
      {"7", "7", true},
      {"\"s\"", "\"s\"", true},
      {"{}", "{}", false},
  };
  for (const auto& c : cases) {
    auto r = ScanFirstJson(c.in);
    if (!r) {
      EXPECT_EQ(r.error().message(), c.value_or_err) << c.in;
      continue;
    }
    EXPECT_EQ(r->value, c.value_or_err) << c.in;
    EXPECT_EQ(r->at_end, c.at_end) << c.in;
  }
  // The two end-of-input cases have distinct codes: kEof when nothing was found, kUnexpectedEof
  // inside an open value.
  EXPECT_TRUE(ScanFirstJson("").error().Is(ErrorCode::kEof));
  EXPECT_TRUE(ScanFirstJson("[").error().Is(ErrorCode::kUnexpectedEof));
}

// Depth 10000 is allowed and the 10001st '[' fails. ScanFirstJson on 10000 unclosed brackets
// reaches the end before the limit, so it reports unexpected EOF instead.
TEST(ScanJson, NestingLimit) {
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_EQ(ScanError(nested(10000)), "ok");
  EXPECT_EQ(ScanError(nested(10001)), "invalid character '[' exceeded max depth");
  EXPECT_EQ(FirstError(std::string(10000, '[')), "unexpected EOF");
  EXPECT_EQ(FirstError(std::string(10001, '[')), "invalid character '[' exceeded max depth");
}

std::string DecodeString(std::string_view text) {
  // The "error: " prefix keeps a failure from matching an expected decoded string.
  auto r = DecodeJson(text, [](JsonIn& in) -> Result<std::string> { return in.ReadString(); });
  return r ? *r : "error: " + r.error().message();
}

TEST(JsonIn, StringsTakeReplacementCharacters) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"\"a\\u0000b\"", std::string("a\0b", 3)},
      {R"("h\u00e9")", "h\xc3\xa9"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800")", fffd},
      {R"("\udc00")", fffd},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\udc00\ud800x")", fffd + fffd + "x"},
      {R"("\ud800\\")", fffd + "\\"},
      {"\"\xe2\x82" "A\"", fffd + fffd + "A"},
      {"\"\xff\"", fffd},
      {"\"\xed\xa0\x80\"", fffd + fffd + fffd},
      {"\"\xc0\x80\"", fffd + fffd},
      {"\"\xe2\x82\xac\"", "\xe2\x82\xac"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeString(c.in), c.want) << c.in;
}

// MatchField returns the index of an exact match if there is one. Otherwise it returns the first
// name that matches ignoring case, otherwise -1. "Name" matches index 3 exactly, while "NAME" has
// no exact match and falls to index 2, the first case-insensitive match. A prefix ("fees") or an
// accented letter does not match.
TEST(MatchField, ExactFirstThenFirstCaseInsensitive) {
  struct Case {
    std::string key;
    int want;
  } cases[] = {
      {"amount", 0},      {"AMOUNT", 0},  {"Fee", 1},     {"fees", -1},
      {"", -1},           {"name", 2},    {"Name", 3},    {"NAME", 2},
      {"\xc5\xbfig", 4},  // long s folds to s
      {"\xe2\x84\xaa" "ey", 5},  // Kelvin sign folds to k
      {"k\xc3\xa9y", -1},
      {"SIG\xef\xbf\xbd", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchField(c.key, {"amount", "fee", "name", "Name", "sig", "key"}), c.want) << c.key;
  }
}

struct Rec {
  uint64_t amount = 0;
  std::string note;
  int64_t at = 0;
  std::vector<std::string> tags;
};

// ReadJsonObject calls the lambda with each key's index in the name list. "Rec" is the type named
// in errors about the whole value.
Result<Rec> DecodeRec(std::string_view text) {
  return DecodeJson(text, [](JsonIn& in) -> Result<Rec> {
    Rec r;
    Status st = ReadJsonObject(in, "", "Rec", {"amount", "note", "at", "tags"}, [&](int f) -> Status {
      switch (f) {
        case 0: return ReadJsonUint64(in, "amount", r.amount);
        case 1: return ReadJsonString(in, "note", r.note);
        case 2: return ReadJsonInt64(in, "at", r.at);
        default:
          // Clearing comes before the null check, so a repeated tags key replaces the list rather
          // than appending to it, and null empties it.
          r.tags.clear();
          if (in.ReadNull()) return {};
          return in.ForEachElement([&]() -> Status {
            // The element is appended first and then read into back(), so errors name the field
            // "tags".
            r.tags.emplace_back();
            return ReadJsonString(in, "tags", r.tags.back());
          });
      }
    });
    // Turns the Status error into the Result error type.
    if (!st) return std::unexpected(st.error());
    return r;
  });
}

// The unknown key "x" is skipped together with its nested contents. A top-level null decodes to a
// default Rec.
TEST(ReadJsonObject, RecordsByTheDecodersRules) {
  auto r = DecodeRec(R"({"AMOUNT":1,"x":{"deep":[1,{"y":"z"}]},"note":"a","amount":2,)"
                     R"("Note":null,"tags":["a","b"],"TAGS":["c"],"at":-5})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->amount, 2u);  // the last duplicate wins, whatever its case
  EXPECT_EQ(r->note, "a");   // null leaves a value alone
  EXPECT_EQ(r->at, -5);
  EXPECT_EQ(r->tags, std::vector<std::string>{"c"});
  EXPECT_TRUE(DecodeRec("null").has_value());

  // Numbers are quoted in errors after conversion. 1e3 prints as 1000 with the
  // fraction-or-exponent note. 2^64 prints as 18446744073709552000 with "(out of range)". The
  // int64 overflow message carries no note.
  struct Case {
    std::string in, err;
  } cases[] = {
      {"[]", "json: cannot unmarshal array into value of type Rec"},
      {"5", "json: cannot unmarshal number into value of type Rec"},
      {R"({"amount":"5"})", "json: cannot unmarshal string into field amount of type uint64"},
      {R"({"amount":-1})", "json: cannot unmarshal number -1 into field amount of type uint64"},
      {R"({"amount":1.5})", "json: cannot unmarshal number 1.5 into field amount of type uint64"},
      {R"({"amount":1e3})", "json: cannot unmarshal number 1000 into field amount of type uint64 "
                            "(written with a fraction or exponent)"},
      {R"({"amount":18446744073709551616})",
       "json: cannot unmarshal number 18446744073709552000 into field amount of type uint64 "
       "(out of range)"},
      {R"({"at":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field at of type int64"},
      {R"({"note":true})", "json: cannot unmarshal bool into field note of type string"},
      {R"({"tags":[1]})", "json: cannot unmarshal number 1 into field tags of type string"},
      // A syntax error anywhere wins over a type error before it.
      {R"({"amount":"5","x":tru})", "invalid character '}' in literal true (expecting 'e')"},
  };
  for (const auto& c : cases) {
    auto got = DecodeRec(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.err) << c.in;
  }
  // Both limits are accepted exactly: the uint64 maximum and the int64 minimum.
  auto exact = DecodeRec(R"({"amount":18446744073709551615,"at":-9223372036854775808})");
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->amount, 18446744073709551615u);
  EXPECT_EQ(exact->at, INT64_MIN);
}

// Skip returns each element's exact slice of text, without the surrounding whitespace. Brackets
// and quotes inside strings do not end the slice early.
TEST(JsonIn, SkipReturnsEachValueAsWritten) {
  std::string text = R"([ "a\"]" , {"b":[1,{"c":"}"}]} ,-1.5e3,true,null,false ])";
  auto checked = ScanJson(text);
  ASSERT_TRUE(checked.has_value());
  JsonIn in(*checked);
  std::vector<std::string> got;
  ASSERT_TRUE(in.ForEachElement([&]() -> Status {
    got.emplace_back(in.Skip());
    return {};
  }));
  EXPECT_EQ(got, (std::vector<std::string>{R"("a\"]")", R"({"b":[1,{"c":"}"}]})", "-1.5e3", "true",
                                           "null", "false"}));
}

// The bound per input is 16 × size + 64 KiB. The text is 4098 bytes, so 65568 passes, and the
// second charge brings the total to 131105, one byte past 65568 + 65536.
TEST(JsonIn, ChargeBoundsWhatOneInputMayBuild) {
  std::string text = "[" + std::string(4096, ' ') + "]";
  JsonIn in(text);
  EXPECT_TRUE(in.Charge(16 * text.size()));
  auto st = in.Charge(64 * 1024 + 1);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "json: decoded value too large");
}

// The first 2 × size + 64 KiB is free and does not touch the shared budget. For 4098 bytes that is
// 73732, so the first charge succeeds even with the budget full.
TEST(JsonIn, ChargesPastTwiceTheInputHoldTheInputBudget) {
  std::string text = "[" + std::string(4096, ' ') + "]";
  auto& budget = InputBudget::Http();
  {
    // With the budget spent by others, building past the free part waits its turn, then
    // fails for want of room: nothing is said against the input.
    auto all = budget.Acquire(budget.capacity() - budget.in_use(), InputBudget::Clock::now());
    ASSERT_TRUE(all.has_value());
    InputBudget::DecoderScope scope(budget, std::chrono::milliseconds(100));
    JsonIn in(text);
    EXPECT_TRUE(in.Charge(2 * text.size() + 64 * 1024));
    // This byte waits for the scope's 100 ms, then fails as a timeout rather than as "too large".
    auto st = in.Charge(1);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "json: no room to decode value");
    EXPECT_TRUE(st.error().Is(ErrorCode::kTimeout));
  }
  const size_t before = budget.in_use();
  {
    JsonIn in(text);
    EXPECT_TRUE(in.Charge(2 * text.size() + 64 * 1024 + 1));
    EXPECT_GT(budget.in_use(), before);
  }
  EXPECT_EQ(budget.in_use(), before);  // given back with the cursor
}

// Records of a plain measure decoded from input already in hand go ahead of readers waiting
// for bytes: free room is theirs at once however many wait, and when there is none, the reader
// that waits to grow gives way to them as to an older reader. Only passing their own bound is
// "too large".
TEST(JsonIn, DecodedRecordsAreNotTurnedAwayForWhatReadersHold) {
  using namespace std::chrono_literals;
  // The text is 131074 bytes, so the free part is 262148 + 65536 and past_free draws exactly
  // kBudgeted from the share.
  constexpr size_t kShare = 8 << 20;
  const std::string text = "[" + std::string(128 << 10, ' ') + "]";
  constexpr size_t kBudgeted = 192 << 10;  // within the plain measure of the text
  const size_t past_free = 2 * text.size() + 64 * 1024 + kBudgeted;
  InputBudget budget(kShare);
  InputBudget::DecoderScope scope(budget, 30s);
  auto in = [](auto d) { return InputBudget::Clock::now() + d; };
  // Polls for up to 3000 × 10 ms, which is 30 s, until n callers are blocked in the budget.
  auto wait_for_waiters = [&](size_t n) {
    for (int i = 0; i < 3000 && budget.waiting() < n; ++i) std::this_thread::sleep_for(10ms);
    return budget.waiting() == n;
  };

  {
    // Half is free, and a reader waits in line for the whole share.
    auto holder = budget.Acquire(kShare / 2, in(0s));
    ASSERT_TRUE(holder.has_value());
    // This caller wants the whole share, so it blocks while the holder keeps half.
    auto waiter = std::async(std::launch::async, [&] { return budget.Acquire(kShare, in(60s)); });
    ASSERT_TRUE(wait_for_waiters(1));
    {
      JsonIn json(text);
      EXPECT_TRUE(json.Charge(past_free));
      // Only the part past the free part is held: 4 MiB plus 192 KiB.
      EXPECT_EQ(budget.in_use(), kShare / 2 + kBudgeted);
    }
    // Once the holder and the decoder's charge are gone, the waiting caller can take the whole
    // share.
    holder.reset();
    ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(waiter.get().has_value());
  }
  {
    // None is free: the youngest reader that holds bytes and waits for more gives way.
    auto older = budget.Acquire(kShare / 2, in(0s));
    auto younger = budget.Acquire(kShare / 2, in(0s));
    ASSERT_TRUE(older.has_value() && younger.has_value());
    // The share is full, so growing by one byte blocks. The charge then makes this grow fail
    // instead of blocking itself.
    auto grow = std::async(std::launch::async, [&] { return younger->Grow(1, in(60s)); });
    ASSERT_TRUE(wait_for_waiters(1));
    JsonIn json(text);
    EXPECT_TRUE(json.Charge(past_free));
    ASSERT_EQ(grow.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(grow.get());
    // The older holder keeps its bytes.
    EXPECT_EQ(older->bytes(), kShare / 2);
  }

  // Past sixteen times their text, or past what the whole share could ever hold, records are
  // too large, with room to spare.
  EXPECT_EQ(budget.in_use(), 0u);
  const std::string big = "[" + std::string(1 << 20, ' ') + "]";
  // The first case is one byte past 16 × size + 64 KiB. The second is one byte more than the free
  // part plus the whole share. Both fail at once as too large.
  const std::pair<const std::string*, size_t> cases[] = {
      {&text, 16 * text.size() + 64 * 1024 + 1},
      {&big, 2 * big.size() + 64 * 1024 + kShare + 1},
  };
  for (const auto& [input, charge] : cases) {
    JsonIn json(*input);
    auto st = json.Charge(charge);
    ASSERT_FALSE(st.has_value()) << charge;
    EXPECT_EQ(st.error().message(), "json: decoded value too large");
  }
}

// Records many times their text wait behind a reader that waits for room, and give way to it
// with their cause said.
TEST(JsonIn, RecordsManyTimesTheirTextGiveWayToAWaitingReader) {
  using namespace std::chrono_literals;
  constexpr size_t kShare = 8 << 20;
  const std::string text = "[" + std::string(128 << 10, ' ') + "]";
  InputBudget budget(kShare);
  InputBudget::DecoderScope scope(budget, 30s);
  JsonIn json(text);
  ASSERT_TRUE(json.Charge(2 * text.size() + 64 * 1024 + (1 << 20)));  // eight times the text
  // The reader takes all the room left after the decoder's charge, then blocks trying to grow.
  auto reader = budget.Acquire(kShare - budget.in_use(), InputBudget::Clock::now());
  ASSERT_TRUE(reader.has_value());
  auto grown = std::async(std::launch::async, [&] { return reader->Grow(1, InputBudget::Clock::now() + 30s); });
  // Waits until the reader is counted as waiting, so the next charge meets it.
  for (int i = 0; i < 3000 && budget.waiting() == 0; ++i) std::this_thread::sleep_for(10ms);
  // This charge waits behind the reader, gives way, and reports a timeout whose message says so;
  // the reader's grow then succeeds.
  auto st = json.Charge(1);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrorCode::kTimeout));
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("json: no room to decode value: gave way"));
  ASSERT_EQ(grown.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(grown.get());
}

// The charge is 8 MiB past the free part. The budget grows by at least that much at once, and it
// is checked while the cursor is still alive.
TEST(JsonIn, ALargeChargeIsHeldWhole) {
  std::string text = "[" + std::string(1 << 20, ' ') + "]";
  auto& budget = InputBudget::Http();
  const size_t before = budget.in_use();
  JsonIn in(text);
  ASSERT_TRUE(in.Charge(2 * text.size() + 64 * 1024 + (8 << 20)));
  EXPECT_GE(budget.in_use(), before + (8 << 20));
}

// Room charges for the buffer the vector would grow into before each emplace_back, so the list
// fails before reaching bound / 1024 elements. The bound is 16 × 102 + 65536 = 67168 bytes.
TEST(JsonIn, ListsChargeTheBuffersTheyGrowInto) {
  std::string text = "[" + std::string(100, ' ') + "]";
  const size_t bound = 16 * text.size() + 64 * 1024;
  JsonIn in(text);
  std::vector<std::array<char, 1024>> list;
  // Elements alone would fit 68 times; the buffers they move through do not.
  Status st;
  while (st && list.size() < bound / 1024) {
    st = in.Room(list);
    if (st) list.emplace_back();
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: decoded value too large");
  EXPECT_LT(list.size(), bound / 1024);
  // Room refuses before any growth, so the vector's capacity never goes past the bound.
  EXPECT_LE(list.capacity() * 1024, bound);
}

}  // namespace
}  // namespace zelk::base
