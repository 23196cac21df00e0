// zt_relay: a UDP relay for the test suite that damages traffic between RX clients and one server.
//
// Clients send to the relay's port on 127.0.0.1; each client endpoint gets an upstream socket of
// its own, so the server sees one peer per client. In each direction, independently, a datagram
// is dropped, duplicated, held back behind the next ones (reordered) or delayed, each at its own
// rate. Every decision is a function of the seed, the direction and the datagram's number in that
// direction only, so a run with the same seed and the same traffic does the same things again;
// the log names every decision, with the header of the datagram it was made for. The relay ends by itself when its time limit runs out.
//
//   zt_relay -server PORT [-listen PORT] [-seed N] [-time S] [-log FILE]
//            [-drop PCT] [-dup PCT] [-reorder PCT] [-delay PCT] [-delay-ms MS] [-hold N]
//            [-c2s-drop PCT] [-s2c-drop PCT] ... (any rate for one direction only)
//            [-outage N:MS] [-c2s-outage N:MS] [-s2c-outage N:MS] [-outage-calln C]
//
// An outage drops every datagram of its direction from the one numbered N in that direction
// (counted from 0; with -outage-calln, counting only the datagrams whose RX header carries call
// number C) for MS milliseconds after it arrived.
//
// It writes "port N" on standard output once it listens, and a summary per direction to the log
// (and standard error) when it ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "include/zt_runtime.h"

namespace {

enum dir_t : int { C2S = 0, S2C = 1 };
const char* const DIR_NAME[2] = {"c2s", "s2c"};

struct rates {
  double drop = 0, dup = 0, reorder = 0, delay = 0;   // percent
  std::int64_t outage_from = -1;                       // datagram number; -1: none
  std::int64_t outage_ms = 0;
};

struct options {
  int server_port = -1;
  int listen_port = 0;
  std::uint64_t seed = 1;
  int time_limit_s = 60;
  const char* log_path = nullptr;
  rates r[2];
  int delay_ms = 5;    // a delayed datagram waits 1 to delay_ms ms
  int hold = 2;        // a held datagram lets 1 to hold later ones pass first
  int hold_max_ms = 20;   // and goes out at the latest after this long
  long long outage_calln = -1;   // outages count only datagrams of this call number
};

struct counts {
  std::uint64_t in, passed, dropped, duplicated, held, delayed;
  std::int64_t outage_until_us;   // 0 until the outage of the direction begins
  std::int64_t outage_seen;       // datagrams counted toward its start
};

// One datagram on its way out.
struct pending {
  std::int64_t due_us;       // send at this time
  int passes_left;           // held: later datagrams of its direction still to pass it (0: none)
  dir_t dir;
  int sock;
  sockaddr_in to;
  std::vector<std::uint8_t> data;
};

struct client {
  sockaddr_in addr;          // the client endpoint
  int up;                    // our socket towards the server for it
};

volatile sig_atomic_t stop_requested = 0;
void on_term(int) { stop_requested = 1; }   // touches only the flag

std::int64_t now_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// splitmix64: the decisions for datagram n of a direction, from the seed alone.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}
struct draw {
  std::uint64_t state;
  double pct() { state = mix(state); return double(state >> 11) * (100.0 / 9007199254740992.0); }
  int upto(int n) { state = mix(state); return n > 0 ? 1 + int(state % std::uint64_t(n)) : 0; }
};

int udp_socket() {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    ::close(s);
    return -1;
  }
  return s;
}

bool parse_pct(const char* s, double* out) {
  char* end = nullptr;
  const double v = std::strtod(s, &end);
  if (end == s || *end != '\0' || v < 0 || v > 100) return false;
  *out = v;
  return true;
}

// N:MS
bool parse_outage(const char* s, rates* r) {
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(s, &end, 10);
  if (end == s || *end != ':' || errno != 0 || n < 0) return false;
  const char* m = end + 1;
  const long long ms = std::strtoll(m, &end, 10);
  if (end == m || *end != '\0' || errno != 0 || ms < 0 || ms > 86400000) return false;
  r->outage_from = n;
  r->outage_ms = ms;
  return true;
}

