// Forged ICMP errors against a fast endpoint (label security): a raw socket sends port
// unreachables on loopback that quote our datagrams, from an uninvolved address and from the
// peer's own, as a blind forger would (it can guess every field of an RX datagram but the random
// bytes of a ping). Neither an acknowledged call nor a live reply ends; a ping's error ends an
// exchange only with the ping's own bytes (an on-path host still can). Forging needs root: those
// cases are skipped otherwise. Real sockets and the real clock; every wait is bounded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "rx/rx_engine.h"
#include "tests/test_peer.h"

namespace {

constexpr std::uint8_t LA = RX_F_LAST | RX_F_ACKREQ;

bool root() { return ::geteuid() == 0; }

std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += std::uint32_t(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return std::uint16_t(~sum);
}

// Sends our endpoint (127.0.0.1, rx.local_port) an ICMP port unreachable from `from` about a
// datagram it sent to (to_addr, to_port) that began with `quoted`.
void forge_port_unreachable(std::uint32_t from, std::uint32_t to_addr, std::uint16_t to_port,
                            const std::vector<std::uint8_t>& quoted) {
  const int s = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  ASSERT_GE(s, 0) << std::strerror(errno);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = from;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&src), sizeof src), 0) << std::strerror(errno);
  std::vector<std::uint8_t> m(8 + 20 + 8 + quoted.size());
  std::uint8_t* icmp = m.data();
  std::uint8_t* ip = icmp + 8;
  std::uint8_t* udp = ip + 20;
  icmp[0] = 3;   // destination unreachable
  icmp[1] = 3;   // port unreachable
  ip[0] = 0x45;
  zt_put_be16(ip + 2, std::uint16_t(20 + 8 + quoted.size()));
  ip[8] = 64;
  ip[9] = IPPROTO_UDP;
  const std::uint32_t ours = loopback_addr();
  std::memcpy(ip + 12, &ours, 4);
  std::memcpy(ip + 16, &to_addr, 4);
  zt_put_be16(ip + 10, checksum(ip, 20));
  const std::uint16_t our_port = rx_net16(std::uint16_t(rx.local_port));
  std::memcpy(udp, &our_port, 2);
  std::memcpy(udp + 2, &to_port, 2);
  zt_put_be16(udp + 4, std::uint16_t(8 + quoted.size()));
  std::memcpy(udp + 8, quoted.data(), quoted.size());
  zt_put_be16(icmp + 2, checksum(icmp, m.size()));
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_addr.s_addr = ours;
  EXPECT_EQ(::sendto(s, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst),
            ssize_t(m.size()))
      << std::strerror(errno);
  ::close(s);
}

// A UDP socket on 127.0.0.last_byte playing a peer by hand.
class RawPeer : public LoopbackSocket {
 public:
  explicit RawPeer(int last_byte) : LoopbackSocket(last_byte) {}

  void send(const rx_hdr& h, const std::vector<std::uint8_t>& data = {}) const {
    std::vector<std::uint8_t> b(RX_HDR_LEN + data.size());
    rx_put_hdr(b.data(), h);
    std::copy(data.begin(), data.end(), b.begin() + RX_HDR_LEN);
    send_to_endpoint(b);
  }
  // The next datagram from the endpoint within ms, as bytes.
  std::optional<std::vector<std::uint8_t>> recv(int ms) const {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, ms) <= 0) return std::nullopt;
    std::uint8_t b[RX_MAX_DGRAM + 64];
    const ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n < 0) return std::nullopt;
    return std::vector<std::uint8_t>(b, b + n);
  }
};

rx_hdr hdr(std::uint32_t calln, std::uint16_t seq, std::uint8_t ptype, std::uint8_t pflags,
           bool marked, std::uint8_t window = 3) {
  rx_hdr h = mk_hdr(calln, seq, ptype, pflags, window);
  h.spare = marked ? RX_MARK : 0;
  return h;
}

// The engine's passes for about ms of real time.
void pump(int ms) {
  for (int i = 0; i < ms / RX_TICK; ++i) {
    std::uint32_t any = 0;
    rx_wait(&any, RX_TICK);
  }
}

class RxIcmp : public ::testing::Test {
 protected:
  void SetUp() override {
    rx_closeup();
    ASSERT_EQ(rx_setprofile(RX_PROFILE_FAST), 0);
    std::uint16_t port = 0;
    ASSERT_GE(rx_init(&port), 0) << err_record();
    rx_getusage(&before_);
  }
  void TearDown() override {
    rx_peer_vanished_hook = nullptr;
    rx_closeup();
    rx_profile_forget_choice();
  }
  static rx_usage usage() {
    rx_usage u;
    rx_getusage(&u);
    return u;
  }
  rx_usage before_{};
};

