/* Runs one command once and prints its wall time in nanoseconds, its peak resident set in KiB
   and its exit status: "NANOSECONDS KIB STATUS". The command starts in a new session with this
   process's standard handles.

   Linux charges a child the peak resident set of the program it was started from (the memory
   image exec replaces), so a child of a large process such as Python reports that process's
   peak. Started from this small program, linked statically, the figure is the command's own
   (or that of the largest process in its tree that it waited for).

   usage: runner COMMAND [ARGUMENT...] */
#define _GNU_SOURCE
#include <spawn.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

static long long nanoseconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  const long long start = nanoseconds();
  pid_t child;
  if (posix_spawnp(&child, argv[1], NULL, &attributes, argv + 1, environ) != 0) return 2;
  int status = 0;
  struct rusage usage;
  if (wait4(child, &status, 0, &usage) != child) return 2;
  const long long elapsed = nanoseconds() - start;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  printf("%lld %ld %d\n", elapsed, usage.ru_maxrss, code);
  return 0;
}
