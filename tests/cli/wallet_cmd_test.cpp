/*
 * Runs the wallet subcommands end to end through Dispatch in a forked child whose HOME is a
 * temporary folder, whose standard input is an empty pipe and whose passphrase variable is unset,
 * then checks the exit status, both output streams and the files left in the store. PutKeystore
 * writes keystores directly for the listing and lookup tests, while NewWalletText rebuilds the
 * text printed by "new" and PhraseIn pulls the recovery phrase out of it, so the phrase can be
 * turned back into a key with FromMnemonic and compared with what was stored. The last two tests
 * exercise AlignColumns and wordsToBits directly, and run the real program to check that "wallet"
 * is reachable from the top-level command table.
 */
#include "cli/wallet_cmd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/text.h"
#include "cli/app.h"
#include "cli/capture.h"
#include "cli/passphrase.h"
#include "wallet/keystore.h"
#include "wallet/mnemonic.h"
#include "wallet/temp_dir.h"

namespace zelk::cli {
namespace {

using zelk::testing::ReadText;
using zelk::testing::TempDir;
using zelk::testing::WriteText;

// The key imported in ImportUseShowAddressRemove; kAddressA is the address that import must report
// for it.
constexpr char kKeyA[] = "1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f";
constexpr char kAddressA[] = "WZxwWfkbGheTDH7zHUY2eBGpiZJHMcZ5pB";  // worked out with python3
// An accepted twelve-word phrase; one extra "bab" in front makes it invalid, and upper case with
// surrounding whitespace still imports to kZeroPhraseAddress.
constexpr char kZeroPhrase[] = "bab bab bab bab bab bab bab bab bab bab bab baft";
constexpr char kZeroPhraseAddress[] = "WWaxzUzLZokTVXLm17kTes954sqzwAHQSk";  // python3 as well
constexpr char kUnencrypted[] = "WARNING: keystore is UNENCRYPTED. Anyone who reads this file controls these funds.\n";
constexpr char kEncrypted[] = "Keystore is encrypted. Keep your passphrase safe \u2014 it cannot be recovered.\n";

class WalletCmdTest : public ::testing::Test {
 protected:
  std::string Dir() const { return home_.Join("store"); }

  // "zelkmint wallet ARGS" through the dispatcher in a child whose home folder is a temporary
  // one and whose standard input is an empty pipe (no terminal).
  testing::Captured Wallet(const std::vector<std::string>& args, const std::function<void()>& setup = {}) {
    // Each run forks, so setenv, dup2 and _exit change only the child; the Captured result carries
    // its exit status, standard output and standard error.
    return testing::RunInChild([&] {
      ::setenv("HOME", home_.path().c_str(), 1);
      ::unsetenv(kPassphraseEnv);
      // The write end is closed at once, so any read of standard input sees end of file at once
      // and no prompt can wait; if pipe fails, the inherited input stays.
      int fds[2];
      if (::pipe(fds) == 0) {
        ::close(fds[1]);
        ::dup2(fds[0], 0);
      }
      // The optional setup runs after the environment is prepared and before dispatch, so it can
      // override either.
      if (setup) setup();
      // The table holds only "wallet", so argv[1] always routes to runWallet and the remaining
      // words become its arguments.
      static constexpr Command kTable[] = {{"wallet", runWallet}};
      std::vector<std::string> argv = {"zelkmint", "wallet"};
      argv.insert(argv.end(), args.begin(), args.end());
      int code = Dispatch(kTable, argv);
      // _exit skips stdio's own flushing, so without this the buffered output would be lost and
      // out and err would compare empty.
      std::fflush(nullptr);
      ::_exit(code);
    });
  }

  // A wallet with the given stored address: plain, or encrypted with a low iteration count.
  void PutKeystore(const std::string& name, const std::string& address, bool encrypted) {
    std::filesystem::create_directories(Dir());
    wallet::keyFile file{1, address, "", kKeyA, std::nullopt};
    if (encrypted) {
      file = wallet::keyFile{2, address, "", "", *wallet::encryptKey(kKeyA, "pw", 1000)};
    }
    // The file name minus ".json" is the wallet name that list, use, show and address see.
    WriteText(Dir() + "/" + name + ".json", wallet::encodeKeyFile(file));
  }

