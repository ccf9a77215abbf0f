/* A disk whose syncs go wrong on demand, for the outbox's fault tests.
 * Preloaded into the server (LD_PRELOAD), it reads the file that
 * HOLLOWMERE_FSYNC_FAULT_TRIGGER names on each fsync(2) and fdatasync(2):
 * while the file says "fail", the call fails with EIO, as on a disk that
 * lost the write; while it says "slow", the call takes a fifth of a second
 * longer, as on a busy disk; without the file, the call is passed on. A
 * test turns the fault on and off with the server running. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static char Fault(void) {
  const char* trigger = getenv("HOLLOWMERE_FSYNC_FAULT_TRIGGER");
  int fd = trigger ? open(trigger, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) return 0;
  char word[4] = {0};
  ssize_t n = read(fd, word, sizeof word);
  close(fd);
  return n == sizeof word ? word[0] : 0;
}

static int Sync(const char* name, int fd) {
  char fault = Fault();
  if (fault == 'f') {
    errno = EIO;
    return -1;
  }
  if (fault == 's') {
    struct timespec fifth = {0, 200 * 1000 * 1000};
    nanosleep(&fifth, NULL);
  }
  int (*real)(int);
  /* POSIX's way: ISO C has no conversion from dlsym's pointer. */
  *(void**)&real = dlsym(RTLD_NEXT, name);
  if (!real) {
    errno = ENOSYS;
    return -1;
  }
  return real(fd);
}

int fsync(int fd) { return Sync("fsync", fd); }

int fdatasync(int fd) { return Sync("fdatasync", fd); }
