// The runtime driven from a loop of the application's own: the step against servers and clients
// in other processes, the per-server queue of asynchronous calls, a step that never blocks.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "rx/rx_key.h"
#include "tests/loop_support.h"
#include "tests/test_peer.h"
#include "tests/udp_support.h"

namespace {

using looptest::drive;
using looptest::outcome;
using soak::bytes;

struct soak_server {
  soak::server srv;
  explicit soak_server(bool loop, int retry = 3, int base = 400) {
    srv = soak::start_server(retry, base, 120, loop);
  }
  ~soak_server() { kivtest::stop_child(srv.pid); }
};

bytes numbered(std::uint32_t i, std::size_t n) {
  bytes b = soak::pattern(n, i);
  if (n >= 4) zt_put_be32(b.data(), i);
  return b;
}

// A loop-driven client: many asynchronous calls to one server and one to another, each with its
// own reply, called back in the order they were made to each server.
TEST(LoopClient, AsyncCallsCompleteWithTheirOwnRepliesInOrder) {
  for (const int profile : {RX_PROFILE_FAST, RX_PROFILE_CLASSIC}) {
    SCOPED_TRACE(profile == RX_PROFILE_FAST ? "fast" : "classic");
    ASSERT_EQ(rx_setprofile(profile), 0);
    soak_server a(false), b(true);
    ASSERT_GT(a.srv.pid, 0);
    ASSERT_GT(b.srv.pid, 0);
    ASSERT_EQ(zt_loop_open(), 0);
    const int sa = soak::import_soak(a.srv.port), sb = soak::import_soak(b.srv.port);
    ASSERT_GE(sa, 0);
    ASSERT_GE(sb, 0);
    const std::int32_t live = zt_live_blocks;
    constexpr int N = 40;
    std::vector<outcome> out(N + 1);
    for (int i = 0; i < N; ++i)   // small and multi-segment calls mixed
      ASSERT_GT(looptest::call_async(sa, soak::P_ECHO, numbered(std::uint32_t(i), i % 5 ? 20 : 3000),
                                     &out[std::size_t(i)]),
                0);
    ASSERT_GT(looptest::call_async(sb, soak::P_MAKE, [] {
      bytes m = soak::be32(70000);
      const bytes s = soak::be32(9);
      m.insert(m.end(), s.begin(), s.end());
      return m;
    }(), &out[N]), 0);
    zt_async_counters c{};
    zt_async_getcounts(&c);
    EXPECT_EQ(c.in_flight, 2);   // one per server; the rest wait
    EXPECT_EQ(c.queued, N - 1);
    ASSERT_TRUE(drive(10000, [&] {
      for (const outcome& o : out)
        if (!o.done) return false;
      return true;
    }));
    int last = 0;
    for (int i = 0; i < N; ++i) {
      const outcome& o = out[std::size_t(i)];
      ASSERT_EQ(o.status, 0) << i << ": " << o.text;
      EXPECT_EQ(o.data, numbered(std::uint32_t(i), i % 5 ? 20 : 3000)) << i;
      EXPECT_GT(o.order, last) << i;
      last = o.order;
    }
    ASSERT_EQ(out[N].status, 0) << out[N].text;
    EXPECT_EQ(out[N].data, soak::pattern(70000, 9));
    zt_async_getcounts(&c);
    EXPECT_EQ(c.completed, std::uint32_t(N + 1) * (profile == RX_PROFILE_FAST ? 1 : 2));
    EXPECT_EQ(c.queued + c.in_flight, 0);
    EXPECT_EQ(zt_live_blocks, live);   // every call and result buffer back
    // Counted in the imports' metrics as calls through zt_call are, each once, with its time.
    zt_proc_metrics m{};
    ASSERT_EQ(zt_client_metrics(sa, soak::P_ECHO, &m), 1);
    EXPECT_EQ(m.calls, std::uint64_t(N));
    EXPECT_EQ(m.failures, 0u);
    ASSERT_EQ(zt_client_metrics(sb, soak::P_MAKE, &m), 1);
    EXPECT_EQ(m.calls, 1u);
    free_service(sa);
    free_service(sb);
    zt_closeup();
  }
}

// A loop-driven server answers blocking clients: small calls, a large call and a large reply.
TEST(LoopServer, AnswersBlockingCalls) {
  soak_server s(true);
  ASSERT_GT(s.srv.pid, 0);
  const int sid = soak::import_soak(s.srv.port);
  ASSERT_GE(sid, 0);
  for (std::uint32_t i = 0; i < 20; ++i) {
    const std::optional<bytes> r = soak::call(sid, soak::P_ECHO, numbered(i, 40));
    ASSERT_TRUE(r) << errstring;
    EXPECT_EQ(*r, numbered(i, 40));
  }
  bytes args = soak::be32(5);
  const bytes big = soak::pattern(300000, 5);
  args.insert(args.end(), big.begin(), big.end());
  const std::optional<bytes> checked = soak::call(sid, soak::P_CHECK, args);
  ASSERT_TRUE(checked) << errstring;
  EXPECT_EQ(zt_get_be32(checked->data() + 4), 1u);
  bytes make = soak::be32(300000);
  const bytes seed = soak::be32(6);
  make.insert(make.end(), seed.begin(), seed.end());
  const std::optional<bytes> made = soak::call(sid, soak::P_MAKE, make);
  ASSERT_TRUE(made) << errstring;
  EXPECT_EQ(*made, soak::pattern(300000, 6));
  free_service(sid);
}


// ---- a scripted server: what the client under test sends, and what it gets back ---------------

using Clock = std::chrono::steady_clock;
std::int64_t ms_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// The next datagram the peer gets from the endpoint within ms, the loop stepping meanwhile; a
// challenge to a marked peer's address (which a raw peer never echoes) is not of the exchange.
std::optional<rx_dgram> next_from(TestPeer& peer, int ms) {
  std::optional<rx_dgram> d;
  drive(ms, [&] {
    if (peer.quiet(0)) return false;
    d = peer.recv();
    return d.has_value() && d->h.ptype != RX_T_CHALLENGE;
  });
  if (d && d->h.ptype == RX_T_CHALLENGE) d.reset();
  return d;
}

// The next call segment (type 1), skipping anything else.
std::optional<rx_dgram> next_call(TestPeer& peer, int ms) {
  const Clock::time_point t0 = Clock::now();
  while (ms_since(t0) < ms) {
    std::optional<rx_dgram> d = next_from(peer, int(ms - ms_since(t0)));
    if (d && d->h.ptype == RX_T_CALL) return d;
  }
  return std::nullopt;
}

// A reply of a soak call as a server sends it: the reply header, then the data.
void reply_to(TestPeer& peer, std::uint32_t calln, const bytes& data, int seq = 0, int of = 1) {
  bytes b(ZT_REPLYHDR_LEN + data.size());
  zt_put_replyhdr(b.data(), zt_replyhdr{.len = std::uint32_t(b.size()), .err_t = 0, .err = 0,
                                        .type = ZT_RPC_REPLY});
  std::copy(data.begin(), data.end(), b.begin() + ZT_REPLYHDR_LEN);
  const std::size_t from = std::size_t(seq) * RX_SEG_LEN;
  const std::size_t n = std::min<std::size_t>(RX_SEG_LEN, b.size() - from);
  peer.send(mk_hdr(calln, std::uint16_t(seq), RX_T_REPLY,
                   seq + 1 == of ? RX_F_LAST | RX_F_ACKREQ : 0),
            int(n), b.data() + from);
}

void ack_call(TestPeer& peer, std::uint32_t calln, std::uint16_t seq = 0) {
  peer.send(mk_hdr(calln, seq, RX_T_CALLACK, RX_F_ANSWER));
}

// The call data of a call segment as the peer got it (after the 28-byte header).
bytes args_of(const rx_dgram& d) {
  return d.data.size() > ZT_CALLHDR_LEN ? bytes(d.data.begin() + ZT_CALLHDR_LEN, d.data.end()) : bytes{};
}

// A loop-driven client of a scripted server, in a fresh endpoint per test.
class AsyncClient : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zt_loop_open(), 0);
    sid_ = soak::import_soak(peer_.port(), 30);
    ASSERT_GE(sid_, 0);
    live_ = zt_live_blocks;
    zt_async_getcounts(&before_);
  }
  void TearDown() override {
    zt_async_queue = 256;
    free_service(sid_);
    zt_closeup();
  }
  zt_async_counters delta() const {
    zt_async_counters c{};
    zt_async_getcounts(&c);
    return zt_async_counters{.accepted = c.accepted - before_.accepted,
                             .completed = c.completed - before_.completed,
                             .failed = c.failed - before_.failed,
                             .cancelled = c.cancelled - before_.cancelled,
                             .late_replies = c.late_replies - before_.late_replies,
                             .refused = c.refused - before_.refused,
                             .queued = c.queued,
                             .in_flight = c.in_flight};
  }
  std::int64_t call(outcome* o, std::uint32_t tag, std::int32_t deadline_ms = 0) {
    return looptest::call_async(sid_, soak::P_ECHO, soak::be32(tag), o, deadline_ms);
  }

  TestPeer peer_;
  int sid_ = -1;
  std::int32_t live_ = 0;
  zt_async_counters before_{};
};

