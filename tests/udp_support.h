// udp_support: UDP ports for tests that start servers: a free one, and whether one is bound.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

// A UDP port on 127.0.0.1 that nothing had bound a moment ago (the system chose it); 0 if none.
inline std::uint16_t free_udp_port() {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  std::uint16_t port = 0;
  if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  if (s >= 0) ::close(s);
  return port;
}

// Whether some socket of this host has the UDP port bound (ports in /proc/net/udp are hex). The
// kernel resumes a read of the table by position, so sockets that other processes close meanwhile
// can hide a line from one read: a port is taken as free only when three reads miss it.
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
inline bool udp_port_bound(std::uint16_t port) {
  for (int i = 0; i < 3; ++i)
    if (udp_port_listed(port)) return true;
  return false;
}
