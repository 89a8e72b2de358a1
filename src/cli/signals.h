// Process signal handling shared by the commands.
#pragma once

namespace zelk::cli {

// Writes to a closed pipe or socket then fail with EPIPE instead of killing the process.
void IgnoreSigpipe();

// From the first call on, SIGINT and SIGTERM no longer end the process: each is queued in a
// single slot (further ones while the slot is full are dropped). Safe to call repeatedly.
void CatchShutdownSignals();

// Calls CatchShutdownSignals, then blocks until SIGINT or SIGTERM is taken from the slot.
// Until the first call, those signals keep their default action.
void WaitForSignal();

}  // namespace zelk::cli
