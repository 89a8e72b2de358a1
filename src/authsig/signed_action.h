// Signed actions: a short action text signed by an address's key, which authorises a request
// to one of the node's services without a transaction. No nonce or expiry: the services make
// their texts and states such that replaying one changes nothing.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/json_writer.h"
#include "base/result.h"

namespace zelk::base {
class JsonIn;
}

namespace zelk::authsig {

struct SignedAction {
  std::string Action;     // the text that was signed
  std::string Address;    // the acting address
  std::string PubKey;     // compressed public key, hexadecimal (66 characters)
  std::string Signature;  // r then s, hexadecimal (128 characters)

  bool operator==(const SignedAction&) const = default;
};

// Double SHA-256 of the text's bytes: what the acting key signs.
base::Hash32 ActionDigest(std::string_view action);

// Accepts the signed action only for exactly the expected text, signed by the key of its
// address and, when `allowed` is not empty, by one of those addresses. The first failing
// check decides: "authsig: action mismatch", "authsig: malformed public key",
// "authsig: public key does not match address", "authsig: malformed signature",
// "authsig: invalid signature", "authsig: address not authorized for this action".
base::Status Verify(const SignedAction& signed_action, std::string_view expected,
                    std::span<const std::string> allowed = {});

// Members "action", "address", "pubkey", "signature" in that order.
void WriteJson(base::JsonWriter& w, const SignedAction& signed_action);

// Reads the members at the cursor into out by Go's decoding rules: names match exactly or else
// without regard to case, unknown members are skipped, absent or null members stay as they were
// and null leaves out unchanged. Type errors name field ("signed" in requests), or the value
// when field is empty.
base::Status ReadSignedAction(base::JsonIn& in, std::string_view field, SignedAction& out);

}  // namespace zelk::authsig
