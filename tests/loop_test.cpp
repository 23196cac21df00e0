// The runtime driven from a loop of the application's own: the step against servers and clients
// in other processes, the per-server queue of asynchronous calls, a step that never blocks.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/loop_support.h"
#include "tests/test_peer.h"

namespace {

using looptest::drive;
using looptest::outcome;
using soak::bytes;

struct soak_server {
  soak::server srv;
  explicit soak_server(bool loop, int retry = 3, int base = 400) {
    srv = soak::start_server(retry, base, 120, loop);
  }
  ~soak_server() { kivtest::stop_child(srv.pid); }
};

bytes numbered(std::uint32_t i, std::size_t n) {
  bytes b = soak::pattern(n, i);
  if (n >= 4) zt_put_be32(b.data(), i);
  return b;
}

// A loop-driven client: many asynchronous calls to one server and one to another, each with its
// own reply, called back in the order they were made to each server.
TEST(LoopClient, AsyncCallsCompleteWithTheirOwnRepliesInOrder) {
  for (const int profile : {RX_PROFILE_FAST, RX_PROFILE_CLASSIC}) {
    SCOPED_TRACE(profile == RX_PROFILE_FAST ? "fast" : "classic");
    ASSERT_EQ(rx_setprofile(profile), 0);
    soak_server a(false), b(true);
    ASSERT_GT(a.srv.pid, 0);
    ASSERT_GT(b.srv.pid, 0);
    ASSERT_EQ(zt_loop_open(), 0);
    const int sa = soak::import_soak(a.srv.port), sb = soak::import_soak(b.srv.port);
    ASSERT_GE(sa, 0);
    ASSERT_GE(sb, 0);
    const std::int32_t live = zt_live_blocks;
    constexpr int N = 40;
    std::vector<outcome> out(N + 1);
    for (int i = 0; i < N; ++i)   // small and multi-segment calls mixed
      ASSERT_GT(looptest::call_async(sa, soak::P_ECHO, numbered(std::uint32_t(i), i % 5 ? 20 : 3000),
                                     &out[std::size_t(i)]),
                0);
    ASSERT_GT(looptest::call_async(sb, soak::P_MAKE, [] {
      bytes m = soak::be32(70000);
      const bytes s = soak::be32(9);
      m.insert(m.end(), s.begin(), s.end());
      return m;
    }(), &out[N]), 0);
    zt_async_counters c{};
    zt_async_getcounts(&c);
    EXPECT_EQ(c.in_flight, 2);   // one per server; the rest wait
    EXPECT_EQ(c.queued, N - 1);
    ASSERT_TRUE(drive(10000, [&] {
      for (const outcome& o : out)
        if (!o.done) return false;
      return true;
    }));
    int last = 0;
    for (int i = 0; i < N; ++i) {
      const outcome& o = out[std::size_t(i)];
      ASSERT_EQ(o.status, 0) << i << ": " << o.text;
      EXPECT_EQ(o.data, numbered(std::uint32_t(i), i % 5 ? 20 : 3000)) << i;
      EXPECT_GT(o.order, last) << i;
      last = o.order;
    }
    ASSERT_EQ(out[N].status, 0) << out[N].text;
    EXPECT_EQ(out[N].data, soak::pattern(70000, 9));
    zt_async_getcounts(&c);
    EXPECT_EQ(c.completed, std::uint32_t(N + 1) * (profile == RX_PROFILE_FAST ? 1 : 2));
    EXPECT_EQ(c.queued + c.in_flight, 0);
    EXPECT_EQ(zt_live_blocks, live);   // every call and result buffer back
    free_service(sa);
    free_service(sb);
    zt_closeup();
  }
}

// A loop-driven server answers blocking clients: small calls, a large call and a large reply.
TEST(LoopServer, AnswersBlockingCalls) {
  soak_server s(true);
  ASSERT_GT(s.srv.pid, 0);
  const int sid = soak::import_soak(s.srv.port);
  ASSERT_GE(sid, 0);
  for (std::uint32_t i = 0; i < 20; ++i) {
    const std::optional<bytes> r = soak::call(sid, soak::P_ECHO, numbered(i, 40));
    ASSERT_TRUE(r) << errstring;
    EXPECT_EQ(*r, numbered(i, 40));
  }
  bytes args = soak::be32(5);
  const bytes big = soak::pattern(300000, 5);
  args.insert(args.end(), big.begin(), big.end());
  const std::optional<bytes> checked = soak::call(sid, soak::P_CHECK, args);
  ASSERT_TRUE(checked) << errstring;
  EXPECT_EQ(zt_get_be32(checked->data() + 4), 1u);
  bytes make = soak::be32(300000);
  const bytes seed = soak::be32(6);
  make.insert(make.end(), seed.begin(), seed.end());
  const std::optional<bytes> made = soak::call(sid, soak::P_MAKE, make);
  ASSERT_TRUE(made) << errstring;
  EXPECT_EQ(*made, soak::pattern(300000, 6));
  free_service(sid);
}

}  // namespace
