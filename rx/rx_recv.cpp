// rx_recv: the receive handlers, one per packet type, and the matching of a datagram.
#include <cstring>

#include "rx/rx_engine.h"
#include "runtime/zt_internal.h"

// The association for a datagram that matched none: a new server association for segment 0 of a
// call, else null after counting it (and answering reply data with an error packet).
static rx_assoc* on_unmatched(const rx_hdr& h, std::uint32_t addr, std::uint16_t port) {
  if (h.ptype == RX_T_CALL && h.seq == 0 && h.calln != 0) {   // calls are numbered from 1
    rx_assoc* a = rx_alloc_assoc();
    if (!a) return nullptr;   // dropped, record set
    a->kind = RX_SERVER;
    a->calln = 0;
    a->peer_addr = addr;
    a->peer_port = port;
    a->local_window = std::uint32_t(rx_glob.local_window);
    return a;
  }
  if (h.ptype == RX_T_REPLY && !(h.pflags & RX_F_ERROR))
    send_err(addr, port, h, RX_T_REPLY, RX_F_ERROR);
  ++rx_stats.no_assoc;
  return nullptr;
}

// The peer has no association for this exchange: fail ours (code 7 from a control packet). An
// error packet ends only the exchange it names: a server association matches by peer alone, and
// may hold another call than the one the packet is about.
static void on_error_flag(rx_assoc* a, const rx_hdr& h) {
  if (h.ptype < RX_T_REPLY || h.ptype > RX_T_CNTRL || !(h.pflags & RX_F_ERROR)) return;
  if (h.calln != a->calln) return;
  rx_fail(a, h.ptype == RX_T_CNTRL ? RXE_NOPORT : RXE_NOASSOC);
}

// An error packet of the reply type answers reply data that we sent as a server, which the peer
// could not place: it ends our reply of that call to that peer, if it is still being sent. Our own
// calls to the peer are other exchanges, even where the peer's numbers meet ours.
static void on_reply_error(const rx_hdr& h, std::uint32_t addr, std::uint16_t port) {
  rx_assoc* a = rx_find_served(addr, port, h.calln);
  if (!a) {
    ++rx_stats.no_assoc;
    return;
  }
  ++rx_stats.recv_reply;
  if (a->state == RX_S_SENDING) rx_fail(a, RXE_NOASSOC);
  else ++rx_stats.drop_type;
}

// --- type 1, call data (server associations) ---

// Call number 1 restarts a client that began again, unless this is its first call once more (a
// retransmission whose ack was lost: see restarted).
static bool newer_call(const rx_assoc* a, std::uint32_t calln) {
  return a->calln < calln || (calln == 1 && a->calln != 1);
}

// What a resend of a call's segment 0 repeats: whether it is one-way, whether it is the call's
// only segment (and then whether it asks to be kept), its length and its data. The ack request is
// left out, as senders add it to what they send again.
static std::uint32_t first_print(const rx_hdr& h, std::int32_t d) {
  std::uint32_t f = 2166136261u;   // FNV-1a
  const auto mix = [&f](std::uint32_t b) { f = (f ^ (b & 0xFF)) * 16777619u; };
  const bool last = h.pflags & RX_F_LAST;
  mix(h.pflags & (RX_F_NOREPLY | RX_F_LAST | (last ? RX_F_KEEP : 0)));
  mix(std::uint32_t(d) >> 8);
  mix(std::uint32_t(d));
  const std::uint8_t* p = rx_pkt_data(rx_glob.recv_packet);
  for (std::int32_t i = 0; i < d; ++i) mix(p[i]);
  return f;
}

// Segment 0 of call 1 while the association holds call 1: a client that began again on the same
// port, unless it is that call's segment 0 once more (its ack was lost). It cannot be once the
// client acknowledged the call's reply (it is no longer sending the call), after a one-way message
// (never sent again) or when it differs from the call's segment 0. Not while a call taken is
// being served: its reply would go to the new call.
static bool restarted(const rx_assoc* a, const rx_hdr& h, std::uint32_t print) {
  if (h.seq != 0 || h.calln != 1 || a->calln != 1) return false;
  if (a->state == RX_S_RECEIVED && !a->queue.head) return false;
  if (a->state == RX_S_SENT && (a->assoc_flags & RX_AF_REPLIED)) return true;
  return (a->assoc_flags & RX_AF_ONEWAY) || print != a->call_first;
}

