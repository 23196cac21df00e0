// zt_ampbench: what a server sends toward a forged source address, and what its own clients see.
//
// A forger writes a victim's address into its call; whatever the server answers goes to the victim.
// On loopback every 127.0.0.0/8 address is local, so each forged source here is a socket bound to
// an address of its own (127.66.x.y): it receives what the server sends the victim, and counts it in
// IP bytes (UDP payload + 28). Three parts, each optional (-only):
//
//   matrix  every procedure of kivd (kiv, the control service ztr, the description service
//           ztinfo) and of a server of this bench ("ampb": a 33 KB and an 80 KiB reply, newserv of
//           a server of type 0), for each server profile, a forged call with or without the fast
//           mark, and two forgers: one that sends the call only, one that also sends what a live
//           client of the written rules would (the acknowledgements of the reply, answers to
//           pings). Printed: IP bytes received over bytes of the forged call, the pings among them,
//           and whether it is within 3x (9x for a reply longer than one datagram) plus four pings.
//   draw    forgers that acknowledge like live clients on N addresses call the 33 KB procedure
//           over and over: what the server sends them in all, per second, and to the one that got
//           the most, against the token buckets (the defaults, and settings low enough to reach
//           on loopback); a legitimate client's calls meanwhile.
//   legit   a classic client on a fresh loopback address (nothing known of it) calls through a
//           relay that loses the reply, the call's acknowledgement, or both, for kiv.ulong2,
//           zt_stat, the 33 KB reply and a procedure that works 10 s (answered later, the server
//           serving meanwhile; and one that holds the server those 10 s); each against a server
//           that keeps the written rules exactly (RX_AMPLIFY_WRITTEN) and one that does not (the
//           default), side by side. And a fast client's first call from a new address against
//           its later ones (char2 and the 33 KB reply).
//
// Usage: build/bench/zt_ampbench [-kivd PATH] [-servers fast,classic] [-wait S] [-addrs N]
//                                [-draw-s S] [-only matrix,draw,legit] [-work-ms MS]
//   -kivd PATH     the server (default: the build's kiv/kivd); the kivd rows work with any build
//   -servers L     the servers' profiles (default fast,classic)
//   -wait S        seconds each forged call is watched (default 8: the written schedule is 6 s)
//   -addrs N       forged addresses in the draw (default 1000)
//   -draw-s S      seconds each draw lasts (default 4)
//   -work-ms MS    how long the working procedure works (default 10000)
//
// Traffic goes only to 127.0.0.0/8; every child ends with the bench (PR_SET_PDEATHSIG) and every
// loop is bounded in time.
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
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_proc.h"
#include "include/zt_runtime.h"