// The queue per server: the second call goes out only once the first call's reply is in, so
// the first reply is never lost (without it the second call would take the association over).
TEST_F(AsyncClient, SecondCallWaitsForTheFirstReply) {
  outcome a, b;
  ASSERT_GT(call(&a, 1), 0);
  ASSERT_GT(call(&b, 2), 0);
  const std::optional<rx_dgram> first = next_call(peer_, 1000);
  ASSERT_TRUE(first);
  EXPECT_EQ(args_of(*first), soak::be32(1));
  ack_call(peer_, first->h.calln);   // acknowledged: RX alone would let the next call go now
  EXPECT_FALSE(next_call(peer_, 150)) << "a second call while the first waits for its reply";
  EXPECT_EQ(delta().in_flight, 1);
  EXPECT_EQ(delta().queued, 1);
  reply_to(peer_, first->h.calln, soak::be32(101));
  const std::optional<rx_dgram> second = next_call(peer_, 1000);
  ASSERT_TRUE(second);
  EXPECT_EQ(args_of(*second), soak::be32(2));
  reply_to(peer_, second->h.calln, soak::be32(102));
  ASSERT_TRUE(drive(1000, [&] { return a.done && b.done; }));
  EXPECT_EQ(a.status, 0) << a.text;
  EXPECT_EQ(a.data, soak::be32(101));
  EXPECT_EQ(b.status, 0) << b.text;
  EXPECT_EQ(b.data, soak::be32(102));
  EXPECT_LT(a.order, b.order);
  EXPECT_EQ(delta().completed, 2u);
  EXPECT_EQ(zt_live_blocks, live_);
}

// An asynchronous call carries the bytes a blocking one carries: from a fast client, its call
// header names the process's incarnation (bytes 22-27), by which a server tells a restarted client
// from a copy of its call 1; a classic client leaves the header as the classic rules write it.
TEST(AsyncCallHeader, CarriesTheIncarnationAsABlockingCallDoes) {
  for (const int profile : {RX_PROFILE_FAST, RX_PROFILE_CLASSIC}) {
    SCOPED_TRACE(profile == RX_PROFILE_FAST ? "fast" : "classic");
    ASSERT_EQ(rx_setprofile(profile), 0);
    TestPeer peer;
    ASSERT_EQ(zt_loop_open(), 0);
    const int sid = soak::import_soak(peer.port(), 30);
    ASSERT_GE(sid, 0);
    outcome o;
    errno = 0;
    ASSERT_GT(looptest::call_async(sid, soak::P_ECHO, soak::be32(7), &o), 0);
    const std::optional<rx_dgram> d = next_call(peer, 1000);
    ASSERT_TRUE(d);
    ASSERT_GE(d->data.size(), std::size_t(ZT_CALLHDR_LEN));
    const std::uint8_t* h = d->data.data();
    if (profile == RX_PROFILE_FAST) {
      EXPECT_EQ(h[22], RX_INC_CAPABILITY[0]);
      EXPECT_EQ(h[23], RX_INC_CAPABILITY[1]);
      EXPECT_EQ(zt_get_be32(h + 24), rx_incarnation());
    } else {
      EXPECT_EQ(zt_get_le16(h + 22), 0u) << "the caller's errno, as zt_call sends it";
    }
    reply_to(peer, d->h.calln, soak::be32(8));
    EXPECT_TRUE(drive(1000, [&] { return o.done; }));
    EXPECT_EQ(o.status, 0) << o.text;
    free_service(sid);
    zt_closeup();
  }
  rx_profile_forget_choice();
}