  TempDir home_;
};

// The note varies with encryption (kUnencrypted or kEncrypted), so it is the only part passed in
// whole.
std::string NewWalletText(const std::string& name, const std::string& address, const std::string& dir,
                          const std::string& phrase, const char* note) {
  return "new wallet created\n  name    : " + name + "\n  address : " + address + "\n  store   : " + dir +
         "\n\nRECOVERY PHRASE (write this down and keep it offline \u2014 it is shown only once):\n\n    " + phrase +
         "\n\nAnyone with this phrase can spend these funds. ZelkMint cannot recover it for you.\n" + note;
}

// The phrase printed by "new": the line indented by four spaces.
std::string PhraseIn(const std::string& out) {
  // at points at the newline before the indented line: +5 skips that newline and four spaces, and
  // the length runs to the next newline; with no such line, "" makes FromMnemonic fail and the
  // caller's ASSERT prints the output.
  size_t at = out.find("\n    ");
  if (at == std::string::npos) return "";
  return out.substr(at + 5, out.find('\n', at + 5) - at - 5);
}

TEST_F(WalletCmdTest, NewInAnEmptyStoreMakesTheDefaultWallet) {
  // Without --walletdir or --name, the wallet lands in the store under HOME with the name
  // "wallet", and being the first it also becomes the default.
  auto c = Wallet({"new", "--plaintext"});
  ASSERT_EQ(c.status, 0) << c.err;
  std::string dir = home_.path() + "/.zelkmint/wallets";
  std::string phrase = PhraseIn(c.out);
  auto from_phrase = wallet::FromMnemonic(phrase, "");
  ASSERT_TRUE(from_phrase) << c.out;
  EXPECT_EQ(base::Fields(phrase).size(), 12u);
  EXPECT_EQ(c.out, NewWalletText("wallet", from_phrase->Address(), dir, phrase, kUnencrypted));
  EXPECT_EQ(c.err, "");
  // The stored key matches the key derived from the printed phrase with an empty second argument,
  // so the phrase really restores this wallet.
  EXPECT_EQ(wallet::Load(dir + "/wallet.json", "")->PrivateKeyHex(), from_phrase->PrivateKeyHex());
  EXPECT_EQ(ReadText(dir + "/default"), "wallet");

  // The name clash is refused with status 1 before anything is written, whatever the word count.
  c = Wallet({"new", "--plaintext", "--words", "24"});
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "error: wallet \"wallet\" already exists\n");