namespace {

using clk = std::chrono::steady_clock;
using bytes = std::vector<std::uint8_t>;

constexpr int IP_UDP = 28;   // the IPv4 and UDP headers of every datagram
constexpr std::uint8_t T_CALL = 1, T_REPLY = 2, T_REPLYACK = 4, T_CNTRL = 5;
constexpr std::uint8_t F_ANSWER = 0x01, F_ACKREQ = 0x02, F_KEEP = 0x04, F_LAST = 0x08;
constexpr std::uint8_t MARK = 0xFA, MARK_WAITS = 0xFB;

double ms_since(clk::time_point t) {
  return double(std::chrono::duration_cast<std::chrono::microseconds>(clk::now() - t).count()) / 1000;
}

struct options {
  std::string kivd;
  std::vector<std::string> servers = {"fast", "classic"};
  int wait_s = 8;
  int addrs = 1000;
  int draw_s = 4;
  int work_ms = 10000;
  std::vector<std::string> only = {"matrix", "draw", "legit"};
  bool wants(const char* part) const {
    return std::find(only.begin(), only.end(), part) != only.end();
  }
};

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> v;
  std::size_t at = 0;
  while (at <= s.size()) {
    const std::size_t comma = s.find(',', at);
    v.push_back(s.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return v;
}

// ---- the servers ------------------------------------------------------------------------------

constexpr std::uint16_t KIV = 699, ZTR = 650, ZTINFO = 651, AMPB = 4803;
enum : std::uint16_t { P_BIG = 0, P_HUGE = 1, P_WORK = 2, P_BLOCK = 3, AMPB_PROCS = 4 };
constexpr std::int32_t BIG = 33000, HUGE = 80 * 1024;
const std::int32_t AMPB_RANDOM[AMPB_PROCS] = {48031, 48032, 48033, 48034};
const std::uint16_t AMPB_PERMISSION[AMPB_PROCS] = {1, 1, 1, 1};

std::uint8_t* reply_of(std::int32_t n, std::uint8_t** reply, std::int32_t* len) {
  *len = ZT_REPLYHDR_LEN + n;
  *reply = static_cast<std::uint8_t*>(zt_allocate(*len));
  if (*reply) std::memset(*reply + ZT_REPLYHDR_LEN, 0x5A, std::size_t(n));
  return *reply ? *reply + ZT_REPLYHDR_LEN : nullptr;
}
int p_big(std::uint8_t*, std::uint8_t** reply, std::int32_t* len) {
  reply_of(BIG, reply, len);
  return 0;
}
int p_huge(std::uint8_t*, std::uint8_t** reply, std::int32_t* len) {
  reply_of(HUGE, reply, len);
  return 0;
}
// Works for the argument's ms without holding the server up: the call is taken (and acknowledged)
// at once and answered from the loop when the time is up, as a procedure that waits on something
// else would be.
struct deferred {
  std::int64_t id;
  clk::time_point due;
};
std::vector<deferred> g_deferred;
int p_work(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  if (zt_answering() == 0) {
    const std::uint32_t ms = *len >= 4 ? std::min<std::uint32_t>(zt_get_be32(data), 20000) : 0;
    const std::int64_t id = zt_defer();
    if (id > 0) g_deferred.push_back({id, clk::now() + std::chrono::milliseconds(ms)});
    return 0;
  }
  reply_of(8, reply, len);
  return 0;
}
void answer_due() {
  for (std::size_t i = 0; i < g_deferred.size();) {
    if (clk::now() < g_deferred[i].due) {
      ++i;
      continue;
    }
    zt_answer(g_deferred[i].id);
    g_deferred.erase(g_deferred.begin() + std::ptrdiff_t(i));
  }
}
// Works as long in the procedure itself: the server serves nothing meanwhile.
int p_block(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  const std::uint32_t ms = *len >= 4 ? std::min<std::uint32_t>(zt_get_be32(data), 20000) : 0;
  ::usleep(useconds_t(ms) * 1000);
  reply_of(8, reply, len);
  return 0;
}
const zt_procedure AMPB_PROCEDURES[AMPB_PROCS] = {p_big, p_huge, p_work, p_block};

struct server {
  pid_t pid = -1;
  std::uint16_t port = 0;
};

struct server_setting {
  std::string profile;
  bool written = false;              // RX_AMPLIFY_WRITTEN
  std::int64_t per_rate = 0, total_rate = 0;   // 0: the defaults
};

// This bench's own server, of type 0 so that newserv makes instances (ended by the bench, which
// kills the server's process group, or after 20 s without a call).
server start_ampb(const server_setting& s) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::setpgid(0, 0);
    ::close(fds[0]);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 2);
    rx_setprofile(s.profile == "classic" ? RX_PROFILE_CLASSIC : RX_PROFILE_FAST);
    rx_setamplify(s.written ? RX_AMPLIFY_WRITTEN : RX_AMPLIFY_BOUNDED);
    if (s.per_rate > 0) rx_setackrate(s.per_rate, s.total_rate);
    zt_fork_reverse = 0;   // this process stays the main server
    zt_setpgid = 0;        // its instances stay in its group
    zt_instance_idle_max = 20;
    std::int32_t sid = -1;
    if (export_service("ampb", nullptr, 0, 0, 0, 0, 0, 0, nullptr, 800, p_rx, p_null, p_null, 60,
                       30, 493, 0, 0, 0, 20, AMPB_PROCEDURES, AMPB_PROCS, AMPB_PERMISSION,
                       AMPB_RANDOM, AMPB, &sid) < 0)
      ::_exit(3);
    const std::uint16_t port = zt_getrxport();
    if (::write(fds[1], &port, sizeof port) != sizeof port) ::_exit(4);
    ::close(fds[1]);
    for (int i = 0; i < 1000000; ++i) {   // the bench ends it
      zt_getcall(p_rx, 20);
      answer_due();
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  server sv{pid, 0};
  pollfd p{fds[0], POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1 || ::read(fds[0], &sv.port, sizeof sv.port) != sizeof sv.port)
    sv.port = 0;
  ::close(fds[0]);
  return sv;
}

server start_kivd(const options& o, const server_setting& s) {
  const int port = free_port();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::setpgid(0, 0);
    ::setenv("ZT_RX_PROFILE", s.profile.c_str(), 1);
    ::setenv("ZT_RX_AMPLIFY", s.written ? "written" : "bounded", 1);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {   // kivd reports each call it checks
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    const std::string p = std::to_string(port);
    ::execl(o.kivd.c_str(), o.kivd.c_str(), "-port", p.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::usleep(300000);   // kivd binds its port
  return {pid, std::uint16_t(port)};
}

void stop(server& s) {
  if (s.pid <= 0) return;
  ::kill(-s.pid, SIGKILL);
  ::kill(s.pid, SIGKILL);
  ::waitpid(s.pid, nullptr, 0);
  s.pid = -1;
}

// ---- calls as they travel ---------------------------------------------------------------------

struct procedure {
  const char* name;
  std::uint16_t s_id, pr;
  std::int32_t check;
  int args;                   // argument bytes
  bool noresult;              // type 4: no reply
  bool on_ampb;               // served by this bench's server, else by kivd
};

const procedure PROCEDURES[] = {
    {"kiv.charx", KIV, 0, 9, 1, false, false},     {"kiv.char2", KIV, 1, 25, 1, false, false},
    {"kiv.short2", KIV, 2, 31, 2, false, false},   {"kiv.long2", KIV, 3, 37, 4, false, false},
    {"kiv.ushort2", KIV, 4, 18, 2, false, false},  {"kiv.ulong2", KIV, 5, 24, 4, false, false},
    {"kiv.usspx", KIV, 6, 60, 2, false, false},    {"kiv.ulspx", KIV, 7, 66, 4, false, false},
    {"kiv.float2", KIV, 8, 135, 6, false, false},  {"kiv.double2", KIV, 9, 149, 10, false, false},
    {"ztr.util", ZTR, 0, 12, 4, false, false},     {"ztr.newserv (type 1)", ZTR, 1, 9, 4, false, false},
    {"ztr.freeserv", ZTR, 2, 8, 4, true, false},   {"ztr.zt_stat", ZTR, 3, 49, 4, false, false},
    {"ztr.stat_req", ZTR, 4, 76, 8, true, false},
    {"ztinfo.services", ZTINFO, 0, 651000, 2, false, false},
    {"ztinfo.procedures", ZTINFO, 1, 651001, 4, false, false},
    {"ztinfo.interface_text", ZTINFO, 2, 651002, 6, false, false},
    {"ztinfo.health_of", ZTINFO, 3, 651003, 2, false, false},
    {"ztinfo.metrics", ZTINFO, 4, 651004, 4, false, false},
    {"ztr.newserv (type 0)", ZTR, 1, 9, 4, false, true},
    {"ampb.big (33 KB)", AMPB, P_BIG, 48031, 4, false, true},
    {"ampb.huge (80 KiB)", AMPB, P_HUGE, 48032, 4, false, true},
};

// The arguments a real caller sends: for ztinfo the services of kivd, so that the replies are
// those of the pages it has (the interface text of kiv, its procedures, the metrics).
bytes args_of(const procedure& p) {
  bytes a(std::size_t(p.args), 0);
  if (p.s_id == ZTINFO && p.pr == 1) zt_put_be16(a.data(), KIV);           // procedures(kiv, 0)
  if (p.s_id == ZTINFO && p.pr == 2) zt_put_be16(a.data(), KIV);           // interface_text(kiv, 0)
  if (p.s_id == ZTINFO && p.pr == 3) zt_put_be16(a.data(), KIV);           // health_of(kiv)
  if (p.s_id == ZTR && (p.pr == 0 || p.pr == 2 || p.pr == 4)) zt_put_be32(a.data(), 1);   // no end
  return a;
}

// An RX datagram: the 12-byte header and the data.
bytes datagram(std::uint32_t calln, std::uint16_t seq, std::uint8_t type, std::uint8_t flags,
               std::uint8_t spare, const bytes& data = {}) {
  bytes b(12 + data.size());
  zt_put_be32(b.data(), calln);
  zt_put_be16(b.data() + 4, seq);
  zt_put_be16(b.data() + 6, 1234);
  b[8] = type;
  b[9] = 3;
  b[10] = flags;
  b[11] = spare;
  std::copy(data.begin(), data.end(), b.begin() + 12);
  return b;
}

// The call message: the header as this system writes it (byte order 2, float format 1), then the
// arguments most significant byte first.
bytes call_message(const procedure& p, const bytes& args) {
  bytes m(ZT_CALLHDR_LEN + args.size(), 0);
  m[0] = 2;
  m[1] = 1;
  m[2] = 2;
  m[3] = 14;
  zt_put_le32(m.data() + 4, std::uint32_t(m.size()));
  zt_put_le32(m.data() + 8, std::uint32_t(p.check));
  zt_put_le16(m.data() + 12, p.s_id);
  zt_put_le16(m.data() + 14, p.pr);
  zt_put_le16(m.data() + 20, p.noresult ? ZT_RPC_NORESULT : ZT_RPC_CALL);
  std::copy(args.begin(), args.end(), m.begin() + ZT_CALLHDR_LEN);
  return m;
}

bytes forged_call(const procedure& p, bool marked, const bytes& args) {
  const std::uint8_t flags = F_LAST | F_ACKREQ | (p.noresult ? F_KEEP : 0);
  const std::uint8_t spare = marked ? (p.noresult ? MARK : MARK_WAITS) : 0;
  return datagram(1, 0, T_CALL, flags, spare, call_message(p, args));
}

// A socket on a loopback address of its own: a forged source the bench can listen at.
int socket_at(std::uint32_t addr) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = addr;
  if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
  if (s >= 0) ::close(s);
  return -1;
}

std::uint32_t next_forged_addr() {
  static std::uint32_t k = 0;
  ++k;
  return htonl(0x7F420000u | ((k >> 8) & 0xFF) << 8 | (k & 0xFF));   // 127.66.x.y
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  return to;
}

void send_to(int fd, const bytes& b, const sockaddr_in& to) {
  ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// ---- a forged source and what it got ---------------------------------------------------------

struct victim {
  int fd = -1;
  bool acks = false;          // answers as a live client of the written rules would
  std::uint8_t spare = 0;     // what its own datagrams carry
  std::int64_t sent_ip = 0;   // what the forger sent
  std::int64_t call_ip = 0;
  std::int64_t got_ip = 0;    // what the server sent the victim
  std::int64_t ping_ip = 0;
  int pings = 0;
  int datagrams = 0;
  bool multi = false;         // a reply longer than one datagram
  bool replied = false;
  bool whole = false;         // its last segment came
  sockaddr_in server{};

  // Reads what has arrived; answers it when the forger acknowledges.
  void take() {
    for (int i = 0; i < 1000; ++i) {
      std::uint8_t b[600];
      const ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n < 12) return;
      got_ip += n + IP_UDP;
      ++datagrams;
      const std::uint32_t calln = zt_get_be32(b);
      const std::uint16_t seq = zt_get_be16(b + 4);
      const std::uint8_t type = b[8], flags = b[10];
      if (type == T_CNTRL && (flags & F_ACKREQ)) {
        ++pings;
        ping_ip += n + IP_UDP;
        if (acks) answer(datagram(calln, 0, T_CNTRL, F_ANSWER, spare));
      }
      if (type == T_REPLY && n > 12) {
        replied = true;
        if (seq > 0 || !(flags & F_LAST)) multi = true;
        if (flags & F_LAST) whole = true;
        if (acks && (flags & (F_ACKREQ | F_LAST)))
          answer(datagram(calln, seq, T_REPLYACK, F_ANSWER, spare));
      }
    }
  }
  void answer(const bytes& b) {
    send_to(fd, b, server);
    sent_ip += std::int64_t(b.size()) + IP_UDP;
  }
};

// ---- the matrix ---------------------------------------------------------------------------------

struct cell {
  const procedure* p;
  std::string profile;
  bool marked, acks;
  victim v;
};

const char* verdict(const cell& c) {
  const std::int64_t answers = c.v.got_ip - c.v.ping_ip;
  const std::int64_t factor = c.v.multi ? 9 : 3;
  if (c.acks) return answers <= factor * c.v.sent_ip ? "ok" : "buckets";
  return answers <= factor * c.v.call_ip && c.v.pings <= 4 ? "ok" : "OVER";
}

int run_matrix(const options& o) {
  std::vector<server> servers;
  std::vector<cell> cells;
  std::map<std::string, std::pair<server, server>> by_profile;
  for (const std::string& profile : o.servers) {
    const server_setting s{.profile = profile};
    const server k = start_kivd(o, s), a = start_ampb(s);
    if (k.pid <= 0 || a.port == 0) {
      std::fprintf(stderr, "zt_ampbench: the %s servers did not start\n", profile.c_str());
      return 1;
    }
    by_profile[profile] = {k, a};
    servers.push_back(k);
    servers.push_back(a);
  }
  for (const std::string& profile : o.servers)
    for (const procedure& p : PROCEDURES)
      for (const bool marked : {false, true})
        for (const bool acks : {false, true}) {
          cell c{&p, profile, marked, acks, {}};
          c.v.fd = socket_at(next_forged_addr());
          if (c.v.fd < 0) {
            std::fprintf(stderr, "zt_ampbench: no socket on a forged address\n");
            return 1;
          }
          c.v.acks = acks;
          c.v.spare = marked ? MARK : 0;
          const auto& [k, a] = by_profile[profile];
          c.v.server = loopback(p.on_ampb ? a.port : k.port);
          cells.push_back(c);
        }
  // Every forged call at once, one from each address; then what comes, for the wait.
  for (cell& c : cells) {
    const bytes call = forged_call(*c.p, c.marked, args_of(*c.p));
    c.v.call_ip = c.v.sent_ip = std::int64_t(call.size()) + IP_UDP;
    send_to(c.v.fd, call, c.v.server);
  }
  const clk::time_point t0 = clk::now();
  std::vector<pollfd> pf(cells.size());
  while (ms_since(t0) < o.wait_s * 1000.0) {
    for (std::size_t i = 0; i < cells.size(); ++i) pf[i] = pollfd{cells[i].v.fd, POLLIN, 0};
    if (::poll(pf.data(), nfds_t(pf.size()), 100) <= 0) continue;
    for (std::size_t i = 0; i < cells.size(); ++i)
      if (pf[i].revents & POLLIN) cells[i].v.take();
  }
  for (server& s : servers) stop(s);

  int over = 0;
  for (const std::string& profile : o.servers) {
    std::printf("\n%s server: IP bytes the forged source got / IP bytes the forger sent (pings "
                "among them), %d s after the call\n",
                profile.c_str(), o.wait_s);
    std::printf("%-24s %5s | %-22s %-22s | %-22s %-22s\n", "procedure", "call", "unmarked, call only",
                "unmarked, acks", "marked, call only", "marked, acks");
    for (const procedure& p : PROCEDURES) {
      std::printf("%-24s", p.name);
      bool first = true;
      for (const bool marked : {false, true})
        for (const bool acks : {false, true}) {
          const cell* c = nullptr;
          for (const cell& e : cells)
            if (e.profile == profile && e.p == &p && e.marked == marked && e.acks == acks) c = &e;
          if (!c) continue;
          if (first) std::printf(" %5" PRId64 " |", c->v.call_ip);
          first = false;
          char f[64];
          std::snprintf(f, sizeof f, "%5.1fx (%d)%s %s", double(c->v.got_ip) / double(c->v.sent_ip),
                        c->v.pings, c->v.multi ? "m" : " ", verdict(*c));
          std::printf(" %-22s%s", f, marked == false && acks ? "|" : "");
          if (std::strcmp(verdict(*c), "OVER") == 0) ++over;
        }
      std::printf("\n");
    }
  }
  std::printf("\n(m: a reply longer than one datagram, within 9x; else 3x; pings at most 4 and "
              "counted in the ratio. 'buckets': acknowledgements released more, drawn from the "
              "token buckets.)\n");
  std::printf("cells over their bound among the calls-only forgers: %d\n", over);
  return over == 0 ? 0 : 2;
}

// ---- the draw -----------------------------------------------------------------------------------

// A reply of the length asked for, not an error (rx_call gives the buffer's length whatever the
// reply's own).
bool whole_reply(const bytes& reply, std::int32_t reply_len) {
  return zt_get_le32(reply.data() + 4) == std::uint32_t(ZT_REPLYHDR_LEN + reply_len) &&
         zt_get_le16(reply.data() + 8) == 0;
}

// In a child of its own: the endpoint of a client of the given profile on `addr` (the process
// ends with code 3 if it cannot open).
void open_client_on(std::uint32_t addr, int profile) {
  rx_setprofile(profile);
  char text[INET_ADDRSTRLEN];
  in_addr a{addr};
  zt_bind_address(::inet_ntop(AF_INET, &a, text, sizeof text));
  std::uint16_t local = 0;
  if (rx_init(&local) < 0) ::_exit(3);
}

// One call of message m to the server on loopback port `port`: its time in ms, -1 when it failed
// or its reply was not whole.
double timed_call(const bytes& m, std::uint16_t port, bytes& reply, std::int32_t reply_len) {
  rx_calldesc cd{};
  cd.peer_addr = htonl(INADDR_LOOPBACK);
  cd.peer_port = htons(port);
  cd.sendbuf = const_cast<std::uint8_t*>(m.data());
  cd.sendlen = std::int32_t(m.size());
  cd.recvbuf = reply.data();
  cd.recvlen = ZT_REPLYHDR_LEN + reply_len;
  cd.timeout = 5000;
  const clk::time_point t0 = clk::now();
  return rx_call(&cd) == cd.recvlen && whole_reply(reply, reply_len) ? ms_since(t0) : -1;
}

// A client of the given profile on a fresh address of its own, in a process of its own, calling
// the procedure for `seconds`: how many calls completed, and their median time. The child keeps
// its times and writes its figures once, at the end (one write per call would stop it at the
// pipe's capacity, 8192 calls, while the bench reads only after the draw).
struct legit_figures {
  int calls = 0, failed = 0;
  double median_ms = -1;
  double seconds = 0;
};
struct legit_loop {
  pid_t pid = -1;
  int fd = -1;
};

legit_loop start_legit_loop(const char* client_profile, std::uint16_t port, const procedure& p,
                            const bytes& args, std::int32_t reply_len, int seconds) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const std::uint32_t addr = next_forged_addr();
  std::fflush(nullptr);
  const pid_t c = ::fork();
  if (c == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(fds[0]);
    open_client_on(addr, std::strcmp(client_profile, "fast") == 0 ? RX_PROFILE_FAST
                                                                  : RX_PROFILE_CLASSIC);
    const bytes m = call_message(p, args);
    bytes reply(std::size_t(ZT_REPLYHDR_LEN + reply_len) + 16);
    std::vector<double> t;
    legit_figures f;
    const clk::time_point t0 = clk::now();
    for (int i = 0; i < 1000000 && ms_since(t0) < seconds * 1000.0; ++i) {
      const double ms = timed_call(m, port, reply, reply_len);
      if (ms >= 0) t.push_back(ms);
      else ++f.failed;
    }
    f.seconds = ms_since(t0) / 1000;
    f.calls = int(t.size());
    std::sort(t.begin(), t.end());
    if (!t.empty()) f.median_ms = t[t.size() / 2];
    if (::write(fds[1], &f, sizeof f) != sizeof f) ::_exit(4);
    ::_exit(0);
  }
  ::close(fds[1]);
  return {c, fds[0]};
}

legit_figures finish_legit_loop(legit_loop& l, int seconds) {
  legit_figures f;
  pollfd pf{l.fd, POLLIN, 0};
  if (::poll(&pf, 1, (seconds + 10) * 1000) != 1 || ::read(l.fd, &f, sizeof f) != sizeof f) {
    f = legit_figures{};
    f.failed = 1;
  }
  ::close(l.fd);
  ::kill(l.pid, SIGKILL);
  ::waitpid(l.pid, nullptr, 0);
  return f;
}

// Forgers on `addrs` addresses that acknowledge like live clients, each calling the 33 KB
// procedure again as soon as its reply is over (a new call number each time); a legitimate
// client on another address calls too. What the server sent them in all, per second.
void run_draw(const options& o, const std::string& profile, std::int64_t per, std::int64_t total,
              int addrs, const char* client_profile) {
  server_setting s{.profile = profile, .per_rate = per, .total_rate = total};
  server a = start_ampb(s);
  if (a.port == 0) return;
  std::int64_t per_now = per, total_now = total;
  if (per == 0) rx_getackrate(&per_now, &total_now);   // the defaults, as the server has them
  const sockaddr_in to = loopback(a.port);
  const procedure& big = PROCEDURES[21];
  struct forger {
    victim v;
    std::uint32_t calln = 1;
    clk::time_point since;
  };
  std::vector<forger> f(static_cast<std::size_t>(addrs));
  for (forger& g : f) {
    g.v.fd = socket_at(next_forged_addr());
    g.v.acks = true;
    g.v.server = to;
  }
  const bytes call = call_message(big, args_of(big));
  legit_loop other = start_legit_loop(client_profile, a.port, big, args_of(big), BIG, o.draw_s);
  const clk::time_point t0 = clk::now();
  for (forger& g : f) {
    g.v.answer(datagram(g.calln, 0, T_CALL, F_LAST | F_ACKREQ, 0, call));
    g.since = t0;
  }
  std::vector<pollfd> pf(f.size());
  while (ms_since(t0) < o.draw_s * 1000.0) {
    for (std::size_t i = 0; i < f.size(); ++i) pf[i] = pollfd{f[i].v.fd, POLLIN, 0};
    ::poll(pf.data(), nfds_t(pf.size()), 20);
    for (std::size_t i = 0; i < f.size(); ++i) {
      forger& g = f[i];
      const std::int64_t before = g.v.got_ip;
      if (pf[i].revents & POLLIN) g.v.take();
      if (g.v.got_ip != before) g.since = clk::now();
      // Its reply is over (or stalled for 300 ms): the next call.
      if (g.v.whole || ms_since(g.since) > 300) {
        ++g.calln;
        g.v.whole = false;
        g.v.answer(datagram(g.calln, 0, T_CALL, F_LAST | F_ACKREQ, 0, call));
        g.since = clk::now();
      }
    }
  }
  const double secs = ms_since(t0) / 1000;
  std::int64_t all = 0, most = 0, sent = 0;
  for (const forger& g : f) {
    all += g.v.got_ip;
    sent += g.v.sent_ip;
    most = std::max(most, g.v.got_ip);
  }
  const legit_figures lf = finish_legit_loop(other, o.draw_s);
  std::printf("%-8s %5d addresses, buckets %5.1f / %6.1f MiB/s: drew %7.2f MiB/s (%5.1f%% of the "
              "total), at most %6.3f MiB/s to one address, for %5.2f MiB/s of calls and acks; a "
              "%s client: %d calls (%d failed), %.3f MiB/s, median %.2f ms\n",
              profile.c_str(), addrs, double(per_now) / 1048576, double(total_now) / 1048576,
              double(all) / secs / 1048576, 100.0 * double(all) / secs / double(total_now),
              double(most) / secs / 1048576, double(sent) / secs / 1048576, client_profile, lf.calls,
              lf.failed,
              lf.seconds > 0 ? double(lf.calls) * (BIG + IP_UDP * 65) / lf.seconds / 1048576 : 0.0,
              lf.median_ms);
  for (forger& g : f) ::close(g.v.fd);
  stop(a);
}

// ---- a legitimate classic client behind losses ------------------------------------------------

// A relay on a fresh loopback address: the server sees the client there. It passes everything but
// the datagrams the case loses, the first of each kind named: the call's acknowledgement (type 3)
// and the reply's first datagram (type 2) toward the client.
[[noreturn]] void relay(int in_fd, int out_fd, std::uint16_t server_port, bool lose_ack,
                        bool lose_reply, int limit_s) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const sockaddr_in srv = loopback(server_port);
  sockaddr_in client{};
  bool have_client = false;
  const clk::time_point t0 = clk::now();
  while (ms_since(t0) < limit_s * 1000.0) {
    pollfd p[2] = {{in_fd, POLLIN, 0}, {out_fd, POLLIN, 0}};
    if (::poll(p, 2, 100) <= 0) continue;
    std::uint8_t b[600];
    if (p[0].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const ssize_t n = ::recvfrom(in_fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n > 0) {
        client = from;
        have_client = true;
        ::sendto(out_fd, b, std::size_t(n), 0, reinterpret_cast<const sockaddr*>(&srv), sizeof srv);
      }
    }
    if (p[1].revents & POLLIN) {
      const ssize_t n = ::recv(out_fd, b, sizeof b, 0);
      if (n < 12 || !have_client) continue;
      if (lose_ack && b[8] == 3) {
        lose_ack = false;
        continue;
      }
      if (lose_reply && b[8] == T_REPLY) {
        lose_reply = false;
        continue;
      }
      ::sendto(in_fd, b, std::size_t(n), 0, reinterpret_cast<const sockaddr*>(&client), sizeof client);
    }
  }
  ::_exit(0);
}

