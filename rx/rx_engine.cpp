// rx_engine: the receive engine's loop: sweep, wait, receive, hand the datagram to its handler.
#include <time.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "rx/rx_engine.h"
#include "rx/rx_key.h"
#include "runtime/zt_internal.h"

// Failures here are reported under the module name the endpoint's errors carry.
static constexpr const char* MODULE = "rx_common";

rx_wait_kind rx_wait_primitive = RX_WAIT_AUTO;
void (*rx_pass_hook)() = nullptr;

// The receive time-out last set on rx.sock, in ms; -1 for a socket that has none yet.
static std::int32_t recv_tmo = -1;
static bool recv_tmo_ran_out;   // the last waiting receive ended on it without a datagram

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

// ---------------------------------------------------------------------------------------------
// ICMP errors. The socket queues them (IP_RECVERR); a pending one makes the next receive fail.
// In fast each is read with its offender and quote and handed to rx_icmp (rx_probe), which ends
// an exchange only on proof that its peer's port is closed; classic reads them and does nothing.

// A port unreachable is reported on the socket before any datagram queued there, although an
// acknowledgement that ends the exchange (its peer got everything, then closed) may have come
// first. So the errors wait until the datagrams queued when they were read have been handled:
// each is kept as read, and applied by the first pass that finds the socket empty, to the
// exchange its quote still names then.
static constexpr int MAX_UNREACHABLE = 64;
static rx_icmp_error unreachables[MAX_UNREACHABLE];
static int n_unreachable;
static void ring_forget();

void rx_forget_socket() {
  recv_tmo = -1;
  recv_tmo_ran_out = false;
  n_unreachable = 0;
  rx_probe_forget();
  rx_send_forget_socket();
  ring_forget();
  rx_key_forget_socket();
}

static void apply_unreachables() {
  // Acting on one may send a ping, whose failed send reads the queue again: those wait for the
  // next pass.
  rx_icmp_error now[MAX_UNREACHABLE];
  const int n = n_unreachable;
  std::copy(unreachables, unreachables + n, now);
  n_unreachable = 0;
  for (int i = 0; i < n; ++i) rx_icmp(now[i]);
}

static void on_socket_error(const msghdr& m, const std::uint8_t* quoted, std::size_t n) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&m), c)) {
    if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR) continue;
    if (c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) continue;
    sock_extended_err ee;
    std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
    if (ee.ee_origin != SO_EE_ORIGIN_ICMP || !rx_prof.icmp || m.msg_namelen < sizeof(sockaddr_in))
      continue;
    rx_icmp_error e{};
    const sockaddr_in* to = static_cast<const sockaddr_in*>(m.msg_name);
    e.addr = to->sin_addr.s_addr;
    e.port = to->sin_port;
    // The sender of the ICMP message follows the error in the same control message.
    sockaddr_in off{};
    if (c->cmsg_len >= CMSG_LEN(sizeof ee + sizeof off)) {
      std::memcpy(&off, CMSG_DATA(c) + sizeof ee, sizeof off);
      e.has_offender = off.sin_family == AF_INET;
      e.offender = off.sin_addr.s_addr;
    }
    e.port_unreach = ee.ee_type == ICMP_DEST_UNREACH && ee.ee_code == ICMP_PORT_UNREACH;
    e.qlen = int(std::min<std::size_t>(n, sizeof e.quoted));
    std::memcpy(e.quoted, quoted, std::size_t(e.qlen));
    if (!rx_icmp_concerns_us(e)) continue;
    // Full: this one is left out. Acting on the others before the datagrams queued ahead of them
    // could end exchanges that were over; a closed port draws another error with each resend.
    if (n_unreachable == MAX_UNREACHABLE) continue;
    unreachables[n_unreachable++] = e;
  }
}

// Set when a receive found the error queue in its way: the pass ends as after an event, since an
// exchange may have failed.
static bool error_event;

