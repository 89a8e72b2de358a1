// Which request bodies give way for their own pace when the HTTP half of the input budget is
// full. A body is late when, at the pace it kept over its recent window, the rest of it cannot
// arrive within its read time-out, the time the server kept it waiting for room given back:
// the room such a body holds serves nobody, as the time-out would end it anyway. A late body
// goes last for room and gives way first, to any reader waiting for room, one that has taken
// nothing included: in the budget while it waits for room itself, and on its own (looking
// every kRecheck) while it reads and another reader waits. It is refused with 408 and
// kRefusal. A body is judged only once it has been read for kMeasureFor of its own time, and
// a chunked one never, as its rest is unknown. Nothing else about a body makes it late: one
// that keeps a pace that brings it in is never cut for being slower than others, and one the
// server kept waiting is never late for that wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace zelk::httpx {

struct LateBody {
  static constexpr std::chrono::seconds kMeasureFor{1};
  static constexpr std::chrono::milliseconds kRecheck{250};
  static constexpr std::string_view kRefusal =
      "its body could not arrive within the read time-out at its pace";

  // left: bytes still to come; bytes_per_second: its pace lately, negative while unmeasured;
  // time_left: until the read deadline, with the server's own waits given back.
  static bool Late(uint64_t left, double bytes_per_second,
                   std::chrono::duration<double> time_left) noexcept {
    if (left == 0 || bytes_per_second < 0) return false;
    if (time_left.count() <= 0) return true;
    return static_cast<double>(left) > bytes_per_second * time_left.count();
  }
};

}  // namespace zelk::httpx