const std::uint32_t ELSEWHERE = loopback_addr_of(9);   // an address nobody in the test uses

// Our call, acknowledged by its server, while the reply is awaited: a port unreachable that
// quotes the call's segment ends nothing, whoever it claims to come from (before, one from an
// uninvolved address ended it with RX code 7); the reply arrives and is taken.
TEST_F(RxIcmp, ForgedPortUnreachableEndsNoAcknowledgedCall) {
  if (!root()) GTEST_SKIP() << "forging ICMP errors needs a raw socket (root)";
  for (const bool from_peer : {false, true}) for (const bool marked : {false, true}) {
    SCOPED_TRACE(from_peer ? "from the peer's address" : "from an uninvolved address");
    SCOPED_TRACE(marked ? "a fast server" : "a classic server");
    RawPeer server(2);
    std::vector<std::uint8_t> msg = pattern(100);
    rx_calldesc cd{.peer_addr = server.addr(), .peer_port = server.port(), .flags = RXF_NOWAIT,
                   .sendbuf = msg.data(), .sendlen = 100, .timeout = 3000};
    ASSERT_EQ(rx_call(&cd), 0) << err_record();
    const auto seg = server.recv(1000);
    ASSERT_TRUE(seg);
    server.send(hdr(cd.calln, 0, RX_T_CALLACK, RX_F_ANSWER, marked));
    pump(2 * RX_TICK);
    forge_port_unreachable(from_peer ? server.addr() : ELSEWHERE, server.addr(), server.port(),
                           *seg);
    pump(3 * RX_TICK);
    const rx_assoc* a = rx_find_calln(cd.calln);
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a->state, RX_S_FAILED) << "code " << a->errcode;
    EXPECT_FALSE(server.recv(0)) << "a ping for an acknowledged call";
    server.send(hdr(cd.calln, 0, RX_T_REPLY, LA, marked), pattern(16, 4));
    std::uint32_t n = cd.calln;
    EXPECT_EQ(rx_wait(&n, 1000), 1) << err_record();
    rx_abort(&cd);
  }
}

// Our reply, handed over, to a live client that has not acknowledged any of it yet: a forged port
// unreachable that quotes its first segment only draws a ping (a probe toward a marked client),
// which the client answers; the reply goes on and is acknowledged whole (before, it was dropped,
// and the client's call then failed with code 2 after it had run).
TEST_F(RxIcmp, ForgedPortUnreachableDropsNoLiveReply) {
  if (!root()) GTEST_SKIP() << "forging ICMP errors needs a raw socket (root)";
  std::uint32_t calln = 5;
  for (const bool from_peer : {false, true}) for (const bool marked : {false, true}) {
    SCOPED_TRACE(from_peer ? "from the peer's address" : "from an uninvolved address");
    SCOPED_TRACE(marked ? "a fast client" : "a classic client");
    RawPeer client(3);
    ++calln;
    client.send(hdr(calln, 0, RX_T_CALL, LA, marked), pattern(40));
    std::uint8_t in[64];
    rx_calldesc cd{.recvbuf = in, .recvlen = sizeof in, .timeout = 20};
    int got = 0;
    for (int i = 0; i < 50 && got <= 0; ++i) got = rx_get_call(&cd);
    ASSERT_EQ(got, 40);
    const std::vector<std::uint8_t> reply = pattern(20 * RX_SEG_LEN, 6);
    cd.sendbuf = const_cast<std::uint8_t*>(reply.data());
    cd.sendlen = std::int32_t(reply.size());
    cd.timeout = 5000;
    ASSERT_EQ(rx_put_reply(&cd), 0) << err_record();
    ASSERT_EQ(usage().replies, 1) << "handed over";
    std::vector<std::vector<std::uint8_t>> early;   // the ack of the call, the reply's first round
    while (auto d = client.recv(0)) early.push_back(*d);
    const auto first = std::find_if(early.begin(), early.end(), [](const auto& d) {
      const rx_hdr h = rx_parse_hdr(d.data());
      return d.size() > std::size_t(RX_HDR_LEN) && h.ptype == RX_T_REPLY && h.seq == 0;
    });
    ASSERT_NE(first, early.end());
    forge_port_unreachable(from_peer ? client.addr() : ELSEWHERE, client.addr(), client.port(),
                           *first);
    // The client as one that follows the rules: takes segments in order, acks those that ask
    // for it, answers a ping (and repeats a probe).
    int pings = 0;
    int next = 0;
    const auto handle = [&](const std::vector<std::uint8_t>& d) {
      if (d.size() < std::size_t(RX_HDR_LEN)) return;
      const rx_hdr h = rx_parse_hdr(d.data());
      if (h.ptype == RX_T_CNTRL && (h.pflags & RX_F_ACKREQ)) {
        ++pings;
        EXPECT_EQ(d.size(), std::size_t(marked ? RX_PING_MAX : RX_HDR_LEN))
            << "a probe toward a marked client, else a ping";
        rx_hdr ans = hdr(h.calln, h.seq, RX_T_CNTRL, RX_F_ANSWER, marked);
        ans.magic = h.magic;
        client.send(ans, std::vector<std::uint8_t>(d.begin() + RX_HDR_LEN, d.end()));
        return;
      }
      if (h.ptype != RX_T_REPLY) return;
      if (h.seq == next) ++next;
      if ((h.pflags & (RX_F_ACKREQ | RX_F_LAST)) && next > 0)
        client.send(hdr(calln, std::uint16_t(next - 1), RX_T_REPLYACK, RX_F_ANSWER, marked));
    };
    const rx_assoc* a = rx_find_served(client.addr(), client.port(), calln);
    ASSERT_NE(a, nullptr);
    pump(2 * RX_TICK);   // the error is read and applied before the client answers anything
    EXPECT_NE(a->state, RX_S_FAILED) << "code " << a->errcode;
    for (const auto& d : early) handle(d);
    for (int i = 0; i < 200 && a->state == RX_S_SENDING; ++i) {
      pump(RX_TICK);
      while (auto d = client.recv(0)) handle(*d);
    }
    EXPECT_EQ(a->state, RX_S_SENT) << "the reply was not acknowledged whole";
    EXPECT_EQ(next, 20);
    EXPECT_EQ(pings, 1) << "one ping for the error";
    EXPECT_EQ(usage().replies_failed, before_.replies_failed);
  }
}