bool rx_read_error_queue() {
  int n = 0;
  for (; n < 64; ++n) {
    std::uint8_t quoted[RX_MAX_DGRAM];
    sockaddr_in to{};
    alignas(cmsghdr) char control[256];
    iovec iov{.iov_base = quoted, .iov_len = sizeof quoted};
    msghdr m{};
    m.msg_name = &to;
    m.msg_namelen = sizeof to;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t r = rx_sys.recvmsg(rx.sock, &m, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (r < 0) break;
    on_socket_error(m, quoted, std::size_t(r));
  }
  return n > 0;
}

// ---------------------------------------------------------------------------------------------
// Receiving

static std::uint8_t scratch[RX_RECV_MAX];   // takes a datagram when no record could be had
static int recv_errno;

// Batched receives (fast, rx_setoffload): one system call takes a glued train of datagrams
// (UDP_GRO: units of the size the kernel reports, the last one shorter) or several datagrams
// (recvmmsg) into the ring; the passes then take them one at a time, in arrival order, each cut
// to 524 bytes as a receive of one datagram cuts it. A test's own recvfrom keeps every datagram
// going through it.
static constexpr int RING_BYTES = 65536;     // the largest train: a UDP datagram's own limit
static constexpr int MM_SLOTS = 16;          // datagrams per recvmmsg, as long as a record holds
static_assert(MM_SLOTS * RX_RECV_MAX <= RING_BYTES);
alignas(16) static std::uint8_t ring[RING_BYTES];
static int ring_units;                       // datagrams in the ring
static int ring_next;                        // the next one to take
static int ring_unit;                        // a train's unit size (0: the ring holds slots)
static int ring_bytes;                       // a train's length
static sockaddr_in ring_from[MM_SLOTS];      // a train's sender in [0]; else each slot's
static std::uint32_t ring_len[MM_SLOTS];     // each slot's length
static bool gro_set;                         // UDP_GRO is on for rx.sock

static void ring_forget() {
  ring_units = ring_next = 0;
  gro_set = false;
}

bool rx_received_queued() { return ring_next < ring_units; }

// The kernel glues datagrams only for a socket that asks for it; it is asked when the offload is
// allowed and no test's recvfrom is in the way, and told again when that changes.
static void sync_gro() {
  const bool want = rx_offload_on(RX_OFFLOAD_GRO) && rx_sys.recvfrom == &::recvfrom;
  if (want == gro_set) return;
  const int on = want ? 1 : 0;
  if (rx_sys.setsockopt(rx.sock, IPPROTO_UDP, UDP_GRO, &on, sizeof on) < 0) {
    if (want) rx_offload_refused(RX_OFFLOAD_GRO);
    return;   // a train already glued is still read whole
  }
  gro_set = want;
}

// Fills the ring from the socket: the number of datagrams, 0 when no batched receive applies,
// or -1 with errno.
static int fill_ring(int flags) {
  sync_gro();
  if (gro_set) {
    iovec iov{.iov_base = ring, .iov_len = RING_BYTES};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr m{};
    m.msg_name = &ring_from[0];
    m.msg_namelen = sizeof ring_from[0];
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t r = rx_sys.recvmsg(rx.sock, &m, flags);
    if (r < 0) return -1;
    int unit = int(r);
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
      if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO &&
          c->cmsg_len >= CMSG_LEN(sizeof(int)))
        std::memcpy(&unit, CMSG_DATA(c), sizeof unit);
    if (unit <= 0 || unit > r) unit = int(r);
    ring_bytes = int(r);
    ring_unit = std::max(unit, 1);
    ring_units = r == 0 ? 1 : int((r + ring_unit - 1) / ring_unit);
    ring_next = 0;
    if (ring_units > 1) {
      ++rx_use.recv_batches;
      rx_use.recv_batched += std::uint32_t(ring_units);
    }
    return ring_units;
  }
  if (!rx_offload_on(RX_OFFLOAD_RECVMMSG) || rx_sys.recvfrom != &::recvfrom) return 0;
  mmsghdr mm[MM_SLOTS];
  iovec iov[MM_SLOTS];
  for (int k = 0; k < MM_SLOTS; ++k) {
    iov[k] = {.iov_base = ring + k * RX_RECV_MAX, .iov_len = RX_RECV_MAX};
    mm[k] = mmsghdr{};
    mm[k].msg_hdr.msg_name = &ring_from[k];
    mm[k].msg_hdr.msg_namelen = sizeof ring_from[k];
    mm[k].msg_hdr.msg_iov = &iov[k];
    mm[k].msg_hdr.msg_iovlen = 1;
  }
  const int r = rx_sys.recvmmsg(rx.sock, mm, MM_SLOTS, flags | MSG_WAITFORONE, nullptr);
  if (r < 0) {
    if (errno != ENOSYS) return -1;
    rx_offload_refused(RX_OFFLOAD_RECVMMSG);
    return 0;
  }
  for (int k = 0; k < r; ++k) ring_len[k] = mm[k].msg_len;
  ring_unit = 0;
  ring_units = r;
  ring_next = 0;
  if (r > 1) {
    ++rx_use.recv_batches;
    rx_use.recv_batched += std::uint32_t(r);
  }
  return r;
}