// A call held for its client (RX_F_KEEP) and not yet taken whole.
static bool holds_kept_call(const rx_assoc* a) {
  return a->queue.head && (a->state == RX_S_RECEIVED || a->state == RX_S_SENT) &&
         (a->assoc_flags & RX_AF_KEEP);
}

// Drops a call segment with an unexpected call number; the association is released unless its
// exchange is over (the client will retransmit and start afresh). A late segment of an earlier
// call (delayed or doubled on the way) leaves the current exchange alone, and so does a later
// segment of the next call while a kept call waits to be taken: that call's segment 0 will be
// answered busy.
static void drop_calln(rx_assoc* a, std::uint32_t calln) {
  ++rx_stats.drop_calln;
  if (a->state == RX_S_SENT || holds_kept_call(a)) return;
  if (calln == a->calln || newer_call(a, calln)) rx_cleanup_ass(a);
}

// --- acks a reply stands for ---
//
// A client takes the first segment of its reply as the ack of its whole call. When a fast client
// says that it waits for the reply (RX_MARK_WAITS), the server therefore lets the ack of the
// call's last segment wait: if the call is taken and answered at once, the reply goes instead and
// the server sends one datagram per call instead of two. Anything else sends the ack: the next
// engine pass (the server waits for something else), the runtime before a procedure that is not
// known to answer at once, a fork, the endpoint closing. The list is short (a call waits on it
// only between the pass that read it and its reply); beyond it an ack goes out at once.

static constexpr int MAX_OWED = 4;
static rx_assoc* owed[MAX_OWED];
static int n_owed;

static bool owe_ack(rx_assoc* a) {
  if (n_owed == MAX_OWED) return false;
  owed[n_owed++] = a;
  a->assoc_flags |= RX_AF_ACK_OWED;
  return true;
}

void rx_owed_ack_forget(rx_assoc* a) {
  if (!(a->assoc_flags & RX_AF_ACK_OWED)) return;
  a->assoc_flags &= std::uint16_t(~RX_AF_ACK_OWED);
  for (int i = 0; i < n_owed; ++i)
    if (owed[i] == a) {
      owed[i] = owed[--n_owed];
      break;
    }
}

bool rx_acks_owed() { return n_owed > 0; }

void rx_send_other_owed_acks(std::uint32_t addr, std::uint16_t port) {
  for (int i = 0; i < n_owed;) {
    rx_assoc* a = owed[i];
    if (a->peer_addr == addr && a->peer_port == port) {
      ++i;
      continue;
    }
    rx_owed_ack_forget(a);   // moves the last entry here
    rx_send_ack(a, RX_T_CALLACK);
  }
}

// No peer sends from port 0, so none is kept.
void rx_send_owed_acks() { rx_send_other_owed_acks(0, 0); }

// The ack of a call's last segment may wait for the reply when the caller said it waits for the
// reply in the same operation (its data carry RX_MARK_WAITS), unless it is one-way or kept.
static bool may_wait_for_reply(const rx_hdr& h) {
  return rx_prof.reply_acks && rx_marks_waits(h.spare) && (h.pflags & RX_F_LAST) &&
         !(h.pflags & (RX_F_NOREPLY | RX_F_KEEP));
}

// --- segments kept beyond a gap (toward a marked sender, fast) ---
//
// A segment that arrives beyond the next one in order, within the window advertised to its
// sender, is kept (on a server charged to the bounds like any call segment) on a list in order of
// numbers; once the gap before it is filled it follows in order. Every ack toward the sender says
// which are held (rx_send_ack). A one-way message is never kept out of order (nothing is resent).

static bool keeps_beyond(const rx_assoc* a, const rx_hdr& h) {
  return rx_prof.sack && a->peer_marked && a->peer_holds && a->state == RX_S_RECEIVING &&
         !(h.pflags & RX_F_NOREPLY) && h.seq > a->seq + 1 && h.seq <= a->seq + a->local_window;
}

