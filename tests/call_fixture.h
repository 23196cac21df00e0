// call_fixture: a test service served by a forked server process, a client side for it, a raw RX
// peer on loopback that speaks to servers and clients byte by byte, and a raw RX server that
// answers calls with replies crafted by the test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "include/zt_runtime.h"
#include "rx/rx_internal.h"
#include "tests/fork_server.h"

namespace calltest {

using bytes = std::vector<std::uint8_t>;

// ---- The test service "calltest", service number 4711 --------------------------------------
inline constexpr std::int32_t S_ID = 4711;
enum : std::uint16_t {
  P_ECHO,      // gives back the call data
  P_LARGE,     // 32-bit count: gives that many bytes of pattern()
  P_FAIL10,    // fails in the runtime's domain with a text
  P_FAIL50,    // fails in the application domain with a text
  P_ERRNO,     // succeeds, leaving errno 33 behind
  P_RELAY,     // calls P_FAIL50 of a second server and passes its remote error on
  P_INFO,      // what the server knows of the current call and the last message, see INFO_*
  P_STATS,     // the server's zt_statistics in external form
  P_WRITE,     // echo, with the permission entry 2 (write) instead of 1 (execute)
  P_SETEXIT,   // 32-bit value into zt_exit_srv
  P_SLEEP,     // 32-bit milliseconds asleep, then 4 bytes
  NPROCS
};
inline constexpr std::int32_t RANDOM[NPROCS] = {101, 102, 103, 104, 105, 106,
                                                107, 108, 109, 110, 111};
inline constexpr int FAIL10_CODE = ZTE_EXECTYPE, FAIL50_CODE = 42, ERRNO_VALUE = 33;
inline constexpr const char* FAIL10_TEXT = "ten went wrong";
inline constexpr const char* FAIL50_TEXT = "fifty went wrong";

// P_INFO's reply data: uid, gid (be16), byte order, float type, zt_last_proc (be32), the type
// of the current header (be16), the caller's address and port as RX keeps them (network order),
// the number of runs of each procedure (be32 each), the type of slot 1 and whether it holds a
// descriptor (one byte each), then the first INFO_MSG bytes of zt_last_msg (zeros when none;
// the application knows no message length, so the tests send messages of INFO_MSG bytes).
inline constexpr int INFO_UID = 0, INFO_GID = 2, INFO_ORDER = 4, INFO_FLOAT = 5, INFO_PROC = 6,
                     INFO_TYPE = 10, INFO_ADDR = 12, INFO_PORT = 16, INFO_RUNS = 18,
                     INFO_SLOT1 = INFO_RUNS + 4 * NPROCS, INFO_SLOT1_SD = INFO_SLOT1 + 1,
                     INFO_MSG_AT = INFO_SLOT1 + 2, INFO_MSG = 32, INFO_LEN = INFO_MSG_AT + INFO_MSG;

inline std::uint8_t pattern(std::size_t i) { return std::uint8_t(i * 7 + 3); }

// ---- Server side -----------------------------------------------------------------------------
inline std::uint32_t g_runs[NPROCS];
inline int g_relay_sid = -1;

inline std::uint8_t* reply_buffer(std::int32_t data_len, std::int32_t* len) {
  *len = ZT_REPLYHDR_LEN + data_len;
  return static_cast<std::uint8_t*>(zt_allocate(*len));
}

inline int echo_into(const std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  const std::int32_t n = *len;
  if (!(*reply = reply_buffer(n, len))) return -1;
  if (n > 0) std::memcpy(*reply + ZT_REPLYHDR_LEN, data, std::size_t(n));
  return 0;
}
inline int p_echo(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  ++g_runs[P_ECHO];
  return echo_into(data, reply, len);
}
inline int p_large(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  ++g_runs[P_LARGE];
  const std::int32_t n = std::int32_t(zt_get_be32(data));
  if (!(*reply = reply_buffer(n, len))) return -1;
  for (std::int32_t i = 0; i < n; ++i) (*reply)[ZT_REPLYHDR_LEN + i] = pattern(std::size_t(i));
  return 0;
}
inline int p_fail10(std::uint8_t*, std::uint8_t**, std::int32_t*) {
  ++g_runs[P_FAIL10];
  errtype = ZT_ET_RUNTIME;
  errno = FAIL10_CODE;
  errstring = FAIL10_TEXT;
  return -1;
}
inline int p_fail50(std::uint8_t*, std::uint8_t**, std::int32_t*) {
  ++g_runs[P_FAIL50];
  errtype = ZT_ET_APPL;
  errno = FAIL50_CODE;
  errstring = FAIL50_TEXT;
  return -1;
}
inline int p_errno(std::uint8_t*, std::uint8_t** reply, std::int32_t* len) {
  ++g_runs[P_ERRNO];
  if (!(*reply = reply_buffer(1, len))) return -1;
  (*reply)[ZT_REPLYHDR_LEN] = 0x5a;
  errno = ERRNO_VALUE;
  return 0;
}
inline int p_relay(std::uint8_t*, std::uint8_t** reply, std::int32_t* len) {
  ++g_runs[P_RELAY];
  auto* call = static_cast<std::uint8_t*>(zt_allocate(ZT_CALLHDR_LEN));
  std::uint8_t* got = zt_call(ZT_RPC_CALL, g_relay_sid, P_FAIL50, RANDOM[P_FAIL50], call,
                              ZT_CALLHDR_LEN);
  if (!got) return -1;  // the second server's error stands in the record
  zt_deallocate(got);
  *reply = reply_buffer(0, len);
  return 0;
}
inline int p_info(std::uint8_t*, std::uint8_t** reply, std::int32_t* len) {
  ++g_runs[P_INFO];
  std::uint8_t* r = reply_buffer(INFO_LEN, len);
  if (!(*reply = r)) return -1;
  std::uint8_t* d = r + ZT_REPLYHDR_LEN;
  std::memset(d, 0, INFO_LEN);
  std::uint16_t uid = 0, gid = 0;
  zt_getuidgid(&uid, &gid);
  zt_put_be16(d + INFO_UID, uid);
  zt_put_be16(d + INFO_GID, gid);
  zt_getcallorder(d + INFO_ORDER, d + INFO_FLOAT);
  zt_put_be32(d + INFO_PROC, std::uint32_t(zt_last_proc));
  zt_put_be16(d + INFO_TYPE, zt_lastcallh.type);
  std::uint32_t addr = 0;
  std::uint16_t port = 0;
  zt_getcalladdr(&addr, &port);
  std::memcpy(d + INFO_ADDR, &addr, 4);
  std::memcpy(d + INFO_PORT, &port, 2);
  for (int i = 0; i < NPROCS; ++i) zt_put_be32(d + INFO_RUNS + 4 * i, g_runs[i]);
  d[INFO_SLOT1] = std::uint8_t(zt_sgettype(1));
  d[INFO_SLOT1_SD] = zt_sgetptr(1) != nullptr;
  if (zt_last_msg) std::memcpy(d + INFO_MSG_AT, zt_last_msg, INFO_MSG);
  return 0;
}
inline int p_stats(std::uint8_t*, std::uint8_t** reply, std::int32_t* len) {
  ++g_runs[P_STATS];
  if (!(*reply = reply_buffer(52, len))) return -1;
  externalize__type2_ztr(&zt_statistics, *reply + ZT_REPLYHDR_LEN);
  return 0;
}
inline int p_write(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  ++g_runs[P_WRITE];
  return echo_into(data, reply, len);
}
inline int p_setexit(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  ++g_runs[P_SETEXIT];
  zt_exit_srv = std::int32_t(zt_get_be32(data));
  *reply = reply_buffer(0, len);
  return 0;
}
inline int p_sleep(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  ++g_runs[P_SLEEP];
  usleep(useconds_t(zt_get_be32(data)) * 1000u);
  if (!(*reply = reply_buffer(4, len))) return -1;
  zt_put_be32(*reply + ZT_REPLYHDR_LEN, 0xC0FFEEu);
  return 0;
}

inline const zt_procedure PROCEDURES[NPROCS] = {p_echo, p_large, p_fail10, p_fail50, p_errno,
                                                p_relay, p_info, p_stats, p_write, p_setexit,
                                                p_sleep};
inline const std::uint16_t PERMISSION[NPROCS] = {1, 1, 1, 1, 1, 1, 1, 1, 2, 1, 1};

struct ServerOptions {
  std::int32_t loop_timeout = 200;         // ms per pass of zt_serverloop
  const zt_protocol* proto = p_rx;
  std::int32_t exitword = 0;
  int spawned = 0;                         // zt_ex_spawned
  std::int32_t calltmo_s = 30;
  std::uint16_t relay_port = 0;            // a second server for P_RELAY
  bool slot1_standin = false;              // answer unknown services while slot 1 is reserved
  int print_errors = 0;
  const char* trace = nullptr;             // zt_trace options of the server
  const char* stderr_path = nullptr;       // where the server's stderr goes
  std::int32_t idle_ms = 0;                // RX's idle age (rx_setbounds); 0: as it is
};

struct Server {
  pid_t pid = -1;
  std::uint16_t port = 0;
  std::chrono::steady_clock::time_point serving;   // when its port was known
};
inline Server told_server(const ForkedServer& f) {
  Server s{.pid = f.pid, .port = f.port};
  if (f.told) s.serving = std::chrono::steady_clock::now();
  return s;
}

// Slot 1 belongs to the control service; until that is there, a descriptor of its shape lets
// the dispatcher answer calls for unknown service numbers.
inline void put_slot1_standin(int sid) {
  if (zt_sgettype(1) != ZT_SLOT_RESERVED) return;
  auto* d = static_cast<service_descriptor*>(zt_allocate(sizeof(service_descriptor)));
  *d = *zt_sgetptr(sid);
  d->next = nullptr;
  d->name = "ztr";
  d->s_id = 650;
  d->mode = 511;
  d->rxcall = rx_calldesc{};
  zt_service[1] = zt_slot{.type = ZT_SLOT_EXPORTED, .sd = d};
}

[[noreturn]] inline void serve(const ServerOptions& o, int port_fd) {
  alarm(60);  // never outlives a stuck test
  // A server of its own: nothing of the test process's services, endpoint or counts.
  zt_freeall();
  if (rx.initialised) rx_closeup();
  zt_statistics = type2{};
  if (o.stderr_path && !std::freopen(o.stderr_path, "w", stderr)) _exit(94);
  if (o.stderr_path) std::setvbuf(stderr, nullptr, _IONBF, 0);
  if (o.trace) zt_trace(o.trace);
  int sid = -1;
  if (export_service("calltest", nullptr, 0, 0, 1, 0, 0, 0, nullptr, 800, p_rx, p_null, p_null,
                     60, o.calltmo_s, 493, 0, 0, 0, 20, PROCEDURES, NPROCS, PERMISSION, RANDOM,
                     S_ID, &sid) < 0)
    _exit(90);
  if (o.relay_port &&
      import_service("calltest", "127.0.0.1", o.relay_port, 0, 1, 0, 0, 0, nullptr, 800, p_rx,
                     p_null, p_null, 0, 5, 493, 0, 0, 0, 20, S_ID, &g_relay_sid) < 0)
    _exit(91);
  if (o.slot1_standin) put_slot1_standin(sid);
  if (o.idle_ms) {
    rx_bounds b;
    rx_getbounds(&b);
    b.idle_ms = o.idle_ms;
    if (rx_setbounds(&b) < 0) _exit(95);
  }
  const std::uint16_t port = zt_sgetptr(sid)->rxport;
  if (write(port_fd, &port, sizeof port) != sizeof port) _exit(92);
  close(port_fd);
  zt_ex_spawned = o.spawned;
  const int r = zt_serverloop(o.loop_timeout, o.proto, o.exitword, o.print_errors);
  _exit(100 + r);
}

// Starts a server process and waits (bounded) until it tells its port.
inline Server start_server(const ServerOptions& o = {}) {
  return told_server(fork_server([&o](int port_fd) { serve(o, port_fd); }));
}

// Waits up to ms for the process to end: its wait status, or -1 when it still runs.
inline int wait_exit(pid_t pid, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 || std::chrono::steady_clock::now() >= end) return -1;
    usleep(5000);
  }
}

