// rx_send: the sending primitives, data segments and 12-byte control packets.
#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "rx/rx_engine.h"
#include "runtime/zt_internal.h"

// Failures here are reported under the module name the endpoint's errors carry.
static constexpr const char* MODULE = "rx_common";

// Sending primitives

// An ICMP error queued on the socket fails the next send once, whatever its destination: the
// error is read (and goes to the exchange it quotes) and the datagram is sent again, so that no
// peer's ICMP error can fail a send to another.
static int send_to(std::uint32_t addr, std::uint16_t port, const std::uint8_t* b, int len) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = addr;
  to.sin_port = port;
  for (int tries = 0;; ++tries) {
    if (rx_sys.sendto(rx.sock, b, std::size_t(len), 0, reinterpret_cast<const sockaddr*>(&to),
                      sizeof to) >= 0)
      return 0;
    const int e = errno;
    if (tries > 0 || e == EINTR || !rx_read_error_queue()) {
      errno = e;
      return -1;
    }
  }
}

int send_segment(rx_assoc* a, const std::uint8_t* data, int length) {
  if (!rx_glob.send_packet && !(rx_glob.send_packet = rx_alloc_packet())) return -1;
  a->hdr[RX_H_WINDOW] = std::uint8_t(a->local_window);
  const bool waits = a->waits_reply && rx_prof.reply_acks;
  const bool holds = rx_prof.sack && a->peer_sacks && a->peer_marked;
  a->hdr[RX_H_SPARE] = holds ? (waits ? RX_MARK_HOLDS_WAITS : RX_MARK_HOLDS)
                             : waits ? RX_MARK_WAITS : rx_mark();
  std::uint8_t* p = rx_glob.send_packet->raw;
  std::memcpy(p, a->hdr, RX_HDR_LEN);
  std::memcpy(p + RX_HDR_LEN, data, std::size_t(length));
  ++rx_stats.data_sent;
  if (send_to(a->peer_addr, a->peer_port, p, RX_HDR_LEN + length) < 0) {
    zt_seterr(ZT_ET_UNIX, errno, "sendto()", MODULE, 878);
    return -1;
  }
  return 0;
}

// A 12-byte packet to a's peer for the call numbered calln.
int rx_send_ctl(rx_assoc* a, std::uint32_t calln, std::uint8_t ptype, std::uint8_t pflags) {
  std::uint8_t b[RX_HDR_LEN];
  rx_put_hdr(b, {.calln = calln, .seq = std::uint16_t(a->seq), .magic = RX_MAGIC, .ptype = ptype,
                 .window = std::uint8_t(a->local_window), .pflags = pflags,
                 .spare = rx_mark()});
  ++rx_stats.cntrl_sent;
  if (send_to(a->peer_addr, a->peer_port, b, RX_HDR_LEN) < 0) {
    zt_seterr(ZT_ET_UNIX, errno, "sendto()", MODULE, 919);
    return -1;
  }
  return 0;
}

int send_cntrl(rx_assoc* a, std::uint8_t ptype, std::uint8_t pflags) {
  return rx_send_ctl(a, zt_get_be32(a->hdr + RX_H_CALLN), ptype, pflags);
}

