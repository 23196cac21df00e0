/* msg_server: exports the services msga and msgb, which both have a one-way message, and serves
 * with serve_msga(), serve_msgb(), plain rwait() or from a poll loop of its own (zt_loop_step,
 * for at most a minute); TRACE, when given, sets the trace switches.
 *
 *   msg_server PORT a|b|rwait|loop [TRACE] */
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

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

static int serve_from_loop(void) {
  const time_t end = time(NULL) + 60;
  while (time(NULL) < end) {
    int fds[8];
    struct pollfd p[8];
    const int n = zt_loop_fds(fds, 8);
    for (int i = 0; i < n && i < 8; ++i) {
      p[i].fd = fds[i];
      p[i].events = POLLIN;
      p[i].revents = 0;
    }
    const int32_t t = zt_loop_timeout();
    poll(p, (nfds_t)(n < 8 ? n : 8), t < 0 || t > 200 ? 200 : t);
    if (zt_loop_step(0) < 0) return -1;
  }
  return 0;
}

int main(int argc, char **argv) {
  int rc;
  if (argc != 3 && argc != 4) {
    fprintf(stderr, "Usage: %s PORT a|b|rwait|loop [TRACE]\n", argv[0]);
    return 2;
  }
  if (strcmp(argv[2], "loop") == 0 && zt_loop_open() < 0) {
    zt_perror("zt_loop_open");
    return 1;
  }
  if (export_msga(atoi(argv[1])) < 0 || export_msgb(atoi(argv[1])) < 0) {
    zt_perror("export");
    return 1;
  }
  if (argc == 4) zt_trace(argv[3]);
  if (strcmp(argv[2], "a") == 0) rc = serve_msga();
  else if (strcmp(argv[2], "b") == 0) rc = serve_msgb();
  else if (strcmp(argv[2], "loop") == 0) rc = serve_from_loop();
  else rc = rwait();
  if (rc < 0) zt_perror("serve");
  return rc < 0 ? 1 : rc;
}
