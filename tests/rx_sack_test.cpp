// rx_sack_test: segments held beyond a gap and the acks that say so (fast, toward marked peers),
// in virtual time. As a receiver: what is held, said, charged and taken in order, and the written
// acks toward a sender without the mark. As a sender toward a peer that says what it holds: only
// what is missing goes again, loss is declared by time, copies are never a loss, one time-out
// probes and only three in a row collapse the window, which backs off only above the loss
// threshold.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "rx/rx_key.h"
#include "rx/rx_rtt.h"
#include "tests/sack_peer.h"

namespace {

constexpr std::uint8_t LA = RX_F_LAST | RX_F_ACKREQ;

class RxSack : public SackFixture {
 protected:
  RxSack() { proven_ = true; }   // the peer's address answered a challenge before

  // A call of `segs` full segments to the peer, waiting for its 16-byte reply: rx_call's result.
  using SackFixture::call;
  int call(int segs, std::int32_t timeout = 0) { return SackFixture::call(peer_, segs, timeout); }
  // Copies of each call segment the endpoint sent since the sends were last cleared.
  std::map<std::uint16_t, int> copies() const {
    std::map<std::uint16_t, int> m;
    for (const VirtualNet::Sent& s : net_->sent)
      if (s.h.ptype == RX_T_CALL && s.len > RX_HDR_LEN) ++m[s.h.seq];
    return m;
  }
  rx_assoc* client() const { return rx_find_client(loopback_addr(), peer_.net_port()); }
};

// ---------------------------------------------------------------------------------------------
// The receiver

class RxSackReceiver : public RxSack {
 protected:
  // Segment k of a call of n segments from the peer, with the mark of a sender that works from
  // what its peer holds unless told otherwise.
  void seg(std::uint32_t calln, std::uint16_t k, int n, std::uint8_t flags,
           std::uint8_t mark = RX_MARK_HOLDS, TestPeer* from = nullptr) {
    rx_hdr h = mk_hdr(calln, k, RX_T_CALL, flags, 255);
    h.spare = mark;
    const std::vector<std::uint8_t> m = pattern(std::size_t(n) * RX_SEG_LEN);
    (from ? *from : peer_).send(h, RX_SEG_LEN, m.data() + std::size_t(k) * RX_SEG_LEN);
    rx_wait_start();
    rx.wait_budget = 0;
    EXPECT_EQ(rx_net_wait(), 0);
  }
  std::optional<SaidAck> next_ack() {
    const std::optional<rx_dgram> d = peer_.recv();
    if (!d) return std::nullopt;
    return read_ack(*d);
  }
  rx_assoc* served() const {
    for (rx_assoc* a = rx.assocs.head; a; a = a->next)
      if (a->kind == RX_SERVER && a->peer_port == peer_.net_port()) return a;
    return nullptr;
  }
};

// A marked sender's segments 0, 2, 3 (asking for an ack), then 1, 4, 5 (the last): 2 and 3 are
// held and said, the ack after 1 follows at once and names 3, and the call is taken whole and in
// order. Each ack names the segment that asked for it.
TEST_F(RxSackReceiver, SegmentsBeyondAGapAreHeldSaidAndTakenInOrder) {
  seg(7, 0, 6, 0);
  seg(7, 2, 6, 0);
  EXPECT_TRUE(peer_.quiet(0)) << "segment 2 asks for no ack";
  seg(7, 3, 6, RX_F_ACKREQ);
  std::optional<SaidAck> a = next_ack();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->ext);
  EXPECT_EQ(a->h.seq, 0) << "seq: the highest segment in sequence";
  EXPECT_EQ(a->h.ptype, RX_T_CALLACK);
  EXPECT_EQ(a->held, (std::set<std::uint16_t>{2, 3}));
  EXPECT_EQ(a->asked, 3);
  EXPECT_FALSE(a->dup);
  const std::int64_t held = rx_held_by(loopback_addr());
  EXPECT_EQ(held, std::int64_t(sizeof(rx_assoc) + 3 * sizeof(rx_packet)))
      << "held segments are charged like the others";

