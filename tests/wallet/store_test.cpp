/*
 * Exercises the on-disk wallet store: name and path rules, folder creation and modes, the
 * "default" marker file that names one wallet, listing without a passphrase, refusals that must
 * leave the folder unchanged, and create and import round trips. The StoreTest fixture opens a
 * store in a "wallets" folder inside a fresh TempDir, so each test starts empty and its files are
 * removed afterwards. Snapshot is the check that a failed call wrote nothing, and Names renders
 * List() in its own order with "*" marking the default.
 */
#include "wallet/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/text.h"
#include "wallet/keystore.h"
#include "wallet/mnemonic.h"
#include "wallet/temp_dir.h"

namespace zelk::wallet {
namespace {

using zelk::testing::ReadText;
using zelk::testing::TempDir;
using zelk::testing::WriteText;

constexpr char kKeyA[] = "1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f";
constexpr char kAddressA[] = "WZxwWfkbGheTDH7zHUY2eBGpiZJHMcZ5pB";  // independent vector
// A second, distinct key, used so that two stored wallets or their listed addresses can be told
// apart.
constexpr char kKeyB[] = "0000000000000000000000000000000000000000000000000000000000000002";

// Permission bits only: the 07777 mask drops the file-type bits so results compare with 0700 or
// 0600, and a failed stat reads as 0.
mode_t Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Collapses a status or result to "ok" or its error text, so expectations are plain strings.
std::string Message(const base::Status& st) { return st ? "ok" : st.error().message(); }
template <class T>
std::string Message(const base::Result<T>& r) {
  return r ? "ok" : r.error().message();
}

// Every file name and content in the folder, to show that a failed call changed nothing.
std::vector<std::pair<std::string, std::string>> Snapshot(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    files.emplace_back(e.path().filename(), e.is_regular_file() ? ReadText(e.path()) : "<dir>");
  }
  // Sorting removes any dependence on directory iteration order; subfolders are recorded as
  // "<dir>", so they count without being read.
  std::sort(files.begin(), files.end());
  return files;
}

class StoreTest : public ::testing::Test {
 protected:
  // dir_ is declared before store_, so the temp folder exists by the time OpenStore runs; swapping
  // the members would read dir_ before it is built. The dereference assumes OpenStore succeeds.
  StoreTest() : store_(*OpenStore(dir_.Join("wallets"))) {}

  // Saves an unencrypted wallet (empty passphrase). ASSERT is allowed here because the helper
  // returns void, but a failure ends only the helper, not the test.
  void SavePlain(const std::string& name, const char* key = kKeyA) {
    ASSERT_EQ(Message(store_.Save(name, *FromPrivateKeyHex(key), "")), "ok") << name;
  }
  // Each name is followed by a space, with "*" before the default; if List fails, the error text
  // is returned instead.
  std::string Names() {
    std::string names;
    auto list = store_.List();
    if (!list) return list.error().message();
    for (const Info& i : *list) names += (i.is_default ? "*" : "") + i.name + " ";
    return names;
  }

  TempDir dir_;
  Store store_;
};

TEST(StoreNameTest, PatternOfNames) {
  // Accepted names are 1 to 64 characters of letters, digits, dot, dash and underscore, starting
  // with a letter or digit, so "0.." passes while ".." and ".a" fail.
  const std::string ok_names[] = {"a", "Z", "7", std::string(64, 'x'), "a1.b-c_D", "wallet", "0..", "a-"};
  for (const auto& n : ok_names) EXPECT_TRUE(validName(n)) << n;
  // The three-argument string keeps the NUL inside the name, where a plain literal would end at
  // "a".
  const std::string bad_names[] = {"", std::string(65, 'x'), ".a", "-a", "_a", "a/b", "a b", "a\n",
                                   "..", "a\\b", "é", std::string("a\0b", 3)};
  for (const auto& n : bad_names) EXPECT_FALSE(validName(n)) << n;
  // validName returns a status: it tests true or false above and carries the message here, with a
  // newline shown escaped as \n.
  EXPECT_EQ(Message(validName("a b")),
            "wallet: invalid wallet name \"a b\" (use letters, digits, dot, dash, underscore)");
  EXPECT_EQ(Message(validName("x\n")),
            "wallet: invalid wallet name \"x\\n\" (use letters, digits, dot, dash, underscore)");
}

TEST(StorePathTest, JoinAndCleanLikeGo) {
  // As listed: empty becomes ".", repeated and trailing slashes collapse, "." parts vanish, and
  // ".." cancels the part before it. It stays when nothing is left to cancel, and it is dropped
  // right after the root.
  const std::pair<std::string, std::string> clean[] = {
      {"", "."},        {"/", "/"},         {"a//b/", "a/b"},     {"./a/./b", "a/b"},
      {"a/../..", ".."}, {"/../a", "/a"},   {"a/b/../../c", "c"}, {"../../x/", "../../x"},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(CleanPath(in), want) << in;
  // JoinPath skips empty parts, so all-empty gives "" rather than CleanPath's "."; a trailing
  // slash on a part does not double the separator.
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"/home/u/", ".zelkmint", "wallets"}), "/home/u/.zelkmint/wallets");
  EXPECT_EQ(JoinPath({"", "wallets"}), "wallets");
}