bool parse_int(const char* s, long lo, long hi, long* out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s, &end, 10);
  if (end == s || *end != '\0' || errno != 0 || v < lo || v > hi) return false;
  *out = v;
  return true;
}

void usage() {
  std::fprintf(stderr,
               "usage: zt_relay -server PORT [-listen PORT] [-seed N] [-time S] [-log FILE]\n"
               "  [-drop PCT] [-dup PCT] [-reorder PCT] [-delay PCT] [-delay-ms MS] [-hold N]\n"
               "  [-c2s-<rate> PCT] [-s2c-<rate> PCT]\n"
               "  [-outage N:MS] [-c2s-outage N:MS] [-s2c-outage N:MS] [-outage-calln C]\n");
}

bool parse(int argc, char** argv, options* o) {
  for (int i = 1; i < argc; ++i) {
    const char* k = argv[i];
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    long n = 0;
    int first = C2S, last = S2C;
    if (std::strncmp(k, "-c2s-", 5) == 0) { last = C2S; k += 4; }
    else if (std::strncmp(k, "-s2c-", 5) == 0) { first = S2C; k += 4; }
    double* field[2] = {nullptr, nullptr};
    for (int d = first; d <= last; ++d) {
      rates& r = o->r[d];
      if (std::strcmp(k, "-drop") == 0) field[d] = &r.drop;
      else if (std::strcmp(k, "-dup") == 0) field[d] = &r.dup;
      else if (std::strcmp(k, "-reorder") == 0) field[d] = &r.reorder;
      else if (std::strcmp(k, "-delay") == 0) field[d] = &r.delay;
    }
    if (field[first]) {
      for (int d = first; d <= last; ++d)
        if (!parse_pct(v, field[d])) return false;
      continue;
    }
    if (std::strcmp(k, "-outage") == 0) {
      for (int d = first; d <= last; ++d)
        if (!parse_outage(v, &o->r[d])) return false;
      continue;
    }
    if (first != C2S || last != S2C) return false;   // only rates have a per-direction form
    if (std::strcmp(k, "-server") == 0 && parse_int(v, 1, 65535, &n)) o->server_port = int(n);
    else if (std::strcmp(k, "-listen") == 0 && parse_int(v, 0, 65535, &n)) o->listen_port = int(n);
    else if (std::strcmp(k, "-seed") == 0) o->seed = std::strtoull(v, nullptr, 0);
    else if (std::strcmp(k, "-time") == 0 && parse_int(v, 1, 86400, &n)) o->time_limit_s = int(n);
    else if (std::strcmp(k, "-log") == 0) o->log_path = v;
    else if (std::strcmp(k, "-delay-ms") == 0 && parse_int(v, 1, 10000, &n)) o->delay_ms = int(n);
    else if (std::strcmp(k, "-hold") == 0 && parse_int(v, 1, 100, &n)) o->hold = int(n);
    else if (std::strcmp(k, "-outage-calln") == 0 && parse_int(v, 0, 0x7FFFFFFF, &n))
      o->outage_calln = n;
    else return false;
  }
  return o->server_port > 0;
}

class relay {
 public:
  relay(const options& o, int listen_sock, std::FILE* log)
      : o_(o), listen_(listen_sock), log_(log), t0_(now_us()) {
    server_.sin_family = AF_INET;
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server_.sin_port = htons(std::uint16_t(o.server_port));
  }

  int run() {
    const std::int64_t end = t0_ + std::int64_t(o_.time_limit_s) * 1000000;
    std::vector<pollfd> fds;
    while (!stop_requested) {
      const std::int64_t now = now_us();
      if (now >= end) break;
      send_due(now);
      std::int64_t next = end;
      for (const pending& p : out_) next = std::min(next, p.due_us);
      const int wait_ms = int(std::max<std::int64_t>(0, (next - now + 999) / 1000));
      fds.clear();
      fds.push_back({listen_, POLLIN, 0});
      for (const client& c : clients_) fds.push_back({c.up, POLLIN, 0});
      const int r = ::poll(fds.data(), nfds_t(fds.size()), std::min(wait_ms, 1000));
      if (r < 0 && errno != EINTR) return 1;
      if (r <= 0) continue;
      if (fds[0].revents & POLLIN) from_client();
      for (std::size_t i = 1; i < fds.size(); ++i)
        if (fds[i].revents & POLLIN) from_server(i - 1);
    }
    summary();
    return 0;
  }

