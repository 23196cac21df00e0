// rx_e2e_test: two real endpoints in two processes on 127.0.0.1: calls and replies of every size,
// replies taken in pieces, asynchronous calls, busy answers, aborts, one-way messages, and the
// hand-over of a server to a fresh socket across rx_fork_norm and rx_fork.
#include <gtest/gtest.h>
#include <netinet/udp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "tests/test_peer.h"

namespace {

// ---------------------------------------------------------------------------------------------
// The server side: a child process with an endpoint of its own. The first byte of a call says
// what to do with it; the server reports to the test through a pipe.

enum : std::uint8_t {
  OP_ECHO = 'E',      // reply: the call itself
  OP_PATTERN = 'P',   // reply: pattern(be32 at 1, seed 9)
  OP_HASH = 'H',      // reply: be32 length and be32 hash of the call
  OP_SLOW = 'S',      // wait 300 ms, then echo; report rx_put_reply's result and error, and
                      // whether the reply failed after it was handed over
  OP_INFO = 'I',      // reply: be32 pid, port, associations found on moving, 1 if moved
  OP_FORK_NORM = 'F', // rx_newsd and rx_fork_norm; the process that stays replies be32 port, pid
  OP_FORK = 'R',      // the same with rx_fork
  OP_HOLD = 'Z',      // reply 1 byte, then run the engine for 700 ms without taking calls
  OP_ONEWAY = 'U',    // no reply; report the length
  OP_CLOSE = 'C',     // reply as OP_PATTERN, then close the endpoint and end the process
  OP_STALL = 'W',     // report 1 once the call is taken (and so acknowledged), work be32 ms at 1
                      // without entering RX, then echo
};

std::uint32_t hash(const std::uint8_t* p, std::size_t n) {
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

void report(int fd, std::int32_t v) {
  if (::write(fd, &v, sizeof v) != sizeof v) _exit(3);
}

// A whole call: the first 16 bytes with rx_get_call, the rest with rx_more. Empty when none came.
std::vector<std::uint8_t> take_call(rx_calldesc* cd) {
  std::vector<std::uint8_t> v(16);
  cd->recvbuf = v.data();
  cd->recvlen = 16;
  cd->timeout = 200;
  const int n = rx_get_call(cd);
  v.resize(std::size_t(n));
  if (n < 16) return v;
  for (;;) {
    const std::size_t at = v.size();
    v.resize(at + 65536);
    cd->recvbuf = v.data() + at;
    cd->recvlen = 65536;
    const int m = rx_more(cd);
    v.resize(at + std::size_t(m > 0 ? m : 0));
    if (m < 65536) return v;
  }
}

int put_reply(rx_calldesc* cd, const std::vector<std::uint8_t>& r) {
  cd->sendbuf = const_cast<std::uint8_t*>(r.data());
  cd->sendlen = std::int32_t(r.size());
  cd->timeout = 0;
  return rx_put_reply(cd);
}

std::vector<std::uint8_t> be32s(std::initializer_list<std::uint32_t> vals) {
  std::vector<std::uint8_t> r;
  for (std::uint32_t v : vals) {
    std::uint8_t b[4];
    zt_put_be32(b, v);
    r.insert(r.end(), b, b + 4);
  }
  return r;
}

struct ServerState {
  int report_fd;
  pid_t parent;              // the process to outlive: the server ends when it is gone
  std::int32_t moved_assocs = -1;
  bool moved = false;
};

// Prepares a fresh socket and forks; the process that moves goes on serving on it, the other
// answers the request through the old socket.
void fork_server(ServerState& st, rx_calldesc* cd, bool reverse) {
  std::uint16_t fresh = 0;
  if (rx_newsd(&fresh) < 0) return;
  const pid_t stayer_parent = getpid();
  const int r = reverse ? rx_fork() : rx_fork_norm();
  if (r < 0) return;
  const bool moved = reverse ? r > 0 : r == 0;
  if (!moved) {
    if (!reverse) st.parent = getppid();
    else st.parent = stayer_parent;   // the child that stays ends with the process that moved
    alarm(30);
    put_reply(cd, be32s({fresh, std::uint32_t(getpid())}));
    return;
  }
  st.moved = true;
  st.moved_assocs = rx_ass_cnt;
  if (!reverse) {
    st.parent = stayer_parent;
    alarm(30);   // alarms are not inherited
  }
}

[[noreturn]] void serve(int report_fd) {
  ServerState st{report_fd, getppid()};
  alarm(30);
  std::uint16_t port = 0;
  if (rx_init(&port) < 0) _exit(2);
  report(report_fd, port);
  for (int guard = 0; guard < 100000 && getppid() == st.parent; ++guard) {
    rx_calldesc cd{};
    std::vector<std::uint8_t> c = take_call(&cd);
    if (c.empty()) continue;
    switch (c[0]) {
      case OP_ECHO: put_reply(&cd, c); break;
      case OP_PATTERN: put_reply(&cd, pattern(zt_get_be32(c.data() + 1), 9)); break;
      case OP_HASH:
        put_reply(&cd, be32s({std::uint32_t(c.size()), hash(c.data(), c.size())}));
        break;
      case OP_SLOW: {
        ::usleep(300000);
        rx_usage before, after;
        rx_getusage(&before);
        const int r = put_reply(&cd, c);
        report(report_fd, r);
        report(report_fd, errtype);
        report(report_fd, errno);
        report(report_fd, errline);
        rx_replies_drain();
        rx_getusage(&after);
        report(report_fd, std::int32_t(after.replies_failed - before.replies_failed));
        break;
      }
      case OP_INFO: {
        int sock;
        std::uint16_t p;
        rx_getsockport(&sock, &p);
        put_reply(&cd, be32s({std::uint32_t(getpid()), p, std::uint32_t(st.moved_assocs),
                              st.moved ? 1u : 0u}));
        break;
      }
      case OP_FORK_NORM: fork_server(st, &cd, false); break;
      case OP_FORK: fork_server(st, &cd, true); break;
      case OP_HOLD: {
        put_reply(&cd, {1});
        std::uint32_t any = 0;
        rx_wait(&any, 700);
        break;
      }
      case OP_CLOSE:
        put_reply(&cd, pattern(zt_get_be32(c.data() + 1), 9));
        rx_closeup();   // a reply still under way is driven to its end first
        _exit(0);
      case OP_STALL:
        report(report_fd, 1);
        ::usleep(useconds_t(zt_get_be32(c.data() + 1)) * 1000);
        put_reply(&cd, c);
        break;
      case OP_ONEWAY:
        report(report_fd, std::int32_t(c.size()));
        cd.sendlen = 0;
        rx_put_reply(&cd);
        break;
      default: put_reply(&cd, {0}); break;
    }
  }
  _exit(0);
}

// A server child, killed and reaped when the test ends; so are the processes it forked, which
// come back to this process when their parent is gone.
class ServerChild {
 public:
  ServerChild() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    int fds[2];
    if (::pipe(fds) < 0) ADD_FAILURE() << "pipe";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      serve(fds[1]);
    }
    ::close(fds[1]);
    fd_ = fds[0];
    port_ = read(5000).value_or(0);
  }
  ~ServerChild() {
    for (pid_t p : others_) ::kill(p, SIGKILL);
    kill_now();
    for (pid_t p : others_) ::waitpid(p, nullptr, 0);   // ours once their parent was reaped
    ::close(fd_);
  }
  ServerChild(const ServerChild&) = delete;
  ServerChild& operator=(const ServerChild&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Kills the server now (its socket closes with it).
  void kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void also_kill(pid_t p) {
    if (p > 0 && p != pid_) others_.push_back(p);
  }
  // The next report of the server, within ms.
  std::optional<std::int32_t> read(int ms) {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, ms) != 1) return std::nullopt;
    std::int32_t v;
    if (::read(fd_, &v, sizeof v) != sizeof v) return std::nullopt;
    return v;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<pid_t> others_;
};

