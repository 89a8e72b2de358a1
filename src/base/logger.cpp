/*
 * Writes timestamped lines to standard error and escapes untrusted text for log messages. LogLine
 * builds the whole line first, then writes and flushes it while holding one function-wide mutex,
 * so lines from concurrent threads never interleave. EscapeControls works on its own and returns a
 * copy that is safe to pass in as a message.
 */
#include "base/logger.h"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/utf8.h"

namespace zelk::base {

void LogLine(std::string_view prefix, std::string_view message) {
  static std::mutex mu;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills a tm owned by this call, so threads share no static time buffer.
  localtime_r(&now, &local);
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}{}", local.tm_year + 1900,
                                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                 local.tm_sec, prefix, message);
  // A message that already ends in a newline does not get a second one.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard<std::mutex> g(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(text.substr(i));
    // Bytes 0x00–0x1f, 0x7f and any byte DecodeRune rejects become \xNN and advance one byte; for
    // example, ESC becomes "\x1b".
    if (c < 0x80 || (d.rune == kRuneError && d.width == 1)) {
      // A control byte, or a byte that begins no valid sequence: a terminal could read either
      // as part of a command.
      out += fmt::format("\\x{:02x}", c);
      i += 1;
    } else if (d.rune < 0xa0) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(d.rune));  // C1 controls
      i += static_cast<size_t>(d.width);
    } else {
      out.append(text.substr(i, static_cast<size_t>(d.width)));
      i += static_cast<size_t>(d.width);
    }
  }
  return out;
}

}  // namespace zelk::base
