// rx_hostile_test: peers that try to make an endpoint hold what it cannot give back. Raw UDP
// sockets on 127.0.0.0/8 flood the endpoint in virtual time; after each flood the endpoint's own
// counters (associations, packets, bytes held) are checked against the bounds set, and a
// legitimate client on another address is served while the flood lasts. What the fast profile
// keeps per peer (the mark and windows, the congestion window, round trips, replies handed over,
// ICMP errors) is attacked too: a hostile peer changes nothing beyond its own exchanges.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "rx/rx_key.h"
#include "tests/test_peer.h"

namespace {

constexpr std::uint8_t LA = RX_F_LAST | RX_F_ACKREQ;

// A UDP socket on 127.0.0.x that sends crafted datagrams to the endpoint and reads its answers.
class Peer : public LoopbackSocket {
 public:
  explicit Peer(int last_byte = 1) : LoopbackSocket(last_byte) {}

  void send(const rx_hdr& h, int n, std::uint8_t seed = 0) const {
    std::vector<std::uint8_t> b(RX_HDR_LEN + std::size_t(n));
    rx_put_hdr(b.data(), h);
    for (int i = 0; i < n; ++i) b[RX_HDR_LEN + i] = pattern_byte(std::size_t(h.seq) * 512 + i, seed);
    send_to_endpoint(b);
  }
  // The next datagram from the endpoint, if one is there now; its data bytes into *data.
  std::optional<rx_hdr> answer(std::vector<std::uint8_t>* data = nullptr) const {
    std::uint8_t b[600];
    const ssize_t n = ::recv(fd_, b, sizeof b, MSG_DONTWAIT);
    if (n < RX_HDR_LEN) return std::nullopt;
    if (data) data->assign(b + RX_HDR_LEN, b + n);
    return rx_parse_hdr(b);
  }
  void drain() const {
    while (answer()) {
    }
  }
};

class RxHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    rx_getbounds(&saved_bounds_);
    saved_ = rx_sys;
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
    rx_setbounds(&saved_bounds_);
  }
  VirtualNet& net() { return *net_; }

  static void bounds(std::int64_t per_addr, std::int64_t total, std::int32_t stall,
                     std::int32_t idle) {
    const rx_bounds b{.held_per_addr = per_addr, .held_total = total, .stall_ms = stall,
                      .idle_ms = idle};
    ASSERT_EQ(rx_setbounds(&b), 0);
  }
  static rx_usage usage() {
    rx_usage u;
    rx_getusage(&u);
    return u;
  }
  // Lets the engine handle everything that has arrived, then one more tick of virtual time.
  static void pump() {
    std::uint32_t any = 0;
    rx_wait(&any, RX_TICK);
  }
  // Virtual time passes in steps of at most a second while the engine runs.
  void pass(std::int64_t ms) {
    for (std::int64_t t = 0; t < ms; t += 1000) {
      net().advance(std::min<std::int64_t>(1000, ms - t));
      pump();
    }
  }

  // Segment 0 (or segments 0 to n-1) of a call from `count` fresh endpoints on 127.0.0.x; the
  // sockets stay open until the flood object goes, so that busy answers have somewhere to go.
  struct Flood {
    std::vector<std::unique_ptr<Peer>> peers;
  };
  void flood(Flood& f, int last_byte, int count, int segments, std::uint8_t last_flags) {
    for (int i = 0; i < count; ++i) {
      f.peers.push_back(std::make_unique<Peer>(last_byte));
      const Peer& p = *f.peers.back();
      for (int k = 0; k < segments; ++k) {
        const bool last = k == segments - 1;
        const std::uint8_t fl = last ? last_flags : (k % 3 == 2 ? RX_F_ACKREQ : 0);
        p.send(mk_hdr(std::uint32_t(1000 + i), std::uint16_t(k), RX_T_CALL, fl), RX_SEG_LEN);
        if (k % 64 == 63) pump();
      }
      if (i % 64 == 63) pump();
    }
    pump();
  }

  // A legitimate client on 127.0.0.2 (or another address): a call of `len` bytes, segment by
  // segment, resent while the endpoint does not store it; then the call is taken whole and
  // compared. The engine runs in between; virtual time passes `gap` ms between segments.
  void legitimate_call(Peer& p, std::uint32_t calln, int len, std::int64_t gap = 0) {
    const int n = (len + RX_SEG_LEN - 1) / RX_SEG_LEN;
    for (int k = 0; k < n; ++k) {
      const bool last = k == n - 1;
      const int l = last ? len - k * RX_SEG_LEN : RX_SEG_LEN;
      bool stored = false;
      for (int tries = 0; tries < 50 && !stored; ++tries) {
        p.send(mk_hdr(calln, std::uint16_t(k), RX_T_CALL, last ? LA : 0), l, 5);
        if (gap > 0) net().advance(gap);
        pump();
        const rx_assoc* a = rx_find_served(p.addr(), p.port(), calln);
        stored = a && a->seq == std::uint32_t(k) &&
                 (a->state == RX_S_RECEIVING || a->state == RX_S_RECEIVED);
        if (!stored) net().advance(100);
      }
      ASSERT_TRUE(stored) << "segment " << k << " of the legitimate call was never stored";
    }
    std::vector<std::uint8_t> got(static_cast<std::size_t>(len) + 1);
    rx_calldesc cd{.recvbuf = got.data(), .recvlen = std::int32_t(got.size()), .timeout = 0};
    bool found = false;
    for (int tries = 0; tries < 100000 && !found; ++tries) {   // flood calls may come first
      const int r = rx_get_call(&cd);
      if (r <= 0) break;
      if (cd.peer_addr != p.addr() || cd.calln != calln) continue;
      found = true;
      got.resize(std::size_t(r));
    }
    ASSERT_TRUE(found) << "the legitimate call was not served";
    std::vector<std::uint8_t> want(static_cast<std::size_t>(len));
    for (int i = 0; i < len; ++i) want[std::size_t(i)] = pattern_byte(std::size_t(i), 5);
    EXPECT_TRUE(got == want) << "the legitimate call arrived changed";
    p.drain();
  }

  // The bounds hold: bytes per address and in all, and what they imply for associations.
  void expect_within(const rx_bounds& b, const char* when) {
    SCOPED_TRACE(when);
    const rx_usage u = usage();
    EXPECT_LE(u.held, b.held_total);
    for (int x = 1; x <= 8; ++x) EXPECT_LE(rx_held_by(loopback_addr_of(x)), b.held_per_addr) << x;
    EXPECT_EQ(u.assocs, rx_ass_cnt);
    // every association a peer made holds at least one segment's record
    EXPECT_LE(std::int64_t(u.assocs), b.held_total / RX_SEG_LEN + 8);
    EXPECT_LE(std::int64_t(u.packets), b.held_total / RX_SEG_LEN + 8);
  }

  rx_sys_ops saved_{};
  rx_bounds saved_bounds_{};
  rx_usage before_{};
  std::optional<VirtualNet> net_;
};

// ---------------------------------------------------------------------------------------------
// Data segments without data

