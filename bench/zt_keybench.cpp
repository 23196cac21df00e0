// zt_keybench: what keyed calls cost, measured side by side with calls in the clear on loopback:
// char2-sized calls, 1 MiB argument and result, many clients at one server on one CPU; the AEAD's
// own cost per datagram; and a flood of forged keyed datagrams at a keyed server while a keyed
// client is served (the server's resident size before and after).
//
// Keyed and clear servers are forked children pinned to the same CPU (another than the client's);
// the cases alternate in blocks so that both see the same moments of the machine.
//
// Usage: zt_keybench [-rounds n] [-calls n] [-big n] [-clients n] [-flood n] [-seconds n]
#include <arpa/inet.h>
#include <sched.h>
#include <signal.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_call.h"
#include "bench/bench_proc.h"
#include "include/zt_runtime.h"
#include "rx/rx_key.h"

namespace {

constexpr std::uint16_t S_ID = 761;
constexpr int NPROCS = 3;
constexpr int MIB = 1 << 20;
enum proc : std::uint16_t { P_CHAR2, P_ECHO, P_STATE };

struct options {
  int rounds = 10, calls = 20000, big = 40, clients = 8, flood = 1000000, seconds = 300;
};
options opt;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
std::int64_t deadline;
bool out_of_time() { return now_ns() > deadline; }

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(2);
}

// ---- CPUs (as zt_bench: CPU 0 left out when three or more are there)

std::vector<int> cpus;
void find_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
  if (cpus.size() >= 3 && cpus[0] == 0) cpus.erase(cpus.begin());
}
void pin(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}
int client_cpu() { return cpus.size() >= 2 ? cpus[0] : -1; }
int server_cpu() { return cpus.size() >= 2 ? cpus[1] : -1; }
int worker_cpu(int i) {
  return cpus.size() >= 3 ? cpus[2 + std::size_t(i) % (cpus.size() - 2)] : client_cpu();
}

// ---- keys

std::string dir;
std::string hex(const std::uint8_t* b, std::size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}
std::string key_line(std::uint32_t id) {
  std::uint8_t k[32];
  randombytes_buf(k, sizeof k);
  return "key " + std::to_string(id) + " service " + std::to_string(S_ID) + " user " +
         std::to_string(getuid()) + " group " + std::to_string(getgid()) + " secret " +
         hex(k, sizeof k) + "\n";
}
std::string write_file(const std::string& name, const std::string& text) {
  const std::string p = dir + "/" + name;
  FILE* f = std::fopen(p.c_str(), "w");
  if (!f) die(p.c_str());
  std::fputs(text.c_str(), f);
  std::fclose(f);
  ::chmod(p.c_str(), 0600);
  return p;
}
constexpr std::uint32_t FIRST_ID = 9000;   // the client's; workers' follow
std::string server_keys, client_key;
std::vector<std::string> worker_keys;

// ---- the service

int p_char2(std::uint8_t* d, std::uint8_t** r, std::int32_t* l) {
  auto* b = static_cast<std::uint8_t*>(zt_allocate(ZT_REPLYHDR_LEN + 2));
  if (!b) return -1;
  b[ZT_REPLYHDR_LEN] = d[0];
  b[ZT_REPLYHDR_LEN + 1] = std::uint8_t(2u * d[0]);
  *r = b;
  *l = ZT_REPLYHDR_LEN + 2;
  return 0;
}
int p_echo(std::uint8_t* d, std::uint8_t** r, std::int32_t* l) {
  const std::int32_t n = *l;
  auto* b = static_cast<std::uint8_t*>(zt_allocate(ZT_REPLYHDR_LEN + n));
  if (!b) return -1;
  if (n > 0) std::memcpy(b + ZT_REPLYHDR_LEN, d, std::size_t(n));
  *r = b;
  *l = ZT_REPLYHDR_LEN + n;
  return 0;
}
// The server's keyed counters that tell a forged datagram dropped, and its associations.
int p_state(std::uint8_t*, std::uint8_t** r, std::int32_t* l) {
  const rx_keyed_counters& k = rx_keyed_stats;
  const std::uint32_t v[4] = {k.bad_tokens + k.bad_tags + k.unknown_assoc + k.unknown_key +
                                  k.malformed + k.replayed,
                              k.assocs_made, std::uint32_t(rx_key_assocs()), 0};
  auto* b = static_cast<std::uint8_t*>(zt_allocate(ZT_REPLYHDR_LEN + 16));
  if (!b) return -1;
  for (int i = 0; i < 4; ++i) zt_put_be32(b + ZT_REPLYHDR_LEN + 4 * i, v[i]);
  *r = b;
  *l = ZT_REPLYHDR_LEN + 16;
  return 0;
}
const zt_procedure PROCS[NPROCS] = {p_char2, p_echo, p_state};
const std::uint16_t PERM[NPROCS] = {1, 1, 1};
const std::int32_t RANDOM[NPROCS] = {0, 0, 0};

