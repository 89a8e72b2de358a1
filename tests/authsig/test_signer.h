// Signed actions made with fixed test keys, shared by the tests of the services that check them.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include "authsig/signed_action.h"
#include "base/hex.h"
#include "wallet/keys.h"

namespace zelk::authsig::testing {

// Fixed private keys; the first is the P-256 example key of RFC 6979, appendix A.2.5.
inline constexpr std::string_view kKeyA =
    "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
inline constexpr std::string_view kKeyB =
    "1111111111111111111111111111111111111111111111111111111111111111";
inline constexpr std::string_view kKeyC =
    "2222222222222222222222222222222222222222222222222222222222222222";
inline constexpr std::string_view kKeyD =
    "3333333333333333333333333333333333333333333333333333333333333333";

inline wallet::Wallet FixedWallet(std::string_view private_key_hex) {
  auto w = wallet::FromPrivateKeyHex(private_key_hex);
  if (!w) std::abort();
  return *w;
}

// A signed action over `signed_text`, stating the wallet's own address and key.
inline SignedAction SignAction(const wallet::Wallet& w, std::string_view signed_text) {
  auto sig = w.Sign(ActionDigest(signed_text));
  if (!sig) std::abort();
  return SignedAction{std::string(signed_text), w.Address(), w.PublicKeyHex(),
                      base::HexEncode(*sig)};
}

}  // namespace zelk::authsig::testing
