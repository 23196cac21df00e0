// ztr_instances: what keeps private server instances in bounds: how many a server has (seen
// through one pipe end per instance), whose they are, how they end, what is kept of them once
// ended (their sockets, so that their ports do not change hands while their clients may call), and
// what they inherited.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "client/zt_client.h"
#include "control/ztr.h"
#include "rx/rx_internal.h"
#include "rx/rx_key.h"
#include "runtime/zt_internal.h"

static constexpr const char* MODULE = "ztr_instances";

int zt_max_instances = 64;
int zt_max_instances_addr = 16;
int zt_max_instances_user = 16;
int zt_max_instances_local = 16;
int zt_max_kept = 128;
int zt_max_kept_client = 16;
std::int32_t zt_instance_idle_max = 7200;
zt_instance_counters zt_instance_stats{};
std::int32_t ztr_loop_timeout = 0;
std::int32_t ztr_slice_ms = 500;

static std::int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

static void close_fd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

static int bound(int setting, int cap = ZT_MAX_INSTANCES_CAP) {
  if (setting < 0) return 0;
  return setting < cap ? setting : cap;
}

// ---- the main server: one record per instance, from its fork until its port is let go. Only the
// instance holds the write end of its pipe, so the read end sees the instance's end however it
// ends and whichever process is its parent; a byte on it says that its client has called it.

struct instance_rec {
  bool used;
  bool ended;        // its end was seen: only its socket is left, kept for its client
  bool called;       // its client called it
  int end_fd;        // while it lives: the pipe's read end
  int sock;          // the main server's copy of the instance's socket
  int conn;          // the main server's copy of the client's local connection; -1: none
  ztr_owner owner;
  std::uint32_t addr;  // the client, network order
  std::uint16_t port;
  std::int32_t idle_ms;    // the instance's idle time-out: how long a kept socket without a
                           // connection lasts
  std::int64_t since_ms;   // made, or ended
  pid_t pid;               // the instance's process
};
static constexpr int MAX_RECS = 2 * ZT_MAX_INSTANCES_CAP;
static instance_rec recs[MAX_RECS];
// Records in use, and of those the ended ones (kept sockets): the dispatcher's wait asks at every
// call, so they are counted as they change rather than looked for.
static int recs_used, recs_ended;
static int pending[2] = {-1, -1};  // the pipe of the instance being made, until the fork
static ztr_owner pending_owner{};

// What the main server holds: at most this many sockets, live and kept instances together.
static int kept_cap() { return bound(zt_max_kept, MAX_RECS); }

static void release(instance_rec& r) {
  close_fd(&r.end_fd);
  close_fd(&r.sock);
  close_fd(&r.conn);
  if (r.used) {
    --recs_used;
    if (r.ended) --recs_ended;
  }
  r.used = false;
}

static bool conn_ended(int fd) {
  if (fd < 0) return false;
  pollfd p{.fd = fd, .events = POLLIN | POLLRDHUP, .revents = 0};
  return ::poll(&p, 1, 0) != 0;
}

template <typename Pred>
static instance_rec* oldest(Pred pred) {
  instance_rec* found = nullptr;
  for (instance_rec& r : recs)
    if (r.used && pred(r) && (!found || r.since_ms < found->since_ms)) found = &r;
  return found;
}

template <typename Pred>
static int count(Pred pred) {
  int n = 0;
  for (const instance_rec& r : recs) n += r.used && pred(r);
  return n;
}