TEST(OpenStoreTest, CreatesFoldersPrivately) {
  TempDir dir;
  EXPECT_EQ(Message(OpenStore("")), "wallet: empty store directory");

  std::string nested = dir.Join("a/b/c");
  // Every missing level ("a", "b" and "c") is created with mode 0700, a trailing slash is
  // accepted, and Path appends ".json".
  auto store = OpenStore(nested + "/");
  ASSERT_TRUE(store);
  EXPECT_EQ(Mode(nested), 0700u);
  EXPECT_EQ(Mode(dir.Join("a")), 0700u);
  EXPECT_EQ(store->Path("w"), nested + "/w.json");
  EXPECT_TRUE(store->IsEmpty());

  ::chmod(nested.c_str(), 0755);
  ASSERT_TRUE(OpenStore(nested));
  EXPECT_EQ(Mode(nested), 0755u);  // an existing folder keeps its mode

  WriteText(dir.Join("file"), "x");
  // A regular file in the way is named in the error, even when it is a parent of the requested
  // folder, as with "file/sub".
  EXPECT_EQ(Message(OpenStore(dir.Join("file"))),
            "wallet: create store dir: mkdir " + dir.Join("file") + ": not a directory");
  EXPECT_EQ(Message(OpenStore(dir.Join("file/sub"))),
            "wallet: create store dir: mkdir " + dir.Join("file") + ": not a directory");
}

TEST_F(StoreTest, FirstSavedWalletBecomesTheDefault) {
  // With no marker, Default reads as "". Only the first save writes the marker, so saving "a"
  // after "b" leaves "b" as the default.
  EXPECT_EQ(store_.Default(), "");
  SavePlain("b");
  SavePlain("a", kKeyB);
  EXPECT_EQ(store_.Default(), "b");
  EXPECT_EQ(ReadText(dir_.Join("wallets/default")), "b");
  // The marker and the wallet files are written owner-only, 0600.
  EXPECT_EQ(Mode(dir_.Join("wallets/default")), 0600u);
  EXPECT_EQ(Mode(store_.Path("a")), 0600u);
  ASSERT_TRUE(store_.SetDefault("a"));
  SavePlain("c");
  // List comes back ordered by name, not by save order (b, a and c were saved in that order).
  EXPECT_EQ(Names(), "*a b c ");

  // The marker is read with white space trimmed.
  WriteText(dir_.Join("wallets/default"), "  c\n");
  EXPECT_EQ(store_.Default(), "c");
}

TEST_F(StoreTest, RemovingTheDefaultHandsItOn) {
  SavePlain("b");
  SavePlain("a");
  SavePlain("c");
  // Removing the default "b" passes the marker on to "a", one of the wallets left.
  ASSERT_EQ(Message(store_.Remove("b")), "ok");
  EXPECT_EQ(Names(), "*a c ");
  EXPECT_FALSE(std::filesystem::exists(store_.Path("b")));

  // A wallet that is not the default leaves the marker alone.
  ASSERT_EQ(Message(store_.Remove("c")), "ok");
  EXPECT_EQ(ReadText(dir_.Join("wallets/default")), "a");

  ASSERT_EQ(Message(store_.Remove("a")), "ok");
  // Removing the last wallet deletes the marker file rather than leaving it empty.
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("wallets/default")));
  EXPECT_EQ(store_.Default(), "");
  EXPECT_TRUE(store_.IsEmpty());
}

