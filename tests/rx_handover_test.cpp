// rx_handover_test: replies handed over to the engine (fast), between real processes on
// 127.0.0.1: a client that never acknowledges holds no other up, replies progress side by side,
// the bound on the bytes handed over, nothing handed over is lost when the server ends or forks,
// another peer's ICMP error fails no send, and the trace of a reply that failed later.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "rx/rx_key.h"
#include "tests/test_peer.h"
#include "tests/udp_support.h"

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t ms_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// ---------------------------------------------------------------------------------------------
// The server: a child process with an endpoint of its own in the fast profile. The first byte of
// a call says what to do; be32 at 1 is the size of the reply (a pattern, seed 9), be32 at 5 an
// argument. Reports go to the test through a pipe as (tag, value) pairs, one write each, so that
// the reports of a process forked from the server keep whole.

enum : std::uint8_t {
  OP_PATTERN = 'P',  // reply: the pattern
  OP_SETTLE = 'W',   // drives the replies handed over to their end; reply: be32 replies_failed
  OP_BOUND = 'B',    // the pattern with rx_setreplybytes(argument) for this reply alone
  OP_CLOSEUP = 'C',  // the pattern, then at once rx_closeup and _exit(0)
  OP_EXIT = 'X',     // the pattern, then at once exit(0)
  OP_FORK = 'F',     // the pattern, then a fork (the argument: ForkMode)
  OP_LATE = 'L',     // the pattern; the engine runs again only once the caller's port is closed
};

enum : std::int32_t {
  TAG_PORT = 1,        // the server's port
  TAG_REPLIES,         // rx_usage.replies right after rx_put_reply returned
  TAG_ACKED,           // 1 if the reply was acknowledged when rx_put_reply returned
  TAG_PUT,             // rx_put_reply's result
  TAG_OTHER_PID,       // after the fork, the process that is not the server's first
  TAG_MOVED_REPLIES,   // rx_usage.replies, reply_bytes and replies_failed in the process that
  TAG_MOVED_BYTES,     // left the endpoint
  TAG_MOVED_FAILED,
};

struct ServerConfig {
  int retry_limit = 3;
  int base_tmo = 200;
  int gather = 1;                // pattern calls taken before their replies are put, one by one
  int trace_fd = -1;             // stderr goes to this file, with zt_trace("r")
};

void report(int fd, std::int32_t tag, std::int32_t value) {
  const std::int32_t pair[2] = {tag, value};
  if (::write(fd, pair, sizeof pair) != sizeof pair) _exit(3);
}

rx_usage usage() {
  rx_usage u;
  rx_getusage(&u);
  return u;
}

struct Call {
  rx_calldesc cd{};
  std::uint8_t msg[16] = {};
  int len = 0;
  std::uint8_t op() const { return msg[0]; }
  std::uint32_t size() const { return len >= 5 ? zt_get_be32(msg + 1) : 1; }
  std::uint32_t arg() const { return len >= 9 ? zt_get_be32(msg + 5) : 0; }
};

// A whole call of at most 16 bytes; nullopt when none came in 100 ms.
std::optional<Call> take_call() {
  Call c;
  c.cd.recvbuf = c.msg;
  c.cd.recvlen = sizeof c.msg;
  c.cd.timeout = 100;
  c.len = rx_get_call(&c.cd);
  if (c.len <= 0) return std::nullopt;
  return c;
}

int put(Call& c, const std::vector<std::uint8_t>& r) {
  c.cd.sendbuf = const_cast<std::uint8_t*>(r.data());
  c.cd.sendlen = std::int32_t(r.size());
  c.cd.timeout = 0;
  return rx_put_reply(&c.cd);
}

