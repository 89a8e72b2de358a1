// Recovery phrases of 12 or 24 words: BIP-39's bit layout (entropy, one SHA-256 checksum bit
// per 32 entropy bits, 11-bit word indices) over this system's own generated word list, and
// one private key per phrase through PBKDF2-HMAC-SHA-512. Not interchangeable with BIP-39.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "wallet/keys.h"

namespace zelk::wallet {

inline constexpr int kWordCount = 2048;

// The 2048 words in ascending byte order; built once when the program starts.
std::span<const std::string> WordList();
// The word's position in WordList(), or -1.
int WordIndex(std::string_view word);

// A fresh phrase from bits (128 or 256) of secure random entropy.
base::Result<std::string> NewMnemonic(int bits);
// 16 or 32 bytes of entropy as 12 or 24 words joined by single spaces.
base::Result<std::string> entropyToMnemonic(base::ByteView entropy);
// Ignores case and surrounding or repeated white space.
base::Result<base::Bytes> MnemonicToEntropy(std::string_view phrase);
bool ValidateMnemonic(std::string_view phrase);

// 64 bytes: PBKDF2-HMAC-SHA-512 of the normalised phrase, salted with "tindalox-bowl" and the
// seed passphrase, 2048 iterations. The words are not checked here.
base::Result<base::Bytes> SeedFromMnemonic(std::string_view phrase, std::string_view seed_passphrase);
// The key (seed mod (N-1)) + 1, read big-endian, with N the P-256 group order.
base::Result<Wallet> fromSeed(base::ByteView seed);
// Any fault of the phrase reads "wallet: invalid recovery phrase".
base::Result<Wallet> FromMnemonic(std::string_view phrase, std::string_view seed_passphrase);

struct MnemonicWallet {
  Wallet wallet;
  std::string phrase;
};
base::Result<MnemonicWallet> NewMnemonicWallet(int bits, std::string_view seed_passphrase);

}  // namespace zelk::wallet
