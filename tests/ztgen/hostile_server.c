/* hostile_server: serves the hostile service on 127.0.0.1 and tells its peak resident size.
 *
 *   hostile_server PORT */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hostile_server.h"

/* Answers from values at the far ends of a large argument, from a count over a sequence, or with
   the memory peak of the process so far, which a client can compare between calls. */
int64_t hostile_take(const hostile_huge *h) {
  return (int64_t)h->b[0].a[0] + h->b[51].a[65534];
}

int32_t hostile_many(const hostile_wides *w) {
  int32_t present = 0;
  uint32_t i;
  for (i = 0; i < w->count; ++i) present += w->items[i].present;
  return present;
}

int64_t hostile_peak(void) {
  char line[256];
  /* Stays -1 if the status file has no VmHWM line; otherwise it is the figure in KiB, whose
     leading blanks atoll skips. */
  long long kib = -1;
  FILE *f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  while (fgets(line, sizeof line, f))
    if (strncmp(line, "VmHWM:", 6) == 0) kib = atoll(line + 6);
  fclose(f);
  return (int64_t)kib;
}

int main(int argc, char **argv) {
  int rc;
  if (argc != 2) {
    fprintf(stderr, "Usage: %s PORT\n", argv[0]);
    return 2;
  }
  if (export_hostile(atoi(argv[1])) < 0) {
    zt_perror("export");
    return 1;
  }
  rc = rwait();
  if (rc < 0) zt_perror("rwait");
  return rc < 0 ? 1 : rc;
}
