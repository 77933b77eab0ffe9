// The application's program: the runtime's start-up, then the desktop shell, which never
// returns. (The bundle's executable, launcher.cpp, starts it when no instance of this user
// runs yet.)
#include "desktop/shell.h"
#include "platform/gtk/accessibility_bus.h"
#include "process_start.h"

namespace {

[[noreturn]] void app_main() { qv::desktop::run_app(); }

int process_entry() {
  qv::start_process_runtime();
  // Before any thread: it may change the environment.
  qv::platform::settle_accessibility_bus();
  // The main thread keeps the program's name: on Linux it is the process's name, which ps,
  // top, pgrep and system monitors show. The threads the application starts name themselves
  // "qv-..." (the configuration thread, the runtime's pools, the poller, the watchdog, ...).
  app_main();
}

}  // namespace

int main() { return process_entry(); }