  seg(7, 1, 6, 0);
  a = next_ack();
  ASSERT_TRUE(a) << "a filled gap is acked at once";
  EXPECT_EQ(a->h.seq, 3);
  EXPECT_TRUE(a->held.empty());
  seg(7, 4, 6, 0);
  seg(7, 5, 6, LA);
  a = next_ack();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->h.seq, 5);
  EXPECT_EQ(a->asked, 5);

  std::vector<std::uint8_t> got(6 * RX_SEG_LEN);
  rx_calldesc cd{};
  cd.recvbuf = got.data();
  cd.recvlen = std::int32_t(got.size());
  EXPECT_EQ(rx_get_call(&cd), 6 * RX_SEG_LEN);
  EXPECT_EQ(got, pattern(6 * RX_SEG_LEN));
  EXPECT_EQ(rx_held_by(loopback_addr()), 0) << "taken whole: nothing held";
}

// What is held beyond a gap goes with the call when the client's next call ends it; at a bound a
// segment beyond the gap is dropped like any other (its sender sends it again).
TEST_F(RxSackReceiver, HeldSegmentsGoWithTheirCallAndStopAtTheBounds) {
  seg(7, 0, 8, 0);
  for (std::uint16_t k = 2; k < 6; ++k) seg(7, k, 8, 0);
  ASSERT_TRUE(served());
  EXPECT_EQ(rx_held_by(loopback_addr()), std::int64_t(sizeof(rx_assoc) + 5 * sizeof(rx_packet)));
  seg(7, 7, 8, LA);   // held too: the call is not whole
  EXPECT_EQ(served()->state, RX_S_RECEIVING);
  peer_.drain();
  seg(8, 0, 1, LA);   // the client began its next call: the unfinished one ends
  EXPECT_EQ(rx_held_by(loopback_addr()), 0) << "the segments held for call 7 went with it";
  EXPECT_EQ(served(), nullptr);
  seg(8, 0, 1, LA);   // sent again, taken
  EXPECT_EQ(rx_held_by(loopback_addr()), std::int64_t(sizeof(rx_assoc) + sizeof(rx_packet)));
  peer_.drain();

  rx_bounds b;
  rx_getbounds(&b);
  const rx_bounds saved = b;
  b.held_per_addr = 16384;   // the association and a few packets
  ASSERT_EQ(rx_setbounds(&b), 0);
  const std::uint32_t dropped = usage().dropped;
  TestPeer other;
  seg(9, 0, 60, 0, RX_MARK_HOLDS, &other);
  for (std::uint16_t k = 2; k < 60; ++k) seg(9, k, 60, 0, RX_MARK_HOLDS, &other);
  EXPECT_GT(usage().dropped, dropped) << "beyond the bound a held segment is dropped";
  EXPECT_LE(rx_held_by(loopback_addr()), b.held_per_addr);
  ASSERT_EQ(rx_setbounds(&saved), 0);
}

// Beyond the window advertised nothing is held; a copy of a segment received asks for no ack and
// draws none while the call arrives, and one that asks is answered with the duplicate named.
TEST_F(RxSackReceiver, CopiesAreReportedAndNothingBeyondTheWindowIsHeld) {
  seg(7, 0, 300, 0);
  seg(7, 1, 300, 0);
  seg(7, 1, 300, 0);
  EXPECT_TRUE(peer_.quiet(0)) << "a copy the wire made draws no ack";
  seg(7, 1, 300, RX_F_ACKREQ);
  std::optional<SaidAck> a = next_ack();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->h.seq, 1);
  EXPECT_EQ(a->dup, 1) << "named as received twice";
  seg(7, 1 + 255 + 1, 300, RX_F_ACKREQ);   // beyond the 255 advertised
  a = next_ack();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->h.seq, 1);
  EXPECT_TRUE(a->held.empty());
  EXPECT_FALSE(a->dup) << "reported once";
  EXPECT_EQ(served()->held_q.head, nullptr);
  seg(7, 256, 300, RX_F_ACKREQ);   // the last one the window reaches
  a = next_ack();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->held, (std::set<std::uint16_t>{256}));
}

