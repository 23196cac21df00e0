// rx_call_test: the client and server sides of a call against a scripted peer on 127.0.0.1, in
// virtual time: the datagrams and their flags, bursts and retransmission, busy answers, time-outs,
// asynchronous calls, one-way messages, aborts, length limits and associations released while an
// operation waits.
#include <gtest/gtest.h>
#include <time.h>
#include <linux/errqueue.h>
#include <netinet/ip_icmp.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tests/test_peer.h"
#include "tests/udp_support.h"

namespace {

constexpr std::uint8_t LA = RX_F_LAST | RX_F_ACKREQ;

// One data segment as the endpoint sent it.
struct Seg {
  std::uint16_t seq;
  std::uint8_t pflags;
  int len;            // datagram length
  std::int64_t at;    // virtual ms
  bool operator==(const Seg&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Seg& s) {
  return o << "{seq " << s.seq << ", flags 0x" << std::hex << int(s.pflags) << std::dec << ", len "
           << s.len << ", @" << s.at << "}";
}

// Both ways the engine can wait: the schedules are the same, to the millisecond.
constexpr VirtualNet::Wait WAITS[] = {VirtualNet::Wait::select, VirtualNet::Wait::recv};
const char* wait_name(VirtualNet::Wait w) {
  return w == VirtualNet::Wait::select ? "waits in select" : "waits in the receive";
}

class RxCall : public ::testing::Test {
 public:   // the peers scripted in case tables reach the helpers through a pointer
  void SetUp() override {
    saved_ = rx_sys;
    ASSERT_EQ(rx_setprofile(RX_PROFILE_CLASSIC), 0);   // the classic rules,
    ASSERT_EQ(rx_setreplybytes(0), 0);                 // every reply sent to completion,
    ASSERT_EQ(rx_setamplify(RX_AMPLIFY_WRITTEN), 0);   // whatever the peer proved
    std::uint16_t port = 0;
    ASSERT_GE(rx_init(&port), 0) << err_record();
    net_.emplace(wait_);
    msg_ = pattern(4096);
  }
  void TearDown() override {
    net_.reset();
    rx_sys = saved_;
    rx_closeup();
    rx_setamplify(RX_AMPLIFY_BOUNDED);
  }
  VirtualNet& net() { return *net_; }

  rx_calldesc to(const TestPeer& p, int sendlen, void* recvbuf = nullptr, int recvlen = 0) {
    rx_calldesc cd{};
    cd.peer_addr = loopback_addr();
    cd.peer_port = p.net_port();
    if (std::size_t(sendlen) > msg_.size()) msg_ = pattern(std::size_t(sendlen));
    cd.sendbuf = msg_.data();
    cd.sendlen = sendlen;
    cd.recvbuf = recvbuf;
    cd.recvlen = recvlen;
    return cd;
  }

  // The data segments of type ptype the endpoint sent.
  std::vector<Seg> segs(std::uint8_t ptype = RX_T_CALL) const {
    std::vector<Seg> v;
    for (const VirtualNet::Sent& s : net_->sent)
      if (s.h.ptype == ptype && s.len > RX_HDR_LEN) v.push_back({s.h.seq, s.h.pflags, s.len, s.at_ms});
    return v;
  }
  std::vector<std::int64_t> send_times() const {
    std::vector<std::int64_t> v;
    for (const Seg& s : segs()) v.push_back(s.at);
    return v;
  }

  void ack(std::uint32_t calln, std::uint16_t seq, std::uint8_t window = 3) {
    peer_.send(mk_hdr(calln, seq, RX_T_CALLACK, RX_F_ANSWER, window));
  }
  // The whole reply at once, as a server's bursts of 3 would carry it.
  void reply(std::uint32_t calln, int len, TestPeer* from = nullptr) {
    const std::vector<std::uint8_t> r = pattern(std::size_t(len), 9);
    const int n = (len + RX_SEG_LEN - 1) / RX_SEG_LEN;
    for (int k = 0; k < n; ++k) {
      const bool last = k == n - 1;
      const std::uint8_t f = last ? LA : (k % 3 == 2 ? RX_F_ACKREQ : 0);
      const int l = last ? len - k * RX_SEG_LEN : RX_SEG_LEN;
      (from ? *from : peer_).send(mk_hdr(calln, std::uint16_t(k), RX_T_REPLY, f), l,
                                  r.data() + k * RX_SEG_LEN);
    }
  }
  // A peer that behaves like a server: acks what asks for an ack and the last segment, then
  // replies with reply_len bytes (none for 0).
  std::function<void(const VirtualNet::Sent&)> server_like(int reply_len, std::uint8_t window = 3) {
    return [this, reply_len, window](const VirtualNet::Sent& s) {
      if (s.h.ptype != RX_T_CALL || s.len <= RX_HDR_LEN) return;
      if (s.h.pflags & (RX_F_ACKREQ | RX_F_LAST)) ack(s.h.calln, s.h.seq, window);
      if ((s.h.pflags & RX_F_LAST) && reply_len > 0) reply(s.h.calln, reply_len);
    };
  }

  rx_assoc* client_assoc() const { return rx_find_client(loopback_addr(), peer_.net_port()); }

  TestPeer peer_;
  rx_sys_ops saved_{};
  VirtualNet::Wait wait_ = VirtualNet::Wait::select;   // how the engine waits from the next SetUp
  std::optional<VirtualNet> net_;
  std::vector<std::uint8_t> msg_;
};

// ---------------------------------------------------------------------------------------------
// Segments and flags of a call

TEST_F(RxCall, LastSegmentFlagsFollowTheCallFlags) {
  const struct {
    std::uint16_t flags;
    std::uint8_t pflags;
    int result;
  } cases[] = {{0, 0x0A, 16},
               {RXF_NOACK, 0x08, 16},
               {RXF_NOREPLY, 0x0E, 0},
               {RXF_NOACK | RXF_NOREPLY, 0x0C, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    net().sent.clear();
    std::uint8_t buf[16] = {};
    rx_calldesc cd = to(peer_, 100, buf, 16);
    cd.flags = c.flags;
    net().on_send = server_like(c.result ? 16 : 0);
    peer_.drain();
    ASSERT_EQ(rx_call(&cd), c.result) << err_record();
    const std::vector<Seg> s = segs();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0], (Seg{0, c.pflags, 112, 0}));
    const std::optional<rx_dgram> d = peer_.recv();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->h.calln, cd.calln);
    EXPECT_EQ(d->h.magic, RX_MAGIC);
    EXPECT_EQ(d->h.window, 3);
    EXPECT_EQ(d->data, std::vector<std::uint8_t>(msg_.begin(), msg_.begin() + 100));
    rx_assoc* a = client_assoc();
    ASSERT_TRUE(a);
    if (c.result) {
      EXPECT_EQ(a->state, RX_S_RECEIVED);
      EXPECT_EQ(0, std::memcmp(buf, pattern(16, 9).data(), 16));
      const VirtualNet::Sent& last = net().sent.back();   // the reply is acknowledged
      EXPECT_EQ(last.h.ptype, RX_T_REPLYACK);
      EXPECT_EQ(last.h.pflags, RX_F_ANSWER);
    } else {
      EXPECT_EQ(a->state, RX_S_IDLE) << "no reply expected";
      EXPECT_EQ(a->timer, 0);
    }
  }
}