// A call not yet acknowledged: the forged error about its segment draws one ping. A blind forger
// who quotes the ping with its seq or magic guessed wrong ends nothing, and the call gets its
// reply; one who saw the ping (a host on the path) can end it, with RX code 7.
TEST_F(RxIcmp, APingsErrorCountsOnlyWithThePingsOwnBytes) {
  if (!root()) GTEST_SKIP() << "forging ICMP errors needs a raw socket (root)";
  const struct {
    const char* name;
    int flip;   // the byte of the ping changed in the quote; -1: quoted as sent
    bool fails;
  } cases[] = {{"seq guessed", RX_H_SEQ + 1, false},
               {"magic guessed", RX_H_MAGIC, false},
               {"the ping's own bytes (on the path)", -1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer server(4);
    std::vector<std::uint8_t> msg = pattern(100);
    rx_calldesc cd{.peer_addr = server.addr(), .peer_port = server.port(), .flags = RXF_NOWAIT,
                   .sendbuf = msg.data(), .sendlen = 100, .timeout = 3000};
    ASSERT_EQ(rx_call(&cd), 0) << err_record();
    const auto seg = server.recv(1000);
    ASSERT_TRUE(seg);
    forge_port_unreachable(server.addr(), server.addr(), server.port(), *seg);
    pump(2 * RX_TICK);
    const auto ping = server.recv(500);
    ASSERT_TRUE(ping) << "no ping";
    ASSERT_EQ(ping->size(), std::size_t(RX_HDR_LEN));
    const rx_hdr p = rx_parse_hdr(ping->data());
    EXPECT_EQ(p.ptype, RX_T_CNTRL);
    EXPECT_EQ(p.pflags, RX_F_ACKREQ);
    EXPECT_EQ(p.calln, cd.calln);
    std::vector<std::uint8_t> q = *ping;
    if (c.flip >= 0) q[std::size_t(c.flip)] ^= 0x01;
    forge_port_unreachable(server.addr(), server.addr(), server.port(), q);
    pump(3 * RX_TICK);
    const rx_assoc* a = rx_find_calln(cd.calln);
    ASSERT_NE(a, nullptr);
    if (c.fails) {
      EXPECT_EQ(a->state, RX_S_FAILED);
      EXPECT_EQ(a->errcode, RXE_NOPORT);
    } else {
      EXPECT_NE(a->state, RX_S_FAILED) << "code " << a->errcode;
      server.send(hdr(cd.calln, 0, RX_T_CALLACK, RX_F_ANSWER, false));
      server.send(hdr(cd.calln, 0, RX_T_REPLY, LA, false), pattern(16, 4));
      std::uint32_t n = cd.calln;
      EXPECT_EQ(rx_wait(&n, 1000), 1) << err_record();
    }
    rx_abort(&cd);
  }
}

// Watching a peer outside any exchange (a private instance watches its client): a ping to a
// port where nothing listens marks the peer vanished and calls the hook once; a peer whose port
// is open does not vanish, nor does one for which a forger quotes the ping from elsewhere or
// with its bytes guessed. The classic profile ignores ICMP: nothing vanishes there.
std::vector<std::pair<std::uint32_t, std::uint16_t>> vanished;
void on_vanished(std::uint32_t addr, std::uint16_t port) { vanished.emplace_back(addr, port); }

TEST_F(RxIcmp, AWatchedPeerVanishesOnlyWhenItsPortIsClosed) {
  vanished.clear();
  rx_peer_vanished_hook = on_vanished;
  std::uint16_t closed_port;
  {
    RawPeer gone(5);
    closed_port = gone.port();
  }
  const std::uint32_t gone_addr = loopback_addr_of(5);
  ASSERT_EQ(rx_peer_ping(gone_addr, closed_port, 7, false), 0) << err_record();
  for (int i = 0; i < 10 && !rx_peer_vanished(gone_addr, closed_port); ++i) pump(RX_TICK);
  EXPECT_TRUE(rx_peer_vanished(gone_addr, closed_port));
  EXPECT_EQ(rx_peer_ping(gone_addr, closed_port, 7, false), 0) << "within its time-out: none";
  pump(2 * RX_TICK);
  ASSERT_EQ(vanished.size(), 1u) << "the hook is called once";
  EXPECT_EQ(vanished[0], std::make_pair(gone_addr, closed_port));
  rx_peer_unwatch(gone_addr, closed_port);
  EXPECT_FALSE(rx_peer_vanished(gone_addr, closed_port));

  RawPeer alive(6);
  ASSERT_EQ(rx_peer_ping(alive.addr(), alive.port(), 3, true), 0) << err_record();
  const auto probe = alive.recv(500);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->size(), std::size_t(RX_PING_MAX)) << "a probe toward a marked peer";
  if (root()) {
    std::vector<std::uint8_t> guessed = *probe;
    guessed[RX_HDR_LEN] ^= 1;
    forge_port_unreachable(ELSEWHERE, alive.addr(), alive.port(), *probe);
    forge_port_unreachable(alive.addr(), alive.addr(), alive.port(), guessed);
  }
  pump(3 * RX_TICK);
  EXPECT_FALSE(rx_peer_vanished(alive.addr(), alive.port()));
  EXPECT_EQ(vanished.size(), 1u);

  rx_closeup();
  ASSERT_EQ(rx_setprofile(RX_PROFILE_CLASSIC), 0);
  std::uint16_t port = 0;
  ASSERT_GE(rx_init(&port), 0);
  ASSERT_EQ(rx_peer_ping(gone_addr, closed_port, 7, false), 0);
  pump(3 * RX_TICK);
  EXPECT_FALSE(rx_peer_vanished(gone_addr, closed_port));
}

