// fork_server: a server in a forked child that tells its parent its port through a pipe, the
// parent waiting for that (bounded) before it goes on.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

struct ForkedServer {
  pid_t pid = -1;
  std::uint16_t port = 0;
  bool told = false;   // the child wrote its port within the wait
};

// Forks; the child runs `child(port_fd)`, which writes the 2 bytes of its port to port_fd once it
// is known and never returns (it ends the process itself). The parent waits up to 10 s for the
// port; without it (the child failed or took too long) port stays 0. `pipe_flags` go to pipe2
// (O_CLOEXEC: programs the server runs do not hold the pipe open).
template <class Child>
ForkedServer fork_server(Child child, int pipe_flags = 0) {
  int fds[2];
  if (pipe2(fds, pipe_flags) != 0) return {};
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    child(fds[1]);
    _exit(99);
  }
  close(fds[1]);
  ForkedServer s{.pid = pid};
  pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
  if (pid > 0 && poll(&p, 1, 10000) == 1 && read(fds[0], &s.port, sizeof s.port) == sizeof s.port)
    s.told = true;
  else
    s.port = 0;
  close(fds[0]);
  return s;
}
