/* Drives an X display for end-to-end tests: the pointer through XTest, and close requests.
 * Usage: xpointer <step>...   with steps
 *   move X Y     pointer to screen position X,Y
 *   press        primary button down
 *   release      primary button up
 *   sleep MS     wait MS milliseconds
 *   close TITLE  asks the top-level window titled TITLE to close (WM_DELETE_WINDOW), as a
 *                window manager's close button does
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

/* The top-level window titled `title`: a child of the root, or the client window inside a
 * frame when a window manager reparents. 0 when there is none. */
static Window find_titled(Display* d, Window w, const char* title, int depth) {
  char* name = NULL;
  if (XFetchName(d, w, &name) && name) {
    int same = strcmp(name, title) == 0;
    XFree(name);
    if (same) return w;
  }
  if (depth == 0) return 0;
  Window root, parent, *children = NULL;
  unsigned n = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n)) {
    for (unsigned i = 0; i < n && !found; ++i) found = find_titled(d, children[i], title, depth - 1);
    if (children) XFree(children);
  }
  return found;
}

static int request_close(Display* d, const char* title) {
  Window w = find_titled(d, DefaultRootWindow(d), title, 2);
  if (!w) {
    fprintf(stderr, "xpointer: no window titled %s\n", title);
    return 0;
  }
  XEvent e;
  memset(&e, 0, sizeof e);
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  return 1;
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
    } else if (!strcmp(argv[i], "close") && i + 1 < argc) {
      if (!request_close(d, argv[++i])) return 1;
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
