/* probe_impl: implementations of the probe service for the generator's tests. Each derives its
 * results from its arguments by a rule the tests know; strings handed back come from zt_allocate. */
#include <string.h>

#include "probe.h"

static int32_t oneway_total;

static char *joined(const char *a, const char *b) {
  const size_t na = strlen(a), nb = strlen(b);
  char *s = (char *)zt_allocate((int32_t)(na + nb + 1));
  if (!s) return NULL;
  memcpy(s, a, na);
  memcpy(s + na, b, nb + 1);
  return s;
}

uint8_t basics(uint8_t c, uint8_t b, int16_t s, uint16_t us, uint16_t w16, int32_t l, uint32_t ul,
               uint32_t w32, float f, double d, double *sum) {
  *sum = (double)c + (double)b + (double)s + (double)us + (double)w16 + (double)l + (double)ul + (double)w32 +
         (double)f + d;
  return (uint8_t)(c ^ b);
}

/* t becomes t + "!", u is "u:" + s, the result a copy of s (null stays null). */
char *echo(const char *s, char **t, char **u) {
  char *old = *t;
  *t = joined(old ? old : "(null)", "!");
  if (old) zt_deallocate(old);
  *u = joined("u:", s ? s : "(null)");
  return s ? joined(s, "") : NULL;
}

/* b is a reversed and doubled; the two names change places. */
int32_t arrays(const int32_t a[3], int32_t b[3], char *names[2]) {
  char *first = names[0];
  int i;
  for (i = 0; i < 3; ++i) b[i] = a[2 - i] * 2;
  names[0] = names[1];
  names[1] = first;
  return a[0] + a[1] + a[2];
}

/* y is x with id + 1, name + "+", its tags reversed, its corners and code in reverse order;
 * p's a is negated and b grows by one. The result is the number of x's tags. */
uint16_t records(const item *x, item *y, pair *p) {
  uint16_t i;
  y->id = x->id + 1;
  y->name = joined(x->name ? x->name : "(null)", "+");
  y->tags.count = x->tags.count;
  for (i = 0; i < x->tags.count; ++i) {
    const char *t = x->tags.items[x->tags.count - 1 - i];
    y->tags.items[i] = t ? joined(t, "") : NULL;
  }
  y->corners[0] = x->corners[1];
  y->corners[1] = x->corners[0];
  for (i = 0; i < 3; ++i) y->code[i] = x->code[2 - i];
  p->a = (int16_t)-p->a;
  p->b = p->b + 1;
  return x->tags.count;
}

/* found gets one item per number (id the number, name the word of the same place or "-"):
 * more than three numbers make it longer than its bound, which the stub refuses. ps is reversed.
 * The result is the sum of the numbers. */
int32_t sequences(const words *w, const numbers *n, items *found, pairs *ps) {
  int32_t sum = 0;
  uint16_t i;
  found->count = n->count;
  for (i = 0; i < n->count; ++i) {
    sum += n->items[i];
    if (i >= 3) continue;
    found->items[i].id = (uint32_t)n->items[i];
    found->items[i].name = joined(i < w->count && w->items[i] ? w->items[i] : "-", "");
  }
  for (i = 0; i < ps->count / 2; ++i) {
    const pair t = ps->items[i];
    ps->items[i] = ps->items[ps->count - 1 - i];
    ps->items[ps->count - 1 - i] = t;
  }
  return sum;
}

void nothing(void) {}

void oneway(int32_t v, const char *s) { oneway_total += v + (int32_t)(s ? strlen(s) : 0); }

void note(const char *text) { (void)text; }

/* v plus everything oneway has added up so far */
int32_t guarded(int32_t v) { return v + oneway_total; }

char *empty_reply(words *w) {
  w->count = 0;
  return NULL;
}