static rx_packet* held_at(const rx_assoc* a, std::uint32_t seq) {
  for (rx_packet* p = a->held_q.head; p; p = p->next) {
    const std::uint32_t k = zt_get_be16(p->raw + RX_H_SEQ);
    if (k == seq) return p;
    if (k > seq) break;
  }
  return nullptr;
}

static void note_dup(rx_assoc* a, std::uint16_t seq) {
  a->dup_seq = seq;
  a->dup_pending = 1;
}

// The segment in the receive record, beyond a gap: kept in order, unless it is held already (a
// duplicate) or the bounds refuse it (its sender sends it again).
static void hold(rx_assoc* a, const rx_hdr& h, std::int32_t d, std::uint8_t ack_type) {
  if (held_at(a, h.seq)) {
    note_dup(a, h.seq);
    ++rx_stats.retrans_received;
    if (h.pflags & RX_F_ACKREQ) rx_send_ack(a, ack_type);
    return;
  }
  if (a->kind == RX_SERVER && !rx_admit(a, false, 0)) return;
  rx_packet* p = rx_glob.recv_packet;
  rx_glob.recv_packet = nullptr;
  p->data_len = d;
  rx_packet* before = nullptr;   // the last one held with a lower number (most arrive last)
  if (a->held_q.tail && zt_get_be16(a->held_q.tail->raw + RX_H_SEQ) < h.seq) {
    before = a->held_q.tail;
  } else {
    for (rx_packet* q = a->held_q.head; q && zt_get_be16(q->raw + RX_H_SEQ) < h.seq; q = q->next)
      before = q;
  }
  if (!before) {
    q_ahead(&a->held_q, p);
  } else if (before == a->held_q.tail) {
    q_atail(&a->held_q, p);
  } else {
    p->next = before->next;
    before->next = p;
  }
  if (a->kind == RX_SERVER) rx_held_stored(a);
  if (h.pflags & RX_F_ACKREQ) {
    rx_send_ack(a, ack_type);
    a->waiting = 0;
  }
}

// Whatever is still held goes (a message that is whole has nothing beyond its last segment: a
// sender that sent more is not followed, and nothing of one exchange is left for the next).
static void drop_held(rx_assoc* a) {
  std::uint32_t n = 0;
  for (; rx_packet* p = q_rhead(&a->held_q); ++n) rx_free_packet(p);
  if (n > 0 && a->kind == RX_SERVER) rx_held_released(a, n);
}

// The next segment in order, when it is held: off the list (its header in *h).
static rx_packet* next_held(rx_assoc* a, rx_hdr* h) {
  rx_packet* p = a->held_q.head;
  if (!p || zt_get_be16(p->raw + RX_H_SEQ) != a->seq + 1) return nullptr;
  q_rhead(&a->held_q);
  *h = rx_parse_hdr(p->raw);
  ++a->seq;
  return p;
}

// The segment in the receive record is the next in order (a->seq already names it): queued,
// then whatever was held beyond it and now follows in order. The ack goes after them all.
static void append(rx_assoc* a, const rx_hdr& h0, std::int32_t d) {
  rx_packet* p = rx_glob.recv_packet;
  p->data_len = d;
  q_atail(&a->queue, p);
  rx_glob.recv_packet = nullptr;
  rx_hdr h = h0;   // of the last segment taken in order
  bool ask = h.pflags & RX_F_ACKREQ;
  bool charged = false;   // the segment taken last was charged when it was kept
  while (!(h.pflags & RX_F_LAST)) {
    rx_packet* q = next_held(a, &h);
    if (!q) break;
    if (!charged) rx_held_stored(a);   // the one that filled the gap
    q_atail(&a->queue, q);
    charged = true;
    ask = true;   // the sender learns at once that the gap is filled
  }
  if (ask) {
    if (!may_wait_for_reply(h) || !owe_ack(a)) rx_send_ack(a, RX_T_CALLACK);
    a->waiting = 0;
  }
  if (!(h.pflags & RX_F_LAST)) {
    if (!charged) rx_held_stored(a);
    return;
  }
  drop_held(a);
  if (h.pflags & RX_F_KEEP) a->assoc_flags |= RX_AF_KEEP;
  a->call_last = a->seq;
  a->timer = 0;
  a->state = (h.pflags & RX_F_NOREPLY) ? RX_S_SENT : RX_S_RECEIVED;
  rx_watch_ready(a);   // a whole call or message waits to be taken
  a->started = rx_pass_time;
  a->waiting = 0;
  // Charged as it is stored, onto the list of whole calls (a kept one: its charge moves there).
  if (charged) rx_held_released(a, 1);
  rx_held_stored(a);
  if (!ask && !(h.pflags & RX_F_NOREPLY) && (rx.options & RX_OPT_ACKLAST))
    rx_send_ack(a, RX_T_CALLACK);
}