// rx_put_reply of the pattern, and what it left: replies handed over, whether it was acknowledged.
void put_pattern(int fd, Call& c) {
  const int r = put(c, pattern(c.size(), 9));
  report(fd, TAG_PUT, r);
  report(fd, TAG_REPLIES, usage().replies);
  const rx_assoc* a = rx_find_served(c.cd.peer_addr, c.cd.peer_port, c.cd.calln);
  report(fd, TAG_ACKED, a && a->state == RX_S_SENT && (a->assoc_flags & RX_AF_REPLIED) ? 1 : 0);
}

// The engine's passes until no reply handed over is under way, within 10 s.
void settle() {
  for (int i = 0; i < 100 && usage().replies > 0; ++i) {
    std::uint32_t any = 0;
    rx_wait(&any, 100);
  }
}

enum ForkMode : std::uint32_t {
  FORK_NORM,      // rx_fork_norm: the child moves to the new socket, the server serves on
  FORK_REVERSE,   // rx_fork: the server moves, its child keeps the endpoint and ends with exit(0)
  FORK_PLAIN,     // fork: the child closes its copy of the endpoint with rx_closeup
};

// After a fork the process that leaves the endpoint reports what it still holds; the one that
// keeps it sends the reply handed over before.
void fork_after_reply(int fd, std::uint32_t mode) {
  std::uint16_t fresh = 0;
  if (mode != FORK_PLAIN && rx_newsd(&fresh) < 0) _exit(4);
  const pid_t server = getpid();
  const int r = mode == FORK_NORM ? rx_fork_norm() : mode == FORK_REVERSE ? rx_fork() : ::fork();
  if (r < 0) _exit(4);
  const bool child = getpid() != server;
  if (child) alarm(10);   // not inherited
  if (mode == FORK_REVERSE ? child : !child) {   // keeps the endpoint
    if (child) std::exit(0);
    return;
  }
  if (mode == FORK_PLAIN && rx_closeup() < 0) _exit(5);
  report(fd, TAG_OTHER_PID, child ? std::int32_t(getpid()) : r);
  const rx_usage u = usage();
  report(fd, TAG_MOVED_REPLIES, u.replies);
  report(fd, TAG_MOVED_BYTES, std::int32_t(u.reply_bytes));
  report(fd, TAG_MOVED_FAILED, std::int32_t(u.replies_failed));
  if (!child) return;
  for (int i = 0; mode == FORK_NORM && i < 5; ++i) take_call();   // serves on the new socket
  _exit(0);
}

[[noreturn]] void serve(int fd, const ServerConfig& cfg) {
  const pid_t parent = getppid();
  alarm(30);
  if (cfg.trace_fd >= 0) {
    if (::dup2(cfg.trace_fd, 2) < 0) _exit(2);
    zt_trace("r");
  }
  if (rx_closeup() < 0 || rx_setprofile(RX_PROFILE_FAST) < 0) _exit(2);   // closes this
  std::uint16_t port = 0;                                 // process's copy of the test's endpoint
  if (rx_init(&port) < 0 || rx_settmo(cfg.retry_limit, cfg.base_tmo) < 0) _exit(2);
  report(fd, TAG_PORT, port);
  std::vector<Call> gathered;
  for (int guard = 0; guard < 1000 && getppid() == parent; ++guard) {
    std::optional<Call> c = take_call();
    if (!c) continue;
    switch (c->op()) {
      case OP_PATTERN:
        gathered.push_back(*c);
        if (int(gathered.size()) < cfg.gather) break;
        for (Call& g : gathered) put_pattern(fd, g);
        gathered.clear();
        break;
      case OP_SETTLE: {
        settle();
        std::uint8_t b[4];
        zt_put_be32(b, usage().replies_failed);
        put(*c, std::vector<std::uint8_t>(b, b + 4));
        break;
      }
      case OP_BOUND: {
        const std::int64_t was = rx_getreplybytes();
        if (rx_setreplybytes(c->arg()) < 0) _exit(4);
        put_pattern(fd, *c);
        rx_setreplybytes(was);
        break;
      }
      case OP_CLOSEUP:
        put(*c, pattern(c->size(), 9));
        report(fd, TAG_REPLIES, usage().replies);
        if (rx_closeup() < 0) _exit(5);
        _exit(0);
      case OP_EXIT:
        put(*c, pattern(c->size(), 9));
        report(fd, TAG_REPLIES, usage().replies);
        std::exit(0);
      case OP_LATE: {
        put_pattern(fd, *c);
        const std::uint16_t caller = rx_host16(c->cd.peer_port);
        for (int i = 0; i < 500 && udp_port_bound(caller); ++i) ::usleep(10000);
        break;
      }
      case OP_FORK:
        put(*c, pattern(c->size(), 9));
        report(fd, TAG_REPLIES, usage().replies);
        fork_after_reply(fd, c->arg());
        break;
      default: put(*c, {0}); break;
    }
  }
  _exit(0);
}

