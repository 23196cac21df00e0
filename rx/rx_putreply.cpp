// rx_putreply: sending the reply to a call, or finishing a call that gets none; the replies
// handed over to the engine.
//
// In fast a reply is handed over once its first round is sent: the server takes its next call
// while every later pass of the engine drives the reply's further rounds, its resends and its
// acknowledgement, so that several replies progress side by side and no client that goes quiet
// holds the others up. The engine sends from a copy of its own. The bytes handed over are bounded;
// a reply beyond the bound is sent to completion before rx_put_reply returns, as in classic. A
// reply that fails later is counted and traced; before the endpoint closes, or the process ends,
// the replies handed over are driven to completion or to their own time-out.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rx/rx_engine.h"
#include "runtime/zt_internal.h"

static constexpr const char* MODULE = "rx_putreply";

// ---------------------------------------------------------------------------------------------
// Replies handed over

static std::int64_t reply_limit = std::int64_t(16) << 20;   // bytes held (rx_setreplybytes)
static constexpr std::int32_t MAX_HANDED_OVER = 1024;        // every pass walks those under way

// Two lists, oldest first: the replies under way, and those whose sending is over without an
// acknowledgement, kept for a late resend of their call. Both count toward the bounds.
struct reply_list {
  rx_assoc* first;
  rx_assoc* last;
};
static reply_list under_way, kept_list;
static std::int32_t replies, kept_replies;    // under way, kept
static std::int64_t reply_bytes, kept_bytes;
static pid_t owner;             // the process that drives them (a fork copies the list): the
                                // one that opened the endpoint, or kept it after rx_fork

int rx_setreplybytes(std::int64_t bytes) {
  if (bytes < 0 || bytes > (std::int64_t(1) << 40)) return -1;   // record untouched
  reply_limit = bytes;
  return 0;
}

std::int64_t rx_getreplybytes(void) { return reply_limit; }

void rx_reply_gauges(std::int32_t* n, std::int64_t* bytes) {
  *n = replies;
  *bytes = reply_bytes;
}

void rx_replies_kept(std::int32_t* n, std::int64_t* bytes) {
  *n = kept_replies;
  *bytes = kept_bytes;
}

// Copies of replies of one segment or less are made in buffers of that size kept for reuse, so
// that a server answering call after call takes nothing from the heap for them.
static constexpr std::int32_t SMALL_COPY = RX_SEG_LEN;
static constexpr int KEPT_COPIES = 16;
static std::uint8_t* kept_copies[KEPT_COPIES];
static int kept;

static std::uint8_t* new_copy(std::int32_t len) {
  if (len <= SMALL_COPY && kept > 0) return kept_copies[--kept];
  return static_cast<std::uint8_t*>(rx_sys.malloc(std::size_t(std::max(len, SMALL_COPY))));
}

static void drop_copy(std::uint8_t* copy, std::int32_t len) {
  if (len <= SMALL_COPY && kept < KEPT_COPIES) {
    kept_copies[kept++] = copy;
    return;
  }
  std::free(copy);
}

static reply_list& list_of(const rx_assoc* a) {
  return (a->exch & RX_X_KEPT) ? kept_list : under_way;
}

static void unlink(reply_list& l, rx_assoc* a) {
  (a->reply_prev ? a->reply_prev->reply_next : l.first) = a->reply_next;
  (a->reply_next ? a->reply_next->reply_prev : l.last) = a->reply_prev;
  a->reply_next = a->reply_prev = nullptr;
}

static void link_last(reply_list& l, rx_assoc* a) {
  a->reply_prev = l.last;
  a->reply_next = nullptr;
  (l.last ? l.last->reply_next : l.first) = a;
  l.last = a;
}

// The counts of the list a is on.
static void count(const rx_assoc* a, int by) {
  if (a->exch & RX_X_KEPT) {
    kept_replies += by;
    kept_bytes += by * a->reply_len;
  } else {
    replies += by;
    reply_bytes += by * a->reply_len;
  }
}

void rx_reply_forget(rx_assoc* a) {
  a->hold = RX_HOLD_NONE;
  if (!a->reply_data) return;
  unlink(list_of(a), a);
  count(a, -1);
  a->exch &= std::uint8_t(~RX_X_KEPT);
  drop_copy(a->reply_data, a->reply_len);
  a->reply_data = nullptr;
  a->reply_len = 0;
}

