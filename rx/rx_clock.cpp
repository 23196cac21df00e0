// rx_clock: the engine's clock, the timers and their callbacks.
//
// Every timer is a deadline on the monotonic clock, and so is the wait budget of rx_get_call and
// rx_wait: each runs out at its time whatever the pattern of waits, polls and work in between.
// `timer` and `rx.wait_budget` show the milliseconds left as of the engine's last look; a value
// written into either that the engine did not write there (a handler stopping a timer with 0, an
// operation setting its budget, a test) counts as a new timer or budget from then on.
#include <algorithm>

#include "rx/rx_engine.h"
#include "rx/rx_rtt.h"
#include "runtime/zt_internal.h"

rx_send_counts rx_send_count;

// ---------------------------------------------------------------------------------------------
// Timer callbacks

void rx_fail(rx_assoc* a, std::uint16_t code) {
  a->errcode = code;
  a->state = RX_S_FAILED;
  a->timer = 0;
  a->waiting = 0;
}

// ---------------------------------------------------------------------------------------------
// Round trips per peer (address and port), kept beyond one exchange in a small table; the least
// recently used entry makes room for a new peer. A peer's acks change its own entry only.

static constexpr int RTT_PEERS = 64;
static constexpr std::int32_t RETRY_CAP = RX_MAX_WAIT;   // the longest interval between retries
struct rtt_entry {
  std::uint32_t addr;
  std::uint16_t port;
  bool used;
  std::uint64_t stamp;
  rx_rtt rtt;
  rx_path path;
};
static rtt_entry rtt_peers[RTT_PEERS];
static std::uint64_t rtt_stamp;

void rx_rtt_forget() {
  for (rtt_entry& e : rtt_peers) e = rtt_entry{};
}

// The entry of a's peer; with make, a new one in place of the least recently used. The
// association remembers where its peer's entry was, so that each exchange looks only once.
static rtt_entry* entry_of(rx_assoc* a, bool make) {
  if (a->rtt_slot > 0) {
    rtt_entry& e = rtt_peers[a->rtt_slot - 1];
    if (e.used && e.addr == a->peer_addr && e.port == a->peer_port) {
      e.stamp = ++rtt_stamp;
      return &e;
    }
  }
  rtt_entry* oldest = &rtt_peers[0];
  for (rtt_entry& e : rtt_peers) {
    if (e.used && e.addr == a->peer_addr && e.port == a->peer_port) {
      e.stamp = ++rtt_stamp;
      a->rtt_slot = std::uint8_t(&e - rtt_peers + 1);
      return &e;
    }
    if (!e.used || (oldest->used && e.stamp < oldest->stamp)) oldest = &e;
  }
  if (!make) return nullptr;
  *oldest = rtt_entry{.addr = a->peer_addr, .port = a->peer_port, .used = true,
                      .stamp = ++rtt_stamp, .rtt = {}, .path = {}};
  a->rtt_slot = std::uint8_t(oldest - rtt_peers + 1);
  return oldest;
}

static rx_rtt* rtt_of(rx_assoc* a, bool make) {
  rtt_entry* e = entry_of(a, make);
  return e ? &e->rtt : nullptr;
}

rx_path* rx_path_of(rx_assoc* a) { return &entry_of(a, true)->path; }

const rx_rtt* rx_rtt_peek(rx_assoc* a) { return rtt_of(a, false); }

void rx_rtt_sample(rx_assoc* a, std::int64_t rtt_us) {
  rtt_of(a, true)->sample(rtt_us);
  rx_send_count.rtt_us += rtt_us;
  ++rx_send_count.rtts;
}

std::int32_t rx_first_rto(rx_assoc* a) {
  if (!rx_prof.measured_rto) return rx.base_tmo;
  const rx_rtt* r = rtt_of(a, false);
  return r ? r->rto_ms(rx.base_tmo, rx_prof.rto_floor, rx.base_tmo)
           : std::max(rx.base_tmo, rx_prof.rto_floor);
}

std::int32_t rx_peer_rto(std::uint32_t addr, std::uint16_t port) {
  if (!rx_prof.measured_rto) return rx.base_tmo;
  for (const rtt_entry& e : rtt_peers)
    if (e.used && e.addr == addr && e.port == port)
      return e.rtt.rto_ms(rx.base_tmo, rx_prof.rto_floor, rx.base_tmo);
  return std::max(rx.base_tmo, rx_prof.rto_floor);
}

