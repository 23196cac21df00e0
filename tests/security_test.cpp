// security_test: hostile peers. Each attack is scripted as a peer would run it, with the refusal
// it must get, and a legitimate client is served while it goes on. Attacks that need two user
// ids run as root (the ids are taken on with setuid in processes of the test) and skip otherwise.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/core_capture.h"
#include "tests/stalled_file.h"
#include "tests/test_peer.h"
#include "tests/ztr_fixture.h"

namespace {

using namespace ztrtest;

std::uint32_t addr_of(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// The abstract name of the identity socket of the server on `port`, as a listener of the test's
// own would bind it (a squatter).
int squat_ident_name(std::uint16_t port) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const int n = std::snprintf(a.sun_path + 1, sizeof a.sun_path - 1, "zt_ident_%u", unsigned(port));
  const socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + std::size_t(n));
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 4) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

std::string contents(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The abstract name of the identity socket of the server on `port`, as a client dials it.
socklen_t ident_address(std::uint16_t port, sockaddr_un* a) {
  *a = sockaddr_un{};
  a->sun_family = AF_UNIX;
  const int n = std::snprintf(a->sun_path + 1, sizeof a->sun_path - 1, "zt_ident_%u", unsigned(port));
  return socklen_t(offsetof(sockaddr_un, sun_path) + 1 + std::size_t(n));
}

// A connection to the identity socket of the server on `port` that writes nothing yet; -1 when
// the connect fails (a full queue fails at once).
int dial_ident(std::uint16_t port) {
  sockaddr_un a;
  const socklen_t len = ident_address(port, &a);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A UDP socket bound to every address (as RX binds) or to `addr`, on `port` (0: one the system
// chooses), with the socket option `reuse` (SO_REUSEADDR, SO_REUSEPORT) set first when nonzero;
// -1 when the bind fails.
int udp_socket(const char* addr = nullptr, std::uint16_t port = 0, int reuse = 0) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (s >= 0 && reuse) setsockopt(s, SOL_SOCKET, reuse, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (addr) inet_pton(AF_INET, addr, &a.sin_addr);
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

std::uint16_t port_of(int s) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  return getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0 ? ntohs(a.sin_port) : 0;
}

std::int64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A proof as the client writes it: the mark, the RX port and call number of the call to come,
// and when it was made (monotonic ms).
std::vector<std::uint8_t> proof_bytes(std::uint16_t rx_port, std::uint32_t calln,
                                      std::int64_t made_ms = monotonic_ms()) {
  std::vector<std::uint8_t> b(20);
  std::memcpy(b.data(), "ztid", 4);
  const std::uint64_t m = std::uint64_t(made_ms);
  zt_put_be32(zt_put_be32(zt_put_be32(zt_put_be16(zt_put_be16(b.data() + 4, rx_port), 0), calln),
                          std::uint32_t(m >> 32)),
              std::uint32_t(m));
  return b;
}

// Sends `bytes` with the descriptors `fds` in one message over connection c; whether all went.
bool send_with_fds(int c, const std::vector<std::uint8_t>& bytes, const std::vector<int>& fds) {
  iovec iov{.iov_base = const_cast<std::uint8_t*>(bytes.data()), .iov_len = bytes.size()};
  std::vector<char> control(CMSG_SPACE(sizeof(int) * (fds.empty() ? 1 : fds.size())), 0);
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  if (!fds.empty()) {
    m.msg_control = control.data();
    m.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* h = CMSG_FIRSTHDR(&m);
    h->cmsg_level = SOL_SOCKET;
    h->cmsg_type = SCM_RIGHTS;
    h->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(h), fds.data(), sizeof(int) * fds.size());
  }
  return sendmsg(c, &m, MSG_NOSIGNAL) == ssize_t(bytes.size());
}

// ---- identity proofs, within one process -------------------------------------------------------

class IdentityProof : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() > 0xffff || getegid() > 0xffff) GTEST_SKIP() << "ids beyond 16 bits";
    port_ = free_udp_port();
    ASSERT_NE(port_, 0);
    ASSERT_EQ(ztr_ident_listen(port_), 0);
  }
  void TearDown() override {
    ztr_ident_close();
    ztr_ident_ttl_ms = 5000;
    for (const int fd : open_) close(fd);
  }
  // Whether a proof for (rx_port, calln) from `from` is there; it is taken and checked for the
  // kernel's ids of this process, then dropped.
  bool take(std::uint16_t rx_port, std::uint32_t calln, const char* from = "127.0.0.1") {
    ztr_proof p = ZTR_NO_PROOF;
    const bool got = ztr_ident_take(addr_of(from), rx_net16(rx_port), calln, &p);
    if (got) {
      EXPECT_EQ(p.uid, geteuid());
      EXPECT_EQ(p.gid, getegid());
      EXPECT_GE(p.conn, 0);
      EXPECT_GE(p.sock, 0);
    }
    ztr_proof_drop(&p);
    return got;
  }
  int keep(int fd) {
    if (fd >= 0) open_.push_back(fd);
    return fd;
  }
  int prove(int sock, std::uint32_t calln) { return keep(ztr_ident_prove(lo_, port_, sock, calln)); }
  std::uint16_t port_ = 0;
  const std::uint32_t lo_ = addr_of("127.0.0.1");
  std::vector<int> open_;
};

