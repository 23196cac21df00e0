// The programs at their boundaries: kivd with a port argument that is not a plain number, kiv
// against a port where nothing answers and against servers that answer garbage. Each ends with
// its defined report and exit status, never with a signal. (A taken port, -port without a value,
// options and an unknown host are covered in kiv_e2e_test.cpp.)
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "rx/rx_internal.h"
#include "tests/kiv_support.h"
#include "tests/udp_support.h"

namespace {

using kivtest::run;
using kivtest::run_result;

int count(const std::string& s, const std::string& what) {
  int n = 0;
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// The UDP port a process of ours has bound: its sockets' inodes looked up in /proc/net/udp.
int bound_port_of(pid_t pid) {
  std::vector<std::string> inodes;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      char link[64] = {};
      const std::string path = dir + "/" + e->d_name;
      if (::readlink(path.c_str(), link, sizeof link - 1) > 0 && std::strncmp(link, "socket:[", 8) == 0)
        inodes.emplace_back(link + 8, std::strlen(link + 8) - 1);
    }
    ::closedir(d);
  }
  std::FILE* f = std::fopen("/proc/net/udp", "r");
  if (!f) return -1;
  char line[512];
  int port = -1;
  while (port < 0 && std::fgets(line, sizeof line, f)) {
    unsigned addr = 0, p = 0;
    char inode[32] = {};
    if (std::sscanf(line, " %*d: %x:%x %*x:%*x %*x %*x:%*x %*x:%*x %*x %*d %*d %31s", &addr, &p,
                    inode) != 3)
      continue;
    for (const std::string& i : inodes)
      if (i == inode) port = int(p);
  }
  std::fclose(f);
  return port;
}

// kivd with -port values that are not plain numbers: read as atoi reads them.
TEST(KivdBoundary, PortArgumentsThatAreNotPlainNumbers) {
  const int free = kivtest::free_udp_port();
  ASSERT_GT(free, 0);
  const struct {
    std::string value;
    int port;   // where kivd serves; 0: a port the system chose
  } CASES[] = {
      {std::to_string(free) + "junk", free},   // the digits count, the rest is ignored
      {"abc", 0},                             // no digits: port 0
      {"", 0},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE("-port '" + c.value + "'");
    const pid_t pid = kivtest::spawn({KIVD_PATH, "-port", c.value});
    ASSERT_GT(pid, 0);
    int port = -1;
    for (int i = 0; i < 250 && port <= 0; ++i) {
      ::usleep(20000);
      port = bound_port_of(pid);
    }
    ASSERT_GT(port, 0) << "kivd serves nowhere";
    if (c.port > 0) { EXPECT_EQ(port, c.port); }
    const run_result r = run({KIV_PATH, "127.0.0.1", "-port", std::to_string(port)}, 30000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count(r.err, ") ok\n"), 10) << r.err;
    EXPECT_EQ(kivtest::stop_child(pid), 1000 + SIGTERM) << "kivd served on until it was stopped";
  }
}

// A port beyond 16 bits, and one beyond what the conversion can hold: the low 16 bits of the
// value (65535 for the second); kivd serves there, or reports the port taken, never worse.
TEST(KivdBoundary, HugePortValues) {
  for (const char* value : {"99999999999999999999", "4294967295"}) {
    SCOPED_TRACE(value);
    int out = -1, err = -1;
    const pid_t pid = kivtest::spawn({KIVD_PATH, "-port", value}, &out, &err);
    ASSERT_GT(pid, 0);
    bool serving = false;
    for (int i = 0; i < 150 && !serving && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) {
      ::usleep(20000);
      serving = bound_port_of(pid) == 65535;
    }
    const int status = kivtest::stop_child(pid);
    char buf[512] = {};
    const ssize_t n = ::read(err, buf, sizeof buf - 1);
    ::close(out);
    ::close(err);
    if (serving) {
      EXPECT_EQ(status, 1000 + SIGTERM);
    } else {   // another process has 65535
      EXPECT_EQ(status, 1);
      EXPECT_EQ(std::string(buf, std::size_t(n > 0 ? n : 0)).rfind("EXPORT: ", 0), 0u) << buf;
    }
  }
}

// kiv against a port where nothing answers: every call fails with RX's time-out, every test
// reports it, and kiv ends with status 2 after the ten tests (about 5 s each).
TEST(KivBoundary, PortWithoutServer) {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);   // bound and mute, so nobody else takes it
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const run_result r = run({KIV_PATH, "127.0.0.1", "-port", std::to_string(ntohs(a.sin_port))}, 100000);
  ::close(s);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(count(r.err, "Test '"), 10) << r.err;
  EXPECT_EQ(count(r.err, "RX Protocol error: timeout on message transmission"), 10) << r.err;
}