// A step calls back what was over when it began to: a call made in a callback that is over at
// once (a one-way message) is called back by the next step, also when that callback has cancelled
// the last call the step had to deliver. So a chain of callbacks that each start the next call
// never keeps one step from returning.
TEST_F(AsyncClient, CallsOverInACallbackAreCalledBackByTheNextStep) {
  TestPeer other;
  const int sid2 = soak::import_soak(other.port(), 30);
  ASSERT_GE(sid2, 0);
  static int chained, sid_queued, sid_free;
  static std::int64_t b_id;
  chained = 0;
  sid_queued = sid_;
  sid_free = sid2;
  struct chain {
    static std::int64_t make(int sid, int type, zt_reply_fn fn) {
      return zt_call_async(type, sid, soak::P_ECHO, soak::RANDOM[soak::P_ECHO],
                           soak::call_buffer(soak::be32(9)), soak::count_of(soak::be32(9)), nullptr,
                           fn, nullptr);
    }
    static void next(void*, const zt_reply*) {
      if (++chained < 50) {
        EXPECT_GT(make(sid_free, ZT_RPC_UNREL, next), 0);
      }
    }
    // The first callback of the step: a call queued and cancelled again, the last call the step
    // has to call back cancelled, and a one-way message, over at once, whose callback makes the
    // next one.
    static void first(void* o, const zt_reply* r) {
      looptest::on_reply(static_cast<outcome*>(o), r);
      const std::int64_t q = make(sid_queued, ZT_RPC_CALL, next);
      EXPECT_EQ(zt_call_cancel(b_id), 1);
      EXPECT_EQ(zt_call_cancel(q), 1);
      EXPECT_GT(make(sid_free, ZT_RPC_UNREL, next), 0);
    }
  };
  outcome x, a, b;
  const std::int64_t x_id = call(&x, 1);   // in flight, never answered
  ASSERT_GT(x_id, 0);
  b_id = call(&b, 2, 50);                  // queued behind it, out of time before the step
  ASSERT_GT(b_id, 0);
  const zt_call_options none{};
  ASSERT_GT(zt_call_async(ZT_RPC_CALL, sid2, soak::P_ECHO, soak::RANDOM[soak::P_ECHO],
                          soak::call_buffer(soak::be32(3)), soak::count_of(soak::be32(3)), &none,
                          chain::first, &a),
            0);
  const std::optional<rx_dgram> d = other.recv();
  ASSERT_TRUE(d);
  reply_to(other, d->h.calln, soak::be32(33));
  ::usleep(100000);   // the reply waits in the socket; the queued call's deadline has passed
  zt_loop_step(0);
  ASSERT_TRUE(a.done) << "the reply was not called back by the step";
  EXPECT_EQ(chained, 0) << "calls made in a callback were called back by the same step";
  ASSERT_TRUE(drive(3000, [&] { return chained >= 50; }));
  EXPECT_FALSE(b.done) << "a cancelled call was called back";
  EXPECT_EQ(zt_call_cancel(x_id), 1);
  free_service(sid2);
}

// Beyond its bound the queue refuses at once: RX code 3, "call pending", the buffer freed.
TEST_F(AsyncClient, FullQueueRefusesAtOnce) {
  zt_async_queue = 2;
  outcome a, b, c;
  ASSERT_GT(call(&a, 1), 0);
  ASSERT_GT(call(&b, 2), 0);
  EXPECT_EQ(call(&c, 3), -1);
  EXPECT_EQ(errtype, ZT_ET_RX);
  EXPECT_EQ(errno, RXE_PENDING);
  EXPECT_STREQ(errstring, "call pending");
  EXPECT_EQ(delta().refused, 1u);
  EXPECT_EQ(delta().accepted, 2u);
  zt_call_cancel(1);   // no such id: nothing
  EXPECT_EQ(zt_live_blocks, live_ + 2);   // the two calls' messages, until they are over
}

// Releasing an import, or closing the endpoint, gives up its asynchronous calls, queued and in
// flight: none is sent later through a sid that may name another service, none is called back,
// and every buffer is back at once.
TEST_F(AsyncClient, ReleasingTheImportOrClosingGivesItsCallsUp) {
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "the endpoint closes" : "the import is released");
    outcome o[4];
    const std::int32_t before_calls = zt_live_blocks;
    for (std::uint32_t i = 0; i < 4; ++i) ASSERT_GT(call(&o[i], i + 1), 0);
    EXPECT_EQ(delta().queued + delta().in_flight, 4);
    if (close) {
      zt_closeup();
    } else {
      ASSERT_EQ(free_service(sid_), 0);
    }
    EXPECT_EQ(delta().queued + delta().in_flight, 0);
    EXPECT_LE(zt_live_blocks, before_calls) << "a call's message outlived its import";
    for (int steps = 0; steps < 20; ++steps) zt_loop_step(0);
    for (const outcome& x : o) EXPECT_FALSE(x.done) << "called back after its import went";
    // The next import (on the same sid, once released) sends only its own calls.
    sid_ = soak::import_soak(peer_.port(), 30);
    ASSERT_GE(sid_, 0);
    while (!peer_.quiet(50)) peer_.recv();
    for (int steps = 0; steps < 20; ++steps) zt_loop_step(0);
    EXPECT_TRUE(peer_.quiet(100)) << "a call given up went out after the import was made again";
  }
  live_ = zt_live_blocks;
}

// Deadlines and cancellation, case by case: what the callback gets (or that it never comes),
// what the counters say, what the server saw, and that every buffer is back.
struct ending_case {
  const char* name;
  int step;   // what the scripted server and the client do (below)
};

class Endings : public AsyncClient, public testing::WithParamInterface<ending_case> {};

enum {
  DEADLINE_BEFORE_ACK,     // nothing answers: RX 1 at the deadline
  DEADLINE_DURING_REPLY,   // acknowledged, the reply's first of three segments, then nothing: RX 2
  DEADLINE_AFTER_DONE,     // answered at once: done, and the deadline changes nothing after
  DEADLINE_WHILE_QUEUED,   // behind a call that waits: RX 1, never sent
  CANCEL_BEFORE_SEND,      // cancelled as soon as made, behind a call: never sent, never called back
  CANCEL_QUEUED,           // cancelled after a while in the queue: the one behind it goes next
  CANCEL_IN_FLIGHT,        // acknowledged and cancelled: the late reply is dropped and counted
  CANCEL_AFTER_REPLY,      // its reply in, cancelled by another call's callback of the same step
};

