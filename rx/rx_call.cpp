// rx_call: naming the destination, the synchronous call, and the send loop shared with replies.
#include <netdb.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "rx/rx_internal.h"
#include "rx/rx_key.h"
#include "runtime/zt_internal.h"

static constexpr const char* MODULE = "rx_call";

int rx_setaddress(rx_calldesc* cd, const char* host, std::uint16_t port) {
  cd->peer_port = rx_net16(port);
  const hostent* he = rx_sys.gethostbyname(host);
  if (!he || he->h_addrtype != AF_INET || he->h_length != 4 || !he->h_addr_list[0]) {
    zt_seterr(ZT_ET_RX, RXE_NOHOST, host, MODULE, 47);
    return -1;
  }
  std::memcpy(&cd->peer_addr, he->h_addr_list[0], sizeof cd->peer_addr);
  return 0;
}

std::uint32_t rx_take_calln() {
  const std::int32_t c = rx_glob.next_calln > 0 ? rx_glob.next_calln : 1;
  rx_glob.next_calln = c < INT32_MAX ? c + 1 : 1;
  return std::uint32_t(c);
}

rx_assoc* rx_client_assoc(const rx_calldesc* cd, bool* pending) {
  *pending = false;
  rx_assoc* a = rx_find_client(cd->peer_addr, cd->peer_port);
  if (a) {
    // One call at a time; an asynchronous call holds its association until its reply is read.
    if (a->state == RX_S_SENDING || a->state == RX_S_RECEIVING || a->op) {
      *pending = true;
      return nullptr;
    }
    rx_ack_carried(a);   // this call carries the ack of the whole reply before, if it waits
    a->timer = 0;   // a call still waiting for its reply (state 2) is given up here
    a->state = RX_S_SENDING;
    rx_release_queue(a);
  } else {
    if (!(a = rx_alloc_assoc())) return nullptr;
    a->kind = RX_CLIENT;
    a->peer_window = 3;
    a->local_window = std::uint32_t(rx_glob.local_window);
    a->peer_addr = cd->peer_addr;
    a->peer_port = cd->peer_port;
  }
  a->seq = 0;
  a->calln = rx_take_calln();
  rx_refile(a);
  a->hdr[RX_H_PTYPE] = RX_T_CALL;
  zt_put_be32(a->hdr + RX_H_CALLN, a->calln);
  a->buf = static_cast<std::uint8_t*>(cd->recvbuf);
  a->buf_left = cd->recvlen;
  a->assoc_flags = cd->flags;
  a->last_seq = std::uint32_t((cd->sendlen + RX_SEG_LEN - 1) / RX_SEG_LEN - 1);
  a->waiting = 0;
  a->errcode = 0;
  a->retry_count = 0;
  a->waits_reply = 0;
  rx_exchange_begins(a);   // nothing of the exchange before, whose peer may have been another
  rx_key_call_begins(a, cd);   // keyed when the descriptor has a key
  return a;
}

// Sends segment k of the message with the given flags: every data segment of a call or a reply
// goes out here.
int rx_send_seg(rx_assoc* a, const std::uint8_t* msg, std::uint32_t k, std::uint8_t pflags,
                int len) {
  zt_put_be16(a->hdr + RX_H_SEQ, std::uint16_t(k));
  a->hdr[RX_H_PFLAGS] = pflags;
  if (a->kind == RX_SERVER) rx_reply_sent(a, k, pflags);
  const bool again = k < a->sent_hi;
  rx_board_sent(a, k, again);
  if (!again) {
    a->sent_hi = k + 1;
    ++rx_send_count.first;
  } else {
    ++rx_send_count.again;
    ++rx_use.resent;
  }
  rx_send_count.last_send_us = tm_now_us();
  return send_segment(a, msg + std::size_t(k) * RX_SEG_LEN, len);
}

