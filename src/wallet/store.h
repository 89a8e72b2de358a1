// The wallet store: a folder of named keystore files (NAME.json) and a "default" marker file
// naming the default wallet. It holds no lock and caches nothing; every call reads the folder.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "wallet/keys.h"

namespace zelk::wallet {

// One listed wallet. Address is empty when the keystore cannot be read.
struct Info {
  std::string name;
  std::string address;
  bool encrypted = false;
  bool is_default = false;
};

struct CreatedWallet {
  std::string address;
  std::string phrase;  // shown once, stored nowhere
};

class Store {
 public:
  const std::string& dir() const { return dir_; }

  // The folder joined with NAME + ".json"; the name is not checked.
  std::string Path(std::string_view name) const;
  // True when the name is valid and something exists at Path(name).
  bool Exists(std::string_view name) const;
  // Every NAME.json that is not a folder, sorted by name; needs no passphrase.
  base::Result<std::vector<Info>> List() const;
  // True only when List succeeds with no wallet.
  bool IsEmpty() const;

  // An empty passphrase stores the key in plain text. The first wallet saved into a store
  // without a (live) default becomes the default. A name taken by another save that ran at
  // the same time is refused, not overwritten.
  base::Status Save(std::string_view name, const Wallet& wallet, std::string_view passphrase) const;
  // A new wallet with a fresh recovery phrase of bits (128 or 256) of entropy.
  base::Result<CreatedWallet> Create(std::string_view name, int bits, std::string_view passphrase) const;
  base::Result<std::string> ImportKey(std::string_view name, std::string_view private_key_hex,
                                      std::string_view passphrase) const;
  base::Result<std::string> ImportMnemonic(std::string_view name, std::string_view phrase,
                                           std::string_view passphrase) const;
  // Removing the default hands it to the first remaining wallet by name.
  base::Status Remove(std::string_view name) const;
  base::Status SetDefault(std::string_view name) const;
  // The marker's name when that wallet exists, else empty.
  std::string Default() const;

 private:
  friend base::Result<Store> OpenStore(const std::string& dir);
  explicit Store(std::string dir) : dir_(std::move(dir)) {}
  std::string DefaultMarkerPath() const;

  std::string dir_;
};

// Creates the folder and its parents with permission 0700 when missing.
base::Result<Store> OpenStore(const std::string& dir);

// A name of 1 to 64 characters matching ^[a-zA-Z0-9][a-zA-Z0-9._-]{0,63}$.
base::Status validName(std::string_view name);

// Go's filepath.Join: the non-empty elements joined by "/" and cleaned lexically.
std::string JoinPath(std::initializer_list<std::string_view> elements);
// Go's filepath.Clean.
std::string CleanPath(std::string_view path);

}  // namespace zelk::wallet
