// sack_peer: acknowledgements that say which segments are held, built and read by the tests
// themselves from the wire layout; and a receiver of the fast profile's shape, scripted in virtual
// time, that keeps segments beyond a gap and acks with them over a wire that can lose, delay and
// duplicate segments and acks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "rx/rx_key.h"
#include "tests/test_peer.h"

// The bytes of an ack: header (seq = cum, window 255, the mark) and, unless plain, the held
// segments beyond cum + 1, a duplicate and the segment that asked.
struct SackAck {
  std::uint32_t calln = 0;
  std::uint16_t cum = 0;
  std::uint8_t ptype = RX_T_CALLACK;
  std::set<std::uint16_t> held;
  std::optional<std::uint16_t> dup, asked;
  bool plain = false;

  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> b(RX_HDR_LEN);
    rx_put_hdr(b.data(), {.calln = calln, .seq = cum, .magic = RX_MAGIC, .ptype = ptype,
                          .window = 255, .pflags = RX_F_ANSWER, .spare = RX_MARK});
    if (plain) return b;
    std::uint8_t x[7] = {RX_X_SACK, 0, 0, 0, 0, 0, 0};
    if (dup) {
      x[1] |= RX_XS_DUP;
      zt_put_be16(x + 2, *dup);
    }
    if (asked) {
      x[1] |= RX_XS_ASKED;
      zt_put_be16(x + 4, *asked);
    }
    std::vector<std::uint8_t> bits;
    for (std::uint16_t k : held) {
      if (k < cum + 2) continue;
      const std::size_t j = k - cum - 2u;
      if (bits.size() <= j / 8) bits.resize(j / 8 + 1);
      bits[j / 8] |= std::uint8_t(0x80u >> (j % 8));
    }
    x[6] = std::uint8_t(bits.size());
    b.insert(b.end(), x, x + 7);
    b.insert(b.end(), bits.begin(), bits.end());
    return b;
  }
};

// An ack the endpoint sent, read by the same layout.
struct SaidAck {
  rx_hdr h{};
  bool ext = false;
  std::optional<std::uint16_t> dup, asked;
  std::set<std::uint16_t> held;
};
inline SaidAck read_ack(const rx_dgram& d) {
  SaidAck a;
  a.h = d.h;
  const std::vector<std::uint8_t>& x = d.data;
  if (x.size() < 7 || x[0] != RX_X_SACK || x.size() != 7u + x[6]) return a;
  a.ext = true;
  if (x[1] & RX_XS_DUP) a.dup = zt_get_be16(x.data() + 2);
  if (x[1] & RX_XS_ASKED) a.asked = zt_get_be16(x.data() + 4);
  for (std::size_t j = 0; j < std::size_t(x[6]) * 8; ++j)
    if (x[7 + j / 8] & (0x80u >> (j % 8))) a.held.insert(std::uint16_t(d.h.seq + 2 + j));
  return a;
}

// A fast receiver of the endpoint's call, scripted: what arrives beyond a gap is held, every
// segment that asks for an ack (and the last, and one that fills a gap) is acked with the held
// ones, the one that asked and a duplicate received since the last ack; once the call is whole a
// 16-byte reply follows.
// The wire decides per copy of each segment its delay in ms (-1: lost), and per ack its delay
// and how many copies arrive.
class SackReceiver {
 public:
  SackReceiver(VirtualNet& net, TestPeer& sock) : net_(net), sock_(sock) {
    net_.on_send = [this](const VirtualNet::Sent& s) { sent(s); };
  }
  ~SackReceiver() {
    net_.on_send = nullptr;
    *alive_ = false;   // what it scheduled and has not yet run does nothing
  }
  SackReceiver(const SackReceiver&) = delete;
  SackReceiver& operator=(const SackReceiver&) = delete;

  std::function<int(std::uint16_t seq, int nth)> wire = [](std::uint16_t, int) { return 1; };
  int ack_delay = 0;
  int ack_copies = 1;
  bool plain = false;   // acks without the held segments (an older fast build)
  bool ack_all = false;   // acks every segment, asked or not
  bool reply_acks = false;   // the reply stands for the ack of the last segment (none is sent)
  // Said held, once sent, whenever beyond the gap: held or not (a liar).
  std::set<std::uint16_t> claim;
  // Called with each ack it sends and its number (from 1); may send more (a hostile one).
  std::function<void(const SackAck&, int)> after_ack;

  // What it got: copies of each segment, duplicates, whether the call is whole.
  std::map<std::uint16_t, int> arrived;
  int dups = 0;
  bool whole() const { return last_ && next_ > *last_; }
  const std::set<std::uint16_t>& held() const { return held_; }
  std::uint16_t cum() const { return std::uint16_t(next_ - 1); }
  std::uint32_t calln() const { return calln_; }
  TestPeer& sock() { return sock_; }

