/*
 * Gets a wallet passphrase from a file, an environment variable or, on a terminal, typed input
 * with echo off; resolvePassphrase tries them in that order. readSecret prompts on stderr and
 * turns echo off by running stty in a child process. It also installs temporary handlers so that
 * SIGINT, SIGTERM, SIGHUP or SIGQUIT during the read first restores the saved terminal settings.
 * The read stops at the first line feed and refuses lines over kMaxSecretLine bytes.
 */
#include "cli/passphrase.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/file_read.h"

namespace zelk::cli {
namespace {

constexpr char kPrompt[] = "Passphrase (leave empty for an unencrypted wallet): ";
constexpr char kConfirmPrompt[] = "Confirm passphrase: ";
constexpr size_t kReadBuffer = 4096;
// A typed line longer than this is no passphrase: most likely a device or a file on standard
// input that would otherwise be read until memory runs out.
constexpr size_t kMaxSecretLine = 64 * 1024;

// The stderr stdio buffer is flushed first so earlier buffered output comes before the prompt. The
// raw write loop retries on EINTR and resumes after short writes, and gives up silently on any
// other failure or a zero-byte write.
void WriteErr(std::string_view text) {
  std::fflush(stderr);
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Strips any run of trailing CR and LF, so both "pw\n" and "pw\r\n" become "pw"; other trailing
// white space is kept.
std::string TrimLineEnd(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
  return s;
}

// Runs "stty ARG" with the program's standard input and its output discarded; true when it
// ran and succeeded. No shell is involved.
bool RunStty(const char* arg) {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // In the child, stdout and stderr go to /dev/null while stdin stays inherited, since stty acts
    // on the terminal on its standard input.
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    char program[] = "stty";
    char* argv[] = {program, const_cast<char*>(arg), nullptr};
    ::execvp(program, argv);
    ::_exit(127);
  }
  int status = 0;
  // waitpid is retried after EINTR so a signal during the wait does not lose the child's status.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  // Only a normal exit with status 0 counts; if stty cannot be run, the child exits 127 and this
  // returns false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// While echo is off, a signal that would end the process first puts the terminal back.
struct termios g_saved_terminal;
constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Runs as the signal handler. SA_RESETHAND has already put back the default action, so the process
// ends as it would have without the guard, only with the terminal restored.
void RestoreTerminalAndDie(int sig) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
  ::raise(sig);  // the handler was reset; delivered with the default action once we return
}

class SignalGuard {
 public:
  SignalGuard() {
    // If stdin has no terminal settings to save, no handlers are installed.
    if (::tcgetattr(STDIN_FILENO, &g_saved_terminal) != 0) return;
    for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
      struct sigaction current {};
      // A signal whose handler is not the default, whether ignored or handled elsewhere, is left
      // alone.
      if (::sigaction(kFatalSignals[i], nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
      struct sigaction act {};
      act.sa_handler = RestoreTerminalAndDie;
      act.sa_flags = SA_RESETHAND;
      sigemptyset(&act.sa_mask);
      installed_[i] = ::sigaction(kFatalSignals[i], &act, nullptr) == 0;
    }
  }
  ~SignalGuard() {
    for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
      // Only signals this guard installed are reset to the default action.
      if (installed_[i]) ::signal(kFatalSignals[i], SIG_DFL);
    }
  }
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

 private:
  bool installed_[std::size(kFatalSignals)] = {};
};

}  // namespace

bool stdinIsTerminal() {
  struct stat st {};
  return ::fstat(STDIN_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

std::function<void()> disableEcho() {
  // When stty fails, echo is left as it is and the returned restore step does nothing.
  if (!RunStty("-echo")) return [] {};
  return [] { RunStty("echo"); };
}

base::Result<std::string> readSecret(std::string_view prompt) {
  WriteErr(prompt);
  std::string line;
  int read_error = 0;
  bool too_long = false;
  {
    // The guard is built before echo goes off and destroyed after restore(), so a fatal signal at
    // any point in between still finds saved settings to restore.
    SignalGuard guard;
    std::function<void()> restore = disableEcho();
    char buf[kReadBuffer];
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        read_error = errno;
        break;
      }
      if (n == 0) break;
      std::string_view chunk(buf, static_cast<size_t>(n));
      size_t newline = chunk.find('\n');
      // Whatever follows the line feed in this buffer is dropped with it.
      line.append(chunk.substr(0, newline == std::string_view::npos ? chunk.size() : newline + 1));
      // The line feed itself is not counted. Example: 65,536 bytes plus "\n" is accepted, while
      // 65,537 bytes without one is refused.
      if (line.size() - (newline == std::string_view::npos ? 0 : 1) > kMaxSecretLine) {
        too_long = true;
        break;
      }
      if (newline != std::string_view::npos) break;
    }
    // The stack buffer is zeroed so typed text does not stay there after the read.
    std::memset(buf, 0, sizeof buf);
    WriteErr("\n");
    restore();
  }
  if (too_long) {
    // The oversized line is wiped before it is dropped.
    OPENSSL_cleanse(line.data(), line.size());
    return base::Fail(fmt::format("read passphrase: line longer than {} bytes", kMaxSecretLine));
  }
  // An empty line means input ended before any byte arrived: a read error is reported with its
  // errno text, otherwise kEof. A bare "\n" is not empty here and yields an empty passphrase after
  // trimming.
  if (line.empty()) {
    if (read_error != 0) return base::Fail(std::string("read passphrase: ") + std::strerror(read_error));
    return base::Fail("no passphrase entered: end of input", base::ErrorCode::kEof);
  }
  return TrimLineEnd(std::move(line));
}

base::Result<std::string> resolvePassphrase(const std::string& file_path, bool confirm) {
  if (!file_path.empty()) {
    auto text = base::ReadFileCapped(file_path, base::kMaxSecretFileBytes);
    if (!text) return base::Wrap("read passphrase file", text.error());
    // File contents lose only trailing CR and LF, so leading or inner spaces stay part of the
    // passphrase.
    return TrimLineEnd(std::move(*text));
  }
  // An empty environment value counts as unset.
  if (const char* env = std::getenv(kPassphraseEnv); env != nullptr && *env != '\0') return std::string(env);
  if (stdinIsTerminal()) {
    auto first = readSecret(kPrompt);
    // An error, an empty first answer, or confirm being false returns without a second prompt; an
    // empty answer means an unencrypted wallet, so there is nothing to confirm.
    if (!first || first->empty() || !confirm) return first;
    auto second = readSecret(kConfirmPrompt);
    if (!second) return base::Fail(second.error());
    if (*second != *first) return base::Fail("passphrases do not match");
    return first;
  }
  // Reached when no file is given, the environment value is empty or unset, and stdin is not a
  // terminal.
  return base::Fail(
      "no passphrase available: set --passphrase-file or ZELK_WALLET_PASSPHRASE, or pass --plaintext to store "
      "the wallet unencrypted");
}

}  // namespace zelk::cli