  // Both "--words 24" and "--words=24" forms are accepted.
  c = Wallet({"new", "--plaintext", "--words=24", "--name", "big"});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(base::Fields(PhraseIn(c.out)).size(), 24u);
}

TEST_F(WalletCmdTest, NewWithAPassphraseFile) {
  WriteText(home_.Join("empty"), "");
  // An empty passphrase file leaves the wallet unencrypted, as --plaintext does, and prints the
  // same warning.
  auto c = Wallet({"new", "--walletdir", Dir(), "--name", "open", "--passphrase-file", home_.Join("empty")});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_TRUE(c.out.ends_with(kUnencrypted));
  EXPECT_FALSE(wallet::IsEncrypted(Dir() + "/open.json"));

  // The only run here that pays for real encryption.
  WriteText(home_.Join("pass"), "pw\n");
  c = Wallet({"new", "--walletdir", Dir(), "--name", "locked", "--passphrase-file", home_.Join("pass")});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_TRUE(c.out.ends_with(kEncrypted)) << c.out;
  // An encrypted keystore stores no clear private_key field, yet its address can still be read
  // without the passphrase.
  EXPECT_EQ(ReadText(Dir() + "/locked.json").find("private_key"), std::string::npos);
  EXPECT_TRUE(wallet::IsEncrypted(Dir() + "/locked.json"));
  EXPECT_EQ(*wallet::AddressFromKeystore(Dir() + "/locked.json"), wallet::FromMnemonic(PhraseIn(c.out), "")->Address());
}

TEST_F(WalletCmdTest, RefusalsLeaveTheStoreAlone) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
    // Whether the refused command had already created the store folder; when it has, the folder
    // must still be empty.
    bool store_made;
  };
  const std::string d = Dir();
  const Case cases[] = {
      {{"new", "--walletdir", d, "--words", "15", "--plaintext"}, "--words must be 12 or 24", true},
      // No file, no variable, no terminal.
      {{"new", "--walletdir", d}, std::string("no passphrase available: set --passphrase-file or ") +
                                      "ZELK_WALLET_PASSPHRASE, or pass --plaintext to store the wallet unencrypted",
       true},
      {{"new", "--walletdir", d, "--name", "-bad", "--plaintext"},
       "wallet: invalid wallet name \"-bad\" (use letters, digits, dot, dash, underscore)", true},
      {{"import", "--walletdir", d, "--key", kKeyA, "--mnemonic", kZeroPhrase}, "provide exactly one of --key or --mnemonic",
       false},
      {{"import", "--walletdir", d}, "provide exactly one of --key or --mnemonic", false},
      {{"import", "--walletdir", d, "--key", "zz", "--plaintext"},
       "wallet: decode private key: encoding/hex: invalid byte: U+007A 'z'", true},
      {{"import", "--walletdir", d, "--mnemonic", "bab bab", "--plaintext"}, "wallet: invalid recovery phrase", true},
      {{"use", "--walletdir", d}, "usage: zelkmint wallet use <name>", false},
      {{"remove", "--walletdir", d}, "usage: zelkmint wallet remove <name>", false},
      {{"use", "ghost", "--walletdir", d}, "wallet \"ghost\" not found", true},
      {{"remove", "--walletdir", d, "ghost"}, "wallet \"ghost\" not found", true},
      {{"bogus", "--walletdir", d}, "unknown wallet subcommand \"bogus\"", false},
      {{}, "usage: zelkmint wallet <new|import|list|use|address|show|remove> [flags]", false},
  };
  for (const Case& c : cases) {
    // Each case starts without the store, so its existence afterwards reflects only that one run.
    std::filesystem::remove_all(d);
    auto r = Wallet(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, "error: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::filesystem::exists(d), c.store_made) << c.err;
    if (c.store_made) {
      EXPECT_TRUE(std::filesystem::is_empty(d)) << c.err;
    }
  }
  // A flag unknown to the parser exits with 2 and the parser's message, apart from the status-1
  // refusals above.
  auto r = Wallet({"new", "--bogus-flag"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("flag provided but not defined: -bogus-flag\n")) << r.err;
}

TEST_F(WalletCmdTest, ImportUseShowAddressRemove) {
  const std::string d = Dir();
  auto c = Wallet({"import", "--walletdir", d, "--name", "k", "--key", kKeyA, "--plaintext"});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out, std::string("imported wallet \"k\"\n  address : ") + kAddressA + "\n  store   : " + d + "\n" +
                       kUnencrypted);
  // Without --name the default's name is taken, and refused.
  c = Wallet({"import", "--walletdir", d, "--key", kKeyA, "--plaintext"});
  // The first import into the empty store made "k" the default, so importing with no --name
  // collides with it.
  EXPECT_EQ(c.err, "error: wallet \"k\" already exists\n");
  c = Wallet({"import", "--walletdir", d, "--mnemonic", std::string("bab ") + kZeroPhrase, "--plaintext", "--name", "z"});
  EXPECT_EQ(c.err, "error: wallet: invalid recovery phrase\n");
  c = Wallet({"import", "--walletdir", d, "--mnemonic", "  " + base::ToUpper(kZeroPhrase) + "\t", "--plaintext",
              "--name", "z"});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_NE(c.out.find(std::string("  address : ") + kZeroPhraseAddress + "\n"), std::string::npos);

  // Flags may follow the positional name.
  c = Wallet({"use", "z", "--walletdir", d});
  EXPECT_EQ(c.out, "default wallet is now \"z\"\n");
  c = Wallet({"address", "--walletdir", d});
  EXPECT_EQ(c.out, std::string(kZeroPhraseAddress) + "\n");
  c = Wallet({"address", "--walletdir", d, "--name", "k"});
  EXPECT_EQ(c.out, std::string(kAddressA) + "\n");

  // The trailing slash in --walletdir does not appear in the printed keystore path.
  c = Wallet({"show", "--walletdir", d + "/"});
  EXPECT_EQ(c.out, std::string("name     : z\naddress  : ") + kZeroPhraseAddress +
                       "\nencrypted: false\ndefault  : true\nkeystore : " + d + "/z.json\n");
  c = Wallet({"show", "--walletdir", d, "--name", "k"});
  EXPECT_EQ(c.out, std::string("name     : k\naddress  : ") + kAddressA +
                       "\nencrypted: false\ndefault  : false\nkeystore : " + d + "/k.json\n");
  // A positional name picks the wallet as it does for use and remove; beside --name it is one
  // word too many.
  c = Wallet({"address", "k", "--walletdir", d});
  EXPECT_EQ(c.out, std::string(kAddressA) + "\n");
  // A positional name beside --name is a stray word, ending with status 2 and the flag set's
  // usage.
  c = Wallet({"address", "--walletdir", d, "--name", "z", "k"});
  EXPECT_EQ(c.status, 2);
  EXPECT_TRUE(c.err.starts_with("unexpected argument \"k\"\nUsage of wallet:\n")) << c.err;
  c = Wallet({"show", "k", "--walletdir", d});
  EXPECT_EQ(c.out, std::string("name     : k\naddress  : ") + kAddressA +
                       "\nencrypted: false\ndefault  : false\nkeystore : " + d + "/k.json\n");
  c = Wallet({"show", "y", "--walletdir", d});
  EXPECT_EQ(c.err, "error: wallet \"y\" not found in " + d + "\n");

  c = Wallet({"remove", "z", "--walletdir", d});
  EXPECT_EQ(c.out, "removed wallet \"z\" (the keystore file was deleted)\n");
  EXPECT_FALSE(std::filesystem::exists(d + "/z.json"));
  // Removing the default wallet "z" leaves "k" as the one that address picks with no name.
  c = Wallet({"address", "--walletdir", d});  // the default moved on to k
  EXPECT_EQ(c.out, std::string(kAddressA) + "\n");
}

