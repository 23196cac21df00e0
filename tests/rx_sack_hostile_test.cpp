// rx_sack_hostile_test: hostile peers against segments held beyond a gap (label security), in
// virtual time. Acks whose held segments are impossible (never sent, beyond the window, no longer
// held what they held, malformed) are refused and change nothing; a peer that lies about what it
// holds slows only its own exchange; a sender cannot make a receiver hold more than its window,
// nor carry segments of one call into the next.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "tests/sack_peer.h"

namespace {

constexpr std::uint8_t LA = RX_F_LAST | RX_F_ACKREQ;

class RxSackHostile : public SackFixture {
 protected:
  struct Sent {
    std::uint16_t seq;
    std::uint8_t pflags;
    std::int64_t at;
    bool operator==(const Sent&) const = default;
  };
  std::vector<Sent> data_sent() const {
    std::vector<Sent> v;
    for (const VirtualNet::Sent& s : net_->sent)
      if (s.h.ptype == RX_T_CALL && s.len > RX_HDR_LEN) v.push_back({s.h.seq, s.h.pflags, s.at_ms});
    return v;
  }
};

// After the receiver's 6th ack (it holds segments beyond segment 10, lost once), one more ack:
// an impossible one. It is refused and counted, and the call goes exactly as it goes without it:
// the same segments, flags and times.
TEST_F(RxSackHostile, ImpossibleAcksAreRefusedAndChangeNothing) {
  using bytes = std::vector<std::uint8_t>;
  const struct {
    const char* what;
    std::function<bytes(const SackAck&)> make;   // from the honest ack just sent
  } cases[] = {
      {"claims a segment never sent",
       [](SackAck a) { a.held.insert(std::uint16_t(a.cum + 250)); return a.bytes(); }},
      {"acks beyond what was sent", [](SackAck a) { a.cum = 5000; return a.bytes(); }},
      {"no longer holds what it held",
       [](SackAck a) { a.held.erase(std::prev(a.held.end())); return a.bytes(); }},
      {"says nothing held any more", [](SackAck a) { a.held.clear(); return a.bytes(); }},
      {"holds its own gap",   // a lower cumulative point, the segment after it said held before
       [](SackAck a) { a.cum = std::uint16_t(*a.held.begin() - 1); a.held.clear(); return a.bytes(); }},
      {"another kind of extension", [](SackAck a) { bytes b = a.bytes(); b[12] = 2; return b; }},
      {"a bitmap longer than the window",
       [](SackAck a) { bytes b = a.bytes(); b[18] = 33; b.resize(12 + 7 + 33, 0xFF); return b; }},
      {"a bitmap cut short", [](SackAck a) { bytes b = a.bytes(); b.pop_back(); return b; }},
      {"a header of the extension alone", [](SackAck a) { bytes b = a.bytes(); b.resize(15); return b; }},
  };
  const auto run = [&](const std::function<bytes(const SackAck&)>* make) {
    TearDown();
    SetUp();
    SackReceiver rcv(net(), peer_);
    rcv.wire = [](std::uint16_t seq, int nth) { return seq == 10 && nth == 1 ? -1 : 1; };
    rcv.after_ack = [&](const SackAck& a, int n) {
      if (!make || n != 6) return;
      EXPECT_FALSE(a.held.empty()) << "the honest ack holds segments beyond the gap";
      const bytes b = (*make)(a);
      net().at(net().now_ms(), [&, b] { peer_.send_raw(b.data(), int(b.size())); });
    };
    const std::uint32_t refused = usage().acks_refused;
    EXPECT_EQ(call(peer_, 64), 16) << err_record();
    EXPECT_TRUE(rcv.whole());
    return std::make_pair(data_sent(), usage().acks_refused - refused);
  };
  const auto [baseline, none] = run(nullptr);
  EXPECT_EQ(none, 0u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [sent, refused] = run(&c.make);
    EXPECT_EQ(refused, 1u);
    EXPECT_EQ(sent, baseline) << "the hostile ack changed what was sent";
  }
}

// A peer that claims a segment it never got: the sender believes it and does not resend it; the
// peer's next acks no longer hold it and are refused; after three time-outs in a row the sender
// goes back over all in flight, what the peer said it held included, and the call completes. The
// lie costs its own exchange time, nothing else: a call to another peer afterwards goes as it
// would have gone.
TEST_F(RxSackHostile, ALiarSlowsOnlyItsOwnExchange) {
  const auto honest_call = [&](TestPeer& p) {
    net().sent.clear();
    SackReceiver rcv(net(), p);
    EXPECT_EQ(call(p, 64), 16) << err_record();
    EXPECT_TRUE(rcv.whole());
    return data_sent();
  };
  TestPeer other;
  const std::vector<Sent> before = honest_call(other);
  TearDown();
  SetUp();
  {
    SackReceiver liar(net(), peer_);
    liar.claim = {21};   // said held while segment 20 is missing
    liar.wire = [](std::uint16_t seq, int nth) { return (seq == 20 || seq == 21) && nth == 1 ? -1 : 1; };
    const std::uint32_t refused = usage().acks_refused;
    const rx_counters s0 = rx_stats;
    EXPECT_EQ(call(peer_, 64, 2000), 16) << err_record();
    EXPECT_TRUE(liar.whole());
    EXPECT_GT(usage().acks_refused - refused, 0u) << "its honest acks contradicted the lie";
    EXPECT_GE(rx_stats.retrans_requested - s0.retrans_requested, 3u) << "gone back after three";
  }
  std::vector<Sent> after = honest_call(other);
  ASSERT_EQ(after.size(), before.size());
  const std::int64_t shift = after.front().at - before.front().at;
  for (Sent& s : after) s.at -= shift;
  EXPECT_EQ(after, before) << "another peer's exchange is untouched";
}

// A marked sender that sends far beyond a gap: at most the window advertised is held (and
// charged), every ack stays within 255 segments of bitmap; when the gap fills, the call goes on.
TEST_F(RxSackHostile, NoMoreThanTheWindowIsHeld) {
  const auto seg = [&](std::uint32_t calln, std::uint16_t k, std::uint8_t f) {
    rx_hdr h = mk_hdr(calln, k, RX_T_CALL, f, 255);
    h.spare = RX_MARK_HOLDS;
    peer_.send(h, RX_SEG_LEN);
    rx_wait_start();
    rx.wait_budget = 0;
    EXPECT_EQ(rx_net_wait(), 0);
  };
  seg(7, 0, 0);
  for (int k = 2; k < 600; ++k) seg(7, std::uint16_t(k), RX_F_ACKREQ);
  std::size_t longest = 0;
  std::set<std::uint16_t> held;
  while (const std::optional<rx_dgram> d = peer_.recv()) {
    longest = std::max(longest, std::size_t(d->len));
    held = read_ack(*d).held;
  }
  EXPECT_LE(longest, std::size_t(RX_HDR_LEN + RX_SACK_MAX));
  EXPECT_EQ(held.size(), 254u) << "segments 2 to 255: the window of 255 from segment 1";
  EXPECT_EQ(*held.rbegin(), 255);
  EXPECT_EQ(rx_held_by(loopback_addr()),
            std::int64_t(sizeof(rx_assoc) + 255 * sizeof(rx_packet)));
  seg(7, 1, RX_F_ACKREQ);
  const std::optional<rx_dgram> d = peer_.recv();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->h.seq, 255) << "the gap filled: all held follow in order";
}