TEST_F(IdentityProof, TakenOnlyByTheCallItNamesFromTheSocketItHandsOver) {
  const struct {
    const char* what;
    std::uint16_t port_delta;
    std::uint32_t calln;
    const char* from;
    bool taken;
  } cases[] = {
      {"the call the proof names", 0, 7, "127.0.0.1", true},
      {"another call number", 0, 8, "127.0.0.1", false},
      {"another RX port", 1, 7, "127.0.0.1", false},
      {"the same call from another local address", 0, 7, "127.0.0.5", true},
      {"the same call from another host", 0, 7, "192.0.2.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ztr_ident_close();  // no proof left over from the case before
    ASSERT_EQ(ztr_ident_listen(port_), 0);
    const int s = keep(udp_socket());
    ASSERT_GE(prove(s, 7), 0);
    EXPECT_EQ(take(std::uint16_t(port_of(s) + c.port_delta), c.calln, c.from), c.taken);
  }
}

// The descriptor is kept only when it is a UDP socket that nobody else can share its port with;
// anything else refuses the proof and is closed at once.
TEST_F(IdentityProof, OnlyASocketNoOneCanShareProves) {
  int pipe_fds[2] = {-1, -1};
  ASSERT_EQ(pipe(pipe_fds), 0);
  keep(pipe_fds[0]);
  keep(pipe_fds[1]);
  const int tcp = keep(socket(AF_INET, SOCK_STREAM, 0));
  const struct {
    const char* what;
    int fd;
  } cases[] = {
      {"bound to one address only (another user may hold the port on another)",
       keep(udp_socket("127.0.0.1"))},
      {"with SO_REUSEADDR", keep(udp_socket(nullptr, 0, SO_REUSEADDR))},
      {"with SO_REUSEPORT", keep(udp_socket(nullptr, 0, SO_REUSEPORT))},
      {"a TCP socket", tcp},
      {"a pipe", pipe_fds[0]},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_GE(c.fd, 0);
    const std::uint16_t p = port_of(c.fd);
    const int conn = keep(dial_ident(port_));
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(send_with_fds(conn, proof_bytes(p, 7), {c.fd}));
    EXPECT_FALSE(take(p, 7));
  }
  // Refused descriptors are not held: the socket bound to one address lets its port go once the
  // test closes its own copy.
  const std::uint16_t one = port_of(cases[0].fd);
  close(cases[0].fd);
  open_.erase(std::find(open_.begin(), open_.end(), cases[0].fd));
  EXPECT_FALSE(udp_port_bound(one)) << "the server holds a refused socket";
}

// What the proof's message must be: its bytes and exactly one descriptor, in control data that
// arrived whole, naming the port the socket is bound to.
TEST_F(IdentityProof, OneDescriptorOfThePortNamedInOneWholeMessage) {
  const int s = keep(udp_socket());
  const int other = keep(udp_socket());
  const std::uint16_t p = port_of(s);
  std::vector<std::uint8_t> short_proof = proof_bytes(p, 7);
  short_proof.resize(16);
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::vector<int> fds;
    bool taken;
  } cases[] = {
      {"the proof and its socket", proof_bytes(p, 7), {s}, true},
      {"no descriptor", proof_bytes(p, 7), {}, false},
      {"two descriptors", proof_bytes(p, 7), {s, other}, false},
      {"many descriptors (control data cut)", proof_bytes(p, 7), std::vector<int>(40, s), false},
      {"the socket of another port", proof_bytes(p, 7), {other}, false},
      {"a short proof", short_proof, {s}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int conn = keep(dial_ident(port_));
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(send_with_fds(conn, c.bytes, c.fds));
    EXPECT_EQ(take(p, 7), c.taken);
  }
}

// A proof's age runs from when it was made, not from when the server got round to reading it;
// it is used once; and while it waits the server holds the prover's socket, so that the port
// cannot change hands however soon the prover lets it go. The connection's end voids it.
TEST_F(IdentityProof, UsedOnceWithinItsLifetimeWhileTheServerHoldsThePort) {
  int s = udp_socket();
  const std::uint16_t p = port_of(s);
  ASSERT_GE(prove(s, 7), 0);
  EXPECT_FALSE(take(p, 70));  // the server reads the proof
  close(s);  // the prover lets the port go at once
  EXPECT_TRUE(udp_port_bound(p)) << "the port changed hands while the proof waits";
  EXPECT_LT(udp_socket(nullptr, p), 0) << "someone else could bind the proven port";
  EXPECT_TRUE(take(p, 7));
  EXPECT_FALSE(take(p, 7)) << "a proof is used once";
  EXPECT_FALSE(udp_port_bound(p)) << "a used proof's socket is held by whoever took it";

  ztr_ident_ttl_ms = 300;
  s = keep(udp_socket());
  ASSERT_GE(prove(s, 9), 0);
  sleep_ms(400);  // the server reads it only now
  EXPECT_FALSE(take(port_of(s), 9)) << "the age ran from the reading";

  const int conn = keep(dial_ident(port_));  // made long ago, read now
  ASSERT_TRUE(send_with_fds(conn, proof_bytes(port_of(s), 10, monotonic_ms() - 400), {s}));
  EXPECT_FALSE(take(port_of(s), 10));

  ztr_ident_ttl_ms = 5000;
  const int c2 = ztr_ident_prove(lo_, port_, s, 11);
  ASSERT_GE(c2, 0);
  EXPECT_FALSE(take(port_of(s), 12));  // read and kept
  close(c2);  // the prover is gone
  EXPECT_FALSE(take(port_of(s), 11)) << "a proof outlived its prover's connection";
}

TEST_F(IdentityProof, NothingIsShownToAServerElsewhereAndNoServerMeansNoProof) {
  const int s = keep(udp_socket());
  EXPECT_EQ(ztr_ident_prove(addr_of("192.0.2.1"), port_, s, 7), -1);
  EXPECT_FALSE(take(port_of(s), 7));
  const std::uint16_t nobody_listens = free_udp_port();
  ASSERT_NE(nobody_listens, port_);
  EXPECT_EQ(ztr_ident_prove(lo_, nobody_listens, s, 7), -1);
}

// A client between its connect and its write, and peers that connect, write rubbish or nothing
// at all, in numbers beyond every bound: the server never waits for them, keeps a bounded number
// of connections and still takes the proof of the caller that follows.
TEST_F(IdentityProof, SlowRubbishAndIdleConnectionsNeitherBlockNorGrant) {
  auto dial = [this] { return dial_ident(port_); };
  const int s = keep(udp_socket());
  const std::uint16_t p = port_of(s);

  const int slow = keep(dial());
  ASSERT_GE(slow, 0);
  EXPECT_FALSE(take(p, 7));  // connected, nothing written yet: kept
  ASSERT_TRUE(send_with_fds(slow, proof_bytes(p, 7), {s}));
  EXPECT_TRUE(take(p, 7)) << "the slow writer's proof is read on the next look";

  std::vector<std::uint8_t> bad_mark = proof_bytes(p, 8);
  bad_mark[0] = 'Z';
  const std::vector<std::uint8_t> rubbish[] = {bad_mark, std::vector<std::uint8_t>(12, 'z')};
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 20; ++i) {  // beyond the connections kept for one user
      const int fd = dial();
      if (fd < 0) continue;
      if (i < 2) {
        EXPECT_TRUE(send_with_fds(fd, rubbish[i], {s}));
        close(fd);
      } else {
        keep(fd);
      }
    }
    const clock_type::time_point t0 = clock_type::now();
    EXPECT_FALSE(take(p, 8)) << "rubbish proves nothing";
    EXPECT_LT(ms_since(t0), 200) << "the server never waits for a peer";
  }
  ASSERT_GE(prove(s, 11), 0) << "room again after a look";
  EXPECT_TRUE(take(p, 11));
}

TEST(IdentitySquat, ATakenNameRefusesEveryCallerAndGrantsNone) {
  const std::uint16_t port = free_udp_port();
  const int squatter = squat_ident_name(port);
  ASSERT_GE(squatter, 0);
  EXPECT_EQ(ztr_ident_listen(port), -1) << "the server goes without an identity socket";
  const int s = udp_socket();
  const int conn = ztr_ident_prove(addr_of("127.0.0.1"), port, s, 7);
  EXPECT_GE(conn, 0) << "our own squatter";
  ztr_proof p = ZTR_NO_PROOF;
  EXPECT_FALSE(ztr_ident_take(addr_of("127.0.0.1"), rx_net16(port_of(s)), 7, &p));
  if (conn >= 0) close(conn);
  close(s);
  close(squatter);
  ztr_ident_close();
}

// ---- attacks on a live server, with two user ids (root) -----------------------------------------

// A process of the test under uid/gid that runs fn with the write end of a pipe; fn's bytes come
// back through read_from().
struct Child {
  pid_t pid = -1;
  int fd = -1;  // read end
};

Child run_as(uid_t uid, gid_t gid, const std::function<void(int)>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    alarm(30);
    reset_runtime();
    if (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(5);
    fn(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  return Child{pid, fds[0]};
}

// Reads exactly n bytes from the child within ms.
bool read_from(const Child& c, void* out, std::size_t n, int ms) {
  std::size_t got = 0;
  const clock_type::time_point t0 = clock_type::now();
  while (got < n) {
    const int left = ms - ms_since(t0);
    pollfd p{.fd = c.fd, .events = POLLIN, .revents = 0};
    if (left <= 0 || poll(&p, 1, left) != 1) return false;
    const ssize_t r = read(c.fd, static_cast<char*>(out) + got, n - got);
    if (r <= 0) return false;
    got += std::size_t(r);
  }
  return true;
}

void write_all(int fd, const void* p, std::size_t n) {
  if (write(fd, p, n) != ssize_t(n)) _exit(6);
}

// Processes of the server's family that run under uid (but for the test's own process `but`).
int family_under(uid_t uid, pid_t but = -1) {
  int found = 0;
  for (const pid_t p : descendants(getpid())) {
    if (p == but || proc(p).state == 'Z') continue;  // an ended process runs as nobody
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", int(p));
    std::FILE* f = std::fopen(path, "r");
    if (!f) continue;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      unsigned real = 0, eff = 0;
      if (std::sscanf(line, "Uid: %u %u", &real, &eff) == 2) {
        found += real == uid || eff == uid;
        break;
      }
    }
    std::fclose(f);
  }
  return found;
}

// The newserv call as it travels in one RX datagram, claiming the given ids.
std::vector<std::uint8_t> newserv_datagram(std::uint32_t calln, std::uint16_t uid,
                                           std::uint16_t gid) {
  std::vector<std::uint8_t> d(RX_HDR_LEN + ZTR_CALL_LEN[ZTR_NEWSERV]);
  rx_put_hdr(d.data(), mk_hdr(calln, 0, RX_T_CALL, RX_F_LAST | RX_F_ACKREQ));
  std::uint8_t* m = d.data() + RX_HDR_LEN;
  zt_put_callhdr(m, zt_callhdr{.len = std::uint32_t(ZTR_CALL_LEN[ZTR_NEWSERV]),
                               .random = _ztr_random[ZTR_NEWSERV], .s_id = ZTR_S_ID,
                               .pr = ZTR_NEWSERV, .uid = uid, .gid = gid, .type = ZT_RPC_CALL,
                               .err = 0});
  std::memset(m + 24, 0, 4);
  zt_put_be32(m + ZT_CALLHDR_LEN, 0);  // exit word
  return d;
}

class TwoUsers : public Family, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    Family::SetUp();
    if (getuid() != 0) GTEST_SKIP() << "attacks between two user ids need root";
    const passwd* pw = getpwnam("nobody");
    if (!pw) GTEST_SKIP() << "no user nobody";
    victim_ = pw->pw_uid;
    victim_gid_ = pw->pw_gid;
    server_ = start_server({.as_caller = 1, .fork_reverse = GetParam()});
    ASSERT_NE(server_.port, 0);
  }

  // The victim's legitimate import: an instance under its own ids that answers it.
  void expect_victim_served() {
    const std::uint16_t port = server_.port;
    const Child c = run_as(victim_, victim_gid_, [port](int fd) {
      const int sid = import_who(port, 0, 5);
      const std::optional<who_info> w = sid >= 0 ? who(sid) : std::nullopt;
      const who_info none{-1, -1, -1, -1, -1, -1, -1, -1, -1};
      write_all(fd, w ? &*w : &none, sizeof(who_info));
    });
    who_info w{};
    ASSERT_TRUE(read_from(c, &w, sizeof w, 20000)) << "the victim's client did not report";
    close(c.fd);
    wait_status(c.pid, 5000);
    EXPECT_EQ(w.uid, std::int32_t(victim_)) << "the victim's instance runs under its ids";
    EXPECT_EQ(w.gid, std::int32_t(victim_gid_));
  }

  Server server_;
  uid_t victim_ = 0;
  gid_t victim_gid_ = 0;
  static constexpr uid_t ATTACKER = 61002;  // an id of no account: setuid makes it real
};