void rx_sender_advanced(rx_assoc* a, std::uint32_t s) {
  const std::int64_t now = std::int64_t(rx_pass_time.sec) * 1000000 + rx_pass_time.usec;
  ++rx_send_count.advances;
  if (a->rtt_on && s >= a->rtt_seq && rx_prof.measured_rto) {
    rtt_of(a, true)->sample(now - a->rtt_at_us);
    rx_send_count.rtt_us += now - a->rtt_at_us;
    ++rx_send_count.rtts;
  }
  a->rtt_on = 0;
  a->resent = 0;
  a->probing = 0;
  a->backoff = 0;
  a->progress_us = now;
  if (a->cwnd == 0 || s < a->seq) return;
  // The congestion window grows with what the ack advances: by as much while below the
  // threshold, by one per window's worth above it.
  const std::uint32_t advanced = s + 1 - a->seq;
  if (a->cwnd < a->ssthresh) {
    a->cwnd += advanced;
  } else {
    a->cwnd_acc += advanced;
    while (a->cwnd_acc >= a->cwnd) {
      a->cwnd_acc -= a->cwnd;
      ++a->cwnd;
    }
  }
  a->cwnd = std::min<std::uint32_t>(a->cwnd, 255);
}

// A loss: the segments after the first unacknowledged one go out again (go back to it, as the
// classic rule), and the congestion window drops to 7/10 of itself (to `to` at most; a loss here
// is as often the wire's as a queue's, and halving kept it near 10 segments at 2% loss). The
// window is cut once for the segments that were in flight when it was last cut: a second hole
// among them (shown by the ack after the first was filled) is the same loss event. A time-out
// always cuts.
static void on_loss(rx_assoc* a, std::uint32_t to, bool timed_out) {
  if (a->cwnd == 0) return;
  a->next_seq = a->seq + 1;
  ++rx_use.declared_lost;   // the first unacknowledged segment
  if (!timed_out && a->seq < a->recover) return;
  rx_send_count.loss_cwnd += a->cwnd;
  ++rx_send_count.losses;
  ++rx_use.window_cuts;
  a->ssthresh = std::max<std::uint32_t>(2, a->cwnd * 7 / 10);
  a->cwnd = std::min(a->ssthresh, to);
  a->cwnd_acc = 0;
  a->recover = a->sent_hi;
}

// The wait for the ack of a segment resent at once toward a marked peer: twice the smoothed
// round trip (the peer's repeated acks just showed that the path works), within the time-out.
std::int32_t rx_probe_ms(rx_assoc* a) {
  const std::int32_t rto = rx_first_rto(a);
  const rx_rtt* r = rtt_of(a, false);
  if (!r || !r->measured()) return rto;
  const std::int64_t ms = (2 * r->srtt_us + 999) / 1000;
  return std::int32_t(std::clamp<std::int64_t>(ms, rx_prof.timer_floor, rto));
}

// The first repeat of the last ack after an advance: the segment after it was lost; the waiting
// sender resends it at once. Later repeats change nothing. Toward a marked peer it goes back to
// that segment with the window cut, the segments after it following at once, on a timer for
// the resent one; else it resends the one segment, on the timer already running.
void rx_sender_repeated_ack(rx_assoc* a) {
  ++rx_send_count.repeats;
  if (!rx_prof.resend_on_repeat || a->resent || a->waiting != 1 || a->timer == 0) return;
  a->resent = 1;
  ++rx_send_count.at_once;
  a->rtt_on = 0;   // the resent segment's ack says nothing of the round trip
  a->waiting = 0;
  on_loss(a, 255, false);
  if (a->cwnd == 0 || !rx_prof.sliding || !a->peer_marked) return;
  a->next_seq = a->seq;
  a->timer = 0;
  a->probing = 1;   // the round it starts waits on the short timer
}

// ---------------------------------------------------------------------------------------------
// Timer callbacks