// A new call refused at the bounds on what is held: the caller is told busy and tries again
// later. An association made for this segment alone goes again.
static void refuse(rx_assoc* a, const rx_hdr& h) {
  rx_send_ctl(a, h.calln, RX_T_CALLACK, RX_F_BUSY);
  if (a->calln == 0) rx_cleanup_ass(a);
}

static void duplicate_call(rx_assoc* a, const rx_hdr& h) {
  switch (a->state) {
    case RX_S_RECEIVING:
    case RX_S_RECEIVED:
      ++rx_stats.retrans_received;
      if (rx_prof.sack && a->peer_marked && h.seq <= a->seq) {
        // Toward a marked sender a segment received twice is reported; toward one that works
        // from what we hold, a copy that asks for no ack (one the wire made) draws none while
        // the call is still arriving.
        note_dup(a, h.seq);
        if (a->peer_holds && a->state == RX_S_RECEIVING && !(h.pflags & RX_F_ACKREQ)) return;
      }
      rx_send_ack(a, RX_T_CALLACK);   // the ack was lost: repeat it
      return;
    case RX_S_SENDING:   // the client lost our reply: the sender resends at once, one at a time
      if (a->waiting) {
        a->peer_window = 1;
        a->waiting = 0;
      }
      ++rx_stats.retrans_received;
      return;
    case RX_S_SENT:   // over: the caller asks again, its ack was lost
      if (!(h.pflags & RX_F_ACKREQ)) return drop_calln(a, a->calln);
      a->seq = a->call_last;   // the ack names the call's segment, not the reply's
      rx_send_ack(a, RX_T_CALLACK);
      ++rx_stats.retrans_received;
      return;
    case RX_S_IDLE:
    case RX_S_FAILED:
      return drop_calln(a, a->calln);
  }
}

static void on_call(rx_assoc* a, const rx_hdr& h, std::int32_t d) {
  ++rx_stats.recv_call;
  const std::uint32_t s = h.seq;
  const std::uint32_t print = s == 0 ? first_print(h, d) : 0;
  const bool again = restarted(a, h, print);   // a client that began again on its port
  if (s == 0 && (newer_call(a, h.calln) || again) &&
      (a->state == RX_S_SENDING || a->state == RX_S_SENT || a->state == RX_S_RECEIVED ||
       (again && a->state == RX_S_RECEIVING))) {
    // A call or one-way message kept until taken refuses this one: queued behind it, the new
    // call would be handed out as the rest of the old message.
    if (holds_kept_call(a)) {
      rx_send_ctl(a, h.calln, RX_T_CALLACK, RX_F_BUSY);
      return;
    }
    rx_owed_ack_forget(a);   // the ack of the call before is no longer of use
    const bool given_up =   // by its client
        a->queue.head && (a->state == RX_S_RECEIVED || a->state == RX_S_RECEIVING);
    if (!rx_admit(a, true, given_up ? a->held : 0)) return refuse(a, h);
    if (given_up) rx_release_queue(a);
    drop_held(a);
    // The flags belong to the call held.
    a->assoc_flags &=
        std::uint16_t(~(RX_AF_KEEP | RX_AF_REPLIED | RX_AF_ONEWAY | RX_AF_ACK_BY_REPLY));
    if (h.pflags & RX_F_NOREPLY) a->assoc_flags |= RX_AF_ONEWAY;
    a->call_last = 0;
    a->call_first = print;
    a->calln = h.calln;
    zt_put_be32(a->hdr + RX_H_CALLN, h.calln);
    a->state = RX_S_RECEIVING;
    a->timer = 0;
    a->waiting = 0;   // a reply still being sent ends: its sender must not sleep on
    a->seq = 0;
    a->started = rx_pass_time;
    rx_exchange_begins(a);
    rx_learn_mark(a, h.spare);   // what this exchange's own first segment shows
    if (h.pflags & (RX_F_ACKREQ | RX_F_LAST)) rx_asked_by(a, h.seq);
    return append(a, h, d);
  }
  if (s == a->seq + 1) {
    if (h.calln != a->calln) return drop_calln(a, h.calln);
    if (a->state != RX_S_RECEIVING) return duplicate_call(a, h);
    if (!rx_admit(a, false, 0)) return;   // dropped at the bound: its sender resends it
    a->seq = s;
    return append(a, h, d);
  }
  if (h.calln == a->calln) {
    if (keeps_beyond(a, h)) return hold(a, h, d, RX_T_CALLACK);
    return duplicate_call(a, h);
  }
  drop_calln(a, h.calln);
}