 private:
  void from_client() {
    std::uint8_t b[65536];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    const ssize_t n = ::recvfrom(listen_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) return;
    const int up = upstream_for(from);
    if (up < 0) return;
    decide(C2S, up, server_, b, std::size_t(n));
  }

  void from_server(std::size_t i) {
    std::uint8_t b[65536];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    const ssize_t n =
        ::recvfrom(clients_[i].up, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) return;
    decide(S2C, listen_, clients_[i].addr, b, std::size_t(n));
  }

  int upstream_for(const sockaddr_in& from) {
    for (const client& c : clients_)
      if (c.addr.sin_addr.s_addr == from.sin_addr.s_addr && c.addr.sin_port == from.sin_port)
        return c.up;
    if (clients_.size() >= 1000) return -1;   // more than any test makes
    const int up = udp_socket();
    if (up < 0) return -1;
    clients_.push_back({from, up});
    return up;
  }

  // What happens to datagram number n of direction d: logged, then queued or dropped.
  void decide(dir_t d, int sock, const sockaddr_in& to, const std::uint8_t* b, std::size_t n) {
    counts& c = counts_[d];
    const std::uint64_t num = c.in++;
    const rates& r = o_.r[d];
    draw rnd{mix(o_.seed ^ (std::uint64_t(d) + 1) * 0xD1B54A32D192ED03ull) ^ mix(num)};
    const bool counted = o_.outage_calln < 0 || (n >= 12 && zt_get_be32(b) == o_.outage_calln);
    if (r.outage_from >= 0 && counted && c.outage_seen++ == r.outage_from)
      c.outage_until_us = now_us() + r.outage_ms * 1000;
    const bool out = c.outage_until_us != 0 && now_us() < c.outage_until_us;
    const bool drop = rnd.pct() < r.drop || out;
    const bool dup = rnd.pct() < r.dup;
    const bool hold = rnd.pct() < r.reorder;
    const bool delay = rnd.pct() < r.delay;
    const int passes = rnd.upto(o_.hold);
    const int delay_ms = rnd.upto(o_.delay_ms);

    char what[96];
    if (drop) {
      ++c.dropped;
      std::snprintf(what, sizeof what, out ? "drop outage" : "drop");
    } else {
      int w = std::snprintf(what, sizeof what, "pass");
      if (dup) w += std::snprintf(what + w, sizeof what - std::size_t(w), " dup");
      if (hold) w += std::snprintf(what + w, sizeof what - std::size_t(w), " hold %d", passes);
      if (delay) std::snprintf(what + w, sizeof what - std::size_t(w), " delay %d", delay_ms);
    }
    log_line(d, num, b, n, what);
    if (drop) return;
    // Datagrams that go out now let held ones of their direction pass them first.
    const std::int64_t now = now_us();
    pending p{now, 0, d, sock, to, std::vector<std::uint8_t>(b, b + n)};
    if (delay) {
      ++c.delayed;
      p.due_us = now + std::int64_t(delay_ms) * 1000;
    }
    if (hold) {
      ++c.held;
      p.passes_left = passes;
      p.due_us = std::max(p.due_us, now + std::int64_t(o_.hold_max_ms) * 1000);
    }
    if (dup) {
      ++c.duplicated;
      pending twin = p;
      twin.passes_left = 0;   // the copy goes its own way
      out_.push_back(twin);
    }
    out_.push_back(std::move(p));
    send_due(now);
  }

