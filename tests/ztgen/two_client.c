/* two_client: imports the services alpha and beta from one C program and calls both `get`s.
 *
 *   two_client PORT */
#include <stdio.h>
#include <stdlib.h>

#include "alpha_client.h"
#include "beta_client.h"

int main(int argc, char **argv) {
  alpha_item a;
  beta_item b;
  char *s;
  if (argc != 2) {
    fprintf(stderr, "Usage: %s PORT\n", argv[0]);
    return 2;
  }
  if (import_alpha("127.0.0.1", (uint16_t)atoi(argv[1])) < 0 || import_beta("127.0.0.1", (uint16_t)atoi(argv[1])) < 0) {
    zt_perror("import");
    return 1;
  }
  a.v = 14;
  b.s = (char *)"beta";
  printf("alpha %d\n", (int)alpha_get(&a));
  s = beta_get(&b);
  if (!s) {
    zt_perror("beta_get");
    return 1;
  }
  printf("beta %s\n", s);
  zt_deallocate(s);
  return 0;
}