inline void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// ---- Client side -----------------------------------------------------------------------------
inline int import_calltest(std::uint16_t port, std::int32_t calltmo_s = 5) {
  int sid = -1;
  return import_service("calltest", "127.0.0.1", port, 0, 1, 0, 0, 0, nullptr, 800, p_rx, p_null,
                        p_null, 0, calltmo_s, 493, 0, 0, 0, 20, S_ID, &sid);
}

// A call buffer as a stub makes it: room for the header, then the arguments.
inline std::uint8_t* call_buffer(const bytes& args) {
  auto* b = static_cast<std::uint8_t*>(zt_allocate(std::int32_t(ZT_CALLHDR_LEN + args.size())));
  if (!args.empty()) std::memcpy(b + ZT_CALLHDR_LEN, args.data(), args.size());
  return b;
}
inline std::int32_t call_count(const bytes& args) {
  return std::int32_t(ZT_CALLHDR_LEN + args.size());
}

inline bytes be32(std::uint32_t v) {
  bytes b(4);
  zt_put_be32(b.data(), v);
  return b;
}

// A synchronous call; nullopt when zt_call gives null. The result's length is rxcall.recvlen.
inline std::optional<bytes> call(int sid, std::uint16_t pr, const bytes& args = {},
                                 std::int32_t random = -1) {
  std::uint8_t* r = zt_call(ZT_RPC_CALL, sid, pr, random == -1 ? RANDOM[pr] : random,
                            call_buffer(args), call_count(args));
  if (!r) return std::nullopt;
  const std::int32_t n = zt_sgetptr(sid)->rxcall.recvlen;
  bytes out(r, r + n);
  zt_deallocate(r);
  return out;
}

