#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace zelk::base {

// Lower-case hexadecimal.
std::string HexEncode(ByteView data);

// Accepts upper and lower case. Errors read like Go's encoding/hex:
// "encoding/hex: invalid byte: U+0078 'x'" (the character shown only when Go counts it as
// printable: "U+00C3 'Ã'", but "U+00A0") and "encoding/hex: odd length hex string".
Result<Bytes> HexDecode(std::string_view text);

// True when text is exactly `length` lower-case hexadecimal characters.
bool IsLowerHex(std::string_view text, size_t length);

}  // namespace zelk::base
