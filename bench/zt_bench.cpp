// zt_bench: what a call through the runtime costs, next to raw UDP exchanges of the same shape,
// measured in one run so that only ratios need to be trusted.
//
// The servers are forked children pinned to another CPU than the client. The cases that are
// compared take turns in small blocks (a hundred calls, one transfer) within each of several
// rounds, so that drift of the machine falls on all of them alike. Each line gives the median,
// the 99th percentile and the rate of the case's samples.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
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

#include "bench/bench_call.h"
#include "bench/bench_proc.h"
#include "include/zt_runtime.h"
#include "runtime/zt_internal.h"
#include "rx/rx_internal.h"

// ---------------------------------------------------------------------------------------------
// Shapes of the exchanges: a char2 call is a 41-byte call datagram (RX header, call header, one
// argument byte), a 12-byte acknowledgement, a 30-byte reply (RX header, reply header, result
// and output byte) and a 12-byte acknowledgement of the reply.

static constexpr int CALL_DGRAM = RX_HDR_LEN + ZT_CALLHDR_LEN + 1;    // 41
static constexpr int REPLY_DGRAM = RX_HDR_LEN + ZT_REPLYHDR_LEN + 2;  // 30
static constexpr int ACK_DGRAM = RX_HDR_LEN;                          // 12
static constexpr int MIB = 1 << 20;
static constexpr int BURST = 3;                                       // the window RX advertises

static constexpr std::uint16_t BENCH_S_ID = 760;
static constexpr const char* BENCH_NAME = "zbench";
enum bench_proc : std::uint16_t {
  P_CHAR2 = 0,    // one byte in, two out (any further argument bytes are ignored)
  P_ECHO = 1,     // the argument back
  P_STATE = 2,    // the server's RX state
  P_SIZED = 3,    // as many result bytes as the 4-byte argument says
  P_STALL = 4,    // works 30 s before it answers (its server is killed meanwhile)
  BENCH_NPROCS = 5
};

// Settings of one run, from the command line.
struct bench_opts {
  int rounds = 10;
  int calls = 20000;        // timed char2-sized calls of each small case, over all rounds
  int servers = 4;          // servers of the asynchronous case
  int big_calls = 40;       // timed 1 MiB calls over all rounds
  int seconds = 240;        // the whole run ends by then, whatever is left undone
  int clients = 8;          // clients of the case of many clients at one server
  int window = 32;          // window of the second raw 1 MiB sender (the first has 3)
  const char* only = nullptr;   // run only the cases whose name holds this text
  const char* profile = nullptr;   // ZT_RX_PROFILE of every endpoint of the run
};
static bench_opts opt;
static std::int64_t deadline_ns;

static std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
static bool out_of_time() { return now_ns() > deadline_ns; }