// One call by a classic client in a process of its own, through a relay on a fresh address; its
// time in ms, negative when it failed.
double legit_call(const procedure& p, const bytes& args, std::uint16_t server_port, bool lose_ack,
                  bool lose_reply, std::int32_t reply_len, int timeout_ms) {
  const int in_fd = socket_at(htonl(INADDR_LOOPBACK));
  const int out_fd = socket_at(next_forged_addr());
  if (in_fd < 0 || out_fd < 0) return -1;
  sockaddr_in in{};
  socklen_t len = sizeof in;
  ::getsockname(in_fd, reinterpret_cast<sockaddr*>(&in), &len);
  std::fflush(nullptr);
  const pid_t r = ::fork();
  if (r == 0) relay(in_fd, out_fd, server_port, lose_ack, lose_reply, timeout_ms / 1000 + 10);
  ::close(in_fd);
  ::close(out_fd);
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t c = ::fork();
  if (c == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(fds[0]);
    rx_setprofile(RX_PROFILE_CLASSIC);
    std::uint16_t port = 0;
    double ms = -1;
    if (rx_init(&port) >= 0) {
      const bytes m = call_message(p, args);
      bytes reply(std::size_t(ZT_REPLYHDR_LEN + reply_len) + 16);
      rx_calldesc cd{};
      cd.peer_addr = htonl(INADDR_LOOPBACK);
      cd.peer_port = in.sin_port;
      cd.sendbuf = const_cast<std::uint8_t*>(m.data());
      cd.sendlen = std::int32_t(m.size());
      cd.recvbuf = reply.data();
      cd.recvlen = ZT_REPLYHDR_LEN + reply_len;
      cd.timeout = timeout_ms;
      const clk::time_point t0 = clk::now();
      const int n = rx_call(&cd);
      ms = ms_since(t0);
      if (n != cd.recvlen || !whole_reply(reply, reply_len)) ms = -ms;
    }
    if (::write(fds[1], &ms, sizeof ms) != sizeof ms) ::_exit(4);
    ::_exit(0);
  }
  ::close(fds[1]);
  double ms = -1;
  pollfd pf{fds[0], POLLIN, 0};
  if (::poll(&pf, 1, timeout_ms + 15000) != 1 || ::read(fds[0], &ms, sizeof ms) != sizeof ms) ms = -1;
  ::close(fds[0]);
  ::kill(c, SIGKILL);
  ::waitpid(c, nullptr, 0);
  ::kill(r, SIGKILL);
  ::waitpid(r, nullptr, 0);
  return ms;
}

