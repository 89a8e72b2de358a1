// One process-wide line logger to standard error: "YYYY/MM/DD HH:MM:SS " in local time, then
// the component prefix and the message.
#pragma once

#include <string>
#include <string_view>

namespace zelk::base {

void LogLine(std::string_view prefix, std::string_view message);

// Escapes control characters (C0, DEL, C1) and bytes that are not valid UTF-8, so peer-supplied
// text can neither forge log lines nor reach the terminal as a command: "\x1b", "\xff",
// "\u009b".
std::string EscapeControls(std::string_view text);

}  // namespace zelk::base
