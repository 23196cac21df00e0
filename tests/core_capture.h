// core_capture: what a piece of code writes to stdout or stderr, caught through a temporary file.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <string>

// Runs fn with the stream's descriptor on a temporary file; gives what was written meanwhile.
template <class F>
std::string capture(FILE* stream, F fn) {
  std::fflush(stream);
  const int fd = fileno(stream);
  FILE* tmp = std::tmpfile();
  if (!tmp) return "<no temporary file>";
  const int saved = ::dup(fd);
  ::dup2(fileno(tmp), fd);
  fn();
  std::fflush(stream);
  ::dup2(saved, fd);
  ::close(saved);
  std::string out;
  std::rewind(tmp);
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, tmp)) > 0;) out.append(buf, n);
  std::fclose(tmp);
  return out;
}

// The error record as one value, to save, restore and compare it.
#include <cerrno>
#include <cstring>

#include "runtime/zt_internal.h"

struct error_record {
  std::int32_t type;
  int code;
  const char* text;
  const char* file;
  std::int32_t line;
  static error_record now() { return {errtype, errno, errstring, errfile, errline}; }
  void restore() const { zt_seterr(type, code, text, file, line); }
  // texts compare by content: the same literal may live at two addresses
  bool operator==(const error_record& o) const {
    return type == o.type && code == o.code && line == o.line && same(text, o.text) &&
           same(file, o.file);
  }
  static bool same(const char* a, const char* b) { return a == b || (a && b && !std::strcmp(a, b)); }
};

inline std::ostream& operator<<(std::ostream& os, const error_record& r) {
  return os << '{' << r.type << ", " << r.code << ", " << (r.text ? r.text : "null") << ", "
            << (r.file ? r.file : "null") << ", " << r.line << '}';
}