TEST_P(Endings, CallbackCountersAndTheServersView) {
  const int step = GetParam().step;
  outcome a, b, c;
  const Clock::time_point t0 = Clock::now();
  switch (step) {
    case DEADLINE_BEFORE_ACK: {
      ASSERT_GT(call(&a, 1, 120), 0);
      ASSERT_TRUE(drive(3000, [&] { return a.done; }));
      const std::int64_t took = ms_since(t0);
      EXPECT_GE(took, 100);
      EXPECT_LT(took, 1500);
      EXPECT_EQ(a.status, -1);
      EXPECT_EQ(a.errtype, ZT_ET_RX);
      EXPECT_EQ(a.code, RXE_XMIT_TIMEOUT);
      EXPECT_EQ(a.text, "user defined timeout");
      EXPECT_EQ(delta().failed, 1u);
      break;
    }
    case DEADLINE_DURING_REPLY: {
      ASSERT_GT(call(&a, 1, 200), 0);
      const std::optional<rx_dgram> d = next_call(peer_, 1000);
      ASSERT_TRUE(d);
      ack_call(peer_, d->h.calln);
      reply_to(peer_, d->h.calln, bytes(1200, 7), 0, 3);   // 1216 bytes: 3 segments
      ASSERT_TRUE(drive(3000, [&] { return a.done; }));
      EXPECT_GE(ms_since(t0), 180);
      EXPECT_EQ(a.status, -1);
      EXPECT_EQ(a.errtype, ZT_ET_RX);
      EXPECT_EQ(a.code, RXE_REPLY_TIMEOUT);
      EXPECT_EQ(delta().failed, 1u);
      break;
    }
    case DEADLINE_AFTER_DONE: {
      ASSERT_GT(call(&a, 1, 150), 0);
      const std::optional<rx_dgram> d = next_call(peer_, 1000);
      ASSERT_TRUE(d);
      reply_to(peer_, d->h.calln, soak::be32(9));
      ASSERT_TRUE(drive(1000, [&] { return a.done; }));
      EXPECT_EQ(a.status, 0);
      a.done = false;
      drive(300, [] { return false; });   // past the deadline
      EXPECT_FALSE(a.done) << "called back twice";
      EXPECT_EQ(delta().completed, 1u);
      EXPECT_EQ(delta().failed, 0u);
      break;
    }
    case DEADLINE_WHILE_QUEUED: {
      ASSERT_GT(call(&a, 1), 0);
      ASSERT_GT(call(&b, 2, 100), 0);
      const std::optional<rx_dgram> d = next_call(peer_, 1000);
      ASSERT_TRUE(d);
      ack_call(peer_, d->h.calln);
      ASSERT_TRUE(drive(2000, [&] { return b.done; }));
      EXPECT_GE(ms_since(t0), 90);
      EXPECT_EQ(b.status, -1);
      EXPECT_EQ(b.code, RXE_XMIT_TIMEOUT);
      EXPECT_EQ(b.text, "user defined timeout");
      EXPECT_FALSE(a.done);
      reply_to(peer_, d->h.calln, soak::be32(5));
      ASSERT_TRUE(drive(1000, [&] { return a.done; }));
      EXPECT_EQ(a.status, 0);
      EXPECT_FALSE(next_call(peer_, 100)) << "the call that ran out was sent";
      break;
    }
    case CANCEL_BEFORE_SEND:
    case CANCEL_QUEUED: {
      ASSERT_GT(call(&a, 1), 0);
      const std::int64_t idb = call(&b, 2);
      ASSERT_GT(idb, 0);
      ASSERT_GT(call(&c, 3), 0);
      if (step == CANCEL_BEFORE_SEND) {
        EXPECT_EQ(zt_call_cancel(idb), 1);
      }
      const std::optional<rx_dgram> d = next_call(peer_, 1000);
      ASSERT_TRUE(d);
      ack_call(peer_, d->h.calln);
      if (step == CANCEL_QUEUED) {
        drive(100, [] { return false; });
        EXPECT_EQ(zt_call_cancel(idb), 1);
      }
      EXPECT_EQ(zt_call_cancel(idb), 0) << "cancelled twice";
      reply_to(peer_, d->h.calln, soak::be32(11));
      const std::optional<rx_dgram> next = next_call(peer_, 1000);
      ASSERT_TRUE(next);
      EXPECT_EQ(args_of(*next), soak::be32(3)) << "the cancelled call went out";
      reply_to(peer_, next->h.calln, soak::be32(13));
      ASSERT_TRUE(drive(1000, [&] { return a.done && c.done; }));
      drive(100, [] { return false; });
      EXPECT_FALSE(b.done);
      EXPECT_EQ(delta().cancelled, 1u);
      EXPECT_EQ(delta().completed, 2u);
      break;
    }
    case CANCEL_IN_FLIGHT: {
      const std::int64_t ida = call(&a, 1);
      ASSERT_GT(ida, 0);
      const std::optional<rx_dgram> d = next_call(peer_, 1000);
      ASSERT_TRUE(d);
      ack_call(peer_, d->h.calln);
      drive(50, [] { return false; });
      EXPECT_EQ(zt_call_cancel(ida), 1);
      EXPECT_EQ(zt_live_blocks, live_) << "the call's buffer is released at once";
      reply_to(peer_, d->h.calln, soak::be32(21));   // the late reply
      const std::optional<rx_dgram> answer = next_from(peer_, 1000);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->h.ptype, RX_T_REPLY);   // the client tells the server: not known
      EXPECT_EQ(answer->h.pflags, RX_F_ERROR);
      drive(100, [] { return false; });
      EXPECT_FALSE(a.done);
      EXPECT_EQ(delta().late_replies, 1u);
      EXPECT_EQ(delta().cancelled, 1u);
      break;
    }
    case CANCEL_AFTER_REPLY: {
      // Two servers: both replies arrive before the step; whichever callback comes first cancels
      // the other call, whose reply is then dropped and counted.
      TestPeer other;
      const int sid2 = soak::import_soak(other.port(), 30);
      ASSERT_GE(sid2, 0);
      std::int64_t ids[2] = {};
      struct ctx {
        outcome o;
        std::int64_t* other_id;
      } x{{}, &ids[1]}, y{{}, &ids[0]};
      const auto cb = [](void* p, const zt_reply* r) {
        auto* k = static_cast<ctx*>(p);
        looptest::on_reply(&k->o, r);
        EXPECT_EQ(zt_call_cancel(*k->other_id), 1);
      };
      const zt_call_options none{};
      ids[0] = zt_call_async(ZT_RPC_CALL, sid_, soak::P_ECHO, soak::RANDOM[soak::P_ECHO],
                             soak::call_buffer(soak::be32(1)), soak::count_of(soak::be32(1)), &none, cb, &x);
      ids[1] = zt_call_async(ZT_RPC_CALL, sid2, soak::P_ECHO, soak::RANDOM[soak::P_ECHO],
                             soak::call_buffer(soak::be32(2)), soak::count_of(soak::be32(2)), &none, cb, &y);
      ASSERT_GT(ids[0], 0);
      ASSERT_GT(ids[1], 0);
      const std::optional<rx_dgram> d1 = peer_.recv(), d2 = other.recv();
      ASSERT_TRUE(d1 && d2);
      reply_to(peer_, d1->h.calln, soak::be32(31));
      reply_to(other, d2->h.calln, soak::be32(32));
      ::usleep(50000);   // both replies wait in the socket for one step
      zt_loop_step(0);
      EXPECT_NE(x.o.done, y.o.done) << "exactly one callback";
      drive(100, [] { return false; });
      EXPECT_NE(x.o.done, y.o.done);
      EXPECT_EQ(delta().late_replies, 1u);
      EXPECT_EQ(delta().cancelled, 1u);
      EXPECT_EQ(delta().completed, 1u);
      free_service(sid2);
      break;
    }
  }
  EXPECT_EQ(delta().queued + delta().in_flight, 0);
  EXPECT_EQ(zt_live_blocks, live_) << "a buffer is not back";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Endings,
    testing::Values(ending_case{"DeadlineBeforeTheFirstAck", DEADLINE_BEFORE_ACK},
                    ending_case{"DeadlineDuringALargeReply", DEADLINE_DURING_REPLY},
                    ending_case{"DeadlineAfterCompletion", DEADLINE_AFTER_DONE},
                    ending_case{"DeadlineWhileQueued", DEADLINE_WHILE_QUEUED},
                    ending_case{"CancelBeforeSend", CANCEL_BEFORE_SEND},
                    ending_case{"CancelQueued", CANCEL_QUEUED},
                    ending_case{"CancelInFlight", CANCEL_IN_FLIGHT},
                    ending_case{"CancelAfterTheReplyArrived", CANCEL_AFTER_REPLY}),
    [](const testing::TestParamInfo<ending_case>& i) { return std::string(i.param.name); });