// A data segment carries 1 to 512 bytes: a header alone of type 1 or 2 is dropped and counted,
// whatever its flags; it neither starts, ends nor completes an exchange.
TEST_F(RxHostile, DataSegmentWithoutDataIsDroppedAndCounted) {
  Peer bad(1), good(2);
  const struct {
    const char* name;
    std::vector<rx_hdr> before;   // each with 100 data bytes
    rx_hdr empty;
    rx_state_t state;             // of the association afterwards; RX_S_IDLE for none
  } cases[] = {
      {"a whole call of no bytes", {}, mk_hdr(7, 0, RX_T_CALL, LA), RX_S_IDLE},
      {"a one-way message of no bytes", {}, mk_hdr(7, 0, RX_T_CALL, 0x1C), RX_S_IDLE},
      {"segment 0 of no bytes", {}, mk_hdr(7, 0, RX_T_CALL, 0), RX_S_IDLE},
      {"the last segment of a call under way", {mk_hdr(7, 0, RX_T_CALL, 0)},
       mk_hdr(7, 1, RX_T_CALL, LA), RX_S_RECEIVING},
      {"a new call that would replace one under way", {mk_hdr(7, 0, RX_T_CALL, 0)},
       mk_hdr(8, 0, RX_T_CALL, LA), RX_S_RECEIVING},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const rx_hdr& h : c.before) bad.send(h, 100);
    pump();
    bad.drain();
    const rx_usage u0 = usage();
    bad.send(c.empty, 0);
    pump();
    EXPECT_EQ(usage().empty - u0.empty, 1u);
    EXPECT_FALSE(bad.answer()) << "an empty segment was answered";
    const rx_assoc* a = rx_find_served(bad.addr(), bad.port(), 7);
    EXPECT_EQ(a ? a->state : RX_S_IDLE, c.state);
    rx_calldesc cd{};
    std::uint8_t buf[64];
    cd.recvbuf = buf;
    cd.recvlen = sizeof buf;
    EXPECT_EQ(rx_get_call(&cd), 0) << "a call was handed out";
    if (a) rx_cleanup_ass(const_cast<rx_assoc*>(a));
  }
  // Reply data without data, at a client waiting for its reply.
  rx_calldesc mine{};
  std::vector<std::uint8_t> out = pattern(10);
  mine.peer_addr = bad.addr();
  mine.peer_port = bad.port();
  mine.sendbuf = out.data();
  mine.sendlen = 10;
  net().on_send = [&](const VirtualNet::Sent& s) {
    if (s.h.ptype == RX_T_CALL) bad.send(mk_hdr(s.h.calln, 0, RX_T_CALLACK, RX_F_ANSWER), 0);
  };
  ASSERT_EQ(rx_call(&mine), 0) << err_record();
  net().on_send = nullptr;
  const rx_usage u0 = usage();
  bad.send(mk_hdr(mine.calln, 0, RX_T_REPLY, LA), 0);
  pump();
  EXPECT_EQ(usage().empty - u0.empty, 1u);
  EXPECT_EQ(rx_find_called(bad.addr(), bad.port(), mine.calln)->state, RX_S_SENT);

  legitimate_call(good, 3, 300);
}

// ---------------------------------------------------------------------------------------------
// Floods against the bounds on bytes held

// Thousands of endpoints of one address each send the first segment of a call and nothing more.
// New calls are refused once the address holds its share; the legitimate client on another
// address is served; after the idle age nothing of the flood is left.
TEST_F(RxHostile, EndpointsSendingOnlyTheirFirstSegment) {
  bounds(256 << 10, 1 << 20, 1000, 5000);
  rx_bounds b;
  rx_getbounds(&b);
  Flood f;
  flood(f, 1, 2000, 1, 0);
  expect_within(b, "after the flood");
  const rx_usage u = usage();
  EXPECT_GT(u.refused - before_.refused, 1000u) << "new calls beyond the bound were taken";
  EXPECT_LT(rx_ass_cnt, 1000);
  Peer good(2);
  legitimate_call(good, 1, 2000);
  flood(f, 1, 300, 1, 0);   // still coming
  expect_within(b, "a second wave");
  pass(b.idle_ms + 3000);
  EXPECT_EQ(rx_held_by(loopback_addr_of(1)), 0) << "incomplete calls outlived the idle age";
  EXPECT_LE(rx_ass_cnt, 1);
  EXPECT_GT(usage().idle_ended - before_.idle_ended, 0u);
  legitimate_call(good, 2, 100);
}

// A few endpoints send long calls and never the last segment: they stop at the address's bound
// (their further segments are dropped); a stalled one is given up when a new call needs room.
TEST_F(RxHostile, LongCallsThatNeverEnd) {
  bounds(256 << 10, 1 << 20, 1000, 10000);
  rx_bounds b;
  rx_getbounds(&b);
  Flood f;
  flood(f, 1, 4, 700, 0);
  expect_within(b, "after the flood");
  EXPECT_GT(usage().dropped - before_.dropped, 0u);
  EXPECT_GT(rx_held_by(loopback_addr_of(1)), b.held_per_addr / 2) << "the flood was not stored at all";
  Peer good(2);
  legitimate_call(good, 1, 5000);

  pass(b.stall_ms + 500);   // the four calls make no progress
  const rx_usage u0 = usage();
  Peer next(1);
  legitimate_call(next, 1, 3000);   // same address: room is made from its stalled calls
  EXPECT_GT(usage().given_up - u0.given_up, 0u);
  expect_within(b, "after the new call");
  pass(b.idle_ms + 3000);
  EXPECT_EQ(usage().held, 0);
}

// A legitimate long call that keeps arriving, with pauses shorter than the stall age, is never
// the exchange given up, even though it is the oldest and floods fill the bounds around it: the
// floods' calls, built at once and then silent, are slower.
TEST_F(RxHostile, GrowingLegitimateCallIsNeverGivenUp) {
  bounds(1 << 20, 2 << 20, 1000, 30000);
  rx_bounds b;
  rx_getbounds(&b);
  Peer good(2);
  constexpr int segments = 1500;   // about 800 KiB of records
  const int len = segments * RX_SEG_LEN;
  std::vector<std::uint8_t> want(static_cast<std::size_t>(len));
  for (int i = 0; i < len; ++i) want[std::size_t(i)] = pattern_byte(std::size_t(i), 5);
  Flood f;
  int k = 0;
  for (int round = 0; k < segments; ++round) {
    for (int burst = 0; burst < 20 && k < segments; ++burst) {
      const bool last = k == segments - 1;
      good.send(mk_hdr(1, std::uint16_t(k), RX_T_CALL, last ? LA : 0), RX_SEG_LEN, 5);
      pump();
      const rx_assoc* a = rx_find_served(good.addr(), good.port(), 1);
      ASSERT_NE(a, nullptr) << "the legitimate call was given up at segment " << k;
      if (a->seq == std::uint32_t(k)) ++k;   // stored; else resent in the next step
    }
    if (round % 10 == 0 && round <= 50) flood(f, 3 + round / 10 % 4, 150, 3, 0);   // waves
    net().advance(300);   // a pause, shorter than the stall age
    expect_within(b, "during the call");
    ASSERT_LT(round, 2000);
  }
  EXPECT_GT(usage().given_up - before_.given_up, 0u) << "the floods never had to make room";
  std::vector<std::uint8_t> got(static_cast<std::size_t>(len) + 1);
  rx_calldesc cd{.recvbuf = got.data(), .recvlen = std::int32_t(got.size()), .timeout = 0};
  bool found = false;
  for (int tries = 0; tries < 10000 && !found; ++tries) {
    const int r = rx_get_call(&cd);
    if (r <= 0) break;
    if (cd.peer_addr != good.addr()) continue;
    found = true;
    got.resize(std::size_t(r));
  }
  ASSERT_TRUE(found);
  EXPECT_TRUE(got == want);
}

// Calls of a hostile peer that feed the endpoint a segment at a time, never stalling: each call's
// next segment (of 512 bytes) at every tick; a call given up or refused begins again from
// segment 0 at the same pace. The peer sees what the endpoint stored, as a peer that asks for
// acknowledgements would.
struct Trickle {
  struct Call {
    std::unique_ptr<Peer> peer;
    std::uint32_t calln;
  };
  std::vector<Call> calls;

  // `count` calls from 127.0.0.x, each built up at once to `segments` segments.
  void build(int last_byte, int count, int segments) {
    for (int i = 0; i < count; ++i) {
      calls.push_back({std::make_unique<Peer>(last_byte), 1});
      for (int k = 0; k < segments; ++k) {
        calls.back().peer->send(mk_hdr(1, std::uint16_t(k), RX_T_CALL, 0), RX_SEG_LEN);
        if (k % 32 == 31) pump_all();
      }
      pump_all();
    }
  }
  void tick() {
    for (Call& c : calls) {
      const rx_assoc* a = rx_find_served(c.peer->addr(), c.peer->port(), c.calln);
      const bool under_way = a && a->state == RX_S_RECEIVING;
      if (!under_way) ++c.calln;
      const std::uint16_t seq = under_way ? std::uint16_t(a->seq + 1) : 0;
      c.peer->send(mk_hdr(c.calln, seq, RX_T_CALL, 0), RX_SEG_LEN);
      c.peer->drain();
    }
  }
  static void pump_all() {
    std::uint32_t any = 0;
    rx_wait(&any, RX_TICK);
  }
};