// ---------------------------------------------------------------------------------------------
// The client side: the test process.

class RxE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(server_.port(), 0) << "the server did not start";
    std::uint16_t port = 0;
    ASSERT_GE(rx_init(&port), 0) << err_record();
    cd_ = to(server_.port());
  }
  void TearDown() override { rx_closeup(); }

  static rx_calldesc to(std::uint16_t port) {
    rx_calldesc cd{};
    EXPECT_EQ(rx_setaddress(&cd, "127.0.0.1", port), 0);
    return cd;
  }
  // A call of the op followed by payload bytes; the reply (recvlen bytes of it) or nullopt.
  std::optional<std::vector<std::uint8_t>> call(rx_calldesc& cd, std::vector<std::uint8_t> msg,
                                                std::size_t recvlen) {
    std::vector<std::uint8_t> r(recvlen);
    cd.sendbuf = msg.data();
    cd.sendlen = std::int32_t(msg.size());
    cd.recvbuf = r.data();
    cd.recvlen = std::int32_t(recvlen);
    const int n = rx_call(&cd);
    if (n != std::int32_t(recvlen)) {
      ADD_FAILURE() << "rx_call gave " << n << ": " << err_record();
      return std::nullopt;
    }
    return r;
  }
  static std::vector<std::uint8_t> message(std::uint8_t op, std::size_t len,
                                           std::uint32_t arg = 0) {
    std::vector<std::uint8_t> m = pattern(len, 1);
    m[0] = op;
    if (len >= 5) zt_put_be32(m.data() + 1, arg);
    return m;
  }
  static std::vector<std::uint32_t> words(const std::vector<std::uint8_t>& b) {
    std::vector<std::uint32_t> w;
    for (std::size_t i = 0; i + 4 <= b.size(); i += 4) w.push_back(zt_get_be32(b.data() + i));
    return w;
  }

  ServerChild server_;
  rx_calldesc cd_{};
};