std::uint8_t rx_last_flags(const rx_assoc* a, bool server) {
  if (server)
    return RX_F_LAST | ((rx.options & RX_OPT_ACKLAST) ? RX_F_ACKREQ : 0) | rx_reply_held_flag(a);
  std::uint8_t f = RX_F_LAST;
  if (!(a->assoc_flags & RXF_NOACK)) f |= RX_F_ACKREQ;
  if (a->assoc_flags & RXF_NOREPLY) f |= RX_F_KEEP;   // the caller will not wait for the reply
  return f;
}

// send_segment failed: the exchange ends here. A reply that was to acknowledge its call leaves
// the exchange as over instead (rx_reply_unsent), so that a resend of the call draws the ack
// instead of running the call again.
static rx_send_result send_failed(rx_assoc* a) {
  rx_board_drop(a);
  if (a->kind == RX_SERVER && (a->assoc_flags & RX_AF_ACK_BY_REPLY)) {
    rx_reply_unsent(a);
    return RX_SL_SEND_FAILED;
  }
  rx_cleanup_ass(a);
  return RX_SL_SEND_FAILED;
}

// No ack in time (or the peer showed a loss): go back to the first unacknowledged segment, one at
// a time while the timer runs, with the flags of the segment sent last (resend_flags and
// resend_len), asking for an ack.
static bool resending(const rx_assoc* a, bool server) {
  return a->timer != 0 && a->retry_count <= std::uint32_t(rx.retry_limit) &&
         a->state == RX_S_SENDING && (!server || a->seq <= a->last_seq);
}

// Whether a resend toward a peer whose address is not proven (rx_amp) may go now: within the
// exchange's budget, or as the round that an ack or a ping's answer released (from the token
// buckets; short of them, a waits). Else it is held, and a ping asks the peer.
static bool amp_resend_ok(rx_assoc* a) {
  const std::int64_t cost = rx_amp_ip(a->resend_len);
  if (cost <= rx_amp_budget(a, RX_AMP_FACTOR)) {
    a->amp_release = 0;
    rx_amp_ask_proof(a);
    return true;
  }
  if (a->amp_release) return rx_amp_draw(a, cost);
  rx_amp_hold(a);
  return false;
}

static rx_send_result resend(rx_assoc* a, const std::uint8_t* msg, bool server) {
  const std::int32_t r = a->tmo - tm_since_ms(a->started);
  if (r <= RX_TICK) {
    if (server) a->timer = 0;
    return RX_SL_TIMEOUT;
  }
  if (!server && r < 2 * RX_TICK) a->retry_count = std::uint32_t(rx.retry_limit);
  if (r < a->timer) rx_arm(a, rx_round_tick(r));
  a->resend_flags |= RX_F_ACKREQ;
  if (a->seq != a->last_seq) {
    a->resend_flags &= std::uint8_t(~RX_F_LAST);
    a->resend_len = RX_SEG_LEN;
  }
  a->waiting = 1;
  if (server && rx_amp_applies(a) && !amp_resend_ok(a)) return RX_SL_WAITING;
  if ((server || r > 2 * RX_TICK) && rx_send_seg(a, msg, a->seq, a->resend_flags, a->resend_len) < 0)
    return send_failed(a);
  return RX_SL_WAITING;
}

static int last_len_of(std::int32_t len) { return len % RX_SEG_LEN ? len % RX_SEG_LEN : RX_SEG_LEN; }