  // Sends every datagram whose time has come and that is held behind nothing more.
  void send_due(std::int64_t now) {
    for (bool sent = true; sent;) {
      sent = false;
      for (std::size_t i = 0; i < out_.size(); ++i) {
        pending& p = out_[i];
        if (p.due_us > now) continue;   // delayed, or held and not yet passed
        pending go = std::move(p);
        out_.erase(out_.begin() + std::ptrdiff_t(i));
        ::sendto(go.sock, go.data.data(), go.data.size(), 0,
                 reinterpret_cast<const sockaddr*>(&go.to), sizeof go.to);
        ++counts_[go.dir].passed;
        if (go.passes_left == 0)   // a held one going out late passes nobody
          for (pending& q : out_)
            if (q.dir == go.dir && q.passes_left > 0 && --q.passes_left == 0) q.due_us = now;
        sent = true;
        break;
      }
    }
  }

  void log_line(dir_t d, std::uint64_t num, const std::uint8_t* b, std::size_t n,
                const char* what) {
    if (!log_) return;
    const std::int64_t t = now_us() - t0_;
    if (n >= 12)
      std::fprintf(log_, "%" PRId64 ".%03d %s #%" PRIu64 " len %zu calln %u seq %u type %u "
                   "flags 0x%02x window %u spare %u: %s\n", t / 1000000, int(t / 1000 % 1000),
                   DIR_NAME[d], num, n, unsigned(zt_get_be32(b)), unsigned(zt_get_be16(b + 4)),
                   unsigned(b[8]), unsigned(b[10]), unsigned(b[9]), unsigned(b[11]), what);
    else
      std::fprintf(log_, "%" PRId64 ".%03d %s #%" PRIu64 " len %zu: %s\n", t / 1000000,
                   int(t / 1000 % 1000), DIR_NAME[d], num, n, what);
  }

  void summary() {
    for (int d = C2S; d <= S2C; ++d) {
      const counts& c = counts_[d];
      char line[256];
      std::snprintf(line, sizeof line,
                    "summary %s: in %" PRIu64 " sent %" PRIu64 " dropped %" PRIu64
                    " duplicated %" PRIu64 " held %" PRIu64 " delayed %" PRIu64 "\n",
                    DIR_NAME[d], c.in, c.passed, c.dropped, c.duplicated, c.held, c.delayed);
      if (log_) std::fputs(line, log_);
      std::fputs(line, stderr);
    }
    if (log_) std::fflush(log_);
  }

  const options o_;
  const int listen_;
  std::FILE* const log_;
  const std::int64_t t0_;
  sockaddr_in server_{};
  std::vector<client> clients_;
  std::vector<pending> out_;
  counts counts_[2] = {};
};

}  // namespace

int main(int argc, char** argv) {
  options o;
  if (!parse(argc, argv, &o)) {
    usage();
    return 2;
  }
  struct sigaction sa{};
  sa.sa_handler = on_term;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(std::uint16_t(o.listen_port));
  socklen_t al = sizeof a;
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &al) < 0) {
    std::perror("zt_relay: listen socket");
    return 1;
  }
  std::FILE* log = nullptr;
  if (o.log_path) {
    log = std::strcmp(o.log_path, "-") == 0 ? stderr : std::fopen(o.log_path, "w");
    if (!log) {
      std::perror(o.log_path);
      return 1;
    }
  }
  if (log) {
    std::fprintf(log, "zt_relay seed %" PRIu64 " server %d listen %d", o.seed, o.server_port,
                 int(ntohs(a.sin_port)));
    for (int d = C2S; d <= S2C; ++d)
      std::fprintf(log, " %s drop %g dup %g reorder %g delay %g outage %" PRId64 ":%" PRId64,
                   DIR_NAME[d], o.r[d].drop, o.r[d].dup, o.r[d].reorder, o.r[d].delay,
                   o.r[d].outage_from, o.r[d].outage_ms);
    std::fprintf(log, " delay-ms %d hold %d\n", o.delay_ms, o.hold);
  }
  std::printf("port %d\n", int(ntohs(a.sin_port)));
  std::fflush(stdout);
  relay r(o, s, log);
  const int status = r.run();
  if (log && log != stderr) std::fclose(log);
  return status;
}
