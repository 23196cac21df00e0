// rx_carry_test: two datagrams per small call between fast endpoints, against a raw peer on
// 127.0.0.1 in virtual time. A fast server marks the reply it keeps until the client's next call
// (RX_F_HELD); the client lets that call carry the reply's ack, or sends it at its next pass after
// RX_ACK_HOLD_MS, or at its exit. The server resends such a reply once on its own timers and then
// only when the client resends, probes or acknowledges a part of it. Loss of the reply, of the next
// call and of the held ack; peers and profiles that keep the written exchange.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "rx/rx_key.h"
#include "tests/test_peer.h"

namespace {

constexpr std::uint8_t LA = RX_F_LAST | RX_F_ACKREQ;
constexpr std::uint8_t FAST_WINDOW = 160;

// A datagram as the endpoint sent it, in short: type, flags, sequence, call, length, when.
struct Dg {
  std::uint8_t ptype, pflags;
  std::uint16_t seq;
  std::uint32_t calln;
  int len;
  std::int64_t at;
};
std::string shapes(const std::vector<Dg>& v) {
  std::string s;
  for (const Dg& d : v) {
    char b[48];
    std::snprintf(b, sizeof b, "%s%u/0x%02x#%u", s.empty() ? "" : " ", unsigned(d.ptype),
                  unsigned(d.pflags), unsigned(d.calln));
    s += b;
  }
  return s;
}

rx_usage usage() {
  rx_usage u;
  rx_getusage(&u);
  return u;
}

class RxCarry : public ::testing::Test {
 protected:
  void SetUp() override { open(RX_PROFILE_FAST); }
  void TearDown() override {
    rx_closeup();   // in virtual time: the replies still held end by their own timers
    net_.reset();
    rx_proven_forget();
    rx_sys = saved_;
  }
  void open(int profile) {
    if (net_) TearDown();
    saved_ = rx_sys;
    ASSERT_EQ(rx_setprofile(profile), 0);
    ASSERT_EQ(rx_setreplybytes(std::int64_t(16) << 20), 0);   // replies handed over
    std::uint16_t port = 0;
    ASSERT_GE(rx_init(&port), 0) << err_record();
    rx_mark_proven(loopback_addr());   // the peer's address answered a challenge before
    net_.emplace();
    msg_ = pattern(4096);
  }
  VirtualNet& net() { return *net_; }

  // What the endpoint sent to the peer since `from` (an index of net().sent).
  std::vector<Dg> sent(std::size_t from = 0) const {
    std::vector<Dg> v;
    for (std::size_t i = from; i < net_->sent.size(); ++i) {
      const VirtualNet::Sent& s = net_->sent[i];
      if (s.port != peer_.net_port()) continue;
      v.push_back({s.h.ptype, s.h.pflags, s.h.seq, s.h.calln, s.len, s.at_ms});
    }
    return v;
  }
  static std::vector<Dg> of_type(const std::vector<Dg>& v, std::uint8_t ptype) {
    std::vector<Dg> r;
    for (const Dg& d : v)
      if (d.ptype == ptype) r.push_back(d);
    return r;
  }
  // The engine's passes for ms of virtual time.
  void run_for(std::int32_t ms) {
    rx_wait_start();
    rx.wait_budget = ms;
    for (int n = 0; n < 100000 && rx.wait_budget != 0; ++n) rx_net_wait();
  }

  // --- our endpoint as the client, the peer as a server ---

