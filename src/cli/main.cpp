#include <malloc.h>

#include "cli/app.h"

int main(int argc, char** argv) {
  // Large input buffers (request bodies, peer frames up to 16 MiB) are mapped and unmapped on
  // their own. glibc would otherwise raise its mapping threshold after the first such free and
  // keep later ones in per-thread heaps, so a burst of big inputs held memory long after the
  // input budget had let it go (a flood peaked at ~0.8-1 GiB instead of ~0.36 GiB).
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  return zelk::cli::Main(argc, argv);
}
