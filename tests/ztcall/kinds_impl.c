/* kinds_impl: implementations of the "kinds" service (tests/ztcall/kinds.zti) for ztcall's tests,
 * with rules the tests know: every value comes back as it went, copied into buffers from
 * zt_allocate, which the server stubs free after the reply. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kinds_server.h"

static char *copy_text(const char *s) {
  char *c;
  if (!s) return NULL;
  c = (char *)zt_allocate((int32_t)strlen(s) + 1);
  if (c) memcpy(c, s, strlen(s) + 1);
  return c;
}

static void copy_bytes(const zt_bytes *from, zt_bytes *to) {
  to->len = 0;
  to->data = NULL;
  if (from->len == 0) return;
  to->data = (uint8_t *)zt_allocate((int32_t)from->len);
  if (!to->data) return;
  memcpy(to->data, from->data, from->len);
  to->len = from->len;
}

/* w is v; the result is c */
int64_t kinds_numbers(const kinds_ints *v, kinds_ints *w, int8_t a, uint8_t b, int64_t c, uint64_t d) {
  (void)a;
  (void)b;
  (void)d;
  *w = *v;
  return c;
}

/* back is c; l comes back as it came */
kinds_colour kinds_enums(kinds_colour c, kinds_level *l, kinds_colour *back) {
  (void)l;
  *back = c;
  return c;
}

/* back is any; both comes back as it came; the result is the length of small */
uint32_t kinds_blobs(const zt_bytes *small, const zt_bytes *any, zt_bytes *back, zt_bytes *both) {
  (void)both;
  copy_bytes(any, back);
  return small->len;
}

/* i2 is i, t2 is t; the result is 1 when i is there, else 0 */
int32_t kinds_optionals(const kinds_maybe_int *i, const kinds_maybe_text *t, kinds_maybe_int *i2,
                        kinds_maybe_text *t2) {
  *i2 = *i;
  t2->present = t->present;
  t2->value = t->present ? copy_text(t->value) : NULL;
  return i->present;
}

/* l2 is l, t2 is t; the result is the number of texts */
uint32_t kinds_sequences(const kinds_longs *l, const kinds_texts *t, kinds_longs *l2, kinds_texts *t2) {
  uint32_t k;
  l2->count = 0;
  l2->items = l->count ? (int64_t *)zt_allocate((int32_t)(l->count * sizeof(int64_t))) : NULL;
  if (l2->items) {
    memcpy(l2->items, l->items, l->count * sizeof(int64_t));
    l2->count = l->count;
  }
  t2->count = 0;
  t2->items = t->count ? (char **)zt_allocate((int32_t)(t->count * sizeof(char *))) : NULL;
  if (t2->items) {
    for (k = 0; k < t->count; ++k) t2->items[k] = copy_text(t->items[k]);
    t2->count = t->count;
  }
  return t->count;
}

/* back is empty; m comes back as it came; the result is the number of holders */
int32_t kinds_nested(const kinds_holders *h, kinds_holders *back, kinds_maybe_holder *m) {
  (void)m;
  back->count = 0;
  back->items = NULL;
  return (int32_t)h->count;
}

/* s, with grow copies of "+" after it */
char *kinds_text(const char *s, int32_t grow) {
  size_t n = s ? strlen(s) : 0;
  char *c;
  if (grow < 0 || grow > 70000) grow = 0;
  c = (char *)zt_allocate((int32_t)(n + (size_t)grow + 1));
  if (!c) return NULL;
  if (s) memcpy(c, s, n);
  memset(c + n, '+', (size_t)grow);
  c[n + (size_t)grow] = '\0';
  return c;
}

void kinds_tell(int32_t v, const zt_bytes *b) {
  (void)v;
  (void)b;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "Usage: %s PORT\n", argv[0]);
    return 2;
  }
  if (export_kinds(atoi(argv[1])) < 0) {
    zt_perror("export_kinds");
    return 1;
  }
  return rwait() < 0 ? 1 : 0;
}
