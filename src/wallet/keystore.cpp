/*
 * Keeps one wallet's private key in a JSON file. saveKeystore fills a keyFile with the clear
 * address and public key, plus either the plain hex key or a cryptoBlob from encryptKey.
 * encryptKey derives an AES-256 key from the passphrase with PBKDF2-HMAC-SHA-256 over a random
 * salt and seals the hex text with GCM under a random nonce. encodeKeyFile turns the record into
 * JSON and WriteFileAtomic puts it on disk through a temporary file. Load runs the other way
 * through readKeyFile, parseKeyFile, decryptKey and FromPrivateKeyHex. Several steps wipe key text
 * with OPENSSL_cleanse once done with it.
 */
#include "wallet/keystore.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/hex.h"
#include "base/file_read.h"
#include "base/json_in.h"
#include "base/json_writer.h"

namespace zelk::wallet {
namespace {

using base::Bytes;
using base::ByteView;
using base::Fail;

constexpr size_t kSaltSize = 16;
constexpr size_t kKeySize = 32;
// Written into every blob by encryptKey; decryptKey refuses a blob naming any other kdf or cipher.
constexpr std::string_view kKdf = "pbkdf2-sha256";
constexpr std::string_view kCipher = "aes-256-gcm";

// Wipes a derived key when it goes out of scope.
struct SecretBytes {
  explicit SecretBytes(size_t n) : bytes(n) {}
  ~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  Bytes bytes;
};

base::Status RandomBytes(Bytes& out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Fail("crypto: secure random source failed");
  }
  return {};
}

// Derives key.size() bytes from the passphrase bytes as given. OpenSSL takes int lengths, so
// longer inputs are refused before the casts below.
base::Status DeriveKey(std::string_view passphrase, ByteView salt, int iterations, Bytes& key) {
  static const unsigned char kNoSalt = 0;
  if (passphrase.size() > INT_MAX || salt.size() > INT_MAX) return Fail("crypto: pbkdf2 input too long");
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()),
                        salt.empty() ? &kNoSalt : salt.data(), static_cast<int>(salt.size()),
                        iterations, EVP_sha256(), static_cast<int>(key.size()), key.data()) != 1) {
    return Fail("crypto: pbkdf2 key derivation failed");
  }
  return {};
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

}  // namespace

base::Result<std::string> ReadFileText(const std::string& path) {
  return base::ReadFileCapped(path, base::kMaxSecretFileBytes);
}

namespace {

// f is a position in the member-name list passed here. Positions 0 to 4 go through texts and
// kNames to the matching string field, so both arrays must keep that list's order; 5 reads iter.
base::Status ReadCrypto(base::JsonIn& in, cryptoBlob& blob) {
  return base::ReadJsonObject(
      in, "crypto", "object", {"kdf", "salt", "cipher", "nonce", "ciphertext", "iter"},
      [&](int f) -> base::Status {
        std::string* texts[] = {&blob.kdf, &blob.salt, &blob.cipher, &blob.nonce, &blob.ciphertext};
        static constexpr std::string_view kNames[] = {"kdf", "salt", "cipher", "nonce", "ciphertext"};
        if (f < 5) return base::ReadJsonString(in, kNames[f], *texts[f]);
        return base::ReadJsonInt64(in, "iter", blob.iter);
      });
}

}  // namespace

base::Result<keyFile> parseKeyFile(std::string_view text) {
  return base::DecodeJson(text, [](base::JsonIn& in) -> base::Result<keyFile> {
    keyFile file;
    base::Status st = base::ReadJsonObject(
        in, "", "wallet.keyFile", {"version", "address", "public_key", "private_key", "crypto"},
        [&](int f) -> base::Status {
          // The cases follow the member-name list: version, address, public_key and private_key,
          // with crypto at position 4 handled under default.
          switch (f) {
            case 0: return base::ReadJsonInt64(in, "version", file.version);
            case 1: return base::ReadJsonString(in, "address", file.address);
            case 2: return base::ReadJsonString(in, "public_key", file.public_key);
            case 3: return base::ReadJsonString(in, "private_key", file.private_key);
            default:
              // null counts as absent, as if the member were not there.
              if (in.ReadNull()) {
                // A null crypto clears any blob already held, leaving a plain record for Load.
                file.crypto.reset();
                return {};
              }
              if (!file.crypto) file.crypto.emplace();
              return ReadCrypto(in, *file.crypto);
          }
        });
    if (!st) return Fail(st.error());
    return file;
  });
}

std::string PathError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  // Lowers the first letter unless the second is a capital too, so "No such file or directory"
  // becomes "no such file or directory", while a message opening with an acronym keeps its case.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      (reason.size() < 2 || !(reason[1] >= 'A' && reason[1] <= 'Z'))) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += reason;
  return msg;
}

