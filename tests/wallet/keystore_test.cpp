/*
 * Tests the keystore. Save writes a key to a JSON file, either plain as version 1 or sealed under
 * a passphrase as version 2 with PBKDF2-SHA256 and AES-256-GCM, with mode 0600 and through a
 * rename. Load, AddressFromKeystore and IsEncrypted read the file back. Constants sealed by
 * separate tools let decryptKey be checked against independent output, not only against
 * encryptKey. Failure tests pin both the message and which check runs first, and confirm that a
 * failed read leaves the file as it was. The fixture owns a temporary folder that holds each file
 * written.
 */
#include "wallet/keystore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <string>

#include "wallet/temp_dir.h"

namespace zelk::wallet {
namespace {

using zelk::testing::ReadText;
using zelk::testing::TempDir;
using zelk::testing::WriteText;

// Key 0x1f..1f; public key and address worked out with python3's cryptography package and a
// separate Base58 encoder.
constexpr char kKeyHex[] = "1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f";
// Public key and address belonging to kKeyHex.
constexpr char kPubHex[] = "036bf85d5fe84598b10ca6199ec09ccd7d35dcd7195fdd1dc7737a0c67006ef251";
constexpr char kAddress[] = "WZxwWfkbGheTDH7zHUY2eBGpiZJHMcZ5pB";

// The key text sealed with python3: hashlib.pbkdf2_hmac("sha256", b"correct horse", salt, 1000,
// 32) and cryptography's AESGCM, nonce 64..6f.
constexpr char kPassphrase[] = "correct horse";
// A 16-byte salt and a 12-byte nonce, as 32 and 24 hex characters.
constexpr char kSalt[] = "000102030405060708090a0b0c0d0e0f";
constexpr char kNonce[] = "6465666768696a6b6c6d6e6f";
// 160 hex characters are 80 bytes: the 64-character key text followed by the 16-byte GCM tag.
constexpr char kSealed[] =
    "8e36c257e8b61a6de0c6dd9f0f68d6d980c9b81aa6092f3cf08b6c43e0b5d367b8027e430b336b2cde8292be590280f9"
    "8bf199da429c282aa5a0e32e75ed6ff93b0be9cf932fae022a103e455d5217f3";
// The same with an empty salt.
constexpr char kSealedNoSalt[] =
    "a3a8dc7fb2d725ce0f18be027352df1655f688c55a3cdcb3dcffad051eb67cd2a756df886fc5352bc01f11929927b0e0"
    "c0faf561b0d3cc087438d2fb49f2507faba5a473592d32580a1b97045692f1cf";

// Dereferences unchecked; the key is in range.
Wallet TestWallet() { return *FromPrivateKeyHex(kKeyHex); }

// Fields in order: kdf, iteration count, salt, cipher, nonce, ciphertext.
cryptoBlob VectorBlob() {
  return cryptoBlob{"pbkdf2-sha256", 1000, kSalt, "aes-256-gcm", kNonce, kSealed};
}

// Version 2 with an empty private key and the blob as the crypto member.
std::string EncryptedFile(const cryptoBlob& blob) {
  return encodeKeyFile(keyFile{2, kAddress, kPubHex, "", blob});
}

// Keeps only the permission and special bits; a failed stat yields 0, which never equals the 0600
// the tests expect.
mode_t Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class KeystoreTest : public ::testing::Test {
 protected:
  // Always the same name, so each call replaces the file the previous call wrote.
  std::string Write(const std::string& text) {
    std::string path = dir_.Join("k.json");
    WriteText(path, text);
    return path;
  }
  // Success becomes "loaded " plus the key hex, so one string comparison checks either outcome.
  std::string LoadError(const std::string& path, const std::string& passphrase) {
    auto w = Load(path, passphrase);
    return w ? "loaded " + w->PrivateKeyHex() : w.error().message();
  }
  TempDir dir_;
};

TEST_F(KeystoreTest, PlainSaveHasExactLayoutAndMode0600) {
  std::string path = dir_.Join("w.json");
  ASSERT_TRUE(Save(TestWallet(), path, ""));
  // Exact bytes: two-space indent, members in this order, no newline after the closing brace.
  EXPECT_EQ(ReadText(path), std::string("{\n"
                                        "  \"version\": 1,\n"
                                        "  \"address\": \"") + kAddress + "\",\n"
                                        "  \"public_key\": \"" + kPubHex + "\",\n"
                                        "  \"private_key\": \"" + kKeyHex + "\"\n"
                                        "}");
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_FALSE(IsEncrypted(path));
  EXPECT_EQ(LoadError(path, ""), std::string("loaded ") + kKeyHex);
  // A passphrase given for a plain file is not needed and does no harm.
  EXPECT_EQ(LoadError(path, "anything"), std::string("loaded ") + kKeyHex);
  EXPECT_EQ(*AddressFromKeystore(path), kAddress);
}

TEST_F(KeystoreTest, EncryptedLayoutNestsCryptoOneLevelDeeper) {
  EXPECT_EQ(EncryptedFile(VectorBlob()),
            std::string("{\n"
                        "  \"version\": 2,\n"
                        "  \"address\": \"") + kAddress + "\",\n"
                        "  \"public_key\": \"" + kPubHex + "\",\n"
                        "  \"crypto\": {\n"
                        "    \"kdf\": \"pbkdf2-sha256\",\n"
                        "    \"iter\": 1000,\n"
                        "    \"salt\": \"" + kSalt + "\",\n"
                        "    \"cipher\": \"aes-256-gcm\",\n"
                        "    \"nonce\": \"" + kNonce + "\",\n"
                        "    \"ciphertext\": \"" + kSealed + "\"\n"
                        "  }\n"
                        "}");
}

TEST_F(KeystoreTest, OpensIndependentlySealedKeys) {
  std::string path = Write(EncryptedFile(VectorBlob()));
  EXPECT_TRUE(IsEncrypted(path));
  EXPECT_EQ(LoadError(path, kPassphrase), std::string("loaded ") + kKeyHex);
  // A trailing space makes a different passphrase, and it gets the same message that a damaged
  // ciphertext gets.
  EXPECT_EQ(LoadError(path, "correct horse "), "wallet: incorrect passphrase or corrupt keystore");

  cryptoBlob no_salt = VectorBlob();
  no_salt.salt = "";
  no_salt.ciphertext = kSealedNoSalt;
  // An empty salt is accepted and still derives the key that sealed kSealedNoSalt.
  EXPECT_EQ(LoadError(Write(EncryptedFile(no_salt)), kPassphrase), std::string("loaded ") + kKeyHex);

  // Upper-case hexadecimal reads the same.
  cryptoBlob upper = VectorBlob();
  upper.nonce = "6465666768696A6B6C6D6E6F";
  EXPECT_EQ(LoadError(Write(EncryptedFile(upper)), kPassphrase), std::string("loaded ") + kKeyHex);
}

TEST_F(KeystoreTest, EncryptKeyRoundTripsWithFreshSaltAndNonce) {
  // 1000 iterations keep the derivation fast.
  auto a = encryptKey(kKeyHex, "pw", 1000);
  auto b = encryptKey(kKeyHex, "pw", 1000);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->kdf, "pbkdf2-sha256");
  EXPECT_EQ(a->cipher, "aes-256-gcm");
  EXPECT_EQ(a->salt.size(), 32u);
  EXPECT_EQ(a->nonce.size(), 24u);
  // 32 and 24 hex characters are the 16-byte salt and the 12-byte nonce; 160 is 64 bytes of key
  // text plus a 16-byte tag.
  EXPECT_EQ(a->ciphertext.size(), 160u);
  // Salt and nonce are drawn fresh on each call, so two seals of the same key and passphrase
  // differ throughout.
  EXPECT_NE(a->salt, b->salt);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->ciphertext, b->ciphertext);
  EXPECT_EQ(*decryptKey(*a, "pw"), kKeyHex);
  EXPECT_EQ(*decryptKey(*b, "pw"), kKeyHex);
}