// Incomplete calls that trickle hold the bounds: built up at once, then fed a segment every
// 300 ms (a third of the stall age, as a segment every 2 s is of the default 6 s), so that none
// ever stalls. The slowest are given up for the calls of a legitimate client, which arrive at a
// real rate: its whole calls are served at once and its long call goes through while the trickle
// goes on, whether six other addresses hold the total or other ports of the client's own address
// hold that address's share.
TEST_F(RxHostile, TrickleLosesToCallsThatArriveAtARealRate) {
  const struct {
    const char* name;
    std::vector<int> hogs;   // the trickle's addresses, 127.0.0.x
    int calls;               // per address
    int segments;            // each call built up to
  } cases[] = {
      // just beyond three quarters of the bound, with room below it for the trickle to go on
      {"six other addresses hold the total", {11, 12, 13, 14, 15, 16}, 2, 125},
      {"other ports of the client's own address hold its share", {2}, 3, 125},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    bounds(256 << 10, 1 << 20, 1000, 60000);
    rx_bounds b;
    rx_getbounds(&b);
    Trickle trickle;
    for (const int x : c.hogs) trickle.build(x, c.calls, c.segments);
    const auto holds_the_bound = [&] {
      if (c.hogs.size() == 1) return rx_held_by(loopback_addr_of(2)) >= b.held_per_addr / 4 * 3;
      return usage().held >= b.held_total / 4 * 3;
    };
    ASSERT_TRUE(holds_the_bound()) << "the trickle holds less than the bound";
    const std::int64_t start = net().now_ms();
    net().every(start + 300, 300, start + 30000, [&trickle] { trickle.tick(); });
    pass(3000);   // the trickle alone: nothing stalls, nothing is given up
    ASSERT_TRUE(holds_the_bound()) << "the trickle holds less than the bound";
    const rx_usage u0 = usage();

    Peer good(2);
    for (std::uint32_t k = 1; k <= 10; ++k) {   // as kiv does: one small call after the other
      const std::int64_t t0 = net().now_ms();
      legitimate_call(good, k, 200);
      if (HasFatalFailure()) return;
      EXPECT_LT(net().now_ms() - t0, 500) << "call " << k << " waited for room";
    }
    const std::int64_t t0 = net().now_ms();
    legitimate_call(good, 11, 40000);   // a segment each 20 ms: about 27 KB/s
    if (HasFatalFailure()) return;
    EXPECT_LT(net().now_ms() - t0, 79 * 20 + 1000) << "the long call waited for room";
    expect_within(b, "during the trickle");
    EXPECT_GT(usage().given_up - u0.given_up, 0u);
  }
}

// A long legitimate call at a modest rate grows slow by the measure (it holds more than about
// three stall ages of its rate) before it meets the bound, which calls built at once and then
// silent hold: those are slower still, and are given up for its segments. Also two such calls
// of one address that together pass its bound: the faster goes through. (Before, a slow call
// made no room at all for its next segment: the long call was starved by calls slower than it.)
TEST_F(RxHostile, LongCallAtAModestRateWinsRoomFromSlowerCalls) {
  bounds(512 << 10, 1 << 20, 1000, 60000);
  rx_bounds b;
  rx_getbounds(&b);
  Flood f;
  for (int x = 3; x <= 8; ++x) flood(f, x, 2, 130, 0);
  ASSERT_GE(usage().held, b.held_total / 4 * 3) << "the silent calls hold less than the bound";
  net().advance(b.stall_ms);
  const rx_usage u0 = usage();
  Peer good(2);
  // 800 segments, one each 30 ms (the gap and the engine's tick): slow by the measure after
  // about 3 s, at the bound after some 5 s; no segment waits for room
  const std::int64_t t0 = net().now_ms();
  legitimate_call(good, 1, 800 * RX_SEG_LEN, 10);
  if (HasFatalFailure()) return;
  EXPECT_LT(net().now_ms() - t0, 800 * (10 + RX_TICK) + 1000) << "the long call waited for room";
  EXPECT_GT(usage().given_up - u0.given_up, 0u);
  expect_within(b, "after the long call");

  // Two calls of one address, a segment each in turn, that together pass its bound long after
  // both grew slow: the one ahead takes the other's room (before, neither could, until both
  // ended idle).
  TearDown();
  SetUp();
  bounds(256 << 10, 1 << 20, 1000, 60000);
  Peer one(2), two(2);
  const Peer* peers[2] = {&one, &two};
  constexpr int n = 300;   // about 160 KiB of records each
  int k[2] = {0, 0};
  for (int step = 0; step < 2000 && k[0] < n && k[1] < n; ++step)
    for (int i = 0; i < 2; ++i) {
      const Peer& p = *peers[i];
      p.send(mk_hdr(1, std::uint16_t(k[i]), RX_T_CALL, k[i] == n - 1 ? LA : 0), RX_SEG_LEN, 5);
      net().advance(10);
      pump();
      const rx_assoc* a = rx_find_served(p.addr(), p.port(), 1);
      if (a && a->seq == std::uint32_t(k[i]) && (a->state == RX_S_RECEIVING || a->state == RX_S_RECEIVED))
        ++k[i];
      p.drain();
    }
  EXPECT_TRUE(k[0] == n || k[1] == n) << "neither call went through: " << k[0] << " and " << k[1]
                                      << " segments stored";
}

// One address whose calls are all under way and fresh holds the total, as its own bound allows:
// a call from another address takes room from it at once, since it holds more than its share.
TEST_F(RxHostile, OneAddressCannotHoldTheTotal) {
  bounds(1 << 20, 1 << 20, 10000, 60000);
  rx_bounds b;
  rx_getbounds(&b);
  Trickle hog;
  hog.build(1, 8, 250);
  ASSERT_GT(usage().held, b.held_total / 4 * 3) << "the hog does not hold the total";
  const rx_usage u0 = usage();
  Peer good(2);
  const std::int64_t t0 = net().now_ms();
  legitimate_call(good, 1, 300);
  legitimate_call(good, 2, 5000);
  EXPECT_LT(net().now_ms() - t0, 1000) << "the calls waited for the hog's to stall";
  EXPECT_GT(usage().given_up - u0.given_up, 0u);
  expect_within(b, "after the calls");
}

// Whatever the endpoint holds, a new association costs the same: the collection does not run a
// walk of every association on each allocation above 200.
TEST_F(RxHostile, AllocationStaysConstantWhateverIsHeld) {
  Flood f;
  flood(f, 1, 3000, 1, 0);   // held: the default bounds are far away
  ASSERT_GE(rx_ass_cnt, 3000);
  const rx_usage u0 = usage();
  flood(f, 3, 1500, 1, 0);
  EXPECT_GE(rx_ass_cnt, 4500);
  EXPECT_LE(usage().collections - u0.collections, 2u) << "a collection per allocation";
  Peer good(2);
  legitimate_call(good, 1, 700);
}

double resident_mb() {
  long pages = 0, resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / 1e6;
}

// The memory a flood took goes back once the flood is over: the free lists keep a bounded number
// of records, and the heap's free pages go back to the system, so that the resident size falls
// back to where it was.
TEST_F(RxHostile, MemoryOfAFloodIsGivenBack) {
  bounds(96 << 20, 512 << 20, 1000, 3000);
  rx_bounds b;
  rx_getbounds(&b);
  [[maybe_unused]] const double rss0 = resident_mb();
  Flood f;
  flood(f, 1, 2000, 12, 0);   // 24000 segments: about 13 MB of records
  EXPECT_GT(usage().held, 12 << 20);
  [[maybe_unused]] const double rss_flood = resident_mb();
  pass(b.idle_ms + 2000);   // the flood ends after the idle age
  EXPECT_EQ(usage().held, 0);
  EXPECT_LE(rx_ass_cnt, 1);
  std::int32_t assocs = 0;
  const std::int32_t packets = rx_free_records(&assocs);
  EXPECT_LE(packets, 1024) << "packet records kept for reuse";
  EXPECT_LE(assocs, 256) << "associations kept for reuse";
  EXPECT_GT(usage().given_back - before_.given_back, 0u);
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_GT(rss_flood - rss0, 10.0) << "the flood took less memory than it should";
  EXPECT_LT(resident_mb() - rss0, (rss_flood - rss0) / 4)
      << "resident " << rss0 << " MB, with the flood " << rss_flood << " MB, after it "
      << resident_mb() << " MB";
#endif
  Peer good(2);
  legitimate_call(good, 1, 2000);
}