// An instance ended: its socket is kept for its client, whose oldest kept sockets beyond its
// bound go.
static void ended(instance_rec& r, std::int64_t now) {
  close_fd(&r.end_fd);
  if (!r.ended) ++recs_ended;
  r.ended = true;
  r.since_ms = now;
  if (conn_ended(r.conn)) {  // its client is gone too: nobody calls this port any more
    release(r);
    return;
  }
  const int small = 16 * 1024;  // it answers a few calls; a flood need not queue here
  setsockopt(r.sock, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const ztr_owner who = r.owner;
  const int per = bound(zt_max_kept_client);
  while (count([&](const instance_rec& e) { return e.ended && e.owner == who; }) > per) {
    instance_rec* o = oldest([&](const instance_rec& e) { return e.ended && e.owner == who; });
    if (!o) break;
    release(*o);
    ++zt_instance_stats.kept_closed_own;
  }
}

// A kept socket answers every call (as the live instance answered strangers, with code 13): the
// last segment of a one-way call gets an ack with the error flag, so that its sender fails
// instead of taking it for delivered (an unreliable call, which waits for nothing, gets nothing);
// a call that waits for a reply gets its segments acknowledged and the error reply of runtime
// code 16, "no instance", in the shape the classic rules give a one-segment reply. Nothing is
// remembered: each resend is answered again.
static void answer_kept(instance_rec& r) {
  static constexpr const char TEXT[] = "no instance";
  for (int i = 0; i < 32; ++i) {
    std::uint8_t b[RX_MAX_DGRAM];
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    const ssize_t n = ::recvfrom(r.sock, b, sizeof b, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 0) return;
    if (n <= RX_HDR_LEN || flen != sizeof from || from.sin_family != AF_INET) continue;
    const rx_hdr h = rx_parse_hdr(b);
    // An unreliable call (RX_F_NOREPLY) waits for nothing; the last segment of one that waits
    // for its ack only carries RX_F_KEEP.
    if (h.ptype != RX_T_CALL || h.calln == 0 || (h.pflags & RX_F_NOREPLY)) continue;
    const bool last = h.pflags & RX_F_LAST;
    const bool oneway = last && (h.pflags & RX_F_KEEP);
    if (!last && !(h.pflags & RX_F_ACKREQ)) continue;
    std::uint8_t out[RX_HDR_LEN + ZT_REPLYHDR_LEN + 4 + sizeof TEXT + 4] = {};
    rx_put_hdr(out, rx_hdr{.calln = h.calln, .seq = h.seq, .magic = RX_MAGIC,
                           .ptype = RX_T_CALLACK, .window = std::uint8_t(RX_CLASSIC_WINDOW),
                           .pflags = std::uint8_t(oneway ? RX_F_ERROR : RX_F_ANSWER),
                           .spare = 0});
    ::sendto(r.sock, out, RX_HDR_LEN, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), flen);
    if (!last || oneway) continue;
    char* text = const_cast<char*>(TEXT);
    const std::int32_t total = ZT_REPLYHDR_LEN + sizeof_string(&text);
    if (RX_HDR_LEN + total > std::int32_t(sizeof out)) continue;
    rx_put_hdr(out, rx_hdr{.calln = h.calln, .seq = 0, .magic = RX_MAGIC, .ptype = RX_T_REPLY,
                           .window = std::uint8_t(RX_CLASSIC_WINDOW),
                           .pflags = RX_F_LAST | RX_F_ACKREQ, .spare = 0});
    zt_put_replyhdr(out + RX_HDR_LEN,
                    zt_replyhdr{.len = std::uint32_t(total), .err_t = ZT_ET_RUNTIME,
                                .err = ZTE_EXECTYPE, .type = ZT_RPC_REPLY});
    externalize_string(&text, out + RX_HDR_LEN + ZT_REPLYHDR_LEN);
    ::sendto(r.sock, out, std::size_t(RX_HDR_LEN + total), MSG_DONTWAIT,
             reinterpret_cast<sockaddr*>(&from), flen);
    ++zt_instance_stats.kept_answered;
  }
}

// The main server's look after its instances: ends seen and first calls told (pipes), kept
// sockets answered, and let go once their clients are gone or their time is up.
static void look_after_main_now(std::int64_t now) {
  static pollfd p[2 * MAX_RECS];
  static int at[2 * MAX_RECS];
  nfds_t n = 0;
  for (int i = 0; i < MAX_RECS; ++i) {
    instance_rec& r = recs[i];
    if (!r.used) continue;
    if (r.ended && r.conn < 0 && now - r.since_ms >= r.idle_ms) {
      release(r);
      continue;
    }
    p[n] = pollfd{.fd = r.ended ? r.sock : r.end_fd, .events = POLLIN, .revents = 0};
    at[n++] = i;
    if (r.ended && r.conn >= 0) {  // its client's connection: kept until that ends
      p[n] = pollfd{.fd = r.conn, .events = POLLIN | POLLRDHUP, .revents = 0};
      at[n++] = -1 - i;
    }
  }
  if (n == 0 || ::poll(p, n, 0) <= 0) return;
  for (nfds_t k = 0; k < n; ++k) {
    if (p[k].revents == 0) continue;
    if (at[k] < 0) {
      release(recs[-1 - at[k]]);
      continue;
    }
    instance_rec& r = recs[at[k]];
    if (!r.used) continue;  // let go above, its connection having ended
    if (r.ended) {
      answer_kept(r);
      continue;
    }
    for (int j = 0; j < 64; ++j) {  // the byte of its first call, then the end
      char c = 0;
      const ssize_t got = ::read(r.end_fd, &c, 1);
      if (got == 1) {
        r.called = true;
        continue;
      }
      if (got == 0 || (errno != EAGAIN && errno != EINTR)) ended(r, now);
      break;
    }
  }
}

