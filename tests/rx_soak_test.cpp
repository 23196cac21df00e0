// rx_soak_test: a differential soak of one endpoint in virtual time. Hostile peers send random
// datagrams (any type, flags, call number, segment number and length, bursts of segments too)
// while well-behaved clients on other addresses make calls whose replies are a function of the
// call; the endpoint serves with rx_get_call, rx_more and rx_put_reply. After every step the
// associations and packets in use and the bytes held stay within what the peers and the bounds
// allow, and every legitimate call gets exactly its reply.
//
// ZT_RX_SOAK_STEPS (default 40000) and ZT_RX_SOAK_SEED (default 1) choose the run; scripts/soak.sh
// --rx N runs a long one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "tests/test_peer.h"

namespace {

constexpr std::uint8_t LA = RX_F_LAST | RX_F_ACKREQ;

long env_or(const char* name, long dflt) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : dflt;
}

// The reply the server gives to a call: its length and contents depend on every call byte.
std::vector<std::uint8_t> reply_for(const std::vector<std::uint8_t>& call) {
  std::uint32_t h = 2166136261u;
  for (std::uint8_t b : call) h = (h ^ b) * 16777619u;
  std::vector<std::uint8_t> r(1 + h % 2600);
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = std::uint8_t(h >> (i % 4 * 8)) ^ std::uint8_t(i);
  return r;
}

class Sock : public LoopbackSocket {
 public:
  explicit Sock(int last_byte) : LoopbackSocket(last_byte) {}
  void send_raw(const std::uint8_t* b, std::size_t n) const { send_to_endpoint(b, n); }
  void send(const rx_hdr& h, const std::uint8_t* data, std::size_t n) const {
    std::uint8_t b[RX_MAX_DGRAM];
    rx_put_hdr(b, h);
    if (n) std::memcpy(b + RX_HDR_LEN, data, n);
    send_raw(b, RX_HDR_LEN + n);
  }
  // The next datagram from the endpoint, if one is there.
  std::optional<std::vector<std::uint8_t>> next() const {
    std::vector<std::uint8_t> b(600);
    const ssize_t n = ::recv(fd_, b.data(), b.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    b.resize(std::size_t(n));
    return b;
  }
};

// A client that follows the protocol: bursts of three, resends on silence, acknowledges the
// reply's segments, answers pings of its exchange and checks the whole reply against the call it
// made.
struct Client {
  explicit Client(int last_byte) : sock(last_byte) {}
  Sock sock;
  std::uint32_t calln = 0;
  std::vector<std::uint8_t> call, reply;
  std::uint32_t last = 0;        // the call's last segment
  std::int64_t acked = -1;       // the highest call segment acknowledged
  std::uint32_t reply_next = 0;  // the reply segment expected
  bool active = false;
  std::int64_t heard = 0;        // virtual ms of the last progress
  std::int64_t began = 0;
  int done = 0, wrong = 0;

