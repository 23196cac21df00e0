// zt_oncerepro: the reproductions of calls that ran more than once or got another call's reply,
// run once at the runtime's default settings against the real kivd, with the figures of each:
// how often the procedure ran, what the client got, how long it took. Minutes in all (the long
// outages run their whole length); not a test of the suite.
//
// Usage: build/bench/zt_oncerepro [-kivd PATH] [-relay PATH] [-ztrstat PATH] [-only NAME]
//                                 [-records-wait S]
//   NAME: outage10, outage72, restart, latecopy, forged (default: all of them, in this order)
//   -records-wait S: after the forged calls, the fast kivd's resident size S s later as well
//
//   outage10  a 10-s outage of the server-to-client direction from the call's first answer, a
//             fast client with the default call time-out (60 s), against a fast and a classic
//             kivd
//   outage72  the same for 72 s, with a 90-s call time-out, against a fast kivd
//   restart   a new process on the same port whose call 1 is the old one's in its first 512
//             bytes and differs later, in all four pairings of the profiles
//   latecopy  a copy of call 1 that arrives 300 ms after its reply was acknowledged, against a
//             fast and a classic kivd
//   forged    20000 unreliable calls as ordinary RX calls, one per port: kivd's resident size
//             (with -records-wait, also once the records of the calls have expired, after 200 s),
//             and whether the next client on such a port is served
//
// kivd's procedure runs are read from its call statistics (ztrstat), less the reads themselves.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

struct paths {
  std::string kivd, relay, ztrstat;
};
paths P;

int ms_since(clk::time_point t0) {
  return int(std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t0).count());
}

pid_t spawn(const std::vector<std::string>& args, const char* profile, int* out = nullptr) {
  int fds[2] = {-1, -1};
  if (out && ::pipe(fds) != 0) return -1;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (profile) ::setenv("ZT_RX_PROFILE", profile, 1);
    if (out) ::dup2(fds[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (out) {
    ::close(fds[1]);
    *out = fds[0];
  }
  return pid;
}

// The procedure calls kivd served: its statistics, less this read itself and the ones before.
struct counter {
  int port;
  int reads = 0;
  long calls() {
    const std::string cmd = P.ztrstat + " --json 127.0.0.1 " + std::to_string(port);
    std::FILE* f = ::popen(cmd.c_str(), "r");
    char b[2048] = {};
    const std::size_t n = f ? std::fread(b, 1, sizeof b - 1, f) : 0;
    if (f) ::pclose(f);
    b[n] = 0;
    ++reads;
    const char* at = std::strstr(b, "\"served\":{\"spare32\":0,\"calls\":");
    if (!at) return -1;
    return std::atol(at + std::strlen("\"served\":{\"spare32\":0,\"calls\":")) - reads;
  }
};

struct kivd {
  pid_t pid = -1;
  int port = -1;
};

kivd start_kivd(const char* profile) {
  kivd k;
  k.port = free_port();
  k.pid = spawn({P.kivd, "-port", std::to_string(k.port)}, profile);
  counter c{k.port};
  for (int i = 0; i < 50 && c.calls() < 0; ++i) ::usleep(100000);
  return k;
}

struct relay {
  pid_t pid = -1;
  int port = -1;
};

relay start_relay(int server, const std::vector<std::string>& extra, int limit_s) {
  std::vector<std::string> a{P.relay, "-server", std::to_string(server), "-time",
                             std::to_string(limit_s)};
  a.insert(a.end(), extra.begin(), extra.end());
  relay r;
  int out = -1;
  r.pid = spawn(a, nullptr, &out);
  char line[64] = {};
  pollfd p{out, POLLIN, 0};
  if (::poll(&p, 1, 10000) == 1 && ::read(out, line, sizeof line - 1) > 0)
    std::sscanf(line, "port %d", &r.port);
  ::close(out);
  return r;
}

// A long2 call message with argument v and `extra` bytes of pattern behind it (kivd ignores
// what follows its argument); bytes from `differ_from` on are changed.
std::vector<std::uint8_t> long2_message(std::uint32_t v, int extra = 0, int differ_from = -1) {
  std::vector<std::uint8_t> m(std::size_t(ZT_CALLHDR_LEN + 4 + extra));
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = std::uint8_t(i * 7 + 3);
  if (differ_from >= 0)
    for (std::size_t i = std::size_t(differ_from); i < m.size(); ++i) m[i] ^= 0x5A;
  put_long2_header(m.data(), std::uint32_t(m.size()));
  zt_put_be32(m.data() + ZT_CALLHDR_LEN, v);
  return m;
}

// In a process of its own, with the given profile (and local port, 0: any): an import of kiv at
// `port` with the call time-out, `warmups` calls, then the call `m`. Its outcome: 0 the reply, else
// the RX code (or 1000 + the runtime's); its time in ms.
struct outcome {
  int code = -1;
  int ms = -1;
};
outcome call_in_process(const char* profile, int port, int calltmo_s, int warmups,
                        const std::vector<std::uint8_t>& m, int local_port = 0) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(fds[0]);
    rx_setprofile(std::strcmp(profile, "classic") == 0 ? RX_PROFILE_CLASSIC : RX_PROFILE_FAST);
    std::uint16_t lp = std::uint16_t(local_port);
    if (local_port != 0 && rx_init(&lp) < 0) ::_exit(5);
    std::int32_t sid = -1;
    if (import_service("kiv", "127.0.0.1", port, 0, 1, 0, 0, 0, nullptr, 800, p_rx, p_null, p_null,
                       0, calltmo_s, 493, 0, 0, 0, 20, KIV_S_ID, &sid) < 0)
      ::_exit(3);
    for (int i = 0; i < warmups; ++i) {
      const std::vector<std::uint8_t> w = long2_message(std::uint32_t(i));
      auto* b = static_cast<std::uint8_t*>(zt_allocate(std::int32_t(w.size())));
      std::memcpy(b, w.data(), w.size());
      std::uint8_t* r = zt_call(ZT_RPC_CALL, sid, LONG2, LONG2_CHECK, b, std::int32_t(w.size()));
      if (!r) ::_exit(6);
      zt_deallocate(r);
    }
    auto* b = static_cast<std::uint8_t*>(zt_allocate(std::int32_t(m.size())));
    std::memcpy(b, m.data(), m.size());
    const clk::time_point t0 = clk::now();
    std::uint8_t* r = zt_call(ZT_RPC_CALL, sid, LONG2, LONG2_CHECK, b, std::int32_t(m.size()));
    outcome o{r ? 0 : (errtype == ZT_ET_RX ? errno : 1000 + errtype), ms_since(t0)};
    if (r) zt_deallocate(r);
    if (::write(fds[1], &o, sizeof o) != sizeof o) ::_exit(4);
    ::_exit(0);
  }
  ::close(fds[1]);
  outcome o;
  if (::read(fds[0], &o, sizeof o) != sizeof o) o = {};
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return o;
}

