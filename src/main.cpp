// The application's program: the runtime's start-up, then the desktop shell, which never
// returns. (The bundle's executable, launcher.cpp, starts it when no instance of this user
// runs yet.)
#include <pthread.h>

#include "desktop/shell.h"
#include "platform/gtk/accessibility_bus.h"
#include "process_start.h"

namespace {

[[noreturn]] void app_main() { qv::desktop::run_app(); }

int process_entry() {
  qv::start_process_runtime();
  // Before any thread: it may change the environment.
  qv::platform::settle_accessibility_bus();
  pthread_setname_np(pthread_self(), "main");
  app_main();
}

}  // namespace

int main() { return process_entry(); }
