// P-256 key pairs, their text forms, addresses and low-S signatures.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace zelk::wallet {

// First byte of every address, for accounts and contracts alike.
inline constexpr uint8_t kAddressVersion = 0x49;

// One P-256 private key with its public point. Immutable once made; copies share the key
// and may be used from several threads at once.
class Wallet {
 public:
  // Copy only: a moved-from wallet would hold no key.
  Wallet(const Wallet&) = default;
  Wallet& operator=(const Wallet&) = default;

  // The scalar as 64 lower-case hexadecimal characters (32 bytes, zero-padded).
  std::string PrivateKeyHex() const;
  // The 33-byte compressed point: 0x02 or 0x03 for even or odd y, then x.
  base::Bytes PublicKey() const;
  std::string PublicKeyHex() const;
  std::string Address() const;
  // ECDSA over the digest exactly as given (no hashing), with a fresh random nonce: r then s,
  // 32 bytes each, big-endian, s in the lower half of the group order.
  base::Result<base::Bytes> Sign(base::ByteView digest) const;

 private:
  struct Key;
  explicit Wallet(std::shared_ptr<const Key> key) : key_(std::move(key)) {}
  friend base::Result<Wallet> FromPrivateKeyHex(std::string_view hex);

  std::shared_ptr<const Key> key_;
};

// Hexadecimal of any length and either case, read as a big-endian scalar in [1, N-1].
// Errors: "wallet: decode private key: <hex error>", "wallet: private key out of range".
base::Result<Wallet> FromPrivateKeyHex(std::string_view hex);

// First 20 bytes of the double SHA-256 of the bytes given; they are not checked to be a key.
std::array<uint8_t, 20> PubKeyHash(base::ByteView pubkey);

// Base58 of version byte, PubKeyHash and checksum: 34 characters.
std::string AddressFromPubKey(base::ByteView pubkey);

// True only for 34 characters of Base58 spelling 25 bytes with the address version and a
// matching checksum.
bool ValidateAddress(std::string_view text);

// True only for a 64-byte low-S signature (r, s) with 0 < r, s < N that verifies over the
// digest with a 33-byte compressed P-256 key.
bool Verify(base::ByteView pubkey, base::ByteView digest, base::ByteView signature);

// First 4 bytes of the double SHA-256: the address checksum.
std::array<uint8_t, 4> checksum(base::ByteView data);

}  // namespace zelk::wallet