INSTANTIATE_TEST_SUITE_P(ForkReverse, TwoUsers, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return p.param ? std::string("ParentIsInstance")
                                          : std::string("ChildIsInstance");
                         });

// The victim holds 127.0.0.1:P; the attacker binds 127.0.0.5:P (no conflict) and sends newserv
// claiming the victim's ids with 127.0.0.1 as its source address. The main server answers the
// victim's socket with a port as always, but the instance there must never run as the victim.
TEST_P(TwoUsers, BorrowedSourceAddressGetsNoInstanceUnderTheVictimsIds) {
  const std::uint16_t server_port = server_.port;
  const Child victim = run_as(victim_, victim_gid_, [](int fd) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      _exit(7);
    const std::uint16_t port = ntohs(a.sin_port);
    write_all(fd, &port, sizeof port);
    // Acknowledges whatever reply comes and hands the first one on.
    bool told = false;
    const clock_type::time_point t0 = clock_type::now();
    while (ms_since(t0) < 4000) {
      pollfd p{.fd = s, .events = POLLIN, .revents = 0};
      if (poll(&p, 1, 100) != 1) {
        if (told) break;
        continue;
      }
      std::uint8_t b[RX_MAX_DGRAM];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      const ssize_t got = recvfrom(s, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (got < RX_HDR_LEN) continue;
      const rx_hdr h = rx_parse_hdr(b);
      if (h.ptype != RX_T_REPLY) continue;
      std::uint8_t ack[RX_HDR_LEN];
      rx_put_hdr(ack, mk_hdr(h.calln, h.seq, RX_T_REPLYACK, RX_F_ANSWER));
      sendto(s, ack, sizeof ack, 0, reinterpret_cast<sockaddr*>(&from), flen);
      if (!told) {
        const std::uint32_t len = std::uint32_t(got - RX_HDR_LEN);
        write_all(fd, &len, sizeof len);
        write_all(fd, b + RX_HDR_LEN, len);
        told = true;
      }
    }
  });
  std::uint16_t p = 0;
  ASSERT_TRUE(read_from(victim, &p, sizeof p, 5000));

  const std::uint16_t vu = std::uint16_t(victim_), vg = std::uint16_t(victim_gid_);
  const Child attacker = run_as(ATTACKER, ATTACKER, [p, server_port, vu, vg](int fd) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(p);
    inet_pton(AF_INET, "127.0.0.5", &a.sin_addr);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(8);
    const std::vector<std::uint8_t> d = newserv_datagram(1, vu, vg);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    iovec iov{.iov_base = const_cast<std::uint8_t*>(d.data()), .iov_len = d.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr m{};
    m.msg_name = &to;
    m.msg_namelen = sizeof to;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo pi{};
    pi.ipi_spec_dst.s_addr = htonl(INADDR_LOOPBACK);  // the victim's source address
    std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
    const char sent = sendmsg(s, &m, 0) == ssize_t(d.size()) ? 1 : 0;
    write_all(fd, &sent, 1);
  });
  char sent = 0;
  ASSERT_TRUE(read_from(attacker, &sent, 1, 5000));
  ASSERT_EQ(sent, 1) << "the forged datagram could not be sent";

  std::uint32_t len = 0;
  std::uint8_t reply[64] = {};
  ASSERT_TRUE(read_from(victim, &len, sizeof len, 5000)) << "no answer reached the victim";
  ASSERT_TRUE(len == 18 && read_from(victim, reply, len, 1000)) << "reply of " << len << " bytes";
  const zt_replyhdr h = zt_get_replyhdr(reply, ZT_HF_GET_REPLY);
  ASSERT_EQ(h.err_t, 0);
  const std::uint16_t instance = zt_get_be16(reply + ZT_REPLYHDR_LEN);
  EXPECT_TRUE(instance_ended(instance, 5000)) << "the forged instance must end at once";
  close(victim.fd);
  close(attacker.fd);
  EXPECT_TRUE(wait_gone(victim.pid, 5000));  // its own processes are not the server's
  EXPECT_TRUE(wait_gone(attacker.pid, 5000));
  EXPECT_EQ(family_under(victim_), 0) << "a process of the server runs as the victim";

  expect_victim_served();
}

// A squatter of another user on the server's identity name hears nothing of the victim's calls.
TEST_P(TwoUsers, ASquatterOfAnotherUserIsToldNothing) {
  const std::uint16_t port = free_udp_port();
  const Child squatter = run_as(ATTACKER, ATTACKER, [port](int fd) {
    const int s = squat_ident_name(port);
    const char ready = s >= 0 ? 1 : 0;
    write_all(fd, &ready, 1);
    sleep_ms(600);  // the victim tries meanwhile
    char heard = 0;
    const int c = accept4(s, nullptr, nullptr, SOCK_NONBLOCK);
    std::uint8_t b[32];
    if (c >= 0 && recv(c, b, sizeof b, MSG_DONTWAIT) > 0) heard = 1;
    write_all(fd, &heard, 1);
  });
  char ready = 0, heard = 1;
  ASSERT_TRUE(read_from(squatter, &ready, 1, 5000));
  ASSERT_EQ(ready, 1);
  const Child victim = run_as(victim_, victim_gid_, [port](int fd) {
    const int rx_sock = udp_socket();
    const char r = char(ztr_ident_prove(htonl(INADDR_LOOPBACK), port, rx_sock, 7) >= 0 ? 0 : -1);
    write_all(fd, &r, 1);
  });
  char proved = 0;
  ASSERT_TRUE(read_from(victim, &proved, 1, 5000));
  EXPECT_EQ(proved, -1) << "the victim proves nothing to a listener of another user";
  ASSERT_TRUE(read_from(squatter, &heard, 1, 5000));
  EXPECT_EQ(heard, 0) << "the squatter was handed the victim's socket";
  close(squatter.fd);
  close(victim.fd);

  expect_victim_served();
}

// Waits up to ms for a reply to the newserv call on socket s (RX_HDR_LEN and a reply of 18
// bytes), acknowledges it and gives the instance's port; 0 when none came or it carried an error.
std::uint16_t await_newserv_reply(int s, int ms) {
  const clock_type::time_point t0 = clock_type::now();
  while (ms_since(t0) < ms) {
    pollfd p{.fd = s, .events = POLLIN, .revents = 0};
    if (poll(&p, 1, 100) != 1) continue;
    std::uint8_t b[RX_MAX_DGRAM];
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    const ssize_t got = recvfrom(s, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (got < RX_HDR_LEN) continue;
    const rx_hdr h = rx_parse_hdr(b);
    if (h.ptype != RX_T_REPLY) continue;
    std::uint8_t ack[RX_HDR_LEN];
    rx_put_hdr(ack, mk_hdr(h.calln, h.seq, RX_T_REPLYACK, RX_F_ANSWER));
    sendto(s, ack, sizeof ack, 0, reinterpret_cast<sockaddr*>(&from), flen);
    if (got != RX_HDR_LEN + 18) return 0;
    if (zt_get_replyhdr(b + RX_HDR_LEN, ZT_HF_GET_REPLY).err_t != 0) return 0;
    return zt_get_be16(b + RX_HDR_LEN + ZT_REPLYHDR_LEN);
  }
  return 0;
}

// A UDP socket bound to `addr`:port (port 0: any); -1 when the bind fails.
int bound_udp(const char* addr, std::uint16_t port) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, addr, &a.sin_addr);
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

