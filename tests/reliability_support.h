// reliability_support: the soak service "soak" served by a forked process, the fault relay as a
// child program, and the client side of the soak service.
//
// The soak service echoes and makes data of checked sizes and counts one-way traffic, so that a
// client can tell a whole and exact result from a wrong or partial one. Its server can also move
// its RX clock forward (a seam of the tests) so that the 200-second sweep of idle associations
// runs within a bounded test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "rx/rx_internal.h"
#include "runtime/zt_internal.h"
#include "tests/kiv_support.h"

namespace soak {

using bytes = std::vector<std::uint8_t>;

// ZT_RX_PROFILE for the processes and endpoints opened while it lives.
class ProfileEnv {
 public:
  explicit ProfileEnv(const char* profile) { ::setenv("ZT_RX_PROFILE", profile, 1); }
  ~ProfileEnv() { ::unsetenv("ZT_RX_PROFILE"); }
  ProfileEnv(const ProfileEnv&) = delete;
  ProfileEnv& operator=(const ProfileEnv&) = delete;
};

inline constexpr std::int32_t S_ID = 4801;
enum : std::uint16_t {
  P_ECHO = 0,     // the argument data back
  P_MAKE = 1,     // be32 n, be32 seed: n bytes of pattern(seed)
  P_CHECK = 2,    // be32 seed, data: be32 data length, be32 1 when the data is pattern(seed)
  P_NOTE = 3,     // one-way: counted by call type
  P_TALLY = 4,    // be32 each: notes of type 3, 4, 5, rx_ass_cnt, retransmissions requested and
                  // received by the server's RX, calls served, segments dropped by call number
  P_SKEW = 5,     // be32 s: the server's RX clock runs s seconds ahead from now on; rx_ass_cnt
  P_COLLECT = 6,  // the protocol table's clean-up (garbage collection); rx_ass_cnt after it
  NPROCS = 7
};
inline constexpr std::int32_t RANDOM[NPROCS] = {48011, 48012, 48013, 48014, 48015, 48016, 48017};
inline constexpr std::uint16_t PERMISSION[NPROCS] = {1, 1, 1, 1, 1, 1, 1};
enum { TALLY_MSG3, TALLY_NOTE4, TALLY_NOTE5, TALLY_ASSOCS, TALLY_RETRANS_REQ, TALLY_RETRANS_RECV,
       TALLY_SERVED, TALLY_DROP_CALLN, TALLY_N };

// Byte i of the data of seed s: differs between neighbouring bytes, segments and seeds.
inline std::uint8_t pattern_byte(std::size_t i, std::uint32_t s) {
  return std::uint8_t(i * 131 + (i >> 9) * 7 + s * 29 + (s >> 8));
}
inline bytes pattern(std::size_t n, std::uint32_t s) {
  bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = pattern_byte(i, s);
  return b;
}
inline bytes be32(std::uint32_t v) {
  bytes b(4);
  zt_put_be32(b.data(), v);
  return b;
}

// ---- server side -----------------------------------------------------------------------------

inline std::uint32_t g_notes[6];            // one-way calls received, by call type
inline std::uint32_t g_served;
inline std::int64_t g_skew_s;               // added to the RX clock
inline decltype(&::clock_gettime) g_real_clock = ::clock_gettime;

inline int skewed_clock(clockid_t id, timespec* ts) noexcept {
  const int r = g_real_clock(id, ts);
  ts->tv_sec += time_t(g_skew_s);
  return r;
}

inline std::uint8_t* reply_of(std::int32_t n, std::uint8_t** reply, std::int32_t* len) {
  *len = ZT_REPLYHDR_LEN + n;
  *reply = static_cast<std::uint8_t*>(zt_allocate(*len));
  return *reply ? *reply + ZT_REPLYHDR_LEN : nullptr;
}
inline int short_args(const char* who) {
  zt_seterr(ZT_ET_APPL, 22, who, "soak", 1);
  return -1;
}

inline int p_echo(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  const std::int32_t n = *len;
  std::uint8_t* out = reply_of(n, reply, len);
  if (out && n > 0) std::memcpy(out, data, std::size_t(n));
  return 0;
}
inline int p_make(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  if (*len < 8) return short_args("make: short arguments");
  const std::uint32_t n = zt_get_be32(data), s = zt_get_be32(data + 4);
  if (n > 4u << 20) return short_args("make: too long");
  std::uint8_t* out = reply_of(std::int32_t(n), reply, len);
  for (std::uint32_t i = 0; out && i < n; ++i) out[i] = pattern_byte(i, s);
  return 0;
}
inline int p_check(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  if (*len < 4) return short_args("check: short arguments");
  const std::uint32_t s = zt_get_be32(data);
  const std::int32_t n = *len - 4;
  bool same = true;
  for (std::int32_t i = 0; same && i < n; ++i) same = data[4 + i] == pattern_byte(std::size_t(i), s);
  std::uint8_t* out = reply_of(8, reply, len);
  if (out) zt_put_be32(zt_put_be32(out, std::uint32_t(n)), same ? 1 : 0);
  return 0;
}
inline int p_note(std::uint8_t*, std::uint8_t** reply, std::int32_t* len) {
  const std::uint16_t type = zt_lastcallh.type;
  if (type < 6) ++g_notes[type];
  reply_of(0, reply, len);
  return 0;
}
inline int p_tally(std::uint8_t*, std::uint8_t** reply, std::int32_t* len) {
  const std::uint32_t v[TALLY_N] = {g_notes[3], g_notes[4], g_notes[5], std::uint32_t(rx_ass_cnt),
                                    rx_stats.retrans_requested, rx_stats.retrans_received,
                                    g_served, rx_stats.drop_calln};
  std::uint8_t* out = reply_of(4 * TALLY_N, reply, len);
  for (int i = 0; out && i < TALLY_N; ++i) out = zt_put_be32(out, v[i]);
  return 0;
}
inline int p_skew(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  if (*len < 4) return short_args("skew: short arguments");
  g_skew_s += zt_get_be32(data);
  rx_sys.clock_gettime = skewed_clock;
  std::uint8_t* out = reply_of(4, reply, len);
  if (out) zt_put_be32(out, std::uint32_t(rx_ass_cnt));
  return 0;
}
inline int p_collect(std::uint8_t*, std::uint8_t** reply, std::int32_t* len) {
  p_rx->p_cleanup();
  std::uint8_t* out = reply_of(4, reply, len);
  if (out) zt_put_be32(out, std::uint32_t(rx_ass_cnt));
  return 0;
}
inline const zt_procedure PROCEDURES[NPROCS] = {p_echo, p_make, p_check, p_note,
                                                p_tally, p_skew, p_collect};

struct server {
  pid_t pid = -1;
  int port = -1;
};

// Counts and releases a message (type 3) the dispatcher left for the application.
inline void take_message() {
  if (!zt_last_msg) return;
  ++g_notes[ZT_RPC_MESSAGE];
  zt_deallocate(zt_last_msg);
  zt_last_msg = nullptr;
}

// Serves from a loop of its own: poll on the runtime's descriptors, then a step.
[[noreturn]] inline void serve_from_loop(std::time_t end) {
  zt_after_getcall = [](int status) {
    if (status > 0) ++g_served;
    take_message();
  };
  while (std::time(nullptr) < end) {
    pollfd p[8];
    int fds[8];
    const int n = zt_loop_fds(fds, 8);
    for (int i = 0; i < n && i < 8; ++i) p[i] = pollfd{fds[i], POLLIN, 0};
    const std::int32_t t = zt_loop_timeout();
    ::poll(p, nfds_t(n < 8 ? n : 8), t < 0 || t > 200 ? 200 : t);
    zt_loop_step(0);
  }
  ::_exit(0);
}

// Serves the soak service until the test ends it, at most limit_s seconds, with RX's retry limit
// and base time-out set as given: with zt_getcall, or from a loop of its own (zt_loop_step).
// Messages (type 3) are counted and released.
[[noreturn]] inline void serve(int port_fd, int retry_limit, int base_tmo, int limit_s,
                               bool loop = false) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (loop && zt_loop_open() < 0) ::_exit(5);
  std::int32_t sid = -1;
  if (export_service("soak", nullptr, 0, 0, 1, 0, 0, 0, nullptr, 800, p_rx, p_null, p_null, 60, 30,
                     493, 0, 0, 0, 20, PROCEDURES, NPROCS, PERMISSION, RANDOM, S_ID, &sid) < 0)
    ::_exit(3);
  rx_settmo(retry_limit, base_tmo);
  const std::uint16_t port = zt_getrxport();
  if (::write(port_fd, &port, sizeof port) != sizeof port) ::_exit(4);
  ::close(port_fd);
  const std::time_t end = std::time(nullptr) + limit_s;
  if (loop) serve_from_loop(end);
  while (std::time(nullptr) < end) {
    if (zt_getcall(p_rx, 200) > 0) ++g_served;
    take_message();   // a message: the application's to count and release
  }
  ::_exit(0);
}