// The only tests that pay for the full 600000 iterations.
TEST_F(KeystoreTest, EncryptedSaveWithRealIterationCount) {
  std::string path = dir_.Join("enc.json");
  // A non-empty passphrase selects the sealed format with the default count of 600000.
  ASSERT_TRUE(Save(TestWallet(), path, "s3cret"));
  std::string first = ReadText(path);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_TRUE(IsEncrypted(path));
  // Neither the member name nor the key hex may appear anywhere in the sealed file.
  EXPECT_EQ(first.find("private_key"), std::string::npos);
  EXPECT_EQ(first.find(kKeyHex), std::string::npos);
  EXPECT_NE(first.find("\"version\": 2,"), std::string::npos);
  EXPECT_NE(first.find("\"iter\": 600000,"), std::string::npos);
  EXPECT_EQ(*AddressFromKeystore(path), kAddress);

  // Refused before any key derivation.
  EXPECT_EQ(LoadError(path, ""), "wallet: keystore is encrypted; passphrase required");

  // A zero count means the default one.
  size_t at = first.find("600000");
  ASSERT_NE(at, std::string::npos);
  std::string zero_iter = first;
  // Replaces the six digits of 600000 with "0", which keeps the JSON valid.
  zero_iter.replace(at, 6, "0");
  WriteText(path, zero_iter);
  // Loads because a count of 0 is taken as the default 600000, the count the file was sealed with.
  EXPECT_EQ(LoadError(path, "s3cret"), std::string("loaded ") + kKeyHex);
}

