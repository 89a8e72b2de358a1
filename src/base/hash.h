/*
 * Declares SHA-256 and double SHA-256 over bytes, with overloads that hash a string's bytes as
 * they are.
 */
#pragma once

#include <string_view>

#include "base/bytes.h"

namespace zelk::base {

Hash32 Sha256(ByteView data);
Hash32 DoubleSha256(ByteView data);
inline Hash32 Sha256(std::string_view s) { return Sha256(AsBytes(s)); }
inline Hash32 DoubleSha256(std::string_view s) { return DoubleSha256(AsBytes(s)); }

}  // namespace zelk::base