  // The peer answers each call's last segment at once with a reply of 16 bytes that stands for
  // the call's ack, marked as a fast server sends it (spare) with these flags.
  void serve_replies(std::uint8_t spare, std::uint8_t flags) {
    net().on_send = [this, spare, flags](const VirtualNet::Sent& s) {
      if (s.h.ptype != RX_T_CALL || s.len <= RX_HDR_LEN || !(s.h.pflags & RX_F_LAST)) return;
      if (drop_calls_ > 0) {
        --drop_calls_;
        return;
      }
      last_call_ = s.h.calln;
      send_reply(s.h.calln, spare, flags);
    };
  }
  void send_reply(std::uint32_t calln, std::uint8_t spare, std::uint8_t flags) {
    rx_hdr r = mk_hdr(calln, 0, RX_T_REPLY, flags, spare ? FAST_WINDOW : 3);
    r.spare = spare;
    peer_.send(r, 16);
  }
  // A call of 40 bytes to the peer (or to 127.0.0.1 at `net_port`), its 16-byte reply awaited.
  int call() { return call_to(peer_.net_port()); }
  int call_to(std::uint16_t net_port) {
    rx_calldesc cd{};
    cd.peer_addr = loopback_addr();
    cd.peer_port = net_port;
    cd.sendbuf = msg_.data();
    cd.sendlen = 40;
    cd.recvbuf = buf_;
    cd.recvlen = 16;
    cd.timeout = 5000;
    return rx_call(&cd);
  }
  rx_assoc* client() const { return rx_find_client(loopback_addr(), peer_.net_port()); }

  // --- our endpoint as the server, the peer as a client ---

  // The peer's call (40 bytes, one segment, marked as a fast client that waits for its reply
  // when spare is RX_MARK_WAITS), taken as the runtime's dispatcher takes a call of a procedure
  // that answers at once, and its reply of 100 bytes handed over.
  void serve_call(std::uint32_t calln, std::uint8_t spare, std::int32_t reply_tmo = 0,
                  const std::uint8_t* data = nullptr) {
    rx_hdr h = mk_hdr(calln, 0, RX_T_CALL, LA, spare ? FAST_WINDOW : 3);
    h.spare = spare;
    peer_.send(h, 40, data);
    rx_calldesc cd{};
    cd.recvbuf = buf_;
    cd.recvlen = sizeof buf_;
    cd.timeout = 1000;
    ASSERT_EQ(rx_get_call_ack_later(&cd), 40) << err_record();
    ASSERT_EQ(cd.calln, calln);
    cd.sendbuf = msg_.data();
    cd.sendlen = 100;
    cd.timeout = reply_tmo;
    ASSERT_EQ(rx_put_reply(&cd), 0) << err_record();
  }
  // The peer's packet of type ptype for its call, marked when spare is.
  void peer_sends(std::uint32_t calln, std::uint16_t seq, std::uint8_t ptype, std::uint8_t flags,
                  std::uint8_t spare, int n = 0, const std::uint8_t* data = nullptr) {
    rx_hdr h = mk_hdr(calln, seq, ptype, flags, spare ? FAST_WINDOW : 3);
    h.spare = spare;
    peer_.send(h, n, data);
  }
  rx_assoc* server() const { return rx_find_served(loopback_addr(), peer_.net_port(), last_served_); }

