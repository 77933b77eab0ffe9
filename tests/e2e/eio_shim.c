/* Preloaded into a program: every read of the file named by $QV_EIO_PATH fails with EIO (an
 * input/output error, as a failing disk gives), whatever else the program reads is untouched.
 * The descriptor's file is found through /proc/self/fd, so the shim needs to know nothing of
 * how the program opened it. In the program named by $QV_EIO_PROGRAM (its executable's file
 * name) the shim takes itself out of the environment, so that the processes it starts (the
 * web view's) run without it; the programs before it (a front program that execs it) keep
 * it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

__attribute__((constructor)) static void leave_children_alone(void) {
  const char* program = getenv("QV_EIO_PROGRAM");
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (!program || n <= 0) return;
  exe[n] = '\0';
  const char* name = strrchr(exe, '/');
  if (strcmp(name ? name + 1 : exe, program) == 0) unsetenv("LD_PRELOAD");
}

static int is_failing_file(int fd) {
  const char* target = getenv("QV_EIO_PATH");
  if (!target || !*target) return 0;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  return strcmp(path, target) == 0;
}

ssize_t read(int fd, void* buf, size_t count) {
  static ssize_t (*next)(int, void*, size_t);
  if (!next) next = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
  if (is_failing_file(fd)) {
    errno = EIO;
    return -1;
  }
  return next(fd, buf, count);
}

ssize_t __read_chk(int fd, void* buf, size_t count, size_t buflen) {
  (void)buflen;
  return read(fd, buf, count);
}