std::vector<pid_t> children;
void end_children() {
  for (const pid_t p : children) ::kill(p, SIGKILL);
  for (const pid_t p : children) ::waitpid(p, nullptr, 0);
  children.clear();
}

struct server {
  pid_t pid;
  std::uint16_t port;
};
server spawn_server(bool keyed) {
  int fds[2];
  if (::pipe(fds) < 0) die("pipe");
  const pid_t parent = ::getpid();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    ::close(fds[0]);
    pin(server_cpu());
    if (keyed && zt_key_file(server_keys.c_str()) < 0) {
      zt_perror("zt_keybench server: key file");
      ::_exit(1);
    }
    std::int32_t sid = -1;
    if (export_service("kbench", nullptr, 0, 0, 3, 0, 0, 0, nullptr, 800, p_rx, p_null, p_null, 60,
                       30, 0755, 0, 0, 0, 20, PROCS, NPROCS, PERM, RANDOM, S_ID, &sid) < 0) {
      zt_perror("zt_keybench server: export");
      ::_exit(1);
    }
    const std::uint16_t port = std::uint16_t(zt_sgetptr(sid)->rxport);
    if (::write(fds[1], &port, 2) != 2) ::_exit(1);
    ::close(fds[1]);
    zt_serverloop(2000000000, p_rx, 0, 1);
    ::_exit(0);
  }
  ::close(fds[1]);
  server s{pid, 0};
  if (::read(fds[0], &s.port, 2) != 2 || s.port == 0) {
    std::fprintf(stderr, "zt_keybench: a server did not start\n");
    end_children();
    std::exit(2);
  }
  ::close(fds[0]);
  children.push_back(pid);
  return s;
}

int import_kbench(std::uint16_t port, const std::string& key) {
  std::int32_t sid = -1;
  if (import_service("kbench", "127.0.0.1", port, 0, 1, 0, 0, 0, nullptr, 800, p_rx, p_null,
                     p_null, 0, 30, 0755, 0, 0, 0, 20, S_ID, &sid) < 0 ||
      (!key.empty() && zt_service_key_file(sid, key.c_str()) < 0)) {
    zt_perror("zt_keybench: import");
    end_children();
    std::exit(2);
  }
  return sid;
}

bool call_echo(int sid, std::int32_t n) {
  std::uint8_t* b = new_call(n);
  if (!b) return false;
  for (std::int32_t i = 0; i < n; ++i) b[ZT_CALLHDR_LEN + i] = std::uint8_t(i * 13);
  std::uint8_t* r = zt_call(ZT_RPC_CALL, sid, P_ECHO, 0, b, ZT_CALLHDR_LEN + n);
  if (!r) return false;
  bool ok = zt_sgetptr(sid)->rxcall.recvlen == n;
  for (std::int32_t i = 0; ok && i < n; i += 4099) ok = r[i] == std::uint8_t(i * 13);
  zt_deallocate(r);
  return ok;
}
bool server_state(int sid, std::uint32_t v[4]) {
  std::uint8_t* b = new_call(0);
  if (!b) return false;
  std::uint8_t* r = zt_call(ZT_RPC_CALL, sid, P_STATE, 0, b, ZT_CALLHDR_LEN);
  if (!r) return false;
  for (int i = 0; i < 4; ++i) v[i] = zt_get_be32(r + 4 * i);
  zt_deallocate(r);
  return true;
}

// ---- samples

