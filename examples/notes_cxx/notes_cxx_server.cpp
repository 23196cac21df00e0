// notes_cxx_server: the notes server of examples/notes written against the C++ layer: a class
// derived from notes::server gives the six procedures; it answers the C client and the C++ one
// exactly as the C server does.
//
//   notes_cxx_server [-port N]      (port 1820 by default)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "notes.hpp"

namespace {

class notebook : public notes::server {
 public:
  std::uint32_t add(const notes::note& n) override {
    ++calls_;
    if (book_.size() == MAX_NOTES) return 0;
    book_.push_back(n);
    book_.back().id = next_id_++;
    return book_.back().id;
  }
  std::int32_t fetch(std::uint32_t id, notes::note& n) override {
    ++calls_;
    const notes::note* found = lookup(id);
    if (!found) return -1;
    n = *found;
    return 0;
  }
  std::uint16_t find(const std::string& tag, notes::note_list& found) override {
    ++calls_;
    for (const notes::note& n : book_) {
      if (found.size() == 16) break;
      for (const std::string& t : n.tags)
        if (t == tag) {
          found.push_back(n);
          break;
        }
    }
    return std::uint16_t(found.size());
  }
  std::string title_of(std::uint32_t id) override {   // "" travels as the C server's null does not
    ++calls_;
    const notes::note* found = lookup(id);
    return found ? found->title : "";
  }
  std::int32_t totals(std::array<std::uint32_t, 4>& counts) override {
    ++calls_;
    counts = {std::uint32_t(book_.size()), 0, 0, calls_};
    for (const notes::note& n : book_) {
      counts[1] += std::uint32_t(n.tags.size());
      for (std::int16_t s : n.stars) counts[2] += std::uint32_t(s);
    }
    return 0;
  }
  void clear() override {
    ++calls_;
    book_.clear();
  }

 private:
  static constexpr std::size_t MAX_NOTES = 64;
  const notes::note* lookup(std::uint32_t id) const {
    for (const notes::note& n : book_)
      if (n.id == id) return &n;
    return nullptr;
  }
  std::vector<notes::note> book_;
  std::uint32_t next_id_ = 1, calls_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::int32_t port = 1820;
  if (argc == 3 && std::strcmp(argv[1], "-port") == 0) {
    port = std::atoi(argv[2]);
  } else if (argc != 1) {
    std::fprintf(stderr, "Usage: %s [-port N]\n", argv[0]);
    return 2;
  }
  try {
    notebook book;
    return book.serve(port);
  } catch (const zt::error& e) {
    std::fprintf(stderr, "notes_cxx_server: %s\n", e.what());
    return 1;
  }
}