// A server child, killed and reaped when the test ends; so is the process it forks, which comes
// back to this process when its parent is gone.
class Server {
 public:
  explicit Server(const ServerConfig& cfg = {}) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    int fds[2];
    if (::pipe(fds) < 0) ADD_FAILURE() << "pipe";
    std::fflush(nullptr);   // nothing buffered here is written twice by a child that calls exit
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      serve(fds[1], cfg);
    }
    ::close(fds[1]);
    fd_ = fds[0];
    port_ = std::uint16_t(next(TAG_PORT, 5000).value_or(0));
  }
  ~Server() {
    for (const pid_t p : {pid_, others_}) {
      if (p <= 0) continue;
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    ::close(fd_);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  void also_kill(pid_t p) { others_ = p; }

  // The next report with the tag within ms; the reports of other tags are kept for later.
  std::optional<std::int32_t> next(std::int32_t tag, int ms) {
    const Clock::time_point t0 = Clock::now();
    for (int reads = 0; reads < 1000; ++reads) {
      for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (it->first != tag) continue;
        const std::int32_t v = it->second;
        kept_.erase(it);
        return v;
      }
      const std::int64_t left = ms - ms_since(t0);
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (left <= 0 || ::poll(&p, 1, int(left)) != 1) return std::nullopt;
      std::int32_t pair[2];
      if (::read(fd_, pair, sizeof pair) != sizeof pair) return std::nullopt;
      kept_.emplace_back(pair[0], pair[1]);
    }
    return std::nullopt;
  }

  // The server's exit status once it ended by itself within ms; nullopt if it did not.
  std::optional<int> ended(int ms) {
    for (int i = 0; i <= ms / 10; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ::usleep(10000);
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  pid_t others_ = -1;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<std::pair<std::int32_t, std::int32_t>> kept_;
};

std::vector<std::uint8_t> request(std::uint8_t op, std::uint32_t size, std::uint32_t arg = 0) {
  std::vector<std::uint8_t> m(9);
  m[0] = op;
  zt_put_be32(m.data() + 1, size);
  zt_put_be32(m.data() + 5, arg);
  return m;
}

// A quiet client: a plain UDP socket that sends a call and never acknowledges anything.
class QuietClient {
 public:
  // Call 1 asking for a reply of `size` bytes, as one segment asking for an ack.
  void ask(std::uint16_t server, std::uint32_t size, std::uint8_t op = OP_PATTERN) {
    asked_ = true;
    const std::vector<std::uint8_t> m = request(op, size);
    peer_.send(mk_hdr(1, 0, RX_T_CALL, RX_F_LAST | RX_F_ACKREQ), int(m.size()), m.data(), server);
  }
  void abort(std::uint16_t server) {
    peer_.send(mk_hdr(1, 0, RX_T_CNTRL, RX_F_ABORT), 0, nullptr, server);
  }
  void ack(std::uint16_t server, std::uint16_t seq) {
    peer_.send(mk_hdr(1, seq, RX_T_REPLYACK, RX_F_ANSWER), 0, nullptr, server);
  }
  // Whether a reply segment of call 1 arrives within ms (other datagrams are skipped).
  bool reply_segment(int ms) {
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < 1000 && ms_since(t0) < ms; ++i) {
      const std::optional<rx_dgram> d = peer_.recv();
      if (d && d->h.ptype == RX_T_REPLY && d->h.calln == 1) return true;
    }
    return false;
  }
  void drain() { peer_.drain(); }
  std::uint16_t port() const { return peer_.port(); }
  bool asked() const { return asked_; }

 private:
  TestPeer peer_;
  bool asked_ = false;
};

// ---------------------------------------------------------------------------------------------
// The client: the test process, fast.

class RxHandover : public ::testing::Test {
 protected:
  // The clients have shown that they receive at their address (the servers fork from here).
  void SetUp() override {
    ASSERT_EQ(rx_setprofile(RX_PROFILE_FAST), 0);
    rx_mark_proven(htonl(INADDR_LOOPBACK));
  }
  void TearDown() override {
    rx_closeup();
    rx_proven_forget();
  }

  static void open_endpoint() {
    std::uint16_t port = 0;
    ASSERT_GE(rx_init(&port), 0) << err_record();
  }
  // The reply to the request, of `size` bytes; nullopt (and a failure) when the call failed.
  static std::optional<std::vector<std::uint8_t>> call(std::uint16_t port,
                                                       std::vector<std::uint8_t> msg,
                                                       std::size_t size, int timeout = 10000) {
    rx_calldesc cd{};
    EXPECT_EQ(rx_setaddress(&cd, "127.0.0.1", port), 0);
    std::vector<std::uint8_t> r(size);
    cd.sendbuf = msg.data();
    cd.sendlen = std::int32_t(msg.size());
    cd.recvbuf = r.data();
    cd.recvlen = std::int32_t(size);
    cd.timeout = timeout;
    const int n = rx_call(&cd);
    if (n != std::int32_t(size)) {
      ADD_FAILURE() << "rx_call gave " << n << ": " << err_record();
      return std::nullopt;
    }
    return r;
  }
  static bool pattern_reply(std::uint16_t port, std::uint32_t size, std::uint8_t op = OP_PATTERN,
                            std::uint32_t arg = 0) {
    const auto r = call(port, request(op, size, arg), size);
    return r && *r == pattern(size, 9);
  }
  // The ack of the last whole reply goes: this process's engine passes the time a next call
  // could have carried it in.
  static void send_held_ack() {
    std::uint32_t any = 0;
    rx_wait(&any, 3 * RX_ACK_HOLD_MS);
  }
  static std::optional<std::uint32_t> replies_failed(std::uint16_t port) {
    const auto r = call(port, request(OP_SETTLE, 4), 4);
    if (!r) return std::nullopt;
    return zt_get_be32(r->data());
  }
};

// The quiet client's reply is resent on the classic schedule for base_tmo * (2^(retry+1) - 1),
// 3 s here; sent to completion first, it would keep the server from the next call as long.
TEST_F(RxHandover, QuietClientHoldsNoOtherClientUp) {
  Server server;
  ASSERT_NE(server.port(), 0) << "the server did not start";
  open_endpoint();
  QuietClient quiet;
  quiet.ask(server.port(), 64 * 1024);
  ASSERT_TRUE(quiet.reply_segment(2000)) << "the reply's first round";
  EXPECT_EQ(server.next(TAG_PUT, 2000), 0);
  EXPECT_EQ(server.next(TAG_REPLIES, 1000), 1) << "handed over";

  const Clock::time_point t0 = Clock::now();
  EXPECT_TRUE(pattern_reply(server.port(), 3000));
  const std::int64_t ms = ms_since(t0);
  EXPECT_LT(ms, 1000) << "served while the quiet reply waits for its ack";
  quiet.drain();
  EXPECT_TRUE(quiet.reply_segment(2500)) << "the quiet reply is still being resent";

  EXPECT_EQ(replies_failed(server.port()), 1u) << "the quiet reply failed later and was counted";
}

// Several clients at once ask for 64 KiB each: the server takes all the calls, then puts the
// replies one after the other, each handed over after its first round; every client gets its
// own reply whole.
TEST_F(RxHandover, SeveralRepliesProgressSideBySide) {
  constexpr int N = 4;
  constexpr std::uint32_t SIZE = 64 * 1024;
  Server server({.gather = N});
  ASSERT_NE(server.port(), 0) << "the server did not start";
  std::vector<pid_t> clients;
  std::fflush(nullptr);
  for (int i = 0; i < N; ++i) {
    const pid_t p = ::fork();
    if (p == 0) {
      alarm(20);
      std::uint16_t port = 0;
      if (rx_closeup() < 0 || rx_init(&port) < 0) _exit(2);
      rx_calldesc cd{};
      std::vector<std::uint8_t> m = request(OP_PATTERN, SIZE), r(SIZE);
      if (rx_setaddress(&cd, "127.0.0.1", server.port()) < 0) _exit(2);
      cd.sendbuf = m.data();
      cd.sendlen = std::int32_t(m.size());
      cd.recvbuf = r.data();
      cd.recvlen = std::int32_t(SIZE);
      cd.timeout = 15000;
      if (rx_call(&cd) != std::int32_t(SIZE)) _exit(3);
      _exit(r == pattern(SIZE, 9) ? 0 : 4);
    }
    if (p > 0) clients.push_back(p);
  }
  ASSERT_EQ(clients.size(), std::size_t(N));
  for (int i = 1; i <= N; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(server.next(TAG_PUT, 10000), 0);
    EXPECT_EQ(server.next(TAG_REPLIES, 1000), i) << "every reply before it is still under way";
  }
  const Clock::time_point t0 = Clock::now();
  for (const pid_t p : clients) {
    int status = -1;
    while (::waitpid(p, &status, WNOHANG) == 0 && ms_since(t0) < 20000) ::usleep(10000);
    if (ms_since(t0) >= 20000) {
      ::kill(p, SIGKILL);
      ::waitpid(p, &status, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "client " << p << ": 0 is its reply whole, 2 no endpoint, 3 the call failed, 4 bytes "
        << "differ; status " << status;
  }
  open_endpoint();
  EXPECT_EQ(replies_failed(server.port()), 0u);
}

// The bound on the bytes handed over: a reply beyond it (a bound of 0 included) is acknowledged
// when rx_put_reply returns; one within it is handed over. The last rows count a quiet client's
// 48 KiB reply, still handed over, against the bound: a reply that fits beside it is handed over,
// and one that does not makes room by shedding it (that client has acknowledged nothing).
TEST_F(RxHandover, ReplyBeyondTheBoundShedsASilentOneOrIsSentToCompletion) {
  Server server;
  ASSERT_NE(server.port(), 0) << "the server did not start";
  open_endpoint();
  constexpr std::uint32_t K = 1024;
  const struct {
    bool held;   // the quiet client's reply is under way
    std::uint32_t bound, size;
    bool handed_over;
  } cases[] = {
      {false, 0, 1, false},         {false, 0, 64 * K, false},   {false, 64 * K, 128 * K, false},
      {false, 64 * K, 64 * K, true}, {false, 64 * K, 1, true},   {true, 64 * K, 16 * K, true},
      {true, 64 * K, 32 * K, true},   // beyond the bound with the quiet one: that one is shed
  };
  QuietClient quiet;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "held " << c.held << " bound " << c.bound << " reply "
                                    << c.size);
    if (c.held && !quiet.asked()) {
      send_held_ack();   // the server holds no reply of ours
      quiet.ask(server.port(), 48 * K);
      ASSERT_TRUE(quiet.reply_segment(2000));
      EXPECT_EQ(server.next(TAG_PUT, 1000), 0);
      EXPECT_EQ(server.next(TAG_REPLIES, 1000), 1);
      EXPECT_EQ(server.next(TAG_ACKED, 1000), 0);
    }
    EXPECT_TRUE(pattern_reply(server.port(), c.size, OP_BOUND, c.bound));
    EXPECT_EQ(server.next(TAG_PUT, 5000), 0);
    const bool shed = c.held && 48 * K + c.size > c.bound;
    EXPECT_EQ(server.next(TAG_REPLIES, 1000),
              (c.held && !shed ? 1 : 0) + (c.handed_over ? 1 : 0));
    EXPECT_EQ(server.next(TAG_ACKED, 1000), c.handed_over ? 0 : 1);
  }
  quiet.abort(server.port());
  EXPECT_EQ(replies_failed(server.port()), 1u) << "the quiet reply, shed";
}

// A server that ends right after it handed a reply over still sends all of it.
TEST_F(RxHandover, NothingHandedOverIsLostWhenTheServerEnds) {
  const struct {
    const char* name;
    std::uint8_t op;
  } endings[] = {{"rx_closeup", OP_CLOSEUP}, {"exit(0)", OP_EXIT}};
  open_endpoint();
  for (const auto& e : endings) {
    SCOPED_TRACE(e.name);
    Server server;
    ASSERT_NE(server.port(), 0) << "the server did not start";
    EXPECT_TRUE(pattern_reply(server.port(), 256 * 1024, e.op)) << "the whole reply";
    EXPECT_EQ(server.next(TAG_REPLIES, 1000), 1) << "it was handed over";
    EXPECT_EQ(server.ended(5000), 0);
  }
}

// After a fork, the process that leaves the endpoint (to the new socket, or closing its copy)
// drops the reply handed over before: it neither sends it nor counts it as failed. The one that
// keeps the endpoint sends it whole.
TEST_F(RxHandover, ReplyHandedOverBeforeAForkIsSentByTheProcessThatStays) {
  const struct {
    const char* name;
    ForkMode mode;
    bool serves_on;   // the server keeps the endpoint
  } forks[] = {{"rx_fork_norm", FORK_NORM, true},
               {"rx_fork", FORK_REVERSE, false},
               {"fork, rx_closeup in the child", FORK_PLAIN, true}};
  open_endpoint();
  for (const auto& f : forks) {
    SCOPED_TRACE(f.name);
    Server server;
    ASSERT_NE(server.port(), 0) << "the server did not start";
    constexpr std::uint32_t SIZE = 256 * 1024;
    EXPECT_TRUE(pattern_reply(server.port(), SIZE, OP_FORK, f.mode)) << "the whole reply";
    EXPECT_EQ(server.next(TAG_REPLIES, 1000), 1) << "handed over before the fork";
    const auto other = server.next(TAG_OTHER_PID, 5000);
    ASSERT_TRUE(other) << "the process that left did not report";
    server.also_kill(*other);
    EXPECT_EQ(server.next(TAG_MOVED_REPLIES, 1000), 0);
    EXPECT_EQ(server.next(TAG_MOVED_BYTES, 1000), 0);
    EXPECT_EQ(server.next(TAG_MOVED_FAILED, 1000), 0) << "dropped unsent, not failed";
    if (f.serves_on) {
      EXPECT_EQ(replies_failed(server.port()), 0u);
      EXPECT_TRUE(pattern_reply(server.port(), 3000)) << "the server serves on";
    }
  }
}

// A port unreachable fails a call to a closed port at once, before its first resend (1 s here),
// be it one segment or a burst whose later segments are sent after the error came back; another
// one, left queued on the socket by a one-way message to that port, fails no send to a live peer.
TEST_F(RxHandover, PortUnreachableFailsOnlyTheExchangeItQuotes) {
  Server server;
  ASSERT_NE(server.port(), 0) << "the server did not start";
  open_endpoint();
  ASSERT_EQ(rx_settmo(3, 1000), 0);
  const std::uint16_t closed = free_udp_port();
  ASSERT_NE(closed, 0);
  rx_calldesc cd{};
  ASSERT_EQ(rx_setaddress(&cd, "127.0.0.1", closed), 0);
  std::vector<std::uint8_t> m = request(OP_PATTERN, 8), r(8);
  for (const std::size_t size : {std::size_t(9), std::size_t(8 * 1024)}) {
    SCOPED_TRACE(size);
    m.resize(size);
    cd.sendbuf = m.data();
    cd.sendlen = std::int32_t(size);
    cd.recvbuf = r.data();
    cd.recvlen = 8;
    cd.timeout = 5000;
    const Clock::time_point t0 = Clock::now();
    EXPECT_EQ(rx_call(&cd), -1);
    EXPECT_LT(ms_since(t0), 500);
    EXPECT_EQ(errtype, 14);
    EXPECT_EQ(errno, RXE_NOPORT) << err_record();
  }

  cd.sendlen = 9;
  ASSERT_EQ(rx_unrel(&cd), 0) << err_record();
  pollfd p{.fd = rx.sock, .events = 0, .revents = 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1) << "the port unreachable is queued";
  ASSERT_TRUE(p.revents & POLLERR);

  EXPECT_TRUE(pattern_reply(server.port(), 3000)) << "the live server is called";
}

// The socket reports a port unreachable before the datagrams that arrived ahead of it. A client
// has its reply whole: it sends its call once more (as if the call's ack had been lost), then the
// reply's ack, and closes its port, all while the server is away from its engine. The repeated
// call makes the server resend the reply, which draws a port unreachable; the ack, received
// before it, ends the reply: it did not fail.
TEST_F(RxHandover, LastAckBeforeAPortUnreachableEndsTheReply) {
  Server server;
  ASSERT_NE(server.port(), 0) << "the server did not start";
  open_endpoint();
  std::optional<QuietClient> client(std::in_place);
  client->ask(server.port(), 100, OP_LATE);
  ASSERT_TRUE(client->reply_segment(2000));
  client->ask(server.port(), 100, OP_LATE);
  client->ack(server.port(), 0);
  client.reset();
  EXPECT_EQ(server.next(TAG_PUT, 2000), 0);
  EXPECT_EQ(server.next(TAG_REPLIES, 1000), 1) << "handed over";
  EXPECT_EQ(replies_failed(server.port()), 0u);
  EXPECT_TRUE(pattern_reply(server.port(), 3000)) << "the server serves on";
}

// A reply that fails after hand-over is traced: one that runs out of its resends, one whose client
// aborts the call.
TEST_F(RxHandover, FailedReplyIsTraced) {
  const struct {
    const char* name;
    bool aborts;
    int retry_limit, base_tmo;   // the silent client's reply fails after 150 ms
    const char* text;
  } cases[] = {
      {"silent client", false, 1, 50, "timeout on message transmission"},
      {"client that aborts", true, 3, 200, "no RX association at the remote port"},
  };
  open_endpoint();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char path[] = "/tmp/rx_handover_traceXXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);   // the server writes to it through the descriptor it inherits
    Server server({.retry_limit = c.retry_limit, .base_tmo = c.base_tmo, .trace_fd = fd});
    QuietClient client;
    if (server.port() != 0) {
      client.ask(server.port(), 8 * 1024);
      EXPECT_TRUE(client.reply_segment(2000));
      EXPECT_EQ(server.next(TAG_REPLIES, 1000), 1);
      if (c.aborts) client.abort(server.port());
      EXPECT_EQ(replies_failed(server.port()), 1u);
    }
    std::string text;
    char b[512];
    for (ssize_t n; (n = ::pread(fd, b, sizeof b, off_t(text.size()))) > 0;)
      text.append(b, std::size_t(n));
    ::close(fd);
    ASSERT_NE(server.port(), 0) << "the server did not start";
    EXPECT_EQ(text, "rx reply failed: 127.0.0.1 port " + std::to_string(client.port()) +
                        " call 1: " + c.text + "\n");
  }
}

}  // namespace