// A reply whose sending is over (out of time, its retries spent, or waiting while a call 1 that
// may be a copy of its call arrives) is kept for a resend of its call; the exchange is over.
void rx_reply_keep(rx_assoc* a) {
  if (!a->reply_data || (a->exch & RX_X_KEPT)) return;
  unlink(under_way, a);
  count(a, -1);
  a->exch |= RX_X_KEPT;
  link_last(kept_list, a);
  count(a, 1);
  a->state = RX_S_SENT;
  a->timer = 0;
  a->waiting = 0;
  rx_recall_ended(a);
}

// A reply given up at the bounds, its call's record kept: a resend of the call gets an error
// packet, never a new run.
static void shed(rx_assoc* a) {
  ++rx_use.replies_shed;
  // A kept one was counted as it failed; a held one most likely reached its client.
  if (!(a->exch & RX_X_KEPT) && a->hold == RX_HOLD_NONE) ++rx_use.replies_failed;
  rx_reply_forget(a);
  a->exch |= RX_X_LOST;
  if (a->state != RX_S_SENDING) return;
  a->state = RX_S_SENT;
  a->timer = 0;
  a->waiting = 0;
  rx_recall_ended(a);
}

// The oldest reply that may be shed: a kept one, else one held for its client's next call whose
// last ack is overdue (it most likely has the reply), else one under way toward a peer that has
// acknowledged nothing of it nor of a reply before (a client that answers has its reply soon),
// else, for a reply that must be handed over (toward an unproven peer, or in event-loop use), one
// toward an unproven peer whatever it acknowledged (anyone can send acks in its name).
static rx_assoc* sheddable(bool must) {
  if (kept_list.first) return kept_list.first;
  for (rx_assoc* a = under_way.first; a; a = a->reply_next)
    if (a->hold != RX_HOLD_NONE) return a;
  for (rx_assoc* a = under_way.first; a; a = a->reply_next)
    if (a->seq == 0 && !(a->assoc_flags & RX_AF_ANSWERED)) return a;
  if (!must) return nullptr;
  for (rx_assoc* a = under_way.first; a; a = a->reply_next)
    if (rx_amp_applies(a)) return a;
  return nullptr;
}

// Takes a copy of the reply for the engine; false when it cannot be handed over (the bound
// reached with nothing to shed, memory): it is then sent to completion at once. In event-loop use
// a reply is always handed over (the step never blocks): the loop holds new calls back instead
// while replies are at the bound (rx_replies_room).
bool rx_loop_handover;

bool rx_replies_room() {
  if (replies == 0 || (replies < MAX_HANDED_OVER && reply_bytes < reply_limit)) return true;
  // At the bound a new reply makes its room by shedding one toward a peer that answers nothing:
  // calls are held back only while none can go, or silent clients (or forged acks toward unproven
  // addresses) would hold every other back.
  return sheddable(true) != nullptr;
}

// A reply toward a peer whose address is not proven is always handed over: it may have to wait for
// the peer's answers and for tokens (rx_amp), and no server waits for those in rx_put_reply.
static bool hand_over(rx_assoc* a, const rx_calldesc* cd) {
  const bool unproven = rx_amp_applies(a);
  const bool always = rx_loop_handover || unproven;
  if (!always && (!rx_prof.handover || cd->sendlen > reply_limit)) return false;
  while (replies + kept_replies >= MAX_HANDED_OVER ||
         cd->sendlen > reply_limit - reply_bytes - kept_bytes) {
    rx_assoc* b = sheddable(always);
    if (!b) {
      if (always) break;
      return false;
    }
    shed(b);
  }
  std::uint8_t* copy = new_copy(cd->sendlen);
  if (!copy) return false;
  std::memcpy(copy, cd->sendbuf, std::size_t(cd->sendlen));
  static bool at_exit;
  if (!at_exit) at_exit = std::atexit(rx_replies_drain) == 0;
  a->reply_data = copy;
  a->reply_len = cd->sendlen;
  a->exch &= std::uint8_t(~RX_X_KEPT);
  link_last(under_way, a);
  count(a, 1);
  return true;
}