TEST_F(RxE2E, CallsOfEverySizeAreEchoedByteForByte) {
  const std::size_t sizes[] = {1, 512, 513, 1536, 100 * 1024, 3 * 1024 * 1024 + 5};
  for (const std::size_t n : sizes) {
    SCOPED_TRACE(n);
    const std::vector<std::uint8_t> m = message(OP_ECHO, n);
    const auto r = call(cd_, m, n);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r == m);
  }
}

TEST_F(RxE2E, RepliesOfEverySizeArriveByteForByte) {
  const std::size_t sizes[] = {1, 512, 513, 1536, 100 * 1024, 5 * 1024 * 1024};
  for (const std::size_t n : sizes) {
    SCOPED_TRACE(n);
    const auto r = call(cd_, message(OP_PATTERN, 9, std::uint32_t(n)), n);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r == pattern(n, 9));
  }
}

TEST_F(RxE2E, LongestCallOf65536Segments) {
  const std::vector<std::uint8_t> m = message(OP_HASH, std::size_t(RX_MAX_MSG));
  const auto r = call(cd_, m, 8);
  ASSERT_TRUE(r);
  EXPECT_EQ(words(*r), (std::vector<std::uint32_t>{std::uint32_t(RX_MAX_MSG),
                                                    hash(m.data(), m.size())}));
}

TEST_F(RxE2E, ReplyLargerThanTheBufferIsTakenInPieces) {
  const auto head = call(cd_, message(OP_PATTERN, 9, 5000), 16);
  ASSERT_TRUE(head);
  std::vector<std::uint8_t> all = *head;
  std::vector<std::uint8_t> piece(1000);
  cd_.recvbuf = piece.data();
  cd_.recvlen = 1000;
  const int want[] = {1000, 1000, 1000, 1000, 984};
  for (const int w : want) {
    const int n = rx_more(&cd_);
    ASSERT_EQ(n, w) << err_record();
    all.insert(all.end(), piece.begin(), piece.begin() + n);
  }
  EXPECT_EQ(rx_more(&cd_), -1);
  EXPECT_EQ(errno, RXE_BADLEN);
  EXPECT_TRUE(all == pattern(5000, 9));
}

TEST_F(RxE2E, AsynchronousCallIsCollectedWithWaitGetReplyAndMore) {
  std::vector<std::uint8_t> m = message(OP_PATTERN, 9, 3000);
  cd_.sendbuf = m.data();
  cd_.sendlen = 9;
  cd_.recvlen = 0;
  ASSERT_EQ(rx_call(&cd_), 0) << err_record();
  std::uint32_t c = cd_.calln;
  ASSERT_EQ(rx_wait(&c, 0), 1) << err_record();
  std::vector<std::uint8_t> r(3000);
  cd_.recvbuf = r.data();
  cd_.recvlen = 16;
  ASSERT_EQ(rx_get_reply(&cd_), 16);
  cd_.recvbuf = r.data() + 16;
  cd_.recvlen = 5000;
  ASSERT_EQ(rx_more(&cd_), 2984);
  EXPECT_TRUE(r == pattern(3000, 9));
}

