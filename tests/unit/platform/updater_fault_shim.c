/* Preloaded into an installer by the updater install tests: fsync fails with EIO once
   QV_TEST_FAIL_FSYNC is set, as on a disk that reports a write error when the data is
   flushed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>

int fsync(int fd) {
  if (getenv("QV_TEST_FAIL_FSYNC")) {
    errno = EIO;
    return -1;
  }
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  return real(fd);
}