static void look_after_main(std::int64_t now) {
  const int saved = errno;
  look_after_main_now(now);
  errno = saved;
}

int zt_instances_live(void) {
  look_after_main(now_ms());
  return count([](const instance_rec& r) { return !r.ended; });
}

int zt_instances_kept(void) {
  look_after_main(now_ms());
  return count([](const instance_rec& r) { return r.ended; });
}

// ---- the instance: its client and what it was given

static bool instance = false;
static std::uint32_t owner_addr = 0;  // network order, as RX keeps it
static std::uint16_t owner_port = 0;
static zt_time owner_seen{};      // the end of the client's last call (or the fork)
static bool owner_pass = false;   // the pass under way serves the client
static bool owner_told = false;   // the main server knows that the client called
static bool client_gone = false;  // its local connection ended, or its endpoint vanished
static int own_end = -1;          // write end: open until the process ends
static ztr_proof client{-1, -1, 0, 0};  // the client's connection and RX socket
static pid_t child_pid = 0;       // the main server that went on (reverse fork)
static std::int64_t last_probe_ms = 0;
static const service_descriptor* inherited[ZT_MAX_SERVICES];  // imports of the parent

// Main ports of the servers that private imports were made from, by descriptor.
struct main_port {
  const service_descriptor* sd;
  std::uint16_t port;  // network order
};
static main_port main_ports[ZT_MAX_SERVICES];

// An instance whose client has never called it and has not proven that it receives at its
// address: its newserv may have come from a forged source, which never learns the port in the
// reply. A local client's proof, or RX's table of proven addresses, proves the address.
static bool uncalled_unproven(const instance_rec& r) {
  return !r.ended && !r.called && r.owner.kind != ZTR_OWNER_USER && !rx_addr_proven(r.addr);
}

// At a bound: ends the oldest such instance among those `pred` counts, so that the bound has room
// again; false when there is none. Its socket is kept as for any instance that ended.
template <typename Pred>
static bool end_uncalled(Pred pred) {
  instance_rec* o = oldest([&](const instance_rec& r) { return uncalled_unproven(r) && pred(r); });
  if (!o || o->pid <= 0) return false;
  ::kill(o->pid, SIGKILL);
  ended(*o, now_ms());
  ++zt_instance_stats.uncalled_ended;
  return true;
}

int ztr_instance_prepare(const ztr_owner& who) {
  close_fd(&pending[0]);
  close_fd(&pending[1]);
  if (instance) {  // its client already has a process; a chain of them would have no bound
    zt_seterr(ZT_ET_RUNTIME, ZTE_EXECTYPE, "no instance of an instance", MODULE, 91);
    return -1;
  }
  look_after_main(now_ms());
  const auto live = [](const instance_rec& r) { return !r.ended; };
  if (count(live) >= bound(zt_max_instances) && bound(zt_max_instances) > 0) end_uncalled(live);
  if (count(live) >= bound(zt_max_instances)) {
    ++zt_instance_stats.refused_server;
    zt_seterr(ZT_ET_RUNTIME, ZTE_EXECTYPE, "too many instances", MODULE, 97);
    return -1;
  }
  struct owner_bound {
    int setting;
    std::uint32_t* refused;
    const char* text;
    int line;
  };
  const owner_bound ob =
      who.kind == ZTR_OWNER_REMOTE
          ? owner_bound{zt_max_instances_addr, &zt_instance_stats.refused_addr,
                        "too many instances for the address", 104}
      : who.kind == ZTR_OWNER_USER
          ? owner_bound{zt_max_instances_user, &zt_instance_stats.refused_user,
                        "too many instances for the user", 105}
          : owner_bound{zt_max_instances_local, &zt_instance_stats.refused_local,
                        "too many instances for local callers", 106};
  const auto own = [&](const instance_rec& r) { return !r.ended && r.owner == who; };
  if (count(own) >= bound(ob.setting) && bound(ob.setting) > 0) end_uncalled(own);
  if (count(own) >= bound(ob.setting)) {
    ++*ob.refused;
    zt_seterr(ZT_ET_RUNTIME, ZTE_EXECTYPE, ob.text, MODULE, ob.line);
    return -1;
  }
  // Room among the sockets held: a kept socket of an instance its client never called goes
  // first, then one of this client's own; one that another client called never goes for it.
  if (count([](const instance_rec&) { return true; }) >= kept_cap()) {
    instance_rec* o = oldest([](const instance_rec& r) { return r.ended && !r.called; });
    if (o) {
      ++zt_instance_stats.kept_closed_uncalled;
    } else if ((o = oldest([&](const instance_rec& r) { return r.ended && r.owner == who; }))) {
      ++zt_instance_stats.kept_closed_own;
    }
    if (!o) {
      ++zt_instance_stats.refused_kept;
      zt_seterr(ZT_ET_RUNTIME, ZTE_EXECTYPE, "too many ports kept", MODULE, 108);
      return -1;
    }
    release(*o);
  }
  if (::pipe2(pending, O_CLOEXEC) < 0) {
    const int e = errno;
    pending[0] = pending[1] = -1;
    zt_seterr(ZT_ET_UNIX, e, "pipe()", MODULE, 110);
    return -1;
  }
  ::fcntl(pending[0], F_SETFL, O_NONBLOCK);  // read at every look, never waited on
  pending_owner = who;
  return 0;
}

