// trace: the trace switches, their option letters, the dumps and the trace file.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "runtime/zt_internal.h"

zt_switches zttrace;

static const char help_text[] =
    "zt trace options:\n"
    "a\tallocation\n"
    "d\tdata\n"
    "c\tcalls\n"
    "m\tcall messages\n"
    "r\treturn messages\n"
    "s\tsockets\n"
    "i\tservice identifiers\n"
    "x\texceptions\n"
    "z\tdump service info\n"
    "\tempty string will switch off trace\n";

void zt_trace(const char* options) {
  const std::int32_t a = zttrace.a;   // allocation tracing survives a new option string
  zttrace = zt_switches{.a = a};
  if (!options || !options[0]) return;
  zttrace.on = 1;
  for (const char* p = options; *p; ++p) {
    switch (*p) {
      case '?': std::fputs(help_text, stdout); break;
      case 'a': zttrace.a = 1; break;
      case 'c': zttrace.c = 1; break;
      case 'd': zttrace.d = 1; break;
      case 'e': zttrace.e = 1; break;   // the help text calls it x; x itself sets nothing
      case 'i': zttrace.i = 1; break;
      case 'm': zttrace.m = 1; break;
      case 'r': zttrace.r = 1; break;
      case 's': zttrace.s = 1; break;
      case 'z': zt_dump_services(); break;
      default: break;
    }
  }
}

static const char* text_or_null(const char* s) { return s ? s : "(null)"; }

void zt_dump_services() {
  for (int sid = 0; sid < ZT_MAX_SERVICES; ++sid) {
    const zt_slot& slot = zt_service[sid];
    if (slot.type == ZT_SLOT_FREE) continue;
    std::fprintf(stderr, "%d type %d ", sid, int(slot.type));
    const service_descriptor* sd = slot.sd;
    if (!sd) {
      std::fputs("no service descriptor!\n", stderr);
      continue;
    }
    const std::time_t sec = std::time_t(sd->created.sec);
    const char* when = std::ctime(&sec);
    std::fprintf(stderr, "%s to %s.%d tmo %ld at %s", text_or_null(sd->name),
                 text_or_null(sd->host), int(sd->port), long(sd->calltmo), when ? when : "?\n");
  }
}

void zt_tracefile(const char* path) {
  if (!path) return;
  // Standard error is reopened in place (glibc keeps descriptor 2), so child processes and
  // every later line of the process follow it to the file.
  if (std::fflush(stderr) != 0) {
    std::printf("fclose(): %s\n", std::strerror(errno));   // perror's form, on standard output
    return;
  }
  if (!std::freopen(path, "w", stderr)) {
    std::printf("Cannot open trace file %s\n", path);
    // The stream is closed now; keep it pointing somewhere harmless so later lines vanish
    // instead of writing through a closed stream.
    if (std::freopen("/dev/null", "w", stderr)) std::setvbuf(stderr, nullptr, _IONBF, 0);
    return;
  }
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  std::printf("stderr is on file %s\n", path);
}

void zt_dump(const char* title, const std::uint8_t* data, std::int32_t n) {
  std::fputs(title ? title : "", stderr);
  for (std::int32_t k = 0; data && k < n; ++k) {
    if (k % 20 == 0) std::fputc('\n', stderr);
    std::fprintf(stderr, "%2x ", unsigned(data[k]));
  }
  std::fputc('\n', stderr);
}
