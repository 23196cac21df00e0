// rx_exchange_test: whole exchanges between a scripted peer on 127.0.0.1 and the endpoint, in
// virtual time, where the outcome depends on what happened before: a client that starts again on
// the same port, error answers that meet an exchange of the other direction, and call numbers at
// the end of their range.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <optional>
#include <vector>

#include "rx/rx_key.h"
#include "tests/test_peer.h"

namespace {

constexpr std::uint8_t LA = RX_F_LAST | RX_F_ACKREQ;

class RxExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = rx_sys;
    rx_mark_proven(loopback_addr());   // the peer has shown that it receives at its address
    std::uint16_t port = 0;
    ASSERT_GE(rx_init(&port), 0) << err_record();
    net_.emplace();
  }
  void TearDown() override {
    net_.reset();
    rx_sys = saved_;
    rx.wait_budget = 0;
    rx_glob.next_calln = 1;
    rx_closeup();
    rx_proven_forget();
  }
  VirtualNet& net() { return *net_; }

  // A call of `segments` segments from the peer: full segments, then a last one of `last` bytes.
  // Every segment carries `flags`, the last one `last_flags` too; `sent` of them go out.
  void send_call(std::uint32_t calln, int segments, int last, std::uint8_t seed,
                 std::uint8_t last_flags = LA, std::uint8_t flags = 0, int sent = -1) {
    const std::vector<std::uint8_t> m = message(segments, last, seed);
    for (int k = 0; k < (sent < 0 ? segments : sent); ++k) {
      const bool is_last = k == segments - 1;
      peer_.send(mk_hdr(calln, std::uint16_t(k), RX_T_CALL, flags | (is_last ? last_flags : 0)),
                 is_last ? last : RX_SEG_LEN, m.data() + k * RX_SEG_LEN);
    }
  }
  static std::vector<std::uint8_t> message(int segments, int last, std::uint8_t seed) {
    return pattern(std::size_t((segments - 1) * RX_SEG_LEN + last), seed);
  }

  // The whole call rx_get_call finds within 100 ms, with its number; empty when none.
  std::pair<std::vector<std::uint8_t>, std::uint32_t> take(rx_calldesc* cd) {
    std::vector<std::uint8_t> b(8192);
    cd->recvbuf = b.data();
    cd->recvlen = std::int32_t(b.size());
    cd->timeout = 100;
    const int n = rx_get_call(cd);
    b.resize(std::size_t(n > 0 ? n : 0));
    return {b, cd->calln};
  }
  // Answers the call taken into cd with len bytes; the peer acknowledges what asks for it, unless
  // it is gone.
  int reply(rx_calldesc* cd, int len, bool acked = true) {
    net().on_send = [this, acked](const VirtualNet::Sent& s) {
      if (acked && s.h.ptype == RX_T_REPLY && (s.h.pflags & RX_F_ACKREQ))
        peer_.send(mk_hdr(s.h.calln, s.h.seq, RX_T_REPLYACK, RX_F_ANSWER));
    };
    const std::vector<std::uint8_t> r = pattern(std::size_t(len), 4);
    cd->sendbuf = const_cast<std::uint8_t*>(r.data());
    cd->sendlen = len;
    cd->timeout = 2000;
    const int n = settled_reply(cd);
    net().on_send = nullptr;
    return n;
  }
  // rx_put_reply, and for a reply handed over to the engine its outcome: the engine drives it to
  // its end, and -1 when it failed there.
  static int settled_reply(rx_calldesc* cd) {
    rx_usage before, after;
    rx_getusage(&before);
    const int n = rx_put_reply(cd);
    rx_replies_drain();
    rx_getusage(&after);
    return n < 0 || after.replies_failed != before.replies_failed ? -1 : 0;
  }
  // The call acknowledgements the endpoint sent to the peer since `from` (an index of sent).
  std::vector<std::uint16_t> call_acks(std::size_t from) {
    std::vector<std::uint16_t> v;
    for (std::size_t i = from; i < net().sent.size(); ++i)
      if (net().sent[i].h.ptype == RX_T_CALLACK && !(net().sent[i].h.pflags & RX_F_ERROR))
        v.push_back(net().sent[i].h.seq);
    return v;
  }
  rx_assoc* server() const {
    for (rx_assoc* a = rx.assocs.head; a; a = a->next)
      if (a->kind == RX_SERVER && a->peer_port == peer_.net_port()) return a;
    return nullptr;
  }

  TestPeer peer_;
  rx_sys_ops saved_{};
  std::optional<VirtualNet> net_;
};