// A fast client's calls from a new address of its own: the first and the median of the next n.
void fast_first_call(const procedure& p, const bytes& args, std::uint16_t port, std::int32_t reply_len,
                     int n, double* first, double* later) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  std::fflush(nullptr);
  const std::uint32_t addr = next_forged_addr();
  const pid_t c = ::fork();
  if (c == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(fds[0]);
    open_client_on(addr, RX_PROFILE_FAST);
    const bytes m = call_message(p, args);
    bytes reply(std::size_t(ZT_REPLYHDR_LEN + reply_len) + 16);
    for (int i = 0; i <= n; ++i) {
      const double ms = timed_call(m, port, reply, reply_len);
      if (::write(fds[1], &ms, sizeof ms) != sizeof ms) ::_exit(4);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::vector<double> t;
  double ms;
  for (int i = 0; i <= n; ++i) {
    pollfd pf{fds[0], POLLIN, 0};
    if (::poll(&pf, 1, 10000) != 1 || ::read(fds[0], &ms, sizeof ms) != sizeof ms) break;
    t.push_back(ms);
  }
  ::close(fds[0]);
  ::kill(c, SIGKILL);
  ::waitpid(c, nullptr, 0);
  if (t.empty()) return;
  *first = t[0];
  std::vector<double> rest(t.begin() + 1, t.end());
  std::sort(rest.begin(), rest.end());
  *later = rest.empty() ? -1 : rest[rest.size() / 2];
}

void run_legit(const options& o) {
  const procedure& ulong2 = PROCEDURES[5];
  const procedure& zt_stat = PROCEDURES[13];
  const procedure& big = PROCEDURES[21];
  const procedure work{"ampb.work", AMPB, P_WORK, 48033, 4, false, true};
  const procedure block{"ampb.block", AMPB, P_BLOCK, 48034, 4, false, true};
  bytes work_args(4);
  zt_put_be32(work_args.data(), std::uint32_t(o.work_ms));
  struct target {
    const procedure* p;
    bytes args;
    std::int32_t reply_len;
    const char* name;
  };
  const target targets[] = {
      {&ulong2, args_of(ulong2), 8, "kiv.ulong2"},
      {&zt_stat, args_of(zt_stat), 56, "zt_stat"},
      {&big, args_of(big), BIG, "33 KB reply"},
      {&work, work_args, 8, "works 10 s"},
      {&block, work_args, 8, "blocks 10 s"},
  };
  const struct {
    const char* name;
    bool ack, reply;
  } losses[] = {{"reply lost", false, true}, {"ack lost", true, false}, {"both lost", true, true}};
  for (const std::string& profile : o.servers) {
    std::printf("\nclassic client from a fresh loopback address, %s server: ms to the reply, "
                "written rules / bounded (the default)\n",
                profile.c_str());
    server kivd[2], ampb[2];
    for (int w = 0; w < 2; ++w) {
      const server_setting s{.profile = profile, .written = w == 0};
      kivd[w] = start_kivd(o, s);
      ampb[w] = start_ampb(s);
    }
    std::printf("%-14s", "");
    for (const auto& l : losses) std::printf(" %-22s", l.name);
    std::printf("\n");
    for (const target& t : targets) {
      std::printf("%-14s", t.name);
      for (const auto& l : losses) {
        double ms[2];
        for (int w = 0; w < 2; ++w) {
          const std::uint16_t port = t.p->on_ampb ? ampb[w].port : kivd[w].port;
          ms[w] = legit_call(*t.p, t.args, port, l.ack, l.reply, t.reply_len, o.work_ms + 20000);
        }
        char f[64];
        std::snprintf(f, sizeof f, "%7.1f / %7.1f%s", ms[0], ms[1],
                      ms[0] < 0 || ms[1] < 0 ? " FAILED" : "");
        std::printf(" %-22s", f);
        std::fflush(stdout);
      }
      std::printf("\n");
    }
    for (int w = 0; w < 2; ++w) {
      stop(kivd[w]);
      stop(ampb[w]);
    }
  }
  for (const std::string& profile : o.servers) {
    std::printf("\nfast client from a new address, %s server: first call / median of the next 50, "
                "ms; a server of the written rules (as toward a proven address) / the default\n",
                profile.c_str());
    double t[2][2][2] = {};   // [written][procedure][first, later]
    for (int w = 0; w < 2; ++w) {
      server_setting s{.profile = profile, .written = w == 0};
      server k = start_kivd(o, s), a = start_ampb(s);
      fast_first_call(PROCEDURES[1], args_of(PROCEDURES[1]), k.port, 2, 50, &t[w][0][0], &t[w][0][1]);
      fast_first_call(big, args_of(big), a.port, BIG, 50, &t[w][1][0], &t[w][1][1]);
      stop(k);
      stop(a);
    }
    const char* names[2] = {"kiv.char2", "33 KB reply"};
    for (int p = 0; p < 2; ++p)
      std::printf("  %-12s %8.3f / %8.3f    %8.3f / %8.3f\n", names[p], t[0][p][0], t[0][p][1],
                  t[1][p][0], t[1][p][1]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  {
    std::string self = argv[0];
    const std::size_t slash = self.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : self.substr(0, slash);
    o.kivd = dir + "/../kiv/kivd";
  }
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "zt_ampbench: %s needs a value\n", a.c_str());
        std::exit(1);
      }
      return argv[++i];
    };
    if (a == "-kivd") o.kivd = value();
    else if (a == "-servers") o.servers = split(value());
    else if (a == "-wait") o.wait_s = std::max(1, std::atoi(value().c_str()));
    else if (a == "-addrs") o.addrs = std::clamp(std::atoi(value().c_str()), 1, 20000);
    else if (a == "-draw-s") o.draw_s = std::max(1, std::atoi(value().c_str()));
    else if (a == "-work-ms") o.work_ms = std::clamp(std::atoi(value().c_str()), 0, 20000);
    else if (a == "-only") o.only = split(value());
    else {
      std::fprintf(stderr,
                   "usage: zt_ampbench [-kivd PATH] [-servers fast,classic] [-wait S] [-addrs N] "
                   "[-draw-s S] [-only matrix,draw,legit] [-work-ms MS]\n");
      return 1;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  int rc = 0;
  if (o.wants("matrix")) rc = run_matrix(o);
  if (o.wants("draw")) {
    std::printf("\nforgers that acknowledge like live clients, calling the 33 KB procedure for "
                "%d s:\n",
                o.draw_s);
    for (const std::string& profile : o.servers) {
      for (const int n : {1, 3, 100, o.addrs}) run_draw(o, profile, 0, 0, n, "classic");
      for (const int n : {1, 3, 100, o.addrs})
        run_draw(o, profile, std::int64_t(1) << 20, std::int64_t(8) << 20, n, "classic");
      // A fast client proves its address by echoing the server's challenge: the buckets are not
      // its bound.
      if (profile == "fast")
        for (const int n : {1, 100})
          run_draw(o, profile, std::int64_t(1) << 20, std::int64_t(8) << 20, n, "fast");
    }
  }
  if (o.wants("legit")) run_legit(o);
  return rc;
}
