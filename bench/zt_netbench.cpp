// zt_netbench: the two ends of every case of the network benchmark (bench/netbench.sh), one
// subcommand each. A server runs in one network namespace until it is killed or its time is up;
// a client case runs in the other, makes its calls and prints one line "result key=value ...".
// The RX transport profile is whatever the environment (ZT_RX_PROFILE) sets when the endpoint
// opens, so every process of a case can run its own profile.
//
// Beside the runtime there are yardsticks over the same path: raw senders of 512-byte datagrams,
// in windows of a given size with one acknowledgement per window, or sliding within a window
// with an acknowledgement asked for every 8 segments, and TCP on a warm connection. Every wait is
// bounded; a case that runs out of its time says so.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "include/zt_runtime.h"
#include "rx/rx_internal.h"

static constexpr std::uint16_t NB_S_ID = 761;
static constexpr const char* NB_NAME = "znetbench";
enum nb_proc : std::uint16_t {
  P_CHAR2 = 0,      // one byte in, two out
  P_SINK = 1,       // any argument; the result is its length (8 bytes)
  P_ECHO = 2,       // the argument back
  P_WORK = 3,       // works (sleeps) as many ms as the 4-byte argument says; 8 bytes back
  P_LASTWORK = 4,   // the moment (CLOCK_MONOTONIC ns) the last P_WORK ended, 8 bytes
  P_COUNTS = 5,     // the server's counts of call segments received and duplicates, 4 bytes each
  NB_NPROCS = 6
};

static std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
static double ms_since(std::int64_t t0) { return double(now_ns() - t0) / 1e6; }

