// Batched receives and sends against hostile and classic peers (label security). A peer on
// 127.0.0.1 sends our endpoint glued trains (one send with segmentation offload, which loopback
// delivers glued to a socket that takes them) of hostile unit sizes: each unit must be one
// datagram of its size, cut to 524 bytes as a receive of one datagram cuts it, handled in arrival
// order, exactly as the same datagrams sent one by one. And what our endpoint sends: toward a
// classic peer separate datagrams only, toward a fast one trains. Real sockets, bounded waits.
#include <gtest/gtest.h>
#include <netinet/udp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "rx/rx_key.h"
#include "tests/test_peer.h"
#include "tests/udp_support.h"

namespace {

rx_hdr mk(std::uint32_t calln, std::uint16_t seq, std::uint8_t ptype, std::uint8_t pflags,
          std::uint8_t window, std::uint8_t spare) {
  rx_hdr h = mk_hdr(calln, seq, ptype, pflags, window);
  h.spare = spare;
  return h;
}

// Sends the datagrams to our endpoint as one train of `unit`-byte units (all of that size but
// the last), or one by one.
void send_all(int fd, const std::vector<std::vector<std::uint8_t>>& dgrams, int unit, bool glued) {
  const std::uint16_t port = std::uint16_t(rx.local_port);
  if (!glued) {
    for (const auto& d : dgrams) ASSERT_EQ(send_to_loopback(fd, port, d.data(), d.size()), ssize_t(d.size()));
    return;
  }
  std::vector<std::uint8_t> train;
  for (const auto& d : dgrams) train.insert(train.end(), d.begin(), d.end());
  ASSERT_EQ(send_train(fd, loopback_to(port), train.data(), train.size(), std::uint16_t(unit)),
            ssize_t(train.size()))
      << std::strerror(errno);
}

// The whole call the endpoint has taken within a second, or empty.
std::vector<std::uint8_t> take_whole_call() {
  std::vector<std::uint8_t> v(1 << 16);
  rx_calldesc cd{};
  cd.recvbuf = v.data();
  cd.recvlen = std::int32_t(v.size());
  cd.timeout = 1000;
  const int n = rx_get_call(&cd);
  v.resize(std::size_t(std::max(n, 0)));
  cd.sendlen = 0;
  rx_put_reply(&cd);   // no reply: the exchange is over
  return v;
}

class RxGlued : public ::testing::Test {
 protected:
  void SetUp() override {
    std::uint16_t port = 0;
    ASSERT_GE(rx_init(&port), 0) << err_record();
    // The first receive asks the socket for glued trains.
    rx_calldesc cd{};
    cd.timeout = 20;
    std::uint8_t b[16];
    cd.recvbuf = b;
    cd.recvlen = sizeof b;
    EXPECT_EQ(rx_get_call(&cd), 0);
  }
  void TearDown() override { rx_closeup(); }
};

// Units of 13 bytes (a header and 1 data byte), 524 (a whole segment), 600 and 1400 (cut to
// 524: the rest is dropped), from a fast and from a classic client; a train whose last unit is
// shorter than a header (ignored, counted nowhere). Glued or one by one, the call is the same:
// the data bytes of each unit's first 524, in the order sent.
TEST_F(RxGlued, EachUnitOfATrainIsADatagramOfItsSizeCutTo524InArrivalOrder) {
  if (!kernel_offloads()) GTEST_SKIP() << "no segmentation or receive offload in this kernel";
  struct Case {
    const char* name;
    int unit;
    int units;
    int tail;   // bytes of a last, shorter unit (0: none)
  };
  const Case cases[] = {{"13", 13, 40, 0},     {"524", 524, 6, 0},     {"600", 600, 5, 0},
                        {"1400", 1400, 4, 0},  {"524, 5-byte tail", 524, 3, 5}};
  std::uint32_t calln = 1;
  for (const std::uint8_t spare : {RX_MARK, std::uint8_t(0)}) {
    for (const Case& c : cases) {
      for (const bool glued : {true, false}) {
        SCOPED_TRACE(std::string(c.name) + (spare ? ", fast peer" : ", classic peer") +
                     (glued ? ", glued" : ", one by one"));
        TestPeer peer;
        std::vector<std::vector<std::uint8_t>> dgrams;
        std::vector<std::uint8_t> want;
        for (int k = 0; k < c.units; ++k) {
          const bool last = k + 1 == c.units;
          std::vector<std::uint8_t> d(std::size_t(c.unit));
          rx_put_hdr(d.data(), mk(calln, std::uint16_t(k), RX_T_CALL,
                                      std::uint8_t(last ? RX_F_LAST | RX_F_ACKREQ : 0), 3, spare));
          for (std::size_t i = RX_HDR_LEN; i < d.size(); ++i)
            d[i] = pattern_byte(std::size_t(k) * 1400 + i, std::uint8_t(calln));
          const std::size_t kept = std::min<std::size_t>(d.size(), RX_MAX_DGRAM);
          want.insert(want.end(), d.begin() + RX_HDR_LEN, d.begin() + std::ptrdiff_t(kept));
          dgrams.push_back(std::move(d));
        }
        if (c.tail > 0) dgrams.push_back(std::vector<std::uint8_t>(std::size_t(c.tail), 0x5A));
        const rx_counters stats0 = rx_stats;
        rx_usage u0, u1;
        rx_getusage(&u0);
        send_all(peer.fd(), dgrams, c.unit, glued);
        const std::vector<std::uint8_t> got = take_whole_call();
        rx_getusage(&u1);
        EXPECT_TRUE(got == want) << got.size() << " bytes, not " << want.size();
        const rx_counters d = rx_stats - stats0;
        EXPECT_EQ(d.recv_call, std::uint32_t(c.units)) << "the tail is no datagram of a call";
        EXPECT_EQ(d.no_assoc + d.drop_type + d.drop_seq + d.drop_calln, 0u);
        if (glued && c.units + (c.tail > 0) > 1) {
          EXPECT_EQ(u1.recv_batches - u0.recv_batches, 1u) << "read as one train";
          EXPECT_EQ(u1.recv_batched - u0.recv_batched, std::uint32_t(c.units + (c.tail > 0)));
        }
        // The last unit asked for an ack: the highest segment in sequence (a fast peer's call
        // may draw a challenge to its address first).
        auto ack = peer.recv();
        while (ack && ack->h.ptype == RX_T_CHALLENGE) ack = peer.recv();
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->h.ptype, RX_T_CALLACK);
        EXPECT_EQ(ack->h.seq, c.units - 1);
        // A marked peer that does not say it works from held segments is offered the smaller window.
        EXPECT_EQ(ack->h.window,
                  spare ? std::min(rx_fast_window, RX_WINDOW_BEFORE) : RX_CLASSIC_WINDOW);
        ++calln;
      }
    }
  }
}

