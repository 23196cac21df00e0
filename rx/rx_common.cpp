// rx_common: the endpoint, the receive engine, the sending primitives and the timer callbacks.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "rx/rx_internal.h"
#include "runtime/zt_internal.h"

static constexpr const char* MODULE = "rx_common";

rx_endpoint rx{.sock = -1, .newsock = -1};   // closed; no descriptor is ever taken for one
rx_globals rx_glob{.next_calln = 1, .local_window = 3};
rx_counters rx_stats;
std::int32_t rx_ass_cnt;
rx_sys_ops rx_sys{.sendto = ::sendto, .recvfrom = ::recvfrom, .select = ::select,
                  .malloc = std::malloc, .setsockopt = ::setsockopt,
                  .clock_gettime = ::clock_gettime, .gethostbyname = ::gethostbyname};

// A datagram read by a wait whose pass then ended the call is handled by the next call of the
// engine, as it would have been had it stayed queued in the socket. A new socket has neither it
// nor a receive time-out.
static bool held;
static rx_packet* held_record;   // the receive record, or null: it went to the scratch buffer

// The receive time-out last set on rx.sock, in ms; -1 for a socket that has none yet.
static std::int32_t recv_tmo = -1;

static void forget_socket() {
  held = false;
  recv_tmo = -1;
}

// ---------------------------------------------------------------------------------------------
// Endpoint

int rx_init(std::uint16_t* port) {
  if (rx.initialised) {
    if (*port == rx.local_port || *port == 0) return rx.sock;
    zt_seterr(ZT_ET_RX, RXE_INITIALISED, "already initialised", MODULE, 71);
    return -1;
  }
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) {
    zt_seterr(ZT_ET_UNIX, errno, "socket()", MODULE, 74);
    return -1;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = INADDR_ANY;
  sa.sin_port = rx_net16(*port);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) < 0) {
    const int e = errno;
    ::close(s);
    zt_seterr(ZT_ET_UNIX, e, "bind()", MODULE, 87);
    return -1;
  }
  if (!rx_glob.recv_packet) rx_glob.recv_packet = rx_alloc_packet();
  if (!rx_glob.send_packet) rx_glob.send_packet = rx_alloc_packet();
  if (!rx_glob.recv_packet || !rx_glob.send_packet) {   // record set by rx_alloc_packet
    ::close(s);
    return -1;
  }
  if (rx.newsock >= 0) ::close(rx.newsock);   // prepared for an endpoint that is gone
  zt_time now;
  tm_now(&now);
  rx.sock = s;
  forget_socket();
  rx.options = 6;
  rx.retry_limit = 3;
  rx.base_tmo = 400;
  rx.keep_free = 1;
  rx.newsock = -1;
  rx.initialised = 1;
  rx_glob.last_sweep = now.sec;
  socklen_t len = sizeof sa;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) < 0) {
    zt_seterr(ZT_ET_UNIX, errno, "getsockname()", MODULE, 221);
    return -1;
  }
  rx.local_port = rx_host16(sa.sin_port);
  *port = std::uint16_t(rx.local_port);
  return s;
}

int rx_closeup() {
  if (!rx.initialised) return 0;   // nothing open: no stale descriptor is closed; record untouched
  if (::close(rx.sock) < 0) {
    zt_seterr(ZT_ET_UNIX, errno, "close()", MODULE, 235);
    return -1;
  }
  rx.sock = -1;
  forget_socket();
  while (rx.assocs.head) rx_cleanup_ass(rx.assocs.head);
  rx_garbage_collect();
  rx.initialised = 0;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Sending primitives

static int send_to(std::uint32_t addr, std::uint16_t port, const std::uint8_t* b, int len) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = addr;
  to.sin_port = port;
  return rx_sys.sendto(rx.sock, b, std::size_t(len), 0, reinterpret_cast<const sockaddr*>(&to),
                       sizeof to) < 0 ? -1 : 0;
}