// Toward a marked peer: keep up to min(its window, the congestion window) segments in flight from
// the first unacknowledged one, sending only those not yet sent in this round, with an ack asked
// for every few segments and at the window's end, so that sending never stops for a round trip
// while the window is open. The flags and length of the first unacknowledged segment become
// those a resend repeats.
static int slide(rx_assoc* a, const std::uint8_t* msg, int last_len, bool server) {
  if (a->cwnd == 0) {
    a->cwnd = RX_CWND_START;
    a->ssthresh = 255;
  }
  const std::uint32_t win = std::max<std::uint32_t>(1, std::min(a->peer_window, a->cwnd));
  const std::uint32_t end = std::min<std::uint32_t>(a->last_seq, a->seq + win - 1);
  // At least two acks asked for in each window: one lost ack, or a lost segment at the window's
  // end, then does not leave the window shut until the time-out.
  const std::uint32_t every = std::clamp<std::uint32_t>(win / 2, 1, rx_prof.ack_every);
  std::uint32_t k = std::max(a->seq, a->next_seq);
  for (; k <= end; ++k) {
    const bool last = k == a->last_seq;
    const bool ask = k == end || (k + 1 - a->seq) % every == 0;
    const std::uint8_t f = last ? rx_last_flags(a, server) : ask ? RX_F_ACKREQ : 0;
    if (ask && !a->rtt_on && k >= a->sent_hi) {   // sent once: its ack times the round trip
      a->rtt_on = 1;
      a->rtt_seq = k;
      a->rtt_at_us = tm_now_us();
    }
    if (rx_send_seg(a, msg, k, f, last ? last_len : RX_SEG_LEN) < 0) return -1;
  }
  if (end + 1 > a->next_seq) a->next_seq = end + 1;
  if (a->timer == 0)   // for the oldest in flight
    rx_arm(a, std::min(a->tmo, a->probing ? rx_probe_ms(a) : rx_first_rto(a)));
  a->waiting = 1;
  a->retry_count = 0;
  a->on_timer = do_retransmit;
  a->resend_flags = a->seq == a->last_seq ? rx_last_flags(a, server) : RX_F_ACKREQ;
  a->resend_len = a->seq == a->last_seq ? last_len : RX_SEG_LEN;
  return 0;
}

// The round's timer for its last segment k (the first unacknowledged one when nothing was sent):
// what a resend repeats, the retransmission time-out, and the round trip when k goes for the first
// time.
static void round_timer(rx_assoc* a, std::uint32_t k, int last_len, bool server, bool sent) {
  if (k == a->last_seq) {
    a->resend_flags = rx_last_flags(a, server);
    a->resend_len = last_len;
  } else {
    a->resend_flags = RX_F_ACKREQ;
    a->resend_len = RX_SEG_LEN;
  }
  rx_arm(a, std::min(a->tmo, rx_first_rto(a)));
  a->waiting = 1;
  a->retry_count = 0;
  a->on_timer = do_retransmit;
  if (sent && k >= a->sent_hi) {   // sent once: its ack times the round trip
    a->rtt_on = 1;
    a->rtt_seq = k;
    a->rtt_at_us = tm_now_us();
  }
}

// A burst of n segments (at least one) from the first unacknowledged one, whose last asks for an
// ack.
static rx_send_result burst(rx_assoc* a, const std::uint8_t* msg, int last_len, std::uint32_t n,
                            bool server) {
  std::uint32_t i = 0;
  for (; i + 1 < n; ++i)
    if (rx_send_seg(a, msg, a->seq + i, 0, RX_SEG_LEN) < 0) return send_failed(a);
  const std::uint32_t k = a->seq + i;
  round_timer(a, k, last_len, server, true);
  if (rx_send_seg(a, msg, k, a->resend_flags, a->resend_len) < 0) return send_failed(a);
  return RX_SL_WAITING;
}

// A reply that was to stand for its call's ack and cannot go yet: the ack goes (within any budget:
// an ack of 40 bytes answers a call of at least 41), so that the client does not resend its call.
static void amp_owed_ack(rx_assoc* a) {
  if (!(a->assoc_flags & RX_AF_ACK_BY_REPLY)) return;
  a->assoc_flags &= std::uint16_t(~RX_AF_ACK_BY_REPLY);
  const std::uint32_t seq = a->seq;
  a->seq = a->call_last;   // the ack names the call's last segment
  send_cntrl(a, RX_T_CALLACK, RX_F_ANSWER);
  a->seq = seq;
}