TEST_F(StoreTest, MarkerNamingAMissingWalletReadsAsNone) {
  SavePlain("x");
  ASSERT_TRUE(std::filesystem::remove(store_.Path("x")));
  // A marker naming a wallet whose file is gone reads as none, and the next save then treats the
  // store as having no default, so "y" takes it over.
  EXPECT_EQ(store_.Default(), "");
  SavePlain("y");
  EXPECT_EQ(store_.Default(), "y");
  WriteText(dir_.Join("wallets/default"), "../y");
  // A marker that breaks the name rules, such as a relative path, is ignored rather than followed.
  EXPECT_EQ(store_.Default(), "");
}

TEST_F(StoreTest, ListNeedsNoPassphrase) {
  SavePlain("beta", kKeyB);
  // An encrypted keystore made with a low iteration count so the test stays fast.
  auto blob = encryptKey(kKeyA, "pw", 1000);
  ASSERT_TRUE(blob);
  // Written directly rather than through Save, so the listing has to read the file's fields
  // without knowing the passphrase.
  WriteText(store_.Path("alpha"), encodeKeyFile(keyFile{2, kAddressA, "", "", *blob}));
  WriteText(store_.Path("broken"), "{not json");
  WriteText(dir_.Join("wallets/.json"), "{}");
  WriteText(dir_.Join("wallets/Bad Name.json"), "{\"address\": \"X\"}");
  WriteText(dir_.Join("wallets/upper.JSON"), "{}");
  WriteText(dir_.Join("wallets/notes.txt"), "{}");
  // Only regular files ending in lowercase ".json" are listed; the .txt file, the .JSON file and
  // the folder named like a wallet are skipped.
  std::filesystem::create_directory(dir_.Join("wallets/folder.json"));

  auto list = store_.List();
  ASSERT_TRUE(list);
  std::string got;
  for (const Info& i : *list) {
    got += i.name + "|" + i.address + "|" + (i.encrypted ? "enc" : "plain") + "|" + (i.is_default ? "*" : "") + "\n";
  }
  // Each listed name is the file name without ".json", kept even when it breaks the name rules
  // (the empty name and "Bad Name"). The address comes from the file's address field, and
  // unreadable JSON is listed with an empty address instead of failing the call. Byte order puts
  // "" and uppercase names before lowercase ones.
  EXPECT_EQ(got, std::string("||plain|\n"
                             "Bad Name|X|plain|\n"
                             "alpha|") + kAddressA + "|enc|\n"
                             "beta|" + FromPrivateKeyHex(kKeyB)->Address() + "|plain|*\n"
                             "broken||plain|\n");
  EXPECT_FALSE(store_.IsEmpty());
  EXPECT_TRUE(store_.Exists("folder"));  // any kind of entry counts
  // An invalid name is refused before any file check, even though "Bad Name.json" exists; "notes"
  // is absent because only "notes.txt" exists.
  EXPECT_FALSE(store_.Exists("Bad Name"));
  EXPECT_FALSE(store_.Exists("notes"));
}

TEST_F(StoreTest, ListOfAVanishedFolderFails) {
  std::filesystem::remove_all(dir_.Join("wallets"));
  // List fails once the folder is gone, IsEmpty then answers false rather than true, and Default
  // falls back to "".
  EXPECT_EQ(Message(store_.List()),
            "wallet: read store: open " + dir_.Join("wallets") + ": no such file or directory");
  EXPECT_FALSE(store_.IsEmpty());
  EXPECT_EQ(store_.Default(), "");
}

