// zttrace: sends a trace request to a running process of the runtime and waits until it is taken.
//
// A request is the file /tmp/usr_tr_<pid>: a 4-byte key (the callback's name, zero-filled), then
// up to 80 bytes of text. The process reads and removes it at its next safe point after SIGUSR2,
// but only when it is a regular file of its own effective user or of root, so the file is made
// here by this user, exclusively, never through a link, readable by its owner alone.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {
constexpr int KEY_LEN = 4;     // the callback's name in its first bytes, the rest zero
constexpr int TEXT_MAX = 80;   // the most the process reads behind the key
constexpr int POLL_MS = 10;

// Exit statuses, one per way a request can fail, so that scripts can tell them apart.
enum zttrace_status : int {
  ST_OK = 0, ST_FAILED = 1, ST_USAGE = 2, ST_NO_PROCESS = 3, ST_NOT_PERMITTED = 4,
  ST_NOT_TAKEN = 5
};

struct request {
  long pid;
  char key[KEY_LEN + 1];
  char text[TEXT_MAX + 1];
  int text_len;
  double wait_s;       // how long to wait for the process to take the file
  bool force;          // send even when the process neither catches nor blocks SIGUSR2
};
}  // namespace

static void usage(FILE* to) {
  std::fprintf(to,
               "Usage: zttrace [-t <seconds>] [-f] <pid> zt [<letters>]\n"
               "       zttrace [-t <seconds>] [-f] <pid> tf <file>\n"
               "       zttrace [-t <seconds>] [-f] <pid> <key> [<text>]\n"
               "Sends a trace request to process <pid> of the runtime and waits until it is taken.\n"
               "  zt <letters>  set the trace switches (a c d e i m r s, z dumps the service table);\n"
               "                no letters switch every trace off\n"
               "  tf <file>     send the process's standard error to <file> (made absolute here)\n"
               "  <key>         any callback the process registered under a name of 1 to 4 bytes\n"
               "  -t <seconds>  how long to wait for the process to take the request (default 5)\n"
               "  -f            send even when the process neither catches nor blocks SIGUSR2 (it would end)\n"
               "Exit status: 0 taken, 1 failed, 2 usage, 3 no such process, 4 not permitted,\n"
               "5 not taken in time.\n");
}

static double now_s() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

static void pause_ms(int ms) {
  timespec t{.tv_sec = 0, .tv_nsec = long(ms) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {}
}

// A text for "tf" names a file as the target process will open it, from its own directory; a
// relative name is therefore made absolute against ours, where the user meant it.
static bool absolute_file(const char* name, char* out, std::size_t cap) {
  if (name[0] == '/') return std::snprintf(out, cap, "%s", name) < int(cap);
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return false;
  return std::snprintf(out, cap, "%s/%s", cwd, name) < int(cap);
}

static int parse(int argc, char** argv, request* r) {
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      usage(stdout);
      std::exit(ST_OK);
    }
    if (std::strcmp(argv[i], "-f") == 0) { r->force = true; continue; }
    if (std::strcmp(argv[i], "-t") == 0 && i + 1 < argc) {
      char* end = nullptr;
      r->wait_s = std::strtod(argv[++i], &end);
      if (*end != '\0' || !(r->wait_s > 0 && r->wait_s <= 3600)) {
        std::fprintf(stderr, "zttrace: -t wants seconds between 0 and 3600, not \"%s\"\n", argv[i]);
        return -1;
      }
      continue;
    }
    std::fprintf(stderr, "zttrace: unknown option \"%s\"\n", argv[i]);
    return -1;
  }
  if (argc - i < 2 || argc - i > 3) return -1;

  char* end = nullptr;
  errno = 0;
  r->pid = std::strtol(argv[i], &end, 10);
  if (*end != '\0' || errno != 0 || r->pid <= 0 || pid_t(r->pid) != r->pid) {
    std::fprintf(stderr, "zttrace: \"%s\" is not a process id\n", argv[i]);
    return -1;
  }
  const char* key = argv[i + 1];
  const std::size_t key_len = std::strlen(key);
  if (key_len == 0 || key_len > KEY_LEN) {
    std::fprintf(stderr, "zttrace: a key has 1 to %d bytes, not \"%s\"\n", KEY_LEN, key);
    return -1;
  }
  std::memcpy(r->key, key, key_len);

  const char* text = argc - i == 3 ? argv[i + 2] : "";
  char file[4096 + TEXT_MAX];
  if (std::strcmp(key, "tf") == 0) {
    if (text[0] == '\0') {
      std::fprintf(stderr, "zttrace: tf wants a file name\n");
      return -1;
    }
    if (!absolute_file(text, file, sizeof file)) {
      std::fprintf(stderr, "zttrace: cannot make \"%s\" absolute: %s\n", text, std::strerror(errno));
      return ST_FAILED;
    }
    text = file;
  }
  const std::size_t text_len = std::strlen(text);
  if (text_len > TEXT_MAX) {
    std::fprintf(stderr, "zttrace: the text \"%s\" is longer than the %d bytes a process reads\n",
                 text, TEXT_MAX);
    return -1;
  }
  std::memcpy(r->text, text, text_len);
  r->text_len = int(text_len);
  return 0;
}

