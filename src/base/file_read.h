// Whole small files read with a bound, so that a wrong path (a device such as /dev/zero, a
// huge file) ends in an error instead of exhausting memory.
#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"

namespace zelk::base {

// Bound for keystores, passphrase files and the wallet store's own files.
inline constexpr size_t kMaxSecretFileBytes = size_t{1} << 20;

// The whole file when it holds at most max_bytes. Errors read "open PATH: reason",
// "read PATH: reason" or "read PATH: file is larger than N bytes". Memory grows with the
// bytes actually read, never with the size the file reports.
Result<std::string> ReadFileCapped(const std::string& path, size_t max_bytes);

}  // namespace zelk::base