// A sender without the mark (the classic rules) gets the written acks: 12 bytes, nothing held, an
// ack repeated for a segment out of order and for a copy, window 3. A marked sender that does not
// show that it works from what is held (an older fast build, whose sender goes back over what it
// sent) gets the same acks and window 160, each followed by the (empty) held segments; one that
// shows it has its segments beyond the gap held and is offered 255.
TEST_F(RxSackReceiver, TowardOtherSendersTheAcksFromBefore) {
  const struct {
    const char* what;
    std::uint8_t mark;
    std::uint8_t window;
    bool ext;
  } cases[] = {
      {"unmarked", 0, RX_CLASSIC_WINDOW, false},
      {"an older fast sender", RX_MARK, RX_WINDOW_BEFORE, true},
      {"one waiting for its reply", RX_MARK_WAITS, RX_WINDOW_BEFORE, true},
      {"one that works from what is held", RX_MARK_HOLDS, 255, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestPeer p;
    seg(7, 0, 4, 0, c.mark, &p);
    seg(7, 2, 4, 0, c.mark, &p);
    if (c.mark == RX_MARK_HOLDS) {
      EXPECT_TRUE(p.quiet(20)) << "held, and asks for no ack";
      seg(7, 1, 4, 0, c.mark, &p);
      const std::optional<rx_dgram> d = p.recv();
      ASSERT_TRUE(d);
      EXPECT_EQ(d->h.seq, 2) << "the gap filled";
      EXPECT_EQ(d->h.window, c.window);
      continue;
    }
    for (int k : {2, 0}) {   // out of order, then a copy
      if (k == 0) seg(7, 0, 4, 0, c.mark, &p);
      const std::optional<rx_dgram> d = p.recv();
      ASSERT_TRUE(d) << k;
      EXPECT_EQ(d->h.seq, 0);
      EXPECT_EQ(d->h.spare, RX_MARK) << "our own mark stays";
      EXPECT_EQ(d->h.window, c.window);
      EXPECT_EQ(read_ack(*d).ext, c.ext);
      EXPECT_EQ(d->len, c.ext ? RX_HDR_LEN + RX_SACK_HDR : RX_HDR_LEN);
    }
    seg(7, 1, 4, RX_F_ACKREQ, c.mark, &p);
    const std::optional<rx_dgram> e = p.recv();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->h.seq, 1) << "segment 2 was not kept";
  }
}

// The client side: reply segments beyond a gap are held, said in the reply's acks, and placed in
// order, into the caller's buffer or queued behind it.
TEST_F(RxSackReceiver, AReplyWithAGapIsTakenInOrder) {
  const int n = 5;
  const std::vector<std::uint8_t> r = pattern(std::size_t(n) * RX_SEG_LEN, 9);
  std::uint32_t calln = 0;
  net().on_send = [&](const VirtualNet::Sent& s) {
    if (s.h.ptype != RX_T_CALL || !(s.h.pflags & RX_F_LAST)) return;
    calln = s.h.calln;
    const auto reply = [&](std::uint16_t k, std::uint8_t f) {
      rx_hdr h = mk_hdr(calln, k, RX_T_REPLY, f, 255);
      h.spare = RX_MARK_HOLDS;
      peer_.send(h, RX_SEG_LEN, r.data() + std::size_t(k) * RX_SEG_LEN);
    };
    net().at(s.at_ms + 1, [=] {
      reply(0, 0);
      reply(2, 0);
      reply(3, RX_F_ACKREQ);
    });
    net().at(s.at_ms + 2, [=] {
      reply(1, 0);
      reply(4, LA);
    });
  };
  std::vector<std::uint8_t> msg = pattern(100);
  std::uint8_t head[600];
  rx_calldesc cd{};
  cd.peer_addr = loopback_addr();
  cd.peer_port = peer_.net_port();
  cd.sendbuf = msg.data();
  cd.sendlen = 100;
  cd.recvbuf = head;
  cd.recvlen = sizeof head;
  ASSERT_EQ(rx_call(&cd), int(sizeof head)) << err_record();
  std::vector<std::uint8_t> got(head, head + sizeof head);
  std::vector<std::uint8_t> rest(r.size() - sizeof head);
  cd.recvbuf = rest.data();
  cd.recvlen = std::int32_t(rest.size());
  EXPECT_EQ(rx_more(&cd), cd.recvlen);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, r);
  std::vector<SaidAck> acks;
  while (const std::optional<rx_dgram> d = peer_.recv())
    if (d->h.ptype == RX_T_REPLYACK) acks.push_back(read_ack(*d));
  ASSERT_EQ(acks.size(), 3u);
  EXPECT_EQ(acks[0].h.seq, 0);
  EXPECT_EQ(acks[0].held, (std::set<std::uint16_t>{2, 3}));
  EXPECT_EQ(acks[1].h.seq, 3) << "the gap filled";
  EXPECT_EQ(acks[2].h.seq, 4);
}

