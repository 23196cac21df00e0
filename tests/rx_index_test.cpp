// rx_index_test: what the engine keeps beside the association list must give what a walk of the
// list would give: matching in list order with client and server associations mixed, timers and
// ready messages in list order, the sweep and the collection as single passes, many
// associations, a datagram already queued taken without a wait but with the time charged, and
// no allocation per datagram once the free lists are filled.
#include <gtest/gtest.h>
#include <poll.h>

#include <cstring>
#include <random>
#include <vector>

#include "tests/test_peer.h"

namespace {

// ---- The engine's rules as walks of rx.assocs from the head: what every look-up must give.

rx_assoc* walk_match(std::uint8_t ptype, std::uint32_t calln, std::uint32_t addr,
                     std::uint16_t port) {
  for (rx_assoc* a = rx.assocs.head; a; a = a->next) {
    if (a->peer_port != port) continue;
    if (a->kind == RX_SERVER && a->peer_addr == addr && ptype != RX_T_REPLY &&
        ptype != RX_T_CALLACK)
      return a;
    if (a->kind == RX_CLIENT && a->calln == calln && ptype != RX_T_CALL && ptype != RX_T_REPLYACK)
      return a;
  }
  return nullptr;
}
template <class P>
rx_assoc* walk(P want) {
  for (rx_assoc* a = rx.assocs.head; a; a = a->next)
    if (want(a)) return a;
  return nullptr;
}

int timer_runs = 0;
std::vector<rx_assoc*> fired;
void note_timer(rx_assoc* a) {
  ++timer_runs;
  fired.push_back(a);
}

class RxIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = rx_sys;
    ASSERT_EQ(rx_setprofile(RX_PROFILE_CLASSIC), 0);   // the classic rules
    std::uint16_t port = 0;
    ASSERT_GE(rx_init(&port), 0);
    timer_runs = 0;
    fired.clear();
  }
  void TearDown() override {
    rx_sys = saved_;
    rx.wait_budget = 0;
    rx_closeup();
  }

  static rx_assoc* make(rx_kind_t kind, std::uint32_t addr, std::uint16_t port,
                        std::uint32_t calln, rx_state_t state = RX_S_SENDING) {
    rx_assoc* a = rx_alloc_assoc();
    a->kind = kind;
    a->peer_addr = addr;
    a->peer_port = port;
    a->calln = calln;
    zt_put_be32(a->hdr + RX_H_CALLN, calln);
    a->hdr[RX_H_PTYPE] = kind == RX_CLIENT ? RX_T_CALL : RX_T_REPLY;
    a->state = state;
    a->local_window = 3;
    a->peer_window = 3;
    a->tmo = 60000;
    tm_now(&a->started);
    return a;
  }
  static std::vector<rx_assoc*> list() {
    std::vector<rx_assoc*> v;
    for (rx_assoc* a = rx.assocs.head; a; a = a->next) v.push_back(a);
    return v;
  }

  rx_sys_ops saved_{};
};

// ---------------------------------------------------------------------------------------------
// Look-ups