// The deadline of the next call on a service, for the blocking call: RX code 1 from a silent
// server at the deadline, not at the import's 30-s call time-out; the call after it has its own.
TEST_F(AsyncClient, NextDeadlineBoundsOneBlockingCall) {
  ASSERT_EQ(zt_next_deadline(sid_, 150), 0);
  const Clock::time_point t0 = Clock::now();
  EXPECT_FALSE(soak::call(sid_, soak::P_ECHO, soak::be32(1)));
  EXPECT_LT(ms_since(t0), 1500);
  EXPECT_EQ(errtype, ZT_ET_RX);
  EXPECT_EQ(errno, RXE_XMIT_TIMEOUT);
  EXPECT_EQ(zt_next_deadline(sid_, 0), -1);
  EXPECT_EQ(zt_next_deadline(99, 100), -1);
}

// ---- the step never blocks ---------------------------------------------------------------------

// Clients that never acknowledge their replies fill the bound on the replies a loop server has
// handed over. The step goes on taking calls, as the blocking server does: the reply of the next
// call makes its room by shedding the oldest of those replies, and a client that acknowledges is
// answered at once instead of after the silent ones' replies gave up.
TEST(LoopServer, SilentClientsAtTheReplyBoundHoldNoCallBack) {
  const std::int64_t bound = rx_getreplybytes();
  ASSERT_EQ(rx_setreplybytes(1000), 0);   // two replies of 500 bytes: the server forked now has it
  soak_server s(true);
  rx_setreplybytes(bound);
  ASSERT_GT(s.srv.pid, 0);
  std::vector<std::unique_ptr<TestPeer>> silent;
  for (std::uint32_t i = 0; i < 4; ++i) {   // calls of 484 argument bytes, echoed: 500-byte replies
    silent.push_back(std::make_unique<TestPeer>());
    bytes b(ZT_CALLHDR_LEN + 484, std::uint8_t(i));
    zt_put_callhdr(b.data(), zt_callhdr{.len = std::uint32_t(b.size()), .random = soak::RANDOM[soak::P_ECHO],
                                        .s_id = soak::S_ID, .pr = soak::P_ECHO, .uid = 0, .gid = 0,
                                        .type = ZT_RPC_CALL, .err = 0});
    silent.back()->send(mk_hdr(1, 0, RX_T_CALL, RX_F_LAST | RX_F_ACKREQ), int(b.size()), b.data(),
                        s.srv.port);
    ::usleep(20000);
  }
  const int sid = soak::import_soak(s.srv.port);
  ASSERT_GE(sid, 0);
  const Clock::time_point t0 = Clock::now();
  const std::optional<bytes> r = soak::call(sid, soak::P_ECHO, numbered(1, 40));
  ASSERT_TRUE(r) << errstring;
  EXPECT_EQ(*r, numbered(1, 40));
  EXPECT_LT(ms_since(t0), 1000) << "the call waited for the silent clients' replies to give up";
  free_service(sid);
}