// ---------------------------------------------------------------------------------------------
// The sender

// Only the missing segments go again, at once, without a time-out or a window cut; a lost last
// segment goes again after two round trips (the tail probe), not after the 5-ms time-out.
TEST_F(RxSack, OnlyTheMissingSegmentsGoAgain) {
  const struct {
    const char* what;
    std::set<std::uint16_t> lost;   // lost the first time
  } cases[] = {
      {"one", {20}},
      {"three, two in a row", {20, 21, 40}},
      {"the last", {63}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    SackReceiver rcv(net(), peer_);
    rcv.wire = [&](std::uint16_t seq, int nth) { return nth == 1 && c.lost.count(seq) ? -1 : 1; };
    const rx_usage u0 = usage();
    const rx_counters s0 = rx_stats;
    ASSERT_EQ(call(64), 16) << err_record();
    EXPECT_TRUE(rcv.whole());
    for (const auto& [seq, n] : copies()) EXPECT_EQ(n, c.lost.count(seq) ? 2 : 1) << seq;
    for (const VirtualNet::Sent& s : net().sent) {   // the caller waits for the reply: 0xFB,
      if (s.h.ptype != RX_T_CALL) continue;          // then 0xFD once the peer said what it holds
      EXPECT_EQ(s.h.spare, s.h.seq < 3 ? RX_MARK_WAITS : RX_MARK_HOLDS_WAITS) << s.h.seq;
    }
    const rx_usage u = usage();
    EXPECT_EQ(u.resent - u0.resent, c.lost.size());
    EXPECT_EQ(u.window_cuts - u0.window_cuts, 0u);
    EXPECT_EQ(u.spurious - u0.spurious, 0u);
    EXPECT_EQ(rx_stats.retrans_requested - s0.retrans_requested, 0u) << "no time-out";
    EXPECT_LT(net().now_ms(), 15);
  }
}

// A segment is lost only once a segment sent after it has arrived and a reordering window has
// passed: one overtaken by less is not sent again. One overtaken by more is, the peer reports it
// received twice, the resend counts as spurious and the window (kept per peer) widens, until
// calls to that peer no longer resend what is only late.
TEST_F(RxSack, ReorderingIsLearntNotTakenForLoss) {
  SackReceiver rcv(net(), peer_);
  int late_by = 1;   // segment 100 of each call, by ms beyond the 16 of all others
  rcv.wire = [&](std::uint16_t seq, int nth) { return seq == 100 && nth == 1 ? 16 + late_by : 16; };
  const int n = 1000;   // the window has grown, and moves on beyond segment 100's slot
  ASSERT_EQ(call(n), 16) << err_record();   // round trips of 16 ms measured
  rx_usage u0 = usage();
  net().sent.clear();
  ASSERT_EQ(call(n), 16) << err_record();
  EXPECT_EQ(copies()[100], 1) << "1 ms late: within the window (an eighth of 16 ms)";
  EXPECT_EQ(usage().declared_lost - u0.declared_lost, 0u);

  late_by = 6;
  std::vector<int> resends;
  for (int i = 0; i < 8; ++i) {
    u0 = usage();
    net().sent.clear();
    ASSERT_EQ(call(n), 16) << err_record();
    const rx_usage u = usage();
    resends.push_back(copies()[100] - 1);
    EXPECT_EQ(u.spurious - u0.spurious, u.resent - u0.resent) << "every resend was spurious";
    if (resends.back() == 0) break;
  }
  ASSERT_GE(resends.size(), 2u);
  EXPECT_EQ(resends.front(), 1) << "6 ms late: declared lost at first";
  EXPECT_EQ(resends.back(), 0) << "the window has widened to cover it: " << resends.size();
  ASSERT_TRUE(client());
  EXPECT_GT(rx_path_of(client())->reo_eighths, 1);
}

// Every segment and every ack arrives twice: nothing goes again, nothing is declared lost, the
// window is never cut.
TEST_F(RxSack, CopiesAreNeverALoss) {
  SackReceiver rcv(net(), peer_);
  rcv.ack_copies = 2;
  net().on_send = [&, inner = net().on_send](const VirtualNet::Sent& s) {
    inner(s);
    inner(s);   // the wire doubles each datagram
  };
  const rx_usage u0 = usage();
  ASSERT_EQ(call(200), 16) << err_record();
  for (const auto& [seq, n] : copies()) EXPECT_EQ(n, 1) << seq;
  const rx_usage u = usage();
  EXPECT_EQ(u.resent - u0.resent, 0u);
  EXPECT_EQ(u.declared_lost - u0.declared_lost, 0u);
  EXPECT_EQ(u.window_cuts - u0.window_cuts, 0u);
  EXPECT_GE(rcv.dups, 200);
}

// Everything from segment 40 on is lost for 60 ms: the first and second time-outs each send one
// probe (the first unacknowledged segment) and leave the window as it was; the third in a row
// collapses it to 4 and sends what was in flight again. Once segments arrive again, the call
// completes.
TEST_F(RxSack, OneTimeOutProbesOnlyThreeInARowCollapse) {
  SackReceiver rcv(net(), peer_);
  rcv.ack_all = true;   // everything before segment 40 is acknowledged as it arrives
  std::int64_t silent_until = 0;
  rcv.wire = [&](std::uint16_t seq, int) {
    if (seq < 40) return 1;
    if (silent_until == 0) silent_until = net().now_ms() + 60;
    return net().now_ms() < silent_until ? -1 : 1;
  };
  struct After {
    std::uint32_t cwnd, cuts;
    int sent;   // segments sent in the round after the time-out
  };
  std::vector<After> after;   // the k-th entry: the round after time-out k + 1
  std::uint32_t timeouts = rx_stats.retrans_requested;
  std::uint32_t cwnd_before = 0;
  net().on_send = [&, inner = net().on_send](const VirtualNet::Sent& s) {
    if (s.h.ptype == RX_T_CALL && s.len > RX_HDR_LEN && client()) {
      if (rx_stats.retrans_requested != timeouts) {
        timeouts = rx_stats.retrans_requested;
        after.push_back({client()->cwnd, usage().window_cuts, 0});
      } else if (after.empty()) {
        cwnd_before = client()->cwnd;
      }
      if (!after.empty()) ++after.back().sent;
    }
    inner(s);
  };
  const std::uint32_t cuts = usage().window_cuts;
  ASSERT_EQ(call(120), 16) << err_record();
  EXPECT_TRUE(rcv.whole());
  ASSERT_GE(after.size(), 3u);
  EXPECT_GT(cwnd_before, RX_CWND_START);
  for (int i : {0, 1}) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(after[i].cwnd, cwnd_before) << "a probe keeps the window";
    EXPECT_EQ(after[i].cuts, cuts);
    EXPECT_EQ(after[i].sent, 1) << "one probe";
  }
  EXPECT_EQ(after[2].cwnd, RX_CWND_START) << "the third time-out in a row collapses it";
  EXPECT_EQ(after[2].cuts, cuts + 1);
  EXPECT_GT(after[2].sent, 1) << "what was in flight goes again";
}