// The bit of SIGUSR2 in a signal mask line of /proc/.../status ("SigCgt:", "SigBlk:"): 1 set,
// 0 clear, -1 no such line or file.
static int mask_bit(const char* path, const char* field) {
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return -1;
  const std::size_t n = std::strlen(field);
  char line[256];
  int bit = -1;
  for (int k = 0; k < 200 && std::fgets(line, sizeof line, f) != nullptr; ++k) {
    if (std::strncmp(line, field, n) != 0) continue;
    const unsigned long long mask = std::strtoull(line + n, nullptr, 16);
    bit = int((mask >> (SIGUSR2 - 1)) & 1u);
    break;
  }
  std::fclose(f);
  return bit;
}

// Whether every thread of the process blocks SIGUSR2 (a program that takes its signals from a
// signalfd or sigwait, as a loop of its own does): the signal then waits to be read and ends
// nothing. False when a thread does not, or the threads cannot be read.
static bool blocked_everywhere(long pid) {
  char path[96];
  std::snprintf(path, sizeof path, "/proc/%ld/task", pid);
  DIR* d = opendir(path);
  if (d == nullptr) return false;
  int threads = 0;
  bool all = true;
  for (dirent* e; all && threads < 100000 && (e = readdir(d)) != nullptr;) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char status[128];
    std::snprintf(status, sizeof status, "/proc/%ld/task/%.20s/status", pid, e->d_name);
    const int bit = mask_bit(status, "SigBlk:");
    if (bit == 0) all = false;   // a thread that went meanwhile (-1) no longer counts
    ++threads;
  }
  closedir(d);
  return all && threads > 0;
}

// Sending SIGUSR2 to a process that has not registered a trace callback yet (no export, no
// import) ends it; on Linux its caught-signal mask says so beforehand. A process that takes trace
// requests either catches the signal (the runtime's handler, or the program's own that hands the
// request to the runtime) or blocks it in every thread and reads it. Unknown (no /proc): true.
static bool takes_sigusr2(long pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/status", pid);
  const int caught = mask_bit(path, "SigCgt:");
  if (caught != 0) return true;
  return blocked_everywhere(pid);
}

static int report_kill_failure(long pid, int err) {
  if (err == ESRCH) {
    std::fprintf(stderr, "zttrace: no such process %ld\n", pid);
    return ST_NO_PROCESS;
  }
  if (err == EPERM) {
    std::fprintf(stderr, "zttrace: not permitted to signal process %ld\n", pid);
    return ST_NOT_PERMITTED;
  }
  std::fprintf(stderr, "zttrace: kill(%ld): %s\n", pid, std::strerror(err));
  return ST_FAILED;
}