// Checks run in this order: the kdf and cipher names, then the format of salt, nonce and
// ciphertext, and only then the authenticated decryption, which gives one message for every
// mismatch.
TEST_F(KeystoreTest, DecryptFailuresInOrder) {
  struct Case {
    const char* what;
    // Captureless lambdas convert to this plain function pointer.
    void (*edit)(cryptoBlob&);
    const char* want;
  };
  const Case cases[] = {
      {"kdf in capitals", [](cryptoBlob& b) { b.kdf = "PBKDF2-SHA256"; }, "wallet: unsupported keystore cipher/kdf"},
      {"other cipher", [](cryptoBlob& b) { b.cipher = "aes-128-gcm"; }, "wallet: unsupported keystore cipher/kdf"},
      {"missing kdf", [](cryptoBlob& b) { b.kdf = ""; }, "wallet: unsupported keystore cipher/kdf"},
      {"cipher checked before salt",
       [](cryptoBlob& b) {
         b.cipher = "x";
         // Both are wrong; the cipher error wins because the names are checked before the salt is
         // decoded.
         b.salt = "zz";
       },
       "wallet: unsupported keystore cipher/kdf"},
      {"salt not hex", [](cryptoBlob& b) { b.salt = "zz"; }, "wallet: malformed salt"},
      {"salt odd length", [](cryptoBlob& b) { b.salt = "abc"; }, "wallet: malformed salt"},
      {"nonce 22 chars", [](cryptoBlob& b) { b.nonce = b.nonce.substr(0, 22); }, "wallet: malformed nonce"},
      {"nonce 26 chars", [](cryptoBlob& b) { b.nonce += "00"; }, "wallet: malformed nonce"},
      {"nonce 23 chars", [](cryptoBlob& b) { b.nonce = b.nonce.substr(0, 23); }, "wallet: malformed nonce"},
      {"ciphertext not hex", [](cryptoBlob& b) { b.ciphertext = "xyz"; }, "wallet: malformed ciphertext"},
      {"ciphertext shorter than tag", [](cryptoBlob& b) { b.ciphertext = "00"; },
       "wallet: incorrect passphrase or corrupt keystore"},
      {"ciphertext empty", [](cryptoBlob& b) { b.ciphertext = ""; },
       "wallet: incorrect passphrase or corrupt keystore"},
      {"ciphertext altered", [](cryptoBlob& b) { b.ciphertext[5] = b.ciphertext[5] == '0' ? '1' : '0'; },
       "wallet: incorrect passphrase or corrupt keystore"},
      {"salt altered", [](cryptoBlob& b) { b.salt[0] = '1'; }, "wallet: incorrect passphrase or corrupt keystore"},
      {"nonce altered", [](cryptoBlob& b) { b.nonce[0] = '7'; }, "wallet: incorrect passphrase or corrupt keystore"},
      {"other positive count", [](cryptoBlob& b) { b.iter = 1001; },
       "wallet: incorrect passphrase or corrupt keystore"},
      // Counts the derivation cannot take are damage, not a reason to run for hours.
      {"count above int", [](cryptoBlob& b) { b.iter = int64_t{INT_MAX} + 1; },
       "wallet: incorrect passphrase or corrupt keystore"},
      {"largest count", [](cryptoBlob& b) { b.iter = INT64_MAX; },
       "wallet: incorrect passphrase or corrupt keystore"},
  };
  // Each case edits a fresh copy of the vector blob, so edits never pile up.
  for (const Case& c : cases) {
    cryptoBlob blob = VectorBlob();
    c.edit(blob);
    auto got = decryptKey(blob, kPassphrase);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().message(), c.want) << c.what;
    // Through Load, the same message, unchanged.
    EXPECT_EQ(LoadError(Write(EncryptedFile(blob)), kPassphrase), c.want) << c.what;
  }
}

