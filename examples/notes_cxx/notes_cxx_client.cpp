// notes_cxx_client: the notes client of examples/notes written against the C++ layer: keeps three
// notes on a notes server (either one, C or C++), reads them back and reports on stdout exactly as
// the C client does.
//
//   notes_cxx_client HOST [PORT]      (port 1820 by default)
//
// Exit status 0 when every call did what it should; the first failed call is reported on stderr
// (the zt::error's report) and ends the client with status 1.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "notes.hpp"

namespace {

void print_note(const notes::note& n) {
  std::printf("note %u \"%s\": %s [", unsigned(n.id), n.title.c_str(), n.text.c_str());
  for (std::size_t t = 0; t < n.tags.size(); ++t) std::printf("%s%s", t ? " " : "", n.tags[t].c_str());
  std::printf("] stars %d %d %d\n", n.stars[0], n.stars[1], n.stars[2]);
}

std::uint32_t keep(notes::client& c, const char* title, const char* text, notes::labels tags, std::int16_t s) {
  const notes::note n{.id = 0, .title = title, .text = text, .tags = std::move(tags),
                      .stars = {s, std::int16_t(s + 1), std::int16_t(-s)}};
  const std::uint32_t id = c.add(n);
  if (id == 0) throw zt::application_error(1, "add(): the notebook is full");
  return id;
}

int run(const char* host, std::uint16_t port) {
  notes::client c(host, port);   // the import, released when c goes
  const std::uint32_t first = keep(c, "shopping", "bread, cheese", {"home", "today"}, 2);
  const std::uint32_t second = keep(c, "call Ann", "about the trip", {"today"}, 4);
  const std::uint32_t third = keep(c, "ideas", "", {"work", "later"}, 1);
  std::printf("kept %u %u %u\n", unsigned(first), unsigned(second), unsigned(third));

  notes::note n;
  if (c.fetch(second, n) == 0) print_note(n);

  notes::note_list found;
  const std::uint16_t hits = c.find("today", found);
  std::printf("today: %u\n", unsigned(hits));
  for (const notes::note& f : found) print_note(f);

  // the non-throwing form: a result that holds the value or the error
  const zt::result<std::string> title = c.try_title_of(third);
  std::printf("title of %u: %s\n", unsigned(third), title ? (title->empty() ? "(none)" : title->c_str()) : "(failed)");
  const std::string none = c.title_of(99);
  std::printf("title of 99: %s\n", none.empty() ? "(none)" : none.c_str());

  std::array<std::uint32_t, 4> counts{};
  c.totals(counts);
  std::printf("totals: %u notes, %u tags, %u stars, %u calls\n", unsigned(counts[0]), unsigned(counts[1]),
              unsigned(counts[2]), unsigned(counts[3]));
  c.clear();
  c.totals(counts);
  std::printf("after clear: %u notes\n", unsigned(counts[0]));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "Usage: %s HOST [PORT]\n", argv[0]);
    return 2;
  }
  try {
    return run(argv[1], std::uint16_t(argc == 3 ? std::atoi(argv[2]) : 1820));
  } catch (const zt::error& e) {
    std::fprintf(stderr, "notes_cxx_client: %s (%s:%d)\n", e.what(), e.file().c_str(), int(e.line()));
    return 1;
  }
}
