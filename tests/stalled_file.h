// stalled_file: a descriptor whose close never returns while its server lets it wait, as any
// local user with a file system in user space can hand one to another process: a file on a FUSE
// file system of the test's own (mounted in a mount namespace of its own, root only) whose daemon
// answers until the file is open and then leaves every flush unanswered. Closing a descriptor of
// it in any process waits until the daemon ends.
#pragma once

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace stalled {

struct file {
  pid_t daemon = -1;
  int fd = -1;    // the open file: closing it waits for the daemon
  int stop = -1;  // closing this ends the daemon, and with it every wait
};

namespace detail {

inline void reply(int dev, const fuse_in_header& in, int error, const void* body, std::size_t n) {
  std::vector<char> out(sizeof(fuse_out_header) + n);
  const fuse_out_header h{.len = std::uint32_t(out.size()), .error = error, .unique = in.unique};
  std::memcpy(out.data(), &h, sizeof h);
  if (n) std::memcpy(out.data() + sizeof h, body, n);
  if (write(dev, out.data(), out.size()) < 0) {
    // the kernel gave up on the request: nothing to do
  }
}

inline fuse_attr attr_of(std::uint64_t node) {
  fuse_attr a{};
  a.ino = node;
  a.mode = node == FUSE_ROOT_ID ? (S_IFDIR | 0755) : (S_IFREG | 0644);
  a.nlink = 1;
  return a;
}

// The daemon: answers INIT, LOOKUP, GETATTR and OPEN; a FLUSH is never answered; ends when `stop`
// ends (or after 60 s), which aborts the connection and every request still waiting.
[[noreturn]] inline void serve(int dev, int stop) {
  std::vector<char> buf(1 << 20);
  for (int loops = 0; loops < 100000; ++loops) {
    pollfd p[2] = {{.fd = dev, .events = POLLIN, .revents = 0},
                   {.fd = stop, .events = POLLIN, .revents = 0}};
    if (poll(p, 2, 1000) < 0 || p[1].revents) _exit(0);
    if (!(p[0].revents & POLLIN)) continue;
    const ssize_t n = read(dev, buf.data(), buf.size());
    if (n < ssize_t(sizeof(fuse_in_header))) _exit(0);
    fuse_in_header in;
    std::memcpy(&in, buf.data(), sizeof in);
    const char* arg = buf.data() + sizeof in;
    switch (in.opcode) {
      case FUSE_INIT: {
        fuse_init_in i;
        std::memcpy(&i, arg, sizeof i < std::size_t(n) - sizeof in ? sizeof i : std::size_t(n) - sizeof in);
        fuse_init_out o{};
        o.major = FUSE_KERNEL_VERSION;
        o.minor = i.minor < FUSE_KERNEL_MINOR_VERSION ? i.minor : FUSE_KERNEL_MINOR_VERSION;
        o.max_readahead = i.max_readahead;
        o.max_write = 4096;
        reply(dev, in, 0, &o, sizeof o);
        break;
      }
      case FUSE_LOOKUP: {
        fuse_entry_out e{};
        e.nodeid = 2;
        e.attr = attr_of(2);
        reply(dev, in, 0, &e, sizeof e);
        break;
      }
      case FUSE_GETATTR: {
        fuse_attr_out a{};
        a.attr = attr_of(in.nodeid);
        reply(dev, in, 0, &a, sizeof a);
        break;
      }
      case FUSE_OPEN: {
        fuse_open_out o{};
        o.fh = 1;
        reply(dev, in, 0, &o, sizeof o);
        break;
      }
      case FUSE_FLUSH: case FUSE_INTERRUPT: case FUSE_FORGET: case FUSE_BATCH_FORGET: break;
      default: reply(dev, in, -ENOSYS, nullptr, 0); break;
    }
  }
  _exit(0);
}

}  // namespace detail

// Makes the stalled file; fd -1 when this process may not mount one (not root, no /dev/fuse).
inline file make() {
  file f;
  int sp[2], stop[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) return f;
  if (pipe2(stop, O_CLOEXEC) != 0) {
    close(sp[0]);
    close(sp[1]);
    return f;
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    alarm(60);
    close(sp[0]);
    close(stop[1]);
    // /tmp of a mount namespace of its own: nothing of it is seen outside
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      _exit(1);
    const int dev = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (dev < 0) _exit(1);
    char opts[128];
    std::snprintf(opts, sizeof opts, "fd=%d,rootmode=40000,user_id=0,group_id=0", dev);
    if (mount("zt_stalled", "/tmp", "fuse", MS_NOSUID | MS_NODEV, opts) != 0) _exit(1);
    std::fflush(nullptr);
    if (fork() == 0) {   // opens the file while the daemon answers, and hands it over
      const int fd = open("/tmp/f", O_RDONLY | O_CLOEXEC);
      if (fd < 0) _exit(1);
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof fd)] = {};
      char byte = 'f';
      iovec iov{.iov_base = &byte, .iov_len = 1};
      msghdr m{};
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof fd);
      std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
      _exit(sendmsg(sp[1], &m, MSG_NOSIGNAL) == 1 ? 0 : 1);   // ends without closing: no flush
    }
    close(sp[1]);
    detail::serve(dev, stop[0]);
  }
  close(sp[1]);
  close(stop[0]);
  f.daemon = pid;
  f.stop = stop[1];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  char byte = 0;
  iovec iov{.iov_base = &byte, .iov_len = 1};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  pollfd p{.fd = sp[0], .events = POLLIN, .revents = 0};
  if (pid > 0 && poll(&p, 1, 10000) == 1 && recvmsg(sp[0], &m, MSG_CMSG_CLOEXEC) == 1) {
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    if (c && c->cmsg_type == SCM_RIGHTS) std::memcpy(&f.fd, CMSG_DATA(c), sizeof f.fd);
  }
  close(sp[0]);
  return f;
}

// Ends the daemon (every close that waits returns), then closes the test's own descriptor.
inline void end(file& f) {
  if (f.stop >= 0) close(f.stop);
  if (f.daemon > 0) {
    for (int i = 0; i < 500 && waitpid(f.daemon, nullptr, WNOHANG) == 0; ++i) usleep(10000);
    kill(f.daemon, SIGKILL);
    waitpid(f.daemon, nullptr, 0);
  }
  if (f.fd >= 0) close(f.fd);
  f = file{};
}

}  // namespace stalled
