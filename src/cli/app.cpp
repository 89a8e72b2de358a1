#include "cli/app.h"

#include <cstdio>

namespace zelk::cli {

int Main(int, char**) {
  std::fputs("zelkmint\n", stdout);
  return 0;
}

}  // namespace zelk::cli