struct series {
  const char* name;
  std::vector<double> ns;
  double bytes = 0;   // per sample: MB/s when set
  bool failed = false;
};
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double p99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}
void print(const series& s) {
  if (s.ns.empty()) {
    std::printf("%-40s %7s  (not run)\n", s.name, "-");
    return;
  }
  const double m = median(s.ns);
  std::printf("%-40s %7zu %11.1f %11.1f %12.1f %s%s\n", s.name, s.ns.size(), m / 1000,
              p99(s.ns) / 1000, s.bytes > 0 ? s.bytes / m * 1000 : 1e9 / m,
              s.bytes > 0 ? "MB/s" : "calls/s", s.failed ? "  (a call failed)" : "");
}
void ratio(const char* what, double a, double b, const char* target) {
  if (a <= 0 || b <= 0) std::printf("%-58s %8s\n", what, "-");
  else std::printf("%-58s %8.3fx   %s\n", what, a / b, target);
}

// ---- many clients: forked workers, each with its own key, on CPUs other than the server's

struct cmd {
  std::int32_t keyed, ms;   // keyed -1: end
};
struct result {
  std::int64_t calls, ns, failed;
};
struct worker {
  pid_t pid;
  int to, from;
};
std::vector<worker> workers;

void spawn_worker(int i, std::uint16_t keyed_port, std::uint16_t clear_port) {
  int c[2], r[2];
  if (::pipe(c) < 0 || ::pipe(r) < 0) die("pipe");
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(c[1]);
    ::close(r[0]);
    pin(worker_cpu(i));
    int ks = -1, cs = -1;
    cmd m{};
    while (::read(c[0], &m, sizeof m) == sizeof m && m.keyed >= 0) {
      if (ks < 0) {
        ks = import_kbench(keyed_port, worker_keys[std::size_t(i)]);
        cs = import_kbench(clear_port, "");
      }
      const int sid = m.keyed ? ks : cs;
      result res{};
      const std::int64_t t0 = now_ns(), end = t0 + std::int64_t(m.ms) * 1000000;
      for (std::int64_t t = t0; t < end && res.failed < 5; t = now_ns()) {
        if (call_char2(sid, P_CHAR2, std::uint8_t(res.calls))) ++res.calls;
        else ++res.failed;
      }
      res.ns = now_ns() - t0;
      if (::write(r[1], &res, sizeof res) != sizeof res) break;
    }
    ::_exit(0);
  }
  ::close(c[0]);
  ::close(r[1]);
  children.push_back(pid);
  workers.push_back({pid, c[1], r[0]});
}

void run_workers(series* s, bool keyed, int ms) {
  const cmd m{keyed ? 1 : 0, ms};
  for (const worker& w : workers)
    if (::write(w.to, &m, sizeof m) != sizeof m) die("write to a worker");
  double per_s = 0;
  for (const worker& w : workers) {
    result r{};
    if (::read(w.from, &r, sizeof r) != sizeof r) die("read from a worker");
    if (r.failed) s->failed = true;
    if (r.ns > 0) per_s += double(r.calls) * 1e9 / double(r.ns);
  }
  if (per_s > 0) s->ns.push_back(1e9 / per_s);
}

// ---- the AEAD alone: seal and open of one datagram's worth, by libsodium's own
// crypto_aead_xchacha20poly1305_ietf_* and by the runtime's (rx_aead_seal, rx_aead_open: the same
// bytes, with the subkey kept and the key stream drawn in one call); ns of each

