// rx_recv: the receive handlers, one per packet type, and the matching of a datagram.
#include <algorithm>
#include <cstring>

#include "rx/rx_engine.h"
#include "rx/rx_key.h"
#include "runtime/zt_internal.h"

// A call of a peer without the mark, refused (RX_AMPLIFY_MARKED): an error packet, so that its
// caller fails at once (RX code 6) instead of resending in vain; one answer per datagram.
static rx_assoc* refused_unmarked(std::uint32_t addr, std::uint16_t port, const rx_hdr& h) {
  ++rx_stats.no_assoc;
  send_err(addr, port, h, RX_T_CALLACK, RX_F_ERROR);
  return nullptr;
}

static bool marked(const rx_hdr& h) { return rx_is_marked(h.spare); }

// The incarnation a marked client carries in segment 0 of its call: the call header's bytes
// 24-27, valid only together with the capability in bytes 22-23, which no earlier build sends,
// and with the header's own shape around them (this system's byte order and float format, a
// length that fits the segment). Data of a raw rx_call that is no call header is therefore not
// read as one; and where it were, a copy repeats those bytes and is taken for the copy it is,
// while only a restart that repeats them byte for byte would be taken for a copy.
static bool incarnation_of(const rx_hdr& h, std::int32_t d, std::uint32_t* inc) {
  if (!marked(h) || d < ZT_CALLHDR_LEN) return false;
  const std::uint8_t* p = rx_pkt_data(rx_glob.recv_packet);
  if (p[22] != RX_INC_CAPABILITY[0] || p[23] != RX_INC_CAPABILITY[1] || p[0] != 2 || p[1] != 1)
    return false;
  const std::uint32_t len = zt_get_le32(p + 4);
  if ((h.pflags & RX_F_LAST) ? len != std::uint32_t(d) : len <= std::uint32_t(d)) return false;
  *inc = zt_get_be32(p + 24);
  return *inc != 0;
}

// What the incarnation of a marked call's segment 0 tells against the calls the endpoint made
// before: none is known (the number rule decides), the same process, the process before (gone:
// its call has run or never will, whatever its number), or a new process, which numbers its calls
// afresh and whose call is its own whatever its number. The endpoint's exchange under way (a, when
// it holds one) knows best, then the record.
enum inc_kind : std::uint8_t { INC_NONE, INC_SAME, INC_OLD, INC_NEW };

static inc_kind incarnation_kind(const rx_assoc* a, const rx_recall_rec* r, const rx_hdr& h,
                                 std::int32_t d) {
  std::uint32_t inc = 0;
  if (!incarnation_of(h, d, &inc)) return INC_NONE;
  const bool current = r && (r->flags & RX_RC_INC) && r->inc == inc;
  if (!current && r && (r->flags & RX_RC_PREV) && r->prev_inc == inc) return INC_OLD;
  if (a && a->calln != 0) {
    const rx_call_id& id = (a->exch & RX_X_TAKEN) ? a->id : a->arriving;
    if ((a->exch & RX_X_ORPHAN) && (id.flags & RX_ID_INC) && id.inc == inc) return INC_OLD;
    if (id.flags & RX_ID_INC) return id.inc == inc ? INC_SAME : INC_NEW;
  }
  if (!r || !(r->flags & RX_RC_INC)) return INC_NONE;
  return current ? INC_SAME : INC_NEW;
}