// A server in this process answers a client that never acknowledges its reply: in both profiles
// the step that serves returns at once, the reply's resends come from later steps on the same
// schedule, and another client is served meanwhile.
// A batched receive reads several datagrams at once, and the socket then no longer shows them as
// readable: the loop is told to step again at once (a time-out of 0), never to wait on the socket
// for datagrams the runtime already holds.
TEST(LoopStep, DatagramsReadAheadAreSteppedWithoutWaiting) {
  ASSERT_EQ(zt_loop_open(), 0);
  ASSERT_EQ(rx_setprofile(RX_PROFILE_FAST), 0);
  std::uint16_t port = 0;
  ASSERT_GE(rx_init(&port), 0);
  TestPeer peer;
  // A first datagram, so that the endpoint has asked for glued receives when the train comes.
  peer.send(mk_hdr(999, 0, RX_T_CNTRL, RX_F_ANSWER), 0, nullptr, port);
  const std::uint32_t unmatched = rx_stats.no_assoc;
  ASSERT_TRUE(drive(2000, [&] { return rx_stats.no_assoc > unmatched; }));
  // Unanswered control packets, each a datagram the engine handles, sent as one train of 12-byte
  // units (segmentation offload), which the endpoint's receive takes whole.
  constexpr int N = 40;
  std::uint8_t train[N * RX_HDR_LEN];
  for (int i = 0; i < N; ++i)
    rx_put_hdr(train + i * RX_HDR_LEN, mk_hdr(std::uint32_t(1000 + i), 0, RX_T_CNTRL, RX_F_ANSWER));
  if (send_train(peer.fd(), loopback_to(port), train, sizeof train, RX_HDR_LEN) != ssize_t(sizeof train))
    GTEST_SKIP() << "no segmentation offload here";
  pollfd p{zt_rx_fd >= 0 ? zt_rx_fd : rx.sock, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  int handled = 0;
  for (int steps = 0; steps < 10 * N && handled < N; ++steps) {
    const int n = zt_loop_step(1);
    ASSERT_GE(n, 0);
    handled += n;
    if (handled >= N) break;
    // What is left was read ahead or still waits in the socket: either way the loop must not
    // sleep past it.
    pollfd q{p.fd, POLLIN, 0};
    const bool readable = ::poll(&q, 1, 0) == 1;
    if (!readable) {
      EXPECT_EQ(zt_loop_timeout(), 0) << "after " << handled << " datagrams";
    }

  }
  EXPECT_EQ(handled, N);
  rx_usage u;
  rx_getusage(&u);
  EXPECT_GT(u.recv_batched, 1u) << "the train was not taken whole: the case did not arise";
  rx_closeup();
}

// (The silent client has proven its address: toward others a resend beyond what came waits for
// an answer.)
TEST(LoopStep, NeverBlocksOnAReplyNobodyAcknowledges) {
  rx_mark_proven(htonl(INADDR_LOOPBACK));
  for (const int profile : {RX_PROFILE_CLASSIC, RX_PROFILE_FAST}) {
    SCOPED_TRACE(profile == RX_PROFILE_FAST ? "fast" : "classic");
    ASSERT_EQ(rx_setprofile(profile), 0);
    ASSERT_EQ(zt_loop_open(), 0);
    std::int32_t sid = -1;
    ASSERT_GE(export_service("soak", nullptr, 0, 0, 1, 0, 0, 0, nullptr, 800, p_rx, p_null, p_null,
                             60, 30, 493, 0, 0, 0, 20, soak::PROCEDURES, soak::NPROCS,
                             soak::PERMISSION, soak::RANDOM, soak::S_ID, &sid),
              0);
    ASSERT_EQ(rx_settmo(3, 40), 0);   // resends at 40, 120, 280 ms
    TestPeer silent, other;
    bytes call(ZT_CALLHDR_LEN + 4);
    zt_put_callhdr(call.data(), zt_callhdr{.len = std::uint32_t(call.size()), .random = soak::RANDOM[0],
                                           .s_id = soak::S_ID, .pr = soak::P_ECHO, .uid = 0, .gid = 0,
                                           .type = ZT_RPC_CALL, .err = 0});
    silent.send(mk_hdr(1, 0, RX_T_CALL, RX_F_LAST | RX_F_ACKREQ), int(call.size()), call.data());
    ::usleep(20000);
    std::int64_t longest = 0;
    int replies = 0;
    bool other_served = false;
    const Clock::time_point t0 = Clock::now();
    while (ms_since(t0) < 400) {
      const Clock::time_point s0 = Clock::now();
      zt_loop_step(0);
      longest = std::max<std::int64_t>(longest, ms_since(s0));
      while (!silent.quiet(0))
        if (const std::optional<rx_dgram> d = silent.recv(); d && d->h.ptype == RX_T_REPLY) ++replies;
      if (ms_since(t0) > 60 && !other_served) {   // while the reply is resent
        other.send(mk_hdr(1, 0, RX_T_CALL, RX_F_LAST | RX_F_ACKREQ), int(call.size()), call.data());
        const std::optional<rx_dgram> d = next_from(other, 200);
        while (d && !other.quiet(20)) {
          const std::optional<rx_dgram> e = other.recv();
          if (e && e->h.ptype == RX_T_REPLY) other_served = true;
        }
        other_served = other_served || (d && d->h.ptype == RX_T_REPLY);
      }
      ::usleep(2000);
    }
    EXPECT_LT(longest, 100) << "a step waited";
    EXPECT_GE(replies, 3) << "the reply and its resends, from later steps";
    EXPECT_TRUE(other_served);
    free_service(sid);
    zt_freeall();
    zt_closeup();
  }
  rx_proven_forget();
}

// ---- answering later ---------------------------------------------------------------------------

std::vector<std::int64_t> g_held;
int p_later(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  if (zt_answering() == 0 && *len == 4 && zt_get_be32(data) == 77) {   // held for later
    g_held.push_back(zt_defer());
    return 0;
  }
  return soak::p_echo(data, reply, len);   // the answer: the call's own data back
}
const zt_procedure LATER_PROCEDURES[soak::NPROCS] = {p_later, soak::p_make, soak::p_check,
                                                     soak::p_note, soak::p_tally, soak::p_skew,
                                                     soak::p_collect};

// A call held for later is acknowledged at once, even toward a fast client whose procedure was
// known to answer at once (where the reply would stand for the ack); other clients are served
// meanwhile; the answer, given from the loop later, carries the procedure's reply.
TEST(LoopServerLater, HeldCallIsAcknowledgedAtOnceAndAnsweredLater) {
  ASSERT_EQ(zt_loop_open(), 0);
  zt_quick_us = 1000000;   // every run counts as quick
  std::int32_t sid = -1;
  ASSERT_GE(export_service("soak", nullptr, 0, 0, 1, 0, 0, 0, nullptr, 800, p_rx, p_null, p_null,
                           60, 30, 493, 0, 0, 0, 20, LATER_PROCEDURES, soak::NPROCS,
                           soak::PERMISSION, soak::RANDOM, soak::S_ID, &sid),
            0);
  TestPeer fast, other;
  const auto send_call = [](TestPeer& p, std::uint32_t calln, std::uint16_t pr, std::uint32_t arg) {
    bytes call(ZT_CALLHDR_LEN + 4);
    zt_put_callhdr(call.data(), zt_callhdr{.len = std::uint32_t(call.size()), .random = soak::RANDOM[pr],
                                           .s_id = soak::S_ID, .pr = pr, .uid = 0, .gid = 0,
                                           .type = ZT_RPC_CALL, .err = 0});
    zt_put_be32(call.data() + ZT_CALLHDR_LEN, arg);
    rx_hdr h = mk_hdr(calln, 0, RX_T_CALL, RX_F_LAST | RX_F_ACKREQ, 160);
    h.spare = RX_MARK_WAITS;   // a fast client that waits for the reply
    p.send(h, int(call.size()), call.data());
  };
  // Quick calls of the procedure teach the server that it answers this client at once: from the
  // fifth on its reply stands for the ack.
  for (std::uint32_t i = 1; i <= 5; ++i) {
    send_call(fast, i, soak::P_ECHO, i);
    const std::optional<rx_dgram> d = next_from(fast, 1000);
    ASSERT_TRUE(d);
    if (i == 5) {
      EXPECT_EQ(d->h.ptype, RX_T_REPLY) << "the reply stands for the ack";
    }
    while (!fast.quiet(20)) fast.recv();   // what is left: the reply's or a challenge
    fast.send(mk_hdr(i, 0, RX_T_REPLYACK, RX_F_ANSWER, 160));
  }
  g_held.clear();
  send_call(fast, 6, soak::P_ECHO, 77);
  const std::optional<rx_dgram> ack = next_from(fast, 1000);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->h.ptype, RX_T_CALLACK) << "acknowledged at once";
  ASSERT_EQ(g_held.size(), 1u);
  EXPECT_TRUE(fast.quiet(100)) << "no reply before the answer";
  send_call(other, 1, soak::P_CHECK, 0);   // served meanwhile
  std::optional<rx_dgram> r = next_from(other, 1000);
  while (r && r->h.ptype != RX_T_REPLY) r = next_from(other, 1000);
  EXPECT_TRUE(r) << "another client is served while the call is held";
  other.send(mk_hdr(1, 0, RX_T_REPLYACK, RX_F_ANSWER));
  ASSERT_EQ(zt_answer(g_held[0]), 0) << errstring;
  std::optional<rx_dgram> reply = next_from(fast, 1000);
  while (reply && reply->h.ptype != RX_T_REPLY) reply = next_from(fast, 1000);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->data.size(), std::size_t(ZT_REPLYHDR_LEN + 4));
  EXPECT_EQ(zt_get_be32(reply->data.data() + ZT_REPLYHDR_LEN), 77u);
  fast.send(mk_hdr(6, 0, RX_T_REPLYACK, RX_F_ANSWER, 160));
  EXPECT_EQ(zt_answer(g_held[0]), -1) << "answered twice";
  free_service(sid);
  zt_closeup();
}

