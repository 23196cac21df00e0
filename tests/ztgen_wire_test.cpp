// ztgen_wire_test: the generated modules of "kiv" and "ztr", which the programs and the runtime
// use, against transcripts recorded from the hand-written modules they replaced. Behind one
// recording runtime boundary the client sides must send the same call buffers and make the same
// of every reply (whole, cut, failed), with the same error record down to its file and line, and
// the server sides must answer every call data with the same reply bytes or error; then the test
// programs run over 127.0.0.1.
#include <gtest/gtest.h>

#include <string>

#include "tests/ztgen_support.h"

using ztgen_test::count;
using ztgen_test::run;
using ztgen_test::scratch;

namespace {

std::string recorded(const char* name) {
  return ztgen_test::read_file(std::string(ZT_SOURCE_DIR "/tests/ztgen/") + name + ".expected");
}

}  // namespace

TEST(ZtgenWire, KivClientStubsSendAndReadAsRecorded) {
  scratch dir;
  const auto gen = run({WIRE_KIV_CLIENT}, dir);
  ASSERT_EQ(gen.status, 0) << gen.err;
  const std::string want = recorded("wire_kiv_client");
  // per procedure the whole reply, every cut of it and a failed call, and one call after free_kiv
  EXPECT_EQ(count(want, "zt_call type 1 sid 3 "), 10u * 2 + (2 + 2 + 4 + 8 + 4 + 8 + 4 + 8 + 10 + 18));
  EXPECT_EQ(count(want, " err 10 9 "), 68u);
  EXPECT_EQ(count(want, " err 10 9 charx() at kiv_cl:100\n"), 2u);   // the module and line kiv always reported
  EXPECT_EQ(count(want, " err 10 9 double2() at kiv_cl:109\n"), 18u);
  EXPECT_EQ(gen.out, want);
}

TEST(ZtgenWire, KivServerStubsAnswerAsRecorded) {
  scratch dir;
  const auto gen = run({WIRE_KIV_SERVER}, dir);
  ASSERT_EQ(gen.status, 0) << gen.err;
  const std::string want = recorded("wire_kiv_server");
  EXPECT_EQ(count(want, "export_service kiv (null) 1807 0 1 0 0 0 (null) 800 p_rx p_null p_null 60 30 493 0 0 0 20 10 699\n"), 1u);
  EXPECT_EQ(count(want, "Compare failed\n"), 1u);   // float2 with 3.0; cut data never reaches it
  EXPECT_EQ(count(want, " no reply err 10 9 server_"), 81u);   // every cut of every call data
  EXPECT_EQ(count(want, " err 10 9 server_float2() at kiv_server:108\n"), 18u);
  EXPECT_EQ(gen.out, want);
}

TEST(ZtgenWire, ZtrClientStubsSendAndReadAsRecorded) {
  scratch dir;
  const auto gen = run({WIRE_ZTR_CLIENT}, dir);
  ASSERT_EQ(gen.status, 0) << gen.err;
  const std::string want = recorded("wire_ztr_client");
  EXPECT_EQ(count(want, "import_service ztr server1 1807 0 1 0 0 0 (null) 800 p_rx p_null p_null 60 9 493 0 0 0 20 650\n"), 1u);
  EXPECT_EQ(count(want, "zt_call type 1 sid 3 "), 3u * 2 + (4 + 2 + 56));
  EXPECT_EQ(count(want, "zt_send_call type 4 sid 3 "), 2u);
  EXPECT_EQ(count(want, " err 10 9 "), 62u);
  EXPECT_EQ(count(want, " err 10 9 ztr_newserv() at ztr_client:57\n"), 2u);
  EXPECT_EQ(gen.out, want);
}

TEST(ZtgenWire, ZtrServerStubsAnswerAsRecorded) {
  scratch dir;
  const auto gen = run({WIRE_ZTR_SERVER}, dir);
  ASSERT_EQ(gen.status, 0) << gen.err;
  const std::string want = recorded("wire_ztr_server");
  EXPECT_EQ(count(want, "export_service ztr (null) 1807 0 1 0 0 0 (null) 800 p_rx p_null p_null 60 30 493 0 0 0 20 5 650\n"
                        "tables 0:stub/1/12 1:stub/1/9 2:stub/1/8 3:stub/1/49 4:stub/1/76\n"), 1u);
  EXPECT_EQ(count(want, " no reply err 10 9 server_"), 4u * 6 + 8);   // every cut of every call data
  EXPECT_EQ(count(want, " err 10 9 server_stat_req() at ztr_server:139\n"), 8u);
  EXPECT_EQ(count(want, "3 4 of 4 -> len 72:"), 1u);
  EXPECT_EQ(gen.out, want);
}

// kiv against kivd, both on the stubs generated at build time: the banner on stdout and the ten
// ok lines on stderr, exit status 0.
TEST(ZtgenWire, TestProgramsOnGeneratedStubsPassTheEndToEndTest) {
  scratch dir;
  const std::uint16_t port = ztgen_test::free_udp_port();
  const pid_t server = ztgen_test::spawn({KIVD_PATH, "-port", std::to_string(port)}, dir.file("server.out"));
  ASSERT_GT(server, 0);
  ASSERT_TRUE(ztgen_test::wait_until_bound(port));
  const auto r = run({KIV_PATH, "127.0.0.1", "-port", std::to_string(port)}, dir, std::chrono::seconds(60));
  ztgen_test::stop(server);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "'kiv' v 2.00: test ZT/RPC version 2.14 for simple variables to '127.0.0.1'\n");
  EXPECT_EQ(count(r.err, ") ok\n"), 10u) << r.err;
  EXPECT_EQ(count(r.err, "\n"), 10u) << r.err;
}
