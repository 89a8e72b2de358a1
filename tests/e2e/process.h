// Real zelkmint processes for end-to-end tests: each runs with HOME set to the test's own
// folder and without the machine's ZELK_ variables, its output kept in files, and is killed and
// reaped when its object goes, so a failing test leaves nothing running. Start them from the
// test's own thread: they are also killed when the thread that started them ends.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "httpx/listener.h"
#include "wallet/temp_dir.h"

extern char** environ;

namespace zelk::e2e {

using zelk::testing::ReadText;
using zelk::testing::TempDir;

class Zelkmint {
 public:
  // Starts zelkmint with args; standard input is the null device, standard output and error go
  // to dir/name.out and dir/name.err. env holds extra "NAME=value" entries.
  Zelkmint(const TempDir& dir, const std::string& name, std::vector<std::string> args,
           const std::vector<std::string>& env = {})
      : out_(dir.Join(name + ".out")), err_(dir.Join(name + ".err")) {
    args.insert(args.begin(), ZELK_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs = {"HOME=" + dir.path()};
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv = *e;
      if (!kv.starts_with("ZELK_") && !kv.starts_with("HOME=")) envs.emplace_back(kv);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Killed with the test program even when that one crashes before its destructors run.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
        ::_exit(127);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Zelkmint() { Kill(); }
  Zelkmint(const Zelkmint&) = delete;
  Zelkmint& operator=(const Zelkmint&) = delete;

  bool started() const { return pid_ > 0; }
  std::string out() const { return ReadText(out_); }
  std::string err() const { return ReadText(err_); }

  void Signal(int sig) const {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
  }

  // Sends sig and returns the exit status; -2 when the process did not end in time.
  int Stop(int sig, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    Signal(sig);
    return Wait(limit).value_or(-2);
  }

  void Kill() {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
    status_ = -1;
  }

  // The exit status, or none while it still runs after the time (-1 when a signal ended it).
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_ && pid_ > 0) {
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      } else if (std::chrono::steady_clock::now() > deadline) {
        return std::nullopt;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return status_;
  }

  // Waits until standard output holds text; false when the process ended first or time ran out.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out().find(text) == std::string::npos) {
      if (Wait(std::chrono::milliseconds(0)) || std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// How a command that was run to its end finished; status -2 when it did not end in time.
struct Finished {
  int status = -2;
  std::string out;
  std::string err;
};

inline Finished Collect(Zelkmint& p, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  Finished f;
  f.status = p.Wait(limit).value_or(-2);
  p.Kill();
  f.out = p.out();
  f.err = p.err();
  return f;
}

inline Finished RunZelkmint(const TempDir& dir, const std::string& name, std::vector<std::string> args,
                    const std::vector<std::string>& env = {}) {
  Zelkmint p(dir, name, std::move(args), env);
  return Collect(p);
}

// A loopback port that was free a moment ago.
inline uint16_t FreePort() {
  auto l = httpx::Listen("127.0.0.1:0");
  return l ? l->port() : 0;
}

// Polls until check holds or the time is up.
inline bool Eventually(const std::function<bool()>& check,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace zelk::e2e