TEST_F(RxE2E, WaitForAnyReplyWithinABudget) {
  std::vector<std::uint8_t> m = message(OP_ECHO, 700);
  cd_.sendbuf = m.data();
  cd_.sendlen = 700;
  cd_.recvlen = 0;
  ASSERT_EQ(rx_call(&cd_), 0) << err_record();
  std::uint32_t any = 0;
  ASSERT_EQ(rx_wait(&any, 5000), 1);
  EXPECT_EQ(any, cd_.calln);
  std::vector<std::uint8_t> r(700);
  cd_.recvbuf = r.data();
  cd_.recvlen = 700;
  ASSERT_EQ(rx_get_reply(&cd_), 700);
  EXPECT_TRUE(r == m);

  any = 0;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rx_wait(&any, 100), 0) << "nothing else is pending";
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(ms, 90);
  EXPECT_LT(ms, 2000);
}

// While a long reply is coming in, a second call to the same destination is refused.
TEST_F(RxE2E, SecondCallWhileTheReplyArrivesIsPending) {
  const std::size_t n = 4 * 1024 * 1024;
  std::vector<std::uint8_t> m = message(OP_PATTERN, 9, std::uint32_t(n));
  cd_.sendbuf = m.data();
  cd_.sendlen = 9;
  cd_.recvlen = 0;
  ASSERT_EQ(rx_call(&cd_), 0) << err_record();
  rx_assoc* a = rx_find_calln(cd_.calln);
  ASSERT_TRUE(a);
  rx_wait_start();
  for (int i = 0; i < 10000 && a->state != RX_S_RECEIVING; ++i) rx_net_wait();
  ASSERT_EQ(a->state, RX_S_RECEIVING);
  rx_calldesc second = to(server_.port());
  std::vector<std::uint8_t> e = message(OP_ECHO, 10);
  second.sendbuf = e.data();
  second.sendlen = 10;
  EXPECT_EQ(rx_call(&second), -1);
  EXPECT_EQ(err_record(), (ErrRecord{14, 3, "call pending", "rx_call", 141}));

  std::uint32_t c = cd_.calln;
  ASSERT_EQ(rx_wait(&c, 0), 1) << err_record();
  std::vector<std::uint8_t> r(n);
  cd_.recvbuf = r.data();
  cd_.recvlen = 16;
  ASSERT_EQ(rx_get_reply(&cd_), 16);
  cd_.recvbuf = r.data() + 16;
  cd_.recvlen = std::int32_t(n);
  ASSERT_EQ(rx_more(&cd_), std::int32_t(n - 16));
  EXPECT_TRUE(r == pattern(n, 9));
  const auto after = call(cd_, e, 10);   // the destination is free again
  ASSERT_TRUE(after);
  EXPECT_TRUE(*after == e);
}

// The server holds a kept call it has not taken: the next call meets busy answers, sleeps on the
// 2-s timer and is served once the server took the first.
TEST_F(RxE2E, KeptCallMakesTheNextOneWaitBusy) {
  ASSERT_TRUE(call(cd_, message(OP_HOLD, 1), 1));   // the server now runs 700 ms without taking
  std::vector<std::uint8_t> kept = message(OP_ONEWAY, 20);
  cd_.sendbuf = kept.data();
  cd_.sendlen = 20;
  cd_.flags = RXF_NOREPLY;
  ASSERT_EQ(rx_call(&cd_), 0) << err_record();
  ASSERT_EQ(rx_find_client(cd_.peer_addr, cd_.peer_port)->state, RX_S_IDLE);
  cd_.flags = 0;
  const rx_counters before = rx_stats;
  const auto t0 = std::chrono::steady_clock::now();
  const std::vector<std::uint8_t> e = message(OP_ECHO, 30);
  const auto r = call(cd_, e, 30);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r == e);
  EXPECT_EQ(server_.read(1000), 20) << "the kept call was served";
  EXPECT_GE(ms, 1900) << "the busy answer reached the caller and slowed it down";
  EXPECT_LT(ms, 8000);
  EXPECT_GE((rx_stats - before).recv_callack, 2u);
}

// The client gives up a call the server is working on; the server's reply ends with "no RX
// association" as soon as its wait sees the abort: sent to completion, rx_put_reply fails so;
// handed over to the engine, the next pass ends it and counts it as failed.
TEST_F(RxE2E, AbortedCallEndsTheServersReply) {
  std::vector<std::uint8_t> m = message(OP_SLOW, 40);
  cd_.sendbuf = m.data();
  cd_.sendlen = 40;
  cd_.recvlen = 0;
  ASSERT_EQ(rx_call(&cd_), 0) << err_record();
  EXPECT_NE(rx_abort(&cd_), 0);
  EXPECT_EQ(rx_abort(&cd_), 0) << "nothing left to abort";
  const bool handed_over = rx_getprofile() == RX_PROFILE_FAST;
  EXPECT_EQ(server_.read(5000), handed_over ? 0 : -1) << "rx_put_reply's result";
  const auto type = server_.read(1000), code = server_.read(1000), line = server_.read(1000);
  if (!handed_over) {
    EXPECT_EQ(type, 14);
    EXPECT_EQ(code, RXE_NOASSOC);
    EXPECT_EQ(line, 150);
  }
  EXPECT_EQ(server_.read(1000), handed_over ? 1 : 0) << "failed after it was handed over";
  const auto r = call(cd_, message(OP_ECHO, 5), 5);   // the server serves on
  EXPECT_TRUE(r);
}

