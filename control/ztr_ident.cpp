// ztr_ident: callers' ids as the kernel knows them, proven over a local Unix-domain socket with the
// caller's own RX socket, before a private instance takes them on or a bound counts them.
//
// A UDP source address proves nothing on one host: any user can bind the same port on another
// loopback address and send with the victim's address as source (IP_PKTINFO), and once a port is
// free anyone can bind it. So a call is believed to come from a user only when that user's process
// has handed the server the very socket the call comes from, over a connection whose peer
// credentials the kernel fills in. The client connects to the server's identity socket (an
// abstract name made of the server's RX port) and sends, in one message, which call it is about to
// send (its RX port, the call number and when it made the proof) with its RX socket as the one
// descriptor. The server keeps that descriptor only if it is an IPv4 UDP socket of the server's
// own network namespace bound to every address on the port the proof names, with neither
// SO_REUSEADDR nor SO_REUSEPORT nor a device binding: then no other socket can hold that port on
// any address of this host for as long as the server holds it, so a datagram from a local address and that port is the prover's. The server
// holds it until the proof is used or runs out, and the instance made from it holds it for its
// whole life. The client keeps its end of the connection open for the life of the import; the
// connection's end voids an unused proof and ends an instance made from it.
//
// Each user gets a few places among the connections not read yet and the proofs not used yet; a
// user who wants more pushes out only its own oldest, never another user's.
//
// Whoever holds the name first owns it. A squatter makes the server go without a socket, so no
// caller is verified (refused, never granted); and a client hands its socket only to a listener of
// root or of its own user (anyone else could send as the client with it).
#include <fcntl.h>
#include <ifaddrs.h>
#include <pwd.h>
#include <sched.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "control/ztr.h"
#include "rx/rx_internal.h"
#include "runtime/zt_internal.h"

#ifndef SO_NETNS_COOKIE
#define SO_NETNS_COOKIE 71
#endif

std::int32_t ztr_ident_ttl_ms = 5000;
const char* ztr_subuid_path = "/etc/subuid";

namespace {

// The proof as it travels over the Unix socket: a mark, the caller's RX port, two zero bytes, the
// call number of the newserv call it is about to send, and when the proof was made (the monotonic
// clock in milliseconds, 64 bits), most significant byte first; the RX socket rides along.
constexpr std::uint8_t PROOF_MARK[4] = {'z', 't', 'i', 'd'};
constexpr int PROOF_LEN = 20;

// Bounds: connections accepted but not read yet and proofs read but not used yet, in all and
// per user; the listen queue, which every look empties.
constexpr int MAX_CONNS = 32, MAX_PROOFS = 64, CONNS_PER_USER = 4, PROOFS_PER_USER = 8;
constexpr int LISTEN_QUEUE = 256, ACCEPT_PER_DRAIN = 4 * LISTEN_QUEUE;
// The least time between two looks at the socket from the engine's passes, in milliseconds.
constexpr std::int64_t PASS_SPACING_MS = 10;
// A look that finds this many connections queued finds a flood: for FLOOD_MS after it the server
// looks every PASS_SPACING_MS even while it waits, so that a full queue never stays full for
// long and a client that waits for room (CONNECT_WAIT_MS at most) gets it.
constexpr int FLOOD_CONNS = LISTEN_QUEUE / 4;
constexpr std::int64_t FLOOD_MS = 2000;
constexpr int CONNECT_WAIT_MS = 1000;

struct ident_conn {
  int fd;  // -1: free
  ucred cred;  // the connecting process's, as the kernel recorded them at connect
  std::int64_t since_ms;
};
struct ident_proof {
  bool live;
  std::uint16_t port;  // host order
  std::uint32_t calln;
  int conn;  // the prover's connection, open while it waits
  int sock;  // the prover's RX socket
  uid_t uid;
  gid_t gid;
  std::int64_t made_ms;
};

int listen_fd = -1;
std::uint32_t listen_serial = 0;   // sockets listened on so far: a new one under an old number
std::int64_t last_look_ms = 0;
std::int64_t flood_until_ms = 0;  // looks come often until then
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

void close_fd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

void drop(ident_proof& p) {
  close_fd(&p.conn);
  close_fd(&p.sock);  // a UDP socket: nothing of it lingers
  p.live = false;
}

// What place_for reads of an entry: whether it is in use, whose it is, and how old.
bool held(const ident_conn& c, std::int64_t) { return c.fd >= 0; }
bool held(const ident_proof& p, std::int64_t now) {
  return p.live && p.made_ms + ztr_ident_ttl_ms > now;
}
uid_t user(const ident_conn& c) { return ztr_uid_owner(c.cred.uid); }
uid_t user(const ident_proof& p) { return ztr_uid_owner(p.uid); }
std::int64_t age(const ident_conn& c) { return c.since_ms; }
std::int64_t age(const ident_proof& p) { return p.made_ms; }
void vacate(ident_conn& c) { close_fd(&c.fd); }
void vacate(ident_proof& p) {
  if (p.live) drop(p);
}

// The entry of `table` a new one of user `uid` (a bound's owner, ztr_uid_owner) goes into, emptied: that user's oldest once it
// holds per_user; else a free one; else the oldest of the user who holds the most.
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
  E* place = own >= per_user ? own_oldest : free_entry;
  if (!place) {
    place = &table[0];  // every entry is held now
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
        place = oldest;
      }
    }
  }
  vacate(*place);
  return place;
}

