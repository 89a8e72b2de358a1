/*
 * Turns SIGINT and SIGTERM into one byte on a pipe: the handler writes only when g_pending was
 * clear, and WaitForSignal reads that byte and then clears the flag, so at most one signal waits
 * at a time. The pipe and handlers are set up once, on first use.
 */
#include "cli/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace zelk::cli {
namespace {

// Self-pipe: the handler only does async-signal-safe work (an atomic flag and one write).
int g_pipe[2] = {-1, -1};
std::atomic<bool> g_pending{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void OnShutdownSignal(int) {
  // The handler's write may change errno, which the interrupted code could still be about to read.
  int saved = errno;
  if (!g_pending.exchange(true)) {
    char byte = 1;
    [[maybe_unused]] ssize_t n = write(g_pipe[1], &byte, 1);
  }
  errno = saved;
}

void Install() {
  if (pipe2(g_pipe, O_CLOEXEC) != 0) {
    std::perror("signal pipe");
    std::abort();
  }
  struct sigaction sa {};
  sa.sa_handler = OnShutdownSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

void IgnoreSigpipe() { std::signal(SIGPIPE, SIG_IGN); }

void CatchShutdownSignals() {
  static std::once_flag once;
  std::call_once(once, Install);
}

void WaitForSignal() {
  CatchShutdownSignals();
  char byte = 0;
  for (;;) {
    ssize_t n = read(g_pipe[0], &byte, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    std::perror("signal pipe");
    std::abort();
  }
  // Cleared only after the byte is read, so the next signal writes a fresh one.
  g_pending.store(false);
}

}  // namespace zelk::cli
