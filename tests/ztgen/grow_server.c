/* grow_server: serves the grow service of one release (grow_v1.zti, or grow_v2.zti when GROW_V2
 * is defined) on 127.0.0.1; every procedure answers with what it understood of its arguments.
 *
 *   grow_server PORT */
#include <stdio.h>
#include <stdlib.h>

#ifdef GROW_V2
#include "grow_v2_server.h"
#else
#include "grow_v1_server.h"
#endif

/* Packs small arguments into the decimal digits of one result, so that a lost or misplaced field
   shows in the number. The message procedure has no such answer to give: it leaves its number in
   last_message, which grow_told hands out later, or -1 while no message has come. main must export
   the service before it starts serving. */
static int32_t last_message = -1;

int32_t grow_retype_field(const grow_retyped *p) { return (int32_t)(p->x + p->y); }
int32_t grow_rebound(const grow_bounded *s) { return s->count; }
grow_grown grow_add_enumerator(grow_grown c) { return c; }
/* 1 and 2 give 12; if they arrived in each other's place, the result would be 21. */
int32_t grow_swap_fields(const grow_swapped *p) { return p->x * 10 + p->y; }
grow_renamed grow_swap_names(grow_renamed c) { return c; }
int32_t grow_told(void) { return last_message; }
#ifdef GROW_V2
int32_t grow_add_field(const grow_added *p) { return p->x * 100 + p->y * 10 + p->z; }
int32_t grow_add_param(int32_t a, int32_t b) { return a + b; }
/* The answer travels in *v, 5 becoming -5; the result is just a fixed 1. */
int32_t grow_redirect(int32_t *v) {
  *v = -*v;
  return 1;
}
/* The cast comes before the doubling, so a large v does not overflow 32 bits. */
int64_t grow_retype_result(int32_t v) { return (int64_t)v * 2; }
int32_t grow_ext_field(const grow_point *p, grow_point *back) {
  *back = *p;
  return p->x * 100 + p->y;
}
int32_t grow_ext_param(int32_t a, int32_t b) { return a * 100 + b; }
int32_t grow_ext_nested(const grow_outer *o) { return o->i.a * 100 + o->i.b * 10 + o->z; }
int32_t grow_ext_message(int32_t v, int32_t w) {
  last_message = v * 100 + w;
  return 0;
}
int32_t grow_added_proc(int32_t v) { return v + 1; }
#else
int32_t grow_add_field(const grow_added *p) { return p->x * 10 + p->y; }
int32_t grow_add_param(int32_t a) { return a; }
int32_t grow_redirect(int32_t v) { return v + 1; }
int32_t grow_retype_result(int32_t v) { return v * 2; }
int32_t grow_ext_field(const grow_point *p, grow_point *back) {
  *back = *p;
  return p->x * 100;
}
int32_t grow_ext_param(int32_t a) { return a; }
/* The tens digit stays 0, where the other release puts i.b: 1 and 2 give 102 here, and 1, 4 and 2
   give 142 there. */
int32_t grow_ext_nested(const grow_outer *o) { return o->i.a * 100 + o->z; }
int32_t grow_ext_message(int32_t v) {
  last_message = v * 100;
  return 0;
}
#endif

int main(int argc, char **argv) {
  int rc;
  if (argc != 2) {
    fprintf(stderr, "Usage: %s PORT\n", argv[0]);
    return 2;
  }
  if (export_grow(atoi(argv[1])) < 0) {
    zt_perror("export");
    return 1;
  }
  rc = serve_grow();
  if (rc < 0) zt_perror("serve_grow");
  /* A negative rc becomes exit status 1; other values pass through. */
  return rc < 0 ? 1 : rc;
}