// ---- one owning thread -------------------------------------------------------------------------

// From any other thread every entry fails at once with runtime code 16 and changes nothing: not
// the owner's error record, not its buffers, not its endpoint; zt_loop_post hands work over.
TEST(OwningThread, OtherThreadsAreRefusedAndPostWork) {
  ASSERT_EQ(zt_loop_open(), 0);
  const int sid = soak::import_soak(9, 5);
  ASSERT_GE(sid, 0);
  zt_set_error(ZT_ET_APPL, 42, "the owner's", "test", 1);
  const std::int32_t live = zt_live_blocks, assocs = rx_ass_cnt;
  std::uint8_t* owned = static_cast<std::uint8_t*>(zt_allocate(64));
  ASSERT_NE(owned, nullptr);
  struct seen {
    int type, code;
    std::string text;
  };
  std::vector<seen> got;
  std::atomic<int> ran{0};
  zt_work w{.fn = [](void* a) { static_cast<std::atomic<int>*>(a)->fetch_add(1); }, .arg = &ran,
            .next = nullptr};
  std::thread t([&] {
    const auto note = [&] { got.push_back({errtype, errno, errstring ? errstring : ""}); };
    EXPECT_EQ(zt_allocate(16), nullptr); note();
    EXPECT_EQ(zt_deallocate(owned), -1); note();
    EXPECT_EQ(zt_call(ZT_RPC_CALL, sid, 0, 0, owned, 64), nullptr); note();
    EXPECT_EQ(zt_loop_step(0), -1); note();
    EXPECT_EQ(free_service(sid), -1); note();
    std::uint16_t port = 0;
    EXPECT_EQ(rx_init(&port), -1); note();
    EXPECT_EQ(zt_loop_post(&w), 0);
  });
  t.join();
  for (const seen& s : got) {
    EXPECT_EQ(s.type, ZT_ET_RUNTIME);
    EXPECT_EQ(s.code, ZTE_EXECTYPE);
    EXPECT_EQ(s.text, "runtime used from another thread");
  }
  EXPECT_EQ(got.size(), 6u);
  EXPECT_EQ(errtype, ZT_ET_APPL) << "the owner's record changed";
  EXPECT_STREQ(errstring, "the owner's");
  EXPECT_EQ(zt_live_blocks, live + 1);
  EXPECT_EQ(rx_ass_cnt, assocs);
  EXPECT_EQ(zt_sgetptr(sid) != nullptr, true);
  EXPECT_EQ(zt_loop_timeout(), 0) << "posted work is due";
  EXPECT_EQ(ran.load(), 0);
  zt_loop_step(0);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(zt_deallocate(owned), 0);
  free_service(sid);
}

// The child of a fork keeps the forking thread as the owner: the child of the owner uses the
// runtime; the child of another thread is refused. At an exit on another thread the exit-time
// clean-up is skipped with the report.
TEST(OwningThread, ForkKeepsTheForkingThreadAndExitElsewhereSkipsTheCleanUp) {
  void* const owned = zt_allocate(8);   // this thread owns the runtime
  ASSERT_NE(owned, nullptr);
  const auto child_status = [](auto&& body) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 100;
  };
  EXPECT_EQ(child_status([] { return zt_allocate(8) ? 0 : 1; }), 0) << "the owner's child";
  int other_child = -1;
  std::thread t([&] {
    other_child = child_status([] {
      return !zt_allocate(8) && errtype == ZT_ET_RUNTIME && errno == ZTE_EXECTYPE ? 0 : 1;
    });
  });
  t.join();
  EXPECT_EQ(other_child, 0) << "the child of another thread is refused";

  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err[1], 2);
    std::int32_t sid = -1;   // the export registers the exit-time clean-up
    if (export_service("soak", nullptr, 0, 0, 1, 0, 0, 0, nullptr, 800, p_rx, p_null, p_null, 60,
                       30, 493, 0, 0, 0, 20, soak::PROCEDURES, soak::NPROCS, soak::PERMISSION,
                       soak::RANDOM, soak::S_ID, &sid) < 0)
      ::_exit(3);
    std::thread([] { std::exit(0); }).join();
    ::_exit(4);
  }
  ::close(err[1]);
  std::string text;
  char b[512];
  for (ssize_t n; (n = ::read(err[0], b, sizeof b)) > 0;) text.append(b, std::size_t(n));
  ::close(err[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
#ifndef __SANITIZE_ADDRESS__   // with the sanitizers, what the skipped clean-up leaves is reported
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
#endif
  zt_deallocate(owned);
  EXPECT_NE(text.find("zt_freeall()"), std::string::npos) << text;
  EXPECT_NE(text.find("runtime used from another thread"), std::string::npos) << text;
}

// A new instance is the child of a fork of the loop's process: the work other threads of the main
// server posted is the main server's (run there, never in the instance as well), and the instance
// watches a wake-up of its own, which the main server's posts neither wake nor drain.
TEST(LoopPost, AnInstanceRunsNoneOfTheMainServersWorkAndWakesOnItsOwn) {
  ASSERT_EQ(zt_loop_open(), 0);
  static int ran;
  ran = 0;
  zt_work before{.fn = [](void*) { ++ran; }, .arg = nullptr, .next = nullptr};
  ASSERT_EQ(zt_loop_post(&before), 0);   // posted, not yet run, when the instance is made
  int fds[8];
  const int n = zt_loop_fds(fds, 8);
  ASSERT_GE(n, 1);
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    zt_loop_forked(0);   // as newserv makes the instance
    zt_loop_step(0);
    if (ran != 0) ::_exit(1);   // the main server's work ran here
    int mine[8];
    const int m = zt_loop_fds(mine, 8);
    char c;
    if (::read(go[0], &c, 1) != 1) ::_exit(2);   // the main server has posted again
    pollfd p[8];
    for (int i = 0; i < m && i < 8; ++i) p[i] = pollfd{mine[i], POLLIN, 0};
    if (::poll(p, nfds_t(m), 300) != 0) ::_exit(3);   // woken by the main server's post
    zt_work own{.fn = [](void*) { ++ran; }, .arg = nullptr, .next = nullptr};
    if (zt_loop_post(&own) != 0 || ::poll(p, nfds_t(m), 300) != 1) ::_exit(4);
    zt_loop_step(0);
    ::_exit(ran == 1 ? 0 : 5);
  }
  ::close(go[0]);
  zt_work again{.fn = [](void*) { ++ran; }, .arg = nullptr, .next = nullptr};
  ASSERT_EQ(zt_loop_post(&again), 0);
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ::close(go[1]);
  EXPECT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0) << "1: the main server's work ran in the instance; 3: the main "
                                   "server's post woke the instance; 4, 5: its own did not";
  pollfd p[8];
  for (int i = 0; i < n; ++i) p[i] = pollfd{fds[i], POLLIN, 0};
  EXPECT_GE(::poll(p, nfds_t(n), 0), 1) << "the instance took the main server's wake-up";
  zt_loop_step(0);
  EXPECT_EQ(ran, 2);
}

