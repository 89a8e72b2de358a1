// The program's entry: the command word picks a command, whose outcome becomes the exit status.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelk::cli {

// A command's run operation: receives the arguments after the command word. An error is
// printed once, by the dispatcher, as "error: MESSAGE".
using CommandFn = base::Status (*)(const std::vector<std::string>& args);

struct Command {
  std::string_view word;  // matched exactly
  CommandFn run;
};

// Picks the command named by argv[1] from commands, runs it and returns the exit status,
// printing the usage text or the command's error as needed. argv[0] is the program.
int Dispatch(std::span<const Command> commands, const std::vector<std::string>& argv);

// Runs the command named by argv[1] and ends the process (flushing output first) with status
// 0 on success, 1 when there is no or an unknown command word or the command failed, 2 on a
// bad flag. Never returns: threads a command started must not outlive it into static
// destructors.
[[noreturn]] int Main(int argc, char** argv);

// Writes the usage text to standard output.
void Usage();

// Flushes standard output and error and ends the process at once with status.
[[noreturn]] void Exit(int status);

}  // namespace zelk::cli
