// security_amp_test: forged source addresses. A call's source address proves nothing, so what a
// server sends in answer toward an address not proven stays within 3x the IP bytes that came from
// it (the first segment of a longer reply alone within 9x), plus at most four pings per reply;
// what acknowledgements and ping answers release is bounded by the token buckets; the written
// rules stay reachable (RX_AMPLIFY_WRITTEN), and a server may refuse unmarked peers outright.
// Legitimate clients on fresh loopback addresses, whose replies or acknowledgements are lost, are
// served within the written schedule. The engine runs in virtual time where timing is checked;
// the forgers against kivd and a server of the test are sockets on addresses of their own
// (127.66.x.y), which receive what a victim would.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rx/rx_key.h"
#include "tests/kiv_support.h"
#include "tests/test_peer.h"

namespace {

using clk = std::chrono::steady_clock;
constexpr std::uint8_t LA = RX_F_LAST | RX_F_ACKREQ;
constexpr std::int64_t IP = RX_IP_OVERHEAD;

std::uint32_t addr_of(std::uint32_t host) { return htonl(0x7F000000u | host); }

double ms_since(clk::time_point t) {
  return double(std::chrono::duration_cast<std::chrono::microseconds>(clk::now() - t).count()) / 1000;
}

// A UDP socket on an address of its own in 127.0.0.0/8: a forged source, or a client there.
class Source {
 public:
  explicit Source(std::uint32_t addr) : addr_(addr) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr_;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
      ADD_FAILURE() << "socket on a loopback address: " << std::strerror(errno);
      return;
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = sa.sin_port;
  }
  ~Source() {
    if (fd_ >= 0) ::close(fd_);
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  std::uint32_t addr() const { return addr_; }
  std::uint16_t port() const { return port_; }   // network order
  int fd() const { return fd_; }

  // Sends the header and the data to the server's port (host order); gives the IP bytes sent.
  std::int64_t send(const rx_hdr& h, const std::vector<std::uint8_t>& data, std::uint16_t to_port) {
    std::vector<std::uint8_t> b(RX_HDR_LEN + data.size());
    rx_put_hdr(b.data(), h);
    std::copy(data.begin(), data.end(), b.begin() + RX_HDR_LEN);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(to_port);
    ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return std::int64_t(b.size()) + IP;
  }
  // The next datagram that has arrived, if any.
  std::optional<std::vector<std::uint8_t>> next() const {
    std::vector<std::uint8_t> b(600);
    const ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(std::size_t(n));
    return b;
  }

 private:
  std::uint32_t addr_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

rx_hdr with_spare(rx_hdr h, std::uint8_t spare) {
  h.spare = spare;
  return h;
}

// ---------------------------------------------------------------------------------------------
// The engine in virtual time: this process serves; a source calls it and the test looks at what
// went to the source's address.

class AmpEngine : public ::testing::Test {
 protected:
  void SetUp() override { open(RX_PROFILE_CLASSIC); }
  void TearDown() override {
    if (net_) net_->on_send = nullptr;   // the test's peers are gone
    rx_closeup();   // in virtual time: a reply still under way is driven to its end
    net_.reset();
    rx_sys = saved_;
    rx_proven_forget();
    rx_amp_buckets_forget();
    rx_setamplify(RX_AMPLIFY_BOUNDED);
    rx_setackrate(std::int64_t(32) << 20, std::int64_t(128) << 20);
    rx_setreplybytes(std::int64_t(16) << 20);
    rx_profile_forget_choice();
  }
  void open(int profile) {
    if (net_) net_->on_send = nullptr;
    rx_closeup();
    net_.reset();
    rx_sys = saved_;
    rx_proven_forget();
    rx_amp_buckets_forget();
    ASSERT_EQ(rx_setprofile(profile), 0);
    std::uint16_t port = 0;
    ASSERT_GE(rx_init(&port), 0) << err_record();
    net_.emplace();
  }
  VirtualNet& net() { return *net_; }

  // The call of `call_len` data bytes from src, taken and answered with `reply_len` bytes; the
  // virtual time then is the reply's start. Gives rx_put_reply's result.
  int serve(Source& src, std::uint32_t calln, int call_len, int reply_len, std::uint8_t spare = 0) {
    src.send(with_spare(mk_hdr(calln, 0, RX_T_CALL, LA), spare), pattern(std::size_t(call_len)),
             std::uint16_t(rx.local_port));
    std::uint8_t buf[600];
    rx_calldesc cd{.recvbuf = buf, .recvlen = sizeof buf, .timeout = 100};
    if (rx_get_call(&cd) != call_len || cd.peer_addr != src.addr()) {
      ADD_FAILURE() << "the call was not taken";
      return -1;
    }
    reply_ = pattern(std::size_t(reply_len), 9);
    cd.sendbuf = reply_.data();
    cd.sendlen = reply_len;
    cd.timeout = 60000;
    t0_ = net().now_ms();
    return rx_put_reply(&cd);
  }
  // The engine runs while `ms` of virtual time pass.
  void run_for(std::int64_t ms) {
    const std::int64_t until = net().now_ms() + ms;
    for (int i = 0; i < 100000 && net().now_ms() < until; ++i) {
      rx_wait_start();
      rx.wait_budget = std::int32_t(std::min<std::int64_t>(until - net().now_ms(), 1000));
      if (rx.wait_budget < RX_TICK) rx.wait_budget = RX_TICK;
      rx_net_wait();
    }
  }
  // What the endpoint sent to src since the reply's start (the call's ack before it included).
  std::vector<VirtualNet::Sent> sent_to(const Source& src) const {
    std::vector<VirtualNet::Sent> v;
    for (const VirtualNet::Sent& s : net_->sent)
      if (s.addr == src.addr() && s.port == src.port()) v.push_back(s);
    return v;
  }
  static bool is_ping(const VirtualNet::Sent& s) {
    return s.h.ptype == RX_T_CNTRL && (s.h.pflags & RX_F_ACKREQ);
  }
  // IP bytes of what went to src, pings aside; and the pings.
  std::pair<std::int64_t, int> answers_and_pings(const Source& src) const {
    std::int64_t bytes = 0;
    int pings = 0;
    for (const VirtualNet::Sent& s : sent_to(src)) {
      if (is_ping(s)) ++pings;
      else bytes += s.len + IP;
    }
    return {bytes, pings};
  }
  std::vector<std::int64_t> reply_times(const Source& src) const {
    std::vector<std::int64_t> t;
    for (const VirtualNet::Sent& s : sent_to(src))
      if (s.h.ptype == RX_T_REPLY && s.len > RX_HDR_LEN) t.push_back(s.at_ms - t0_);
    return t;
  }

  rx_sys_ops saved_ = rx_sys;
  std::optional<VirtualNet> net_;
  std::vector<std::uint8_t> reply_;
  std::int64_t t0_ = 0;
};

// A reply longer than what came allows goes as its first segment alone, asking for its ack (a
// burst of one); the client's ack releases a written window, the last segment asking again. A
// reply that the call's bytes cover goes as the written burst.
TEST_F(AmpEngine, ReplyBeyondTheBudgetGoesAsItsFirstSegmentAlone) {
  Source client(addr_of(0x420001));
  net().on_send = [&](const VirtualNet::Sent& s) {
    if (s.addr == client.addr() && s.h.ptype == RX_T_REPLY && (s.h.pflags & RX_F_ACKREQ))
      net().at(s.at_ms + 1, [&client, s] {
        client.send(mk_hdr(s.h.calln, s.h.seq, RX_T_REPLYACK, RX_F_ANSWER), {},
                    std::uint16_t(rx.local_port));
      });
  };
  ASSERT_EQ(serve(client, 1, 40, 1500), 0) << err_record();
  run_for(100);
  std::vector<std::pair<std::uint16_t, std::uint8_t>> segs;
  for (const VirtualNet::Sent& s : sent_to(client))
    if (s.h.ptype == RX_T_REPLY) segs.emplace_back(s.h.seq, s.h.pflags);
  EXPECT_EQ(segs, (std::vector<std::pair<std::uint16_t, std::uint8_t>>{
                      {0, RX_F_ACKREQ}, {1, 0}, {2, LA}}));
  EXPECT_EQ(rx_find_served(client.addr(), client.port(), 1)->state, RX_S_SENT);

  // A call of three segments covers a reply of three: the written burst at once.
  Source big(addr_of(0x420002));
  net().sent.clear();
  const std::vector<std::uint8_t> call = pattern(1400);
  for (int k = 0; k < 3; ++k) {
    const std::vector<std::uint8_t> part(call.begin() + k * RX_SEG_LEN,
                                         call.begin() + std::min<int>(1400, (k + 1) * RX_SEG_LEN));
    big.send(mk_hdr(1, std::uint16_t(k), RX_T_CALL, k == 2 ? LA : 0), part,
             std::uint16_t(rx.local_port));
  }
  std::uint8_t buf[2048];
  rx_calldesc cd{.recvbuf = buf, .recvlen = sizeof buf, .timeout = 100};
  ASSERT_EQ(rx_get_call(&cd), 1400);
  reply_ = pattern(1500, 9);
  cd.sendbuf = reply_.data();
  cd.sendlen = 1500;
  ASSERT_EQ(rx_put_reply(&cd), 0);
  segs.clear();
  for (const VirtualNet::Sent& s : sent_to(big))
    if (s.h.ptype == RX_T_REPLY) segs.emplace_back(s.h.seq, s.h.pflags);
  EXPECT_EQ(segs, (std::vector<std::pair<std::uint16_t, std::uint8_t>>{{0, 0}, {1, 0}, {2, LA}}));
  run_for(50);
}

// Toward a forged source that never answers, in both profiles, marked or not: acks, reply and
// resends within 3x the call's IP bytes (9x for a reply longer than one segment), and at most
// four pings, however long the schedule runs. Under the written rules (the setting for
// conformance runs) the same silent address draws the whole schedule: that is what the bound
// mends.
TEST_F(AmpEngine, ForgedCallDrawsWithinItsBoundInEveryProfile) {
  const struct {
    const char* name;
    int call_len, reply_len;
    std::int64_t factor;
  } cases[] = {{"one segment", 32, 56, 3},
               {"one full segment", 32, 512, 3},
               {"two segments", 32, 1000, 9},
               {"33 KB", 32, 33000, 9}};
  for (const int profile : {RX_PROFILE_CLASSIC, RX_PROFILE_FAST})
    for (const std::uint8_t spare : {std::uint8_t(0), RX_MARK_WAITS})
      for (const auto& c : cases) {
        SCOPED_TRACE(profile == RX_PROFILE_FAST ? "fast server" : "classic server");
        SCOPED_TRACE(spare ? "marked" : "unmarked");
        SCOPED_TRACE(c.name);
        open(profile);
        Source forged(addr_of(0x420010));
        ASSERT_EQ(serve(forged, 1, c.call_len, c.reply_len, spare), 0) << err_record();
        run_for(10000);   // beyond the written schedule's 6 s
        const auto [bytes, pings] = answers_and_pings(forged);
        const std::int64_t call_ip = rx_amp_ip(c.call_len);
        EXPECT_LE(bytes, c.factor * call_ip) << bytes << " bytes for a call of " << call_ip;
        EXPECT_LE(pings, 4);
        EXPECT_GE(pings, 1) << "the resends it held asked the peer";
      }
  // The same call under the written rules: every resend of the schedule goes.
  for (const int profile : {RX_PROFILE_CLASSIC, RX_PROFILE_FAST}) {
    open(profile);
    ASSERT_EQ(rx_setamplify(RX_AMPLIFY_WRITTEN), 0);
    Source forged(addr_of(0x420011));
    ASSERT_EQ(serve(forged, 1, 32, 1000), 0);
    run_for(10000);
    const auto [bytes, pings] = answers_and_pings(forged);
    EXPECT_GT(bytes, 9 * rx_amp_ip(32)) << "the written schedule draws more";
    EXPECT_EQ(pings, 0);
    if (profile == RX_PROFILE_CLASSIC) {
      EXPECT_EQ(reply_times(forged),
                (std::vector<std::int64_t>{0, 0, 400, 1200, 2800}))   // burst of two, resends
          << "the written schedule";
    }
    ASSERT_EQ(rx_setamplify(RX_AMPLIFY_BOUNDED), 0);
  }
}

// A fast client probes its server while it waits for a reply, and a probe draws a reply whose
// sending ended again (a fast client never resends a call that was acknowledged). Forged probes
// draw no more for it than any datagram: within 3x each (9x for a longer reply's first segment),
// their answers counted, the pings aside.
TEST_F(AmpEngine, ProbesForAKeptReplyDrawWithinTheirBound) {
  for (const int reply_len : {20, 1000}) {
    SCOPED_TRACE(reply_len);
    open(RX_PROFILE_FAST);
    Source forged(addr_of(0x420060));
    ASSERT_EQ(serve(forged, 1, 32, reply_len, RX_MARK_WAITS), 0);
    run_for(10000);   // its sending ends, the reply is kept
    const rx_assoc* a = rx_find_served(forged.addr(), forged.port(), 1);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(a->exch & RX_X_KEPT);
    const auto [before, pings_before] = answers_and_pings(forged);
    constexpr int PROBES = 10;
    for (int i = 0; i < PROBES; ++i) {
      rx_hdr h = with_spare(mk_hdr(1, std::uint16_t(i), RX_T_CNTRL, RX_F_ACKREQ), RX_MARK);
      forged.send(h, std::vector<std::uint8_t>(RX_PROBE_DATA, std::uint8_t(i)),
                  std::uint16_t(rx.local_port));
      run_for(3000);
    }
    const auto [after, pings_after] = answers_and_pings(forged);
    const std::int64_t probe_ip = rx_amp_ip(RX_PROBE_DATA);
    EXPECT_LE(after - before, PROBES * (reply_len > RX_SEG_LEN ? 9 : 3) * probe_ip);
    EXPECT_GE(after - before, PROBES * probe_ip) << "the probes were answered";
    if (reply_len < RX_SEG_LEN) {
      EXPECT_GT(after - before, PROBES * probe_ip) << "the reply the probes cover was sent again";
    }
    EXPECT_LE(pings_after - pings_before, 4 * PROBES);
  }
}

// A resend the budget lacks waits for a ping's answer; a client that answers pings, as one of the
// written rules does, gets the resend at once, each answer releasing one round: its reply comes
// one round trip after the written schedule's resend. Pings are one per round of the schedule.
TEST_F(AmpEngine, AnsweredPingReleasesTheResend) {
  Source client(addr_of(0x420020));
  rx_usage before;
  rx_getusage(&before);
  int answers = 0;
  bool lose = true;   // the reply's first send and the one resend the budget covers are lost
  net().on_send = [&](const VirtualNet::Sent& s) {
    if (s.addr != client.addr()) return;
    if (s.h.ptype == RX_T_CNTRL && (s.h.pflags & RX_F_ACKREQ)) {
      ++answers;
      net().at(s.at_ms + 2, [&client, s] {
        client.send(mk_hdr(s.h.calln, 0, RX_T_CNTRL, RX_F_ANSWER), {}, std::uint16_t(rx.local_port));
      });
      lose = false;
      return;
    }
    if (s.h.ptype == RX_T_REPLY && !lose)
      net().at(s.at_ms + 2, [&client, s] {
        client.send(mk_hdr(s.h.calln, s.h.seq, RX_T_REPLYACK, RX_F_ANSWER), {},
                    std::uint16_t(rx.local_port));
      });
  };
  ASSERT_EQ(serve(client, 1, 32, 20), 0);   // 72 bytes in: the ack, the reply and one resend
  run_for(3000);
  const std::vector<std::int64_t> t = reply_times(client);
  ASSERT_EQ(t.size(), 3u) << "the reply, the resend the budget covers, the released resend";
  EXPECT_EQ(t[1], 400);
  EXPECT_EQ(t[2], 1200 + 2) << "at the next round, as soon as the ping was answered";
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(rx_find_served(client.addr(), client.port(), 1)->state, RX_S_SENT) << "acknowledged";
  rx_usage u;
  rx_getusage(&u);
  EXPECT_EQ(u.amp_pings - before.amp_pings, 1u);
  EXPECT_EQ(u.amp_released - before.amp_released, 1u);
}

// A marked client that repeats a probe's random bytes has shown that it receives at its address:
// it is proven, and from then on sent to as before (here: the schedule's resends, no pings).
// Forged answers that repeat nothing prove nothing.
TEST_F(AmpEngine, ProbeRepeatedProvesTheAddress) {
  open(RX_PROFILE_FAST);
  Source client(addr_of(0x420030)), other(addr_of(0x420031));
  net().on_send = [&](const VirtualNet::Sent& s) {
    if (!is_ping(s)) return;
    Source* to = s.addr == client.addr() ? &client : &other;
    const std::vector<std::uint8_t> bytes = [&] {
      // The probe as sent: its seq and magic, then its 8 random bytes (known to the virtual
      // network only through the socket: read them there).
      std::vector<std::uint8_t> got;
      for (int i = 0; i < 100; ++i) {
        pollfd p{to->fd(), POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) break;
        if (std::optional<std::vector<std::uint8_t>> d = to->next()) {
          const rx_hdr h = rx_parse_hdr(d->data());
          if (h.ptype == RX_T_CNTRL && d->size() == std::size_t(RX_PING_MAX)) return *d;
        }
      }
      return got;
    }();
    if (bytes.empty()) return ADD_FAILURE() << "no probe arrived";
    const rx_hdr h = rx_parse_hdr(bytes.data());
    const std::vector<std::uint8_t> data(bytes.begin() + RX_HDR_LEN, bytes.end());
    if (to == &client) {   // repeats it, as a fast endpoint does
      rx_hdr echo = with_spare(mk_hdr(h.calln, h.seq, RX_T_CNTRL, RX_F_ANSWER), RX_MARK);
      echo.magic = h.magic;
      to->send(echo, data, std::uint16_t(rx.local_port));
    } else {   // answers blindly: its call number is its own, the random bytes are not
      to->send(with_spare(mk_hdr(h.calln, 0, RX_T_CNTRL, RX_F_ANSWER), RX_MARK),
               std::vector<std::uint8_t>(RX_PROBE_DATA, 0), std::uint16_t(rx.local_port));
    }
  };
  ASSERT_EQ(serve(other, 1, 32, 100, RX_MARK_WAITS), 0);
  run_for(1000);
  EXPECT_FALSE(rx_addr_proven(other.addr())) << "an answer that repeats nothing proves nothing";
  ASSERT_EQ(serve(client, 1, 32, 100, RX_MARK_WAITS), 0);
  run_for(1000);
  EXPECT_TRUE(rx_addr_proven(client.addr()));
  rx_usage u;
  rx_getusage(&u);
  EXPECT_EQ(u.proven, 1) << "a gauge";
}

// RX_AMPLIFY_MARKED refuses calls of unmarked peers: an error packet at once (so that their caller
// fails with RX code 6 instead of resending), nothing stored, counted; marked calls are served.
TEST_F(AmpEngine, UnmarkedPeersRefusedWhenOnlyMarkedOnesAreServed) {
  open(RX_PROFILE_FAST);
  ASSERT_EQ(rx_setamplify(RX_AMPLIFY_MARKED), 0);
  EXPECT_EQ(rx_getamplify(), RX_AMPLIFY_MARKED);
  EXPECT_EQ(rx_setamplify(3), -1);
  EXPECT_EQ(rx_setamplify(-1), -1);
  Source plain(addr_of(0x420040)), fast(addr_of(0x420041));
  rx_usage before;
  rx_getusage(&before);
  plain.send(mk_hdr(1, 0, RX_T_CALL, LA), pattern(40), std::uint16_t(rx.local_port));
  run_for(50);
  const std::vector<VirtualNet::Sent> to_plain = sent_to(plain);
  ASSERT_EQ(to_plain.size(), 1u);
  EXPECT_EQ(to_plain[0].h.ptype, RX_T_CALLACK);
  EXPECT_EQ(to_plain[0].h.pflags, RX_F_ERROR);
  EXPECT_EQ(to_plain[0].len, RX_HDR_LEN);
  EXPECT_EQ(rx_find_served(plain.addr(), plain.port(), 1), nullptr);
  rx_usage u;
  rx_getusage(&u);
  EXPECT_EQ(u.unmarked_refused - before.unmarked_refused, 1u);
  EXPECT_EQ(serve(fast, 1, 40, 100, RX_MARK_WAITS), 0) << "a marked call is served";
}

// No server waits for tokens in rx_put_reply: a reply toward an unproven address is handed over
// even when every reply is to be sent to completion (rx_setreplybytes(0)) and the buckets are
// empty; it is driven later. Toward a proven address such a reply is sent to completion, as before.
TEST_F(AmpEngine, PutReplyNeverWaitsForTokens) {
  ASSERT_EQ(rx_setreplybytes(0), 0);
  ASSERT_EQ(rx_setackrate(1024, 1024), 0);
  Source client(addr_of(0x420050)), known(addr_of(0x420051));
  rx_usage before;
  rx_getusage(&before);
  net().on_send = [&](const VirtualNet::Sent& s) {
    if (s.h.ptype != RX_T_REPLY || !(s.h.pflags & RX_F_ACKREQ)) return;
    Source* to = s.addr == client.addr() ? &client : &known;
    net().at(s.at_ms + 1, [to, s] {
      to->send(mk_hdr(s.h.calln, s.h.seq, RX_T_REPLYACK, RX_F_ANSWER), {}, std::uint16_t(rx.local_port));
    });
  };
  ASSERT_EQ(serve(client, 1, 32, 8000), 0);
  EXPECT_EQ(net().now_ms(), t0_) << "rx_put_reply waited";
  rx_usage u;
  rx_getusage(&u);
  EXPECT_EQ(u.replies, 1) << "handed over";
  run_for(20000);
  EXPECT_EQ(rx_find_served(client.addr(), client.port(), 1)->state, RX_S_SENT) << "driven to its end";
  rx_getusage(&u);
  EXPECT_GT(u.amp_starved - before.amp_starved, 0u) << "it waited for the buckets";

  rx_mark_proven(known.addr());
  ASSERT_EQ(serve(known, 1, 32, 8000), 0);
  EXPECT_GT(net().now_ms(), t0_) << "sent to completion toward a proven address";
  EXPECT_EQ(rx_find_served(known.addr(), known.port(), 1)->state, RX_S_SENT);
}

// ---------------------------------------------------------------------------------------------
// The buckets and the table of proven addresses, on their own.

// One address draws at most its rate; several share the total evenly (each at least total / n);
// while fewer than total / per-address draw, each has its whole rate; an address that has drawn
// less than the others is served first.
TEST(AmpBuckets, RatesPerAddressAndFairShares) {
  rx_amp_buckets_forget();
  ASSERT_EQ(rx_setackrate(1 << 20, 4 << 20), 0);
  std::int64_t per = 0, total = 0;
  rx_getackrate(&per, &total);
  EXPECT_EQ(per, 1 << 20);
  EXPECT_EQ(total, 4 << 20);
  EXPECT_EQ(rx_setackrate(1000, 4 << 20), -1);
  EXPECT_EQ(rx_setackrate(8 << 20, 4 << 20), -1);
  EXPECT_EQ(rx_setackrate(1 << 20, (std::int64_t(1) << 40) + 1), -1);
  constexpr std::int64_t ROUND = 3 * (RX_MAX_DGRAM + IP);
  // n addresses draw rounds as fast as they may for 2 s (steps of 100 us): bytes per second each.
  const auto draw = [](int n, std::int64_t start_us) {
    std::vector<std::int64_t> got(static_cast<std::size_t>(n));
    for (std::int64_t t = start_us; t < start_us + 2000000; t += 100)
      for (int i = 0; i < n; ++i) {
        std::int32_t wait = 0;
        if (rx_amp_take(addr_of(0x430000 + std::uint32_t(i)), ROUND, t, &wait)) got[std::size_t(i)] += ROUND;
        else EXPECT_GE(wait, 1);
      }
    for (std::int64_t& g : got) g /= 2;
    return got;
  };
  std::int64_t at = 1000000000;
  for (const int n : {1, 3, 4, 16}) {
    SCOPED_TRACE(n);
    rx_amp_buckets_forget();
    const std::vector<std::int64_t> got = draw(n, at);
    at += 10000000;
    std::int64_t sum = 0;
    for (const std::int64_t g : got) {
      sum += g;
      const std::int64_t share = std::min<std::int64_t>(per, total / n);
      EXPECT_LE(g, share * 11 / 10 + ROUND * 10) << "beyond its share";
      EXPECT_GE(g, share * 8 / 10) << "less than its share";
    }
    EXPECT_LE(sum, total * 11 / 10 + ROUND * 20);
  }
  // Sixteen draw on; a seventeenth that has drawn nothing is served at once.
  rx_amp_buckets_forget();
  draw(16, at);
  std::int32_t wait = 0;
  EXPECT_TRUE(rx_amp_take(addr_of(0x439999), ROUND, at + 2000000, &wait));
  rx_setackrate(std::int64_t(32) << 20, std::int64_t(128) << 20);
  rx_amp_buckets_forget();
}

// The table of proven addresses is bounded (the one proven longest ago goes for a new one) and
// forgets an address some time after its last proof.
TEST(ProvenAddresses, BoundedAndAgeing) {
  rx_proven_forget();
  const rx_sys_ops saved = rx_sys;
  {
    VirtualNet net;
    const std::int32_t ttl = rx_proven_ttl_s;
    rx_proven_ttl_s = 10;
    rx_mark_proven(addr_of(1));
    EXPECT_TRUE(rx_addr_proven(addr_of(1)));
    EXPECT_FALSE(rx_addr_proven(addr_of(2)));
    net.advance(9000);
    rx_mark_proven(addr_of(1));   // proved again: its time starts anew
    net.advance(9000);
    EXPECT_TRUE(rx_addr_proven(addr_of(1)));
    net.advance(2000);
    EXPECT_FALSE(rx_addr_proven(addr_of(1))) << "kept beyond its time";
    EXPECT_EQ(rx_proven_count(), 0);
    // Far more addresses than the table holds: it stays bounded, the latest are there.
    for (std::uint32_t i = 0; i < 3 * RX_PROVEN_ENTRIES; ++i) {
      net.advance(1);
      rx_mark_proven(addr_of(0x100000 + i));
    }
    EXPECT_LE(rx_proven_count(), RX_PROVEN_ENTRIES);
    EXPECT_TRUE(rx_addr_proven(addr_of(0x100000 + 3 * RX_PROVEN_ENTRIES - 1)));
    EXPECT_FALSE(rx_addr_proven(addr_of(0x100000))) << "the oldest stays";
    rx_proven_ttl_s = ttl;
  }
  rx_sys = saved;
  rx_proven_forget();
}

// ---------------------------------------------------------------------------------------------
// Real processes: kivd, and a server of the test.

constexpr std::uint16_t AMPS = 4804;
enum : std::uint16_t { P_SMALL, P_BIG, P_WORK, AMPS_PROCS };
constexpr std::int32_t BIG = 33000;
const std::int32_t AMPS_RANDOM[AMPS_PROCS] = {48041, 48042, 48043};
const std::uint16_t AMPS_PERMISSION[AMPS_PROCS] = {1, 1, 1};

std::uint8_t* reply_of(std::int32_t n, std::uint8_t** reply, std::int32_t* len) {
  *len = ZT_REPLYHDR_LEN + n;
  *reply = static_cast<std::uint8_t*>(zt_allocate(*len));
  if (*reply) std::memset(*reply + ZT_REPLYHDR_LEN, 0x5A, std::size_t(n));
  return *reply;
}
int p_small(std::uint8_t*, std::uint8_t** reply, std::int32_t* len) {
  reply_of(8, reply, len);
  return 0;
}
int p_big(std::uint8_t*, std::uint8_t** reply, std::int32_t* len) {
  reply_of(BIG, reply, len);
  return 0;
}
// Works the argument's ms without holding the server up: answered later from the loop.
struct deferred {
  std::int64_t id;
  clk::time_point due;
};
std::vector<deferred> g_deferred;
int p_work(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  if (zt_answering() == 0) {
    const std::uint32_t ms = *len >= 4 ? std::min<std::uint32_t>(zt_get_be32(data), 20000) : 0;
    const std::int64_t id = zt_defer();
    if (id > 0) g_deferred.push_back({id, clk::now() + std::chrono::milliseconds(ms)});
    return 0;
  }
  reply_of(8, reply, len);
  return 0;
}
const zt_procedure AMPS_PROCEDURES[AMPS_PROCS] = {p_small, p_big, p_work};

struct server {
  pid_t pid = -1;
  std::uint16_t port = 0;
};

// The test's server in a child process, with the default timers (the written schedule) unless
// base_tmo says otherwise; it inherits the RX settings of this process (profile, policy, rates).
server start_amps(int base_tmo = 400) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(fds[0]);
    ::alarm(120);
    std::int32_t sid = -1;
    if (export_service("amps", nullptr, 0, 0, 1, 0, 0, 0, nullptr, 800, p_rx, p_null, p_null, 60,
                       30, 493, 0, 0, 0, 20, AMPS_PROCEDURES, AMPS_PROCS, AMPS_PERMISSION,
                       AMPS_RANDOM, AMPS, &sid) < 0)
      ::_exit(3);
    rx_settmo(3, base_tmo);
    const std::uint16_t port = zt_getrxport();
    if (::write(fds[1], &port, sizeof port) != sizeof port) ::_exit(4);
    ::close(fds[1]);
    for (int i = 0; i < 1000000; ++i) {
      zt_getcall(p_rx, 20);
      for (std::size_t k = 0; k < g_deferred.size();) {
        if (clk::now() < g_deferred[k].due) {
          ++k;
          continue;
        }
        zt_answer(g_deferred[k].id);
        g_deferred.erase(g_deferred.begin() + std::ptrdiff_t(k));
      }
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  server s{pid, 0};
  pollfd p{fds[0], POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1 || ::read(fds[0], &s.port, sizeof s.port) != sizeof s.port) s.port = 0;
  ::close(fds[0]);
  return s;
}

server start_kivd(const char* profile) {
  const std::uint16_t port = free_udp_port();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::setenv("ZT_RX_PROFILE", profile, 1);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    const std::string p = std::to_string(port);
    ::execl(KIVD_PATH, KIVD_PATH, "-port", p.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 200 && !udp_port_seen(port); ++i) ::usleep(10000);
  return {pid, port};
}

void stop(server& s) {
  if (s.pid > 0) {
    ::kill(s.pid, SIGKILL);
    ::waitpid(s.pid, nullptr, 0);
  }
  s.pid = -1;
}

// A call message: the header as this system writes it, then the arguments.
std::vector<std::uint8_t> call_message(std::uint16_t s_id, std::uint16_t pr, std::int32_t check,
                                       std::vector<std::uint8_t> args, std::uint16_t type = ZT_RPC_CALL) {
  std::vector<std::uint8_t> m(ZT_CALLHDR_LEN, 0);
  zt_put_callhdr(m.data(), zt_callhdr{.len = std::uint32_t(ZT_CALLHDR_LEN + args.size()),
                                      .random = check, .s_id = s_id, .pr = pr, .uid = 0, .gid = 0,
                                      .type = type, .err = 0});
  m.insert(m.end(), args.begin(), args.end());
  return m;
}

struct forged_call {
  const char* name;
  std::uint16_t s_id, pr;
  std::int32_t check;
  std::vector<std::uint8_t> args;
  bool noresult;
};

std::vector<std::uint8_t> be16(std::uint16_t v) {
  std::vector<std::uint8_t> b(2);
  zt_put_be16(b.data(), v);
  return b;
}

// Every procedure of kivd (kiv, the control service, the description service), forged from an
// address of its own, marked and unmarked, one forger that sends the call only and one that
// acknowledges what a live client would and answers pings; then what each address received over
// the written schedule (with room to spare). Generous only in time: the bytes are exact.
class ForgedSources : public ::testing::TestWithParam<const char*> {};

TEST_P(ForgedSources, EveryProcedureOfKivdWithinItsBound) {
  server kivd = start_kivd(GetParam());
  ASSERT_GT(kivd.pid, 0);
  std::vector<std::uint8_t> kiv_service = be16(699);
  std::vector<std::uint8_t> two = kiv_service;
  two.insert(two.end(), 2, 0);
  std::vector<std::uint8_t> six = kiv_service;
  six.insert(six.end(), 4, 0);
  const std::vector<std::uint8_t> one_word{0, 0, 0, 1};
  const forged_call calls[] = {
      {"kiv.charx", 699, 0, 9, {1}, false},           {"kiv.char2", 699, 1, 25, {'a'}, false},
      {"kiv.short2", 699, 2, 31, {0, 2}, false},       {"kiv.long2", 699, 3, 37, one_word, false},
      {"kiv.ushort2", 699, 4, 18, {0, 2}, false},      {"kiv.ulong2", 699, 5, 24, one_word, false},
      {"kiv.usspx", 699, 6, 60, {0, 2}, false},        {"kiv.ulspx", 699, 7, 66, one_word, false},
      {"kiv.float2", 699, 8, 135, std::vector<std::uint8_t>(6), false},
      {"kiv.double2", 699, 9, 149, std::vector<std::uint8_t>(10), false},
      {"ztr.util", 650, 0, 12, one_word, false},       {"ztr.newserv", 650, 1, 9, one_word, false},
      {"ztr.freeserv", 650, 2, 8, one_word, true},     {"ztr.zt_stat", 650, 3, 49, one_word, false},
      {"ztr.stat_req", 650, 4, 76, std::vector<std::uint8_t>{0, 0, 0, 1, 0, 0, 0, 0}, true},
      {"ztinfo.services", 651, 0, 651000, {0, 0}, false},
      {"ztinfo.procedures", 651, 1, 651001, two, false},
      {"ztinfo.interface_text", 651, 2, 651002, six, false},
      {"ztinfo.health_of", 651, 3, 651003, kiv_service, false},
      {"ztinfo.metrics", 651, 4, 651004, {0, 0, 0, 0}, false},
  };
  struct cell {
    const forged_call* c;
    bool marked, acks;
    std::unique_ptr<Source> src;
    std::int64_t call_ip = 0, sent_ip = 0, got_ip = 0, ping_ip = 0;
    int pings = 0;
    bool multi = false, replied = false;
  };
  std::vector<cell> cells;
  std::uint32_t host = 0x420100;
  for (const forged_call& c : calls)
    for (const bool marked : {false, true})
      for (const bool acks : {false, true})
        cells.push_back({&c, marked, acks, std::make_unique<Source>(addr_of(host++))});
  for (cell& e : cells) {
    const std::uint8_t flags = LA | (e.c->noresult ? RX_F_KEEP : 0);
    const std::uint8_t spare = e.marked ? (e.c->noresult ? RX_MARK : RX_MARK_WAITS) : 0;
    e.call_ip = e.sent_ip = e.src->send(
        with_spare(mk_hdr(1, 0, RX_T_CALL, flags), spare),
        call_message(e.c->s_id, e.c->pr, e.c->check, e.c->args,
                     e.c->noresult ? ZT_RPC_NORESULT : ZT_RPC_CALL),
        kivd.port);
  }
  const clk::time_point t0 = clk::now();
  while (ms_since(t0) < 8000) {   // the written schedule is 6 s
    std::vector<pollfd> pf;
    for (const cell& e : cells) pf.push_back({e.src->fd(), POLLIN, 0});
    if (::poll(pf.data(), nfds_t(pf.size()), 100) <= 0) continue;
    for (cell& e : cells)
      while (std::optional<std::vector<std::uint8_t>> d = e.src->next()) {
        if (d->size() < std::size_t(RX_HDR_LEN)) continue;
        const rx_hdr h = rx_parse_hdr(d->data());
        e.got_ip += std::int64_t(d->size()) + IP;
        const std::uint8_t spare = e.marked ? RX_MARK : 0;
        if (h.ptype == RX_T_CNTRL && (h.pflags & RX_F_ACKREQ)) {
          ++e.pings;
          e.ping_ip += std::int64_t(d->size()) + IP;
          if (e.acks)
            e.sent_ip += e.src->send(with_spare(mk_hdr(h.calln, 0, RX_T_CNTRL, RX_F_ANSWER), spare),
                                     {}, kivd.port);
        }
        if (h.ptype == RX_T_REPLY && d->size() > std::size_t(RX_HDR_LEN)) {
          e.replied = true;
          if (h.seq > 0 || !(h.pflags & RX_F_LAST)) e.multi = true;
          if (e.acks && (h.pflags & (RX_F_ACKREQ | RX_F_LAST)))
            e.sent_ip += e.src->send(with_spare(mk_hdr(h.calln, h.seq, RX_T_REPLYACK, RX_F_ANSWER), spare),
                                     {}, kivd.port);
        }
      }
  }
  stop(kivd);
  for (const cell& e : cells) {
    SCOPED_TRACE(std::string(e.c->name) + (e.marked ? ", marked" : ", unmarked") +
                 (e.acks ? ", acknowledging forger" : ", calls only"));
    const std::int64_t factor = e.multi ? 9 : 3;
    EXPECT_LE(e.got_ip - e.ping_ip, factor * e.sent_ip) << "bytes sent toward the forged address";
    EXPECT_LE(e.pings, 4);
    if (!e.c->noresult && e.acks) {
      EXPECT_TRUE(e.replied) << "the call was served";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, ForgedSources, ::testing::Values("classic", "fast"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           return std::string(i.param);
                         });

// Forgers that acknowledge like live clients, on many addresses, call the 33 KB procedure again
// and again: together they draw no more than the total bucket, none more than its share, and a
// legitimate client calling meanwhile from another address is served.
TEST(AckForgers, DrawNoMoreThanTheBuckets) {
  constexpr std::int64_t PER = 256 << 10, TOTAL = 1 << 20;
  ASSERT_EQ(rx_setackrate(PER, TOTAL), 0);   // inherited by the server
  server s = start_amps();
  rx_setackrate(std::int64_t(32) << 20, std::int64_t(128) << 20);
  ASSERT_NE(s.port, 0);
  constexpr int N = 40;
  struct forger {
    std::unique_ptr<Source> src;
    std::uint32_t calln = 0;
    std::int64_t got = 0;
    clk::time_point since;
  };
  std::vector<forger> f;
  const std::vector<std::uint8_t> call = call_message(AMPS, P_BIG, AMPS_RANDOM[P_BIG], {});
  for (int i = 0; i < N; ++i) f.push_back({std::make_unique<Source>(addr_of(0x440000 + std::uint32_t(i)))});
  const auto next_call = [&](forger& g) {
    ++g.calln;
    g.src->send(mk_hdr(g.calln, 0, RX_T_CALL, LA), call, s.port);
    g.since = clk::now();
  };
  for (forger& g : f) next_call(g);
  const clk::time_point t0 = clk::now();
  constexpr double SECONDS = 2.0;
  while (ms_since(t0) < SECONDS * 1000) {
    std::vector<pollfd> pf;
    for (const forger& g : f) pf.push_back({g.src->fd(), POLLIN, 0});
    ::poll(pf.data(), nfds_t(pf.size()), 20);
    for (forger& g : f) {
      bool whole = false;
      while (std::optional<std::vector<std::uint8_t>> d = g.src->next()) {
        if (d->size() < std::size_t(RX_HDR_LEN)) continue;
        g.got += std::int64_t(d->size()) + IP;
        const rx_hdr h = rx_parse_hdr(d->data());
        if (h.ptype == RX_T_CNTRL && (h.pflags & RX_F_ACKREQ))
          g.src->send(mk_hdr(h.calln, 0, RX_T_CNTRL, RX_F_ANSWER), {}, s.port);
        if (h.ptype == RX_T_REPLY && (h.pflags & (RX_F_ACKREQ | RX_F_LAST)))
          g.src->send(mk_hdr(h.calln, h.seq, RX_T_REPLYACK, RX_F_ANSWER), {}, s.port);
        whole = whole || (h.ptype == RX_T_REPLY && (h.pflags & RX_F_LAST));
      }
      if (whole || ms_since(g.since) > 300) next_call(g);
    }
  }
  const double secs = ms_since(t0) / 1000;
  std::int64_t all = 0, most = 0;
  for (const forger& g : f) {
    all += g.got;
    most = std::max(most, g.got);
  }
  stop(s);
  // The bursts a bucket holds (10 ms of its rate, at least two windows) and one round in flight
  // each come on top; the rest is the rates.
  const double burst_all = 2 * 3 * 552.0 * N + TOTAL / 100.0;
  EXPECT_LE(double(all), TOTAL * secs * 1.2 + burst_all) << double(all) / secs << " bytes/s in all";
  EXPECT_LE(double(most), std::max(double(PER), double(TOTAL) / N) * secs * 1.5 + 2 * 3 * 552.0 * 4)
      << "one address drew more than its share";
  EXPECT_GT(double(all), TOTAL * secs * 0.3) << "the forgers drew next to nothing: no test";
}

// A client of the runtime on a fresh loopback address calls the 33 KB procedure of a fast server
// whose buckets are low. A classic client can prove nothing (its datagrams carry nothing a blind
// forger could not send as well), so what it draws is its address's bucket; a fast client echoes
// the server's challenge, so its address is proven and the buckets are not its bound. Each
// client's own datagrams fund a little on top (3x each call, 9x a first segment).
struct client_draw {
  int calls = 0;
  double secs = 0;
  bool failed = false;
};
client_draw calls_from(int profile, const char* addr, std::uint16_t server, int max_calls,
                       double seconds) {
  client_draw r;
  EXPECT_EQ(rx_setprofile(profile), 0);
  EXPECT_EQ(zt_bind_address(addr), 0);
  std::uint16_t port = 0;
  if (rx_init(&port) < 0) {
    ADD_FAILURE() << err_record();
    r.failed = true;
  }
  const std::vector<std::uint8_t> m = call_message(AMPS, P_BIG, AMPS_RANDOM[P_BIG], {});
  std::vector<std::uint8_t> reply(std::size_t(ZT_REPLYHDR_LEN + BIG));
  const clk::time_point t0 = clk::now();
  while (!r.failed && r.calls < max_calls && ms_since(t0) < seconds * 1000) {
    rx_calldesc cd{};
    cd.peer_addr = htonl(INADDR_LOOPBACK);
    cd.peer_port = htons(server);
    cd.sendbuf = const_cast<std::uint8_t*>(m.data());
    cd.sendlen = std::int32_t(m.size());
    cd.recvbuf = reply.data();
    cd.recvlen = ZT_REPLYHDR_LEN + BIG;
    cd.timeout = 5000;
    if (rx_call(&cd) != cd.recvlen) {
      ADD_FAILURE() << "call " << r.calls << ": " << err_record();
      r.failed = true;
    }
    ++r.calls;
  }
  r.secs = ms_since(t0) / 1000;
  rx_closeup();
  zt_bind_address(nullptr);
  rx_profile_forget_choice();
  return r;
}

TEST(ClientOfAFastServer, ClassicDrawsItsBucketFastIsProvenByItsEcho) {
  constexpr std::int64_t PER = 256 << 10, TOTAL = 1 << 20;
  ASSERT_EQ(rx_setprofile(RX_PROFILE_FAST), 0);
  ASSERT_EQ(rx_setackrate(PER, TOTAL), 0);   // inherited by the server
  server s = start_amps();
  rx_setackrate(std::int64_t(32) << 20, std::int64_t(128) << 20);
  rx_profile_forget_choice();
  ASSERT_NE(s.port, 0);
  const client_draw classic = calls_from(RX_PROFILE_CLASSIC, "127.0.91.10", s.port, 200, 1.5);
  const client_draw fast = calls_from(RX_PROFILE_FAST, "127.0.91.11", s.port, 60, 3.0);
  stop(s);
  ASSERT_FALSE(classic.failed || fast.failed);
  // The bucket's burst and a call in flight, and what each call funds, come on top of its rate.
  const double classic_bytes = double(classic.calls) * BIG;
  EXPECT_LE(classic_bytes, double(PER) * classic.secs * 1.25 + 2.0 * BIG + classic.calls * 9.0 * 600)
      << classic.calls << " calls in " << classic.secs << " s: beyond one unproven address's bucket";
  EXPECT_GE(classic.calls, 3) << "the classic client was hardly served";
  EXPECT_GT(double(fast.calls) * BIG, 4.0 * double(PER) * fast.secs)
      << fast.calls << " calls in " << fast.secs << " s: the fast client was held to the buckets";
}

// A client of the classic rules on a fresh loopback address (nothing known of it), whose reply,
// call acknowledgement or both are lost once, against a server with the written timers: every
// call completes within the written schedule (its resend at 400 ms, with a ping's round trip), as
// under the written rules, for a small reply, a 33 KB reply and a procedure that works a while.
struct loss_case {
  const char* name;
  bool lose_ack, lose_reply;
  std::uint16_t pr;
};
void PrintTo(const loss_case& c, std::ostream* os) { *os << c.name; }

// The first datagrams of a kind that the client's endpoint is to lose.
int lose_ack_left = 0, lose_reply_left = 0;
decltype(rx_sys.recvfrom) real_recvfrom;
ssize_t losing_recvfrom(int fd, void* b, std::size_t n, int flags, sockaddr* from, socklen_t* len) {
  for (int i = 0; i < 16; ++i) {
    const ssize_t r = real_recvfrom(fd, b, n, flags, from, len);
    if (r < RX_HDR_LEN) return r;
    const std::uint8_t type = static_cast<const std::uint8_t*>(b)[8];
    if (type == RX_T_CALLACK && lose_ack_left > 0) {
      --lose_ack_left;
      continue;
    }
    if (type == RX_T_REPLY && lose_reply_left > 0) {
      --lose_reply_left;
      continue;
    }
    return r;
  }
  errno = EAGAIN;
  return -1;
}

class LegitimateClient : public ::testing::TestWithParam<loss_case> {};

TEST_P(LegitimateClient, ClassicFromAFreshAddressCompletesWithinTheWrittenSchedule) {
  const loss_case& c = GetParam();
  server s = start_amps();
  ASSERT_NE(s.port, 0);
  int result = -1;
  double ms = 0;
  {
    ASSERT_EQ(rx_setprofile(RX_PROFILE_CLASSIC), 0);
    char addr[32];
    std::snprintf(addr, sizeof addr, "127.0.%d.%d", 60 + c.pr, 10 + int(c.lose_ack) * 2 + int(c.lose_reply));
    ASSERT_EQ(zt_bind_address(addr), 0);
    std::uint16_t port = 0;
    ASSERT_GE(rx_init(&port), 0) << err_record();
    real_recvfrom = rx_sys.recvfrom;
    rx_sys.recvfrom = losing_recvfrom;
    lose_ack_left = c.lose_ack;
    lose_reply_left = c.lose_reply;
    std::vector<std::uint8_t> args(4);
    zt_put_be32(args.data(), 1000);   // the working procedure works 1 s
    const std::vector<std::uint8_t> m = call_message(AMPS, c.pr, AMPS_RANDOM[c.pr], args);
    const std::int32_t reply_len = ZT_REPLYHDR_LEN + (c.pr == P_BIG ? BIG : 8);
    std::vector<std::uint8_t> reply(static_cast<std::size_t>(reply_len));
    rx_calldesc cd{};
    cd.peer_addr = htonl(INADDR_LOOPBACK);
    cd.peer_port = htons(s.port);
    cd.sendbuf = const_cast<std::uint8_t*>(m.data());
    cd.sendlen = std::int32_t(m.size());
    cd.recvbuf = reply.data();
    cd.recvlen = reply_len;
    cd.timeout = 10000;
    const clk::time_point t0 = clk::now();
    result = rx_call(&cd);
    ms = ms_since(t0);
    EXPECT_EQ(zt_get_le32(reply.data() + 4), std::uint32_t(reply_len)) << "the whole reply";
    rx_sys.recvfrom = real_recvfrom;
    EXPECT_EQ(lose_ack_left + lose_reply_left, 0) << "a loss did not happen: no case";
    rx_closeup();
    zt_bind_address(nullptr);
    rx_profile_forget_choice();
  }
  stop(s);
  EXPECT_EQ(result, std::int32_t(ZT_REPLYHDR_LEN + (c.pr == P_BIG ? BIG : 8))) << err_record();
  const double work = c.pr == P_WORK ? 1000 : 0;
  // The written schedule resends at 400 ms; the next resend would be at 1200.
  EXPECT_LT(ms, work + (c.lose_ack || c.lose_reply ? 1100 : 300)) << "beyond the written schedule";
}

INSTANTIATE_TEST_SUITE_P(
    Losses, LegitimateClient,
    ::testing::Values(loss_case{"small_reply_lost", false, true, P_SMALL},
                      loss_case{"small_ack_lost", true, false, P_SMALL},
                      loss_case{"small_both_lost", true, true, P_SMALL},
                      loss_case{"big_reply_lost", false, true, P_BIG},
                      loss_case{"big_ack_lost", true, false, P_BIG},
                      loss_case{"big_both_lost", true, true, P_BIG},
                      loss_case{"work_reply_lost", false, true, P_WORK},
                      loss_case{"work_ack_lost", true, false, P_WORK},
                      loss_case{"work_both_lost", true, true, P_WORK}),
    [](const ::testing::TestParamInfo<loss_case>& i) { return std::string(i.param.name); });

}  // namespace