// The association for a datagram that matched none: a new server association for segment 0 of a
// call, else null after counting it (and answering reply data with an error packet). `keyed`: the
// datagram came through a keyed association.
static rx_assoc* on_unmatched(const rx_hdr& h, std::int32_t d, std::uint32_t addr,
                              std::uint16_t port, bool keyed) {
  if (h.ptype == RX_T_CALL && h.seq == 0 && h.calln != 0) {   // calls are numbered from 1
    if (rx_amp_refuses(h)) return refused_unmarked(addr, port, h);
    const rx_recall_rec* r = rx_recall_find(addr, port, keyed ? rx_key_tag(nullptr) : 0);
    const inc_kind k = incarnation_kind(nullptr, r, h, d);
    if (k == INC_OLD) {   // the process before's: it is gone, and the call has run or never will
      ++rx_stats.no_assoc;
      ++rx_stats.drop_calln;
      return nullptr;
    }
    if (h.calln != 1 && k != INC_NEW && r && !(r->calln < h.calln)) {
      ++rx_use.late_answered;   // a resend of a call that has run: never again
      ++rx_stats.no_assoc;
      send_err(addr, port, h, RX_T_CALLACK, RX_F_ERROR);
      return nullptr;
    }
    rx_assoc* a = rx_alloc_assoc();
    if (!a) return nullptr;   // dropped, record set
    a->kind = RX_SERVER;
    a->calln = 0;
    a->peer_addr = addr;
    a->peer_port = port;
    a->local_window = std::uint32_t(rx_glob.local_window);
    rx_key_new_assoc(a);   // through the keyed association the segment came by, if any
    return a;
  }
  if (h.ptype == RX_T_REPLY && !(h.pflags & RX_F_ERROR)) {
    if (rx_carried_reply(h, addr, port)) return nullptr;   // held, had whole: the next call ends it
    rx_late_reply(addr, port, h.calln);   // of a call given up: counted
    send_err(addr, port, h, RX_T_REPLY, RX_F_ERROR);
  }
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
  if (!rx_key_admits(a, h)) return;
  ++rx_stats.recv_reply;
  if (a->state == RX_S_SENDING) rx_fail(a, RXE_NOASSOC);
  else ++rx_stats.drop_type;
}

// --- type 1, call data (server associations) ---

// Call number 1 restarts a client that began again, unless this is its first call once more (a
// retransmission whose ack was lost: see start_of_call_one).
static bool newer_call(const rx_assoc* a, std::uint32_t calln) {
  return a->calln < calln || (calln == 1 && a->calln != 1);
}

// What a resend of a call's segment 0 repeats: whether it is one-way, whether it is the call's
// only segment (and then whether it asks to be kept), its length and its data. The ack request is
// left out, as senders add it to what they send again. It tells a call 1 not yet run from the
// call 1 of a client that began again meanwhile.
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

