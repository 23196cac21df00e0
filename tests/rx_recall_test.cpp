// rx_recall_test: what a server remembers of the calls it has run. The keyed hash against the
// reference vectors; the table of records in virtual time against scripted peers on 127.0.0.1:
// a resend of a call run is never run again, however its association ended; at the table's bound
// the oldest record goes only once its call is past the classic retransmission span, else the
// new call is dropped (and never answered busy); records expire and give their memory back.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "rx/rx_key.h"
#include "tests/test_peer.h"

namespace {

constexpr std::uint8_t LA = RX_F_LAST | RX_F_ACKREQ;

std::string hex(const std::uint8_t* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// The reference vectors: key 00 01 .. 0f, message 00 01 .. (n - 1).
TEST(SipHash, ReferenceVectors) {
  const struct {
    std::size_t n;
    const char* h64;
    const char* h128;
  } cases[] = {
      {0, "310e0edd47db6f72", "a3817f04ba25a8e66df67214c7550293"},
      {1, "fd67dc93c539f874", "da87c1d86b99af44347659119b22fc45"},
      {7, "37d1018bf50002ab", "a1f1ebbed8dbc153c0b84aa61ff08239"},
      {8, "6224939a79f5f593", "3b62a9ba6258f5610f83e264f31497b4"},
      {15, "e545be4961ca29a1", "5493e99933b0a8117e08ec0f97cfc3d9"},
      {63, "724506eb4c328a95", "5150d1772f50834a503e069a973fbd7c"},
  };
  std::uint8_t key[16];
  for (int i = 0; i < 16; ++i) key[i] = std::uint8_t(i);
  std::vector<std::uint8_t> m(64);
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = std::uint8_t(i);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    std::uint8_t out[16];
    rx_siphash(key, m.data(), c.n, false, out);
    EXPECT_EQ(hex(out, 8), c.h64);
    rx_siphash(key, m.data(), c.n, true, out);
    EXPECT_EQ(hex(out, 16), c.h128);
  }
}

// The hash of a call is over its whole content, however it was cut into segments, and over the
// flags that belong to it; one byte anywhere changes it.
TEST(SipHash, CallHashIsOverTheWholeCall) {
  std::vector<rx_packet> pk(3);
  const auto fill = [&](const std::vector<int>& lens, const std::vector<std::uint8_t>& data) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < lens.size(); ++i) {
      pk[i].next = i + 1 < lens.size() ? &pk[i + 1] : nullptr;
      pk[i].data_len = lens[i];
      std::memcpy(rx_pkt_data(&pk[i]), data.data() + at, std::size_t(lens[i]));
      at += std::size_t(lens[i]);
    }
  };
  const std::vector<std::uint8_t> data = pattern(1100, 3);
  std::uint8_t whole[16], again[16], other[16];
  fill({512, 512, 76}, data);
  rx_call_hash(&pk[0], 3, -1, 0, whole);
  fill({512, 512, 76}, data);
  rx_call_hash(&pk[0], 3, -1, 0, again);
  EXPECT_EQ(hex(whole, 16), hex(again, 16));
  std::vector<std::uint8_t> late = data;
  late[1099] ^= 1;   // the last byte of the last segment
  fill({512, 512, 76}, late);
  rx_call_hash(&pk[0], 3, -1, 0, other);
  EXPECT_NE(hex(whole, 16), hex(other, 16));
  fill({512, 512, 76}, data);
  rx_call_hash(&pk[0], 3, -1, RX_F_KEEP, other);
  EXPECT_NE(hex(whole, 16), hex(other, 16)) << "the flags belong to the call";
  rx_call_hash(&pk[0], 2, -1, 0, other);
  EXPECT_NE(hex(whole, 16), hex(other, 16)) << "a call cut short";
}

// ---------------------------------------------------------------------------------------------
// The table, on an endpoint in virtual time

