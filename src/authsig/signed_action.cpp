#include "authsig/signed_action.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "base/hex.h"
#include "base/json_read.h"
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
  if (!wallet::Verify(*pubkey, ActionDigest(expected), *signature)) {
    return Fail("authsig: invalid signature");
  }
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

base::Result<SignedAction> SignedActionFromJson(const nlohmann::json& v) {
  SignedAction sa;
  if (v.is_null()) return sa;
  if (!v.is_object()) {
    return Fail(std::string("json: cannot unmarshal ") + base::JsonKindName(v) +
                " into field signed of type authsig.SignedAction");
  }
  base::Status st;
  if (st) st = base::ReadString(v, "action", sa.Action);
  if (st) st = base::ReadString(v, "address", sa.Address);
  if (st) st = base::ReadString(v, "pubkey", sa.PubKey);
  if (st) st = base::ReadString(v, "signature", sa.Signature);
  if (!st) return Fail(st.error());
  return sa;
}

}  // namespace zelk::authsig