// A fast endpoint answers a probe by repeating it (its seq, magic and random bytes), and a ping,
// or anything unmarked, with the 12-byte answer of the classic rules.
TEST_F(RxIcmp, AProbeIsAnsweredByItsOwnBytes) {
  RawPeer client(7);
  client.send(hdr(9, 0, RX_T_CALL, LA, true), pattern(40));   // an exchange to answer within
  pump(RX_TICK);
  while (client.recv(0)) {
  }
  const std::vector<std::uint8_t> random = {1, 2, 3, 4, 5, 6, 7, 8};
  const struct {
    const char* name;
    bool marked;
    std::size_t data;
    std::size_t answer;
  } cases[] = {{"a probe", true, RX_PROBE_DATA, RX_PING_MAX},
               {"a ping", true, 0, RX_HDR_LEN},
               {"unmarked", false, RX_PROBE_DATA, RX_HDR_LEN}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rx_hdr h = hdr(9, 0x1234, RX_T_CNTRL, RX_F_ACKREQ, c.marked);
    h.magic = 0xBEEF;
    client.send(h, std::vector<std::uint8_t>(random.begin(), random.begin() + long(c.data)));
    pump(RX_TICK);
    const auto a = client.recv(200);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->size(), c.answer);
    const rx_hdr r = rx_parse_hdr(a->data());
    EXPECT_EQ(r.ptype, RX_T_CNTRL);
    EXPECT_EQ(r.pflags, RX_F_ANSWER);
    EXPECT_EQ(r.calln, 9u);
    if (c.answer == std::size_t(RX_PING_MAX)) {
      EXPECT_EQ(r.seq, 0x1234);
      EXPECT_EQ(r.magic, 0xBEEF);
      EXPECT_TRUE(std::equal(random.begin(), random.end(), a->begin() + RX_HDR_LEN));
    }
  }
}

}  // namespace
