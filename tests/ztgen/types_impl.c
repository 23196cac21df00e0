/* types_impl: the implementations of the types service: each gives back what it got, so that a
 * client sees every value after a round trip. Everything handed back comes from zt_allocate. */
#include <string.h>

#include "types_server.h"

/* Duplicates a block into memory from zt_allocate, giving NULL for a null or empty source. The
   copy helpers below build on it, from plain text up to a holder with nested lists, so that
   results never share memory with the arguments. The procedures use them to echo their input,
   except for tell and told, which keep and report running totals in file-level variables. */
static void *copy_of(const void *p, size_t n) {
  void *c;
  if (!p || n == 0) return NULL;
  c = zt_allocate((int32_t)n);
  if (c) memcpy(c, p, n);
  return c;
}

/* The terminator is counted in, so an empty string becomes a one-byte block and stays distinct
   from null. */
static char *copy_text(const char *s) { return s ? (char *)copy_of(s, strlen(s) + 1) : NULL; }

static zt_bytes copy_bytes(const zt_bytes *b) {
  zt_bytes c;
  c.len = b->len;
  c.data = (uint8_t *)copy_of(b->data, b->len);
  return c;
}

/* The assignment carries over the plain members but also the source's pointers; each of those is
   then replaced by a copy. A pointer member added to the type needs its own line here, or both
   holders would refer to one block. */
static void copy_holder(types_holder *to, const types_holder *from) {
  uint32_t i;
  *to = *from;
  to->small = copy_bytes(&from->small);
  to->any = copy_bytes(&from->any);
  to->note.value = copy_text(from->note.value);
  to->all.items = (char **)copy_of(from->all.items, from->all.count * sizeof *from->all.items);
  /* The array copy still holds the source's string pointers until this loop gives each entry its
     own string. */
  for (i = 0; i < from->all.count; ++i) to->all.items[i] = copy_text(from->all.items[i]);
}

int64_t types_numbers(const types_ints *v, types_ints *w, int8_t a, uint8_t b, int64_t c, uint64_t d) {
  w->a = a;
  w->b = b;
  w->c = c;
  w->d = d;
  return v->c;
}

types_colour types_enums(types_colour c, types_level *l, types_colour *back) {
  (void)l;   /* travels back as it came */
  *back = c;
  return c;
}

uint32_t types_blobs(const zt_bytes *small, const zt_bytes *any, zt_bytes *back, zt_bytes *both) {
  uint32_t i;
  *back = copy_bytes(any);
  /* Stopping at half the length swaps each pair once: {1, 2, 3} swaps its ends and keeps the 2. A
     length of 0 or 1 swaps nothing. */
  for (i = 0; i < both->len / 2; ++i) {   /* reversed in place */
    const uint8_t t = both->data[i];
    both->data[i] = both->data[both->len - 1 - i];
    both->data[both->len - 1 - i] = t;
  }
  return small->len;
}

int32_t types_optionals(const types_maybe_int *i, const types_maybe_text *t, types_maybe_int *i2,
                        types_maybe_text *t2) {
  *i2 = *i;
  t2->present = t->present;
  t2->value = copy_text(t->value);
  /* With flags of 0 or 1 the result tells the cases apart: 3 means that both were present. */
  return i->present + 2 * t->present;
}

uint32_t types_sequences(const types_longs *l, const types_texts *t, types_longs *l2, types_texts *t2) {
  uint32_t i;
  l2->count = l->count;
  l2->items = (int64_t *)copy_of(l->items, l->count * sizeof *l->items);
  t2->count = t->count;
  t2->items = (char **)copy_of(t->items, t->count * sizeof *t->items);
  /* Same two stages as in copy_holder: first the pointers, then a separate copy of each text. */
  for (i = 0; i < t->count; ++i) t2->items[i] = copy_text(t->items[i]);
  return l->count + t->count;
}

int32_t types_nested(const types_holders *h, types_holders *back, types_maybe_holder *m) {
  uint32_t i;
  back->count = h->count;
  back->items = (types_holder *)copy_of(h->items, h->count * sizeof *h->items);
  for (i = 0; i < h->count; ++i) copy_holder(&back->items[i], &h->items[i]);
  /* Marks a present holder in place, so the client can see that it went through here. */
  if (m->present) m->value.c = types_green;
  return (int32_t)h->count;
}

char *types_text(const char *s, int32_t grow) {
  const size_t n = s ? strlen(s) : 0;
  /* Room for the text, the added x's and the terminator: "ab" with grow 3 takes 6 bytes and gives
     "abxxx". */
  char *c = (char *)zt_allocate((int32_t)(n + (size_t)grow + 1));
  if (!c) return NULL;
  if (n) memcpy(c, s, n);
  memset(c + n, 'x', (size_t)grow);
  c[n + (size_t)grow] = 0;
  return c;
}

/* Kept for the life of the process: types_tell adds to both, types_told reads them without
   resetting. */
static int32_t messages;
static int64_t message_sum;

void types_tell(int32_t v, const zt_bytes *b) {
  ++messages;
  message_sum += v + (int64_t)b->len;
}

int32_t types_told(int32_t *count, int64_t *sum, int32_t *blocks, uint32_t *dropped) {
  *count = messages;
  *sum = message_sum;
  *blocks = zt_live_blocks;
  *dropped = zt_msg_dropped;
  return 0;
}

int32_t types_edit(char **s, int32_t code, types_ints *w) {
  char *longer;
  /* Refused before anything is changed, so *s and w are still as they came. */
  if (code) return zt_fail(code, "told to fail");
  /* Built before the old string is released, because types_text reads from it; if this fails, *s
     keeps its old value. A null *s becomes "x". */
  longer = types_text(*s, 1);
  if (!longer) return -1;
  if (*s) zt_deallocate(*s);   /* an 'in out' string replaced is released by the implementation */
  *s = longer;
  w->a = 1;
  return 0;
}
