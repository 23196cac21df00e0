// zt_loopbench: the runtime driven from an epoll loop of the program's own, next to the blocking
// calls and the server loop, measured in one run so that only ratios need to be trusted.
//
//   zt_loopbench [-seconds S] [-blocks N] [case ...]       cases: char2 serve8 fanout cancel
//
// char2   one char2 call at a time to a server, from an epoll loop (zt_call_async, zt_loop_step)
//         and with zt_call, in alternating blocks; the ratio of the medians of the blocks.
// serve8  8 client processes call char2 for S seconds (60) at one server: an epoll loop that also
//         reads a timerfd firing every 1 ms (how late each tick was handled), then the plain
//         server loop (zt_getcall); calls per second of each.
// fanout  64 calls issued at once from one loop, 8 to each of 8 servers, against the same 64
//         made one after the other from the same loop; rounds of each, medians.
// cancel  10 rounds of 10,000 asynchronous calls over 100 destinations (queued and in flight),
//         all cancelled; buffers, RX records and resident size after each round, callbacks after
//         the cancel, late replies counted.
//
// Every endpoint runs the fast profile unless ZT_RX_PROFILE says otherwise. Servers and clients
// are forked children; everything goes to 127.0.0.1 and ends with the run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "include/zt_runtime.h"
#include "runtime/zt_internal.h"
#include "rx/rx_internal.h"

namespace {

constexpr std::uint16_t S_ID = 761;
constexpr std::int32_t RANDOM[1] = {7611};
constexpr std::uint16_t PERMISSION[1] = {1};

int p_char2(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  *reply = static_cast<std::uint8_t*>(zt_allocate(ZT_REPLYHDR_LEN + 2));
  if (!*reply) return -1;
  (*reply)[ZT_REPLYHDR_LEN] = data[0];
  (*reply)[ZT_REPLYHDR_LEN + 1] = std::uint8_t(data[0] * 2);
  *len = ZT_REPLYHDR_LEN + 2;
  return 0;
}
const zt_procedure PROCEDURES[1] = {p_char2};

std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "zt_loopbench: %s: %s\n", what, errstring ? errstring : std::strerror(errno));
  std::exit(2);
}

std::vector<pid_t> children;

void end_children() {
  for (pid_t p : children) ::kill(p, SIGKILL);
  for (pid_t p : children) ::waitpid(p, nullptr, 0);
  children.clear();
}

// ---- the loop: epoll on the runtime's descriptors (and any of the caller's)

struct loop {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  int fds[8] = {};
  int n = 0;
  std::uint32_t gen = 0;
  void sync() {
    if (n > 0 && zt_loop_generation() == gen) return;
    for (int i = 0; i < n; ++i) ::epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
    n = std::min(zt_loop_fds(fds, 8), 8);
    gen = zt_loop_generation();
    for (int i = 0; i < n; ++i) add(fds[i], std::uint64_t(fds[i]));
  }
  void add(int fd, std::uint64_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
  // One turn: waits for the runtime (and the caller's descriptors), steps; gives the events.
  int turn(epoll_event* ev, int max, int cap_ms = 1000) {
    sync();
    std::int32_t t = zt_loop_timeout();
    if (t < 0 || t > cap_ms) t = cap_ms;
    const int k = ::epoll_wait(ep, ev, max, t);
    zt_loop_step(0);
    return k;
  }
};

// ---- servers

std::uint16_t export_char2(int server_type = 1) {
  std::int32_t sid = -1;
  if (export_service("lbench", nullptr, 0, 0, server_type, 0, 0, 0, nullptr, 800, p_rx, p_null,
                     p_null, 60, 30, 493, 0, 0, 0, 20, PROCEDURES, 1, PERMISSION, RANDOM, S_ID,
                     &sid) < 0)
    die("export");
  return zt_getrxport();
}

// A child that serves char2 with zt_getcall; gives its port.
std::uint16_t spawn_plain_server() {
  int fd[2];
  if (::pipe(fd) < 0) die("pipe");
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const std::uint16_t port = export_char2();
    if (::write(fd[1], &port, sizeof port) != sizeof port) ::_exit(1);
    for (;;) zt_getcall(p_rx, 1000);
  }
  children.push_back(pid);
  std::uint16_t port = 0;
  if (::read(fd[0], &port, sizeof port) != sizeof port) die("server");
  ::close(fd[0]);
  ::close(fd[1]);
  return port;
}

