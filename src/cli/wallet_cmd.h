// The "wallet" command: new, import, list, use, address, show and remove over the wallet store.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace zelk::cli {

// args are the arguments after "wallet": the subcommand word, then its flags.
base::Status runWallet(const std::vector<std::string>& args);

// 12 words are 128 bits of entropy, 24 are 256; anything else is refused.
base::Result<int> wordsToBits(int64_t words);

// Lines of tab-separated cells as a table: every column but each line's last is as wide as
// its widest cell plus two spaces, cells left-aligned.
std::string AlignColumns(const std::vector<std::string>& lines);

}  // namespace zelk::cli