// The flags of a call's last segment that belong to its content: one-way, kept.
static std::uint8_t content_flags(std::uint8_t pflags) {
  return pflags & (RX_F_NOREPLY | RX_F_KEEP);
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

// A resend of a call that has run, which the association does not hold (or no longer holds as
// its exchange): an error packet, so that its caller fails at once instead of waiting in vain;
// never a new run. An association made for this segment alone goes again.
static void answer_late(rx_assoc* a, const rx_hdr& h) {
  ++rx_use.late_answered;
  send_err(a->peer_addr, a->peer_port, h, RX_T_CALLACK, RX_F_ERROR);
  if (a->calln == 0) rx_cleanup_ass(a);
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

static void note_dup(rx_assoc* a, std::uint16_t seq);   // segments kept beyond a gap, below

static void duplicate_call(rx_assoc* a, const rx_hdr& h) {
  if (a->exch & RX_X_ORPHAN) {   // its client's process is gone: an ack would reach the new one
    ++rx_stats.drop_calln;
    return;
  }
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
    case RX_S_SENT:   // over: the caller asks again (the ack or the reply was lost)
      if (!(h.pflags & RX_F_ACKREQ)) return drop_calln(a, a->calln);
      ++rx_stats.retrans_received;
      if (a->exch & RX_X_KEPT) return rx_reply_resume(a);   // the reply goes again
      if (a->exch & RX_X_LOST) return answer_late(a, h);    // it is gone: the caller fails
      a->seq = a->call_last;   // the ack names the call's segment, not the reply's
      rx_send_ack(a, RX_T_CALLACK);
      return;
    case RX_S_IDLE:
    case RX_S_FAILED:
      return drop_calln(a, a->calln);
  }
}

// A call 1 received whole that was to be told from the call 1 the endpoint had run: the same
// content is a copy, answered as that call's resend would be (its kept reply, its ack, or an
// error packet where its reply is gone) and never run; other content is a restart.
static void copy_proven(rx_assoc* a, const rx_hdr& h) {
  ++rx_use.copies;
  const bool ack_owed = a->assoc_flags & RX_AF_ACK_OWED;   // else the last segment had its ack
  rx_owed_ack_forget(a);
  rx_release_queue(a);
  const std::uint32_t was = a->test_calln;   // the exchange it replaced goes on as it was
  a->exch = a->test_exch;
  if ((a->exch & RX_X_KEPT) && !a->reply_data)   // the kept reply was shed meanwhile: it is gone
    a->exch = std::uint8_t((a->exch & ~RX_X_KEPT) | RX_X_LOST);
  a->assoc_flags = a->test_flags;
  a->state = RX_S_SENT;
  a->timer = 0;
  a->waiting = 0;
  if (was == 0) {   // nothing held: the association goes
    a->calln = 0;
    return answer_late(a, h);
  }
  a->calln = was;
  zt_put_be32(a->hdr + RX_H_CALLN, was);
  if (was != 1) return answer_late(a, h);
  if (a->exch & RX_X_KEPT) return rx_reply_resume(a);
  if (a->exch & RX_X_LOST) return answer_late(a, h);
  if (ack_owed) rx_send_ack(a, RX_T_CALLACK);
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
  rx_linger_more(a);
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
    rx_linger_more(a);
    return;
  }
  rx_linger_end();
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
  if (a->calln != 1) return;
  // A call 1 is hashed whole: its segments are the last seq + 1 of the queue (an untaken one-way
  // message may come before them).
  std::uint32_t n = 0;
  for (const rx_packet* q = a->queue.head; q; q = q->next) ++n;
  const rx_packet* first = a->queue.head;
  for (std::uint32_t skip = n - std::min(n, a->seq + 1); skip > 0; --skip) first = first->next;
  rx_call_hash(first, a->seq + 1, -1, content_flags(h.pflags), a->arriving.hash);
  a->arriving.flags |= RX_ID_HASH;
  if (!(a->exch & RX_X_TEST)) return;
  if (std::memcmp(a->arriving.hash, a->id.hash, sizeof a->id.hash) == 0) return copy_proven(a, h);
  a->exch &= std::uint8_t(~RX_X_TEST);   // a restart: it runs; the reply kept for the copy goes
  if (a->exch & RX_X_KEPT) rx_reply_forget(a);
}

// A new call refused at the bounds on what is held. A marked caller is told busy and tries again
// later; any other is not (a caller of the classic rules answered busy retries every 2 s without
// looking at its time-out, for as long as the load lasts): its segment is dropped, and it resends
// it and ends by its own schedule. An association made for this segment alone goes again.
static void refuse(rx_assoc* a, const rx_hdr& h) {
  if (marked(h)) rx_send_ctl(a, h.calln, RX_T_CALLACK, RX_F_BUSY);
  if (a->calln == 0) rx_cleanup_ass(a);
}

// --- what segment 0 of a call starts ---

enum start_kind : std::uint8_t {
  START_NEW,    // a call to run
  START_TEST,   // a call 1 to run unless it proves a copy once whole
  START_COPY,   // a copy of a call run: answered, never run
  START_LATE,   // a resend of a call run that the association does not hold
  START_DROP,   // dropped: its sender sends it again
  START_NONE,   // no start: a segment of the exchange held (or a stray)
};

// A new process calls from the port of the one whose call is being served: that call's reply and
// acks would reach the new process as those of its own call of the same number, so nothing more
// of the exchange is sent (rx_put_reply ends it unsent), and the new call, dropped meanwhile, is
// begun when its client sends it again after the exchange has ended.
static start_kind orphan(rx_assoc* a) {
  a->exch |= RX_X_ORPHAN;
  rx_owed_ack_forget(a);
  return START_DROP;
}

