// rx_probe: pings and probes with random bytes, and which ICMP errors may end an exchange.
//
// A port unreachable proves a closed port only when it comes from the peer and quotes bytes that
// a forger who does not see our datagrams cannot know: the random seq and magic of a ping (which
// receivers never examine in a 12-byte packet; one that follows the classic rules answers a ping
// that matches its association), or the random bytes of a probe toward a marked peer. Everything
// else in an RX datagram (the call number, the segment numbers, the ports) can be guessed.
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "rx/rx_engine.h"
#include "rx/rx_key.h"
#include "runtime/zt_internal.h"

static constexpr const char* MODULE = "rx_probe";
static constexpr int ERRLINE_PING = 919;   // a control packet, as send_cntrl's

bool rx_random(void* b, std::size_t n) {
  const int saved = errno;
  auto* p = static_cast<std::uint8_t*>(b);
  std::size_t got = 0;
  for (int tries = 0; got < n && tries < 8; ++tries) {
    const ssize_t r = ::getrandom(p + got, n - got, 0);
    if (r > 0) got += std::size_t(r);
    else if (r < 0 && errno != EINTR) break;
  }
  errno = saved;
  return got == n;
}

// Builds a ping (or a probe) for call calln into p; false without random bytes.
static bool make_ping(rx_ping* p, std::uint32_t calln, std::uint32_t window, bool probe) {
  std::uint8_t r[4 + RX_PROBE_DATA];
  const std::size_t n = probe ? sizeof r : 4;
  if (!rx_random(r, n)) return false;
  rx_put_hdr(p->bytes, {.calln = calln, .seq = zt_get_be16(r), .magic = zt_get_be16(r + 2),
                        .ptype = RX_T_CNTRL, .window = std::uint8_t(window),
                        .pflags = RX_F_ACKREQ, .spare = rx_mark()});
  if (probe) std::memcpy(p->bytes + RX_HDR_LEN, r + 4, RX_PROBE_DATA);
  p->len = std::uint8_t(probe ? RX_PING_MAX : RX_HDR_LEN);
  return true;
}

// The slot a new ping takes: a free one, else the older.
static rx_ping& slot_of(rx_ping (&pings)[2]) {
  return pings[0].until_us <= pings[1].until_us ? pings[0] : pings[1];
}

// Whether the error quotes p (as sent, for as many bytes as it quotes and at least the header,
// so the random seq and magic) and came while p still counts.
static bool quotes(const rx_ping& p, const rx_icmp_error& e, std::int64_t now) {
  if (p.until_us == 0 || now > p.until_us || e.qlen < RX_HDR_LEN) return false;
  return std::memcmp(p.bytes, e.quoted, std::size_t(std::min<int>(e.qlen, p.len))) == 0;
}

// Whether an answer (its header and data) answers p: a 12-byte answer answers a ping; only the
// answer that repeats a probe's seq, magic and data answers the probe.
static bool answers(const rx_ping& p, const rx_hdr& h, const std::uint8_t* data, std::int32_t d) {
  if (p.until_us == 0 || h.calln != zt_get_be32(p.bytes)) return false;
  if (p.len == RX_HDR_LEN) return d == 0;
  return d == RX_PROBE_DATA && h.seq == zt_get_be16(p.bytes + RX_H_SEQ) &&
         h.magic == zt_get_be16(p.bytes + RX_H_MAGIC) &&
         std::memcmp(data, p.bytes + RX_HDR_LEN, RX_PROBE_DATA) == 0;
}

// ---------------------------------------------------------------------------------------------
// Pings and probes of an exchange

int rx_send_probe(rx_assoc* a) {
  const bool probe = rx_prof.mark && a->peer_marked;
  rx_ping& p = slot_of(a->pings);
  if (!make_ping(&p, a->calln, a->local_window, probe)) {
    p = rx_ping{};
    zt_seterr(ZT_ET_UNIX, errno ? errno : EIO, "getrandom()", MODULE, ERRLINE_PING);
    return -1;
  }
  const std::int64_t now = tm_now_us();
  const std::int64_t rto_us = std::int64_t(rx_first_rto(a)) * 1000;
  p.until_us = now + 2 * rto_us;
  a->ping_next_us = now + rto_us;
  return rx_send_cntrl_bytes(a->peer_addr, a->peer_port, p.bytes, p.len, ERRLINE_PING);
}