int import_char2(std::uint16_t port) {
  std::int32_t sid = -1;
  if (import_service("lbench", "127.0.0.1", port, 0, 1, 0, 0, 0, nullptr, 800, p_rx, p_null,
                     p_null, 0, 10, 493, 0, 0, 0, 20, S_ID, &sid) < 0)
    die("import");
  return sid;
}

std::uint8_t* char2_buffer(std::uint8_t v) {
  auto* b = static_cast<std::uint8_t*>(zt_allocate(ZT_CALLHDR_LEN + 1));
  if (!b) die("zt_allocate");
  std::memset(b, 0, ZT_CALLHDR_LEN);
  b[ZT_CALLHDR_LEN] = v;
  return b;
}

bool char2_sync(int sid, std::uint8_t v) {
  std::uint8_t* r = zt_call(ZT_RPC_CALL, sid, 0, RANDOM[0], char2_buffer(v), ZT_CALLHDR_LEN + 1);
  const bool ok = r && r[1] == std::uint8_t(v * 2);
  if (r) zt_deallocate(r);
  return ok;
}

int g_done = 0, g_failed = 0;
void on_char2(void*, const zt_reply* r) {
  ++g_done;
  if (r->status != 0 || r->len != 2) ++g_failed;
  if (r->result) zt_deallocate(r->result);
}

std::int64_t char2_async(int sid, std::uint8_t v, void* ctx = nullptr, zt_reply_fn fn = on_char2) {
  return zt_call_async(ZT_RPC_CALL, sid, 0, RANDOM[0], char2_buffer(v), ZT_CALLHDR_LEN + 1,
                       nullptr, fn, ctx);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// ---- char2: the loop against zt_call

void case_char2(int blocks) {
  const std::uint16_t port = spawn_plain_server();
  const int sid = import_char2(port);
  loop l;
  constexpr int PER_BLOCK = 500;
  std::vector<double> sync_us, loop_us;
  for (int i = 0; i < 200; ++i) char2_sync(sid, std::uint8_t(i));   // warm both sides
  for (int b = 0; b < blocks; ++b) {
    std::int64_t t0 = now_ns();
    for (int i = 0; i < PER_BLOCK; ++i)
      if (!char2_sync(sid, std::uint8_t(i))) die("zt_call");
    sync_us.push_back(double(now_ns() - t0) / 1000.0 / PER_BLOCK);
    t0 = now_ns();
    g_done = 0;
    epoll_event ev[8];
    for (int i = 0; i < PER_BLOCK; ++i) {
      const int want = g_done + 1;
      if (char2_async(sid, std::uint8_t(i)) < 0) die("zt_call_async");
      while (g_done < want) l.turn(ev, 8);
    }
    loop_us.push_back(double(now_ns() - t0) / 1000.0 / PER_BLOCK);
  }
  const double ms = median(sync_us), ml = median(loop_us);
  std::printf("char2, one at a time (%d alternating blocks of %d): zt_call %.1f us, epoll loop %.1f "
              "us; loop / zt_call %.3f (target 1.05); failed %d\n",
              blocks, PER_BLOCK, ms, ml, ml / ms, g_failed);
  free_service(sid);
  end_children();
}

// ---- serve8: one epoll loop serving 8 clients while a timerfd fires every 1 ms

constexpr int CLIENTS = 8;

// A client process: char2 calls with zt_call until `seconds` have passed; writes its count.
void spawn_client(std::uint16_t port, int seconds, int out_fd) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) {
    children.push_back(pid);
    return;
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const int sid = import_char2(port);
  const std::int64_t end = now_ns() + std::int64_t(seconds) * 1000000000;
  std::uint32_t n = 0, failed = 0;
  while (now_ns() < end) (char2_sync(sid, std::uint8_t(n)) ? n : failed)++;
  const std::uint32_t v[2] = {n, failed};
  if (::write(out_fd, v, sizeof v) != sizeof v) ::_exit(1);
  ::_exit(0);
}

struct serve_result {
  double calls_per_s = 0;
  std::uint32_t failed = 0;
  std::uint64_t ticks = 0, within_2ms = 0, over_10ms = 0;
  double worst_ms = 0;
};

