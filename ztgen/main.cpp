// ztgen: from one interface file, the header and the client, server and records modules of a service.
//
//   ztgen [--cxx] [-o DIR] FILE.zti      ztgen --help      ztgen --version
//   ztgen --dissector [-o DIR] FILE.zti      ztgen --check-values FILE.zti
//
// writes DIR/BASE.h, BASE_client.c, BASE_server.c and BASE_records.c, BASE being the file's name
// without folder and extension (DIR defaults to "."), with --cxx also the C++ layer BASE.hpp,
// BASE_client.cpp and BASE_server.cpp; with --dissector only DIR/BASE.zt_rx.lua,
// the service's table for the capture dissector zt_rx.lua; with --check-values nothing, but a
// line per procedure on standard output with its check value under both derivations. Exit
// status: 0 written (or --help and --version, on standard output), 1 the interface file is wrong
// (a "file:line:column: message" on standard error), 2 bad usage or I/O.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "ztgen/emit_lua.h"
#include "ztgen/ztgen.h"

#ifndef ZT_VERSION_TEXT
#define ZT_VERSION_TEXT "2.14"
#endif

static const char USAGE[] = "Usage: ztgen [--cxx] [-o DIR] FILE.zti\n";

static int usage() {
  std::fputs(USAGE, stderr);
  std::fputs("Try 'ztgen --help' for more.\n", stderr);
  return 2;
}

static int help() {
  std::fputs(USAGE, stdout);
  std::fputs("Writes the C stubs of the service that the interface file FILE.zti defines: the header\n"
             "and the client, server and records modules, named after the file.\n"
             "\n"
             "  -o DIR     write the files into DIR (default: the current directory)\n"
             "  --cxx      also write the C++ layer: FILE.hpp, FILE_client.cpp, FILE_server.cpp\n"
             "  --dissector  write only FILE.zt_rx.lua, the service's table for the capture\n"
             "             dissector zt_rx.lua\n"
             "  --check-values  write nothing; tell each procedure's check value as derived from\n"
             "             the layout ('check layout;') and with names ('check names;'), and the\n"
             "             one its stubs send\n"
             "  --help     write this text and exit\n"
             "  --version  write the version and exit\n"
             "\n"
             "Exit status: 0 written; 1 the interface file is wrong (\"file:line:column: message\" on\n"
             "standard error); 2 bad usage, or a file that cannot be read or written.\n"
             "The language: zt_interface(5); the program: ztgen(1).\n",
             stdout);
  return 0;
}

static bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return bool(out);
}

static std::string base_name(const std::string& path) {
  std::string b = path;
  const std::size_t slash = b.find_last_of('/');
  if (slash != std::string::npos) b = b.substr(slash + 1);
  const std::size_t dot = b.find_last_of('.');
  if (dot != std::string::npos && dot > 0) b = b.substr(0, dot);
  return b;
}

int main(int argc, char** argv) {
  std::string dir = ".", file;
  bool dissector = false, cxx = false, checks = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return help();
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("ztgen %s\n", ZT_VERSION_TEXT);
      return 0;
    }
    if (std::strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
      dir = argv[++i];
    } else if (std::strcmp(argv[i], "--dissector") == 0) {
      dissector = true;
    } else if (std::strcmp(argv[i], "--cxx") == 0) {
      cxx = true;
    } else if (std::strcmp(argv[i], "--check-values") == 0) {
      checks = true;
    } else if (argv[i][0] == '-' || !file.empty()) {
      return usage();
    } else {
      file = argv[i];
    }
  }
  if (file.empty()) return usage();

  std::string text, reason;
  if (!zg_read_file(file, text, reason)) {
    std::fprintf(stderr, "ztgen: cannot read %s: %s\n", file.c_str(), reason.c_str());
    return 2;
  }
  zg_service svc;
  svc.file = file;
  svc.base = base_name(file);
  for (char c : svc.base)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) {
      std::fprintf(stderr, "ztgen: %s: the file name must be letters, digits and '_' before its extension\n",
                   file.c_str());
      return 2;
    }
  std::string error;
  if (!zg_parse(text, svc, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  if (checks) {   // the values under both rules, so that a service can pin them before it moves
    for (const zg_proc& p : svc.procs)
      std::printf("procedure %d %s: layout %d, names %d; sends %d (%s)\n", p.number, p.name.c_str(),
                  int(zg_derive_check_as(svc, p, false)), int(zg_derive_check_as(svc, p, true)), int(p.check),
                  p.check_written ? "written" : svc.check_rule == ZG_CHECK_LAYOUT ? "layout" : "names");
    return 0;
  }
  if (cxx && !dissector) {
    const std::string refused = zg_cxx_check(svc);
    if (!refused.empty()) {
      std::fprintf(stderr, "%s: %s\n", file.c_str(), refused.c_str());
      return 1;
    }
  }
  for (const std::string& n : svc.notices) std::fprintf(stderr, "%s\n", n.c_str());
  if (dissector) {   // the dissector reads every type of the language
    const std::string path = dir + "/" + svc.base + ".zt_rx.lua";
    if (write_file(path, zg_emit_lua(svc))) return 0;
    std::fprintf(stderr, "ztgen: cannot write %s\n", path.c_str());
    return 2;
  }
  if (svc.describe && !zg_interface_text(svc, svc.interface_text, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const zg_output out = zg_emit(svc);
  const struct {
    const char* suffix;
    const std::string& text;
  } files[] = {{".h", out.header},           {"_types.h", out.types_header}, {"_client.h", out.client_header},
               {"_server.h", out.server_header}, {"_client.c", out.client},      {"_server.c", out.server},
               {"_records.c", out.records}};
  for (const auto& f : files) {
    const std::string path = dir + "/" + svc.base + f.suffix;
    if (!write_file(path, f.text)) {
      std::fprintf(stderr, "ztgen: cannot write %s\n", path.c_str());
      return 2;
    }
  }
  if (!cxx) return 0;
  const zg_cxx_output layer = zg_emit_cxx(svc);
  const struct {
    const char* suffix;
    const std::string& text;
  } cxx_files[] = {{".hpp", layer.hpp}, {"_client.cpp", layer.client}, {"_server.cpp", layer.server}};
  for (const auto& f : cxx_files) {
    const std::string path = dir + "/" + svc.base + f.suffix;
    if (!write_file(path, f.text)) {
      std::fprintf(stderr, "ztgen: cannot write %s\n", path.c_str());
      return 2;
    }
  }
  return 0;
}
