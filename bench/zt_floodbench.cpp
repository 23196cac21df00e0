// zt_floodbench: what floods of hostile datagrams cost an endpoint, on loopback in real time.
// One process: the endpoint, and raw UDP sockets on 127.0.0.x that flood it. Prints, per case, the
// associations and bytes held (the endpoint's own counters), its resident size, and the engine's
// time to take in each thousand new endpoints while more and more are held.
//
// Usage: build/bench/zt_floodbench [-endpoints N] [-long SEGMENTS]
//   -endpoints N   endpoints that each send segment 0 of a call and nothing more (default 60000,
//                  at most the free ports of 127.0.0.1 from 1024 on)
//   -long S        segments each of four endpoints sends of a call without its last (default 65535)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "include/zt_runtime.h"
#include "rx/rx_internal.h"

namespace {

using clk = std::chrono::steady_clock;

double resident_mb() {
  long pages = 0, resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / 1e6;
}

// A socket on 127.0.0.x, on the given port (0: any); -1 when that port is taken.
int flood_socket(int last_byte, std::uint16_t port = 0) {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7F000000u | std::uint32_t(last_byte));
  a.sin_port = htons(port);
  if (s >= 0 && port != 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    ::close(s);
    return -1;
  }
  if (s < 0 || (port == 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0)) {
    std::perror("flood socket");
    std::exit(1);
  }
  return s;
}

void send_segment(int s, std::uint16_t port, std::uint32_t calln, std::uint16_t seq,
                  std::uint8_t flags) {
  std::uint8_t b[524] = {};
  zt_put_be32(b, calln);
  zt_put_be16(b + 4, seq);
  zt_put_be16(b + 6, 1234);
  b[8] = 1;   // call data
  b[9] = 3;
  b[10] = flags;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  ::sendto(s, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

double cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Lets the engine take in everything that has arrived; the processor time it took, in ms.
double pump() {
  const double t0 = cpu_ms();
  for (int i = 0; i < 100000; ++i) {
    pollfd p{.fd = rx.sock, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 0) != 1) break;
    rx_net_wait();
  }
  return cpu_ms() - t0;
}

void report(const char* when, double rss0) {
  rx_usage u;
  rx_getusage(&u);
  std::printf("  %-34s associations %6d  packets %7d  held %7.1f MB  resident +%6.1f MB\n", when,
              u.assocs, u.packets, double(u.held) / 1e6, resident_mb() - rss0);
}

}  // namespace

int main(int argc, char** argv) {
  long endpoints = 60000, segments = 65535;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "-endpoints")) endpoints = std::atol(argv[i + 1]);
    else if (!std::strcmp(argv[i], "-long")) segments = std::atol(argv[i + 1]);
  }
  std::uint16_t port = 0;
  if (rx_init(&port) < 0) return 1;
  rx_bounds b;
  rx_getbounds(&b);
  std::printf("bounds: %.0f MiB per address, %.0f MiB in all, stall %d ms, idle %d ms\n",
              double(b.held_per_addr) / 1048576, double(b.held_total) / 1048576, b.stall_ms,
              b.idle_ms);

  std::printf("%ld endpoints on 127.0.0.1 send segment 0 of a call and nothing more\n", endpoints);
  double rss0 = resident_mb();
  double engine_ms = 0;
  std::uint16_t next_port = 1024;   // a port of its own for each endpoint: none is used twice
  for (long i = 0; i < endpoints && next_port < 65535; ++i) {
    int s = -1;
    while (s < 0 && next_port < 65535) s = flood_socket(1, next_port++);
    if (s < 0) break;
    send_segment(s, port, std::uint32_t(i + 1), 0, 0);
    ::close(s);
    if (i % 100 == 99) engine_ms += pump();
    if (i % 10000 == 9999 || i + 1 == endpoints) {
      char when[64];
      std::snprintf(when, sizeof when, "after %ld (%.2f ms / 1000 new)", i + 1,
                    engine_ms / 10.0 * (i % 10000 == 9999 ? 1 : 10000.0 / double((i % 10000) + 1)));
      engine_ms = 0;
      report(when, rss0);
    }
  }
  rx_usage u;
  rx_getusage(&u);
  std::printf("  refused %u, collections %u\n", u.refused, u.collections);
  rx_closeup();

  if (rx_init(&port) < 0) return 1;
  std::printf("four endpoints on 127.0.0.2 each send %ld segments of a call, never the last\n",
              segments);
  rss0 = resident_mb();
  const auto t0 = clk::now();
  for (int e = 0; e < 4; ++e) {
    const int s = flood_socket(2);
    for (long k = 0; k < segments; ++k) {
      send_segment(s, port, 7, std::uint16_t(k), k % 3 == 2 ? 0x02 : 0);
      if (k % 100 == 99) pump();
    }
    pump();
    ::close(s);
  }
  char when[64];
  std::snprintf(when, sizeof when, "after %.1f s", std::chrono::duration<double>(clk::now() - t0).count());
  report(when, rss0);
  rx_getusage(&u);
  std::printf("  held for 127.0.0.2: %.1f MB; refused %u, dropped %u\n",
              double(rx_held_by(htonl(0x7F000002u))) / 1e6, u.refused, u.dropped);
  rx_closeup();
  return 0;
}