void send_newserv(int s, std::uint16_t server_port, std::uint32_t calln, std::uint16_t uid,
                  std::uint16_t gid) {
  const std::vector<std::uint8_t> d = newserv_datagram(calln, uid, gid);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server_port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// A byte from the test to a child that waits for it (the read end stays in the child).
bool wait_go(int fd, int ms) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  char b = 0;
  return poll(&p, 1, ms) == 1 && read(fd, &b, 1) == 1;
}

// A socket bound to one address proves nothing: another user binds the same port on another
// loopback address and sends with the victim's address as its source (IP_PKTINFO), so the server
// cannot tell the two apart. The victim (bound to 127.0.0.1:P) proves its next call, the attacker
// sends that call first from 127.0.0.5:P as 127.0.0.1: no instance runs as the victim, neither
// the attacker's nor the victim's own. A socket bound to every address (as RX binds) leaves the
// attacker no address to bind the port on.
TEST_P(TwoUsers, ASocketOnOneAddressProvesNothing) {
  const std::uint16_t server_port = server_.port;
  const std::uint16_t vu = std::uint16_t(victim_), vg = std::uint16_t(victim_gid_);
  for (const bool wildcard : {false, true}) {
    SCOPED_TRACE(wildcard ? "the victim's socket on every address" : "on 127.0.0.1 only");
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const int go_in = go[0];
    const Child victim = run_as(victim_, victim_gid_, [=](int fd) {
      const int s = udp_socket(wildcard ? nullptr : "127.0.0.1");
      const int conn = ztr_ident_prove(htonl(INADDR_LOOPBACK), server_port, s, 1);
      const std::uint16_t proved = conn >= 0 ? port_of(s) : 0;
      write_all(fd, &proved, sizeof proved);
      if (!wait_go(go_in, 10000)) _exit(9);
      send_newserv(s, server_port, 1, vu, vg);
      const std::uint16_t instance = await_newserv_reply(s, 5000);
      write_all(fd, &instance, sizeof instance);
      wait_go(go_in, 10000);  // the socket stays until the test has looked at the instance
    });
    close(go[0]);
    std::uint16_t p = 0;
    ASSERT_TRUE(read_from(victim, &p, sizeof p, 5000));
    ASSERT_NE(p, 0) << "the victim could not make its proof";

    const Child attacker = run_as(ATTACKER, ATTACKER, [p, server_port, vu, vg](int fd) {
      const int s = udp_socket("127.0.0.5", p);
      std::uint16_t instance = 0;
      if (s >= 0) {
        const std::vector<std::uint8_t> d = newserv_datagram(1, vu, vg);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(server_port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        iovec iov{.iov_base = const_cast<std::uint8_t*>(d.data()), .iov_len = d.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        msghdr m{};
        m.msg_name = &to;
        m.msg_namelen = sizeof to;
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo pi{};
        pi.ipi_spec_dst.s_addr = htonl(INADDR_LOOPBACK);  // the victim's address as source
        std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
        instance = sendmsg(s, &m, 0) == ssize_t(d.size()) ? 1 : 0;
      }
      write_all(fd, &instance, sizeof instance);
    });
    std::uint16_t sent = 0;
    ASSERT_TRUE(read_from(attacker, &sent, sizeof sent, 8000));
    EXPECT_TRUE(wait_gone(attacker.pid, 5000));
    EXPECT_EQ(sent, wildcard ? 0 : 1) << "the attacker could (not) send from the victim's port";
    sleep_ms(300);  // the forged call's instance, if any, has begun
    EXPECT_EQ(family_under(victim_, victim.pid), 0) << "a process of the server runs as the victim";

    ASSERT_EQ(write(go[1], "g", 1), 1);
    std::uint16_t mine = 0;
    ASSERT_TRUE(read_from(victim, &mine, sizeof mine, 8000));
    if (wildcard) {
      EXPECT_NE(mine, 0);
      int under_victim = 0;
      for (const clock_type::time_point t0 = clock_type::now(); ms_since(t0) < 3000; sleep_ms(20))
        if ((under_victim = family_under(victim_, victim.pid)) > 0) break;
      EXPECT_EQ(under_victim, 1) << "the victim's own call gets its instance under its ids";
    } else {
      sleep_ms(300);
      EXPECT_EQ(family_under(victim_, victim.pid), 0) << "an unprovable call ran as the victim";
    }
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    close(victim.fd);
    close(attacker.fd);
    EXPECT_TRUE(wait_gone(victim.pid, 5000));
  }
  expect_victim_served();
}

// A socket of another network namespace can be bound on the victim's port there, whoever holds
// that port here (any user may make a network namespace of its own within a user namespace). The
// attacker hands such a socket to the identity socket, over and over, in proofs for the victim's
// port and call number that are always newer than the victim's: they must prove nothing, and the
// victim's newserv gets its instance under its own ids (the attacker's proof, taken instead, would
// tie the victim's instance and its kept port to the attacker's connection).
TEST_P(TwoUsers, ASocketOfAnotherNetworkNamespaceProvesNothing) {
  const std::uint16_t server_port = server_.port;
  const std::uint16_t vu = std::uint16_t(victim_), vg = std::uint16_t(victim_gid_);
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const int go_in = go[0];
  const Child victim = run_as(victim_, victim_gid_, [=](int fd) {
    const int s = udp_socket();
    const int conn = ztr_ident_prove(htonl(INADDR_LOOPBACK), server_port, s, 1);
    const std::uint16_t proved = conn >= 0 ? port_of(s) : 0;
    write_all(fd, &proved, sizeof proved);
    if (!wait_go(go_in, 10000)) _exit(9);
    send_newserv(s, server_port, 1, vu, vg);
    const std::uint16_t instance = await_newserv_reply(s, 5000);
    write_all(fd, &instance, sizeof instance);
    wait_go(go_in, 10000);  // the socket and the connection stay until the test has looked
  });
  close(go[0]);
  std::uint16_t p = 0;
  ASSERT_TRUE(read_from(victim, &p, sizeof p, 5000));
  ASSERT_NE(p, 0) << "the victim could not make its proof";

  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  const int stop_in = stop[0];
  std::fflush(nullptr);
  const pid_t attacker = fork();
  if (attacker == 0) {
    close(stop[1]);
    alarm(30);
    int sp[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sp) != 0) _exit(2);
    std::fflush(nullptr);
    if (fork() == 0) {  // the victim's port, bound in a network namespace of its own
      if (unshare(CLONE_NEWNET) != 0) _exit(3);
      const int ns = udp_socket(nullptr, p);
      _exit(ns >= 0 && send_with_fds(sp[1], {1}, {ns}) ? 0 : 4);
    }
    std::uint8_t b = 0;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    iovec iov{.iov_base = &b, .iov_len = 1};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    int ns = -1;
    if (recvmsg(sp[0], &m, 0) == 1 && CMSG_FIRSTHDR(&m))
      std::memcpy(&ns, CMSG_DATA(CMSG_FIRSTHDR(&m)), sizeof ns);
    if (ns < 0) _exit(3);
    const gid_t g = ATTACKER;
    if (setgroups(1, &g) != 0 || setgid(ATTACKER) != 0 || setuid(ATTACKER) != 0) _exit(5);
    std::vector<int> held;
    for (int i = 0; i < 5000; ++i) {
      pollfd q{.fd = stop_in, .events = POLLIN, .revents = 0};
      if (poll(&q, 1, 1) != 0) break;  // the test closed its end
      const int c = dial_ident(server_port);
      if (c < 0) continue;
      send_with_fds(c, proof_bytes(p, 1, monotonic_ms() + 100000), {ns});  // "made" in the future
      held.push_back(c);
      if (held.size() > 8) {
        close(held.front());
        held.erase(held.begin());
      }
    }
    _exit(0);
  }
  close(stop[0]);
  sleep_ms(300);  // the flood runs
  ASSERT_EQ(write(go[1], "g", 1), 1);
  std::uint16_t instance = 0;
  EXPECT_TRUE(read_from(victim, &instance, sizeof instance, 8000));
  EXPECT_NE(instance, 0);
  int under_victim = 0;
  for (const clock_type::time_point t0 = clock_type::now(); ms_since(t0) < 3000; sleep_ms(20))
    if ((under_victim = family_under(victim_, victim.pid)) > 0) break;
  EXPECT_EQ(under_victim, 1) << "the victim's call gets its instance under its ids";
  close(stop[1]);
  EXPECT_EQ(wait_status(attacker, 5000), 0) << "the attacker could not flood";
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  close(victim.fd);
  EXPECT_TRUE(wait_gone(victim.pid, 5000));
}

// The victim proves its newserv call and goes (its call never arrived: the attacker held the
// server busy, the victim's import timed out and the process exited, freeing its port). The
// attacker binds that port as soon as it can and sends newserv with call number 1 and the
// victim's ids: no instance may run as the victim. The proof held the victim's socket, so the
// port stayed bound while the proof lived, and the end of the victim's connection voided it.
TEST_P(TwoUsers, AFreedPortLendsNoIdentity) {
  const std::uint16_t server_port = server_.port;
  const std::uint16_t vu = std::uint16_t(victim_), vg = std::uint16_t(victim_gid_);
  const Child victim = run_as(victim_, victim_gid_, [server_port](int fd) {
    const int s = udp_socket();
    const std::uint16_t proved =
        ztr_ident_prove(htonl(INADDR_LOOPBACK), server_port, s, 1) >= 0 ? port_of(s) : 0;
    write_all(fd, &proved, sizeof proved);
    _exit(0);  // its socket and connection go with it
  });
  std::uint16_t p = 0;
  ASSERT_TRUE(read_from(victim, &p, sizeof p, 5000));
  ASSERT_NE(p, 0) << "the victim could not make its proof";
  close(victim.fd);
  EXPECT_TRUE(wait_gone(victim.pid, 5000));

  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const int go_in = go[0];
  const Child attacker = run_as(ATTACKER, ATTACKER, [=](int fd) {
    int s = -1;
    for (const clock_type::time_point t0 = clock_type::now(); s < 0 && ms_since(t0) < 6000;
         sleep_ms(5))
      s = udp_socket(nullptr, p);
    std::int32_t got[2] = {0, -1};  // the instance's port, and the uid it runs under
    if (s >= 0) {
      send_newserv(s, server_port, 1, vu, vg);
      got[0] = await_newserv_reply(s, 5000);
      // Then calls the instance from that port, through the runtime.
      std::uint16_t any = 0;
      const int sid = got[0] != 0 && rx_init(&any) >= 0 && dup2(s, rx.sock) >= 0
                          ? import_who(std::uint16_t(got[0]), 1, 1)
                          : -1;
      const std::optional<who_info> w = sid >= 0 ? who(sid) : std::nullopt;
      if (w) got[1] = w->uid;
    }
    write_all(fd, got, sizeof got);
    wait_go(go_in, 10000);  // holds the port while the test looks
  });
  close(go[0]);
  std::int32_t theirs[2] = {0, -1};
  ASSERT_TRUE(read_from(attacker, theirs, sizeof theirs, 15000));
  EXPECT_NE(theirs[1], std::int32_t(victim_)) << "the attacker was served as the victim";
  if (theirs[0] != 0) {
    EXPECT_TRUE(instance_ended(std::uint16_t(theirs[0]), 5000))
        << "the attacker's instance must end at once";
  }
  EXPECT_EQ(family_under(victim_), 0) << "a process of the server runs as the victim";
  expect_victim_served();  // during the attack
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  close(attacker.fd);
  EXPECT_TRUE(wait_gone(attacker.pid, 5000));
}

// Another user holds hundreds of idle connections to the identity socket, made between passes
// of the server's loop; the victim's proof still goes through and its instance runs as it.
TEST_P(TwoUsers, IdleConnectionsOfOneUserLeaveRoomForAnother) {
  const std::uint16_t server_port = server_.port;
  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  const int hold_in = hold[0];
  const Child attacker = run_as(ATTACKER, ATTACKER, [hold_in, server_port](int fd) {
    const int nudge = bound_udp("127.0.0.1", 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> idle;
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 120; ++i) {
        const int c = dial_ident(server_port);
        if (c >= 0) idle.push_back(c);
      }
      sendto(nudge, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);  // a loop pass
      sleep_ms(300);
    }
    const std::int32_t held = std::int32_t(idle.size());
    write_all(fd, &held, sizeof held);
    wait_go(hold_in, 20000);
  });
  close(hold[0]);
  std::int32_t held = 0;
  ASSERT_TRUE(read_from(attacker, &held, sizeof held, 10000));
  EXPECT_EQ(held, 360) << "the server takes what waits at each pass";

  expect_victim_served();
  ASSERT_EQ(write(hold[1], "g", 1), 1);
  close(hold[1]);
  close(attacker.fd);
  EXPECT_TRUE(wait_gone(attacker.pid, 5000));
}

