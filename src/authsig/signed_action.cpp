/*
 * Checks and carries signed actions. Verify compares the signed text with the expected one,
 * decodes the hex public key and checks that it derives the claimed address, then verifies the
 * signature over the double SHA-256 of the expected text and finally applies the optional allow
 * list. WriteJson and ReadSignedAction move the four strings to and from JSON members in the same
 * order.
 */
#include "authsig/signed_action.h"

#include <algorithm>

#include "base/hash.h"
#include "base/hex.h"
#include "base/json_in.h"
#include "wallet/keys.h"

namespace zelk::authsig {

using base::Fail;

base::Hash32 ActionDigest(std::string_view action) { return base::DoubleSha256(action); }

base::Status Verify(const SignedAction& signed_action, std::string_view expected,
                    std::span<const std::string> allowed) {
  // The text is compared first so that a request for another action costs no key work.
  if (signed_action.Action != expected) return Fail("authsig: action mismatch");
  auto pubkey = base::HexDecode(signed_action.PubKey);
  if (!pubkey) return Fail("authsig: malformed public key");
  // The address is derived from whatever bytes were sent; the signature check below refuses
  // anything that is not a compressed point.
  if (wallet::AddressFromPubKey(*pubkey) != signed_action.Address) {
    return Fail("authsig: public key does not match address");
  }
  auto signature = base::HexDecode(signed_action.Signature);
  if (!signature) return Fail("authsig: malformed signature");
  // The digest is taken of `expected`, which equals Action once the first check has passed, so the
  // signature must cover exactly the text the caller asked for.
  if (!wallet::Verify(*pubkey, ActionDigest(expected), *signature)) {
    return Fail("authsig: invalid signature");
  }
  // An empty list admits any address whose own key signed. The list is consulted only after the
  // signature holds, so a listed address with a bad signature still fails as an invalid signature.
  if (!allowed.empty() &&
      std::find(allowed.begin(), allowed.end(), signed_action.Address) == allowed.end()) {
    return Fail("authsig: address not authorized for this action");
  }
  return {};
}

void WriteJson(base::JsonWriter& w, const SignedAction& signed_action) {
  w.BeginObject();
  w.Key("action").String(signed_action.Action);
  w.Key("address").String(signed_action.Address);
  w.Key("pubkey").String(signed_action.PubKey);
  w.Key("signature").String(signed_action.Signature);
  w.EndObject();
}

base::Status ReadSignedAction(base::JsonIn& in, std::string_view field, SignedAction& out) {
  return base::ReadJsonObject(
      in, field, "authsig.SignedAction", {"action", "address", "pubkey", "signature"},
      [&](int f) -> base::Status {
        // f indexes the member names passed above: 0 is action, 1 address, 2 pubkey, and any other
        // index signature.
        switch (f) {
          case 0: return base::ReadJsonString(in, "action", out.Action);
          case 1: return base::ReadJsonString(in, "address", out.Address);
          case 2: return base::ReadJsonString(in, "pubkey", out.PubKey);
          default: return base::ReadJsonString(in, "signature", out.Signature);
        }
      });
}

}  // namespace zelk::authsig