TEST_F(KeystoreTest, ReadAndParseFailures) {
  std::string missing = dir_.Join("none.json");
  // The message names the step, open, followed by the path.
  EXPECT_EQ(LoadError(missing, ""), "wallet: load: open " + missing + ": no such file or directory");
  EXPECT_EQ(AddressFromKeystore(missing).error().message(),
            "wallet: load: open " + missing + ": no such file or directory");
  // A missing file counts as not encrypted rather than as an error.
  EXPECT_FALSE(IsEncrypted(missing));
  // A folder opens but fails at read, and the message says so.
  EXPECT_EQ(LoadError(dir_.path(), ""), "wallet: load: read " + dir_.path() + ": is a directory");

  std::string valid = encodeKeyFile(keyFile{1, kAddress, kPubHex, kKeyHex, std::nullopt});
  // Each text fails in parsing: empty input, not JSON, truncated, two values, not an object, wrong
  // member types, and counts beyond the double or int64 range.
  const std::string bad_files[] = {
      "",
      "not json",
      valid.substr(0, valid.size() / 2),  // truncated
      valid + "{}",                       // a second value
      "[1,2]",
      "{\"version\": \"1\"}",
      "{\"version\": 1.5}",
      "{\"address\": 5}",
      "{\"crypto\": \"x\"}",
      "{\"crypto\": {\"iter\": \"600000\"}}",
      "{\"crypto\": {\"iter\": 1e400}}",
      "{\"crypto\": {\"iter\": 99999999999999999999}}",
  };
  // Each text goes through all three readers, which give the same parse prefix, and the file must
  // stay unchanged on disk.
  for (const std::string& text : bad_files) {
    std::string path = Write(text);
    std::string got = LoadError(path, "pw");
    EXPECT_TRUE(got.starts_with("wallet: parse keyfile: ")) << text << " -> " << got;
    EXPECT_TRUE(AddressFromKeystore(path).error().message().starts_with("wallet: parse keyfile: ")) << text;
    EXPECT_FALSE(IsEncrypted(path)) << text;
    EXPECT_EQ(ReadText(path), text) << "a failed read must not change the file";
  }
  // Invalid UTF-8 is read as U+FFFD, not refused: the file parses and fails later.
  EXPECT_EQ(LoadError(Write("{\"ADDRESS\": \"\xff\"}"), "pw"), "wallet: keystore has no private key");
  // The 'n' opens a null literal, so 'o' is the first character that cannot continue it.
  EXPECT_EQ(LoadError(Write("not json"), ""),
            "wallet: parse keyfile: invalid character 'o' in literal null (expecting 'u')");
  EXPECT_EQ(LoadError(Write("{\"version\": 1"), ""),
            "wallet: parse keyfile: unexpected end of JSON input");
  // A quoted version is refused even though it holds a number.
  EXPECT_EQ(LoadError(Write("{\"version\": \"1\"}"), ""),
            "wallet: parse keyfile: json: cannot unmarshal string into field version of type int64");
  // A device that never ends is refused after the size bound, not read into memory.
  EXPECT_TRUE(LoadError("/dev/zero", "").starts_with("wallet: load: read /dev/zero: "));
}

