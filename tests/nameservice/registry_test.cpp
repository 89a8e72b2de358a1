#include "nameservice/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "authsig/test_signer.h"
#include "base/json_writer.h"
#include "wallet/keys.h"

namespace zelk::nameservice {
namespace {

using authsig::SignedAction;
using authsig::testing::FixedWallet;
using authsig::testing::SignAction;

// The en dashes written as bytes, so the test does not share the source's spelling.
const std::string kInvalidTag =
    "nameservice: tag must be 3\xE2\x80\x93"
    "20 chars: a\xE2\x80\x93z, 0\xE2\x80\x93"
    "9, _";

TEST(Normalize, WrittenFormsReduceToOneTag) {
  struct Case {
    std::string written;
    std::string normalized;
  };
  const std::vector<Case> cases = {
      {"  Zelk#Coffee_Shop \t\n", "coffee_shop"},
      {"@coffee_shop", "coffee_shop"},
      {"zelk#@COFFEE_SHOP", "coffee_shop"},
      {"coffee_shop", "coffee_shop"},
      {"ZELK#coffee_shop", "coffee_shop"},
      // One prefix of each spelling, in that order, then one "@".
      {"zelk#Zelk#ZELK#@shop", "shop"},
      {"Zelk#zelk#shop", "zelk#shop"},
      {"zELK#shop", "zelk#shop"},
      {"@@shop", "@shop"},
      // White space is trimmed only at the ends of the whole text.
      {"zelk# shop", " shop"},
      {"\u00a0shop\u3000", "shop"},
      // Unicode case mapping: the Kelvin sign becomes an ASCII k.
      {"\u212Aelvin", "kelvin"},
      {"\u00C9cole", "\u00E9cole"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Normalize(c.written), c.normalized) << c.written;
}

TEST(IsValid, PatternOfThreeToTwentyLowerCaseCharacters) {
  struct Case {
    std::string tag;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"ab", false},
      {"abc", true},
      {"a_9", true},
      {"___", true},
      {std::string(20, 'z'), true},
      {std::string(21, 'z'), false},
      {"my-shop", false},
      {"my shop", false},
      {"Shop", false},
      {"caf\u00e9", false},
      {"shop\n", false},
      {std::string("sh\0op", 5), false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValid(c.tag), c.valid) << c.tag;
}

class RegistryTest : public ::testing::Test {
 protected:
  wallet::Wallet alice = FixedWallet(authsig::testing::kKeyA);
  wallet::Wallet bob = FixedWallet(authsig::testing::kKeyB);
  int64_t now = 1'700'000'000'000;
  Registry reg{[this] { return now; }};

  static SignedAction SignTag(const wallet::Wallet& w, std::string_view normalized) {
    return SignAction(w, "zelktag:register:" + std::string(normalized) + ":" + w.Address());
  }
  static std::string Error(const base::Result<TagRecord>& r) {
    return r ? "" : r.error().message();
  }
};

TEST_F(RegistryTest, RegisterResolveAndReverse) {
  auto r = reg.Register("  Zelk#Coffee_Shop ", SignTag(alice, "coffee_shop"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (TagRecord{"coffee_shop", alice.Address(), now}));

  for (const char* written : {"coffee_shop", "@Coffee_Shop", "zelk#@COFFEE_SHOP"}) {
    auto found = reg.Resolve(written);
    ASSERT_TRUE(found) << written;
    EXPECT_EQ(*found, *r);
  }
  EXPECT_EQ(reg.Reverse(alice.Address()), "coffee_shop");
  EXPECT_FALSE(reg.Reverse(bob.Address()));
  EXPECT_FALSE(reg.Reverse(""));
  EXPECT_FALSE(reg.Resolve("tea_shop"));
}

TEST_F(RegistryTest, ResolveOfAnInvalidTagIsNotFound) {
  for (const char* tag : {"", "ab", "my-shop", "   ", "zelk# shop"}) {
    EXPECT_FALSE(reg.Resolve(tag)) << tag;
  }
}

TEST_F(RegistryTest, RefusalsStoreNothing) {
  SignedAction good = SignTag(alice, "shop");
  SignedAction bad_sig = good;
  bad_sig.Signature = SignTag(bob, "shop").Signature;
  SignedAction bad_hex = good;
  bad_hex.PubKey = "0x02";
  struct Case {
    const char* name;
    std::string tag;
    SignedAction sa;
    std::string error;
  };
  const std::vector<Case> cases = {
      // The pattern is tested first, whatever the signature.
      {"two characters", "ab", SignTag(alice, "ab"), kInvalidTag},
      {"twenty-one characters", std::string(21, 'a'), bad_sig, kInvalidTag},
      {"white space only", " \t\n", good, kInvalidTag},
      {"space after prefix", "zelk# shop", SignTag(alice, " shop"), kInvalidTag},
      {"signed for the tag as written", "@Shop",
       SignAction(alice, "zelktag:register:@Shop:" + alice.Address()), "authsig: action mismatch"},
      {"signed for another address", "shop",
       SignedAction{"zelktag:register:shop:" + bob.Address(), alice.Address(), alice.PublicKeyHex(),
                    SignTag(alice, "shop").Signature},
       "authsig: action mismatch"},
      {"signature of another key", "shop", bad_sig, "authsig: invalid signature"},
      {"malformed key", "shop", bad_hex, "authsig: malformed public key"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Error(reg.Register(c.tag, c.sa)), c.error) << c.name;
  }
  EXPECT_FALSE(reg.Resolve("shop"));
  EXPECT_FALSE(reg.Reverse(alice.Address()));
}

TEST_F(RegistryTest, ErrorTextForAnInvalidTagHasEnDashes) {
  auto r = reg.Register("x", SignTag(alice, "x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kInvalidTag);
  EXPECT_EQ(r.error().message().size(), 54u);
}

TEST_F(RegistryTest, FirstAddressKeepsTheTag) {
  const int64_t first_time = now;
  ASSERT_TRUE(reg.Register("shop", SignTag(alice, "shop")));

  now += 5000;
  EXPECT_EQ(Error(reg.Register("@SHOP", SignTag(bob, "shop"))), "nameservice: tag already taken");
  // The owner again: succeeds, keeps the first time.
  auto again = reg.Register("Shop", SignTag(alice, "shop"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (TagRecord{"shop", alice.Address(), first_time}));
  EXPECT_EQ(reg.Resolve("shop")->Address, alice.Address());
  EXPECT_EQ(reg.Resolve("shop")->CreatedAt, first_time);
  EXPECT_FALSE(reg.Reverse(bob.Address()));
}

TEST_F(RegistryTest, ReverseOfSeveralTagsGivesTheFirstInByteOrder) {
  for (const char* tag : {"zeta", "mid_tag", "alpha_2", "beta"}) {
    ASSERT_TRUE(reg.Register(tag, SignTag(alice, tag))) << tag;
  }
  ASSERT_TRUE(reg.Register("aaa", SignTag(bob, "aaa")));
  EXPECT_EQ(reg.Reverse(alice.Address()), "alpha_2");
  EXPECT_EQ(reg.Reverse(bob.Address()), "aaa");
}

TEST_F(RegistryTest, RacingRegistrationsOfOneTagHaveOneWinner) {
  const SignedAction by_alice = SignTag(alice, "race");
  const SignedAction by_bob = SignTag(bob, "race");
  std::atomic<int> alice_won{0}, bob_won{0}, taken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto r = reg.Register("race", i % 2 ? by_alice : by_bob);
      if (r) {
        ++(r->Address == alice.Address() ? alice_won : bob_won);
      } else if (r.error().message() == "nameservice: tag already taken") {
        ++taken;
      }
    });
  }
  for (auto& t : threads) t.join();
  // The owner's repeats succeed, the other's all fail.
  EXPECT_TRUE((alice_won == 4 && bob_won == 0) || (alice_won == 0 && bob_won == 4));
  EXPECT_EQ(taken.load(), 4);
}

TEST(TagRecordJson, MembersInFieldOrder) {
  base::JsonWriter w;
  WriteJson(w, TagRecord{"shop", "Zaddr<1>", 1700000000123});
  EXPECT_EQ(w.str(), R"({"tag":"shop","address":"Zaddr\u003c1\u003e","createdAt":1700000000123})");
}

TEST(RegistryNew, StartsEmpty) {
  auto reg = New();
  auto w = FixedWallet(authsig::testing::kKeyC);
  EXPECT_FALSE(reg->Resolve("shop"));
  auto r = reg->Register("shop", SignAction(w, "zelktag:register:shop:" + w.Address()));
  ASSERT_TRUE(r);
  EXPECT_GT(r->CreatedAt, 1'600'000'000'000);
}

}  // namespace
}  // namespace zelk::nameservice
