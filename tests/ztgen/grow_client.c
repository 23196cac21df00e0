/* grow_client: calls every procedure of the grow service of one release (grow_v1.zti, or
 * grow_v2.zti when GROW_V2 is defined) on 127.0.0.1 and writes one line per call:
 * "NAME ok VALUE" or "NAME failed ERRTYPE ERRNO".
 *
 *   grow_client PORT */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef GROW_V2
#include "grow_v2_client.h"
#else
#include "grow_v1_client.h"
#endif

/* Imports the service, sets up the arguments once, then makes the calls in a fixed order and
   passes each outcome here to be printed. A result of -1 counts as failure, so a procedure that
   really answers -1 is printed as failed too. Clearing errtype and errno after each line keeps one
   call's error out of a later one's line. */
static int report(const char *name, int ok, long long value) {
  if (ok) printf("%s ok %lld\n", name, value);
  else printf("%s failed %d %d\n", name, (int)errtype, errno);
  errtype = 0;
  errno = 0;
  return ok;
}

int main(int argc, char **argv) {
  grow_added ad;
  grow_retyped rt;
  grow_bounded bd;
  grow_swapped sw;
  grow_point pt, back;
  grow_outer ou;
  int32_t r;
  if (argc != 2) {
    fprintf(stderr, "Usage: %s PORT\n", argv[0]);
    return 2;
  }
  if (import_grow("127.0.0.1", (uint16_t)atoi(argv[1])) < 0) {
    zt_perror("import");
    return 1;
  }
  /* Fields that are not set below go out as zeros, such as the rest of bd after its count. */
  memset(&ad, 0, sizeof ad);
  memset(&rt, 0, sizeof rt);
  memset(&bd, 0, sizeof bd);
  memset(&sw, 0, sizeof sw);
  memset(&pt, 0, sizeof pt);
  memset(&back, 0, sizeof back);
  memset(&ou, 0, sizeof ou);
  ad.x = 1;
  ad.y = 2;
  rt.x = 1;
  rt.y = 2;
  bd.count = 2;
  sw.x = 1;
  sw.y = 2;
  pt.x = 4;
  ou.i.a = 1;
  ou.z = 2;
#ifdef GROW_V2
  ad.z = 3;
  pt.y = 6;
  ou.i.b = 4;
#endif
  r = grow_add_field(&ad);
  report("add_field", r != -1, r);
  r = grow_retype_field(&rt);
  report("retype_field", r != -1, r);
#ifdef GROW_V2
  r = grow_add_param(3, 4);
  report("add_param", r != -1, r);
  {
    /* v goes in and comes back: its new value is printed, while r only tells whether the call
       worked. */
    int32_t v = 5;
    r = grow_redirect(&v);
    report("redirect", r != -1, v);
  }
  {
    const int64_t n = grow_retype_result(21);
    report("retype_result", n != -1, (long long)n);
  }
#else
  r = grow_add_param(3);
  report("add_param", r != -1, r);
  r = grow_redirect(5);
  report("redirect", r != -1, r);
  r = grow_retype_result(21);
  report("retype_result", r != -1, r);
#endif
  r = grow_rebound(&bd);
  report("rebound", r != -1, r);
  r = grow_add_enumerator(grow_g_green);
  report("add_enumerator", r != -1, r);
  r = grow_swap_fields(&sw);
  report("swap_fields", r != -1, r);
  r = grow_swap_names(grow_low);
  report("swap_names", r != -1, r);
  r = grow_ext_field(&pt, &back);
  /* back is printed only when the call worked; otherwise it need not hold an answer. */
  if (report("ext_field", r != -1, r)) {
#ifdef GROW_V2
    printf("ext_field_back ok %d %d\n", (int)back.x, (int)back.y);
#else
    printf("ext_field_back ok %d\n", (int)back.x);
#endif
  }
#ifdef GROW_V2
  r = grow_ext_param(3, 4);
#else
  r = grow_ext_param(3);
#endif
  report("ext_param", r != -1, r);
  r = grow_ext_nested(&ou);
  report("ext_nested", r != -1, r);
#ifdef GROW_V2
  r = grow_ext_message(7, 6);
#else
  r = grow_ext_message(7);
#endif
  /* A message that went out writes no line of its own. The told call after it shows what the
     server kept: 706 for 7 and 6, or 700 for 7 alone, from a server of the same release. */
  if (r < 0) report("ext_message", 0, 0);
  r = grow_told();
  report("told", r != -1, r);
#ifdef GROW_V2
  r = grow_added_proc(41);
  report("added_proc", r != -1, r);
#endif
  free_grow(_grow_import);
  /* Failed calls show only in the printed lines, not in the exit status. */
  return 0;
}
