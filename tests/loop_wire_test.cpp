// The wire of the step against that of the blocking engine: the same calls made with zt_call
// against a server under zt_getcall, and made from a loop (zt_call_async, zt_loop_step) against a
// server driven by zt_loop_step, through the fault relay, give the same datagrams in each
// direction; toward peers that stay silent the retransmissions keep the same schedule.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "rx/rx_key.h"
#include "tests/loop_support.h"
#include "tests/test_peer.h"

namespace {

using soak::bytes;
using Clock = std::chrono::steady_clock;

// One datagram of the relay's log, its call number replaced by the order in which the log first
// named it (the processes number their calls from wherever their counters stand).
struct seen {
  std::string dir;
  int len;
  unsigned calln, seq, type, flags, window, spare;
  bool operator==(const seen&) const = default;
};

std::vector<seen> log_of(const std::string& text, const char* dir) {
  std::vector<seen> v;
  std::map<unsigned, unsigned> order;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    char d[4] = {};
    seen s{};
    if (std::sscanf(line.c_str(), "%*d.%*d %3s #%*u len %d calln %u seq %u type %u flags 0x%x "
                    "window %u spare %u:", d, &s.len, &s.calln, &s.seq, &s.type, &s.flags,
                    &s.window, &s.spare) != 8)
      continue;
    const auto it = order.emplace(s.calln, unsigned(order.size() + 1)).first;
    s.calln = it->second;
    s.dir = d;
    if (s.dir == dir) v.push_back(s);
  }
  return v;
}

std::string describe(const std::vector<seen>& v) {
  std::string o;
  for (const seen& s : v)
    o += "  calln " + std::to_string(s.calln) + " seq " + std::to_string(s.seq) + " type " +
         std::to_string(s.type) + " flags " + std::to_string(s.flags) + " window " +
         std::to_string(s.window) + " spare " + std::to_string(s.spare) + " len " +
         std::to_string(s.len) + "\n";
  return o;
}

// The calls of a run, one after the other: small echoes, then a call and a reply of three
// segments each (the most one round sends in either profile).
struct run_calls {
  std::vector<bytes> args;
  std::vector<std::uint16_t> procs;
  run_calls() {
    for (std::uint32_t i = 0; i < 6; ++i) {
      args.push_back(soak::pattern(20, i));
      procs.push_back(soak::P_ECHO);
    }
    bytes check = soak::be32(4);
    const bytes data = soak::pattern(1200, 4);
    check.insert(check.end(), data.begin(), data.end());
    args.push_back(check);
    procs.push_back(soak::P_CHECK);
    bytes make = soak::be32(1200);
    const bytes seed = soak::be32(5);
    make.insert(make.end(), seed.begin(), seed.end());
    args.push_back(make);
    procs.push_back(soak::P_MAKE);
  }
};

// Runs the calls through a lossless relay, blocking or from the loop, against a server of the
// same kind; gives the relay's log.
std::string run_once(bool loop, int profile, const std::string& log) {
  EXPECT_EQ(rx_setprofile(profile), 0);
  soak::server srv = soak::start_server(3, 400, 60, loop);
  EXPECT_GT(srv.pid, 0);
  soak::relay relay = soak::start_relay(srv.port, 77, {}, log, 60);
  EXPECT_GT(relay.pid, 0);
  if (loop) {
    EXPECT_EQ(zt_loop_open(), 0);
  }
  const int sid = soak::import_soak(relay.port, 10);
  EXPECT_GE(sid, 0);
  const run_calls c;
  for (std::size_t i = 0; i < c.args.size(); ++i) {
    if (!loop) {
      EXPECT_TRUE(soak::call(sid, c.procs[i], c.args[i])) << i << ": " << errstring;
      continue;
    }
    looptest::outcome o;
    EXPECT_GT(looptest::call_async(sid, c.procs[i], c.args[i], &o), 0);
    EXPECT_TRUE(looptest::drive(5000, [&] { return o.done; }));
    EXPECT_EQ(o.status, 0) << i << ": " << o.text;
  }
  free_service(sid);
  zt_closeup();
  // The last acks may still be on their way through the relay: it is stopped once they passed.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  kivtest::stop_child(relay.pid);   // it writes its log as it ends
  kivtest::stop_child(srv.pid);
  return soak::read_file(relay.log);
}

TEST(LoopWire, SameDatagramsAsTheBlockingCallsAndTheServerLoop) {
  zt_quick_us = std::int64_t(1) << 40;   // the servers (forked from here) take every run as quick
  struct profile_logs {
    int profile;
    const char* name;
    std::string blocking, loop;
  } runs[] = {{RX_PROFILE_CLASSIC, "classic", "", ""}, {RX_PROFILE_FAST, "fast", "", ""}};
  // The blocking runs first: once this process has opened its loop, so have the servers it forks.
  for (profile_logs& r : runs)
    r.blocking = run_once(false, r.profile, std::string("/tmp/zt_loopwire_b_") + r.name + "_" +
                                                std::to_string(::getpid()));
  for (profile_logs& r : runs)
    r.loop = run_once(true, r.profile, std::string("/tmp/zt_loopwire_l_") + r.name + "_" +
                                           std::to_string(::getpid()));
  for (const profile_logs& r : runs) {
    SCOPED_TRACE(r.name);
    for (const char* dir : {"c2s", "s2c"}) {
      SCOPED_TRACE(dir);
      const std::vector<seen> b = log_of(r.blocking, dir), l = log_of(r.loop, dir);
      EXPECT_GT(b.size(), 10u);
      EXPECT_TRUE(b == l) << "blocking:\n" << describe(b) << "loop:\n" << describe(l);
    }
  }
}