// The classic schedule: the base time-out doubled per retry, failing beyond the retry limit;
// after a busy answer, the slow timer.
static void classic_retransmit(rx_assoc* a) {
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

// Measured: the first time-out from the peer's round trips, doubled per time-out in a row, each
// interval within the classic one and the cap.
//
// A call retries until its own time-out (the send loop ends it there), but no longer than a
// server can be counted on to remember it: a server of the classic rules forgets a call once its
// reply gives up, so toward a server that has not shown the mark in this exchange the call
// retries no longer than the classic schedule (base × (2^(limit+1) - 1) since it was first sent,
// 6 s by default); toward one that has, no longer than that server keeps the records of the calls
// it has run (rx_recall_keep_ms). Then it fails with code 1, as after the classic retry limit.
//
// A reply retries as long as the classic schedule would have lasted since the sending last
// advanced (a server must not be held longer than before), or, handed over to the engine toward a
// fast client that has acknowledged a reply of this association before, up to its own time-out
// and at most rx_reply_patience_ms (60 s) since it last advanced: such a client waits as long for
// the reply, a lossy path may keep every ack away for longer than the classic schedule, and the
// reply holds up no other; a forged call (its address never answered) draws no more than before,
// and a drain as the endpoint closes ends it on the classic schedule.
//
// The interval of the row-th time-out in a row, cut at the span's end; -1 once the span is over.
std::int64_t rx_retry_interval(rx_assoc* a, std::uint32_t row) {
  const std::int64_t classic_span_ms = rx_classic_span_ms();
  std::int64_t left_ms;
  if (a->kind == RX_SERVER) {
    const bool patient = a->reply_data && !rx_replies_draining() && a->peer_marked &&
                         (a->assoc_flags & RX_AF_ANSWERED) && !rx_amp_applies(a);
    const std::int64_t span_ms =
        patient ? std::max<std::int64_t>(classic_span_ms, rx_reply_patience_ms) : classic_span_ms;
    left_ms = span_ms - (tm_now_us() - a->progress_us) / 1000;
  } else {
    const std::int64_t span_ms = a->shown_mark ? rx_recall_keep_ms : classic_span_ms;
    left_ms = span_ms - tm_since_ms(a->started);
  }
  // A wait cut short by the span's end is its last: what is left of it (a timer that ran out a
  // little early) is too short for an answer, and resending then would send a burst at the end.
  if (left_ms <= rx_prof.rto_floor) return -1;
  row = std::min<std::uint32_t>(row, 16);
  const std::int64_t ceiling = std::int64_t(rx.base_tmo) << row;
  const std::int64_t measured = std::int64_t(rx_first_rto(a)) << row;
  return std::min({measured, ceiling, std::int64_t(RETRY_CAP), left_ms});
}

static void measured_retransmit(rx_assoc* a) {
  const std::int64_t next = rx_retry_interval(a, std::uint32_t(a->backoff) + 1);
  if (next < 0) return rx_fail(a, RXE_XMIT_TIMEOUT);
  if (a->retry_count < std::uint32_t(rx.retry_limit)) ++a->retry_count;
  if (a->backoff < 16) ++a->backoff;
  a->peer_window = 1;
  a->waiting = 0;
  rx_arm(a, std::int32_t(next));
}

void do_retransmit(rx_assoc* a) {
  if (rx_reply_hold_timer(a)) return;   // a reply whose client may be holding its last ack
  if (rx_sacking(a) && a->retry_count < RX_BUSY_RETRY) return rx_board_timer(a);
  if (a->probing) {
    // No ack for the segment resent at once within twice the round trip: lost as well. Sent
    // again with the window after it, once, without a cut (the same loss event) or a back-off;
    // the round it starts waits on the time-out.
    a->probing = 0;
    ++rx_send_count.probes;
    a->rtt_on = 0;
    on_loss(a, 255, false);
    a->next_seq = a->seq;
    a->waiting = 0;
    return;
  }
  ++rx_stats.retrans_requested;
  ++rx_send_count.timeouts;
  if (a->resent) ++rx_send_count.tmo_resent;
  if (a->sent_hi > a->last_seq) ++rx_send_count.tmo_all_sent;
  rx_send_count.tmo_idle_us += tm_now_us() - rx_send_count.last_send_us;
  a->rtt_on = 0;   // whatever is timed will be resent: no sample from it (Karn)
  on_loss(a, 2, true);
  if (!rx_prof.retry_to_timeout || a->retry_count >= RX_BUSY_RETRY) return classic_retransmit(a);
  measured_retransmit(a);
}

// Probes of a silent server: only between fast peers (an ICMP port unreachable that quotes one
// tells that the server's process is gone, rx_icmp), while the reply is awaited or arriving.
static bool probes_server(const rx_assoc* a) {
  return rx_prof.probe_rtos > 0 && rx_prof.icmp && rx_prof.mark && a->kind == RX_CLIENT &&
         a->peer_marked && (a->state == RX_S_SENT || a->state == RX_S_RECEIVING);
}

static std::int64_t probe_interval_us(rx_assoc* a) {
  const std::int64_t ms =
      std::max<std::int64_t>(std::int64_t(rx_prof.probe_rtos) * rx_first_rto(a), rx_prof.probe_floor);
  return ms * 1000;
}

void rx_reply_timer(rx_assoc* a, std::int32_t r) {
  std::int32_t ms = rx_round_tick(r);
  if (probes_server(a)) {
    const std::int64_t now = tm_now_us();
    const std::int64_t every = probe_interval_us(a);
    std::int64_t due = std::max(a->heard_us, a->probed_us) + every;
    if (now >= due) {
      if (rx_send_probe(a) == 0) ++rx_use.reply_probes;   // a failed send: the next one tries
      a->probed_us = now;
      due = now + every;
    }
    ms = std::int32_t(std::min<std::int64_t>(ms, (due - now + 999) / 1000));
  }
  rx_arm(a, ms);
}

void no_reply(rx_assoc* a) {
  const std::int32_t r = a->tmo - tm_since_ms(a->started);
  if (r <= 0) return rx_fail(a, RXE_REPLY_TIMEOUT);
  rx_reply_timer(a, r);
}

// ---------------------------------------------------------------------------------------------
// Deadlines

zt_time rx_pass_time;

static rx_assoc* firing;           // the association whose timer callback runs now
static std::int64_t firing_due;    // the deadline it ran out at

static bool budget_armed;
static std::int64_t budget_due;
static std::int32_t budget_seen;   // the value of rx.wait_budget that budget_due stands for

void rx_arm(rx_assoc* a, std::int32_t ms) {
  if (ms < rx_prof.timer_floor) ms = rx_prof.timer_floor;   // classic: at least one tick
  const std::int64_t now = tm_now_us();
  // A schedule (the retransmission times) keeps to its times: the next timer of a's own callback
  // counts from the deadline just passed, unless the pass came more than a tick late.
  const bool on_time = a == firing && now - firing_due < std::int64_t(RX_TICK) * 1000;
  a->due_us = (on_time ? firing_due : now) + std::int64_t(ms) * 1000;
  a->timer = ms;
  a->timer_seen = ms;
  rx_watch_timer(a);
}

void rx_wait_start() { budget_armed = false; }

// Whole milliseconds until `due` (at least 1 while it is ahead).
static std::int32_t ms_until(std::int64_t due, std::int64_t now) {
  const std::int64_t us = due - now;
  return std::int32_t(std::min<std::int64_t>((us + 999) / 1000, INT32_MAX));
}

rx_due_kind rx_clock_look(std::int64_t now, std::int32_t* wait_ms, rx_assoc** due) {
  *wait_ms = RX_MAX_WAIT;
  *due = nullptr;
  bool budget_out = false;
  if (rx.wait_budget != 0) {
    if (!budget_armed || rx.wait_budget != budget_seen) {
      budget_due = now + std::int64_t(std::max(rx.wait_budget, 0)) * 1000;
      budget_armed = true;
    }
    if (budget_due <= now) {
      budget_out = true;
    } else {
      rx.wait_budget = budget_seen = ms_until(budget_due, now);
      *wait_ms = std::min(*wait_ms, rx.wait_budget);
    }
  }
  for (rx_assoc* a = rx_next_timed(nullptr); a; a = rx_next_timed(a)) {
    if (a->timer != a->timer_seen) {   // written directly: a timer from now
      a->due_us = now + std::int64_t(std::max(a->timer, rx_prof.timer_floor)) * 1000;
      a->timer_seen = a->timer;
    }
    if (a->due_us <= now) {   // the earliest deadline runs first; at the same time, list order
      if (!*due || a->due_us < (*due)->due_us) *due = a;
      continue;
    }
    a->timer = a->timer_seen = ms_until(a->due_us, now);
    *wait_ms = std::min(*wait_ms, a->timer);
  }
  // The budget ends the call before a timer runs out at the same pass; the timer runs at the next.
  if (budget_out) return RX_DUE_BUDGET;
  return *due ? RX_DUE_TIMER : RX_DUE_NONE;
}

void rx_budget_end() {
  rx.wait_budget = 0;
  budget_armed = false;
}

void rx_fire(rx_assoc* a) {
  a->timer = 0;
  a->timer_seen = 0;
  firing = a;
  firing_due = a->due_us;
  if (a->on_timer) a->on_timer(a);
  firing = nullptr;
}
