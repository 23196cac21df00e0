// rx_wire_test: the RX header layout, the queue operations, the settings and profiles, the error
// texts and the time arithmetic.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rx/rx_rtt.h"
#include "tests/test_peer.h"

namespace {

TEST(RxWire, HeaderRoundTripsBigEndian) {
  std::uint8_t b[RX_HDR_LEN];
  rx_put_hdr(b, {.calln = 0x01020304, .seq = 0x0506, .magic = RX_MAGIC, .ptype = RX_T_REPLY,
                 .window = 3, .pflags = RX_F_LAST | RX_F_ACKREQ});
  // Byte order is calln (4), seq (2), magic (2), ptype, window and pflags (1 each), then a zero. b
  // starts uninitialised, so that last zero matches only if rx_put_hdr writes it. The two flags
  // combine to 0x0A.
  const std::uint8_t want[RX_HDR_LEN] = {1, 2, 3, 4, 5, 6, 0x04, 0xD2, 2, 3, 0x0A, 0};
  EXPECT_EQ(0, std::memcmp(b, want, sizeof want));
  const rx_hdr h = rx_parse_hdr(b);
  EXPECT_EQ(h.calln, 0x01020304u);
  EXPECT_EQ(h.seq, 0x0506);
  EXPECT_EQ(h.ptype, RX_T_REPLY);
  EXPECT_EQ(h.pflags, 0x0A);
}

TEST(RxWire, PortsAreKeptInNetworkOrder) {
  const std::uint16_t net = rx_net16(0x1234);
  std::uint8_t b[2];
  // Copying the raw bytes shows the order in memory whatever the host's endianness; comparing net
  // as a number would give different results on different hosts.
  std::memcpy(b, &net, 2);
  EXPECT_EQ(b[0], 0x12);
  EXPECT_EQ(b[1], 0x34);
  EXPECT_EQ(rx_host16(net), 0x1234);
}

struct Item {
  Item* next;
  int id;
};

// Reads the queue from head to its null link and checks on the way that tail agrees: it must name
// the last item reached, or be null when the queue is empty. A mismatch is recorded as a failure,
// but the ids are still returned.
std::vector<int> ids(const rx_queue<Item>& q) {
  std::vector<int> v;
  for (const Item* p = q.head; p; p = p->next) v.push_back(p->id);
  if (!v.empty()) EXPECT_EQ(q.tail->id, v.back());
  else EXPECT_EQ(q.tail, nullptr);
  return v;
}

TEST(RxQueue, DeleteFromEachPlace) {
  const struct {
    const char* name;
    int n;        // items 0 .. n-1 queued
    int target;   // deleted; n means an item not in the queue
    std::vector<int> left;
  } cases[] = {
      {"the only element", 1, 0, {}},       {"the head", 3, 0, {1, 2}},
      {"the middle", 3, 1, {0, 2}},         {"the tail", 3, 2, {0, 1}},
      {"not in the queue", 3, 3, {0, 1, 2}}, {"from an empty queue", 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Item items[4] = {{nullptr, 0}, {nullptr, 1}, {nullptr, 2}, {nullptr, 3}};
    rx_queue<Item> q{};
    for (int i = 0; i < c.n; ++i) q_atail(&q, &items[i]);
    // Where target equals n, the item was never queued, so the delete must leave the queue as it
    // was and the item's link null.
    q_delete(&q, &items[c.target]);
    EXPECT_EQ(ids(q), c.left);
    EXPECT_EQ(items[c.target].next, nullptr);
    // items[3] is free in every row, since n is at most 3. After deleting item 2 of 0, 1, 2 the
    // tail must have moved back to item 1; a stale tail would hang the new item behind one that
    // can't be reached from head.
    q_atail(&q, &items[3]);   // the tail is still right for appending
    std::vector<int> want = c.left;
    want.push_back(3);
    EXPECT_EQ(ids(q), want);
  }
}

TEST(RxQueue, HeadOperations) {
  // The bogus link in a is never meant to be followed. It shows that q_ahead overwrites whatever
  // link an item brings along, as ids would otherwise walk into address 1.
  Item a{reinterpret_cast<Item*>(0x1), 1}, b{nullptr, 2};
  rx_queue<Item> q{};
  EXPECT_EQ(q_rhead(&q), nullptr);
  q_ahead(&q, &a);   // on an empty queue: head and tail, link cleared
  EXPECT_EQ(a.next, nullptr);
  q_ahead(&q, &b);
  EXPECT_EQ(ids(q), (std::vector<int>{2, 1}));
  EXPECT_EQ(q_rhead(&q), &b);
  // b pointed at a while queued, so a null here means that q_rhead clears the link of the item it
  // hands out.
  EXPECT_EQ(b.next, nullptr);
  EXPECT_EQ(q_rhead(&q), &a);
  EXPECT_EQ(ids(q), std::vector<int>{});
}

// The rows sit on the edges of the accepted ranges: 0 to 4 for the limit and 10 to 4000 for the
// base, both ends included.
TEST(RxSettings, RetryLimitAndBaseTimeOutBounds) {
  const struct {
    int limit, base, result;
  } cases[] = {{5, 400, -1}, {-1, 400, -1}, {3, 9, -1}, {3, 4001, -1}, {4, 10, 0}, {0, 4000, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.limit << ", " << c.base);
    // Known values before each row make a refused call visible: 3 and 400 must both survive, even
    // when just one of the two arguments was bad.
    rx.retry_limit = 3;
    rx.base_tmo = 400;
    errtype = 77;
    EXPECT_EQ(rx_settmo(c.limit, c.base), c.result);
    EXPECT_EQ(errtype, 77) << "the record is never touched";
    int limit, base;
    rx_gettmo(&limit, &base);
    EXPECT_EQ(limit, c.result ? 3 : c.limit);
    EXPECT_EQ(base, c.result ? 400 : c.base);
  }
}

// The profile: fast by default, chosen by the program (which wins) or by ZT_RX_PROFILE when the
// endpoint opens; a bad value of either changes nothing.
TEST(RxSettings, ProfileFromTheProgramOrTheEnvironment) {
  rx_profile_forget_choice();
  ::unsetenv("ZT_RX_PROFILE");
  rx_prof = RX_FAST;
  EXPECT_EQ(rx_getprofile(), RX_PROFILE_FAST) << "the default";
  errtype = 77;
  for (const int bad : {0, 3, -1}) EXPECT_EQ(rx_setprofile(bad), -1) << bad;
  EXPECT_EQ(errtype, 77) << "the record is never touched";
  EXPECT_EQ(rx_getprofile(), RX_PROFILE_FAST);

  const struct {
    const char* env;
    int chosen;   // by the program before the endpoint opens; 0: none
    int profile;
    const char* message;
  } cases[] = {
      {"classic", 0, RX_PROFILE_CLASSIC, ""},
      {"fast", 0, RX_PROFILE_FAST, ""},
      {"turbo", 0, RX_PROFILE_FAST,
       "ZT_RX_PROFILE=\"turbo\" is not an RX profile (classic or fast); using fast\n"},
      {"", 0, RX_PROFILE_FAST,
       "ZT_RX_PROFILE=\"\" is not an RX profile (classic or fast); using fast\n"},
      {"fast", RX_PROFILE_CLASSIC, RX_PROFILE_CLASSIC, ""},
      {"classic", RX_PROFILE_FAST, RX_PROFILE_FAST, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    // The choice and rx_prof outlive a row, so both are reset; otherwise a classic row could
    // decide the result of the next one.
    rx_profile_forget_choice();
    rx_prof = RX_FAST;
    if (c.chosen) {
      ASSERT_EQ(rx_setprofile(c.chosen), 0);
    }
    ::setenv("ZT_RX_PROFILE", c.env, 1);
    // The capture has to be in place before rx_init, because the complaint about a bad environment
    // value is written while the endpoint opens. Rows with a valid value expect no output at all.
    StderrCapture err;
    std::uint16_t port = 0;
    ASSERT_GE(rx_init(&port), 0);
    EXPECT_EQ(err.text(), c.message);
    EXPECT_EQ(rx_getprofile(), c.profile);
    EXPECT_EQ(rx_prof.icmp, c.profile == RX_PROFILE_FAST);
    // Closing lets the next row open the endpoint anew, which is when ZT_RX_PROFILE is looked at.
    rx_closeup();
  }
  ::unsetenv("ZT_RX_PROFILE");
  // Puts the process-wide state back so that tests running later in this process start from the
  // default profile.
  rx_profile_forget_choice();
  rx_prof = RX_FAST;
}

// Samples in, time-outs out: the first sample sets the smoothed round trip and half of it as the
// deviation; each later one moves them by 1/8 and 1/4; the time-out is srtt + max(1 ms, 4 rttvar)
// in whole ms, within the floor and the ceiling; before any sample, the initial one.
TEST(RxRtt, TimeOutsFromSamples) {
  // Worked rows: 2 ms then 10 ms gives srtt 2000 + 8000/8 = 3000, rttvar 1000 + (8000 - 1000)/4 =
  // 2750 and a time-out of 3000 + 11000 us = 14 ms. In the reverse order the deviation is 8000,
  // taken from the old 10000; taken from the new 9000 it would be 7000, giving rttvar 5500 and not
  // 5750. Steady 2 ms shows the integer division: 1000, 750, 563, 423.
  const struct {
    const char* name;
    std::vector<std::int64_t> samples_us;
    std::int64_t srtt_us, rttvar_us;
    std::int32_t rto;   // initial 400, floor 5, ceiling 400
  } cases[] = {
      {"no sample: the initial time-out", {}, 0, 0, 400},
      {"one sample of 2 ms", {2000}, 2000, 1000, 6},
      {"one of 100 ms", {100000}, 100000, 50000, 300},
      {"one of 300 ms: the ceiling", {300000}, 300000, 150000, 400},
      {"one of 50 us: the floor", {50}, 50, 25, 5},
      {"steady 2 ms: 4 ms, within the floor", {2000, 2000, 2000, 2000}, 2000, 423, 5},
      {"2 ms then 10 ms", {2000, 10000}, 3000, 2750, 14},
      {"10 ms then 2 ms: the deviation from the old smoothed value", {10000, 2000}, 9000, 5750, 32},
      {"a zero sample counts as 1 us", {0}, 1, 0, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rx_rtt r;
    for (const std::int64_t s : c.samples_us) r.sample(s);
    EXPECT_EQ(r.srtt_us, c.srtt_us);
    EXPECT_EQ(r.rttvar_us, c.rttvar_us);
    EXPECT_EQ(r.rto_ms(400, 5, 400), c.rto);
  }
  rx_rtt r;
  EXPECT_EQ(r.rto_ms(2, 5, 400), 5) << "the initial time-out within the floor too";
  r.sample(2000);
  // One sample of 2000 us asks for 2000 + 4 * 1000 us = 6 ms, so a floor of 10 raises it and, on
  // the next line, a ceiling of 4 cuts it.
  EXPECT_EQ(r.rto_ms(400, 10, 400), 10);
  EXPECT_EQ(r.rto_ms(400, 1, 4), 4);
}

TEST(RxErrors, TextsOfTheCodes) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {1, "timeout on message transmission"},
      {2, "timeout on reply for acknowledged call"},
      {3, "too many asynch calls pending"},
      {4, "invalid call number filled in call descriptor"},
      {5, "RX already initialised"},
      {6, "no RX association at the remote port"},
      {7, "no RX port at the remote IP address"},
      {8, "unexpected behavior of RX"},
      {9, "bad length of send or receive data"},
      {10, "bad use of RX protocol"},
      {11, "timeout on receiving (kernel only)"},
      {12, "host not found or no access to nameserver"},
      {0, "Error code 0"},
      {13, "Error code 13"},
      {-7, "Error code -7"},
  };
  // Codes 1 to 12 have fixed texts; those outside, zero and negative ones included, must still
  // yield a printable text carrying the number.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(rxerror(c.code), c.text);
  }
}

TEST(RxErrors, AddressesPrintAsNotImplemented) {
  EXPECT_STREQ(print_ipaddr(0), "not impl");
  EXPECT_STREQ(print_ipaddr(0x0100007F), "not impl");
  rx_trace("anything");   // accepted, no effect
}

TEST(RxTime, ElapsedMillisecondsTruncate) {
  const struct {
    zt_time from, to;
    std::int32_t ms;
  } cases[] = {{{5, 0}, {5, 999}, 0},        {{5, 0}, {5, 1999}, 1},
               {{5, 999999}, {6, 0}, 1},  // 1000 + (0 - 999999) / 1000 = 1000 - 999
               {{5, 500}, {7, 100}, 2000},   {{5, 0}, {65, 0}, 60000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    // Seconds and microseconds are subtracted separately, and the microsecond part is truncated
    // toward zero. From {5, 500} to {7, 100} that is 2000 + (-400)/1000 = 2000, although only
    // 1999.6 ms passed, so a result can be slightly high.
    EXPECT_EQ(tm_elapsed_ms(c.from, c.to), c.ms);
  }
}

TEST(RxTime, TimerRoundingAndMessageTimeOuts) {
  const struct {
    std::int32_t ms, tick, tmo;
  } cases[] = {{-5, 20, 60000}, {0, 20, 60000}, {1, 20, 20},       {19, 20, 20},
               {20, 20, 20},    {39, 20, 39},   {1234, 1220, 1234}, {60001, 60000, 60001}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    // rx_round_tick is checked for positive values only. It rounds down to a multiple of 20 but
    // never below 20: 39 gives 20, 1234 gives 1220 and 1 gives 20.
    if (c.ms > 0) {
      EXPECT_EQ(rx_round_tick(c.ms), c.tick);
    }
    // Zero or less selects 60000; a positive value is raised to at least 20 but otherwise kept
    // unrounded, so 39 stays 39.
    EXPECT_EQ(rx_msg_tmo(c.ms), c.tmo) << "a negative time-out counts as 0";
  }
}

// Lives outside the test because recording_clock is installed as a plain function pointer and
// can't capture a local.
clockid_t asked_clock = -1;
int recording_clock(clockid_t id, timespec* ts) noexcept {
  asked_clock = id;
  ts->tv_sec = 12;
  // The trailing 999 ns tells truncation from rounding: tm_now must give 345678 us, where rounding
  // would give 345679.
  ts->tv_nsec = 345678999;
  return 0;
}

TEST(RxTime, ClockIsMonotonic) {
  const rx_sys_ops saved = rx_sys;
  rx_sys.clock_gettime = recording_clock;
  zt_time t;
  tm_now(&t);
  // The real clock is restored before the checks, so nothing after this point runs on the frozen
  // time.
  rx_sys = saved;
  EXPECT_EQ(asked_clock, CLOCK_MONOTONIC);
  EXPECT_EQ(t.sec, 12);
  EXPECT_EQ(t.usec, 345678);
}

}  // namespace
