/*
 * Tests the signed-action checks: the action digest against known values, Verify's acceptance of a
 * correct action, the order in which it refuses a bad one (text, key form, address, signature
 * form, signature, then allow-list), refusal of the high-S form of a valid signature, and the JSON
 * read and write of a SignedAction. Signed actions come from the shared fixed-key helpers, and
 * each refusal case starts from one good action with one or two fields changed.
 */
#include "authsig/signed_action.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "authsig/test_signer.h"
#include "base/hex.h"
#include "base/json_in.h"
#include "base/json_writer.h"
#include "wallet/keys.h"

namespace zelk::authsig {
namespace {

using testing::FixedWallet;
using testing::SignAction;

constexpr std::string_view kText = "escrow:fund:esc_0123456789abcdef01234567";

// The cast to unsigned char keeps bytes above 0x7f from reaching toupper as negative values.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Reduces Verify's status to its message, with an empty string meaning accepted, so each case can
// compare the exact error text.
std::string VerifyError(const SignedAction& sa, std::string_view expected,
                        const std::vector<std::string>& allowed = {}) {
  auto st = Verify(sa, expected, allowed);
  return st ? "" : st.error().message();
}

TEST(ActionDigest, IsDoubleSha256OfTheText) {
  // python3: hashlib.sha256(hashlib.sha256(t).digest()).hexdigest()
  EXPECT_EQ(base::HexEncode(ActionDigest("")),
            "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456");
  EXPECT_EQ(base::HexEncode(ActionDigest("zelktag:register:shop:Z")),
            "d85f5aa23718d660a08f2249ba367cf327e6a485e9f44d26ae685f74b411fe91");
}

// Presenting the same action twice checks that an acceptance does not make a later one fail; an
// allow-list holding the signer's own address also passes.
TEST(Verify, AcceptsACorrectSignedActionEveryTimeItIsPresented) {
  auto w = FixedWallet(testing::kKeyA);
  auto sa = SignAction(w, kText);
  EXPECT_TRUE(Verify(sa, kText));
  EXPECT_TRUE(Verify(sa, kText));
  EXPECT_TRUE(Verify(sa, kText, std::vector<std::string>{w.Address()}));
}

TEST(Verify, AcceptsUpperCaseHexadecimal) {
  auto sa = SignAction(FixedWallet(testing::kKeyA), kText);
  // Both the key and the signature hex are upper-cased, and Verify still accepts.
  sa.PubKey = Upper(sa.PubKey);
  sa.Signature = Upper(sa.Signature);
  EXPECT_TRUE(Verify(sa, kText));
}

TEST(Verify, RefusalsInCheckOrder) {
  auto a = FixedWallet(testing::kKeyA);
  auto b = FixedWallet(testing::kKeyB);
  const SignedAction good = SignAction(a, kText);
  const SignedAction by_b = SignAction(b, kText);

  // Uncompressed form of key A (RFC 6979, A.2.5: Ux, Uy).
  const std::string uncompressed =
      "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
      "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
  // Guards the fixture: the compressed key is 03 followed by the same X coordinate as the
  // uncompressed form, so the last case below differs from a good action only in key encoding.
  ASSERT_EQ(a.PublicKeyHex(), "03" + uncompressed.substr(2, 64));

  struct Case {
    const char* name;
    SignedAction sa;
    std::string expected_text;
    std::string error;
  };
  // Copies the good action and applies one change, so each case differs from a passing action only
  // where it says.
  auto with = [&](auto change) {
    SignedAction sa = good;
    change(sa);
    return sa;
  };
  const std::string mismatch = "authsig: action mismatch";
  const std::string bad_key = "authsig: malformed public key";
  const std::string wrong_addr = "authsig: public key does not match address";
  const std::string bad_sig = "authsig: malformed signature";
  const std::string invalid = "authsig: invalid signature";
  // Some results are easy to misread: an empty key is refused as not matching the address rather
  // than as malformed, a 63-byte or empty signature passes the hex check and fails only as
  // invalid, and an uncompressed key stated with its own address gets past the address check.
  const std::vector<Case> cases = {
      // The text decides before any key work: even garbage keys report the mismatch.
      {"case differs",
       with([](SignedAction& s) { s.Action = "ESCROW:fund:esc_0123456789abcdef01234567"; }),
       std::string(kText), mismatch},
      {"mismatch before malformed key", with([](SignedAction& s) {
         s.Action = "x";
         s.PubKey = "zz";
       }),
       std::string(kText), mismatch},
      {"expected text differs", good, "escrow:release:esc_0123456789abcdef01234567", mismatch},
      {"trailing byte", with([](SignedAction& s) { s.Action += "\n"; }), std::string(kText),
       mismatch},
      {"key not hex", with([](SignedAction& s) { s.PubKey[5] = 'g'; }), std::string(kText),
       bad_key},
      {"key odd length", with([](SignedAction& s) { s.PubKey.pop_back(); }), std::string(kText),
       bad_key},
      {"key of another address", with([&](SignedAction& s) { s.PubKey = b.PublicKeyHex(); }),
       std::string(kText), wrong_addr},
      {"address of another key", with([&](SignedAction& s) { s.Address = b.Address(); }),
       std::string(kText), wrong_addr},
      {"empty key", with([](SignedAction& s) { s.PubKey.clear(); }), std::string(kText),
       wrong_addr},
      {"wrong address before bad signature", with([&](SignedAction& s) {
         s.Address = b.Address();
         s.Signature = "xyz";
       }),
       std::string(kText), wrong_addr},
      {"signature not hex", with([](SignedAction& s) { s.Signature[0] = 'q'; }), std::string(kText),
       bad_sig},
      {"signature odd length", with([](SignedAction& s) { s.Signature.pop_back(); }),
       std::string(kText), bad_sig},
      {"signature of another key", with([&](SignedAction& s) { s.Signature = by_b.Signature; }),
       std::string(kText), invalid},
      {"signature over another text",
       with([&](SignedAction& s) { s.Signature = SignAction(a, "escrow:fund:other").Signature; }),
       std::string(kText), invalid},
      {"signature 63 bytes", with([](SignedAction& s) { s.Signature.resize(126); }),
       std::string(kText), invalid},
      {"signature empty", with([](SignedAction& s) { s.Signature.clear(); }), std::string(kText),
       invalid},
      {"uncompressed key with its own address", with([&](SignedAction& s) {
         // The address is derived from the uncompressed key itself, so only the signature check is
         // left to refuse it.
         s.PubKey = uncompressed;
         s.Address = wallet::AddressFromPubKey(*base::HexDecode(uncompressed));
       }),
       std::string(kText), invalid},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VerifyError(c.sa, c.expected_text), c.error) << c.name;
  }
}

// N - s for s < N, both 32 bytes big-endian.
std::string NegateModOrder(const std::string& s_hex) {
  auto n = *base::HexDecode("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  auto s = *base::HexDecode(s_hex);
  base::Bytes out(32);
  int borrow = 0;
  // Subtraction from the last byte to the first, borrowing one from the next more significant byte
  // when a difference goes negative: a byte 0x10 minus 0x20 gives -16, so the output byte is 240
  // and the next byte pays a borrow of 1.
  for (int i = 31; i >= 0; --i) {
    int d = n[i] - s[i] - borrow;
    borrow = d < 0;
    out[i] = static_cast<uint8_t>(d + (borrow ? 256 : 0));
  }
  return base::HexEncode(out);
}

TEST(Verify, RefusesTheHighSFormOfAValidSignature) {
  auto w = FixedWallet(testing::kKeyA);
  auto sa = SignAction(w, kText);
  // The first 64 hex characters are r and the rest s; replacing s by N - s gives the other s that
  // satisfies the same equation, which Verify refuses as invalid.
  sa.Signature = sa.Signature.substr(0, 64) + NegateModOrder(sa.Signature.substr(64));
  EXPECT_EQ(VerifyError(sa, kText), "authsig: invalid signature");
}

TEST(Verify, AllowListIsCheckedOnlyAfterTheSignature) {
  auto a = FixedWallet(testing::kKeyA);
  auto b = FixedWallet(testing::kKeyB);
  auto c = FixedWallet(testing::kKeyC);
  auto sa = SignAction(a, kText);
  const std::vector<std::string> others = {b.Address(), c.Address()};
  // Listing B and C refuses A's good signature as unauthorized; listing A anywhere, here second,
  // accepts it.
  EXPECT_EQ(VerifyError(sa, kText, others), "authsig: address not authorized for this action");
  EXPECT_EQ(VerifyError(sa, kText, {c.Address(), a.Address()}), "");

  // A bad signature by an address outside the list reports the signature.
  auto bad = sa;
  bad.Signature = SignAction(a, "other").Signature;
  EXPECT_EQ(VerifyError(bad, kText, others), "authsig: invalid signature");
}

// A signed action read from one whole JSON text, as a request's "signed" member.
base::Result<SignedAction> Read(std::string_view text, SignedAction sa = {}) {
  // sa starts from the caller's value, so tests can see which fields a read leaves unchanged.
  return base::DecodeJson(text, [&](base::JsonIn& in) -> base::Result<SignedAction> {
    if (auto st = ReadSignedAction(in, "signed", sa); !st) return base::Fail(st.error());
    return sa;
  });
}

TEST(SignedActionJson, WritesMembersInOrderAndReadsThemBack) {
  const SignedAction sa{"a<b", "addr", "02ab", "cd"};
  base::JsonWriter w;
  WriteJson(w, sa);
  EXPECT_EQ(w.str(), R"({"action":"a\u003cb","address":"addr","pubkey":"02ab","signature":"cd"})");
  auto back = Read(w.str());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, sa);
}

TEST(SignedActionJson, DecodesLikeGo) {
  // Names match in any case and the last duplicate wins; null and unknown members change nothing.
  auto partial = Read(R"({"action":"x","ACTION":"y","extra":[{}],"pubkey":null,"Signature":"s"})",
                      SignedAction{"", "kept", "kept", ""});
  ASSERT_TRUE(partial) << partial.error().message();
  EXPECT_EQ(*partial, (SignedAction{"y", "kept", "kept", "s"}));
  const SignedAction prior{"a", "b", "c", "d"};
  // A JSON null leaves the whole prior value in place rather than clearing it.
  EXPECT_EQ(*Read("null", prior), prior);

  struct Case {
    const char* json;
    const char* error;
  };
  // The errors name the field in lower case even where the input spelled it otherwise, as with
  // Address.
  const Case refused[] = {
      {R"("abc")", "json: cannot unmarshal string into field signed of type authsig.SignedAction"},
      {R"([{}])", "json: cannot unmarshal array into field signed of type authsig.SignedAction"},
      {R"({"signature":5})", "json: cannot unmarshal number 5 into field signature of type string"},
      {R"({"Address":true})", "json: cannot unmarshal bool into field address of type string"},
  };
  for (const Case& c : refused) {
    auto r = Read(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace zelk::authsig