  void seg(std::uint32_t k, std::uint8_t flags) const {
    const std::size_t off = std::size_t(k) * RX_SEG_LEN;
    const std::size_t n = std::min<std::size_t>(RX_SEG_LEN, call.size() - off);
    sock.send(mk_hdr(calln, std::uint16_t(k), RX_T_CALL, flags), call.data() + off, n);
  }
  void burst() const {
    for (std::uint32_t k = std::uint32_t(acked + 1), i = 0; k <= last && i < 3; ++k, ++i)
      seg(k, k == last ? LA : (i == 2 ? RX_F_ACKREQ : 0));
  }
  void start(std::uint32_t number, std::vector<std::uint8_t> data, std::int64_t now) {
    calln = number;
    call = std::move(data);
    reply.clear();
    last = std::uint32_t((call.size() + RX_SEG_LEN - 1) / RX_SEG_LEN - 1);
    acked = -1;
    reply_next = 0;
    active = true;
    heard = began = now;
    burst();
  }
  // What the endpoint sent to this client. A reply segment once the reply is whole is
  // acknowledged again (our acknowledgement was lost).
  void take(std::int64_t now) {
    while (std::optional<std::vector<std::uint8_t>> d = sock.next()) {
      if (d->size() < std::size_t(RX_HDR_LEN)) continue;
      const rx_hdr h = rx_parse_hdr(d->data());
      if (h.calln != calln) continue;
      if (h.ptype == RX_T_CNTRL && (h.pflags & RX_F_ACKREQ)) {
        sock.send(mk_hdr(calln, 0, RX_T_CNTRL, RX_F_ANSWER), nullptr, 0);
        continue;
      }
      if (!active) {
        if (h.ptype == RX_T_REPLY && reply_next > 0)
          sock.send(mk_hdr(calln, std::uint16_t(reply_next - 1), RX_T_REPLYACK, RX_F_ANSWER),
                    nullptr, 0);
        continue;
      }
      if (h.ptype == RX_T_CALLACK && !(h.pflags & RX_F_BUSY) && h.seq > acked && h.seq <= last) {
        acked = h.seq;
        heard = now;
        if (acked < std::int64_t(last)) burst();
      } else if (h.ptype == RX_T_REPLY && d->size() > std::size_t(RX_HDR_LEN)) {
        if (h.seq == reply_next) {
          reply.insert(reply.end(), d->begin() + RX_HDR_LEN, d->end());
          ++reply_next;
          heard = now;
          acked = last;   // a reply means the whole call arrived
        }
        if (reply_next > 0 && (h.seq != reply_next - 1 || (h.pflags & (RX_F_ACKREQ | RX_F_LAST))))
          sock.send(mk_hdr(calln, std::uint16_t(reply_next - 1), RX_T_REPLYACK, RX_F_ANSWER),
                    nullptr, 0);
        if (h.seq == reply_next - 1 && (h.pflags & RX_F_LAST)) {
          active = false;
          if (reply == reply_for(call)) ++done; else ++wrong;
        }
      }
    }
  }
  // Silence: resend what is not acknowledged (or the last segment, to hear the reply again).
  void on_silence(std::int64_t now) {
    if (!active || now - heard < 400) return;
    heard = now;
    const std::uint32_t k = acked < std::int64_t(last) ? std::uint32_t(acked + 1) : last;
    seg(k, k == last ? LA : RX_F_ACKREQ);
  }
};

TEST(RxSoak, RandomPeersAgainstOneEndpoint) {
  const long steps = env_or("ZT_RX_SOAK_STEPS", 40000);
  const unsigned seed = unsigned(env_or("ZT_RX_SOAK_SEED", 1));
  SCOPED_TRACE(testing::Message() << "seed " << seed << ", " << steps << " steps");
  std::mt19937 rnd(seed);
  auto pick = [&](std::uint32_t n) { return std::uint32_t(rnd() % n); };

  rx_bounds saved_bounds;
  rx_getbounds(&saved_bounds);
  const rx_bounds b{.held_per_addr = 256 << 10, .held_total = 4 << 20, .stall_ms = 1500,
                    .idle_ms = 8000};
  ASSERT_EQ(rx_setbounds(&b), 0);
  std::uint16_t port = 0;
  ASSERT_GE(rx_init(&port), 0);
  rx_settmo(3, 100);
  VirtualNet net;

  std::vector<std::unique_ptr<Sock>> hostile;
  for (int i = 0; i < 24; ++i) hostile.push_back(std::make_unique<Sock>(i % 2 ? 1 : 3));
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(std::make_unique<Client>(10 + i));
  const std::size_t peers = hostile.size() + clients.size();
  net.on_send = [&](const VirtualNet::Sent& s) {
    for (auto& c : clients)
      if (s.port == c->sock.port() && s.addr == c->sock.addr()) c->take(net.now_ms());
  };

  std::uint32_t next_calln = 1;
  int started = 0;
  std::vector<std::uint8_t> buf(70000);
  for (long step = 0; step < steps; ++step) {
    const std::uint32_t what = pick(100);
    if (what < 45) {   // a hostile datagram, or a burst of them
      const Sock& h = *hostile[pick(std::uint32_t(hostile.size()))];
      const std::uint8_t types[] = {1, 1, 1, 1, 2, 3, 4, 5, 0, 6};
      const std::uint8_t flags[] = {0, RX_F_ACKREQ, LA, LA | RX_F_KEEP, 0x1C, RX_F_ERROR,
                                    RX_F_ABORT, RX_F_ANSWER, std::uint8_t(rnd())};
      const std::uint32_t callns[] = {1, 2, 3, 1 + pick(8), std::uint32_t(rnd())};
      rx_hdr hd = mk_hdr(callns[pick(5)], std::uint16_t(pick(3) ? pick(4) : rnd()), types[pick(10)],
                         flags[pick(9)], std::uint8_t(pick(4) ? 3 : rnd()));
      int burst = pick(10) == 0 ? 1 + int(pick(60)) : 1;
      if (pick(8) == 0) {   // the start of a long call that may never end
        hd = mk_hdr(std::uint32_t(rnd()), 0, RX_T_CALL, 0);
        burst = 50 + int(pick(350));
      }
      for (int k = 0; k < burst; ++k, ++hd.seq) {
        if (burst > 60) hd.pflags = k % 3 == 2 ? RX_F_ACKREQ : 0;
        if (k % 100 == 99) {   // the endpoint reads on
          std::uint32_t any = 0;
          rx_wait(&any, 0);
        }
        std::uint8_t d[RX_MAX_DGRAM];
        for (auto& x : d) x = std::uint8_t(rnd());
        const std::uint32_t n = burst > 60 ? RX_MAX_DGRAM
                                : pick(10) == 0 ? pick(12) : RX_HDR_LEN + (pick(3) ? RX_SEG_LEN : pick(513));
        rx_put_hdr(d, hd);
        h.send_raw(d, n);
      }
    } else if (what < 60) {   // a client begins a call, or hears nothing for a while
      Client& c = *clients[pick(std::uint32_t(clients.size()))];
      if (!c.active) {
        std::vector<std::uint8_t> call(1 + pick(pick(4) ? 1500 : 6000));
        for (auto& x : call) x = std::uint8_t(rnd());
        c.start(next_calln++, std::move(call), net.now_ms());
        ++started;
      }
    } else {   // the server takes a call, the rest of it, and answers
      rx_calldesc cd{.recvbuf = buf.data(), .recvlen = 16, .timeout = std::int32_t(pick(3) * 20)};
      int n = rx_get_call(&cd);
      if (n == 16) {
        cd.recvbuf = buf.data() + 16;
        cd.recvlen = std::int32_t(buf.size() - 16);
        const int m = rx_more(&cd);
        n = 16 + (m > 0 ? m : 0);
      }
      if (n > 0) {
        const bool legit = cd.peer_addr != loopback_addr_of(1) && cd.peer_addr != loopback_addr_of(3);
        std::vector<std::uint8_t> r = legit ? reply_for({buf.begin(), buf.begin() + n})
                                            : std::vector<std::uint8_t>(pick(3) * 400);
        cd.sendbuf = r.data();
        cd.sendlen = std::int32_t(r.size());
        cd.timeout = legit ? 5000 : 300;
        const int put = rx_put_reply(&cd);
        if (legit) {
          EXPECT_EQ(put, 0) << err_record() << " at step " << step;
        }
      }
    }
    net.advance(pick(30));
    for (auto& c : clients) {
      c->take(net.now_ms());
      c->on_silence(net.now_ms());
      ASSERT_FALSE(c->active && net.now_ms() - c->began > 60000)
          << "a legitimate call got no reply within 60 s, step " << step;
    }

    rx_usage u;
    rx_getusage(&u);
    ASSERT_LE(std::size_t(rx_ass_cnt), peers) << "more than one association per peer, step " << step;
    ASSERT_LE(u.held, b.held_total) << step;
    ASSERT_LE(rx_held_by(loopback_addr_of(1)), b.held_per_addr) << step;
    ASSERT_LE(rx_held_by(loopback_addr_of(3)), b.held_per_addr) << step;
    ASSERT_LE(std::int64_t(u.packets), b.held_total / std::int64_t(sizeof(rx_packet)) + 2) << step;
  }
  // The calls still under way finish.
  for (int round = 0; round < 2000; ++round) {
    bool any = false;
    for (auto& c : clients) any = any || c->active;
    if (!any) break;
    rx_calldesc cd{.recvbuf = buf.data(), .recvlen = std::int32_t(buf.size()), .timeout = 20};
    const int n = rx_get_call(&cd);
    if (n > 0) {
      const bool legit = cd.peer_addr != loopback_addr_of(1) && cd.peer_addr != loopback_addr_of(3);
      std::vector<std::uint8_t> r = legit ? reply_for({buf.begin(), buf.begin() + n})
                                          : std::vector<std::uint8_t>(1);
      cd.sendbuf = r.data();
      cd.sendlen = std::int32_t(r.size());
      cd.timeout = legit ? 5000 : 100;
      rx_put_reply(&cd);
    }
    net.advance(20);
    for (auto& c : clients) {
      c->take(net.now_ms());
      c->on_silence(net.now_ms());
    }
  }
  int done = 0, wrong = 0;
  for (auto& c : clients) {
    done += c->done;
    wrong += c->wrong;
    EXPECT_FALSE(c->active) << "a legitimate call never finished";
  }
  EXPECT_EQ(wrong, 0) << "replies that do not belong to their call";
  EXPECT_EQ(done, started);
  EXPECT_GT(started, int(steps / 20));
  rx_usage u;
  rx_getusage(&u);
  std::printf("SOAK rx: seed %u, %ld steps, %d calls right, %u refused, %u dropped, %u given up, "
              "%u ended idle, %u empty, %d associations\n",
              seed, steps, done, u.refused, u.dropped, u.given_up, u.idle_ended, u.empty,
              rx_ass_cnt);
  net.on_send = nullptr;
  rx_closeup();
  rx_setbounds(&saved_bounds);
}

}  // namespace
