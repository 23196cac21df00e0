// trace: the trace switches, their option letters, the dumps and the trace file.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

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
      case '?':   // flushed: a server ended by a signal would lose it
        std::fputs(help_text, stdout);
        std::fflush(stdout);
        break;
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

// Opens the directory that holds the last component of path, one component after the other,
// never following a symbolic link (a link planted in any directory of the path, not only at its
// end, would choose where the trace goes). Gives a descriptor of that directory (or AT_FDCWD for
// a relative name without directories) and where the last component begins, or -1 with errno
// (ELOOP for a link).
static int open_parent(const char* path, const char** last) {
  int dir = AT_FDCWD;
  const char* p = path;
  if (*p == '/') {
    dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    while (*p == '/') ++p;
  }
  for (;;) {
    const char* end = std::strchr(p, '/');
    if (!end) break;   // p is the last component
    char name[NAME_MAX + 1];
    const std::size_t n = std::size_t(end - p);
    if (n > NAME_MAX) {
      if (dir != AT_FDCWD) ::close(dir);
      errno = ENAMETOOLONG;
      return -1;
    }
    std::memcpy(name, p, n);
    name[n] = '\0';
    // O_PATH: search permission suffices, as for any path; with O_NOFOLLOW a link would be
    // opened itself, and O_DIRECTORY then refuses it as "not a directory": told as a link.
    const int next = ::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int e = errno;
    struct stat st;
    if (next < 0 && e == ENOTDIR && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
      e = ELOOP;
    if (dir != AT_FDCWD) ::close(dir);
    if (next < 0) {
      errno = e;
      return -1;
    }
    dir = next;
    p = end;
    while (*p == '/') ++p;
  }
  *last = p;
  return dir;
}

// Opens the trace file in the order that keeps a planted name from choosing what is written:
// no link is followed, in any component of the path, and nothing is truncated until the open
// file has shown itself to be a regular file of this process's user with no other name; a new
// file is made with mode 0600. Gives the descriptor, or -1 with errno saying why (EPERM for a
// file that is not ours, ELOOP for a symbolic link in the path).
static int open_trace_file(const char* path) {
  if (!path[0]) {
    errno = ENOENT;
    return -1;
  }
  const char* last = nullptr;
  const int dir = open_parent(path, &last);
  if (dir < 0 && dir != AT_FDCWD) return -1;
  if (*last == '\0') {   // the path ends in a directory
    if (dir != AT_FDCWD) ::close(dir);
    errno = EISDIR;
    return -1;
  }
  const int fd = ::openat(dir, last, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  const int open_errno = errno;
  if (dir != AT_FDCWD) ::close(dir);
  errno = open_errno;
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_nlink != 1) {
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  // No blocking flag on a stream others may inherit; nothing of the old contents stays.
  if (::fcntl(fd, F_SETFL, 0) != 0 || ::ftruncate(fd, 0) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

void zt_tracefile(const char* path) {
  if (!path) return;
  // Lines on standard output are flushed at once: a server is often ended by a signal, and
  // whatever sat in the buffer would be lost with it.
  if (std::fflush(stderr) != 0) {
    std::printf("fclose(): %s\n", std::strerror(errno));   // perror's form, on standard output
    std::fflush(stdout);
    return;
  }
  const int saved = errno;
  const int fd = open_trace_file(path);
  if (fd < 0) {
    // Standard error stays where it was, and the failure is told there too, where the
    // server's error reports go.
    const char* why = errno == EPERM   ? "not a regular file of this user with one name"
                      : errno == ELOOP ? "a symbolic link in its path"
                                       : std::strerror(errno);
    std::printf("Cannot open trace file %s\n", path);
    std::fflush(stdout);
    std::fprintf(stderr, "Cannot open trace file %s: %s\n", path, why);
    errno = saved;
    return;
  }
  // Descriptor 2 itself moves to the file, so child processes and every later line of the
  // process follow it.
  const int moved = ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  errno = saved;
  if (moved < 0) return;
  std::clearerr(stderr);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  std::printf("stderr is on file %s\n", path);
  std::fflush(stdout);
}

void zt_dump(const char* title, const std::uint8_t* data, std::int32_t n) {
  std::fputs(title ? title : "", stderr);
  for (std::int32_t k = 0; data && k < n; ++k) {
    if (k % 20 == 0) std::fputc('\n', stderr);
    std::fprintf(stderr, "%2x ", unsigned(data[k]));
  }
  std::fputc('\n', stderr);
}
