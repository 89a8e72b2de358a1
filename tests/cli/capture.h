// Runs code in a child process and captures its exit status and its standard output and
// error separately.
#pragma once

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace zelk::cli::testing {

struct Captured {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  int signal = 0;   // the signal that ended the child, if any
  std::string out;
  std::string err;
};

inline std::string ReadAll(int fd) {
  std::string text;
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

// Runs body in a forked child whose stdout and stderr go to memory files. If body returns,
// the child exits with status 99. stdout_fd, when not -1, replaces the stdout capture.
inline Captured RunInChild(const std::function<void()>& body, int stdout_fd = -1) {
  std::fflush(nullptr);
  int out = memfd_create("stdout", 0);
  int err = memfd_create("stderr", 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(stdout_fd != -1 ? stdout_fd : out, 1);
    dup2(err, 2);
    body();
    std::fflush(nullptr);
    _exit(99);
  }
  Captured c;
  int wstatus = 0;
  if (pid > 0 && waitpid(pid, &wstatus, 0) == pid) {
    if (WIFEXITED(wstatus)) c.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) c.signal = WTERMSIG(wstatus);
  }
  c.out = ReadAll(out);
  c.err = ReadAll(err);
  return c;
}

// Runs the zelkmint program with args.
inline Captured RunZelkmint(const std::vector<std::string>& args, int stdout_fd = -1) {
  return RunInChild(
      [&] {
        std::vector<char*> argv;
        std::string program = ZELK_BINARY;
        argv.push_back(program.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        std::perror("execv");
        _exit(127);
      },
      stdout_fd);
}

}  // namespace zelk::cli::testing
