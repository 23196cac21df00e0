// ztr_ident: callers' ids as the kernel knows them, proven over a local Unix-domain socket before
// a private instance takes them on.
//
// A UDP source address proves nothing on one host (any user can bind the same port on another
// loopback address and send with the victim's address as source), so the ids in a call header
// are believed only when the calling process has shown them to the server through a socket whose
// peer credentials the kernel fills in. The client connects to the server's identity socket (an
// abstract name made of the server's RX port), writes which call it is about to send (its RX
// port, the call number and the address its RX socket is bound to) and closes; the server reads
// the proof at its loop's passes and when the newserv call arrives, and keeps it for a few
// seconds, for that one call from that address only. A socket bound to every address (INADDR_ANY)
// holds its port on all of them: no other user can bind it anywhere, so any local source will do.
//
// Each user gets a few places among the connections not read yet and the proofs not used yet; a
// user who wants more pushes out only its own oldest, never another user's.
//
// Whoever holds the name first owns it. A squatter makes the server go without a socket, so no
// caller is verified (refused, never granted); and a client tells its next call only to a
// listener of root or of its own user.
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "control/ztr.h"
#include "rx/rx_internal.h"
#include "runtime/zt_internal.h"

std::int32_t ztr_ident_ttl_ms = 5000;

namespace {

// The proof as it travels over the Unix socket: a mark, the caller's RX port, two zero bytes,
// the call number of the newserv call it is about to send and the IPv4 address its RX socket is
// bound to (0: every address), most significant byte first.
constexpr std::uint8_t PROOF_MARK[4] = {'z', 't', 'i', 'd'};
constexpr int PROOF_LEN = 16;

// Bounds: connections accepted but not read yet and proofs read but not used yet, in all and
// per user; the listen queue, which every pass of the server's loop empties.
constexpr int MAX_CONNS = 32, MAX_PROOFS = 64, CONNS_PER_USER = 4, PROOFS_PER_USER = 8;
constexpr int LISTEN_QUEUE = 256, ACCEPT_PER_DRAIN = LISTEN_QUEUE + 1;
// The least time between two looks at the socket from the loop's passes, in milliseconds.
constexpr std::int64_t PASS_SPACING_MS = 10;

struct ident_conn {
  int fd;  // -1: free
  ucred cred;  // the connecting process's, as the kernel recorded them at connect
  std::int64_t since_ms;
};
struct ident_proof {
  bool live;
  std::uint16_t port;  // host order
  std::uint32_t calln;
  std::uint32_t addr;  // network order; INADDR_ANY: any local address
  uid_t uid;
  gid_t gid;
  std::int64_t until_ms;
};

int listen_fd = -1;
std::int64_t last_look_ms = 0;
ident_conn conns[MAX_CONNS];
ident_proof proofs[MAX_PROOFS];

std::int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The abstract name of the identity socket of the server on `port`; gives its address length.
socklen_t ident_name(std::uint16_t port, sockaddr_un* a) {
  *a = sockaddr_un{};
  a->sun_family = AF_UNIX;
  const int n = std::snprintf(a->sun_path + 1, sizeof a->sun_path - 1, "zt_ident_%u",
                              unsigned(port));
  return socklen_t(offsetof(sockaddr_un, sun_path) + 1 + std::size_t(n));
}

// What place_for reads of an entry: whether it is in use, whose it is, and how old.
bool held(const ident_conn& c, std::int64_t) { return c.fd >= 0; }
bool held(const ident_proof& p, std::int64_t now) { return p.live && p.until_ms > now; }
uid_t user(const ident_conn& c) { return c.cred.uid; }
uid_t user(const ident_proof& p) { return p.uid; }
std::int64_t age(const ident_conn& c) { return c.since_ms; }
std::int64_t age(const ident_proof& p) { return p.until_ms; }

// The entry of `table` a new one of user `uid` goes into: that user's oldest once it holds
// per_user; else a free one; else the oldest of the user who holds the most.
template <typename E, int N>
E* place_for(E (&table)[N], uid_t uid, int per_user, std::int64_t now) {
  E* free_entry = nullptr;
  E* own_oldest = nullptr;
  int own = 0;
  for (E& e : table) {
    if (!held(e, now)) {
      if (!free_entry) free_entry = &e;
      continue;
    }
    if (user(e) != uid) continue;
    ++own;
    if (!own_oldest || age(e) < age(*own_oldest)) own_oldest = &e;
  }
  if (own >= per_user) return own_oldest;
  if (free_entry) return free_entry;
  E* gives_way = &table[0];  // every entry is held now
  int most = 0;
  for (E& e : table) {
    int n = 0;
    E* oldest = nullptr;
    for (E& f : table) {
      if (user(f) != user(e)) continue;
      ++n;
      if (!oldest || age(f) < age(*oldest)) oldest = &f;
    }
    if (n > most) {
      most = n;
      gives_way = oldest;
    }
  }
  return gives_way;
}

void store_proof(const std::uint8_t* b, const ucred& cr) {
  const std::int64_t now = now_ms();
  *place_for(proofs, cr.uid, PROOFS_PER_USER, now) =
      ident_proof{.live = true, .port = zt_get_be16(b + 4), .calln = zt_get_be32(b + 8),
                  .addr = htonl(zt_get_be32(b + 12)), .uid = cr.uid, .gid = cr.gid, .until_ms = now + ztr_ident_ttl_ms};
}

// Reads the proof of one accepted connection. False while its bytes have not arrived yet; true
// when the connection is done with (proof stored, or refused as malformed).
bool read_proof(int fd, const ucred& cr) {
  std::uint8_t b[PROOF_LEN + 1];
  const ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
  if (n == PROOF_LEN && std::memcmp(b, PROOF_MARK, sizeof PROOF_MARK) == 0) store_proof(b, cr);
  return true;
}

void keep_conn(int fd, const ucred& cr) {
  const std::int64_t now = now_ms();
  ident_conn* slot = place_for(conns, cr.uid, CONNS_PER_USER, now);
  if (slot->fd >= 0) close(slot->fd);
  *slot = ident_conn{.fd = fd, .cred = cr, .since_ms = now};
}

// Reads what has arrived on the identity socket, without waiting: first the connections kept
// from before (a client between its connect and its write), then every new one, whose peer's
// ids are read as it is accepted.
void drain() {
  const int saved = errno;  // a look at the socket fails nothing of the caller's
  const std::int64_t now = now_ms();
  last_look_ms = now;
  for (ident_conn& c : conns) {
    if (c.fd < 0) continue;
    if (read_proof(c.fd, c.cred) || now - c.since_ms > ztr_ident_ttl_ms) {
      close(c.fd);
      c.fd = -1;
    }
  }
  for (int i = 0; i < ACCEPT_PER_DRAIN; ++i) {
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) break;
    ucred cr{};
    socklen_t len = sizeof cr;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0 || len != sizeof cr ||
        read_proof(fd, cr))
      close(fd);
    else
      keep_conn(fd, cr);
  }
  errno = saved;
}