struct aead_cost {
  double seal, open;
};
aead_cost aead_ns(std::size_t n, int reps, bool runtime) {
  alignas(32) static std::uint8_t buf[RX_AEAD_LEAD + RX_AEAD_MAX + RX_AEAD_SLACK];
  std::uint8_t* const m = buf + RX_AEAD_LEAD;
  std::vector<std::uint8_t> plain(n, 0x5A);
  std::uint8_t k[32], nonce[24] = {}, ad[12] = {};
  randombytes_buf(k, sizeof k);
  randombytes_buf(nonce, 16);
  rx_aead_cache sc{}, oc{};
  unsigned long long cl = 0;
  aead_cost best{1e18, 1e18};
  const auto seal = [&](int i) {
    nonce[23] = std::uint8_t(i);
    std::memcpy(m, plain.data(), n);
    if (runtime) rx_aead_seal(m, n, ad, sizeof ad, nonce, k, &sc);
    else crypto_aead_xchacha20poly1305_ietf_encrypt_detached(m, m + n, &cl, m, n, ad, sizeof ad,
                                                             nullptr, nonce, k);
  };
  const int per = reps / 5;
  for (int round = 0; round < 5; ++round) {   // the best of five: the machine's other work aside
    const std::int64_t t0 = now_ns();
    for (int i = 0; i < per; ++i) seal(i);
    const std::int64_t t1 = now_ns();
    for (int i = 0; i < per; ++i) {   // seal and open: the open's cost is the difference
      seal(i);
      const bool ok = runtime ? rx_aead_open(m, m, n, m + n, ad, sizeof ad, nonce, k, &oc)
                              : crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
                                    m, nullptr, m, n, m + n, ad, sizeof ad, nonce, k) == 0;
      if (!ok) die("aead");
    }
    const std::int64_t t2 = now_ns();
    const double s_ns = double(t1 - t0) / per, both = double(t2 - t1) / per;
    best.seal = std::min(best.seal, s_ns);
    best.open = std::min(best.open, both - s_ns);
  }
  return best;
}