base::Status WriteFileAtomic(const std::string& path, std::string_view data, bool replace) {
  size_t slash = path.rfind('/');
  // The temporary file goes in the target's own folder so the final rename stays on one file
  // system: "keys/a.json" gives "keys", "a.json" gives "." and "/a.json" gives "/".
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string tmp = dir + "/.keystore-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // 0600, O_EXCL
  if (fd < 0) return Fail(PathError("open", path, errno));
  // Every failure after the temporary file exists closes it if it is still open and deletes it, so
  // no temporary is left beside path.
  auto fail = [&](std::string_view op, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(PathError(op, path, err));
  };
  // write may store fewer bytes than asked or be interrupted; the loop resumes at done until all
  // of data is written.
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  // Flushes the data before the rename below, so the name path only comes to point at a fully
  // written file.
  if (::fsync(fd) != 0) return fail("sync", errno);
  int closed = ::close(fd);
  // Marks the descriptor closed so fail does not close it a second time.
  fd = -1;
  if (closed != 0) return fail("close", errno);
  if (replace) {
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  } else if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return fail("rename", errno);
    // File systems without RENAME_NOREPLACE: link refuses an existing name just the same.
    if (::link(tmp.c_str(), path.c_str()) != 0) return fail("link", errno);
    ::unlink(tmp.c_str());
  }
  // Syncs the folder so the new entry is on disk too; if the folder cannot be opened, the write is
  // still reported done.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// GCM adds no padding, so out is the ciphertext, as long as plaintext, followed by the 16-byte
// tag: a 64-character hex key seals to 80 bytes. On any OpenSSL failure Seal returns an empty
// result, which encryptKey reads as failure; a real seal is at least 16 bytes.
base::Bytes GCM::Seal(ByteView nonce, ByteView plaintext) const {
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  Bytes out(plaintext.size() + kTagSize);
  int len = 0;
  int tail = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + plaintext.size()) != 1) {
    return {};
  }
  return out;
}

