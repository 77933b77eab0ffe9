/* Preloaded into an installer by the updater install tests. With QV_TEST_FAIL_FSYNC set, the
   flush of a regular file (fsync, fdatasync) fails with EIO while that of a folder works, as on
   a disk that reports a write error when a file's data is flushed. With QV_TEST_FSYNC_LOG naming
   a file, every flush that succeeded appends "<device> <inode>" of what it flushed to it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int flushed(int fd, const char* name) {
  struct stat st;
  const int known = fstat(fd, &st) == 0;
  if (getenv("QV_TEST_FAIL_FSYNC") && known && S_ISREG(st.st_mode)) {
    errno = EIO;
    return -1;
  }
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, name);
  const int r = real(fd);
  const char* log = getenv("QV_TEST_FSYNC_LOG");
  if (r == 0 && log && known) {
    const int saved = errno;
    char line[64];
    const int n = snprintf(line, sizeof line, "%llu %llu\n", (unsigned long long)st.st_dev,
                           (unsigned long long)st.st_ino);
    const int out = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (out >= 0) {
      (void)!write(out, line, (size_t)n);
      close(out);
    }
    errno = saved;
  }
  return r;
}

int fsync(int fd) { return flushed(fd, "fsync"); }
int fdatasync(int fd) { return flushed(fd, "fdatasync"); }
