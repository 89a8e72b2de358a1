// Base58 with the Bitcoin alphabet, the text form of addresses.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace zelk::wallet {

// Leading zero bytes become leading '1's; no bytes give the empty text.
std::string Base58Encode(base::ByteView data);

// Exact inverse of Base58Encode. Any character outside the alphabet fails with
// "wallet: invalid base58 character"; the empty text gives no bytes.
base::Result<base::Bytes> Base58Decode(std::string_view text);

}  // namespace zelk::wallet
