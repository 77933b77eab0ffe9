// The program entry: the runtime's start-up, then the desktop shell, which never returns.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "desktop/shell.h"

namespace {

// Each of the standard descriptors that is closed is opened on /dev/null, so that nothing the
// process opens later takes its number (and receives what is meant for standard error).
void open_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    int opened = open("/dev/null", O_RDWR);
    if (opened < 0) std::abort();
    if (opened != fd) {
      if (dup2(opened, fd) < 0) std::abort();
      close(opened);
    }
  }
}

[[noreturn]] void app_main() { qv::desktop::run_app(); }

int process_entry() {
  open_closed_standard_descriptors();
  // Writing to a closed pipe or socket gives an error instead of ending the process.
  if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) std::abort();
  pthread_setname_np(pthread_self(), "main");
  app_main();
}

}  // namespace

int main() { return process_entry(); }