TEST_F(StoreTest, RefusalsChangeNothing) {
  SavePlain("taken");
  auto before = Snapshot(store_.dir());
  auto key = *FromPrivateKeyHex(kKeyB);
  const std::string invalid = "wallet: invalid wallet name \"../x\" (use letters, digits, dot, dash, underscore)";
  struct Case {
    std::string what;
    std::string got;
    std::string want;
  };
  // Each call runs while the array is built, in the listed order, before any comparison. A bad
  // phrase aimed at "taken" reports the phrase error, so phrases are also checked before the name.
  // The checks after the loop show that no refusal touched the folder or the existing wallet.
  const Case cases[] = {
      {"save taken", Message(store_.Save("taken", key, "")), "wallet \"taken\" already exists"},
      {"save invalid", Message(store_.Save("../x", key, "")), invalid},
      {"create taken", Message(store_.Create("taken", 128, "")), "wallet \"taken\" already exists"},
      {"create invalid", Message(store_.Create("../x", 128, "")), invalid},
      {"create 192 bits", Message(store_.Create("new", 192, "")), "wallet: mnemonic entropy must be 128 or 256 bits"},
      // The key is checked before the name.
      {"import bad key, taken name", Message(store_.ImportKey("taken", "zz", "")),
       "wallet: decode private key: encoding/hex: invalid byte: U+007A 'z'"},
      {"import key taken", Message(store_.ImportKey("taken", kKeyB, "")), "wallet \"taken\" already exists"},
      {"import key out of range", Message(store_.ImportKey("new", "00", "")), "wallet: private key out of range"},
      {"import bad phrase", Message(store_.ImportMnemonic("taken", "bab bab", "")), "wallet: invalid recovery phrase"},
      {"import phrase bad checksum",
       Message(store_.ImportMnemonic("new", "bab bab bab bab bab bab bab bab bab bab bab bad", "")),
       "wallet: invalid recovery phrase"},
      {"remove missing", Message(store_.Remove("ghost")), "wallet \"ghost\" not found"},
      {"remove invalid", Message(store_.Remove("../x")), invalid},
      {"default missing", Message(store_.SetDefault("ghost")), "wallet \"ghost\" not found"},
      {"default invalid", Message(store_.SetDefault("../x")), invalid},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_EQ(Snapshot(store_.dir()), before);
  EXPECT_EQ(*AddressFromKeystore(store_.Path("taken")), kAddressA);
}

TEST_F(StoreTest, ASaveNeverReplacesAnEntryThatAppeared) {
  // A dangling link is not a wallet, but the exclusive write must not replace it either.
  ASSERT_EQ(::symlink("nowhere", store_.Path("link").c_str()), 0);
  // Exists does not count the dangling link, yet the save below still refuses to replace it.
  EXPECT_FALSE(store_.Exists("link"));
  auto st = store_.Save("link", *FromPrivateKeyHex(kKeyA), "");
  ASSERT_FALSE(st);
  // The save writes elsewhere first and then renames into place without replacing, so the clash
  // shows up at the rename.
  EXPECT_EQ(st.error().message(), "wallet: save: rename " + store_.Path("link") + ": file exists");
  EXPECT_TRUE(std::filesystem::is_symlink(store_.Path("link")));
  // One entry means the link alone: neither the temporary file nor a default marker was left
  // behind.
  EXPECT_EQ(Snapshot(store_.dir()).size(), 1u);  // no temporary file left
}

TEST_F(StoreTest, CreateAndImportRoundTrip) {
  auto created = store_.Create("made", 128, "");
  ASSERT_TRUE(created);
  // Create returns the phrase and the address; 128 bits gives 12 words, and the first wallet
  // created becomes the default.
  EXPECT_EQ(base::Fields(created->phrase).size(), 12u);
  EXPECT_EQ(*AddressFromKeystore(store_.Path("made")), created->address);
  EXPECT_EQ(store_.Default(), "made");
  // The phrase is stored nowhere.
  for (const auto& [name, text] : Snapshot(store_.dir())) {
    EXPECT_EQ(text.find(created->phrase), std::string::npos) << name;
  }

  // Importing the same phrase in upper case with extra white space reaches the same private key.
  auto again = store_.ImportMnemonic("again", "  " + base::ToUpper(created->phrase) + "\n", "");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, created->address);
  EXPECT_EQ(Load(store_.Path("again"), "")->PrivateKeyHex(), Load(store_.Path("made"), "")->PrivateKeyHex());

  // Upper-case hex is accepted, and the key reads back in lower case as kKeyA.
  auto imported = store_.ImportKey("k", "1F1F1F1F1F1F1F1F1F1F1F1F1F1F1F1F1F1F1F1F1F1F1F1F1F1F1F1F1F1F1F1F", "");
  ASSERT_TRUE(imported);
  EXPECT_EQ(*imported, kAddressA);
  EXPECT_EQ(Load(store_.Path("k"), "")->PrivateKeyHex(), kKeyA);

  auto big = store_.Create("big", 256, "");
  ASSERT_TRUE(big);
  EXPECT_EQ(base::Fields(big->phrase).size(), 24u);
  // Names sort in byte order, and "made" is still the default.
  EXPECT_EQ(Names(), "again big k *made ");
}

}  // namespace
}  // namespace zelk::wallet