// A sender that sends segments beyond its call's last one: the call is taken as it ends at its
// last segment, and nothing held beyond it is carried into the client's next call.
TEST_F(RxSackHostile, NothingBeyondTheLastSegmentCarriesOver) {
  const auto seg = [&](std::uint32_t calln, std::uint16_t k, std::uint8_t f, std::uint8_t seed) {
    rx_hdr h = mk_hdr(calln, k, RX_T_CALL, f, 255);
    h.spare = RX_MARK_HOLDS;
    const std::vector<std::uint8_t> m = pattern(8 * RX_SEG_LEN, seed);
    peer_.send(h, RX_SEG_LEN, m.data() + std::size_t(k) * RX_SEG_LEN);
    rx_wait_start();
    rx.wait_budget = 0;
    EXPECT_EQ(rx_net_wait(), 0);
  };
  const auto take = [&](int n) {
    std::vector<std::uint8_t> got(std::size_t(n) * RX_SEG_LEN + 1);
    rx_calldesc cd{};
    cd.recvbuf = got.data();
    cd.recvlen = std::int32_t(got.size());
    got.resize(std::size_t(std::max(rx_get_call(&cd), 0)));
    cd.sendlen = 0;   // no reply: the exchange is over
    rx_put_reply(&cd);
    return got;
  };
  seg(7, 0, 0, 1);
  seg(7, 2, LA, 1);   // call 7 ends at segment 2
  seg(7, 3, 0, 1);    // beyond it
  seg(7, 4, 0, 1);
  seg(7, 1, 0, 1);
  std::vector<std::uint8_t> want = pattern(8 * RX_SEG_LEN, 1);
  want.resize(3 * RX_SEG_LEN);
  EXPECT_EQ(take(3), want);
  EXPECT_EQ(rx_held_by(loopback_addr()), 0);
  for (std::uint16_t k = 0; k < 5; ++k) seg(8, k, k == 4 ? LA : 0, 2);
  want = pattern(8 * RX_SEG_LEN, 2);
  want.resize(5 * RX_SEG_LEN);
  EXPECT_EQ(take(5), want) << "call 8 is its own data only";
}

}  // namespace
