/* evolve_server: serves the evolve service of one release (evolve_old.zti, or evolve_new.zti
 * when EVOLVE_NEW is defined) on 127.0.0.1; every procedure answers with data.
 *
 *   evolve_server PORT */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef EVOLVE_NEW
#include "evolve_new_server.h"
#else
#include "evolve_old_server.h"
#endif

/* Answers each call by a small fixed rule, so that the client can tell from the number alone that
   its arguments arrived. The two builds differ in the signatures of scale, swap, add, size and
   name, while move, fill, paint and same are shared. main exports the service first and then stays
   in rwait. */
int32_t evolve_move(const evolve_pt *p) { return p->x + p->y + 1; }
int32_t evolve_fill(const evolve_quad *q) { return q->count; }
evolve_colour evolve_paint(evolve_colour c) { return c; }
#ifdef EVOLVE_NEW
int32_t evolve_scale(int64_t f) { return (int32_t)f * 2; }
/* The negated number travels back through v; the 1 only says that the call worked. */
int32_t evolve_swap(int32_t *v) { *v = -*v; return 1; }
int32_t evolve_add(int32_t a) { return a; }
int64_t evolve_size(void) { return INT64_MAX; }
/* Two bytes with their length and no terminator, unlike the string of the other build. */
int32_t evolve_name(zt_bytes *s) {
  s->data = (uint8_t *)zt_allocate(2);
  if (!s->data) return -1;
  memcpy(s->data, "hi", 2);
  s->len = 2;
  return 0;
}
#else
int32_t evolve_scale(int32_t f) { return f * 2; }
int32_t evolve_swap(int32_t v) { return -v; }
int32_t evolve_add(int32_t a, int32_t b) { return a + b; }
int32_t evolve_size(void) { return 4; }
int32_t evolve_name(char **s) {
  *s = (char *)zt_allocate(3);
  if (*s) memcpy(*s, "hi", 3);
  return 0;
}
#endif
int32_t evolve_same(int32_t v) { return v + 1; }

int main(int argc, char **argv) {
  int rc;
  if (argc != 2) {
    fprintf(stderr, "Usage: %s PORT\n", argv[0]);
    return 2;
  }
  if (export_evolve(atoi(argv[1])) < 0) {
    zt_perror("export");
    return 1;
  }
  rc = rwait();
  if (rc < 0) zt_perror("rwait");
  return rc < 0 ? 1 : rc;
}
