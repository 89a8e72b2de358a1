/*
 * Exercises FlagSet, which registers typed flags that hand back pointers holding their values,
 * parses a list of words into them and keeps the words left over, and ParseOrExit, which ends the
 * process on help or error. Each test builds a fresh flag set, since parsing writes through those
 * pointers and replaces the leftover words. Table cases pin the parse rules, the exact error and
 * help outcomes, and the Usage text layout. The ParseOrExit test runs each parse in a child
 * process so its exit status and both output streams can be checked.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "cli/capture.h"
#include "cli/flags.h"

namespace zelk::cli {
namespace {

using Args = std::vector<std::string>;
using Kind = ParseOutcome::Kind;

// A flag set shaped like the commands' ones.
struct Demo {
  // Each registration returns a pointer that already holds the default, and the members below must
  // be declared after fs so that they are initialized after it.
  FlagSet fs{"demo"};
  std::string* rpc = fs.String("rpc", "127.0.0.1:8339", "node RPC URL");
  int64_t* maxpeers = fs.Int("maxpeers", 0, "maximum simultaneous peers");
  int64_t* ttl = fs.Int("ttl", 60, "DNS record TTL in seconds");
  uint64_t* amount = fs.Uint64("amount", 0, "amount to fund, in flux");
  bool* mine = fs.Bool("mine", false, "mine blocks");
  // -seed defaults to true, so only an explicit false value can show that this boolean flag was
  // parsed.
  bool* seed = fs.Bool("seed", true, "seed demo liquidity");
};

// Defaults are readable through the returned pointers before Parse is ever called.
TEST(FlagSet, DefaultsBeforeParsing) {
  Demo d;
  EXPECT_EQ(*d.rpc, "127.0.0.1:8339");
  EXPECT_EQ(*d.ttl, 60);
  EXPECT_TRUE(*d.seed);
  EXPECT_FALSE(*d.mine);
}

// Rules the table pins: one or two dashes mean the same; a value follows '=' or is the next word,
// even one starting with '-'; only the first '=' splits; the last repeat wins; a boolean never
// takes the next word, so "false" after -mine is a positional; the first "--" is dropped and ends
// flags, while a lone "-" is kept as a positional; parsing stops at the first positional, which
// stays in Args() with everything after it.
TEST(FlagSet, ParsesValuesAndStopsAtFirstPositional) {
  struct Case {
    Args args;
    std::string rpc;
    int64_t maxpeers;
    bool mine, seed;
    Args rest;
  } cases[] = {
      {{}, "127.0.0.1:8339", 0, false, true, {}},
      {{"-mine", "--maxpeers", "5", "pos", "-seed=false"}, "127.0.0.1:8339", 5, true, true,
       {"pos", "-seed=false"}},
      {{"--maxpeers=7", "-rpc=", "--", "-mine"}, "", 7, false, true, {"-mine"}},
      {{"-seed=false", "-", "-mine"}, "127.0.0.1:8339", 0, false, false, {"-", "-mine"}},
      {{"-rpc", "a=b", "--rpc=c=d", "x"}, "c=d", 0, false, true, {"x"}},
      {{"-rpc", "-mine"}, "-mine", 0, false, true, {}},  // a value may start with "-"
      {{"-maxpeers", "1", "-maxpeers", "2"}, "127.0.0.1:8339", 2, false, true, {}},
      {{"-mine", "false"}, "127.0.0.1:8339", 0, true, true, {"false"}},
      {{"-maxpeers=010"}, "127.0.0.1:8339", 10, false, true, {}},  // decimal, not octal
      {{"-maxpeers", "+3", "--", "--"}, "127.0.0.1:8339", 3, false, true, {"--"}},
  };
  // A fresh Demo per case, since Parse writes through the flag pointers and values from an earlier
  // case would carry over.
  for (const auto& c : cases) {
    Demo d;
    ParseOutcome o = d.fs.Parse(c.args);
    // An ASSERT failure returns from the whole test at the first case that fails to parse;
    // PrintToString names that case's words in every message.
    ASSERT_TRUE(o.ok()) << ::testing::PrintToString(c.args) << ": " << o.message;
    EXPECT_EQ(*d.rpc, c.rpc) << ::testing::PrintToString(c.args);
    EXPECT_EQ(*d.maxpeers, c.maxpeers) << ::testing::PrintToString(c.args);
    EXPECT_EQ(*d.mine, c.mine) << ::testing::PrintToString(c.args);
    EXPECT_EQ(*d.seed, c.seed) << ::testing::PrintToString(c.args);
    EXPECT_EQ(d.fs.Args(), c.rest) << ::testing::PrintToString(c.args);
  }
}

// Six spellings per side are accepted, with one or two dashes; other words such as "yes" or an
// empty value are errors (see Errors).
TEST(FlagSet, BooleanSpellings) {
  for (std::string v : {"1", "t", "T", "true", "TRUE", "True"}) {
    Demo d;
    ASSERT_TRUE(d.fs.Parse(Args{"-seed=false", "-mine=" + v}).ok()) << v;
    EXPECT_TRUE(*d.mine) << v;
  }
  for (std::string v : {"0", "f", "F", "false", "FALSE", "False"}) {
    Demo d;
    ASSERT_TRUE(d.fs.Parse(Args{"--seed=" + v}).ok()) << v;
    EXPECT_FALSE(*d.seed) << v;
  }
}

// The exact extremes of int64 and uint64 parse; one past either end is the out-of-range error
// checked in Errors.
TEST(FlagSet, IntegerLimits) {
  Demo d;
  ASSERT_TRUE(d.fs.Parse(Args{"-maxpeers=-9223372036854775808", "-ttl", "9223372036854775807",
                              "-amount", "18446744073709551615"})
                  .ok());
  EXPECT_EQ(*d.maxpeers, INT64_MIN);
  EXPECT_EQ(*d.ttl, INT64_MAX);
  EXPECT_EQ(*d.amount, UINT64_MAX);
}

// Messages name the flag with a single dash whatever was typed, names are case-sensitive, and the
// error for the first bad word is the one returned. A value that is not plain decimal (hex,
// underscores, fractions, spaces, empty, a lone "-") is a parse error, a well-formed number
// outside the type is out of range, and an unsigned flag refuses any sign.
TEST(FlagSet, Errors) {
  struct Case {
    Args args;
    std::string message;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--no-such=1", "-mine"}, "flag provided but not defined: -no-such"},
      {{"-Mine"}, "flag provided but not defined: -Mine"},
      {{"-mine", "-maxpeers"}, "flag needs an argument: -maxpeers"},
      {{"--rpc"}, "flag needs an argument: -rpc"},
      {{"-maxpeers", "abc"}, R"(invalid value "abc" for flag -maxpeers: parse error)"},
      {{"-maxpeers=0x10"}, R"(invalid value "0x10" for flag -maxpeers: parse error)"},
      {{"-maxpeers=1_000"}, R"(invalid value "1_000" for flag -maxpeers: parse error)"},
      {{"-maxpeers=1.5"}, R"(invalid value "1.5" for flag -maxpeers: parse error)"},
      {{"-maxpeers="}, R"(invalid value "" for flag -maxpeers: parse error)"},
      {{"-maxpeers", " 5"}, R"(invalid value " 5" for flag -maxpeers: parse error)"},
      {{"-maxpeers", "-"}, R"(invalid value "-" for flag -maxpeers: parse error)"},
      {{"-ttl=9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -ttl: value out of range)"},
      {{"-ttl=-9223372036854775809"},
       R"(invalid value "-9223372036854775809" for flag -ttl: value out of range)"},
      {{"-amount=-1"}, R"(invalid value "-1" for flag -amount: parse error)"},
      {{"-amount=+1"}, R"(invalid value "+1" for flag -amount: parse error)"},
      {{"-amount", "1.5"}, R"(invalid value "1.5" for flag -amount: parse error)"},
      {{"-amount=18446744073709551616"},
       R"(invalid value "18446744073709551616" for flag -amount: value out of range)"},
      {{"-mine=yes"}, R"(invalid boolean value "yes" for -mine: parse error)"},
      {{"-mine="}, R"(invalid boolean value "" for -mine: parse error)"},
      {{"--seed=\x01"}, R"(invalid boolean value "\x01" for -seed: parse error)"},
      {{"---mine"}, "bad flag syntax: ---mine"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  // Only the kind and the message are checked; flag values after a failed parse are not tested.
  for (const auto& c : cases) {
    Demo d;
    ParseOutcome o = d.fs.Parse(c.args);
    EXPECT_EQ(o.kind, Kind::kError) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.message, c.message) << ::testing::PrintToString(c.args);
  }
}

// -h and -help, with one or two dashes and even with a value, give kHelp with an empty message, as
// long as no flag of that name is defined and the word comes before the first positional.
TEST(FlagSet, HelpUnlessDefined) {
  for (Args args : {Args{"-h"}, Args{"-help"}, Args{"--help"}, Args{"-mine", "--h"},
                    Args{"-help=x"}}) {
    Demo d;
    ParseOutcome o = d.fs.Parse(args);
    EXPECT_EQ(o.kind, Kind::kHelp) << ::testing::PrintToString(args);
    EXPECT_EQ(o.message, "");
  }
  // After a positional argument "-h" is only an argument.
  Demo d;
  ASSERT_TRUE(d.fs.Parse(Args{"x", "-h"}).ok());
  EXPECT_EQ(d.fs.Args(), (Args{"x", "-h"}));

  // Once a flag named h is defined, -h sets it instead of asking for help.
  FlagSet own("own");
  bool* h = own.Bool("h", false, "a flag of its own");
  ASSERT_TRUE(own.Parse(Args{"-h"}).ok());
  EXPECT_TRUE(*h);
}

// Arg(i) past the end returns an empty string. Parsing the leftover words again, without the
// first, reads flags that came after a positional: -mine is set, maxpeers keeps its value from the
// first pass, and Args() becomes what follows.
TEST(FlagSet, ParsesAgainAfterAPositionalArgument) {
  Demo d;
  ASSERT_TRUE(d.fs.Parse(Args{"-maxpeers=1", "alice", "-mine", "bob"}).ok());
  EXPECT_EQ(d.fs.Arg(0), "alice");
  EXPECT_EQ(d.fs.Arg(5), "");
  // The span views Args() itself, which this Parse then replaces; the expected results show that
  // the parse still sees the words that were there.
  ASSERT_TRUE(d.fs.Parse(std::span(d.fs.Args()).subspan(1)).ok());
  EXPECT_TRUE(*d.mine);
  EXPECT_EQ(*d.maxpeers, 1);
  EXPECT_EQ(d.fs.Args(), Args{"bob"});
}

// Usage lists flags sorted by name, not by registration order. Each gets a name line with a type
// word (int, uint, string; none for bool) and its usage on indented lines that start with a tab. A
// default is shown only when it is not the zero value, and string defaults are quoted with
// escapes.
TEST(FlagSet, UsageLayout) {
  FlagSet fs("demo");
  fs.String("rpc", "127.0.0.1:8339", "node RPC URL");
  fs.String("name", "", "wallet name");
  fs.Int("cpus", 0, "worker threads (0 = all cores)");
  fs.Int("ttl", 60, "DNS record TTL in seconds");
  // A back-quoted word in the usage becomes the type word and loses its quotes.
  fs.Int("n", -3, "a `count` of things");
  fs.Uint64("amount", 0, "amount to fund, in flux");
  fs.Uint64("fee", 5, "fee in flux");
  fs.Bool("seed", true, "seed demo liquidity");
  fs.Bool("mine", false, "mine blocks");
  // A one-letter flag with no type word gets its usage on the same line after a tab; -x has a type
  // word, so it does not.
  fs.Bool("v", false, "verbose");
  // A line break in the usage starts a second indented, tab-led line, and the default follows the
  // last one.
  fs.String("q", "say \"hi\"\n", "quoted\nsecond line");
  fs.String("x", "", "one letter");
  EXPECT_EQ(fs.Usage(),
            "Usage of demo:\n"
            "  -amount uint\n"
            "    \tamount to fund, in flux\n"
            "  -cpus int\n"
            "    \tworker threads (0 = all cores)\n"
            "  -fee uint\n"
            "    \tfee in flux (default 5)\n"
            "  -mine\n"
            "    \tmine blocks\n"
            "  -n count\n"
            "    \ta count of things (default -3)\n"
            "  -name string\n"
            "    \twallet name\n"
            "  -q string\n"
            "    \tquoted\n"
            "    \tsecond line (default \"say \\\"hi\\\"\\n\")\n"
            "  -rpc string\n"
            "    \tnode RPC URL (default \"127.0.0.1:8339\")\n"
            "  -seed\n"
            "    \tseed demo liquidity (default true)\n"
            "  -ttl int\n"
            "    \tDNS record TTL in seconds (default 60)\n"
            "  -v\tverbose\n"
            "  -x string\n"
            "    \tone letter\n");
  // A flag set with no flags prints only the heading.
  EXPECT_EQ(FlagSet("info").Usage(), "Usage of info:\n");
}

// Each run happens in a child process because ParseOrExit may end the process; the child prints
// the parsed cpus and the count of leftover words only if ParseOrExit returns.
TEST(ParseOrExit, HelpAndErrorsEndTheProcess) {
  auto run = [](Args args, size_t max_args = 0) {
    return testing::RunInChild([&] {
      FlagSet fs("node");
      fs.Bool("mine", false, "mine blocks");
      int64_t* cpus = fs.Int("cpus", 0, "miner worker threads (0 = all cores)");
      // max_args is the most positional words allowed; the default 0 allows none.
      ParseOrExit(fs, args, max_args);
      std::printf("cpus=%lld rest=%zu\n", static_cast<long long>(*cpus), fs.Args().size());
    });
  };
  const std::string usage =
      "Usage of node:\n"
      "  -cpus int\n"
      "    \tminer worker threads (0 = all cores)\n"
      "  -mine\n"
      "    \tmine blocks\n";

  // Help exits 0 and prints the usage to stderr only, even after a valid flag.
  auto help = run({"-mine", "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_EQ(help.err, usage);

  // A parse error exits 2 and prints the message line, then the same usage.
  auto bad = run({"-nope"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "flag provided but not defined: -nope\n" + usage);

  auto bad_value = run({"-cpus", "x"});
  EXPECT_EQ(bad_value.status, 2);
  EXPECT_EQ(bad_value.err, "invalid value \"x\" for flag -cpus: parse error\n" + usage);

  // With max_args 2 the positionals a and b are allowed, so control reaches the printf.
  auto ok = run({"-cpus", "2", "a", "b"}, 2);
  EXPECT_EQ(ok.status, 99);  // returned to the caller
  EXPECT_EQ(ok.out, "cpus=2 rest=2\n");
  EXPECT_EQ(ok.err, "");

  // Words past those the command takes are refused, whatever follows them.
  for (const auto& [args, max_args, stray] : std::vector<std::tuple<Args, size_t, std::string>>{
           {{"-cpus", "2", "start", "-mine"}, 0, "start"},
           {{"a", "b c", "-cpus", "2"}, 1, "b c"},
           {{"--", "-mine"}, 0, "-mine"},
       }) {
    // The first word past max_args is named, even a flag-like word after "--" or a word with a
    // space in it; the words after it, flags included, are left unparsed.
    auto stray_run = run(args, max_args);
    EXPECT_EQ(stray_run.status, 2) << stray;
    EXPECT_EQ(stray_run.out, "") << stray;
    EXPECT_EQ(stray_run.err, "unexpected argument \"" + stray + "\"\n" + usage);
  }
}

}  // namespace
}  // namespace zelk::cli