// A reply's round toward a peer whose address is not proven (rx_amp): a burst of at most the
// written window, of what the exchange's budget covers; the whole window when an ack released it,
// drawn from the token buckets (short of them, the reply waits for them); else the first segment
// of a reply longer than one, alone, within nine times what came. When nothing may go, the
// round's timer runs as if its first segment had gone, and a ping asks the peer, whose answer
// releases the round.
static rx_send_result amp_round(rx_assoc* a, const std::uint8_t* msg, int last_len) {
  const auto cost = [&](std::uint32_t k) {
    return rx_amp_ip(k == a->last_seq ? last_len : RX_SEG_LEN);
  };
  const std::uint32_t most = std::min(std::clamp<std::uint32_t>(a->peer_window, 1, RX_CLASSIC_WINDOW),
                                      a->last_seq - a->seq + 1);
  const std::int64_t budget = rx_amp_budget(a, RX_AMP_FACTOR);
  std::uint32_t n = 0;
  for (std::int64_t c = 0; n < most && c + cost(a->seq + n) <= budget; ++n) c += cost(a->seq + n);
  if (n < most && a->amp_release) {
    std::int64_t rest = 0;
    for (std::uint32_t k = n; k < most; ++k) rest += cost(a->seq + k);
    if (!rx_amp_draw(a, rest)) return RX_SL_WAITING;
    n = most;
  } else if (n == 0 && a->sent_hi == 0 && a->last_seq > 0 &&
             cost(0) <= rx_amp_budget(a, RX_AMP_FIRST_FACTOR)) {
    n = 1;   // the first segment of a longer reply alone
  }
  a->amp_release = 0;
  if (n > 0) return burst(a, msg, last_len, n, true);
  amp_owed_ack(a);
  round_timer(a, a->seq, last_len, true, false);
  rx_amp_hold(a);
  return RX_SL_WAITING;
}

// A round from the first unacknowledged segment: the sliding window toward a marked peer, else a
// burst of up to the peer's window whose last segment asks for an ack.
static rx_send_result send_round(rx_assoc* a, const std::uint8_t* msg, std::int32_t len,
                                 bool server) {
  // Woken by the slow timer of a busy answer: the call's own time-out still runs.
  if (!server && a->retry_count > RX_BUSY_RETRY && a->tmo - tm_since_ms(a->started) <= RX_TICK)
    return RX_SL_TIMEOUT;
  const int last_len = last_len_of(len);
  if (server && rx_amp_applies(a)) return amp_round(a, msg, last_len);
  if (rx_sacking(a)) {
    if (rx_board_slide(a, msg, last_len, server) < 0) return send_failed(a);
  } else if (rx_prof.sliding && a->peer_marked) {
    if (slide(a, msg, last_len, server) < 0) return send_failed(a);
  } else {
    const std::uint32_t n = 1 + std::min(a->last_seq - a->seq, std::max<std::uint32_t>(a->peer_window, 1) - 1);
    const rx_send_result r = burst(a, msg, last_len, n, server);
    if (r != RX_SL_WAITING) return r;
  }
  if (!server && (a->assoc_flags & RXF_NOWAIT)) {   // the first round counts as sent
    a->state = RX_S_SENT;
    return RX_SL_DONE;
  }
  return RX_SL_WAITING;
}

static rx_send_result first_round(rx_assoc* a, const std::uint8_t* msg, std::int32_t len,
                                  bool server) {
  tm_now(&a->started);   // the message's time-out runs from here
  a->sent_hi = 0;
  a->rtt_on = 0;
  a->resent = 0;
  a->backoff = 0;
  a->next_seq = 0;
  a->recover = 0;
  a->probing = 0;
  a->progress_us = tm_now_us();
  if (a->state != RX_S_SENDING) return RX_SL_DONE;
  // The scoreboard is used once the peer shows it holds segments; a server's reply toward an
  // address not proven goes by the bounded rounds instead (rx_amp), which no ack of the peer's
  // choosing can widen.
  if (rx_prof.sliding && !(server && rx_amp_applies(a))) rx_board_take(a);
  return send_round(a, msg, len, server);
}

