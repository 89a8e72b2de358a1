/*
 * Tests how the command line picks a keystore and opens it: default folders derived from HOME, the
 * order among an explicit --keystore path, a named wallet, the store's default file and the legacy
 * keystore, and when a passphrase is read. The fixture points HOME at a temporary folder and
 * unsets the passphrase variable through ScopedEnv, so no test reads or writes the real user's
 * files. Put writes keystores directly, while Resolved and Opened fold a success or an error into
 * one string, so each EXPECT_EQ checks both outcomes at once.
 */
#include "cli/signer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/passphrase.h"
#include "wallet/keystore.h"
#include "wallet/temp_dir.h"

namespace zelk::cli {
namespace {

using zelk::testing::TempDir;
using zelk::testing::WriteText;

constexpr char kKeyA[] = "1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f";
constexpr char kKeyB[] = "0000000000000000000000000000000000000000000000000000000000000002";

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // The old value is saved before anything changes, and a null value unsets the variable; the
  // fixture relies on this to keep any inherited passphrase out of every test.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Nested ScopedEnv objects undo in reverse order: at the end of the block in the last test,
  // "wrong" restores "pw" first, then "env" restores the unset state.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name passed in must outlive the object; here every name is a
  // literal or kPassphraseEnv.
  const char* name_;
  std::optional<std::string> old_;
};

class SignerTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so home_ already exists when home_env_ reads its
  // path; the .zelkmint folder lets Put write the legacy keystore without creating parents.
  SignerTest() : home_env_("HOME", home_.path().c_str()), pass_env_(kPassphraseEnv, nullptr) {
    std::filesystem::create_directories(home_.Join(".zelkmint"));
  }

  std::string Dir() const { return home_.Join("store"); }
  std::string Legacy() const { return home_.Join(".zelkmint/wallet.json"); }

  // A keystore with a recognisable stored address; encrypted ones use a low iteration count.
  void Put(const std::string& path, const char* key, const std::string& address, bool encrypted = false) {
    // A version-1 file holds the key in clear; the version-2 replacement leaves that field empty
    // and stores the result of encryptKey under passphrase "pw", dereferenced on the assumption
    // that encryption succeeds.
    wallet::keyFile file{1, address, "", key, std::nullopt};
    if (encrypted) file = wallet::keyFile{2, address, "", "", *wallet::encryptKey(key, "pw", 1000)};
    WriteText(path, wallet::encodeKeyFile(file));
  }

  std::string Resolved(const std::string& name, const std::string& keystore = "") {
    auto r = resolveKeystorePath(Dir(), name, keystore);
    return r ? *r : "error: " + r.error().message();
  }

  std::string Opened(const std::string& name, const std::string& keystore, const std::string& passphrase_file) {
    auto w = openSigner(Dir(), name, keystore, passphrase_file);
    return w ? w->PrivateKeyHex() : "error: " + w.error().message();
  }

  TempDir home_;
  ScopedEnv home_env_;
  ScopedEnv pass_env_;
};

TEST_F(SignerTest, DefaultFoldersFollowTheHomeFolder) {
  EXPECT_EQ(defaultWalletDir(), home_.path() + "/.zelkmint/wallets");
  EXPECT_EQ(legacyKeystore(), Legacy());
  // With HOME set but empty, the store falls back to the relative "wallets" and no legacy keystore
  // path exists at all.
  ScopedEnv no_home("HOME", "");
  EXPECT_EQ(defaultWalletDir(), "wallets");
  EXPECT_EQ(legacyKeystore(), "");
}

TEST_F(SignerTest, ExplicitKeystoreNeverTouchesTheStore) {
  // An explicit path is returned as given even though the file is missing, and the store folder is
  // not created, unlike the failing resolution at the start of SelectionOrder.
  EXPECT_EQ(Resolved("ghost", "/no/such/file.json"), "/no/such/file.json");
  EXPECT_FALSE(std::filesystem::exists(Dir()));
}