// The server: in this process's child, looping or not; the clients; their counts.
serve_result serve8(bool looping, int seconds) {
  int result[2], counts[2], ready[2];
  if (::pipe(result) < 0 || ::pipe(counts) < 0 || ::pipe(ready) < 0) die("pipe");
  std::fflush(nullptr);
  const pid_t srv = ::fork();
  if (srv == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (looping && zt_loop_open() < 0) die("zt_loop_open");
    const std::uint16_t port = export_char2();
    if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(1);
    serve_result r;
    const std::int64_t end = now_ns() + std::int64_t(seconds + 2) * 1000000000;
    if (!looping) {
      while (now_ns() < end) zt_getcall(p_rx, 200);
    } else {
      loop l;
      const int tfd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
      const std::int64_t start = now_ns() + 1000000;
      itimerspec its{};
      its.it_value.tv_sec = start / 1000000000;
      its.it_value.tv_nsec = start % 1000000000;
      its.it_interval.tv_nsec = 1000000;
      ::timerfd_settime(tfd, TFD_TIMER_ABSTIME, &its, nullptr);
      l.add(tfd, 1ull << 40);
      std::uint64_t seen = 0;   // ticks handled so far
      while (now_ns() < end) {
        epoll_event ev[16];
        const int k = l.turn(ev, 16);
        for (int i = 0; i < k; ++i) {
          if (ev[i].data.u64 != 1ull << 40) continue;
          std::uint64_t n = 0;
          if (::read(tfd, &n, sizeof n) != sizeof n) continue;
          const std::int64_t t = now_ns();
          for (std::uint64_t j = 0; j < n; ++j) {   // each tick that expired: how late it is handled
            const std::int64_t due = start + std::int64_t(seen + j) * 1000000;
            const double late_ms = double(t - due) / 1e6;
            ++r.ticks;
            if (late_ms <= 2.0) ++r.within_2ms;
            if (late_ms > 10.0) ++r.over_10ms;
            r.worst_ms = std::max(r.worst_ms, late_ms);
          }
          seen += n;
        }
      }
    }
    if (::write(result[1], &r, sizeof r) != sizeof r) ::_exit(1);
    ::_exit(0);
  }
  children.push_back(srv);
  std::uint16_t port = 0;
  if (::read(ready[0], &port, sizeof port) != sizeof port) die("server");
  ::usleep(200000);   // the timer runs before the clients come
  for (int i = 0; i < CLIENTS; ++i) spawn_client(port, seconds, counts[1]);
  std::uint32_t total = 0, failed = 0;
  for (int i = 0; i < CLIENTS; ++i) {
    std::uint32_t v[2];
    if (::read(counts[0], v, sizeof v) != sizeof v) die("client");
    total += v[0];
    failed += v[1];
  }
  serve_result r;
  if (::read(result[0], &r, sizeof r) != sizeof r) die("server result");
  r.calls_per_s = double(total) / seconds;
  r.failed = failed;
  end_children();
  for (int fd : {result[0], result[1], counts[0], counts[1], ready[0], ready[1]}) ::close(fd);
  return r;
}

void case_serve8(int seconds) {
  const serve_result l = serve8(true, seconds);
  const serve_result p = serve8(false, seconds);
  std::printf("8 clients for %d s at one epoll loop with a 1-ms timerfd: %.0f calls/s; plain server "
              "loop %.0f calls/s; loop / plain %.3f (target 0.9); failed %u + %u\n",
              seconds, l.calls_per_s, p.calls_per_s, l.calls_per_s / p.calls_per_s, l.failed, p.failed);
  std::printf("  ticks %llu: %.3f%% handled within 2 ms of expiry (target 99.9%%), %llu later than "
              "10 ms (target 0), the latest %.2f ms\n",
              static_cast<unsigned long long>(l.ticks), 100.0 * double(l.within_2ms) / double(l.ticks),
              static_cast<unsigned long long>(l.over_10ms), l.worst_ms);
}

// ---- fanout: 64 at once against 64 one after the other

