/* notes_client: keeps three notes on a notes server, reads them back and reports on stdout.
 *
 *   notes_client HOST [PORT]      (port 1820 by default)
 *
 * Exit status 0 when every call did what it should; the first failed call is reported and ends
 * the client with status 1. Values a stub hands back are the caller's: strings with zt_deallocate,
 * records and sequences with notes_free_<type>. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "notes_client.h"

static void failed(const char *what) {
  zt_perror(what);
  exit(1);
}

static void print_note(const notes_note *n) {
  uint16_t t;
  printf("note %u \"%s\": %s [", (unsigned)n->id, n->title ? n->title : "", n->text ? n->text : "");
  for (t = 0; t < n->tags.count; ++t) printf("%s%s", t ? " " : "", n->tags.items[t] ? n->tags.items[t] : "");
  printf("] stars %d %d %d\n", n->stars[0], n->stars[1], n->stars[2]);
}

/* An 'in' note is only read by the stub, so its strings may be the caller's own. */
static uint32_t keep(char *title, char *text, char *tag1, char *tag2, int16_t s) {
  notes_note n;
  uint32_t id;
  memset(&n, 0, sizeof n);
  n.title = title;
  n.text = text;
  n.tags.items[n.tags.count++] = tag1;
  if (tag2) n.tags.items[n.tags.count++] = tag2;
  n.stars[0] = s;
  n.stars[1] = (int16_t)(s + 1);
  n.stars[2] = (int16_t)-s;
  id = notes_add(&n);
  if (id == 4294967295u || id == 0) failed("add");
  return id;
}

int main(int argc, char **argv) {
  notes_note n;
  notes_note_list found;
  uint32_t counts[4] = {0, 0, 0, 0};
  uint32_t first, second, third;
  uint16_t i, hits;
  char *title;

  if (argc < 2 || argc > 3) {
    fprintf(stderr, "Usage: %s HOST [PORT]\n", argv[0]);
    return 2;
  }
  if (import_notes(argv[1], (uint16_t)(argc == 3 ? atoi(argv[2]) : 1820)) < 0) {
    zt_perror("import_notes");
    return 1;
  }
  first = keep("shopping", "bread, cheese", "home", "today", 2);
  second = keep("call Ann", "about the trip", "today", NULL, 4);
  third = keep("ideas", "", "work", "later", 1);
  printf("kept %u %u %u\n", (unsigned)first, (unsigned)second, (unsigned)third);

  memset(&n, 0, sizeof n);
  if (notes_fetch(second, &n) != 0) failed("fetch");
  else print_note(&n);
  notes_free_note(&n);

  memset(&found, 0, sizeof found);
  hits = notes_find("today", &found);
  if (hits == 65535) failed("find");
  printf("today: %u\n", (unsigned)hits);
  for (i = 0; i < found.count; ++i) print_note(&found.items[i]);
  notes_free_note_list(&found);

  title = notes_title_of(third);
  printf("title of %u: %s\n", (unsigned)third, title ? title : "(none)");
  if (title) zt_deallocate(title);
  title = notes_title_of(99);
  printf("title of 99: %s\n", title ? title : "(none)");
  if (title) zt_deallocate(title);

  if (notes_totals(counts) != 0) failed("totals");
  printf("totals: %u notes, %u tags, %u stars, %u calls\n", (unsigned)counts[0], (unsigned)counts[1],
         (unsigned)counts[2], (unsigned)counts[3]);
  if (notes_clear() < 0) failed("clear");
  if (notes_totals(counts) != 0) failed("totals");
  printf("after clear: %u notes\n", (unsigned)counts[0]);
  free_notes(_notes_import);
  return 0;
}