// The endpoint's call 1 that has run: the association's own, or the record's.
struct call_one {
  bool known;
  bool under_way;        // its exchange is not over
  std::int64_t end_ms;   // when it was
  rx_call_id id;
};

static call_one call_one_of(const rx_assoc* a, const rx_recall_rec* r) {
  if (a->calln == 1 && (a->exch & RX_X_TAKEN))
    return {true, !(a->exch & RX_X_ENDED), a->ended_ms, a->id};
  if (!r || !(r->flags & RX_RC_ONE)) return {};
  call_one c{true, false, rx_recall_ms(r->one_end), {}};
  c.id.flags = r->one_flags;
  c.id.inc = r->one_inc;
  std::memcpy(c.id.hash, r->one_hash, sizeof c.id.hash);
  return c;
}

// States in which a server association may begin the next call.
static bool may_begin(const rx_assoc* a) {
  return a->calln == 0 || a->state == RX_S_SENDING || a->state == RX_S_SENT ||
         a->state == RX_S_RECEIVED;
}

static std::int64_t pass_ms() { return std::int64_t(rx_pass_time.sec) * 1000 + rx_pass_time.usec / 1000; }

// Segment 0 of call 1. A client that begins again on the same port starts again from call 1; a
// copy of the call 1 it made before (resent, doubled or late on the way) must not run again.
// From a marked client with its incarnation, a new incarnation is a restart and the same one a
// copy. From any other, the call is a copy when its whole content hashes as that of the call 1
// run before and it comes within the classic retransmission span of that call's end; otherwise it
// is a restart. A call of one segment is told at once; a longer one is received first, the
// record of the call before untouched.
static start_kind start_of_call_one(rx_assoc* a, const rx_hdr& h, std::int32_t d,
                                    std::uint32_t print, const rx_recall_rec* r, call_one* old,
                                    rx_call_id* incoming) {
  const bool has_inc = incoming->flags & RX_ID_INC;
  const std::uint32_t inc = incoming->inc;
  if (incarnation_kind(a, r, h, d) == INC_OLD) return START_DROP;   // of a process gone
  if (a->calln == 1 && !(a->exch & RX_X_TAKEN)) {
    // Its call 1 not yet run (incomplete, or whole and not yet taken): the same segment 0 is a
    // resend; a different one a client that began again, whose call replaces the old one.
    const bool differs = (a->assoc_flags & RX_AF_ONEWAY) || print != a->call_first;
    if (!differs || !(may_begin(a) || a->state == RX_S_RECEIVING)) return START_NONE;
    return (a->exch & RX_X_TEST) ? START_TEST : START_NEW;
  }
  *old = call_one_of(a, r);
  const bool served = a->calln == 1 && (a->exch & RX_X_TAKEN) && a->state == RX_S_RECEIVED;
  if (!old->known) return may_begin(a) ? START_NEW : START_NONE;   // the classic rule
  const std::int64_t since_end = old->under_way ? 0 : pass_ms() - old->end_ms;
  if (has_inc) {
    if ((old->id.flags & RX_ID_INC) && old->id.inc == inc && since_end <= rx_recall_keep_ms)
      return START_COPY;
    if (served) return orphan(a);   // the restart is sent again once the call before is over
    return may_begin(a) ? START_NEW : START_NONE;
  }
  if (served) return START_NONE;   // a resend while its procedure runs: the ack again
  if ((old->id.flags & RX_ID_ONEWAY) || since_end > rx_classic_span_ms())
    return may_begin(a) ? START_NEW : START_NONE;   // a one-way message is never sent again
  if (h.pflags & RX_F_LAST) {
    std::uint8_t hash[16];
    rx_call_hash(rx_glob.recv_packet, 1, d, content_flags(h.pflags), hash);
    if (std::memcmp(hash, old->id.hash, sizeof hash) == 0) return START_COPY;
    return may_begin(a) ? START_NEW : START_NONE;
  }
  // While a reply to the call 1 held is under way and its client has acknowledged a part of it,
  // that client no longer sends its call: a stale segment.
  if (a->calln == 1 && a->state == RX_S_SENDING && a->seq > 0) return START_DROP;
  return may_begin(a) ? START_TEST : START_NONE;
}

