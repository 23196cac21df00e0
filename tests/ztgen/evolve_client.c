/* evolve_client: calls every procedure of the evolve service of one release (evolve_old.zti, or
 * evolve_new.zti when EVOLVE_NEW is defined) on 127.0.0.1 and writes one line per call:
 * "NAME ok VALUE" or "NAME failed ERRTYPE ERRNO".
 *
 *   evolve_client PORT */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef EVOLVE_NEW
#include "evolve_new_client.h"
#else
#include "evolve_old_client.h"
#endif

/* Makes one call to each procedure over a single import and passes every outcome through report,
   which prints it and resets the error state for the next call. EVOLVE_NEW selects between two
   sets of signatures for swap, add, size and name; the other procedures are called alike in both
   builds. */
static void report(const char *name, int ok, long long value) {
  if (ok) printf("%s ok %lld\n", name, value);
  else printf("%s failed %d %d\n", name, (int)errtype, errno);
  /* Cleared after each line, so that a later failure shows its own numbers and not those left by
     an earlier call. */
  errtype = 0;
  errno = 0;
}

int main(int argc, char **argv) {
  evolve_pt p;
  evolve_quad q;
  int32_t r;
  if (argc != 2) {
    fprintf(stderr, "Usage: %s PORT\n", argv[0]);
    return 2;
  }
  if (import_evolve("127.0.0.1", (uint16_t)atoi(argv[1])) < 0) {
    zt_perror("import");
    return 1;
  }
  memset(&p, 0, sizeof p);
  p.x = 1;
  p.y = 2;
  r = evolve_move(&p);
  /* -1 marks a failed call, so the arguments are chosen to give other results: here 1 + 2 + 1 = 4. */
  report("move", r != -1, r);
  r = evolve_scale(21);
  report("scale", r != -1, r);
  memset(&q, 0, sizeof q);
  q.count = 2;
  r = evolve_fill(&q);
  report("fill", r != -1, r);
  r = evolve_paint(evolve_green);
  report("paint", r != -1, r);
  {
#ifdef EVOLVE_NEW
    int32_t v = 5;
    r = evolve_swap(&v);
    /* The result only tells success; the number of interest is v, which the call has overwritten
       (-5). */
    report("swap", r != -1, v);
    r = evolve_add(3);
    report("add", r != -1, r);
    {
      const int64_t n = evolve_size();
      report("size", n != -1, (long long)n);
    }
    {
      /* Starts empty, so nothing is freed if the call leaves it untouched. */
      zt_bytes s = {0, NULL};
      r = evolve_name(&s);
      report("name", r != -1, (long long)s.len);
      if (s.data) zt_deallocate(s.data);
    }
#else
    r = evolve_swap(5);
    report("swap", r != -1, r);
    r = evolve_add(3, 4);
    report("add", r != -1, r);
    r = evolve_size();
    report("size", r != -1, r);
    {
      char *s = NULL;
      r = evolve_name(&s);
      report("name", r != -1, s ? (long long)strlen(s) : -1);
      if (s) zt_deallocate(s);
    }
#endif
  }
  r = evolve_same(41);
  report("same", r != -1, r);
  free_evolve(_evolve_import);
  return 0;
}
