// Regression cases of faults that the soak runs and the fuzzers found, each on the smallest stage
// that shows it: a raw UDP peer against an endpoint in this process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "tests/test_peer.h"

namespace {

class RxRegress : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(rx_setprofile(RX_PROFILE_CLASSIC), 0);   // the classic rules,
    ASSERT_EQ(rx_setreplybytes(0), 0);                 // every reply sent to completion,
    ASSERT_EQ(rx_setamplify(RX_AMPLIFY_WRITTEN), 0);   // whatever the peer proved
    std::uint16_t port = 0;
    ASSERT_GE(rx_init(&port), 0);
  }
  void TearDown() override {
    rx.wait_budget = 0;
    rx_closeup();
    rx_setamplify(RX_AMPLIFY_BOUNDED);
  }
  // The datagram from the peer, handled by one pass of the engine.
  void deliver(const rx_hdr& h, int n, const std::uint8_t* data = nullptr) {
    peer_.send(h, n, data);
    rx_net_wait();
  }
  // What rx_get_call hands out at once, with the call number it names.
  std::pair<std::vector<std::uint8_t>, std::uint32_t> take() {
    std::vector<std::uint8_t> b(4096);
    rx_calldesc cd{.recvbuf = b.data(), .recvlen = std::int32_t(b.size()), .timeout = 0};
    const int n = rx_get_call(&cd);
    b.resize(std::size_t(n > 0 ? n : 0));
    return {b, cd.calln};
  }
  TestPeer peer_;
};

// A one-way message that the server has not taken yet (it was busy with another client) must not
// swallow the same client's next call: the call is refused as busy, as behind any call kept with
// RX_F_KEEP, and is taken on its own once it comes again. Before, the call's segments were queued
// behind the message, and the dispatcher took them as the rest of the message: the call was never
// answered and its caller ran into its reply time-out.
TEST_F(RxRegress, NextCallWaitsBehindAnUntakenOneWayMessage) {
  const std::vector<std::uint8_t> msg = pattern(40, 1), call = pattern(100, 2);
  deliver(mk_hdr(25, 0, RX_T_CALL, RX_F_NOREPLY | RX_F_LAST | RX_F_KEEP), 40, msg.data());
  EXPECT_TRUE(peer_.quiet());   // a one-way message is not acknowledged
  deliver(mk_hdr(26, 0, RX_T_CALL, RX_F_LAST | RX_F_ACKREQ), 100, call.data());
  const std::optional<rx_dgram> busy = peer_.recv();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->h.ptype, RX_T_CALLACK);
  EXPECT_EQ(busy->h.pflags, RX_F_BUSY);
  EXPECT_EQ(busy->h.calln, 26u);

  EXPECT_EQ(take().first, msg) << "the message comes out alone";
  EXPECT_EQ(take().first.size(), 0u) << "nothing of the call was stored";

  deliver(mk_hdr(26, 0, RX_T_CALL, RX_F_LAST | RX_F_ACKREQ), 100, call.data());   // retried
  const std::optional<rx_dgram> ack = peer_.recv();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->h.pflags, RX_F_ANSWER);
  const auto [second, calln2] = take();
  EXPECT_EQ(second, call);
  EXPECT_EQ(calln2, 26u);
}

}  // namespace

// A late duplicate of the client's previous call (the network delayed or doubled it) must not end
// the call that followed: that call is kept, taken and answered. Before, the stale segment was
// dropped by call number and took the association with it; the caller, its call acknowledged,
// waited for a reply that never came. Cases: the newer call still queued, and its reply on the way.
TEST_F(RxRegress, StaleSegmentOfAnEarlierCallLeavesTheCurrentOneAlone) {
  const std::vector<std::uint8_t> old_call = pattern(30, 3), call = pattern(50, 4);
  deliver(mk_hdr(5, 0, RX_T_CALL, RX_F_LAST | RX_F_ACKREQ), 30, old_call.data());
  ASSERT_TRUE(peer_.recv());
  EXPECT_EQ(take().first, old_call);
  rx_calldesc done{.calln = 5, .peer_addr = loopback_addr(), .peer_port = peer_.net_port()};
  ASSERT_EQ(rx_put_reply(&done), 0);   // ended without a reply

  deliver(mk_hdr(6, 0, RX_T_CALL, RX_F_LAST | RX_F_ACKREQ), 50, call.data());
  ASSERT_TRUE(peer_.recv());
  const rx_counters before = rx_stats;
  deliver(mk_hdr(5, 0, RX_T_CALL, RX_F_LAST | RX_F_ACKREQ), 30, old_call.data());   // stale
  EXPECT_EQ(rx_stats.drop_calln - before.drop_calln, 1u);
  const auto [got, calln] = take();
  EXPECT_EQ(got, call) << "the current call was lost";
  EXPECT_EQ(calln, 6u);

  // Its reply on the way: a stale segment arrives while the reply waits for its acknowledgement.
  deliver(mk_hdr(7, 0, RX_T_CALL, RX_F_LAST | RX_F_ACKREQ), 50, call.data());
  ASSERT_TRUE(peer_.recv());
  ASSERT_EQ(take().second, 7u);
  std::vector<std::uint8_t> reply = pattern(20, 5);
  rx_calldesc cd{.calln = 7, .peer_addr = loopback_addr(), .peer_port = peer_.net_port(),
                 .sendbuf = reply.data(), .sendlen = 20, .timeout = 2000};
  peer_.send(mk_hdr(6, 0, RX_T_CALL, RX_F_LAST | RX_F_ACKREQ), 50, call.data());   // stale
  rx_settmo(3, 50);
  const int r = rx_put_reply(&cd);   // the stale one arrives while the reply is out
  EXPECT_EQ(r, -1) << "nobody acknowledges this reply";
  EXPECT_EQ(errtype, ZT_ET_RX);
  EXPECT_EQ(errno, RXE_XMIT_TIMEOUT) << "the reply ran its whole schedule";
  int replies = 0;
  while (const std::optional<rx_dgram> d = peer_.recv())
    if (d->h.ptype == RX_T_REPLY && d->h.calln == 7) ++replies;
  EXPECT_EQ(replies, 4) << "first send and three retransmissions";
}

