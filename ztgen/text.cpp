// text: the interface text a server embeds: its service alone, in one piece, without comments.
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "ztgen/ztgen.h"

namespace {

// The text without its comments ('#' or "//" to the end of the line, outside strings), without
// trailing blanks, carriage returns and lines left empty.
std::string strip(const std::string& s) {
  std::string out, line;
  bool in_string = false, comment = false;
  auto end_line = [&] {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    bool blank = true;
    for (const char c : line) blank = blank && (c == ' ' || c == '\t');
    if (!blank) out += line + "\n";
    line.clear();
    in_string = comment = false;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\n') {
      end_line();
      continue;
    }
    if (comment || c == '\r') continue;
    if (in_string) {
      line += c;
      if (c == '\\' && i + 1 < s.size() && s[i + 1] != '\n') line += s[++i];
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '#' || (c == '/' && i + 1 < s.size() && s[i + 1] == '/')) {
      comment = true;
      continue;
    }
    if (c == '"') in_string = true;
    line += c;
  }
  end_line();
  return out;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Takes the import statements at the head of a stripped text: their file names into `names`,
// the rest of the text from where they end. The parse has already accepted the file.
std::string take_imports(const std::string& s, std::vector<std::string>& names) {
  std::size_t i = 0;
  for (;;) {
    std::size_t j = i;
    while (j < s.size() && blank(s[j])) ++j;
    if (s.compare(j, 6, "import") != 0 || j + 6 >= s.size() || !(blank(s[j + 6]) || s[j + 6] == '"')) {
      return s.substr(j);
    }
    j = s.find('"', j + 6);
    std::string name;
    for (++j; j < s.size() && s[j] != '"'; ++j) {
      if (s[j] == '\\') ++j;
      if (j < s.size()) name += s[j];
    }
    names.push_back(name);
    i = s.find(';', j) + 1;
  }
}

std::string folder(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

struct gather {
  std::vector<std::string> done;   // real paths read
  std::string items;               // imported constants and types, in the parse's order
  std::string error;

  // The items of the imported file `path`, after those of the files it imports.
  bool file(const std::string& path) {
    char real[PATH_MAX];
    if (!::realpath(path.c_str(), real)) {
      error = "cannot read " + path + " again";
      return false;
    }
    for (const std::string& d : done)
      if (d == real) return true;
    done.push_back(real);
    std::string text;
    if (!zg_read_text(path, text)) {
      error = "cannot read " + path + " again";
      return false;
    }
    std::vector<std::string> names;
    const std::string rest = take_imports(strip(text), names);
    for (const std::string& n : names)
      if (!file(n.empty() || n[0] == '/' ? n : folder(path) + n)) return false;
    items += rest;
    return true;
  }
};

}  // namespace

bool zg_interface_text(const zg_service& svc, std::string& text, std::string& error) {
  std::string source;
  if (!zg_read_text(svc.file, source)) {
    error = svc.file + ": cannot read it again";
    return false;
  }
  gather g;
  char real[PATH_MAX];
  if (::realpath(svc.file.c_str(), real)) g.done.push_back(real);
  std::vector<std::string> names;
  const std::string rest = take_imports(strip(source), names);
  for (const std::string& n : names)
    if (!g.file(n.empty() || n[0] == '/' ? n : folder(svc.file) + n)) {
      error = svc.file + ": " + g.error;
      return false;
    }
  // "service NAME NUMBER {": the number in digits, since a constant it names may come later now
  const std::size_t brace = rest.find('{');
  if (rest.compare(0, 7, "service") != 0 || brace == std::string::npos) {
    error = svc.file + ": no service to describe";
    return false;
  }
  std::string body = rest.substr(brace + 1);
  if (!body.empty() && body[0] == '\n') body.erase(0, 1);
  text = "service " + svc.name + " " + std::to_string(svc.number) + " {\n" + g.items + body;

  // The text must stand for the file: the same procedures with the same check values.
  zg_service again;
  std::string why;
  if (!zg_parse_foreign(text, svc.file + " (interface text)", again, why)) {
    error = why;
    return false;
  }
  bool same = again.procs.size() == svc.procs.size() && again.types.size() == svc.types.size();
  for (std::size_t i = 0; same && i < svc.procs.size(); ++i)
    same = again.procs[i].check == svc.procs[i].check && again.procs[i].name == svc.procs[i].name;
  if (!same) {
    error = svc.file + ": its interface text does not give the same procedures and check values";
    return false;
  }
  return true;
}