// A call whose first burst loses its timed segment and whose reply stands for the ack of its last
// segment: the round trip measured stays that of the path. (The round trip timed on the first burst's send
// was taken when the reply came, across the time-outs: 60 ms on a path of 0.5 ms, and every
// later time-out toward the peer grew with it.)
TEST_F(RxSack, TimeOutsLeaveNoSampleInTheRoundTrip) {
  SackReceiver rcv(net(), peer_);
  rcv.reply_acks = true;
  ASSERT_EQ(call(3), 16) << err_record();   // the path's round trip: 1 ms
  ASSERT_TRUE(client());
  ASSERT_NE(rx_rtt_peek(client()), nullptr);
  // Segment 0 arrives and is acked (the ack says what is held); 1 and 2, the segment the first
  // burst timed among them, are lost twice.
  rcv.ack_all = true;
  rcv.wire = [](std::uint16_t seq, int nth) { return seq > 0 && nth <= 2 ? -1 : 1; };
  const std::int64_t t0 = net().now_ms();
  ASSERT_EQ(call(3), 16) << err_record();
  EXPECT_GE(net().now_ms() - t0, 10) << "time-outs were waited out";
  const rx_rtt* r = rx_rtt_peek(client());
  ASSERT_NE(r, nullptr);
  EXPECT_LE(r->srtt_us, 2000) << "no sample across the time-outs";
  EXPECT_LE(rx_first_rto(client()), 6);
}

