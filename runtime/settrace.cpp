// settrace: trace callbacks and trace requests by SIGUSR2 with a request file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/zt_internal.h"

volatile std::sig_atomic_t zt_trace_pending = 0;
zt_trace_entry settrtab[ZT_TRACE_ENTRIES];

// A request: 4 key bytes, then up to 80 bytes of text for the callback.
static constexpr int REQUEST_KEY = 4;
static constexpr int REQUEST_TEXT = 80;

static std::uint32_t key_of(const char* name) {
  char bytes[REQUEST_KEY] = {};   // a string copy of at most four bytes, zero-filled
  for (int k = 0; k < REQUEST_KEY && name[k]; ++k) bytes[k] = name[k];
  std::uint32_t key;
  std::memcpy(&key, bytes, REQUEST_KEY);
  return key;
}

// The disposition of SIGUSR2 before the runtime first installed its handler.
static bool handler_installed;
static struct sigaction before_handler;

void zt_trace_signal_release() {
  if (!handler_installed) return;
  sigaction(SIGUSR2, &before_handler, nullptr);
  handler_installed = false;
}

void zt_trace_request(void) { zt_trace_pending = 1; }

int settrace(const char* name, zt_trace_callback cb) {
  // SA_RESTART keeps the application's own blocking calls going; select never restarts, so the
  // receive engine's wait still wakes at once and serves the request. In event-loop use the
  // application's own signal handling hands requests over (zt_trace_request).
  if (!zt_loop_on) {
    struct sigaction sa{};
    sa.sa_handler = user_trace;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR2, &sa, handler_installed ? nullptr : &before_handler);
    handler_installed = true;
  }

  const std::uint32_t key = name ? key_of(name) : 0;
  if (key == 0) return -1;   // an empty name would look like a free entry; record untouched
  for (zt_trace_entry& e : settrtab) {
    if (e.key != 0) continue;
    e.key = key;
    e.callback = cb;
    return 0;
  }
  return -1;   // table full; record untouched
}

// Signal context: touches zt_trace_pending only. The handler stays installed (no SA_RESETHAND).
void user_trace(int) { zt_trace_pending = 1; }

// Opens the request file without following a link and accepts only a regular file of our own
// (effective user) or of root that nobody else may write and that has no other name: whoever
// else can write into /tmp must not choose what we read (a second name of some other file of
// ours), nor, through "tf", which file we write. Gives the open descriptor and its identity, or
// -1.
static int open_request(const char* path, struct stat* st) {
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode) ||
      (st->st_uid != ::geteuid() && st->st_uid != 0) || (st->st_mode & (S_IWGRP | S_IWOTH)) ||
      st->st_nlink != 1) {
    ::close(fd);
    return -1;
  }
  return fd;
}

static int read_request(int fd, std::uint8_t* buf, int cap) {
  int got = 0;
  for (int tries = 0; got < cap && tries < 16; ++tries) {   // a regular file: few short reads
    const ssize_t n = ::read(fd, buf + got, std::size_t(cap - got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += int(n);
  }
  return got;
}

// Removes the request only if the name still denotes the file we read.
static void remove_request(const char* path, const struct stat& st) {
  struct stat now;
  if (::lstat(path, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
    ::unlink(path);
}

void zt_trace_run_pending() {
  zt_trace_pending = 0;
  const int saved = errno;
  char path[40];
  std::snprintf(path, sizeof path, "/tmp/usr_tr_%ld", long(::getpid()));

  struct stat st;
  const int fd = open_request(path, &st);
  if (fd < 0) {
    errno = saved;
    return;   // missing or refused: ignored, and a refused file is left alone
  }
  std::uint8_t buf[REQUEST_KEY + REQUEST_TEXT];
  const int got = read_request(fd, buf, int(sizeof buf));
  ::close(fd);
  remove_request(path, st);
  errno = saved;
  if (got < REQUEST_KEY) return;

  std::uint32_t key;
  std::memcpy(&key, buf, REQUEST_KEY);
  char text[REQUEST_TEXT + 1] = {};   // ends at its first zero byte or where the file ended
  std::memcpy(text, buf + REQUEST_KEY, std::size_t(got - REQUEST_KEY));
  if (key == 0) return;   // never matches a free entry
  for (const zt_trace_entry& e : settrtab) {
    if (e.key != key) continue;
    if (e.callback) e.callback(text);
    return;
  }
}