[[noreturn]] static void fail(const char* what) {
  std::fprintf(stderr, "zt_netbench: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

static double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The result line as it stands. A case that runs out of its time limit (an alarm, since a call
// can outlast its own time-out) prints it as it is, marked cut=1, and ends.
static char partial[512];
static std::size_t partial_len = 0;

static void on_alarm(int) {
  if (partial_len > 0) {
    ssize_t w = ::write(1, partial, partial_len);
    w = ::write(1, " cut=1\n", 7);
    (void)w;
  }
  ::_exit(0);
}

// Keeps the line (without its newline) for the alarm; the case prints it itself at its end.
static void publish(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static void publish(const char* fmt, ...) {
  char line[sizeof partial];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGALRM);
  sigprocmask(SIG_BLOCK, &set, &old);
  std::memcpy(partial, line, sizeof partial);
  partial_len = n < 0 ? 0 : std::min(std::size_t(n), sizeof partial - 1);
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

static void limit_time(int seconds) {
  std::signal(SIGALRM, on_alarm);
  ::alarm(unsigned(seconds));
}

static void finish() {
  ::alarm(0);
  std::printf("%.*s\n", int(partial_len), partial);
}

static sockaddr_in address(const char* host, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(std::uint16_t(port));
  if (::inet_pton(AF_INET, host, &sa.sin_addr) != 1) {
    std::fprintf(stderr, "zt_netbench: '%s' is not an IPv4 address\n", host);
    std::exit(2);
  }
  return sa;
}

static void set_rcv_timeout(int fd, int ms) {
  timeval tv{.tv_sec = ms / 1000, .tv_usec = (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// ---------------------------------------------------------------------------------------------
// The runtime server

static std::int64_t last_work_end_ns = 0;

static std::uint8_t* new_reply(std::int32_t n, std::int32_t* len) {
  auto* r = static_cast<std::uint8_t*>(zt_allocate(ZT_REPLYHDR_LEN + n));
  if (r) *len = ZT_REPLYHDR_LEN + n;
  return r;
}

static int nb_char2(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  std::uint8_t* r = new_reply(2, len);
  if (!r) return -1;
  r[ZT_REPLYHDR_LEN] = data[0];
  r[ZT_REPLYHDR_LEN + 1] = std::uint8_t(2u * data[0]);
  *reply = r;
  return 0;
}

static int nb_sink(std::uint8_t*, std::uint8_t** reply, std::int32_t* len) {
  const std::int32_t n = *len;
  std::uint8_t* r = new_reply(8, len);
  if (!r) return -1;
  zt_put_be64(r + ZT_REPLYHDR_LEN, std::uint64_t(n));
  *reply = r;
  return 0;
}

static int nb_echo(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  const std::int32_t n = *len;
  std::uint8_t* r = new_reply(n, len);
  if (!r) return -1;
  if (n > 0) std::memcpy(r + ZT_REPLYHDR_LEN, data, std::size_t(n));
  *reply = r;
  return 0;
}

static void put_time(std::uint8_t* p, std::int64_t t) { zt_put_be64(p, std::uint64_t(t)); }

static int nb_work(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  const std::uint32_t ms = *len >= 4 ? std::min<std::uint32_t>(zt_get_be32(data), 60000) : 0;
  const timespec ts{.tv_sec = time_t(ms / 1000), .tv_nsec = long(ms % 1000) * 1000000};
  ::nanosleep(&ts, nullptr);
  last_work_end_ns = now_ns();
  std::uint8_t* r = new_reply(8, len);
  if (!r) return -1;
  put_time(r + ZT_REPLYHDR_LEN, last_work_end_ns);
  *reply = r;
  return 0;
}

static int nb_lastwork(std::uint8_t*, std::uint8_t** reply, std::int32_t* len) {
  std::uint8_t* r = new_reply(8, len);
  if (!r) return -1;
  put_time(r + ZT_REPLYHDR_LEN, last_work_end_ns);
  *reply = r;
  return 0;
}

static int nb_counts(std::uint8_t*, std::uint8_t** reply, std::int32_t* len) {
  std::uint8_t* r = new_reply(8, len);
  if (!r) return -1;
  zt_put_be32(r + ZT_REPLYHDR_LEN, rx_stats.recv_call);
  zt_put_be32(r + ZT_REPLYHDR_LEN + 4, rx_stats.retrans_received);
  *reply = r;
  return 0;
}

static const zt_procedure nb_procedures[NB_NPROCS] = {nb_char2, nb_sink,     nb_echo,
                                                      nb_work,  nb_lastwork, nb_counts};
static const std::uint16_t nb_permission[NB_NPROCS] = {1, 1, 1, 1, 1, 1};
static const std::int32_t nb_random[NB_NPROCS] = {0, 0, 0, 0, 0, 0};

static int cmd_serve(int port, int seconds) {
  std::int32_t sid = -1;
  if (export_service(NB_NAME, nullptr, port, 0, 1, 0, 0, 0, nullptr, 800, p_rx, p_null, p_null,
                     60, 60, 0755, 0, 0, 0, 20, nb_procedures, NB_NPROCS, nb_permission,
                     nb_random, NB_S_ID, &sid) < 0) {
    zt_perror("zt_netbench serve: export");
    return 2;
  }
  std::printf("ready port %d\n", port);
  std::fflush(stdout);
  ::alarm(unsigned(seconds));   // the server ends by itself
  zt_serverloop(2000000000, p_rx, 0, 0);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Client cases of the runtime

static int import_nb(const char* host, int port, int calltmo_s) {
  std::int32_t sid = -1;
  if (import_service(NB_NAME, host, port, 0, 1, 0, 0, 0, nullptr, 800, p_rx, p_null, p_null, 0,
                     calltmo_s, 0755, 0, 0, 0, 20, NB_S_ID, &sid) < 0) {
    zt_perror("zt_netbench: import");
    std::exit(2);
  }
  return sid;
}

static std::uint8_t* new_call(std::int32_t n) {
  auto* b = static_cast<std::uint8_t*>(zt_allocate(ZT_CALLHDR_LEN + std::max(n, 1)));
  if (!b) fail("allocation");
  std::memset(b, 0, ZT_CALLHDR_LEN);
  return b;
}

// The failure of the last call as "errtype/errno text", quoted for the result line.
static std::string last_error() {
  const int type = errtype, code = errno;
  std::string s = std::to_string(type) + "/" + std::to_string(code) + " " + zt_perrorstr();
  for (char& c : s)
    if (c == '"' || c == '\n') c = ' ';
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

static bool call_char2(int sid, std::uint8_t v) {
  std::uint8_t* b = new_call(1);
  b[ZT_CALLHDR_LEN] = v;
  std::uint8_t* r = zt_call(ZT_RPC_CALL, sid, P_CHAR2, 0, b, ZT_CALLHDR_LEN + 1);
  if (!r) return false;
  const bool ok = r[0] == v && r[1] == std::uint8_t(2u * v);
  zt_deallocate(r);
  return ok;
}

// Small calls: the round trip every other case is measured against.
static int cmd_small(const char* host, int port, int n) {
  const int sid = import_nb(host, port, 10);
  std::vector<double> ms;
  int failed = 0;
  std::string err;
  for (int i = -20; i < n; ++i) {
    const std::int64_t t0 = now_ns();
    const bool ok = call_char2(sid, std::uint8_t(i));
    if (!ok) {
      ++failed;
      if (err.empty()) err = last_error();
      if (failed > 3) break;
      continue;
    }
    if (i >= 0) ms.push_back(ms_since(t0));
  }
  std::printf("result median_ms=%.3f n=%zu failed=%d error=\"%s\"\n", median(ms), ms.size(),
              failed, err.c_str());
  return 0;
}

// With ZT_NETBENCH_STATS=1 in the environment, what this process's RX senders and receivers did,
// on stderr: where the time went under loss.
static void print_counts() {
  const char* v = std::getenv("ZT_NETBENCH_STATS");
  if (!v || std::strcmp(v, "1") != 0) return;
  const rx_send_counts& c = rx_send_count;
  std::fprintf(stderr,
               "stats first=%u again=%u at_once=%u repeats=%u advances=%u timeouts=%u "
               "tmo_resent=%u tmo_all_sent=%u tmo_idle_ms=%.1f probes=%u losses=%u mean_loss_cwnd=%.1f "
               "mean_rtt_ms=%.3f data_sent=%u cntrl_sent=%u\n",
               c.first, c.again, c.at_once, c.repeats, c.advances, c.timeouts, c.tmo_resent,
               c.tmo_all_sent, double(c.tmo_idle_us) / 1000, c.probes, c.losses,
               c.losses ? double(c.loss_cwnd) / c.losses : 0.0,
               c.rtts ? double(c.rtt_us) / c.rtts / 1000 : 0.0, rx_stats.data_sent,
               rx_stats.cntrl_sent);
}

// What this process's RX senders have done so far: data segments sent, and (where the runtime
// counts them) window cuts, segments resent, declared lost and found spurious. A runtime without
// a counter gives what stands for it (its sender's own loss events and resends) or -1.
struct sender_counts {
  std::int64_t data_sent, cuts, delay_cuts, resent, lost, spurious;
};
template <class U>
static sender_counts sender_from(const U& u) {
  sender_counts c{.data_sent = rx_stats.data_sent, .cuts = rx_send_count.losses,
                  .delay_cuts = 0, .resent = rx_send_count.again, .lost = -1, .spurious = -1};
  if constexpr (requires { u.window_cuts; }) {
    c.cuts = u.window_cuts;
    c.resent = u.resent;
    c.lost = u.declared_lost;
    c.spurious = u.spurious;
  }
  if constexpr (requires { u.delay_cuts; }) c.delay_cuts = u.delay_cuts;
  return c;
}
static sender_counts sender_now() {
  rx_usage u{};
  rx_getusage(&u);
  return sender_from(u);
}
static std::int64_t delta(std::int64_t now, std::int64_t before) {
  return now < 0 || before < 0 ? -1 : now - before;
}

// Segments of a call of `bytes` argument bytes (with the call header).
static std::int64_t segments_of(std::int32_t bytes) {
  return (std::int64_t(bytes) + ZT_CALLHDR_LEN + RX_SEG_LEN - 1) / RX_SEG_LEN;
}

// One call with a `bytes` argument (filled from `seed` before the clock starts) and an 8-byte
// result: its time in ms, or -1 with the failure in *err (the first one kept).
static double bulk_call(int sid, std::int32_t bytes, int seed, std::string* err) {
  std::uint8_t* b = new_call(bytes);
  for (std::int32_t k = 0; k < bytes; ++k) b[ZT_CALLHDR_LEN + k] = std::uint8_t(k * 7 + seed);
  const std::int64_t t0 = now_ns();
  std::uint8_t* r = zt_call(ZT_RPC_CALL, sid, P_SINK, 0, b, ZT_CALLHDR_LEN + bytes);
  const double t = ms_since(t0);
  if (!r) {
    if (err->empty()) *err = last_error();
    return -1;
  }
  const bool ok = zt_get_be64(r) == std::uint64_t(bytes);
  zt_deallocate(r);
  if (!ok) {
    if (err->empty()) *err = "wrong result";
    return -1;
  }
  return t;
}

// Calls with a `bytes` argument and an 8-byte result, up to n of them or until `cap_s` seconds
// have gone (which is also the call time-out). The argument is filled before the clock starts.
// Besides the times: data segments sent per segment of the messages, and what the sender did
// over the measured calls (window cuts, segments resent, declared lost, found spurious).
static int cmd_bulk(const char* host, int port, std::int32_t bytes, int n, int cap_s) {
  const int sid = import_nb(host, port, cap_s);
  if (!call_char2(sid, 1)) {   // the association is warm, the round trip known
    std::printf("result median_ms=0 n=0 failed=1 error=\"%s\"\n", last_error().c_str());
    return 0;
  }
  const std::int64_t end = now_ns() + std::int64_t(cap_s) * 1000000000;
  std::vector<double> ms;
  int failed = 0, made = 0;
  std::string err;
  const sender_counts c0 = sender_now();
  const auto update = [&] {
    const sender_counts c = sender_now();
    const double segs = double(segments_of(bytes)) * made;
    publish("result median_ms=%.3f min_ms=%.3f n=%zu failed=%d sent_ratio=%.4f cuts=%lld "
            "delay_cuts=%lld resent=%lld lost=%lld spurious=%lld error=\"%s\"",
            median(ms), ms.empty() ? 0.0 : *std::min_element(ms.begin(), ms.end()), ms.size(),
            failed, segs > 0 ? double(c.data_sent - c0.data_sent) / segs : 0.0,
            (long long)delta(c.cuts, c0.cuts), (long long)delta(c.delay_cuts, c0.delay_cuts),
            (long long)delta(c.resent, c0.resent),
            (long long)delta(c.lost, c0.lost), (long long)delta(c.spurious, c0.spurious),
            err.c_str());
  };
  update();
  limit_time(cap_s + 2);
  for (int i = 0; i < n && now_ns() < end; update(), ++i) {
    const double t = bulk_call(sid, bytes, i, &err);
    ++made;
    if (t < 0) ++failed;
    else ms.push_back(t);
  }
  update();
  finish();
  print_counts();
  return 0;
}

// Two transfers at once over the same wire: two processes, each with its own endpoint, send a
// call of `bytes` to the server at the same moment, n times. Per sample: the two times and the
// ratio of the longer to the shorter; over all samples: the median and the worst ratio, and the
// share of their data segments the server never received (nothing is lost on purpose: what is
// missing was lost at the wire's queue). The server counts what arrived (P_COUNTS); the
// transfers' own processes count what they sent.
// The server's count of call segments received, read by a process of its own (whoever forks
// the transfers must not hold an endpoint they would share): -1 when it could not be had.
static std::int64_t server_received(const char* host, int port) {
  int p[2];
  if (::pipe(p) < 0) fail("pipe");
  const pid_t kid = ::fork();
  if (kid < 0) fail("fork");
  if (kid == 0) {
    ::alarm(12);
    const int sid = import_nb(host, port, 10);
    std::uint8_t* b = new_call(0);
    std::uint8_t* r = zt_call(ZT_RPC_CALL, sid, P_COUNTS, 0, b, ZT_CALLHDR_LEN);
    std::int64_t v = r ? std::int64_t(zt_get_be32(r)) : -1;
    if (::write(p[1], &v, sizeof v) != ssize_t(sizeof v)) ::_exit(1);
    ::_exit(0);
  }
  ::close(p[1]);
  std::int64_t v = -1;
  if (::read(p[0], &v, sizeof v) != ssize_t(sizeof v)) v = -1;
  ::close(p[0]);
  ::waitpid(kid, nullptr, 0);
  return v;
}

static int cmd_two(const char* host, int port, std::int32_t bytes, int n, int cap_s) {
  struct report {
    double ms;   // -1: failed
    std::int64_t sent;
    std::int64_t cuts;
  };
  std::vector<double> ratios;
  double worst = 0;
  std::int64_t sent = 0, received = 0, cuts = 0;
  int failed = 0;
  std::string err;
  const auto update = [&] {
    publish("result median_ratio=%.3f worst_ratio=%.3f n=%zu failed=%d queue_loss_pct=%.3f "
            "sent=%lld received=%lld cuts=%lld error=\"%s\"",
            median(ratios), worst, ratios.size(), failed,
            sent > 0 ? 100.0 * double(sent - received) / double(sent) : 0.0, (long long)sent,
            (long long)received, (long long)cuts, err.c_str());
  };
  update();
  limit_time(cap_s + 2);
  const std::int64_t end = now_ns() + std::int64_t(cap_s) * 1000000000;
  for (int i = 0; i < n && now_ns() < end; ++i, update()) {
    int ready[2][2], go[2][2], back[2][2];
    pid_t kids[2];
    for (int k = 0; k < 2; ++k) {
      if (::pipe(ready[k]) < 0 || ::pipe(go[k]) < 0 || ::pipe(back[k]) < 0) fail("pipe");
      kids[k] = ::fork();
      if (kids[k] < 0) fail("fork");
      if (kids[k] == 0) {   // one transfer: its own endpoint, warmed, then told when to go
        ::alarm(unsigned(cap_s + 2));
        const int sid = import_nb(host, port, cap_s);
        std::string e;
        const bool warm = call_char2(sid, 1);
        char c = warm ? 'r' : 'f';
        if (::write(ready[k][1], &c, 1) != 1 || ::read(go[k][0], &c, 1) != 1) ::_exit(1);
        const sender_counts c0 = sender_now();
        report rep{.ms = warm ? bulk_call(sid, bytes, k, &e) : -1, .sent = 0, .cuts = 0};
        const sender_counts c1 = sender_now();
        rep.sent = c1.data_sent - c0.data_sent;
        rep.cuts = c1.cuts - c0.cuts;
        if (::write(back[k][1], &rep, sizeof rep) != ssize_t(sizeof rep)) ::_exit(1);
        ::_exit(0);
      }
      ::close(ready[k][1]);
      ::close(go[k][0]);
      ::close(back[k][1]);
    }
    bool ok = true;
    for (int k = 0; k < 2; ++k) {
      char c = 0;
      if (::read(ready[k][0], &c, 1) != 1 || c != 'r') ok = false;
    }
    const std::int64_t before = ok ? server_received(host, port) : -1;
    for (int k = 0; k < 2; ++k) {
      const char c = 'g';
      if (::write(go[k][1], &c, 1) != 1) ok = false;
    }
    report rep[2] = {{-1, 0, 0}, {-1, 0, 0}};
    for (int k = 0; k < 2; ++k) {
      if (::read(back[k][0], &rep[k], sizeof rep[k]) != ssize_t(sizeof rep[k])) ok = false;
      ::waitpid(kids[k], nullptr, 0);
      ::close(ready[k][0]);
      ::close(go[k][1]);
      ::close(back[k][0]);
    }
    const std::int64_t after = ok ? server_received(host, port) : -1;
    if (!ok || rep[0].ms < 0 || rep[1].ms < 0 || before < 0 || after < 0) {
      ++failed;
      if (err.empty()) err = "a transfer or a count failed";
      continue;
    }
    const double r = std::max(rep[0].ms, rep[1].ms) / std::min(rep[0].ms, rep[1].ms);
    ratios.push_back(r);
    worst = std::max(worst, r);
    sent += rep[0].sent + rep[1].sent;
    received += after - before - 1;   // less the second count's own call
    cuts += rep[0].cuts + rep[1].cuts;
  }
  update();
  finish();
  return 0;
}

// RX calls of `bytes` and TCP transfers of as many bytes on a warm connection, alternating, n
// pairs: the median of each and of the pairs' ratios, and TCP's spread.
static bool tcp_connect(const char* host, int port, int* fd);
static bool tcp_once(int fd, std::vector<std::uint8_t>& buf);

static int cmd_pairtcp(const char* host, int port, int tcp_port, std::int32_t bytes, int n,
                       int cap_s) {
  const int sid = import_nb(host, port, cap_s);
  int fd = -1;
  std::vector<std::uint8_t> buf(8 + std::size_t(bytes));
  zt_put_be64(buf.data(), std::uint64_t(bytes));
  for (std::size_t k = 8; k < buf.size(); ++k) buf[k] = std::uint8_t(k * 7);
  std::string err;
  if (!call_char2(sid, 1) || !tcp_connect(host, tcp_port, &fd) || !tcp_once(fd, buf) ||
      !tcp_once(fd, buf)) {
    std::printf("result median_ms=0 n=0 failed=1 error=\"warming up: %s\"\n", last_error().c_str());
    return 0;
  }
  std::vector<double> rx_ms, tcp_ms, ratios;
  int failed = 0;
  const auto update = [&] {
    publish("result median_ms=%.3f tcp_median_ms=%.3f tcp_min_ms=%.3f tcp_max_ms=%.3f "
            "median_ratio=%.3f n=%zu failed=%d error=\"%s\"",
            median(rx_ms), median(tcp_ms),
            tcp_ms.empty() ? 0.0 : *std::min_element(tcp_ms.begin(), tcp_ms.end()),
            tcp_ms.empty() ? 0.0 : *std::max_element(tcp_ms.begin(), tcp_ms.end()),
            median(ratios), rx_ms.size(), failed, err.c_str());
  };
  update();
  limit_time(cap_s + 2);
  const std::int64_t end = now_ns() + std::int64_t(cap_s) * 1000000000;
  for (int i = 0; i < n && now_ns() < end; ++i, update()) {
    const double r = bulk_call(sid, bytes, i, &err);
    const std::int64_t t0 = now_ns();
    const bool tok = tcp_once(fd, buf);
    const double t = ms_since(t0);
    if (r < 0 || !tok) {
      ++failed;
      if (!tok && err.empty()) err = "tcp transfer failed";
      continue;
    }
    rx_ms.push_back(r);
    tcp_ms.push_back(t);
    ratios.push_back(r / t);
  }
  update();
  finish();
  ::close(fd);
  return 0;
}

// n echo calls of `bytes` each with a call time-out of `calltmo_s`, one after another, until all
// are made or `cap_s` seconds have gone: how many complete, and the median time of those.
static int cmd_many(const char* host, int port, int n, std::int32_t bytes, int calltmo_s,
                    int cap_s) {
  const int sid = import_nb(host, port, calltmo_s);
  const std::int64_t end = now_ns() + std::int64_t(cap_s) * 1000000000;
  std::vector<double> ms;
  int failed = 0, made = 0;
  std::string err;
  double fail_ms = 0;
  int by_code[RXE_NOHOST + 2] = {};   // failures by RX code; the last: other failures
  const auto update = [&] {
    std::string codes;
    for (int c = 1; c <= RXE_NOHOST + 1; ++c)
      if (by_code[c] > 0)
        codes += (codes.empty() ? "" : ",") +
                 (c > RXE_NOHOST ? std::string("other") : std::to_string(c)) + "x" +
                 std::to_string(by_code[c]);
    publish("result completed=%zu made=%d of=%d failed=%d median_ms=%.3f first_fail_ms=%.0f "
            "fail_codes=%s error=\"%s\"",
            ms.size(), made, n, failed, median(ms), fail_ms, codes.empty() ? "-" : codes.c_str(),
            err.c_str());
  };
  update();
  limit_time(cap_s + 2);
  for (int i = 0; i < n && now_ns() < end; ++i, ++made, update()) {
    std::uint8_t* b = new_call(bytes);
    for (std::int32_t k = 0; k < bytes; ++k) b[ZT_CALLHDR_LEN + k] = std::uint8_t(k + i);
    const std::int64_t t0 = now_ns();
    std::uint8_t* r = zt_call(ZT_RPC_CALL, sid, P_ECHO, 0, b, ZT_CALLHDR_LEN + bytes);
    const double t = ms_since(t0);
    bool ok = r != nullptr;
    for (std::int32_t k = 0; ok && k < bytes; ++k) ok = r[k] == std::uint8_t(k + i);
    if (r) zt_deallocate(r);
    if (!ok) {
      ++failed;
      const int code = !r && errtype == ZT_ET_RX && errno >= 1 && errno <= RXE_NOHOST ? errno : 0;
      ++by_code[code ? code : RXE_NOHOST + 1];
      if (err.empty()) {
        err = r ? "wrong result" : last_error();
        fail_ms = t;
      }
      continue;
    }
    ms.push_back(t);
  }
  update();
  finish();
  return 0;
}

// A client that gives up while the server works, then another client's call. The first client
// is a child process: it calls P_WORK for `work_ms` with a call time-out of 1 s, which runs out,
// and exits, so its endpoint is gone. Then this process calls P_LASTWORK; the server answers it
// once it has taken the call, and the answer says when the procedure ended (the namespaces share
// the monotonic clock). served_ms is the time from that end to the answer here.
static int cmd_hold(const char* host, int port, int work_ms) {
  if (work_ms < 1500) work_ms = 1500;   // longer than the first client's time-out
  const pid_t child = ::fork();
  if (child < 0) fail("fork");
  if (child == 0) {
    const int sid = import_nb(host, port, 1);
    std::uint8_t* b = new_call(4);
    zt_put_be32(b + ZT_CALLHDR_LEN, std::uint32_t(work_ms));
    std::uint8_t* r = zt_call(ZT_RPC_CALL, sid, P_WORK, 0, b, ZT_CALLHDR_LEN + 4);
    ::_exit(r ? 1 : 0);   // vanish without closing anything down
  }
  const std::int64_t t_start = now_ns();
  int status = 0;
  ::waitpid(child, &status, 0);
  const double a_ms = ms_since(t_start);
  const bool a_gave_up = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const int sid = import_nb(host, port, 60);
  publish("result served_ms=0 first_ms=%.0f error=\"not served within 62 s\"", a_ms);
  limit_time(62);
  std::uint8_t* b = new_call(0);
  const std::int64_t t0 = now_ns();
  std::uint8_t* r = zt_call(ZT_RPC_CALL, sid, P_LASTWORK, 0, b, ZT_CALLHDR_LEN);
  const std::int64_t t1 = now_ns();
  ::alarm(0);
  if (!r) {
    std::printf("result served_ms=0 call_ms=%.1f first_ms=%.0f first_gave_up=%d error=\"%s\"\n",
                double(t1 - t0) / 1e6, a_ms, a_gave_up, last_error().c_str());
    return 0;
  }
  const std::int64_t work_end = std::int64_t(zt_get_be64(r));
  zt_deallocate(r);
  const bool after = work_end > t_start;   // the procedure this case started
  std::printf("result served_ms=%.3f call_ms=%.1f first_ms=%.0f first_gave_up=%d error=\"%s\"\n",
              after ? double(t1 - work_end) / 1e6 : 0.0, double(t1 - t0) / 1e6, a_ms, a_gave_up,
              after ? "" : "the procedure did not run");
  return 0;
}

// A call to a port where nothing listens: how long until it fails, and with what.
static int cmd_closed(const char* host, int port, int cap_s) {
  const int sid = import_nb(host, port, cap_s);
  publish("result fail_ms=0 rx_code=-1 error=\"no failure within %d s\"", cap_s + 2);
  limit_time(cap_s + 2);
  const std::int64_t t0 = now_ns();
  const bool ok = call_char2(sid, 1);
  ::alarm(0);
  const double t = ms_since(t0);
  if (ok) {
    std::printf("result fail_ms=0 rx_code=0 error=\"the call was answered\"\n");
    return 0;
  }
  const int code = errtype == ZT_ET_RX ? errno : -1;
  const std::string err = last_error();
  std::printf("result fail_ms=%.1f rx_code=%d error=\"%s\"\n", t, code, err.c_str());
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The raw floor: segments of RX's shape (12-byte header, 512 data bytes), `window` of them at a
// time, the last of each window asking for an acknowledgement; the receiver acknowledges it with
// the highest segment received in order. No loss is expected on the lossless wire; a lost
// datagram ends the sample with an error.

static void put_rx(std::uint8_t* p, std::uint32_t calln, std::uint16_t seq, std::uint8_t ptype,
                   std::uint8_t pflags, std::uint8_t window) {
  rx_put_hdr(p, {.calln = calln, .seq = seq, .magic = RX_MAGIC, .ptype = ptype,
                 .window = window, .pflags = pflags});
}

static int udp_bound(const char* addr, int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) fail("socket");
  const sockaddr_in sa = address(addr, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) < 0) fail("bind");
  const int big = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  return fd;
}

static int cmd_rawsink(const char* addr, int port, int seconds) {
  const int fd = udp_bound(addr, port);
  set_rcv_timeout(fd, 1000);
  std::printf("ready port %d\n", port);
  std::fflush(stdout);
  std::vector<std::uint8_t> msg(RX_MAX_MSG);
  std::uint8_t in[RX_MAX_DGRAM], ack[RX_HDR_LEN];
  std::uint32_t expect = 0, calln = 0;
  const std::int64_t end = now_ns() + std::int64_t(seconds) * 1000000000;
  while (now_ns() < end) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < RX_HDR_LEN) continue;
    const rx_hdr h = rx_parse_hdr(in);
    if (h.calln != calln) {
      calln = h.calln;
      expect = 0;
    }
    if (h.seq == expect) {
      const std::size_t off = std::size_t(h.seq) * RX_SEG_LEN;
      const std::size_t d = std::size_t(n - RX_HDR_LEN);
      if (off + d <= msg.size()) std::memcpy(msg.data() + off, in + RX_HDR_LEN, d);
      ++expect;
    }
    if (h.pflags & RX_F_ACKREQ) {
      put_rx(ack, h.calln, std::uint16_t(expect - 1), RX_T_CALLACK, RX_F_ANSWER, h.window);
      ::sendto(fd, ack, sizeof ack, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  return 0;
}

static int cmd_rawsend(const char* host, int port, int window, std::int32_t bytes, int n) {
  const int fd = udp_bound("0.0.0.0", 0);
  set_rcv_timeout(fd, 2000);
  const sockaddr_in to = address(host, port);
  const std::uint32_t segs = std::uint32_t((bytes + RX_SEG_LEN - 1) / RX_SEG_LEN);
  std::vector<std::uint8_t> msg(std::size_t(segs) * RX_SEG_LEN);
  for (std::size_t k = 0; k < msg.size(); ++k) msg[k] = std::uint8_t(k * 7);
  std::uint8_t seg[RX_MAX_DGRAM], in[RX_MAX_DGRAM];
  std::vector<double> ms;
  int failed = 0;
  for (int i = -1; i < n; ++i) {   // one sample to warm up
    const std::int64_t t0 = now_ns();
    bool ok = true;
    for (std::uint32_t k = 0; k < segs && ok; ++k) {
      const bool last = k + 1 == segs;
      const bool ask = last || int(k % std::uint32_t(window)) == window - 1;
      put_rx(seg, std::uint32_t(i + 100), std::uint16_t(k), RX_T_CALL,
             std::uint8_t((ask ? RX_F_ACKREQ : 0) | (last ? RX_F_LAST : 0)),
             std::uint8_t(std::min(window, 255)));
      std::memcpy(seg + RX_HDR_LEN, msg.data() + std::size_t(k) * RX_SEG_LEN, RX_SEG_LEN);
      ok = ::sendto(fd, seg, sizeof seg, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           ssize_t(sizeof seg);
      while (ok && ask) {   // the acknowledgement of this window
        if (::recv(fd, in, sizeof in, 0) < RX_HDR_LEN) ok = false;
        else if (rx_parse_hdr(in).seq == k) break;
      }
    }
    if (!ok) {
      ++failed;
      continue;
    }
    if (i >= 0) ms.push_back(ms_since(t0));
  }
  std::printf("result median_ms=%.3f n=%zu failed=%d window=%d error=\"%s\"\n", median(ms),
              ms.size(), failed, window,
              failed ? "a datagram or an acknowledgement was lost (no resending)" : "");
  return 0;
}

// ---------------------------------------------------------------------------------------------
// TCP on a warm connection: `bytes` one way, 8 bytes back, n times after one to warm up.

static bool read_full(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= std::size_t(r);
  }
  return true;
}
static bool write_full(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::write(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= std::size_t(r);
  }
  return true;
}

static int cmd_tcpsink(const char* addr, int port, int seconds) {
  const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  if (ls < 0) fail("socket");
  const int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in sa = address(addr, port);
  if (::bind(ls, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) < 0) fail("bind");
  if (::listen(ls, 4) < 0) fail("listen");
  std::printf("ready port %d\n", port);
  std::fflush(stdout);
  ::alarm(unsigned(seconds));
  for (;;) {
    const int fd = ::accept(ls, nullptr, nullptr);
    if (fd < 0) continue;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    set_rcv_timeout(fd, 10000);
    std::vector<std::uint8_t> buf;
    for (;;) {   // each request: an 8-byte length, then that many bytes; 8 bytes back
      std::uint8_t hdr[8];
      if (!read_full(fd, hdr, 8)) break;
      const std::uint64_t n = zt_get_be64(hdr);
      if (n > std::uint64_t(RX_MAX_MSG)) break;
      buf.resize(std::size_t(n));
      if (!read_full(fd, buf.data(), buf.size()) || !write_full(fd, hdr, 8)) break;
    }
    ::close(fd);
  }
}

static bool tcp_connect(const char* host, int port, int* fd) {
  *fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (*fd < 0) fail("socket");
  const sockaddr_in to = address(host, port);
  if (::connect(*fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) return false;
  const int one = 1;
  ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  set_rcv_timeout(*fd, 10000);
  return true;
}

// One request (the 8-byte length and the bytes in buf) and its 8-byte answer.
static bool tcp_once(int fd, std::vector<std::uint8_t>& buf) {
  std::uint8_t back[8];
  return write_full(fd, buf.data(), buf.size()) && read_full(fd, back, 8);
}

static int cmd_tcpsend(const char* host, int port, std::int32_t bytes, int n) {
  int fd = -1;
  if (!tcp_connect(host, port, &fd)) fail("connect");
  std::vector<std::uint8_t> buf(8 + std::size_t(bytes));
  zt_put_be64(buf.data(), std::uint64_t(bytes));
  for (std::size_t k = 8; k < buf.size(); ++k) buf[k] = std::uint8_t(k * 7);
  std::vector<double> ms;
  int failed = 0;
  for (int i = -2; i < n; ++i) {   // two to warm the connection
    const std::int64_t t0 = now_ns();
    if (!tcp_once(fd, buf)) {
      ++failed;
      break;
    }
    if (i >= 0) ms.push_back(ms_since(t0));
  }
  std::printf("result median_ms=%.3f n=%zu failed=%d\n", median(ms), ms.size(), failed);
  ::close(fd);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The raw sliding sender: segments of RX's shape, up to `window` unacknowledged in flight, an
// acknowledgement asked for every 8 segments and by the last; the receiver keeps what arrives out
// of order and acknowledges the highest segment it holds in order. Duplicates are ignored on
// both sides. No loss is expected: a segment that goes missing (or overtaken beyond the window's
// reach) is sent again from the first unacknowledged one after 20 ms without progress.

static int cmd_slidesink(const char* addr, int port, int seconds) {
  const int fd = udp_bound(addr, port);
  set_rcv_timeout(fd, 1000);
  std::printf("ready port %d\n", port);
  std::fflush(stdout);
  std::vector<std::uint8_t> msg(RX_MAX_MSG);
  std::vector<bool> have(RX_MAX_SEGMENTS);
  std::uint8_t in[RX_MAX_DGRAM], ack[RX_HDR_LEN];
  std::uint32_t next = 0, calln = 0;   // next: the first segment not held in order
  const std::int64_t end = now_ns() + std::int64_t(seconds) * 1000000000;
  while (now_ns() < end) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < RX_HDR_LEN) continue;
    const rx_hdr h = rx_parse_hdr(in);
    if (h.calln != calln) {
      calln = h.calln;
      next = 0;
      std::fill(have.begin(), have.end(), false);
    }
    if (!have[h.seq]) {
      have[h.seq] = true;
      const std::size_t off = std::size_t(h.seq) * RX_SEG_LEN;
      const std::size_t d = std::size_t(n - RX_HDR_LEN);
      if (off + d <= msg.size()) std::memcpy(msg.data() + off, in + RX_HDR_LEN, d);
      while (next < RX_MAX_SEGMENTS && have[next]) ++next;
    }
    if ((h.pflags & RX_F_ACKREQ) && next > 0) {
      put_rx(ack, h.calln, std::uint16_t(next - 1), RX_T_CALLACK, RX_F_ANSWER, h.window);
      ::sendto(fd, ack, sizeof ack, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  return 0;
}

static int cmd_rawslide(const char* host, int port, int window, std::int32_t bytes, int n) {
  const int fd = udp_bound("0.0.0.0", 0);
  const sockaddr_in to = address(host, port);
  const std::uint32_t segs = std::uint32_t((bytes + RX_SEG_LEN - 1) / RX_SEG_LEN);
  std::vector<std::uint8_t> msg(std::size_t(segs) * RX_SEG_LEN);
  for (std::size_t k = 0; k < msg.size(); ++k) msg[k] = std::uint8_t(k * 7);
  std::uint8_t seg[RX_MAX_DGRAM], in[RX_MAX_DGRAM];
  std::vector<double> ms;
  int failed = 0;
  long resent = 0;
  for (int i = -1; i < n; ++i) {   // one sample to warm up
    const std::uint32_t calln = std::uint32_t(i + 100);
    const std::int64_t t0 = now_ns(), give_up = t0 + std::int64_t(20) * 1000000000;
    std::uint32_t una = 0, nxt = 0, since_ask = 0;   // first unacknowledged, next to send
    std::int64_t progress = t0;
    bool ok = true;
    while (una < segs && ok) {
      while (nxt < segs && nxt < una + std::uint32_t(window)) {
        const bool last = nxt + 1 == segs;
        const bool ask = last || ++since_ask == 8 || nxt + 1 == una + std::uint32_t(window);
        if (ask) since_ask = 0;
        put_rx(seg, calln, std::uint16_t(nxt), RX_T_CALL,
               std::uint8_t((ask ? RX_F_ACKREQ : 0) | (last ? RX_F_LAST : 0)),
               std::uint8_t(std::min(window, 255)));
        std::memcpy(seg + RX_HDR_LEN, msg.data() + std::size_t(nxt) * RX_SEG_LEN, RX_SEG_LEN);
        if (::sendto(fd, seg, sizeof seg, 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to) != ssize_t(sizeof seg))
          ok = false;
        ++nxt;
      }
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 20) > 0) {
        const ssize_t r = ::recv(fd, in, sizeof in, 0);
        if (r < RX_HDR_LEN) continue;
        const rx_hdr h = rx_parse_hdr(in);
        if (h.calln != calln || std::uint32_t(h.seq) + 1 <= una || h.seq >= nxt) continue;
        una = std::uint32_t(h.seq) + 1;
        progress = now_ns();
        continue;
      }
      if (now_ns() > give_up) ok = false;
      else if (now_ns() - progress >= 20000000) {   // lost: again from the first unacknowledged
        resent += nxt - una;
        nxt = una;
        since_ask = 0;
        progress = now_ns();
      }
    }
    if (!ok) {
      ++failed;
      continue;
    }
    if (i >= 0) ms.push_back(ms_since(t0));
  }
  std::printf("result median_ms=%.3f n=%zu failed=%d window=%d resent=%ld error=\"%s\"\n",
              median(ms), ms.size(), failed, window, resent,
              failed ? "a transfer did not end within 20 s" : "");
  return 0;
}

// ---------------------------------------------------------------------------------------------

static void usage() {
  std::fprintf(stderr,
               "usage: zt_netbench serve ADDR PORT SECONDS\n"
               "       zt_netbench small HOST PORT N\n"
               "       zt_netbench bulk HOST PORT BYTES N CAP_S\n"
               "       zt_netbench many HOST PORT N BYTES CALLTMO_S CAP_S\n"
               "       zt_netbench hold HOST PORT WORK_MS\n"
               "       zt_netbench closed HOST PORT CAP_S\n"
               "       zt_netbench rawsink ADDR PORT SECONDS\n"
               "       zt_netbench rawsend HOST PORT WINDOW BYTES N\n"
               "       zt_netbench tcpsink ADDR PORT SECONDS\n"
               "       zt_netbench tcpsend HOST PORT BYTES N\n"
               "       zt_netbench slidesink ADDR PORT SECONDS\n"
               "       zt_netbench rawslide HOST PORT WINDOW BYTES N\n"
               "       zt_netbench two HOST PORT BYTES N CAP_S\n"
               "       zt_netbench pairtcp HOST PORT TCP_PORT BYTES N CAP_S\n");
  std::exit(2);
}

// A whole positive number no larger than `max`.
static int number(const char* s, long max) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s, &end, 10);
  if (errno || end == s || *end || v <= 0 || v > max) usage();
  return int(v);
}

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 4) usage();
  const std::string cmd = argv[1];
  const char* host = argv[2];
  const int port = number(argv[3], 65535);
  const auto args = [&](int n) {
    if (argc != 4 + n) usage();
  };
  const auto arg = [&](int i, long max) { return number(argv[4 + i], max); };
  constexpr long DAY = 86400, MAX_ARG = RX_MAX_MSG - ZT_CALLHDR_LEN;
  if (cmd == "serve") return args(1), cmd_serve(port, arg(0, DAY));
  if (cmd == "small") return args(1), cmd_small(host, port, arg(0, 100000));
  if (cmd == "bulk")
    return args(3), cmd_bulk(host, port, arg(0, MAX_ARG), arg(1, 100000), arg(2, DAY));
  if (cmd == "many")
    return args(4), cmd_many(host, port, arg(0, 100000), arg(1, MAX_ARG), arg(2, DAY),
                             arg(3, DAY));
  if (cmd == "hold") return args(1), cmd_hold(host, port, arg(0, 60000));
  if (cmd == "closed") return args(1), cmd_closed(host, port, arg(0, DAY));
  if (cmd == "rawsink") return args(1), cmd_rawsink(host, port, arg(0, DAY));
  if (cmd == "rawsend")
    return args(3), cmd_rawsend(host, port, arg(0, 255), arg(1, RX_MAX_MSG), arg(2, 100000));
  if (cmd == "tcpsink") return args(1), cmd_tcpsink(host, port, arg(0, DAY));
  if (cmd == "tcpsend") return args(2), cmd_tcpsend(host, port, arg(0, RX_MAX_MSG), arg(1, 100000));
  if (cmd == "slidesink") return args(1), cmd_slidesink(host, port, arg(0, DAY));
  if (cmd == "rawslide")
    return args(3), cmd_rawslide(host, port, arg(0, 255), arg(1, RX_MAX_MSG), arg(2, 100000));
  if (cmd == "two")
    return args(3), cmd_two(host, port, arg(0, MAX_ARG), arg(1, 100000), arg(2, DAY));
  if (cmd == "pairtcp")
    return args(4), cmd_pairtcp(host, port, arg(0, 65535), arg(1, MAX_ARG), arg(2, 100000),
                                arg(3, DAY));
  usage();
}
