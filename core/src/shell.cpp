/*
 * Runs the core setup on the resolved data folder, then exits with 1, or with 101 when setup
 * throws.
 */
#include "shell.h"

#include "lib.h"

#include <cstdio>

namespace vernair {

int run_application() {
  try {
    auto state = setup_core(resolve_data_dir());
    (void)state;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to setup app: %s\n", e.what());
    return 101;
  }
  std::fputs("Vernair: the window shell is not part of this build\n", stderr);
  return 1;
}

}  // namespace vernair
