// The wall clock as the node's services record it. Services take a Clock so tests can set the
// time; production passes none and gets NowMillis.
#pragma once

#include <cstdint>
#include <functional>

namespace zelk::base {

// Current time in Unix milliseconds.
int64_t NowMillis();
// Current time in whole Unix seconds.
int64_t NowSeconds();

// Returns the current time in Unix milliseconds.
using Clock = std::function<int64_t()>;

}  // namespace zelk::base