// The times at which a silent peer gets the datagrams of one exchange (ms from the first).
std::vector<std::int64_t> arrivals(TestPeer& peer, std::uint8_t type, int ms,
                                   const std::function<void()>& between = {}) {
  std::vector<std::int64_t> t;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
  Clock::time_point first{};
  while (Clock::now() < end) {
    if (between) between();
    pollfd p{peer.fd(), POLLIN, 0};
    if (::poll(&p, 1, between ? 1 : 20) != 1) continue;
    const std::optional<rx_dgram> d = peer.recv();
    if (!d || d->h.ptype != type) continue;
    const Clock::time_point now = Clock::now();
    if (t.empty()) first = now;
    t.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now - first).count());
  }
  return t;
}

// The last resend of a reply falls at the very end of its span, so one side may send it and the
// other not by a millisecond: the schedules agree in every datagram both sent, and in count to one.
void expect_same_schedule(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b) {
  EXPECT_GE(a.size(), 3u);
  std::string times;
  for (const auto* v : {&a, &b}) {
    times += v == &a ? "blocking:" : "; loop:";
    for (const std::int64_t t : *v) times += " " + std::to_string(t);
  }
  EXPECT_LE(a.size() > b.size() ? a.size() - b.size() : b.size() - a.size(), 1u) << times;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    EXPECT_NEAR(double(a[i]), double(b[i]), 25.0) << "datagram " << i;
}

// Toward a server that never answers, the call's resends; toward a client that never
// acknowledges, the reply's: the same times from the loop as from the blocking engine. (The
// client has proven its address: toward others a resend beyond what came waits for an answer.)
TEST(LoopWire, SameRetransmissionScheduleTowardSilentPeers) {
  rx_mark_proven(htonl(INADDR_LOOPBACK));   // for the servers forked here
  for (const int profile : {RX_PROFILE_CLASSIC, RX_PROFILE_FAST}) {
    SCOPED_TRACE(profile == RX_PROFILE_FAST ? "fast" : "classic");
    ASSERT_EQ(rx_setprofile(profile), 0);
    // The servers first, forked before this process opens its loop: one blocking, one looping.
    soak::server blocking = soak::start_server(3, 20, 30, false);
    soak::server looping = soak::start_server(3, 20, 30, true);
    ASSERT_GT(blocking.pid, 0);
    ASSERT_GT(looping.pid, 0);
    std::vector<std::int64_t> reply_times[2];
    {
      TestPeer clients[2];   // side by side, each read by a thread of its own
      std::thread readers[2];
      for (int i = 0; i < 2; ++i) {
        bytes call(ZT_CALLHDR_LEN + 4);
        zt_put_callhdr(call.data(), zt_callhdr{.len = std::uint32_t(call.size()),
                                               .random = soak::RANDOM[soak::P_ECHO], .s_id = soak::S_ID,
                                               .pr = soak::P_ECHO, .uid = 0, .gid = 0,
                                               .type = ZT_RPC_CALL, .err = 0});
        clients[i].send(mk_hdr(1, 0, RX_T_CALL, RX_F_LAST | RX_F_ACKREQ), int(call.size()),
                        call.data(), (i == 0 ? blocking : looping).port);
        readers[i] = std::thread([&, i] { reply_times[i] = arrivals(clients[i], RX_T_REPLY, 400); });
      }
      for (std::thread& t : readers) t.join();
    }
    SCOPED_TRACE("the server's reply");
    expect_same_schedule(reply_times[0], reply_times[1]);
    kivtest::stop_child(blocking.pid);
    kivtest::stop_child(looping.pid);

    std::vector<std::int64_t> call_times[2];
    for (int i = 0; i < 2; ++i) {
      TestPeer server;
      if (i == 1) {
        ASSERT_EQ(zt_loop_open(), 0);
      }
      const int sid = soak::import_soak(server.port(), 30);
      ASSERT_GE(sid, 0);
      ASSERT_EQ(rx_settmo(3, 20), 0);
      if (i == 0) {   // the peer's side read by a thread of its own while the call blocks
        ASSERT_EQ(zt_next_deadline(sid, 380), 0);
        std::thread reader([&] { call_times[0] = arrivals(server, RX_T_CALL, 450); });
        EXPECT_FALSE(soak::call(sid, soak::P_ECHO, soak::be32(1)));
        reader.join();
      } else {
        looptest::outcome o;
        ASSERT_GT(looptest::call_async(sid, soak::P_ECHO, soak::be32(1), &o, 380), 0);
        call_times[1] = arrivals(server, RX_T_CALL, 450, [] { zt_loop_step(0); });
        EXPECT_TRUE(o.done);
      }
      free_service(sid);
      zt_closeup();
    }
    SCOPED_TRACE("the client's call");
    expect_same_schedule(call_times[0], call_times[1]);
  }
  rx_proven_forget();
}

}  // namespace