// The next datagram of the ring into b (at most 524 bytes): its length as received, cut.
static int take_unit(std::uint8_t* b) {
  const std::uint8_t* u;
  int n;
  if (ring_unit > 0) {
    const int off = ring_next * ring_unit;
    u = ring + off;
    n = std::min(ring_unit, ring_bytes - off);
    rx_glob.from = ring_from[0];
  } else {
    u = ring + ring_next * RX_RECV_MAX;
    n = int(std::min<std::uint32_t>(ring_len[ring_next], RX_RECV_MAX));
    rx_glob.from = ring_from[ring_next];
  }
  ++ring_next;
  n = std::min(n, RX_RECV_MAX);   // receive() cuts a datagram of the written types to 524
  if (n > 0) std::memcpy(b, u, std::size_t(n));
  return n;
}

// Reads one datagram into rx_glob.recv_packet; the record, or null when the datagram went to the
// scratch buffer because no record could be allocated (it is dropped).
static rx_packet* receive(int flags) {
  if (!rx_glob.recv_packet) rx_glob.recv_packet = rx_alloc_packet();
  rx_packet* p = rx_glob.recv_packet;
  std::uint8_t* b = p ? p->raw : scratch;
  ssize_t r = 0;
  bool batched = ring_next < ring_units;
  if (!batched && rx.initialised && (rx_prof.offload || gro_set)) {
    const int got = fill_ring(flags);   // -1: failed, errno set
    if (got < 0) r = -1;
    batched = got != 0;
  }
  if (batched) {
    if (r == 0) r = take_unit(b);
  } else {
    socklen_t len = sizeof rx_glob.from;
    r = rx_sys.recvfrom(rx.sock, b, RX_RECV_MAX, flags,
                        reinterpret_cast<sockaddr*>(&rx_glob.from), &len);
  }
  recv_errno = r < 0 ? errno : 0;
  // A datagram of the written types is read as far as its 12 + 512 bytes; the keyed layer reads
  // its own types whole.
  if (r > RX_MAX_DGRAM && b[RX_H_PTYPE] <= RX_T_CNTRL) r = RX_MAX_DGRAM;
  rx_glob.recv_result = std::int32_t(r);
  if (r < 0 && recv_errno != EAGAIN && recv_errno != EWOULDBLOCK && recv_errno != EINTR &&
      rx_read_error_queue()) {
    recv_errno = EINTR;   // the failure was an ICMP error, now read: no datagram this time
    error_event = true;
  }
  return p;
}

static bool read_would_block() {
  return rx_glob.recv_result < 0 &&
         (recv_errno == EAGAIN || recv_errno == EWOULDBLOCK || recv_errno == EINTR);
}

static bool waits_in_recv() {
  switch (rx_wait_primitive) {
    case RX_WAIT_SELECT: return false;
    case RX_WAIT_RECV: return true;
    case RX_WAIT_AUTO: break;
  }
  return rx_sys.select == &::select;   // a test's own select keeps every wait in select
}

// The receive time-out for a wait of w ms. A receive time-out ends late by up to an eighth of its
// length (the kernel's timer wheel), so it is cut to a power of two below seven eighths of the
// wait, and the rest is waited for afterwards: the wait ends within a millisecond or so of its
// deadline, and the few values keep the option from being set anew on most waits.
static std::int32_t recv_wait_ms(std::int32_t w) {
  std::int32_t q = 1;
  while (q * 2 <= w - w / 8 && q < 1024) q *= 2;
  return q;
}