// A client that ends after one call and starts again on the same port numbers its calls from 1
// again: the server, whose exchange with that port is over, serves the new first call.
TEST_F(RxE2E, ClientStartingAgainOnItsPortIsServed) {
  int sock;
  std::uint16_t port;
  rx_getsockport(&sock, &port);
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    if (run > 0) {   // a new process on the same port: a fresh endpoint, numbers from 1
      ASSERT_EQ(rx_closeup(), 0);
      std::uint16_t again = port;
      ASSERT_GE(rx_init(&again), 0) << err_record();
      ASSERT_EQ(again, port);
    }
    rx_glob.next_calln = 1;
    ASSERT_EQ(rx_settmo(2, 50), 0);   // a call that is not served fails in 350 ms
    const std::vector<std::uint8_t> e = message(OP_ECHO, 40 + run);
    const auto r = call(cd_, e, e.size());
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r == e);
  }
}

// The same after a first run whose call 1 got no reply: a one-way message, or a call that asks
// for none, which the server ends without one. The new run's call 1 is as long as the old one.
TEST_F(RxE2E, ClientStartingAgainAfterACallWithoutReplyIsServed) {
  int sock;
  std::uint16_t port;
  rx_getsockport(&sock, &port);
  const struct {
    const char* name;
    bool one_way;   // else a call with RXF_NOREPLY
  } cases[] = {{"one-way message", true}, {"call without reply", false}};
  const auto start_again = [port] {
    ASSERT_EQ(rx_closeup(), 0);
    std::uint16_t again = port;
    ASSERT_GE(rx_init(&again), 0) << err_record();
    ASSERT_EQ(again, port);
    rx_glob.next_calln = 1;
    ASSERT_EQ(rx_settmo(2, 50), 0);   // a call that is not served fails in 350 ms
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_again();
    std::vector<std::uint8_t> m = message(OP_ONEWAY, 40);
    cd_.sendbuf = m.data();
    cd_.sendlen = std::int32_t(m.size());
    cd_.recvlen = 0;
    cd_.flags = c.one_way ? 0 : RXF_NOREPLY;
    ASSERT_EQ(c.one_way ? rx_unrel(&cd_) : rx_call(&cd_), 0) << err_record();
    cd_.flags = 0;
    ASSERT_EQ(cd_.calln, 1u);
    ASSERT_EQ(server_.read(5000), 40);

    start_again();
    m[0] = OP_ECHO;
    cd_.timeout = 2000;   // acknowledged and never served, it would wait a minute
    const auto r = call(cd_, m, m.size());
    ASSERT_TRUE(r) << "the restarted client was not served";
    EXPECT_TRUE(*r == m);
  }
}