TEST_F(RxCall, BurstsFollowThePeersWindow) {
  const struct {
    const char* name;
    int len;
    std::uint8_t window;   // in every ack of the peer
    std::vector<Seg> want;
  } cases[] = {
      {"2000 bytes, window 3", 2000, 3,
       {{0, 0, 524, 0}, {1, 0, 524, 0}, {2, 2, 524, 0}, {3, 0x0A, 476, 0}}},
      {"512 bytes are one segment", 512, 3, {{0, 0x0A, 524, 0}}},
      {"513 bytes are two", 513, 3, {{0, 0, 524, 0}, {1, 0x0A, 13, 0}}},
      {"8 segments, window 3", 4096, 3,
       {{0, 0, 524, 0}, {1, 0, 524, 0}, {2, 2, 524, 0}, {3, 0, 524, 0}, {4, 0, 524, 0},
        {5, 2, 524, 0}, {6, 0, 524, 0}, {7, 0x0A, 524, 0}}},
      {"8 segments, window 2", 4096, 2,
       {{0, 0, 524, 0}, {1, 0, 524, 0}, {2, 2, 524, 0}, {3, 0, 524, 0}, {4, 2, 524, 0},
        {5, 0, 524, 0}, {6, 2, 524, 0}, {7, 0x0A, 524, 0}}},
      {"8 segments, window 1", 4096, 1,
       {{0, 0, 524, 0}, {1, 0, 524, 0}, {2, 2, 524, 0}, {3, 2, 524, 0}, {4, 2, 524, 0},
        {5, 2, 524, 0}, {6, 2, 524, 0}, {7, 0x0A, 524, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net().sent.clear();
    std::uint8_t buf[16];
    rx_calldesc cd = to(peer_, c.len, buf, 16);
    net().on_send = server_like(16, c.window);
    ASSERT_EQ(rx_call(&cd), 16) << err_record();
    EXPECT_EQ(segs(), c.want);
  }
}

TEST_F(RxCall, RetransmissionGoesBackToTheFirstUnacknowledgedSegment) {
  const struct {
    const char* name;
    int len;
    std::function<void(RxCall*, const VirtualNet::Sent&)> peer;
    std::vector<Seg> want;
  } cases[] = {
      {"segment 1 lost: the ack of 0 brings 1 at once with a full window", 2560,
       [](RxCall* t, const VirtualNet::Sent& s) {
         if (s.h.seq == 2 && s.at_ms == 0 && t->segs().size() == 3) return t->ack(s.h.calln, 0);
         t->server_like(16)(s);
       },
       {{0, 0, 524, 0}, {1, 0, 524, 0}, {2, 2, 524, 0}, {1, 0, 524, 0}, {2, 0, 524, 0},
        {3, 2, 524, 0}, {4, 0x0A, 524, 0}}},
      {"no ack for a burst: segment 0 again, alone, after 400 ms", 2560,
       [](RxCall* t, const VirtualNet::Sent& s) {
         if (s.at_ms > 0) t->server_like(16)(s);
       },
       {{0, 0, 524, 0}, {1, 0, 524, 0}, {2, 2, 524, 0}, {0, 2, 524, 400}, {1, 0, 524, 400},
        {2, 0, 524, 400}, {3, 2, 524, 400}, {4, 0x0A, 524, 400}}},
      {"the resent segment drops LAST when it is not the last", 1536,
       [](RxCall* t, const VirtualNet::Sent& s) {
         if (s.at_ms > 0) t->server_like(16, 1)(s);
       },
       {{0, 0, 524, 0}, {1, 0, 524, 0}, {2, 0x0A, 524, 0}, {0, 2, 524, 400}, {1, 2, 524, 400},
        {2, 0x0A, 524, 400}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    std::uint8_t buf[16];
    rx_calldesc cd = to(peer_, c.len, buf, 16);
    net().on_send = [&](const VirtualNet::Sent& s) { c.peer(this, s); };
    ASSERT_EQ(rx_call(&cd), 16) << err_record();
    EXPECT_EQ(segs(), c.want);
  }
}

// No server: the call is resent on a doubling timer and fails with the retry limit, or earlier
// with its own time-out.
TEST_F(RxCall, RetransmissionScheduleAndTimeOuts) {
  const struct {
    const char* name;
    int limit, base;   // 0: the defaults
    std::int32_t timeout;
    std::vector<std::int64_t> sends;
    std::int64_t fails_at;
    ErrRecord err;
  } cases[] = {
      {"defaults, time-out 0 (60000)", 0, 0, 0, {0, 400, 1200, 2800}, 6000,
       {14, 1, "", "rx_call", 287}},
      {"a negative time-out is the default", 0, 0, -5, {0, 400, 1200, 2800}, 6000,
       {14, 1, "", "rx_call", 287}},
      {"time-out 1000", 0, 0, 1000, {0, 400}, 1000,
       {14, 1, "user defined timeout", "rx_call", 254}},
      {"time-out shorter than the first timer", 0, 0, 50, {0}, 50,
       {14, 1, "user defined timeout", "rx_call", 254}},
      {"under 40 ms left: wait once more, send nothing", 0, 0, 430, {0}, 420,
       {14, 1, "", "rx_call", 287}},
      {"short settings: the 20-ms first wait rounds the 10-ms timer up", 2, 10, 0, {0, 20, 40}, 80,
       {14, 1, "", "rx_call", 287}},
      {"short settings in whole ticks", 2, 20, 0, {0, 20, 60}, 140, {14, 1, "", "rx_call", 287}},
  };
  for (const auto& c : cases) for (const VirtualNet::Wait wait : WAITS) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(wait_name(wait));
    wait_ = wait;
    TearDown();
    SetUp();
    if (c.limit) {
      ASSERT_EQ(rx_settmo(c.limit, c.base), 0);
    }
    std::uint8_t buf[16];
    rx_calldesc cd = to(peer_, 100, buf, 16);
    cd.timeout = c.timeout;
    const rx_counters before = rx_stats;
    EXPECT_EQ(rx_call(&cd), -1);
    EXPECT_EQ(err_record(), c.err);
    EXPECT_EQ(send_times(), c.sends);
    EXPECT_EQ(net().now_ms(), c.fails_at);
    for (const Seg& s : segs()) EXPECT_EQ(s.pflags, 0x0A);
    EXPECT_EQ(rx_ass_cnt, 0) << "a failed call releases its association";
    EXPECT_EQ((rx_stats - before).data_sent, c.sends.size());
  }
}

// While the server still holds our previous kept call it answers busy: the sender sleeps 2 s at a
// time, never woken, and its own time-out still bounds the wait.
TEST_F(RxCall, BusyAnswersSlowTheCallDown) {
  const struct {
    const char* name;
    int busy_answers;   // then the peer serves the call
    std::int32_t timeout;
    std::vector<std::int64_t> sends;   // the first few
    std::int64_t ends_at;
    int result;
  } cases[] = {
      {"two busy answers", 2, 0, {0, 2000, 4000}, 4000, 16},
      {"busy until the time-out", 1000, 3000, {0, 2000}, 3000, -1},
      {"busy until the default time-out", 1000, 0, {0, 2000, 4000}, 60000, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    int busy = 0;
    net().on_send = [&](const VirtualNet::Sent& s) {
      if (s.h.ptype != RX_T_CALL) return;
      if (busy++ < c.busy_answers) return peer_.send(mk_hdr(s.h.calln, 0, RX_T_CALLACK, RX_F_BUSY));
      server_like(16)(s);
    };
    std::uint8_t buf[16];
    rx_calldesc cd = to(peer_, 100, buf, 16);
    cd.timeout = c.timeout;
    EXPECT_EQ(rx_call(&cd), c.result);
    const std::vector<std::int64_t> t = send_times();
    ASSERT_GE(t.size(), c.sends.size());
    EXPECT_EQ(std::vector<std::int64_t>(t.begin(), t.begin() + std::ptrdiff_t(c.sends.size())),
              c.sends);
    EXPECT_EQ(net().now_ms(), c.ends_at);
    if (c.result < 0) {
      EXPECT_EQ(err_record(), (ErrRecord{14, 1, "user defined timeout", "rx_call", 254}));
      for (std::size_t i = 1; i < t.size(); ++i) EXPECT_EQ(t[i] - t[i - 1], 2000);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Time-outs are deadlines: they hold whatever the pattern of waits

VirtualNet* observed_net;
std::int64_t failed_at;
void observed_no_reply(rx_assoc* a) {
  no_reply(a);
  if (a->state == RX_S_FAILED) failed_at = observed_net->now_ms();
}

// An acknowledged call whose reply never comes fails at its time-out, however its owner polls for
// replies (polls of 0, 100 or 1000 ms, with work of its own in between): at the first pass of the
// engine from its deadline on.
TEST_F(RxCall, ReplyTimeOutHoldsWhateverThePatternOfPolls) {
  const struct {
    std::int32_t poll, work;   // ms
  } cases[] = {{0, 0}, {0, 7}, {0, 50}, {100, 0}, {100, 30}, {1000, 0}, {1000, 250}};
  for (const auto& c : cases) for (const VirtualNet::Wait wait : WAITS) {
    SCOPED_TRACE(::testing::Message() << "polls of " << c.poll << " ms, work " << c.work << " ms");
    SCOPED_TRACE(wait_name(wait));
    wait_ = wait;
    TearDown();
    SetUp();
    net().on_send = [&](const VirtualNet::Sent& s) {
      if (s.h.ptype == RX_T_CALL) ack(s.h.calln, s.h.seq);
    };
    rx_calldesc cd = to(peer_, 100);
    cd.timeout = 2000;
    ASSERT_EQ(rx_call(&cd), 0) << err_record();
    rx_assoc* a = client_assoc();
    ASSERT_EQ(a->on_timer, no_reply);
    a->on_timer = observed_no_reply;
    observed_net = &net();
    failed_at = -1;
    for (int i = 0; i < 10000 && a->state != RX_S_FAILED && net().now_ms() < 20000; ++i) {
      std::uint32_t any = 0;
      EXPECT_EQ(rx_wait(&any, c.poll), 0);
      net().advance(c.work);
    }
    EXPECT_EQ(a->state, RX_S_FAILED);
    // At 2000 ms, or at the owner's first poll after it when the owner was busy at 2000 ms.
    EXPECT_GE(failed_at, 2000);
    EXPECT_LE(failed_at, 2000 + c.work);
    std::uint32_t calln = cd.calln;
    EXPECT_EQ(rx_wait(&calln, 0), -1);
    EXPECT_EQ(err_record(), (ErrRecord{14, RXE_REPLY_TIMEOUT, "", "rx_asynch", 135}));
  }
}

// The process is stopped from 500 to 1300 ms; the reply of its 1000-ms call arrived at 700. When
// it runs again, the reply already received goes before the timer that has run out meanwhile,
// whether the wait ends readable or interrupted (a receive with a time-out fails with EINTR after
// the process is continued).
TEST_F(RxCall, ReplyThatArrivedInTimeWinsOverTheTimerAfterAStop) {
  for (const bool eintr : {false, true}) for (const VirtualNet::Wait wait : WAITS) {
    SCOPED_TRACE(eintr ? "the wait is interrupted" : "the wait ends readable");
    SCOPED_TRACE(wait_name(wait));
    wait_ = wait;
    TearDown();
    SetUp();
    bool continued = false;
    net().on_send = [&](const VirtualNet::Sent& s) {
      if (s.h.ptype == RX_T_CALL) ack(s.h.calln, s.h.seq);
    };
    net().at(500, [&] {
      net().advance(200);
      reply(client_assoc()->calln, 16);   // at 700, while the process is stopped
      net().advance(600);
      continued = eintr;
    });
    net().interrupt = [&] { return std::exchange(continued, false); };
    std::uint8_t buf[16];
    rx_calldesc cd = to(peer_, 100, buf, 16);
    cd.timeout = 1000;
    EXPECT_EQ(rx_call(&cd), 16) << err_record();
    EXPECT_EQ(net().now_ms(), 1300);
    EXPECT_EQ(std::memcmp(buf, pattern(16, 9).data(), 16), 0);
  }
}

// Once a call is given up because the process was stopped past its time-out (nothing came), the
// failure is reported at once when it runs again, not a schedule later.
TEST_F(RxCall, TimerThatRanOutDuringAStopEndsTheCallAtOnce) {
  for (const VirtualNet::Wait wait : WAITS) {
    SCOPED_TRACE(wait_name(wait));
    wait_ = wait;
    TearDown();
    SetUp();
    net().on_send = [&](const VirtualNet::Sent& s) {
      if (s.h.ptype == RX_T_CALL) ack(s.h.calln, s.h.seq);
    };
    net().at(500, [&] { net().advance(4500); });
    std::uint8_t buf[16];
    rx_calldesc cd = to(peer_, 100, buf, 16);
    cd.timeout = 1000;
    EXPECT_EQ(rx_call(&cd), -1);
    EXPECT_EQ(err_record(), (ErrRecord{14, RXE_REPLY_TIMEOUT, "", "rx_call", 334}));
    EXPECT_EQ(net().now_ms(), 5000);
  }
}

// ---------------------------------------------------------------------------------------------
// Asynchronous calls and "call pending"

TEST_F(RxCall, AsynchronousCallIsCollectedLater) {
  net().on_send = server_like(0);
  rx_calldesc cd = to(peer_, 100);
  ASSERT_EQ(rx_call(&cd), 0) << err_record();
  rx_assoc* a = client_assoc();
  ASSERT_EQ(a->state, RX_S_SENT);
  EXPECT_EQ(a->on_timer, no_reply);

  std::uint32_t any = 0;
  net().waits.clear();
  EXPECT_EQ(rx_wait(&any, 0), 0) << "time-out 0 polls once";
  EXPECT_EQ(net().waits, std::vector<std::int32_t>{20});

  // The reply's first segment arrives: the exchange is pending while the rest comes in.
  const std::vector<std::uint8_t> r = pattern(600, 9);
  peer_.send(mk_hdr(cd.calln, 0, RX_T_REPLY), 512, r.data());
  rx_wait_start();
  ASSERT_EQ(rx_net_wait(), 0);
  ASSERT_EQ(a->state, RX_S_RECEIVING);
  const std::uint32_t calln = cd.calln;
  rx_calldesc second = to(peer_, 50);
  EXPECT_EQ(rx_call(&second), -1);
  EXPECT_EQ(err_record(), (ErrRecord{14, 3, "call pending", "rx_call", 141}));
  EXPECT_EQ(rx_unrel(&second), -1);
  EXPECT_EQ(err_record(), (ErrRecord{14, 3, "call pending", "rx_unrel", 51}));
  EXPECT_EQ(a->calln, calln) << "the pending call is not touched";
  EXPECT_EQ(a->state, RX_S_RECEIVING);

  net().at(net().now_ms() + 50, [&] { peer_.send(mk_hdr(calln, 1, RX_T_REPLY, LA), 88, r.data() + 512); });
  std::uint32_t c = calln;
  EXPECT_EQ(rx_wait(&c, 0), 1);
  any = 0;
  EXPECT_EQ(rx_wait(&any, 1000), 1);
  EXPECT_EQ(any, calln);
  std::uint8_t head[16], rest[1000];
  cd.recvbuf = head;
  cd.recvlen = 16;
  EXPECT_EQ(rx_get_reply(&cd), 16);
  cd.recvbuf = rest;
  cd.recvlen = 1000;
  EXPECT_EQ(rx_more(&cd), 584);
  EXPECT_EQ(0, std::memcmp(head, r.data(), 16));
  EXPECT_EQ(0, std::memcmp(rest, r.data() + 16, 584));
  EXPECT_EQ(rx_more(&cd), -1);
  EXPECT_EQ(err_record(), (ErrRecord{14, 9, "rx_more() receive queue is empty", "rx_more", 52}));

  // The next call to the destination reuses the association with the next call number.
  net().on_send = server_like(16);
  std::uint8_t buf[16];
  rx_calldesc next = to(peer_, 10, buf, 16);
  ASSERT_EQ(rx_call(&next), 16);
  EXPECT_EQ(next.calln, calln + 1);
  EXPECT_EQ(client_assoc(), a);
  EXPECT_EQ(rx_ass_cnt, 1);
}

TEST_F(RxCall, ReplyLongerThanTheBufferIsTakenWithRxMore) {
  net().on_send = server_like(600);
  std::uint8_t head[16];
  rx_calldesc cd = to(peer_, 100, head, 16);
  ASSERT_EQ(rx_call(&cd), 16);
  std::vector<std::uint8_t> rest(584);
  cd.recvbuf = rest.data();
  cd.recvlen = 584;
  ASSERT_EQ(rx_more(&cd), 584);
  const std::vector<std::uint8_t> r = pattern(600, 9);
  EXPECT_EQ(0, std::memcmp(head, r.data(), 16));
  EXPECT_EQ(0, std::memcmp(rest.data(), r.data() + 16, 584));
  EXPECT_EQ(rx_more(&cd), -1);
  EXPECT_EQ(err_record(), (ErrRecord{14, 9, "rx_more() receive queue is empty", "rx_more", 52}));
}

TEST_F(RxCall, LookUpsOfUnknownCalls) {
  rx_calldesc cd = to(peer_, 10);
  cd.calln = 4711;
  std::uint32_t c = 4711;
  const struct {
    const char* name;
    std::function<int()> op;
    ErrRecord err;
  } cases[] = {
      {"rx_more", [&] { return rx_more(&cd); }, {14, 4, "bad call no or addr", "rx_more", 38}},
      {"rx_get_reply", [&] { return rx_get_reply(&cd); },
       {14, 4, "no match for call no", "rx_asynch", 37}},
      {"rx_wait", [&] { return rx_wait(&c, 100); }, {14, 4, "no match for call no", "rx_asynch", 125}},
      {"rx_put_reply", [&] { return cd.sendlen = 10, rx_put_reply(&cd); },
       {14, 4, "no match for call no", "rx_putreply", 39}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.op(), -1);
    EXPECT_EQ(err_record(), k.err);
  }
  EXPECT_TRUE(net().sent.empty());
  EXPECT_TRUE(net().waits.empty()) << "nothing waits for a call that does not exist";
}

TEST_F(RxCall, WaitingForACallThatExpectsNoReplyFailsAtOnce) {
  net().on_send = server_like(0);
  rx_calldesc cd = to(peer_, 10);
  cd.flags = RXF_NOREPLY;
  ASSERT_EQ(rx_call(&cd), 0);
  std::uint32_t c = cd.calln;
  EXPECT_EQ(rx_wait(&c, 100), -1);
  EXPECT_EQ(err_record(), (ErrRecord{14, 4, "no match for call no", "rx_asynch", 125}));
}

// ---------------------------------------------------------------------------------------------
// One-way messages, aborts, addresses

TEST_F(RxCall, OneWayMessageIsOneBurst) {
  const struct {
    int len;
    std::vector<Seg> want;
  } cases[] = {
      {1, {{0, 0x1C, 13, 0}}},
      {1000, {{0, 0x10, 524, 0}, {1, 0x1C, 500, 0}}},
      {1536, {{0, 0x10, 524, 0}, {1, 0x10, 524, 0}, {2, 0x1C, 524, 0}}},
      {2000, {{0, 0x10, 524, 0}, {1, 0x10, 524, 0}, {2, 0x10, 524, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    net().sent.clear();
    rx_calldesc cd = to(peer_, c.len);
    const std::uint32_t next = std::uint32_t(rx_glob.next_calln);
    ASSERT_EQ(rx_unrel(&cd), 0) << err_record();
    EXPECT_EQ(cd.calln, next);
    std::vector<Seg> want = c.want;
    for (Seg& w : want) w.at = net().now_ms();
    EXPECT_EQ(segs(), want);
    EXPECT_EQ(client_assoc()->state, RX_S_IDLE);
    rx_wait_start();
    rx.wait_budget = 7000;
    while (rx.wait_budget) rx_net_wait();
    EXPECT_EQ(segs().size(), c.want.size()) << "nothing is retransmitted";
  }
}

int option_level, option_name, option_value;
int option_error;
int recording_setsockopt(int, int level, int name, const void* value, socklen_t) noexcept {
  option_level = level;
  option_name = name;
  std::memcpy(&option_value, value, sizeof option_value);
  if (option_error) {
    errno = option_error;
    return -1;
  }
  return 0;
}

TEST_F(RxCall, BroadcastSwitchesTheOptionOnOrReleases) {
  rx_sys.setsockopt = recording_setsockopt;
  rx_calldesc cd = to(peer_, 100);
  cd.peer_addr = RX_BROADCAST;
  option_error = EACCES;
  EXPECT_EQ(rx_unrel(&cd), -1);
  EXPECT_EQ(err_record(), (ErrRecord{1, EACCES, "setsockopt()", "rx_unrel", 73}));
  EXPECT_EQ(rx_ass_cnt, 0) << "no association is left behind to be pending for ever";
  EXPECT_TRUE(net().sent.empty());

  option_error = 0;
  ASSERT_EQ(rx_unrel(&cd), 0) << err_record();
  EXPECT_EQ(option_level, SOL_SOCKET);
  EXPECT_EQ(option_name, SO_BROADCAST);
  EXPECT_EQ(option_value, 1);
  ASSERT_EQ(net().sent.size(), 1u);   // recorded; nothing leaves 127.0.0.0/8
  EXPECT_EQ(net().sent[0].addr, RX_BROADCAST);
  EXPECT_EQ(net().sent[0].h.pflags, 0x1C);
}

TEST_F(RxCall, AbortTellsThePeerAndReleases) {
  rx_calldesc cd = to(peer_, 100);
  EXPECT_EQ(rx_abort(&cd), 0);
  EXPECT_TRUE(net().sent.empty());
  net().on_send = server_like(0);
  ASSERT_EQ(rx_call(&cd), 0);
  peer_.drain();
  net().sent.clear();
  EXPECT_NE(rx_abort(&cd), 0);
  ASSERT_EQ(net().sent.size(), 1u);
  EXPECT_EQ(net().sent[0].len, RX_HDR_LEN);
  EXPECT_EQ(net().sent[0].h.ptype, RX_T_CNTRL);
  EXPECT_EQ(net().sent[0].h.pflags, RX_F_ABORT);
  EXPECT_EQ(net().sent[0].h.calln, cd.calln);
  EXPECT_EQ(rx_ass_cnt, 0);
}

hostent* no_host(const char*) { return nullptr; }
hostent* fixed_host(const char*) {
  static std::uint8_t addr[4] = {10, 1, 2, 3};
  static char* list[2] = {reinterpret_cast<char*>(addr), nullptr};
  static hostent he{};
  he.h_addrtype = AF_INET;
  he.h_length = 4;
  he.h_addr_list = list;
  return &he;
}

TEST_F(RxCall, SetAddressResolvesTheHost) {
  rx_calldesc cd{};
  rx_sys.gethostbyname = no_host;
  EXPECT_EQ(rx_setaddress(&cd, "nohost.example", 1807), -1);
  EXPECT_EQ(err_record(), (ErrRecord{14, 12, "nohost.example", "rx_call", 47}));
  EXPECT_EQ(cd.peer_port, htons(1807)) << "the port is set first";
  rx_sys.gethostbyname = fixed_host;
  ASSERT_EQ(rx_setaddress(&cd, "somewhere", 1808), 0);
  const std::uint8_t want[4] = {10, 1, 2, 3};
  EXPECT_EQ(0, std::memcmp(&cd.peer_addr, want, 4));
  rx_sys.gethostbyname = saved_.gethostbyname;
  ASSERT_EQ(rx_setaddress(&cd, "127.0.0.1", 9), 0);
  EXPECT_EQ(cd.peer_addr, loopback_addr());
  EXPECT_EQ(cd.peer_port, htons(9));
}

// A message has at most 65536 segments; nothing is sent for a length outside 1 .. 33554432.
// ---------------------------------------------------------------------------------------------
// Retransmission in the fast profile: measured time-outs, retries until the call's time-out

class RxFast : public RxCall {
 public:
  void SetUp() override {
    RxCall::SetUp();
    rx_closeup();
    ASSERT_EQ(rx_setprofile(RX_PROFILE_FAST), 0);
    ASSERT_EQ(rx_setreplybytes(std::int64_t(16) << 20), 0);   // replies handed over
    std::uint16_t port = 0;
    ASSERT_GE(rx_init(&port), 0);
  }
  // The peer answers (ack and reply) `delay` ms after each call segment that ends a burst.
  void answer_after(std::int64_t delay, int ignore_first = 0) {
    int seen = 0;
    net().on_send = [this, delay, ignore_first, seen](const VirtualNet::Sent& s) mutable {
      if (s.h.ptype != RX_T_CALL || !(s.h.pflags & (RX_F_ACKREQ | RX_F_LAST))) return;
      if (seen++ < ignore_first) return;
      net().at(s.at_ms + delay, [this, s] { server_like(16)(s); });
    };
  }
  // The peer's call of 40 bytes (header h), taken into buf (64 bytes); the descriptor for its
  // reply of 100 bytes with the given time-out.
  rx_calldesc take_call(TestPeer& p, const rx_hdr& h, std::uint8_t* buf, std::int32_t timeout) {
    p.send(h, 40);
    rx_wait_start();
    EXPECT_EQ(rx_net_wait(), 0);
    rx_calldesc cd{};
    cd.recvbuf = buf;
    cd.recvlen = 64;
    EXPECT_EQ(rx_get_call(&cd), 40);
    cd.sendbuf = msg_.data();
    cd.sendlen = 100;
    cd.timeout = timeout;
    return cd;
  }
};

// Before any round trip is measured, the base time-out; the retry limit is only a floor: the
// call retries, at intervals of at most 2 s, until its own time-out, but no longer than its server
// can be counted on to remember it: toward one that has not shown the mark in this exchange (a
// server of the classic rules forgets a call once its reply gives up) the classic schedule's 6 s
// since the call was first sent, toward one that has the time a fast server keeps its records of
// calls it has run. Then it fails as after the classic retry limit.
TEST_F(RxFast, CallRetriesUntilItsOwnTimeOutOrWhileItsServerRemembersIt) {
  const ErrRecord timed_out{14, RXE_XMIT_TIMEOUT, "user defined timeout", "rx_call", 254};
  const ErrRecord gave_up{14, RXE_XMIT_TIMEOUT, "", "rx_call", 287};
  const struct {
    const char* name;
    std::int32_t timeout;
    bool shows_mark;          // the peer sends a marked control packet early in the exchange
    std::int32_t keep_ms;     // how long a fast server remembers the calls it ran
    std::vector<std::int64_t> sends;
    std::int64_t ends_at;
    ErrRecord err;
  } cases[] = {
      {"silent peer, time-out first", 3000, false, 200000, {0, 400, 1200, 2800}, 3000, timed_out},
      {"silent peer: the classic schedule", 10000, false, 200000, {0, 400, 1200, 2800, 4800}, 6000,
       gave_up},
      {"marked peer: its own time-out", 10000, true, 200000,
       {0, 400, 1200, 2800, 4800, 6800, 8800}, 10000, timed_out},
      {"marked peer: while it remembers", 10000, true, 5000, {0, 400, 1200, 2800, 4800}, 5000,
       gave_up},
  };
  const std::int32_t saved_keep = rx_recall_keep_ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    rx_recall_keep_ms = c.keep_ms;
    net().on_send = [this, &c](const VirtualNet::Sent& s) {
      if (!c.shows_mark || s.h.ptype != RX_T_CALL || s.at_ms != 0) return;
      rx_hdr pong = mk_hdr(s.h.calln, 0, RX_T_CNTRL, RX_F_ANSWER);
      pong.spare = RX_MARK;
      net().at(10, [this, pong] { peer_.send(pong); });
    };
    std::uint8_t buf[16];
    rx_calldesc cd = to(peer_, 100, buf, 16);
    cd.timeout = c.timeout;
    EXPECT_EQ(rx_call(&cd), -1);
    EXPECT_EQ(err_record(), c.err);
    EXPECT_EQ(send_times(), c.sends);
    EXPECT_EQ(net().now_ms(), c.ends_at);
  }
  rx_recall_keep_ms = saved_keep;
}

// Once its server has acknowledged the call, a fast client never sends its data again, to a marked
// server or not, for a call of one segment or several: it waits for the reply until the call's
// own time-out and fails with code 2 (its server remembers the call; a resend could only draw an
// error, and a server that forgot it would run it again).
TEST_F(RxFast, AcknowledgedCallIsNeverSentAgain) {
  for (const bool marked : {false, true})
    for (const int len : {100, 3000}) {
      SCOPED_TRACE(marked ? "marked server" : "unmarked server");
      SCOPED_TRACE(len);
      TearDown();
      SetUp();
      std::int64_t acked_at = -1;
      net().on_send = [&](const VirtualNet::Sent& s) {
        if (s.h.ptype != RX_T_CALL || !(s.h.pflags & (RX_F_ACKREQ | RX_F_LAST))) return;
        rx_hdr a = mk_hdr(s.h.calln, s.h.seq, RX_T_CALLACK, RX_F_ANSWER, marked ? 160 : 3);
        a.spare = marked ? RX_MARK : 0;
        peer_.send(a);
        if (s.h.pflags & RX_F_LAST) acked_at = s.at_ms;
      };
      std::uint8_t buf[16];
      rx_calldesc cd = to(peer_, len, buf, 16);
      cd.timeout = 20000;
      EXPECT_EQ(rx_call(&cd), -1);
      EXPECT_EQ(err_record(), (ErrRecord{14, RXE_REPLY_TIMEOUT, "", "rx_call", 334}));
      EXPECT_EQ(net().now_ms(), 20000);
      ASSERT_GE(acked_at, 0);
      for (const Seg& g : segs()) EXPECT_LE(g.at, acked_at) << "call data sent after the ack";
    }
}

// A round trip of 2 ms measured on one call gives the next calls to that peer a first time-out of
// 6 ms (2 + 4 x 1), doubling per time-out in a row; a call answered only after a resend gives no
// sample (Karn), so the third call starts from the same 6 ms.
TEST_F(RxFast, TimeOutFromTheMeasuredRoundTrip) {
  std::uint8_t buf[16];
  answer_after(2);
  rx_calldesc cd = to(peer_, 100, buf, 16);
  ASSERT_EQ(rx_call(&cd), 16) << err_record();
  EXPECT_EQ(send_times(), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(net().now_ms(), 2);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::int64_t t0 = net().now_ms();
    net().sent.clear();
    answer_after(2, 3);
    ASSERT_EQ(rx_call(&cd), 16) << err_record();
    std::vector<std::int64_t> t = send_times();
    for (std::int64_t& x : t) x -= t0;
    EXPECT_EQ(t, (std::vector<std::int64_t>{0, 6, 18, 42}));
  }
  TestPeer other;   // another peer has no round trip yet: the base time-out
  net().sent.clear();
  const std::int64_t t0 = net().now_ms();
  net().on_send = nullptr;
  rx_calldesc cd2 = to(other, 100, buf, 16);
  cd2.timeout = 500;
  EXPECT_EQ(rx_call(&cd2), -1);
  std::vector<std::int64_t> t;
  for (const VirtualNet::Sent& s : net().sent) t.push_back(s.at_ms - t0);
  EXPECT_EQ(t, (std::vector<std::int64_t>{0, 400}));
}

// A repeated acknowledgement after an advance: the segment after it was lost, and the sender
// resends it at once, once per loss event, not once per repeat. Classic only takes the window.
TEST_F(RxFast, RepeatedAckResendsOncePerLossEvent) {
  for (const int profile : {RX_PROFILE_FAST, RX_PROFILE_CLASSIC}) {
    SCOPED_TRACE(profile == RX_PROFILE_FAST ? "fast" : "classic");
    TearDown();
    SetUp();
    rx_closeup();
    ASSERT_EQ(rx_setprofile(profile), 0);
    std::uint16_t port = 0;
    ASSERT_GE(rx_init(&port), 0);
    bool first = true;
    net().on_send = [&](const VirtualNet::Sent& s) {
      if (s.h.ptype == RX_T_CALL && s.h.seq == 2 && std::exchange(first, false)) {
        for (int i = 0; i < 3; ++i) ack(s.h.calln, 0);   // segment 1 lost; the ack of 0 thrice
        return;
      }
      server_like(16)(s);
    };
    std::uint8_t buf[16];
    rx_calldesc cd = to(peer_, 2560, buf, 16);
    ASSERT_EQ(rx_call(&cd), 16) << err_record();
    std::vector<Seg> want = {{0, 0, 524, 0}, {1, 0, 524, 0}, {2, 2, 524, 0},
                             {1, 0, 524, 0}, {2, 0, 524, 0}, {3, 2, 524, 0}};
    if (profile == RX_PROFILE_FAST) want.push_back({1, 2, 524, 0});
    want.push_back({4, 0x0A, 524, 0});
    EXPECT_EQ(segs(), want);
  }
}

// A reply to a client that went away: handed over at once, then resent by the engine on the same
// schedule as in classic until the classic schedule's end (not the reply's own time-out), where
// it fails and is counted, its exchange and its copy kept for a late resend of the call. Sent to completion first (no bytes may be handed over), it fails in
// rx_put_reply on the same schedule.
TEST_F(RxFast, ReplyToAClientThatWentAwayEndsWithTheClassicSchedule) {
  for (const bool handed_over : {true, false}) {
    SCOPED_TRACE(handed_over ? "handed over" : "sent to completion");
    TearDown();
    SetUp();
    ASSERT_EQ(rx_setreplybytes(handed_over ? std::int64_t(16) << 20 : 0), 0);
    rx_usage before;
    rx_getusage(&before);
    TestPeer gone;
    std::uint8_t b[64];
    rx_calldesc cd = take_call(gone, mk_hdr(7, 0, RX_T_CALL, LA), b, 60000);
    ASSERT_FALSE(HasFailure());
    if (handed_over) {
      EXPECT_EQ(rx_put_reply(&cd), 0) << err_record();
      EXPECT_EQ(net().now_ms(), 0);
      rx_usage u;
      rx_getusage(&u);
      EXPECT_EQ(u.replies, 1);
      EXPECT_EQ(u.reply_bytes, 100);
      rx_replies_drain();
      rx_getusage(&u);
      EXPECT_EQ(u.replies_failed - before.replies_failed, 1u);
      // Over, and kept for a late resend of its call (within the bounds on replies).
      EXPECT_EQ(u.replies, 0);
      EXPECT_EQ(u.replies_kept, 1);
      EXPECT_EQ(u.kept_bytes, 100);
      const rx_assoc* a = rx_find_served(cd.peer_addr, cd.peer_port, cd.calln);
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(a->state, RX_S_SENT);
      EXPECT_EQ(a->timer, 0);
    } else {
      EXPECT_EQ(rx_put_reply(&cd), -1);
      EXPECT_EQ(err_record(), (ErrRecord{14, RXE_XMIT_TIMEOUT, "", "rx_putreply", 155}));
    }
    std::vector<std::int64_t> t;
    for (const Seg& s : segs(RX_T_REPLY)) t.push_back(s.at);
    EXPECT_EQ(t, (std::vector<std::int64_t>{0, 400, 1200, 2800, 4800}));
    EXPECT_EQ(net().now_ms(), 6000);
  }
  ASSERT_EQ(rx_setreplybytes(std::int64_t(16) << 20), 0);
}

// A reply handed over to a fast client whose last round is sent says that the server holds it
// (RX_F_HELD): its client may let its next call carry the ack. The server then resends it once,
// RX_ACK_HOLD_MS after a time-out, and holds it without sending more of its own until its own
// time-out, at most the classic schedule's 6 s after it last advanced; then it is kept for a late
// resend of its call, not counted as failed. A reply whose client has more than the last ack to give retries, driven
// by the engine's passes, toward a fast client that has acknowledged a reply of its association
// before until its own time-out, at most 60 s after it last advanced (a lossy path may keep every
// ack away for longer than the classic schedule); toward a client that never answered (an address
// a call may have forged) and toward one that follows the classic rules it ends with the classic
// schedule.
TEST_F(RxFast, HandedOverReplyToAFastClientIsHeldOrRetriesUntilItsOwnTimeOut) {
  struct Client {
    TestPeer peer;
    bool marked;
    std::uint32_t calln = 0;
  };
  Client known{.marked = true}, unknown{.marked = true}, plain{.marked = false};
  Client* acking = nullptr;   // acknowledges the next reply it gets, once
  net().on_send = [&](const VirtualNet::Sent& s) {
    if (s.h.ptype != RX_T_REPLY || !acking || s.port != acking->peer.net_port()) return;
    if (!(s.h.pflags & RX_F_LAST)) return;
    Client* c = std::exchange(acking, nullptr);
    net().at(s.at_ms + 2, [c, s] {
      rx_hdr a = mk_hdr(s.h.calln, s.h.seq, RX_T_REPLYACK, RX_F_ANSWER);
      a.spare = c->marked ? RX_MARK : 0;
      c->peer.send(a);
    });
  };
  struct Served {
    std::vector<std::int64_t> sends;   // ms after the first
    std::uint32_t failed, kept;        // replies failed and kept meanwhile
    std::uint8_t flags;                // of its last segment's first send
    std::int64_t over_ms;              // when it was no longer under way (-1: still is)
  };
  // The client's next call, taken and its reply of `len` bytes handed over with the given
  // time-out; what became of it until `for_ms` have passed.
  const auto serve = [&](Client& c, std::int32_t len, std::int32_t timeout, std::int64_t for_ms) {
    rx_hdr h = mk_hdr(++c.calln, 0, RX_T_CALL, LA);
    h.spare = c.marked ? RX_MARK : 0;
    std::uint8_t b[64];
    rx_calldesc cd = take_call(c.peer, h, b, timeout);
    if (std::size_t(len) > msg_.size()) msg_ = pattern(std::size_t(len));
    cd.sendbuf = msg_.data();
    cd.sendlen = len;
    net().sent.clear();
    rx_usage before;
    rx_getusage(&before);
    const std::int64_t t0 = net().now_ms();
    EXPECT_EQ(rx_put_reply(&cd), 0) << err_record();
    Served r{{}, 0, 0, 0, -1};
    for (int n = 0; n < 100000 && net().now_ms() < t0 + for_ms; ++n) {
      rx_wait_start();
      rx.wait_budget = 1000;
      rx_net_wait();
      rx_usage u;
      rx_getusage(&u);
      if (r.over_ms < 0 && u.replies == before.replies) r.over_ms = net().now_ms() - t0;
    }
    const std::vector<Seg> v = segs(RX_T_REPLY);
    for (const Seg& g : v) {
      r.sends.push_back(g.at - t0);
      if (g.seq == (len - 1) / RX_SEG_LEN && r.flags == 0) r.flags = g.pflags;
    }
    rx_usage u;
    rx_getusage(&u);
    r.failed = u.replies_failed - before.replies_failed;
    r.kept = std::uint32_t(u.replies_kept - before.replies_kept);
    return r;
  };
  for (Client* c : {&known, &plain}) {   // a first reply, acknowledged
    acking = c;
    const Served first = serve(*c, 100, 20000, 100);
    EXPECT_EQ(first.sends, std::vector<std::int64_t>{0});
    EXPECT_EQ(first.failed, 0u);
    EXPECT_EQ(first.flags, c->marked ? LA | RX_F_HELD : LA) << "held only toward a fast client";
  }
  for (Client* c : {&known, &unknown}) {   // one segment: only the last ack is outstanding
    SCOPED_TRACE(c == &known ? "known" : "unknown");
    const Served held = serve(*c, 100, 20000, 25000);
    ASSERT_EQ(held.sends.size(), 2u) << "the reply and one resend";
    EXPECT_GE(held.sends[1], RX_ACK_HOLD_MS + 5) << "a time-out and the hold later";
    EXPECT_LE(held.sends[1], RX_ACK_HOLD_MS + 400);
    EXPECT_GT(held.over_ms, 5900) << "held for the classic span";
    EXPECT_LE(held.over_ms, 6000);
    EXPECT_EQ(held.failed, 0u);
    EXPECT_EQ(held.kept, 1u) << "kept for a late resend of its call";
    const Served brief = serve(*c, 100, 3000, 10000);
    EXPECT_EQ(brief.sends.size(), 2u);
    EXPECT_GT(brief.over_ms, 2900) << "at most its own time-out";
    EXPECT_LE(brief.over_ms, 3000);
    EXPECT_EQ(brief.failed, 0u);
  }
  // Ten segments: the client has the asks of the first round to acknowledge before the last.
  const Served t20 = serve(known, 10 * RX_SEG_LEN, 20000, 25000);
  ASSERT_GE(t20.sends.size(), 8u);
  EXPECT_GT(t20.sends.back(), 15000) << "beyond the classic 6 s";
  EXPECT_LE(t20.sends.back(), 20000) << "not beyond its own time-out";
  for (std::size_t i = 1; i < t20.sends.size(); ++i)
    EXPECT_LE(t20.sends[i] - t20.sends[i - 1], 2000) << i;
  EXPECT_EQ(t20.failed, 1u);
  const Served t1h = serve(known, 10 * RX_SEG_LEN, 3600000, 70000);
  ASSERT_FALSE(t1h.sends.empty());
  EXPECT_GT(t1h.sends.back(), 50000);
  EXPECT_LE(t1h.sends.back(), 60000) << "at most 60 s without progress";
  EXPECT_EQ(t1h.failed, 1u);
  const Served silent = serve(unknown, 10 * RX_SEG_LEN, 20000, 10000);
  ASSERT_FALSE(silent.sends.empty());
  EXPECT_LE(silent.sends.back(), 6000) << "the classic span toward a client that never answered";
  EXPECT_EQ(silent.failed, 1u);
  const Served classic = serve(plain, 100, 20000, 10000);
  ASSERT_GE(classic.sends.size(), 4u) << "no hold toward a classic client";
  EXPECT_LE(classic.sends.back(), 6000) << "the classic span toward a classic client";
  EXPECT_EQ(classic.failed, 1u);
}

// What a fast endpoint puts on the wire toward a peer that follows the classic rules (no mark):
// the classic bursts and flags, window 3 in every packet; only the spare byte carries the mark.
TEST_F(RxFast, TowardAClassicPeerOnlyWindowThreeAndTheClassicBursts) {
  std::vector<Seg> classic_segs;
  for (const int profile : {RX_PROFILE_CLASSIC, RX_PROFILE_FAST}) {
    SCOPED_TRACE(profile == RX_PROFILE_FAST ? "fast" : "classic");
    TearDown();
    SetUp();
    rx_closeup();
    ASSERT_EQ(rx_setprofile(profile), 0);
    std::uint16_t port = 0;
    ASSERT_GE(rx_init(&port), 0);
    net().on_send = server_like(16, 200);   // a classic peer may advertise more: still bursts
    std::uint8_t buf[16];
    for (const int len : {100, 2000, 8000}) {
      rx_calldesc cd = to(peer_, len, buf, 16);
      ASSERT_EQ(rx_call(&cd), 16) << err_record();
    }
    for (const VirtualNet::Sent& s : net().sent) {
      EXPECT_EQ(s.h.window, 3);
      // The call's data say that the caller waits for the reply; acks carry the plain mark.
      const std::uint8_t mark = s.len > RX_HDR_LEN ? RX_MARK_WAITS : RX_MARK;
      EXPECT_EQ(s.h.spare, profile == RX_PROFILE_FAST ? mark : 0);
    }
    if (profile == RX_PROFILE_CLASSIC) classic_segs = segs();
    else EXPECT_EQ(segs(), classic_segs);
  }
}

// Toward a marked peer: the larger window is advertised once the mark is seen (160 to a peer that
// does not show that it works from what is held, as this one), and the segments
// slide within a congestion window that starts at 4 (a peer that advertises 255 gets no more at
// first), asking for an ack every 8 segments, at least twice a window (every 2 in a window of 4)
// and at the window's end; each segment goes once.
TEST_F(RxFast, TowardAMarkedPeerTheWindowSlides) {
  std::vector<std::uint16_t> seqs;
  int acks = 0;
  net().on_send = [&](const VirtualNet::Sent& s) {
    if (s.h.ptype != RX_T_CALL || s.len <= RX_HDR_LEN) return;
    seqs.push_back(s.h.seq);
    if (!(s.h.pflags & (RX_F_ACKREQ | RX_F_LAST))) return;
    ++acks;
    rx_hdr a = mk_hdr(s.h.calln, s.h.seq, RX_T_CALLACK, RX_F_ANSWER, 255);
    a.spare = RX_MARK;
    peer_.send(a);
    if (s.h.pflags & RX_F_LAST) {
      rx_hdr r = mk_hdr(s.h.calln, 0, RX_T_REPLY, LA, 255);
      r.spare = RX_MARK;
      peer_.send(r, 16);
    }
  };
  std::uint8_t buf[16];
  rx_calldesc cd = to(peer_, 64 * RX_SEG_LEN, buf, 16);
  ASSERT_EQ(rx_call(&cd), 16) << err_record();
  std::vector<Seg> v = segs();
  ASSERT_EQ(v.size(), 64u) << "each segment once";
  const std::uint8_t want_first[] = {0, 0, RX_F_ACKREQ, 0, RX_F_ACKREQ, 0, RX_F_ACKREQ};
  for (std::size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(v[i].seq, i);
    EXPECT_EQ(v[i].pflags, want_first[i]) << "the classic burst until the mark is seen, then 4";
  }
  for (std::size_t i = 0; i < net().sent.size(); ++i)
    EXPECT_EQ(net().sent[i].h.window, i < 3 ? 3 : RX_WINDOW_BEFORE) << i;

  // The next call to the same peer starts anew: what its peer showed in the call before (the
  // mark, the window, the congestion window grown) is not taken for this exchange's, as another
  // process, one that knows only the classic rules, may hold the port now.
  const std::vector<Seg> first = v;
  std::vector<std::uint8_t> windows;
  for (const VirtualNet::Sent& s : net().sent) windows.push_back(s.h.window);
  acks = 0;
  net().sent.clear();
  ASSERT_EQ(rx_call(&cd), 16) << err_record();
  EXPECT_EQ(segs(), first);
  for (std::size_t i = 0; i < net().sent.size() && i < windows.size(); ++i)
    EXPECT_EQ(net().sent[i].h.window, windows[i]) << i;
  EXPECT_EQ(net().sent.size(), windows.size());
  EXPECT_EQ(rx_setwindow(0), -1);
  EXPECT_EQ(rx_setwindow(256), -1);
  EXPECT_EQ(rx_setwindow(255), 0);
  EXPECT_EQ(rx_setwindow(200), 0);
  EXPECT_EQ(rx_setwindow(255), 0);
}

// A peer's port taken over by another process that knows only the classic rules: on both sides
// the exchange after it starts with window 3 and the classic burst, never with what the fast peer
// before showed (its mark, its window of 255, the congestion window grown over 64 segments).
// The scripted peer takes segments in order and acks each that asks for it, at once; as the
// classic process it counts every data segment sent more than 3 beyond its latest ack and every
// packet that advertises another window than 3.
struct ScriptedPeer {
  TestPeer* sock;
  std::uint8_t data_type, ack_type;
  bool classic = false;
  std::uint32_t calln = 0;
  std::uint16_t next = 0;
  long acked = -1;
  int beyond = 0, wide = 0, segments = 0;
  // The endpoint sent s; true when it was the message's last segment.
  bool saw(const VirtualNet::Sent& s) {
    if (classic && s.h.window != RX_CLASSIC_WINDOW) ++wide;
    if (s.h.ptype != data_type || s.len <= RX_HDR_LEN) return false;
    if (s.h.calln != calln) {
      calln = s.h.calln;
      next = 0;
      acked = -1;
    }
    ++segments;
    if (classic && long(s.h.seq) > acked + 3) ++beyond;
    if (s.h.seq == next) ++next;
    if (!(s.h.pflags & (RX_F_ACKREQ | RX_F_LAST)) || next == 0) return false;
    rx_hdr a = mk_hdr(calln, std::uint16_t(next - 1), ack_type, RX_F_ANSWER, classic ? 3 : 255);
    a.spare = classic ? 0 : RX_MARK;
    sock->send(a);
    acked = next - 1;
    return (s.h.pflags & RX_F_LAST) && s.h.seq + 1 == next;
  }
};

TEST_F(RxFast, APeerReplacedByAClassicOneIsSentNoBurstBeyondThree) {
  const std::int32_t len = 64 * RX_SEG_LEN;
  {
    SCOPED_TRACE("our call to a server that was replaced");
    ScriptedPeer peer{.sock = &peer_, .data_type = RX_T_CALL, .ack_type = RX_T_CALLACK};
    net().on_send = [&](const VirtualNet::Sent& s) {
      if (!peer.saw(s)) return;
      rx_hdr r = mk_hdr(s.h.calln, 0, RX_T_REPLY, LA, peer.classic ? 3 : 255);
      r.spare = peer.classic ? 0 : RX_MARK;
      peer_.send(r, 16);
    };
    std::uint8_t buf[16];
    rx_calldesc cd = to(peer_, len, buf, 16);
    ASSERT_EQ(rx_call(&cd), 16) << err_record();
    ASSERT_EQ(rx_call(&cd), 16) << err_record();   // its congestion window grows on
    peer.classic = true;
    ASSERT_EQ(rx_call(&cd), 16) << err_record();
    EXPECT_EQ(peer.beyond, 0) << "segments sent more than 3 beyond the classic server's ack";
    EXPECT_EQ(peer.wide, 0) << "packets that advertise a window other than 3";
    EXPECT_EQ(peer.segments, 3 * 64);
  }
  {
    SCOPED_TRACE("our reply to a client that was replaced");
    TestPeer client;
    ScriptedPeer peer{.sock = &client, .data_type = RX_T_REPLY, .ack_type = RX_T_REPLYACK};
    net().on_send = [&](const VirtualNet::Sent& s) { peer.saw(s); };
    const std::vector<std::uint8_t> out = pattern(std::size_t(len), 3);
    for (const std::uint32_t calln : {5u, 6u, 1u}) {   // the classic process starts at call 1
      if (calln == 1) peer.classic = true;
      rx_hdr h = mk_hdr(calln, 0, RX_T_CALL, LA, peer.classic ? 3 : 255);
      h.spare = peer.classic ? 0 : RX_MARK;
      client.send(h, 40);
      std::uint8_t in[64];
      rx_calldesc cd{};
      cd.recvbuf = in;
      cd.recvlen = sizeof in;
      cd.timeout = 20;
      int got = 0;
      for (int tries = 0; tries < 50 && got <= 0; ++tries) got = rx_get_call(&cd);
      ASSERT_EQ(got, 40);
      ASSERT_EQ(cd.calln, calln);
      cd.sendbuf = const_cast<std::uint8_t*>(out.data());
      cd.sendlen = len;
      cd.timeout = 5000;
      ASSERT_EQ(rx_put_reply(&cd), 0) << err_record();
      const rx_assoc* a = rx_find_served(cd.peer_addr, cd.peer_port, calln);
      for (int i = 0; i < 400 && a && a->state == RX_S_SENDING; ++i) {
        std::uint32_t any = 0;
        rx_wait(&any, RX_TICK);
      }
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(a->state, RX_S_SENT) << "the reply was not acknowledged whole";
    }
    EXPECT_EQ(peer.beyond, 0) << "reply segments sent more than 3 beyond the classic client's ack";
    EXPECT_EQ(peer.wide, 0) << "packets that advertise a window other than 3";
    EXPECT_EQ(peer.segments, 3 * 64);
  }
}

// Toward a marked peer, a loss (the first repeat of the last ack) sends the sender back to the
// first unacknowledged segment with the window cut: the segments after it follow at once, not
// a round trip later, and the repeats that the segments still in flight draw send nothing more.
TEST_F(RxFast, TowardAMarkedPeerALossGoesBackWithTheSegmentsAfterIt) {
  std::uint16_t next = 0;   // the receiver takes only the next segment in order
  bool lost = false;
  net().on_send = [&](const VirtualNet::Sent& s) {
    if (s.h.ptype != RX_T_CALL || s.len <= RX_HDR_LEN) return;
    if (s.h.seq == 20 && !std::exchange(lost, true)) return;   // lost the first time
    const bool in_order = s.h.seq == next;
    if (in_order) ++next;
    else if (next == 0) return;
    if (in_order && !(s.h.pflags & (RX_F_ACKREQ | RX_F_LAST))) return;
    const std::uint16_t acked = std::uint16_t(next - 1);   // out of order: the last ack again
    const bool whole = in_order && (s.h.pflags & RX_F_LAST);
    net().at(s.at_ms + 1, [this, s, acked, whole] {   // a round trip of 1 ms
      rx_hdr a = mk_hdr(s.h.calln, acked, RX_T_CALLACK, RX_F_ANSWER, 255);
      a.spare = RX_MARK;
      peer_.send(a);
      if (!whole) return;
      rx_hdr r = mk_hdr(s.h.calln, 0, RX_T_REPLY, LA, 255);
      r.spare = RX_MARK;
      peer_.send(r, 16);
    });
  };
  std::uint8_t buf[16];
  rx_calldesc cd = to(peer_, 64 * RX_SEG_LEN, buf, 16);
  ASSERT_EQ(rx_call(&cd), 16) << err_record();
  const std::vector<Seg> v = segs();
  std::map<std::uint16_t, int> times;
  std::size_t again = 0;
  for (std::size_t i = 0; i < v.size(); ++i)
    if (++times[v[i].seq] == 2 && v[i].seq == 20) again = i;
  for (const auto& [seq, n] : times) {
    if (seq <= 20) {
      EXPECT_EQ(n, seq < 20 ? 1 : 2) << seq;
    }
    EXPECT_LE(n, 2) << seq << ": one going back per loss";
  }
  ASSERT_GT(again, 0u);
  ASSERT_LT(again + 1, v.size());
  EXPECT_EQ(v[again + 1].seq, 21);
  EXPECT_EQ(v[again + 1].at, v[again].at) << "the segments after it at once";
  EXPECT_LT(net().now_ms(), 40) << "no time-out";
}

// A marked receiver that takes only the next segment in order and acks 1 ms later (at each ack
// request, and with the last ack again for a segment out of order); `lose(seq, nth)` drops the
// nth send (from 1) of a segment on its way.
static void in_order_receiver(VirtualNet& net, TestPeer& peer,
                              std::function<bool(std::uint16_t, int)> lose) {
  auto next = std::make_shared<std::uint16_t>(0);
  auto sends = std::make_shared<std::map<std::uint16_t, int>>();
  net.on_send = [&net, &peer, lose, next, sends](const VirtualNet::Sent& s) {
    if (s.h.ptype != RX_T_CALL || s.len <= RX_HDR_LEN) return;
    if (lose(s.h.seq, ++(*sends)[s.h.seq])) return;
    const bool in_order = s.h.seq == *next;
    if (in_order) ++*next;
    else if (*next == 0) return;
    if (in_order && !(s.h.pflags & (RX_F_ACKREQ | RX_F_LAST))) return;
    const std::uint16_t acked = std::uint16_t(*next - 1);
    const bool whole = in_order && (s.h.pflags & RX_F_LAST);
    net.at(s.at_ms + 1, [&peer, s, acked, whole] {
      rx_hdr a = mk_hdr(s.h.calln, acked, RX_T_CALLACK, RX_F_ANSWER, 255);
      a.spare = RX_MARK;
      peer.send(a);
      if (!whole) return;
      rx_hdr r = mk_hdr(s.h.calln, 0, RX_T_REPLY, LA, 255);
      r.spare = RX_MARK;
      peer.send(r, 16);
    });
  };
}

// A segment resent at once and lost again goes a third time when its ack has not come within two
// round trips, not after the time-out: no retransmission timer runs out, nothing backs off.
TEST_F(RxFast, TowardAMarkedPeerALostResendGoesAgainAfterTwoRoundTrips) {
  in_order_receiver(net(), peer_, [](std::uint16_t seq, int nth) { return seq == 20 && nth <= 2; });
  const rx_counters before = rx_stats;
  std::uint8_t buf[16];
  rx_calldesc cd = to(peer_, 64 * RX_SEG_LEN, buf, 16);
  ASSERT_EQ(rx_call(&cd), 16) << err_record();
  std::vector<std::int64_t> at;   // the sends of segment 20
  for (const Seg& g : segs())
    if (g.seq == 20) at.push_back(g.at);
  ASSERT_EQ(at.size(), 3u);
  EXPECT_GE(at[2] - at[1], 1);
  EXPECT_LE(at[2] - at[1], 3) << "within two round trips of 1 ms, not the 5-ms time-out";
  EXPECT_EQ(rx_stats.retrans_requested - before.retrans_requested, 0u);
  EXPECT_LT(net().now_ms(), 40);
}

// A second loss among the segments that were in flight when the window was cut (here among those
// sent again on going back) is the same loss event: it sends the sender back again, the window is
// not cut a second time.
TEST_F(RxFast, TowardAMarkedPeerTwoLossesInOneWindowCutItOnce) {
  in_order_receiver(net(), peer_, [](std::uint16_t seq, int nth) {
    return (seq == 20 && nth == 1) || (seq == 23 && nth == 2);
  });
  const std::uint32_t cuts = rx_send_count.losses, at_once = rx_send_count.at_once;
  std::uint8_t buf[16];
  rx_calldesc cd = to(peer_, 64 * RX_SEG_LEN, buf, 16);
  ASSERT_EQ(rx_call(&cd), 16) << err_record();
  EXPECT_EQ(rx_send_count.at_once - at_once, 2u) << "each hole sends the sender back";
  EXPECT_EQ(rx_send_count.losses - cuts, 1u) << "one cut";
  EXPECT_LT(net().now_ms(), 40);
}

// Round trips are kept per peer address and port: one peer's acks (however quick) change no other
// peer's time-out, and a flood of peers keeps the table at its bound, the least recently used
// giving way: a peer pushed out starts again from the base time-out.
TEST_F(RxFast, RoundTripsArePerPeerAndTheTableIsBounded) {
  const auto assoc_for = [](std::uint16_t port) {
    rx_assoc* a = rx_alloc_assoc();
    a->kind = RX_CLIENT;
    a->peer_addr = loopback_addr();
    a->peer_port = htons(port);
    return a;
  };
  rx_wait_start();
  rx.wait_budget = 20;
  rx_net_wait();   // a pass of the engine: its time is that of the acks below (the clock stands)
  rx_assoc* quick = assoc_for(7000);
  rx_assoc* other = assoc_for(7001);
  EXPECT_EQ(rx_first_rto(quick), 400) << "no sample yet: the base time-out";
  for (int i = 0; i < 10; ++i) {   // a peer that acks at once
    quick->rtt_on = 1;
    quick->rtt_seq = 0;
    quick->rtt_at_us = tm_now_us();
    quick->seq = 0;
    rx_sender_advanced(quick, 0);
  }
  EXPECT_EQ(rx_first_rto(quick), 5) << "the floor";
  EXPECT_EQ(rx_first_rto(other), 400) << "another peer, even on the same address, is not touched";
  for (std::uint16_t p = 8000; p < 8000 + 200; ++p) {   // a flood of peers, each with a sample
    rx_assoc* a = assoc_for(p);
    a->rtt_on = 1;
    a->rtt_at_us = tm_now_us() - 50000;
    rx_sender_advanced(a, 0);
    rx_cleanup_ass(a);
  }
  EXPECT_EQ(rx_first_rto(quick), 400) << "pushed out of the table of 64 by the flood";
  rx_assoc* last = assoc_for(8000 + 199);
  EXPECT_EQ(rx_first_rto(last), 150) << "the newest stay: 50 ms + 4 x 25 ms";
  rx_cleanup_ass(last);
  rx_cleanup_ass(quick);
  rx_cleanup_ass(other);
}

// ---------------------------------------------------------------------------------------------
// ICMP port unreachable

// A call to a port where nothing listens: in fast the host's port unreachable fails it at once
// with RX code 7; classic ignores ICMP errors and keeps the classic schedule. A call of several
// segments reads the error while its first burst is still being sent (the send after the first
// segment finds it pending): in fast that ends the call then, in classic the error changes nothing.
TEST_F(RxCall, PortUnreachableFailsTheCallAtOnceInFast) {
  for (const int profile : {RX_PROFILE_FAST, RX_PROFILE_CLASSIC})
  for (const int len : {100, 1500}) for (const VirtualNet::Wait wait : WAITS) {
    SCOPED_TRACE(profile == RX_PROFILE_FAST ? "fast" : "classic");
    SCOPED_TRACE(len);
    SCOPED_TRACE(wait_name(wait));
    wait_ = wait;
    TearDown();
    ASSERT_EQ(rx_setprofile(profile), 0);
    std::uint16_t port = 0;
    ASSERT_GE(rx_init(&port), 0);
    net_.emplace(wait_);
    rx_calldesc cd = to(peer_, len);
    cd.peer_port = htons(free_udp_port());
    std::uint8_t buf[16];
    cd.recvbuf = buf;
    cd.recvlen = 16;
    EXPECT_EQ(rx_call(&cd), -1);
    if (profile == RX_PROFILE_FAST) {
      EXPECT_EQ(err_record(), (ErrRecord{14, RXE_NOPORT, "", "rx_call", 287}));
      EXPECT_EQ(net().now_ms(), 0);
      EXPECT_STREQ(rxerror(errno), "no RX port at the remote IP address");
    } else {
      EXPECT_EQ(err_record(), (ErrRecord{14, RXE_XMIT_TIMEOUT, "", "rx_call", 287}));
      if (len == 100) {
        EXPECT_EQ(send_times(), (std::vector<std::int64_t>{0, 400, 1200, 2800}));
      }
      EXPECT_EQ(net().now_ms(), 6000);
    }
    EXPECT_EQ(rx_ass_cnt, 0);
  }
}

// A forged or stray ICMP error: only a port unreachable that quotes a datagram this endpoint sent
// to that peer for its live exchange fails it; anything else is read and changes nothing.
struct FakeIcmp {
  std::uint32_t addr;   // network order: where the quoted datagram went
  std::uint16_t port;
  std::uint8_t type, code;
  std::vector<std::uint8_t> quoted;
  std::optional<std::uint32_t> offender;   // who sent the ICMP error; unset: the peer's address
  bool no_offender = false;                // the error names none
};
std::vector<FakeIcmp> fake_errq;
decltype(rx_sys.recvfrom) inner_recvfrom;
ssize_t icmp_recvfrom(int fd, void* b, std::size_t n, int flags, sockaddr* from, socklen_t* len) {
  if (!fake_errq.empty()) {   // a pending error fails the receive, as the kernel's does
    errno = ECONNREFUSED;
    return -1;
  }
  return inner_recvfrom(fd, b, n, flags, from, len);
}
ssize_t icmp_recvmsg(int, msghdr* m, int flags) {
  if (!(flags & MSG_ERRQUEUE) || fake_errq.empty()) {
    errno = EAGAIN;
    return -1;
  }
  const FakeIcmp f = fake_errq.front();
  fake_errq.erase(fake_errq.begin());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = f.addr;
  to.sin_port = f.port;
  std::memcpy(m->msg_name, &to, sizeof to);
  m->msg_namelen = sizeof to;
  const std::size_t n = std::min(f.quoted.size(), m->msg_iov[0].iov_len);
  std::memcpy(m->msg_iov[0].iov_base, f.quoted.data(), n);
  sock_extended_err ee{};
  ee.ee_errno = ECONNREFUSED;
  ee.ee_origin = SO_EE_ORIGIN_ICMP;
  ee.ee_type = f.type;
  ee.ee_code = f.code;
  sockaddr_in off{};
  off.sin_family = AF_INET;
  off.sin_addr.s_addr = f.offender.value_or(f.addr);
  const std::size_t with = f.no_offender ? sizeof ee : sizeof ee + sizeof off;
  cmsghdr* c = CMSG_FIRSTHDR(m);
  c->cmsg_level = SOL_IP;
  c->cmsg_type = IP_RECVERR;
  c->cmsg_len = CMSG_LEN(with);
  std::memcpy(CMSG_DATA(c), &ee, sizeof ee);
  if (!f.no_offender) std::memcpy(CMSG_DATA(c) + sizeof ee, &off, sizeof off);
  m->msg_controllen = CMSG_SPACE(with);
  return ssize_t(n);
}
// From now on the endpoint's receives see the errors of fake_errq (none pending yet), read
// through `recvmsg`.
void fake_icmp_errors(decltype(rx_sys.recvmsg) recvmsg = icmp_recvmsg) {
  inner_recvfrom = rx_sys.recvfrom;
  rx_sys.recvfrom = icmp_recvfrom;
  rx_sys.recvmsg = recvmsg;
  fake_errq.clear();
}

// The error that quotes the datagram d (a header and its data) that the endpoint sent to s's peer.
FakeIcmp error_quoting(const VirtualNet::Sent& s, const std::uint8_t* d, int len,
                       std::uint8_t code = ICMP_PORT_UNREACH) {
  FakeIcmp f{.addr = s.addr, .port = s.port, .type = ICMP_DEST_UNREACH, .code = code,
             .quoted = std::vector<std::uint8_t>(d, d + len), .offender = {}};
  return f;
}
// The datagram the endpoint sent as s, rebuilt from its header (12-byte packets) or, for a probe,
// from the record of it that the association keeps.
std::vector<std::uint8_t> bytes_of(const VirtualNet::Sent& s) {
  std::vector<std::uint8_t> b(RX_HDR_LEN);
  rx_put_hdr(b.data(), s.h);
  if (s.h.ptype == RX_T_CALL) b.resize(RX_HDR_LEN + 8);   // the quote goes into the data
  if (s.len == RX_PING_MAX)
    for (rx_assoc* a = rx.assocs.head; a; a = a->next)
      for (const rx_ping& p : a->pings)
        if (p.len == RX_PING_MAX && std::memcmp(p.bytes, b.data(), RX_HDR_LEN) == 0)
          b.assign(p.bytes, p.bytes + p.len);
  return b;
}
bool is_ping(const VirtualNet::Sent& s) {
  return s.h.ptype == RX_T_CNTRL && s.h.pflags == RX_F_ACKREQ;
}

// A port unreachable ends a fast call only when its offender is the peer and it quotes a ping
// this endpoint sent in the exchange: every other field of an RX datagram can be guessed by a
// forger. Any other ICMP error about the live exchange draws the ping (at most one per
// retransmission time-out); classic ignores them all. Where nothing ends the call, the peer acks
// and replies at 100 ms.
TEST_F(RxCall, OnlyAPortUnreachableThatQuotesOurPingFailsTheCall) {
  using Change = std::function<void(FakeIcmp&)>;
  const Change same = [](FakeIcmp&) {};
  const std::uint32_t elsewhere = htonl(0x7F000009);   // 127.0.0.9
  const struct {
    const char* name;
    int profile;
    Change segment;   // of the error that quotes the call's segment 0
    Change ping;      // of the error that quotes the ping it drew (null: the peer's port is open)
    int pings;
    bool fails;
  } cases[] = {
      {"a closed port", RX_PROFILE_FAST, same, same, 1, true},
      {"classic ignores both", RX_PROFILE_CLASSIC, same, same, 0, false},
      {"forged from elsewhere, the port open", RX_PROFILE_FAST,
       [=](FakeIcmp& f) { f.offender = elsewhere; }, nullptr, 1, false},
      {"forged from the peer, the port open", RX_PROFILE_FAST, same, nullptr, 1, false},
      {"host unreachable, the port open", RX_PROFILE_FAST,
       [](FakeIcmp& f) { f.code = ICMP_HOST_UNREACH; }, nullptr, 1, false},
      {"the ping's error from elsewhere", RX_PROFILE_FAST, same,
       [=](FakeIcmp& f) { f.offender = elsewhere; }, 1, false},
      {"the ping's error names no offender", RX_PROFILE_FAST, same,
       [](FakeIcmp& f) { f.no_offender = true; }, 1, false},
      {"the ping's error guesses its seq", RX_PROFILE_FAST, same,
       [](FakeIcmp& f) { f.quoted[RX_H_SEQ] ^= 1; }, 1, false},
      {"the ping's error guesses its magic", RX_PROFILE_FAST, same,
       [](FakeIcmp& f) { f.quoted[RX_H_MAGIC + 1] ^= 0x80; }, 1, false},
      {"the ping's error is host unreachable", RX_PROFILE_FAST, same,
       [](FakeIcmp& f) { f.code = ICMP_HOST_UNREACH; }, 1, false},
      {"the ping's error quotes 8 bytes", RX_PROFILE_FAST, same,
       [](FakeIcmp& f) { f.quoted.resize(8); }, 1, false},
      {"another call number", RX_PROFILE_FAST, [](FakeIcmp& f) { f.quoted[3] ^= 1; }, same, 0,
       false},
      {"another peer port", RX_PROFILE_FAST, [](FakeIcmp& f) { f.port ^= 0x0100; }, same, 0, false},
      {"another peer address", RX_PROFILE_FAST, [](FakeIcmp& f) { f.addr ^= 0x01000000; }, same, 0,
       false},
      {"a segment never sent", RX_PROFILE_FAST, [](FakeIcmp& f) { f.quoted[5] = 9; }, same, 0,
       false},
      {"a reply segment", RX_PROFILE_FAST, [](FakeIcmp& f) { f.quoted[8] = RX_T_REPLY; }, same, 0,
       false},
      {"a quote shorter than a header", RX_PROFILE_FAST, [](FakeIcmp& f) { f.quoted.resize(8); },
       same, 0, false},
  };
  for (const auto& c : cases) for (const VirtualNet::Wait wait : WAITS) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(wait_name(wait));
    wait_ = wait;
    TearDown();
    ASSERT_EQ(rx_setprofile(c.profile), 0);
    std::uint16_t port = 0;
    ASSERT_GE(rx_init(&port), 0);
    net_.emplace(wait_);
    fake_icmp_errors();
    bool first = true;
    int pings = 0;
    const std::uint8_t junk[4] = {};
    net().on_send = [&](const VirtualNet::Sent& s) {
      if (is_ping(s)) {
        ++pings;
        if (!c.ping) return;
        const std::vector<std::uint8_t> b = bytes_of(s);
        FakeIcmp f = error_quoting(s, b.data(), int(b.size()));
        c.ping(f);
        fake_errq.push_back(f);
        peer_.send_raw(junk, sizeof junk);   // wakes the engine's wait; too short to be a packet
        return;
      }
      if (s.h.ptype != RX_T_CALL || !std::exchange(first, false)) return;
      const std::vector<std::uint8_t> b = bytes_of(s);
      FakeIcmp f = error_quoting(s, b.data(), int(b.size()));
      c.segment(f);
      fake_errq.push_back(f);
      peer_.send_raw(junk, sizeof junk);
      const std::uint32_t calln = s.h.calln;
      net().at(100, [this, calln] {
        ack(calln, 0);
        reply(calln, 16);
      });
    };
    std::uint8_t buf[16];
    rx_calldesc cd = to(peer_, 100, buf, 16);
    cd.timeout = 1000;
    if (c.fails) {
      EXPECT_EQ(rx_call(&cd), -1);
      EXPECT_EQ(err_record(), (ErrRecord{14, RXE_NOPORT, "", "rx_call", 287}));
      EXPECT_EQ(net().now_ms(), 0);
    } else {
      EXPECT_EQ(rx_call(&cd), 16) << err_record();
      EXPECT_EQ(net().now_ms(), 100);
    }
    EXPECT_EQ(pings, c.pings);
    EXPECT_TRUE(fake_errq.empty()) << "the error queue was read";
  }
}

// The ping's error counts for two retransmission time-outs after the ping (400 ms before a round
// trip is measured); a port unreachable that quotes a ping after the server acknowledged part of
// the call changes nothing, and no later error draws a ping; one that quotes a probe (the form
// toward marked peers) ends the exchange even then.
TEST_F(RxCall, APortUnreachableOfAPingCountsOnlyInTimeAndBeforeAnAck) {
  const struct {
    const char* name;
    std::int64_t error_at;   // when the ping's (or the probe's) error is read
    bool acked;              // the server acks segment 0 of 2 at 50 ms, marked
    bool probe;              // a probe is sent at 60 ms and its error read
    bool fails;
    std::size_t pings;   // sent: a late error draws another ping (which the port here answers)
  } cases[] = {
      {"within two time-outs", 700, false, false, true, 1},
      {"after two time-outs", 900, false, false, false, 2},
      {"after an ack", 60, true, false, false, 1},
      {"a probe's, after an ack", 60, true, true, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    ASSERT_EQ(rx_setprofile(RX_PROFILE_FAST), 0);
    std::uint16_t port = 0;
    ASSERT_GE(rx_init(&port), 0);
    net_.emplace(wait_);
    fake_icmp_errors();
    std::vector<VirtualNet::Sent> pings;
    const std::uint8_t junk[4] = {};
    std::uint32_t calln = 0;
    net().on_send = [&](const VirtualNet::Sent& s) {
      if (is_ping(s)) {
        pings.push_back(s);
        if (pings.size() > 1 && !c.probe) return;
        const std::vector<std::uint8_t> b = bytes_of(s);
        const FakeIcmp f = error_quoting(s, b.data(), int(b.size()));
        net().at(pings.size() > 1 ? s.at_ms : c.error_at, [&, f] {
          fake_errq.push_back(f);
          peer_.send_raw(junk, sizeof junk);
        });
        return;
      }
      if (s.h.ptype != RX_T_CALL || calln) return;
      calln = s.h.calln;
      const std::vector<std::uint8_t> b = bytes_of(s);
      fake_errq.push_back(error_quoting(s, b.data(), int(b.size())));
      peer_.send_raw(junk, sizeof junk);
      if (!c.acked) return;
      net().at(50, [&] {
        rx_hdr a = mk_hdr(calln, 0, RX_T_CALLACK, RX_F_ANSWER, 3);
        a.spare = RX_MARK;
        peer_.send(a);
      });
      net().at(55, [&, s] {   // another error about the call: no ping once the server acked
        std::vector<std::uint8_t> q(RX_HDR_LEN + 8);
        rx_put_hdr(q.data(), mk_hdr(calln, 1, RX_T_CALL, LA));
        fake_errq.push_back(error_quoting(s, q.data(), int(q.size())));
        peer_.send_raw(junk, sizeof junk);
      });
      if (c.probe)
        net().at(60, [&] {
          rx_assoc* a = rx_find_calln(calln);
          ASSERT_NE(a, nullptr);
          EXPECT_EQ(a->peer_marked, 1);
          EXPECT_EQ(rx_send_probe(a), 0);
        });
    };
    net().at(1000, [&] {
      ack(calln, 1);
      reply(calln, 16);
    });
    std::uint8_t buf[16];
    rx_calldesc cd = to(peer_, 2 * RX_SEG_LEN, buf, 16);
    cd.timeout = 3000;
    if (c.fails) {
      EXPECT_EQ(rx_call(&cd), -1);
      EXPECT_EQ(err_record(), (ErrRecord{14, RXE_NOPORT, "", "rx_call", 287}));
      EXPECT_EQ(net().now_ms(), c.probe ? 60 : c.error_at);
    } else {
      EXPECT_EQ(rx_call(&cd), 16) << err_record();
      EXPECT_EQ(net().now_ms(), 1000);
    }
    ASSERT_EQ(pings.size(), c.pings) << "one ping for the first error";
    EXPECT_EQ(pings[0].len, RX_HDR_LEN);
    if (c.probe) {
      EXPECT_EQ(pings[1].len, RX_PING_MAX) << "toward a marked peer, a probe";
    }
  }
}

TEST_F(RxCall, LengthsOutsideTheLimitAreRefused) {
  const std::int32_t lens[] = {-1, 0, RX_MAX_MSG + 1, INT32_MAX};
  for (const std::int32_t len : lens) {
    SCOPED_TRACE(len);
    rx_calldesc cd = to(peer_, 1);
    cd.sendlen = len;
    const std::int32_t next = rx_glob.next_calln;
    EXPECT_EQ(rx_call(&cd), -1);
    EXPECT_EQ(err_record(), (ErrRecord{14, 9, "bad length for send", "rx_call", 120}));
    EXPECT_EQ(rx_unrel(&cd), -1);
    EXPECT_EQ(err_record(), (ErrRecord{14, 9, "bad length for send", "rx_unrel", 45}));
    clear_err();
    EXPECT_EQ(rx_put_reply(&cd), len == 0 ? 0 : -1);
    const ErrRecord want = len == 0 ? ErrRecord{0, 0, "(null)", "(null)", 0}
                                    : ErrRecord{14, 9, "bad length for send", "rx_putreply", 26};
    EXPECT_EQ(err_record(), want);
    EXPECT_EQ(rx_glob.next_calln, next);
  }
  EXPECT_TRUE(net().sent.empty());
  EXPECT_EQ(rx_ass_cnt, 0);
}

TEST_F(RxCall, LongestMessageEndsAtSegment65535) {
  net().on_send = server_like(16);
  std::uint8_t buf[16];
  rx_calldesc cd = to(peer_, RX_MAX_MSG, buf, 16);
  ASSERT_EQ(rx_call(&cd), 16) << err_record();
  const std::vector<Seg> s = segs();
  ASSERT_EQ(s.size(), 65536u);
  EXPECT_EQ(s.back(), (Seg{65535, 0x0A, 524, 0}));
  EXPECT_EQ(s[65534].seq, 65534);
}

// ---------------------------------------------------------------------------------------------
// Associations released, or failed by the peer, while an operation waits

TEST_F(RxCall, ReleasedOrFailedWhileWaiting) {
  const struct {
    const char* name;
    bool async_then_wait;   // rx_call without reply buffer, then rx_wait
    std::function<void(RxCall*, const VirtualNet::Sent&)> peer;
    ErrRecord err;
  } cases[] = {
      {"abort while the call waits for its ack", false,
       [](RxCall* t, const VirtualNet::Sent& s) {
         t->peer_.send(mk_hdr(s.h.calln, 0, RX_T_CNTRL, RX_F_ABORT));
       },
       {14, 6, "", "rx_call", 290}},
      {"abort while the call waits for its reply", false,
       [](RxCall* t, const VirtualNet::Sent& s) {
         t->ack(s.h.calln, 0);
         t->peer_.send(mk_hdr(s.h.calln, 0, RX_T_CNTRL, RX_F_ABORT));
       },
       {14, 6, "", "rx_call", 290}},
      {"abort while rx_wait waits", true,
       [](RxCall* t, const VirtualNet::Sent& s) {
         t->ack(s.h.calln, 0);
         const std::uint32_t c = s.h.calln;
         t->net().at(100, [t, c] { t->peer_.send(mk_hdr(c, 0, RX_T_CNTRL, RX_F_ABORT)); });
       },
       {14, 6, "", "rx_asynch", 140}},
      {"no association at the server's port", false,
       [](RxCall* t, const VirtualNet::Sent& s) {
         t->peer_.send(mk_hdr(s.h.calln, 0, RX_T_CALLACK, RX_F_ERROR));
       },
       {14, 6, "", "rx_call", 287}},
      {"no RX port at the address", false,
       [](RxCall* t, const VirtualNet::Sent& s) {
         t->peer_.send(mk_hdr(s.h.calln, 0, RX_T_CNTRL, RX_F_ERROR));
       },
       {14, 7, "", "rx_call", 287}},
      {"error packet while waiting for the reply", false,
       [](RxCall* t, const VirtualNet::Sent& s) {
         t->ack(s.h.calln, 0);
         t->peer_.send(mk_hdr(s.h.calln, 0, RX_T_CALLACK, RX_F_ERROR));
       },
       {14, 6, "", "rx_call", 334}},
      {"reply time-out", false, [](RxCall* t, const VirtualNet::Sent& s) { t->ack(s.h.calln, 0); },
       {14, 2, "", "rx_call", 334}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    bool first = true;
    net().on_send = [&](const VirtualNet::Sent& s) {
      if (s.h.ptype == RX_T_CALL && first) {
        first = false;
        c.peer(this, s);
      }
    };
    std::uint8_t buf[16];
    rx_calldesc cd = to(peer_, 100, c.async_then_wait ? nullptr : buf, c.async_then_wait ? 0 : 16);
    cd.timeout = 1000;
    int r = rx_call(&cd);
    if (c.async_then_wait) {
      ASSERT_EQ(r, 0) << err_record();
      std::uint32_t calln = cd.calln;
      r = rx_wait(&calln, 0);
    }
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err_record(), c.err);
    EXPECT_EQ(rx_ass_cnt, 0);
  }
}

// ---------------------------------------------------------------------------------------------
// The server side

class RxServer : public RxCall {
 protected:
  // A whole call of n bytes from peer p (one segment), and its ack read away.
  void call_from(TestPeer& p, std::uint32_t calln, int n, std::uint8_t extra = 0) {
    p.send(mk_hdr(calln, 0, RX_T_CALL, LA | extra), n);
    rx_wait_start();
    ASSERT_EQ(rx_net_wait(), 0);
    p.drain();
  }
  rx_assoc* server(const TestPeer& p) const {
    for (rx_assoc* a = rx.assocs.head; a; a = a->next)
      if (a->kind == RX_SERVER && a->peer_port == p.net_port()) return a;
    return nullptr;
  }
  std::uint8_t buf_[2048];
  rx_calldesc take(int recvlen = 2048, std::int32_t timeout = 0) {
    rx_calldesc cd{};
    cd.recvbuf = buf_;
    cd.recvlen = recvlen;
    cd.timeout = timeout;
    return cd;
  }
  // A fast endpoint opened afresh, and the 40-byte call 7 it took from a client whose port has
  // closed since.
  rx_calldesc call_of_a_closed_port() {
    TearDown();
    EXPECT_EQ(rx_setprofile(RX_PROFILE_FAST), 0);
    EXPECT_EQ(rx_setamplify(RX_AMPLIFY_WRITTEN), 0);
    std::uint16_t port = 0;
    EXPECT_GE(rx_init(&port), 0);
    net_.emplace(wait_);
    rx_calldesc cd = take();
    TestPeer gone;
    call_from(gone, 7, 40);
    EXPECT_EQ(rx_get_call(&cd), 40);
    return cd;
  }
};

TEST_F(RxServer, GetCallWaitsForItsTimeOut) {
  const struct {
    std::int32_t timeout, rewritten;
    std::vector<std::int32_t> waits;
  } cases[] = {{0, 0, {20}}, {5, 20, {20}}, {-3, 20, {20}}, {100, 100, {20, 80}}, {130, 130, {20, 100}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout);
    net().waits.clear();
    rx_calldesc cd = take(2048, c.timeout);
    EXPECT_EQ(rx_get_call(&cd), 0);
    EXPECT_EQ(cd.timeout, c.rewritten);
    EXPECT_EQ(net().waits, c.waits);
  }
}

// The wait budget is a deadline too: rx_get_call returns at its time-out to the millisecond,
// whichever way the engine waits.
TEST_F(RxServer, GetCallReturnsAtItsTimeOutWhateverTheWait) {
  const struct {
    std::int32_t timeout;
    std::int64_t returns_at;
  } cases[] = {{0, 20}, {5, 20}, {100, 100}, {130, 120}, {500, 500}, {4999, 4980}};
  for (const auto& c : cases) for (const VirtualNet::Wait wait : WAITS) {
    SCOPED_TRACE(c.timeout);
    SCOPED_TRACE(wait_name(wait));
    wait_ = wait;
    TearDown();
    SetUp();
    rx_calldesc cd = take(2048, c.timeout);
    EXPECT_EQ(rx_get_call(&cd), 0);
    EXPECT_EQ(net().now_ms(), c.returns_at);
  }
}

TEST_F(RxServer, CompleteCallsAreTakenAtOnceInTurn) {
  TestPeer other;
  call_from(peer_, 7, 40);
  call_from(other, 3, 30);
  net().waits.clear();
  rx_calldesc cd = take(28);
  ASSERT_EQ(rx_get_call(&cd), 28);
  EXPECT_TRUE(net().waits.empty()) << "a complete call is handed out without waiting";
  EXPECT_EQ(cd.peer_port, peer_.net_port());
  EXPECT_EQ(cd.peer_addr, loopback_addr());
  EXPECT_EQ(cd.calln, 7u);
  EXPECT_EQ(rx.assocs.tail, server(peer_)) << "moved behind the other clients";
  EXPECT_EQ(0, std::memcmp(buf_, pattern(28).data(), 28));
  cd.recvbuf = buf_ + 28;
  cd.recvlen = 12;
  EXPECT_EQ(rx_more(&cd), 12);
  EXPECT_EQ(0, std::memcmp(buf_, pattern(40).data(), 40));
  EXPECT_EQ(server(peer_)->queue.head, nullptr);

  rx_calldesc next = take();
  ASSERT_EQ(rx_get_call(&next), 30);
  EXPECT_EQ(next.peer_port, other.net_port());
  EXPECT_EQ(next.calln, 3u);
}

TEST_F(RxServer, TakingACallClearsItsKeepBitOnlyWhenWhole) {
  call_from(peer_, 6, 100, RX_F_KEEP);
  rx_calldesc cd = take(40);
  ASSERT_EQ(rx_get_call(&cd), 40);
  EXPECT_TRUE(server(peer_)->assoc_flags & RX_AF_KEEP) << "part of the call is still queued";
  call_from(peer_, 7, 10);   // the kept call is not taken whole yet: busy
  EXPECT_EQ(server(peer_)->calln, 6u);
  cd.recvlen = 100;
  ASSERT_EQ(rx_more(&cd), 60);

  call_from(peer_, 8, 10);   // a plain call, taken whole
  rx_calldesc plain = take();
  ASSERT_EQ(rx_get_call(&plain), 10);
  EXPECT_FALSE(server(peer_)->assoc_flags & RX_AF_KEEP);
  call_from(peer_, 9, 10, RX_F_KEEP);
  rx_calldesc kept = take();
  ASSERT_EQ(rx_get_call(&kept), 10);
  EXPECT_FALSE(server(peer_)->assoc_flags & RX_AF_KEEP) << "cleared, not inverted";
}

// A retransmitted first segment of a client's first call, after the call was taken and finished,
// does not run the call again.
TEST_F(RxServer, FirstCallRetransmittedAfterItWasTakenIsNotDeliveredAgain) {
  call_from(peer_, 1, 10);
  rx_calldesc cd = take();
  ASSERT_EQ(rx_get_call(&cd), 10);
  cd.sendlen = 0;
  ASSERT_EQ(rx_put_reply(&cd), 0);
  call_from(peer_, 1, 10);
  EXPECT_EQ(server(peer_)->state, RX_S_SENT);
  rx_calldesc again = take();
  EXPECT_EQ(rx_get_call(&again), 0) << "the call was delivered twice";
}

TEST_F(RxServer, NoReplyFinishesOrReleasesTheCall) {
  clear_err();
  rx_calldesc none = take();
  none.peer_addr = loopback_addr();
  none.peer_port = peer_.net_port();
  none.calln = 99;
  EXPECT_EQ(rx_put_reply(&none), 0) << "no call, no reply: nothing to do";
  EXPECT_EQ(errtype, 0);

  call_from(peer_, 7, 40);
  rx_calldesc cd = take(28);
  ASSERT_EQ(rx_get_call(&cd), 28);
  cd.sendlen = 0;
  ASSERT_EQ(rx_put_reply(&cd), 0);
  EXPECT_EQ(server(peer_), nullptr) << "call data still queued: released";

  call_from(peer_, 8, 40);
  rx_calldesc whole = take();
  ASSERT_EQ(rx_get_call(&whole), 40);
  whole.sendlen = 0;
  ASSERT_EQ(rx_put_reply(&whole), 0);
  ASSERT_NE(server(peer_), nullptr);
  EXPECT_EQ(server(peer_)->state, RX_S_SENT);
  EXPECT_EQ(server(peer_)->timer, 0);
}

TEST_F(RxServer, ReplyGoesOutInBurstsUntilAcknowledged) {
  call_from(peer_, 7, 40);
  rx_calldesc cd = take();
  ASSERT_EQ(rx_get_call(&cd), 40);
  net().on_send = [&](const VirtualNet::Sent& s) {
    if (s.h.ptype == RX_T_REPLY && (s.h.pflags & RX_F_ACKREQ))
      peer_.send(mk_hdr(7, s.h.seq, RX_T_REPLYACK, RX_F_ANSWER));
  };
  const std::vector<std::uint8_t> r = pattern(1024, 3);
  cd.sendbuf = const_cast<std::uint8_t*>(r.data());
  cd.sendlen = 1024;
  ASSERT_EQ(rx_put_reply(&cd), 0) << err_record();
  EXPECT_EQ(segs(RX_T_REPLY), (std::vector<Seg>{{0, 0, 524, 0}, {1, 0x0A, 524, 0}}));
  EXPECT_EQ(server(peer_)->state, RX_S_SENT);
  const std::optional<rx_dgram> d = peer_.recv();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->h.calln, 7u);
  EXPECT_EQ(d->data, std::vector<std::uint8_t>(r.begin(), r.begin() + 512));
}

TEST_F(RxServer, ReplyToAClientThatWentAway) {
  const struct {
    const char* name;
    std::int32_t timeout;
    std::vector<std::int64_t> sends;
    std::int64_t fails_at;
    ErrRecord err;
    bool kept;
  } cases[] = {
      {"time-out 0 (60000)", 0, {0, 400, 1200, 2800}, 6000, {14, 1, "", "rx_putreply", 155}, false},
      {"negative time-out", -1, {0, 400, 1200, 2800}, 6000, {14, 1, "", "rx_putreply", 155}, false},
      {"time-out 1000", 1000, {0, 400}, 1000,
       {14, 1, "user defined timeout", "rx_putreply", 132}, true},
      {"time-out 430: every step sends", 430, {0, 400}, 420,
       {14, 1, "user defined timeout", "rx_putreply", 132}, true},
  };
  for (const auto& c : cases) for (const VirtualNet::Wait wait : WAITS) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(wait_name(wait));
    wait_ = wait;
    TearDown();
    SetUp();
    call_from(peer_, 7, 40);
    rx_calldesc cd = take();
    ASSERT_EQ(rx_get_call(&cd), 40);
    cd.sendbuf = msg_.data();
    cd.sendlen = 100;
    cd.timeout = c.timeout;
    EXPECT_EQ(rx_put_reply(&cd), -1);
    EXPECT_EQ(err_record(), c.err);
    std::vector<std::int64_t> t;
    for (const Seg& s : segs(RX_T_REPLY)) t.push_back(s.at);
    EXPECT_EQ(t, c.sends);
    EXPECT_EQ(net().now_ms(), c.fails_at);
    rx_assoc* a = server(peer_);
    ASSERT_EQ(a != nullptr, c.kept);
    if (!a) continue;
    EXPECT_EQ(a->state, RX_S_SENDING);
    EXPECT_EQ(a->timer, 0);
    call_from(peer_, 8, 10);   // the client's next call takes the association over
    EXPECT_EQ(a->state, RX_S_RECEIVED);
    EXPECT_EQ(a->calln, 8u);
  }
}

// A client whose port has closed: in fast the reply fails at once with RX code 7, and the exchange
// is kept as over.
TEST_F(RxServer, ReplyToAClosedPortFailsAtOnceInFast) {
  ASSERT_EQ(rx_setreplybytes(std::int64_t(16) << 20), 0);
  rx_calldesc cd = call_of_a_closed_port();
  const std::uint16_t port = std::uint16_t(rx.local_port);
  cd.sendbuf = msg_.data();
  cd.sendlen = 100;
  rx_usage before;
  rx_getusage(&before);
  EXPECT_EQ(rx_put_reply(&cd), 0) << "handed over";
  EXPECT_EQ(rx_ass_cnt, 1);
  rx_wait_start();
  rx_usage u;
  rx_getusage(&u);
  // The port unreachable is read, then applied: it draws a ping, whose own port unreachable is
  // read and applied in turn, all without a wait.
  for (int i = 0; i < 6 && u.replies > 0; ++i) {
    rx_net_wait();
    rx_getusage(&u);
  }
  EXPECT_EQ(u.replies_failed - before.replies_failed, 1u);
  EXPECT_EQ(u.replies, 0);
  EXPECT_EQ(net().now_ms(), 0);
  // Kept as over, so that a late resend of the call is a duplicate, never a new call.
  const rx_assoc* a = rx_find_served(cd.peer_addr, cd.peer_port, cd.calln);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->state, RX_S_SENT);
  EXPECT_EQ(a->timer, 0);
  const int late = ::socket(AF_INET, SOCK_DGRAM, 0);   // the client's port, its resend on the way
  sockaddr_in from{.sin_family = AF_INET, .sin_port = cd.peer_port, .sin_addr = {cd.peer_addr},
                   .sin_zero = {}};
  ASSERT_EQ(::bind(late, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  std::uint8_t resend[RX_HDR_LEN + 40] = {};
  rx_put_hdr(resend, mk_hdr(7, 0, RX_T_CALL, LA));
  sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {loopback_addr()},
                 .sin_zero = {}};
  ASSERT_EQ(::sendto(late, resend, sizeof resend, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            std::int64_t(sizeof resend));
  rx_wait_start();
  rx_net_wait();
  rx_calldesc again = take();
  EXPECT_EQ(rx_get_call(&again), 0) << "the call ran again";
  EXPECT_EQ(rx_find_served(cd.peer_addr, cd.peer_port, cd.calln), a);
  ::close(late);
}

// A reply of three segments to a closed port: the port unreachable that the first segment drew is
// read by the next send of the burst and fails the reply at the next pass, without a wait. Sent
// to completion (no bytes may be handed over), rx_put_reply reports it; handed over, the engine
// counts it.
TEST_F(RxServer, ReplyOfABurstToAClosedPortFailsAtTheNextPassInFast) {
  for (const std::int64_t bound : {std::int64_t(16) << 20, std::int64_t(0)}) {
    SCOPED_TRACE(bound ? "may be handed over" : "sent to completion");
    ASSERT_EQ(rx_setreplybytes(bound), 0);
    rx_calldesc cd = call_of_a_closed_port();
    cd.sendbuf = msg_.data();
    cd.sendlen = 1500;
    rx_usage before;
    rx_getusage(&before);
    if (bound) {
      EXPECT_EQ(rx_put_reply(&cd), 0) << "handed over";
      rx_wait_start();
      for (int i = 0; i < 3 && rx_find_served(cd.peer_addr, cd.peer_port, cd.calln)->state ==
                                   RX_S_SENDING;
           ++i)
        rx_net_wait();
    } else {
      EXPECT_EQ(rx_put_reply(&cd), -1);
      EXPECT_EQ(err_record(), (ErrRecord{14, RXE_NOPORT, "", "rx_putreply", 155}));
    }
    EXPECT_EQ(net().now_ms(), 0);
    const rx_assoc* a = rx_find_served(cd.peer_addr, cd.peer_port, cd.calln);
    ASSERT_NE(a, nullptr) << "kept as over";
    EXPECT_EQ(a->state, RX_S_SENT);
    rx_usage u;
    rx_getusage(&u);
    EXPECT_EQ(u.replies, 0);
    EXPECT_EQ(u.replies_failed - before.replies_failed, bound ? 1u : 0u)
        << "counted by the engine only for a reply handed over";
  }
  rx_setreplybytes(std::int64_t(16) << 20);
}

// Errors that arrive once the error queue has been read (a resend drew another port unreachable):
// they go to the queue only when it is found empty.
std::vector<FakeIcmp> fake_errq_later;
ssize_t icmp_recvmsg_then_more(int fd, msghdr* m, int flags) {
  const ssize_t r = icmp_recvmsg(fd, m, flags);
  if (r < 0) fake_errq.swap(fake_errq_later);
  return r;
}

// The kernel reports a pending ICMP error before the datagrams queued ahead of it: a port
// unreachable that follows the peer's answer (its ack, or its reply) must not fail the exchange
// that answer ended. A peer that answers and then closes its port, while a resend of ours is on
// the way, does just that. The error is read first here, as from the kernel; the answer is
// queued behind it. Another error may come in the way of the next receive as well, and more
// errors may be read at once than are kept.
TEST_F(RxServer, PortUnreachableBehindTheAnswerFailsNothing) {
  const struct {
    const char* name;
    bool server;          // our reply to the peer's call, else our call to the peer
    std::int64_t bound;   // bytes that may be handed over
  } cases[] = {{"reply handed over", true, std::int64_t(16) << 20},
               {"reply sent to completion", true, 0},
               {"call", false, std::int64_t(16) << 20}};
  const struct {
    const char* name;
    int first, later;   // errors read at first, and once the queue was found empty
  } errors[] = {{"one error", 1, 0}, {"another error in the way", 1, 1}, {"65 errors", 65, 0}};
  for (const auto& c : cases) for (const auto& e : errors) for (const VirtualNet::Wait wait : WAITS) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(e.name);
    SCOPED_TRACE(wait_name(wait));
    wait_ = wait;
    TearDown();
    ASSERT_EQ(rx_setprofile(RX_PROFILE_FAST), 0);
    ASSERT_EQ(rx_setreplybytes(c.bound), 0);
    std::uint16_t port = 0;
    ASSERT_GE(rx_init(&port), 0);
    net_.emplace(wait_);
    rx_calldesc cd = take();
    if (c.server) {
      call_from(peer_, 7, 40);
      ASSERT_EQ(rx_get_call(&cd), 40);
    }
    fake_icmp_errors(icmp_recvmsg_then_more);
    fake_errq_later.clear();
    bool first = true;
    net().on_send = [&](const VirtualNet::Sent& s) {
      if (s.len <= RX_HDR_LEN || !std::exchange(first, false)) return;
      FakeIcmp f{.addr = s.addr, .port = s.port, .type = ICMP_DEST_UNREACH,
                 .code = ICMP_PORT_UNREACH, .quoted = std::vector<std::uint8_t>(RX_HDR_LEN + 8)};
      rx_put_hdr(f.quoted.data(), s.h);
      fake_errq.assign(std::size_t(e.first), f);
      fake_errq_later.assign(std::size_t(e.later), f);
      if (c.server) {
        peer_.send(mk_hdr(7, 0, RX_T_REPLYACK, RX_F_ANSWER));
      } else {
        ack(s.h.calln, 0);
        reply(s.h.calln, 16);
      }
    };
    rx_usage before;
    rx_getusage(&before);
    if (c.server) {
      cd.sendbuf = msg_.data();
      cd.sendlen = 100;
      EXPECT_EQ(rx_put_reply(&cd), 0) << err_record();
      std::uint32_t any = 0;
      EXPECT_EQ(rx_wait(&any, RX_TICK), 0);   // the engine's passes for a tick
      const rx_assoc* a = server(peer_);
      ASSERT_NE(a, nullptr) << "the port unreachable released it";
      EXPECT_EQ(a->state, RX_S_SENT);
      rx_usage u;
      rx_getusage(&u);
      EXPECT_EQ(u.replies, 0);
      EXPECT_EQ(u.replies_failed, before.replies_failed);
    } else {
      std::uint8_t buf[16];
      rx_calldesc call = to(peer_, 100, buf, 16);
      EXPECT_EQ(rx_call(&call), 16) << err_record();
      EXPECT_EQ(net().now_ms(), 0);
    }
    EXPECT_TRUE(fake_errq.empty() && fake_errq_later.empty()) << "the error queue was read";
  }
  ASSERT_EQ(rx_setreplybytes(std::int64_t(16) << 20), 0);
}

// The client retransmits its call: it lost our reply, which is resent at once, one segment.
TEST_F(RxServer, RetransmittedCallMakesTheReplyResendAtOnce) {
  call_from(peer_, 7, 40);
  rx_calldesc cd = take();
  ASSERT_EQ(rx_get_call(&cd), 40);
  net().at(100, [&] { peer_.send(mk_hdr(7, 0, RX_T_CALL, LA), 40); });
  net().on_send = [&](const VirtualNet::Sent& s) {
    if (s.at_ms >= 100 && s.h.ptype == RX_T_REPLY && (s.h.pflags & RX_F_ACKREQ))
      peer_.send(mk_hdr(7, s.h.seq, RX_T_REPLYACK, RX_F_ANSWER));
  };
  cd.sendbuf = msg_.data();
  cd.sendlen = 2560;
  const rx_counters before = rx_stats;
  ASSERT_EQ(rx_put_reply(&cd), 0) << err_record();
  EXPECT_EQ(segs(RX_T_REPLY),
            (std::vector<Seg>{{0, 0, 524, 0}, {1, 0, 524, 0}, {2, 2, 524, 0}, {0, 2, 524, 100},
                              {1, 0, 524, 100}, {2, 0, 524, 100}, {3, 2, 524, 100},
                              {4, 0x0A, 524, 100}}));
  EXPECT_EQ((rx_stats - before).retrans_received, 1u);
}

TEST_F(RxServer, ReplyReleasedOrFailedWhileItWaits) {
  const struct {
    const char* name;
    rx_hdr from_client;   // sent when the reply's first segment goes out
    int n;
    ErrRecord err;
  } cases[] = {
      {"the client aborts", mk_hdr(7, 0, RX_T_CNTRL, RX_F_ABORT), 0, {14, 6, "", "rx_putreply", 150}},
      {"a segment of a newer call", mk_hdr(8, 1, RX_T_CALL), 10,
       {14, 6, "", "rx_putreply", 150}},
      {"the client has no association", mk_hdr(7, 0, RX_T_REPLYACK, RX_F_ERROR), 0,
       {14, 6, "", "rx_putreply", 155}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    call_from(peer_, 7, 40);
    rx_calldesc cd = take();
    ASSERT_EQ(rx_get_call(&cd), 40);
    bool sent = false;
    net().on_send = [&](const VirtualNet::Sent& s) {
      if (s.h.ptype != RX_T_REPLY || sent) return;
      sent = true;
      peer_.send(c.from_client, c.n);
    };
    cd.sendbuf = msg_.data();
    cd.sendlen = 100;
    EXPECT_EQ(rx_put_reply(&cd), -1);
    EXPECT_EQ(err_record(), c.err);
    EXPECT_EQ(server(peer_), nullptr);
  }
}

// ---------------------------------------------------------------------------------------------
// The second socket for a private server (the forks themselves: rx_e2e_test)

TEST_F(RxCall, NewSocketForAPrivateServer) {
  int sock;
  std::uint16_t port;
  ASSERT_EQ(rx_getsockport(&sock, &port), 0);
  EXPECT_EQ(sock, rx.sock);
  EXPECT_EQ(port, rx.local_port);

  std::uint16_t p1 = 0;
  const int s1 = rx_newsd(&p1);
  ASSERT_GE(s1, 0) << err_record();
  EXPECT_NE(s1, rx.sock);
  EXPECT_NE(p1, 0);
  EXPECT_NE(p1, rx.local_port);
  std::uint16_t p2 = 0;
  const int s2 = rx_newsd(&p2);
  ASSERT_GE(s2, 0);
  EXPECT_EQ(rx.newsock, s2);
  // The first prepared socket is closed: its port is free again.
  const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(p1);
  EXPECT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  ::close(probe);

  rx_closeup();
  std::uint16_t p3 = 0;
  EXPECT_EQ(rx_newsd(&p3), -1);
  EXPECT_EQ(err_record(), (ErrRecord{14, 5, "new socket already open", "rx_fork", 32}));
  EXPECT_EQ(rx.newsock, -1) << "the socket prepared before is closed";
}

}  // namespace