// ---- Raw RX on loopback ----------------------------------------------------------------------
inline constexpr std::uint8_t T_CALL = 1, T_REPLY = 2, T_CALLACK = 3, T_REPLYACK = 4;
inline constexpr std::uint8_t F_ANSWER = 0x01, F_ACKREQ = 0x02, F_LAST = 0x08;

struct Packet {
  std::uint32_t calln;
  std::uint16_t seq;
  std::uint8_t ptype, window, pflags;
  bytes data;
  sockaddr_in from;
};

// A UDP socket on 127.0.0.1 that builds and reads RX datagrams itself.
class RawRx {
 public:
  RawRx() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
    timeval tv{.tv_sec = 0, .tv_usec = 200000};  // silence fails a receive, never hangs it
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawRx() { close(fd_); }
  RawRx(const RawRx&) = delete;
  RawRx& operator=(const RawRx&) = delete;
  std::uint16_t port() const { return port_; }
  std::uint8_t spare = 0;   // the spare byte of every packet sent (0xFA: a fast peer's mark)

  void send_to(const sockaddr_in& to, std::uint32_t calln, std::uint16_t seq, std::uint8_t ptype,
               std::uint8_t pflags, const std::uint8_t* data = nullptr, std::size_t n = 0) {
    std::uint8_t d[12 + 512];
    zt_put_be32(d, calln);
    zt_put_be16(d + 4, seq);
    zt_put_be16(d + 6, 1234);
    d[8] = ptype;
    d[9] = 3;
    d[10] = pflags;
    d[11] = spare;
    if (n) std::memcpy(d + 12, data, n);
    sendto(fd_, d, 12 + n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }

  // The next datagram within ms; nullopt when none came.
  std::optional<Packet> recv(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
      std::uint8_t d[12 + 512];
      sockaddr_in from{};
      socklen_t l = sizeof from;
      const ssize_t r = recvfrom(fd_, d, sizeof d, 0, reinterpret_cast<sockaddr*>(&from), &l);
      if (r >= 12)
        return Packet{.calln = zt_get_be32(d), .seq = zt_get_be16(d + 4), .ptype = d[8],
                      .window = d[9], .pflags = d[10], .data = bytes(d + 12, d + r),
                      .from = from};
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  }

  // One call to a server as an RX client: the message in segments (bursts of three, the last of
  // each asking for an acknowledgement), then the reply's segments collected and acknowledged.
  // nullopt when no whole reply came within ms.
  std::optional<bytes> call(std::uint16_t port, const bytes& msg, int ms = 3000) {
    const sockaddr_in to = loopback(port);
    const std::uint32_t calln = next_calln_++;
    const std::size_t segs = (msg.size() + 511) / 512;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (std::size_t s = 0; s < segs; ++s) {
      const bool last = s + 1 == segs;
      const std::uint8_t flags = last ? F_LAST | F_ACKREQ : (s % 3 == 2 ? F_ACKREQ : 0);
      const std::size_t len = last ? msg.size() - s * 512 : 512;
      send_to(to, calln, std::uint16_t(s), T_CALL, flags, msg.data() + s * 512, len);
      if (flags & F_ACKREQ && !last) {  // wait for the window to open again
        while (std::chrono::steady_clock::now() < end) {
          const std::optional<Packet> p = recv(50);
          if (p && p->ptype == T_CALLACK && p->seq == s) break;
        }
      }
    }
    bytes reply;
    std::uint32_t expect = 0;
    while (std::chrono::steady_clock::now() < end) {
      const std::optional<Packet> p = recv(50);
      if (!p || p->ptype != T_REPLY || p->calln != calln) continue;
      if (p->seq == expect) {
        reply.insert(reply.end(), p->data.begin(), p->data.end());
        ++expect;
      }
      if (p->pflags & (F_ACKREQ | F_LAST))
        send_to(to, calln, std::uint16_t(expect - 1), T_REPLYACK, F_ANSWER);
      if (p->pflags & F_LAST && p->seq + 1u == expect) return reply;
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::uint32_t next_calln_ = 1;
};

// A call message with a header of either byte order (2: least significant byte first, as this
// system writes it; any other code: most significant first).
struct CallHeader {
  std::uint8_t byteorder = 2, floattype = 1, version = 2, revision = 14;
  std::int64_t len = -1;  // -1: 28 + the data
  std::int32_t random = 0;
  std::uint16_t s_id = S_ID, pr = P_ECHO, uid = std::uint16_t(getuid()),
                gid = std::uint16_t(getgid()), type = ZT_RPC_CALL;
};
inline bytes call_message(const CallHeader& c, const bytes& data = {}) {
  bytes m(ZT_CALLHDR_LEN, 0);
  m[0] = c.byteorder;
  m[1] = c.floattype;
  m[2] = c.version;
  m[3] = c.revision;
  const std::uint32_t len = c.len < 0 ? std::uint32_t(ZT_CALLHDR_LEN + data.size())
                                      : std::uint32_t(c.len);
  const bool le = c.byteorder == 2;
  std::uint8_t* p = m.data() + 4;
  p = le ? zt_put_le32(p, len) : zt_put_be32(p, len);
  p = le ? zt_put_le32(p, std::uint32_t(c.random)) : zt_put_be32(p, std::uint32_t(c.random));
  for (std::uint16_t v : {c.s_id, c.pr, c.uid, c.gid, c.type, std::uint16_t(0)})
    p = le ? zt_put_le16(p, v) : zt_put_be16(p, v);
  m.insert(m.end(), data.begin(), data.end());
  return m;
}

// A reply as the dispatcher writes it, read back.
struct Reply {
  std::uint32_t len;
  std::uint16_t err_t, err, type;
  bytes data;
};
inline Reply parse_reply(const bytes& r) {
  if (r.size() < ZT_REPLYHDR_LEN) return Reply{};
  return Reply{.len = zt_get_le32(r.data() + 4), .err_t = zt_get_le16(r.data() + 8),
               .err = zt_get_le16(r.data() + 10), .type = zt_get_le16(r.data() + 12),
               .data = bytes(r.begin() + ZT_REPLYHDR_LEN, r.end())};
}

// A raw RX server in a process of its own: answers each call with the next of the given
// replies (each at most 512 bytes), then keeps quiet.
inline Server start_raw_server(const std::vector<bytes>& replies) {
  return told_server(fork_server([&replies](int port_fd) {
    alarm(60);
    RawRx rx;
    const std::uint16_t port = rx.port();
    if (write(port_fd, &port, sizeof port) != sizeof port) _exit(92);
    close(port_fd);
    for (const bytes& reply : replies) {
      for (;;) {  // the call's last segment, acknowledged
        const std::optional<Packet> p = rx.recv(10000);
        if (!p) _exit(93);
        if (p->ptype != T_CALL) continue;
        rx.send_to(p->from, p->calln, p->seq, T_CALLACK, F_ANSWER);
        if (!(p->pflags & F_LAST)) continue;
        rx.send_to(p->from, p->calln, 0, T_REPLY, F_LAST | F_ACKREQ, reply.data(), reply.size());
        for (int i = 0; i < 20; ++i) {  // until the client acknowledges it
          const std::optional<Packet> a = rx.recv(100);
          if (a && a->ptype == T_REPLYACK) break;
        }
        break;
      }
    }
    for (;;) pause();
  }));
}

// A reply message in either byte order, with a length field that may claim more than is there.
inline bytes reply_message(std::uint16_t err_t, std::uint16_t err, const bytes& data,
                           std::int64_t len = -1, std::uint8_t byteorder = 2) {
  bytes m(ZT_REPLYHDR_LEN + data.size(), 0);  // sized once: g++ 12 misreads a later insert
  if (!data.empty()) std::memcpy(m.data() + ZT_REPLYHDR_LEN, data.data(), data.size());
  m[0] = byteorder;
  m[1] = 1;
  m[2] = 2;
  m[3] = 14;
  const std::uint32_t l = len < 0 ? std::uint32_t(ZT_REPLYHDR_LEN + data.size())
                                  : std::uint32_t(len);
  const bool le = byteorder == 2;
  std::uint8_t* p = m.data() + 4;
  p = le ? zt_put_le32(p, l) : zt_put_be32(p, l);
  for (std::uint16_t v : {err_t, err, std::uint16_t(ZT_RPC_REPLY)})
    p = le ? zt_put_le16(p, v) : zt_put_be16(p, v);
  return m;
}

// Everything written to stderr while f runs.
template <class F>
std::string stderr_of(F f) {
  std::fflush(stderr);
  char path[] = "/tmp/call_test_XXXXXX";
  const int fd = mkstemp(path);
  const int saved = dup(2);
  dup2(fd, 2);
  f();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string out;
  char buf[4096];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
  close(fd);
  unlink(path);
  return out;
}

inline std::string file_text(const char* path) {
  std::string out;
  if (FILE* f = std::fopen(path, "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

// A fixture that ends every server process it started.
class WithServers : public ::testing::Test {
 protected:
  Server start(const ServerOptions& o = {}) {
    Server s = start_server(o);
    pids_.push_back(s.pid);
    return s;
  }
  Server start_raw(const std::vector<bytes>& replies) {
    Server s = start_raw_server(replies);
    pids_.push_back(s.pid);
    return s;
  }
  void TearDown() override {
    for (pid_t& p : pids_) stop(p);
  }
  // A child that has already been reaped is not killed again.
  void reaped(pid_t pid) {
    for (pid_t& p : pids_)
      if (p == pid) p = -1;
  }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace calltest
