/* two_server: exports the services alpha and beta from one C program.
 *
 *   two_server PORT */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "alpha_server.h"
#include "beta_server.h"

/* Serves two services from one process: main exports both on the same port before it enters rwait,
   so one wait covers both. */
int32_t alpha_get(const alpha_item *i) { return i->v * 3; }

char *beta_get(const beta_item *i) {
  const size_t n = i->s ? strlen(i->s) : 0;
  /* Two bytes beyond the text, for "!" and the terminator: "beta" takes 6. */
  char *c = (char *)zt_allocate((int32_t)n + 2);
  if (!c) return NULL;
  if (n) memcpy(c, i->s, n);
  /* Length 2 copies the terminator along with the "!". */
  memcpy(c + n, "!", 2);
  return c;
}

int main(int argc, char **argv) {
  int rc;
  if (argc != 2) {
    fprintf(stderr, "Usage: %s PORT\n", argv[0]);
    return 2;
  }
  if (export_alpha(atoi(argv[1])) < 0 || export_beta(atoi(argv[1])) < 0) {
    zt_perror("export");
    return 1;
  }
  rc = rwait();
  if (rc < 0) zt_perror("rwait");
  return rc < 0 ? 1 : rc;
}
