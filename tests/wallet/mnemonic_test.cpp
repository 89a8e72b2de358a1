/*
 * Checks the recovery-phrase code against fixed vectors: the 2048-entry word list,
 * entropy-to-phrase conversion in both directions, the order in which a bad phrase is rejected,
 * seed and key derivation from a phrase, the reduction of a seed into a private key, and fresh
 * phrase generation. The helpers ErrorOf and AddressOf fold a result or its error into one string,
 * so each case is a single string comparison.
 */
#include "wallet/mnemonic.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/hash.h"
#include "base/hex.h"
#include "base/text.h"

namespace zelk::wallet {
namespace {

// Puts a space after every word, so the result ends in a space and n = 0 gives an empty string;
// the phrase parser has to accept that trailing space, e.g. Repeat("bab", 2) is "bab bab ".
std::string Repeat(const std::string& word, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += word + " ";
  return s;
}

// Returns "ok " plus the hex of the decoded entropy, or the error text, so success and every
// failure message compare against one expected string.
std::string ErrorOf(std::string_view phrase) {
  auto e = MnemonicToEntropy(phrase);
  return e ? "ok " + base::HexEncode(*e) : e.error().message();
}

// Same folding for the full import path: the address on success, the error text otherwise.
std::string AddressOf(std::string_view phrase, std::string_view seed_passphrase = "") {
  auto w = FromMnemonic(phrase, seed_passphrase);
  return w ? w->Address() : w.error().message();
}

TEST(WordListTest, GeneratedListMatchesIndependentBuild) {
  auto words = WordList();
  // 2048 entries means each word stands for 11 bits: 12 words carry 132 bits (128 of entropy plus
  // 4 more) and 24 words carry 264 (256 plus 8).
  ASSERT_EQ(words.size(), 2048u);
  EXPECT_EQ(words[0], "bab");
  EXPECT_EQ(words[1], "back");
  EXPECT_EQ(words[2], "bad");
  EXPECT_EQ(words[3], "baft");
  EXPECT_EQ(words[1000], "crop");
  EXPECT_EQ(words[1024], "crum");
  EXPECT_EQ(words[2047], "glosk");
  for (size_t i = 0; i < words.size(); ++i) {
    EXPECT_GE(words[i].size(), 3u) << words[i];
    if (i > 0) {
      // Strictly increasing order also proves there are no duplicate words, which WordIndex needs
      // in order to map each word back to a single index.
      EXPECT_LT(words[i - 1], words[i]);
    }
    EXPECT_EQ(WordIndex(words[i]), static_cast<int>(i));
  }
  EXPECT_EQ(WordIndex("glosh"), 2046);
  EXPECT_EQ(WordIndex("glost"), -1);  // candidate 2049 and later are cut
  EXPECT_EQ(WordIndex("ba"), -1);
  // SHA-256 of the words joined by line feeds, from a separate python3 build of the list.
  std::string joined;
  // Words are joined with a line feed between them and none after the last; the expected digest
  // depends on exactly that layout.
  for (const auto& w : words) joined += (joined.empty() ? "" : "\n") + w;
  EXPECT_EQ(base::HexEncode(base::Sha256(joined)),
            "0940532742ddb4dc29855949a1abd3dd5587288d96c3d1300a01d65fe969cec8");
}

TEST(MnemonicTest, EntropyToPhraseVectors) {
  struct Case {
    std::string entropy_hex;
    std::string phrase;
  };
  // With all-zero entropy every word is index 0 except the last, which also holds the trailing
  // extra bits: "baft" is index 3, so for 16 bytes those bits are 0011, while the 24-word case
  // ends in "blan".
  const Case cases[] = {
      {std::string(32, '0'), Repeat("bab", 11) + "baft"},
      {std::string(64, '0'), Repeat("bab", 23) + "blan"},
      {std::string(32, 'f'), Repeat("glosk", 11) + "glong"},
      // Worked out with a separate python3 script.
      {"00112233445566778899aabbccddeeff", "bab dart dert dard cip card bra brust fleb closp crok glord"},
  };
  for (const Case& c : cases) {
    auto entropy = *base::HexDecode(c.entropy_hex);
    auto phrase = entropyToMnemonic(entropy);
    ASSERT_TRUE(phrase) << c.entropy_hex;
    EXPECT_EQ(*phrase, c.phrase);
    // Decoding each expected phrase must give back the same entropy, so every vector is checked in
    // both directions.
    EXPECT_EQ(ErrorOf(c.phrase), "ok " + c.entropy_hex);
  }
  // 24 bytes is rejected too: only 16 and 32 are accepted, matching the 12- and 24-word counts.
  for (size_t size : {0, 15, 17, 24, 33}) {
    EXPECT_EQ(entropyToMnemonic(base::Bytes(size)).error().message(), "wallet: entropy must be 16 or 32 bytes");
  }
}

TEST(MnemonicTest, PhraseChecksInOrder) {
  const std::string zero12 = Repeat("bab", 11) + "baft";
  struct Case {
    std::string phrase;
    std::string want;
  };
  // Cases follow the check order: word count first, then each word's lookup, then the checksum.
  // The first unknown word is reported lowercased ("NOPE" as "nope", with "xyz" after it never
  // named), and a byte that is not valid UTF-8 shows as U+FFFD. Changing only the last word from
  // "baft" (index 3) to "bad" (index 2) changes the trailing bits and trips the checksum.
  const Case cases[] = {
      {"", "wallet: recovery phrase must be 12 or 24 words"},
      {Repeat("bab", 11), "wallet: recovery phrase must be 12 or 24 words"},
      // Counted before any word is looked up.
      {Repeat("nope", 13), "wallet: recovery phrase must be 12 or 24 words"},
      {Repeat("bab", 18), "wallet: recovery phrase must be 12 or 24 words"},
      {Repeat("bab", 10) + "NOPE xyz", "wallet: unknown recovery word \"nope\""},
      {Repeat("bab", 11) + "b\xffz", "wallet: unknown recovery word \"b\xef\xbf\xbdz\""},
      {Repeat("bab", 11) + "bad", "wallet: recovery phrase checksum mismatch"},
      {Repeat("bab", 23) + "baft", "wallet: recovery phrase checksum mismatch"},
      {"  " + Repeat("BAB", 11) + "\tBaft\n ", "ok " + std::string(32, '0')},
      {Repeat("bab  ", 11) + "baft", "ok " + std::string(32, '0')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf(c.phrase), c.want) << c.phrase;
    // ValidateMnemonic is the boolean view of the same checks: true exactly for the cases that
    // decode.
    EXPECT_EQ(ValidateMnemonic(c.phrase), c.want.starts_with("ok ")) << c.phrase;
    if (!c.want.starts_with("ok ")) {
      // The wallet import hides which check failed behind one generic message.
      EXPECT_EQ(AddressOf(c.phrase), "wallet: invalid recovery phrase");
    }
  }
  // The plain all-zero phrase still decodes after all the malformed cases above have run.
  EXPECT_EQ(ErrorOf(zero12), "ok " + std::string(32, '0'));
}

TEST(MnemonicTest, KeysFromPhrasesMatchIndependentDerivation) {
  // python3: hashlib.pbkdf2_hmac("sha512", phrase, b"tindalox-bowl" + passphrase, 2048, 64),
  // d = seed mod (N - 1) + 1, address from cryptography's compressed point.
  const std::string zero12 = Repeat("bab", 11) + "baft";
  const std::string zero24 = Repeat("bab", 23) + "blan";
  // SeedFromMnemonic followed by fromSeed splits up the path that AddressOf takes through
  // FromMnemonic; the keys below come from the all-zero 12-word phrase with an empty passphrase.
  auto seed = SeedFromMnemonic(zero12, "");
  ASSERT_TRUE(seed);
  EXPECT_EQ(seed->size(), 64u);
  auto w = fromSeed(*seed);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->PrivateKeyHex(), "f2c5e75d8f1cd0ffc7b7971dff69e8a10a24ff02765aaff1ff02e2019d386baf");
  EXPECT_EQ(w->PublicKeyHex(), "038ba6008ccf6f1dcdffce9a4e74c55dea035156428b2487a8271edf2d19ee1ac6");
  EXPECT_EQ(AddressOf(zero12), "WWaxzUzLZokTVXLm17kTes954sqzwAHQSk");
  // The passphrase is part of the salt in the derivation above, so the same phrase gives a
  // different address.
  EXPECT_EQ(AddressOf(zero12, "extra"), "WUtSj7fv8B1TUHKqqNJCQ1nBdbBzbanYtR");
  EXPECT_EQ(AddressOf(zero24), "WiRyCiQwWqFKt1hbB2JzGgVagnNPgXKrtR");
  EXPECT_EQ(AddressOf(zero24, "extra"), "Wgb5kAYs65zexY9GRUaGdpBBbwttkSaT3t");
  // Case and spacing do not change the key.
  EXPECT_EQ(AddressOf(" BAB\t" + Repeat("bab", 10) + "  baft\n"), "WWaxzUzLZokTVXLm17kTes954sqzwAHQSk");
}

TEST(MnemonicTest, FromSeedStaysInRange) {
  // All-zero seed gives 1; seed N-1 gives 1 again; all-ones gives (2^512-1) mod (N-1) + 1.
  EXPECT_EQ(fromSeed(base::Bytes(64))->PrivateKeyHex(), std::string(63, '0') + "1");
  // A 64-byte seed: 32 zero bytes, then the 32-byte value the comment calls N-1, so the seed as an
  // integer is N-1, which reduces to 0, and adding 1 gives key 1.
  auto n_minus_1 = *base::HexDecode(std::string(64, '0') +
                                    "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550");
  EXPECT_EQ(fromSeed(n_minus_1)->PrivateKeyHex(), std::string(63, '0') + "1");
  auto n_minus_2 = n_minus_1;
  // Lowering the last byte from 0x50 to 0x4f makes the seed N-2. That is below N-1, so the
  // reduction keeps it, and adding 1 yields N-1 itself, the largest key the rule can produce.
  n_minus_2.back() = 0x4f;
  EXPECT_EQ(fromSeed(n_minus_2)->PrivateKeyHex(),
            "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550");
}

TEST(MnemonicTest, NewPhrasesRoundTrip) {
  for (int bits : {128, 256}) {
    // insert reports a duplicate by a false .second, so the four phrases made for each size must
    // all differ.
    std::set<std::string> seen;
    for (int i = 0; i < 4; ++i) {
      auto made = NewMnemonicWallet(bits, "");
      ASSERT_TRUE(made);
      EXPECT_EQ(base::Fields(made->phrase).size(), bits == 128 ? 12u : 24u);
      EXPECT_TRUE(ValidateMnemonic(made->phrase));
      EXPECT_TRUE(seen.insert(made->phrase).second);
      // Imported again, the phrase gives the same key.
      EXPECT_EQ(FromMnemonic(made->phrase, "")->PrivateKeyHex(), made->wallet.PrivateKeyHex());
      auto entropy = MnemonicToEntropy(made->phrase);
      ASSERT_TRUE(entropy);
      // Re-encoding the decoded entropy reproduces the phrase exactly, so generated phrases are
      // already lowercase and single-spaced.
      EXPECT_EQ(*entropyToMnemonic(*entropy), made->phrase);
    }
  }
  for (int bits : {0, 127, 192, 512}) {
    // Both generators report the limit in bits, whereas entropyToMnemonic reports it in bytes.
    EXPECT_EQ(NewMnemonic(bits).error().message(), "wallet: mnemonic entropy must be 128 or 256 bits");
    EXPECT_EQ(NewMnemonicWallet(bits, "").error().message(), "wallet: mnemonic entropy must be 128 or 256 bits");
  }
}

}  // namespace
}  // namespace zelk::wallet