int int_option(int fd, int level, int name, int* v) {
  socklen_t len = sizeof *v;
  return getsockopt(fd, level, name, v, &len) == 0 && len == sizeof *v ? 0 : -1;
}

// Whether the descriptor a prover handed over is an RX socket no one else can share: IPv4, UDP,
// bound to every address on `port` (host order), without address or port reuse and without a
// device of its own (sockets on different devices may hold the same port).
// Whether socket fd lives in the network namespace of socket ours. A socket of another namespace
// can be bound to any port there, whoever holds that port here (any user may make a namespace of
// its own inside a user namespace). Asked by the namespace's cookie; where the kernel has none, by
// the namespace itself (which needs the right to administer it); refused when neither can be had.
bool same_netns(int fd, int ours) {
  std::uint64_t a = 0, b = 0;
  socklen_t la = sizeof a, lb = sizeof b;
  if (getsockopt(fd, SOL_SOCKET, SO_NETNS_COOKIE, &a, &la) == 0 &&
      getsockopt(ours, SOL_SOCKET, SO_NETNS_COOKIE, &b, &lb) == 0)
    return la == sizeof a && lb == sizeof b && a == b;
  const int na = ioctl(fd, SIOCGSKNS), nb = na >= 0 ? ioctl(ours, SIOCGSKNS) : -1;
  struct stat sa{}, sb{};
  const bool same = nb >= 0 && fstat(na, &sa) == 0 && fstat(nb, &sb) == 0 &&
                    sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  if (na >= 0) ::close(na);
  if (nb >= 0) ::close(nb);
  return same;
}

// Only socket options are asked (a descriptor that is no socket fails the first at once): even an
// fstat of a file waits on its file system, and one in user space need never answer.
bool sole_holder_of(int fd, std::uint16_t port) {
  int domain = 0, type = 0, protocol = 0, reuse_addr = 1, reuse_port = 1;
  if (int_option(fd, SOL_SOCKET, SO_DOMAIN, &domain) < 0 || domain != AF_INET ||
      int_option(fd, SOL_SOCKET, SO_TYPE, &type) < 0 || type != SOCK_DGRAM ||
      int_option(fd, SOL_SOCKET, SO_PROTOCOL, &protocol) < 0 || protocol != IPPROTO_UDP ||
      int_option(fd, SOL_SOCKET, SO_REUSEADDR, &reuse_addr) < 0 || reuse_addr != 0 ||
      int_option(fd, SOL_SOCKET, SO_REUSEPORT, &reuse_port) < 0 || reuse_port != 0)
    return false;
  char device[64] = {};
  socklen_t dlen = sizeof device;
  if (getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device, &dlen) != 0 || dlen != 0) return false;
  if (!same_netns(fd, listen_fd)) return false;
  sockaddr_in a{};
  socklen_t alen = sizeof a;
  return getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) == 0 && alen == sizeof a &&
         a.sin_family == AF_INET && a.sin_addr.s_addr == htonl(INADDR_ANY) && port != 0 &&
         rx_host16(a.sin_port) == port;
}