// At each pass of the receive engine while the socket is open: a look, now and then, so that
// connections never wait in the listen queue for a newserv call.
void on_pass() {
  if (listen_fd >= 0 && now_ms() - last_look_ms >= PASS_SPACING_MS) drain();
}

}  // namespace

bool ztr_local_address(std::uint32_t addr) {
  std::uint8_t b[4];
  std::memcpy(b, &addr, sizeof b);
  if (b[0] == 127) return true;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    sockaddr_in a;
    std::memcpy(&a, i->ifa_addr, sizeof a);
    found = a.sin_addr.s_addr == addr;
  }
  freeifaddrs(list);
  return found;
}

int ztr_ident_listen(std::uint16_t port) {
  if (listen_fd >= 0) return 0;
  for (ident_conn& c : conns) c = ident_conn{.fd = -1, .cred = {}, .since_ms = 0};
  for (ident_proof& p : proofs) p.live = false;
  const int saved = errno;  // an export that goes on without the socket has not failed
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un a;
  const socklen_t n = ident_name(port, &a);
  if (fd >= 0 && (bind(fd, reinterpret_cast<const sockaddr*>(&a), n) != 0 ||
                  listen(fd, LISTEN_QUEUE) != 0)) {
    close(fd);  // the name is taken: no caller of this server is ever verified
    errno = saved;
    return -1;
  }
  errno = saved;
  if (fd < 0) return -1;
  listen_fd = fd;
  last_look_ms = 0;
  rx_pass_hook = on_pass;
  return 0;
}