// A process that only calls out gets stray calls: whole ones too, which no one will ever take.
// They are bounded like any other, and end once no call has been looked for during the idle
// age, while the process's own calls go on.
TEST_F(RxHostile, StrayCallsAtAClientEnd) {
  bounds(256 << 10, 1 << 20, 1000, 4000);
  rx_bounds b;
  rx_getbounds(&b);
  Peer server(2);
  Flood f;
  flood(f, 1, 600, 1, LA);   // whole calls
  flood(f, 1, 300, 2, 0);    // and incomplete ones
  expect_within(b, "after the strays");
  EXPECT_GT(rx_ass_cnt, 100);

  // Our call to a server that answers late; the engine runs meanwhile.
  net().on_send = [&](const VirtualNet::Sent& s) {
    if (s.h.ptype == RX_T_CALL) server.send(mk_hdr(s.h.calln, s.h.seq, RX_T_CALLACK, RX_F_ANSWER), 0);
  };
  net().at(net().now_ms() + b.idle_ms + 2500, [&] {
    server.send(mk_hdr(std::uint32_t(rx_glob.next_calln - 1), 0, RX_T_REPLY, LA), 20, 9);
  });
  std::vector<std::uint8_t> out = pattern(30), in(20);
  rx_calldesc cd{};
  cd.peer_addr = server.addr();
  cd.peer_port = server.port();
  cd.sendbuf = out.data();
  cd.sendlen = 30;
  cd.recvbuf = in.data();
  cd.recvlen = 20;
  cd.timeout = b.idle_ms + 10000;
  ASSERT_EQ(rx_call(&cd), 20) << err_record();
  net().on_send = nullptr;
  EXPECT_EQ(usage().held, 0) << "stray calls outlived the idle age";
  EXPECT_EQ(rx_ass_cnt, 1) << "only our own association is left";
}

// A server busy in a long procedure (one that waits on RX for longer than the idle age, as one
// that calls out does) keeps the one-way messages and calls that arrive meanwhile for its loop:
// while a call rx_get_call handed out waits for its reply, and while the runtime says it serves
// (the procedure of a call without result runs after the call was ended). Once it no longer
// serves, what is left ends after the idle age, counted from then.
TEST_F(RxHostile, WholeCallsWaitWhileTheProcessServes) {
  bounds(96 << 20, 512 << 20, 1000, 2000);
  rx_bounds b;
  rx_getbounds(&b);
  Peer client(2), sender(3), caller(4), stray(5);
  std::uint8_t buf[64];
  const auto arrive = [&](std::uint32_t calln) {   // a message and a call, while it serves
    sender.send(mk_hdr(calln, 0, RX_T_CALL, RX_F_LAST | RX_F_NOREPLY | RX_F_ACKREQ), 30);
    caller.send(mk_hdr(calln, 0, RX_T_CALL, LA), 20);
    pump();
  };
  const auto take_both = [&](std::uint32_t calln) {
    int taken = 0;
    for (int i = 0; i < 2; ++i) {
      rx_calldesc cd{.recvbuf = buf, .recvlen = sizeof buf, .timeout = 0};
      if (rx_get_call(&cd) <= 0) break;
      if ((cd.peer_addr == sender.addr() || cd.peer_addr == caller.addr()) && cd.calln == calln)
        ++taken;
      cd.sendlen = 0;
      rx_put_reply(&cd);
    }
    EXPECT_EQ(taken, 2) << "what arrived while the process served was not kept";
  };
  for (const bool runtime : {false, true}) {
    SCOPED_TRACE(runtime ? "the runtime serves a call without result" : "a call waits for its reply");
    const std::uint32_t calln = runtime ? 2 : 1;
    client.send(mk_hdr(calln, 0, RX_T_CALL, LA), 40);
    pump();
    rx_calldesc cd{.recvbuf = buf, .recvlen = sizeof buf, .timeout = 0};
    ASSERT_EQ(rx_get_call(&cd), 40);   // the procedure begins
    if (runtime) {
      rx_serving(true);
      cd.sendlen = 0;
      ASSERT_EQ(rx_put_reply(&cd), 0);   // ended before its procedure runs
    }
    arrive(calln);
    pass(3 * b.idle_ms);   // the procedure waits on RX for three idle ages
    if (runtime) {
      rx_serving(false);
    } else {
      cd.sendlen = 0;
      ASSERT_EQ(rx_put_reply(&cd), 0);
    }
    pass(b.idle_ms / 2);   // the idle age runs from the end of the procedure
    take_both(calln);
  }
  // A process that no longer serves: a stray call ends after the idle age.
  stray.send(mk_hdr(3, 0, RX_T_CALL, LA), 20);
  pump();
  ASSERT_NE(rx_find_served(stray.addr(), stray.port(), 3), nullptr);
  pass(b.idle_ms + 1000);
  EXPECT_EQ(rx_find_served(stray.addr(), stray.port(), 3), nullptr) << "a stray call was kept";
  EXPECT_EQ(usage().held, 0);
}

// A server exchange whose reply, sent to completion, ran out of time (kept for the client's next
// call) and a call that stopped arriving both end after the idle age; a sweep would never release
// either. (A reply handed over that runs out of time leaves its exchange over, kept with its copy
// for a late resend, and a sweep releases it as any finished exchange.)
TEST_F(RxHostile, ExchangesWithoutProgressEndAfterTheIdleAge) {
  bounds(96 << 20, 512 << 20, 6000, 3000);
  Peer gone(1), stopped(3), good(2);
  gone.send(mk_hdr(4, 0, RX_T_CALL, LA), 40);
  pump();
  std::uint8_t buf[64];
  rx_calldesc cd{.recvbuf = buf, .recvlen = sizeof buf, .timeout = 0};
  ASSERT_EQ(rx_get_call(&cd), 40);
  std::vector<std::uint8_t> r = pattern(100);
  cd.sendbuf = r.data();
  cd.sendlen = 100;
  cd.timeout = 500;
  ASSERT_EQ(rx_setreplybytes(0), 0);
  rx_mark_proven(gone.addr());   // only toward a proven address is a reply sent to completion
  ASSERT_EQ(rx_put_reply(&cd), -1);   // never acknowledged
  rx_proven_forget();
  ASSERT_EQ(rx_setreplybytes(std::int64_t(16) << 20), 0);
  ASSERT_EQ(err_record().code, RXE_XMIT_TIMEOUT);
  ASSERT_EQ(rx_find_served(gone.addr(), gone.port(), 4)->state, RX_S_SENDING);
  stopped.send(mk_hdr(9, 0, RX_T_CALL, 0), 512);
  stopped.send(mk_hdr(9, 1, RX_T_CALL, 0), 512);
  pump();
  ASSERT_EQ(rx_find_served(stopped.addr(), stopped.port(), 9)->state, RX_S_RECEIVING);
  const rx_usage u0 = usage();
  for (int i = 0; i < 5; ++i) {   // the server asks for calls while time passes
    rx_calldesc any{.recvbuf = buf, .recvlen = sizeof buf, .timeout = 1000};
    EXPECT_EQ(rx_get_call(&any), 0);
  }
  EXPECT_EQ(rx_find_served(gone.addr(), gone.port(), 4), nullptr);
  EXPECT_EQ(rx_find_served(stopped.addr(), stopped.port(), 9), nullptr);
  EXPECT_EQ(usage().idle_ended - u0.idle_ended, 2u);
  EXPECT_EQ(rx_ass_cnt, 0);
  legitimate_call(good, 1, 100);
}