// ---- descriptors handed over that are no sockets
//
// Every close of a file asks its file system to flush, and a file system in user space answers
// when its daemon likes: a descriptor of such a file, handed over by anyone, would hold this
// process in close() for good. Sockets are closed here (without lingering); anything else goes to
// a closer, a process made by clone() that shares this process's descriptor table and nothing
// else it needs: its close takes the number out of the shared table at once, and only the closer
// waits. A closer ends without a signal to this process (the application's SIGCHLD handling and
// its waits never see it) and is collected by its pid.
//
// Each closer takes the descriptors of one user. While a user's descriptors wait (for a closer,
// or in one), that user's connections are closed unread: whatever they carry is dropped by the
// kernel, which never flushes a descriptor that was not received. At most CLOSERS_MAX closers wait
// at once; beyond them descriptors wait in `doomed`, and while no room is left there no proof is
// read.
constexpr int CLOSERS_MAX = 8, DOOMED_MAX = 64;
// The most descriptors one proof's control data can bring (the room of one, once aligned).
constexpr int FDS_PER_PROOF = int((CMSG_SPACE(sizeof(int)) - CMSG_LEN(0)) / sizeof(int));
struct closer {
  pid_t pid;  // 0: none
  uid_t uid;
};
closer closers[CLOSERS_MAX];
struct doomed_fd {
  int fd;
  uid_t uid;
};
doomed_fd doomed[DOOMED_MAX];
int n_doomed = 0;

bool is_socket(int fd) {
  int type = 0;
  return int_option(fd, SOL_SOCKET, SO_TYPE, &type) == 0;
}

// Collects the closers that have ended.
void collect_closers() {
  for (closer& c : closers) {
    if (c.pid <= 0) continue;
    int status = 0;
    const pid_t r = waitpid(c.pid, &status, WNOHANG | __WALL);
    if (r == c.pid || (r < 0 && errno == ECHILD)) c.pid = 0;  // ended, or not ours (a fork's copy)
  }
}

// Whether descriptors of user uid wait to be closed.
bool user_waits(uid_t uid) {
  for (const closer& c : closers)
    if (c.pid > 0 && c.uid == uid) return true;
  for (int i = 0; i < n_doomed; ++i)
    if (doomed[i].uid == uid) return true;
  return false;
}

// Hands the doomed descriptors of each user to a closer of their own while closers may be made;
// then waits (briefly) until their numbers have left the table, so that no instance forked after
// this inherits them.
void close_doomed() {
  if (n_doomed == 0) return;
  collect_closers();
  for (closer& slot : closers) {
    if (n_doomed == 0) break;
    if (slot.pid > 0) continue;
    const uid_t uid = doomed[0].uid;
    int mine[DOOMED_MAX], n = 0, kept = 0;
    for (int i = 0; i < n_doomed; ++i) {
      if (doomed[i].uid == uid) mine[n++] = doomed[i].fd;
      else doomed[kept++] = doomed[i];
    }
    // Like fork(), but with the descriptor table shared and no signal at the end; the child runs
    // on its own copy of this stack and memory, and calls only close() and _exit().
    const pid_t server = getpid();
    const long pid = syscall(SYS_clone, CLONE_FILES, nullptr, nullptr, nullptr, nullptr);
    if (pid == 0) {
      // Ends with the server: a closer left behind would hold the server's whole descriptor
      // table, its RX port among it. The check after the setting covers a server that ended
      // before it.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != server) _exit(0);
      for (int i = 0; i < n; ++i) ::close(mine[i]);
      _exit(0);
    }
    if (pid < 0) return;  // they wait for the next look
    slot = closer{.pid = pid_t(pid), .uid = uid};
    n_doomed = kept;
    for (int tries = 0; tries < 200; ++tries) {
      bool gone = true;
      for (int i = 0; i < n && gone; ++i) gone = fcntl(mine[i], F_GETFD) < 0;
      if (gone) break;
      const timespec ms{0, 1000000};
      nanosleep(&ms, nullptr);
    }
  }
}