// A reply handed over that failed after rx_put_reply returned: counted, and traced with the
// calls' return messages.
static void failed_later(std::uint32_t addr, std::uint16_t port, std::uint32_t calln, int code) {
  ++rx_use.replies_failed;
  if (!zt_tracing(zttrace.r)) return;
  const std::uint8_t* b = reinterpret_cast<const std::uint8_t*>(&addr);
  std::fprintf(stderr, "rx reply failed: %u.%u.%u.%u port %u call %u: %s\n", b[0], b[1], b[2], b[3],
               unsigned(rx_host16(port)), unsigned(calln), rxerror(code));
}

static const rx_assoc* starting;   // its first round is being sent: rx_put_reply reports it
static bool only_held_ack(const rx_assoc* a);
static void hold_over(rx_assoc* a, bool port_closed);

void rx_reply_released(rx_assoc* a) {
  if (!a->reply_data) return;
  if (a != starting && !(a->exch & RX_X_KEPT))
    failed_later(a->peer_addr, a->peer_port, a->calln, RXE_NOASSOC);
  rx_reply_forget(a);
}

void rx_reply_unsent(rx_assoc* a) {
  if (a->reply_data) {   // kept: a resend of the call draws it
    if (a != starting) failed_later(a->peer_addr, a->peer_port, a->calln, RXE_NOASSOC);
    return rx_reply_keep(a);
  }
  a->state = RX_S_SENT;
  a->timer = 0;
  a->waiting = 0;
  a->exch |= RX_X_LOST;
  rx_recall_ended(a);
}

// A reply failed. The exchange is kept as over, as one whose reply was sent: the client may have
// had the whole reply (its acknowledgement lost, or still queued behind a port unreachable), and
// resends of its call may still be on their way; they are answered as the duplicates they are,
// never run again. The sweep releases it with the other finished exchanges. A reply sent to
// completion is not kept: its association goes, and the call's record still tells its resends.
static void end_failed_reply(rx_assoc* a, bool handed_over) {
  if (handed_over && a->errcode == RXE_XMIT_TIMEOUT) return rx_reply_keep(a);
  rx_recall_ended(a);
  if (!handed_over && a->errcode != RXE_NOPORT) return rx_cleanup_ass(a);
  rx_reply_forget(a);
  a->state = RX_S_SENT;
  a->timer = 0;
  a->waiting = 0;
  a->exch |= RX_X_LOST;
}

// How a step of a handed-over reply's sender ended: nothing yet, or the reply's end. The error
// record is the operation's that runs meanwhile, and stays so.
static void settle(rx_assoc* a, rx_send_result r, std::uint32_t addr, std::uint16_t port,
                   std::uint32_t calln) {
  switch (r) {
    case RX_SL_WAITING: break;
    case RX_SL_DONE:
      if (a->state == RX_S_FAILED && a->errcode == RXE_NOPORT && only_held_ack(a)) {
        // The client's port closed with the whole reply sent: it went (its process ended
        // without the ack it held, as one ended by _exit or a signal does) once it had the reply,
        // most likely. The hold is over; the exchange stays over, as one whose reply was sent.
        hold_over(a, true);
      } else if (a->state == RX_S_FAILED) {
        failed_later(addr, port, calln, a->errcode);
        end_failed_reply(a, true);
      } else {
        rx_reply_forget(a);   // acknowledged, or the client has begun its next call
      }
      break;
    case RX_SL_TIMEOUT:   // out of time: over, kept for a resend of the call
      failed_later(addr, port, calln, RXE_XMIT_TIMEOUT);
      rx_reply_keep(a);
      break;
    case RX_SL_SEND_FAILED: break;   // counted as the association went
    case RX_SL_RELEASED: break;
  }
}

struct saved_record {
  std::int32_t type;
  int err;
  const char* string;
  const char* file;
  std::int32_t line;
};
static saved_record save_record() { return {errtype, errno, errstring, errfile, errline}; }
static void restore_record(const saved_record& r) {
  errtype = r.type;
  errno = r.err;
  errstring = r.string;
  errfile = r.file;
  errline = r.line;
}