// The settings refuse what cannot work and keep what they had.
// A datagram already received goes before a timer that has run out (it may be the very answer the
// timer waits for), but a flood that keeps the socket from ever running dry must not hold the
// timers back: the wait of rx_get_call, a call's retransmissions and its time-out keep to their
// times, within a short run of datagrams, while junk arrives without a pause.
TEST_F(RxHostile, AFloodThatNeverLetsTheSocketRunDryHoldsNoTimerBack) {
  static int flooded;
  static VirtualNet* vnet;
  flooded = 0;
  vnet = &net();
  // Every receive finds one more 12-byte control packet of no exchange, 100 us of virtual time
  // after the last one, for at most 10 s of virtual time.
  rx_sys.recvfrom = [](int, void* b, std::size_t n, int, sockaddr* from, socklen_t* len) -> ssize_t {
    if (flooded >= 100000 || n < std::size_t(RX_HDR_LEN)) {
      errno = EAGAIN;
      return -1;
    }
    if (++flooded % 10 == 0) vnet->advance(1);
    rx_put_hdr(static_cast<std::uint8_t*>(b), mk_hdr(4242, 0, RX_T_CNTRL, RX_F_ANSWER));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(0x7f000009);
    sa.sin_port = htons(9);
    std::memcpy(from, &sa, std::min<std::size_t>(*len, sizeof sa));
    *len = sizeof sa;
    return RX_HDR_LEN;
  };
  const std::int64_t t0 = net().now_ms();
  rx_calldesc cd{};
  std::uint8_t b[64];
  cd.recvbuf = b;
  cd.recvlen = sizeof b;
  cd.timeout = 100;
  EXPECT_EQ(rx_get_call(&cd), 0);
  EXPECT_LT(net().now_ms() - t0, 200) << "rx_get_call's wait ended only with the flood";

  flooded = 0;
  TestPeer silent;   // a server that never answers: resends on the schedule, then code 1
  std::vector<std::uint8_t> m = pattern(20);
  rx_calldesc call{};
  call.peer_addr = loopback_addr();
  call.peer_port = silent.net_port();
  call.sendbuf = m.data();
  call.sendlen = 20;
  call.timeout = 1000;
  const std::int64_t t1 = net().now_ms();
  const std::size_t sent = net().sent.size();
  EXPECT_EQ(rx_call(&call), -1);
  EXPECT_EQ(errno, RXE_XMIT_TIMEOUT);
  EXPECT_LT(net().now_ms() - t1, 1300) << "the call's time-out ran out only with the flood";
  int calls = 0;
  for (std::size_t i = sent; i < net().sent.size(); ++i) calls += net().sent[i].h.ptype == RX_T_CALL;
  EXPECT_GE(calls, 2) << "no resend during the flood";
  EXPECT_GT(flooded, 1000) << "the flood did not reach the engine";
}

TEST_F(RxHostile, BoundsRefuseValuesOutOfRange) {
  rx_bounds b;
  rx_getbounds(&b);
  const rx_bounds bad[] = {
      {.held_per_addr = 0, .held_total = b.held_total, .stall_ms = b.stall_ms, .idle_ms = b.idle_ms},
      {.held_per_addr = b.held_per_addr, .held_total = -1, .stall_ms = b.stall_ms, .idle_ms = b.idle_ms},
      {.held_per_addr = b.held_per_addr, .held_total = b.held_total, .stall_ms = 0, .idle_ms = b.idle_ms},
      {.held_per_addr = b.held_per_addr, .held_total = b.held_total, .stall_ms = b.stall_ms, .idle_ms = 5},
  };
  for (const rx_bounds& x : bad) {
    clear_err();
    EXPECT_EQ(rx_setbounds(&x), -1);
    EXPECT_EQ(errtype, 0);
    rx_bounds now;
    rx_getbounds(&now);
    EXPECT_EQ(std::memcmp(&now, &b, sizeof b), 0);
  }
}

// ---------------------------------------------------------------------------------------------
// What the fast profile keeps per peer: the mark and window, the congestion window, the round
// trips, the replies handed over, ICMP errors. A hostile peer reaches its own exchanges only.

rx_hdr marked(rx_hdr h) {
  h.spare = RX_MARK;
  return h;
}

// A datagram the endpoint sent to one peer, with its own side of that exchange as it stood then.
struct Wire {
  std::int64_t at;   // ms from the start of the exchange
  std::uint8_t ptype, pflags, window, spare;
  std::uint16_t seq;
  int len;
  std::uint32_t cwnd, ssthresh, peer_window, local_window;
  std::uint8_t peer_marked;
  bool operator==(const Wire&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Wire& w) {
  return o << "{@" << w.at << " type " << int(w.ptype) << " seq " << w.seq << " flags 0x" << std::hex
           << int(w.pflags) << std::dec << " window " << int(w.window) << " len " << w.len
           << " cwnd " << w.cwnd << "/" << w.ssthresh << " peer window " << w.peer_window
           << " ours " << w.local_window << " marked " << int(w.peer_marked) << "}";
}

// Sends that failed with the error of an ICMP port unreachable pending on the socket.
decltype(rx_sys.sendto) inner_sendto;
int refused_sends;
ssize_t counting_sendto(int fd, const void* b, std::size_t n, int flags, const sockaddr* to,
                        socklen_t len) {
  const ssize_t r = inner_sendto(fd, b, n, flags, to, len);
  if (r < 0 && errno == ECONNREFUSED) ++refused_sends;
  return r;
}

// The peers here have shown that they receive at their addresses: what is attacked is what the
// fast profile keeps toward such peers (what a server sends toward addresses not proven has tests
// of its own, security_amp_test).
class RxHostileFast : public RxHostile {
 protected:
  void SetUp() override {
    RxHostile::SetUp();
    for (int x = 1; x <= 6; ++x) rx_mark_proven(loopback_addr_of(x));
    saved_reply_bytes_ = rx_getreplybytes();
    rx_closeup();
    ASSERT_EQ(rx_setprofile(RX_PROFILE_FAST), 0);
    std::uint16_t port = 0;
    ASSERT_GE(rx_init(&port), 0) << err_record();
    rx_getusage(&before_);
  }
  void TearDown() override {
    // Nothing handed over may be left for the drain at the close, which runs in real time.
    EXPECT_EQ(usage().replies, 0) << "replies still handed over at the end of the test";
    rx_setreplybytes(saved_reply_bytes_);
    rx_profile_forget_choice();
    rx_proven_forget();
    RxHostile::TearDown();
  }

  // The whole call `calln` from p, taken by the server.
  rx_calldesc take_call_of(const Peer& p, std::uint32_t calln, std::uint8_t* buf, int len) {
    rx_calldesc cd{.recvbuf = buf, .recvlen = len, .timeout = 20};
    for (int tries = 0; tries < 100; ++tries) {
      if (rx_get_call(&cd) > 0 && cd.peer_addr == p.addr() && cd.peer_port == p.port() &&
          cd.calln == calln)
        return cd;
    }
    ADD_FAILURE() << "the call was not taken";
    return cd;
  }
  // The data segments of type ptype that p has received, put together; false when one is missing.
  static bool collect(const Peer& p, std::uint8_t ptype, std::vector<std::uint8_t>* msg) {
    std::vector<bool> have((msg->size() + RX_SEG_LEN - 1) / RX_SEG_LEN);
    std::vector<std::uint8_t> d;
    for (int n = 0; n < 100000; ++n) {
      const std::optional<rx_hdr> h = p.answer(&d);
      if (!h) break;
      const std::size_t off = std::size_t(h->seq) * RX_SEG_LEN;
      if (h->ptype != ptype || d.empty() || h->seq >= have.size() || off + d.size() > msg->size())
        continue;
      std::copy(d.begin(), d.end(), msg->begin() + std::ptrdiff_t(off));
      have[h->seq] = true;
    }
    return std::all_of(have.begin(), have.end(), [](bool b) { return b; });
  }

