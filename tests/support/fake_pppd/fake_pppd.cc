// Stands in for /usr/sbin/pppd in the client tests (bind-mounted over it inside the test's own mount
// namespace). It checks that it got the pseudo-terminal as its line, appends its arguments as one
// line to $CV_FAKE_PPPD_ARGS when that is set, and exits with $CV_FAKE_PPPD_STATUS (default 0).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) return 99;
  if (const char* path = getenv("CV_FAKE_PPPD_ARGS")) {
    if (FILE* f = fopen(path, "a")) {
      for (int i = 0; i < argc; ++i) fprintf(f, "%s%s", i ? " " : "", argv[i]);
      fputc('\n', f);
      fclose(f);
    }
  }
  const char* status = getenv("CV_FAKE_PPPD_STATUS");
  return status ? atoi(status) : 0;
}