  TestPeer peer_;
  rx_sys_ops saved_{};
  std::optional<VirtualNet> net_;
  std::vector<std::uint8_t> msg_;
  std::uint8_t buf_[64] = {};
  int drop_calls_ = 0;           // calls the peer as a server loses before they reach it
  std::uint32_t last_call_ = 0;
  std::uint32_t last_served_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The client's side

// Five calls in a row to a fast server that holds its replies: the server sees the calls and
// nothing else, each next call carrying the ack of the reply before. The last reply's ack goes at
// the next pass once RX_ACK_HOLD_MS has passed, not before. A server whose replies do not say so
// (an older fast build, or one that sent the reply to completion), and a classic one (the flag's
// bit set, without the mark), get the ack of each reply at once, as the written rules have it.
TEST_F(RxCarry, NextCallCarriesTheAckOfAHeldReply) {
  const struct {
    const char* name;
    std::uint8_t spare, flags;
    bool carried;
  } cases[] = {
      {"fast server, reply held", RX_MARK, LA | RX_F_HELD, true},
      {"fast server, reply not held", RX_MARK, LA, false},
      {"unmarked server, the flag's bit set", 0, LA | RX_F_HELD, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open(RX_PROFILE_FAST);
    serve_replies(c.spare, c.flags);
    const std::uint32_t carried_before = usage().acks_carried;
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(call(), 16) << err_record();
      net().advance(2);   // the client's own work between its calls
    }
    const std::vector<Dg> v = sent();
    EXPECT_EQ(of_type(v, RX_T_CALL).size(), 5u) << shapes(v);
    EXPECT_EQ(of_type(v, RX_T_REPLYACK).size(), c.carried ? 0u : 5u) << shapes(v);
    EXPECT_EQ(v.size(), c.carried ? 5u : 10u) << "nothing else: " << shapes(v);
    EXPECT_EQ(usage().acks_carried - carried_before, c.carried ? 4u : 0u);
    if (!c.carried) continue;
    // No next call: the ack goes at the first pass after RX_ACK_HOLD_MS, then nothing more.
    const std::int64_t replied = net().now_ms() - 2;
    const std::size_t mark = net().sent.size();
    net().advance(RX_ACK_HOLD_MS - 8);
    EXPECT_EQ(rx_net_poll(), RX_NO_EVENT) << "a pass before its time sends nothing";
    EXPECT_TRUE(sent(mark).empty()) << shapes(sent(mark));
    run_for(100);
    const std::vector<Dg> acks = sent(mark);
    ASSERT_EQ(acks.size(), 1u) << shapes(acks);
    EXPECT_EQ(acks[0].ptype, RX_T_REPLYACK);
    EXPECT_EQ(acks[0].pflags, RX_F_ANSWER);
    EXPECT_EQ(acks[0].calln, last_call_);
    EXPECT_EQ(acks[0].seq, 0);
    EXPECT_EQ(acks[0].len, RX_HDR_LEN + RX_SACK_HDR);   // the held segments said: none
    EXPECT_GE(acks[0].at - replied, RX_ACK_HOLD_MS);
    EXPECT_LE(acks[0].at - replied, RX_ACK_HOLD_MS + 2);
    const rx_assoc* a = client();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->state, RX_S_RECEIVED);
    EXPECT_FALSE(a->ack_held);
  }
}

// The ack a process holds goes as its endpoint closes, and at its exit; a process ended by
// _exit sends none (its server ends the reply when its port turns out closed, below).
TEST_F(RxCarry, HeldAckGoesAtCloseAndAtExit) {
  serve_replies(RX_MARK, LA | RX_F_HELD);
  ASSERT_EQ(call(), 16) << err_record();
  std::size_t mark = net().sent.size();
  ASSERT_EQ(rx_closeup(), 0);
  std::vector<Dg> v = sent(mark);
  ASSERT_EQ(v.size(), 1u) << shapes(v);
  EXPECT_EQ(v[0].ptype, RX_T_REPLYACK);
  EXPECT_EQ(v[0].calln, last_call_);

  for (const bool plain_exit : {true, false}) {
    SCOPED_TRACE(plain_exit ? "exit" : "_exit");
    TestPeer server;
    int port_pipe[2];
    ASSERT_EQ(::pipe(port_pipe), 0);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {   // a process of its own, on real time
      alarm(10);
      net_.reset();
      rx_sys = saved_;
      std::uint16_t port = 0;
      if (rx_closeup() < 0 || rx_init(&port) < 0) _exit(2);
      if (::write(port_pipe[1], &port, sizeof port) != sizeof port) _exit(2);
      if (call_to(server.net_port()) != 16) _exit(3);
      if (plain_exit) std::exit(0);
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    ::close(port_pipe[1]);
    std::uint16_t child_port = 0;
    ASSERT_EQ(::read(port_pipe[0], &child_port, sizeof child_port), ssize_t(sizeof child_port));
    ::close(port_pipe[0]);
    std::optional<rx_dgram> d;
    for (int i = 0; i < 25 && !(d = server.recv()); ++i) {}
    ASSERT_TRUE(d) << "the child's call";
    ASSERT_EQ(d->h.ptype, RX_T_CALL);
    rx_hdr r = mk_hdr(d->h.calln, 0, RX_T_REPLY, LA | RX_F_HELD, FAST_WINDOW);
    r.spare = RX_MARK;
    server.send(r, 16, nullptr, child_port);
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::optional<rx_dgram> ack = server.recv();
    if (plain_exit) {
      ASSERT_TRUE(ack) << "no ack at the exit";
      EXPECT_EQ(ack->h.ptype, RX_T_REPLYACK);
      EXPECT_EQ(ack->h.calln, d->h.calln);
      EXPECT_EQ(ack->len, RX_HDR_LEN + RX_SACK_HDR);
    } else {
      EXPECT_FALSE(ack) << "an ack after _exit";
    }
  }
}

// The next call is lost on its way: the server's own resend of the reply before, which crosses
// it, is a copy of a reply the client has whole and whose ack that call carries: dropped, with
// neither an error packet (which would fail the server's reply) nor an ack. The call's resend
// goes as always. A reply of a call the association no longer knows otherwise still draws the
// error packet of the written rules.
TEST_F(RxCarry, LostNextCallAndTheReplyResentMeanwhile) {
  serve_replies(RX_MARK, LA | RX_F_HELD);
  ASSERT_EQ(call(), 16) << err_record();
  const std::uint32_t first = last_call_;
  drop_calls_ = 1;
  // The server's resend of the first reply arrives while the client waits for the ack of its
  // next call, before that call's resend.
  net().at(net().now_ms() + 2, [this, first] { send_reply(first, RX_MARK, LA | RX_F_HELD); });
  const std::size_t mark = net().sent.size();
  const rx_counters before = rx_stats;
  ASSERT_EQ(call(), 16) << err_record();
  const std::vector<Dg> v = sent(mark);
  EXPECT_EQ(shapes(v), shapes({{RX_T_CALL, LA, 0, first + 1, 0, 0},
                               {RX_T_CALL, LA, 0, first + 1, 0, 0}}))
      << "the next call and its resend, nothing else";
  EXPECT_EQ(rx_stats.retrans_received - before.retrans_received, 1u);
  EXPECT_EQ(rx_stats.no_assoc, before.no_assoc);

  // The same when the held ack went at the next pass and was lost: the server's resend crosses
  // the next call, which ends that reply at the server.
  run_for(RX_ACK_HOLD_MS + 10);
  ASSERT_EQ(of_type(sent(mark), RX_T_REPLYACK).size(), 1u);
  const std::uint32_t second = last_call_;
  drop_calls_ = 1;
  net().at(net().now_ms() + 2, [this, second] { send_reply(second, RX_MARK, LA | RX_F_HELD); });
  const std::size_t mark1 = net().sent.size();
  ASSERT_EQ(call(), 16) << err_record();
  EXPECT_EQ(shapes(sent(mark1)), shapes({{RX_T_CALL, LA, 0, second + 1, 0, 0},
                                         {RX_T_CALL, LA, 0, second + 1, 0, 0}}));

  const std::size_t mark2 = net().sent.size();
  send_reply(first + 100, RX_MARK, LA);   // a call this association never made
  run_for(5);
  const std::vector<Dg> err = sent(mark2);
  ASSERT_EQ(err.size(), 1u) << shapes(err);
  EXPECT_EQ(err[0].ptype, RX_T_REPLY);
  EXPECT_EQ(err[0].pflags, RX_F_ERROR);
}

// The held ack, sent at the next pass, is lost: the server's one resend of its reply draws the
// ack again at once, as a duplicate does under the written rules; so does a copy of the reply
// that comes while the ack is still held (a duplicate on the wire).
TEST_F(RxCarry, LostHeldAckAndCopiesOfTheReply) {
  serve_replies(RX_MARK, LA | RX_F_HELD);
  ASSERT_EQ(call(), 16) << err_record();
  const std::uint32_t c = last_call_;
  run_for(RX_ACK_HOLD_MS + 10);   // the held ack goes, and is lost on its way
  ASSERT_EQ(of_type(sent(), RX_T_REPLYACK).size(), 1u);
  const std::size_t mark = net().sent.size();
  send_reply(c, RX_MARK, LA | RX_F_HELD);   // the server's resend
  run_for(5);
  std::vector<Dg> v = sent(mark);
  ASSERT_EQ(v.size(), 1u) << shapes(v);
  EXPECT_EQ(v[0].ptype, RX_T_REPLYACK);
  EXPECT_EQ(v[0].at, net().now_ms() - 5) << "at once";

  ASSERT_EQ(call(), 16) << err_record();
  const std::size_t mark2 = net().sent.size();
  send_reply(last_call_, RX_MARK, LA | RX_F_HELD);   // doubled on the wire
  run_for(5);
  v = sent(mark2);
  ASSERT_EQ(v.size(), 1u) << shapes(v);
  EXPECT_EQ(v[0].ptype, RX_T_REPLYACK);
  run_for(2 * RX_ACK_HOLD_MS);
  EXPECT_EQ(sent(mark2).size(), 1u) << "the held ack went with the copy's";
  EXPECT_FALSE(client()->ack_held);
}

// ---------------------------------------------------------------------------------------------
// The server's side

// A fast client that waits for its replies and calls again at once: the server sends one datagram
// per call, the reply (which stands for the call's ack, marked held), and nothing else; each
// next call ends the reply before, neither failed nor kept. Without a next call the reply is
// resent once, a time-out and RX_ACK_HOLD_MS after it went, and then nothing more on the
// server's own timers until its own time-out, when it is kept without being counted as failed.
TEST_F(RxCarry, ServerSendsOneDatagramPerCallAndResendsAHeldReplyOnce) {
  const rx_usage before = usage();
  for (std::uint32_t c = 1; c <= 5; ++c) {
    last_served_ = c;
    serve_call(c, RX_MARK_WAITS, c == 5 ? 3000 : 0);
    net().advance(1);
  }
  const std::vector<Dg> v = sent();
  ASSERT_EQ(v.size(), 5u) << shapes(v);
  for (const Dg& d : v) {
    EXPECT_EQ(d.ptype, RX_T_REPLY) << shapes(v);
    EXPECT_EQ(d.pflags, LA | RX_F_HELD) << shapes(v);
    EXPECT_EQ(d.len, RX_HDR_LEN + 100);
  }
  for (const VirtualNet::Sent& s : net().sent) EXPECT_EQ(s.h.spare, RX_MARK);
  rx_usage u = usage();
  EXPECT_EQ(u.replies, before.replies + 1) << "the last one is held";
  EXPECT_EQ(u.replies_failed, before.replies_failed);
  EXPECT_EQ(u.replies_kept, before.replies_kept);

  const std::int64_t t0 = net().now_ms() - 1;
  run_for(5000);
  const std::vector<Dg> later = of_type(sent(), RX_T_REPLY);
  ASSERT_EQ(later.size(), 6u) << "one resend: " << shapes(later);
  EXPECT_GE(later[5].at - t0, RX_ACK_HOLD_MS + 5) << "a time-out and the hold after the reply";
  EXPECT_LE(later[5].at - t0, RX_ACK_HOLD_MS + 400);
  u = usage();
  EXPECT_EQ(u.replies, before.replies) << "over at its own time-out of 3 s";
  EXPECT_EQ(u.replies_failed, before.replies_failed);
  EXPECT_EQ(u.replies_kept, before.replies_kept + 1) << "kept for a late resend of its call";
}

// While a reply is held after its one resend, what the client does draws the resends: a resend
// of its call, a probe (a ping of a classic peer draws its answer only), an ack of a part of the
// reply. The held ack that comes late ends it; so does a next call after a reply the client never
// got (it gave up), uncounted either way. Kept at the hold's end, a probe still draws it again.
TEST_F(RxCarry, HeldReplyIsResentWhenTheClientAsks) {
  last_served_ = 1;
  serve_call(1, RX_MARK_WAITS);
  run_for(2000);   // the reply, its one resend, lost both: nothing more
  std::size_t mark = net().sent.size();
  ASSERT_EQ(of_type(sent(), RX_T_REPLY).size(), 2u) << shapes(sent());
  run_for(2000);
  EXPECT_TRUE(sent(mark).empty()) << shapes(sent(mark));
  ASSERT_NE(server(), nullptr);
  EXPECT_EQ(server()->state, RX_S_SENDING);

  peer_sends(1, 0, RX_T_CALL, LA, RX_MARK_WAITS, 40, msg_.data());   // the client resends
  run_for(5);
  std::vector<Dg> v = sent(mark);
  ASSERT_EQ(v.size(), 1u) << shapes(v);
  EXPECT_EQ(v[0].ptype, RX_T_REPLY);
  EXPECT_EQ(v[0].pflags, LA | RX_F_HELD);

  mark = net().sent.size();
  std::uint8_t nonce[RX_PROBE_DATA] = {1, 2, 3, 4, 5, 6, 7, 8};
  peer_sends(1, 4711, RX_T_CNTRL, RX_F_ACKREQ, RX_MARK, RX_PROBE_DATA, nonce);   // it probes
  run_for(5);
  v = sent(mark);
  ASSERT_EQ(v.size(), 2u) << shapes(v);
  EXPECT_EQ(v[0].ptype, RX_T_CNTRL) << "the probe's answer";
  EXPECT_EQ(v[0].len, RX_HDR_LEN + RX_PROBE_DATA);
  EXPECT_EQ(v[1].ptype, RX_T_REPLY);

  mark = net().sent.size();
  peer_sends(1, 4712, RX_T_CNTRL, RX_F_ACKREQ, 0);   // a 12-byte ping, unmarked
  run_for(5);
  v = sent(mark);
  ASSERT_EQ(v.size(), 1u) << shapes(v);
  EXPECT_EQ(v[0].ptype, RX_T_CNTRL) << "the ping's answer, and nothing else";
  EXPECT_EQ(v[0].len, RX_HDR_LEN);

  const rx_usage before = usage();
  mark = net().sent.size();
  peer_sends(1, 0, RX_T_REPLYACK, RX_F_ANSWER, RX_MARK);   // the held ack, late
  run_for(5);
  EXPECT_TRUE(sent(mark).empty());
  EXPECT_EQ(server()->state, RX_S_SENT);
  EXPECT_EQ(usage().replies, before.replies - 1);
  EXPECT_EQ(usage().replies_failed, before.replies_failed);

  // Kept at the hold's end (its time-out of 1 s), a probe draws it again from its start.
  last_served_ = 2;
  serve_call(2, RX_MARK_WAITS, 1000);
  run_for(1500);
  ASSERT_EQ(server()->state, RX_S_SENT);
  ASSERT_TRUE(server()->exch & RX_X_KEPT);
  EXPECT_EQ(usage().replies_failed, before.replies_failed);
  mark = net().sent.size();
  peer_sends(2, 4713, RX_T_CNTRL, RX_F_ACKREQ, RX_MARK, RX_PROBE_DATA, nonce);
  run_for(5);
  v = sent(mark);
  ASSERT_EQ(v.size(), 2u) << shapes(v);
  EXPECT_EQ(v[1].ptype, RX_T_REPLY);
  EXPECT_EQ(v[1].calln, 2u);

  // A reply lost for good, and the client's next call after it gave up: the next call ends it.
  last_served_ = 3;
  serve_call(3, RX_MARK_WAITS);
  run_for(1000);
  const rx_usage held = usage();
  last_served_ = 4;
  serve_call(4, RX_MARK_WAITS);
  const rx_usage after = usage();
  EXPECT_EQ(after.replies, held.replies) << "3 ended, 4 under way";
  EXPECT_EQ(after.replies_failed, held.replies_failed);
  EXPECT_EQ(after.replies_kept, held.replies_kept);
}

// The client's process begins again on its port, while the server holds the reply of the last
// call of the process before: its marked call 1 with a new incarnation is a restart, which runs
// and ends the held reply, uncounted. A copy of the call whose reply is held (doubled on the
// way) draws that reply again at once and is never run again.
TEST_F(RxCarry, RestartedClientsCallOneEndsTheHeldReply) {
  const auto header = [](std::uint32_t inc) {   // a call header as a fast client writes it
    std::vector<std::uint8_t> m = pattern(40, 3);
    m[0] = 2;
    m[1] = 1;
    zt_put_le32(m.data() + 4, 40);
    m[22] = RX_INC_CAPABILITY[0];
    m[23] = RX_INC_CAPABILITY[1];
    zt_put_be32(m.data() + 24, inc);
    return m;
  };
  const std::vector<std::uint8_t> before_restart = header(77), after_restart = header(78);
  for (std::uint32_t c = 1; c <= 2; ++c) {
    last_served_ = c;
    serve_call(c, RX_MARK_WAITS, 0, before_restart.data());
  }
  const std::size_t mark = net().sent.size();
  peer_sends(2, 0, RX_T_CALL, LA, RX_MARK_WAITS, 40, before_restart.data());   // a copy
  run_for(5);
  std::vector<Dg> v = sent(mark);
  ASSERT_EQ(v.size(), 1u) << shapes(v);
  EXPECT_EQ(v[0].ptype, RX_T_REPLY) << "the held reply again";
  EXPECT_EQ(v[0].calln, 2u);
  rx_calldesc none{};
  none.recvbuf = buf_;
  none.recvlen = sizeof buf_;
  none.timeout = 0;
  EXPECT_EQ(rx_get_call_ack_later(&none), 0) << "the copy ran";

  const rx_usage held = usage();
  last_served_ = 1;
  serve_call(1, RX_MARK_WAITS, 0, after_restart.data());   // taken: it runs
  const rx_usage u = usage();
  EXPECT_EQ(u.replies, held.replies) << "the reply of call 2 ended, that of call 1 held";
  EXPECT_EQ(u.replies_failed, held.replies_failed);
  EXPECT_EQ(u.replies_kept, held.replies_kept);
}

// A reply of two rounds: the ack the client gives at once for the first round's ask ends the hold's
// first wait; only its last round is held, and resent once.
TEST_F(RxCarry, OnlyTheLastRoundOfALongerReplyIsHeld) {
  last_served_ = 1;
  rx_hdr h = mk_hdr(1, 0, RX_T_CALL, LA, FAST_WINDOW);
  h.spare = RX_MARK_WAITS;
  std::vector<bool> acked(6);
  net().on_send = [this, &acked](const VirtualNet::Sent& s) {   // each ask but the last, once
    if (s.h.ptype != RX_T_REPLY || !(s.h.pflags & RX_F_ACKREQ) || (s.h.pflags & RX_F_LAST)) return;
    if (s.h.seq >= acked.size() || acked[s.h.seq]) return;
    acked[s.h.seq] = true;
    peer_sends(1, s.h.seq, RX_T_REPLYACK, RX_F_ANSWER, RX_MARK);
  };
  peer_.send(h, 40);
  rx_calldesc cd{};
  cd.recvbuf = buf_;
  cd.recvlen = sizeof buf_;
  cd.timeout = 1000;
  ASSERT_EQ(rx_get_call_ack_later(&cd), 40);
  cd.sendbuf = msg_.data();
  cd.sendlen = 6 * RX_SEG_LEN;
  cd.timeout = 0;
  ASSERT_EQ(rx_put_reply(&cd), 0);
  run_for(3000);
  const std::vector<Dg> v = of_type(sent(), RX_T_REPLY);
  std::vector<std::uint16_t> seqs;
  for (const Dg& d : v) seqs.push_back(d.seq);
  ASSERT_GE(v.size(), 7u) << shapes(v);
  EXPECT_EQ(v.size(), 7u) << "every segment once, the first unacknowledged again once";
  for (std::size_t i = 0; i < 6 && i < v.size(); ++i) EXPECT_EQ(seqs[i], i);
  EXPECT_EQ(v[5].pflags, LA | RX_F_HELD);
  EXPECT_EQ(server()->state, RX_S_SENDING) << "held until its time-out";
}

// The client's port closes with the whole reply sent (its process ended by _exit or a signal,
// without the ack it held): the server's one resend draws a port unreachable, which draws a probe
// whatever the client acknowledged before; the probe's port unreachable ends the hold, neither
// failed nor kept: nothing can resend the call from that port any more.
TEST_F(RxCarry, HeldReplyToAClosedPortGoesUncounted) {
  std::optional<TestPeer> gone;
  gone.emplace();
  rx_hdr h = mk_hdr(1, 0, RX_T_CALL, LA, FAST_WINDOW);
  h.spare = RX_MARK_WAITS;
  gone->send(h, 40);
  rx_calldesc cd{};
  cd.recvbuf = buf_;
  cd.recvlen = sizeof buf_;
  cd.timeout = 1000;
  ASSERT_EQ(rx_get_call_ack_later(&cd), 40);
  cd.sendbuf = msg_.data();
  cd.sendlen = 100;
  const rx_usage before = usage();
  ASSERT_EQ(rx_put_reply(&cd), 0);
  gone.reset();   // the client's port closes
  for (int i = 0; i < 50 && usage().replies > before.replies; ++i) run_for(100);
  const rx_usage u = usage();
  EXPECT_EQ(u.replies, before.replies);
  EXPECT_EQ(u.replies_failed, before.replies_failed);
  EXPECT_EQ(u.replies_kept, before.replies_kept);
  const rx_assoc* a = rx_find_served(cd.peer_addr, cd.peer_port, cd.calln);
  ASSERT_NE(a, nullptr) << "the exchange stays as over";
  EXPECT_EQ(a->state, RX_S_SENT);
  EXPECT_LT(net().now_ms(), 3000) << "ended by the port's closing, not by time";
}

// ---------------------------------------------------------------------------------------------
// The written exchange stays where a side does not speak fast

// Two small calls each way between our endpoint and a raw peer, in every pairing of our profile
// with a peer that shows the mark or not: only fast toward fast leaves out the acks of replies
// and marks replies held; every other pairing exchanges the datagrams of the written rules (the
// reply's ack from the client, reply flags 0x0A).
TEST_F(RxCarry, OnlyFastTowardFastLeavesTheReplyAckOut) {
  const struct {
    int profile;
    bool peer_fast;
  } pairings[] = {{RX_PROFILE_FAST, true},
                  {RX_PROFILE_FAST, false},
                  {RX_PROFILE_CLASSIC, true},
                  {RX_PROFILE_CLASSIC, false}};
  for (const auto& p : pairings) {
    const bool both = p.profile == RX_PROFILE_FAST && p.peer_fast;
    SCOPED_TRACE(testing::Message() << (p.profile == RX_PROFILE_FAST ? "fast" : "classic")
                                    << " toward a " << (p.peer_fast ? "fast" : "classic")
                                    << " peer");
    // As the client: the peer answers as a server of its kind.
    open(p.profile);
    serve_replies(p.peer_fast ? RX_MARK : 0, p.peer_fast ? LA | RX_F_HELD : LA);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(call(), 16) << err_record();
    const std::vector<Dg> as_client = sent();
    EXPECT_EQ(of_type(as_client, RX_T_REPLYACK).size(), both ? 0u : 2u) << shapes(as_client);
    EXPECT_EQ(as_client.size(), both ? 2u : 4u) << shapes(as_client);

    // As the server: the peer calls twice as a client of its kind, acking replies it is asked to.
    open(p.profile);
    net().on_send = [this, &p](const VirtualNet::Sent& s) {
      if (s.h.ptype != RX_T_REPLY || !(s.h.pflags & RX_F_ACKREQ)) return;
      if (p.peer_fast && (s.h.pflags & RX_F_HELD)) return;   // its next call carries the ack
      peer_sends(s.h.calln, s.h.seq, RX_T_REPLYACK, RX_F_ANSWER, p.peer_fast ? RX_MARK : 0);
    };
    for (std::uint32_t c = 1; c <= 2; ++c) {
      last_served_ = c;
      serve_call(c, p.peer_fast ? RX_MARK_WAITS : 0);
      run_for(5);
    }
    const std::vector<Dg> replies = of_type(sent(), RX_T_REPLY);
    ASSERT_EQ(replies.size(), 2u) << shapes(sent());
    for (const Dg& d : replies) EXPECT_EQ(d.pflags, both ? LA | RX_F_HELD : LA) << shapes(sent());
    for (const VirtualNet::Sent& s : net().sent) {
      EXPECT_EQ(s.h.window, both ? FAST_WINDOW : 3);
      if (p.profile == RX_PROFILE_CLASSIC) {
        EXPECT_EQ(s.h.spare, 0);
      }
    }
  }
}

}  // namespace
