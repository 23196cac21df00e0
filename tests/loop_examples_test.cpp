// The examples of examples/loop as they run: "tally" served from an epoll loop in C and from
// standalone Asio in C++, each beside a TCP listener and a timer of its own and calling a kivd,
// called by tally_client from another process, forking a private instance per client, taking a
// trace request through its own signal handling, and ending at SIGTERM.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/kiv_support.h"

namespace {

struct child {
  pid_t pid = -1;
  ~child() { kivtest::stop_child(pid); }
};

// One line read from fd within ms, without its line end; "" when none came.
std::string read_line(int fd, int ms) {
  std::string line;
  const kivtest::clock::time_point t0 = kivtest::clock::now();
  while (kivtest::ms_since(t0) < ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) != 1) continue;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

// The status line the server's TCP listener gives.
std::string tcp_status(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(std::uint16_t(port));
  std::string line;
  if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) line = read_line(s, 2000);
  if (s >= 0) ::close(s);
  return line;
}

unsigned field(const std::string& status, const char* name) {
  const std::size_t at = status.find(std::string(name) + " ");
  return at == std::string::npos ? ~0u : unsigned(std::stoul(status.substr(at + std::strlen(name) + 1)));
}

// The children the process has, zombies included.
std::string children_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string read_all(int fd, int ms) {
  std::string out;
  const kivtest::clock::time_point t0 = kivtest::clock::now();
  while (kivtest::ms_since(t0) < ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) != 1) {
      if (!out.empty()) break;
      continue;
    }
    char b[4096];
    const ssize_t n = ::read(fd, b, sizeof b);
    if (n <= 0) break;
    out.append(b, std::size_t(n));
  }
  return out;
}

class LoopExample : public testing::TestWithParam<const char*> {};

TEST_P(LoopExample, ServesForksCallsKivBesideTcpAndATimerAndEndsAtSigterm) {
  const std::uint16_t kiv_port = free_udp_port();
  child kivd;
  kivd.pid = kivtest::spawn({KIVD_PATH, "-port", std::to_string(kiv_port)});
  ASSERT_GT(kivd.pid, 0);
  for (int i = 0; i < 100 && !udp_port_seen(kiv_port); ++i) ::usleep(20000);

  int out = -1, err = -1;
  child srv;
  srv.pid = kivtest::spawn({GetParam(), "-kiv", std::to_string(kiv_port), "-time", "60"}, &out, &err);
  ASSERT_GT(srv.pid, 0);
  const std::string ready = read_line(out, 10000);
  unsigned udp = 0;
  int tcp = 0;
  ASSERT_EQ(std::sscanf(ready.c_str(), "ready udp %u tcp %d", &udp, &tcp), 2) << ready;
  ::usleep(100000);   // the timer ticks a few times before the first instance is made

  // Two clients, each served by an instance of its own (the total starts afresh in each).
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const kivtest::run_result r = kivtest::run({TALLY_CLIENT_PATH, "127.0.0.1", std::to_string(udp)}, 20000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "add(5) = 5\nadd(7) = 12\ntotal() = 12\nrelay(21) = 42\nticks() > 0\n") << r.err;
  }

  // The main server: its own total untouched, its timer running, kiv asked (for the ticks), and
  // the two instances, released by their clients, reaped.
  std::string status;
  const kivtest::clock::time_point t0 = kivtest::clock::now();
  do {
    ::usleep(50000);
    status = tcp_status(tcp);
  } while (kivtest::ms_since(t0) < 5000 && (field(status, "instances") != 0 || field(status, "kiv") == 0));
  EXPECT_EQ(field(status, "total"), 0u) << status;
  EXPECT_EQ(field(status, "served"), 0u) << status;
  EXPECT_GT(field(status, "ticks"), 20u) << status;
  EXPECT_GE(field(status, "kiv"), 1u) << status;
  EXPECT_EQ(field(status, "instances"), 0u) << status;
  std::string kids;
  for (int i = 0; i < 60 && !(kids = children_of(srv.pid)).empty(); ++i) ::usleep(50000);
  EXPECT_EQ(kids, "") << "children left (zombies are reaped by pid by the step)";

  // A trace request reaches the runtime through the program's own signal handling (a signalfd:
  // SIGUSR2 is blocked in every thread, not caught, and zttrace sends it all the same).
  const kivtest::run_result tr =
      kivtest::run({ZTTRACE_PATH, std::to_string(srv.pid), "zt", "m"}, 10000);
  EXPECT_EQ(tr.status, 0) << tr.err;
  const kivtest::run_result r = kivtest::run({TALLY_CLIENT_PATH, "127.0.0.1", std::to_string(udp)}, 20000);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(read_all(err, 2000).find("zt_getcall from"), std::string::npos);

  ::kill(srv.pid, SIGTERM);
  int wstatus = 0;
  pid_t got = 0;
  for (int i = 0; i < 100 && (got = ::waitpid(srv.pid, &wstatus, WNOHANG)) == 0; ++i) ::usleep(20000);
  ASSERT_EQ(got, srv.pid) << "still running after SIGTERM";
  srv.pid = -1;
  EXPECT_EQ(kivtest::exit_code(wstatus), 0);
  ::close(out);
  ::close(err);
}

std::vector<const char*> examples() {
  std::vector<const char*> v{EPOLL_TALLY_PATH};
#ifdef ASIO_TALLY_PATH
  v.push_back(ASIO_TALLY_PATH);
#endif
  return v;
}

INSTANTIATE_TEST_SUITE_P(Programs, LoopExample, testing::ValuesIn(examples()),
                         [](const testing::TestParamInfo<const char*>& i) {
                           const std::string p = i.param;
                           return p.find("asio") != std::string::npos ? std::string("AsioCxx")
                                                                      : std::string("EpollC");
                         });

}  // namespace
