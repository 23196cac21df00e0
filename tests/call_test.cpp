// call_test: a client calling a test server process: results, remote errors, asynchronous
// calls, messages and one-way calls, statistics, traces, and replies the client must not trust.
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "runtime/zt_internal.h"
#include "tests/call_fixture.h"

namespace {

using namespace calltest;
using clock_type = std::chrono::steady_clock;

class Calls : public WithServers {
 protected:
  void SetUp() override {
    server_ = start();
    ASSERT_NE(server_.port, 0) << "the test server did not start";
    sid_ = import_calltest(server_.port);
    ASSERT_GE(sid_, 0);
  }
  // What the server knows of the call that asks it (P_INFO's layout).
  bytes info() {
    std::optional<bytes> r = call(sid_, P_INFO);
    return r && r->size() == std::size_t(INFO_LEN) ? *r : bytes(INFO_LEN, 0xEE);
  }
  static std::uint32_t runs(const bytes& info, int pr) {
    return zt_get_be32(info.data() + INFO_RUNS + 4 * pr);
  }
  type2 server_stats() {
    type2 s{};
    std::optional<bytes> r = call(sid_, P_STATS);
    if (r && r->size() == 52) internalize__type2_ztr(&s, r->data());
    return s;
  }
  Server server_;
  int sid_ = -1;
};

TEST_F(Calls, ResultsArriveByteForByte) {
  for (const std::size_t n : {0u, 1u, 483u, 484u, 1000u, 1536u, 5000u}) {
    SCOPED_TRACE(testing::Message() << "echo of " << n << " bytes");
    bytes args(n);
    for (std::size_t i = 0; i < n; ++i) args[i] = std::uint8_t(255 - i % 251);
    const std::optional<bytes> r = call(sid_, P_ECHO, args);
    ASSERT_TRUE(r) << zt_perrorstr();
    EXPECT_EQ(*r, args);
  }
  for (const std::uint32_t n : {0u, 1u, 496u, 497u, 3000u, 70000u}) {
    SCOPED_TRACE(testing::Message() << "result of " << n << " bytes");
    const std::optional<bytes> r = call(sid_, P_LARGE, be32(n));
    ASSERT_TRUE(r) << zt_perrorstr();
    ASSERT_EQ(r->size(), n);
    EXPECT_EQ(zt_sgetptr(sid_)->rxcall.recvlen, std::int32_t(n));
    std::size_t bad = 0;
    for (std::size_t i = 0; i < n; ++i) bad += (*r)[i] != pattern(i);
    EXPECT_EQ(bad, 0u);
  }
}

TEST_F(Calls, ReplyWithoutDataIsStillABuffer) {
  std::uint8_t* r = zt_call(ZT_RPC_CALL, sid_, P_LARGE, RANDOM[P_LARGE], call_buffer(be32(0)),
                            32);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(zt_sgetptr(sid_)->rxcall.recvlen, 0);
  zt_deallocate(r);
}

TEST_F(Calls, ServerFailuresComeBackMarkedRemote) {
  const Server second = start({});
  ASSERT_NE(second.port, 0);
  const Server relay = start({.relay_port = second.port});
  ASSERT_NE(relay.port, 0);
  const int relay_sid = import_calltest(relay.port);
  ASSERT_GE(relay_sid, 0);

  const struct {
    const char* what;
    int sid;
    std::uint16_t pr;
    int type, code;
    const char* text;
  } cases[] = {
      {"runtime domain", sid_, P_FAIL10, 1010, FAIL10_CODE, FAIL10_TEXT},
      {"application domain", sid_, P_FAIL50, 1050, FAIL50_CODE, FAIL50_TEXT},
      {"no such procedure", sid_, NPROCS, 1010, ZTE_NOPROC, ""},
      {"passed on by a second server", relay_sid, P_RELAY, 2050, FAIL50_CODE, FAIL50_TEXT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(call(c.sid, c.pr, {}, c.pr < NPROCS ? RANDOM[c.pr] : 0));
    EXPECT_EQ(errtype, c.type);
    EXPECT_EQ(errno, c.code);
    ASSERT_NE(errstring, nullptr);
    EXPECT_STREQ(errstring, c.text);
    EXPECT_EQ(errstring, zterrstring);
    EXPECT_STREQ(errfile, "ztcall");
    EXPECT_EQ(errline, 140);
  }
  EXPECT_NE(std::string(zt_perrorstr()).find("2 level REMOTE"), std::string::npos);
}

TEST_F(Calls, ServersErrnoTravelsWithASuccess) {
  errno = 0;
  const std::optional<bytes> r = call(sid_, P_ERRNO);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, bytes{0x5a});
  EXPECT_EQ(errno, ERRNO_VALUE);
}

// Between two fast endpoints, with runs under 50 ms counted as quick (a loaded machine does not
// decide): the reply of a procedure that answers at once stands for the ack of its call.
class ReplyForAck : public Calls {
 protected:
  void SetUp() override {
    zt_quick_us = 50000;   // before the server is forked
    Calls::SetUp();
  }
  void TearDown() override {
    Calls::TearDown();
    zt_quick_us = 1000;
  }
};

// The client takes the reply's first segment as the ack (no time-out runs out, one- and
// many-segment replies alike, and the round trip is measured from it). zt_send_call, which
// collects its reply later, still has its call acknowledged at once. Each acknowledgement or
// resend that a stall of the machine may cause is allowed for, a few in all.
TEST_F(ReplyForAck, ReplyStandsForTheCallsAckBetweenFastEndpoints) {
  ASSERT_EQ(rx_getprofile(), RX_PROFILE_FAST);
  for (int i = 0; i < 4; ++i) {   // four quick runs of each procedure, each acknowledged
    ASSERT_TRUE(call(sid_, P_ECHO, {1}));
    ASSERT_TRUE(call(sid_, P_LARGE, be32(3000)));
  }
  const rx_counters before = rx_stats;
  const std::uint32_t rtts = rx_send_count.rtts;
  for (int i = 0; i < 20; ++i) {
    const bytes args = {std::uint8_t(i), 2, 3};
    const std::optional<bytes> r = call(sid_, P_ECHO, args);
    ASSERT_TRUE(r) << zt_perrorstr();
    EXPECT_EQ(*r, args);
    const std::optional<bytes> l = call(sid_, P_LARGE, be32(3000));   // six segments
    ASSERT_TRUE(l) << zt_perrorstr();
    ASSERT_EQ(l->size(), 3000u);
    EXPECT_EQ((*l)[2999], pattern(2999));
  }
  const std::uint32_t acks = rx_stats.recv_callack - before.recv_callack;
  const std::uint32_t resends = rx_stats.retrans_requested - before.retrans_requested;
  EXPECT_LE(acks, 3u) << "the server acknowledged calls its replies stood for";
  EXPECT_LE(resends, 3u) << "calls sent again for want of an ack";
  EXPECT_GE(rx_send_count.rtts - rtts, 40u - 2 * (acks + resends))
      << "each reply times its call's round trip";

  const std::uint32_t acks_before = rx_stats.recv_callack;
  const std::int32_t c = zt_send_call(ZT_RPC_CALL, sid_, P_ECHO, RANDOM[P_ECHO],
                                      call_buffer({4}), call_count({4}));
  ASSERT_GE(c, 1) << zt_perrorstr();
  EXPECT_GE(rx_stats.recv_callack - acks_before, 1u) << "an asynchronous call is acknowledged";
  EXPECT_EQ(zt_wait_reply(std::uint32_t(c), p_rx, 1000), c);
  std::uint8_t* r = zt_get_reply(0, sid_);
  ASSERT_NE(r, nullptr) << zt_perrorstr();
  EXPECT_EQ(r[0], 4);
  zt_deallocate(r);
}

// The reply that was to acknowledge a call cannot be sent (the server's send fails once): the
// exchange is kept as over with the reply's copy, so the client's resend of its call draws the
// reply and the call does not run a second time.
namespace {
int replies_to_pass = -1;   // in the server: reply datagrams sent before one fails
ssize_t reply_fails_once(int fd, const void* b, size_t n, int flags, const sockaddr* to,
                         socklen_t len) {
  const auto* d = static_cast<const std::uint8_t*>(b);
  if (n > 12 && d[8] == 2 && replies_to_pass >= 0 && replies_to_pass-- == 0) {
    errno = ENOBUFS;
    return -1;
  }
  return ::sendto(fd, b, n, flags, to, len);
}
}  // namespace

TEST_F(ReplyForAck, ReplyThatCannotBeSentLeavesTheCallRunOnce) {
  replies_to_pass = 4;   // four quick runs of P_INFO, then the fifth reply fails
  rx_sys.sendto = reply_fails_once;
  const Server s = start();
  rx_sys.sendto = &::sendto;
  replies_to_pass = -1;
  ASSERT_NE(s.port, 0);
  const int sid = import_calltest(s.port, 1);   // a call time-out of 1 s
  ASSERT_GE(sid, 0);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(call(sid, P_INFO));
  const std::optional<bytes> fifth = call(sid, P_INFO);
  ASSERT_TRUE(fifth) << zt_perrorstr();
  EXPECT_EQ(runs(*fifth, P_INFO), 5u) << "its reply, sent again";
  const std::optional<bytes> i = call(sid, P_INFO);
  ASSERT_TRUE(i) << zt_perrorstr();
  EXPECT_EQ(runs(*i, P_INFO), 6u) << "four, the one whose reply failed once, and this one";
}

TEST_F(Calls, AsynchronousCallIsCollectedLater) {
  const bytes args = {9, 8, 7, 6, 5};
  const std::int32_t c1 = zt_send_call(ZT_RPC_CALL, sid_, P_ECHO, RANDOM[P_ECHO],
                                       call_buffer(args), call_count(args));
  ASSERT_GE(c1, 1) << zt_perrorstr();
  EXPECT_EQ(std::uint32_t(c1), zt_sgetptr(sid_)->rxcall.calln);
  EXPECT_EQ(zt_wait_reply(std::uint32_t(c1), p_rx, 1000), c1);
  std::uint8_t* r = zt_get_reply(0, sid_);
  ASSERT_NE(r, nullptr) << zt_perrorstr();
  EXPECT_EQ(zt_sgetptr(sid_)->rxcall.recvlen, 5);
  EXPECT_EQ(0, std::memcmp(r, args.data(), 5));
  zt_deallocate(r);

  // Any call: with the RX table and with the first import's protocol.
  for (const zt_protocol* table : {p_rx, p_null}) {
    SCOPED_TRACE(table->pname);
    const std::int32_t c = zt_send_call(ZT_RPC_CALL, sid_, P_LARGE, RANDOM[P_LARGE],
                                        call_buffer(be32(600)), 32);
    ASSERT_GT(c, c1);
    EXPECT_EQ(zt_wait_reply(0, table, 3000), c);
    r = zt_get_reply(0, sid_);
    ASSERT_NE(r, nullptr) << zt_perrorstr();
    EXPECT_EQ(zt_sgetptr(sid_)->rxcall.recvlen, 600);
    EXPECT_EQ(r[599], pattern(599));
    zt_deallocate(r);
  }

  // A failure collected asynchronously keeps the server's own domain.
  ASSERT_GE(zt_send_call(ZT_RPC_CALL, sid_, P_FAIL50, RANDOM[P_FAIL50], call_buffer({}), 28), 1);
  EXPECT_EQ(zt_get_reply(0, sid_), nullptr);
  EXPECT_EQ(errtype, ZT_ET_APPL);
  EXPECT_EQ(errno, FAIL50_CODE);
  EXPECT_STREQ(errstring, FAIL50_TEXT);
  EXPECT_STREQ(errfile, "sndrcv");
  EXPECT_EQ(errline, 203);
}

// The number zt_send_call gives is the call's RX number, positive as a signed value across the
// whole range: after 2^31 - 1 comes 1, never a negative number or the failure value.
TEST_F(Calls, CallNumbersStayPositiveAcrossTheirRange) {
  rx_glob.next_calln = INT32_MAX;
  for (const std::int32_t want : {INT32_MAX, 1, 2}) {
    SCOPED_TRACE(want);
    const bytes args = {std::uint8_t(want), 3};
    const std::int32_t c = zt_send_call(ZT_RPC_CALL, sid_, P_ECHO, RANDOM[P_ECHO],
                                        call_buffer(args), call_count(args));
    ASSERT_EQ(c, want) << zt_perrorstr();
    EXPECT_EQ(zt_wait_reply(std::uint32_t(c), p_rx, 2000), c);
    std::uint8_t* r = zt_get_reply(0, sid_);
    ASSERT_NE(r, nullptr) << zt_perrorstr();
    EXPECT_EQ(0, std::memcmp(r, args.data(), args.size()));
    zt_deallocate(r);
  }
}

TEST_F(Calls, AbortGivesAnOutstandingCallUp) {
  const std::int32_t c = zt_send_call(ZT_RPC_CALL, sid_, P_SLEEP, RANDOM[P_SLEEP],
                                      call_buffer(be32(300)), 32);
  ASSERT_GE(c, 1);
  EXPECT_NE(zt_abort_call(sid_), 0);
  EXPECT_EQ(zt_abort_call(sid_), 0) << "nothing left to abort";
  EXPECT_EQ(zt_wait_reply(std::uint32_t(c), p_rx, 100), -1);
  EXPECT_EQ(errtype, ZT_ET_RX);
  EXPECT_EQ(errno, RXE_BADCALLNO);
  usleep(400000);  // the server finishes the aborted call
  const std::optional<bytes> r = call(sid_, P_ECHO, {4, 2});
  ASSERT_TRUE(r) << zt_perrorstr();
  EXPECT_EQ(*r, (bytes{4, 2}));
}

TEST_F(Calls, MessagesAndCallsWithoutResult) {
  const bytes before = info();

  // A message: taken by the server application, its procedure does not run.
  bytes msg(INFO_MSG);  // the server application reads INFO_MSG bytes of it
  for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = std::uint8_t('a' + i);
  const std::int32_t c = zt_send_call(ZT_RPC_MESSAGE, sid_, P_ECHO, RANDOM[P_ECHO],
                                      call_buffer(msg), call_count(msg));
  ASSERT_GE(c, 1) << zt_perrorstr();
  bytes after = info();
  EXPECT_EQ(zt_get_be32(after.data() + INFO_PROC), std::uint32_t(P_ECHO));
  EXPECT_EQ(0, std::memcmp(after.data() + INFO_MSG_AT, msg.data(), msg.size()));
  EXPECT_EQ(runs(after, P_ECHO), runs(before, P_ECHO));

  // A call without result runs, even when it fails; nothing comes back.
  ASSERT_GE(zt_send_call(ZT_RPC_NORESULT, sid_, P_FAIL50, RANDOM[P_FAIL50], call_buffer({}), 28),
            1)
      << zt_perrorstr();
  const auto t0 = clock_type::now();
  errtype = 0;
  EXPECT_EQ(zt_get_reply(0, sid_), nullptr) << "a call without result leaves nothing to collect";
  EXPECT_LT(clock_type::now() - t0, std::chrono::seconds(1)) << "waited for a reply to come";
  EXPECT_NE(errtype, 0);
  // An unreliable call: null, and the error record is left alone.
  errtype = 77;
  EXPECT_EQ(zt_call(ZT_RPC_UNREL, sid_, P_ECHO, RANDOM[P_ECHO], call_buffer({1}), 29), nullptr);
  EXPECT_EQ(errtype, 77);
  usleep(100000);  // one-way calls are taken before the next call comes in

  after = info();
  EXPECT_EQ(runs(after, P_FAIL50), runs(before, P_FAIL50) + 1);
  EXPECT_EQ(runs(after, P_ECHO), runs(before, P_ECHO) + 1);
  const std::optional<bytes> r = call(sid_, P_ECHO, {7});
  ASSERT_TRUE(r) << "the service serves on";
}

TEST_F(Calls, StatisticsCountAKnownSequence) {
  const bytes four = {1, 2, 3, 4};
  ASSERT_TRUE(call(sid_, P_ECHO, four));                                     // 4 in, 4 out
  ASSERT_TRUE(call(sid_, P_LARGE, be32(10)));                                // 4 in, 10 out
  ASSERT_FALSE(call(sid_, P_FAIL50));                                        // 0 in, 19 out
  ASSERT_GE(zt_send_call(ZT_RPC_CALL, sid_, P_ECHO, RANDOM[P_ECHO], call_buffer(bytes(8)), 36),
            1);                                                              // 8 in, 8 out
  std::uint8_t* r = zt_get_reply(0, sid_);
  ASSERT_NE(r, nullptr);
  zt_deallocate(r);
  ASSERT_GE(zt_send_call(ZT_RPC_NORESULT, sid_, P_ECHO, RANDOM[P_ECHO], call_buffer(bytes(3)),
                         31),
            1);                                                              // 3 in
  ASSERT_GE(zt_send_call(ZT_RPC_MESSAGE, sid_, P_ECHO, RANDOM[P_ECHO], call_buffer(bytes(6)), 34),
            1);                                                              // 6 in
  zt_call(ZT_RPC_UNREL, sid_, P_ECHO, RANDOM[P_ECHO], call_buffer(bytes(5)), 33);  // 5 in
  usleep(100000);

  const type2 s = server_stats();  // counted before its procedure runs; its reply is not
  EXPECT_EQ(s.exports, 1);
  EXPECT_EQ(s.imports, 0);
  EXPECT_EQ(s.served.calls, 5u);
  EXPECT_EQ(s.served.replies, 4u);
  EXPECT_EQ(s.served.messages, 1u);
  EXPECT_EQ(s.served.oneway_calls, 1u);
  EXPECT_EQ(s.served.unreliable_calls, 1u);
  EXPECT_EQ(s.call_bytes_received, 4u + 4 + 0 + 8 + 3 + 6 + 5 + 0);
  EXPECT_EQ(s.reply_bytes_sent, 4u + 10 + 19 + 8);
  EXPECT_EQ(s.calls_sent, 0u);
  EXPECT_EQ(s.served.spare32, 0u);
  EXPECT_EQ(s.spare16, 0);

  EXPECT_EQ(zt_statistics.imports, 1);
  EXPECT_EQ(zt_statistics.calls_sent, 3u) << "zt_call counts nothing";
  EXPECT_EQ(zt_statistics.call_bytes_sent, 8u + 3 + 6);
  EXPECT_EQ(zt_statistics.reply_bytes_received, 8u) << "zt_get_reply's only";
}

TEST_F(Calls, TraceLinesOfACall) {
  const std::string out = stderr_of([&] {
    zt_trace("mrd");
    call(sid_, P_ECHO, {0x80});
    zt_send_call(ZT_RPC_CALL, sid_, P_ECHO, RANDOM[P_ECHO], call_buffer({0xff, 1}), 30);
    if (std::uint8_t* r = zt_get_reply(0, sid_)) zt_deallocate(r);
    zt_trace(nullptr);
  });
  const std::string want_call = "zt_call() rpc type 1 to not impl on sd " + std::to_string(sid_) +
                                ": mt 2 1 v2.14 len 1 s_id 4711 pr 0 err 0\n";
  EXPECT_NE(out.find(want_call), std::string::npos) << out;
  EXPECT_NE(out.find("zt_call(): call data:\n80 \n"), std::string::npos) << out;
  EXPECT_NE(out.find("zt_call(): reply : mt 2 1 v2.14 len 1 err_t 0 err 0\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("zt_call(): return data:\n80 \n"), std::string::npos) << out;
  EXPECT_NE(out.find("zt_send_call type 1 to not impl on sd " + std::to_string(sid_) +
                     ": mt 2 1 v2.14 len 2 s_id 4711 pr 0 err "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("zt_call(): call data:\nff  1 \n"), std::string::npos) << out;
  EXPECT_NE(out.find("zt_get_reply from not impl on sd " + std::to_string(sid_) +
                     ": mt 2 1 v2.14 len 2 err_t 0 err 0\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("zt_get_reply(): return data:\nff  1 \n"), std::string::npos) << out;
}

// Replies crafted byte by byte: what the client must not believe.
class CraftedReplies : public WithServers {};

TEST_F(CraftedReplies, LengthBeyondTheDataFailsWithCodeNine) {
  const Server raw = start_raw({reply_message(0, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 16 + 1000),
                                reply_message(0, 0, {1, 2, 3}, 0xFFFFFFFFu),
                                reply_message(0, 0, {1, 2, 3, 4}, 16 + 4)});
  ASSERT_NE(raw.port, 0);
  const int sid = import_calltest(raw.port);
  ASSERT_GE(sid, 0);
  EXPECT_FALSE(call(sid, P_ECHO));
  EXPECT_EQ(errtype, ZT_ET_RUNTIME);
  EXPECT_EQ(errno, ZTE_INCOMPLETE_RECV);
  EXPECT_EQ(zt_sgetptr(sid)->rxcall.recvlen, 10) << "what did arrive";

  const std::int32_t c = zt_send_call(ZT_RPC_CALL, sid, P_ECHO, RANDOM[P_ECHO], call_buffer({}),
                                      28);
  ASSERT_GE(c, 1);
  EXPECT_EQ(zt_get_reply(0, sid), nullptr);
  EXPECT_EQ(errtype, ZT_ET_RUNTIME);
  EXPECT_EQ(errno, ZTE_INCOMPLETE_RECV);
  EXPECT_EQ(zt_sgetptr(sid)->rxcall.recvlen, 3);
  EXPECT_EQ(zt_statistics.reply_bytes_received, 0u);

  const std::optional<bytes> r = call(sid, P_ECHO);  // an honest length after them
  ASSERT_TRUE(r) << zt_perrorstr();
  EXPECT_EQ(*r, (bytes{1, 2, 3, 4}));
}

// A reply shorter than its 16-byte header has no length to go by: code 9 from zt_call as from
// zt_get_reply, never an empty success.
TEST_F(CraftedReplies, ReplyShorterThanItsHeaderFailsWithCodeNine) {
  auto cut = [](std::size_t n) {
    bytes m = reply_message(0, 0, {});
    m.resize(n);
    return m;
  };
  const Server raw = start_raw({cut(15), cut(8), cut(1), cut(15), reply_message(0, 0, {4, 2})});
  ASSERT_NE(raw.port, 0);
  const int sid = import_calltest(raw.port);
  ASSERT_GE(sid, 0);
  for (const int n : {15, 8, 1}) {
    SCOPED_TRACE(n);
    errtype = 0;
    EXPECT_FALSE(call(sid, P_ECHO));
    EXPECT_EQ(errtype, ZT_ET_RUNTIME);
    EXPECT_EQ(errno, ZTE_INCOMPLETE_RECV);
  }
  ASSERT_GE(zt_send_call(ZT_RPC_CALL, sid, P_ECHO, RANDOM[P_ECHO], call_buffer({}), 28), 1);
  errtype = 0;
  EXPECT_EQ(zt_get_reply(0, sid), nullptr);
  EXPECT_EQ(errtype, ZT_ET_RUNTIME);
  EXPECT_EQ(errno, ZTE_INCOMPLETE_RECV);

  const std::optional<bytes> r = call(sid, P_ECHO);  // a whole reply after them
  ASSERT_TRUE(r) << zt_perrorstr();
  EXPECT_EQ(*r, (bytes{4, 2}));
}

TEST_F(CraftedReplies, ErrorTextIsReadFromTheReceivedBytesOnly) {
  const Server raw = start_raw({
      reply_message(50, 7, {0x00, 0x50, 'a', 'b', 'c'}),  // claims 80 bytes of text
      reply_message(10, 3, {}),                           // no text at all
      reply_message(10, 3, {0x00}),                       // half a length
      reply_message(50, 8, {0x00, 0x04, 'x', 'y', 'z', 0}),
  });
  ASSERT_NE(raw.port, 0);
  const int sid = import_calltest(raw.port);
  ASSERT_GE(sid, 0);
  const struct {
    int code;
    const char* text;  // null: no text
    int type;
  } cases[] = {{7, "abc", 1050}, {3, nullptr, 1010}, {3, nullptr, 1010}, {8, "xyz", 1050}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_FALSE(call(sid, P_ECHO));
    EXPECT_EQ(errtype, c.type);
    EXPECT_EQ(errno, c.code);
    if (c.text) {
      ASSERT_NE(errstring, nullptr);
      EXPECT_STREQ(errstring, c.text);
    } else {
      EXPECT_EQ(errstring, nullptr);
    }
  }
}

TEST_F(CraftedReplies, ReplyHeaderInTheOtherByteOrder) {
  const Server raw = start_raw({reply_message(0, 0x0102, {5, 6, 7}, -1, 1),
                                reply_message(50, 0x0203, {0x00, 0x02, 'q', 0}, -1, 1)});
  ASSERT_NE(raw.port, 0);
  const int sid = import_calltest(raw.port);
  ASSERT_GE(sid, 0);
  errno = 0;
  const std::optional<bytes> r = call(sid, P_ECHO);
  ASSERT_TRUE(r) << zt_perrorstr();
  EXPECT_EQ(*r, (bytes{5, 6, 7}));
  EXPECT_EQ(errno, 0x0102);

  EXPECT_FALSE(call(sid, P_ECHO));
  EXPECT_EQ(errtype, 1050);
  EXPECT_EQ(errno, 0x0203);
  EXPECT_STREQ(errstring, "q");
}

// The call headers as they leave, read by a raw RX socket of this process. RXF_NOWAIT lets
// zt_send_call return after sending; an unreliable call waits for nothing anyway.
// A fast client writes, in place of the caller's errno (which no receiver reads) and the reserved
// bytes, the capability value 0xE7C3 and its incarnation: random, not 0, the same for every call
// of the process; a classic one leaves them as the classic rules do.
TEST(CallHeaders, WrittenAsTheyTravel) {
  RawRx peer;
  const int sid = import_calltest(peer.port());
  ASSERT_GE(sid, 0);
  zt_callflags(sid, RXF_NOWAIT);
  const struct {
    int profile;
    int type;
    std::uint16_t err;
  } cases[] = {{RX_PROFILE_CLASSIC, ZT_RPC_CALL, 61}, {RX_PROFILE_CLASSIC, ZT_RPC_UNREL, 0},
               {RX_PROFILE_FAST, ZT_RPC_CALL, 0xE7C3}, {RX_PROFILE_FAST, ZT_RPC_UNREL, 0xE7C3}};
  std::uint32_t incarnation = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile == RX_PROFILE_FAST ? "fast" : "classic");
    SCOPED_TRACE(c.type);
    ASSERT_EQ(rx_setprofile(c.profile), 0);
    std::uint8_t* b = call_buffer({0x11, 0x22});
    std::memset(b + 24, 0xAB, 4);
    errno = 61;
    if (c.type == ZT_RPC_UNREL)
      EXPECT_EQ(zt_call(c.type, sid, 3, -2, b, 30), nullptr);
    else
      EXPECT_GE(zt_send_call(c.type, sid, 3, -2, b, 30), 1) << zt_perrorstr();
    std::optional<Packet> p = peer.recv(1000);
    while (p && p->ptype != T_CALL) p = peer.recv(1000);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->data.size(), 30u);
    const std::uint8_t* h = p->data.data();
    EXPECT_EQ(h[0], 2);
    EXPECT_EQ(h[1], 1);
    EXPECT_EQ(h[2], 2);
    EXPECT_EQ(h[3], 14);
    EXPECT_EQ(zt_get_le32(h + 4), 30u);
    EXPECT_EQ(zt_get_le32(h + 8), 0xFFFFFFFEu);
    EXPECT_EQ(zt_get_le16(h + 12), S_ID);
    EXPECT_EQ(zt_get_le16(h + 14), 3);
    EXPECT_EQ(zt_get_le16(h + 16), std::uint16_t(getuid()));
    EXPECT_EQ(zt_get_le16(h + 18), std::uint16_t(getgid()));
    EXPECT_EQ(zt_get_le16(h + 20), c.type);
    EXPECT_EQ(zt_get_le16(h + 22), c.err) << "classic: zt_send_call sends errno, zt_call 0";
    if (c.profile == RX_PROFILE_CLASSIC) {
      EXPECT_EQ(zt_get_le32(h + 24), 0xABABABABu) << "the reserved bytes are left alone";
    } else {
      const std::uint32_t inc = zt_get_be32(h + 24);
      EXPECT_NE(inc, 0u);
      EXPECT_NE(inc, 0xABABABABu);
      if (incarnation != 0) {
        EXPECT_EQ(inc, incarnation) << "one incarnation per process";
      }
      incarnation = inc;
    }
    EXPECT_EQ(h[28], 0x11);
  }
}

}  // namespace