void case_fanout(int rounds) {
  std::vector<int> sids;
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < 8; ++i) ports.push_back(spawn_plain_server());
  if (zt_loop_open() < 0) die("zt_loop_open");
  for (std::uint16_t p : ports) sids.push_back(import_char2(p));
  loop l;
  epoll_event ev[8];
  std::vector<double> together, apart;
  for (int r = 0; r < rounds + 1; ++r) {   // the first round warms up
    g_done = 0;
    std::int64_t t0 = now_ns();
    for (int i = 0; i < 64; ++i)
      if (char2_async(sids[std::size_t(i % 8)], std::uint8_t(i)) < 0) die("zt_call_async");
    while (g_done < 64) l.turn(ev, 8);
    const double t_together = double(now_ns() - t0) / 1e3;
    g_done = 0;
    t0 = now_ns();
    for (int i = 0; i < 64; ++i) {
      if (char2_async(sids[std::size_t(i % 8)], std::uint8_t(i)) < 0) die("zt_call_async");
      while (g_done < i + 1) l.turn(ev, 8);
    }
    const double t_apart = double(now_ns() - t0) / 1e3;
    if (r == 0) continue;
    together.push_back(t_together);
    apart.push_back(t_apart);
  }
  const double a = median(together), b = median(apart);
  std::printf("64 calls, 8 to each of 8 servers (%d rounds): at once %.0f us, one after the other "
              "%.0f us; at once / one after the other %.3f (target 0.5); failed %d\n",
              rounds, a, b, a / b, g_failed);
  for (int s : sids) free_service(s);
  end_children();
}

// ---- cancel: 10,000 calls over 100 destinations, cancelled

// A process of 100 UDP sockets that answer each RX call segment as a server would, a few ms
// later (so that the calls are in flight when they are cancelled and their replies come late).
std::vector<std::uint16_t> spawn_responders(int n, int delay_ms) {
  int fd[2];
  if (::pipe(fd) < 0) die("pipe");
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int ep = ::epoll_create1(0);
    std::vector<int> socks;
    for (int i = 0; i < n; ++i) {
      const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
          ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) < 0)
        ::_exit(1);
      const std::uint16_t port = ntohs(a.sin_port);
      if (::write(fd[1], &port, sizeof port) != sizeof port) ::_exit(1);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = s;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev);
      socks.push_back(s);
    }
    struct due {
      std::int64_t at;
      int sock;
      sockaddr_in to;
      std::uint32_t calln;
    };
    std::vector<due> pending;
    for (;;) {
      epoll_event ev[64];
      const int k = ::epoll_wait(ep, ev, 64, 1);
      for (int i = 0; i < k; ++i) {
        std::uint8_t b[600];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        for (ssize_t r; (r = ::recvfrom(ev[i].data.fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl)) >= RX_HDR_LEN;) {
          const rx_hdr h = rx_parse_hdr(b);
          if (h.ptype == RX_T_CALL && (h.pflags & RX_F_LAST))
            pending.push_back({now_ns() + std::int64_t(delay_ms) * 1000000, ev[i].data.fd, from, h.calln});
          fl = sizeof from;
        }
      }
      const std::int64_t t = now_ns();
      for (std::size_t i = 0; i < pending.size();) {
        if (pending[i].at > t) {
          ++i;
          continue;
        }
        std::uint8_t b[RX_HDR_LEN + ZT_REPLYHDR_LEN + 2] = {};
        rx_put_hdr(b, rx_hdr{.calln = pending[i].calln, .seq = 0, .magic = RX_MAGIC, .ptype = RX_T_REPLY,
                             .window = 3, .pflags = RX_F_LAST | RX_F_ACKREQ, .spare = 0});
        zt_put_replyhdr(b + RX_HDR_LEN, zt_replyhdr{.len = ZT_REPLYHDR_LEN + 2, .err_t = 0, .err = 0,
                                                    .type = ZT_RPC_REPLY});
        ::sendto(pending[i].sock, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&pending[i].to),
                 sizeof pending[i].to);
        pending[i] = pending.back();
        pending.pop_back();
      }
    }
  }
  children.push_back(pid);
  std::vector<std::uint16_t> ports(std::size_t(n), 0);
  for (int i = 0; i < n; ++i)
    if (::read(fd[0], &ports[std::size_t(i)], 2) != 2) die("responders");
  ::close(fd[0]);
  ::close(fd[1]);
  return ports;
}

long resident_kib() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, rss = 0;
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
    std::fclose(f);
  }
  return rss * (::sysconf(_SC_PAGESIZE) / 1024);
}

int g_after_cancel = 0;
void on_cancelled(void*, const zt_reply* r) {
  ++g_after_cancel;
  if (r->result) zt_deallocate(r->result);
}