// One handed-over reply that was woken: a step of its sender, and its end when it is over.
static void pump(rx_assoc* a) {
  const saved_record saved = save_record();
  const std::uint32_t addr = a->peer_addr, calln = a->calln;
  const std::uint16_t port = a->peer_port;
  settle(a, rx_send_step(a, a->reply_data, a->reply_len, true), addr, port, calln);
  restore_record(saved);
}

void rx_replies_pump() {
  for (rx_assoc *a = under_way.first, *next; a; a = next) {
    next = a->reply_next;   // a step ends or releases no other association than its own
    if (a->state != RX_S_SENDING || a->waiting != 1) pump(a);
  }
}

void rx_reply_resume(rx_assoc* a) {
  if (!(a->exch & RX_X_KEPT) || !a->reply_data) return;
  unlink(kept_list, a);
  count(a, -1);
  a->exch = std::uint8_t(a->exch & ~(RX_X_KEPT | RX_X_ENDED));
  link_last(under_way, a);
  count(a, 1);
  a->state = RX_S_SENDING;
  a->hdr[RX_H_PTYPE] = RX_T_REPLY;
  zt_put_be32(a->hdr + RX_H_CALLN, a->calln);
  a->seq = 0;
  a->buf = nullptr;
  a->buf_left = 0;
  a->last_seq = std::uint32_t((a->reply_len + RX_SEG_LEN - 1) / RX_SEG_LEN - 1);
  a->waiting = 0;
  a->ask_hi = 0;
  a->hold_said = 0;
  rx_amp_exchange_begins(a);   // the resend that asked for it funds it, as a call does its reply
  // Its first round goes now, on a schedule of its own; the engine drives the rest.
  const saved_record saved = save_record();
  const std::uint32_t addr = a->peer_addr, calln = a->calln;
  const std::uint16_t port = a->peer_port;
  settle(a, rx_send_start(a, a->reply_data, a->reply_len, true), addr, port, calln);
  restore_record(saved);
}

void rx_replies_drop() {
  while (under_way.first) rx_reply_forget(under_way.first);
  while (kept_list.first) rx_reply_forget(kept_list.first);
}

void rx_replies_adopt() { owner = ::getpid(); }

// Each reply ends by its own time-out at the latest; the drain is bounded besides by the longest
// message time-out, whatever the replies' clocks do. A process that does not drive them (the
// child of a plain fork) drops its copies: the process that drives them sends them. Replies kept
// for resends are not waited for.
static bool draining;
bool rx_replies_draining() { return draining; }

void rx_replies_drain() {
  if (!under_way.first || draining || !rx.initialised || !zt_owner_is_me()) return;
  if (owner != ::getpid()) return rx_replies_drop();
  draining = true;
  const std::int64_t until = tm_now_us() + std::int64_t(RX_DEFAULT_TMO) * 1000;
  const std::int32_t budget = rx.wait_budget;
  rx.wait_budget = 0;   // the replies' timers bound every wait
  for (int passes = 0; under_way.first && passes < 1000000 && tm_now_us() < until; ++passes)
    rx_net_wait();
  rx.wait_budget = budget;
  draining = false;
}

// ---------------------------------------------------------------------------------------------
// Replies held until the client's next call (fast, toward marked clients)
//
// A reply handed over to a marked client says so on its last segment (RX_F_HELD): the client may
// then let its next call carry the ack of the whole reply, RX_ACK_HOLD_MS at most, or longer when
// it does not enter the runtime meanwhile. So once only the ack of the last segment is
// outstanding, the sender's first time-out waits that much more; then it resends the last round
// once, as a time-out does (from the first unacknowledged segment: the client's answer tells
// what it lacks). After that the server sends nothing on its own timers: what the client does
// draws resends (a resend of its call, a probe, an ack of a part), and the reply is held,
// charged to the reply bounds (and given up first at them), until the client's next call, its
// ack, or the hold's end, which is not counted as a failure: the end of its own time-out (at most
// the classic schedule's span after it last advanced), when it is kept as one whose retries ran
// out (a resend of the call or a probe draws it again), or a probe's port unreachable, which
// shows that the client has gone (as one that ends with _exit does, without the ack it held).
// The call's record stays, so a resend of the call is never run again.