// Waiting in the receive itself: a receive time-out on the socket, so that a datagram costs one
// system call instead of two. False when that cannot be had (the wait then goes to select).
// A shorter time-out than the wait's is kept until a receive runs out on it: the receive then
// ends early (never late) and the pass waits anew with the time-out the wait wants. A caller whose
// waits alternate between a short one (an ack's timer) and a long one (a reply's) sets the option
// only when a wait really lasts.
static bool recv_timeout(std::int32_t ms) {
  if (ms == recv_tmo || (recv_tmo > 0 && recv_tmo < ms && !recv_tmo_ran_out)) return true;
  const timeval tv{.tv_sec = ms / 1000, .tv_usec = (ms % 1000) * 1000};
  if (rx_sys.setsockopt(rx.sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) return false;
  recv_tmo = ms;
  recv_tmo_ran_out = false;
  return true;
}

// One wait of at most w ms: 1 a datagram is there (already read into *p when *read is set; a
// failed read counts as one), 0 time-out or signal, -1 any other failure.
static int wait_once(std::int32_t w, rx_packet** p, bool* read) {
  *read = false;
  if (!rx.initialised || rx.sock < 0 || !waits_in_recv() || !recv_timeout(recv_wait_ms(w)))
    return select_once(w);
  *p = receive(0);
  if (read_would_block()) {
    recv_tmo_ran_out = recv_errno != EINTR;
    return 0;
  }
  *read = true;
  return 1;
}

// A datagram already in the socket, read without waiting: true when one was taken (or the read
// failed for another reason than that there was none).
static bool take_queued(rx_packet** p) {
  if (!rx.initialised || rx.sock < 0) return false;
  *p = receive(MSG_DONTWAIT);
  return !read_would_block();
}

static void set_pass_time(std::int64_t now_us) {
  rx_pass_time.sec = now_us / 1000000;
  rx_pass_time.usec = std::int32_t(now_us % 1000000);
}

// Hands the datagram read into p to its handler; the record for the next datagram, and the
// outcome of this call.
static int rx_end(rx_packet* p) {
  if (p && rx_glob.recv_result >= RX_HDR_LEN) {
    // A handler never waits: the times it notes are the pass's, read once as it took the datagram.
    const bool outer =
        tm_hold_at(std::int64_t(rx_pass_time.sec) * 1000000 + rx_pass_time.usec);
    rx_handle_datagram();
    tm_hold_end(outer);
  }
  if (!rx_glob.recv_packet) rx_glob.recv_packet = rx_alloc_packet();
  if (rx_glob.recv_result < 0) {
    zt_seterr(ZT_ET_UNIX, recv_errno, "recvfrom()", MODULE, 1086);
    return -1;
  }
  return 0;
}

// Lingering (ZT_RX_LINGER_US, off by default): while a marked peer's message comes in, the next
// segment is due within microseconds, and a receiver that sleeps on an empty socket pays a sleep
// and a wake-up for each one (on a virtual machine more than the segment's own handling). The
// wait then looks at the socket again for up to the linger after the latest such segment, within
// the wait's own length, before it sleeps. A message's last segment, or a linger that found
// nothing, ends it: between messages and on a quiet socket every wait sleeps at once. The CPU it
// keeps busy is taken from whatever else runs on the machine (over the emulated wire it slowed
// the wire's own forwarders where they were the bottleneck), hence off unless asked for.
static std::int64_t linger_until_us;   // 0: none
static constexpr int LINGER_TRIES = 4096;   // receives in one linger, whatever the clock says

void rx_linger_more(const rx_assoc* a) {
  const std::int32_t us = rx_linger_us();
  if (us > 0 && a->peer_marked)
    linger_until_us = std::int64_t(rx_pass_time.sec) * 1000000 + rx_pass_time.usec + us;
}
void rx_linger_end() { linger_until_us = 0; }

// A datagram that came while lingering (read into *p): true; false when the linger is over.
static bool linger_for(std::int32_t w, std::int64_t now, rx_packet** p) {
  if (linger_until_us <= now) return false;
  const std::int64_t until = std::min(linger_until_us, now + std::int64_t(w) * 1000);
  linger_until_us = 0;   // once per segment
  for (int i = 0; i < LINGER_TRIES && tm_now_us() < until; ++i) {
    if (take_queued(p)) return true;
  }
  return false;
}

// Datagrams taken in a row ahead of a timer or budget that has run out.
static constexpr int MAX_AHEAD_OF_TIMERS = 64;
static int ahead_of_timers;

// One event per call: a datagram, a timer that runs out, or the end of the wait budget. A
// datagram already received goes before a timer or budget that has run out meanwhile (after a
// stop of the process or a long stretch of work elsewhere): it may be the very answer the timer
// was waiting for; after MAX_AHEAD_OF_TIMERS of them in a row the timer runs. In classic the first wait is at most a tick; no wait is longer than 2000 ms.
// Without `wait` the pass never waits: with nothing queued and nothing due it gives RX_NO_EVENT
// (a loop of the application's own waits for the socket and the timers instead).
static int pass(bool wait) {
  if (rx_acks_owed()) rx_send_owed_acks();   // the server waits for something else than a reply
  zt_trace_poll();
  if (rx_pass_hook) rx_pass_hook();
  const std::int32_t c = rx_glob.wait_count;
  rx_glob.wait_count = c < INT32_MAX ? c + 1 : 0;
  std::int64_t now = tm_now_us();
  set_pass_time(now);
  rx_end_idle();   // exchanges without progress for the idle age end
  rx_recall_tick();   // and records past their time
  if (c % 10 == 0 && rx_pass_time.sec > rx_glob.last_sweep + RX_IDLE_SECONDS) sweep(rx_pass_time);
  rx_packet* p = nullptr;
  if (n_unreachable > 0) {   // the datagrams queued before them go first
    // A receive that meets another error in its way has read it: the socket may still hold the
    // datagrams queued before it, so it tries again.
    for (int errors = 0; errors < MAX_UNREACHABLE; ++errors) {
      const bool queued = take_queued(&p);
      const bool another = std::exchange(error_event, false);
      if (queued) return rx_end(p);
      if (!another) break;
    }
    apply_unreachables();
    return 0;
  }
  for (bool first = true;; first = false) {
    std::int32_t w;
    rx_assoc* due;
    const rx_due_kind k = rx_clock_look(now, &w, &due);
    if (k != RX_DUE_NONE) {
      // A datagram already received goes first, but only for a run of them: a flood that keeps
      // the socket from running dry must not hold the timers back.
      if (ahead_of_timers < MAX_AHEAD_OF_TIMERS && take_queued(&p)) {
        ++ahead_of_timers;
        return rx_end(p);
      }
      ahead_of_timers = 0;
      if (std::exchange(error_event, false)) return 0;
      if (k == RX_DUE_BUDGET) {
        rx_budget_end();
      } else {
        rx_fire(due);
      }
      return 0;
    }
    if (first) {
      // With waits in select, a datagram already queued is read without one.
      if ((!wait || !waits_in_recv()) && take_queued(&p)) return rx_end(p);
      if (std::exchange(error_event, false)) return 0;
      if (!wait) return RX_NO_EVENT;
      if (rx_prof.first_wait > 0) w = std::min(w, rx_prof.first_wait);
    }
    if (wait && waits_in_recv() && linger_for(w, now, &p)) {
      now = tm_now_us();
      set_pass_time(now);
      if (std::exchange(error_event, false)) return 0;
      return rx_end(p);
    }
    bool read;
    const int ready = wait_once(w, &p, &read);
    zt_trace_poll();
    if (ready < 0) ::poll(nullptr, 0, w);   // a failing select counts as a wait, never a spin
    now = tm_now_us();
    set_pass_time(now);
    rx_end_idle();
    rx_recall_tick();
    if (ready > 0) {
      if (!read) p = receive(0);
      if (std::exchange(error_event, false)) return 0;
      return rx_end(p);
    }
    if (std::exchange(error_event, false)) return 0;
  }
}
// After every event, the replies handed over and the calls under way that it woke take their
// next step.
int rx_net_wait() {
  const int r = pass(true);
  rx_replies_pump();
  rx_ops_pump();
  return r;
}

int rx_net_poll() {
  const int r = pass(false);
  if (r == RX_NO_EVENT) return r;
  rx_replies_pump();
  rx_ops_pump();
  return r;
}

bool rx_await(rx_assoc* a) {
  rx_glob.watched = a;
  while (rx_glob.watched == a && a->waiting == 1) rx_net_wait();
  const bool live = rx_glob.watched == a;
  rx_glob.watched = nullptr;
  return live;
}
