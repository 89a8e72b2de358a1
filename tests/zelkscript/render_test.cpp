/*
 * Pins the exact text the contract renderer produces and the warnings the linter returns. Render
 * prints a header with name, network and author, an optional description comment, one param line
 * per parameter, then one block per clause. Inside each block, RenderCondition and RenderAction
 * give the single-line forms. Lint puts name and parameter warnings before clause warnings, and
 * within a clause condition warnings come before "has no actions". WithClause builds the smallest
 * spec that Lint leaves quiet apart from the case under test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelkscript/render.h"
#include "zelkscript/templates.h"

namespace zelk::zelkscript {
namespace {

using Warnings = std::vector<std::string>;

TEST(Render, EmptySpec) {
  // Even an empty spec renders its header. The name is quoted when empty, "network " is followed
  // by nothing, an empty author prints as <unset>, and a blank line always separates the header
  // from the clauses.
  EXPECT_EQ(Render(ContractSpec{}), "contract \"\" {\n  network \n  author <unset>\n\n}");
  EXPECT_EQ(Lint(ContractSpec{}),
            (Warnings{"Contract has no name.", "Contract has no clauses; it cannot do anything."}));
}

TEST(Render, MilestoneEscrowTemplate) {
  // The createdAt passed to Build never shows in the text. A param prints its type and adds
  // "required" only when set. The description becomes a // line, and each clause gets one on, when
  // and do line in the forms checked in ConditionTexts and ActionTexts.
  EXPECT_EQ(Render(TemplateByID("milestone-escrow")->Build("author-1", 1)),
            "contract \"Milestone Escrow\" {\n"
            "  network earth\n"
            "  author author-1\n"
            "  // Two-party escrow with arbiter fallback.\n"
            "  param buyer: address required\n"
            "  param seller: address required\n"
            "  param arbiter: address\n"
            "  param amount: amount required\n"
            "  param deadline: date\n"
            "\n"
            "  clause \"Release to seller\" {\n"
            "    on on_approval(buyer)\n"
            "    when any_approved(buyer,arbiter)\n"
            "    do release(amount to seller)\n"
            "  }\n"
            "  clause \"Refund buyer after deadline\" {\n"
            "    on on_deadline(deadline)\n"
            "    when after(deadline)\n"
            "    do refund(amount to buyer)\n"
            "  }\n"
            "}");
}

TEST(Render, ParamValueQuotedBeforeRequired) {
  std::string text = Render(TemplateByID("interplanetary-transfer")->Build("", 1));
  EXPECT_NE(text.find("\n  param destination: text = \"mars\" required\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\n  author <unset>\n"), std::string::npos) << text;
}

TEST(Render, TriggersConditionsAndActionLists) {
  ContractSpec s;
  // In the header the quote and the invalid byte in the name are escaped. The description at 57
  // goes into its // line unescaped.
  s.name = "q\"\xff";
  s.network = "earth";
  s.description = "plain \"text\"";
  s.params = std::vector<Param>{{"note", "", "text", "a\"b\n", false}};
  Clause manual;
  manual.name = "m";
  // A manual trigger renders bare and drops its ref. Any other trigger prints type(ref) even when
  // parts are empty, giving "on on_fund()", or "on ()" for the bare clause.
  manual.trigger = {"manual", "ignored"};
  manual.conditions.emplace();  // empty list: "when always"
  manual.actions = std::vector<Action>{{"notify", "", "", "", "hi \"there\"\n"},
                                       {"lock", "", "", "", ""}};
  Clause other;
  other.name = "o";
  other.trigger = {"on_fund", ""};
  // amount_at_least drops its ref and prints "amount >= value", so an empty value leaves a
  // trailing space. before prints only its ref, never its value.
  other.conditions = std::vector<Condition>{{"amount_at_least", "ref", ""},
                                            {"before", "d", "shown-never"}};
  // no actions: no "do" line
  Clause bare;
  // Conditions that were never set also render as "when always", the same as the empty list at 62.
  bare.name = "";
  s.clauses = std::vector<Clause>{manual, other, bare};
  EXPECT_EQ(Render(s),
            "contract \"q\\\"\\xff\" {\n"
            "  network earth\n"
            "  author <unset>\n"
            "  // plain \"text\"\n"
            "  param note: text = \"a\\\"b\\n\"\n"
            "\n"
            "  clause \"m\" {\n"
            "    on manual\n"
            "    when always\n"
            "    do notify(\"hi \\\"there\\\"\\n\")\n"
            "    do lock(amount)\n"
            "  }\n"
            "  clause \"o\" {\n"
            "    on on_fund()\n"
            "    when amount >= \n"
            "    when before(d)\n"
            "  }\n"
            "  clause \"\" {\n"
            "    on ()\n"
            "    when always\n"
            "  }\n"
            "}");
}

// The listed party, date and light-time types print type(ref) and ignore value. always, unknown
// types and an empty type print just the type string, matched case-sensitively, so "After" is not
// after.
TEST(Render, ConditionTexts) {
  struct Case {
    Condition c;
    std::string text;
  } cases[] = {
      {{"after", "d", "v"}, "after(d)"},
      {{"before", "d", ""}, "before(d)"},
      {{"signed_by", "a", ""}, "signed_by(a)"},
      {{"all_approved", "a,b", ""}, "all_approved(a,b)"},
      {{"any_approved", "", ""}, "any_approved()"},
      {{"light_time_elapsed", "mars", ""}, "light_time_elapsed(mars)"},
      {{"amount_at_least", "r", "500"}, "amount >= 500"},
      {{"always", "r", "v"}, "always"},
      {{"", "r", "v"}, ""},
      {{"whenever", "r", "v"}, "whenever"},
      {{"After", "d", ""}, "After"},
  };
  for (const auto& c : cases) EXPECT_EQ(RenderCondition(c.c), c.text) << c.c.type;
}

TEST(Render, ActionTexts) {
  struct Case {
    Action a;
    std::string text;
  } cases[] = {
      {{"transfer", "bob", "5", "", ""}, "transfer(5 to bob)"},
      {{"release", "bob", "", "", ""}, "release(amount to bob)"},
      {{"refund", "", "", "", ""}, "refund(amount to )"},
      {{"split", "", "total", "a:1,b:2", ""}, "split(total as a:1,b:2)"},
      {{"lock", "x", "7", "", "n"}, "lock(7)"},
      {{"notify", "", "", "", ""}, "notify(\"\")"},
      {{"notify", "", "", "", "\t\x01\x7f\xe2\x80\xa8"}, "notify(\"\\t\\x01\\x7f\\u2028\")"},
      {{"burn", "x", "1", "", ""}, "burn"},
      {{"", "x", "1", "", ""}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RenderAction(c.a), c.text) << c.a.type;
}

// Name "n" and a single clause keep the no-name and no-clauses warnings out. Empty network, author
// and description draw no warning, as the empty expectations show.
ContractSpec WithClause(std::vector<Param> params, Clause c) {
  ContractSpec s;
  s.name = "n";
  s.params = std::move(params);
  s.clauses = std::vector<Clause>{std::move(c)};
  return s;
}

// The name warning fires only for an empty name or one made wholly of Unicode white space. Zero
// width space, an invalid byte, or any other character counts as content.
TEST(Lint, NameUsesUnicodeWhiteSpace) {
  struct Case {
    std::string name;
    bool warned;
  } cases[] = {
      {"", true},
      {"   ", true},
      {"\t\n\v\f\r \xc2\x85\xc2\xa0", true},  // NEL and NO-BREAK SPACE are white space
      {"\xe3\x80\x80", true},                   // IDEOGRAPHIC SPACE
      {"\xe2\x80\x8b", false},                  // ZERO WIDTH SPACE is not
      {"\xff", false},
      {" x ", false},
  };
  for (const auto& c : cases) {
    ContractSpec s = WithClause({}, Clause{});
    s.name = c.name;
    Warnings w = Lint(s);
    bool warned = !w.empty() && w.front() == "Contract has no name.";
    EXPECT_EQ(warned, c.warned) << c.name;
  }
}

TEST(Lint, TemplateWithoutValuesListsRequiredParams) {
  EXPECT_EQ(Lint(TemplateByID("milestone-escrow")->Build("a", 1)),
            (Warnings{"Required parameter \"buyer\" has no value.",
                      "Required parameter \"seller\" has no value.",
                      "Required parameter \"amount\" has no value."}));
  ContractSpec s = TemplateByID("interplanetary-transfer")->Build("a", 1);
  (*s.params)[0].value = " ";  // spaces count as filled
  (*s.params)[1].value = "100";
  EXPECT_EQ(Lint(s), Warnings{});
}

// The ref is split on commas and each piece is trimmed. Empty and all-digit pieces are skipped,
// and any other piece must equal a param key exactly, so "Buyer" and "-5" warn. A condition gives
// one warning however many pieces miss.
TEST(Lint, ConditionReferences) {
  std::vector<Param> params{{"buyer", "", "", "x", false}, {"seller", "", "", "y", false}};
  struct Case {
    std::string ref;
    bool warned;
  } cases[] = {
      {"buyer, 5 ,bogus", true},
      {"buyer,,seller", false},
      {" buyer , seller ", false},
      {"\xe3\x80\x80seller", false},  // trimmed of Unicode white space
      {"1700000000", false},
      {",", false},
      {"", false},
      {"Buyer", true},
      {"-5", true},
  };
  for (const auto& c : cases) {
    Clause cl;
    cl.name = "pay \"x\"";
    cl.conditions = std::vector<Condition>{{"any_approved", c.ref, ""}};
    cl.actions = std::vector<Action>{{"lock", "", "", "", ""}};
    Warnings want;
    if (c.warned) want.push_back("Clause \"pay \\\"x\\\"\" references unknown param in any_approved.");
    EXPECT_EQ(Lint(WithClause(params, cl)), want) << c.ref;
  }
}

// always with only a value is not checked. An empty type is checked and names nothing after "in".
TEST(Lint, OneWarningPerConditionInOrder) {
  Clause cl;
  cl.name = "c";
  cl.conditions = std::vector<Condition>{
      {"all_approved", "bogus,other", ""}, {"always", "", "zzz"}, {"", "nope", ""}};
  // No actions: the condition warnings come first, "has no actions" last.
  EXPECT_EQ(Lint(WithClause({}, cl)),
            (Warnings{"Clause \"c\" references unknown param in all_approved.",
                      "Clause \"c\" references unknown param in .",
                      "Clause \"c\" has no actions."}));
  cl.actions.emplace();
  EXPECT_EQ(Lint(WithClause({}, cl)).back(), "Clause \"c\" has no actions.");
}

// The target must match a key untrimmed, so " seller" warns. Empty, a key, "100" and "0x10" pass
// as amounts; " 5" and "lots" do not. The target warning comes first.
TEST(Lint, ActionTargetsAndAmounts) {
  std::vector<Param> params{{"seller", "", "", "", false}, {"amount", "", "", "", false}};
  struct Case {
    std::string to, amount;
    Warnings want;
  } cases[] = {
      {"seller", "amount", {}},
      {"nobody", "100", {"Clause \"c\" sends to unknown param \"nobody\"."}},
      {"nobody",
       "lots",
       {"Clause \"c\" sends to unknown param \"nobody\".",
        "Clause \"c\" uses unknown amount \"lots\"."}},
      {"", "", {}},
      {" seller", "0x10", {"Clause \"c\" sends to unknown param \" seller\"."}},
      {"WQaT3pBwNEo3o5gNZzkKjcaThs9PU8nhmP", " 5",
       {"Clause \"c\" sends to unknown param \"WQaT3pBwNEo3o5gNZzkKjcaThs9PU8nhmP\".",
        "Clause \"c\" uses unknown amount \" 5\"."}},
  };
  for (const auto& c : cases) {
    Clause cl;
    cl.name = "c";
    cl.actions = std::vector<Action>{{"transfer", c.to, c.amount, "", ""}};
    EXPECT_EQ(Lint(WithClause(params, cl)), c.want) << c.to << "/" << c.amount;
  }
}

// A param with an empty key still counts: required and valueless, it warns under an empty name. An
// empty amount draws no amount warning.
TEST(Lint, EmptyKeyParameterCounts) {
  Clause cl;
  cl.name = "c";
  cl.actions = std::vector<Action>{{"transfer", "x", "", "", ""}};
  EXPECT_EQ(Lint(WithClause({{"", "", "", "", true}}, cl)),
            (Warnings{"Required parameter \"\" has no value.",
                      "Clause \"c\" sends to unknown param \"x\"."}));
}

}  // namespace
}  // namespace zelk::zelkscript
