/* notes_server: serves the "notes" service; the procedures below are the implementations that
 * the generated server stubs (notes_server.c in the build folder) call.
 *
 *   notes_server [-port N]      (port 1820 by default)
 *
 * Strings the stubs hand in belong to the stubs, which free them after the call; strings handed
 * back (results, 'out' values) must come from zt_allocate, and the stubs free them after the reply. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "notes_server.h"

enum { MAX_NOTES = 64 };

static notes_note book[MAX_NOTES];
static int32_t book_count;
static uint32_t next_id = 1;
static uint32_t calls;

static char *copy_text(const char *s) {
  size_t n;
  char *c;
  if (!s) return NULL;
  n = strlen(s) + 1;
  c = (char *)zt_allocate((int32_t)n);
  if (c) memcpy(c, s, n);
  return c;
}

/* A deep copy: every string of the copy is its own. */
static void copy_note(notes_note *to, const notes_note *from) {
  uint16_t i;
  *to = *from;
  to->title = copy_text(from->title);
  to->text = copy_text(from->text);
  for (i = 0; i < from->tags.count && i < 8; ++i) to->tags.items[i] = copy_text(from->tags.items[i]);
}

static const notes_note *lookup(uint32_t id) {
  int32_t i;
  for (i = 0; i < book_count; ++i)
    if (book[i].id == id) return &book[i];
  return NULL;
}

uint32_t notes_add(const notes_note *n) {
  ++calls;
  if (book_count == MAX_NOTES) return 0;
  copy_note(&book[book_count], n);
  book[book_count].id = next_id++;
  return book[book_count++].id;
}

int32_t notes_fetch(uint32_t id, notes_note *n) {
  const notes_note *found = lookup(id);
  ++calls;
  if (!found) return -1;
  copy_note(n, found);
  return 0;
}

uint16_t notes_find(const char *tag, notes_note_list *found) {
  int32_t i;
  uint16_t t;
  ++calls;
  for (i = 0; i < book_count && found->count < 16; ++i)
    for (t = 0; t < book[i].tags.count; ++t)
      if (tag && book[i].tags.items[t] && strcmp(tag, book[i].tags.items[t]) == 0) {
        copy_note(&found->items[found->count++], &book[i]);
        break;
      }
  return found->count;
}

char *notes_title_of(uint32_t id) {
  const notes_note *found = lookup(id);
  ++calls;
  return found ? copy_text(found->title) : NULL;
}

int32_t notes_totals(uint32_t counts[4]) {
  int32_t i, k;
  ++calls;
  counts[0] = (uint32_t)book_count;
  counts[1] = counts[2] = 0;
  for (i = 0; i < book_count; ++i) {
    counts[1] += book[i].tags.count;
    for (k = 0; k < 3; ++k) counts[2] += (uint32_t)book[i].stars[k];
  }
  counts[3] = calls;
  return 0;
}

int32_t notes_clear(void) {   /* shares its prototype with the client stub, which returns int32 */
  int32_t i;
  ++calls;
  for (i = 0; i < book_count; ++i) notes_free_note(&book[i]);
  book_count = 0;
  return 0;
}

int main(int argc, char **argv) {
  int32_t port = 1820;
  int rc;
  if (argc == 3 && strcmp(argv[1], "-port") == 0) {
    port = atoi(argv[2]);
  } else if (argc != 1) {
    fprintf(stderr, "Usage: %s [-port N]\n", argv[0]);
    return 2;
  }
  if (export_notes(port) < 0) {
    zt_perror("export_notes");
    return 1;
  }
  rc = rwait();
  if (rc < 0) {
    zt_perror("rwait");
    return 1;
  }
  return rc;
}