TEST_F(WalletCmdTest, NoDefaultAndEmptyStores) {
  const std::string d = Dir();
  auto c = Wallet({"address", "--walletdir", d});
  // With an empty store, address falls back to the name "wallet" and fails to load it, while show
  // reports the same name as not found.
  EXPECT_EQ(c.err, "error: wallet: load: open " + d + "/wallet.json: no such file or directory\n");
  c = Wallet({"show", "--walletdir", d});
  EXPECT_EQ(c.err, "error: wallet \"wallet\" not found in " + d + "\n");
  c = Wallet({"list", "--walletdir", d});
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.out, "no wallets in " + d + " \u2014 create one with \"zelkmint wallet new --name <name>\"\n");

  // Wallets, but no default.
  PutKeystore("x", "AX", false);
  c = Wallet({"show", "--walletdir", d});
  // With wallets but no default, show looks up an empty name, while address reports that nothing
  // is selected.
  EXPECT_EQ(c.err, "error: wallet \"\" not found in " + d + "\n");
  c = Wallet({"address", "--walletdir", d});
  EXPECT_EQ(c.err, "error: no wallet selected and no default set\n");

  // The name is checked before it becomes part of a path.
  WriteText(home_.Join("outside.json"), "{\"address\": \"stolen\"}");
  // The name is refused before any path is built, so outside.json is never read and nothing
  // reaches standard output.
  c = Wallet({"address", "--walletdir", d, "--name", "../outside"});
  EXPECT_EQ(c.err, "error: wallet: invalid wallet name \"../outside\" (use letters, digits, dot, dash, underscore)\n");
  EXPECT_EQ(c.out, "");
  c = Wallet({"show", "--walletdir", d, "--name", "../outside"});
  EXPECT_EQ(c.err, "error: wallet \"../outside\" not found in " + d + "\n");
}

TEST_F(WalletCmdTest, ListIsATabAlignedTable) {
  // The encrypted flag and the address in the table are read from each keystore without a
  // passphrase.
  PutKeystore("alpha", "WaddressOfAlpha", true);
  PutKeystore("b", "WaddressOfB", false);
  WriteText(Dir() + "/default", "alpha");
  auto c = Wallet({"list", "--walletdir", Dir()});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out,
            "DEFAULT  NAME   ENCRYPTED  ADDRESS\n"
            "*        alpha  true       WaddressOfAlpha\n"
            "         b      false      WaddressOfB\n");

  // An unreadable keystore is still listed, as unencrypted with an empty address, and its
  // 18-character name widens the NAME column to 20.
  WriteText(Dir() + "/a-rather-long-name.json", "not json");
  c = Wallet({"list", "--walletdir", Dir()});
  EXPECT_EQ(c.out,
            "DEFAULT  NAME                ENCRYPTED  ADDRESS\n"
            "         a-rather-long-name  false      \n"
            "*        alpha               true       WaddressOfAlpha\n"
            "         b                   false      WaddressOfB\n");
}

TEST(AlignColumnsTest, WidthsCountCharacters) {
  // Widths count characters, not bytes: column 0 is max(1, 3) + 2 = 5 wide ("a" plus four spaces),
  // column 1 is 2 + 2 = 4, and the last column is never padded.
  EXPECT_EQ(AlignColumns({"a\tbb\tc", "\xc3\xa9\xc3\xa9\xc3\xa9\t\tlast"}),
            "a    bb  c\n"
            "\xc3\xa9\xc3\xa9\xc3\xa9      last\n");
  // Twelve words map to 128 bits and 24 to 256; any other count is an error.
  EXPECT_EQ(wordsToBits(12).value(), 128);
  EXPECT_EQ(wordsToBits(24).value(), 256);
  EXPECT_EQ(wordsToBits(18).error().message(), "--words must be 12 or 24");
}

TEST(WalletCommandWord, IsWiredIntoTheProgram) {
  // The real program is run here, not Dispatch, so this checks the top-level table; with no
  // subcommand, usage is printed as an error with status 1.
  auto c = testing::RunZelkmint({"wallet"});
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.err, "error: usage: zelkmint wallet <new|import|list|use|address|show|remove> [flags]\n");
  // -h is not an error: exit status 0, with the usage on standard error.
  c = testing::RunZelkmint({"wallet", "list", "-h"});
  EXPECT_EQ(c.status, 0);
  EXPECT_TRUE(c.err.starts_with("Usage of wallet:\n")) << c.err;
  EXPECT_NE(c.err.find("  -walletdir string\n    \twallet store directory (default "), std::string::npos) << c.err;
}

}  // namespace
}  // namespace zelk::cli