static start_kind start_of(rx_assoc* a, const rx_hdr& h, std::int32_t d, std::uint32_t print,
                           const rx_recall_rec* r, call_one* old, rx_call_id* incoming) {
  const std::uint32_t c = h.calln;
  if (h.pflags & RX_F_NOREPLY) incoming->flags |= RX_ID_ONEWAY;
  if (incarnation_of(h, d, &incoming->inc)) incoming->flags |= RX_ID_INC;
  if (c == 1) return start_of_call_one(a, h, d, print, r, old, incoming);
  switch (incarnation_kind(a, r, h, d)) {
    case INC_OLD: return START_DROP;   // of a process gone: it has run, or never will
    case INC_NEW: {   // a process that began again on the port: its own call, whatever its number
      if ((a->exch & RX_X_TAKEN) && a->state == RX_S_RECEIVED) return orphan(a);
      return may_begin(a) || a->state == RX_S_RECEIVING ? START_NEW : START_NONE;
    }
    case INC_SAME:
    case INC_NONE: break;
  }
  if (r && !(r->calln < c)) {   // not newer than the last call run from there
    // The exchange held (a duplicate), or an older one while the association holds a newer call
    // (its client has moved on: a stale segment, dropped); else its caller may still wait.
    if (a->calln != 0 && !(a->calln < c)) return START_NONE;
    return START_LATE;
  }
  if (!newer_call(a, c)) return START_NONE;
  return may_begin(a) ? START_NEW : START_NONE;
}

// Begins the call of segment 0 in h. A test call 1 keeps what it replaces (the exchange before,
// and that exchange's reply if it answered call 1), to go back to it if the call proves a copy.
static void begin_call(rx_assoc* a, const rx_hdr& h, std::int32_t d, std::uint32_t print,
                       bool test, const call_one& old, const rx_call_id& incoming) {
  // A call or one-way message kept until taken refuses this one: queued behind it, the new
  // call would be handed out as the rest of the old message.
  if (holds_kept_call(a)) {
    rx_send_ctl(a, h.calln, RX_T_CALLACK, RX_F_BUSY);
    return;
  }
  if (!rx_recall_room(a->peer_addr, a->peer_port, rx_key_tag(a))) {   // none once it ran
    ++rx_use.record_drops;
    if (a->calln == 0) rx_cleanup_ass(a);
    return;
  }
  const bool given_up =   // by its client
      a->queue.head && (a->state == RX_S_RECEIVED || a->state == RX_S_RECEIVING);
  if (!rx_admit(a, true, given_up ? a->held : 0)) return refuse(a, h);
  rx_owed_ack_forget(a);   // the ack of the call before is no longer of use
  if (given_up) rx_release_queue(a);
  drop_held(a);
  rx_recall_ended(a);   // the exchange before is over
  if (test && !(a->exch & RX_X_TEST)) {
    a->test_calln = (a->exch & RX_X_TAKEN) ? a->calln : 0;
    a->test_exch = a->exch;
    a->test_flags = a->assoc_flags;
    a->id = old.id;   // what the call is told against
    if (a->test_calln == 1 && a->reply_data) {
      rx_reply_keep(a);   // the reply of that call 1 waits, for a copy
      a->test_exch = std::uint8_t((a->test_exch & ~RX_X_LOST) | RX_X_KEPT);
    } else {
      rx_reply_forget(a);
      if (a->test_exch & RX_X_KEPT)
        a->test_exch = std::uint8_t((a->test_exch & ~RX_X_KEPT) | RX_X_LOST);
    }
    a->exch = std::uint8_t(RX_X_TEST | (a->reply_data ? RX_X_KEPT : 0));
  } else if (!test) {
    rx_reply_forget(a);   // an earlier reply of the association is over
    a->exch = 0;
  }
  // The flags belong to the call held.
  a->assoc_flags &=
      std::uint16_t(~(RX_AF_KEEP | RX_AF_REPLIED | RX_AF_ONEWAY | RX_AF_ACK_BY_REPLY));
  if (h.pflags & RX_F_NOREPLY) a->assoc_flags |= RX_AF_ONEWAY;
  a->arriving = incoming;
  a->arrived_ms = pass_ms();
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
  rx_amp_exchange_begins(a);
  rx_learn_mark(a, h.spare);   // what this exchange's own first segment shows
  if (h.pflags & (RX_F_ACKREQ | RX_F_LAST)) rx_asked_by(a, h.seq);
  append(a, h, d);
}