inline server start_server(int retry_limit = 3, int base_tmo = 400, int limit_s = 900,
                           bool loop = false) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    serve(fds[1], retry_limit, base_tmo, limit_s, loop);
  }
  ::close(fds[1]);
  std::uint16_t port = 0;
  pollfd p{fds[0], POLLIN, 0};
  const bool got = ::poll(&p, 1, 10000) == 1 && ::read(fds[0], &port, sizeof port) == sizeof port;
  ::close(fds[0]);
  if (!got) {
    kivtest::stop_child(pid);
    return {};
  }
  return {pid, port};
}

// ---- the relay -------------------------------------------------------------------------------

struct relay {
  pid_t pid = -1;
  int port = -1;
  std::string log;   // its log file
};

// Starts the relay towards the server port with the given extra arguments; its log goes to
// `log` (a file name). Bounded: the relay ends by itself after limit_s seconds.
inline relay start_relay(int server_port, std::uint64_t seed, const std::vector<std::string>& args,
                         const std::string& log, int limit_s = 600) {
  std::vector<std::string> argv{RELAY_PATH, "-server", std::to_string(server_port), "-seed",
                                std::to_string(seed), "-time", std::to_string(limit_s), "-log",
                                log};
  argv.insert(argv.end(), args.begin(), args.end());
  int out = -1;
  const pid_t pid = kivtest::spawn(argv, &out);
  if (pid < 0) return {};
  char line[64] = {};
  std::size_t got = 0;
  const kivtest::clock::time_point t0 = kivtest::clock::now();
  while (got < sizeof line - 1 && !std::memchr(line, '\n', got) && kivtest::ms_since(t0) < 10000) {
    pollfd p{out, POLLIN, 0};
    if (::poll(&p, 1, 200) != 1) continue;
    const ssize_t n = ::read(out, line + got, sizeof line - 1 - got);
    if (n <= 0) break;
    got += std::size_t(n);
  }
  ::close(out);
  int port = -1;
  if (std::sscanf(line, "port %d", &port) != 1) {
    kivtest::stop_child(pid);
    return {};
  }
  return {pid, port, log};
}