  std::int64_t saved_reply_bytes_ = 0;
};

// A hostile peer names another peer's live exchange: acknowledgements of its segments (the
// current one, the one before, stale, the last, beyond the message), error and busy answers, an
// abort, reply data and a call of the same number, all marked with window 255, after every
// datagram the endpoint sends to the other peer, from another port of that peer's address and
// from other addresses. The exchange (a reply handed over, or our call) goes on exactly as
// without them: the same datagrams at the same times, the same windows on both sides and the
// same congestion window at every step, and the bytes arrive intact.
TEST_F(RxHostileFast, AcksNamingAnotherPeersExchangeChangeNothingOfIt) {
  constexpr std::uint32_t CALLN = 77;
  constexpr int LEN = 40 * RX_SEG_LEN - 100;
  constexpr std::uint16_t LAST = (LEN - 1) / RX_SEG_LEN;
  constexpr int REPLY_LEN = 300;
  const auto attack = [](const Peer& p, std::uint32_t calln, std::uint16_t seq) {
    const std::uint16_t seqs[] = {seq, std::uint16_t(seq - 1), 0, LAST, LAST + 1, 65535};
    for (const std::uint8_t type : {RX_T_REPLYACK, RX_T_CALLACK})
      for (const std::uint16_t q : seqs) p.send(marked(mk_hdr(calln, q, type, RX_F_ANSWER, 255)), 0);
    p.send(marked(mk_hdr(calln, seq, RX_T_REPLYACK, RX_F_ANSWER | RX_F_ERROR, 255)), 0);
    p.send(marked(mk_hdr(calln, seq, RX_T_CALLACK, RX_F_ANSWER | RX_F_ERROR, 255)), 0);
    p.send(marked(mk_hdr(calln, seq, RX_T_CALLACK, RX_F_BUSY, 255)), 0);
    p.send(marked(mk_hdr(calln, seq, RX_T_REPLY, RX_F_ERROR, 255)), 0);
    p.send(marked(mk_hdr(calln, 0, RX_T_CNTRL, RX_F_ABORT, 255)), 0);
    p.send(marked(mk_hdr(calln, seq, RX_T_REPLY, LA, 255)), 100, 3);
    p.send(marked(mk_hdr(calln, 0, RX_T_CALL, RX_F_ACKREQ, 255)), 100, 3);
  };
  for (const bool as_server : {true, false}) {
    SCOPED_TRACE(as_server ? "a reply handed over to the engine" : "our call");
    std::vector<Wire> quiet;
    for (const bool hostile : {false, true}) {
      SCOPED_TRACE(hostile ? "with hostile peers" : "alone");
      TearDown();
      SetUp();
      Peer good(2);
      std::vector<std::unique_ptr<Peer>> bad;
      for (const int x : {2, 3, 4}) bad.push_back(std::make_unique<Peer>(x));
      const rx_counters c0 = rx_stats;
      std::vector<Wire> wire;
      std::int64_t t0 = 0;
      std::uint32_t calln = CALLN;
      const auto ours = [&]() -> const rx_assoc* {
        return as_server ? rx_find_served(good.addr(), good.port(), CALLN)
                         : rx_find_called(good.addr(), good.port(), calln);
      };
      net().on_send = [&](const VirtualNet::Sent& s) {
        if (s.addr != good.addr() || s.port != good.port()) return;
        if (s.h.ptype == RX_T_CHALLENGE) return;   // a challenge to its address, not of the exchange
        const rx_assoc* a = ours();
        if (!a) return ADD_FAILURE() << "our exchange went";
        wire.push_back({s.at_ms - t0, s.h.ptype, s.h.pflags, s.h.window, s.h.spare, s.h.seq, s.len,
                        a->cwnd, a->ssthresh, a->peer_window, a->local_window, a->peer_marked});
        if (hostile)
          for (const auto& p : bad) attack(*p, s.h.calln, s.h.seq);
        const bool asks = s.h.pflags & (RX_F_ACKREQ | RX_F_LAST);
        if (s.len <= RX_HDR_LEN || !asks) return;
        // The good peer runs fast too: it answers 3 ms later, offering a window of 64.
        const rx_hdr h = s.h;
        net().at(s.at_ms + 3, [&good, h] {
          if (h.ptype == RX_T_REPLY) good.send(marked(mk_hdr(h.calln, h.seq, RX_T_REPLYACK, RX_F_ANSWER, 64)), 0);
          if (h.ptype != RX_T_CALL) return;
          good.send(marked(mk_hdr(h.calln, h.seq, RX_T_CALLACK, RX_F_ANSWER, 64)), 0);
          if (h.pflags & RX_F_LAST) good.send(marked(mk_hdr(h.calln, 0, RX_T_REPLY, LA, 64)), REPLY_LEN, 9);
        });
      };
      const std::vector<std::uint8_t> msg = pattern(LEN, 5);
      std::vector<std::uint8_t> got(LEN);
      if (as_server) {
        good.send(marked(mk_hdr(CALLN, 0, RX_T_CALL, LA, 64)), 50, 5);
        std::uint8_t buf[64];
        rx_calldesc cd = take_call_of(good, CALLN, buf, sizeof buf);
        good.drain();
        cd.sendbuf = const_cast<std::uint8_t*>(msg.data());
        cd.sendlen = LEN;
        cd.timeout = 5000;
        t0 = net().now_ms();
        ASSERT_EQ(rx_put_reply(&cd), 0) << err_record();
        EXPECT_EQ(usage().replies, 1) << "the reply was not handed over";
        for (int i = 0; i < 500 && ours() && ours()->state == RX_S_SENDING; ++i) pump();
        ASSERT_NE(ours(), nullptr);
        EXPECT_EQ(ours()->state, RX_S_SENT) << "the reply was not acknowledged";
        EXPECT_EQ(usage().replies_failed, before_.replies_failed);
        EXPECT_TRUE(collect(good, RX_T_REPLY, &got)) << "a segment never reached the peer";
      } else {
        std::vector<std::uint8_t> in(REPLY_LEN);
        rx_calldesc cd{.peer_addr = good.addr(), .peer_port = good.port(),
                       .sendbuf = const_cast<std::uint8_t*>(msg.data()), .recvbuf = in.data(),
                       .sendlen = LEN, .recvlen = REPLY_LEN, .timeout = 5000};
        calln = std::uint32_t(rx_glob.next_calln > 0 ? rx_glob.next_calln : 1);
        t0 = net().now_ms();
        ASSERT_EQ(rx_call(&cd), REPLY_LEN) << err_record();
        EXPECT_EQ(cd.calln, calln);
        EXPECT_EQ(in, pattern(REPLY_LEN, 9)) << "the reply arrived changed";
        EXPECT_TRUE(collect(good, RX_T_CALL, &got)) << "a segment never reached the peer";
      }
      net().on_send = nullptr;
      EXPECT_EQ(got, msg) << "the message arrived changed";
      if (!hostile) {
        quiet = wire;
        // Not a trivial exchange: the window slid within a congestion window that grew.
        const auto grown = [](const Wire& w) { return w.peer_marked && w.cwnd > RX_CWND_START; };
        EXPECT_TRUE(std::any_of(wire.begin(), wire.end(), grown));
        EXPECT_EQ(wire.back().peer_window, 64u);
        // (a marked peer whose data do not show that it works from what we hold: the window
        // from before held segments)
        EXPECT_EQ(wire.back().local_window, std::min(rx_fast_window, RX_WINDOW_BEFORE));
        continue;
      }
      EXPECT_EQ(wire, quiet);
      // The hostile peers were heard, in their own exchanges only.
      EXPECT_GT(rx_stats.no_assoc - c0.no_assoc, 100u);
      for (const auto& p : bad) {
        const rx_assoc* own = rx_find_served(p->addr(), p->port(), calln);
        ASSERT_NE(own, nullptr) << "a hostile peer's own call";
        EXPECT_TRUE(own->peer_marked);
        EXPECT_EQ(own->peer_window, 255u);
      }
    }
  }
}

// Thousands of ports, some on the legitimate peer's own address, call and acknowledge their
// replies at once (a round trip of nothing), just before the first time-out, or only after it
// ran out. The round trips of the legitimate peer stay its own: between its calls its time-out
// is its own measure or, once pushed out of the table by the flood, the base time-out, never
// below its round trip (its reply is never resent) nor above the base. No more than the table's
// 64 peers keep a measure.
TEST_F(RxHostileFast, ThousandsOfPortsLeaveALegitimatePeersTimeOutItsOwn) {
  constexpr int ROUNDS = 20, PER_ROUND = 100;
  constexpr std::int64_t GOOD_RTT = 30;
  int base_limit = 0, base_tmo = 0;
  rx_gettmo(&base_limit, &base_tmo);
  Peer good(2);
  std::vector<std::unique_ptr<Peer>> flood;
  int good_sends = 0;
  net().on_send = [&](const VirtualNet::Sent& s) {
    if (s.h.ptype != RX_T_REPLY || !(s.h.pflags & (RX_F_ACKREQ | RX_F_LAST))) return;
    const rx_hdr ack = marked(mk_hdr(s.h.calln, s.h.seq, RX_T_REPLYACK, RX_F_ANSWER, 255));
    if (s.addr == good.addr() && s.port == good.port()) {
      ++good_sends;
      net().at(s.at_ms + GOOD_RTT, [&good, ack] { good.send(ack, 0); });
      return;
    }
    const std::size_t i = s.h.calln - 1000;   // flood peer i calls with 1000 + i
    if (i >= flood.size()) return;
    Peer* p = flood[i].get();
    switch (i % 3) {
      case 0: p->send(ack, 0); break;   // at once
      case 1: net().at(s.at_ms + base_tmo - 1, [p, ack] { p->send(ack, 0); }); break;
      default: net().at(s.at_ms + 3000, [p, ack] { p->send(ack, 0); }); break;   // after resends
    }
  };
  const std::vector<std::uint8_t> reply = pattern(3 * RX_SEG_LEN, 9);
  std::uint8_t buf[64];
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    for (int k = 0; k < PER_ROUND; ++k) {
      const int i = int(flood.size());
      flood.push_back(std::make_unique<Peer>(2 + i % 3));
      flood.back()->send(marked(mk_hdr(std::uint32_t(1000 + i), 0, RX_T_CALL, LA, 255)), 20);
      if (k % 32 == 31) pump();
    }
    for (int served = 0; served < 2 * PER_ROUND; ++served) {
      rx_calldesc cd{.recvbuf = buf, .recvlen = sizeof buf, .timeout = 20};
      if (rx_get_call(&cd) <= 0) break;
      cd.sendbuf = const_cast<std::uint8_t*>(reply.data());
      cd.sendlen = 100;
      ASSERT_EQ(rx_put_reply(&cd), 0) << err_record();
    }
    pass(500);

    // The legitimate peer's call now.
    const std::uint32_t calln = std::uint32_t(round + 1);
    good.send(marked(mk_hdr(calln, 0, RX_T_CALL, LA, 64)), 20);
    rx_calldesc cd = take_call_of(good, calln, buf, sizeof buf);
    const rx_assoc* a = rx_find_served(good.addr(), good.port(), calln);
    ASSERT_NE(a, nullptr);
    if (round > 0) {
      const std::int32_t rto = rx_first_rto(const_cast<rx_assoc*>(a));
      EXPECT_GE(rto, GOOD_RTT) << "below the peer's own round trip";
      EXPECT_LE(rto, base_tmo);
    }
    cd.sendbuf = const_cast<std::uint8_t*>(reply.data());
    cd.sendlen = std::int32_t(reply.size());
    cd.timeout = 5000;
    good_sends = 0;
    const std::int64_t t0 = net().now_ms();
    std::size_t sent0 = net().sent.size();
    ASSERT_EQ(rx_put_reply(&cd), 0) << err_record();
    for (int i = 0; i < 100 && a->state == RX_S_SENDING; ++i) pump();
    ASSERT_EQ(a->state, RX_S_SENT);
    EXPECT_LE(net().now_ms() - t0, GOOD_RTT + 2 * RX_TICK) << "the reply took longer than its round trip";
    int segments = 0;
    for (std::size_t k = sent0; k < net().sent.size(); ++k) {
      const VirtualNet::Sent& s = net().sent[k];
      if (s.addr == good.addr() && s.port == good.port() && s.h.ptype == RX_T_REPLY) ++segments;
    }
    EXPECT_EQ(segments, 3) << "the legitimate reply was resent";
    const std::int32_t rto = rx_first_rto(const_cast<rx_assoc*>(a));
    EXPECT_GE(rto, GOOD_RTT);
    EXPECT_LE(rto, 3 * GOOD_RTT) << "its own measure";
    good.drain();
  }
  // The table holds the 64 most recent peers at most: of those that acked at once (a time-out at
  // the floor), no more than that keep their measure, and the latest of them do.
  int measured = 0;
  bool latest_kept = false;
  for (std::size_t i = 0; i < flood.size(); i += 3) {
    rx_assoc* probe = rx_alloc_assoc();
    ASSERT_NE(probe, nullptr);
    probe->kind = RX_CLIENT;
    probe->peer_addr = flood[i]->addr();
    probe->peer_port = flood[i]->port();
    const std::int32_t rto = rx_first_rto(probe);
    rx_cleanup_ass(probe);
    EXPECT_TRUE(rto == 5 || rto == base_tmo) << rto;
    if (rto == 5) ++measured;
    if (i + 3 >= flood.size()) latest_kept = rto == 5;
  }
  EXPECT_LE(measured, 64);
  EXPECT_GT(measured, 0);
  EXPECT_TRUE(latest_kept) << "the most recent peer was pushed out";
  for (int i = 0; i < 100 && usage().replies > 0; ++i) pass(1000);
  net().on_send = nullptr;
}

