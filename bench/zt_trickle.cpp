// zt_trickle: a hostile peer that holds an endpoint's bounds with incomplete calls that trickle,
// to measure what a legitimate client meets meanwhile (bench/trickle.sh runs it against kivd).
// Each of -calls calls from each of -addrs addresses 127.0.0.A, A from -first on (a socket of its
// own for each call), is built up at once to its part of -mib MiB of the server's records (536
// bytes a segment), with bursts of 32 segments that ask for an acknowledgement; then it is fed
// one segment every -every ms, never its last. A call the server gave up or refused (no
// acknowledgement for two segments in a row) begins again from segment 0, at the same pace.
// Prints "holding N MiB" once all are built and ends after -time seconds.
//
// Usage: zt_trickle -port P [-first A] [-addrs N] [-mib M] [-calls C] [-every MS] [-time S]
//   defaults: -first 11 -addrs 6 -mib 69 -calls 3 -every 2000 -time 600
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

namespace {

using clk = std::chrono::steady_clock;
constexpr int SEG = 512;
constexpr long RECORD = 536;   // what the server is charged for a segment
constexpr int BURST = 32;

struct Call {
  int fd = -1;
  std::uint32_t calln = 1;
  long stored = -1;   // the last segment acknowledged
  long segments = 0;  // built up to
  int unanswered = 0;
};

sockaddr_in server;

void send_segment(const Call& c, long seq, std::uint8_t flags) {
  std::uint8_t b[12 + SEG];
  std::memset(b + 12, int(seq & 0xFF), SEG);
  zt_put_be32(b, c.calln);
  zt_put_be16(b + 4, std::uint16_t(seq));
  zt_put_be16(b + 6, 1234);
  b[8] = 1;   // call data
  b[9] = 3;
  b[10] = flags;
  b[11] = 0;
  ::sendto(c.fd, b, sizeof b, 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
}

// Reads the acknowledgements that are there (waiting up to ms for the first): true when one of
// this call's came.
bool read_acks(Call& c, int ms) {
  bool any = false;
  for (int i = 0; i < 10000; ++i) {
    pollfd p{.fd = c.fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, i == 0 ? ms : 0) != 1) break;
    std::uint8_t b[600];
    const ssize_t n = ::recv(c.fd, b, sizeof b, 0);
    if (n < 12 || b[8] != 3 || zt_get_be32(b) != c.calln) continue;
    if (b[10] & 0x20) continue;   // busy: refused
    const long s = zt_get_be16(b + 4);
    if (s > c.stored) c.stored = s;
    any = true;
  }
  return any;
}

// The next trickle segment of each call built; a call given up or refused (no acknowledgement
// for two in a row) begins again from segment 0, at the same pace.
long restarts;
void trickle(std::vector<Call>& all, std::size_t built) {
  for (std::size_t i = 0; i < built; ++i) {
    Call& c = all[i];
    if (read_acks(c, 0)) c.unanswered = 0;
    if (c.unanswered >= 2) {
      ++c.calln;
      c.stored = -1;
      c.unanswered = 0;
      ++restarts;
    }
    send_segment(c, c.stored + 1, 0x02);
    ++c.unanswered;
  }
}

// Builds all[i] up at once, the calls built before it trickling meanwhile.
void build(std::vector<Call>& all, std::size_t i, long every, clk::time_point* next_tick) {
  Call& c = all[i];
  for (int rounds = 0; c.stored + 1 < c.segments && rounds < 100000; ++rounds) {
    if (clk::now() >= *next_tick) {
      trickle(all, i);
      *next_tick += std::chrono::milliseconds(every);
    }
    const long from = c.stored + 1;
    const long n = std::min<long>(BURST, c.segments - from);
    for (long k = 0; k < n; ++k) send_segment(c, from + k, k == n - 1 ? 0x02 : 0);
    read_acks(c, 100);
  }
}

}  // namespace

int main(int argc, char** argv) {
  long port = 0, first = 11, addrs = 6, mib = 69, calls = 3, every = 2000, seconds = 600;
  for (int i = 1; i + 1 < argc; i += 2) {
    const long v = std::atol(argv[i + 1]);
    if (!std::strcmp(argv[i], "-port")) port = v;
    else if (!std::strcmp(argv[i], "-first")) first = v;
    else if (!std::strcmp(argv[i], "-addrs")) addrs = v;
    else if (!std::strcmp(argv[i], "-mib")) mib = v;
    else if (!std::strcmp(argv[i], "-calls")) calls = v;
    else if (!std::strcmp(argv[i], "-every")) every = v;
    else if (!std::strcmp(argv[i], "-time")) seconds = v;
  }
  if (port <= 0 || port > 65535 || first < 1 || addrs < 1 || first + addrs > 255 || calls < 1 ||
      mib < 1 || every < 1) {
    std::fprintf(stderr,
                 "usage: zt_trickle -port P [-first A] [-addrs N] [-mib M] [-calls C] "
                 "[-every MS] [-time S]\n");
    return 2;
  }
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(std::uint16_t(port));
  const long segments = std::min<long>(65535, mib * 1048576 / RECORD / calls);
  const auto end = clk::now() + std::chrono::seconds(seconds);

  std::vector<Call> all;
  for (long a = 0; a < addrs; ++a)
    for (long k = 0; k < calls; ++k) {
      Call c;
      c.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in me{};
      me.sin_family = AF_INET;
      me.sin_addr.s_addr = htonl(0x7F000000u | std::uint32_t(first + a));
      if (c.fd < 0 || ::bind(c.fd, reinterpret_cast<sockaddr*>(&me), sizeof me) < 0) {
        std::perror("zt_trickle: socket");
        return 1;
      }
      c.segments = segments;
      all.push_back(c);
    }
  clk::time_point next_tick = clk::now() + std::chrono::milliseconds(every);
  long held = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    build(all, i, every, &next_tick);
    held += (all[i].stored + 1) * RECORD;
  }
  std::printf("holding %ld MiB in %zu calls\n", held >> 20, all.size());
  std::fflush(stdout);
  while (clk::now() < end) {
    while (clk::now() < next_tick) ::usleep(20000);
    next_tick += std::chrono::milliseconds(every);
    trickle(all, all.size());
  }
  std::printf("calls begun again: %ld\n", restarts);
  return 0;
}