// Two processes that call each other number their calls independently, so a call of ours to the
// peer and the peer's call to us may bear the same number. Ending or answering the peer's call
// must act on the server association, never on our own call to it. Before, rx_put_reply took the
// first association of either kind: it stopped our call's reply timer, and a wait for that reply
// never ended (found by the receive engine's fuzz target).
TEST_F(RxRegress, AnsweringThePeersCallLeavesOurCallOfTheSameNumberAlone) {
  rx_glob.next_calln = 1;
  std::vector<std::uint8_t> msg = pattern(40, 6);
  rx_calldesc ours{.peer_addr = loopback_addr(), .peer_port = peer_.net_port(), .flags = RXF_NOWAIT,
                   .sendbuf = msg.data(), .sendlen = 40, .timeout = 500};
  ASSERT_EQ(rx_call(&ours), 0);
  ASSERT_EQ(ours.calln, 1u);
  peer_.drain();
  deliver(mk_hdr(1, 0, RX_T_CALL, RX_F_LAST | RX_F_ACKREQ), 30);   // the peer's call number 1
  peer_.drain();
  std::uint8_t head[30];
  rx_calldesc theirs{.recvbuf = head, .recvlen = 30, .timeout = 0};
  ASSERT_EQ(rx_get_call(&theirs), 30);
  ASSERT_EQ(theirs.calln, 1u);
  theirs.sendlen = 0;
  ASSERT_EQ(rx_put_reply(&theirs), 0);

  const rx_assoc* a = rx_find_client(ours.peer_addr, ours.peer_port);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->state, RX_S_SENT) << "our call still waits for its reply";
  EXPECT_NE(a->timer, 0) << "and its reply time-out still runs";
  std::uint32_t n = ours.calln;
  EXPECT_EQ(rx_wait(&n, 0), -1) << "the wait ends with the reply time-out";
  EXPECT_EQ(errno, RXE_REPLY_TIMEOUT);
}

// While a reply waits for its acknowledgement, the client may begin its next call (the reply's
// acknowledgement was lost on the way). rx_put_reply then ends: the client has the reply. Before,
// a first segment that asked for nothing (segment 0 of a longer call) stopped the reply's timer
// without waking its sender, which then waited for ever: the server stopped serving (found by the
// receive engine's fuzz target). Run in a child process, so that a hang fails the test in time.
TEST_F(RxRegress, NextCallWakesTheReplyItCutsShort) {
  deliver(mk_hdr(3, 0, RX_T_CALL, RX_F_LAST | RX_F_ACKREQ), 30);
  peer_.drain();
  std::uint8_t head[30];
  rx_calldesc cd{.recvbuf = head, .recvlen = 30, .timeout = 0};
  ASSERT_EQ(rx_get_call(&cd), 30);
  std::vector<std::uint8_t> reply = pattern(1200, 7);
  cd.sendbuf = reply.data();
  cd.sendlen = 1200;
  cd.timeout = 3000;
  peer_.send(mk_hdr(4, 0, RX_T_CALL, 0), 512);   // waits in the socket for the reply's first wait
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(rx_put_reply(&cd) == 0 && rx.assocs.head->state == RX_S_RECEIVING ? 0 : 1);
  int ws = 0;
  for (int i = 0; i < 250 && ::waitpid(pid, &ws, WNOHANG) == 0; ++i) ::usleep(20000);
  if (::waitpid(pid, &ws, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &ws, 0);
    FAIL() << "rx_put_reply never returned";
  }
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << "status " << ws;
}

// A call without reply whose acknowledgement was lost: the server has it (and may have ended it
// already), the client sends its last segment again. The server acknowledges once more, so the
// caller does not report a failure for a call that arrived. Before, the repeated segment of a
// finished exchange went unanswered and the caller failed after its retransmissions.
TEST_F(RxRegress, RepeatedLastSegmentOfAFinishedCallIsAcknowledgedAgain) {
  deliver(mk_hdr(8, 0, RX_T_CALL, RX_F_LAST | RX_F_ACKREQ | RX_F_KEEP), 30);
  ASSERT_TRUE(peer_.recv());   // this acknowledgement is "lost"
  std::uint8_t head[30];
  rx_calldesc cd{.recvbuf = head, .recvlen = 30, .timeout = 0};
  ASSERT_EQ(rx_get_call(&cd), 30);
  cd.sendlen = 0;
  ASSERT_EQ(rx_put_reply(&cd), 0);   // ended without a reply, as the dispatcher does
  deliver(mk_hdr(8, 0, RX_T_CALL, RX_F_LAST | RX_F_ACKREQ | RX_F_KEEP), 30);
  const std::optional<rx_dgram> ack = peer_.recv();
  ASSERT_TRUE(ack) << "the repeated segment went unanswered";
  EXPECT_EQ(ack->h.ptype, RX_T_CALLACK);
  EXPECT_EQ(ack->h.pflags, RX_F_ANSWER);
  EXPECT_EQ(ack->h.calln, 8u);
  EXPECT_EQ(take().first.size(), 0u) << "and the call is not taken twice";
}