// A port where nothing is bound: the host answers with ICMP port unreachable, and in the fast
// profile (the default) kiv's ten calls fail at once with RX code 7, the run ending within a
// second. A malformed profile name changes nothing but a line on standard error.
TEST(KivBoundary, ClosedPortFailsAtOnce) {
  const struct {
    const char* env;   // ZT_RX_PROFILE; null: unset
    const char* note;
  } cases[] = {{nullptr, ""}, {"fast", ""},
               {"quick", "ZT_RX_PROFILE=\"quick\" is not an RX profile (classic or fast); using fast\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    if (c.env) ::setenv("ZT_RX_PROFILE", c.env, 1); else ::unsetenv("ZT_RX_PROFILE");
    const auto t0 = std::chrono::steady_clock::now();
    const run_result r = run({KIV_PATH, "127.0.0.1", "-port", std::to_string(free_udp_port())},
                             20000);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - t0).count();
    ::unsetenv("ZT_RX_PROFILE");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(count(r.err, "Test '"), 10) << r.err;
    EXPECT_EQ(count(r.err, "RX Protocol error: no RX port at the remote IP address"), 10) << r.err;
    EXPECT_EQ(r.err.find("ZT_RX_PROFILE") == std::string::npos, !*c.note) << r.err;
    if (*c.note) {
      EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err;
    }
    EXPECT_LT(ms, 1000);
  }
}

// A server that answers garbage: every datagram gets a datagram of random bytes back, and every
// call segment also an acknowledgement and a "reply" of random bytes in correct RX segments, or
// an error packet. Deterministic from the seed.
[[noreturn]] void garbage_server(int fd, std::uint32_t seed) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::mt19937 rng(seed);
  for (int i = 0; i < 20000; ++i) {
    std::uint8_t b[2048];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    const ssize_t n = ::recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) continue;   // the receive time-out
    auto send = [&](const std::uint8_t* p, std::size_t k) {
      ::sendto(fd, p, k, 0, reinterpret_cast<sockaddr*>(&from), fl);
    };
    std::uint8_t g[600];
    const std::size_t glen = rng() % sizeof g;
    for (std::size_t k = 0; k < glen; ++k) g[k] = std::uint8_t(rng());
    send(g, glen);
    if (n < RX_HDR_LEN) continue;
    const rx_hdr h = rx_parse_hdr(b);
    if (h.ptype != RX_T_CALL || !(h.pflags & RX_F_LAST)) continue;
    std::uint8_t ack[RX_HDR_LEN];
    rx_put_hdr(ack, {.calln = h.calln, .seq = h.seq, .magic = RX_MAGIC, .ptype = RX_T_CALLACK,
                     .window = 3, .pflags = RX_F_ANSWER});
    send(ack, sizeof ack);
    std::uint8_t reply[RX_HDR_LEN + 80];
    const unsigned kind = rng() % 4;
    const std::size_t rlen = 1 + rng() % 80;
    for (std::size_t k = 0; k < rlen; ++k) reply[RX_HDR_LEN + k] = std::uint8_t(rng());
    if (kind == 1) {   // a plausible header with a random length and error type
      reply[RX_HDR_LEN] = 2;
      zt_put_le32(reply + RX_HDR_LEN + 4, std::uint32_t(rng() % 200));
    }
    rx_put_hdr(reply, {.calln = h.calln, .seq = 0, .magic = RX_MAGIC, .ptype = RX_T_REPLY,
                       .window = std::uint8_t(rng()),
                       .pflags = std::uint8_t(kind == 3 ? RX_F_ERROR : RX_F_LAST | RX_F_ACKREQ)});
    send(reply, RX_HDR_LEN + rlen);
  }
  ::_exit(0);
}

TEST(KivBoundary, ServerThatAnswersGarbage) {
  for (std::uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    timeval tv{.tv_sec = 0, .tv_usec = 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::fflush(nullptr);
    const pid_t server = ::fork();
    if (server == 0) garbage_server(fd, seed);
    ::close(fd);
    const run_result r = run({KIV_PATH, "127.0.0.1", "-port", std::to_string(ntohs(a.sin_port))}, 100000);
    kivtest::stop_child(server);
    EXPECT_TRUE(r.status == 0 || r.status == 2) << "status " << r.status << "\n" << r.err;
    EXPECT_EQ(count(r.err, "Test '"), 10) << "every test ran to its end:\n" << r.err;
    EXPECT_GE(count(r.err, "RPC "), 5) << "the garbage made calls fail:\n" << r.err;
  }
}

}  // namespace
