// ztr_ident: callers' ids as the kernel knows them, proven over a local Unix-domain socket before
// a private instance takes them on.
//
// A UDP source address proves nothing on one host (any user can bind the same port on another
// loopback address and send with the victim's address as source), so the ids in a call header
// are believed only when the calling process has shown them to the server through a socket whose
// peer credentials the kernel fills in. The client connects to the server's identity socket (an
// abstract name made of the server's RX port), writes which call it is about to send (its RX
// port and the call number) and closes; the server reads the proof when the newserv call
// arrives and keeps it for a few seconds, for that one call only.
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

// The proof as it travels over the Unix socket: a mark, the caller's RX port and the call
// number of the newserv call it is about to send, most significant byte first.
constexpr std::uint8_t PROOF_MARK[4] = {'z', 't', 'i', 'd'};
constexpr int PROOF_LEN = 12;

// Bounds: connections accepted but not read yet, proofs read but not used yet, connections
// taken per look at the socket (the listen queue holds about as many).
constexpr int MAX_CONNS = 16, MAX_PROOFS = 64, ACCEPT_PER_DRAIN = 32, LISTEN_QUEUE = 16;

struct ident_conn {
  int fd;  // -1: free
  std::int64_t since_ms;
};
struct ident_proof {
  bool live;
  std::uint16_t port;  // host order
  std::uint32_t calln;
  uid_t uid;
  gid_t gid;
  std::int64_t until_ms;
};

int listen_fd = -1;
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

void store_proof(std::uint16_t port, std::uint32_t calln, const ucred& cr) {
  const std::int64_t now = now_ms();
  ident_proof* slot = &proofs[0];
  for (ident_proof& p : proofs) {  // a free or run-out entry, else the one that runs out first
    if (!p.live || p.until_ms <= now) {
      slot = &p;
      break;
    }
    if (p.until_ms < slot->until_ms) slot = &p;
  }
  *slot = ident_proof{.live = true, .port = port, .calln = calln, .uid = cr.uid, .gid = cr.gid,
                      .until_ms = now + ztr_ident_ttl_ms};
}

// Reads the proof of one accepted connection. False while its bytes have not arrived yet; true
// when the connection is done with (proof stored, or refused as malformed).
bool read_proof(int fd) {
  std::uint8_t b[PROOF_LEN + 1];
  const ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
  ucred cr{};
  socklen_t len = sizeof cr;
  if (n == PROOF_LEN && std::memcmp(b, PROOF_MARK, sizeof PROOF_MARK) == 0 &&
      getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) == 0 && len == sizeof cr)
    store_proof(zt_get_be16(b + 4), zt_get_be32(b + 8), cr);
  return true;
}

void keep_conn(int fd) {
  ident_conn* slot = &conns[0];
  for (ident_conn& c : conns) {  // a free entry, else the oldest gives way
    if (c.fd < 0) {
      slot = &c;
      break;
    }
    if (c.since_ms < slot->since_ms) slot = &c;
  }
  if (slot->fd >= 0) close(slot->fd);
  *slot = ident_conn{.fd = fd, .since_ms = now_ms()};
}

// Reads what has arrived on the identity socket, without waiting: first the connections kept
// from before (a client between its connect and its write), then new ones.
void drain() {
  const std::int64_t now = now_ms();
  for (ident_conn& c : conns) {
    if (c.fd < 0) continue;
    if (read_proof(c.fd) || now - c.since_ms > ztr_ident_ttl_ms) {
      close(c.fd);
      c.fd = -1;
    }
  }
  for (int i = 0; i < ACCEPT_PER_DRAIN; ++i) {
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) break;
    if (read_proof(fd))
      close(fd);
    else
      keep_conn(fd);
  }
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
  for (ident_conn& c : conns) c.fd = -1;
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
  return 0;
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
  errno = saved;
}

bool ztr_ident_take(std::uint32_t addr, std::uint16_t port, std::uint32_t calln,
                    std::uint16_t uid, std::uint16_t gid) {
  if (listen_fd < 0 || !ztr_local_address(addr)) return false;
  const int saved = errno;  // the caller's reply carries errno
  drain();
  errno = saved;
  const std::int64_t now = now_ms();
  const std::uint16_t p = rx_host16(port);
  for (ident_proof& e : proofs) {
    // Ids above 16 bits never equal a header's claim, so they are never cut down to one.
    if (!e.live || e.until_ms <= now || e.port != p || e.calln != calln || e.uid != uid ||
        e.gid != gid)
      continue;
    e.live = false;  // used once
    return true;
  }
  return false;
}

int ztr_ident_prove(std::uint32_t server_addr, std::uint16_t server_port, std::uint16_t rx_port,
                    std::uint32_t calln) {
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
  zt_put_be32(zt_put_be16(zt_put_be16(b + 4, rx_port), 0), calln);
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
  return ztr_ident_prove(sd->rxcall.peer_addr, rx_host16(sd->rxcall.peer_port), zt_getrxport(),
                         std::uint32_t(rx_glob.next_calln));
}