// The round's segments were queued (rx_tx_hold_begin) and go out together now; a failure to
// send them is send_segment's.
static rx_send_result round_sent(rx_assoc* a, bool tx_outer, rx_send_result r) {
  if (rx_tx_hold_end(tx_outer) == 0 || (r != RX_SL_WAITING && r != RX_SL_DONE)) return r;
  zt_seterr(ZT_ET_UNIX, errno, "sendto()", "rx_common", 878);
  return send_failed(a);
}

// Woken while sending from the scoreboard: after a timer, the message's time-out first.
static rx_send_result board_step(rx_assoc* a, const std::uint8_t* msg, std::int32_t len,
                                 bool server) {
  if (rx_board_timer_woke(a) && a->tmo - tm_since_ms(a->started) <= RX_TICK) {
    if (server) a->timer = 0;
    return RX_SL_TIMEOUT;
  }
  return send_round(a, msg, len, server);
}

// The sending is over (not released meanwhile): its scoreboard goes.
static rx_send_result ended(rx_assoc* a, rx_send_result r) {
  if (r == RX_SL_DONE || r == RX_SL_TIMEOUT) rx_board_drop(a);
  return r;
}

rx_send_result rx_send_start(rx_assoc* a, const std::uint8_t* msg, std::int32_t len,
                             bool server) {
  const bool outer = tm_hold_begin();   // a round never waits: its times are the time it began
  const bool tx_outer = rx_tx_hold_begin();
  const rx_send_result r = round_sent(a, tx_outer, first_round(a, msg, len, server));
  tm_hold_end(outer);
  return ended(a, r);
}

rx_send_result rx_send_step(rx_assoc* a, const std::uint8_t* msg, std::int32_t len, bool server) {
  if (a->state != RX_S_SENDING) return ended(a, RX_SL_DONE);
  const bool outer = tm_hold_begin();
  const bool tx_outer = rx_tx_hold_begin();
  const rx_send_result r = round_sent(
      a, tx_outer,
      rx_sacking(a) && a->retry_count < RX_BUSY_RETRY ? board_step(a, msg, len, server)
      : resending(a, server)                             ? resend(a, msg, server)
                                                         : send_round(a, msg, len, server));
  tm_hold_end(outer);
  return ended(a, r);
}

rx_send_result rx_send_loop(rx_assoc* a, const std::uint8_t* msg, std::int32_t len, bool server) {
  rx_send_result r = rx_send_start(a, msg, len, server);
  while (r == RX_SL_WAITING) {
    if (!rx_await(a)) return RX_SL_RELEASED;
    r = rx_send_step(a, msg, len, server);
  }
  return r;
}

// The engine released the association while the call waited (an abort or a drop by the peer).
static int released_meanwhile() {
  zt_seterr(ZT_ET_RX, RXE_NOASSOC, "", MODULE, 290);
  return -1;
}

// ---------------------------------------------------------------------------------------------
// rx_call, step by step: the send loop's rounds, then the wait for the reply.

static void op_over(rx_op* op, int result) {
  op->result = result;
  op->phase = RX_OP_DONE;
}

// The call's message is sent (acknowledged, or counted as sent): the reply's turn.
static void op_sent(rx_op* op) {
  rx_assoc* a = op->a;
  if (a->state == RX_S_FAILED) {
    const int code = a->errcode;
    rx_op_detach(op);
    rx_cleanup_ass(a);
    zt_seterr(ZT_ET_RX, code, "", MODULE, 287);
    return op_over(op, -1);
  }
  if (op->flags & RXF_NOREPLY) {
    a->state = RX_S_IDLE;
    a->timer = 0;   // an idle association has nothing to retransmit
    return op_over(op, 0);
  }
  if (a->state != RX_S_RECEIVED) {   // the whole reply must be in before the call's time-out
    const bool outer = tm_hold_begin();
    const std::int32_t r = a->tmo - tm_since_ms(a->started);
    if (r > 0) rx_reply_timer(a, r);
    tm_hold_end(outer);
    if (r <= 0) {
      rx_op_detach(op);
      rx_cleanup_ass(a);
      zt_seterr(ZT_ET_RX, RXE_REPLY_TIMEOUT, "user defined timeout", MODULE, 314);
      return op_over(op, -1);
    }
    a->on_timer = no_reply;
  }
  if (op->recvlen == 0) return op_over(op, 0);   // collected later with rx_wait and rx_get_reply
  op->phase = RX_OP_REPLY;
  rx_op_resume(op);
}