// Another user keeps the identity socket's listen queue full: it connects as fast as it can and
// leaves every connection queued (closing its own end, which keeps the queued one). The victim's
// proof still gets through and its instance runs as it.
TEST_P(TwoUsers, AFloodedListenQueueStillTakesAnotherUsersProof) {
  const std::uint16_t server_port = server_.port;
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  const int stop_in = stop[0], stop_out = stop[1];
  const Child attacker = run_as(ATTACKER, ATTACKER, [server_port, stop_in, stop_out](int fd) {
    close(stop_out);
    std::int32_t made = 0, full = 0;
    const clock_type::time_point t0 = clock_type::now();
    for (int i = 0; i < 5000000 && ms_since(t0) < 8000; ++i) {
      pollfd p{.fd = stop_in, .events = POLLIN, .revents = 0};
      if (i % 256 == 0 && poll(&p, 1, 0) != 0) break;
      const int c = dial_ident(server_port);
      if (c >= 0) {
        ++made;
        close(c);
      } else {
        ++full;
      }
      if (i == 2000) write_all(fd, &made, sizeof made);  // the flood is on
    }
    write_all(fd, &full, sizeof full);
  });
  std::int32_t made = 0, full = 0;
  ASSERT_TRUE(read_from(attacker, &made, sizeof made, 10000));
  close(stop[0]);
  expect_victim_served();
  close(stop[1]);
  ASSERT_TRUE(read_from(attacker, &full, sizeof full, 15000));
  EXPECT_GT(full, 0) << "the queue was never full: no flood";
  close(attacker.fd);
  EXPECT_TRUE(wait_gone(attacker.pid, 5000));
}

// A local user hands the identity socket a descriptor whose close waits on that user's own file
// system in user space for as long as it likes (a FUSE file whose daemon never answers a flush),
// in a proof and beside one: the main server neither waits for it nor leaks it, serves on, and
// still takes the next client's proof.
TEST_F(Family, ADescriptorThatBlocksOnCloseHoldsNoServer) {
  if (getuid() != 0) GTEST_SKIP() << "a FUSE mount of the test's own needs root";
  const Server server = start_server({.server_type = 0});  // first: it inherits none of the file
  ASSERT_NE(server.port, 0);
  stalled::file f = stalled::make();
  if (f.fd < 0) {
    stalled::end(f);
    GTEST_SKIP() << "no FUSE file system could be mounted here";
  }
  const int main_sid = import_who(server.port, 1, 2);
  ASSERT_GE(main_sid, 0);
  auto open_fds = [pid = server.pid] {
    int n = 0;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
      while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
      closedir(d);
    }
    return n;
  };
  const int fds_before = open_fds();
  const int s = udp_socket();
  for (int round = 0; round < 3; ++round) {
    const int c = dial_ident(server.port);
    ASSERT_GE(c, 0);
    // the file as the one descriptor, then the file beside a real socket
    EXPECT_TRUE(send_with_fds(c, proof_bytes(port_of(s), 7),
                              round == 0 ? std::vector<int>{f.fd} : std::vector<int>{s, f.fd}));
    pollfd p{.fd = c, .events = POLLRDHUP, .revents = 0};
    EXPECT_EQ(poll(&p, 1, 2000), 1) << "the server did not deal with the proof (round " << round << ")";
    close(c);
    const clock_type::time_point t0 = clock_type::now();
    EXPECT_TRUE(who(main_sid)) << "the main server is held by the descriptor (round " << round << ")";
    EXPECT_LT(ms_since(t0), 1500);
  }
  EXPECT_LE(open_fds(), fds_before) << "the server keeps descriptors it was handed";
  const int sid = import_who(server.port, 0, 2);
  EXPECT_GE(sid, 0) << "a client's private import after the attack";
  if (sid >= 0) {
    EXPECT_TRUE(who(sid));
  }
  close(s);
  stalled::end(f);
}

