/*
 * Reads the system wall clock, which can jump when the host time is set, as time since the Unix
 * epoch truncated to milliseconds or seconds.
 */
#include "base/clock.h"

#include <chrono>

namespace zelk::base {

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace zelk::base