int send_segment(rx_assoc* a, const std::uint8_t* data, int length) {
  if (!rx_glob.send_packet && !(rx_glob.send_packet = rx_alloc_packet())) return -1;
  a->hdr[RX_H_WINDOW] = std::uint8_t(a->local_window);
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
static int send_ctl(rx_assoc* a, std::uint32_t calln, std::uint8_t ptype, std::uint8_t pflags) {
  std::uint8_t b[RX_HDR_LEN];
  rx_put_hdr(b, {.calln = calln, .seq = std::uint16_t(a->seq), .magic = RX_MAGIC, .ptype = ptype,
                 .window = std::uint8_t(a->local_window), .pflags = pflags});
  ++rx_stats.cntrl_sent;
  if (send_to(a->peer_addr, a->peer_port, b, RX_HDR_LEN) < 0) {
    zt_seterr(ZT_ET_UNIX, errno, "sendto()", MODULE, 919);
    return -1;
  }
  return 0;
}

int send_cntrl(rx_assoc* a, std::uint8_t ptype, std::uint8_t pflags) {
  return send_ctl(a, zt_get_be32(a->hdr + RX_H_CALLN), ptype, pflags);
}

int send_err(std::uint32_t addr, std::uint16_t port, const rx_hdr& about, std::uint8_t ptype,
             std::uint8_t pflags) {
  std::uint8_t b[RX_HDR_LEN];
  rx_put_hdr(b, {.calln = about.calln, .seq = about.seq, .magic = RX_MAGIC, .ptype = ptype,
                 .window = std::uint8_t(rx_glob.local_window), .pflags = pflags});
  ++rx_stats.cntrl_sent;
  if (send_to(addr, port, b, RX_HDR_LEN) < 0) {
    zt_seterr(ZT_ET_UNIX, errno, "sendto()", MODULE, 960);
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Timer callbacks

static void fail(rx_assoc* a, std::uint16_t code) {
  a->errcode = code;
  a->state = RX_S_FAILED;
  a->timer = 0;
  a->waiting = 0;
}

void do_retransmit(rx_assoc* a) {
  ++rx_stats.retrans_requested;
  const std::uint32_t n = a->retry_count++;
  if (n < RX_BUSY_RETRY) {
    if (n + 1 > std::uint32_t(rx.retry_limit)) return fail(a, RXE_XMIT_TIMEOUT);
    a->peer_window = 1;   // after a loss, resend one segment at a time until an ack
    a->waiting = 0;
    rx_arm(a, rx.base_tmo << (n + 1));
    return;
  }
  if (n + 1 > RX_BUSY_RETRY_MAX) return fail(a, RXE_XMIT_TIMEOUT);
  a->peer_window = 1;   // the peer answered busy: try again on the slow timer
  rx_arm(a, RX_MAX_WAIT);
  a->waiting = 0;
}

void no_reply(rx_assoc* a) {
  const std::int32_t r = a->tmo - tm_since_ms(a->started);
  if (r <= 0) return fail(a, RXE_REPLY_TIMEOUT);
  rx_arm(a, rx_round_tick(r));
}

// ---------------------------------------------------------------------------------------------
// The receive engine's clock. Time is charged to the timers and the wait budget on every pass of
// a wait, whether it ends with a datagram or not; a steady stream of datagrams must not stop
// them. The part of a millisecond not yet charged is carried to the next pass.

static zt_time charge_mark;        // time charged up to here
static std::int64_t charge_rem_us;
static bool charge_running;
static zt_time pass_time;          // when the current pass ended: the arrival of its datagram

void rx_wait_start() { charge_running = false; }

// Milliseconds to charge for the pass that just ended; at least `at_least`.
static std::int32_t charge_time(std::int32_t at_least) {
  tm_now(&pass_time);
  std::int64_t us = (pass_time.sec - charge_mark.sec) * 1000000 +
                    (pass_time.usec - charge_mark.usec) + charge_rem_us;
  charge_mark = pass_time;
  if (us < 0) us = 0;
  std::int64_t ms = us / 1000;
  charge_rem_us = us % 1000;
  if (ms < at_least) {
    ms = at_least;
    charge_rem_us = 0;
  }
  return std::int32_t(std::min<std::int64_t>(ms, INT32_MAX));
}

// Charges e ms to every running timer in list order. The first that runs out is stopped and its
// callback run (those behind it wait for the next pass): true. Else *next is lowered to the
// shortest timer left.
static bool charge_timers(std::int32_t e, std::int32_t* next) {
  for (rx_assoc* a = rx_next_timed(nullptr); a; a = rx_next_timed(a)) {
    a->timer -= e;
    if (a->timer <= 0) {
      a->timer = 0;
      if (a->on_timer) a->on_timer(a);
      return true;
    }
    *next = std::min(*next, a->timer);
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// The receive engine's steps

// Releases the associations idle for more than 200 s whose exchange is over.
static void sweep(const zt_time& now) {
  rx_glob.last_sweep = now.sec;
  for (rx_assoc *a = rx.assocs.head, *next; a; a = next) {
    next = a->next;
    if (a->started.sec + RX_IDLE_SECONDS < now.sec && rx_collectable(a, true)) rx_cleanup_ass(a);
  }
  if (rx_glob.wait_count > 500) {
    rx_glob.wait_count = 0;
    rx_garbage_collect();
  }
}

// One select of w ms on the socket: 1 readable, 0 time-out or signal, -1 any other failure.
static int select_once(std::int32_t w) {
  if (!rx.initialised || rx.sock < 0 || rx.sock >= FD_SETSIZE) return -1;
  fd_set rd;
  FD_ZERO(&rd);
  FD_SET(rx.sock, &rd);
  timeval tick_time{.tv_sec = w / 1000, .tv_usec = (w % 1000) * 1000};
  const int r = rx_sys.select(rx.sock + 1, &rd, nullptr, nullptr, &tick_time);
  if (r > 0 && FD_ISSET(rx.sock, &rd)) return 1;
  return r < 0 && errno != EINTR ? -1 : 0;
}

// Charges e ms to the wait budget, then to the timers: true when either ends the call. Else *next
// is the longest wait that outlasts neither.
static bool charge_pass(std::int32_t e, std::int32_t* next) {
  *next = RX_MAX_WAIT;
  if (rx.wait_budget != 0) {
    rx.wait_budget -= e;
    if (rx.wait_budget <= 0) {
      rx.wait_budget = 0;
      return true;
    }
    *next = std::min(*next, rx.wait_budget);
  }
  return charge_timers(e, next);
}

static std::uint8_t scratch[RX_MAX_DGRAM];   // takes a datagram when no record could be had
static int recv_errno;

// Reads one datagram into rx_glob.recv_packet; the record, or null when the datagram went to the
// scratch buffer because no record could be allocated (it is dropped).
static rx_packet* receive(int flags) {
  if (!rx_glob.recv_packet) rx_glob.recv_packet = rx_alloc_packet();
  rx_packet* p = rx_glob.recv_packet;
  socklen_t len = sizeof rx_glob.from;
  const ssize_t r = rx_sys.recvfrom(rx.sock, p ? p->raw : scratch, RX_MAX_DGRAM, flags,
                                    reinterpret_cast<sockaddr*>(&rx_glob.from), &len);
  recv_errno = r < 0 ? errno : 0;
  rx_glob.recv_result = std::int32_t(r);
  return p;
}

static bool read_would_block() {
  return rx_glob.recv_result < 0 &&
         (recv_errno == EAGAIN || recv_errno == EWOULDBLOCK || recv_errno == EINTR);
}

// With the system's own select, a wait is the read itself: a receive time-out of w ms on the
// socket, so that a datagram costs one system call instead of two. A test that puts its own select
// into rx_sys keeps every wait in select.
static bool wait_in_recv(std::int32_t w) {
  if (rx_sys.select != &::select || w <= 0) return false;   // a zero time-out never ends
  if (w == recv_tmo) return true;
  const timeval tv{.tv_sec = w / 1000, .tv_usec = (w % 1000) * 1000};
  if (::setsockopt(rx.sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) return false;
  recv_tmo = w;
  return true;
}

// One wait of w ms: 1 a datagram is there (already read into *p when *read is set; a failed read
// counts as one), 0 time-out or signal, -1 any other failure.
static int wait_once(std::int32_t w, rx_packet** p, bool* read) {
  *read = false;
  if (!rx.initialised || rx.sock < 0 || !wait_in_recv(w)) return select_once(w);
  *p = receive(0);
  if (read_would_block()) return 0;
  *read = true;
  return 1;
}

// Waits until a datagram is there, read into *p (true), or the budget or a timer ends the call
// (false). The budget is charged before the timers; the first wait is 20 ms, no wait is longer
// than 2000 ms.
static bool wait_for_datagram(rx_packet** p) {
  std::int32_t w = RX_TICK;
  for (;;) {
    bool read;
    const int ready = wait_once(w, p, &read);
    zt_trace_poll();
    std::int32_t n;
    if (charge_pass(charge_time(ready < 0 ? w : 0), &n)) {   // a failed select counts as a wait
      if (read) {
        held = true;
        held_record = *p;
      }
      return false;
    }
    if (ready > 0) {
      if (!read) *p = receive(0);
      return true;
    }
    w = n;
  }
}

// A datagram already there is taken without a wait: one held from the last call, or one queued
// in the socket. When the wait is the receive itself, that takes a queued datagram at once; else
// it is read without blocking before any select. Such a pass is charged the time since the last
// one, as after a wait. 1: one was taken (or the read failed); 0: none, wait for one; -1: the
// budget or a timer ends the call.
static int take_queued(rx_packet** p) {
  if (!held && (!rx.initialised || rx.sock < 0 || wait_in_recv(RX_TICK))) return 0;
  std::int32_t n;
  if (charge_pass(charge_time(0), &n)) return -1;
  if (held) {
    held = false;
    *p = held_record;
    return 1;
  }
  *p = receive(MSG_DONTWAIT);
  return read_would_block() ? 0 : 1;
}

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

// The peer has no association for this exchange: fail ours (code 7 from a control packet).
static void on_error_flag(rx_assoc* a, const rx_hdr& h) {
  if (h.ptype < RX_T_REPLY || h.ptype > RX_T_CNTRL || !(h.pflags & RX_F_ERROR)) return;
  fail(a, h.ptype == RX_T_CNTRL ? RXE_NOPORT : RXE_NOASSOC);
}

// --- type 1, call data (server associations) ---

// Call number 1 restarts a client that began again, unless this is its first call once more (a
// retransmission whose ack was lost).
static bool newer_call(const rx_assoc* a, std::uint32_t calln) {
  return a->calln < calln || (calln == 1 && a->calln != 1);
}

// Drops a call segment with an unexpected call number; the association is released unless its
// exchange is over (the client will retransmit and start afresh). A late segment of an earlier
// call (delayed or doubled on the way) leaves the current exchange alone.
static void drop_calln(rx_assoc* a, std::uint32_t calln) {
  ++rx_stats.drop_calln;
  if (a->state != RX_S_SENT && (calln == a->calln || newer_call(a, calln))) rx_cleanup_ass(a);
}

static void append(rx_assoc* a, const rx_hdr& h, std::int32_t d) {
  rx_packet* p = rx_glob.recv_packet;
  p->data_len = d;
  q_atail(&a->queue, p);
  rx_glob.recv_packet = nullptr;
  if (h.pflags & RX_F_ACKREQ) {
    send_cntrl(a, RX_T_CALLACK, RX_F_ANSWER);
    a->waiting = 0;
  }
  if (!(h.pflags & RX_F_LAST)) return;
  if (h.pflags & RX_F_KEEP) a->assoc_flags |= RX_AF_KEEP;
  a->timer = 0;
  a->state = (h.pflags & RX_F_NOREPLY) ? RX_S_SENT : RX_S_RECEIVED;
  rx_watch_ready(a);   // a whole call or message waits to be taken
  a->started = pass_time;
  a->waiting = 0;
  if (!(h.pflags & (RX_F_ACKREQ | RX_F_NOREPLY)) && (rx.options & RX_OPT_ACKLAST))
    send_cntrl(a, RX_T_CALLACK, RX_F_ANSWER);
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
    case RX_S_SENT:   // a call without reply, over: the caller asks again, its ack was lost
      if (!(h.pflags & RX_F_ACKREQ)) return drop_calln(a, a->calln);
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
  const bool newer = newer_call(a, h.calln);
  if (s == 0 && newer &&
      (a->state == RX_S_SENDING || a->state == RX_S_SENT || a->state == RX_S_RECEIVED)) {
    // A call or one-way message kept until taken refuses this one: queued behind it, the new
    // call would be handed out as the rest of the old message.
    if (a->queue.head && (a->state == RX_S_RECEIVED || a->state == RX_S_SENT) &&
        (a->assoc_flags & RX_AF_KEEP)) {
      send_ctl(a, h.calln, RX_T_CALLACK, RX_F_BUSY);
      return;
    }
    if (a->queue.head && a->state == RX_S_RECEIVED) rx_release_queue(a);   // given up by its client
    a->assoc_flags &= std::uint16_t(~RX_AF_KEEP);   // the bit belongs to the call held
    a->calln = h.calln;
    zt_put_be32(a->hdr + RX_H_CALLN, h.calln);
    a->state = RX_S_RECEIVING;
    a->timer = 0;
    a->waiting = 0;   // a reply still being sent ends: its sender must not sleep on
    a->seq = 0;
    a->started = pass_time;
    return append(a, h, d);
  }
  if (s == a->seq + 1) {
    if (h.calln != a->calln) return drop_calln(a, h.calln);
    if (a->state != RX_S_RECEIVING) return duplicate_call(a, h);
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
  const std::uint32_t s = h.seq;
  if (s == 0 && (a->state == RX_S_SENDING || a->state == RX_S_SENT)) {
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
  if (a->state != RX_S_SENDING) return;
  const std::uint32_t s = h.seq;
  if (s < a->seq) {   // stale: only the previous ack may repeat
    if (s + 1 == a->seq) a->peer_window = h.window;
    else ++rx_stats.drop_type;
    return;
  }
  if (s > a->last_seq) {   // beyond the message: nothing to go on from
    ++rx_stats.drop_type;
    return;
  }
  a->seq = s + 1;
  a->peer_window = h.window;
  if (s == a->last_seq) {
    a->state = RX_S_SENT;
    if (a->queue.head) rx_watch_ready(a);   // a server may still hold an untaken message
  }
  a->timer = 0;
  a->waiting = 0;
}

static void on_callack(rx_assoc* a, const rx_hdr& h) {
  ++rx_stats.recv_callack;
  if (!(h.pflags & RX_F_BUSY) || a->state != RX_S_SENDING) return on_ack(a, h);
  // The server still holds our previous call: the sender sleeps on the slow timer, bounded by the
  // call's own time-out.
  if (a->retry_count < RX_BUSY_RETRY) {
    a->retry_count = RX_BUSY_RETRY;
    const std::int32_t r = a->tmo - tm_elapsed_ms(a->started, pass_time);
    rx_arm(a, r < RX_MAX_WAIT ? rx_round_tick(r) : RX_MAX_WAIT);
  }
}

static void on_replyack(rx_assoc* a, const rx_hdr& h) {
  ++rx_stats.recv_replyack;
  on_ack(a, h);
}

// --- type 5, control ---

static void on_cntrl(rx_assoc* a, const rx_hdr& h) {
  if (h.pflags & RX_F_ABORT) return rx_cleanup_ass(a);
  if (h.pflags & RX_F_ACKREQ) {
    send_cntrl(a, RX_T_CNTRL, RX_F_ANSWER);
    return;
  }
  if (h.pflags & RX_F_ANSWER) return;
  ++rx_stats.drop_type;
}

static void rx_dispatch(rx_assoc* a, const rx_hdr& h, std::int32_t d) {
  switch (rx_ptype_t(h.ptype)) {
    case RX_T_CALL: return on_call(a, h, d);
    case RX_T_REPLY: return on_reply(a, h, d);
    case RX_T_CALLACK: return on_callack(a, h);
    case RX_T_REPLYACK: return on_replyack(a, h);
    case RX_T_CNTRL: return on_cntrl(a, h);
  }
  ++rx_stats.drop_type;
}

// Matches the datagram in the receive record and hands it to its type's handler.
static void handle_datagram() {
  const rx_hdr h = rx_parse_hdr(rx_glob.recv_packet->raw);
  const std::int32_t d = rx_glob.recv_result - RX_HDR_LEN;
  const std::uint32_t addr = rx_glob.from.sin_addr.s_addr;
  const std::uint16_t port = rx_glob.from.sin_port;
  rx_assoc* a = rx_find_match(h.ptype, h.calln, addr, port);
  if (a) on_error_flag(a, h);
  else if (!(a = on_unmatched(h, addr, port))) return;
  a->peer_window = h.window;
  rx_dispatch(a, h, d);
}

// The record for the next datagram, and the outcome of this call.
static int rx_end() {
  if (!rx_glob.recv_packet) rx_glob.recv_packet = rx_alloc_packet();
  if (rx_glob.recv_result < 0) {
    zt_seterr(ZT_ET_UNIX, recv_errno, "recvfrom()", MODULE, 1086);
    return -1;
  }
  return 0;
}

int rx_net_wait() {
  zt_trace_poll();
  const std::int32_t c = rx_glob.wait_count;
  rx_glob.wait_count = c < INT32_MAX ? c + 1 : 0;
  const bool sweep_due = c % 10 == 0;
  zt_time now{};
  if (!charge_running || sweep_due) tm_now(&now);   // the clock is read only when it is needed
  if (!charge_running) {
    charge_mark = now;
    charge_rem_us = 0;
    charge_running = true;
  }
  if (sweep_due && now.sec > rx_glob.last_sweep + RX_IDLE_SECONDS) sweep(now);
  rx_packet* p = nullptr;
  const int queued = take_queued(&p);
  if (queued < 0) return 0;
  if (queued == 0 && !wait_for_datagram(&p)) return 0;
  if (p && rx_glob.recv_result >= RX_HDR_LEN) handle_datagram();
  return rx_end();
}

bool rx_await(rx_assoc* a) {
  rx_glob.watched = a;
  while (rx_glob.watched == a && a->waiting == 1) rx_net_wait();
  const bool live = rx_glob.watched == a;
  rx_glob.watched = nullptr;
  return live;
}
