/*
 * Tests how the wallet passphrase is resolved: from a passphrase file first, then from the
 * environment variable, then by asking on the terminal with echo off, twice when confirmation is
 * asked for. The terminal and environment cases run in child processes so that standard input, the
 * environment and death by signal stay out of the test process, and Report prints each result on
 * the child's stdout. PtyTest gives the child a pseudo-terminal as standard input, types the entry
 * once echo is off, and keeps what the terminal showed, so tests can check the secret was never
 * echoed and that echo is back on afterwards.
 */
#include "cli/passphrase.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "cli/capture.h"
#include "wallet/temp_dir.h"

namespace zelk::cli {
namespace {

using zelk::testing::TempDir;
using zelk::testing::WriteText;

constexpr char kPrompt[] = "Passphrase (leave empty for an unencrypted wallet): ";
constexpr char kConfirm[] = "Confirm passphrase: ";
constexpr char kNoSource[] =
    "no passphrase available: set --passphrase-file or ZELK_WALLET_PASSPHRASE, or pass --plaintext to store the "
    "wallet unencrypted";

// "ok <passphrase>" or the error, written by the child to its standard output.
void Report(const base::Result<std::string>& r) {
  // The angle brackets make leading and trailing whitespace in the result visible.
  std::string line = r ? "ok <" + *r + ">" : "err " + r.error().message();
  std::fwrite(line.data(), 1, line.size(), stdout);
}

// Sets the passphrase variable for one scope, or unsets it when given null, and puts back the
// earlier value, or its absence, on destruction.
struct EnvGuard {
  explicit EnvGuard(const char* value) {
    if (const char* old = std::getenv(kPassphraseEnv)) saved = old;
    if (value) {
      ::setenv(kPassphraseEnv, value, 1);
    } else {
      ::unsetenv(kPassphraseEnv);
    }
  }
  ~EnvGuard() {
    if (saved) {
      ::setenv(kPassphraseEnv, saved->c_str(), 1);
    } else {
      ::unsetenv(kPassphraseEnv);
    }
  }
  std::optional<std::string> saved;
};

// Resolves with confirmation asked for, under the given environment value, and returns the same
// ok/err text Report prints.
std::string Resolve(const std::string& file, const char* env) {
  EnvGuard guard(env);
  auto r = resolvePassphrase(file, true);
  return r ? "ok <" + *r + ">" : "err " + r.error().message();
}

// Trailing CR and LF are stripped in any mix; spaces, tabs and inner line breaks stay.
TEST(PassphraseTest, FileComesFirstAndLosesOnlyTrailingLineEnds) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {"secret\r\n\r\n", "ok <secret>"},
      {"secret\n\r\r\n", "ok <secret>"},
      {"secret  ", "ok <secret  >"},
      {" a\r\nb \t\n", "ok < a\r\nb \t>"},
      {"\n\r\n", "ok <>"},
      {"", "ok <>"},
  };
  for (const Case& c : cases) {
    std::string path = dir.Join("pass");
    WriteText(path, c.content);
    EXPECT_EQ(Resolve(path, nullptr), c.want);
    // The file wins over the environment, even when it is empty.
    EXPECT_EQ(Resolve(path, "from-env"), c.want);
  }
  // A file that cannot be read is an error, not a fall-back to the environment.
  std::string missing = dir.Join("missing");
  EXPECT_EQ(Resolve(missing, "from-env"),
            "err read passphrase file: open " + missing + ": no such file or directory");
}