// A train whose units overtake nothing: a duplicate and a gap inside one train are handled as
// they would be one by one (the duplicate acknowledged again, the segment after the gap not
// stored), so the call completes only when the missing segment comes.
TEST_F(RxGlued, DuplicatesAndGapsInsideATrainAreHandledInOrder) {
  if (!kernel_offloads()) GTEST_SKIP() << "no segmentation or receive offload in this kernel";
  TestPeer peer;
  const auto seg = [](std::uint16_t k, std::uint8_t f) {
    std::vector<std::uint8_t> d(RX_MAX_DGRAM);
    rx_put_hdr(d.data(), mk(7, k, RX_T_CALL, f, 3, RX_MARK));
    for (std::size_t i = RX_HDR_LEN; i < d.size(); ++i) d[i] = pattern_byte(k * 512u + i - 12);
    return d;
  };
  // 0, 1, 1 again, 3 (beyond the gap), then 2 and 3 in a second train.
  send_all(peer.fd(), {seg(0, 0), seg(1, RX_F_ACKREQ), seg(1, RX_F_ACKREQ), seg(3, RX_F_LAST)},
           RX_MAX_DGRAM, true);
  rx_calldesc cd{};
  std::uint8_t b[16];
  cd.recvbuf = b;
  cd.recvlen = sizeof b;
  cd.timeout = 100;
  EXPECT_EQ(rx_get_call(&cd), 0) << "segment 3 came before 2: not stored";
  std::vector<std::uint16_t> acks;
  while (auto a = peer.recv()) {
    if (a->h.ptype == RX_T_CALLACK) acks.push_back(a->h.seq);
    if (peer.quiet(20)) break;
  }
  EXPECT_EQ(acks, (std::vector<std::uint16_t>{1, 1, 1})) << "ack, repeated for the duplicate "
                                                             "and for the segment out of order";
  send_all(peer.fd(), {seg(2, 0), seg(3, RX_F_LAST | RX_F_ACKREQ)}, RX_MAX_DGRAM, true);
  const std::vector<std::uint8_t> got = take_whole_call();
  ASSERT_EQ(got.size(), 4u * RX_SEG_LEN);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), pattern(got.size()).begin()));
}

