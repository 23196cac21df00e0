// Interoperation of the two RX profiles through the fault relay: every pairing of client and server
// profile (classic-classic, classic-fast, fast-classic, fast-fast) passes kiv against kivd at 5%
// loss with duplication and reordering, and a 1 MiB call at 1% loss. A fast endpoint that meets a
// classic one keeps to the classic rules toward it, so each pairing must work both ways.
#include <gtest/gtest.h>

#include <string>

#include "tests/reliability_support.h"
#include "tests/udp_support.h"

namespace {

using soak::bytes;

struct pairing {
  int client, server;
};
const char* profile_name(int p) { return p == RX_PROFILE_CLASSIC ? "classic" : "fast"; }
std::string pairing_name(const testing::TestParamInfo<pairing>& i) {
  return std::string(profile_name(i.param.client)) + "_" + profile_name(i.param.server);
}

class Interop : public testing::TestWithParam<pairing> {
 protected:
  void TearDown() override {
    if (sid_ >= 0) free_service(sid_);
    zt_closeup();
    kivtest::stop_child(relay_.pid);
    kivtest::stop_child(server_pid_);
    ::unsetenv("ZT_RX_PROFILE");
  }
  void start_relay(int server_port, const std::vector<std::string>& faults) {
    const std::string log = testing::TempDir() + "zt_interop_" + std::to_string(::getpid()) + ".log";
    relay_ = soak::start_relay(server_port, 7, faults, log, 120);
    ASSERT_GT(relay_.pid, 0);
  }

  soak::relay relay_;
  pid_t server_pid_ = -1;
  int sid_ = -1;
};

// kiv's ten calls against kivd through 5% loss, 5% duplication and 5% reordering each way.
TEST_P(Interop, KivAgainstKivdThroughLossDuplicationAndReordering) {
  const std::uint16_t port = free_udp_port();
  ::setenv("ZT_RX_PROFILE", profile_name(GetParam().server), 1);
  server_pid_ = kivtest::spawn({KIVD_PATH, "-port", std::to_string(port)});
  ASSERT_GT(server_pid_, 0);
  for (int i = 0; i < 100 && !udp_port_seen(port); ++i) ::usleep(20000);
  ASSERT_TRUE(udp_port_bound(port)) << "kivd did not start";
  start_relay(port, {"-drop", "5", "-dup", "5", "-reorder", "5"});
  ::setenv("ZT_RX_PROFILE", profile_name(GetParam().client), 1);
  const kivtest::run_result r =
      kivtest::run({KIV_PATH, "127.0.0.1", "-port", std::to_string(relay_.port)}, 90000);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("failed"), std::string::npos) << r.err;
}

// One call of 1 MiB, checked whole by the server, through 1% loss each way; RX on a tenth of its
// default timers on both sides, so that classic's losses cost 40 ms each instead of 400.
TEST_P(Interop, MegabyteCallAtOnePercentLoss) {
  ASSERT_EQ(rx_setprofile(GetParam().server), 0);   // the server process inherits it
  const soak::server s = soak::start_server(3, 40, 120);
  server_pid_ = s.pid;
  ASSERT_GT(server_pid_, 0);
  start_relay(s.port, {"-drop", "1"});
  ASSERT_EQ(rx_setprofile(GetParam().client), 0);
  sid_ = soak::import_soak(relay_.port, 60);
  ASSERT_GE(sid_, 0);
  ASSERT_EQ(rx_settmo(3, 40), 0);
  bytes b = soak::be32(77);
  const bytes data = soak::pattern(1 << 20, 77);
  b.insert(b.end(), data.begin(), data.end());
  bytes want = soak::be32(1 << 20);
  const bytes one = soak::be32(1);
  want.insert(want.end(), one.begin(), one.end());
  const std::optional<bytes> got = soak::call(sid_, soak::P_CHECK, b);
  ASSERT_TRUE(got) << "errtype " << errtype << " code " << errno << " at " << (errfile ? errfile : "")
                   << " " << errline;
  EXPECT_EQ(*got, want);
}

INSTANTIATE_TEST_SUITE_P(Profiles, Interop,
                         testing::Values(pairing{RX_PROFILE_CLASSIC, RX_PROFILE_CLASSIC},
                                         pairing{RX_PROFILE_CLASSIC, RX_PROFILE_FAST},
                                         pairing{RX_PROFILE_FAST, RX_PROFILE_CLASSIC},
                                         pairing{RX_PROFILE_FAST, RX_PROFILE_FAST}),
                         pairing_name);

}  // namespace