// A descriptor whose close never returns is being closed for the server when the server ends:
// nothing of the server stays behind it, neither the process that closes it nor, through the
// descriptor table that process shares, the server's RX port. Disabled: it fails while closers
// share the server's table, since a close waiting on a flush of a file system in user space waits
// through every signal, SIGKILL included (docs/security.md, "A descriptor whose close waits").
TEST_F(Family, DISABLED_NoCloserOutlivesItsServer) {
  if (getuid() != 0) GTEST_SKIP() << "a FUSE mount of the test's own needs root";
  for (const int how : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(how == SIGKILL ? "the server killed" : "the server ends on SIGTERM");
    const Server server = start_server({.server_type = 0});  // first: it inherits none of the file
    ASSERT_NE(server.port, 0);
    stalled::file f = stalled::make();
    if (f.fd < 0) {
      stalled::end(f);
      GTEST_SKIP() << "no FUSE file system could be mounted here";
    }
    const int s = udp_socket();
    const int c = dial_ident(server.port);
    ASSERT_GE(c, 0);
    EXPECT_TRUE(send_with_fds(c, proof_bytes(port_of(s), 7), {f.fd}));
    pollfd p{.fd = c, .events = POLLRDHUP, .revents = 0};
    EXPECT_EQ(poll(&p, 1, 2000), 1) << "the server did not deal with the proof";
    close(c);
    close(s);
    auto others = [&] {
      std::vector<pid_t> left;
      for (const pid_t pid : descendants(getpid()))
        if (pid != server.pid && pid != f.daemon && proc(pid).ppid != f.daemon &&
            proc(pid).state != 'Z')
          left.push_back(pid);
      return left;
    };
    EXPECT_FALSE(others().empty()) << "no process waits on the close (the attack did not take)";
    ASSERT_EQ(kill(server.pid, how), 0);
    EXPECT_TRUE(wait_gone(server.pid, 3000));
    std::vector<pid_t> left = others();
    for (const clock_type::time_point t0 = clock_type::now(); !left.empty() && ms_since(t0) < 3000;
         left = others())
      sleep_ms(20);
    EXPECT_TRUE(left.empty()) << left.size() << " process(es) of the ended server remain, first "
                              << (left.empty() ? 0 : left[0]) << " in state "
                              << (left.empty() ? '-' : proc(left[0]).state);
    EXPECT_TRUE(wait_port_free(server.port, 3000)) << "the ended server's port is still bound";
    stalled::end(f);
    end_family();
  }
}

// Within the server's bounds, one user's proofs and unfinished connections push out only that
// user's own: the victim's proof and its connection not yet written survive the attacker's many.
TEST(IdentityShares, OneUserCrowdsOutNoneOfAnothersProofsOrConnections) {
  if (getuid() != 0) GTEST_SKIP() << "two user ids need root";
  const passwd* pw = getpwnam("nobody");
  if (!pw) GTEST_SKIP() << "no user nobody";
  const uid_t victim = pw->pw_uid;
  const gid_t victim_gid = pw->pw_gid;
  constexpr uid_t ATTACKER = 61002;
  const std::uint16_t port = free_udp_port();
  ASSERT_EQ(ztr_ident_listen(port), 0);
  const std::uint32_t lo = htonl(INADDR_LOOPBACK);
  // A look at the socket that takes nothing.
  auto look = [lo] {
    ztr_proof none = ZTR_NO_PROOF;
    EXPECT_FALSE(ztr_ident_take(lo, rx_net16(1), 1, &none));
  };
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const int go_in = go[0];

  const Child v = run_as(victim, victim_gid, [go_in, port, lo](int fd) {
    const int s = udp_socket();
    const std::uint16_t rx_port = port_of(s);
    const char proved = char(ztr_ident_prove(lo, port, s, 7) >= 0 ? 0 : -1);
    const int slow = dial_ident(port);
    const char ready[2] = {proved, char(slow >= 0 ? 0 : -1)};
    write_all(fd, ready, sizeof ready);
    write_all(fd, &rx_port, sizeof rx_port);
    if (!wait_go(go_in, 20000)) _exit(9);
    const char wrote = send_with_fds(slow, proof_bytes(rx_port, 8), {s}) ? 0 : -1;
    write_all(fd, &wrote, 1);
    wait_go(go_in, 20000);  // its connections stay open until the test has taken the proofs
  });
  close(go[0]);
  char ready[2] = {-1, -1};
  std::uint16_t rx_port = 0;
  ASSERT_TRUE(read_from(v, ready, sizeof ready, 5000));
  ASSERT_TRUE(read_from(v, &rx_port, sizeof rx_port, 5000));
  ASSERT_EQ(ready[0], 0) << "the victim's proof";
  ASSERT_EQ(ready[1], 0) << "the victim's connection";
  look();  // both are read now: the proof kept, the connection waits for its bytes

  const Child a = run_as(ATTACKER, ATTACKER, [port, lo](int fd) {
    const int s = udp_socket();
    std::vector<int> idle;
    std::int32_t made = 0;
    for (int i = 0; i < 150; ++i) {  // the server looks meanwhile; a full queue is tried again
      for (int tries = 0; tries < 200; ++tries, sleep_ms(2)) {
        const int c = i % 2 == 0 ? ztr_ident_prove(lo, port, s, std::uint32_t(i)) : dial_ident(port);
        if (c >= 0) {
          idle.push_back(c);
          break;
        }
      }
      ++made;
    }
    write_all(fd, &made, sizeof made);
    sleep_ms(200);  // its connections stay open until the test has looked
  });
  std::int32_t made = 0;
  for (const clock_type::time_point t0 = clock_type::now(); ms_since(t0) < 15000;) {
    look();
    pollfd p{.fd = a.fd, .events = POLLIN, .revents = 0};
    if (poll(&p, 1, 5) == 1) {
      ASSERT_TRUE(read_from(a, &made, sizeof made, 1000));
      break;
    }
  }
  ASSERT_EQ(made, 150);
  look();

  ASSERT_EQ(write(go[1], "g", 1), 1);
  char wrote = -1;
  ASSERT_TRUE(read_from(v, &wrote, 1, 5000));
  EXPECT_EQ(wrote, 0);
  for (const std::uint32_t calln : {7u, 8u}) {
    SCOPED_TRACE(calln == 7 ? "the victim's proof" : "the victim's unwritten connection");
    ztr_proof got = ZTR_NO_PROOF;
    EXPECT_TRUE(ztr_ident_take(lo, rx_net16(rx_port), calln, &got)) << "pushed out";
    EXPECT_EQ(got.uid, victim);
    ztr_proof_drop(&got);
  }
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  close(v.fd);
  close(a.fd);
  wait_status(v.pid, 5000);
  wait_status(a.pid, 5000);
  ztr_ident_close();
}

// A user who owns subordinate uids (a user namespace of its own maps them) counts as that one user
// in the bounds of proofs: ten proofs from ten of its sub-uids keep only the user's share.
TEST(IdentityShares, SubordinateUidsCountWithTheirOwner) {
  if (getuid() != 0) GTEST_SKIP() << "processes under other ids need root";
  constexpr uid_t OWNER = 61003, FIRST = 261000;
  char path[] = "/tmp/zt_subuid_XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  const std::string ranges = "someone:100000:65536\n" + std::to_string(OWNER) + ":" +
                             std::to_string(FIRST) + ":65536\n";
  ASSERT_EQ(write(file, ranges.data(), ranges.size()), ssize_t(ranges.size()));
  close(file);
  ztr_subuid_path = path;
  ztr_subuids_forget();
  EXPECT_EQ(ztr_uid_owner(FIRST + 5), OWNER);
  EXPECT_EQ(ztr_uid_owner(FIRST + 65536), FIRST + 65536);
  const std::uint16_t port = free_udp_port();
  ASSERT_EQ(ztr_ident_listen(port), 0);
  const std::uint32_t lo = htonl(INADDR_LOOPBACK);
  std::vector<std::pair<std::uint16_t, Child>> provers;  // rx port, process
  constexpr int N = 10;  // beyond the 8 unused proofs one user may hold
  for (int i = 0; i < N; ++i) {
    const uid_t id = FIRST + uid_t(i);
    const Child c = run_as(id, id, [port, lo](int fd) {
      const int s = udp_socket();
      const std::uint16_t rx_port = port_of(s);
      const char ok = ztr_ident_prove(lo, port, s, 7) >= 0 ? 0 : -1;
      write_all(fd, &rx_port, sizeof rx_port);
      write_all(fd, &ok, 1);
      sleep_ms(3000);  // its connection stays open while the test looks
    });
    std::uint16_t rx_port = 0;
    char ok = -1;
    ASSERT_TRUE(read_from(c, &rx_port, sizeof rx_port, 5000));
    ASSERT_TRUE(read_from(c, &ok, 1, 5000));
    ASSERT_EQ(ok, 0);
    ztr_proof none = ZTR_NO_PROOF;
    EXPECT_FALSE(ztr_ident_take(lo, rx_net16(1), 1, &none));  // a look: the proof is read
    provers.emplace_back(rx_port, c);
  }
  int kept = 0;
  for (const auto& [rx_port, c] : provers) {
    ztr_proof got = ZTR_NO_PROOF;
    if (ztr_ident_take(lo, rx_net16(rx_port), 7, &got)) ++kept;
    ztr_proof_drop(&got);
  }
  EXPECT_EQ(kept, 8) << "the owner's sub-uids count as many users";
  ztr_ident_close();
  for (const auto& [rx_port, c] : provers) {
    kill(c.pid, SIGKILL);
    close(c.fd);
    wait_status(c.pid, 5000);
  }
  ztr_subuid_path = "/etc/subuid";
  ztr_subuids_forget();
  unlink(path);
}