// Random operations on a small key space, so that the same peer, port and call number meet in
// client and server associations alike (duplicates included, which the runtime itself never
// makes); after each, every look-up gives what the walk gives.
TEST_F(RxIndex, LookUpsGiveWhatTheWalkFromTheHeadGives) {
  std::mt19937 rng(20240611);
  const std::uint32_t addrs[] = {loopback_addr(), htonl(0x7f000002)};
  const std::uint16_t ports[] = {htons(4000), htons(4001), htons(4002)};
  const auto pick = [&](std::size_t n) { return std::size_t(rng() % n); };
  std::vector<rx_assoc*> live;
  for (int step = 0; step < 1500; ++step) {
    SCOPED_TRACE(step);
    // Fewer than 200 at a time: above, each allocation would collect finished ones on its own.
    const std::size_t op = live.empty() ? 0 : live.size() >= 150 ? 2 : pick(7);
    if (op <= 1) {   // a new record; its keys are set after allocation, as every creator does
      live.push_back(make(pick(2) ? RX_CLIENT : RX_SERVER, addrs[pick(2)], ports[pick(3)],
                          std::uint32_t(1 + pick(4))));
    } else if (op == 2) {
      const std::size_t i = pick(live.size());
      rx_cleanup_ass(live[i]);
      live.erase(live.begin() + std::ptrdiff_t(i));
    } else if (op == 3) {   // as rx_get_call does with the call it takes
      rx_move_to_tail(live[pick(live.size())]);
    } else if (op == 4) {   // a client's next call
      rx_assoc* a = live[pick(live.size())];
      a->calln = std::uint32_t(1 + pick(4));
      rx_refile(a);
    } else if (op == 5) {   // a whole message arrives, or is taken
      rx_assoc* a = live[pick(live.size())];
      if (a->queue.head) {
        rx_release_queue(a);
      } else {
        q_atail(&a->queue, rx_alloc_packet());
        a->state = pick(2) ? RX_S_RECEIVED : RX_S_SENT;
        rx_watch_ready(a);
      }
    } else {   // a state changes under a waiting message; the engine notes a message whole
      rx_assoc* a = live[pick(live.size())];
      a->state = rx_state_t(pick(6));
      if (a->queue.head && (a->state == RX_S_RECEIVED || a->state == RX_S_SENT)) rx_watch_ready(a);
    }
    for (std::uint8_t ptype = 0; ptype <= 6; ++ptype)
      for (std::uint32_t calln = 1; calln <= 4; ++calln)
        for (const std::uint32_t addr : addrs)
          for (const std::uint16_t port : ports)
            ASSERT_EQ(rx_find_match(ptype, calln, addr, port), walk_match(ptype, calln, addr, port))
                << "ptype " << int(ptype) << " calln " << calln;
    for (std::uint32_t calln = 1; calln <= 4; ++calln) {
      ASSERT_EQ(rx_find_calln(calln),
                walk([&](const rx_assoc* a) { return a->kind == RX_CLIENT && a->calln == calln; }));
      for (const std::uint32_t addr : addrs)
        for (const std::uint16_t port : ports) {
          const auto same = [&](const rx_assoc* a) {
            return a->peer_addr == addr && a->peer_port == port && a->calln == calln;
          };
          ASSERT_EQ(rx_find_exchange(addr, port, calln), walk(same));
          ASSERT_EQ(rx_find_served(addr, port, calln),
                    walk([&](const rx_assoc* a) { return a->kind == RX_SERVER && same(a); }));
        }
    }
    for (const std::uint32_t addr : addrs)
      for (const std::uint16_t port : ports)
        ASSERT_EQ(rx_find_client(addr, port), walk([&](const rx_assoc* a) {
                    return a->kind == RX_CLIENT && a->peer_addr == addr && a->peer_port == port;
                  }));
    ASSERT_EQ(rx_find_ready_call(), walk([](const rx_assoc* a) {
                return a->kind == RX_SERVER &&
                       (a->state == RX_S_RECEIVED || a->state == RX_S_SENT) && a->queue.head;
              }));
    ASSERT_EQ(rx_find_ready_reply(), walk([](const rx_assoc* a) {
                return a->kind == RX_CLIENT && a->state == RX_S_RECEIVED && a->queue.head;
              }));
  }
}