// ---------------------------------------------------------------------------------------------
// A client that starts again from call number 1 on the port of an earlier run

// The earlier run made one call 1 and is gone. Call 1 from the same port is a new client's first
// call wherever it cannot be the old call sent again: the old call was a one-way message (never
// sent again, whole or cut short), the new call differs from the old one in kind, shape or data,
// or it comes later than the classic retransmission span after the old call's exchange ended.
// (The one case told wrong: a restart within that span whose first call is byte for byte the
// old one is taken for a copy, answered and not run.) And whatever the exchange has sent since,
// a repeated acknowledgement of a call names the call's own last segment: the reply's segment
// numbers mean nothing to the caller.
TEST_F(RxExchange, ClientStartingAgainOnTheSamePortIsServed) {
  constexpr std::uint8_t ONEWAY_LAST = RX_F_LAST | RX_F_KEEP;   // as rx_unrel sends
  enum Answer { NONE, EMPTY, REPLY, REPLY_LOST };                // what the earlier call got
  const struct {
    const char* name;
    int first_segments, first_sent;         // the earlier run's call 1: its segments, those sent
    std::uint8_t first_last, first_flags;   // flags of its last segment, of every segment
    Answer answer;
    int reply_len;
    int again_segments;                     // the new run's first call, an ordinary one
    std::uint8_t again_seed;                // 1: the same bytes as the earlier call
  } cases[] = {
      {"one-segment call, one-segment reply", 1, 1, LA, 0, REPLY, 100, 1, 7},
      {"one-segment call, long reply", 1, 1, LA, 0, REPLY, 1500, 1, 7},
      {"two-segment call, long reply; the new call is longer", 2, 2, LA, 0, REPLY, 2000, 3, 7},
      {"the same call again, later than the span after its reply", 1, 1, LA, 0, REPLY, 100, 1, 1},
      {"after a one-way message", 1, 1, ONEWAY_LAST, RX_F_NOREPLY, NONE, 0, 1, 1},
      {"after a long one-way message", 3, 3, ONEWAY_LAST, RX_F_NOREPLY, NONE, 0, 2, 1},
      {"after a one-way message cut short", 3, 2, ONEWAY_LAST, RX_F_NOREPLY, NONE, 0, 1, 1},
      {"after a call without result, same bytes", 1, 1, LA | RX_F_KEEP, 0, EMPTY, 0, 1, 1},
      {"after a call ended without reply, other bytes", 1, 1, LA, 0, EMPTY, 0, 1, 7},
      {"after a call ended without reply, other shape", 2, 2, LA, 0, EMPTY, 0, 1, 1},
      {"after a reply that ran out of time", 1, 1, LA, 0, REPLY_LOST, 100, 1, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    send_call(1, c.first_segments, 30, 1, c.first_last, c.first_flags, c.first_sent);
    rx_calldesc cd{};
    const bool whole = c.first_sent == c.first_segments;
    ASSERT_EQ(take(&cd).first.empty(), !whole);
    const int answered = c.answer == EMPTY ? rx_put_reply(&cd)   // sendlen 0
                         : c.answer == NONE ? 0
                                            : reply(&cd, c.reply_len, c.answer == REPLY);
    ASSERT_EQ(answered, c.answer == REPLY_LOST ? -1 : 0) << err_record();
    ASSERT_EQ(server()->state, !whole ? RX_S_RECEIVING : RX_S_SENT);
    if (c.again_seed == 1 && c.answer == REPLY) net().advance(6001);   // beyond the span

    const std::size_t mark = net().sent.size();
    send_call(1, c.again_segments, 30, c.again_seed);   // the new run
    rx_calldesc fresh{};
    const auto [data, calln] = take(&fresh);
    EXPECT_EQ(data, message(c.again_segments, 30, c.again_seed))
        << "the restarted client was not served";
    EXPECT_EQ(calln, 1u);
    EXPECT_EQ(call_acks(mark), std::vector<std::uint16_t>{std::uint16_t(c.again_segments - 1)})
        << "acknowledged as the old call";
  }
}

// A call segment sent again after the call was answered (its ack was lost) is answered with the
// call's own segment number and delivers nothing. So is call 1's segment 0 sent again after a call
// that got no reply: the same bytes, with the flags a sender adds when it sends again.
TEST_F(RxExchange, RepeatedAcknowledgementNamesTheCallsOwnSegment) {
  const struct {
    const char* name;
    std::uint32_t calln;
    int segments, reply_len;
    std::uint8_t last_flags;   // of the call's last segment
    int resent;                // the segment sent again, -1: the last
    std::uint8_t resent_flags;
  } cases[] = {
      {"reply of one segment", 5, 2, 100, LA, -1, LA},
      {"reply of three segments", 5, 2, 1500, LA, -1, LA},
      {"reply of five segments to a three-segment call", 5, 3, 2500, LA, -1, LA},
      {"no reply", 5, 2, 0, LA, -1, LA},
      {"call 1 of one segment, no reply", 1, 1, 0, LA, -1, LA},
      {"call 1 without result", 1, 1, 0, LA | RX_F_KEEP, -1, LA | RX_F_KEEP},
      // A call 1 of several segments is told from a restart only once whole: its segment 0 is
      // acknowledged as received, and the rest sent again is acknowledged as the call's.
      {"call 1 of two segments, no reply: its segment 0, then the rest", 1, 2, 0, LA, 0,
       RX_F_ACKREQ},
      {"... with the keep flag of the last sent", 1, 2, 0, LA | RX_F_KEEP, 0,
       RX_F_ACKREQ | RX_F_KEEP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    send_call(c.calln, c.segments, 30, 2, c.last_flags);
    rx_calldesc cd{};
    ASSERT_EQ(take(&cd).first, message(c.segments, 30, 2));
    cd.sendlen = 0;
    ASSERT_EQ(c.reply_len > 0 ? reply(&cd, c.reply_len) : rx_put_reply(&cd), 0) << err_record();
    const std::size_t mark = net().sent.size();
    const std::uint16_t last = std::uint16_t(c.segments - 1);
    const std::uint16_t k = c.resent < 0 ? last : std::uint16_t(c.resent);
    const std::vector<std::uint8_t> m = message(c.segments, 30, 2);
    peer_.send(mk_hdr(c.calln, k, RX_T_CALL, c.resent_flags), k == last ? 30 : RX_SEG_LEN,
               m.data() + k * RX_SEG_LEN);   // its ack was lost: the caller sends it again
    rx_wait_start();
    rx.wait_budget = 20;
    while (rx.wait_budget) rx_net_wait();
    std::vector<std::uint16_t> acks{last};
    if (k != last) {   // a call 1 told once whole: the rest follows the ack of segment 0
      acks = {k, last};
      for (int j = k + 1; j < c.segments; ++j)
        peer_.send(mk_hdr(1, std::uint16_t(j), RX_T_CALL, j == last ? c.last_flags : 0),
                   j == last ? 30 : RX_SEG_LEN, m.data() + j * RX_SEG_LEN);
      rx_wait_start();
      rx.wait_budget = 20;
      while (rx.wait_budget) rx_net_wait();
    }
    EXPECT_EQ(call_acks(mark), acks);
    rx_calldesc again{};
    EXPECT_TRUE(take(&again).first.empty()) << "the call was delivered twice";
  }
}

// What tells a copy of call 1 from a client that began again. From a marked client with its
// incarnation (call header bytes 24-27, the capability in 22-23): the same incarnation is a copy,
// for as long as the call is remembered; another is a restart. From any other: the same content,
// all of it, within the classic retransmission span of the old call's end is a copy, anything
// else a restart. A copy is never run: it gets the old reply if that is kept, the ack of the old
// call if its reply was acknowledged, or an error packet if nothing of it is held. A stale
// segment 0 alone changes nothing of what is remembered.
TEST_F(RxExchange, CallOneIsToldFromACopyByItsIncarnationOrItsWholeContent) {
  enum Answer { ACKED, KEPT };                              // the old call's reply
  enum Expect { RUN, COPY_REPLY, COPY_ACK, COPY_ERROR };   // what the new call 1 gets
  const struct {
    const char* name;
    int segments;
    Answer answer;
    bool collected;          // the old call's association goes before the new call comes
    std::int64_t gap_ms;     // from the old call's end
    std::uint8_t spare;      // of the new call's segments (the old one's too)
    std::uint32_t old_inc, new_inc;   // 0: no incarnation in the header
    int changed;             // a byte of the new call that differs from the old one's (-1: none)
    bool stale_first;        // a lone copy of segment 0 comes first
    Expect expect;
  } cases[] = {
      {"alike in the first segment, not in the third: a restart", 3, ACKED, false, 100, 0, 0, 0,
       1040, false, RUN},
      {"alike to the byte within the span, its reply kept: a copy, the reply again", 3, KEPT,
       false, 100, 0, 0, 0, -1, false, COPY_REPLY},
      {"alike to the byte, 300 ms after its reply was acknowledged: a copy", 1, ACKED, false, 300,
       0, 0, 0, -1, false, COPY_ACK},
      {"... of three segments", 3, ACKED, false, 300, 0, 0, 0, -1, false, COPY_ACK},
      {"alike to the byte beyond the span: a restart", 1, ACKED, false, 6100, 0, 0, 0, -1, false,
       RUN},
      {"a lone segment 0 first, then the whole copy: a copy", 3, ACKED, false, 100, 0, 0, 0, -1,
       true, COPY_ACK},
      {"alike to the byte, its association gone: a copy, an error packet", 1, ACKED, true, 100, 0,
       0, 0, -1, false, COPY_ERROR},
      {"marked, the same incarnation beyond the span: a copy", 1, ACKED, false, 30000, RX_MARK,
       77, 77, -1, false, COPY_ACK},
      {"... its reply kept: the reply again", 3, KEPT, false, 30000, RX_MARK, 77, 77, -1, false,
       COPY_REPLY},
      {"marked, another incarnation within the span: a restart", 3, ACKED, false, 100, RX_MARK,
       77, 78, -1, false, RUN},
      {"marked without the capability, alike within the span: a copy", 1, ACKED, false, 100,
       RX_MARK, 0, 0, -1, false, COPY_ACK},
      {"marked without the capability, alike beyond the span: a restart", 1, ACKED, false, 6100,
       RX_MARK, 0, 0, -1, false, RUN},
      // Raw data with the capability's bytes where a call header has them, but not a header's
      // shape: no incarnation is read from it, and a different call beyond the span restarts.
      {"marked raw data with the capability's bytes, other content beyond the span: a restart", 1,
       ACKED, false, 30000, RX_MARK, 77 | 0x80000000u, 77 | 0x80000000u, 29, false, RUN},
  };
  // A call of `segments` segments (the last of 30 bytes) whose first 28 bytes are a call header
  // as a fast client writes it when inc is not 0.
  const auto call_data = [](int segments, std::uint32_t inc) {
    std::vector<std::uint8_t> m = message(segments, 30, 1);
    if (inc == 0) return m;
    const bool raw = inc & 0x80000000u;   // the bytes, but not a header's shape
    m[0] = raw ? 0x77 : 2;
    m[1] = 1;
    zt_put_le32(m.data() + 4, std::uint32_t(m.size()));
    m[22] = 0xC3;
    m[23] = 0xE7;
    zt_put_be32(m.data() + 24, inc);
    return m;
  };
  const auto send = [this](const std::vector<std::uint8_t>& m, std::uint8_t spare, int upto) {
    const int n = int((m.size() + RX_SEG_LEN - 1) / RX_SEG_LEN);
    for (int k = 0; k < std::min(n, upto); ++k) {
      const bool last = k == n - 1;
      rx_hdr h = mk_hdr(1, std::uint16_t(k), RX_T_CALL, last ? LA : 0);
      h.spare = spare;
      peer_.send(h, last ? int(m.size()) - k * RX_SEG_LEN : RX_SEG_LEN, m.data() + k * RX_SEG_LEN);
    }
    rx_wait_start();
    rx.wait_budget = 20;
    while (rx.wait_budget) rx_net_wait();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const std::vector<std::uint8_t> old_call = call_data(c.segments, c.old_inc);
    send(old_call, c.spare, c.segments);
    rx_calldesc cd{};
    ASSERT_EQ(take(&cd).first, old_call);
    // A reply nobody acknowledges fails and is kept; toward a marked client it is held for the
    // ack the client's next call may carry, and kept at the hold's end without a failure.
    ASSERT_EQ(reply(&cd, 100, c.answer == ACKED), c.answer == ACKED || c.spare != 0 ? 0 : -1);
    ASSERT_EQ(server()->state, RX_S_SENT);
    if (c.collected) rx_garbage_collect();
    net().advance(c.gap_ms);

    std::vector<std::uint8_t> new_call = call_data(c.segments, c.new_inc);
    ASSERT_LT(c.changed, int(new_call.size()));
    if (c.changed >= 0) new_call[std::size_t(c.changed)] ^= 0x55;
    const std::size_t mark = net().sent.size();
    if (c.stale_first) {
      send(new_call, c.spare, 1);
      rx_calldesc none{};
      EXPECT_TRUE(take(&none).first.empty()) << "a lone segment 0 ran";
      const rx_recall_rec* r = rx_recall_find(loopback_addr(), peer_.net_port());
      ASSERT_NE(r, nullptr);
      EXPECT_TRUE(r->flags & RX_RC_ONE) << "the record of call 1 went";
    }
    send(new_call, c.spare, c.segments);
    rx_calldesc fresh{};
    const auto [data, calln] = take(&fresh);
    int replies = 0, errors = 0;
    for (std::size_t i = mark; i < net().sent.size(); ++i) {
      const VirtualNet::Sent& s = net().sent[i];
      if (s.h.ptype == RX_T_REPLY && s.h.calln == 1) ++replies;
      if (s.h.ptype == RX_T_CALLACK && (s.h.pflags & RX_F_ERROR)) ++errors;
    }
    if (c.expect == RUN) {
      EXPECT_EQ(data, new_call) << "the restarted client was not served";
      EXPECT_EQ(calln, 1u);
      EXPECT_EQ(replies, 0) << "the old reply went to the new client";
      continue;
    }
    EXPECT_TRUE(data.empty()) << "a copy ran";
    rx_replies_drain();   // in virtual time: the reply sent again ends unacknowledged
    EXPECT_EQ(replies > 0, c.expect == COPY_REPLY) << "the kept reply";
    EXPECT_EQ(errors, c.expect == COPY_ERROR ? 1 : 0) << "the error packet";
    if (c.expect == COPY_ACK) {
      const std::vector<std::uint16_t> acks = call_acks(mark);
      ASSERT_FALSE(acks.empty());
      EXPECT_EQ(acks.back(), std::uint16_t(c.segments - 1)) << "the ack names the call's last";
    }
  }
}

// A copy of call 1 of several segments is received whole before it is told from a restart; the
// reply of the call before waits meanwhile, and may be shed to make room for another client's.
// The copy then gets an error packet, as any resend of a call whose reply is gone: never a new
// run, and never silence while its caller waits.
TEST_F(RxExchange, CopyOfCallOneWhoseKeptReplyWasShedGetsAnErrorPacket) {
  if (!rx_prof.handover) GTEST_SKIP() << "replies are handed over in fast only";
  const std::int64_t bound = rx_getreplybytes();
  send_call(1, 3, 30, 1);
  rx_calldesc cd{};
  ASSERT_EQ(take(&cd).first, message(3, 30, 1));
  ASSERT_EQ(reply(&cd, 100, false), -1);   // never acknowledged: kept for a resend of the call
  ASSERT_EQ(server()->state, RX_S_SENT);
  net().advance(100);
  send_call(1, 3, 30, 1, LA, 0, 1);   // the copy's segment 0
  rx_calldesc none{};
  EXPECT_TRUE(take(&none).first.empty());

  // Another client's reply takes the room of the kept one.
  ASSERT_EQ(rx_setreplybytes(150), 0);
  TestPeer other;
  other.send(mk_hdr(5, 0, RX_T_CALL, LA), 30);
  rx_calldesc ocd{};
  ASSERT_EQ(take(&ocd).second, 5u);
  std::vector<std::uint8_t> r = pattern(100, 9);
  ocd.sendbuf = r.data();
  ocd.sendlen = 100;
  ocd.timeout = 2000;
  rx_usage before, after;
  rx_getusage(&before);
  ASSERT_EQ(rx_put_reply(&ocd), 0);
  rx_getusage(&after);
  rx_setreplybytes(bound);
  ASSERT_EQ(after.replies_shed, before.replies_shed + 1) << "the kept reply made room";

  const std::size_t mark = net().sent.size();
  const std::vector<std::uint8_t> m = message(3, 30, 1);
  for (int k = 1; k < 3; ++k)
    peer_.send(mk_hdr(1, std::uint16_t(k), RX_T_CALL, k == 2 ? LA : 0), k == 2 ? 30 : RX_SEG_LEN,
               m.data() + k * RX_SEG_LEN);
  EXPECT_TRUE(take(&none).first.empty()) << "a copy ran";
  int errors = 0;
  for (std::size_t i = mark; i < net().sent.size(); ++i) {
    const VirtualNet::Sent& s = net().sent[i];
    if (s.port == peer_.net_port() && s.h.ptype == RX_T_CALLACK && (s.h.pflags & RX_F_ERROR)) ++errors;
  }
  EXPECT_EQ(errors, 1) << "the copy of the call whose reply is gone got no error packet";
  rx_replies_drop();
}

// A marked client carries its process's incarnation in every call. A process that begins again
// on the port of one that made calls here numbers its calls afresh, and its first call here may
// bear any number (the numbers are the process's, shared by every server it calls): a call with a
// new incarnation is the new process's, to run whatever its number, and never the old exchange
// resent; a call with the incarnation before it is a late copy of the old process's and never
// runs again.
TEST_F(RxExchange, MarkedCallsAreToldByTheirIncarnationWhateverTheirNumber) {
  // The old call: its procedure still runs, its reply is sent, acknowledged, or released.
  enum Old { SERVED, UNDER_WAY, ACKED, GONE };
  const struct {
    const char* name;
    Old old;
    std::uint32_t old_calln, new_calln;
    bool late_old_copy;   // then a late copy of the old call, of the old incarnation
  } cases[] = {
      {"the same number while the old call's procedure runs", SERVED, 7, 7, false},
      {"call 1 while the old call 1's procedure runs", SERVED, 1, 1, true},
      {"the same number while the old reply is under way", UNDER_WAY, 7, 7, false},
      {"a lower number after the old reply was acknowledged", ACKED, 7, 5, false},
      {"a lower number, the old exchange collected", GONE, 7, 5, true},
      {"call 1, the old call 1's exchange collected", GONE, 1, 1, true},
      {"call 1 after the old call 1 was acknowledged", ACKED, 1, 1, true},
  };
  // Call data whose first 28 bytes are a call header as a fast client writes it.
  const auto call_data = [](std::uint32_t inc, std::uint8_t seed) {
    std::vector<std::uint8_t> m = pattern(60, seed);
    m[0] = 2;
    m[1] = 1;
    zt_put_le32(m.data() + 4, std::uint32_t(m.size()));
    m[22] = RX_INC_CAPABILITY[0];
    m[23] = RX_INC_CAPABILITY[1];
    zt_put_be32(m.data() + 24, inc);
    return m;
  };
  const auto send = [this](std::uint32_t calln, const std::vector<std::uint8_t>& m) {
    rx_hdr h = mk_hdr(calln, 0, RX_T_CALL, LA);
    h.spare = RX_MARK;
    peer_.send(h, int(m.size()), m.data());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const std::vector<std::uint8_t> old_call = call_data(77, 1), new_call = call_data(78, 2);
    send(c.old_calln, old_call);
    rx_calldesc cd{};
    ASSERT_EQ(take(&cd).first, old_call);
    if (c.old == UNDER_WAY) {
      std::vector<std::uint8_t> r = pattern(100, 4);
      cd.sendbuf = r.data();
      cd.sendlen = 100;
      cd.timeout = 2000;
      ASSERT_EQ(rx_put_reply(&cd), 0);   // handed over (fast) or sent to completion
    } else if (c.old != SERVED) {
      ASSERT_EQ(reply(&cd, 100, true), 0);
      if (c.old == GONE) rx_garbage_collect();
    }
    net().advance(200);

    const std::size_t mark = net().sent.size();
    send(c.new_calln, new_call);
    if (c.old == SERVED) {
      // Dropped while the old call runs; the old call's reply, put afterwards, is not sent to the
      // new process, which sends its call again.
      rx_calldesc none{};
      EXPECT_TRUE(take(&none).first.empty());
      if (c.old_calln == c.new_calln) send(c.old_calln, old_call);   // the old call, delayed
      std::vector<std::uint8_t> r = pattern(100, 4);
      cd.sendbuf = r.data();
      cd.sendlen = 100;
      cd.timeout = 2000;
      EXPECT_EQ(rx_put_reply(&cd), 0) << err_record();
      net().advance(400);
      send(c.new_calln, new_call);
    }
    rx_calldesc fresh{};
    const auto [data, calln] = take(&fresh);
    EXPECT_EQ(data, new_call) << "the new process's call did not run";
    EXPECT_EQ(calln, c.new_calln);
    int old_replies = 0, errors = 0;
    for (std::size_t i = mark; i < net().sent.size(); ++i) {
      const VirtualNet::Sent& s = net().sent[i];
      if (s.h.ptype == RX_T_REPLY) ++old_replies;
      if (s.h.ptype == RX_T_CALLACK && (s.h.pflags & RX_F_ERROR)) ++errors;
    }
    EXPECT_EQ(old_replies, 0) << "the old call's reply went to the new process";
    EXPECT_EQ(errors, 0);
    for (std::size_t i = mark; i < net().sent.size(); ++i)   // nor an ack the new call did not earn
      if (net().sent[i].h.ptype == RX_T_CALLACK && net().sent[i].at_ms < net().now_ms() - 300)
        ADD_FAILURE() << "acknowledged while the old call ran";
    fresh.sendlen = 0;
    ASSERT_EQ(rx_put_reply(&fresh), 0);
    if (!c.late_old_copy) continue;
    net().advance(200);
    send(c.old_calln, old_call);   // delayed on the way, or resent by the old process at its end
    rx_calldesc late{};
    EXPECT_TRUE(take(&late).first.empty()) << "the old process's call ran again";
  }
}

// ---------------------------------------------------------------------------------------------
// Error answers

// The peer calls us and we call the peer, and the numbers meet: both exchanges bear call number
// 5. An error answer to our reply ends our reply only; one that names another call ends nothing.
// Sent to completion, the reply's failure is rx_put_reply's; handed over, the engine's.
TEST_F(RxExchange, ErrorAnswerEndsOnlyTheExchangeItAnswers) {
  const struct {
    const char* name;
    rx_hdr error;          // sent by the peer when our reply's first segment goes out
    int reply_result;
    ErrRecord err;
  } cases[] = {
      {"no association for our reply data", mk_hdr(5, 0, RX_T_REPLY, RX_F_ERROR), -1,
       {14, 6, "", "rx_putreply", 155}},
      {"an error acknowledgement of our reply", mk_hdr(5, 0, RX_T_REPLYACK, RX_F_ERROR), -1,
       {14, 6, "", "rx_putreply", 155}},
      {"an error acknowledgement naming another call", mk_hdr(9, 0, RX_T_REPLYACK, RX_F_ERROR), 0,
       {}},
  };
  for (const bool handed_over : {false, true}) {
    SCOPED_TRACE(handed_over ? "handed over" : "sent to completion");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      TearDown();
      SetUp();
      ASSERT_EQ(rx_setreplybytes(handed_over ? std::int64_t(16) << 20 : 0), 0);
      // Our call 5 to the peer: acknowledged, its reply still to come.
      rx_glob.next_calln = 5;
      net().on_send = [this](const VirtualNet::Sent& s) {
        if (s.h.ptype == RX_T_CALL) peer_.send(mk_hdr(s.h.calln, s.h.seq, RX_T_CALLACK, RX_F_ANSWER));
      };
      std::vector<std::uint8_t> out = pattern(20);
      rx_calldesc mine{};
      mine.peer_addr = loopback_addr();
      mine.peer_port = peer_.net_port();
      mine.sendbuf = out.data();
      mine.sendlen = 20;
      mine.timeout = 5000;
      ASSERT_EQ(rx_call(&mine), 0) << err_record();
      ASSERT_EQ(mine.calln, 5u);

      // The peer's call 5 to us, and our reply to it.
      send_call(5, 1, 20, 3);
      rx_calldesc theirs{};
      ASSERT_EQ(take(&theirs).second, 5u);
      bool told = false;
      net().on_send = [&](const VirtualNet::Sent& s) {
        if (s.h.ptype != RX_T_REPLY) return;
        if (!told) peer_.send(c.error);
        told = true;
        if (c.reply_result == 0) peer_.send(mk_hdr(5, s.h.seq, RX_T_REPLYACK, RX_F_ANSWER));
      };
      std::vector<std::uint8_t> r = pattern(40);
      theirs.sendbuf = r.data();
      theirs.sendlen = 40;
      theirs.timeout = 1000;
      clear_err();
      if (handed_over) {
        EXPECT_EQ(settled_reply(&theirs), c.reply_result);
      } else {
        EXPECT_EQ(rx_put_reply(&theirs), c.reply_result);
        if (c.reply_result < 0) {
          EXPECT_EQ(err_record(), c.err);
        }
      }
      net().on_send = nullptr;

      // Our own call is untouched: its reply still completes it.
      const rx_assoc* a = rx_find_called(loopback_addr(), peer_.net_port(), 5);
      ASSERT_NE(a, nullptr) << "our call was ended by an answer to our reply";
      EXPECT_EQ(a->state, RX_S_SENT);
      peer_.send(mk_hdr(5, 0, RX_T_REPLY, LA), 8);
      std::uint32_t calln = 5;
      EXPECT_EQ(rx_wait(&calln, 0), 1) << err_record();
    }
  }
  ASSERT_EQ(rx_setreplybytes(std::int64_t(16) << 20), 0);
}

// ---------------------------------------------------------------------------------------------
// Call numbers

// Every number handed out is positive as a signed 32-bit value: after 2^31 - 1 comes 1 (0 means
// "any call" to rx_wait and starts nothing at a server). Calls taken as a server advance the same
// counter.
TEST_F(RxExchange, CallNumbersStayPositive) {
  std::vector<std::uint8_t> m = pattern(10);
  rx_calldesc cd{};
  cd.peer_addr = loopback_addr();
  cd.peer_port = peer_.net_port();
  cd.sendbuf = m.data();
  cd.sendlen = 10;
  rx_glob.next_calln = INT32_MAX - 1;
  std::vector<std::uint32_t> numbers;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(rx_unrel(&cd), 0) << err_record();
    numbers.push_back(cd.calln);
  }
  EXPECT_EQ(numbers, (std::vector<std::uint32_t>{INT32_MAX - 1, INT32_MAX, 1}));
  std::vector<std::uint32_t> on_wire;
  for (const VirtualNet::Sent& s : net().sent) on_wire.push_back(s.h.calln);
  EXPECT_EQ(on_wire, numbers);

  rx_glob.next_calln = INT32_MAX;
  send_call(77, 1, 10, 1);
  rx_calldesc served{};
  ASSERT_EQ(take(&served).second, 77u);
  EXPECT_EQ(rx_glob.next_calln, 1) << "taking a call advanced the counter past the range";
}

}  // namespace
