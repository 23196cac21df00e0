// call_once_test: outages between a client and a server, through the fault relay, in every pairing
// of the two profiles: whatever the outage's direction and length and the call's time-out, the
// procedure runs at most once, and the client gets its reply or the failure that says what
// happened (RX code 1: its call was never acknowledged; code 2: it was, and the reply did not
// come in time).
//
// RX runs on scaled timers in both processes: a base time-out of 40 ms (the classic schedule, and
// the span within which a copy of a call is told by its content, is 600 ms: a classic client
// resends at 40, 120 and 280 ms, a fast one at 5, 15, 35, 75, 155 and 315 ms), the records of
// calls run kept 4 s (a fast client resends no longer toward a fast server), a patient reply
// 1.5 s. Short outages end well before the last resend, long ones well after the schedule.
#include <gtest/gtest.h>

#include <cinttypes>
#include <string>

#include "tests/reliability_support.h"

namespace {

using soak::bytes;
using soak::ProfileEnv;

constexpr int RETRY_LIMIT = 3;
constexpr int BASE_TMO_MS = 40;      // the classic schedule: 40 x 15 = 600 ms
constexpr int KEEP_MS = 4000;        // records of calls run; a fast client's longest resending
constexpr int PATIENCE_MS = 1500;    // a patient reply

struct outage {
  const char* name;
  const char* client;     // profiles
  const char* server;
  const char* dir;        // "c2s", "s2c" or "both"
  int from;               // the first datagram of that direction lost
  int ms;                 // for how long
  int calltmo_s;
  int call_bytes;         // of the echo's argument
  int code;               // what the client reports: 0 the reply, else the RX code
  int runs;               // how often the procedure ran
};

void PrintTo(const outage& o, std::ostream* os) { *os << o.name; }

class Outage : public testing::TestWithParam<outage> {
 protected:
  void SetUp() override {
    rx_recall_keep_ms = KEEP_MS;   // inherited by the server's process
    rx_reply_patience_ms = PATIENCE_MS;
  }
  void TearDown() override {
    if (sid_ >= 0) free_service(sid_);
    zt_closeup();
    kivtest::stop_child(relay_.pid);
    kivtest::stop_child(server_pid_);
  }
  soak::relay relay_;
  pid_t server_pid_ = -1;
  int server_port_ = -1;
  int sid_ = -1;
};

TEST_P(Outage, ProcedureRunsOnceAndTheClientIsToldWhatHappened) {
  const outage& o = GetParam();
  const std::string log =
      testing::TempDir() + "zt_outage_" + std::to_string(::getpid()) + ".log";
  // The client's calls: the first count (1, to the server's own port), a warm-up through the
  // relay (2: the server's association learns that this client answers), the call under test
  // (3: the only one the outage counts datagrams of), the last count (4).
  constexpr std::uint32_t CALL = 3;
  {
    const ProfileEnv env(o.server);
    const soak::server s = soak::start_server(RETRY_LIMIT, BASE_TMO_MS, 60);
    server_pid_ = s.pid;
    ASSERT_GT(server_pid_, 0);
    const std::string dir = std::string(o.dir) == "both" ? "-outage" : "-" + std::string(o.dir) + "-outage";
    relay_ = soak::start_relay(s.port, 1,
                               {dir, std::to_string(o.from) + ":" + std::to_string(o.ms),
                                "-outage-calln", std::to_string(CALL)},
                               log, 60);
    ASSERT_GT(relay_.pid, 0);
    server_port_ = s.port;
  }
  const ProfileEnv env(o.client);
  const int direct = soak::import_soak(server_port_, 5);
  ASSERT_GE(direct, 0);
  sid_ = soak::import_soak(relay_.port, o.calltmo_s);
  ASSERT_GE(sid_, 0);
  ASSERT_EQ(rx_getprofile(), std::string(o.client) == "classic" ? RX_PROFILE_CLASSIC : RX_PROFILE_FAST);
  ASSERT_EQ(rx_settmo(RETRY_LIMIT, BASE_TMO_MS), 0);

  const std::optional<std::vector<std::uint32_t>> before = soak::tally(direct);
  ASSERT_TRUE(before) << errstring;
  ASSERT_TRUE(soak::call(sid_, soak::P_ECHO, {1, 2, 3})) << errstring;
  ASSERT_EQ(zt_sgetptr(sid_)->rxcall.calln, CALL - 1) << "the call numbers moved";

  const bytes args = soak::pattern(std::size_t(o.call_bytes), 5);
  const kivtest::clock::time_point t0 = kivtest::clock::now();
  const std::optional<bytes> r = soak::call(sid_, soak::P_ECHO, args);
  const int ms = kivtest::ms_since(t0);
  const int type = errtype, code = errno;
  ASSERT_EQ(zt_sgetptr(sid_)->rxcall.calln, CALL);
  // Whatever the client's peers still send, its call is over: the count once the outage is.
  if (ms < o.ms + 200) ::usleep(useconds_t(o.ms + 200 - ms) * 1000);
  const std::optional<std::vector<std::uint32_t>> after = soak::tally(direct);
  ASSERT_TRUE(after) << errstring;
  const std::uint32_t runs = (*after)[soak::TALLY_SERVED] - (*before)[soak::TALLY_SERVED] - 2;
  std::printf("OUTAGE %s: %s after %d ms, ran %u\n", o.name,
              r ? "reply" : ("RX code " + std::to_string(code)).c_str(), ms, unsigned(runs));
  EXPECT_EQ(runs, std::uint32_t(o.runs)) << "the procedure ran " << runs << " times";
  if (o.code == 0) {
    ASSERT_TRUE(r) << "RX code " << code << ": " << zt_perrorstr();
    EXPECT_EQ(*r, args);
  } else {
    EXPECT_FALSE(r);
    EXPECT_EQ(type, ZT_ET_RX);
    EXPECT_EQ(code, o.code);
  }
  free_service(direct);
}

INSTANTIATE_TEST_SUITE_P(
    Outages, Outage,
    testing::Values(
        // fast client, fast server
        outage{"ff_ack_and_reply_lost_200ms", "fast", "fast", "s2c", 0, 200, 3, 40, 0, 1},
        outage{"ff_ack_and_reply_lost_1500ms", "fast", "fast", "s2c", 0, 1500, 3, 40, 1, 1},
        outage{"ff_reply_lost_800ms", "fast", "fast", "s2c", 1, 800, 3, 40, 0, 1},
        outage{"ff_reply_lost_3s", "fast", "fast", "s2c", 1, 3000, 2, 40, 2, 1},
        outage{"ff_call_lost_200ms", "fast", "fast", "c2s", 0, 200, 3, 40, 0, 1},
        outage{"ff_call_lost_1500ms", "fast", "fast", "c2s", 0, 1500, 3, 40, 1, 0},
        outage{"ff_both_ways_1500ms", "fast", "fast", "both", 0, 1500, 3, 40, 1, 0},
        // five segments: the server's ack of the first burst (three segments, as every exchange
        // starts) shows the mark; then the last ack and the reply are lost, and the client
        // resends while the server remembers the call
        outage{"ff_marked_last_ack_and_reply_lost_2500ms", "fast", "fast", "s2c", 1, 2500, 8,
               2100, 0, 1},
        outage{"ff_marked_last_ack_and_reply_lost_6s", "fast", "fast", "s2c", 1, 6000, 8, 2100,
               1, 1},
        // fast client, classic server: it resends no longer than the classic schedule
        outage{"fc_ack_and_reply_lost_200ms", "fast", "classic", "s2c", 0, 200, 3, 40, 0, 1},
        outage{"fc_ack_and_reply_lost_1500ms", "fast", "classic", "s2c", 0, 1500, 3, 40, 1, 1},
        outage{"fc_three_segments_ack_lost_2500ms", "fast", "classic", "s2c", 0, 2500, 8, 1100,
               1, 1},
        outage{"fc_reply_lost_3s", "fast", "classic", "s2c", 1, 3000, 2, 40, 2, 1},
        // classic client
        outage{"cf_ack_and_reply_lost_150ms", "classic", "fast", "s2c", 0, 150, 3, 40, 0, 1},
        outage{"cf_ack_and_reply_lost_1500ms", "classic", "fast", "s2c", 0, 1500, 3, 40, 1, 1},
        outage{"cc_ack_and_reply_lost_150ms", "classic", "classic", "s2c", 0, 150, 3, 40, 0, 1},
        outage{"cc_ack_and_reply_lost_1500ms", "classic", "classic", "s2c", 0, 1500, 3, 40, 1,
               1},
        outage{"cc_call_lost_1500ms", "classic", "classic", "c2s", 0, 1500, 3, 40, 1, 0}),
    [](const testing::TestParamInfo<outage>& i) { return std::string(i.param.name); });

}  // namespace
