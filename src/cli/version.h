// Program-wide names and the version shown by "zelkmint version".
#pragma once

#include <string_view>

namespace zelk::cli {

inline constexpr std::string_view kDisplayName = "ZelkMint";
inline constexpr std::string_view kTicker = "ZELK";
inline constexpr std::string_view kVersion = "v1.1.0";

}  // namespace zelk::cli
