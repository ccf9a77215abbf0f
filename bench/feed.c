/* feed FILE PROGRAM [ARG...]: runs PROGRAM with FILE as its standard input.
 *
 * hyperfine runs each command without a shell (-N) so that no shell start-up
 * is timed, which leaves no way to redirect input; this does it and then
 * replaces itself with the contender. Every contender goes through it, so
 * its one extra exec of a small static binary is the same for all. */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: feed FILE PROGRAM [ARG...]\n");
    return 2;
  }
  int fd = open(argv[1], O_RDONLY);
  if (fd < 0 || dup2(fd, STDIN_FILENO) < 0) {
    perror(argv[1]);
    return 2;
  }
  if (fd != STDIN_FILENO) close(fd);
  execv(argv[2], argv + 2);
  perror(argv[2]);
  return 127;
}