// Silent clients, more than may be handed over: each asks for a reply and never acknowledges it.
// No reply is sent to completion, and none holds the server: at the bounds (bytes, and 1024
// replies) the oldest reply toward a peer that has acknowledged nothing (kept once its sending
// ended, or still under way) is shed and counted, its call's record kept, so that a resend of
// that call gets an error packet and never runs again; the resend of a call whose reply is still
// kept gets that reply. A legitimate client is served at once meanwhile, and nobody is answered
// busy. Once the associations are collected, every gauge is back at 0. A classic server hands
// its replies over as a fast one does.
TEST_F(RxHostileFast, SilentClientsBeyondTheReplyBoundsAreShed) {
  const struct {
    const char* name;
    std::int64_t reply_bytes;   // rx_setreplybytes
    int clients;
    int len;                    // of each reply
    std::int32_t replies_max;   // the gauges' bound
  } cases[] = {
      {"the bound on bytes", 16384, 60, 1000, 16},
      {"the bound of 1024 replies", std::int64_t(16) << 20, 1100, 16, 1024},
  };
  for (const int profile : {RX_PROFILE_FAST, RX_PROFILE_CLASSIC})
  for (const auto& c : cases) {
    SCOPED_TRACE(profile == RX_PROFILE_FAST ? "fast server" : "classic server");
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    rx_closeup();
    ASSERT_EQ(rx_setprofile(profile), 0);
    std::uint16_t port = 0;
    ASSERT_GE(rx_init(&port), 0) << err_record();
    rx_getusage(&before_);
    ASSERT_EQ(rx_settmo(1, 20), 0);   // a reply's sending ends after 20 + 40 ms without an ack
    ASSERT_EQ(rx_setreplybytes(c.reply_bytes), 0);
    std::vector<std::unique_ptr<Peer>> silent;
    for (int i = 0; i < c.clients; ++i) {
      silent.push_back(std::make_unique<Peer>(3 + i % 4));
      rx_hdr h = mk_hdr(1, 0, RX_T_CALL, LA, 255);
      if (i % 2) h = marked(h);   // classic and fast clients alike
      silent.back()->send(h, 20);
      if (i % 32 == 31) pump();
    }
    Peer good(2);
    const std::int64_t asked = net().now_ms();
    good.send(marked(mk_hdr(5, 0, RX_T_CALL, LA, 64)), 20);
    std::int32_t most = 0;
    std::int64_t most_bytes = 0;
    const auto watch = [&] {
      const rx_usage u = usage();
      most = std::max(most, u.replies + u.replies_kept);
      most_bytes = std::max(most_bytes, u.reply_bytes + u.kept_bytes);
    };
    std::int64_t served_at = -1;
    int busy = 0;
    net().on_send = [&](const VirtualNet::Sent& s) {
      watch();
      if (s.h.ptype == RX_T_CALLACK && (s.h.pflags & RX_F_BUSY)) ++busy;
      if (s.addr == good.addr() && s.port == good.port() && s.h.ptype == RX_T_REPLY &&
          (s.h.pflags & RX_F_LAST))
        good.send(marked(mk_hdr(s.h.calln, s.h.seq, RX_T_REPLYACK, RX_F_ANSWER, 64)), 0);
    };
    const std::vector<std::uint8_t> reply = pattern(std::size_t(c.len), 9);
    std::uint8_t buf[64];
    for (int n = 0; n < c.clients + 1; ++n) {
      rx_calldesc cd{.recvbuf = buf, .recvlen = sizeof buf, .timeout = 20};
      const int r = rx_get_call(&cd);
      ASSERT_GT(r, 0) << "a call was never taken";
      cd.sendbuf = const_cast<std::uint8_t*>(reply.data());
      cd.sendlen = c.len;
      cd.timeout = 2000;
      const bool is_good = cd.peer_addr == good.addr();
      ASSERT_EQ(rx_put_reply(&cd), 0) << err_record();
      const rx_assoc* mine = rx_find_served(cd.peer_addr, cd.peer_port, cd.calln);
      EXPECT_TRUE(mine && mine->reply_data) << "not handed over";
      watch();
      if (is_good) {
        const rx_assoc* a = rx_find_served(good.addr(), good.port(), 5);
        for (int i = 0; i < 100 && a && a->state == RX_S_SENDING; ++i) pump();
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->state, RX_S_SENT);
        served_at = net().now_ms();
      }
    }
    EXPECT_LE(most, c.replies_max);
    EXPECT_LE(most_bytes, c.reply_bytes);
    EXPECT_EQ(most, c.replies_max) << "the bound was never reached";
    ASSERT_GE(served_at, 0);
    EXPECT_LT(served_at - asked, 200) << "the legitimate client waited for the silent ones";
    const rx_usage shed = usage();
    EXPECT_EQ(shed.replies_shed - before_.replies_shed,
              std::uint32_t(c.clients + 1 - c.replies_max));
    EXPECT_EQ(busy, 0) << "a client was answered busy";

    // The first silent client's reply was shed: its resend gets an error packet, no run.
    const Peer& first = *silent.front();
    first.drain();
    first.send(mk_hdr(1, 0, RX_T_CALL, LA, 255), 20);
    pump();
    std::vector<std::uint8_t> got;
    std::optional<rx_hdr> a = first.answer(&got);
    ASSERT_TRUE(a) << "the resend of a shed call went unanswered";
    EXPECT_EQ(a->ptype, RX_T_CALLACK);
    EXPECT_EQ(a->pflags, RX_F_ERROR);
    EXPECT_EQ(a->calln, 1u);
    // The last one's reply is still kept: its resend gets it.
    const Peer& last = *silent.back();
    for (int i = 0; i < 100 && usage().replies > 0; ++i) pump();   // its sending has ended
    last.drain();
    last.send(marked(mk_hdr(1, 0, RX_T_CALL, LA, 255)), 20);
    pump();
    bool replied = false;
    const std::vector<std::uint8_t> first_segment(
        reply.begin(), reply.begin() + std::min<std::ptrdiff_t>(c.len, RX_SEG_LEN));
    for (std::optional<rx_hdr> h; (h = last.answer(&got));)
      replied = replied || (h->ptype == RX_T_REPLY && h->calln == 1 && h->seq == 0 &&
                            got == first_segment);
    EXPECT_TRUE(replied) << "the kept reply did not go again";
    rx_calldesc again{.recvbuf = buf, .recvlen = sizeof buf, .timeout = 0};
    EXPECT_EQ(rx_get_call(&again), 0) << "a call ran twice";
    net().on_send = nullptr;

    for (int i = 0; i < 100 && usage().replies > 0; ++i) pump();
    rx_garbage_collect();   // the finished exchanges go, and with them the replies kept
    const rx_usage u = usage();
    EXPECT_EQ(u.replies, 0);
    EXPECT_EQ(u.reply_bytes, 0);
    EXPECT_EQ(u.replies_kept, 0);
    EXPECT_EQ(u.kept_bytes, 0);
    EXPECT_EQ(u.held, 0);
    EXPECT_EQ(u.assocs, 0) << "a finished exchange was left";
    EXPECT_EQ(u.records, c.clients + 1) << "every call run is remembered";
  }
}