// Members are found by name in any order and unknown ones are skipped. Neither the version nor the
// address is checked against the key, and a crypto object, but not null, makes a file count as
// sealed whatever else it holds.
TEST_F(KeystoreTest, MembersAreReadByNameOnly) {
  struct Case {
    std::string text;
    std::string load;     // LoadError with passphrase "pw"
    std::string address;  // AddressFromKeystore, or its error
    bool encrypted;
  };
  const std::string key = std::string("\"private_key\": \"") + kKeyHex + "\"";
  // Differs from kKeyHex only in the last byte; the stored address is not checked against it.
  const std::string other_key = "1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f20";
  const Case cases[] = {
      {"{\"version\": 7, " + key + ", \"address\": \"A\"}", std::string("loaded ") + kKeyHex, "A", false},
      {"{" + key + ", \"crypto\": null, \"extra\": [1]}", std::string("loaded ") + kKeyHex,
       "wallet: keystore has no address", false},
      {"{\"version\": 1, \"address\": \"hand-edited\", \"private_key\": \"" + other_key + "\"}",
       "loaded " + other_key, "hand-edited", false},
      {"{\"version\": 1, \"address\": \"A\"}", "wallet: keystore has no private key", "A", false},
      {"{\"private_key\": \"\", \"address\": \"A\"}", "wallet: keystore has no private key", "A", false},
      {"null", "wallet: keystore has no private key", "wallet: keystore has no address", false},
      {"{\"private_key\": \"zz\"}", "wallet: decode private key: encoding/hex: invalid byte: U+007A 'z'",
       "wallet: keystore has no address", false},
      // A plain file with a crypto object is an encrypted one; its private_key is ignored.
      {"{" + key + ", \"crypto\": {}}", "wallet: unsupported keystore cipher/kdf",
       "wallet: keystore has no address", true},
  };
  for (const Case& c : cases) {
    std::string path = Write(c.text);
    EXPECT_EQ(LoadError(path, "pw"), c.load) << c.text;
    auto address = AddressFromKeystore(path);
    // Folds the address or its error into one string, as LoadError does.
    EXPECT_EQ(address ? *address : address.error().message(), c.address) << c.text;
    EXPECT_EQ(IsEncrypted(path), c.encrypted) << c.text;
  }
}

TEST_F(KeystoreTest, DecryptedTextMustBeAValidKey) {
  // A correctly sealed text that is not a key fails with the key parser's error.
  auto blob = encryptKey("00", "pw", 1000);
  ASSERT_TRUE(blob);
  EXPECT_EQ(LoadError(Write(EncryptedFile(*blob)), "pw"), "wallet: private key out of range");
}

TEST_F(KeystoreTest, SaveReplacesThroughARenameAndNeverLeavesHalfFiles) {
  std::string path = dir_.Join("w.json");
  WriteText(path, "old contents");
  ::chmod(path.c_str(), 0644);
  // The old file had mode 0644 and after Save it has 0600, so a new file took its place instead of
  // the old one being rewritten.
  ASSERT_TRUE(Save(TestWallet(), path, ""));
  EXPECT_EQ(LoadError(path, ""), std::string("loaded ") + kKeyHex);
  EXPECT_EQ(Mode(path), 0600u);  // a new file: the key never sits in a readable one

  // A refused exclusive write leaves the existing file as it was.
  auto refused = WriteFileAtomic(path, "other", false);
  // false asks for an exclusive write, which fails because the path already exists.
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().ends_with(path + ": file exists")) << refused.error().message();
  EXPECT_EQ(LoadError(path, ""), std::string("loaded ") + kKeyHex);

  // A folder that is missing: an error, and nothing is created.
  std::string nowhere = dir_.Join("missing/w.json");
  auto failed = Save(TestWallet(), nowhere, "");
  ASSERT_FALSE(failed);
  // The message names the final path.
  EXPECT_EQ(failed.error().message(), "wallet: save: open " + nowhere + ": no such file or directory");

  // No temporary files are left behind.
  int entries = 0;
  // Only w.json may remain: no temporary file from the successful Save or from the refused write.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "w.json");
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(KeystoreTest, GcmNeedsA32ByteKey) {
  // 16 bytes are refused; only the 32-byte key is accepted here.
  EXPECT_FALSE(newGCM(base::Bytes(16)));
  EXPECT_TRUE(newGCM(base::Bytes(32)));
}

}  // namespace
}  // namespace zelk::wallet
