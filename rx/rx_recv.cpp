// rx_recv: the receive handlers, one per packet type, and the matching of a datagram.
#include <cstring>

#include "rx/rx_engine.h"
#include "rx/rx_key.h"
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
    rx_key_new_assoc(a);   // through the keyed association the segment came by, if any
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
  if (!rx_key_admits(a, h)) return;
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
    send_cntrl(a, RX_T_CALLACK, RX_F_ANSWER);
  }
}

// No peer sends from port 0, so none is kept.
void rx_send_owed_acks() { rx_send_other_owed_acks(0, 0); }

// The ack of a call's last segment may wait for the reply when the caller said it waits for the
// reply in the same operation (its data carry RX_MARK_WAITS), unless it is one-way or kept.
static bool may_wait_for_reply(const rx_hdr& h) {
  return rx_prof.reply_acks && h.spare == RX_MARK_WAITS && (h.pflags & RX_F_LAST) &&
         !(h.pflags & (RX_F_NOREPLY | RX_F_KEEP));
}

static void append(rx_assoc* a, const rx_hdr& h, std::int32_t d) {
  rx_packet* p = rx_glob.recv_packet;
  p->data_len = d;
  q_atail(&a->queue, p);
  rx_glob.recv_packet = nullptr;
  if (h.pflags & RX_F_ACKREQ) {
    if (!may_wait_for_reply(h) || !owe_ack(a)) send_cntrl(a, RX_T_CALLACK, RX_F_ANSWER);
    a->waiting = 0;
  }
  if (!(h.pflags & RX_F_LAST)) return rx_held_stored(a);
  if (h.pflags & RX_F_KEEP) a->assoc_flags |= RX_AF_KEEP;
  a->call_last = a->seq;
  a->timer = 0;
  a->state = (h.pflags & RX_F_NOREPLY) ? RX_S_SENT : RX_S_RECEIVED;
  rx_watch_ready(a);   // a whole call or message waits to be taken
  a->started = rx_pass_time;
  a->waiting = 0;
  rx_held_stored(a);
  if (!(h.pflags & (RX_F_ACKREQ | RX_F_NOREPLY)) && (rx.options & RX_OPT_ACKLAST))
    send_cntrl(a, RX_T_CALLACK, RX_F_ANSWER);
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
      send_cntrl(a, RX_T_CALLACK, RX_F_ANSWER);   // the ack was lost: repeat it
      ++rx_stats.retrans_received;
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
      send_cntrl(a, RX_T_CALLACK, RX_F_ANSWER);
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
    return append(a, h, d);
  }
  if (s == a->seq + 1) {
    if (h.calln != a->calln) return drop_calln(a, h.calln);
    if (a->state != RX_S_RECEIVING) return duplicate_call(a, h);
    if (!rx_admit(a, false, 0)) return;   // dropped at the bound: its sender resends it
    a->seq = s;
    return append(a, h, d);
  }
  if (h.calln == a->calln) return duplicate_call(a, h);
  drop_calln(a, h.calln);
}

// --- type 2, reply data (client associations) ---

// Reply data belongs at offset s * 512. What fits the caller's buffer is copied there and the
// record reused; the rest is queued for rx_more.
static void store(rx_assoc* a, const rx_hdr& h, std::int32_t d) {
  const std::int64_t offset = std::int64_t(h.seq) * RX_SEG_LEN;
  std::uint8_t* data = rx_pkt_data(rx_glob.recv_packet);
  if (offset + d <= a->buf_left) {
    if (d > 0) std::memcpy(a->buf + offset, data, std::size_t(d));
  } else {
    rx_packet* p = rx_glob.recv_packet;
    q_atail(&a->queue, p);
    rx_glob.recv_packet = nullptr;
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
  if (h.pflags & RX_F_ACKREQ) {
    send_cntrl(a, RX_T_REPLYACK, RX_F_ANSWER);
    a->waiting = 0;
  }
  if (!(h.pflags & RX_F_LAST)) return;
  a->state = RX_S_RECEIVED;
  if (a->queue.head) rx_watch_ready(a);   // a reply rx_wait can report
  a->timer = 0;
  a->waiting = 0;
  if (!(h.pflags & RX_F_ACKREQ) && (rx.options & RX_OPT_ACKLAST))
    send_cntrl(a, RX_T_REPLYACK, RX_F_ANSWER);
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
  if (s != a->seq + 1 && (a->state == RX_S_RECEIVING || a->state == RX_S_RECEIVED)) {
    send_cntrl(a, RX_T_REPLYACK, RX_F_ANSWER);   // duplicate or out of order: repeat the ack
    ++rx_stats.retrans_received;
    return;
  }
  ++rx_stats.drop_type;
}

// --- types 3 and 4, acknowledgements ---

// Covers every segment up to and including h.seq.
static void on_ack(rx_assoc* a, const rx_hdr& h) {
  if (h.calln != a->calln) {
    ++rx_stats.drop_calln;
    return;
  }
  a->peer_acked = 1;
  if (a->state != RX_S_SENDING) return;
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

static void on_callack(rx_assoc* a, const rx_hdr& h) {
  ++rx_stats.recv_callack;
  if (!(h.pflags & RX_F_BUSY) || a->state != RX_S_SENDING) return on_ack(a, h);
  a->peer_acked = 1;   // the server is there, and holds our call before
  // The server still holds our previous call: the sender sleeps on the slow timer, bounded by the
  // call's own time-out.
  if (a->retry_count < RX_BUSY_RETRY) {
    a->retry_count = RX_BUSY_RETRY;
    const std::int32_t r = a->tmo - tm_elapsed_ms(a->started, rx_pass_time);
    rx_arm(a, r < RX_MAX_WAIT ? rx_round_tick(r) : RX_MAX_WAIT);
  }
}

static void on_replyack(rx_assoc* a, const rx_hdr& h) {
  ++rx_stats.recv_replyack;
  on_ack(a, h);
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
    case RX_T_CALLACK: return on_callack(a, h);
    case RX_T_REPLYACK: return on_replyack(a, h);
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
  if (h.ptype == RX_T_CALL && h.seq == 0 && !keyed && rx_prove_on_call && rx_prof.mark &&
      (h.spare == RX_MARK || h.spare == RX_MARK_WAITS) && !rx_addr_proven(addr))
    rx_prove_peer(addr, port, h.calln);
  rx_assoc* a = rx_find_match(h.ptype, h.calln, addr, port);
  if (a) {
    if (!rx_key_admits(a, h)) return;   // a keyed exchange takes nothing else
    on_error_flag(a, h);
  } else if (!(a = on_unmatched(h, addr, port))) {
    return;
  }
  a->peer_window = h.window;
  rx_learn_mark(a, h.spare);
  rx_dispatch(a, h, d);
}

void rx_handle_datagram() {
  rx_key_datagram_done();
  handle_datagram();
  rx_key_datagram_done();   // nothing sent later answers it
}