int ztr_ident_fd() { return listen_fd; }

void ztr_ident_step() {
  if (listen_fd >= 0) drain();
}

int ztr_ident_export_step(const service_descriptor* cd, std::uint16_t port) {
  if (!cd || !cd->as_caller || (cd->server_type != 0 && cd->server_type != 2)) return 0;
  return ztr_ident_listen(port);
}

void ztr_ident_close() {
  if (listen_fd < 0) return;  // the connections and proofs mean something only while open
  const int saved = errno;
  for (ident_conn& c : conns) {
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
  }
  for (ident_proof& p : proofs) p.live = false;
  close(listen_fd);
  listen_fd = -1;
  rx_pass_hook = nullptr;
  errno = saved;
}

bool ztr_ident_take(std::uint32_t addr, std::uint16_t port, std::uint32_t calln,
                    std::uint16_t uid, std::uint16_t gid) {
  if (listen_fd < 0 || !ztr_local_address(addr)) return false;
  drain();
  const std::int64_t now = now_ms();
  const std::uint16_t p = rx_host16(port);
  for (ident_proof& e : proofs) {
    // Ids above 16 bits never equal a header's claim, so they are never cut down to one.
    // A proof for a bound address holds for that source only: another user may hold the same
    // port on another address.
    if (!e.live || e.until_ms <= now || e.port != p || e.calln != calln || e.uid != uid ||
        e.gid != gid || (e.addr != INADDR_ANY && e.addr != addr))
      continue;
    e.live = false;  // used once
    return true;
  }
  return false;
}

int ztr_ident_prove(std::uint32_t server_addr, std::uint16_t server_port, std::uint32_t rx_addr,
                    std::uint16_t rx_port, std::uint32_t calln) {
  if (!ztr_local_address(server_addr)) return -1;  // a remote server cannot be shown anything
  const int saved = errno;  // a failed proof is no failure of the import
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    errno = saved;
    return -1;
  }
  sockaddr_un a;
  const socklen_t n = ident_name(server_port, &a);
  ucred cr{};
  socklen_t len = sizeof cr;
  std::uint8_t b[PROOF_LEN];
  std::memcpy(b, PROOF_MARK, sizeof PROOF_MARK);
  zt_put_be32(zt_put_be32(zt_put_be16(zt_put_be16(b + 4, rx_port), 0), calln), ntohl(rx_addr));
  // The listener's credentials are those of whoever bound the name: only root (a server that
  // can take on ids) or this process's own user hears which call comes next.
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&a), n) == 0 &&
                  getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) == 0 && len == sizeof cr &&
                  (cr.uid == 0 || cr.uid == geteuid()) &&
                  send(fd, b, sizeof b, MSG_NOSIGNAL | MSG_DONTWAIT) == PROOF_LEN;
  close(fd);
  errno = saved;
  return ok ? 0 : -1;
}

int ztr_ident_prove_next(const service_descriptor* sd) {
  // The number the next rx_call takes; a proof for a number the call does not get is refused.
  // The address is the one the RX socket is bound to, from which the call will come.
  int sock = -1;
  std::uint16_t port = 0;
  rx_getsockport(&sock, &port);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  const int saved = errno;
  const bool known = sock >= 0 &&
                     getsockname(sock, reinterpret_cast<sockaddr*>(&bound), &len) == 0 &&
                     len == sizeof bound && bound.sin_family == AF_INET;
  errno = saved;
  if (!known) return -1;
  return ztr_ident_prove(sd->rxcall.peer_addr, rx_host16(sd->rxcall.peer_port),
                         bound.sin_addr.s_addr, zt_getrxport(), std::uint32_t(rx_glob.next_calln));
}