// --- type 2, reply data (client associations) ---

// Reply data belongs at offset s * 512. What fits the caller's buffer is copied there and the
// record reused (the receive record) or released (one that was held); the rest is queued for
// rx_more.
static void place(rx_assoc* a, rx_packet* p, std::uint16_t seq, std::int32_t d) {
  const std::int64_t offset = std::int64_t(seq) * RX_SEG_LEN;
  std::uint8_t* data = rx_pkt_data(p);
  if (offset + d <= a->buf_left) {
    if (d > 0) std::memcpy(a->buf + offset, data, std::size_t(d));
    if (p != rx_glob.recv_packet) rx_free_packet(p);
    return;
  }
  if (p == rx_glob.recv_packet) rx_glob.recv_packet = nullptr;
  q_atail(&a->queue, p);
  const std::int64_t m = a->buf_left - offset;
  if (m > 0) {
    std::memcpy(a->buf + offset, data, std::size_t(m));
    p->data_len = d - std::int32_t(m);
    a->read_pos = data + m;
  } else {
    p->data_len = d;
    if (a->queue.head == p) a->read_pos = data;
  }
}

// The segment in the receive record is the next in order (a->seq names it), then whatever was
// held beyond it; the ack goes after them all.
static void store(rx_assoc* a, const rx_hdr& h0, std::int32_t d) {
  place(a, rx_glob.recv_packet, h0.seq, d);
  rx_hdr h = h0;
  bool ask = h.pflags & RX_F_ACKREQ;
  while (!(h.pflags & RX_F_LAST)) {
    rx_packet* p = next_held(a, &h);
    if (!p) break;
    place(a, p, h.seq, p->data_len);
    ask = true;
  }
  if (ask) {
    rx_send_ack(a, RX_T_REPLYACK);
    a->waiting = 0;
  }
  if (!(h.pflags & RX_F_LAST)) return;
  drop_held(a);
  a->state = RX_S_RECEIVED;
  if (a->queue.head) rx_watch_ready(a);   // a reply rx_wait can report
  a->timer = 0;
  a->waiting = 0;
  if (!ask && (rx.options & RX_OPT_ACKLAST)) rx_send_ack(a, RX_T_REPLYACK);
}

