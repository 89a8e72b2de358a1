/*
 * Keeps named wallets as NAME.json keystore files in one folder, with the default wallet's name in
 * a plain file called default beside them. OpenStore creates the folder with mode 0700. Operations
 * on a name check it with validName before touching its file, whose path Path builds. Save refuses
 * taken names and writes with replace off; Create and both imports build a wallet and then go
 * through Save. Save and Remove set a new default when none is left.
 */
#include "wallet/store.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/text.h"
#include "wallet/keystore.h"
#include "wallet/mnemonic.h"

namespace zelk::wallet {
namespace {

using base::Fail;

constexpr size_t kMaxNameLength = 64;
constexpr std::string_view kSuffix = ".json";

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::unexpected<base::Error> NotFound(std::string_view name) {
  return Fail(fmt::format("wallet {} not found", base::GoQuote(name)));
}

std::unexpected<base::Error> Taken(std::string_view name) {
  return Fail(fmt::format("wallet {} already exists", base::GoQuote(name)));
}

// mkdir -p with mode for the folders it makes; an existing folder is left as it is.
base::Status MakeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // Parents are made first by recursing on the part before the last slash, after trailing slashes
  // are skipped: "a/b/c/" recurses on "a/b". A slash at position 0 stops the recursion, so the
  // root is never made.
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (auto st_parent = MakeDirs(path.substr(0, slash), mode); !st_parent) return st_parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, err));
  }
  return {};
}

bool IsDirEntry(const std::string& dir, const dirent& e) {
  // d_type is DT_UNKNOWN on file systems that do not fill it; lstat then decides, and since it
  // does not follow links, a link to a folder counts as a file.
  if (e.d_type != DT_UNKNOWN) return e.d_type == DT_DIR;
  struct stat st {};
  return ::lstat((dir + "/" + e.d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Drops empty and "." parts, and lets ".." remove the part before it: "a/../../b/./" gives "../b",
// as a leading ".." stays in a relative path, while "/../x" gives "/x". An empty path or empty
// result gives ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// Empty elements are skipped and the join is cleaned, so {"dir/", "w.json"} gives "dir/w.json";
// with every element empty the result is "" rather than ".".
std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  return any ? CleanPath(joined) : std::string();
}

base::Status validName(std::string_view name) {
  // At most 64 letters, digits, dots, dashes and underscores, with a letter or digit first. No
  // name can hold a slash or start with a dot, so Path(name) names an entry directly inside the
  // store folder.
  bool ok = !name.empty() && name.size() <= kMaxNameLength && IsAlnum(name[0]) &&
            std::all_of(name.begin() + 1, name.end(),
                        [](char c) { return IsAlnum(c) || c == '.' || c == '_' || c == '-'; });
  if (ok) return {};
  return Fail(fmt::format("wallet: invalid wallet name {} (use letters, digits, dot, dash, underscore)",
                          base::GoQuote(name)));
}

base::Result<Store> OpenStore(const std::string& dir) {
  if (dir.empty()) return Fail("wallet: empty store directory");
  if (auto st = MakeDirs(dir, 0700); !st) return base::Wrap("wallet: create store dir", st.error());
  return Store(dir);
}

std::string Store::Path(std::string_view name) const {
  std::string file(name);
  file += kSuffix;
  return JoinPath({dir_, file});
}

std::string Store::DefaultMarkerPath() const { return JoinPath({dir_, "default"}); }

bool Store::Exists(std::string_view name) const {
  if (!validName(name)) return false;
  struct stat st {};
  return ::stat(Path(name).c_str(), &st) == 0;
}

// A marker that cannot be read, or that names no existing wallet, gives an empty name, which Save
// and Remove treat as no default.
std::string Store::Default() const {
  auto text = ReadFileText(DefaultMarkerPath());
  if (!text) return {};
  std::string name = base::TrimSpace(*text);
  return Exists(name) ? name : std::string();
}

base::Status Store::SetDefault(std::string_view name) const {
  if (auto st = validName(name); !st) return st;
  if (!Exists(name)) return NotFound(name);
  return WriteFileAtomic(DefaultMarkerPath(), name, true);
}

base::Result<std::vector<Info>> Store::List() const {
  struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, DirCloser> dir(::opendir(dir_.c_str()));
  if (!dir) return Fail(base::Error(PathError("open", dir_, errno)).Wrap("wallet: read store"));
  std::string current_default = Default();
  std::vector<Info> wallets;
  for (;;) {
    // readdir returns null both at the end and on error, so errno is cleared first and only a set
    // errno marks an error.
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) {
        return Fail(base::Error(PathError("readdirent", dir_, errno)).Wrap("wallet: read store"));
      }
      break;
    }
    std::string_view entry = e->d_name;
    // The default marker and WriteFileAtomic's .keystore- temporaries lack the .json suffix and
    // are skipped.
    if (entry == "." || entry == ".." || !entry.ends_with(kSuffix) || IsDirEntry(dir_, *e)) continue;
    Info info;
    info.name = std::string(entry.substr(0, entry.size() - kSuffix.size()));
    std::string path = JoinPath({dir_, entry});
    // A keystore that cannot be read is still listed, with an empty address and encrypted false.
    if (auto address = AddressFromKeystore(path)) info.address = std::move(*address);
    info.encrypted = IsEncrypted(path);
    info.is_default = info.name == current_default;
    wallets.push_back(std::move(info));
  }
  std::sort(wallets.begin(), wallets.end(), [](const Info& a, const Info& b) { return a.name < b.name; });
  return wallets;
}

