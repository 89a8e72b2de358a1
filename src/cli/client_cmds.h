// The commands that talk to a node (balance, send, status) and "info", which prints the
// network's constants without contacting one.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace zelk::cli {

// Each takes the arguments after its command word and writes its result to standard output.
base::Status runBalance(const std::vector<std::string>& args);
base::Status runSend(const std::vector<std::string>& args);
base::Status runStatus(const std::vector<std::string>& args);
base::Status runInfo(const std::vector<std::string>& args);

}  // namespace zelk::cli
