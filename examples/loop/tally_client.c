/* tally_client: calls the "tally" service of epoll_tally (or asio_tally) with the generated C
 * stubs: two additions, the total, the timer's ticks and a relay that the server answers only
 * once another server has answered it.
 *
 *   tally_client HOST PORT
 *
 * Prints one line per call and exits with 0 when every call succeeded. */
#include <stdio.h>
#include <stdlib.h>

#include "tally_client.h"

int main(int argc, char **argv) {
  uint32_t a, b, t, k;
  int32_t r;
  if (argc != 3) {
    fprintf(stderr, "Usage: %s HOST PORT\n", argv[0]);
    return 2;
  }
  if (import_tally(argv[1], (uint16_t)atoi(argv[2])) < 0) {   /* a private instance of the server */
    zt_perror("import_tally");
    return 1;
  }
  a = tally_add(5);
  b = tally_add(7);
  t = tally_total();
  k = tally_ticks();
  r = tally_relay(21);
  free_tally(_tally_import);   /* the private instance ends */
  if (a == 4294967295u || b == 4294967295u || t == 4294967295u || k == 4294967295u || r == -1) {
    zt_perror("tally");   /* the record of the last call that failed */
    return 1;
  }
  printf("add(5) = %u\nadd(7) = %u\ntotal() = %u\nrelay(21) = %d\nticks() %s\n", (unsigned)a,
         (unsigned)b, (unsigned)t, (int)r, k > 0 ? "> 0" : "= 0");
  return 0;
}