TEST_F(RxE2E, OneWayMessagesOfOneTwoAndFourSegments) {
  const struct {
    int len;
    bool delivered;
  } cases[] = {{100, true}, {1000, true}, {2000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    std::vector<std::uint8_t> m = message(OP_ONEWAY, std::size_t(c.len));
    cd_.sendbuf = m.data();
    cd_.sendlen = c.len;
    ASSERT_EQ(rx_unrel(&cd_), 0) << err_record();
    const std::optional<std::int32_t> got = server_.read(c.delivered ? 5000 : 500);
    if (c.delivered) {
      EXPECT_EQ(got, c.len);
    } else {
      EXPECT_FALSE(got) << "only the first burst of a one-way message goes out";
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Forking: the process that moves serves on the fresh port with no associations, the other
// answers the pending request through the old socket and serves on.

TEST_F(RxE2E, ForkHandsTheServerOverToAFreshSocket) {
  const struct {
    const char* name;
    std::uint8_t op;
    bool child_moves;
  } cases[] = {{"rx_fork_norm", OP_FORK_NORM, true}, {"rx_fork", OP_FORK, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto f = call(cd_, message(c.op, 1), 8);
    ASSERT_TRUE(f);
    const std::uint32_t fresh = words(*f)[0];
    const pid_t stayer = pid_t(words(*f)[1]);
    server_.also_kill(stayer);
    ASSERT_NE(fresh, 0u);
    ASSERT_NE(fresh, server_.port());

    rx_calldesc moved = to(std::uint16_t(fresh));
    const auto info = call(moved, message(OP_INFO, 1), 16);
    ASSERT_TRUE(info);
    const std::vector<std::uint32_t> w = words(*info);
    const pid_t mover = pid_t(w[0]);
    server_.also_kill(mover);
    EXPECT_NE(mover, stayer);
    EXPECT_EQ(w[1], fresh) << "rx_getsockport reports the port the process serves on";
    EXPECT_EQ(w[2], 0u) << "no association came along";
    EXPECT_EQ(w[3], 1u);
    const std::vector<std::uint8_t> e = message(OP_ECHO, 1500);
    const auto echoed = call(moved, e, 1500);
    ASSERT_TRUE(echoed);
    EXPECT_TRUE(*echoed == e);

    const auto old_info = call(cd_, message(OP_INFO, 1), 16);   // the other serves the old port
    ASSERT_TRUE(old_info);
    EXPECT_EQ(words(*old_info)[0], std::uint32_t(stayer));
    EXPECT_EQ(words(*old_info)[1], server_.port());
    EXPECT_EQ(words(*old_info)[3], 0u);
    EXPECT_EQ(c.child_moves ? stayer : mover, server_.pid());
  }
}

// A long reply that the process on the fresh socket gives the engine just before it closes its
// endpoint still arrives whole, after either fork: that process drives its replies although it
// never opened an endpoint with rx_init. rx_fork_norm first: its parent goes on serving the old
// port, where rx_fork then moves the parent.
TEST_F(RxE2E, ReplyUnderWayWhenTheMovedProcessClosesArrivesWhole) {
  const struct {
    const char* name;
    std::uint8_t op;
  } cases[] = {{"rx_fork_norm, the child moved", OP_FORK_NORM},
               {"rx_fork, the parent moved", OP_FORK}};
  constexpr std::size_t n = 200 * 1024;   // many rounds: far beyond the first
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto f = call(cd_, message(c.op, 1), 8);
    ASSERT_TRUE(f);
    server_.also_kill(pid_t(words(*f)[1]));
    rx_calldesc moved = to(std::uint16_t(words(*f)[0]));
    moved.timeout = 5000;   // a reply dropped at the close fails the call here, not in a minute
    const auto r = call(moved, message(OP_CLOSE, 9, std::uint32_t(n)), n);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r == pattern(n, 9));
  }
}

// ---------------------------------------------------------------------------------------------
// A server that has acknowledged a call and gone silent: between fast peers the client probes it
// while it waits for the reply; a server process that is gone (its port answers the probe with
// an ICMP port unreachable) fails the call at once with RX code 2, one that works on is only
// asked. Every probe is a control packet of 20 bytes (the header and 8 random bytes): no call
// data. A classic client waits for the call's time-out.

struct SentLog {
  static inline std::vector<std::vector<std::uint8_t>> probes;
  static inline decltype(rx_sys.sendto) real = nullptr;
  static ssize_t sendto(int fd, const void* b, std::size_t n, int flags, const sockaddr* to,
                        socklen_t tl) {
    const auto* p = static_cast<const std::uint8_t*>(b);
    if (n >= RX_HDR_LEN && p[RX_H_PTYPE] == RX_T_CNTRL && (p[RX_H_PFLAGS] & RX_F_ACKREQ))
      probes.emplace_back(p, p + n);
    return real(fd, b, n, flags, to, tl);
  }
};

class RxDeadServer : public RxE2E {
 protected:
  void SetUp() override {
    RxE2E::SetUp();
    SentLog::probes.clear();
    SentLog::real = rx_sys.sendto;
    rx_sys.sendto = SentLog::sendto;
  }
  void TearDown() override {
    rx_sys.sendto = SentLog::real;
    RxE2E::TearDown();
  }
  // Sends a stalling call of `work_ms` with the call time-out `tmo_ms`; returns once the server
  // has taken it (the client holds its ack), or false.
  bool send_stalling(std::uint32_t work_ms, std::int32_t tmo_ms) {
    msg_ = message(OP_STALL, 9, work_ms);
    cd_.sendbuf = msg_.data();
    cd_.sendlen = std::int32_t(msg_.size());
    cd_.recvlen = 0;   // collected with rx_wait: rx_call returns once the call is acknowledged
    cd_.timeout = tmo_ms;
    if (rx_call(&cd_) != 0) {
      ADD_FAILURE() << err_record();
      return false;
    }
    return server_.read(5000) == 1;
  }
  std::vector<std::uint8_t> msg_;
};

TEST_F(RxDeadServer, ServerKilledAfterAcknowledgingFailsTheCallAtOnceWithCode2) {
  rx_usage before, after;
  rx_getusage(&before);
  ASSERT_TRUE(send_stalling(60000, 20000));
  server_.kill_now();
  const auto t0 = std::chrono::steady_clock::now();
  std::uint32_t c = cd_.calln;
  EXPECT_EQ(rx_wait(&c, 0), -1);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(errtype, ZT_ET_RX);
  EXPECT_EQ(errno, RXE_REPLY_TIMEOUT);
  EXPECT_LT(ms, 3000) << "noticed only at the call's time-out";
  rx_getusage(&after);
  EXPECT_GE(after.reply_probes - before.reply_probes, 1u);
  EXPECT_EQ(after.reply_gone - before.reply_gone, 1u);
  ASSERT_FALSE(SentLog::probes.empty());
  for (const auto& p : SentLog::probes) EXPECT_EQ(p.size(), std::size_t(RX_PING_MAX));
}

TEST_F(RxDeadServer, ServerThatWorksLongIsProbedAndItsReplyArrives) {
  rx_usage before, after;
  rx_getusage(&before);
  ASSERT_TRUE(send_stalling(700, 20000));
  std::uint32_t c = cd_.calln;
  ASSERT_EQ(rx_wait(&c, 0), 1) << err_record();
  std::vector<std::uint8_t> r(msg_.size());
  cd_.recvbuf = r.data();
  cd_.recvlen = std::int32_t(r.size());
  EXPECT_EQ(rx_get_reply(&cd_), std::int32_t(r.size()));
  EXPECT_TRUE(r == msg_);
  rx_getusage(&after);
  // A probe every 100 ms or so of the 700 ms; the answers change nothing.
  EXPECT_GE(after.reply_probes - before.reply_probes, 3u);
  EXPECT_LE(after.reply_probes - before.reply_probes, 10u);
  EXPECT_EQ(after.reply_gone - before.reply_gone, 0u);
  std::vector<std::uint32_t> seen;
  for (const auto& p : SentLog::probes) {
    EXPECT_EQ(p.size(), std::size_t(RX_PING_MAX)) << "a probe carries no call data";
    seen.push_back(zt_get_be32(p.data() + RX_H_SEQ));   // seq and magic: drawn anew each time
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}

TEST_F(RxDeadServer, ClassicClientWaitsForTheCallsTimeOut) {
  ASSERT_EQ(rx_setprofile(RX_PROFILE_CLASSIC), 0);
  rx_usage before, after;
  rx_getusage(&before);
  ASSERT_TRUE(send_stalling(60000, 1500));
  server_.kill_now();
  const auto t0 = std::chrono::steady_clock::now();
  std::uint32_t c = cd_.calln;
  EXPECT_EQ(rx_wait(&c, 0), -1);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(errno, RXE_REPLY_TIMEOUT);
  EXPECT_GT(ms, 1000);
  rx_getusage(&after);
  EXPECT_EQ(after.reply_probes - before.reply_probes, 0u);
  EXPECT_TRUE(SentLog::probes.empty());
}

// ---------------------------------------------------------------------------------------------
// Where the kernel lacks a batching system call (or the program switches them off), calls go on
// with what is left, down to one system call per datagram, and each refusal is counted once.

struct Refusals {
  static inline int refuse = 0;   // the RX_OFFLOAD_* the kernel pretends not to have
  static inline rx_sys_ops real{};
  static int setsockopt(int fd, int level, int name, const void* v, socklen_t n) noexcept {
    if (level == IPPROTO_UDP && ((name == UDP_SEGMENT && (refuse & RX_OFFLOAD_GSO)) ||
                                 (name == UDP_GRO && (refuse & RX_OFFLOAD_GRO)))) {
      errno = ENOPROTOOPT;
      return -1;
    }
    return real.setsockopt(fd, level, name, v, n);
  }
  // A route whose card cannot cut trains: the option is there, a train fails.
  static ssize_t sendmsg(int fd, const msghdr* m, int flags) {
    if ((refuse & (RX_OFFLOAD_GSO << 8)) && m->msg_controllen > 0) {
      errno = EIO;
      return -1;
    }
    return real.sendmsg(fd, m, flags);
  }
  static int sendmmsg(int fd, mmsghdr* v, unsigned n, int flags) {
    if (refuse & RX_OFFLOAD_SENDMMSG) {
      errno = ENOSYS;
      return -1;
    }
    return real.sendmmsg(fd, v, n, flags);
  }
  static int recvmmsg(int fd, mmsghdr* v, unsigned n, int flags, timespec* t) {
    if (refuse & RX_OFFLOAD_RECVMMSG) {
      errno = ENOSYS;
      return -1;
    }
    return real.recvmmsg(fd, v, n, flags, t);
  }
};

TEST_F(RxE2E, CallsGoOnWhereTheKernelLacksABatchingCall) {
  const struct {
    const char* name;
    int mask;       // rx_setoffload
    int refuse;     // what the kernel refuses (GSO << 8: a train fails on the route)
    int missing;    // what rx_getoffload then lacks
  } cases[] = {
      {"everything", RX_OFFLOAD_ALL, 0, 0},
      {"switched off", 0, 0, RX_OFFLOAD_ALL},
      {"no UDP_SEGMENT", RX_OFFLOAD_ALL, RX_OFFLOAD_GSO, RX_OFFLOAD_GSO},
      {"trains fail on the route", RX_OFFLOAD_ALL, RX_OFFLOAD_GSO << 8, RX_OFFLOAD_GSO},
      {"no UDP_SEGMENT, no sendmmsg", RX_OFFLOAD_ALL, RX_OFFLOAD_GSO | RX_OFFLOAD_SENDMMSG,
       RX_OFFLOAD_GSO | RX_OFFLOAD_SENDMMSG},
      {"no UDP_GRO", RX_OFFLOAD_ALL, RX_OFFLOAD_GRO, RX_OFFLOAD_GRO},
      {"no UDP_GRO, no recvmmsg", RX_OFFLOAD_ALL, RX_OFFLOAD_GRO | RX_OFFLOAD_RECVMMSG,
       RX_OFFLOAD_GRO | RX_OFFLOAD_RECVMMSG},
  };
  Refusals::real = rx_sys;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rx_closeup();   // a fresh endpoint asks the kernel anew
    std::uint16_t port = 0;
    ASSERT_GE(rx_init(&port), 0);
    ASSERT_EQ(rx_setoffload(c.mask), 0);
    Refusals::refuse = c.refuse;
    rx_sys.setsockopt = Refusals::setsockopt;
    rx_sys.sendmsg = Refusals::sendmsg;
    rx_sys.sendmmsg = Refusals::sendmmsg;
    rx_sys.recvmmsg = Refusals::recvmmsg;
    rx_usage u0, u1;
    rx_getusage(&u0);
    for (const std::size_t n : {std::size_t(100 * 1024), std::size_t(1 << 20)}) {
      const std::vector<std::uint8_t> m = message(OP_ECHO, n);
      const auto r = call(cd_, m, n);
      ASSERT_TRUE(r);
      EXPECT_TRUE(*r == m);
    }
    rx_getusage(&u1);
    rx_sys = Refusals::real;
    const int refused = c.refuse & RX_OFFLOAD_ALL ? c.refuse & RX_OFFLOAD_ALL : c.missing & c.mask;
    EXPECT_EQ(u1.offload_missing - u0.offload_missing,
              std::uint32_t(__builtin_popcount(unsigned(refused))));
    EXPECT_EQ(rx_getoffload(), RX_OFFLOAD_ALL & c.mask & ~c.missing);
    if (c.mask == 0 || (c.missing & (RX_OFFLOAD_GSO | RX_OFFLOAD_SENDMMSG)) ==
                           (RX_OFFLOAD_GSO | RX_OFFLOAD_SENDMMSG)) {
      EXPECT_EQ(u1.send_batches, u0.send_batches) << "one system call per datagram";
    } else {
      EXPECT_GT(u1.send_batches, u0.send_batches);
    }
    if (c.mask == 0 || c.missing == (RX_OFFLOAD_GRO | RX_OFFLOAD_RECVMMSG)) {
      EXPECT_EQ(u1.recv_batches, u0.recv_batches);
    }
  }
  rx_setoffload(RX_OFFLOAD_ALL);
}

}  // namespace
