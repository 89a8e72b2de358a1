#pragma once

namespace zelk::cli {

// Runs the command named by argv[1] and returns the process's exit status.
int Main(int argc, char** argv);

}  // namespace zelk::cli
