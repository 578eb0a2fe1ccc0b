/* The floor for a Quib run: the least a program can do for the same job. It locks the file,
   reads it, adds the amount to line 8 and replaces the file durably: a replacement in the same
   directory, fsync, rename over the original, fsync of the directory. With "in-place" it writes
   the new contents over the file instead, cuts it and syncs it, as a run does on a network file
   system. Usage: floor FILE AMOUNT [in-place] */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static char data[65536];
static char out[65536 + 64];

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && strcmp(argv[3], "in-place") == 0)) return 2;
  const char* name = argv[1];
  int fd = open(name, O_RDWR);
  if (fd < 0) return 1;
  struct flock lock = {.l_type = F_WRLCK, .l_whence = SEEK_SET};
  if (fcntl(fd, F_OFD_SETLKW, &lock) != 0) return 1;
  ssize_t size = read(fd, data, sizeof data);
  if (size < 0) return 1;

  /* Copy the lines, replacing the eighth. */
  size_t o = 0;
  int line = 1;
  for (ssize_t i = 0; i < size;) {
    ssize_t end = i;
    while (end < size && data[end] != '\r')
      ++end;
    if (line == 8) {
      char number[64];
      size_t n = (size_t)(end - i) < sizeof number - 1 ? (size_t)(end - i) : sizeof number - 1;
      memcpy(number, data + i, n);
      number[n] = 0;
      o += (size_t)sprintf(out + o, " %.7g", (float)(strtod(number, NULL) + atof(argv[2])));
    } else {
      memcpy(out + o, data + i, (size_t)(end - i));
      o += (size_t)(end - i);
    }
    out[o++] = '\r';
    out[o++] = '\n';
    i = end + 2;
    ++line;
  }

  if (argc == 4) {
    if (pwrite(fd, out, o, 0) != (ssize_t)o || ftruncate(fd, (off_t)o) != 0 || fsync(fd) != 0)
      return 1;
    return close(fd) == 0 ? 0 : 1;
  }

  char temp[4096];
  snprintf(temp, sizeof temp, "%s.floor-tmp", name);
  int t = open(temp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (t < 0 || write(t, out, o) != (ssize_t)o || fsync(t) != 0 || close(t) != 0) return 1;
  if (rename(temp, name) != 0) return 1;
  int dir = open(".", O_RDONLY | O_DIRECTORY);
  if (dir < 0 || fsync(dir) != 0) return 1;
  close(dir);
  close(fd);
  return 0;
}
