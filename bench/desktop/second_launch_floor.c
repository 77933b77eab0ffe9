/* The floor of a second launch: connect to the running instance's socket, write the same
 * message a second launch writes (working folder, two zero bytes, the arguments joined by zero
 * bytes), close, exit 0. Nothing else.
 * Usage: desktop_second_launch_floor <socket path> [args...] */
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  char message[8192];
  size_t n = 0;
  if (!getcwd(message, sizeof message - 2)) message[0] = '\0';
  n = strlen(message);
  message[n++] = '\0';
  message[n++] = '\0';
  int first = 1;
  for (int i = 0; i < argc; ++i) {
    if (i == 1) continue; /* the socket path is this program's own argument */
    size_t len = strlen(argv[i]);
    if (n + len + 1 > sizeof message) return 3;
    if (!first) message[n++] = '\0';
    first = 0;
    memcpy(message + n, argv[i], len);
    n += len;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) return 1;
  for (size_t off = 0; off < n;) {
    ssize_t w = write(fd, message + off, n - off);
    if (w <= 0) return 1;
    off += (size_t)w;
  }
  close(fd);
  return 0;
}