std::string told(const outcome& o) {
  if (o.code == 0) return "the reply";
  if (o.code < 0) return "nothing (the client process failed)";
  if (o.code >= 1000) return "runtime error type " + std::to_string(o.code - 1000);
  return std::string("RX code ") + std::to_string(o.code) + " (" + rxerror(o.code) + ")";
}

// ---------------------------------------------------------------------------------------------

void outage(const char* server, int outage_s, int calltmo_s) {
  const kivd k = start_kivd(server);
  counter c{k.port};
  // The client's first call is the one under test.
  const relay r = start_relay(k.port, {"-s2c-outage", "0:" + std::to_string(outage_s * 1000),
                                       "-outage-calln", "1"},
                              outage_s + calltmo_s + 30);
  const long before = c.calls();
  const clk::time_point t0 = clk::now();
  const outcome o = call_in_process("fast", r.port, calltmo_s, 0, long2_message(7));
  const int left = outage_s * 1000 + 2000 - ms_since(t0);
  if (left > 0) ::usleep(useconds_t(left) * 1000);   // whatever is still on its way arrives
  const long runs = c.calls() - before;
  std::printf("%2d-s outage, server to client; fast client, %d-s call time-out, %-7s kivd: "
              "ran %ld time(s); the client got %s after %.1f s\n",
              outage_s, calltmo_s, server, runs, told(o).c_str(), o.ms / 1000.0);
  stop(r.pid);
  stop(k.pid);
}

// Sends call message m as call `calln` from socket s to port `to`, in segments of 512 bytes (the
// last asks for an ack), as one burst.
void send_call(int s, int to, std::uint32_t calln, const std::vector<std::uint8_t>& m) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(std::uint16_t(to));
  const std::size_t n = (m.size() + 511) / 512;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t len = std::min<std::size_t>(512, m.size() - k * 512);
    std::vector<std::uint8_t> d(12 + len);
    zt_put_be32(d.data(), calln);
    zt_put_be16(d.data() + 4, std::uint16_t(k));
    zt_put_be16(d.data() + 6, 1234);
    d[8] = 1;
    d[9] = 3;
    d[10] = k + 1 == n ? 0x0A : 0;
    std::memcpy(d.data() + 12, m.data() + k * 512, len);
    ::sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
}

// Call 1 of message m in one segment (the last, asking for an ack).
std::vector<std::uint8_t> one_segment_call(const std::vector<std::uint8_t>& m) {
  std::vector<std::uint8_t> d(12 + m.size());
  zt_put_be32(d.data(), 1);
  zt_put_be16(d.data() + 6, 1234);
  d[8] = 1;
  d[9] = 3;
  d[10] = 0x0A;
  std::memcpy(d.data() + 12, m.data(), m.size());
  return d;
}

