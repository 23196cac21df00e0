/* msg_server: exports the services msga and msgb, which both have a one-way message, and serves
 * with serve_msga(), serve_msgb() or plain rwait(); TRACE, when given, sets the trace switches.
 *
 *   msg_server PORT a|b|rwait [TRACE] */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "msga_server.h"
#include "msgb_server.h"

static int32_t count_a, count_b;
static int64_t sum_a, sum_b;

int32_t msga_note(int32_t v) {
  ++count_a;
  sum_a += v;
  return 0;
}
int32_t msga_told(int32_t *count, int64_t *sum, uint32_t *dropped) {
  *count = count_a;
  *sum = sum_a;
  *dropped = zt_msg_dropped;
  return 0;
}
int32_t msgb_note(int32_t v) {
  ++count_b;
  sum_b += v;
  return 0;
}
int32_t msgb_told(int32_t *count, int64_t *sum, uint32_t *dropped) {
  *count = count_b;
  *sum = sum_b;
  *dropped = zt_msg_dropped;
  return 0;
}

int main(int argc, char **argv) {
  int rc;
  if (argc != 3 && argc != 4) {
    fprintf(stderr, "Usage: %s PORT a|b|rwait [TRACE]\n", argv[0]);
    return 2;
  }
  if (export_msga(atoi(argv[1])) < 0 || export_msgb(atoi(argv[1])) < 0) {
    zt_perror("export");
    return 1;
  }
  if (argc == 4) zt_trace(argv[3]);
  if (strcmp(argv[2], "a") == 0) rc = serve_msga();
  else if (strcmp(argv[2], "b") == 0) rc = serve_msgb();
  else rc = rwait();
  if (rc < 0) zt_perror("serve");
  return rc < 0 ? 1 : rc;
}
