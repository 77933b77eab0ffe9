#pragma once
// The runtime's start-up, shared by the bundle's two programs: closed standard descriptors are
// opened on /dev/null (so that nothing opened later takes their numbers and receives what is
// meant for standard error), and writing to a closed pipe or socket gives an error instead of
// ending the process. A failure of either aborts.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace qv {

inline void start_process_runtime() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    int opened = open("/dev/null", O_RDWR);
    if (opened < 0) std::abort();
    if (opened != fd) {
      if (dup2(opened, fd) < 0) std::abort();
      close(opened);
    }
  }
  if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) std::abort();
}

}  // namespace qv