TEST_F(SignerTest, SelectionOrder) {
  EXPECT_EQ(Resolved(""),
            "error: no wallet selected: create one with \"zelkmint wallet new\" or pass --wallet/--keystore");
  EXPECT_TRUE(std::filesystem::is_directory(Dir()));  // the store folder is created

  // With no name and no default, the legacy keystore.
  Put(Legacy(), kKeyB, "legacy");
  EXPECT_EQ(Resolved(""), Legacy());
  EXPECT_EQ(*resolveAddress(Dir(), "", ""), "legacy");

  // A named wallet that is missing is an error even though a legacy keystore exists: a typo
  // must never select another account.
  EXPECT_EQ(Resolved("ghost"), "error: wallet \"ghost\" not found in " + Dir());
  // A name holding path separators is rejected before any lookup, so it cannot reach the legacy
  // file through "..".
  EXPECT_EQ(Resolved("../.zelkmint/wallet"),
            "error: wallet: invalid wallet name \"../.zelkmint/wallet\" (use letters, digits, dot, dash, underscore)");

  Put(Dir() + "/a.json", kKeyA, "addr-a");
  Put(Dir() + "/b.json", kKeyB, "addr-b");
  EXPECT_EQ(Resolved("b"), Dir() + "/b.json");
  // Named wallets alone do not count as a choice; without a default file the legacy keystore still
  // wins.
  EXPECT_EQ(Resolved(""), Legacy());  // wallets, but none is the default
  WriteText(Dir() + "/default", "a");
  EXPECT_EQ(Resolved(""), Dir() + "/a.json");
  EXPECT_EQ(*resolveAddress(Dir(), "", ""), "addr-a");
  EXPECT_EQ(*resolveAddress(Dir(), "b", ""), "addr-b");

  std::filesystem::remove(Legacy());
  // A default naming a wallet that no longer exists, with the legacy file gone, gives the same "no
  // wallet selected" error rather than a "not found" one.
  WriteText(Dir() + "/default", "gone");
  EXPECT_EQ(Resolved(""),
            "error: no wallet selected: create one with \"zelkmint wallet new\" or pass --wallet/--keystore");
}

TEST_F(SignerTest, PassphraseIsAskedOnlyForEncryptedKeystores) {
  std::filesystem::create_directories(Dir());
  Put(Dir() + "/plain.json", kKeyA, "p");
  Put(Dir() + "/locked.json", kKeyB, "l", true);
  WriteText(Dir() + "/broken.json", "{\"crypto\": 5}");
  WriteText(home_.Join("pw"), "pw\n");
  WriteText(home_.Join("empty"), "");
  const std::string missing = home_.Join("missing");

  // A plain keystore: the passphrase file is never read.
  EXPECT_EQ(Opened("plain", "", missing), kKeyA);
  EXPECT_EQ(Opened("locked", "", home_.Join("pw")), kKeyB);
  EXPECT_EQ(Opened("", Dir() + "/locked.json", home_.Join("pw")), kKeyB);
  // An empty passphrase file yields an empty passphrase, which the encrypted keystore refuses.
  EXPECT_EQ(Opened("locked", "", home_.Join("empty")), "error: wallet: keystore is encrypted; passphrase required");
  EXPECT_EQ(Opened("locked", "", missing),
            "error: read passphrase file: open " + missing + ": no such file or directory");
  // Only the prefix is fixed, since the rest of the message comes from the JSON parser.
  EXPECT_TRUE(Opened("broken", "", home_.Join("pw")).starts_with("error: wallet: parse keyfile: "));
  {
    ScopedEnv env(kPassphraseEnv, "pw");
    EXPECT_EQ(Opened("locked", "", ""), kKeyB);
    // The file "pw\n" unlocked the keystore, so a trailing newline is dropped there, but the
    // variable is taken as is: the trailing space makes it the wrong passphrase.
    ScopedEnv wrong(kPassphraseEnv, "pw ");
    EXPECT_EQ(Opened("locked", "", ""), "error: wallet: incorrect passphrase or corrupt keystore");
  }
}

}  // namespace
}  // namespace zelk::cli
