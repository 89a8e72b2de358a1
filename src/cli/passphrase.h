// Keystore passphrases: from a file, the ZELK_WALLET_PASSPHRASE variable, or a prompt on the
// terminal with echo switched off. Prompts go to standard error.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelk::cli {

inline constexpr char kPassphraseEnv[] = "ZELK_WALLET_PASSPHRASE";

// The first source that applies: the file at file_path (when not empty; at most 1 MiB;
// trailing CR and LF removed), the environment variable (when not empty), the terminal (asking twice when
// confirm is set and the first entry is not empty). The empty text means no passphrase.
base::Result<std::string> resolvePassphrase(const std::string& file_path, bool confirm);

// True when standard input is a character device (so /dev/null counts).
bool stdinIsTerminal();

// Writes the prompt to standard error and reads one line from standard input with echo off.
// Trailing CR and LF are removed; a last line without a line feed is accepted. A line of more
// than 64 KiB fails with "read passphrase: line longer than 65536 bytes".
base::Result<std::string> readSecret(std::string_view prompt);

// Runs "stty -echo" on standard input; the returned operation runs "stty echo". When stty
// cannot be run or fails, the operation does nothing.
std::function<void()> disableEcho();

}  // namespace zelk::cli