// A descriptor handed over by user uid (-1: unknown) that is refused.
void discard(int fd, uid_t uid) {
  if (fd < 0) return;
  const int saved = errno;
  if (is_socket(fd)) {
    const linger off{.l_onoff = 0, .l_linger = 0};  // a stream with data unsent would wait
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    ::close(fd);
  } else {
    if (n_doomed == DOOMED_MAX) close_doomed();
    if (n_doomed < DOOMED_MAX) doomed[n_doomed++] = doomed_fd{.fd = fd, .uid = uid};
    // else cannot be: a proof is read only with room for its descriptors; kept open rather than
    // waited on
  }
  errno = saved;
}

// Whether a proof of user uid may be read now: none of that user's descriptors wait, and there
// is room for all the descriptors it may bring.
bool may_read(uid_t uid) { return n_doomed + FDS_PER_PROOF <= DOOMED_MAX && !user_waits(uid); }

enum class read_outcome { waits, done };

// Reads the proof of one accepted connection: its bytes and its one descriptor in one message.
// `waits` while nothing has arrived; `done` when the connection has been dealt with: stored with
// its proof, or closed as refused.
read_outcome read_proof(int fd, const ucred& cr, std::int64_t accepted_ms) {
  std::uint8_t b[PROOF_LEN + 1];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  iovec iov{.iov_base = b, .iov_len = sizeof b};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(fd, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return read_outcome::waits;
  // Exactly one descriptor, in control data that arrived whole; every descriptor beyond it (the
  // room of one may hold two once aligned) and any other control message refuse the proof.
  int passed = -1;
  bool refused = n != PROOF_LEN || (m.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) != 0;
  if (n > 0) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
        refused = true;
        continue;
      }
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int d = -1;
        std::memcpy(&d, CMSG_DATA(c) + i * sizeof(int), sizeof d);
        if (passed < 0 && count == 1) {
          passed = d;
        } else {
          discard(d, cr.uid);
          refused = true;
        }
      }
    }
  }
  const std::uint16_t port = n == PROOF_LEN ? zt_get_be16(b + 4) : 0;
  if (refused || passed < 0 || std::memcmp(b, PROOF_MARK, sizeof PROOF_MARK) != 0 ||
      !sole_holder_of(passed, port)) {
    if (passed >= 0) discard(passed, cr.uid);
    ::close(fd);
    return read_outcome::done;
  }
  // The proof's age runs from when it was made: the client's clock reading, never later than the
  // connection's arrival (a claim from the future gains nothing), and one made too long ago is
  // refused however soon the server reads it.
  const std::int64_t made =
      std::int64_t((std::uint64_t(zt_get_be32(b + 12)) << 32) | zt_get_be32(b + 16));
  const std::int64_t now = now_ms();
  const std::int64_t made_ms = made < accepted_ms ? made : accepted_ms;
  if (made_ms + ztr_ident_ttl_ms <= now) {
    discard(passed, cr.uid);
    ::close(fd);
    return read_outcome::done;
  }
  ident_proof* p = place_for(proofs, ztr_uid_owner(cr.uid), PROOFS_PER_USER, now);
  *p = ident_proof{.live = true, .port = port, .calln = zt_get_be32(b + 8), .conn = fd,
                   .sock = passed, .uid = cr.uid, .gid = cr.gid, .made_ms = made_ms};
  return read_outcome::done;
}

void keep_conn(int fd, const ucred& cr, std::int64_t now) {
  *place_for(conns, ztr_uid_owner(cr.uid), CONNS_PER_USER, now) = ident_conn{.fd = fd, .cred = cr, .since_ms = now};
}