void case_cancel() {
  constexpr int DEST = 100, CALLS = 10000, ROUNDS = 10;
  const std::vector<std::uint16_t> ports = spawn_responders(DEST, 5);
  if (zt_loop_open() < 0) die("zt_loop_open");
  // One import (the service table has 100 slots); each call goes to a destination of its own by
  // the peer port the call takes from the descriptor when it is made.
  const int sid = import_char2(ports[0]);
  service_descriptor* sd = zt_sgetptr(sid);
  loop l;
  epoll_event ev[8];
  std::vector<std::int64_t> ids(CALLS);
  rx_usage u0{};
  rx_getusage(&u0);
  const std::int32_t blocks0 = zt_live_blocks;
  long rss1 = 0, rss_worst = 0;
  bool buffers_back = true;
  zt_async_counters c0{};
  zt_async_getcounts(&c0);
  std::uint32_t late_before = c0.late_replies;
  std::printf("cancel: %d rounds of %d calls over %d destinations\n", ROUNDS, CALLS, DEST);
  for (int r = 1; r <= ROUNDS; ++r) {
    for (int i = 0; i < CALLS; ++i) {
      sd->rxcall.peer_port = htons(ports[std::size_t(i % DEST)]);
      ids[std::size_t(i)] = char2_async(sid, std::uint8_t(i), nullptr, on_cancelled);
      if (ids[std::size_t(i)] < 0) die("zt_call_async");
    }
    zt_async_counters c{};
    zt_async_getcounts(&c);
    const int queued = c.queued, flying = c.in_flight;
    for (int t = 0; t < 3; ++t) zt_loop_step(0);   // some acknowledged, none answered yet
    int cancelled = 0;
    for (std::int64_t id : ids) cancelled += zt_call_cancel(id);
    const std::int64_t until = now_ns() + 100000000;   // the late replies come in
    while (now_ns() < until) l.turn(ev, 8, 5);
    rx_usage u{};
    rx_getusage(&u);
    zt_async_getcounts(&c);
    const bool back = zt_live_blocks == blocks0 && u.assocs == u0.assocs && u.packets == u0.packets;
    buffers_back = buffers_back && back;
    const long rss = resident_kib();
    if (r == 1) rss1 = rss;
    else rss_worst = std::max(rss_worst, std::labs(rss - rss1));
    std::printf("  round %2d: %d queued and %d in flight, %d cancelled; blocks %+d, assocs %+d, "
                "packets %+d; callbacks after cancel %d; late replies %u; resident %ld KiB\n",
                r, queued, flying, cancelled, zt_live_blocks - blocks0, u.assocs - u0.assocs,
                u.packets - u0.packets, g_after_cancel, c.late_replies - late_before, rss);
    late_before = c.late_replies;
  }
  std::printf("  every buffer back: %s; rounds 2-%d within %ld KiB of round 1 (target 1024)\n",
              buffers_back ? "yes" : "NO", ROUNDS, rss_worst);
  free_service(sid);
  end_children();
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60, blocks = 41;
  std::vector<std::string> cases;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-seconds" && i + 1 < argc) seconds = std::atoi(argv[++i]);
    else if (a == "-blocks" && i + 1 < argc) blocks = std::atoi(argv[++i]);
    else if (a == "char2" || a == "serve8" || a == "fanout" || a == "cancel") cases.push_back(a);
    else {
      std::fprintf(stderr, "Usage: %s [-seconds S] [-blocks N] [char2] [serve8] [fanout] [cancel]\n", argv[0]);
      return 2;
    }
  }
  if (cases.empty()) cases = {"char2", "fanout", "cancel", "serve8"};
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* profile = std::getenv("ZT_RX_PROFILE");
  std::printf("zt_loopbench: RX profile %s\n", profile && *profile ? profile : "fast (default)");
  // Each case in a process of its own: a loop, once open, stays open.
  for (const std::string& c : cases) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (c == "char2") {
        if (zt_loop_open() < 0) die("zt_loop_open");
        case_char2(blocks);
      } else if (c == "serve8") {
        case_serve8(seconds);
      } else if (c == "fanout") {
        case_fanout(21);
      } else {
        case_cancel();
      }
      std::fflush(nullptr);
      ::_exit(0);
    }
    ::waitpid(pid, nullptr, 0);
  }
  return 0;
}