// What our endpoint sends in a call of 40 segments: a peer that takes glued trains sees only
// separate datagrams while it shows the classic window and no mark, and trains once it shows the
// fast mark. The peer is a process of its own, which answers each ack request.
TEST(RxTrains, TrainsGoOnlyToFastPeers) {
  if (!kernel_offloads()) GTEST_SKIP() << "no segmentation or receive offload in this kernel";
  for (const bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast peer" : "classic peer");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = loopback_addr();
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t sl = sizeof sa;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &sl);
    const int one = 1;
    ASSERT_EQ(::setsockopt(s, IPPROTO_UDP, UDP_GRO, &one, sizeof one), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {   // the peer: ack what asks for it; report the most units of one receive
      ::alarm(10);
      std::int32_t most = 0;
      std::uint32_t expect = 0;
      for (bool done = false; !done;) {
        static std::uint8_t b[65536];
        alignas(cmsghdr) char control[64];
        sockaddr_in from{};
        iovec iov{.iov_base = b, .iov_len = sizeof b};
        msghdr m{};
        m.msg_name = &from;
        m.msg_namelen = sizeof from;
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(s, &m, 0);
        if (n <= 0) _exit(2);
        int unit = int(n);
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
          if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO)
            std::memcpy(&unit, CMSG_DATA(c), sizeof unit);
        most = std::max<std::int32_t>(most, std::int32_t((n + unit - 1) / unit));
        for (ssize_t off = 0; off + RX_HDR_LEN <= n; off += unit) {
          const rx_hdr h = rx_parse_hdr(b + off);
          if (h.seq == expect) ++expect;
          if (!(h.pflags & RX_F_ACKREQ)) continue;
          std::uint8_t a[RX_HDR_LEN];
          rx_put_hdr(a, mk(h.calln, std::uint16_t(expect - 1), RX_T_CALLACK, RX_F_ANSWER,
                               fast ? 160 : 3, fast ? RX_MARK : 0));
          ::sendto(s, a, sizeof a, 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
          if (h.pflags & RX_F_LAST) done = true;
        }
      }
      if (::write(fds[1], &most, sizeof most) != sizeof most) _exit(3);
      _exit(0);
    }
    ::close(s);
    std::uint16_t port = 0;
    ASSERT_GE(rx_init(&port), 0);
    std::vector<std::uint8_t> msg = pattern(40 * RX_SEG_LEN);
    rx_calldesc cd{};
    cd.peer_addr = loopback_addr();
    cd.peer_port = sa.sin_port;
    cd.sendbuf = msg.data();
    cd.sendlen = std::int32_t(msg.size());
    cd.recvlen = 0;   // returns once the call is acknowledged
    cd.timeout = 5000;
    EXPECT_EQ(rx_call(&cd), 0) << err_record();
    pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
    std::int32_t most = -1;
    if (::poll(&p, 1, 5000) == 1) {
      EXPECT_EQ(::read(fds[0], &most, sizeof most), ssize_t(sizeof most));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(fds[0]);
    ::close(fds[1]);
    rx_closeup();
    if (fast) {
      EXPECT_GT(most, 1) << "no round went as a train";
    } else {
      EXPECT_EQ(most, 1) << "a classic peer got a train";
    }
  }
}

}  // namespace