// Whether anything came on a connection whose proof is read: its client closed it (or wrote
// more, which no client of ours does).
bool conn_ended(int fd) {
  pollfd p{.fd = fd, .events = POLLIN | POLLRDHUP, .revents = 0};
  return ::poll(&p, 1, 0) != 0;
}

// Reads what has arrived on the identity socket, without waiting: first the connections kept
// from before (a client between its connect and its write), then every new one, whose peer's
// ids are read as it is accepted; proofs that ran out or whose client went are dropped.
void drain() {
  const int saved = errno;  // a look at the socket fails nothing of the caller's
  const std::int64_t now = now_ms();
  last_look_ms = now;
  collect_closers();
  close_doomed();  // what the last look could not hand to a closer
  for (ident_conn& c : conns) {
    if (c.fd < 0) continue;
    if (user_waits(c.cred.uid)) {
      close_fd(&c.fd);  // unread: what it carries is dropped, never received
    } else if (may_read(c.cred.uid) &&
               read_proof(c.fd, c.cred, c.since_ms) == read_outcome::done) {
      c.fd = -1;
    } else if (now - c.since_ms > ztr_ident_ttl_ms) {
      close_fd(&c.fd);
    }
  }
  for (ident_proof& p : proofs)
    if (p.live && (p.made_ms + ztr_ident_ttl_ms <= now || conn_ended(p.conn))) drop(p);
  int accepted = 0;
  for (; accepted < ACCEPT_PER_DRAIN && n_doomed + FDS_PER_PROOF <= DOOMED_MAX; ++accepted) {
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) break;
    ucred cr{};
    socklen_t len = sizeof cr;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0 || len != sizeof cr ||
        user_waits(cr.uid))
      ::close(fd);
    else if (read_proof(fd, cr, now) == read_outcome::waits)
      keep_conn(fd, cr, now);
  }
  if (accepted >= FLOOD_CONNS) flood_until_ms = now_ms() + FLOOD_MS;
  close_doomed();
  errno = saved;
}

// At each pass of the receive engine while the socket is open: a look, now and then, so that
// connections never wait in the listen queue for a newserv call.
void on_pass() {
  if (listen_fd >= 0 && now_ms() - last_look_ms >= PASS_SPACING_MS) drain();
}

// The client's side: the local connection of each import, by slot (descriptor + 1; 0: none).
int import_conns[ZT_MAX_SERVICES];

}  // namespace

// ---- subordinate ids
//
// A user who owns a range of subordinate uids (/etc/subuid, which newuidmap honours) can run
// processes under any of them in a user namespace of its own, and the kernel shows them to us as
// those uids. The bounds count them with the owner. The file is read once, at the first need;
// ranges beyond SUBUID_MAX and owners that cannot be named are left out.
namespace {
constexpr int SUBUID_MAX = 256;
struct subuid_range {
  std::uint32_t first, count;
  uid_t owner;
};
subuid_range subuids[SUBUID_MAX];
int n_subuids = -1;  // -1: not read yet

void read_subuids() {
  n_subuids = 0;
  std::FILE* f = std::fopen(ztr_subuid_path, "re");
  if (!f) return;
  char line[256];
  for (int lines = 0; lines < 4096 && n_subuids < SUBUID_MAX && std::fgets(line, sizeof line, f);
       ++lines) {
    char* first = std::strchr(line, ':');
    char* count = first ? std::strchr(first + 1, ':') : nullptr;
    if (!count) continue;
    *first++ = 0;
    *count++ = 0;
    char* end = nullptr;
    const unsigned long a = std::strtoul(first, &end, 10);
    if (end == first) continue;
    const unsigned long n = std::strtoul(count, &end, 10);
    if (end == count || n == 0 || a > 0xFFFFFFFFul || n > 0xFFFFFFFFul - a) continue;
    uid_t owner = 0;
    const unsigned long id = std::strtoul(line, &end, 10);
    if (*line && *end == 0 && id <= 0xFFFFFFFFul) {
      owner = uid_t(id);
    } else if (const passwd* pw = getpwnam(line)) {
      owner = pw->pw_uid;
    } else {
      continue;
    }
    subuids[n_subuids++] = subuid_range{std::uint32_t(a), std::uint32_t(n), owner};
  }
  std::fclose(f);
}
}  // namespace

