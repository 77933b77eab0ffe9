#pragma once
// The states that the store-saving helper writes, numbered, so that the crash test can tell
// which one a file holds and compare it with the exact text of that state.
#include <deque>
#include <string>
#include <vector>

#include "folder_watch/state.h"

namespace fwtest {

struct NumberedState {
  std::vector<qv::folder_watch::Watch> watches;
  std::deque<std::string> done;
};

// State n: its number in the first watch's id; the sizes vary so a torn file would show.
inline NumberedState numbered_state(unsigned long n) {
  NumberedState s;
  for (unsigned long w = 0; w <= n % 3; ++w) {
    s.watches.push_back(qv::folder_watch::Watch{"w" + std::to_string(n), "/photos/" + std::to_string(w) + "/é",
                                                "org", "Workspace \"" + std::to_string(n) + "\"",
                                                w % 2 ? std::optional<std::string>("f") : std::nullopt,
                                                std::nullopt, n * 1000 + w});
  }
  for (unsigned long j = 0; j < (n * 7) % 40; ++j) {
    s.done.push_back("/photos/0/é/" + std::to_string(n) + "-" + std::to_string(j) + ".jpg|" +
                     std::to_string(j * 1000) + "|" + std::to_string(n));
  }
  return s;
}

}  // namespace fwtest