// The last kTagSize bytes of sealed are the tag and the rest is ciphertext. The tag is set before
// DecryptFinal, which checks it; on any failure the partly decrypted plaintext is wiped before
// nullopt is returned.
std::optional<base::Bytes> GCM::Open(ByteView nonce, ByteView sealed) const {
  if (sealed.size() < kTagSize) return std::nullopt;
  size_t n = sealed.size() - kTagSize;
  Bytes tag(sealed.begin() + static_cast<std::ptrdiff_t>(n), sealed.end());
  Bytes out(n);
  int len = 0;
  int tail = 0;
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

base::Result<GCM> newGCM(ByteView key) {
  if (key.size() != kKeySize) return Fail("crypto: AES-256 key must be 32 bytes");
  return GCM(key);
}

base::Result<cryptoBlob> encryptKey(std::string_view private_key_hex, std::string_view passphrase,
                                    int64_t iterations) {
  // The text sealed is the key's hex, not the raw scalar. The count must fit DeriveKey's int, and
  // the derived key in SecretBytes is wiped when the function returns.
  if (iterations <= 0 || iterations > INT_MAX) return Fail("crypto: bad pbkdf2 iteration count");
  Bytes salt(kSaltSize);
  if (auto st = RandomBytes(salt); !st) return Fail(st.error());
  SecretBytes key(kKeySize);
  if (auto st = DeriveKey(passphrase, salt, static_cast<int>(iterations), key.bytes); !st) {
    return Fail(st.error());
  }
  auto gcm = newGCM(key.bytes);
  if (!gcm) return Fail(gcm.error());
  Bytes nonce(GCM::kNonceSize);
  if (auto st = RandomBytes(nonce); !st) return Fail(st.error());
  Bytes sealed = gcm->Seal(nonce, base::AsBytes(private_key_hex));
  if (sealed.empty()) return Fail("crypto: aes-gcm encryption failed");
  return cryptoBlob{std::string(kKdf),      iterations, base::HexEncode(salt), std::string(kCipher),
                    base::HexEncode(nonce), base::HexEncode(sealed)};
}

base::Result<std::string> decryptKey(const cryptoBlob& blob, std::string_view passphrase) {
  if (blob.kdf != kKdf || blob.cipher != kCipher) return Fail("wallet: unsupported keystore cipher/kdf");
  auto salt = base::HexDecode(blob.salt);
  if (!salt) return Fail("wallet: malformed salt");
  auto nonce = base::HexDecode(blob.nonce);
  if (!nonce || nonce->size() != GCM::kNonceSize) return Fail("wallet: malformed nonce");
  auto sealed = base::HexDecode(blob.ciphertext);
  if (!sealed) return Fail("wallet: malformed ciphertext");
  // A blob with no iter keeps the struct's 0 and, like any non-positive count, uses
  // kKeystoreIterations.
  int64_t iterations = blob.iter > 0 ? blob.iter : kKeystoreIterations;
  // The derivation counts in an int; a larger count can only come from a damaged file.
  if (iterations > INT_MAX) return Fail("wallet: incorrect passphrase or corrupt keystore");
  SecretBytes key(kKeySize);
  if (auto st = DeriveKey(passphrase, *salt, static_cast<int>(iterations), key.bytes); !st) {
    return Fail(st.error());
  }
  auto gcm = newGCM(key.bytes);
  if (!gcm) return Fail(gcm.error());
  auto opened = gcm->Open(*nonce, *sealed);
  // A wrong passphrase and damaged data both fail the tag, so both give this one message.
  if (!opened) return Fail("wallet: incorrect passphrase or corrupt keystore");
  std::string text(base::AsText(*opened));
  // The decrypted bytes are copied into text and then wiped; text itself is the caller's to wipe,
  // as Load does.
  OPENSSL_cleanse(opened->data(), opened->size());
  return text;
}

// Members go out in a fixed order. private_key is left out when empty and crypto when absent, so
// an encrypted save from saveKeystore writes no private_key member.
std::string encodeKeyFile(const keyFile& file) {
  base::JsonWriter w(base::JsonStyle::kReply, 2);
  w.BeginObject();
  w.Key("version").Int(file.version);
  w.Key("address").String(file.address);
  w.Key("public_key").String(file.public_key);
  if (!file.private_key.empty()) w.Key("private_key").String(file.private_key);
  if (file.crypto) {
    const cryptoBlob& c = *file.crypto;
    w.Key("crypto").BeginObject();
    w.Key("kdf").String(c.kdf);
    w.Key("iter").Int(c.iter);
    w.Key("salt").String(c.salt);
    w.Key("cipher").String(c.cipher);
    w.Key("nonce").String(c.nonce);
    w.Key("ciphertext").String(c.ciphertext);
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

base::Status Save(const Wallet& wallet, const std::string& path, std::string_view passphrase) {
  return saveKeystore(wallet, path, passphrase, true);
}

base::Status saveKeystore(const Wallet& wallet, const std::string& path, std::string_view passphrase,
                          bool replace) {
  keyFile file;
  file.address = wallet.Address();
  file.public_key = wallet.PublicKeyHex();
  if (passphrase.empty()) {
    file.version = 1;
    file.private_key = wallet.PrivateKeyHex();
  } else {
    file.version = 2;
    std::string key_hex = wallet.PrivateKeyHex();
    auto blob = encryptKey(key_hex, passphrase);
    // The hex copy is wiped before the result is checked, so a failed encryption leaves no copy
    // behind.
    OPENSSL_cleanse(key_hex.data(), key_hex.size());
    if (!blob) return Fail(blob.error());
    file.crypto = std::move(*blob);
  }
  std::string data = encodeKeyFile(file);
  auto written = WriteFileAtomic(path, data, replace);
  // Both wipes run whether or not the write succeeded; with no passphrase, data holds the plain
  // key.
  OPENSSL_cleanse(data.data(), data.size());
  OPENSSL_cleanse(file.private_key.data(), file.private_key.size());
  if (!written) return base::Wrap("wallet: save", written.error());
  return {};
}

// The raw text of a plain keystore holds the key, so it is wiped once parsed, whether or not
// parsing worked.
base::Result<keyFile> readKeyFile(const std::string& path) {
  auto text = ReadFileText(path);
  if (!text) return base::Wrap("wallet: load", text.error());
  auto file = parseKeyFile(*text);
  OPENSSL_cleanse(text->data(), text->size());
  if (!file) return base::Wrap("wallet: parse keyfile", file.error());
  return file;
}

base::Result<Wallet> Load(const std::string& path, std::string_view passphrase) {
  auto file = readKeyFile(path);
  if (!file) return Fail(file.error());
  // A crypto object takes precedence: a file holding both crypto and private_key is decrypted, and
  // its private_key is ignored. A passphrase given for a plain file goes unused.
  if (file->crypto) {
    if (passphrase.empty()) return Fail("wallet: keystore is encrypted; passphrase required");
    auto key_hex = decryptKey(*file->crypto, passphrase);
    if (!key_hex) return Fail(key_hex.error());
    auto wallet = FromPrivateKeyHex(*key_hex);
    OPENSSL_cleanse(key_hex->data(), key_hex->size());
    return wallet;
  }
  if (file->private_key.empty()) return Fail("wallet: keystore has no private key");
  auto wallet = FromPrivateKeyHex(file->private_key);
  OPENSSL_cleanse(file->private_key.data(), file->private_key.size());
  return wallet;
}

base::Result<std::string> AddressFromKeystore(const std::string& path) {
  auto file = readKeyFile(path);
  if (!file) return Fail(file.error());
  if (file->address.empty()) return Fail("wallet: keystore has no address");
  return file->address;
}

bool IsEncrypted(const std::string& path) {
  auto file = readKeyFile(path);
  // A file that cannot be read or parsed counts as not encrypted.
  return file && file->crypto.has_value();
}

}  // namespace zelk::wallet