class RxRecall : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = rx_sys;
    saved_records_ = rx_getcallrecords();
    saved_keep_ = rx_recall_keep_ms;
    rx_mark_proven(loopback_addr());   // the peer has shown that it receives at its address
    ASSERT_EQ(rx_setprofile(RX_PROFILE_FAST), 0);
    std::uint16_t port = 0;
    ASSERT_GE(rx_init(&port), 0) << err_record();
    net_.emplace();
    rx_getusage(&before_);
  }
  void TearDown() override {
    net_.reset();
    rx_sys = saved_;
    rx.wait_budget = 0;
    rx_closeup();
    rx_setcallrecords(saved_records_);
    rx_recall_keep_ms = saved_keep_;
    rx_profile_forget_choice();
    rx_proven_forget();
  }
  VirtualNet& net() { return *net_; }
  static rx_usage usage() {
    rx_usage u;
    rx_getusage(&u);
    return u;
  }
  static void pump() {
    std::uint32_t any = 0;
    rx_wait(&any, RX_TICK);
  }
  // The next whole call rx_get_call hands out, with its number; empty when none is there.
  static std::pair<std::vector<std::uint8_t>, std::uint32_t> take(rx_calldesc* cd) {
    std::vector<std::uint8_t> b(4096);
    cd->recvbuf = b.data();
    cd->recvlen = std::int32_t(b.size());
    cd->timeout = 0;
    const int n = rx_get_call(cd);
    b.resize(std::size_t(n > 0 ? n : 0));
    return {b, cd->calln};
  }
  // Call calln of 30 bytes from p, taken and ended without a reply; false when it was not taken.
  static bool run_call(TestPeer& p, std::uint32_t calln, std::uint8_t seed = 1) {
    const std::vector<std::uint8_t> m = pattern(30, seed);
    p.send(mk_hdr(calln, 0, RX_T_CALL, LA), 30, m.data());
    pump();
    rx_calldesc cd{};
    if (take(&cd).second != calln || cd.peer_port != p.net_port()) return false;
    cd.sendlen = 0;
    return rx_put_reply(&cd) == 0;
  }
  // What p got since it last looked: the acks and error packets of call acknowledgements.
  static std::vector<rx_hdr> answers(TestPeer& p) {
    std::vector<rx_hdr> v;
    while (!p.quiet(0))
      if (const std::optional<rx_dgram> d = p.recv()) v.push_back(d->h);
    return v;
  }

  rx_sys_ops saved_{};
  std::int32_t saved_records_ = 0;
  std::int32_t saved_keep_ = 0;
  rx_usage before_{};
  std::optional<VirtualNet> net_;
};

// However the association of a call run ends (a collection, a reply that failed and was sent to
// completion, the client's abort, a sweep), a resend of that call, or of an older one, gets an
// error packet naming it and is never run again; the next call runs.
TEST_F(RxRecall, ResendOfACallRunIsNeverRunAgain) {
  enum End { COLLECTED, REPLY_FAILED, ABORTED };
  for (const End end : {COLLECTED, REPLY_FAILED, ABORTED}) {
    SCOPED_TRACE(end == COLLECTED ? "collected" : end == REPLY_FAILED ? "reply failed" : "aborted");
    TearDown();
    SetUp();
    TestPeer p;
    ASSERT_TRUE(run_call(p, 4));
    const std::vector<std::uint8_t> m = pattern(30, 2);
    p.send(mk_hdr(5, 0, RX_T_CALL, LA), 30, m.data());
    pump();
    rx_calldesc cd{};
    ASSERT_EQ(take(&cd).second, 5u);
    switch (end) {
      case COLLECTED:
        cd.sendlen = 0;
        ASSERT_EQ(rx_put_reply(&cd), 0);
        rx_garbage_collect();
        break;
      case REPLY_FAILED: {
        ASSERT_EQ(rx_setreplybytes(0), 0);   // sent to completion: the association goes
        std::vector<std::uint8_t> r = pattern(100);
        cd.sendbuf = r.data();
        cd.sendlen = 100;
        cd.timeout = 0;
        EXPECT_EQ(rx_put_reply(&cd), -1);
        ASSERT_EQ(rx_setreplybytes(std::int64_t(16) << 20), 0);
        break;
      }
      case ABORTED:
        p.send(mk_hdr(5, 0, RX_T_CNTRL, RX_F_ABORT));
        pump();
        break;
    }
    ASSERT_EQ(rx_find_served(loopback_addr(), p.net_port(), 5), nullptr) << "still held";
    p.drain();
    for (const std::uint32_t late : {5u, 4u}) {
      SCOPED_TRACE(late);
      p.send(mk_hdr(late, 0, RX_T_CALL, LA), 30, m.data());
      pump();
      const std::vector<rx_hdr> a = answers(p);
      ASSERT_EQ(a.size(), 1u);
      EXPECT_EQ(a[0].ptype, RX_T_CALLACK);
      EXPECT_EQ(a[0].pflags, RX_F_ERROR);
      EXPECT_EQ(a[0].calln, late);
      rx_calldesc again{};
      EXPECT_TRUE(take(&again).first.empty()) << "a call ran twice";
    }
    EXPECT_EQ(usage().late_answered - before_.late_answered, 2u);
    EXPECT_TRUE(run_call(p, 6)) << "the next call";
  }
}