TEST(PassphraseTest, EnvironmentThenNothingWithoutATerminal) {
  // Standard input from a pipe is no terminal: nothing may be read from it.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "typed\n", 6), 6);
  // dup2 replaces standard input only in the child; the parent keeps both pipe ends open.
  auto c = testing::RunInChild([&] {
    ::dup2(fds[0], 0);
    EnvGuard unset(nullptr);
    Report(resolvePassphrase("", true));
    std::fputc('|', stdout);
    ::setenv(kPassphraseEnv, "", 1);  // empty counts as unset
    Report(resolvePassphrase("", false));
    std::fputc('|', stdout);
    ::setenv(kPassphraseEnv, " spaced \n", 1);
    Report(resolvePassphrase("", true));
    std::fputc('|', stdout);
    std::fputc(stdinIsTerminal() ? 'T' : 'P', stdout);
  });
  // Even with six bytes waiting in the pipe, no terminal and no usable variable gives the
  // no-source error, with or without confirmation; a set variable is returned as is, spaces and
  // line feed included.
  EXPECT_EQ(c.out, std::string("err ") + kNoSource + "|err " + kNoSource + "|ok < spaced \n>|P");
  EXPECT_EQ(c.err, "");
  char buf[16] = {};
  ::close(fds[1]);
  // The parent still reads all six bytes, so the child consumed none of them.
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 6);
  ::close(fds[0]);
}

// /dev/null as standard input counts as a terminal, so the prompt goes to stderr, a newline ends
// it, and the immediate end of input is an error.
TEST(PassphraseTest, NullDeviceCountsAsATerminalAndEndsAtOnce) {
  auto c = testing::RunInChild([&] {
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    EnvGuard unset(nullptr);
    std::fputc(stdinIsTerminal() ? 'T' : 'P', stdout);
    Report(resolvePassphrase("", true));
  });
  EXPECT_EQ(c.out, "Terr no passphrase entered: end of input");
  EXPECT_EQ(c.err, std::string(kPrompt) + "\n");
}