bool rx_answer_probe(rx_assoc* a, const rx_hdr& h, const std::uint8_t* data, std::int32_t d) {
  if (!rx_prof.mark || d != RX_PROBE_DATA || !rx_is_marked(h.spare))
    return false;
  std::uint8_t b[RX_PING_MAX];
  rx_put_hdr(b, {.calln = h.calln, .seq = h.seq, .magic = h.magic, .ptype = RX_T_CNTRL,
                 .window = std::uint8_t(a->local_window), .pflags = RX_F_ANSWER,
                 .spare = rx_mark()});
  std::memcpy(b + RX_HDR_LEN, data, RX_PROBE_DATA);
  rx_amp_sent(a, rx_amp_ip(RX_PROBE_DATA));   // an answer (rx_amp)
  rx_send_cntrl_bytes(a->peer_addr, a->peer_port, b, RX_PING_MAX, ERRLINE_PING);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Peers watched outside any exchange

struct peer_watch {
  std::uint32_t addr;
  std::uint16_t port;
  bool used;
  bool vanished;
  rx_ping pings[2];
  std::int64_t next_us;   // no further ping before this time
};
static peer_watch watches[RX_WATCHES];
void (*rx_peer_vanished_hook)(std::uint32_t addr, std::uint16_t port) = nullptr;

static peer_watch* watch_of(std::uint32_t addr, std::uint16_t port) {
  for (peer_watch& w : watches)
    if (w.used && w.addr == addr && w.port == port) return &w;
  return nullptr;
}

void rx_probe_forget() {
  for (peer_watch& w : watches) w = peer_watch{};
}

int rx_peer_ping(std::uint32_t addr, std::uint16_t port, std::uint32_t calln, bool marked) {
  if (rx_key_peer_keyed(addr, port)) return 0;   // no ICMP error would count: nothing to ask
  peer_watch* w = watch_of(addr, port);
  if (!w) {
    for (peer_watch& f : watches)
      if (!f.used) {
        w = &f;
        break;
      }
    if (!w) return -1;
    *w = peer_watch{.addr = addr, .port = port, .used = true, .vanished = false, .pings = {},
                    .next_us = 0};
  }
  const std::int64_t now = tm_now_us();
  if (now < w->next_us) return 0;
  rx_ping& p = slot_of(w->pings);
  if (!make_ping(&p, calln, marked ? rx_fast_window : RX_CLASSIC_WINDOW,
                 marked && rx_prof.mark)) {
    p = rx_ping{};
    return -1;
  }
  const std::int64_t rto_us = std::int64_t(rx_peer_rto(addr, port)) * 1000;
  p.until_us = now + 2 * rto_us;
  w->next_us = now + rto_us;
  return rx_send_cntrl_bytes(addr, port, p.bytes, p.len, ERRLINE_PING);
}

bool rx_peer_vanished(std::uint32_t addr, std::uint16_t port) {
  const peer_watch* w = watch_of(addr, port);
  return w && w->vanished;
}

void rx_peer_unwatch(std::uint32_t addr, std::uint16_t port) {
  if (peer_watch* w = watch_of(addr, port)) *w = peer_watch{};
}

// An answer that repeats a probe's random bytes came from a receiver at the peer's address: it
// proves the address as the challenge's token does (rx_amp).
void rx_ping_answered(rx_assoc* a, const rx_hdr& h, const std::uint8_t* data, std::int32_t d) {
  bool proof = false;
  for (rx_ping& p : a->pings)
    if (h.calln == a->calln && answers(p, h, data, d)) {
      proof = proof || p.len == RX_PING_MAX;
      p = rx_ping{};
    }
  if (peer_watch* w = watch_of(a->peer_addr, a->peer_port))
    for (rx_ping& p : w->pings)
      if (answers(p, h, data, d)) {
        proof = proof || p.len == RX_PING_MAX;
        p = rx_ping{};
      }
  if (proof) rx_mark_proven(a->peer_addr);
}

// ---------------------------------------------------------------------------------------------
// ICMP errors

// The live exchange of ours that a quoted datagram to (addr, port) belongs to, or null: a call of
// ours while it is sent or its reply arrives (its data, our acks of the reply), a call we serve
// while it arrives or its reply is sent (our acks, the reply's data); for a quoted ping, either
// whose ping it may be (the called one first).
static rx_assoc* live_called(std::uint32_t addr, std::uint16_t port, std::uint32_t calln) {
  rx_assoc* a = rx_find_called(addr, port, calln);
  if (a && a->state != RX_S_SENDING && a->state != RX_S_SENT && a->state != RX_S_RECEIVING)
    return nullptr;
  return a;
}
static rx_assoc* live_served(std::uint32_t addr, std::uint16_t port, std::uint32_t calln) {
  rx_assoc* a = rx_find_served(addr, port, calln);
  if (a && a->state != RX_S_SENDING && a->state != RX_S_RECEIVING) return nullptr;
  return a;
}

static rx_assoc* quoted_exchange(const rx_icmp_error& e, const rx_hdr& h, std::int64_t now,
                                 bool* pinged) {
  *pinged = false;
  rx_assoc* a = nullptr;
  switch (h.ptype) {
    case RX_T_CALL:
    case RX_T_REPLYACK: a = live_called(e.addr, e.port, h.calln); break;
    case RX_T_REPLY:
    case RX_T_CALLACK: a = live_served(e.addr, e.port, h.calln); break;
    case RX_T_CNTRL:
      for (rx_assoc* c : {live_called(e.addr, e.port, h.calln), live_served(e.addr, e.port, h.calln)}) {
        if (!c) continue;
        if (!a) a = c;
        for (const rx_ping& p : c->pings)
          if (quotes(p, e, now)) {
            *pinged = true;
            return c;
          }
      }
      return a;
    default: return nullptr;
  }
  if (a && (h.ptype == RX_T_CALL || h.ptype == RX_T_REPLY) && h.seq > a->last_seq) return nullptr;
  return a;
}

bool rx_icmp_concerns_us(const rx_icmp_error& e) {
  if (e.qlen < RX_HDR_LEN) return false;   // nothing of ours can be told from it
  if (rx_key_peer_keyed(e.addr, e.port)) {   // a keyed association acts on no ICMP error
    ++rx_keyed_stats.unauth_ignored;
    return false;
  }
  if (watch_of(e.addr, e.port)) return true;
  bool pinged;
  return quoted_exchange(e, rx_parse_hdr(e.quoted), tm_now_us(), &pinged) != nullptr;
}

void rx_icmp(const rx_icmp_error& e) {
  if (!rx_prof.icmp || e.qlen < RX_HDR_LEN) return;
  const std::int64_t now = tm_now_us();
  // The peer's own host says that nothing listens on the port.
  const bool closed = e.port_unreach && e.has_offender && e.offender == e.addr;
  if (peer_watch* w = watch_of(e.addr, e.port)) {
    for (const rx_ping& p : w->pings) {
      if (!quotes(p, e, now)) continue;
      if (closed && !w->vanished) {
        w->vanished = true;
        if (rx_peer_vanished_hook) rx_peer_vanished_hook(e.addr, e.port);
      }
      return;
    }
  }
  const rx_hdr h = rx_parse_hdr(e.quoted);
  bool pinged;
  rx_assoc* a = quoted_exchange(e, h, now, &pinged);
  if (!a) return;
  if (pinged && closed) {
    bool probe = false;
    for (const rx_ping& p : a->pings)
      if (quotes(p, e, now) && p.len == RX_PING_MAX) probe = true;
    // A call the server acknowledged and has not answered: its process is gone, and the reply
    // will never come.
    if (probe && a->kind == RX_CLIENT && (a->state == RX_S_SENT || a->state == RX_S_RECEIVING)) {
      ++rx_use.reply_gone;
      return rx_fail(a, RXE_REPLY_TIMEOUT);
    }
    if (probe || !a->peer_acked) rx_fail(a, RXE_NOPORT);
    return;
  }
  // Any other error about the exchange: ask the peer, unless it has shown that it is there (a
  // reply held for the client's last ack is asked about all the same: the client may have gone
  // without that ack).
  if ((a->peer_acked && !rx_reply_hold_unsure(a)) || now < a->ping_next_us) return;
  rx_send_probe(a);
}