// Random loss below the threshold (here 5%, of each segment's first copy) is recovered and
// never cuts the window; loss far above it (40%) does.
TEST_F(RxSack, TheWindowBacksOffOnlyAboveTheLossThreshold) {
  for (const int every : {20, 0}) {
    SCOPED_TRACE(every);
    TearDown();
    SetUp();
    SackReceiver rcv(net(), peer_);
    std::uint32_t x = 12345;   // a fixed sequence of draws
    rcv.wire = [&](std::uint16_t, int nth) {
      x = x * 1103515245u + 12345u;
      const std::uint32_t r = (x >> 16) % 100;
      if (every) return nth == 1 && r < 5 ? -1 : 1;
      return r < 40 ? -1 : 1;
    };
    const rx_usage u0 = usage();
    ASSERT_EQ(call(1024), 16) << err_record();
    EXPECT_TRUE(rcv.whole());
    const rx_usage u = usage();
    if (every) {
      EXPECT_GT(u.resent - u0.resent, 20u);
      EXPECT_EQ(u.window_cuts - u0.window_cuts, 0u) << "5% is recovered, not obeyed";
    } else {
      EXPECT_GT(u.window_cuts - u0.window_cuts, 0u) << "40% backs off";
    }
  }
}

// A path of 10 ms one way behind a bottleneck of 5 segments per ms with a queue of 100 in front of
// it (one round trip's worth: a short one, which a window of twice the path's product overflows):
// past startup (whose last doubling overshoots such a queue, as any slow start does) the window
// backs off from the losses, once per loss event, and regrows slowly: fewer than 1% of the
// segments are dropped at the queue (2.5% with startup), and the bottleneck is kept busy.
TEST_F(RxSack, TheWindowKeepsAShortQueueFromOverflowing) {
  SackReceiver rcv(net(), peer_);
  constexpr std::int64_t per_segment_us = 200, queue_max = 100;
  constexpr std::uint16_t startup = 4000;   // segments sent before the steady state is judged
  std::int64_t free_at_us = 0;   // when the bottleneck is free again
  int dropped = 0, dropped_later = 0;
  rcv.wire = [&](std::uint16_t seq, int) {
    const std::int64_t now_us = net().now_ms() * 1000;
    const std::int64_t queued = std::max<std::int64_t>(0, free_at_us - now_us) / per_segment_us;
    if (queued >= queue_max) {
      ++dropped;
      if (seq >= startup) ++dropped_later;
      return -1;
    }
    free_at_us = std::max(free_at_us, now_us) + per_segment_us;
    return int((free_at_us - now_us + 999) / 1000) + 10;
  };
  rcv.ack_delay = 10;
  const int n = 20000;
  ASSERT_EQ(call(n), 16) << err_record();
  EXPECT_TRUE(rcv.whole());
  EXPECT_LT(dropped_later, (n - startup) / 100) << "lost at the queue past startup";
  EXPECT_LT(dropped, n / 40) << "lost at the queue in all";
  EXPECT_LT(net().now_ms(), n * per_segment_us / 1000 * 5 / 4) << "the bottleneck kept busy";
}

// A peer that says nothing of what it holds (an older fast build) gets the sliding sender that
// goes back to the first unacknowledged segment: no scoreboard is kept for it.
TEST_F(RxSack, APeerThatSaysNothingGetsTheSenderBefore) {
  SackReceiver rcv(net(), peer_);
  rcv.plain = true;
  bool seen = false, board = true;
  net().on_send = [&, inner = net().on_send](const VirtualNet::Sent& s) {
    if (s.h.ptype == RX_T_CALL && s.h.seq == 30 && client()) {
      seen = true;
      board = client()->board != nullptr;
    }
    inner(s);
  };
  // Toward a receiver that keeps segments, a go-back resends what it holds: every segment
  // arrives, some twice.
  rcv.wire = [](std::uint16_t seq, int nth) { return seq == 20 && nth == 1 ? -1 : 1; };
  ASSERT_EQ(call(64), 16) << err_record();
  EXPECT_TRUE(rcv.whole());
  EXPECT_TRUE(seen);
  EXPECT_FALSE(board);
  EXPECT_GT(copies()[21], 1) << "gone back over";
}

}  // namespace