 private:
  void sent(const VirtualNet::Sent& s) {
    if (s.h.ptype != RX_T_CALL || s.len <= RX_HDR_LEN) return;
    if (s.h.calln != calln_) {   // a new call
      calln_ = s.h.calln;
      next_ = 0;
      held_.clear();
      last_.reset();
      copies_.clear();
      arrived.clear();
      replied_ = false;
    }
    const int delay = wire(s.h.seq, ++copies_[s.h.seq]);
    if (delay < 0) return;
    later(s.at_ms + delay, [this, s] { arrive(s.h); });
  }

  void arrive(const rx_hdr& h) {
    if (h.calln != calln_) return;
    ++arrived[h.seq];
    std::optional<std::uint16_t> dup;
    bool filled = false;   // a gap before held segments
    if (h.seq < next_ || held_.count(h.seq)) {
      dup = h.seq;
      ++dups;
    } else if (h.seq == next_) {
      ++next_;
      while (held_.erase(std::uint16_t(next_))) {
        ++next_;
        filled = true;
      }
    } else {
      held_.insert(h.seq);
    }
    if (h.pflags & RX_F_LAST) last_ = h.seq;
    if (dup) dup_ = dup;
    if ((!(h.pflags & (RX_F_ACKREQ | RX_F_LAST)) && !filled && !ack_all) || next_ == 0) return;
    if (reply_acks && whole()) return send_reply();
    SackAck a{.calln = calln_, .cum = cum(), .ptype = RX_T_CALLACK, .held = held_, .dup = dup_,
              .asked = h.seq, .plain = plain};
    for (std::uint16_t c : claim)
      if (c > cum() + 1u && copies_.count(c)) a.held.insert(c);
    dup_.reset();
    const std::vector<std::uint8_t> b = a.bytes();
    const int n = ++acks_;
    for (int c = 0; c < ack_copies; ++c)
      later(net_.now_ms() + ack_delay, [this, b] { sock_.send_raw(b.data(), int(b.size())); });
    if (after_ack) after_ack(a, n);
    if (whole()) send_reply();
  }

  void send_reply() {
    if (replied_) return;
    replied_ = true;
    const std::uint32_t c = calln_;
    later(net_.now_ms() + ack_delay, [this, c] {
      rx_hdr r = mk_hdr(c, 0, RX_T_REPLY, RX_F_LAST | RX_F_ACKREQ, 255);
      r.spare = RX_MARK;
      sock_.send(r, 16);
    });
  }

  void later(std::int64_t at_ms, std::function<void()> f) {
    net_.at(at_ms, [alive = alive_, f = std::move(f)] {
      if (*alive) f();
    });
  }

  VirtualNet& net_;
  TestPeer& sock_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::uint32_t calln_ = 0;
  std::uint32_t next_ = 0;   // the first segment not held in order
  std::set<std::uint16_t> held_;
  std::optional<std::uint16_t> last_, dup_;
  std::map<std::uint16_t, int> copies_;
  int acks_ = 0;
  bool replied_ = false;
};

// A fast endpoint in virtual time and a peer to call, for the tests of held segments. With
// `proven_` set before SetUp, the peer's address counts as having answered a challenge before.
class SackFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = rx_sys;
    ASSERT_EQ(rx_setprofile(RX_PROFILE_FAST), 0);
    std::uint16_t port = 0;
    ASSERT_GE(rx_init(&port), 0) << err_record();
    if (proven_) rx_mark_proven(loopback_addr());
    net_.emplace(VirtualNet::Wait::select);
  }
  void TearDown() override {
    net_.reset();
    if (proven_) rx_proven_forget();
    rx_sys = saved_;
    rx_closeup();
  }
  VirtualNet& net() { return *net_; }

  static rx_usage usage() {
    rx_usage u;
    rx_getusage(&u);
    return u;
  }

  // A call of `segs` full segments to the peer `to`, waiting for its 16-byte reply: rx_call's
  // result.
  int call(TestPeer& to, int segs, std::int32_t timeout = 0) {
    msg_ = pattern(std::size_t(segs) * RX_SEG_LEN);
    rx_calldesc cd{};
    cd.peer_addr = loopback_addr();
    cd.peer_port = to.net_port();
    cd.sendbuf = msg_.data();
    cd.sendlen = std::int32_t(msg_.size());
    cd.recvbuf = reply_;
    cd.recvlen = sizeof reply_;
    cd.timeout = timeout;
    return rx_call(&cd);
  }

  bool proven_ = false;
  TestPeer peer_;
  rx_sys_ops saved_{};
  std::optional<VirtualNet> net_;
  std::vector<std::uint8_t> msg_;
  std::uint8_t reply_[16];
};