// Creates the request file exclusively. A file already there that is a regular file of ours is a
// request that was never taken: it is removed and made anew. Anything else (a link, someone
// else's file) is left alone and refused. In sticky /tmp nobody else can swap a file of ours
// between the check and the removal. Gives the open descriptor, or -1 after a report.
static int create_request(const char* path, struct stat* made) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // the mode asked for at creation passes through the umask; the owner must be able to read
      if (fchmod(fd, 0600) != 0 || fstat(fd, made) != 0) {
        std::fprintf(stderr, "zttrace: %s: %s\n", path, std::strerror(errno));
        close(fd);
        unlink(path);
        return -1;
      }
      return fd;
    }
    if (errno != EEXIST) {
      std::fprintf(stderr, "zttrace: cannot create %s: %s\n", path, std::strerror(errno));
      return -1;
    }
    struct stat old;
    if (lstat(path, &old) != 0) continue;   // gone meanwhile: try again
    if (!S_ISREG(old.st_mode) || old.st_uid != geteuid()) {
      std::fprintf(stderr, "zttrace: %s exists and is not a regular file of ours; left alone\n",
                   path);
      return -1;
    }
    if (unlink(path) != 0 && errno != ENOENT) {
      std::fprintf(stderr, "zttrace: cannot remove the stale %s: %s\n", path, std::strerror(errno));
      return -1;
    }
  }
  std::fprintf(stderr, "zttrace: %s keeps coming back; giving up\n", path);
  return -1;
}

static bool write_all(int fd, const std::uint8_t* p, int n) {
  for (int tries = 0; n > 0 && tries < 16; ++tries) {
    const ssize_t w = write(fd, p, std::size_t(n));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= int(w);
  }
  return n == 0;
}

// Whether the name still denotes the very file we made (not taken yet).
static bool still_ours(const char* path, const struct stat& made) {
  struct stat now;
  return lstat(path, &now) == 0 && now.st_dev == made.st_dev && now.st_ino == made.st_ino;
}

static void withdraw(const char* path, const struct stat& made) {
  if (still_ours(path, made)) unlink(path);
}

static int send_request(const request& r) {
  // Asked first, so that nothing is left in /tmp for a process that is not there.
  if (kill(pid_t(r.pid), 0) != 0) return report_kill_failure(r.pid, errno);
  if (!r.force && !takes_sigusr2(r.pid)) {
    std::fprintf(stderr,
                 "zttrace: process %ld does not catch SIGUSR2 nor block it in every thread (it has "
                 "exported or imported no service) and would end; nothing sent (-f sends anyway)\n",
                 r.pid);
    return ST_FAILED;
  }

  char path[64];
  std::snprintf(path, sizeof path, "/tmp/usr_tr_%ld", r.pid);
  struct stat made{};
  const int fd = create_request(path, &made);
  if (fd < 0) return ST_FAILED;

  std::uint8_t buf[KEY_LEN + TEXT_MAX] = {};
  std::memcpy(buf, r.key, std::strlen(r.key));
  std::memcpy(buf + KEY_LEN, r.text, std::size_t(r.text_len));
  // The text ends at its first zero byte or where the file ends; a full 80 bytes needs none.
  const int len = KEY_LEN + r.text_len + (r.text_len < TEXT_MAX ? 1 : 0);
  const bool written = write_all(fd, buf, len);
  const int write_errno = errno;
  if (close(fd) != 0 || !written) {
    std::fprintf(stderr, "zttrace: cannot write %s: %s\n", path,
                 std::strerror(written ? errno : write_errno));
    withdraw(path, made);
    return ST_FAILED;
  }

  if (kill(pid_t(r.pid), SIGUSR2) != 0) {
    const int err = errno;
    withdraw(path, made);
    return report_kill_failure(r.pid, err);
  }

  const double deadline = now_s() + r.wait_s;
  const long max_polls = long(r.wait_s * 1000 / POLL_MS) + 2;
  for (long n = 0; n < max_polls; ++n) {
    if (!still_ours(path, made)) {
      std::printf("zttrace: process %ld took the request \"%s\" \"%.*s\"\n", r.pid, r.key,
                  r.text_len, r.text);
      return ST_OK;
    }
    if (kill(pid_t(r.pid), 0) != 0 && errno == ESRCH) {
      withdraw(path, made);
      std::fprintf(stderr, "zttrace: process %ld ended before it took the request\n", r.pid);
      return ST_NO_PROCESS;
    }
    if (now_s() >= deadline) break;
    pause_ms(POLL_MS);
  }
  withdraw(path, made);
  std::fprintf(stderr, "zttrace: process %ld did not take the request within %g s; removed %s\n",
               r.pid, r.wait_s, path);
  return ST_NOT_TAKEN;
}

int main(int argc, char** argv) {
  request r{.wait_s = 5.0};
  const int parsed = parse(argc, argv, &r);
  if (parsed != 0) {
    if (parsed < 0) usage(stderr);
    return parsed < 0 ? ST_USAGE : parsed;
  }
  return send_request(r);
}
