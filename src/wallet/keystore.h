// Keystore files: one wallet's key on disk, plain (version 1) or encrypted under a passphrase
// with PBKDF2-HMAC-SHA-256 and AES-256-GCM (version 2). The address and public key are kept
// in clear so the address can be shown without the passphrase.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "wallet/keys.h"

namespace zelk::wallet {

inline constexpr int64_t kKeystoreIterations = 600000;

// The encrypted key: salt, nonce and ciphertext (64 encrypted bytes, then the 16-byte tag)
// as lower-case hexadecimal.
struct cryptoBlob {
  std::string kdf;
  int64_t iter = 0;
  std::string salt;
  std::string cipher;
  std::string nonce;
  std::string ciphertext;
};

// A whole keystore file. Version is written but never consulted.
struct keyFile {
  int64_t version = 0;
  std::string address;
  std::string public_key;
  std::string private_key;  // plain keystores only
  std::optional<cryptoBlob> crypto;
};

// Writes the wallet's keystore to path, replacing any file there. An empty passphrase stores
// the key in plain text; any other is used as its exact bytes to encrypt it. The file is
// written to a 0600 temporary file beside path and renamed into place, so a failed save never
// destroys the previous keystore.
base::Status Save(const Wallet& wallet, const std::string& path, std::string_view passphrase);

// Save, or with replace false a save that never touches an existing entry at path.
base::Status saveKeystore(const Wallet& wallet, const std::string& path, std::string_view passphrase,
                          bool replace);

// The wallet held by the keystore at path.
base::Result<Wallet> Load(const std::string& path, std::string_view passphrase);

// The address stored in clear in the keystore, unvalidated; needs no passphrase.
base::Result<std::string> AddressFromKeystore(const std::string& path);

// True when the file can be read and parsed and holds a "crypto" object.
bool IsEncrypted(const std::string& path);

base::Result<keyFile> readKeyFile(const std::string& path);
// A keystore's text as the record.
base::Result<keyFile> parseKeyFile(std::string_view text);

// The file's bytes: two-space indented JSON, no final newline.
std::string encodeKeyFile(const keyFile& file);

// A fresh salt and nonce each call. iterations is only lowered by tests.
base::Result<cryptoBlob> encryptKey(std::string_view private_key_hex, std::string_view passphrase,
                                    int64_t iterations = kKeystoreIterations);
base::Result<std::string> decryptKey(const cryptoBlob& blob, std::string_view passphrase);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag appended to the ciphertext; no
// additional data.
class GCM {
 public:
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;

  base::Bytes Seal(base::ByteView nonce, base::ByteView plaintext) const;
  // nullopt when the tag does not verify (or the input is shorter than the tag).
  std::optional<base::Bytes> Open(base::ByteView nonce, base::ByteView sealed) const;

 private:
  friend base::Result<GCM> newGCM(base::ByteView key);
  explicit GCM(base::ByteView key) : key_(key.begin(), key.end()) {}
  base::Bytes key_;
};

// key must be 32 bytes.
base::Result<GCM> newGCM(base::ByteView key);

// File helpers shared with the wallet store.

// "op path: reason" in the lower-case form of the system's message for err
// ("open /x: no such file or directory").
std::string PathError(std::string_view op, const std::string& path, int err);

// The whole file; errors read "open PATH: reason" or "read PATH: reason".
base::Result<std::string> ReadFileText(const std::string& path);

// Writes data to path through a 0600 temporary file in the same folder that is fsynced and
// then renamed into place. With replace false an existing entry at path is never touched
// and the write fails with EEXIST (reported as "link PATH: file exists").
base::Status WriteFileAtomic(const std::string& path, std::string_view data, bool replace);

}  // namespace zelk::wallet