std::uint8_t rx_reply_held_flag(const rx_assoc* a) {
  return rx_prof.carried_acks && a->kind == RX_SERVER && a->peer_marked && a->reply_data &&
                 !draining
             ? RX_F_HELD
             : 0;
}

void rx_reply_sent(rx_assoc* a, std::uint32_t k, std::uint8_t pflags) {
  // Segments sent for the first time that ask for an ack and are not the last: the client
  // acknowledges them at once. (A resend asks too, and is answered at once as well; it says
  // nothing of the ack the client may hold.)
  if ((pflags & (RX_F_ACKREQ | RX_F_LAST)) == RX_F_ACKREQ && k >= a->sent_hi && k + 1 > a->ask_hi)
    a->ask_hi = k + 1;
  if (pflags & RX_F_HELD) a->hold_said = 1;
}

// Whether only the ack of a's last segment is outstanding, of a reply that told its client that
// it is held: the client may be holding that ack.
static bool only_held_ack(const rx_assoc* a) {
  return a->kind == RX_SERVER && a->reply_data && a->hold_said && a->sent_hi > a->last_seq &&
         a->seq >= a->ask_hi;
}
static bool awaits_held_ack(const rx_assoc* a) {
  return rx_prof.carried_acks && a->state == RX_S_SENDING && only_held_ack(a) && !a->probing;
}

bool rx_reply_hold_unsure(const rx_assoc* a) { return awaits_held_ack(a); }

// The hold is over, without a failure: the exchange is over as one whose reply was sent. At the
// end of its time the copy is kept, as that of a reply whose retries ran out, for a late resend of
// the call (a client cut off for longer); once the client's port is closed nothing can resend it,
// and the copy goes.
static void hold_over(rx_assoc* a, bool port_closed) {
  a->hold = RX_HOLD_NONE;
  if (!port_closed) return rx_reply_keep(a);
  rx_reply_forget(a);
  a->state = RX_S_SENT;
  a->timer = 0;
  a->waiting = 0;
  a->exch |= RX_X_LOST;   // a late resend of its call gets an error packet, never a new run
  rx_recall_ended(a);
}

// How long the hold may still last: the reply's own time-out, and at most the classic
// retransmission schedule's span since it last advanced. Kept after that, the reply no longer
// counts among those under way (which bound, in event-loop use, the calls taken), and the
// client's resend of its call or its probe still draws it.
static std::int64_t hold_left_ms(const rx_assoc* a) {
  return std::min<std::int64_t>(rx_classic_span_ms() - (tm_now_us() - a->progress_us) / 1000,
                                a->tmo - tm_since_ms(a->started));
}

bool rx_reply_hold_timer(rx_assoc* a) {
  if (!awaits_held_ack(a)) {
    a->hold = RX_HOLD_NONE;
    return false;
  }
  switch (a->hold) {
    case RX_HOLD_NONE:   // the client may be holding the ack: wait as long again
      a->hold = RX_HOLD_ACK;
      rx_arm(a, RX_ACK_HOLD_MS);
      return true;
    case RX_HOLD_ACK:   // the one resend on our own timers: as the time-out has it
      a->hold = RX_HOLD_RESENT;
      return false;
    default: break;
  }
  a->hold = RX_HOLD_KEPT;
  const std::int64_t left_ms = hold_left_ms(a);
  if (left_ms <= 0 || draining) {
    hold_over(a, false);
    return true;
  }
  rx_arm(a, std::int32_t(std::min<std::int64_t>(left_ms, RX_DEFAULT_TMO)));
  return true;
}

void rx_reply_hold_probed(rx_assoc* a, const rx_hdr& h) {
  // As a resend of its call: the client lacks the reply, or a part of it; the sender resends, or
  // a reply kept goes again from its start.
  if (a->kind != RX_SERVER || !a->reply_data || h.calln != a->calln) return;
  if (a->state == RX_S_SENT && (a->exch & RX_X_KEPT)) return rx_reply_resume(a);
  if (a->state != RX_S_SENDING || a->waiting != 1) return;
  // Toward an address not proven a resend that waits for budget goes at once (the probe funds it,
  // rx_amp), one that waits for tokens does not.
  if (rx_amp_applies(a) ? a->amp_starved : a->timer == 0) return;
  a->peer_window = 1;
  a->waiting = 0;
}