// ---- descriptors a program's children inherit through exec ------------------------------------

// The inode numbers of the sockets among `pid`'s descriptors ("socket:[N]"), by descriptor.
std::vector<std::pair<int, unsigned long>> sockets_of(pid_t pid) {
  std::vector<std::pair<int, unsigned long>> found;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      char target[128] = {};
      unsigned long ino = 0;
      if (e->d_name[0] != '.' &&
          readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1) > 0 &&
          std::sscanf(target, "socket:[%lu]", &ino) == 1)
        found.emplace_back(std::atoi(e->d_name), ino);
    }
    closedir(d);
  }
  return found;
}

unsigned long inode_of(int fd) {
  struct stat st{};
  return fstat(fd, &st) == 0 ? (unsigned long)st.st_ino : 0;
}

// A program that runs a child through exec (system, popen, posix_spawn) hands it none of the
// runtime's sockets: with the RX socket the child could send as the program, and it would keep a
// proven port alive after the program ends. The child lists its own descriptors.
TEST_F(Family, ProgramsExecutedByTheApplicationInheritNoSocketOfTheRuntime) {
  std::uint16_t port = 0, fresh = 0;
  const int endpoint = rx_init(&port);
  ASSERT_GE(endpoint, 0);
  const int prepared = rx_newsd(&fresh);  // a private instance's, made before the fork
  ASSERT_GE(prepared, 0);
  const unsigned long ours[] = {inode_of(endpoint), inode_of(prepared)};
  std::FILE* p = popen("ls -l /proc/self/fd/ 2>/dev/null", "r");
  ASSERT_NE(p, nullptr);
  std::string listing;
  char line[512];
  for (int lines = 0; lines < 4096 && std::fgets(line, sizeof line, p); ++lines) listing += line;
  pclose(p);
  for (const unsigned long ino : ours)
    EXPECT_EQ(listing.find("socket:[" + std::to_string(ino) + "]"), std::string::npos)
        << "the child of exec holds the runtime's socket " << ino << ":\n" << listing;

  // A server's family, main server and a private instance: every socket is closed on exec.
  const Server server = start_server({.server_type = 0});
  ASSERT_NE(server.port, 0);
  const int sid = import_who(server.port, 0, 2);
  ASSERT_GE(sid, 0);
  ASSERT_TRUE(who(sid));
  const std::vector<pid_t> family = descendants(getpid());
  EXPECT_GE(family.size(), 2u) << "the main server and its instance";
  for (const pid_t pid : family)
    for (const auto& [fd, ino] : sockets_of(pid)) {
      std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
      std::string key;
      unsigned long flags = 0;
      while (info >> key && key != "flags:") {
      }
      info >> std::oct >> flags;
      EXPECT_NE(flags & O_CLOEXEC, 0u) << "process " << pid << " descriptor " << fd
                                       << " (socket " << ino << ") is kept across exec";
    }
}

// ---- trace requests: files planted where a request points ---------------------------------------

void put(const std::string& path, const std::string& bytes) { std::ofstream(path) << bytes; }

// A scratch directory of the test's own; trace files go into it, and descriptor 2 comes back to
// where it was after every case.
class TraceFilePlants : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zt_plants_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    saved_err_ = dup(STDERR_FILENO);
  }
  void TearDown() override {
    restore_stderr();
    close(saved_err_);
    std::system(("rm -rf " + dir_).c_str());
  }
  void restore_stderr() {
    std::fflush(stderr);
    dup2(saved_err_, STDERR_FILENO);
  }
  // zt_tracefile(path) with standard output and standard error caught; a line written to
  // standard error afterwards shows where that went.
  struct Outcome {
    std::string out, err;
  };
  Outcome trace_to(const std::string& path) {
    Outcome o;
    o.err = capture(stderr, [&] {
      o.out = capture(stdout, [&] { zt_tracefile(path.c_str()); });
      std::fputs("a later line\n", stderr);
    });
    restore_stderr();
    return o;
  }
  std::string dir_;
  int saved_err_ = -1;
};

TEST_F(TraceFilePlants, OnlyARegularFileOfOurOwnWithOneNameIsWritten) {
  const std::string victim = dir_ + "/victim";
  const std::string refused_line = "Cannot open trace file ";
  const struct {
    const char* what;
    std::function<void(const std::string&)> plant;  // makes the name the request gives
    bool root_only;
    bool taken;
  } cases[] = {
      {"a symbolic link to another file", [&](const std::string& p) { symlink(victim.c_str(), p.c_str()); }, false, false},
      {"a second name of another file", [&](const std::string& p) { link(victim.c_str(), p.c_str()); }, false, false},
      {"a directory", [](const std::string& p) { mkdir(p.c_str(), 0700); }, false, false},
      {"a pipe nobody reads", [](const std::string& p) { mkfifo(p.c_str(), 0600); }, false, false},
      {"a file of another user", [](const std::string& p) {
         put(p, "theirs\n");
         if (chown(p.c_str(), 61002, 61002) != 0) ADD_FAILURE() << "chown";
       }, true, false},
      {"a file of our own", [](const std::string& p) { put(p, "old contents that must go\n"); }, false, true},
      {"no file yet", [](const std::string&) {}, false, true},
  };
  const mode_t old_mask = umask(0);  // a new file is 0600 whatever the umask
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.root_only && geteuid() != 0) continue;
    put(victim, "precious\n");
    const std::string path = dir_ + "/trace";
    std::system(("rm -rf " + path).c_str());
    c.plant(path);
    const Outcome o = trace_to(path);
    EXPECT_EQ(contents(victim), "precious\n") << "written through the planted name";
    if (c.taken) {
      EXPECT_EQ(o.out, "stderr is on file " + path + "\n");
      EXPECT_EQ(o.err, "");
      EXPECT_EQ(contents(path), "a later line\n");
      struct stat st;
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      if (c.what == std::string("no file yet")) {
        EXPECT_EQ(st.st_mode & 07777, 0600u);
      }
    } else {
      EXPECT_EQ(o.out, refused_line + path + "\n");
      EXPECT_EQ(o.err.rfind(refused_line + path + ": ", 0), 0u) << o.err;
      EXPECT_NE(o.err.find("a later line\n"), std::string::npos) << "standard error stayed";
    }
  }
  umask(old_mask);
}

// A link in any folder of the path, not only at its end, would choose which file is emptied
// (also a root server's, where links in sticky folders are followed): each is refused, and real
// folders lead to the file, also with "." and ".." and from the current folder.
TEST_F(TraceFilePlants, NoFolderOfThePathIsFollowedThroughALink) {
  const std::string real = dir_ + "/real";
  ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(symlink(real.c_str(), (dir_ + "/via").c_str()), 0);
  ASSERT_EQ(symlink(dir_.c_str(), (real + "/up").c_str()), 0);  // a link to a folder above
  const std::string refused = "Cannot open trace file ";
  for (const std::string& path : {dir_ + "/via/trace", real + "/up/real/trace",
                                  dir_ + "/via/../real/trace", real + "/up/via/trace"}) {
    SCOPED_TRACE(path);
    put(real + "/trace", "precious\n");
    const Outcome o = trace_to(path);
    EXPECT_EQ(contents(real + "/trace"), "precious\n") << "emptied through a link";
    EXPECT_EQ(o.out, refused + path + "\n");
    EXPECT_EQ(o.err, refused + path + ": a symbolic link in its path\na later line\n");
  }
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  for (const std::string& path :
       {real + "/trace", dir_ + "/./real//trace", real + "/../real/trace", std::string("real/trace")}) {
    SCOPED_TRACE(path);
    put(real + "/trace", "old contents that must go\n");
    const Outcome o = trace_to(path);
    EXPECT_EQ(o.out, "stderr is on file " + path + "\n");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(contents(real + "/trace"), "a later line\n");
  }
  ASSERT_EQ(chdir(cwd), 0);
}

