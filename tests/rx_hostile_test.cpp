// rx_hostile_test: peers that try to make an endpoint hold what it cannot give back. Raw UDP
// sockets on 127.0.0.0/8 flood the endpoint in virtual time; after each flood the endpoint's own
// counters (associations, packets, bytes held) are checked against the bounds set, and a
// legitimate client on another address is served while the flood lasts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "tests/test_peer.h"

namespace {

constexpr std::uint8_t LA = RX_F_LAST | RX_F_ACKREQ;

std::uint32_t addr_of(int last_byte) { return htonl(0x7F000000u | std::uint32_t(last_byte)); }

// A UDP socket on 127.0.0.x that sends crafted datagrams to the endpoint and reads its answers.
class Peer {
 public:
  explicit Peer(int last_byte = 1) : addr_(addr_of(last_byte)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr_;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
      ADD_FAILURE() << "peer socket: " << std::strerror(errno);
      return;
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = sa.sin_port;
  }
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::uint32_t addr() const { return addr_; }
  std::uint16_t port() const { return port_; }   // network order

  void send(const rx_hdr& h, int n, std::uint8_t seed = 0) const {
    std::vector<std::uint8_t> b(RX_HDR_LEN + std::size_t(n));
    rx_put_hdr(b.data(), h);
    for (int i = 0; i < n; ++i) b[RX_HDR_LEN + i] = pattern_byte(std::size_t(h.seq) * 512 + i, seed);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = loopback_addr();
    to.sin_port = htons(std::uint16_t(rx.local_port));
    ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The next datagram from the endpoint, if one is there now.
  std::optional<rx_hdr> answer() const {
    std::uint8_t b[600];
    const ssize_t n = ::recv(fd_, b, sizeof b, MSG_DONTWAIT);
    if (n < RX_HDR_LEN) return std::nullopt;
    return rx_parse_hdr(b);
  }
  void drain() const {
    while (answer()) {
    }
  }

 private:
  std::uint32_t addr_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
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
    for (int x = 1; x <= 8; ++x) EXPECT_LE(rx_held_by(addr_of(x)), b.held_per_addr) << x;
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
  EXPECT_EQ(rx_held_by(addr_of(1)), 0) << "incomplete calls outlived the idle age";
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
  EXPECT_GT(rx_held_by(addr_of(1)), b.held_per_addr / 2) << "the flood was not stored at all";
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
// the exchange given up, even though it is the oldest and floods fill the bounds around it.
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

// A server exchange whose reply ran out of time (kept for the client's next call) and a call that
// stopped arriving both end after the idle age; a sweep would never release either.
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
  ASSERT_EQ(rx_put_reply(&cd), 0);   // handed over, never acknowledged
  rx_replies_drain();
  ASSERT_EQ(usage().replies_failed - before_.replies_failed, 1u);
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

}  // namespace
