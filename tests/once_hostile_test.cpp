// once_hostile_test: forged calls that once made a server keep what it could not give back
// (label security). An unreliable call (type 5) that arrives as an ordinary RX call, one from each
// of 20000 ports: each runs once and its exchange ends with its procedure, so the server keeps
// nothing of them beyond the records of the calls it ran, which expire; and the next client on
// such a port is served, its call 1 told from the forged one by its content.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <vector>

#include "tests/test_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int32_t S_ID = 4851;
enum : std::uint16_t { P_NOTE, P_STATE, P_COLLECT, NPROCS };
const std::int32_t RANDOM[NPROCS] = {48511, 48512, 48513};
const std::uint16_t PERMISSION[NPROCS] = {1, 1, 1};
constexpr std::int32_t KEEP_MS = 3000;   // how long the server keeps its records here

std::uint32_t g_runs;   // in the server: P_NOTE's runs

int reply_of(std::int32_t n, std::uint8_t** reply, std::int32_t* len) {
  *len = ZT_REPLYHDR_LEN + n;
  *reply = static_cast<std::uint8_t*>(zt_allocate(*len));
  return *reply ? 0 : -1;
}
int p_note(std::uint8_t*, std::uint8_t** reply, std::int32_t* len) {
  ++g_runs;
  return reply_of(0, reply, len);
}
// be32 each: P_NOTE's runs, associations, records, their bytes, bytes held for calls.
int p_state(std::uint8_t*, std::uint8_t** reply, std::int32_t* len) {
  rx_usage u;
  rx_getusage(&u);
  const std::uint32_t v[] = {g_runs, std::uint32_t(u.assocs), std::uint32_t(u.records),
                             std::uint32_t(u.record_bytes), std::uint32_t(u.held)};
  if (reply_of(4 * 5, reply, len) < 0) return -1;
  std::uint8_t* p = *reply + ZT_REPLYHDR_LEN;
  for (std::uint32_t x : v) p = zt_put_be32(p, x);
  return 0;
}
int p_collect(std::uint8_t*, std::uint8_t** reply, std::int32_t* len) {
  p_rx->p_cleanup();
  return reply_of(0, reply, len);
}
const zt_procedure PROCEDURES[NPROCS] = {p_note, p_state, p_collect};

struct Server {
  pid_t pid = -1;
  std::uint16_t port = 0;
};

Server start_server() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  rx_recall_keep_ms = KEEP_MS;   // inherited
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::alarm(120);
    std::int32_t sid = -1;
    if (export_service("once", nullptr, 0, 0, 1, 0, 0, 0, nullptr, 800, p_rx, p_null, p_null, 60,
                       30, 493, 0, 0, 0, 20, PROCEDURES, NPROCS, PERMISSION, RANDOM, S_ID,
                       &sid) < 0)
      ::_exit(3);
    const std::uint16_t port = zt_getrxport();
    if (::write(fds[1], &port, sizeof port) != sizeof port) ::_exit(4);
    for (;;) zt_getcall(p_rx, 200);
  }
  ::close(fds[1]);
  std::uint16_t port = 0;
  pollfd p{fds[0], POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1 || ::read(fds[0], &port, sizeof port) != sizeof port) port = 0;
  ::close(fds[0]);
  return {pid, port};
}

// A call message of the service: the header as this system writes it, nothing behind it.
std::vector<std::uint8_t> call_message(std::uint16_t type, std::uint16_t pr) {
  std::vector<std::uint8_t> m(ZT_CALLHDR_LEN);
  zt_put_callhdr(m.data(), zt_callhdr{.len = ZT_CALLHDR_LEN, .random = RANDOM[pr], .s_id = S_ID,
                                      .pr = pr, .uid = 0, .gid = 0, .type = type, .err = 0});
  return m;
}

// A UDP socket on 127.0.0.1 at the given port (0: any); -1 when the port is taken.
int socket_at(std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = loopback_addr();
  a.sin_port = htons(port);
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (s >= 0) ::close(s);
    return -1;
  }
  return s;
}

