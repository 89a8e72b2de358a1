/*
 * Turns random entropy into a recovery phrase and a phrase into a private key. BuildWords makes
 * the 2048-word list once from syllable tables. entropyToMnemonic appends SHA-256 checksum bits to
 * the entropy and reads every 11 bits as a word index; MnemonicToEntropy reverses this and checks
 * the checksum. SeedFromMnemonic stretches the normalised phrase with PBKDF2-HMAC-SHA-512, and
 * fromSeed maps that seed onto a key. FromMnemonic validates first, since the seed step accepts
 * any words.
 */
#include "wallet/mnemonic.h"

#include <gmpxx.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/hash.h"
#include "base/quote.h"
#include "base/text.h"

namespace zelk::wallet {
namespace {

using base::Bytes;
using base::ByteView;
using base::Fail;

constexpr std::string_view kSeedSalt = "tindalox-bowl";
constexpr int kSeedIterations = 2048;
constexpr size_t kSeedSize = 64;

constexpr std::array<std::string_view, 38> kOnsets = {
    "b", "bl", "br", "c", "ch", "cl", "cr", "d",  "dr", "f",  "fl", "fr", "g",  "gl", "gr", "h", "j", "k", "kr",
    "l", "m",  "n",  "p", "pl", "pr", "r",  "s",  "sh", "sk", "sl", "sn", "sp", "st", "t",  "tr", "v", "w", "z"};
constexpr std::array<std::string_view, 5> kVowels = {"a", "e", "i", "o", "u"};
constexpr std::array<std::string_view, 31> kCodas = {
    "",  "b",  "ck", "d",  "ft", "g",  "k",  "l",  "ld", "lt", "m", "mp", "n",  "nd", "ng", "nk",
    "nt", "p", "r",  "rd", "rk", "rn", "rt", "sh", "sk", "sp", "ss", "st", "t", "x",  "z"};

[[noreturn]] void Abort(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

struct Words {
  std::vector<std::string> list;
  std::unordered_map<std::string_view, int> index;
};

const Words& BuildWords() {
  // The tables give 38×5×31 = 5890 combinations, of which the 90 two-letter ones (one-letter
  // onset, vowel, no coda) fail the length test. The rest are sorted and the 2048 lowest in byte
  // order are kept. The static is built once, on the first call.
  static const Words words = [] {
    std::vector<std::string> candidates;
    for (auto onset : kOnsets) {
      for (auto vowel : kVowels) {
        for (auto coda : kCodas) {
          std::string w = std::string(onset) + std::string(vowel) + std::string(coda);
          if (w.size() >= 3 && w.size() <= 7) candidates.push_back(std::move(w));
        }
      }
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    if (candidates.size() < kWordCount) {
      Abort(fmt::format("wallet: only generated {} candidate words", candidates.size()));
    }
    candidates.resize(kWordCount);
    Words w;
    w.list = std::move(candidates);
    if (w.list.size() != kWordCount) {
      Abort(fmt::format("wallet: word list has {} entries, want {}", w.list.size(), kWordCount));
    }
    // The string_view keys point into list, which lives as long as the static that holds both.
    for (size_t i = 0; i < w.list.size(); ++i) w.index.emplace(w.list[i], static_cast<int>(i));
    return w;
  }();
  return words;
}

// The list is ready before any other work of the program.
[[maybe_unused]] const Words& kStartupWords = BuildWords();

std::vector<std::string> Normalise(std::string_view phrase) {
  return base::Fields(base::ToLower(base::TrimSpace(phrase)));
}

// Bits count from the most significant bit of byte 0: i = 9 reads byte 1, shift 6, its
// second-highest bit.
bool Bit(ByteView bytes, size_t i) { return (bytes[i / 8] >> (7 - i % 8)) & 1; }

}  // namespace

std::span<const std::string> WordList() { return BuildWords().list; }

int WordIndex(std::string_view word) {
  const auto& index = BuildWords().index;
  auto it = index.find(word);
  return it == index.end() ? -1 : it->second;
}

base::Result<std::string> NewMnemonic(int bits) {
  if (bits != 128 && bits != 256) return Fail("wallet: mnemonic entropy must be 128 or 256 bits");
  Bytes entropy(static_cast<size_t>(bits / 8));
  if (RAND_bytes(entropy.data(), static_cast<int>(entropy.size())) != 1) {
    return Fail("wallet: read entropy: secure random source failed");
  }
  auto phrase = entropyToMnemonic(entropy);
  // The entropy is wiped whether or not the phrase was built.
  OPENSSL_cleanse(entropy.data(), entropy.size());
  return phrase;
}

base::Result<std::string> entropyToMnemonic(ByteView entropy) {
  if (entropy.size() != 16 && entropy.size() != 32) return Fail("wallet: entropy must be 16 or 32 bytes");
  size_t ent = entropy.size() * 8;
  // cs checksum bits, the first bits of SHA-256 of the entropy, follow the ent entropy bits. 128 +
  // 4 = 132 bits make 12 words and 256 + 8 = 264 make 24; each 11-bit index is below 2048, so list
  // lookups stay in range.
  size_t cs = ent / 32;
  base::Hash32 sum = base::Sha256(entropy);
  auto bit = [&](size_t i) { return i < ent ? Bit(entropy, i) : Bit(sum, i - ent); };
  const auto& list = BuildWords().list;
  std::string phrase;
  for (size_t group = 0; group < (ent + cs) / 11; ++group) {
    int index = 0;
    for (size_t k = 0; k < 11; ++k) index = (index << 1) | (bit(group * 11 + k) ? 1 : 0);
    if (group > 0) phrase += ' ';
    phrase += list[static_cast<size_t>(index)];
  }
  return phrase;
}

base::Result<Bytes> MnemonicToEntropy(std::string_view phrase) {
  std::vector<std::string> words = Normalise(phrase);
  if (words.size() != 12 && words.size() != 24) {
    return Fail("wallet: recovery phrase must be 12 or 24 words");
  }
  size_t total = words.size() * 11;
  std::vector<bool> bits;
  bits.reserve(total);
  for (const std::string& w : words) {
    int index = WordIndex(w);
    if (index < 0) return Fail(fmt::format("wallet: unknown recovery word {}", base::GoQuote(w)));
    for (int k = 10; k >= 0; --k) bits.push_back((index >> k) & 1);
  }
  // The checksum is a 33rd of the total: 132 bits hold 128 of entropy, and 264 hold 256.
  size_t ent = total * 32 / 33;
  Bytes entropy(ent / 8);
  for (size_t i = 0; i < ent; ++i) {
    if (bits[i]) entropy[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  }
  base::Hash32 sum = base::Sha256(entropy);
  // The remaining bits must equal the leading bits of SHA-256 of the rebuilt entropy.
  for (size_t i = ent; i < total; ++i) {
    if (bits[i] != Bit(sum, i - ent)) return Fail("wallet: recovery phrase checksum mismatch");
  }
  return entropy;
}

bool ValidateMnemonic(std::string_view phrase) { return MnemonicToEntropy(phrase).has_value(); }

base::Result<Bytes> SeedFromMnemonic(std::string_view phrase, std::string_view seed_passphrase) {
  std::string normalised;
  // Words are rejoined with single spaces after lower-casing, so "  Apple   Banana" and "apple
  // banana" give one seed. The seed passphrase is appended to the fixed salt.
  for (const std::string& w : Normalise(phrase)) {
    if (!normalised.empty()) normalised += ' ';
    normalised += w;
  }
  std::string salt(kSeedSalt);
  salt += seed_passphrase;
  Bytes seed(kSeedSize);
  bool ok = normalised.size() <= INT_MAX && salt.size() <= INT_MAX &&
            PKCS5_PBKDF2_HMAC(normalised.data(), static_cast<int>(normalised.size()),
                              reinterpret_cast<const unsigned char*>(salt.data()),
                              static_cast<int>(salt.size()), kSeedIterations, EVP_sha512(),
                              static_cast<int>(seed.size()), seed.data()) == 1;
  OPENSSL_cleanse(normalised.data(), normalised.size());
  if (!ok) return Fail("crypto: pbkdf2 key derivation failed");
  return seed;
}

base::Result<Wallet> fromSeed(ByteView seed) {
  static const mpz_class kOrderMinusOne(
      "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550", 16);
  mpz_class s;
  // Reads the seed as one big-endian unsigned number: one-byte words, most significant first.
  mpz_import(s.get_mpz_t(), seed.size(), 1, 1, 1, 0, seed.data());
  // With M the constant above, d = s mod M + 1 lies in [1, M], so it is never zero. Its hex is
  // then left-padded to 64 digits: d = 0x2b gives 62 zeros followed by "2b".
  mpz_class d = s % kOrderMinusOne + 1;
  std::string hex = d.get_str(16);
  hex.insert(0, 64 - std::min<size_t>(hex.size(), 64), '0');
  auto wallet = FromPrivateKeyHex(hex);
  OPENSSL_cleanse(hex.data(), hex.size());
  return wallet;
}

base::Result<Wallet> FromMnemonic(std::string_view phrase, std::string_view seed_passphrase) {
  // SeedFromMnemonic accepts any words, so the words and checksum are checked here first.
  if (!ValidateMnemonic(phrase)) return Fail("wallet: invalid recovery phrase");
  auto seed = SeedFromMnemonic(phrase, seed_passphrase);
  if (!seed) return Fail(seed.error());
  auto wallet = fromSeed(*seed);
  OPENSSL_cleanse(seed->data(), seed->size());
  return wallet;
}

base::Result<MnemonicWallet> NewMnemonicWallet(int bits, std::string_view seed_passphrase) {
  auto phrase = NewMnemonic(bits);
  if (!phrase) return Fail(phrase.error());
  // The new phrase goes through FromMnemonic like an imported one, so importing it later with the
  // same seed passphrase gives the same key.
  auto wallet = FromMnemonic(*phrase, seed_passphrase);
  if (!wallet) return Fail(wallet.error());
  return MnemonicWallet{std::move(*wallet), std::move(*phrase)};
}

}  // namespace zelk::wallet