static void on_reply(rx_assoc* a, const rx_hdr& h, std::int32_t d) {
  ++rx_stats.recv_reply;
  a->peer_acked = 1;   // the reply stands for the call's ack
  const std::uint32_t s = h.seq;
  if (s == 0 && (a->state == RX_S_SENDING || a->state == RX_S_SENT)) {
    if (a->state == RX_S_SENDING && rx_prof.reply_acks) {
      // The reply stands for the ack of the whole call: the sender stops and its round trip
      // counts (the server answered at once).
      rx_sender_advanced(a, a->last_seq);
      a->timer = 0;
      a->waiting = 0;
    }
    a->state = RX_S_RECEIVING;
    a->seq = 0;
    return store(a, h, d);
  }
  // Stored only while the reply is incomplete: once it is whole, the caller's buffer may be gone.
  if (s == a->seq + 1 && a->state == RX_S_RECEIVING) {
    a->seq = s;
    return store(a, h, d);
  }
  if (keeps_beyond(a, h)) return hold(a, h, d, RX_T_REPLYACK);
  if (s != a->seq + 1 && (a->state == RX_S_RECEIVING || a->state == RX_S_RECEIVED)) {
    ++rx_stats.retrans_received;   // duplicate or out of order: repeat the ack
    if (rx_prof.sack && a->peer_marked && s <= a->seq) {
      note_dup(a, h.seq);
      if (a->peer_holds && a->state == RX_S_RECEIVING && !(h.pflags & RX_F_ACKREQ)) return;
    }
    rx_send_ack(a, RX_T_REPLYACK);
    return;
  }
  ++rx_stats.drop_type;
}

// --- types 3 and 4, acknowledgements ---

// An ack of a message sent from a scoreboard: what it holds beyond h.seq counts as well; an ack
// that claims segments never sent is refused.
static void on_board_ack(rx_assoc* a, const rx_hdr& h, const rx_sack* sk) {
  const std::uint32_t s = h.seq;
  if (s + 1 < a->seq) {   // stale: overtaken by a later one
    ++rx_stats.drop_type;
    return;
  }
  if (s >= a->sent_hi || (sk && !rx_board_fits(a, s, *sk))) {   // impossible: changes nothing
    ++rx_stats.drop_type;
    ++rx_use.acks_refused;
    return;
  }
  a->peer_window = h.window;
  const std::uint32_t before = a->seq;
  if (!rx_board_ack(a, s, sk)) return;   // nothing new: a copy changes nothing
  a->progress_us = std::int64_t(rx_pass_time.sec) * 1000000 + rx_pass_time.usec;
  a->backoff = 0;
  a->timer = 0;
  a->waiting = 0;
  if (s < before) return;   // what it held beyond the first unacknowledged one
  ++rx_send_count.advances;
  if (a->kind == RX_SERVER) a->assoc_flags |= RX_AF_ANSWERED;   // kept for the calls after
  if (s == a->last_seq) {
    a->state = RX_S_SENT;
    if (a->kind == RX_SERVER) a->assoc_flags |= RX_AF_REPLIED;
    if (a->queue.head) rx_watch_ready(a);   // a server may still hold an untaken message
  }
}

// Covers every segment up to and including h.seq; toward a marked peer (fast) the bytes after the
// header may say which segments beyond it the peer holds.
static void on_ack(rx_assoc* a, const rx_hdr& h, const std::uint8_t* x, std::int32_t d) {
  if (h.calln != a->calln) {
    ++rx_stats.drop_calln;
    return;
  }
  a->peer_acked = 1;
  if (a->state != RX_S_SENDING) return;
  if (rx_prof.sack && a->peer_marked) {
    rx_sack sk;
    bool bad = false;
    const bool says = rx_parse_sack(x, d, &sk, &bad);
    if (bad) {   // bytes after the header that are no extension of ours: refused
      ++rx_stats.drop_type;
      ++rx_use.acks_refused;
      return;
    }
    if (says) a->peer_sacks = 1;
    if (rx_sacking(a)) return on_board_ack(a, h, says ? &sk : nullptr);
  }
  if (a->board && !a->peer_sacks) rx_board_drop(a);   // a peer that says nothing: not needed
  const std::uint32_t s = h.seq;
  if (s < a->seq) {   // stale: only the previous ack may repeat
    if (s + 1 == a->seq) {
      a->peer_window = h.window;
      rx_sender_repeated_ack(a);
    } else {
      ++rx_stats.drop_type;
    }
    return;
  }
  if (s > a->last_seq) {   // beyond the message: nothing to go on from
    ++rx_stats.drop_type;
    return;
  }
  rx_sender_advanced(a, s);
  if (a->kind == RX_SERVER) a->assoc_flags |= RX_AF_ANSWERED;   // kept for the calls after
  a->seq = s + 1;
  a->peer_window = h.window;
  if (s == a->last_seq) {
    a->state = RX_S_SENT;
    if (a->kind == RX_SERVER) a->assoc_flags |= RX_AF_REPLIED;
    if (a->queue.head) rx_watch_ready(a);   // a server may still hold an untaken message
  }
  a->timer = 0;
  a->waiting = 0;
}