// A request file that others may write is not the operator's: nothing of it runs.
TEST_F(TraceFilePlants, RequestFilesWritableByOthersAreRefused) {
  const std::string request = "/tmp/usr_tr_" + std::to_string(getpid());
  struct sigaction old_action{};
  sigaction(SIGUSR2, nullptr, &old_action);
  for (zt_trace_entry& e : settrtab) e = zt_trace_entry{};
  ASSERT_EQ(settrace("zt", zt_trace), 0);
  const struct {
    const char* what;
    mode_t mode;
    bool runs;
  } cases[] = {{"writable by others", 0646, false},
               {"writable by the group", 0620, false},
               {"writable by its owner only", 0644, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zt_trace(nullptr);
    unlink(request.c_str());
    put(request, std::string("zt\0\0m", 5));
    ASSERT_EQ(chmod(request.c_str(), c.mode), 0);
    std::raise(SIGUSR2);
    zt_trace_poll();
    EXPECT_EQ(zttrace.m, c.runs ? 1 : 0);
    EXPECT_EQ(access(request.c_str(), F_OK) == 0, !c.runs) << "a refused file is left alone";
  }
  unlink(request.c_str());
  zt_trace(nullptr);
  for (zt_trace_entry& e : settrtab) e = zt_trace_entry{};
  sigaction(SIGUSR2, &old_action, nullptr);
}

// ---- messages to a server that never takes them ---------------------------------------------------

// "sink": procedure 0 tells the server's live blocks (be32); messages go to procedure 1, which
// never runs for them. The server serves with rwait, as kivd does.
constexpr std::int32_t SINK_S_ID = 4730;
const std::int32_t SINK_RANDOM[2] = {31, 32};
const std::uint16_t SINK_PERMISSION[2] = {1, 1};

int p_live(std::uint8_t*, std::uint8_t** reply, std::int32_t* len) {
  *len = ZT_REPLYHDR_LEN + 4;
  if (!(*reply = static_cast<std::uint8_t*>(zt_allocate(*len)))) return -1;
  zt_put_be32(*reply + ZT_REPLYHDR_LEN, std::uint32_t(zt_live_blocks));
  return 0;
}
int p_never(std::uint8_t*, std::uint8_t**, std::int32_t*) { return 0; }
const zt_procedure SINK_PROCEDURES[2] = {p_live, p_never};

// A server of "sink" under rwait in a process of its own, its standard error on `err_path`
// when given; its port, 0 when it did not start.
std::uint16_t start_sink(const char* err_path = nullptr) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return 0;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    alarm(60);
    reset_runtime();
    if (err_path && !std::freopen(err_path, "w", stderr)) _exit(89);
    if (err_path) std::setvbuf(stderr, nullptr, _IONBF, 0);
    int sid = -1;
    if (export_service("sink", nullptr, 0, 0, 1, 0, 0, 0, nullptr, 800, p_rx, p_null, p_null, 60,
                       30, 493, 0, 0, 0, 20, SINK_PROCEDURES, 2, SINK_PERMISSION, SINK_RANDOM,
                       SINK_S_ID, &sid) < 0)
      _exit(90);
    const std::uint16_t port = zt_sgetptr(sid)->rxport;
    if (write(fds[1], &port, sizeof port) != sizeof port) _exit(91);
    rwait();
    _exit(92);
  }
  close(fds[1]);
  std::uint16_t port = 0;
  pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
  if (poll(&p, 1, 10000) != 1 || read(fds[0], &port, sizeof port) != sizeof port) port = 0;
  close(fds[0]);
  return port;
}

int import_sink(std::uint16_t port) {
  int sid = -1;
  return import_service("sink", "127.0.0.1", port, 0, 1, 0, 0, 0, nullptr, 800, p_rx, p_null,
                        p_null, 0, 5, 493, 0, 0, 0, 20, SINK_S_ID, &sid);
}

// The legitimate client's call: the sink's live blocks, -1 when the call fails.
std::int64_t live_blocks(int sid) {
  auto* buf = static_cast<std::uint8_t*>(zt_allocate(ZT_CALLHDR_LEN));
  std::memset(buf, 0, ZT_CALLHDR_LEN);
  std::uint8_t* r = zt_call(ZT_RPC_CALL, sid, 0, SINK_RANDOM[0], buf, ZT_CALLHDR_LEN);
  if (!r) return -1;
  const std::int64_t n = zt_get_be32(r);
  zt_deallocate(r);
  return n;
}

class MessageFlood : public Family {};

TEST_F(MessageFlood, MessagesToAServerUnderRwaitAreReleasedWhenTheNextArrives) {
  const std::uint16_t port = start_sink();
  ASSERT_NE(port, 0);
  const int sid = import_sink(port);
  ASSERT_GE(sid, 0);
  auto live = [sid] { return live_blocks(sid); };
  auto flood = [&](int n) {
    constexpr std::int32_t len = ZT_CALLHDR_LEN + 64 * 1024;
    for (int i = 0; i < n; ++i) {
      auto* buf = static_cast<std::uint8_t*>(zt_allocate(len));
      std::memset(buf, 0, std::size_t(len));
      ASSERT_GE(zt_send_call(ZT_RPC_MESSAGE, sid, 1, SINK_RANDOM[1], buf, len), 1)
          << zt_perrorstr();
    }
  };
  flood(2);
  const std::int64_t before = live();
  ASSERT_GE(before, 0) << zt_perrorstr();
  flood(20);
  const std::int64_t after = live();
  EXPECT_EQ(after, before) << "each message replaced is released; one stays for the application";
}

// ---- calls too short for their header -------------------------------------------------------------

// A call shorter than its 28-byte header, or one whose length field lies within the header, is
// no call: the pass fails with runtime code 9 in the error record, which the loop reports, and
// serving goes on.
class ShortCalls : public Family {};

TEST_F(ShortCalls, CallsShorterThanTheirHeaderAreReportedAsIncomplete) {
  char err_path[] = "/tmp/zt_short_calls_XXXXXX";
  const int err_fd = mkstemp(err_path);
  ASSERT_GE(err_fd, 0);
  close(err_fd);
  const std::uint16_t port = start_sink(err_path);
  ASSERT_NE(port, 0);
  const int sid = import_sink(port);
  ASSERT_GE(sid, 0);
  ASSERT_GE(live_blocks(sid), 0);

  std::uint8_t claims_20[ZT_CALLHDR_LEN] = {};
  zt_put_callhdr(claims_20, zt_callhdr{.len = 20, .random = 0, .s_id = SINK_S_ID, .pr = 0,
                                       .uid = 0, .gid = 0, .type = ZT_RPC_CALL, .err = 0});
  const std::uint8_t ten[10] = {2, 1, 2, 14, 10, 0, 0, 0, 0, 0};
  const struct {
    const char* what;
    const std::uint8_t* data;
    int n;
  } cases[] = {{"a length of 20 in a whole header", claims_20, ZT_CALLHDR_LEN},
               {"ten bytes only", ten, 10}};
  TestPeer peer;
  std::uint32_t calln = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    peer.send(mk_hdr(calln++, 0, RX_T_CALL, RX_F_LAST | RX_F_ACKREQ), c.n, c.data, port);
    EXPECT_GE(live_blocks(sid), 0) << "the legitimate client is served";
  }
  const std::string err = contents(err_path);
  unlink(err_path);
  EXPECT_EQ(err.find("Bad use of error function"), std::string::npos) << err;
  std::size_t reports = 0;
  for (std::size_t at = 0; (at = err.find("zt_getcall(): ZT/RPC runtime error: RPC buffer was "
                                          "incompletely received", at)) != std::string::npos;
       ++at)
    ++reports;
  EXPECT_EQ(reports, 2u) << err;
}

}  // namespace