bool Store::IsEmpty() const {
  auto wallets = List();
  return wallets && wallets->empty();
}

base::Status Store::Save(std::string_view name, const Wallet& wallet, std::string_view passphrase) const {
  if (auto st = validName(name); !st) return st;
  // This gives the usual message early; the write below, made with replace off, is what finally
  // refuses a taken name.
  if (Exists(name)) return Taken(name);
  if (auto st = saveKeystore(wallet, Path(name), passphrase, false); !st) {
    // Refused because another save took the name after the check above.
    if (Exists(name)) return Taken(name);
    return st;
  }
  // The first wallet saved while no default exists becomes the default; failing to write the
  // marker does not fail the save.
  if (Default().empty()) (void)SetDefault(name);
  return {};
}

base::Result<CreatedWallet> Store::Create(std::string_view name, int bits, std::string_view passphrase) const {
  if (auto st = validName(name); !st) return Fail(st.error());
  if (Exists(name)) return Taken(name);
  // The seed passphrase is empty here as in ImportMnemonic, so importing the returned phrase
  // restores this key.
  auto made = NewMnemonicWallet(bits, "");
  if (!made) return Fail(made.error());
  if (auto st = Save(name, made->wallet, passphrase); !st) return Fail(st.error());
  return CreatedWallet{made->wallet.Address(), std::move(made->phrase)};
}

base::Result<std::string> Store::ImportKey(std::string_view name, std::string_view private_key_hex,
                                           std::string_view passphrase) const {
  auto wallet = FromPrivateKeyHex(private_key_hex);
  if (!wallet) return Fail(wallet.error());
  if (auto st = Save(name, *wallet, passphrase); !st) return Fail(st.error());
  return wallet->Address();
}

base::Result<std::string> Store::ImportMnemonic(std::string_view name, std::string_view phrase,
                                                std::string_view passphrase) const {
  auto wallet = FromMnemonic(phrase, "");
  if (!wallet) return Fail(wallet.error());
  if (auto st = Save(name, *wallet, passphrase); !st) return Fail(st.error());
  return wallet->Address();
}

base::Status Store::Remove(std::string_view name) const {
  if (auto st = validName(name); !st) return st;
  if (!Exists(name)) return NotFound(name);
  // Read before deleting, because Default only reports names whose file still exists.
  bool was_default = Default() == name;
  std::string path = Path(name);
  if (std::remove(path.c_str()) != 0) {
    return Fail(base::Error(PathError("remove", path, errno)).Wrap("wallet: remove"));
  }
  if (was_default) {
    std::remove(DefaultMarkerPath().c_str());
    // With the marker gone, the remaining wallet first by name, if any, becomes the default.
    if (auto rest = List(); rest && !rest->empty()) (void)SetDefault(rest->front().name);
  }
  return {};
}

}  // namespace zelk::wallet
