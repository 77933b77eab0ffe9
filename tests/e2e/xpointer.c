/* Drives the pointer of an X display through XTest, for end-to-end tests of window drags.
 * Usage: xpointer <step>...   with steps
 *   move X Y     pointer to screen position X,Y
 *   press        primary button down
 *   release      primary button up
 *   sleep MS     wait MS milliseconds
 * The display is $DISPLAY. */
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static void pause_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0) {
  }
}

int main(int argc, char** argv) {
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "xpointer: cannot open display\n");
    return 2;
  }
  int ev, err, major, minor;
  if (!XTestQueryExtension(d, &ev, &err, &major, &minor)) {
    fprintf(stderr, "xpointer: no XTest extension\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "move") && i + 2 < argc) {
      XTestFakeMotionEvent(d, -1, atoi(argv[i + 1]), atoi(argv[i + 2]), CurrentTime);
      i += 2;
    } else if (!strcmp(argv[i], "press")) {
      XTestFakeButtonEvent(d, 1, True, CurrentTime);
    } else if (!strcmp(argv[i], "release")) {
      XTestFakeButtonEvent(d, 1, False, CurrentTime);
    } else if (!strcmp(argv[i], "sleep") && i + 1 < argc) {
      XSync(d, False);
      pause_ms(atol(argv[++i]));
      continue;
    } else {
      fprintf(stderr, "xpointer: bad step %s\n", argv[i]);
      return 2;
    }
    XSync(d, False);
  }
  XCloseDisplay(d);
  return 0;
}