uid_t ztr_uid_owner(uid_t uid) {
  if (n_subuids < 0) {
    const int saved = errno;
    read_subuids();
    errno = saved;
  }
  for (int i = 0; i < n_subuids; ++i)
    if (std::uint32_t(uid) - subuids[i].first < subuids[i].count) return subuids[i].owner;
  return uid;
}

void ztr_subuids_forget() { n_subuids = -1; }

void ztr_discard_fd(int fd) {
  discard(fd, uid_t(-1));
  close_doomed();
}

void ztr_proof_drop(ztr_proof* p) {
  close_fd(&p->conn);
  close_fd(&p->sock);
}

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
  for (ident_proof& p : proofs) p = ident_proof{.live = false, .port = 0, .calln = 0, .conn = -1,
                                                .sock = -1, .uid = 0, .gid = 0, .made_ms = 0};
  const int saved = errno;  // an export that goes on without the socket has not failed
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un a;
  const socklen_t n = ident_name(port, &a);
  if (fd >= 0 && (bind(fd, reinterpret_cast<const sockaddr*>(&a), n) != 0 ||
                  listen(fd, LISTEN_QUEUE) != 0)) {
    ::close(fd);  // the name is taken: no caller of this server is ever verified
    errno = saved;
    return -1;
  }
  errno = saved;
  if (fd < 0) return -1;
  listen_fd = fd;
  ++listen_serial;
  last_look_ms = 0;
  flood_until_ms = 0;
  rx_pass_hook = on_pass;
  return 0;
}

int ztr_ident_fd() { return listen_fd; }

std::int32_t ztr_ident_slice_ms() {
  return listen_fd >= 0 && now_ms() < flood_until_ms ? std::int32_t(PASS_SPACING_MS) : 0;
}
std::uint32_t ztr_ident_serial() { return listen_serial; }

void ztr_ident_step() {
  if (listen_fd >= 0) drain();
}

int ztr_ident_export_step(const service_descriptor* cd, std::uint16_t port) {
  // Every server opens it: the statistics reset is taken only from callers proven there, not
  // only the ids a private instance takes on.
  if (!cd) return 0;
  return ztr_ident_listen(port);
}

void ztr_ident_close() {
  if (listen_fd < 0) return;  // the connections and proofs mean something only while open
  const int saved = errno;
  for (ident_conn& c : conns) close_fd(&c.fd);
  for (ident_proof& p : proofs)
    if (p.live) drop(p);
  close_fd(&listen_fd);
  close_doomed();
  rx_pass_hook = nullptr;
  errno = saved;
}

bool ztr_ident_open() { return listen_fd >= 0; }

void ztr_ident_look() {
  if (listen_fd >= 0) drain();
}

bool ztr_ident_take(std::uint32_t addr, std::uint16_t port, std::uint32_t calln,
                    ztr_proof* out) {
  *out = ZTR_NO_PROOF;
  if (listen_fd < 0 || !ztr_local_address(addr)) return false;
  drain();
  const std::int64_t now = now_ms();
  const std::uint16_t p = rx_host16(port);
  ident_proof* found = nullptr;
  for (ident_proof& e : proofs)
    if (held(e, now) && e.port == p && e.calln == calln && (!found || e.made_ms > found->made_ms))
      found = &e;
  if (!found) return false;
  *out = ztr_proof{.conn = found->conn, .sock = found->sock, .uid = found->uid, .gid = found->gid};
  found->conn = found->sock = -1;  // the taker's now; used once
  found->live = false;
  return true;
}

