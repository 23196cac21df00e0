/* types_server: serves the types service on 127.0.0.1 for the generator's tests.
 *
 *   types_server PORT */
#include <stdio.h>
#include <stdlib.h>

#include "types_server.h"

int main(int argc, char **argv) {
  int rc;
  if (argc != 2) {
    fprintf(stderr, "Usage: %s PORT\n", argv[0]);
    return 2;
  }
  if (export_types(atoi(argv[1])) < 0) {
    zt_perror("export");
    return 1;
  }
  rc = serve_types();   /* rwait(), and the implementations of the messages run */
  if (rc < 0) zt_perror("rwait");
  return rc < 0 ? 1 : rc;
}
