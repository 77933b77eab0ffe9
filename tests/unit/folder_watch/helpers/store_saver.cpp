// Saves numbered store states to the path given, one after another, until it is killed.
// Writes "ready" on standard output once the first state is on disk.
#include <cstdio>

#include "../crash_states.h"
#include "folder_watch/store.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: store_saver <store file>\n");
    return 2;
  }
  for (unsigned long n = 0;; ++n) {
    const auto state = fwtest::numbered_state(n);
    // A save that fails is tried again with the next state.
    (void)qv::folder_watch::save_store_to(argv[1], state.watches, state.done);
    if (n == 0) {
      std::fputs("ready\n", stdout);
      std::fflush(stdout);
    }
  }
}