static void on_call(rx_assoc* a, const rx_hdr& h, std::int32_t d) {
  ++rx_stats.recv_call;
  const std::uint32_t s = h.seq;
  if (s == 0 && a->calln != h.calln && rx_amp_refuses(h)) {   // the policy changed meanwhile
    send_err(a->peer_addr, a->peer_port, h, RX_T_CALLACK, RX_F_ERROR);
    if (a->calln == 0) rx_cleanup_ass(a);
    return;
  }
  if ((a->exch & RX_X_ORPHAN) && s != 0) {   // of the new process's call: never acknowledged here
    ++rx_stats.drop_calln;
    return;
  }
  if (s == 0) {
    const std::uint32_t print = first_print(h, d);
    const rx_recall_rec* r = rx_recall_find(a->peer_addr, a->peer_port, rx_key_tag(a));
    call_one old{};
    rx_call_id incoming{};
    switch (start_of(a, h, d, print, r, &old, &incoming)) {
      case START_NEW: return begin_call(a, h, d, print, false, old, incoming);
      case START_TEST: return begin_call(a, h, d, print, true, old, incoming);
      case START_COPY:
        ++rx_use.copies;
        if (a->calln == h.calln && (a->exch & RX_X_TAKEN)) return duplicate_call(a, h);
        return answer_late(a, h);
      case START_LATE: return answer_late(a, h);
      case START_DROP:
        ++rx_stats.drop_calln;
        if (a->calln == 0) rx_cleanup_ass(a);
        return;
      case START_NONE: break;
    }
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
  // The ack of a whole reply that its fast server keeps until our next call waits for that call;
  // one that filled a gap goes at once (the server is resending).
  const bool held = (h.pflags & (RX_F_LAST | RX_F_HELD)) == (RX_F_LAST | RX_F_HELD) &&
                    rx_prof.carried_acks && marked(h) && h.seq == h0.seq;
  if (ask && !held) {
    rx_send_ack(a, RX_T_REPLYACK);
    a->waiting = 0;
  }
  if (!(h.pflags & RX_F_LAST)) return rx_linger_more(a);
  rx_linger_end();
  drop_held(a);
  a->state = RX_S_RECEIVED;
  if (a->queue.head) rx_watch_ready(a);   // a reply rx_wait can report
  a->timer = 0;
  a->waiting = 0;
  if (held) return rx_ack_hold(a);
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
    // One that waited for the next call goes now.
    if (a->ack_held) rx_ack_send_held(a);
    else rx_send_ack(a, RX_T_REPLYACK);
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
    if (a->kind == RX_SERVER) {
      a->assoc_flags |= RX_AF_REPLIED;
      rx_recall_ended(a);
    }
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
      if (a->waiting != 1) rx_amp_released(a, false);   // the resend it wakes is a round it released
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
  a->hold = RX_HOLD_NONE;   // the client is there: a reply held starts its hold anew
  rx_amp_released(a, true);   // toward an unproven peer: the next window, from the buckets
  if (a->kind == RX_SERVER) a->assoc_flags |= RX_AF_ANSWERED;   // kept for the calls after
  a->seq = s + 1;
  a->peer_window = h.window;
  if (s == a->last_seq) {
    a->state = RX_S_SENT;
    if (a->kind == RX_SERVER) {
      a->assoc_flags |= RX_AF_REPLIED;
      rx_recall_ended(a);
    }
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
    // A fast client's probe (answered as such) may ask for a reply held or kept for it.
    if (rx_answer_probe(a, h, data, d)) return rx_reply_hold_probed(a, h);
    send_cntrl(a, RX_T_CNTRL, RX_F_ANSWER);
    return;
  }
  if (h.pflags & RX_F_ANSWER) {
    rx_amp_answered(a, h);   // toward an unproven peer: one resend round
    return rx_ping_answered(a, h, data, d);
  }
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

// Matches the datagram in the receive record and hands it to its type's handler. The types from
// 6 on go to the keyed layer first: a keyed datagram that authenticates is handled as the RX
// datagram inside it, through its keyed association.
static void handle_datagram() {
  rx_hdr h = rx_parse_hdr(rx_glob.recv_packet->raw);
  bool keyed = false;
  if (h.ptype >= RX_T_CHALLENGE) {
    const rx_key_outcome o = rx_key_receive(h);
    if (o == RX_KR_DONE) return;
    if (o == RX_KR_INNER) {
      h = rx_parse_hdr(rx_glob.recv_packet->raw);
      keyed = true;
    }
  }
  const std::int32_t d = rx_glob.recv_result - RX_HDR_LEN;
  const std::uint32_t addr = rx_glob.from.sin_addr.s_addr;
  const std::uint16_t port = rx_glob.from.sin_port;
  if (h.ptype == RX_T_REPLY && (h.pflags & RX_F_ERROR)) return on_reply_error(h, addr, port);
  if ((h.ptype == RX_T_CALL || h.ptype == RX_T_REPLY) && d == 0) {   // data segments carry 1-512
    ++rx_use.empty;
    return;
  }
  // A marked caller from an address not proven yet is sent the challenge (nothing is kept).
  const bool challenged = h.ptype == RX_T_CALL && h.seq == 0 && !keyed && rx_prove_on_call &&
                         rx_prof.mark && rx_is_marked(h.spare) && !rx_addr_proven(addr) &&
                         rx_prove_peer(addr, port, h.calln) == 0;
  rx_assoc* a = rx_find_match(h.ptype, h.calln, addr, port);
  if (a && rx_key_begins_apart(a, h)) {
    // A keyed call of an endpoint whose association holds an exchange in the clear (which anyone
    // may have sent from that address and port) or of another key (an on-path holder of a key of
    // its own can make a keyed association from there): the call begins apart from it, never
    // judged by its call number or state, and that exchange goes, never to answer through the
    // new association. A newer call says that the exchange held is over, as a new call of its
    // own would (an endpoint of two keys calls with one, then the other).
    if (newer_call(a, h.calln)) rx_reply_forget(a);
    rx_cleanup_ass(a);
    a = nullptr;
  }
  if (a) {
    if (!rx_key_admits(a, h)) return;   // a keyed exchange takes nothing else
    on_error_flag(a, h);
  } else if (!(a = on_unmatched(h, d, addr, port, keyed))) {
    return;
  }
  a->peer_window = h.window;
  a->heard_us = std::int64_t(rx_pass_time.sec) * 1000000 + rx_pass_time.usec;
  rx_learn_mark(a, h.spare);
  if (marked(h)) a->shown_mark = 1;   // the peer speaks fast in this exchange
  if ((h.ptype == RX_T_CALL || h.ptype == RX_T_REPLY) && (h.pflags & (RX_F_ACKREQ | RX_F_LAST)))
    rx_asked_by(a, h.seq);
  rx_amp_heard(a, h, d);
  if (challenged) rx_amp_sent(a, rx_amp_ip(RX_TOKEN_LEN));   // it answered the call as well
  rx_dispatch(a, h, d);
}

void rx_handle_datagram() {
  rx_key_datagram_done();
  handle_datagram();
  rx_key_datagram_done();   // nothing sent later answers it
}
