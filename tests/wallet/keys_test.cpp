#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "base/hex.h"
#include "wallet/base58.h"
#include "wallet/keys.h"

namespace zelk::wallet {
namespace {

using base::Bytes;

Bytes FromHex(std::string_view hex) { return *base::HexDecode(hex); }
Bytes Concat(std::string_view a, std::string_view b) { return FromHex(std::string(a) + std::string(b)); }

// P-256 group order N and field prime p.
constexpr char kN[] = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
constexpr char kNMinus1[] = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550";
constexpr char kP[] = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";

// RFC 6979 A.2.5 (P-256): key pair and deterministic signatures over SHA-256("sample") and
// SHA-256("test"). The "sample" signature has a high s; its low form N - s was worked out
// separately.
constexpr char kRfcPriv[] = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
constexpr char kRfcPub[] = "0360fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6";
constexpr char kRfcPubUncompressed[] =
    "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
    "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
constexpr char kSampleR[] = "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716";
constexpr char kSampleHighS[] = "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8";
constexpr char kSampleLowS[] = "0834e36ad29a83bf2bc9385e491d6099c8fdf9d1ed67aa7ea5f51f93782857a9";
constexpr char kTestR[] = "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367";
constexpr char kTestS[] = "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083";

base::Hash32 Sha(std::string_view s) { return base::Sha256(s); }
bool IsLowS(const Bytes& sig) {
  return base::HexEncode(base::ByteView(sig).subspan(32)) <=
         "7fffffff800000007fffffffffffffffde737d56d38bcf4279dce5617e3192a8";
}

TEST(Keys, PrivateKeyGivesKnownPublicPoint) {
  struct Case {
    std::string priv, normalised, pub;
  } cases[] = {
      // d = 1 gives G (y odd); d = N - 1 gives -G (same x, y even).
      {"01", std::string(62, '0') + "01",
       "036b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"},
      {kNMinus1, kNMinus1, "026b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"},
      {kRfcPriv, kRfcPriv, kRfcPub},
      {"C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721", kRfcPriv, kRfcPub},
      // Lengths other than 64 digits are read as a number.
      {"00" + std::string(kRfcPriv), kRfcPriv, kRfcPub},
      {std::string(kRfcPriv).substr(2), "00" + std::string(kRfcPriv).substr(2), ""},
  };
  for (const auto& c : cases) {
    auto w = FromPrivateKeyHex(c.priv);
    ASSERT_TRUE(w.has_value()) << c.priv << ": " << w.error().message();
    EXPECT_EQ(w->PrivateKeyHex(), c.normalised);
    if (!c.pub.empty()) {
      EXPECT_EQ(w->PublicKeyHex(), c.pub);
      EXPECT_EQ(base::HexEncode(w->PublicKey()), c.pub);
    }
    EXPECT_EQ(w->PublicKey().size(), 33u);
  }
}

TEST(Keys, PrivateKeyErrors) {
  const std::string range = "wallet: private key out of range";
  struct Case {
    std::string priv, err;
  } cases[] = {
      {kN, range},
      {"ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632552", range},
      {std::string(64, 'f'), range},
      {"01" + std::string(64, '0'), range},
      {"", range},
      {"00", range},
      {std::string(64, '0'), range},
      {"abc", "wallet: decode private key: encoding/hex: odd length hex string"},
      {"0x01", "wallet: decode private key: encoding/hex: invalid byte: U+0078 'x'"},
      {"zz", "wallet: decode private key: encoding/hex: invalid byte: U+007A 'z'"},
  };
  for (const auto& c : cases) {
    auto w = FromPrivateKeyHex(c.priv);
    ASSERT_FALSE(w.has_value()) << c.priv;
    EXPECT_EQ(w.error().message(), c.err) << c.priv;
  }
}

TEST(Keys, AddressesMatchIndependentDerivation) {
  // Worked with Python's hashlib: version 0x49, double SHA-256 truncated to 20 bytes,
  // 4-byte double SHA-256 checksum, Bitcoin Base58.
  EXPECT_EQ(AddressFromPubKey(FromHex(
                "036b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296")),
            "WYyLf9CoUWmYC8Uv5DiP49eZA89ANprvmM");
  EXPECT_EQ(base::HexEncode(PubKeyHash(FromHex(kRfcPub))),
            "b5231cd7c5168dbf58f8891cd44de8a7c56a1b1a");
  auto w = FromPrivateKeyHex(kRfcPriv);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->Address(), "WfBoFKWQzHPMzEUkTUysdceW5XkK8y7nph");
  // Bytes that are no key are hashed all the same.
  EXPECT_EQ(AddressFromPubKey(Bytes{}).size(), 34u);
}

TEST(Keys, ValidateAddress) {
  std::string good = "WfBoFKWQzHPMzEUkTUysdceW5XkK8y7nph";
  EXPECT_TRUE(ValidateAddress(good));
  EXPECT_TRUE(ValidateAddress("WYyLf9CoUWmYC8Uv5DiP49eZA89ANprvmM"));
  for (uint8_t first : {0x02, 0x03, 0x04, 0xff}) {
    Bytes pub(33, 0x5a);
    pub[0] = first;
    std::string a = AddressFromPubKey(pub);
    EXPECT_EQ(a.size(), 34u);
    EXPECT_TRUE(ValidateAddress(a)) << a;
  }

  Bytes raw = *Base58Decode(good);
  ASSERT_EQ(raw.size(), 25u);
  Bytes bad_sum = raw;
  bad_sum[24] ^= 0x01;

  std::string non_ascii = good;
  non_ascii.replace(10, 1, "\xc3\xa9");
  non_ascii.pop_back();  // keep 34 bytes so the alphabet check is what fails
  std::vector<std::string> rejected = {
      Base58Encode(bad_sum),
      "VyLRtpTk7zN5tD3EmCywv2beKKYvDmMwFV",   // version 0x48, checksum right
      "1eA9ctCNq41iLLnQErtTUVdxpRyZ9hZmW",    // version 0x00, checksum right
      "1fzKBo1DuRJc5sBnEyLzVZcviCMBt9N3FG",   // 34 characters, 26 bytes
      "7ezL1DBRtF1Sm6hrZzcri3TqFEYuzZz3y",    // 24 bytes
      "3EefHHnHM5cNgrP6ZvPHcyC9b6z1qEweEqq9",  // 26 bytes
      good + "1",
      good.substr(1),
      "",
      non_ascii,
      std::string(1'000'000, 'z'),
  };
  for (char c : {'0', 'O', 'I', 'l'}) {
    std::string t = good;
    t[5] = c;
    rejected.push_back(t);
  }
  for (const auto& t : rejected) EXPECT_FALSE(ValidateAddress(t)) << t.substr(0, 40);
  EXPECT_EQ(Base58Decode(non_ascii).error().message(), "wallet: invalid base58 character");
}

TEST(Keys, ChecksumIsFirstFourBytesOfDoubleSha) {
  // Double SHA-256 of the empty input is 5df6e0e2761359d3...
  EXPECT_EQ(base::HexEncode(checksum(Bytes{})), "5df6e0e2");
}

TEST(Keys, VerifiesPublishedSignatures) {
  Bytes pub = FromHex(kRfcPub);
  auto test = Sha("test");
  auto sample = Sha("sample");
  EXPECT_TRUE(Verify(pub, test, Concat(kTestR, kTestS)));
  EXPECT_TRUE(Verify(pub, sample, Concat(kSampleR, kSampleLowS)));
  // The same signature with its high s is valid ECDSA, but refused.
  EXPECT_FALSE(Verify(pub, sample, Concat(kSampleR, kSampleHighS)));
  // Wrong digest, wrong key, signature of the other message.
  EXPECT_FALSE(Verify(pub, sample, Concat(kTestR, kTestS)));
  EXPECT_FALSE(Verify(FromHex("026b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"),
                      test, Concat(kTestR, kTestS)));
  // The same x with the other parity is the negated point.
  Bytes flipped = pub;
  flipped[0] = 0x02;
  EXPECT_FALSE(Verify(flipped, test, Concat(kTestR, kTestS)));
}

TEST(Keys, VerifyRefusesMalformedInput) {
  Bytes pub = FromHex(kRfcPub);
  auto digest = Sha("test");
  Bytes sig = Concat(kTestR, kTestS);
  ASSERT_TRUE(Verify(pub, digest, sig));
  std::string zero(64, '0');
  struct Case {
    const char* name;
    Bytes pub, sig;
  } cases[] = {
      {"63-byte signature", pub, Bytes(sig.begin(), sig.end() - 1)},
      {"65-byte signature", pub, Concat(std::string(kTestR) + kTestS, "00")},
      {"r = 0", pub, Concat(zero, kTestS)},
      {"s = 0", pub, Concat(kTestR, zero)},
      {"r = N", pub, Concat(kN, kTestS)},
      {"s = N", pub, Concat(kTestR, kN)},
      {"r + N overflows", pub, Concat(std::string(64, 'f'), kTestS)},
      {"uncompressed key", FromHex(kRfcPubUncompressed), sig},
      {"prefix 04 with 33 bytes", Concat("04", std::string(kRfcPub).substr(2)), sig},
      {"prefix 00", Concat("00", std::string(kRfcPub).substr(2)), sig},
      {"32-byte key", Bytes(pub.begin(), pub.end() - 1), sig},
      {"34-byte key", Concat(kRfcPub, "00"), sig},
      {"empty key", Bytes{}, sig},
      // x = p is 0 modulo p, which is on the curve; only the range check refuses it.
      {"x = p", Concat("02", kP), sig},
      {"x = 2^256 - 1", Concat("03", std::string(64, 'f')), sig},
      {"x = 1 is not on the curve", Concat("02", std::string(63, '0') + "1"), sig},
  };
  for (const auto& c : cases) EXPECT_FALSE(Verify(c.pub, digest, c.sig)) << c.name;
}

TEST(Keys, SignatureIsFreshLowSAndVerifies) {
  auto w = FromPrivateKeyHex(kRfcPriv);
  ASSERT_TRUE(w.has_value());
  auto digest = base::DoubleSha256(std::string_view("pay 5 ZELK"));
  auto a = w->Sign(digest);
  auto b = w->Sign(digest);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  // About half of raw ECDSA signatures have a high s; many signatures make sure the
  // normalised ones still verify.
  std::vector<Bytes> sigs{*a, *b};
  for (int i = 0; i < 14; ++i) sigs.push_back(*w->Sign(digest));
  for (const auto& sig : sigs) {
    ASSERT_EQ(sig.size(), 64u);
    EXPECT_TRUE(IsLowS(sig)) << base::HexEncode(sig);
    EXPECT_TRUE(Verify(w->PublicKey(), digest, sig)) << base::HexEncode(sig);
  }
  auto other = digest;
  other[31] ^= 1;
  EXPECT_FALSE(Verify(w->PublicKey(), other, *a));
  Bytes tampered = *a;
  tampered[10] ^= 0x40;
  EXPECT_FALSE(Verify(w->PublicKey(), digest, tampered));
}

TEST(Keys, DigestIsUsedAsGivenAndTruncatedToTheOrderSize) {
  auto w = FromPrivateKeyHex("01");
  ASSERT_TRUE(w.has_value());
  Bytes long_digest(40, 0x33);
  long_digest[39] = 0x01;
  auto sig = w->Sign(long_digest);
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(Verify(w->PublicKey(), long_digest, *sig));
  // Only the leftmost 256 bits count, as ECDSA prescribes for a 256-bit order.
  EXPECT_TRUE(Verify(w->PublicKey(), base::ByteView(long_digest).first(32), *sig));
  // Sign does not hash: the signature is not over SHA-256 of the input.
  EXPECT_FALSE(Verify(w->PublicKey(), base::Sha256(base::ByteView(long_digest)), *sig));

  auto empty = w->Sign(Bytes{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(Verify(w->PublicKey(), Bytes{}, *empty));
}

// Verification reuses per-thread state: alternate keys on one thread and run on several.
TEST(Keys, VerifyKeepsNoKeyBetweenCalls) {
  auto a = FromPrivateKeyHex(kRfcPriv);
  auto b = FromPrivateKeyHex("0102030405");
  ASSERT_TRUE(a.has_value() && b.has_value());
  auto digest = Sha("block");
  Bytes sa = *a->Sign(digest);
  Bytes sb = *b->Sign(digest);
  // A key whose x ends in the same byte as a's, and a's x with the other parity.
  std::optional<Wallet> c;
  for (int d = 2; !c; ++d) {
    auto w = FromPrivateKeyHex(fmt::format("{:04x}", d));
    if (w->PublicKey()[32] == a->PublicKey()[32]) c = *w;
  }
  Bytes sc = *c->Sign(digest);
  Bytes a_flipped = a->PublicKey();
  a_flipped[0] ^= 0x01;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(Verify(a->PublicKey(), digest, sa));
    EXPECT_FALSE(Verify(a_flipped, digest, sa));
    EXPECT_FALSE(Verify(b->PublicKey(), digest, sa));
    EXPECT_FALSE(Verify(Concat("02", std::string(63, '0') + "1"), digest, sa));
    EXPECT_TRUE(Verify(b->PublicKey(), digest, sb));
    EXPECT_FALSE(Verify(a->PublicKey(), digest, sb));
    EXPECT_TRUE(Verify(c->PublicKey(), digest, sc));
    EXPECT_FALSE(Verify(c->PublicKey(), digest, sa));
    EXPECT_FALSE(Verify(a->PublicKey(), digest, sc));
  }

  std::vector<std::thread> threads;
  std::vector<int> good(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const Wallet& w = t % 2 == 0 ? *a : *b;
      for (int i = 0; i < 5; ++i) {
        auto sig = w.Sign(digest);
        if (sig && Verify(w.PublicKey(), digest, *sig) && !Verify(w.PublicKey(), Sha("x"), *sig)) {
          ++good[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, std::vector<int>(4, 5));
}

}  // namespace
}  // namespace zelk::wallet
