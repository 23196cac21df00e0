// udp_support: UDP ports for tests that start servers (a free one, and whether one is bound), and
// the datagram sends that the hostile and offload tests make by hand.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

// A UDP port that nothing had bound a moment ago, on any address; 0 if none. It is taken below
// the system's ephemeral range, so that the endpoints of clients that other tests open meanwhile
// (port 0, chosen by the system) cannot take it before the test's server binds it; where to start
// in that range depends on the process, so that tests run side by side seldom try the same port.
inline std::uint16_t free_udp_port() {
  constexpr unsigned LOW = 20000, SPAN = 12000;   // 20000-31999, below 32768
  static unsigned next = unsigned(::getpid()) * 7919u;
  for (int tries = 0; tries < 200; ++tries) {
    const std::uint16_t port = std::uint16_t(LOW + (next++ * 104729u) % SPAN);
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    const bool free = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (free) return port;
  }
  return 0;
}

// Whether some socket of this host has the UDP port bound (ports in /proc/net/udp are hex). The
// kernel resumes a read of the table by position, so sockets that other processes close meanwhile
// can hide a line from one read.
inline bool udp_port_listed(std::uint16_t port) {
  std::FILE* f = std::fopen("/proc/net/udp", "r");
  if (f == nullptr) return false;
  char line[512];
  char want[16];
  std::snprintf(want, sizeof want, ":%04X ", unsigned(port));
  bool found = false;
  if (std::fgets(line, sizeof line, f) != nullptr) {  // the title line
    while (!found && std::fgets(line, sizeof line, f) != nullptr) {
      const char* local = std::strchr(line, ':');              // "  sl: local rem ..."
      const char* colon = local ? std::strchr(local + 1, ':') : nullptr;   // the local port
      found = colon != nullptr && std::strncmp(colon, want, 6) == 0;
    }
  }
  std::fclose(f);
  return found;
}
// For waits until a server has bound its port: a miss only makes the wait go round once more, and
// nothing here can take the port from a server that is about to bind it.
inline bool udp_port_seen(std::uint16_t port) {
  for (int i = 0; i < 3; ++i)
    if (udp_port_listed(port)) return true;
  return false;
}
// For checks that a port is or is no longer bound: when the table does not show it, a bind on
// every address settles it (refused while any socket holds the port).
inline bool udp_port_bound(std::uint16_t port) {
  if (udp_port_seen(port)) return true;
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  const bool taken = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
  ::close(s);
  return taken;
}

// The address 127.0.0.1 and the port.
inline sockaddr_in loopback_to(std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  return to;
}

// Sends one datagram to 127.0.0.1 at the port: what sendto returns.
inline ssize_t send_to_loopback(int fd, std::uint16_t port, const void* b, std::size_t n) {
  const sockaddr_in to = loopback_to(port);
  return ::sendto(fd, b, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Whether this kernel cuts trains for a sender (UDP_SEGMENT) and glues them for a receiver.
inline bool kernel_offloads() {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  int zero = 0, one = 1;
  const bool ok = ::setsockopt(s, IPPROTO_UDP, UDP_SEGMENT, &zero, sizeof zero) == 0 &&
                  ::setsockopt(s, IPPROTO_UDP, UDP_GRO, &one, sizeof one) == 0;
  ::close(s);
  return ok;
}

// Sends `len` bytes as one train that the kernel cuts into datagrams of `unit` bytes (the last may
// be shorter): segmentation offload. What sendmsg returns.
inline ssize_t send_train(int fd, const sockaddr_in& to, const void* train, std::size_t len,
                          std::uint16_t unit) {
  iovec iov{.iov_base = const_cast<void*>(train), .iov_len = len};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  msghdr m{};
  m.msg_name = const_cast<sockaddr_in*>(&to);
  m.msg_namelen = sizeof to;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = IPPROTO_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  std::memcpy(CMSG_DATA(c), &unit, sizeof unit);
  return ::sendmsg(fd, &m, 0);
}