// The endpoint closed and opened again between two looks (a callback that closes up and imports
// anew) is another socket, most likely under the same number: the generation moves, so the loop
// registers it anew (epoll forgot the old one as it closed).
TEST(LoopFds, ANewSocketUnderTheOldNumberMovesTheGeneration) {
  ASSERT_EQ(zt_loop_open(), 0);
  TestPeer peer;
  ASSERT_GE(soak::import_soak(peer.port(), 30), 0);
  int before[8], after[8];
  const int n = zt_loop_fds(before, 8);
  const std::uint32_t g = zt_loop_generation();
  zt_closeup();
  ASSERT_GE(soak::import_soak(peer.port(), 30), 0);
  const int m = zt_loop_fds(after, 8);
  ASSERT_EQ(m, n);
  EXPECT_EQ(std::vector<int>(after, after + m), std::vector<int>(before, before + n))
      << "not the case looked for: the socket has another number";
  EXPECT_NE(zt_loop_generation(), g) << "another socket under the same number, the same generation";
  zt_closeup();
}

// ---- a chosen local address --------------------------------------------------------------------

// kivd -bind 127.0.0.2 is reached through 127.0.0.2 only.
TEST(BindAddress, KivdBoundToOneAddressIsUnreachableThroughAnother) {
  const std::uint16_t port = free_udp_port();
  const pid_t kivd = kivtest::spawn({KIVD_PATH, "-bind", "127.0.0.2", "-port", std::to_string(port)});
  ASSERT_GT(kivd, 0);
  ASSERT_TRUE(kivtest::wait_until_bound(kivd, port));
  const kivtest::run_result there = kivtest::run({KIV_PATH, "127.0.0.2", "-port", std::to_string(port)}, 20000);
  EXPECT_EQ(there.status, 0) << there.err;
  const kivtest::run_result elsewhere = kivtest::run({KIV_PATH, "127.0.0.1", "-port", std::to_string(port)}, 20000);
  EXPECT_EQ(elsewhere.status, 2);
  EXPECT_NE(elsewhere.err.find("RPC failed"), std::string::npos);
  kivtest::stop_child(kivd);
  rx_closeup();   // chosen before the endpoint opens
  EXPECT_EQ(zt_bind_address("127.0.0.300"), -1);
  EXPECT_EQ(errtype, ZT_ET_RX);
  EXPECT_EQ(errno, RXE_NOHOST);
}

// Whether some UDP socket is bound to 127.0.0.2 and the port (as /proc/net/udp lists it).
bool bound_at_127_0_0_2(std::uint16_t port) {
  std::FILE* f = std::fopen("/proc/net/udp", "r");
  if (!f) return false;
  char want[32], line[512];
  std::snprintf(want, sizeof want, "0200007F:%04X ", unsigned(port));
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f)) found = std::strstr(line, want) != nullptr;
  std::fclose(f);
  return found;
}

// A server bound to 127.0.0.2 that forks private instances (server type 0): the instance binds
// that address too.
TEST(BindAddress, PrivateInstanceBindsTheServersAddress) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(fds[0]);
    rx_closeup();   // an endpoint inherited from earlier tests of this process
    zt_fork_reverse = 0;   // the instance is the child: this process stays the main server
    if (zt_bind_address("127.0.0.2") < 0) ::_exit(2);
    std::int32_t sid = -1;
    if (export_service("soak", nullptr, 0, 0, 0, 0, 0, 0, nullptr, 800, p_rx, p_null, p_null, 60,
                       5, 493, 0, 0, 0, 20, soak::PROCEDURES, soak::NPROCS, soak::PERMISSION,
                       soak::RANDOM, soak::S_ID, &sid) < 0)
      ::_exit(3);
    const std::uint16_t port = zt_getrxport();
    if (::write(fds[1], &port, sizeof port) != sizeof port) ::_exit(4);
    rwait();
    ::_exit(0);
  }
  ::close(fds[1]);
  std::uint16_t port = 0;
  ASSERT_EQ(::read(fds[0], &port, sizeof port), ssize_t(sizeof port));
  ::close(fds[0]);
  EXPECT_TRUE(bound_at_127_0_0_2(port));
  std::int32_t sid = -1;
  ASSERT_GE(import_service("soak", "127.0.0.2", port, 0, 0, 0, 0, 0, nullptr, 800, p_rx, p_null,
                           p_null, 0, 5, 493, 0, 0, 0, 20, soak::S_ID, &sid),
            0)
      << errstring;
  const service_descriptor* sd = zt_sgetptr(sid);
  ASSERT_NE(sd, nullptr);
  const std::uint16_t instance = std::uint16_t(sd->port);
  EXPECT_NE(instance, port);
  EXPECT_TRUE(bound_at_127_0_0_2(instance)) << "the instance's port " << instance;
  const std::optional<bytes> r = soak::call(sid, soak::P_ECHO, soak::be32(3));
  ASSERT_TRUE(r) << errstring;
  EXPECT_EQ(*r, soak::be32(3));
  free_service(sid);   // the instance ends, and its server reaps it
  for (int i = 0; i < 100 && bound_at_127_0_0_2(instance); ++i) ::usleep(20000);
  kivtest::stop_child(pid);
}

}  // namespace
