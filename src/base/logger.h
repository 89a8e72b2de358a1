// One process-wide line logger to standard error: "YYYY/MM/DD HH:MM:SS " in local time, then
// the component prefix and the message.
#pragma once

#include <string>
#include <string_view>

namespace zelk::base {

void LogLine(std::string_view prefix, std::string_view message);

// Escapes control characters so peer-supplied text cannot forge log lines.
std::string EscapeControls(std::string_view text);

}  // namespace zelk::base