void ztr_instance_abandon(void) {
  close_fd(&pending[0]);
  close_fd(&pending[1]);
}

static std::int64_t idle_limit_ms(std::int32_t ms);

void ztr_instance_counted(int sock, int conn, std::uint32_t addr, std::uint16_t port,
                          std::int32_t idle_ms, pid_t pid) {
  close_fd(&pending[1]);
  instance_rec* r = nullptr;
  for (instance_rec& e : recs)
    if (!e.used) {
      r = &e;
      break;
    }
  if (!r || pending[0] < 0) {  // cannot be: prepare made room
    close_fd(&pending[0]);
    close_fd(&sock);
    close_fd(&conn);
    return;
  }
  *r = instance_rec{.used = true, .ended = false, .called = false, .end_fd = pending[0],
                    .sock = sock, .conn = conn, .owner = pending_owner, .addr = addr,
                    .port = port, .idle_ms = std::int32_t(std::min<std::int64_t>(idle_limit_ms(idle_ms), INT32_MAX)),
                    .since_ms = now_ms(), .pid = pid};
  ++recs_used;
  pending[0] = -1;
}

// The private byte the instance serves with. The caller may end it sooner (0x100, 0x200) or keep
// the idle end (0x400); the server's own loop may also ask for the loop to return when idle
// (0x1000). Anything else would serve on for ever once the client is gone: it idles out instead.
static std::int32_t instance_word(std::int32_t asked) {
  const bool from_caller = asked != 0;
  const std::int32_t w = from_caller ? asked : zt_exit_srv;
  std::int32_t priv = w & 0xff00;
  const bool ends_by_itself =
      priv == 0x100 || priv == 0x200 || priv == 0x400 || (!from_caller && priv == 0x1000);
  if (!ends_by_itself) priv = 0x400;
  return (w & ~0xff00) | priv;
}

void ztr_instance_begin(std::int32_t asked, std::uint32_t addr, std::uint16_t port, pid_t child,
                        const ztr_proof& proof) {
  instance = true;
  owner_addr = addr;
  owner_port = port;
  tm_now(&owner_seen);
  owner_pass = owner_told = client_gone = false;
  last_probe_ms = now_ms();
  client = proof;  // the client's socket stays bound for as long as this process lives
  child_pid = child;
  close_fd(&pending[0]);
  own_end = pending[1];
  pending[1] = -1;
  for (instance_rec& r : recs)  // the other instances and kept sockets are not ours
    if (r.used) release(r);
  zt_instance_stats = zt_instance_counters{};  // the main server's refusals are its own
  zt_exit_srv = instance_word(asked);
  // Every import the process holds now is the main server's: it goes on using them, and their
  // local connections are its to keep.
  for (int sid = 0; sid < ZT_MAX_SERVICES; ++sid)
    inherited[sid] = zt_sgettype(sid) == ZT_SLOT_IMPORTED ? zt_sgetptr(sid) : nullptr;
  ztr_ident_release_all();
}

