// The application's program: the runtime's start-up, then the desktop shell, which never
// returns. (The bundle's executable, launcher.cpp, starts it when no instance of this user
// runs yet.)
#include <sys/resource.h>

#include "desktop/shell.h"
#include "platform/gtk/accessibility_bus.h"
#include "process_start.h"

namespace {

[[noreturn]] void app_main() { qv::desktop::run_app(); }

// The session's usual soft limit of open files (often 1024) is far below the hard limit it
// allows: the page view, the bus, the watcher and the toolkit take their descriptors from it,
// so the soft limit goes up to the hard one, as a browser's does.
void raise_open_file_limit() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

int process_entry() {
  qv::start_process_runtime();
  raise_open_file_limit();
  // Before any thread: it may change the environment.
  qv::platform::settle_accessibility_bus();
  // The main thread keeps the program's name: on Linux it is the process's name, which ps,
  // top, pgrep and system monitors show. The threads the application starts name themselves
  // "qv-..." (the configuration thread, the runtime's pools, the poller, the watchdog, ...).
  app_main();
}

}  // namespace

int main() { return process_entry(); }