int socket_on(int port) {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  me.sin_port = htons(std::uint16_t(port));
  if (::bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// A client sends call 1 from a port and goes away before its reply is acknowledged; a new client
// process on that port makes a call 1 that is the old one in its first 512 bytes and differs later.
void restart(const char* client, const char* server) {
  const kivd k = start_kivd(server);
  counter c{k.port};
  const int port = free_port();
  const long before = c.calls();
  const int s = socket_on(port);
  send_call(s, k.port, 1, long2_message(7, 1000));
  ::usleep(100000);   // it is run, its reply on the way
  ::close(s);
  const long after_first = c.calls();
  const outcome again = call_in_process(client, k.port, 5, 0, long2_message(7, 1000, 600), port);
  const long after_again = c.calls();
  std::printf("restart on the port of a client gone, call 1 alike in its first 512 bytes; %-7s "
              "client, %-7s kivd: the old call ran %ld, the new one %ld time(s) (it got %s)\n",
              client, server, after_first - before, after_again - after_first,
              told(again).c_str());
  stop(k.pid);
}

// Call 1 from a raw socket, its reply acknowledged, and the same segment again 300 ms later.
void late_copy(const char* server) {
  const kivd k = start_kivd(server);
  counter c{k.port};
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me);
  sockaddr_in to = me;
  to.sin_port = htons(std::uint16_t(k.port));
  const std::vector<std::uint8_t> m = long2_message(7);
  const std::vector<std::uint8_t> d = one_segment_call(m);
  const long before = c.calls();
  ::sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  bool replied = false;
  for (int i = 0; i < 40 && !replied; ++i) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    std::uint8_t b[600];
    if (::recv(s, b, sizeof b, 0) < 12 || b[8] != 2) continue;
    b[8] = 4;   // its acknowledgement
    b[10] = 0x01;
    ::sendto(s, b, 12, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    replied = true;
  }
  ::usleep(300000);
  ::sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::usleep(500000);
  ::close(s);
  std::printf("copy of call 1, 300 ms after its reply was acknowledged, %-7s kivd: the call "
              "ran %ld time(s)%s\n",
              server, c.calls() - before, replied ? "" : " (no reply to the first)");
  stop(k.pid);
}

void forged(const char* server, int wait_s) {
  const kivd k = start_kivd(server);
  const long rss0 = rss_kb(k.pid);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(std::uint16_t(k.port));
  std::vector<std::uint8_t> m = long2_message(7);
  zt_put_le16(m.data() + 20, ZT_RPC_UNREL);
  const std::vector<std::uint8_t> d = one_segment_call(m);
  int sent = 0, reused = -1;
  for (int port = 12000; port < 65535 && sent < 20000; ++port) {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    me.sin_port = htons(std::uint16_t(port));
    if (::bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me) == 0) {
      ::sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      if (++sent == 10000) reused = port;
      if (sent % 500 == 0) ::usleep(2000);
    }
    ::close(s);
  }
  ::sleep(3);
  const long rss1 = rss_kb(k.pid);
  const outcome next = call_in_process("fast", k.port, 8, 0, long2_message(9), reused);
  ::sleep(5);
  const long rss2 = rss_kb(k.pid);
  std::printf("%d forged unreliable calls, one per port, %-7s kivd: resident %.1f MB before, "
              "%.1f MB after, %.1f MB 8 s later; the next client on such a port got %s\n",
              sent, server, rss0 / 1024.0, rss1 / 1024.0, rss2 / 1024.0, told(next).c_str());
  if (wait_s > 0) {   // the records of the calls run expire
    ::sleep(unsigned(wait_s));
    std::printf("  %d s later: resident %.1f MB\n", wait_s + 8, rss_kb(k.pid) / 1024.0);
  }
  stop(k.pid);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = argv[0];
  const std::size_t slash = self.rfind('/');
  const std::string build = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/..";
  P = {build + "/kiv/kivd", build + "/tests/zt_relay", build + "/tools/ztrstat"};
  std::string only;
  int records_wait_s = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "-kivd") P.kivd = v;
    else if (k == "-relay") P.relay = v;
    else if (k == "-ztrstat") P.ztrstat = v;
    else if (k == "-only") only = v;
    else if (k == "-records-wait") records_wait_s = std::atoi(v.c_str());
    else {
      std::fprintf(stderr, "usage: zt_oncerepro [-kivd PATH] [-relay PATH] [-ztrstat PATH] "
                           "[-only outage10|outage72|restart|latecopy|forged] [-records-wait S]\n");
      return 2;
    }
  }
  if (argc % 2 == 0) {
    std::fprintf(stderr, "zt_oncerepro: an option without its value\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  if (only.empty() || only == "outage10") {
    outage("fast", 10, 60);
    outage("classic", 10, 60);
  }
  if (only.empty() || only == "outage72") outage("fast", 72, 90);
  if (only.empty() || only == "restart")
    for (const char* c : {"classic", "fast"})
      for (const char* s : {"classic", "fast"}) restart(c, s);
  if (only.empty() || only == "latecopy") {
    late_copy("fast");
    late_copy("classic");
  }
  if (only.empty() || only == "forged") {
    forged("fast", records_wait_s);
    forged("classic", 0);
  }
  return 0;
}