static void op_send_result(rx_op* op, rx_send_result r) {
  switch (r) {
    case RX_SL_WAITING: op->phase = RX_OP_SENDING; return;
    case RX_SL_DONE: return op_sent(op);
    case RX_SL_SEND_FAILED: rx_op_detach(op); return op_over(op, -1);   // released, record set
    case RX_SL_TIMEOUT:
      rx_op_detach(op);
      rx_cleanup_ass(op->a);
      zt_seterr(ZT_ET_RX, RXE_XMIT_TIMEOUT, "user defined timeout", MODULE, 254);
      return op_over(op, -1);
    case RX_SL_RELEASED: return op_over(op, released_meanwhile());
  }
}

bool rx_op_begin(rx_op* op, rx_calldesc* cd) {
  op->phase = RX_OP_DONE;
  op->result = -1;
  op->released = false;
  op->a = nullptr;
  if (cd->sendlen < 1 || cd->sendlen > RX_MAX_MSG) {   // seq would wrap beyond 65536 segments
    zt_seterr(ZT_ET_RX, RXE_BADLEN, "bad length for send", MODULE, 120);
    return false;
  }
  bool pending;
  rx_assoc* a = rx_client_assoc(cd, &pending);
  if (!a) {
    if (pending) zt_seterr(ZT_ET_RX, RXE_PENDING, "call pending", MODULE, 141);
    return false;
  }
  op->a = a;
  op->msg = static_cast<const std::uint8_t*>(cd->sendbuf);
  op->len = cd->sendlen;
  op->flags = cd->flags;
  op->recvlen = cd->recvlen;
  op->calln = a->calln;
  cd->calln = a->calln;
  a->tmo = rx_msg_tmo(cd->timeout);
  // Waiting here for the reply, the caller lets it stand for the call's ack; one that collects
  // the reply later (rx_wait) wants the ack at once.
  a->waits_reply = cd->recvlen > 0 && !(cd->flags & (RXF_NOREPLY | RXF_NOWAIT));
  if (op->async) a->op = op;
  else rx_wait_start();
  op_send_result(op, rx_send_start(a, op->msg, op->len, false));
  return op->phase != RX_OP_DONE;
}

void rx_op_resume(rx_op* op) {
  rx_assoc* a = op->a;
  if (op->phase == RX_OP_DONE) return;
  if (!a) return op_over(op, released_meanwhile());
  if (op->phase == RX_OP_SENDING) return op_send_result(op, rx_send_step(a, op->msg, op->len, false));
  if (a->state == RX_S_SENT || a->state == RX_S_RECEIVING) {
    a->waiting = 1;
    return;
  }
  if (a->state == RX_S_FAILED) {
    const int code = a->errcode;
    rx_op_detach(op);
    rx_cleanup_ass(a);
    zt_seterr(ZT_ET_RX, code, "", MODULE, 334);
    return op_over(op, -1);
  }
  op_over(op, op->recvlen);
}

static int call_once(rx_calldesc* cd) {
  rx_op op{};
  if (!rx_op_begin(&op, cd)) return op.result;
  while (op.phase != RX_OP_DONE) {
    if (!rx_await(op.a)) op.a = nullptr;   // released meanwhile
    rx_op_resume(&op);
  }
  return op.result;
}

int rx_call(rx_calldesc* cd) {
  if (!zt_owner_ok()) return -1;
  const int r = call_once(cd);
  if (r < 0) rx_key_call_failed(cd);   // a keyed call: its text, and a new association next time
  return r;
}