// One peer that calls us and is called by us: its control packets may belong to either
// association, and the one earlier in the list takes them. Which one answered a ping shows in the
// answer's call number (the template of the association that sent it).
TEST_F(RxIndex, PeerWithClientAndServerAssociationsIsMatchedInListOrder) {
  TestPeer peer;
  peer.send(mk_hdr(7, 0, RX_T_CALL, RX_F_LAST | RX_F_ACKREQ), 40);   // the peer calls us
  rx_wait_start();
  ASSERT_EQ(rx_net_wait(), 0);
  ASSERT_TRUE(peer.recv());   // its acknowledgement
  rx_assoc* served = rx.assocs.head;
  ASSERT_TRUE(served && served->kind == RX_SERVER);
  rx_assoc* ours = make(RX_CLIENT, loopback_addr(), peer.net_port(), 40);   // and we call it

  const auto ping_answered_by = [&]() -> std::uint32_t {
    peer.send(mk_hdr(40, 0, RX_T_CNTRL, RX_F_ACKREQ));
    rx_wait_start();
    EXPECT_EQ(rx_net_wait(), 0);
    const std::optional<rx_dgram> d = peer.recv();
    return d ? d->h.calln : 0;
  };
  EXPECT_EQ(ping_answered_by(), 7u) << "the server association is first in the list";

  std::uint8_t head[28];
  rx_calldesc cd{.recvbuf = head, .recvlen = 28, .timeout = 0};
  ASSERT_EQ(rx_get_call(&cd), 28);   // taking its call moves it behind our client association
  ASSERT_EQ(rx.assocs.tail, served);
  EXPECT_EQ(ping_answered_by(), 40u) << "now the client association is first";

  // Types that only one kind takes go there whatever the order.
  peer.send(mk_hdr(40, 0, RX_T_CALLACK, RX_F_ANSWER));
  ours->waiting = 1;
  ours->last_seq = 0;
  rx_wait_start();
  ASSERT_EQ(rx_net_wait(), 0);
  EXPECT_EQ(ours->state, RX_S_SENT) << "a call acknowledgement reaches only a client";

  rx_cleanup_ass(ours);
  EXPECT_EQ(ping_answered_by(), 7u) << "the server association again, alone";
}

// The same peer, port and call number on both sides: the peer numbers its own calls, so its call
// may bear the number of ours. Each side takes only its own data, whatever the list order.
TEST_F(RxIndex, EachSideHandsOutOnlyItsOwnExchange) {
  TestPeer peer;
  peer.send(mk_hdr(40, 0, RX_T_CALL, RX_F_LAST | RX_F_ACKREQ), 40);   // its call 40 to us
  rx_wait_start();
  ASSERT_EQ(rx_net_wait(), 0);
  ASSERT_TRUE(peer.recv());
  rx_assoc* ours = make(RX_CLIENT, loopback_addr(), peer.net_port(), 40, RX_S_RECEIVED);
  rx_packet* reply = rx_alloc_packet();   // the reply to our call 40, queued
  reply->data_len = 5;
  std::memcpy(rx_pkt_data(reply), "reply", 5);
  q_atail(&ours->queue, reply);
  std::uint8_t head[28];
  rx_calldesc cd{.recvbuf = head, .recvlen = 28, .timeout = 0};
  ASSERT_EQ(rx_get_call(&cd), 28);   // moves the server association behind ours
  ASSERT_EQ(rx.assocs.head, ours);

  EXPECT_EQ(rx_queued_bytes(&cd, RX_SERVER), 12);
  EXPECT_EQ(rx_queued_bytes(&cd, RX_CLIENT), 5);
  std::uint8_t buf[16] = {};
  cd.recvbuf = buf;
  cd.recvlen = sizeof buf;
  EXPECT_EQ(rx_more_of(&cd, RX_SERVER), 12) << "the rest of the peer's call";
  EXPECT_EQ(0, std::memcmp(buf, pattern(40).data() + 28, 12));
  EXPECT_EQ(rx_more_of(&cd, RX_CLIENT), 5) << "the reply to our call";
  EXPECT_EQ(0, std::memcmp(buf, "reply", 5));
}