bool ztr_call_allowed(std::uint32_t addr, std::uint16_t port) {
  if (!instance) return true;
  if (addr == owner_addr && port == owner_port) {
    owner_pass = true;
    if (!owner_told) {  // its kept socket is then never closed for another client's sake
      owner_told = true;
      const char c = 'c';
      if (own_end >= 0 && ::write(own_end, &c, 1) < 0) {
        // the main server has gone; nothing keeps the socket then
      }
    }
    return true;
  }
  ++zt_instance_stats.refused_foreign;
  zt_seterr(ZT_ET_RUNTIME, ZTE_PERMISSION, "not the instance's client", MODULE, 162);
  return false;
}

void ztr_instance_reap() {
  if (child_pid <= 0) return;
  const int saved = errno;
  int status = 0;
  const pid_t r = ::waitpid(child_pid, &status, WNOHANG);
  if (r == child_pid || (r < 0 && errno == ECHILD)) child_pid = 0;
  errno = saved;
}

// ---- the client's endpoint, asked whether it is still there
//
// An instance whose client has not called for a while asks RX to ping the client's endpoint with
// bytes drawn at random; an ICMP port unreachable from the client's host that quotes them means
// the endpoint is gone, and so is the instance (ztr_client_vanished). A live client never draws
// one: whether it answers the ping or not, nothing ends. Classic ignores ICMP: there an instance
// learns of a vanished client from its local connection and the bound on its silence.
std::int32_t ztr_probe_after_ms = 30000;

void ztr_client_vanished() { client_gone = true; }

static void on_peer_vanished(std::uint32_t addr, std::uint16_t port) {
  if (instance && addr == owner_addr && port == owner_port) ztr_client_vanished();
}

void ztr_probe_client(std::uint32_t addr, std::uint16_t port) {
  rx_peer_vanished_hook = on_peer_vanished;
  if (rx_peer_vanished(addr, port)) return ztr_client_vanished();
  // A ping of 12 bytes, which every client's endpoint takes as it is; the call number is the
  // exchange it may still hold with the instance.
  const rx_assoc* a = rx_find_match(RX_T_CALL, 0, addr, port);
  rx_peer_ping(addr, port, a ? a->calln : 0, false);
}

static void look_after_instance(std::int64_t now) {
  ztr_instance_reap();
  if (conn_ended(client.conn)) client_gone = true;
  if (!client_gone && now - last_probe_ms >= ztr_probe_after_ms &&
      tm_since_ms(owner_seen) >= ztr_probe_after_ms) {
    last_probe_ms = now;
    ztr_probe_client(owner_addr, owner_port);
  }
}

// The bound on an instance's silence in ms; 0 and below turn it off (the written rules).
static std::int64_t silence_bound_ms() {
  return zt_instance_idle_max > 0 ? std::int64_t(zt_instance_idle_max) * 1000 : INT64_MAX;
}

// The longest an instance waits for its client: the loop's time-out, at most the bound on silence.
static std::int64_t idle_limit_ms(std::int32_t ms) {
  const std::int64_t most = silence_bound_ms();
  return ms > 0 && ms < most ? ms : most;
}

std::int32_t ztr_instance_wait(std::int32_t ms) {
  if (!instance) return ms;
  const std::int64_t left = idle_limit_ms(ms) - tm_since_ms(owner_seen);
  if (ms <= 0) return ms;
  if (left <= 0) return RX_TICK;
  return left < ms ? std::int32_t(left) : ms;
}

bool ztr_instance_over() {
  if (!instance) return false;
  return client_gone || (!owner_pass && tm_since_ms(owner_seen) >= silence_bound_ms());
}

bool ztr_client_quiet(std::int32_t ms) {
  if (!instance) return false;
  if (client_gone) return true;
  zt_time now;
  tm_now(&now);
  if (owner_pass) {  // however long the client's call ran, the idle time starts after it
    owner_pass = false;
    owner_seen = now;
    return false;
  }
  return tm_elapsed_ms(owner_seen, now) >= idle_limit_ms(ms);
}

// ---- the dispatcher's wait, in slices

static std::int64_t last_look_ms = 0;
static constexpr std::int32_t KEPT_SLICE_MS = 100;  // a kept socket's call is answered this soon