static void on_callack(rx_assoc* a, const rx_hdr& h, const std::uint8_t* x, std::int32_t d) {
  ++rx_stats.recv_callack;
  if (!(h.pflags & RX_F_BUSY) || a->state != RX_S_SENDING) return on_ack(a, h, x, d);
  a->peer_acked = 1;   // the server is there, and holds our call before
  // The server still holds our previous call: the sender sleeps on the slow timer, bounded by the
  // call's own time-out.
  if (a->retry_count < RX_BUSY_RETRY) {
    a->retry_count = RX_BUSY_RETRY;
    const std::int32_t r = a->tmo - tm_elapsed_ms(a->started, rx_pass_time);
    rx_arm(a, r < RX_MAX_WAIT ? rx_round_tick(r) : RX_MAX_WAIT);
  }
}

static void on_replyack(rx_assoc* a, const rx_hdr& h, const std::uint8_t* x, std::int32_t d) {
  ++rx_stats.recv_replyack;
  on_ack(a, h, x, d);
}

// --- type 5, control ---

static void on_cntrl(rx_assoc* a, const rx_hdr& h, std::int32_t d) {
  if (h.pflags & RX_F_ABORT) return rx_cleanup_ass(a);
  const std::uint8_t* data = rx_pkt_data(rx_glob.recv_packet);
  if (h.pflags & RX_F_ACKREQ) {
    if (!rx_answer_probe(a, h, data, d)) send_cntrl(a, RX_T_CNTRL, RX_F_ANSWER);
    return;
  }
  if (h.pflags & RX_F_ANSWER) return rx_ping_answered(a, h, data, d);
  ++rx_stats.drop_type;
}

static void rx_dispatch(rx_assoc* a, const rx_hdr& h, std::int32_t d) {
  switch (rx_ptype_t(h.ptype)) {
    case RX_T_CALL: return on_call(a, h, d);
    case RX_T_REPLY: return on_reply(a, h, d);
    case RX_T_CALLACK: return on_callack(a, h, rx_pkt_data(rx_glob.recv_packet), d);
    case RX_T_REPLYACK: return on_replyack(a, h, rx_pkt_data(rx_glob.recv_packet), d);
    case RX_T_CNTRL: return on_cntrl(a, h, d);
  }
  ++rx_stats.drop_type;
}

// Matches the datagram in the receive record and hands it to its type's handler.
void rx_handle_datagram() {
  const rx_hdr h = rx_parse_hdr(rx_glob.recv_packet->raw);
  const std::int32_t d = rx_glob.recv_result - RX_HDR_LEN;
  const std::uint32_t addr = rx_glob.from.sin_addr.s_addr;
  const std::uint16_t port = rx_glob.from.sin_port;
  if (h.ptype == RX_T_REPLY && (h.pflags & RX_F_ERROR)) return on_reply_error(h, addr, port);
  if ((h.ptype == RX_T_CALL || h.ptype == RX_T_REPLY) && d == 0) {   // data segments carry 1-512
    ++rx_use.empty;
    return;
  }
  rx_assoc* a = rx_find_match(h.ptype, h.calln, addr, port);
  if (a) on_error_flag(a, h);
  else if (!(a = on_unmatched(h, addr, port))) return;
  a->peer_window = h.window;
  rx_learn_mark(a, h.spare);
  if ((h.ptype == RX_T_CALL || h.ptype == RX_T_REPLY) && (h.pflags & (RX_F_ACKREQ | RX_F_LAST)))
    rx_asked_by(a, h.seq);
  rx_dispatch(a, h, d);
}
