// The canonical JSON text of a specification and the contract identity derived from it: the
// same bytes on every node, since the contract ID and the deploy transaction's signature both
// cover them.
#pragma once

#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "zelkscript/spec.h"

namespace zelk::zelkscript {

// Members in ascending byte order of their keys, no whitespace, only the escapes the canonical
// string form needs, each byte that does not begin valid UTF-8 replaced by U+FFFD.
base::Result<std::string> CanonicalJSON(const ContractSpec& spec);

// SHA-256 applied twice.
base::Hash32 Sha256d(std::string_view data);

// The wallet address form (version byte, checksum, Base58) over bytes 0-19 of a contract digest.
std::string DeriveContractAddress(const base::Hash32& digest);

}  // namespace zelk::zelkscript