void usage() {
  std::fprintf(stderr,
               "usage: zt_keybench [-rounds n] [-calls n] [-big n] [-clients n] [-flood n] "
               "[-seconds n]\n"
               "  -rounds   rounds over all cases (10)\n"
               "  -calls    timed char2 calls of each kind over all rounds (20000)\n"
               "  -big      timed 1 MiB calls of each kind over all rounds (40)\n"
               "  -clients  clients calling one server at once (8)\n"
               "  -flood    forged keyed datagrams at a keyed server (1000000)\n"
               "  -seconds  the run ends by then (300)\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (i + 1 >= argc) usage();
    const std::string a = argv[i];
    const int v = std::atoi(argv[++i]);
    if (v <= 0) usage();
    if (a == "-rounds") opt.rounds = v;
    else if (a == "-calls") opt.calls = v;
    else if (a == "-big") opt.big = v;
    else if (a == "-clients") opt.clients = v;
    else if (a == "-flood") opt.flood = v;
    else if (a == "-seconds") opt.seconds = v;
    else usage();
  }
  if (!zt_keyed_built() || sodium_init() < 0) {
    std::fprintf(stderr, "zt_keybench: keyed calls are not built in\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  deadline = now_ns() + std::int64_t(opt.seconds) * 1000000000;
  find_cpus();
  char t[] = "/tmp/zt_keybench_XXXXXX";
  if (!mkdtemp(t)) die("mkdtemp");
  dir = t;
  std::string all;
  const std::string mine = key_line(FIRST_ID);
  all += mine;
  client_key = write_file("client", mine);
  for (int i = 0; i < opt.clients; ++i) {
    const std::string w = key_line(FIRST_ID + 1 + std::uint32_t(i));
    all += w;
    worker_keys.push_back(write_file("worker" + std::to_string(i), w));
  }
  server_keys = write_file("server", all);

  const server keyed = spawn_server(true), clear = spawn_server(false);
  const server many_keyed = spawn_server(true), many_clear = spawn_server(false);
  const server flood = spawn_server(true);
  for (int i = 0; i < opt.clients; ++i) spawn_worker(i, many_keyed.port, many_clear.port);
  pin(client_cpu());
  std::printf("zt_keybench: %d rounds; client on CPU %d, servers on CPU %d, %d clients on the "
              "rest; RX profile %s\n",
              opt.rounds, client_cpu(), server_cpu(), opt.clients,
              rx_getprofile() == RX_PROFILE_CLASSIC ? "classic" : "fast");

  const int ks = import_kbench(keyed.port, client_key), cs = import_kbench(clear.port, "");
  series s_char2{"char2 call, clear"}, k_char2{"char2 call, keyed"};
  series s_big{"1 MiB arg + 1 MiB result, clear", {}, 2.0 * MIB};
  series k_big{"1 MiB arg + 1 MiB result, keyed", {}, 2.0 * MIB};
  const std::string mn = std::to_string(opt.clients) + " clients at one server, ";
  const std::string mn_clear = mn + "clear", mn_keyed = mn + "keyed";
  series s_many{mn_clear.c_str()}, k_many{mn_keyed.c_str()};
  for (int w = 0; w < 200; ++w)
    if (!call_char2(ks, P_CHAR2, 1) || !call_char2(cs, P_CHAR2, 1)) die("warm-up call");
  if (!call_echo(ks, MIB) || !call_echo(cs, MIB)) die("warm-up 1 MiB");

  const int per_round = std::max(1, opt.calls / opt.rounds);
  const int big_per_round = std::max(1, opt.big / opt.rounds);
  for (int r = 0; r < opt.rounds && !out_of_time(); ++r) {
    for (int done = 0, b = 0; done < per_round && !out_of_time(); done += 100, ++b) {
      const int n = std::min(100, per_round - done);
      for (int k = 0; k < 2; ++k) {
        const bool use_keyed = (k + b + r) % 2 == 1;
        series& s = use_keyed ? k_char2 : s_char2;
        for (int i = 0; i < n; ++i) {
          const std::int64_t t0 = now_ns();
          const bool ok = call_char2(use_keyed ? ks : cs, P_CHAR2, std::uint8_t(i));
          const std::int64_t t1 = now_ns();
          if (!ok) s.failed = true;
          else s.ns.push_back(double(t1 - t0));
        }
      }
    }
    for (int k = 0; k < 2 && !workers.empty(); ++k) {
      const bool use_keyed = (k + r) % 2 == 1;
      if (r == 0) {
        series warm{"warm"};
        run_workers(&warm, use_keyed, 50);
      }
      for (int b = 0; b < 2; ++b) run_workers(use_keyed ? &k_many : &s_many, use_keyed, 250);
    }
    for (int t2 = 0; t2 < big_per_round && !out_of_time(); ++t2)
      for (int k = 0; k < 2; ++k) {
        const bool use_keyed = (k + t2 + r) % 2 == 1;
        series& s = use_keyed ? k_big : s_big;
        const std::int64_t t0 = now_ns();
        const bool ok = call_echo(use_keyed ? ks : cs, MIB);
        const std::int64_t t1 = now_ns();
        if (!ok) s.failed = true;
        else s.ns.push_back(double(t1 - t0));
      }
  }
  std::printf("\n%-40s %7s %11s %11s %12s\n", "case", "n", "median_us", "p99_us", "rate");
  for (const series* s : {&s_char2, &k_char2, &s_big, &k_big, &s_many, &k_many}) print(*s);
  std::printf("\n");
  ratio("char2 call, keyed / clear (time)", median(k_char2.ns), median(s_char2.ns),
        "(target <= 1.10)");
  ratio("1 MiB arg + result, keyed / clear (time)", median(k_big.ns), median(s_big.ns),
        "(target <= 1.25)");
  ratio((std::to_string(opt.clients) + " clients, keyed / clear (calls/s)").c_str(),
        median(s_many.ns), median(k_many.ns), "(target >= 0.85)");

  const aead_cost lib_full = aead_ns(RX_MAX_DGRAM, 200000, false),
                  lib_small = aead_ns(41, 200000, false);
  const aead_cost rt_full = aead_ns(RX_MAX_DGRAM, 200000, true),
                  rt_small = aead_ns(41, 200000, true);
  std::printf("\nAEAD (XChaCha20-Poly1305), seal + open of one datagram (%d bytes: a full segment; "
              "41 bytes: a char2 call):\n",
              RX_MAX_DGRAM);
  std::printf("  libsodium's own:  %4.0f + %4.0f ns (full), %4.0f + %4.0f ns (41 bytes)\n",
              lib_full.seal, lib_full.open, lib_small.seal, lib_small.open);
  std::printf("  the runtime's:    %4.0f + %4.0f ns (full), %4.0f + %4.0f ns (41 bytes); "
              "%.2f ns a byte on each side\n",
              rt_full.seal, rt_full.open, rt_small.seal, rt_small.open,
              (rt_full.seal + rt_full.open) / 2 / RX_MAX_DGRAM);
  // The parts: libsodium's ChaCha20 key stream by length (the runs of 8, 4 and single blocks its
  // vector code takes), and Poly1305 over a full segment's authenticated bytes.
  {
    alignas(32) static std::uint8_t out[1024], key[32], tag[16];
    std::uint8_t npub[12] = {};
    const auto best_of = [](auto&& f) {
      double best = 1e18;
      for (int round = 0; round < 5; ++round) {
        const std::int64_t t0 = now_ns();
        for (int i = 0; i < 20000; ++i) f(i);
        best = std::min(best, double(now_ns() - t0) / 20000);
      }
      return best;
    };
    std::printf("  libsodium's ChaCha20 key stream:");
    for (const std::size_t n : {64, 256, 512, 768})
      std::printf(" %zu bytes %.0f ns;", n, best_of([&](int i) {
                    npub[11] = std::uint8_t(i);
                    crypto_stream_chacha20_ietf(out, n, npub, key);
                  }));
    std::printf(" Poly1305 over 560 bytes %.0f ns\n", best_of([&](int i) {
                  key[0] = std::uint8_t(i);
                  crypto_onetimeauth_poly1305(tag, out, 560, key);
                }));
  }
  // What bounds the 1 MiB call: each side seals 2048 full segments and opens 2048 of the other's.
  const double per_side_ms = 2048 * (rt_full.seal + rt_full.open) / 1e6;
  const double clear_ms = median(s_big.ns) / 1e6;
  if (clear_ms > 0)
    std::printf("  a 1 MiB arg + result: %.2f ms of AEAD on each side against the clear call's "
                "%.2f ms: keyed / clear at least %.2fx\n",
                per_side_ms, clear_ms, (clear_ms + per_side_ms) / clear_ms);

  // The flood: forged kinits (a key id the server holds, tokens of the forger's own) and keyed
  // data of associations nobody has, from many ports, while the keyed client calls.
  const int fs = import_kbench(flood.port, client_key);
  for (int w = 0; w < 200; ++w)
    if (!call_char2(fs, P_CHAR2, 1)) die("flood warm-up");
  std::uint32_t st0[4] = {}, st1[4] = {};
  server_state(fs, st0);
  const long rss0 = rss_kb(flood.pid);
  int socks[16];
  for (int& s : socks) {
    s = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(flood.port);
  std::uint8_t d[96];
  std::uint32_t seed = 2463534242u;
  const auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return seed;
  };
  int sent = 0, calls = 0, failed = 0;
  const std::int64_t f0 = now_ns();
  for (int i = 0; i < opt.flood && !out_of_time(); ++i) {
    const bool kinit = i % 2 == 0;
    const int len = kinit ? 96 : 12 + 24 + 41 + 16;
    for (int j = 0; j < len; j += 4) zt_put_be32(d + j, next());
    rx_put_hdr(d, {.calln = next(), .seq = 0, .magic = RX_MAGIC,
                   .ptype = kinit ? RX_T_KINIT : RX_T_KDATA, .window = 3, .pflags = 0,
                   .spare = 0xFA});
    if (kinit) {
      zt_put_be32(d + 12, FIRST_ID);
      zt_put_be16(d + 16, S_ID);
    }
    while (::sendto(socks[i % 16], d, std::size_t(len), 0, reinterpret_cast<sockaddr*>(&to),
                    sizeof to) < 0) {
      if (errno != EAGAIN) die("sendto");
      ::usleep(50);
    }
    ++sent;
    if (i % 1000 == 999) {
      if (call_char2(fs, P_CHAR2, std::uint8_t(i))) ++calls;
      else ++failed;
    }
  }
  const double secs = double(now_ns() - f0) / 1e9;
  ::usleep(300000);
  server_state(fs, st1);
  const long rss1 = rss_kb(flood.pid);
  std::printf("\nflood: %d forged keyed datagrams (kinits and keyed data) in %.1f s; %u counted "
              "dropped; keyed associations made %u -> %u\n",
              sent, secs, st1[0] - st0[0], st0[1], st1[1]);
  std::printf("flood: the keyed client made %d calls meanwhile, %d failed\n", calls, failed);
  std::printf("flood: server resident %ld kB before, %ld kB after (%+ld kB)   (target < 1024 kB)\n",
              rss0, rss1, rss1 - rss0);
  for (const worker& w : workers) {
    const cmd m{-1, 0};
    if (::write(w.to, &m, sizeof m) != sizeof m) break;
  }
  end_children();
  std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
