/* probe_server: serves the probe service on 127.0.0.1 for the generator's tests.
 *
 *   probe_server PORT [-liar]
 *
 * With -liar the k-th call of each procedure (k = 0, 1, ...) gets only the first k bytes of its
 * reply data, so that a client sees every short reply once before the whole one. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "probe.h"

enum { NPROCS = 10 };
static int32_t lies[NPROCS];

static int lie(int pr, uint8_t *data, uint8_t **reply, int32_t *len) {
  const int rc = _probe_procedures[pr](data, reply, len);
  if (*reply && *len - ZT_REPLYHDR_LEN > lies[pr]) *len = ZT_REPLYHDR_LEN + lies[pr];
  ++lies[pr];
  return rc;
}

#define LIAR(n) \
  static int liar##n(uint8_t *data, uint8_t **reply, int32_t *len) { return lie(n, data, reply, len); }
LIAR(0) LIAR(1) LIAR(2) LIAR(3) LIAR(4) LIAR(5) LIAR(6) LIAR(7) LIAR(8) LIAR(9)
static const zt_procedure liars[NPROCS] = {liar0, liar1, liar2, liar3, liar4, liar5, liar6, liar7, liar8, liar9};

int main(int argc, char **argv) {
  int32_t sid = -1;
  int rc;
  if (argc < 2) {
    fprintf(stderr, "Usage: %s PORT [-liar]\n", argv[0]);
    return 2;
  }
  if (argc == 3 && strcmp(argv[2], "-liar") == 0)
    rc = export_service("probe", NULL, atoi(argv[1]), 0, 1, 0, 0, 0, NULL, 800, p_rx, p_null, p_null, 60, 5, 0750,
                        0, 0, 0, 20, liars, NPROCS, _probe_permission, _probe_random, 741, &sid);
  else
    rc = export_probe(atoi(argv[1]));
  if (rc < 0) {
    zt_perror("export");
    return 1;
  }
  rc = rwait();
  if (rc < 0) zt_perror("rwait");
  return rc < 0 ? 1 : rc;
}
