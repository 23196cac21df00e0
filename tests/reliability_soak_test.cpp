// Soak through the fault relay: mixed calls at 0, 5, 20 and 40% loss, with duplication, reordering
// and delays in both directions. Every call must give exactly the expected result or fail with an
// RX error within its time-out; the server must serve to the end.
//
// The CTest variants are short and run RX on a tenth of its default timers (the same number of
// retransmissions within a call's time-out, ten times faster); scripts/soak.sh runs the long
// variant through the environment (ZT_SOAK_OPS, ZT_SOAK_BASE_TMO, ZT_SOAK_SEED, ZT_SOAK_MB ...).
#include <gtest/gtest.h>

#include <chrono>
#include <cinttypes>
#include <random>

#include "tests/reliability_support.h"

namespace {

using soak::bytes;

long env_or(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

enum kind : std::uint8_t { SMALL, ASYNC, K100, MB_CALL, MB_REPLY, NOTE3, NOTE4, NOTE5, KINDS };
const char* const KIND_NAME[KINDS] = {"small", "async", "100KB", "1MB call", "1MB reply",
                                      "message", "no-result", "unreliable"};

struct tally_row {
  int done = 0, failed = 0, non_rx = 0;
  std::int64_t worst_ms = 0;
};

class SoakTest : public testing::Test {
 protected:
  void TearDown() override {
    for (int sid : {sid_a_, sid_b_})
      if (sid >= 0) free_service(sid);
    zt_closeup();
    for (soak::relay& r : relays_) kivtest::stop_child(r.pid);
    kivtest::stop_child(server_.pid);
  }

  // One run at `loss` percent in each direction; the figures go to standard output.
  void run_at(double loss) {
    const int ops = int(env_or("ZT_SOAK_OPS", 100));
    const int big_pct = int(env_or("ZT_SOAK_BIG", 4));   // percent of the calls of 100 KB
    const int base_tmo = int(env_or("ZT_SOAK_BASE_TMO", 40));
    const int retry = int(env_or("ZT_SOAK_RETRY", 3));
    // a short run has too few small calls for a 99% bound: one unlucky call would fail it
    const int min_pct = int(env_or("ZT_SOAK_MIN_PCT", 95));
    const int mb_every = int(env_or("ZT_SOAK_MB", 50));   // a 1 MB call about every this many ops
    const std::uint64_t seed = std::uint64_t(env_or("ZT_SOAK_SEED", 1)) * 1000 + std::uint64_t(loss);
    const std::int32_t calltmo_ms = 5000;
    const std::int32_t big_tmo_ms = std::int32_t(env_or("ZT_SOAK_BIG_TMO", 10)) * 1000;

    server_ = soak::start_server(retry, base_tmo);
    ASSERT_GT(server_.pid, 0);
    const std::string pct = std::to_string(loss);
    const std::vector<std::string> faults{"-drop", pct, "-dup", "5", "-reorder", "5", "-delay", "10",
                                          "-delay-ms", "3", "-hold", "2"};
    for (int i = 0; i < 2; ++i) {
      const std::string log = testing::TempDir() + "zt_relay_" + std::to_string(::getpid()) + "_" +
                              std::to_string(i) + ".log";
      relays_.push_back(soak::start_relay(server_.port, seed + std::uint64_t(i), faults, log));
      ASSERT_GT(relays_.back().pid, 0);
    }
    sid_a_ = soak::import_soak(relays_[0].port);   // asynchronous calls, collected later
    sid_b_ = soak::import_soak(relays_[1].port);   // everything else
    ASSERT_GE(sid_a_, 0);
    ASSERT_GE(sid_b_, 0);
    rx_settmo(retry, base_tmo);
    const rx_counters before = rx_stats;

    std::mt19937_64 rng(seed);
    tally_row rows[KINDS];
    std::uint32_t sent4 = 0, acked4 = 0, sent3 = 0, sent5 = 0;
    bool async_out = false;
    std::uint32_t async_seed = 0, async_len = 0;
    int async_due = 0;
    const auto t_start = std::chrono::steady_clock::now();

    // Checks a result against what was expected, or the failure against the rules.
    auto judge = [&](kind k, const std::optional<bytes>& got, const bytes& want,
                     std::chrono::steady_clock::time_point t0, std::int32_t tmo_ms, int op) {
      const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - t0).count();
      tally_row& r = rows[k];
      r.worst_ms = std::max(r.worst_ms, ms);
      EXPECT_LE(ms, tmo_ms + 1500) << KIND_NAME[k] << " op " << op << " ran past its time-out";
      if (got) {
        ++r.done;
        EXPECT_TRUE(*got == want) << KIND_NAME[k] << " op " << op << ": " << got->size()
                                  << " bytes back, " << want.size() << " expected";
        return;
      }
      ++r.failed;
      const service_descriptor* sd = zt_sgetptr(k == ASYNC ? sid_a_ : sid_b_);
      std::printf("SOAK loss %g%%   failed: %s op %d call %u after %" PRId64 " ms: %s\n", loss,
                  KIND_NAME[k], op, sd ? sd->rxcall.calln : 0u, ms, zt_perrorstr());
      if (errtype != ZT_ET_RX) {
        ++r.non_rx;
        ADD_FAILURE() << KIND_NAME[k] << " op " << op << " failed outside RX: " << zt_perrorstr();
      }
    };

    for (int op = 0; op < ops; ++op) {
      if (async_out && op >= async_due) {   // collect the reply of the asynchronous call
        const auto t0 = std::chrono::steady_clock::now();
        judge(ASYNC, soak::get_reply(sid_a_), soak::pattern(async_len, async_seed), t0,
              calltmo_ms, op);
        async_out = false;
      }
      const unsigned roll = unsigned(rng() % 100);
      const std::uint32_t s = std::uint32_t(rng());
      kind k = roll < 10 ? ASYNC : roll < 16 ? NOTE4 : roll < 22 ? NOTE5 : roll < 28 ? NOTE3
               : roll < 28 + unsigned(big_pct) ? K100 : SMALL;
      if (mb_every > 0 && op % mb_every == mb_every / 2) k = (op / mb_every) % 2 ? MB_REPLY : MB_CALL;
      if (k == ASYNC && async_out) k = SMALL;
      if ((k == NOTE3 || k == NOTE4) && async_out) k = NOTE5;   // see below
      const auto t0 = std::chrono::steady_clock::now();
      switch (k) {
        case SMALL: {
          const bytes b = soak::pattern(1 + s % 300, s);
          judge(k, soak::call(sid_b_, soak::P_ECHO, b), b, t0, calltmo_ms, op);
          break;
        }
        case ASYNC: {
          async_len = 1 + s % 2000;
          async_seed = s;
          if (soak::send_call(ZT_RPC_CALL, sid_a_, soak::P_ECHO, soak::pattern(async_len, s)) > 0) {
            async_out = true;
            async_due = op + 2 + int(s % 5);
          } else {
            judge(k, std::nullopt, {}, t0, calltmo_ms, op);
          }
          break;
        }
        case K100: {
          const bytes b = soak::pattern(100 * 1024, s);
          zt_calltmo(sid_b_, big_tmo_ms);
          judge(k, soak::call(sid_b_, soak::P_ECHO, b), b, t0, big_tmo_ms, op);
          zt_calltmo(sid_b_, calltmo_ms);
          break;
        }
        case MB_CALL: {
          bytes b = soak::be32(s);
          const bytes d = soak::pattern(1 << 20, s);
          b.insert(b.end(), d.begin(), d.end());
          bytes want = soak::be32(1 << 20);
          const bytes one = soak::be32(1);
          want.insert(want.end(), one.begin(), one.end());
          zt_calltmo(sid_b_, big_tmo_ms);
          judge(k, soak::call(sid_b_, soak::P_CHECK, b), want, t0, big_tmo_ms, op);
          zt_calltmo(sid_b_, calltmo_ms);
          break;
        }
        case MB_REPLY: {
          bytes b = soak::be32(1 << 20);
          const bytes sb = soak::be32(s);
          b.insert(b.end(), sb.begin(), sb.end());
          zt_calltmo(sid_b_, big_tmo_ms);
          judge(k, soak::call(sid_b_, soak::P_MAKE, b), soak::pattern(1 << 20, s), t0, big_tmo_ms,
                op);
          zt_calltmo(sid_b_, calltmo_ms);
          break;
        }
        // One-way traffic goes to the server that has no asynchronous call of ours in its hands:
        // a call held there unanswered (no-result) or unread (message) would wait behind it.
        case NOTE3:
        case NOTE4:
        case NOTE5: {
          const int type = k == NOTE3 ? ZT_RPC_MESSAGE : k == NOTE4 ? ZT_RPC_NORESULT : ZT_RPC_UNREL;
          (k == NOTE3 ? sent3 : k == NOTE4 ? sent4 : sent5) += 1;
          const std::int32_t c = soak::send_call(type, sid_b_, soak::P_NOTE, soak::be32(s));
          if (c > 0) {
            if (k == NOTE4) ++acked4;
            judge(k, bytes{}, bytes{}, t0, calltmo_ms, op);
          } else {
            judge(k, std::nullopt, {}, t0, calltmo_ms, op);
          }
          break;
        }
        case KINDS: break;
      }
    }
    if (async_out) {
      const auto t0 = std::chrono::steady_clock::now();
      judge(ASYNC, soak::get_reply(sid_a_), soak::pattern(async_len, async_seed), t0, calltmo_ms,
            ops);
    }
    const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t_start).count();
    const rx_counters after = rx_stats;

    // The server still serves, and counted what it was sent (the tally goes through the relay
    // too, so it may take a few tries).
    std::optional<std::vector<std::uint32_t>> t;
    for (int i = 0; i < 20 && !t; ++i) t = soak::tally(sid_b_);
    ASSERT_TRUE(t) << "the server no longer answers";
    EXPECT_EQ(::waitpid(server_.pid, nullptr, WNOHANG), 0) << "the server ended";
    EXPECT_GE((*t)[soak::TALLY_NOTE4], acked4) << "an acknowledged call without result was lost";
    EXPECT_LE((*t)[soak::TALLY_NOTE4], sent4);
    EXPECT_LE((*t)[soak::TALLY_MSG3], sent3);
    EXPECT_LE((*t)[soak::TALLY_NOTE5], sent5);

    int done = 0, failed = 0;
    for (const tally_row& r : rows) {
      done += r.done;
      failed += r.failed;
    }
    std::printf("SOAK loss %g%%: ops %d completed %d failed %d wall %.1f s; client retrans "
                "requested %u received %u; server retrans requested %u received %u dropped by call number %u\n",
                loss, ops, done, failed, wall_s, after.retrans_requested - before.retrans_requested,
                after.retrans_received - before.retrans_received,
                (*t)[soak::TALLY_RETRANS_REQ], (*t)[soak::TALLY_RETRANS_RECV],
                (*t)[soak::TALLY_DROP_CALLN]);
    for (int k = 0; k < KINDS; ++k)
      if (rows[k].done + rows[k].failed > 0)
        std::printf("SOAK loss %g%%   %-10s completed %d failed %d worst %" PRId64 " ms\n", loss,
                    KIND_NAME[k], rows[k].done, rows[k].failed, rows[k].worst_ms);
    std::printf("SOAK loss %g%%   one-way sent/received: message %u/%u, no-result %u/%u "
                "(acked %u), unreliable %u/%u\n", loss, sent3, (*t)[soak::TALLY_MSG3], sent4,
                (*t)[soak::TALLY_NOTE4], acked4, sent5, (*t)[soak::TALLY_NOTE5]);
    for (soak::relay& r : relays_) {   // the relay writes its summary as it ends
      kivtest::stop_child(r.pid);
      r.pid = -1;
      const std::string log = soak::read_file(r.log);
      for (std::size_t at = log.find("summary "); at != std::string::npos;
           at = log.find("summary ", at + 1))
        std::printf("SOAK loss %g%%   relay %d %s", loss, r.port,
                    log.substr(at, log.find('\n', at) - at + 1).c_str());
    }
    std::fflush(stdout);
    if (loss <= 20) {   // small synchronous calls through 20% loss: 99% complete in the long run
      const tally_row& r = rows[SMALL];
      EXPECT_GE(r.done * 100, (r.done + r.failed) * min_pct)
          << r.failed << " of " << r.done + r.failed << " small calls failed";
    }
    if (loss == 0) { EXPECT_EQ(failed, 0); }
  }

  soak::server server_;
  std::vector<soak::relay> relays_;
  int sid_a_ = -1, sid_b_ = -1;
};

TEST_F(SoakTest, Loss0) { run_at(0); }
TEST_F(SoakTest, Loss5) { run_at(5); }
TEST_F(SoakTest, Loss20) { run_at(20); }
TEST_F(SoakTest, Loss40) { run_at(40); }

}  // namespace
