// zt_replyflood: what silent clients do to everyone else's calls. kivd serves on loopback; 1100
// sockets each send it a 44-byte call (long2: RX header, call header, a 32-bit argument) every
// 5 s and never acknowledge a reply, so that more replies are under way than may be handed over.
// A legitimate client of each profile times its calls of the same procedure, first with kivd
// alone, then during the flood; the median and 99th percentile of each are printed, with their
// ratios to the unloaded run. Each of the two profiles is run as kivd's.
//
// Usage: build/bench/zt_replyflood [-kivd PATH] [-calls N] [-silent N] [-period S]
//                                  [-settle S] [-servers fast,classic]
//   -kivd PATH   the server (default: the build's kiv/kivd)
//   -calls N     timed calls per client and phase (default 300)
//   -silent N    silent sockets (default 1100)
//   -period S    each silent socket calls again after S seconds (default 5)
//   -settle S    seconds of flood before the loaded run is timed (default 8)
//   -servers L   kivd's profiles, in turn (default fast,classic)
//
// Only public interfaces are used, so the same source measures any build of the runtime.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_kiv.h"
#include "bench/bench_proc.h"
#include "include/zt_runtime.h"

namespace {

using clk = std::chrono::steady_clock;

struct options {
  std::string kivd;
  int calls = 300;
  int silent = 1100;
  int period_s = 5;
  int settle_s = 8;
  std::vector<std::string> servers = {"fast", "classic"};
};

pid_t start_kivd(const options& o, const std::string& profile, int port) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::setenv("ZT_RX_PROFILE", profile.c_str(), 1);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 2);   // kivd reports each call it checks
    const std::string p = std::to_string(port);
    ::execl(o.kivd.c_str(), o.kivd.c_str(), "-port", p.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// The call message of long2 with argument v.
void long2_message(std::uint8_t* m, std::uint32_t v) {
  put_long2_header(m, ZT_CALLHDR_LEN + 4);
  zt_put_be32(m + ZT_CALLHDR_LEN, v);
}

// The silent clients: each socket's next call every period, spread evenly; nothing is read.
[[noreturn]] void flood(const options& o, int port) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::vector<int> socks;
  for (int i = 0; i < o.silent; ++i) {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(2);
    socks.push_back(s);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(std::uint16_t(port));
  const clk::time_point t0 = clk::now();
  const auto gap = std::chrono::microseconds(std::int64_t(o.period_s) * 1000000 / o.silent);
  for (std::uint32_t round = 1;; ++round) {
    for (int i = 0; i < o.silent; ++i) {
      const clk::time_point due = t0 + (std::int64_t(round - 1) * o.silent + i) * gap;
      const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(due - clk::now());
      if (wait.count() > 0) ::usleep(useconds_t(wait.count()));
      std::uint8_t b[12 + ZT_CALLHDR_LEN + 4];
      zt_put_be32(b, round);             // calln
      zt_put_be16(b + 4, 0);             // seq
      zt_put_be16(b + 6, 1234);          // magic
      b[8] = 1;                          // a call segment
      b[9] = 3;                          // window
      b[10] = 0x0A;                      // last, asks for an ack
      b[11] = 0;
      long2_message(b + 12, round);
      ::sendto(socks[std::size_t(i)], b, sizeof b, 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to);
      if (i % 64 == 0) {   // what kivd sends them is read away, so that it costs no buffer
        std::uint8_t junk[600];
        for (int k = 0; k < 64 && i + k < o.silent; ++k)
          while (::recv(socks[std::size_t(i + k)], junk, sizeof junk, MSG_DONTWAIT) > 0) {
          }
      }
    }
  }
}

struct figures {
  double median_us = -1, p99_us = -1;
  int failed = 0;
};

// A legitimate client of the given profile in a process of its own: n calls of long2, 5 ms apart;
// their times go back through a pipe.
figures time_calls(const std::string& profile, int port, int n) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(fds[0]);
    rx_setprofile(profile == "classic" ? RX_PROFILE_CLASSIC : RX_PROFILE_FAST);
    std::int32_t sid = -1;
    if (import_service("kiv", "127.0.0.1", port, 0, 1, 0, 0, 0, nullptr, 800, p_rx, p_null, p_null,
                       0, 30, 493, 0, 0, 0, 20, KIV_S_ID, &sid) < 0)
      ::_exit(3);
    for (int i = 0; i < n; ++i) {
      auto* m = static_cast<std::uint8_t*>(zt_allocate(ZT_CALLHDR_LEN + 4));
      long2_message(m, std::uint32_t(i));
      const clk::time_point t = clk::now();
      std::uint8_t* r = zt_call(ZT_RPC_CALL, sid, LONG2, LONG2_CHECK, m, ZT_CALLHDR_LEN + 4);
      double us = double(std::chrono::duration_cast<std::chrono::nanoseconds>(clk::now() - t).count()) / 1000;
      if (r) zt_deallocate(r);
      else us = -us;   // failed
      if (::write(fds[1], &us, sizeof us) != sizeof us) ::_exit(4);
      ::usleep(5000);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::vector<double> t;
  figures f;
  double us;
  while (::read(fds[0], &us, sizeof us) == sizeof us) {
    if (us < 0) {
      ++f.failed;
      us = -us;
    }
    t.push_back(us);
  }
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  if (t.empty()) return f;
  std::sort(t.begin(), t.end());
  f.median_us = t[t.size() / 2];
  f.p99_us = t[std::min(t.size() - 1, t.size() * 99 / 100)];
  return f;
}

// kivd answers: a call of a client of our own gets through within a few seconds.
bool kivd_up(int port) {
  for (int i = 0; i < 50; ++i) {
    const figures f = time_calls("fast", port, 1);
    if (f.median_us > 0 && f.failed == 0) return true;
    ::usleep(100000);
  }
  return false;
}

bool parse(int argc, char** argv, options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (i + 1 >= argc) return false;
    const std::string v = argv[++i];
    if (k == "-kivd") o->kivd = v;
    else if (k == "-calls") o->calls = std::atoi(v.c_str());
    else if (k == "-silent") o->silent = std::atoi(v.c_str());
    else if (k == "-period") o->period_s = std::atoi(v.c_str());
    else if (k == "-settle") o->settle_s = std::atoi(v.c_str());
    else if (k == "-servers") {
      o->servers.clear();
      for (std::size_t at = 0; at <= v.size();) {
        const std::size_t comma = std::min(v.find(',', at), v.size());
        o->servers.push_back(v.substr(at, comma - at));
        at = comma + 1;
      }
    } else {
      return false;
    }
  }
  for (const std::string& s : o->servers)
    if (s != "fast" && s != "classic") return false;
  return o->calls > 0 && o->silent > 0 && o->period_s > 0 && o->settle_s >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  const std::string self = argv[0];
  const std::size_t slash = self.rfind('/');
  o.kivd = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/../kiv/kivd";
  if (!parse(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: zt_replyflood [-kivd PATH] [-calls N] [-silent N] [-period S] "
                 "[-settle S] [-servers fast,classic]\n");
    return 2;
  }
  std::printf("%d silent sockets, a 44-byte call each every %d s (%.0f calls/s); %d timed calls "
              "per client and phase\n",
              o.silent, o.period_s, double(o.silent) / o.period_s, o.calls);
  std::printf("%-8s %-8s %12s %12s %12s %12s %8s %8s %6s\n", "server", "client", "median", "p99",
              "flood med", "flood p99", "x med", "x p99", "failed");
  bool all_within = true;
  for (const std::string& server : o.servers) {
    const int port = free_port();
    const pid_t kivd = start_kivd(o, server, port);
    if (kivd <= 0 || !kivd_up(port)) {
      std::fprintf(stderr, "kivd (%s) did not come up on port %d\n", o.kivd.c_str(), port);
      stop(kivd);
      return 1;
    }
    const figures alone[2] = {time_calls("fast", port, o.calls),
                              time_calls("classic", port, o.calls)};
    std::fflush(nullptr);
    const pid_t flooder = ::fork();
    if (flooder == 0) flood(o, port);
    ::sleep(unsigned(o.settle_s));
    const figures loaded[2] = {time_calls("fast", port, o.calls),
                               time_calls("classic", port, o.calls)};
    stop(flooder);
    stop(kivd);
    for (int c = 0; c < 2; ++c) {
      const double xm = loaded[c].median_us / alone[c].median_us;
      const double xp = loaded[c].p99_us / alone[c].p99_us;
      const bool within = xm <= 2 && xp <= 10 && loaded[c].failed == 0;
      all_within = all_within && within;
      std::printf("%-8s %-8s %10.0fus %10.0fus %10.0fus %10.0fus %7.2fx %7.2fx %6d%s\n",
                  server.c_str(), c == 0 ? "fast" : "classic", alone[c].median_us,
                  alone[c].p99_us, loaded[c].median_us, loaded[c].p99_us, xm, xp,
                  loaded[c].failed + alone[c].failed, within ? "" : "  beyond 2x / 10x");
    }
  }
  return all_within ? 0 : 1;
}