// Thousands of associations: every one is found, a new client is still answered, and the index
// grows with them (and only then).
TEST_F(RxIndex, ManyAssociationsStayFoundAsTheIndexGrows) {
  const std::size_t first = rx_index_bytes();
  std::vector<rx_assoc*> v;
  for (std::uint16_t i = 0; i < 5000; ++i)
    v.push_back(make(RX_SERVER, loopback_addr(), htons(std::uint16_t(20000 + i)), 3,
                     RX_S_RECEIVING));
  for (std::uint16_t i = 0; i < 5000; i += 7)
    ASSERT_EQ(rx_find_match(RX_T_CALL, 9, loopback_addr(), htons(std::uint16_t(20000 + i))), v[i]);
  EXPECT_GT(rx_index_bytes(), first);

  TestPeer peer;
  peer.send(mk_hdr(1, 0, RX_T_CALL, RX_F_LAST | RX_F_ACKREQ), 30);
  rx_wait_start();
  ASSERT_EQ(rx_net_wait(), 0);
  const std::optional<rx_dgram> ack = peer.recv();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->h.ptype, RX_T_CALLACK);
  EXPECT_EQ(rx_ass_cnt, 5001);
  EXPECT_EQ(rx_find_ready_call(), rx.assocs.tail) << "the one whole call among 5001";

  for (std::size_t i = 0; i < v.size(); i += 2) rx_cleanup_ass(v[i]);
  for (std::size_t i = 0; i < v.size(); ++i) {
    const rx_assoc* found =
        rx_find_match(RX_T_CNTRL, 3, loopback_addr(), htons(std::uint16_t(20000 + i)));
    ASSERT_EQ(found, i % 2 ? v[i] : nullptr) << i;
  }
}

// ---------------------------------------------------------------------------------------------
// Timers in list order

TEST_F(RxIndex, TimersRunningOutTogetherRunInListOrder) {
  VirtualNet net;
  rx_assoc* a = make(RX_CLIENT, loopback_addr(), htons(5000), 40);
  rx_assoc* b = make(RX_CLIENT, loopback_addr(), htons(5001), 41);
  rx_assoc* c = make(RX_CLIENT, loopback_addr(), htons(5002), 42);
  for (rx_assoc* x : {a, b, c}) {
    x->on_timer = note_timer;
    rx_arm(x, 100);
  }
  rx_move_to_tail(a);   // b, c, a
  rx_wait_start();
  for (int i = 0; i < 10 && timer_runs < 3; ++i) rx_net_wait();
  EXPECT_EQ(fired, (std::vector<rx_assoc*>{b, c, a}));

  EXPECT_EQ(net.now_ms(), 100) << "each runs out at its deadline, one per pass, none waits longer";

  // A timer that has stopped (and so left the engine's short list) runs again once restarted.
  rx_arm(c, 40);
  rx_wait_start();
  for (int i = 0; i < 5 && timer_runs < 4; ++i) rx_net_wait();
  ASSERT_EQ(fired.size(), 4u);
  EXPECT_EQ(fired.back(), c);
  EXPECT_EQ(net.now_ms(), 140);
}

// ---------------------------------------------------------------------------------------------
// The sweep and the collection

// A mix of every kind, state, queue and age. The walk of the design releases the first
// releasable association and starts again from the head until a walk releases nothing; the
// single pass must leave exactly the same associations, in the same order.
TEST_F(RxIndex, SweepAndCollectionLeaveWhatTheRestartingWalksLeave) {
  const auto sweepable = [](const rx_assoc* a, std::int64_t now) {
    return a->started.sec + 200 < now && rx_collectable(a, true);
  };
  const auto collectable = [](const rx_assoc* a, std::int64_t) { return rx_collectable(a, false); };
  struct Run {
    const char* name;
    bool (*rule)(const rx_assoc*, std::int64_t);
    bool sweep;
  };
  const Run runs[] = {{"sweep", +sweepable, true}, {"collection", +collectable, false}};
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    TearDown();
    SetUp();
    VirtualNet net;
    std::mt19937 rng(7);
    zt_time now;
    tm_now(&now);
    for (int i = 0; i < 190; ++i) {   // below 200: no allocation collects on its own
      rx_assoc* a = make(rng() % 2 ? RX_CLIENT : RX_SERVER, loopback_addr(),
                         htons(std::uint16_t(6000 + i)), std::uint32_t(i + 1),
                         rx_state_t(rng() % 6));
      if (rng() % 3 == 0) q_atail(&a->queue, rx_alloc_packet());
      a->started.sec = now.sec - 150 - std::int64_t(rng() % 100);
    }
    std::vector<rx_assoc*> expect = list();   // the restarting walk, on a copy of the list
    for (bool released = true; released;) {
      released = false;
      for (std::size_t i = 0; i < expect.size(); ++i) {
        if (!run.rule(expect[i], now.sec)) continue;
        expect.erase(expect.begin() + std::ptrdiff_t(i));
        released = true;
        break;
      }
    }
    ASSERT_GT(expect.size(), 20u);
    ASSERT_LT(expect.size(), 170u);
    if (run.sweep) {
      rx_glob.wait_count = 10;
      rx_glob.last_sweep = now.sec - 201;
      rx_wait_start();
      rx.wait_budget = 20;
      rx_net_wait();
    } else {
      rx_garbage_collect();
    }
    EXPECT_EQ(list(), expect);
    EXPECT_EQ(rx_ass_cnt, std::int32_t(expect.size()));
  }
}

