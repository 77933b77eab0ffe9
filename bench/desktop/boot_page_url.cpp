// Prints the boot page's address (the data URL the main window starts on), so that the bare
// program of the start-up benchmark shows exactly the same page.
#include <cstdio>

#include "desktop/pages.h"

int main() {
  std::puts(qv::desktop::boot_page_address().href().c_str());
  return 0;
}
