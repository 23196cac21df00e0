// ztgen_wire_test: the generated modules of "kiv" and "ztr" against the hand-written ones. Behind one
// recording runtime boundary both client sides must send the same call buffers and make the same
// of every reply (whole, cut, failed), and both server sides must answer every call data with the
// same reply bytes or error; then the test programs run on generated stubs over 127.0.0.1.
#include <gtest/gtest.h>

#include <string>

#include "tests/ztgen_support.h"

using ztgen_test::count;
using ztgen_test::run;
using ztgen_test::scratch;

TEST(ZtgenWire, KivClientStubsSendAndReadExactlyAsTheHandWrittenOnes) {
  scratch dir;
  const auto hand = run({WIRE_KIV_CLIENT_HAND}, dir);
  const auto gen = run({WIRE_KIV_CLIENT_GEN}, dir);
  ASSERT_EQ(hand.status, 0) << hand.err;
  ASSERT_EQ(gen.status, 0) << gen.err;
  // per procedure the whole reply, every cut of it and a failed call, and one call after free_kiv
  EXPECT_EQ(count(hand.out, "zt_call type 1 sid 3 "), 10u * 2 + (2 + 2 + 4 + 8 + 4 + 8 + 4 + 8 + 10 + 18));
  EXPECT_EQ(count(hand.out, " err 10 9 "), 68u);
  EXPECT_EQ(gen.out, hand.out);
}

TEST(ZtgenWire, KivServerStubsAnswerExactlyAsTheHandWrittenOnes) {
  scratch dir;
  const auto hand = run({WIRE_KIV_SERVER_HAND}, dir);
  const auto gen = run({WIRE_KIV_SERVER_GEN}, dir);
  ASSERT_EQ(hand.status, 0) << hand.err;
  ASSERT_EQ(gen.status, 0) << gen.err;
  EXPECT_EQ(count(hand.out, "export_service kiv (null) 1807 0 1 0 0 0 (null) 800 p_rx p_null p_null 60 30 493 0 0 0 20 10 699\n"), 1u);
  EXPECT_EQ(count(hand.out, "Compare failed\n"), 1u);   // float2 with 3.0; cut data never reaches it
  EXPECT_EQ(count(hand.out, " no reply err 10 9 server_"), 81u);   // every cut of every call data
  EXPECT_EQ(gen.out, hand.out);
}

TEST(ZtgenWire, ZtrClientStubsSendAndReadExactlyAsTheHandWrittenOnes) {
  scratch dir;
  const auto hand = run({WIRE_ZTR_CLIENT_HAND}, dir);
  const auto gen = run({WIRE_ZTR_CLIENT_GEN}, dir);
  ASSERT_EQ(hand.status, 0) << hand.err;
  ASSERT_EQ(gen.status, 0) << gen.err;
  EXPECT_EQ(count(hand.out, "import_service ztr server1 1807 0 1 0 0 0 (null) 800 p_rx p_null p_null 60 9 493 0 0 0 20 650\n"), 1u);
  EXPECT_EQ(count(hand.out, "zt_call type 1 sid 3 "), 3u * 2 + (4 + 2 + 56));
  EXPECT_EQ(count(hand.out, "zt_send_call type 4 sid 3 "), 2u);
  EXPECT_EQ(count(hand.out, " err 10 9 "), 62u);
  EXPECT_EQ(gen.out, hand.out);
}

TEST(ZtgenWire, ZtrServerStubsAnswerExactlyAsTheHandWrittenOnes) {
  scratch dir;
  const auto hand = run({WIRE_ZTR_SERVER_HAND}, dir);
  const auto gen = run({WIRE_ZTR_SERVER_GEN}, dir);
  ASSERT_EQ(hand.status, 0) << hand.err;
  ASSERT_EQ(gen.status, 0) << gen.err;
  EXPECT_EQ(count(hand.out, "export_service ztr (null) 1807 0 1 0 0 0 (null) 800 p_rx p_null p_null 60 30 493 0 0 0 20 5 650\n"
                            "tables 0:stub/1/12 1:stub/1/9 2:stub/1/8 3:stub/1/49 4:stub/1/76\n"), 1u);
  EXPECT_EQ(count(hand.out, " no reply err 10 9 server_"), 4u * 6 + 8);   // every cut of every call data
  EXPECT_EQ(count(hand.out, "3 4 of 4 -> len 72:"), 1u);
  EXPECT_EQ(gen.out, hand.out);
}

// kiv on generated client stubs against kivd, kiv against kivd on generated server stubs, and both
// generated: the banner on stdout and the ten ok lines on stderr, exit status 0.
TEST(ZtgenWire, TestProgramsOnGeneratedStubsPassTheEndToEndTest) {
  const struct {
    const char* server;
    const char* client;
  } pairs[] = {{KIVD_PATH, KIV_GEN_PATH}, {KIVD_GEN_PATH, KIV_PATH}, {KIVD_GEN_PATH, KIV_GEN_PATH}};
  for (const auto& p : pairs) {
    SCOPED_TRACE(std::string(p.server) + " / " + p.client);
    scratch dir;
    const std::uint16_t port = ztgen_test::free_udp_port();
    const pid_t server = ztgen_test::spawn({p.server, "-port", std::to_string(port)}, dir.file("server.out"));
    ASSERT_GT(server, 0);
    ASSERT_TRUE(ztgen_test::wait_until_bound(port));
    const auto r = run({p.client, "127.0.0.1", "-port", std::to_string(port)}, dir, std::chrono::seconds(60));
    ztgen_test::stop(server);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "'kiv' v 2.00: test ZT/RPC version 2.14 for simple variables to '127.0.0.1'\n");
    EXPECT_EQ(count(r.err, ") ok\n"), 10u) << r.err;
    EXPECT_EQ(count(r.err, "\n"), 10u) << r.err;
  }
}
