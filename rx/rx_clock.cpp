// rx_clock: the engine's clock, the timers and their callbacks.
#include <algorithm>

#include "rx/rx_engine.h"
#include "runtime/zt_internal.h"

// ---------------------------------------------------------------------------------------------
// Timer callbacks

void rx_fail(rx_assoc* a, std::uint16_t code) {
  a->errcode = code;
  a->state = RX_S_FAILED;
  a->timer = 0;
  a->waiting = 0;
}

void do_retransmit(rx_assoc* a) {
  ++rx_stats.retrans_requested;
  const std::uint32_t n = a->retry_count++;
  if (n < RX_BUSY_RETRY) {
    if (n + 1 > std::uint32_t(rx.retry_limit)) return rx_fail(a, RXE_XMIT_TIMEOUT);
    a->peer_window = 1;   // after a loss, resend one segment at a time until an ack
    a->waiting = 0;
    rx_arm(a, rx.base_tmo << (n + 1));
    return;
  }
  if (n + 1 > RX_BUSY_RETRY_MAX) return rx_fail(a, RXE_XMIT_TIMEOUT);
  a->peer_window = 1;   // the peer answered busy: try again on the slow timer
  rx_arm(a, RX_MAX_WAIT);
  a->waiting = 0;
}

void no_reply(rx_assoc* a) {
  const std::int32_t r = a->tmo - tm_since_ms(a->started);
  if (r <= 0) return rx_fail(a, RXE_REPLY_TIMEOUT);
  rx_arm(a, rx_round_tick(r));
}

// ---------------------------------------------------------------------------------------------
// The receive engine's clock. Time is charged to the timers and the wait budget on every pass of
// a wait, whether it ends with a datagram or not; a steady stream of datagrams must not stop
// them. The part of a millisecond not yet charged is carried to the next pass.

zt_time rx_pass_time;
static zt_time charge_mark;        // time charged up to here
static std::int64_t charge_rem_us;
static bool charge_running;

void rx_wait_start() { charge_running = false; }

// Milliseconds to charge for the pass that just ended; at least `at_least`.
std::int32_t rx_charge_time(std::int32_t at_least) {
  tm_now(&rx_pass_time);
  std::int64_t us = (rx_pass_time.sec - charge_mark.sec) * 1000000 +
                    (rx_pass_time.usec - charge_mark.usec) + charge_rem_us;
  charge_mark = rx_pass_time;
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

bool rx_clock_running() { return charge_running; }

void rx_clock_start(const zt_time& now) {
  charge_mark = now;
  charge_rem_us = 0;
  charge_running = true;
}

bool rx_charge_pass(std::int32_t e, std::int32_t* next) {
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