// How long the dispatcher's wait runs between two looks: 0 when nothing needs looking after; a
// short slice while kept sockets may have calls to answer.
static std::int32_t slice_ms() {
  const std::int32_t flood = instance ? 0 : ztr_ident_slice_ms();
  if (flood > 0) return ztr_slice_ms > 0 && ztr_slice_ms < flood ? ztr_slice_ms : flood;
  if (instance) return ztr_slice_ms;
  if (recs_ended > 0) return ztr_slice_ms < KEPT_SLICE_MS ? ztr_slice_ms : KEPT_SLICE_MS;
  return recs_used > 0 || ztr_ident_open() ? ztr_slice_ms : 0;
}

static void look_after(bool now_anyway) {
  const std::int64_t now = now_ms();
  if (!now_anyway && now - last_look_ms < 10) return;
  last_look_ms = now;
  const int saved = errno;  // a look fails nothing of the caller's
  if (instance) {
    look_after_instance(now);
  } else {
    look_after_main(now);
    ztr_ident_look();
  }
  errno = saved;
}

// Event-loop use: what the dispatcher's wait does between its slices, from each step, and the
// longest the loop may sleep before the next look (-1: nothing to look after).
void ztr_loop_look() { look_after(false); }

std::int32_t ztr_loop_slice() {
  const std::int32_t slice = slice_ms();
  return slice > 0 ? slice : -1;
}

int ztr_get_call(rx_calldesc* cd) {
  const std::int32_t t = cd->timeout;
  look_after(false);
  if (instance && client_gone) {  // no call can come; a caller that asks again waits a slice
    if (t > ztr_slice_ms && ztr_slice_ms > 0) cd->timeout = ztr_slice_ms;
    const int r = rx_get_call_ack_later(cd);
    cd->timeout = t;
    return r;
  }
  if (slice_ms() <= 0 || t <= slice_ms()) return rx_get_call_ack_later(cd);
  zt_time start;
  tm_now(&start);
  for (;;) {
    const std::int32_t left = t - tm_since_ms(start);
    if (left < RX_TICK) return 0;
    const std::int32_t slice = slice_ms();
    cd->timeout = slice > 0 && left > slice ? slice : left;
    const int r = rx_get_call_ack_later(cd);
    cd->timeout = t;
    if (r != 0) return r;
    look_after(true);
    if (instance && client_gone) return 0;
  }
}

// ---- what an instance inherited

void ztr_note_main_port(const service_descriptor* sd) {
  main_port* free_entry = nullptr;
  for (main_port& m : main_ports) {
    if (m.sd == sd) {
      m.port = sd->rxcall.peer_port;
      return;
    }
    if (!free_entry && !m.sd) free_entry = &m;
  }
  // A full table: the entry of a descriptor no longer in the service table is taken.
  for (main_port& m : main_ports) {
    bool held = false;
    for (int sid = 0; sid < ZT_MAX_SERVICES && !held; ++sid) held = zt_sgetptr(sid) == m.sd;
    if (!free_entry && !held) free_entry = &m;
  }
  if (free_entry) *free_entry = main_port{.sd = sd, .port = sd->rxcall.peer_port};
}

void ztr_instance_own_import(int sid) {
  static bool asking = false;  // the import step's own control call comes through here too
  if (!instance || asking || sid < 0 || sid >= ZT_MAX_SERVICES) return;
  service_descriptor* sd = zt_sgetptr(sid);
  if (!sd || inherited[sid] != sd || (sd->server_type != 0 && sd->server_type != 2)) return;
  const main_port* m = nullptr;
  for (const main_port& e : main_ports)
    if (e.sd == sd) m = &e;
  if (!m) return;
  asking = true;
  const std::int32_t port = sd->port;
  const std::uint16_t peer_port = sd->rxcall.peer_port;
  sd->rxcall.peer_port = m->port;
  const int conn = ztr_ident_prove_next(sd);  // as the import itself does
  if (ztr_import_step(sd, sd->calltmo / 1000) == 0) {
    inherited[sid] = nullptr;
    ztr_ident_hold(sid, conn);
  } else {
    if (conn >= 0) ::close(conn);
    sd->port = port;
    sd->rxcall.peer_port = peer_port;
  }
  asking = false;
}

bool ztr_import_inherited(int sid, const service_descriptor* sd) {
  if (sid < 0 || sid >= ZT_MAX_SERVICES || !sd) return false;
  const bool theirs = inherited[sid] == sd;
  inherited[sid] = nullptr;  // the slot is released; whatever comes into it next is ours
  return theirs;
}