[[noreturn]] static void die(const char* what) {
  std::fprintf(stderr, "zt_bench: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

// ---------------------------------------------------------------------------------------------
// CPUs: the client on the first allowed CPU, servers on the others in turn. CPU 0 is left out
// when three or more are there: it takes more of the machine's own interrupts than the others.

static std::vector<int> cpus;

static void find_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
  if (cpus.size() >= 3 && cpus[0] == 0) cpus.erase(cpus.begin());
}

static void pin(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}
static int client_cpu() { return cpus.size() >= 2 ? cpus[0] : -1; }
// Server i's CPU: never the client's when there are two or more.
static int server_cpu(int i) {
  if (cpus.size() < 2) return -1;
  return cpus[1 + std::size_t(i) % (cpus.size() - 1)];
}

// ---------------------------------------------------------------------------------------------
// Samples

struct summary {
  std::size_t n;
  double median_us, p99_us;
};

static summary summarise(std::vector<double> v) {
  if (v.empty()) return {0, 0, 0};
  std::sort(v.begin(), v.end());
  const std::size_t p99 = std::min(v.size() - 1, (v.size() * 99) / 100);
  return {v.size(), v[v.size() / 2] / 1000.0, v[p99] / 1000.0};
}

// One case: its samples in ns, and how much each sample moved (bytes; 0 for calls).
struct bench_case {
  const char* name;
  std::vector<double> ns;
  double bytes_per_sample;
  double calls_per_sample;
  bool cut;                 // ended by an error or the deadline before its full count
};

static void print_case(const bench_case& c) {
  const summary s = summarise(c.ns);
  if (s.n == 0) {
    std::printf("%-36s %7s  (not run)\n", c.name, "-");
    return;
  }
  double rate;
  const char* unit;
  if (c.bytes_per_sample > 0) {
    rate = c.bytes_per_sample / (s.median_us * 1e-6) / 1e6;
    unit = "MB/s";
  } else {
    rate = c.calls_per_sample / (s.median_us * 1e-6);
    unit = "calls/s";
  }
  std::printf("%-36s %7zu %11.1f %11.1f %12.1f %s%s\n", c.name, s.n, s.median_us, s.p99_us, rate,
              unit, c.cut ? "  (cut short)" : "");
}

// ---------------------------------------------------------------------------------------------
// Children: every server is a forked process that reports its UDP port through a pipe and dies
// with the benchmark.

static std::vector<pid_t> children;

static void end_children() {
  for (const pid_t pid : children) ::kill(pid, SIGKILL);
  for (const pid_t pid : children) ::waitpid(pid, nullptr, 0);
  children.clear();
}

// Forks a server that runs serve(cpu, report_fd); gives the port it reported.
static std::uint16_t spawn(void (*serve)(int), int cpu) {
  int fds[2];
  if (::pipe(fds) < 0) die("pipe");
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    ::close(fds[0]);
    pin(cpu);
    serve(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::uint16_t port = 0;
  const ssize_t n = ::read(fds[0], &port, sizeof port);
  ::close(fds[0]);
  children.push_back(pid);
  if (n != sizeof port || port == 0) {
    std::fprintf(stderr, "zt_bench: a server did not start\n");
    end_children();
    std::exit(2);
  }
  return port;
}

// ---------------------------------------------------------------------------------------------
// Plain UDP sockets on 127.0.0.1

static sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

// A socket bound to 127.0.0.1 on any port; receives give up after `tmo_ms` (0: never).
static int udp_socket(int tmo_ms, std::uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_in sa = loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    ::close(fd);
    return -1;
  }
  if (tmo_ms > 0) {
    timeval tv{.tv_sec = tmo_ms / 1000, .tv_usec = (tmo_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  const int big = 4 * MIB;   // a whole burst never overflows the receive queue
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  if (port) *port = ntohs(sa.sin_port);
  return fd;
}

static bool wait_readable(int fd) {
  fd_set rd;
  FD_ZERO(&rd);
  FD_SET(fd, &rd);
  timeval tv{.tv_sec = 1, .tv_usec = 0};
  return ::select(fd + 1, &rd, nullptr, nullptr, &tv) > 0;
}

static void put_rx(std::uint8_t* p, std::uint32_t calln, std::uint16_t seq, std::uint8_t ptype,
                   std::uint8_t pflags) {
  rx_put_hdr(p, {.calln = calln, .seq = seq, .magic = RX_MAGIC, .ptype = ptype,
                 .window = BURST, .pflags = pflags});
}

static void report_port(int fd, std::uint16_t port) {
  if (::write(fd, &port, sizeof port) != sizeof port) ::_exit(1);
  ::close(fd);
}

// Raw servers. Each answers what its client sends until it is killed.

static void serve_pingpong(int report) {
  std::uint16_t port;
  const int fd = udp_socket(0, &port);
  report_port(report, port);
  std::uint8_t in[RX_MAX_DGRAM], out[REPLY_DGRAM] = {};
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    ::sendto(fd, out, sizeof out, 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

// The four-datagram exchange: the call is acknowledged, then answered; the client's
// acknowledgement of the answer is read like any datagram and needs nothing more.
static void serve_exchange(int report, bool with_select) {
  std::uint16_t port;
  const int fd = udp_socket(0, &port);
  report_port(report, port);
  std::uint8_t in[RX_MAX_DGRAM], ack[ACK_DGRAM] = {}, reply[REPLY_DGRAM] = {};
  for (;;) {
    if (with_select && !wait_readable(fd)) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n != CALL_DGRAM) continue;
    ::sendto(fd, ack, sizeof ack, 0, reinterpret_cast<sockaddr*>(&from), len);
    ::sendto(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}
static void serve_exchange_plain(int report) { serve_exchange(report, false); }
static void serve_exchange_select(int report) { serve_exchange(report, true); }

// One call segment of n bytes (a header at least) from `from`: its data into msg when it is the
// one expected in sequence (segment 0 starts the message again), and the ack it asks for sent
// back at once with the highest segment received in sequence.
static void sink_segment(int fd, const std::uint8_t* u, ssize_t n, std::vector<std::uint8_t>& msg,
                         std::uint32_t& expect, const sockaddr_in& from, socklen_t len) {
  const rx_hdr h = rx_parse_hdr(u);
  if (h.seq == 0) expect = 0;
  if (h.seq == expect) {
    const std::size_t at = std::size_t(h.seq) * RX_SEG_LEN;
    const std::size_t d = std::size_t(n - RX_HDR_LEN);
    if (at + d <= msg.size()) std::memcpy(msg.data() + at, u + RX_HDR_LEN, d);
    ++expect;
  }
  if (h.pflags & RX_F_ACKREQ) {
    std::uint8_t ack[ACK_DGRAM];
    put_rx(ack, h.calln, std::uint16_t(expect - 1), RX_T_CALLACK, RX_F_ANSWER);
    ::sendto(fd, ack, sizeof ack, 0, reinterpret_cast<const sockaddr*>(&from), len);
  }
}

// 1 MiB in 512-byte segments: each segment that asks for it is acknowledged with the highest
// segment number received in sequence. The data is copied into the message as it arrives.
static void serve_bursts(int report) {
  std::uint16_t port;
  const int fd = udp_socket(0, &port);
  report_port(report, port);
  std::vector<std::uint8_t> msg(MIB);
  std::uint8_t in[RX_MAX_DGRAM];
  std::uint32_t expect = 0;
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < RX_HDR_LEN) continue;
    sink_segment(fd, in, n, msg, expect, from, len);
  }
}

// A socket that takes glued trains (UDP_GRO), as RX's does where the kernel has it.
static bool gro_on(int fd) {
  const int on = 1;
  return ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
}

// One receive of a datagram or a glued train into b: its length, and the unit size in *unit.
static ssize_t recv_train(int fd, std::uint8_t* b, std::size_t n, int* unit, sockaddr_in* from) {
  iovec iov{.iov_base = b, .iov_len = n};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr m{};
  m.msg_name = from;
  m.msg_namelen = from ? sizeof *from : 0;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  const ssize_t r = ::recvmsg(fd, &m, 0);
  *unit = int(r);
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); r > 0 && c; c = CMSG_NXTHDR(&m, c))
    if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO)
      std::memcpy(unit, CMSG_DATA(c), sizeof *unit);
  if (*unit <= 0) *unit = int(r > 0 ? r : 1);
  return r;
}

// The raw receiver of the offload yardstick: glued trains in, each unit a datagram, its data
// copied into the message when in sequence; every unit that asks for it acknowledged at once
// with the highest segment received in sequence, as RX's receiver does.
static void serve_offload_sink(int report) {
  std::uint16_t port;
  const int fd = udp_socket(0, &port);
  gro_on(fd);
  report_port(report, port);
  std::vector<std::uint8_t> msg(MIB);
  static std::uint8_t in[65536];
  std::uint32_t expect = 0;
  for (;;) {
    sockaddr_in from{};
    int unit;
    const ssize_t n = recv_train(fd, in, sizeof in, &unit, &from);
    for (ssize_t off = 0; off < n; off += unit) {
      const std::uint8_t* u = in + off;
      const ssize_t ul = std::min<ssize_t>(std::min<ssize_t>(unit, n - off), RX_MAX_DGRAM);
      if (ul < RX_HDR_LEN) continue;
      sink_segment(fd, u, ul, msg, expect, from, sizeof from);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The benchmark's own service: a char2-sized procedure, an echo of any size, and a report of the
// server's RX state.

static int bench_char2(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  auto* r = static_cast<std::uint8_t*>(zt_allocate(ZT_REPLYHDR_LEN + 2));
  if (!r) return -1;
  r[ZT_REPLYHDR_LEN] = data[0];
  r[ZT_REPLYHDR_LEN + 1] = std::uint8_t(2u * data[0]);
  *reply = r;
  *len = ZT_REPLYHDR_LEN + 2;
  return 0;
}

static int bench_echo(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  const std::int32_t n = *len;
  auto* r = static_cast<std::uint8_t*>(zt_allocate(ZT_REPLYHDR_LEN + n));
  if (!r) return -1;
  if (n > 0) std::memcpy(r + ZT_REPLYHDR_LEN, data, std::size_t(n));
  *reply = r;
  *len = ZT_REPLYHDR_LEN + n;
  return 0;
}

// What the server's RX holds, in 32-bit words: associations in use, record sizes, packets queued
// and on the free list, association records on the free list, index bytes, resident kB.
enum state_word : int {
  S_ASSOCS, S_ASSOC_SIZE, S_PACKET_SIZE, S_QUEUED, S_FREE_PACKETS, S_FREE_ASSOCS, S_INDEX_BYTES,
  S_RSS_KB, S_WORDS
};

static std::uint32_t count_packets(const rx_queue<rx_packet>& q) {
  std::uint32_t n = 0;
  for (const rx_packet* p = q.head; p; p = p->next) ++n;
  return n;
}

static int bench_state(std::uint8_t*, std::uint8_t** reply, std::int32_t* len) {
  std::uint32_t w[S_WORDS] = {};
  w[S_ASSOCS] = std::uint32_t(rx_ass_cnt);
  w[S_ASSOC_SIZE] = sizeof(rx_assoc);
  w[S_PACKET_SIZE] = sizeof(rx_packet);
  for (const rx_assoc* a = rx.assocs.head; a; a = a->next) w[S_QUEUED] += count_packets(a->queue);
  w[S_FREE_PACKETS] = count_packets(rx_glob.free_packets);
  for (const rx_assoc* a = rx_glob.free_assocs.head; a; a = a->next) ++w[S_FREE_ASSOCS];
  w[S_INDEX_BYTES] = std::uint32_t(rx_index_bytes());
  w[S_RSS_KB] = std::uint32_t(rss_kb(::getpid()));
  auto* r = static_cast<std::uint8_t*>(zt_allocate(ZT_REPLYHDR_LEN + 4 * S_WORDS));
  if (!r) return -1;
  std::uint8_t* p = r + ZT_REPLYHDR_LEN;
  for (const std::uint32_t v : w) p = zt_put_be32(p, v);
  *reply = r;
  *len = ZT_REPLYHDR_LEN + 4 * S_WORDS;
  return 0;
}

static int bench_sized(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  const std::int32_t n = *len >= 4 ? std::int32_t(zt_get_be32(data)) : 0;
  if (n < 0 || n > RX_MAX_MSG - ZT_REPLYHDR_LEN) return -1;
  auto* r = static_cast<std::uint8_t*>(zt_allocate(ZT_REPLYHDR_LEN + n));
  if (!r) return -1;
  for (std::int32_t k = 0; k < n; ++k) r[ZT_REPLYHDR_LEN + k] = std::uint8_t(k * 7);
  *reply = r;
  *len = ZT_REPLYHDR_LEN + n;
  return 0;
}

static int bench_stall(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  ::sleep(30);
  return bench_char2(data, reply, len);
}

static const zt_procedure bench_procedures[BENCH_NPROCS] = {bench_char2, bench_echo, bench_state,
                                                            bench_sized, bench_stall};
static const std::uint16_t bench_permission[BENCH_NPROCS] = {1, 1, 1, 1, 1};
static const std::int32_t bench_random[BENCH_NPROCS] = {0, 0, 0, 0, 0};

static void serve_runtime(int report) {
  std::int32_t sid = -1;
  if (export_service(BENCH_NAME, nullptr, 0, 0, 3, 0, 0, 0, nullptr, 800, p_rx, p_null, p_null,
                     60, 30, 0755, 0, 0, 0, 20, bench_procedures, BENCH_NPROCS, bench_permission,
                     bench_random, BENCH_S_ID, &sid) < 0) {
    zt_perror("zt_bench server: export");
    ::_exit(1);
  }
  report_port(report, std::uint16_t(rx.local_port));
  zt_serverloop(2000000000, p_rx, 0, 1);
  ::_exit(0);
}
// The same server with no batched system calls: the fast profile as it was before them.
static void serve_runtime_unbatched(int report) {
  rx_setoffload(0);
  serve_runtime(report);
}
// The same server, its per-procedure metrics off: what counting costs is the difference.
static void serve_runtime_uncounted(int report) {
  zt_metrics_on = 0;
  serve_runtime(report);
}

// ---------------------------------------------------------------------------------------------
// Client side of the runtime cases

static int import_bench(std::uint16_t port) {
  std::int32_t sid = -1;
  if (import_service(BENCH_NAME, "127.0.0.1", port, 0, 1, 0, 0, 0, nullptr, 800, p_rx, p_null,
                     p_null, 0, 30, 0755, 0, 0, 0, 20, BENCH_S_ID, &sid) < 0) {
    zt_perror("zt_bench: import");
    end_children();
    std::exit(2);
  }
  return sid;
}

static bool server_state(int sid, std::uint32_t w[S_WORDS]) {
  std::uint8_t* b = new_call(0);
  if (!b) return false;
  std::uint8_t* r = zt_call(ZT_RPC_CALL, sid, P_STATE, 0, b, ZT_CALLHDR_LEN);
  if (!r) return false;
  for (int i = 0; i < S_WORDS; ++i) w[i] = zt_get_be32(r + 4 * i);
  zt_deallocate(r);
  return true;
}

static void call_failed(bench_case* c) {
  if (!c->cut) zt_perror(c->name);
  c->cut = true;
}

static void run_char2(bench_case* c, int sid, int n, int warm) {
  for (int i = 0; i < warm; ++i)
    if (!call_char2(sid, P_CHAR2, std::uint8_t(i))) return call_failed(c);
  for (int i = 0; i < n; ++i) {
    if ((i & 63) == 0 && out_of_time()) {
      c->cut = true;
      return;
    }
    const std::int64_t t0 = now_ns();
    const bool ok = call_char2(sid, P_CHAR2, std::uint8_t(i));
    const std::int64_t t1 = now_ns();
    if (!ok) return call_failed(c);
    c->ns.push_back(double(t1 - t0));
  }
}

// Calls that carry n bytes each way. The argument is written before the clock starts and the
// result compared after it stops.
static void run_echo(bench_case* c, int sid, std::int32_t n, int calls, int warm) {
  for (int i = -warm; i < calls; ++i) {
    if (out_of_time()) {
      c->cut = true;
      return;
    }
    std::uint8_t* b = new_call(n);
    if (!b) return call_failed(c);
    for (std::int32_t k = 0; k < n; ++k) b[ZT_CALLHDR_LEN + k] = std::uint8_t(k * 7 + i);
    const std::int64_t t0 = now_ns();
    std::uint8_t* r = zt_call(ZT_RPC_CALL, sid, P_ECHO, 0, b, ZT_CALLHDR_LEN + n);
    const std::int64_t t1 = now_ns();
    if (!r) return call_failed(c);
    bool ok = true;
    for (std::int32_t k = 0; k < n && ok; k += 97) ok = r[k] == std::uint8_t(k * 7 + i);
    zt_deallocate(r);
    if (!ok) {
      std::fprintf(stderr, "zt_bench: %s: result differs from the argument\n", c->name);
      c->cut = true;
      return;
    }
    if (i >= 0) c->ns.push_back(double(t1 - t0));
  }
}

// n bytes one way: an n-byte argument with a 2-byte result, or a 4-byte argument with an n-byte
// result.
static void run_oneway(bench_case* c, int sid, std::int32_t n, bool to_server, int calls,
                       int warm) {
  for (int i = -warm; i < calls; ++i) {
    if (out_of_time()) {
      c->cut = true;
      return;
    }
    const std::int32_t arg = to_server ? n : 4;
    std::uint8_t* b = new_call(arg);
    if (!b) return call_failed(c);
    if (to_server) std::memset(b + ZT_CALLHDR_LEN, i, std::size_t(n));
    else zt_put_be32(b + ZT_CALLHDR_LEN, std::uint32_t(n));
    const std::int64_t t0 = now_ns();
    std::uint8_t* r = zt_call(ZT_RPC_CALL, sid, to_server ? P_CHAR2 : P_SIZED, 0, b,
                              ZT_CALLHDR_LEN + arg);
    const std::int64_t t1 = now_ns();
    if (!r) return call_failed(c);
    const bool ok = to_server ? r[0] == std::uint8_t(i) : r[n - 1] == std::uint8_t((n - 1) * 7);
    zt_deallocate(r);
    if (!ok) {
      std::fprintf(stderr, "zt_bench: %s: wrong result\n", c->name);
      c->cut = true;
      return;
    }
    if (i >= 0) c->ns.push_back(double(t1 - t0));
  }
}

// One call to each of several servers at once: all are sent, then all replies collected.
static void run_async(bench_case* c, const std::vector<int>& sids, int rounds) {
  std::vector<std::uint8_t> want(sids.size());
  for (int i = -rounds / 10 - 5; i < rounds; ++i) {
    if ((i & 31) == 0 && out_of_time()) {
      c->cut = true;
      return;
    }
    const std::int64_t t0 = now_ns();
    for (std::size_t s = 0; s < sids.size(); ++s) {
      std::uint8_t* b = new_call(1);
      if (!b) return call_failed(c);
      want[s] = std::uint8_t(i + int(s));
      b[ZT_CALLHDR_LEN] = want[s];
      if (zt_send_call(ZT_RPC_CALL, sids[s], P_CHAR2, 0, b, ZT_CALLHDR_LEN + 1) < 0)
        return call_failed(c);
    }
    for (std::size_t s = 0; s < sids.size(); ++s) {
      std::uint8_t* r = zt_get_reply(0, sids[s]);
      if (!r) return call_failed(c);
      const bool ok = r[0] == want[s];
      zt_deallocate(r);
      if (!ok) return call_failed(c);
    }
    const std::int64_t t1 = now_ns();
    if (i >= 0) c->ns.push_back(double(t1 - t0));
  }
}

// ---------------------------------------------------------------------------------------------
// Raw client cases

struct raw_peer {
  int fd;
  sockaddr_in to;
};

static raw_peer raw_connect(std::uint16_t port) {
  raw_peer p{udp_socket(1000, nullptr), loopback(port)};
  if (p.fd < 0) die("socket");
  return p;
}

static bool raw_send(const raw_peer& p, const std::uint8_t* b, int n) {
  return ::sendto(p.fd, b, std::size_t(n), 0, reinterpret_cast<const sockaddr*>(&p.to),
                  sizeof p.to) == n;
}
static bool raw_recv(const raw_peer& p, std::uint8_t* b, int n, bool with_select) {
  if (with_select && !wait_readable(p.fd)) return false;
  return ::recv(p.fd, b, std::size_t(n), 0) > 0;
}

enum raw_shape : std::uint8_t { PINGPONG, EXCHANGE, EXCHANGE_SELECT };

static void run_raw(bench_case* c, const raw_peer& p, raw_shape shape, int n, int warm) {
  std::uint8_t call[CALL_DGRAM] = {}, ack[ACK_DGRAM] = {}, in[RX_MAX_DGRAM];
  const bool sel = shape == EXCHANGE_SELECT;
  for (int i = -warm; i < n; ++i) {
    if ((i & 63) == 0 && out_of_time()) {
      c->cut = true;
      return;
    }
    const std::int64_t t0 = now_ns();
    bool ok = raw_send(p, call, sizeof call);
    if (shape != PINGPONG) ok = ok && raw_recv(p, in, sizeof in, sel);   // the acknowledgement
    ok = ok && raw_recv(p, in, sizeof in, sel);                          // the reply
    if (shape != PINGPONG) ok = ok && raw_send(p, ack, sizeof ack);
    const std::int64_t t1 = now_ns();
    if (!ok) {
      std::fprintf(stderr, "zt_bench: %s: a datagram was lost\n", c->name);
      c->cut = true;
      return;
    }
    if (i >= 0) c->ns.push_back(double(t1 - t0));
  }
}

// 1 MiB in bursts of `window` 512-byte segments, each burst acknowledged before the next.
static void run_bursts(bench_case* c, const raw_peer& p, int window, int n, int warm) {
  std::vector<std::uint8_t> msg(MIB);
  for (std::size_t k = 0; k < msg.size(); ++k) msg[k] = std::uint8_t(k * 7);
  constexpr std::uint32_t SEGS = MIB / RX_SEG_LEN;
  std::uint8_t seg[RX_MAX_DGRAM], in[RX_MAX_DGRAM];
  for (int i = -warm; i < n; ++i) {
    if (out_of_time()) {
      c->cut = true;
      return;
    }
    const std::int64_t t0 = now_ns();
    for (std::uint32_t k = 0; k < SEGS; ++k) {
      const bool last = k + 1 == SEGS;
      const bool ask = last || int(k % std::uint32_t(window)) == window - 1;
      put_rx(seg, std::uint32_t(i + 2), std::uint16_t(k), RX_T_CALL,
             std::uint8_t((ask ? RX_F_ACKREQ : 0) | (last ? RX_F_LAST : 0)));
      std::memcpy(seg + RX_HDR_LEN, msg.data() + std::size_t(k) * RX_SEG_LEN, RX_SEG_LEN);
      bool ok = raw_send(p, seg, sizeof seg);
      while (ok && ask) {   // this burst's acknowledgement (a late one of an earlier is skipped)
        ok = raw_recv(p, in, sizeof in, false);
        if (ok && rx_parse_hdr(in).seq == k) break;
      }
      if (!ok) {
        std::fprintf(stderr, "zt_bench: %s: a datagram was lost\n", c->name);
        c->cut = true;
        return;
      }
    }
    const std::int64_t t1 = now_ns();
    if (i >= 0) c->ns.push_back(double(t1 - t0));
  }
}

// 1 MiB from a raw 512-byte sender shaped as the fast profile's: a sliding window of `window`
// segments in flight, an acknowledgement asked for every 8 (at least twice a window) and at the
// window's end, each round's new segments in trains of up to 64 units in one send with
// segmentation offload, acknowledgements read with receive offload.
static void run_offload_raw(bench_case* c, const raw_peer& p, int window, int n, int warm) {
  std::vector<std::uint8_t> msg(MIB);
  for (std::size_t k = 0; k < msg.size(); ++k) msg[k] = std::uint8_t(k * 7);
  constexpr std::uint32_t SEGS = MIB / RX_SEG_LEN;
  constexpr std::uint32_t TRAIN = 64;
  static std::uint8_t hdr[SEGS][RX_HDR_LEN];
  static std::uint8_t in[65536];
  const std::uint32_t win = std::uint32_t(window);
  const std::uint32_t every = std::clamp<std::uint32_t>(win / 2, 1, 8);
  for (int i = -warm; i < n; ++i) {
    if (out_of_time()) {
      c->cut = true;
      return;
    }
    const std::uint32_t calln = std::uint32_t(i + 100);
    const std::int64_t t0 = now_ns();
    std::uint32_t acked = 0, next = 0;   // first unacknowledged, first not yet sent
    bool ok = true;
    while (ok && acked < SEGS) {
      const std::uint32_t end = std::min(SEGS, acked + win);
      while (ok && next < end) {
        const std::uint32_t k0 = next, cnt = std::min(end - next, TRAIN);
        iovec iov[2 * TRAIN];
        int ni = 0;
        for (std::uint32_t k = k0; k < k0 + cnt; ++k) {
          const bool last = k + 1 == SEGS;
          const bool ask = k + 1 == end || (k + 1 - acked) % every == 0;
          put_rx(hdr[k], calln, std::uint16_t(k), RX_T_CALL,
                 std::uint8_t((ask || last ? RX_F_ACKREQ : 0) | (last ? RX_F_LAST : 0)));
          iov[ni++] = {hdr[k], RX_HDR_LEN};
          iov[ni++] = {msg.data() + std::size_t(k) * RX_SEG_LEN, RX_SEG_LEN};
        }
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
        msghdr m{};
        m.msg_name = const_cast<sockaddr_in*>(&p.to);
        m.msg_namelen = sizeof p.to;
        m.msg_iov = iov;
        m.msg_iovlen = std::size_t(ni);
        if (cnt > 1) {
          m.msg_control = control;
          m.msg_controllen = sizeof control;
          cmsghdr* cm = CMSG_FIRSTHDR(&m);
          cm->cmsg_level = IPPROTO_UDP;
          cm->cmsg_type = UDP_SEGMENT;
          cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
          const std::uint16_t unit = RX_MAX_DGRAM;
          std::memcpy(CMSG_DATA(cm), &unit, sizeof unit);
        }
        ok = ::sendmsg(p.fd, &m, 0) >= 0;
        next += cnt;
      }
      int unit;
      const ssize_t r = ok ? recv_train(p.fd, in, sizeof in, &unit, nullptr) : -1;
      ok = r > 0;
      for (ssize_t off = 0; ok && off + RX_HDR_LEN <= r; off += unit) {
        const rx_hdr h = rx_parse_hdr(in + off);
        if (h.calln == calln && std::uint32_t(h.seq) + 1 > acked) acked = h.seq + 1u;
      }
    }
    const std::int64_t t1 = now_ns();
    if (!ok) {
      std::fprintf(stderr, "zt_bench: %s: a datagram was lost\n", c->name);
      c->cut = true;
      return;
    }
    if (i >= 0) c->ns.push_back(double(t1 - t0));
  }
}

// A server killed after it acknowledged a call: the time from the client's first probe after the
// kill to the call's failure (RX code 2), each sample with a server of its own. The probes are
// seen by a hook on the client's sends: control packets of 20 bytes asking for an answer.
static std::int64_t first_probe_ns;
static decltype(rx_sys.sendto) real_sendto;
static ssize_t probe_seen(int fd, const void* b, std::size_t n, int flags, const sockaddr* to,
                          socklen_t tl) {
  const auto* p = static_cast<const std::uint8_t*>(b);
  if (first_probe_ns == 0 && n == std::size_t(RX_PING_MAX) && p[RX_H_PTYPE] == RX_T_CNTRL)
    first_probe_ns = now_ns();
  return real_sendto(fd, b, n, flags, to, tl);
}

struct dead_server {
  std::uint16_t port;
  pid_t pid;
};
static void run_dead_server(bench_case* c, const std::vector<dead_server>& servers) {
  for (const dead_server& d : servers) {
    if (out_of_time()) break;
    const pid_t pid = d.pid;
    const int sid = import_bench(d.port);
    if (!call_char2(sid, P_CHAR2, 1)) return call_failed(c);   // the server is known fast
    std::uint8_t* b = new_call(1);
    if (!b) return call_failed(c);
    b[ZT_CALLHDR_LEN] = 1;
    if (zt_send_call(ZT_RPC_CALL, sid, P_STALL, 0, b, ZT_CALLHDR_LEN + 1) < 0)
      return call_failed(c);   // returns once the call is acknowledged
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    children.erase(std::find(children.begin(), children.end(), pid));
    first_probe_ns = 0;
    real_sendto = rx_sys.sendto;
    rx_sys.sendto = probe_seen;
    std::uint8_t* r = zt_get_reply(0, sid);
    const std::int64_t t1 = now_ns();
    rx_sys.sendto = real_sendto;
    const bool gone = !r && errtype == ZT_ET_RX && errno == RXE_REPLY_TIMEOUT;
    if (r) zt_deallocate(r);
    free_service(sid);
    if (!gone || first_probe_ns == 0) {
      std::fprintf(stderr, "zt_bench: %s: the call did not fail by a probe (%d %d)\n", c->name,
                   errtype, errno);
      c->cut = true;
      return;
    }
    c->ns.push_back(double(t1 - first_probe_ns));
  }
}

// ---------------------------------------------------------------------------------------------
// Many clients at one server at once: forked workers, each calling as fast as it can for a given
// time, either the runtime server (char2 calls) or a raw server of the same four-datagram shape.
// A worker opens its RX endpoint only at its first runtime block, so it is its own.

enum worker_kind : std::int32_t { W_EXIT = 0, W_RUNTIME = 1, W_RAW = 2, W_ECHO = 3 };
struct worker_cmd {
  std::int32_t kind, ms;
};
struct worker_result {
  std::int64_t calls, ns, lost;
};
struct worker {
  pid_t pid;
  int cmd_fd, result_fd;
};
static std::vector<worker> workers;

static void serve_worker(int cmd_fd, int result_fd, std::uint16_t runtime_port,
                         std::uint16_t raw_port, std::uint16_t echo_port);

// Forks worker i on a CPU other than the servers' first one.
static void spawn_worker(int i, std::uint16_t runtime_port, std::uint16_t raw_port,
                         std::uint16_t echo_port) {
  int cmd[2], res[2];
  if (::pipe(cmd) < 0 || ::pipe(res) < 0) die("pipe");
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    ::close(cmd[1]);
    ::close(res[0]);
    if (cpus.size() >= 3) pin(cpus[2 + std::size_t(i) % (cpus.size() - 2)]);
    serve_worker(cmd[0], res[1], runtime_port, raw_port, echo_port);
    ::_exit(0);
  }
  ::close(cmd[0]);
  ::close(res[1]);
  children.push_back(pid);
  workers.push_back({pid, cmd[1], res[0]});
}

static void serve_worker(int cmd_fd, int result_fd, std::uint16_t runtime_port,
                         std::uint16_t raw_port, std::uint16_t echo_port) {
  int sid = -1;
  raw_peer raw{-1, {}}, echo{-1, {}};
  std::uint8_t call[CALL_DGRAM] = {}, ack[ACK_DGRAM] = {}, in[RX_MAX_DGRAM];
  worker_cmd c{};
  while (::read(cmd_fd, &c, sizeof c) == sizeof c && c.kind != W_EXIT) {
    worker_result r{};
    if (c.kind == W_RUNTIME && sid < 0) sid = import_bench(runtime_port);
    if (c.kind == W_RAW && raw.fd < 0) raw = raw_connect(raw_port);
    if (c.kind == W_ECHO && echo.fd < 0) echo = raw_connect(echo_port);
    const std::int64_t t0 = now_ns(), end = t0 + std::int64_t(c.ms) * 1000000;
    for (std::int64_t t = t0; t < end && r.lost < 10; t = now_ns()) {
      bool ok;
      if (c.kind == W_RUNTIME) {
        ok = call_char2(sid, P_CHAR2, std::uint8_t(r.calls));
      } else if (c.kind == W_ECHO) {   // a call and its reply
        ok = raw_send(echo, call, sizeof call) && raw_recv(echo, in, sizeof in, false);
      } else {   // the four datagrams of a char2 call
        ok = raw_send(raw, call, sizeof call) && raw_recv(raw, in, sizeof in, false) &&
             raw_recv(raw, in, sizeof in, false) && raw_send(raw, ack, sizeof ack);
      }
      if (ok) ++r.calls;
      else ++r.lost;
    }
    r.ns = now_ns() - t0;
    if (::write(result_fd, &r, sizeof r) != sizeof r) break;
  }
  ::_exit(0);
}

// One block of every worker at once: the calls per second of all of them together, as the time
// per call of the whole (ns) so that it summarises like the other cases; false when one failed.
static bool run_workers(bench_case* c, worker_kind kind, int ms) {
  const worker_cmd cmd{kind, ms};
  for (const worker& w : workers)
    if (::write(w.cmd_fd, &cmd, sizeof cmd) != sizeof cmd) die("write to a worker");
  double per_s = 0;
  bool ok = true;
  for (const worker& w : workers) {
    worker_result r{};
    if (::read(w.result_fd, &r, sizeof r) != sizeof r) die("read from a worker");
    if (r.lost > 0 || r.ns <= 0) ok = false;
    if (r.ns > 0) per_s += double(r.calls) * 1e9 / double(r.ns);
  }
  if (!ok) {
    std::fprintf(stderr, "zt_bench: %s: a call failed or a datagram was lost\n", c->name);
    c->cut = true;
    return false;
  }
  if (per_s > 0) c->ns.push_back(1e9 / per_s);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Client endpoints that hold associations at one server. Each is a plain socket that made one
// char2 call and then sent the first segment of a longer call: the server keeps that association
// (an exchange in progress is neither swept nor collected) with one queued packet, and nothing
// more happens on it.

static std::vector<int> idle;

static bool idle_open(std::uint16_t server_port) {
  raw_peer p = raw_connect(server_port);
  std::uint8_t b[RX_MAX_DGRAM] = {};
  put_rx(b, 1, 0, RX_T_CALL, RX_F_LAST | RX_F_ACKREQ);
  // Each endpoint's call 1 differs (a count after the argument, which char2 ignores): a new
  // endpoint on the port of one just closed, with the same call 1, would be taken for a copy of
  // that one's call.
  static std::uint32_t opened;
  zt_put_be32(b + CALL_DGRAM, ++opened);
  zt_put_callhdr(b + RX_HDR_LEN, zt_callhdr{.len = ZT_CALLHDR_LEN + 5, .random = 0,
                                            .s_id = BENCH_S_ID, .pr = P_CHAR2,
                                            .uid = std::uint16_t(getuid()),
                                            .gid = std::uint16_t(getgid()), .type = ZT_RPC_CALL,
                                            .err = 0});
  bool ok = raw_send(p, b, CALL_DGRAM + 4);
  for (int k = 0; ok && k < 3; ++k) {   // the acknowledgement, then the reply
    std::uint8_t in[RX_MAX_DGRAM];
    const ssize_t n = ::recv(p.fd, in, sizeof in, 0);
    if (n < RX_HDR_LEN) ok = false;
    else if (in[RX_H_PTYPE] == RX_T_REPLY) break;
  }
  std::uint8_t ack[ACK_DGRAM];
  put_rx(ack, 1, 0, RX_T_REPLYACK, RX_F_ANSWER);
  ok = ok && raw_send(p, ack, sizeof ack);
  put_rx(b, 2, 0, RX_T_CALL, 0);   // segment 0 of two: the server waits for the rest
  zt_put_callhdr(b + RX_HDR_LEN, zt_callhdr{.len = 600, .s_id = BENCH_S_ID, .pr = P_ECHO,
                                            .type = ZT_RPC_CALL});
  ok = ok && raw_send(p, b, RX_MAX_DGRAM);
  if (!ok) {
    ::close(p.fd);
    return false;
  }
  idle.push_back(p.fd);
  return true;
}

// The endpoint gives its call up: the server releases the association.
static void idle_close(std::uint16_t server_port) {
  const raw_peer p{idle.back(), loopback(server_port)};
  std::uint8_t b[ACK_DGRAM];
  put_rx(b, 2, 0, RX_T_CNTRL, RX_F_ABORT);
  raw_send(p, b, sizeof b);
  ::close(p.fd);
  idle.pop_back();
}

// Sets the number of idle endpoints; the server's association count must then be n + 1 (the
// active client's). Aborts go out in groups, each followed by a call through `sid`: the server
// has handled a group when the call is answered, so none is lost to a full receive queue.
static bool idle_set(std::size_t n, std::uint16_t server_port, int sid) {
  while (idle.size() > n) {
    for (int k = 0; k < 64 && idle.size() > n; ++k) idle_close(server_port);
    if (!call_char2(sid, P_CHAR2, 0)) return false;
  }
  while (idle.size() < n)
    if (!idle_open(server_port)) return false;
  std::uint32_t w[S_WORDS];
  if (!server_state(sid, w)) return false;
  if (w[S_ASSOCS] != n + 1) {
    std::fprintf(stderr, "zt_bench: the server holds %u associations, not %zu\n", w[S_ASSOCS],
                 n + 1);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------

static void usage() {
  std::fprintf(stderr,
               "usage: zt_bench [-rounds n] [-calls n] [-big n] [-servers n] [-clients n]\n"
               "                [-window n] [-seconds n] [-only text] [-profile classic|fast]\n"
               "  -rounds   rounds over all cases (10)\n"
               "  -calls    timed calls of each small case over all rounds (20000)\n"
               "  -big      timed 1 MiB calls over all rounds (40)\n"
               "  -servers  servers of the asynchronous case (4)\n"
               "  -clients  clients calling one server at once (8)\n"
               "  -window   window of the second raw 1 MiB sender, 1-255 (32)\n"
               "  -seconds  the run ends by then (240)\n"
               "  -only     only the cases whose name holds this text (or any of a|b|...)\n"
               "  -profile  RX transport profile of every endpoint (sets ZT_RX_PROFILE)\n");
  std::exit(2);
}

static void parse(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) usage();
    if (a == "-only") {
      opt.only = argv[++i];
      continue;
    }
    if (a == "-profile") {
      opt.profile = argv[++i];
      if (std::strcmp(opt.profile, "classic") != 0 && std::strcmp(opt.profile, "fast") != 0)
        usage();
      continue;
    }
    const int v = std::atoi(argv[++i]);
    if (v <= 0) usage();
    if (a == "-rounds") opt.rounds = v;
    else if (a == "-calls") opt.calls = v;
    else if (a == "-big") opt.big_calls = v;
    else if (a == "-servers") opt.servers = v;
    else if (a == "-clients") opt.clients = v;
    else if (a == "-window" && v <= 255) opt.window = v;
    else if (a == "-seconds") opt.seconds = v;
    else usage();
  }
}

// Room for a thousand idle endpoints beside everything else.
static void raise_fd_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) < 0) return;
  if (rl.rlim_cur < 4096 && rl.rlim_max > rl.rlim_cur) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

static double median_us(const bench_case& c) { return summarise(c.ns).median_us; }
static double mb_per_s(const bench_case& c) {
  const double m = median_us(c);
  return m > 0 ? c.bytes_per_sample / m : 0;   // bytes per µs = MB/s
}
static void print_ratio(const char* what, double num, double den, const char* target) {
  if (num <= 0 || den <= 0) {
    std::printf("%-58s %8s\n", what, "-");
    return;
  }
  std::printf("%-58s %8.2fx   %s\n", what, num / den, target);
}

int main(int argc, char** argv) {
  parse(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (opt.profile) ::setenv("ZT_RX_PROFILE", opt.profile, 1);   // read as each endpoint opens
  deadline_ns = now_ns() + std::int64_t(opt.seconds) * 1000000000;
  raise_fd_limit();
  find_cpus();

  // Every server before this process opens its own RX endpoint, so no child inherits one.
  const std::uint16_t p_pingpong = spawn(serve_pingpong, server_cpu(0));
  const std::uint16_t p_exchange = spawn(serve_exchange_plain, server_cpu(0));
  const std::uint16_t p_select = spawn(serve_exchange_select, server_cpu(0));
  const std::uint16_t p_bursts = spawn(serve_bursts, server_cpu(0));
  const std::uint16_t p_sink = spawn(serve_offload_sink, server_cpu(0));
  const std::uint16_t p_runtime = spawn(serve_runtime, server_cpu(0));
  const std::uint16_t p_unbatched = spawn(serve_runtime_unbatched, server_cpu(0));
  const std::uint16_t p_uncounted = spawn(serve_runtime_uncounted, server_cpu(0));
  const std::uint16_t p_endpoints = spawn(serve_runtime, server_cpu(0));
  std::vector<std::uint16_t> p_async;
  for (int i = 0; i < opt.servers; ++i) p_async.push_back(spawn(serve_runtime, server_cpu(i)));
  // The server of many clients and its raw counterpart share one CPU; only one works at a time.
  const std::uint16_t p_many = spawn(serve_runtime, server_cpu(0));
  const std::uint16_t p_many_raw = spawn(serve_exchange_plain, server_cpu(0));
  const std::uint16_t p_many_echo = spawn(serve_pingpong, server_cpu(0));
  for (int i = 0; i < opt.clients; ++i) spawn_worker(i, p_many, p_many_raw, p_many_echo);
  // Servers to be killed after they acknowledged a call, one per sample.
  std::vector<dead_server> dead;
  for (int i = 0; i < 5; ++i) {
    const std::uint16_t port = spawn(serve_runtime, server_cpu(0));
    dead.push_back({port, children.back()});
  }
  pin(client_cpu());
  const char* profile = std::getenv("ZT_RX_PROFILE");
  std::printf("zt_bench: %d rounds; client on CPU %d, servers on CPU %d%s; RX profile %s\n",
              opt.rounds, client_cpu(), server_cpu(0),
              cpus.size() > 2 && opt.servers > 1 ? " (asynchronous servers spread over the rest)"
                                                 : "",
              profile && *profile ? profile : "(default)");

  const int sid_runtime = import_bench(p_runtime);
  const int sid_unbatched = import_bench(p_unbatched);
  const int sid_uncounted = import_bench(p_uncounted);
  const int sid_endpoints = import_bench(p_endpoints);
  std::vector<int> sid_async;
  for (const std::uint16_t p : p_async) sid_async.push_back(import_bench(p));
  const raw_peer r_pingpong = raw_connect(p_pingpong);
  const raw_peer r_exchange = raw_connect(p_exchange);
  const raw_peer r_select = raw_connect(p_select);
  const raw_peer r_bursts = raw_connect(p_bursts);
  const raw_peer r_sink = raw_connect(p_sink);
  gro_on(r_sink.fd);

  // Memory first, on a server that has seen nothing else: 1 endpoint, then 1000.
  std::uint32_t st1[S_WORDS] = {}, st1000[S_WORDS] = {};
  bool mem_ok = call_char2(sid_endpoints, P_CHAR2, 1) && server_state(sid_endpoints, st1);
  mem_ok = mem_ok && idle_set(999, p_endpoints, sid_endpoints) &&
           server_state(sid_endpoints, st1000);
  idle_set(0, p_endpoints, sid_endpoints);

  const std::size_t ep_counts[3] = {1, 100, 1000};
  enum { C_PING, C_EXCH, C_SEL, C_CHAR2, C_CHAR2_OFF, C_EP1, C_EP100, C_EP1000, C_ASYNC, C_MANY, C_MANY_RAW,
         C_MANY_ECHO, C_BURST, C_WINDOW, C_OFFLOAD, C_64K, C_1M, C_1M_ARG, C_1M_ARG_OFF, C_1M_RES,
         C_DEAD, C_N };
  const std::string async_name = "async: 1 call to each of " + std::to_string(opt.servers);
  const std::string many_name = std::to_string(opt.clients) + " clients at once, runtime server";
  const std::string many_raw_name = std::to_string(opt.clients) + " clients at once, raw server";
  const std::string many_echo_name =
      std::to_string(opt.clients) + " clients at once, raw 2-datagram echo";
  const std::string offload_name =
      "udp 1 MiB, window " + std::to_string(opt.window) + ", offload";
  const std::string window_name = "udp 1 MiB in bursts of " + std::to_string(opt.window);
  bench_case cases[C_N] = {
      {"udp ping-pong 41/30", {}, 0, 1, false},
      {"udp 4-datagram exchange 41/12/30/12", {}, 0, 1, false},
      {"udp 4-datagram with select", {}, 0, 1, false},
      {"runtime char2-size call", {}, 0, 1, false},
      {"runtime char2-size call, counting off", {}, 0, 1, false},
      {"runtime call, 1 endpoint", {}, 0, 1, false},
      {"runtime call, 100 endpoints", {}, 0, 1, false},
      {"runtime call, 1000 endpoints", {}, 0, 1, false},
      {async_name.c_str(), {}, 0, double(opt.servers), false},
      {many_name.c_str(), {}, 0, 1, false},
      {many_raw_name.c_str(), {}, 0, 1, false},
      {many_echo_name.c_str(), {}, 0, 1, false},
      {"udp 1 MiB in bursts of 3", {}, double(MIB), 1, false},
      {window_name.c_str(), {}, double(MIB), 1, false},
      {offload_name.c_str(), {}, double(MIB), 1, false},
      {"runtime 64 KiB arg + 64 KiB result", {}, 2.0 * 65536, 1, false},
      {"runtime 1 MiB arg + 1 MiB result", {}, 2.0 * MIB, 1, false},
      {"runtime 1 MiB arg, 2-byte result", {}, double(MIB), 1, false},
      {"runtime 1 MiB arg, offload off", {}, double(MIB), 1, false},
      {"runtime 4-byte arg, 1 MiB result", {}, double(MIB), 1, false},
      {"server killed: first probe to failure", {}, 0, 1, false},
  };
  const int per_round = std::max(1, opt.calls / opt.rounds);
  const int ep_per_round = std::max(1, per_round / 2);
  const int big_per_round = std::max(1, opt.big_calls / opt.rounds);
  // -only takes texts separated by '|': a case runs when its name holds any of them.
  const auto named = [](const char* name) {
    for (const char* t = opt.only;;) {
      const char* end = std::strchr(t, '|');
      const std::string text(t, end ? std::size_t(end - t) : std::strlen(t));
      if (!text.empty() && std::strstr(name, text.c_str())) return true;
      if (!end) return false;
      t = end + 1;
    }
  };
  const auto wanted = [&](int which) {
    return !cases[which].cut && (!opt.only || named(cases[which].name));
  };
  constexpr int BLOCK = 100;
  for (int r = 0; r < opt.rounds && !out_of_time(); ++r) {
    // One datagram each way: blocks of 100 calls of each case in turn, so that all of them see
    // the same moments of the machine.
    // Counting off (client and server) takes its turn beside counting on.
    const int small[] = {C_PING, C_EXCH, C_SEL, C_CHAR2, C_CHAR2_OFF};
    constexpr int NSMALL = int(sizeof small / sizeof small[0]);
    for (int done = 0, b = 0; done < per_round && !out_of_time(); done += BLOCK, ++b) {
      const int n = std::min(BLOCK, per_round - done);
      const int warm = r == 0 && b == 0 ? 200 : 5;
      for (int k = 0; k < NSMALL; ++k) {
        const int which = small[(k + b) % NSMALL];
        if (!wanted(which)) continue;
        bench_case* c = &cases[which];
        if (which == C_CHAR2_OFF) {
          zt_metrics_on = 0;
          run_char2(c, sid_uncounted, n, warm);
          zt_metrics_on = 1;
        } else if (which == C_CHAR2) run_char2(c, sid_runtime, n, warm);
        else run_raw(c, which == C_PING ? r_pingpong : which == C_EXCH ? r_exchange : r_select,
                     which == C_PING ? PINGPONG : which == C_EXCH ? EXCHANGE : EXCHANGE_SELECT,
                     n, warm);
      }
    }
    // The endpoints held at one server, in an order that turns with the round.
    for (int k = 0; k < 3; ++k) {
      const int which = C_EP1 + (k + r) % 3;
      if (!wanted(which)) continue;
      bench_case* c = &cases[which];
      if (!idle_set(ep_counts[which - C_EP1] - 1, p_endpoints, sid_endpoints)) {
        std::fprintf(stderr, "zt_bench: %s: an idle endpoint could not be set up\n", c->name);
        c->cut = true;
        continue;
      }
      run_char2(c, sid_endpoints, ep_per_round, 50);
    }
    if (wanted(C_ASYNC)) run_async(&cases[C_ASYNC], sid_async, ep_per_round);
    // Many clients at once: a block of each server in turn, the first of the round turning.
    for (int k = 0; k < 3 && !out_of_time(); ++k) {
      const int which = C_MANY + (k + r) % 3;
      const worker_kind kind = which == C_MANY ? W_RUNTIME : which == C_MANY_RAW ? W_RAW : W_ECHO;
      if (!wanted(which) || workers.empty()) continue;
      if (r == 0) {   // a first short block warms up (endpoints, caches)
        run_workers(&cases[which], kind, 50);
        cases[which].ns.clear();
      }
      for (int b = 0; b < 2 && !cases[which].cut; ++b) run_workers(&cases[which], kind, 250);
    }
    // Transfers, one of each case in turn (the raw one moves 1 MiB, so it goes twice).
    const int big[] = {C_BURST, C_WINDOW, C_OFFLOAD, C_64K, C_1M, C_1M_ARG, C_1M_ARG_OFF,
                       C_1M_RES};
    constexpr int NBIG = int(sizeof big / sizeof big[0]);
    for (int t = 0; t < big_per_round && !out_of_time(); ++t) {
      const int warm = r == 0 && t == 0 ? 1 : 0;
      for (int k = 0; k < NBIG; ++k) {
        const int which = big[(k + t) % NBIG];
        if (!wanted(which)) continue;
        bench_case* c = &cases[which];
        switch (which) {
          case C_BURST: run_bursts(c, r_bursts, BURST, 2, warm); break;
          case C_WINDOW: run_bursts(c, r_bursts, opt.window, 2, warm); break;
          case C_64K: run_echo(c, sid_runtime, 65536, 8, warm); break;
          case C_1M: run_echo(c, sid_runtime, MIB, 1, warm); break;
          case C_OFFLOAD: run_offload_raw(c, r_sink, opt.window, 2, warm); break;
          case C_1M_ARG: run_oneway(c, sid_runtime, MIB, true, 1, warm); break;
          case C_1M_ARG_OFF: {   // both ends without batched system calls
            const int mask = rx_offload_mask;
            rx_setoffload(0);
            run_oneway(c, sid_unbatched, MIB, true, 1, warm);
            rx_setoffload(mask);
            break;
          }
          case C_1M_RES: run_oneway(c, sid_runtime, MIB, false, 1, warm); break;
          default: break;
        }
      }
    }
  }
  idle_set(0, p_endpoints, sid_endpoints);
  if (wanted(C_DEAD)) run_dead_server(&cases[C_DEAD], dead);

  std::printf("\n%-36s %7s %11s %11s %12s\n", "case", "n", "median_us", "p99_us", "rate");
  for (const bench_case& c : cases) print_case(c);

  std::printf("\n");
  print_ratio("char2 call / udp 4-datagram exchange", median_us(cases[C_CHAR2]),
              median_us(cases[C_EXCH]), "(target <= 1.10)");
  print_ratio("char2 call, counting on / counting off", median_us(cases[C_CHAR2]),
              median_us(cases[C_CHAR2_OFF]), "(target <= 1.03)");
  print_ratio("char2 call / udp ping-pong", median_us(cases[C_CHAR2]), median_us(cases[C_PING]),
              "(fast: target <= 1.05)");
  print_ratio("char2 call / udp 4-datagram with select", median_us(cases[C_CHAR2]),
              median_us(cases[C_SEL]), "");
  print_ratio("1 MiB arg+result MB/s / udp bursts of 3 MB/s", mb_per_s(cases[C_1M]),
              mb_per_s(cases[C_BURST]), "(target >= 0.90)");
  print_ratio("1 MiB arg, 2-byte result MB/s / udp bursts of 3 MB/s", mb_per_s(cases[C_1M_ARG]),
              mb_per_s(cases[C_BURST]), "");
  const std::string window_ratio =
      "1 MiB arg, 2-byte result time / udp bursts of " + std::to_string(opt.window);
  print_ratio(window_ratio.c_str(), median_us(cases[C_1M_ARG]), median_us(cases[C_WINDOW]),
              "(fast: target <= 1.50)");
  const std::string offload_ratio = "1 MiB arg time / " + offload_name;
  print_ratio(offload_ratio.c_str(), median_us(cases[C_1M_ARG]), median_us(cases[C_OFFLOAD]),
              "(fast: target <= 1.30)");
  print_ratio("1 MiB arg MB/s, offload / offload off", mb_per_s(cases[C_1M_ARG]),
              mb_per_s(cases[C_1M_ARG_OFF]), "(fast: target >= 4.00)");
  const std::string many_ratio = std::to_string(opt.clients) +
                                 " clients: runtime calls/s / raw server calls/s";
  print_ratio(many_ratio.c_str(), median_us(cases[C_MANY_RAW]), median_us(cases[C_MANY]),
              "(fast: target >= 0.90)");
  const std::string echo_ratio = std::to_string(opt.clients) +
                                 " clients: runtime calls/s / raw 2-datagram echo calls/s";
  print_ratio(echo_ratio.c_str(), median_us(cases[C_MANY_ECHO]), median_us(cases[C_MANY]),
              cpus.size() >= 10 ? "(fast: target >= 0.90)" : "(fewer than 10 CPUs: not measured)");
  print_ratio("server killed: first probe to failure / char2 call", median_us(cases[C_DEAD]),
              median_us(cases[C_CHAR2]), "(fast: target <= 5)");
  print_ratio("call with 1000 endpoints / with 1 endpoint", median_us(cases[C_EP1000]),
              median_us(cases[C_EP1]), "(target <= 1.20)");
  print_ratio("call with 100 endpoints / with 1 endpoint", median_us(cases[C_EP100]),
              median_us(cases[C_EP1]), "");

  std::printf("\n");
  if (mem_ok) {
    const auto state_bytes = [](const std::uint32_t* w) {
      return std::uint64_t(w[S_ASSOCS] + w[S_FREE_ASSOCS]) * w[S_ASSOC_SIZE] +
             std::uint64_t(w[S_QUEUED] + w[S_FREE_PACKETS] + 2) * w[S_PACKET_SIZE] +
             w[S_INDEX_BYTES];   // + 2: the receive and send records
    };
    std::printf("bytes per association record   %u (+ %zu of malloc overhead)\n",
                st1000[S_ASSOC_SIZE], std::size_t(2 * sizeof(void*)));
    std::printf("bytes per packet record        %u (+ %zu of malloc overhead)\n",
                st1000[S_PACKET_SIZE], std::size_t(2 * sizeof(void*)));
    std::printf("server, %4u associations:     %llu bytes of RX state (%u queued packets, "
                "index %u), resident %u kB\n",
                st1[S_ASSOCS], static_cast<unsigned long long>(state_bytes(st1)), st1[S_QUEUED],
                st1[S_INDEX_BYTES], st1[S_RSS_KB]);
    const std::uint64_t b1000 = state_bytes(st1000);
    std::printf("server, %4u associations:     %llu bytes of RX state (%u queued packets, "
                "index %u), resident %u kB (+%d kB)  %s\n",
                st1000[S_ASSOCS], static_cast<unsigned long long>(b1000), st1000[S_QUEUED],
                st1000[S_INDEX_BYTES], st1000[S_RSS_KB],
                int(st1000[S_RSS_KB]) - int(st1[S_RSS_KB]),
                b1000 < 4u * MIB ? "(under 4 MB)" : "(OVER 4 MB)");
  } else {
    std::printf("memory: the server's state could not be read\n");
  }
  if (out_of_time()) std::printf("\nthe run reached its time limit of %d s\n", opt.seconds);
  end_children();
  return 0;
}