// ---------------------------------------------------------------------------------------------
// A datagram already queued

// Waits (really) until the endpoint's socket has something to read.
bool queued_in_socket() {
  pollfd p{.fd = rx.sock, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 1000) == 1;
}

// It is read at once: no wait at all, not even the first tick.
TEST_F(RxIndex, QueuedDatagramIsTakenWithoutAWait) {
  VirtualNet net;
  TestPeer peer;
  rx_assoc* a = make(RX_CLIENT, loopback_addr(), peer.net_port(), 40);
  peer.send(mk_hdr(40, 0, RX_T_CNTRL, RX_F_ACKREQ));
  ASSERT_TRUE(queued_in_socket());
  rx_wait_start();
  EXPECT_EQ(rx_net_wait(), 0);
  EXPECT_TRUE(net.waits.empty());
  const std::optional<rx_dgram> d = peer.recv();
  ASSERT_TRUE(d) << "the ping is answered";
  EXPECT_EQ(d->h.calln, a->calln);
}

// A datagram already received goes before the timer or budget that ran out meanwhile (the
// process was stopped or busy elsewhere): it may be the very answer the timer waits for. The
// timer or the budget ends the next call, without a wait.
TEST_F(RxIndex, DatagramAlreadyReceivedGoesBeforeWhatRanOutMeanwhile) {
  struct Case {
    const char* name;
    std::int32_t timer, budget;
  };
  const Case cases[] = {{"a timer runs out", 50, 0}, {"the budget runs out", 0, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualNet net;
    TestPeer peer;
    rx_assoc* a = make(RX_CLIENT, loopback_addr(), peer.net_port(), 40);
    a->on_timer = note_timer;
    if (c.timer) rx_arm(a, c.timer);
    timer_runs = 0;
    rx_wait_start();
    rx.wait_budget = c.budget;
    peer.send(mk_hdr(40, 0, RX_T_CNTRL, RX_F_ACKREQ));
    ASSERT_TRUE(queued_in_socket());
    EXPECT_EQ(rx_net_wait(), 0);   // the first ping, with no time passed
    EXPECT_TRUE(peer.recv());
    peer.send(mk_hdr(40, 0, RX_T_CNTRL, RX_F_ACKREQ));
    ASSERT_TRUE(queued_in_socket());
    net.advance(60);   // the process was busy elsewhere
    EXPECT_EQ(rx_net_wait(), 0);
    EXPECT_TRUE(peer.recv()) << "the second ping is answered first";
    EXPECT_EQ(timer_runs, 0);
    EXPECT_EQ(rx_net_wait(), 0);
    EXPECT_EQ(timer_runs, c.timer ? 1 : 0);
    EXPECT_EQ(rx.wait_budget, 0);
    EXPECT_TRUE(net.waits.empty());
    EXPECT_EQ(net.now_ms(), 60);
    rx_cleanup_ass(a);
  }
}

// With the system's select the engine waits in the receive itself. A datagram that a wait has
// read is handled by that pass, however long the read took; the budget it outlasted ends the
// next call.
std::int64_t clock_offset_ns;
bool jump_on_read;
decltype(rx_sys.clock_gettime) real_clock;
decltype(rx_sys.recvfrom) real_recvfrom;
int offset_clock(clockid_t id, timespec* ts) noexcept {
  const int r = real_clock(id, ts);
  const std::int64_t ns = std::int64_t(ts->tv_sec) * 1000000000 + ts->tv_nsec + clock_offset_ns;
  ts->tv_sec = time_t(ns / 1000000000);
  ts->tv_nsec = long(ns % 1000000000);
  return r;
}
// The read that does not block finds nothing; a read that waits takes 100 ms of the clock.
ssize_t slow_recvfrom(int fd, void* b, std::size_t n, int flags, sockaddr* from, socklen_t* len) {
  if (flags & MSG_DONTWAIT) {
    errno = EAGAIN;
    return -1;
  }
  const ssize_t r = real_recvfrom(fd, b, n, flags, from, len);
  if (r >= 0 && jump_on_read) clock_offset_ns += 100000000;
  return r;
}

TEST_F(RxIndex, DatagramReadByAWaitIsHandledHoweverLongTheReadTook) {
  real_clock = rx_sys.clock_gettime;
  real_recvfrom = rx_sys.recvfrom;
  rx_sys.clock_gettime = offset_clock;
  rx_sys.recvfrom = slow_recvfrom;
  clock_offset_ns = 0;
  jump_on_read = true;
  TestPeer peer;
  rx_assoc* a = make(RX_CLIENT, loopback_addr(), peer.net_port(), 40);
  peer.send(mk_hdr(40, 0, RX_T_CNTRL, RX_F_ACKREQ));
  ASSERT_TRUE(queued_in_socket());
  rx_wait_start();
  rx.wait_budget = 60;
  EXPECT_EQ(rx_net_wait(), 0);
  const std::optional<rx_dgram> d = peer.recv();
  ASSERT_TRUE(d) << "handled by the pass that read it";
  EXPECT_EQ(d->h.calln, a->calln);
  jump_on_read = false;
  EXPECT_EQ(rx_net_wait(), 0);
  EXPECT_EQ(rx.wait_budget, 0) << "the read took the whole budget";
  EXPECT_TRUE(peer.quiet()) << "handled once";
}

// ---------------------------------------------------------------------------------------------
// The steady state

int mallocs = 0;
void* counting_malloc(std::size_t n) noexcept {
  ++mallocs;
  return std::malloc(n);
}

// Calls served and calls made, one after the other with one peer: once the first exchanges have
// filled the free lists, no datagram takes memory from the heap.
TEST_F(RxIndex, SteadyExchangesAllocateNothing) {
  TestPeer peer;
  rx_sys.malloc = counting_malloc;
  std::vector<std::uint8_t> buf(2000);
  const std::uint8_t call_msg[40] = {1, 2, 3};
  for (std::uint32_t k = 1; k <= 40; ++k) {
    SCOPED_TRACE(k);
    if (k == 6) mallocs = 0;   // after the warm-up
    // A 3-segment call from the peer, taken whole and ended without a reply. (The peer's call
    // numbers stay clear of ours: rx_more takes an exchange of either kind.)
    peer.send(mk_hdr(1000 + k, 0, RX_T_CALL, 0), 512);
    peer.send(mk_hdr(1000 + k, 1, RX_T_CALL, 0), 512);
    peer.send(mk_hdr(1000 + k, 2, RX_T_CALL, RX_F_LAST | RX_F_ACKREQ), 76);
    rx_calldesc in{.recvbuf = buf.data(), .recvlen = 28, .timeout = 1000};
    ASSERT_EQ(rx_get_call(&in), 28);
    in.recvlen = 1072;
    ASSERT_EQ(rx_more(&in), 1072);
    in.sendlen = 0;
    ASSERT_EQ(rx_put_reply(&in), 0);
    ASSERT_TRUE(peer.recv());   // the acknowledgement
    // A call to the peer, not waited for, whose 2-segment reply is then collected.
    rx_calldesc out{.peer_addr = loopback_addr(), .peer_port = peer.net_port(),
                    .flags = RXF_NOWAIT, .sendbuf = const_cast<std::uint8_t*>(call_msg),
                    .recvbuf = nullptr, .sendlen = 40, .recvlen = 0, .timeout = 5000};
    ASSERT_EQ(rx_call(&out), 0);
    const std::optional<rx_dgram> c = peer.recv();
    ASSERT_TRUE(c);
    peer.send(mk_hdr(c->h.calln, 0, RX_T_REPLY, 0), 512);
    peer.send(mk_hdr(c->h.calln, 1, RX_T_REPLY, RX_F_LAST | RX_F_ACKREQ), 100);
    std::uint32_t calln = out.calln;
    ASSERT_EQ(rx_wait(&calln, 1000), 1);
    out.recvbuf = buf.data();
    out.recvlen = 16;
    ASSERT_EQ(rx_get_reply(&out), 16);
    out.recvlen = 596;
    ASSERT_EQ(rx_more(&out), 596);
    ASSERT_TRUE(peer.recv());   // the acknowledgement of the reply
  }
  EXPECT_EQ(mallocs, 0);
}

// The same in fast for calls answered with a short reply: each is handed over, acknowledged
// (the peer's ack is read by the pass that takes the next call), and its copy kept for the next.
TEST_F(RxIndex, SteadyRepliesHandedOverAllocateNothing) {
  ASSERT_EQ(rx_setprofile(RX_PROFILE_FAST), 0);
  TestPeer peer;
  rx_sys.malloc = counting_malloc;
  const std::uint8_t reply[30] = {7, 8, 9};
  std::uint8_t buf[64];
  for (std::uint32_t k = 1; k <= 40; ++k) {
    SCOPED_TRACE(k);
    if (k == 6) mallocs = 0;   // after the warm-up
    peer.send(mk_hdr(k, 0, RX_T_CALL, RX_F_LAST | RX_F_ACKREQ), 41);
    rx_calldesc cd{.recvbuf = buf, .recvlen = sizeof buf, .timeout = 1000};
    ASSERT_EQ(rx_get_call(&cd), 41);
    cd.sendbuf = const_cast<std::uint8_t*>(reply);
    cd.sendlen = sizeof reply;
    ASSERT_EQ(rx_put_reply(&cd), 0);
    rx_usage u;
    rx_getusage(&u);
    ASSERT_EQ(u.replies, 1) << "handed over";
    const std::optional<rx_dgram> ack = peer.recv(), r = peer.recv();
    ASSERT_TRUE(ack && r);
    EXPECT_EQ(ack->h.ptype, RX_T_CALLACK);
    ASSERT_EQ(r->h.ptype, RX_T_REPLY);
    EXPECT_EQ(r->data, std::vector<std::uint8_t>(reply, reply + sizeof reply));
    peer.send(mk_hdr(k, 0, RX_T_REPLYACK, RX_F_ANSWER));
  }
  EXPECT_EQ(mallocs, 0);
}

TEST_F(RxIndex, QueuedBytesCountWhatRxMoreCanStillHandOut) {
  TestPeer peer;
  peer.send(mk_hdr(3, 0, RX_T_CALL, 0), 512);
  peer.send(mk_hdr(3, 1, RX_T_CALL, 0), 512);
  peer.send(mk_hdr(3, 2, RX_T_CALL, RX_F_LAST | RX_F_ACKREQ), 76);
  std::uint8_t buf[1100];
  rx_calldesc cd{.recvbuf = buf, .recvlen = 28, .timeout = 1000};
  ASSERT_EQ(rx_get_call(&cd), 28);
  EXPECT_EQ(rx_queued_bytes(&cd, RX_SERVER), 1100 - 28);
  cd.recvlen = 1000;
  ASSERT_EQ(rx_more(&cd), 1000);
  EXPECT_EQ(rx_queued_bytes(&cd, RX_SERVER), 72);
  rx_calldesc other = cd;
  other.calln = 4;
  EXPECT_EQ(rx_queued_bytes(&other, RX_SERVER), 0) << "no such exchange";
}

}  // namespace