// At the table's bound a new endpoint's call needs a record to go: the oldest goes once its call
// first arrived more than the classic retransmission span ago (counted); before that the new
// call is dropped, counted, and not answered at all (a client of the classic rules answered busy
// would retry without end), so that its client resends it. An endpoint on record makes calls
// as ever.
TEST_F(RxRecall, OldestRecordGoesOnlyPastTheRetransmissionSpan) {
  ASSERT_EQ(rx_setcallrecords(63), -1);
  ASSERT_EQ(rx_setcallrecords(64), 0);
  EXPECT_EQ(rx_getcallrecords(), 64);
  std::vector<std::unique_ptr<TestPeer>> peers;
  for (int i = 0; i < 64; ++i) {
    peers.push_back(std::make_unique<TestPeer>());
    ASSERT_TRUE(run_call(*peers.back(), 1)) << i;
    net().advance(10);
  }
  EXPECT_EQ(usage().records, 64);
  TestPeer late;
  const std::vector<std::uint8_t> m = pattern(30, 1);
  late.send(mk_hdr(1, 0, RX_T_CALL, LA), 30, m.data());
  pump();
  EXPECT_TRUE(answers(late).empty()) << "the dropped call was answered";
  rx_calldesc cd{};
  EXPECT_TRUE(take(&cd).first.empty());
  EXPECT_EQ(usage().record_drops - before_.record_drops, 1u);
  EXPECT_EQ(usage().records_evicted - before_.records_evicted, 0u);
  net().advance(3000);
  ASSERT_TRUE(run_call(*peers.front(), 2)) << "an endpoint on record is not held up";

  net().advance(3100);   // the first records are past the span now, not the first endpoint's
  ASSERT_TRUE(run_call(late, 1)) << "its resend, once a record could go";
  EXPECT_EQ(usage().records, 64);
  EXPECT_EQ(usage().records_evicted - before_.records_evicted, 1u);
  // The one given up was the oldest not used since: the second endpoint's, not the first's.
  ASSERT_EQ(usage().record_drops - before_.record_drops, 1u);
  EXPECT_NE(rx_recall_find(loopback_addr(), peers[0]->net_port()), nullptr);
  EXPECT_EQ(rx_recall_find(loopback_addr(), peers[1]->net_port()), nullptr);
}

// A record lasts the keeping time after its call's exchange ended, then goes, and the memory of
// the table goes back with the records; a resend within the time is still told.
TEST_F(RxRecall, RecordsExpireAndGiveTheirMemoryBack) {
  rx_recall_keep_ms = 60000;
  std::vector<std::unique_ptr<TestPeer>> peers;
  for (int i = 0; i < 1100; ++i) {   // two chunks of the table
    peers.push_back(std::make_unique<TestPeer>());
    ASSERT_TRUE(run_call(*peers.back(), 7)) << i;
  }
  const rx_usage full = usage();
  EXPECT_EQ(full.records, 1100);
  EXPECT_GT(full.record_bytes, 1100 * std::int64_t(sizeof(rx_recall_rec)));
  TestPeer p;
  ASSERT_TRUE(run_call(p, 3));
  net().advance(9000);
  pump();
  p.drain();
  p.send(mk_hdr(3, 0, RX_T_CALL, LA), 30);
  pump();
  ASSERT_EQ(answers(p).size(), 1u) << "the late resend within the keeping time";
  for (int i = 0; i < 120; ++i) {   // the engine's passes while time goes by
    net().advance(1000);
    pump();
  }
  const rx_usage u = usage();
  EXPECT_EQ(u.records, 0);
  EXPECT_EQ(u.record_bytes, 0);
  rx_garbage_collect();   // its finished association goes too: nothing tells the call now
  ASSERT_TRUE(run_call(p, 3)) << "after the keeping time, the written rule again";
}

}  // namespace
