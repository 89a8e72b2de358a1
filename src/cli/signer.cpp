/*
 * Picks the keystore file a command uses and opens it for signing. resolveKeystorePath decides the
 * path; resolveAddress reads the address from it without a passphrase, and openSigner reads the
 * key file first so the passphrase is asked only for an encrypted keystore, then wipes it after
 * loading.
 */
#include "cli/signer.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/quote.h"
#include "cli/passphrase.h"
#include "wallet/keystore.h"
#include "wallet/store.h"

namespace zelk::cli {
namespace {

// An unset HOME gives the empty text, which callers treat as an unknown home folder.
std::string HomeDir() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "";
}

}  // namespace

std::string defaultWalletDir() {
  std::string home = HomeDir();
  if (home.empty()) return "wallets";
  return wallet::JoinPath({home, ".zelkmint", "wallets"});
}

std::string legacyKeystore() {
  std::string home = HomeDir();
  if (home.empty()) return "";
  return wallet::JoinPath({home, ".zelkmint", "wallet.json"});
}

base::Result<std::string> resolveKeystorePath(const std::string& wallet_dir, const std::string& name,
                                              const std::string& keystore) {
  if (!keystore.empty()) return keystore;
  auto store = wallet::OpenStore(wallet_dir);
  if (!store) return base::Fail(store.error());
  if (!name.empty()) {
    // The name is checked before it is joined into a path.
    if (auto valid = wallet::validName(name); !valid) return base::Fail(valid.error());
    if (store->Exists(name)) return store->Path(name);
    return base::Fail(fmt::format("wallet {} not found in {}", base::GoQuote(name), wallet_dir));
  }
  if (std::string selected = store->Default(); !selected.empty()) return store->Path(selected);
  struct stat st {};
  // The legacy keystore counts only when stat finds it; otherwise the command fails and asks for a
  // wallet.
  if (std::string legacy = legacyKeystore(); !legacy.empty() && ::stat(legacy.c_str(), &st) == 0) {
    return legacy;
  }
  return base::Fail(
      "no wallet selected: create one with \"zelkmint wallet new\" or pass --wallet/--keystore");
}

base::Result<std::string> resolveAddress(const std::string& wallet_dir, const std::string& name,
                                         const std::string& keystore) {
  auto path = resolveKeystorePath(wallet_dir, name, keystore);
  if (!path) return base::Fail(path.error());
  return wallet::AddressFromKeystore(*path);
}

base::Result<wallet::Wallet> openSigner(const std::string& wallet_dir, const std::string& name,
                                        const std::string& keystore, const std::string& passphrase_file) {
  auto path = resolveKeystorePath(wallet_dir, name, keystore);
  if (!path) return base::Fail(path.error());
  auto file = wallet::readKeyFile(*path);
  if (!file) return base::Fail(file.error());
  std::string passphrase;
  if (file->crypto) {
    auto entered = resolvePassphrase(passphrase_file, false);
    if (!entered) return base::Fail(entered.error());
    passphrase = std::move(*entered);
  }
  auto opened = wallet::Load(*path, passphrase);
  // Wiped whether or not Load succeeded, before its result is returned.
  OPENSSL_cleanse(passphrase.data(), passphrase.size());
  return opened;
}

}  // namespace zelk::cli