int ztr_ident_prove(std::uint32_t server_addr, std::uint16_t server_port, int rx_sock,
                    std::uint32_t calln) {
  if (rx_sock < 0 || !ztr_local_address(server_addr)) return -1;  // nothing to show elsewhere
  const int saved = errno;  // a failed proof is no failure of the import
  sockaddr_in bound{};
  socklen_t blen = sizeof bound;
  // A blocking connect, bounded: while another user keeps the server's listen queue full, it
  // waits in the kernel for room, which every accept of the server makes, instead of failing at
  // once. The message goes without waiting (MSG_DONTWAIT), and the connection is only polled.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval room{.tv_sec = CONNECT_WAIT_MS / 1000, .tv_usec = CONNECT_WAIT_MS % 1000 * 1000};
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &room, sizeof room);
  if (fd < 0 || getsockname(rx_sock, reinterpret_cast<sockaddr*>(&bound), &blen) != 0 ||
      blen != sizeof bound || bound.sin_family != AF_INET) {
    if (fd >= 0) ::close(fd);
    errno = saved;
    return -1;
  }
  sockaddr_un a;
  const socklen_t n = ident_name(server_port, &a);
  ucred cr{};
  socklen_t len = sizeof cr;
  std::uint8_t b[PROOF_LEN];
  std::memcpy(b, PROOF_MARK, sizeof PROOF_MARK);
  const std::uint64_t made = std::uint64_t(now_ms());
  zt_put_be32(zt_put_be32(zt_put_be32(zt_put_be16(zt_put_be16(b + 4, rx_host16(bound.sin_port)), 0),
                                      calln),
                          std::uint32_t(made >> 32)),
              std::uint32_t(made));
  iovec iov{.iov_base = b, .iov_len = sizeof b};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &rx_sock, sizeof rx_sock);
  // The listener's credentials are those of whoever bound the name: only root (a server that can
  // take on ids) or this process's own user is handed the socket, with which it could send as us.
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&a), n) == 0 &&
                  getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) == 0 && len == sizeof cr &&
                  (cr.uid == 0 || cr.uid == geteuid()) &&
                  sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT) == PROOF_LEN;
  if (!ok) ::close(fd);
  errno = saved;
  return ok ? fd : -1;
}

int ztr_ident_prove_next(const service_descriptor* sd) {
  // The number the next rx_call takes; a proof for a number the call does not get is refused.
  int sock = -1;
  std::uint16_t port = 0;
  rx_getsockport(&sock, &port);
  return ztr_ident_prove(sd->rxcall.peer_addr, rx_host16(sd->rxcall.peer_port), sock,
                         std::uint32_t(rx_glob.next_calln));
}

bool ztr_ident_wait_taken(int conn, std::int32_t ms) {
  if (conn < 0) return true;
  const int saved = errno;
  const std::int64_t until = now_ms() + (ms > 0 ? ms : 0);
  bool taken = false;
  for (;;) {
    const std::int64_t left = until - now_ms();
    pollfd p{.fd = conn, .events = POLLIN | POLLRDHUP, .revents = 0};
    const int r = ::poll(&p, 1, left > 0 ? int(left) : 0);
    if (r > 0) {
      taken = true;  // the server closed its end (or wrote, which no server of ours does)
      break;
    }
    if ((r < 0 && errno != EINTR) || left <= 0) break;
  }
  errno = saved;
  return taken;
}

void ztr_ident_hold(int sid, int conn) {
  if (sid < 0 || sid >= ZT_MAX_SERVICES) {
    if (conn >= 0) ::close(conn);
    return;
  }
  ztr_ident_release(sid);
  import_conns[sid] = conn >= 0 ? conn + 1 : 0;
}

void ztr_ident_release(int sid) {
  if (sid < 0 || sid >= ZT_MAX_SERVICES || import_conns[sid] == 0) return;
  const int saved = errno;
  ::close(import_conns[sid] - 1);
  import_conns[sid] = 0;
  errno = saved;
}

void ztr_ident_release_all() {
  for (int sid = 0; sid < ZT_MAX_SERVICES; ++sid) ztr_ident_release(sid);
}
