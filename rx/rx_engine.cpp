// rx_engine: the receive engine's loop: sweep, wait, receive, hand the datagram to its handler.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "rx/rx_engine.h"
#include "runtime/zt_internal.h"

// Failures here are reported under the module name the endpoint's errors carry.
static constexpr const char* MODULE = "rx_common";

// A datagram read by a wait whose pass then ended the call is handled by the next call of the
// engine, as it would have been had it stayed queued in the socket. A new socket has neither it
// nor a receive time-out.
static bool held;
static rx_packet* held_record;   // the receive record, or null: it went to the scratch buffer

// The receive time-out last set on rx.sock, in ms; -1 for a socket that has none yet.
static std::int32_t recv_tmo = -1;

void rx_forget_socket() {
  held = false;
  recv_tmo = -1;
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
    if (rx_charge_pass(rx_charge_time(ready < 0 ? w : 0), &n)) {   // a failed select counts as a wait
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
  if (rx_charge_pass(rx_charge_time(0), &n)) return -1;
  if (held) {
    held = false;
    *p = held_record;
    return 1;
  }
  *p = receive(MSG_DONTWAIT);
  return read_would_block() ? 0 : 1;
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
  const bool running = rx_clock_running();
  if (!running || sweep_due) tm_now(&now);   // the clock is read only when it is needed
  if (!running) rx_clock_start(now);
  if (sweep_due && now.sec > rx_glob.last_sweep + RX_IDLE_SECONDS) sweep(now);
  rx_packet* p = nullptr;
  const int queued = take_queued(&p);
  if (queued < 0) return 0;
  if (queued == 0 && !wait_for_datagram(&p)) return 0;
  if (p && rx_glob.recv_result >= RX_HDR_LEN) rx_handle_datagram();
  return rx_end();
}

bool rx_await(rx_assoc* a) {
  rx_glob.watched = a;
  while (rx_glob.watched == a && a->waiting == 1) rx_net_wait();
  const bool live = rx_glob.watched == a;
  rx_glob.watched = nullptr;
  return live;
}