void send_call(int s, std::uint16_t to, std::uint32_t calln, const std::vector<std::uint8_t>& m) {
  std::uint8_t b[RX_HDR_LEN + ZT_CALLHDR_LEN];
  rx_put_hdr(b, mk_hdr(calln, 0, RX_T_CALL, RX_F_LAST | RX_F_ACKREQ));
  std::memcpy(b + RX_HDR_LEN, m.data(), m.size());
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = loopback_addr();
  a.sin_port = htons(to);
  ::sendto(s, b, RX_HDR_LEN + m.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

class ForgedUnreliableCalls : public ::testing::Test {
 protected:
  void TearDown() override {
    if (sid_ >= 0) free_service(sid_);
    zt_closeup();
    if (server_.pid > 0) {
      ::kill(server_.pid, SIGKILL);
      ::waitpid(server_.pid, nullptr, 0);
    }
  }
  // The server's state, read by a client of its own: runs, associations, records, record bytes,
  // bytes held.
  std::optional<std::vector<std::uint32_t>> state() {
    auto* b = static_cast<std::uint8_t*>(zt_allocate(ZT_CALLHDR_LEN));
    std::uint8_t* r = zt_call(ZT_RPC_CALL, sid_, P_STATE, RANDOM[P_STATE], b, ZT_CALLHDR_LEN);
    if (!r) return std::nullopt;
    std::vector<std::uint32_t> v(5);
    for (int i = 0; i < 5; ++i) v[std::size_t(i)] = zt_get_be32(r + 4 * i);
    zt_deallocate(r);
    return v;
  }
  bool collect() {
    auto* b = static_cast<std::uint8_t*>(zt_allocate(ZT_CALLHDR_LEN));
    std::uint8_t* r = zt_call(ZT_RPC_CALL, sid_, P_COLLECT, RANDOM[P_COLLECT], b, ZT_CALLHDR_LEN);
    if (r) zt_deallocate(r);
    return r != nullptr;
  }
  Server server_;
  int sid_ = -1;
};

TEST_F(ForgedUnreliableCalls, EachRunsOnceAndLeavesNothingForGood) {
  server_ = start_server();
  ASSERT_NE(server_.port, 0) << "the server did not start";
  ASSERT_GE(import_service("once", "127.0.0.1", server_.port, 0, 1, 0, 0, 0, nullptr, 800, p_rx,
                           p_null, p_null, 0, 5, 493, 0, 0, 0, 20, S_ID, &sid_),
            0);
  const std::optional<std::vector<std::uint32_t>> before = state();
  ASSERT_TRUE(before) << zt_perrorstr();

  constexpr int FORGED = 20000;
  const std::vector<std::uint8_t> forged = call_message(ZT_RPC_UNREL, P_NOTE);
  std::vector<std::uint16_t> ports;
  for (std::uint32_t port = 12000; port < 65535 && ports.size() < FORGED; ++port) {
    const int s = socket_at(std::uint16_t(port));
    if (s < 0) continue;   // taken
    send_call(s, server_.port, 1, forged);
    ::close(s);
    ports.push_back(std::uint16_t(port));
    if (ports.size() % 500 == 0) ::usleep(2000);   // the server's socket buffer keeps up
  }
  ASSERT_EQ(ports.size(), std::size_t(FORGED));
  std::optional<std::vector<std::uint32_t>> s;
  const Clock::time_point t0 = Clock::now();
  for (;;) {
    s = state();
    ASSERT_TRUE(s) << zt_perrorstr();
    if ((*s)[0] >= FORGED || Clock::now() - t0 > std::chrono::seconds(30)) break;
    ::usleep(100000);
  }
  const std::uint32_t ran = (*s)[0] - (*before)[0];
  std::printf("FORGED %d type-5 calls: %u ran; %u associations, %u records in %u bytes\n", FORGED,
              unsigned(ran), unsigned((*s)[1]), unsigned((*s)[2]), unsigned((*s)[3]));
  EXPECT_GE(ran, std::uint32_t(FORGED) * 9 / 10) << "the server lost most of them";
  EXPECT_LE(ran, std::uint32_t(FORGED)) << "a call ran twice";
  ASSERT_TRUE(collect());
  s = state();
  ASSERT_TRUE(s);
  EXPECT_LE((*s)[1], 2u) << "exchanges of the forged calls stayed open";
  EXPECT_EQ((*s)[4], 0u) << "bytes held";
  EXPECT_GE((*s)[2], ran) << "every call run is remembered";

  // The next client on a forged port: its own call 1 runs, told from the forged one.
  const int mine = socket_at(ports[ports.size() / 2]);
  ASSERT_GE(mine, 0);
  send_call(mine, server_.port, 1, call_message(ZT_RPC_CALL, P_NOTE));
  bool replied = false;
  for (int i = 0; i < 50 && !replied; ++i) {
    pollfd p{mine, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) {
      send_call(mine, server_.port, 1, call_message(ZT_RPC_CALL, P_NOTE));   // resent
      continue;
    }
    std::uint8_t b[600];
    const ssize_t n = ::recv(mine, b, sizeof b, 0);
    if (n >= RX_HDR_LEN + ZT_REPLYHDR_LEN && b[8] == RX_T_REPLY) replied = true;
  }
  ::close(mine);
  EXPECT_TRUE(replied) << "the next client's call on a forged port was not served";

  // Once the records' time has passed, nothing of the flood is left (a loaded machine may end the
  // last of the forged exchanges late: their records' time runs from then, so the look is
  // repeated, within a bound).
  ::usleep(useconds_t(KEEP_MS + 1500) * 1000);
  const Clock::time_point t1 = Clock::now();
  for (;;) {
    ASSERT_TRUE(collect());
    s = state();
    ASSERT_TRUE(s);
    if ((*s)[2] <= 3u || Clock::now() - t1 > std::chrono::milliseconds(KEEP_MS + 5000)) break;
    ::usleep(200000);
  }
  EXPECT_LE((*s)[1], 2u);
  EXPECT_LE((*s)[2], 3u) << "records outlived their time";
  EXPECT_LT((*s)[3], 256u * 1024) << "the table kept its memory (at most two chunks stay)";
}

}  // namespace