// An ICMP port unreachable for a closed port of one peer fails that peer's exchange and no
// other: a reply handed over to a client and our calls to two servers go on, sending and
// receiving, while a call to the closed port fails; and when the error is still pending on the
// socket as we send to another server, that send is made all the same.
TEST_F(RxHostileFast, PortUnreachableOfOnePeerFailsOnlyItsExchange) {
  Peer client(2), server(3), other(5);
  std::uint16_t closed_port;
  {
    Peer gone(4);
    closed_port = gone.port();
  }
  const std::uint32_t closed_addr = loopback_addr_of(4);
  inner_sendto = rx_sys.sendto;
  rx_sys.sendto = counting_sendto;
  refused_sends = 0;
  // The client acks the reply 5 ms after each segment that asks; the servers ack and reply 10 ms
  // after our call's last segment.
  net().on_send = [&](const VirtualNet::Sent& s) {
    if (s.len <= RX_HDR_LEN || !(s.h.pflags & (RX_F_ACKREQ | RX_F_LAST))) return;
    const rx_hdr h = s.h;
    if (s.addr == client.addr() && s.port == client.port() && h.ptype == RX_T_REPLY)
      net().at(s.at_ms + 5, [&client, h] {
        client.send(marked(mk_hdr(h.calln, h.seq, RX_T_REPLYACK, RX_F_ANSWER, 64)), 0);
      });
    for (Peer* p : {&server, &other}) {
      if (s.addr != p->addr() || s.port != p->port() || h.ptype != RX_T_CALL) continue;
      net().at(s.at_ms + 10, [p, h] {
        p->send(marked(mk_hdr(h.calln, h.seq, RX_T_CALLACK, RX_F_ANSWER, 64)), 0);
        if (h.pflags & RX_F_LAST) p->send(marked(mk_hdr(h.calln, 0, RX_T_REPLY, LA, 64)), 200, 9);
      });
    }
  };
  // A reply of 20 segments handed over to the client.
  client.send(marked(mk_hdr(5, 0, RX_T_CALL, LA, 64)), 20);
  std::uint8_t buf[64];
  rx_calldesc in = take_call_of(client, 5, buf, sizeof buf);
  client.drain();
  const std::vector<std::uint8_t> reply = pattern(20 * RX_SEG_LEN, 5);
  in.sendbuf = const_cast<std::uint8_t*>(reply.data());
  in.sendlen = std::int32_t(reply.size());
  in.timeout = 5000;
  ASSERT_EQ(rx_put_reply(&in), 0) << err_record();
  ASSERT_EQ(usage().replies, 1);
  // Our call to the server, collected later.
  const std::vector<std::uint8_t> out = pattern(3 * RX_SEG_LEN, 7);
  const auto call_to = [&](std::uint32_t addr, std::uint16_t port, std::uint16_t flags,
                           std::int32_t len = 3 * RX_SEG_LEN) {
    rx_calldesc cd{.peer_addr = addr, .peer_port = port, .flags = flags,
                   .sendbuf = const_cast<std::uint8_t*>(out.data()), .sendlen = len,
                   .timeout = 3000};
    return cd;
  };
  rx_calldesc to_server = call_to(server.addr(), server.port(), RXF_NOWAIT);
  ASSERT_EQ(rx_call(&to_server), 0) << err_record();

  // A call to the closed port fails at once, while the others go on.
  std::uint8_t none[16];
  rx_calldesc to_closed = call_to(closed_addr, closed_port, 0);
  to_closed.recvbuf = none;
  to_closed.recvlen = sizeof none;
  const std::int64_t t0 = net().now_ms();
  EXPECT_EQ(rx_call(&to_closed), -1);
  EXPECT_EQ(err_record().code, RXE_NOPORT) << err_record();
  EXPECT_LT(net().now_ms() - t0, 100);

  // A segment, collected later: its error is pending on the socket when we call the other server.
  rx_calldesc to_closed2 = call_to(closed_addr, closed_port, RXF_NOWAIT, 100);
  ASSERT_EQ(rx_call(&to_closed2), 0) << err_record();
  for (int i = 0; i < 100; ++i) {   // the host's answer, in real time
    pollfd pf{.fd = rx.sock, .events = POLLIN, .revents = 0};
    if (::poll(&pf, 1, 10) > 0 && (pf.revents & (POLLERR | POLLIN))) break;
  }
  rx_calldesc to_other = call_to(other.addr(), other.port(), RXF_NOWAIT);
  ASSERT_EQ(rx_call(&to_other), 0) << err_record();
  EXPECT_GT(refused_sends, 0) << "no send met the pending error";
  const rx_assoc* o = rx_find_called(other.addr(), other.port(), to_other.calln);
  ASSERT_NE(o, nullptr);
  EXPECT_NE(o->state, RX_S_FAILED);

  std::uint32_t n = to_closed2.calln;
  EXPECT_EQ(rx_wait(&n, 1000), -1);
  EXPECT_EQ(err_record().code, RXE_NOPORT) << err_record();
  for (rx_calldesc* cd : {&to_server, &to_other}) {
    n = cd->calln;
    ASSERT_EQ(rx_wait(&n, 3000), 1) << err_record();
    std::uint8_t got[256] = {};
    cd->recvbuf = got;
    cd->recvlen = sizeof got;
    ASSERT_EQ(rx_get_reply(cd), 200);
    EXPECT_TRUE(std::equal(got, got + 200, pattern(200, 9).begin())) << "a reply arrived changed";
  }
  const rx_assoc* r = rx_find_served(client.addr(), client.port(), 5);
  for (int i = 0; i < 200 && r && r->state == RX_S_SENDING; ++i) pump();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->state, RX_S_SENT) << "the reply handed over did not complete";
  EXPECT_EQ(usage().replies_failed, before_.replies_failed);
  std::vector<std::uint8_t> got(reply.size());
  EXPECT_TRUE(collect(client, RX_T_REPLY, &got));
  EXPECT_EQ(got, reply);
  std::vector<std::uint8_t> call(out.size());
  EXPECT_TRUE(collect(server, RX_T_CALL, &call));
  EXPECT_EQ(call, out);
  net().on_send = nullptr;
}

}  // namespace
