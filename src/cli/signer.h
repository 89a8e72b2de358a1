// Which keystore a client command signs with: an explicit file, a wallet of the store, or the
// legacy single keystore, and opening it (asking for a passphrase only when it is encrypted).
#pragma once

#include <string>

#include "base/result.h"
#include "wallet/keys.h"

namespace zelk::cli {

// $HOME/.zelkmint/wallets, or "wallets" when the home folder is unknown.
std::string defaultWalletDir();
// $HOME/.zelkmint/wallet.json, or empty when the home folder is unknown.
std::string legacyKeystore();

// A non-empty keystore path as given (the store is not opened). Otherwise the store at
// wallet_dir is opened (and created) and the named wallet, or with no name the store's
// default, is used. A name that is not in the store is an error, never a reason to fall back
// on another account; only with no name and no default is the legacy keystore used.
base::Result<std::string> resolveKeystorePath(const std::string& wallet_dir, const std::string& name,
                                              const std::string& keystore);

// The address stored in clear in the selected keystore; no passphrase is asked.
base::Result<std::string> resolveAddress(const std::string& wallet_dir, const std::string& name,
                                         const std::string& keystore);

// The selected keystore opened for signing. The passphrase (file, environment or terminal)
// is asked only for an encrypted keystore.
base::Result<wallet::Wallet> openSigner(const std::string& wallet_dir, const std::string& name,
                                        const std::string& keystore, const std::string& passphrase_file);

}  // namespace zelk::cli
