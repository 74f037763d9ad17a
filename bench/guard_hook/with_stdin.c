/* Runs a command with its standard input read from a file, in a directory and with HOME
 * set, without a shell: hyperfine -N cannot redirect standard input itself. Built
 * static, so that its own start adds little to the row it is in.
 *   with_stdin FILE DIR HOME COMMAND [ARGS...]
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: with_stdin FILE DIR HOME COMMAND [ARGS...]\n");
    return 2;
  }
  int fd = open(argv[1], O_RDONLY);
  if (fd < 0 || dup2(fd, 0) < 0) {
    perror(argv[1]);
    return 2;
  }
  if (fd != 0) close(fd);
  if (chdir(argv[2]) != 0) {
    perror(argv[2]);
    return 2;
  }
  if (setenv("HOME", argv[3], 1) != 0) {
    perror("HOME");
    return 2;
  }
  execvp(argv[4], argv + 4);
  perror(argv[4]);
  return 127;
}