// A pseudo-terminal whose slave side is the child's standard input.
class PtyTest : public ::testing::Test {
 protected:
  // Opens a new pseudo-terminal pair; O_NOCTTY keeps either side from becoming the test's
  // controlling terminal, and grantpt and unlockpt must come before the slave can be opened.
  void SetUp() override {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave_, 0);
  }
  void TearDown() override {
    ::close(slave_);
    ::close(master_);
  }

  // Read from the slave side, whose line settings are the ones the child changes.
  bool EchoOn() {
    struct termios t {};
    return ::tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO) != 0;
  }

  // Runs body in a child reading the terminal; input is typed once echo is off (or at once
  // when wait_for_no_echo is false). Returns what the child wrote and what the terminal showed.
  testing::Captured Run(const std::function<void()>& body, const std::string& input, bool wait_for_no_echo = true,
                         int signal = 0) {
    // Flushed before fork so buffered output is not written twice, once by each process.
    std::fflush(nullptr);
    // Memory files catch the child's stdout and stderr for reading after it exits.
    int out = ::memfd_create("stdout", 0);
    int err = ::memfd_create("stderr", 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(slave_, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::unsetenv(kPassphraseEnv);
      body();
      // Flushed by hand because _exit below runs no exit handlers and flushes no stdio buffers.
      std::fflush(nullptr);
      ::_exit(0);
    }
    // Waiting until echo is off means the input is typed after the child has switched it, so the
    // terminal cannot echo it; after ten seconds the input is typed anyway.
    if (wait_for_no_echo) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (EchoOn() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    // A signal takes the place of typing, to end the child while it waits for the entry.
    if (signal != 0) {
      ::kill(pid, signal);
    } else {
      EXPECT_EQ(::write(master_, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    testing::Captured c;
    // A child killed by a signal has no exit status, so status is -1 and signal names the signal.
    c.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    c.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    c.out = testing::ReadAll(out);
    c.err = testing::ReadAll(err);
    shown_.clear();
    // Drains what the master side can read right now, with a zero timeout: that is what the
    // terminal echoed.
    pollfd p{master_, POLLIN, 0};
    char buf[256];
    while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      shown_.append(buf, static_cast<size_t>(n));
    }
    return c;
  }

  int master_ = -1;
  int slave_ = -1;
  std::string shown_;  // what the terminal echoed
};

// The entry, inner space included, is asked for twice, each prompt followed by a newline on
// stderr, and never echoed.
TEST_F(PtyTest, AsksTwiceWithEchoOffAndRestoresIt) {
  ASSERT_TRUE(EchoOn());
  auto c = Run([] { Report(resolvePassphrase("", true)); }, "hunter2 x\nhunter2 x\n");
  EXPECT_EQ(c.out, "ok <hunter2 x>");
  EXPECT_EQ(c.err, std::string(kPrompt) + "\n" + kConfirm + "\n");
  EXPECT_EQ(shown_.find("hunter2"), std::string::npos) << shown_;
  EXPECT_TRUE(EchoOn());
}

TEST_F(PtyTest, ConfirmationMustMatchExactly) {
  // A trailing space is enough to make the confirmation differ.
  auto c = Run([] { Report(resolvePassphrase("", true)); }, "pw\npw \n");
  EXPECT_EQ(c.out, "err passphrases do not match");
  EXPECT_TRUE(EchoOn());
}

// An empty first entry skips the confirmation, as does asking without one; the CR LF line end is
// removed from the entry.
TEST_F(PtyTest, EmptyEntryOrNoConfirmAsksOnce) {
  auto c = Run([] { Report(resolvePassphrase("", true)); }, "\n");
  EXPECT_EQ(c.out, "ok <>");
  EXPECT_EQ(c.err, std::string(kPrompt) + "\n");

  c = Run([] { Report(resolvePassphrase("", false)); }, "open sesame\r\n");
  EXPECT_EQ(c.out, "ok <open sesame>");
  EXPECT_EQ(c.err, std::string(kPrompt) + "\n");
}

TEST_F(PtyTest, LastLineWithoutLineFeedAndEndOfInput) {
  // Ctrl-D after text hands over the text without a line feed; a second one is end of input.
  auto c = Run([] { Report(readSecret("> ")); }, "partial\x04\x04");
  EXPECT_EQ(c.out, "ok <partial>");
  EXPECT_EQ(c.err, "> \n");

  // A lone Ctrl-D is end of input at once, and echo is still put back.
  c = Run([] { Report(readSecret("> ")); }, "\x04");
  EXPECT_EQ(c.out, "err no passphrase entered: end of input");
  EXPECT_TRUE(EchoOn());
}

// The child is killed while it waits for the entry; it must still die by that signal and leave
// echo on.
TEST_F(PtyTest, InterruptedEntryPutsEchoBack) {
  for (int sig : {SIGINT, SIGTERM}) {
    auto c = Run([] { Report(resolvePassphrase("", true)); }, "", true, sig);
    EXPECT_EQ(c.signal, sig);
    EXPECT_EQ(c.out, "");
    EXPECT_TRUE(EchoOn()) << sig;
  }
}

// With PATH set to an empty directory no stty program can be found; the entry is still read, but
// it is echoed.
TEST_F(PtyTest, WithoutSttyTheEntryIsStillRead) {
  TempDir empty;
  auto c = Run(
      [&] {
        ::setenv("PATH", empty.path().c_str(), 1);
        Report(resolvePassphrase("", false));
      },
      "visible\n", false);
  EXPECT_EQ(c.out, "ok <visible>");
  EXPECT_EQ(c.err, std::string(kPrompt) + "\n");
  EXPECT_NE(shown_.find("visible"), std::string::npos);  // echo was never switched off
}

// disableEcho turns echo off on standard input and returns a callable that turns it back on.
TEST_F(PtyTest, DisableEchoSwitchesAndRestores) {
  auto c = Run(
      [&] {
        auto restore = disableEcho();
        struct termios t {};
        ::tcgetattr(0, &t);
        std::fputc((t.c_lflag & ECHO) ? 'E' : 'e', stdout);
        restore();
        ::tcgetattr(0, &t);
        std::fputc((t.c_lflag & ECHO) ? 'E' : 'e', stdout);
      },
      "", false);
  EXPECT_EQ(c.out, "eE");
}

}  // namespace
}  // namespace zelk::cli