// The relay's log, as text.
inline std::string read_file(const std::string& path) {
  std::string s;
  if (std::FILE* f = std::fopen(path.c_str(), "r")) {
    char b[4096];
    std::size_t n;
    while ((n = std::fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
    std::fclose(f);
  }
  return s;
}

// ---- client side -----------------------------------------------------------------------------

inline int import_soak(int port, std::int32_t calltmo_s = 5) {
  std::int32_t sid = -1;
  if (import_service("soak", "127.0.0.1", port, 0, 1, 0, 0, 0, nullptr, 800, p_rx, p_null, p_null,
                     0, calltmo_s, 493, 0, 0, 0, 20, S_ID, &sid) < 0)
    return -1;
  return sid;
}

// A call buffer as a stub makes it: room for the header, then the arguments.
inline std::uint8_t* call_buffer(const bytes& args) {
  auto* b = static_cast<std::uint8_t*>(zt_allocate(std::int32_t(ZT_CALLHDR_LEN + args.size())));
  if (b && !args.empty()) std::memcpy(b + ZT_CALLHDR_LEN, args.data(), args.size());
  return b;
}
inline std::int32_t count_of(const bytes& args) {
  return std::int32_t(ZT_CALLHDR_LEN + args.size());
}

// A synchronous call; nullopt when zt_call gives null (the error record tells why).
inline std::optional<bytes> call(int sid, std::uint16_t pr, const bytes& args) {
  std::uint8_t* r = zt_call(ZT_RPC_CALL, sid, pr, RANDOM[pr], call_buffer(args), count_of(args));
  if (!r) return std::nullopt;
  const service_descriptor* sd = zt_sgetptr(sid);
  bytes out(r, r + (sd ? sd->rxcall.recvlen : 0));
  zt_deallocate(r);
  return out;
}

inline std::int32_t send_call(int type, int sid, std::uint16_t pr, const bytes& args) {
  return zt_send_call(type, sid, pr, RANDOM[pr], call_buffer(args), count_of(args));
}

inline std::optional<bytes> get_reply(int sid) {
  std::uint8_t* r = zt_get_reply(0, sid);
  if (!r) return std::nullopt;
  const service_descriptor* sd = zt_sgetptr(sid);
  bytes out(r, r + (sd ? sd->rxcall.recvlen : 0));
  zt_deallocate(r);
  return out;
}

// The server's counters, read through the service (nullopt when the call failed).
inline std::optional<std::vector<std::uint32_t>> tally(int sid) {
  const std::optional<bytes> r = call(sid, P_TALLY, {});
  if (!r || r->size() != 4 * TALLY_N) return std::nullopt;
  std::vector<std::uint32_t> v(TALLY_N);
  for (int i = 0; i < TALLY_N; ++i) v[std::size_t(i)] = zt_get_be32(r->data() + 4 * i);
  return v;
}

}  // namespace soak