// Toward a marked peer (fast) the ack says which segments beyond the gap after `seq` are held,
// and names a segment received twice since the last ack.
int rx_send_ack(rx_assoc* a, std::uint8_t ptype) {
  if (!rx_prof.sack || !a->peer_marked) return send_cntrl(a, ptype, RX_F_ANSWER);
  std::uint8_t b[RX_HDR_LEN + RX_SACK_MAX] = {};
  rx_put_hdr(b, {.calln = zt_get_be32(a->hdr + RX_H_CALLN), .seq = std::uint16_t(a->seq),
                 .magic = RX_MAGIC, .ptype = ptype, .window = std::uint8_t(a->local_window),
                 .pflags = RX_F_ANSWER, .spare = rx_mark()});
  std::uint8_t* x = b + RX_HDR_LEN;
  x[0] = RX_X_SACK;
  if (a->dup_pending) {
    x[1] |= RX_XS_DUP;
    zt_put_be16(x + 2, a->dup_seq);
    a->dup_pending = 0;
  }
  if (a->asked_pending) {
    x[1] |= RX_XS_ASKED;
    zt_put_be16(x + 4, a->asked_seq);
    a->asked_pending = 0;
  }
  int n = 0;
  for (const rx_packet* p = a->held_q.head; p; p = p->next) {
    const std::uint32_t j = std::uint32_t(zt_get_be16(p->raw + RX_H_SEQ)) - (a->seq + 2);
    if (j >= std::uint32_t(RX_SACK_BYTES) * 8) continue;   // kept within the window: never
    x[RX_SACK_HDR + (j >> 3)] |= std::uint8_t(0x80u >> (j & 7));
    n = std::max(n, int(j >> 3) + 1);
  }
  x[6] = std::uint8_t(n);
  const int len = RX_HDR_LEN + RX_SACK_HDR + n;
  ++rx_stats.cntrl_sent;
  if (send_to(a->peer_addr, a->peer_port, b, len) < 0) {
    zt_seterr(ZT_ET_UNIX, errno, "sendto()", MODULE, 919);
    return -1;
  }
  return 0;
}

int rx_send_cntrl_bytes(std::uint32_t addr, std::uint16_t port, const std::uint8_t* b, int len,
                        int line) {
  ++rx_stats.cntrl_sent;
  if (send_to(addr, port, b, len) < 0) {
    zt_seterr(ZT_ET_UNIX, errno, "sendto()", MODULE, line);
    return -1;
  }
  return 0;
}

int send_err(std::uint32_t addr, std::uint16_t port, const rx_hdr& about, std::uint8_t ptype,
             std::uint8_t pflags) {
  std::uint8_t b[RX_HDR_LEN];
  rx_put_hdr(b, {.calln = about.calln, .seq = about.seq, .magic = RX_MAGIC, .ptype = ptype,
                 .window = std::uint8_t(rx_glob.local_window), .pflags = pflags,
                 .spare = rx_mark()});
  ++rx_stats.cntrl_sent;
  if (send_to(addr, port, b, RX_HDR_LEN) < 0) {
    zt_seterr(ZT_ET_UNIX, errno, "sendto()", MODULE, 960);
    return -1;
  }
  return 0;
}


// A marked peer runs the fast profile: it is offered the larger window (and is sent to with the
// sliding window); every other peer is offered 3, so none that follows the classic rules is ever
// asked for a burst beyond 3. Each packet decides anew: a peer that changes its profile is followed,
// and each exchange starts unmarked (rx_exchange_begins).
void rx_learn_mark(rx_assoc* a, std::uint8_t spare) {
  if (!rx_prof.mark) return;   // classic: the window stays what the classic rules give
  const bool holds = spare == RX_MARK_HOLDS || spare == RX_MARK_HOLDS_WAITS;
  const bool marked = holds || spare == RX_MARK || spare == RX_MARK_WAITS;
  if (holds) a->peer_holds = 1;   // for the rest of the exchange
  a->peer_marked = marked;
  a->local_window = !marked ? RX_CLASSIC_WINDOW
                    : a->peer_holds || !rx_prof.sack
                        ? rx_fast_window
                        : std::min(rx_fast_window, RX_WINDOW_BEFORE);
}

void rx_exchange_begins(rx_assoc* a) {
  if (a->kind == RX_CLIENT) {   // a server has just learnt both from the call's first segment
    a->peer_marked = 0;
    a->peer_window = RX_CLASSIC_WINDOW;
    a->local_window = std::uint32_t(rx_glob.local_window);
  }
  rx_board_drop(a);   // a message sent before is over
  a->peer_sacks = 0;
  a->peer_holds = 0;
  a->dup_pending = 0;
  a->asked_pending = 0;
  a->cwnd = 0;   // slide() starts it anew toward a marked peer
  a->ssthresh = 0;
  a->cwnd_acc = 0;
  a->recover = 0;
  a->next_seq = 0;
  a->peer_acked = 0;
  for (rx_ping& p : a->pings) p = rx_ping{};
  a->ping_next_us = 0;
}