// ---------------------------------------------------------------------------------------------
// rx_put_reply

int rx_put_reply(rx_calldesc* cd) {
  if (!zt_owner_ok()) return -1;
  if (cd->sendlen < 0 || cd->sendlen > RX_MAX_MSG) {   // seq would wrap beyond 65536 segments
    zt_seterr(ZT_ET_RX, RXE_BADLEN, "bad length for send", MODULE, 26);
    return -1;
  }
  rx_assoc* a = rx_find_served(cd->peer_addr, cd->peer_port, cd->calln);   // replies go on no other
  if (!a) {
    if (cd->sendlen == 0) return 0;
    zt_seterr(ZT_ET_RX, RXE_BADCALLNO, "no match for call no", MODULE, 39);
    return -1;
  }
  rx_reply_forget(a);   // an earlier reply of the association is over: this call took it over
  a->exch &= std::uint8_t(~RX_X_LOST);
  if (a->exch & RX_X_ORPHAN) {   // its client's process is gone: the new one must not get it
    rx_owed_ack_forget(a);
    rx_recall_ended(a);
    a->exch |= RX_X_LOST;   // and still orphaned: the old process's resends get nothing
    a->timer = 0;
    a->state = RX_S_SENT;
    if (a->queue.head) rx_cleanup_ass(a);
    return 0;
  }
  if (cd->sendlen == 0) {   // the call gets no reply: an ack that waited for one goes now
    if (a->assoc_flags & RX_AF_ACK_OWED) {
      rx_owed_ack_forget(a);
      rx_send_ack(a, RX_T_CALLACK);
    }
    rx_recall_ended(a);
    if (a->queue.head) {
      rx_cleanup_ass(a);
    } else {
      a->timer = 0;
      a->state = RX_S_SENT;
    }
    return 0;
  }
  if (a->assoc_flags & RX_AF_ACK_OWED) {   // the reply's first segment acknowledges the call
    rx_owed_ack_forget(a);
    a->assoc_flags |= RX_AF_ACK_BY_REPLY;
  }
  a->state = RX_S_SENDING;
  a->hdr[RX_H_PTYPE] = RX_T_REPLY;
  zt_put_be32(a->hdr + RX_H_CALLN, a->calln);
  a->seq = 0;
  a->buf = nullptr;   // a server takes no reply data: nothing may be written for this exchange
  a->buf_left = 0;
  a->tmo = rx_msg_tmo(cd->timeout);
  a->last_seq = std::uint32_t((cd->sendlen + RX_SEG_LEN - 1) / RX_SEG_LEN - 1);
  a->waiting = 0;
  a->ask_hi = 0;
  a->hold_said = 0;
  rx_wait_start();

  const auto* msg = static_cast<const std::uint8_t*>(cd->sendbuf);
  rx_send_result r;
  if (hand_over(a, cd)) {
    starting = a;
    r = rx_send_start(a, a->reply_data, cd->sendlen, true);
    starting = nullptr;
    if (r == RX_SL_WAITING) return 0;   // the engine drives the rest
    if (r != RX_SL_SEND_FAILED) rx_reply_forget(a);   // over at once: reported here
  } else {
    r = rx_send_loop(a, msg, cd->sendlen, true);
  }
  switch (r) {
    case RX_SL_DONE:
    case RX_SL_WAITING: break;
    case RX_SL_SEND_FAILED: return -1;
    case RX_SL_TIMEOUT:   // kept in state 1: the client's next call takes it over
      a->waiting = 0;
      a->exch |= RX_X_LOST;
      rx_recall_ended(a);
      rx_reply_expired(a);   // or it ends after the idle age
      zt_seterr(ZT_ET_RX, RXE_XMIT_TIMEOUT, "user defined timeout", MODULE, 132);
      return -1;
    case RX_SL_RELEASED:
      zt_seterr(ZT_ET_RX, RXE_NOASSOC, "", MODULE, 150);
      return -1;
  }
  if (a->state == RX_S_FAILED) {
    const int code = a->errcode;
    end_failed_reply(a, false);
    zt_seterr(ZT_ET_RX, code, "", MODULE, 155);
    return -1;
  }
  return 0;   // acknowledged (2), or the client has begun its next call (3)
}
