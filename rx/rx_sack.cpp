// rx_sack: sending toward a peer that says which segments it holds.
//
// A fast receiver keeps segments that arrive beyond a gap (within its window) and says with every
// ack toward a marked sender which of them it holds. A sender whose peer says so keeps a
// scoreboard of the segments of the message in flight: when each was last sent, in which order,
// whether the peer holds it, whether it is declared lost. From it:
//
// - Loss by time. A segment is declared lost once a segment sent after it has arrived, at least
//   three segments sent after it have arrived (or all of them, at the message's end), and the
//   round trip of the latest arrival plus a reordering window has passed since it was sent. The
//   window starts at an eighth of the smoothed round trip (so a segment is given 9/8 of a round
//   trip) and widens by an eighth, up to two round trips, each round in which the peer shows
//   that a resend was not needed (it reports the segment received twice) or a segment declared
//   lost arrives after all; it narrows again by an eighth after 16 rounds without. It is kept per
//   peer with the round trips. Only the segments declared lost are sent again.
// - Duplicates by number. An ack that tells nothing new (a copy, or a stale one that overtook
//   none) changes nothing, and a segment received twice is never taken for a loss: the receiver
//   reports it, and the sender counts the resend as spurious and undoes the window cut it
//   caused.
// - Time-outs. With nothing acknowledged for the retransmission time-out, a probe goes (the first
//   unacknowledged segment again) and the window stays; at the message's tail a probe goes
//   already after two round trips (the last segment in flight, so that the ack shows what is
//   missing). Only the third time-out in a row collapses the window and declares all in flight
//   lost.
// - The window from the path. Each ack gives a delivery rate sample (segments delivered over the
//   time they took, sent or acknowledged, whichever is longer); the bottleneck rate is the
//   highest of the last 10 rounds, and the least round trip the lowest seen in the last 10 s
//   (kept per peer). The window is twice their product (three times until the rate stops growing
//   by a quarter in three rounds), plus what acks arriving in bunches deliver beyond the rate
//   (at least two acks' worth): the same for every transfer over the path, which keeps two at
//   once fair. It backs off (to 7/10) only in a round whose smoothed loss is above 10% (a
//   wire's random loss below that is recovered, not obeyed), or when the least round trip of a
//   round grows beyond what the window itself puts in the queue by half (at least 0.5 ms, and at
//   least twice the round trip's own variation), with at least the path's product in flight: by
//   as much as it grew, to between 1/2 and 17/20. Loss is also a burst: a fifth of a round and at
//   least 16 segments. The ceiling a cut sets rises per round without one: by one segment after
//   a loss, by a 32nd after a queue. Startup ends as well when the round trip grows so. Once the
//   rate has stopped growing, a sample may at most double it. The rate measured last (and
//   whether it had stopped growing) is kept per peer: an exchange that begins within a second of
//   it starts its window from it, once its peer has shown the mark and what it holds.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "rx/rx_engine.h"
#include "rx/rx_rtt.h"
#include "runtime/zt_internal.h"

namespace {

constexpr std::uint32_t SLOTS = 256;   // beyond every window the window byte can name
constexpr std::uint8_t SB_SACKED = 0x01, SB_LOST = 0x02, SB_RESENT = 0x04, SB_TIMED = 0x08;
constexpr int ROUNDS = 10;                              // the rate: the highest of these rounds
constexpr std::int64_t MIN_RTT_KEEP_US = 10000000;      // a least round trip counts this long
constexpr std::int64_t RESUME_US = 1000000;             // a rate measured this recently is resumed
constexpr std::int32_t LOSS_THRESHOLD = 1024 / 10;      // smoothed loss per 1024 that backs off
constexpr std::uint32_t LOSS_MIN = 3;                   // ... with at least this many in a round
constexpr std::uint32_t BURST_MIN = 16;                 // lost in one round: a burst
constexpr std::uint32_t LATER_ARRIVED = 3;              // arrived after it before it is lost
constexpr std::uint8_t REO_MAX = 16;                    // eighths of a round trip
constexpr std::uint32_t REO_QUIET = 16;                 // rounds before the window narrows
constexpr std::uint8_t COLLAPSE_ROW = 3;                // time-outs in a row that collapse
constexpr std::uint32_t BOARDS_MAX = 256;               // in use at once
constexpr int RESENDS = 64;                             // the latest resends, for the peer's word
constexpr int BOARDS_SPARE = 8;                         // kept for reuse

struct seg_state {
  std::int64_t xmit_us;         // when last sent
  std::int64_t first_sent_us;   // rate sample: the send time of the last delivery then
  std::int64_t delivered_us;    // rate sample: when deliveries last moved then
  std::uint32_t delivered;      // rate sample: segments delivered then
  std::uint32_t order;          // of its last send among all sends of the message
  std::uint32_t lost_round;     // when declared lost
  std::uint8_t flags;
  std::uint8_t xmits;
};

enum probe_kind : std::uint8_t { PROBE_NONE, PROBE_FIRST, PROBE_TAIL };

// A resend, remembered beyond its segment's slot: the peer may report it received twice after
// the window has moved on by more than the slots reach.
constexpr std::uint32_t NOT_LOST = 0xFFFFFFFFu;
struct resend {
  std::uint32_t seq;            // RX_MAX_SEGMENTS: none
  std::uint32_t lost_round;     // NOT_LOST: sent again without being declared lost
};

}  // namespace

struct rx_board {
  rx_board* next_free;
  std::uint32_t order;          // sends so far
  std::int64_t last_send_us;
  // deliveries
  std::uint32_t delivered;
  std::int64_t delivered_us;
  std::int64_t first_sent_us;
  std::uint32_t sacked;         // of [seq, sent_hi): held by the peer beyond its cumulative point
  std::uint32_t lost;           // of those: declared lost, not sent again since
  // loss by time: the delivered segment sent last
  std::uint32_t rack_order;
  std::int64_t rack_xmit_us;
  std::int64_t rack_rtt_us;
  std::int64_t reo_due_us;      // the next deadline of a segment not yet lost (0: none)
  // rounds
  std::uint32_t round;
  std::uint32_t next_round_delivered;
  std::uint32_t round_lost, round_delivered;   // this round's declared losses and deliveries
  std::uint32_t prev_lost, prev_delivered;     // the round before's, judged a round late
  std::int64_t round_min_rtt_us;
  std::uint32_t round_samples;  // round trips measured in this round
  std::uint32_t widened_round;  // 1 + the round the reordering window last widened in
  std::uint32_t quiet_rounds;
  // the path
  std::int64_t bw[ROUNDS];      // segments per second, the highest sample of each round
  std::int64_t extra[ROUNDS];   // segments delivered beyond the rate, the most of each round
  std::int64_t min_rtt_us;
  std::int64_t epoch_us;
  std::int64_t epoch_acked;
  std::int64_t full_bw;
  std::uint8_t full_rounds;
  std::uint8_t filled;          // the rate has stopped growing
  std::uint8_t resume;          // the window starts from the rate of the exchange before
  std::int32_t loss_ewma;       // per 1024
  std::uint32_t cap;            // the ceiling a back-off set (0: none)
  std::uint8_t cap_for_loss;    // set for loss (else for a queue)
  std::uint32_t cut_for_loss_round;   // 1 + the round of the last cut for loss (0: none)
  std::uint32_t cap_before, cwnd_before;
  std::uint32_t cut_round;      // the round of the last cut that may be undone
  std::uint8_t cut_undoable;
  // time-outs
  std::int64_t rto_from_us;     // the retransmission time-out runs from here
  std::uint8_t rto_row;         // time-outs in a row
  std::uint8_t tlp_done;
  probe_kind probe;
  std::uint8_t timer_woke;
  std::uint32_t since_ask;
  resend resends[RESENDS];      // the latest, in a ring
  std::uint32_t n_resends;
  seg_state seg[SLOTS];         // by segment number modulo SLOTS; last: not cleared on reuse
};

namespace {

rx_board* free_boards;
int n_free;
std::uint32_t in_use;

seg_state& slot(rx_board* b, std::uint32_t k) { return b->seg[k & (SLOTS - 1)]; }

std::int64_t pass_us() { return std::int64_t(rx_pass_time.sec) * 1000000 + rx_pass_time.usec; }

std::int64_t bw_now(const rx_board* b) { return *std::max_element(b->bw, b->bw + ROUNDS); }
std::int64_t extra_now(const rx_board* b) {
  return *std::max_element(b->extra, b->extra + ROUNDS);
}

std::uint32_t in_flight(const rx_assoc* a, const rx_board* b) {
  return a->sent_hi - a->seq - b->sacked - b->lost;
}

// The reordering window: eighths of the smoothed round trip (of the latest arrival's before any).
std::int64_t reo_window(rx_assoc* a, const rx_board* b) {
  const rx_rtt* r = rx_rtt_peek(a);
  const std::int64_t srtt = r && r->measured() ? r->srtt_us : b->rack_rtt_us;
  const std::uint8_t e = std::max<std::uint8_t>(1, rx_path_of(a)->reo_eighths);
  return srtt * e / 8;
}

// A segment arrived that need not have been sent again, or was declared lost too early: the
// reordering window widens, once per round.
void widen(rx_assoc* a, rx_board* b) {
  b->quiet_rounds = 0;
  if (b->widened_round == b->round + 1) return;
  b->widened_round = b->round + 1;
  rx_path* p = rx_path_of(a);
  p->reo_eighths = std::uint8_t(std::min<int>(REO_MAX, std::max<int>(1, p->reo_eighths) + 1));
}

void cut(rx_assoc* a, rx_board* b, std::uint32_t num, std::uint32_t den, bool undoable) {
  b->cap_before = b->cap;
  b->cwnd_before = a->cwnd;
  b->cut_round = b->round;
  b->cut_undoable = undoable;
  b->cap = std::max(RX_CWND_START, a->cwnd * num / den);
  a->cwnd = std::min(a->cwnd, b->cap);
  ++rx_use.window_cuts;
  ++rx_send_count.losses;
  rx_send_count.loss_cwnd += b->cwnd_before;
}

// A resend the peer did not need: the cut its loss led to (in its round or the next) is undone.
void undo_cut(rx_assoc* a, rx_board* b, std::uint32_t lost_round) {
  if (!b->cut_undoable || lost_round == NOT_LOST || lost_round + 1 < b->cut_round ||
      lost_round > b->cut_round)
    return;
  b->cut_undoable = 0;
  b->cap = b->cap_before;
  a->cwnd = std::max(a->cwnd, b->cwnd_before);
}

// A loss declared in this round or the one before that was none: it no longer counts in its
// round's loss.
void not_lost(rx_board* b, std::uint32_t lost_round) {
  if (lost_round == NOT_LOST) return;
  if (lost_round == b->round && b->round_lost > 0) --b->round_lost;
  else if (lost_round + 1 == b->round && b->prev_lost > 0) --b->prev_lost;
}

void declare_lost(rx_board* b, seg_state& e) {
  e.flags |= SB_LOST;
  e.lost_round = b->round;
  ++b->lost;
  ++b->round_lost;
  ++rx_use.declared_lost;
}

// Declares lost what the latest arrival proves lost; notes the next deadline of the others.
void detect_losses(rx_assoc* a, rx_board* b, std::int64_t now) {
  b->reo_due_us = 0;
  if (b->rack_order == 0) return;   // nothing arrived yet
  const std::int64_t wait = b->rack_rtt_us + reo_window(a, b);
  std::uint32_t held_above = 0, live_above = 0;   // among the segments above the one looked at
  for (std::uint32_t k = a->sent_hi; k-- > a->seq;) {
    seg_state& e = slot(b, k);
    if (e.flags & SB_SACKED) {
      ++held_above;
      ++live_above;
      continue;
    }
    if (e.flags & SB_LOST) continue;
    const bool before = e.order < b->rack_order;   // sent before the latest arrival
    const bool enough = (e.flags & SB_RESENT) || held_above >= std::min(LATER_ARRIVED, live_above);
    ++live_above;
    if (!before || !enough) continue;
    const std::int64_t due = e.xmit_us + wait;
    if (now >= due) {
      declare_lost(b, e);
      --live_above;
      continue;
    }
    if (b->reo_due_us == 0 || due < b->reo_due_us) b->reo_due_us = due;
  }
}

// The round trip the window means to keep: the least one plus the queue the window's own excess
// over the path makes.
std::int64_t intended_rtt(const rx_board* b) {
  const std::int64_t bw = bw_now(b);
  if (bw <= 0) return 0;
  const std::int64_t extra = std::max<std::int64_t>(extra_now(b), 2 * rx_prof.ack_every);
  return 2 * b->min_rtt_us + extra * 1000000 / bw;
}

// A round is judged once the next has ended too: by then the peer has shown which of its
// declared losses were spurious (they no longer count).
void end_round(rx_assoc* a, rx_board* b) {
  const std::uint32_t lost = b->prev_lost, all = b->prev_delivered + b->prev_lost;
  if (all > 0) b->loss_ewma += (std::int32_t(lost * 1024 / all) - b->loss_ewma) / 4;
  // Loss above the threshold over the last rounds, or a burst (a queue that overflowed) in this
  // one: a fifth of the round and at least BURST_MIN segments, which random loss of a few percent
  // does not reach.
  const bool lossy = (b->loss_ewma > LOSS_THRESHOLD && lost >= LOSS_MIN) ||
                     (lost >= BURST_MIN && lost * 5 > all);
  // A queue of our own making: the least round trip of a round of several samples, with at least
  // the path's product in flight, beyond what the window means to queue by half of it (at least
  // 0.5 ms, and at least twice the round trip's own variation: jitter is no queue).
  const std::int64_t intended = intended_rtt(b);
  const rx_rtt* r = rx_rtt_peek(a);
  const std::int64_t slack = std::max({intended / 2, std::int64_t(500),
                                       r && r->measured() ? 2 * r->rttvar_us : 0});
  const std::int64_t bdp = (bw_now(b) * b->min_rtt_us + 999999) / 1000000;
  const bool queued = b->filled && intended > 0 && b->round_samples >= 4 &&
                      in_flight(a, b) >= bdp && b->round_min_rtt_us > intended + slack;
  if (lossy && (!b->cut_for_loss_round || b->round >= b->cut_for_loss_round + 1)) {
    // once per loss event: the rounds just after a cut still show the same overflow
    cut(a, b, 7, 10, true);
    b->cap_for_loss = 1;
    b->cut_for_loss_round = b->round + 1;
    b->filled = 1;
  } else if (queued) {   // by as much as the round trip grew beyond the intended, 1/2 to 17/20
    const std::int64_t q = std::clamp<std::int64_t>(intended * 20 / b->round_min_rtt_us, 10, 17);
    cut(a, b, std::uint32_t(q), 20, true);
    b->cap_for_loss = 0;
    ++rx_use.delay_cuts;
  } else if (b->cap) {   // after a loss by one segment a round, after a queue by a 32nd
    b->cap += b->cap_for_loss ? 1 : std::max<std::uint32_t>(1, b->cap / 32);
    if (b->cap >= 255) b->cap = 0;
  }
  if (!b->filled) {   // the rate stops growing, or the queue grows: the window has filled the path
    const std::int64_t bw = bw_now(b);
    if (b->min_rtt_us > 0 && b->round_samples >= 4 &&
        b->round_min_rtt_us > b->min_rtt_us + std::max(b->min_rtt_us / 2, slack)) {
      b->filled = 1;
    } else if (bw >= b->full_bw * 5 / 4) {
      b->full_bw = bw;
      b->full_rounds = 0;
    } else if (++b->full_rounds >= 3) {
      b->filled = 1;
    }
  }
  rx_path* p = rx_path_of(a);   // what the next exchange to the peer resumes from
  p->bw = bw_now(b);
  p->bw_at_us = pass_us();
  p->bw_filled = b->filled;
  if (b->widened_round != b->round + 1 && ++b->quiet_rounds >= REO_QUIET) {
    b->quiet_rounds = 0;
    if (p->reo_eighths > 1) --p->reo_eighths;
  }
  ++b->round;
  b->bw[b->round % ROUNDS] = 0;
  b->extra[b->round % ROUNDS] = 0;
  b->prev_lost = b->round_lost;
  b->prev_delivered = b->round_delivered;
  b->round_lost = b->round_delivered = 0;
  b->round_min_rtt_us = 0;
  b->round_samples = 0;
}

void set_window(rx_assoc* a, rx_board* b, std::uint32_t acked) {
  const std::int64_t bw = bw_now(b);
  std::int64_t cwnd = a->cwnd ? a->cwnd : RX_CWND_START;
  if (bw > 0 && b->min_rtt_us > 0) {
    const std::int64_t bdp = (bw * b->min_rtt_us + 999999) / 1000000;
    const std::int64_t extra = std::max<std::int64_t>(extra_now(b), 2 * rx_prof.ack_every);
    const std::int64_t target = (b->filled ? 2 : 3) * bdp + extra;
    if (b->resume) cwnd = target;
    else if (b->filled) cwnd = std::min(cwnd + acked, target);
    else if (cwnd < target) cwnd += acked;
  } else {
    cwnd += acked;
  }
  b->resume = 0;
  if (b->cap) cwnd = std::min<std::int64_t>(cwnd, b->cap);
  a->cwnd = std::uint32_t(std::clamp<std::int64_t>(cwnd, RX_CWND_START, 255));
}

// What acks arriving in a bunch deliver beyond what the rate accounts for (the aggregation the
// window must cover as well).
void note_extra(rx_assoc* a, rx_board* b, std::uint32_t newly, std::int64_t now) {
  const std::int64_t bw = bw_now(b);
  std::int64_t expected = b->epoch_us ? bw * (now - b->epoch_us) / 1000000 : 0;
  if (b->epoch_us == 0 || b->epoch_acked <= expected) {
    b->epoch_us = now;
    b->epoch_acked = 0;
    expected = 0;
  }
  b->epoch_acked += newly;
  const std::int64_t extra = std::min<std::int64_t>(b->epoch_acked - expected, a->cwnd);
  std::int64_t& x = b->extra[b->round % ROUNDS];
  x = std::max(x, extra);
}

void note_min_rtt(rx_assoc* a, rx_board* b, std::int64_t rtt, std::int64_t now) {
  rx_path* p = rx_path_of(a);
  if (!p->min_rtt_us || rtt <= p->min_rtt_us || now - p->min_rtt_at_us > MIN_RTT_KEEP_US) {
    p->min_rtt_us = rtt;
    p->min_rtt_at_us = now;
  }
  if (!b->min_rtt_us || rtt < b->min_rtt_us) b->min_rtt_us = rtt;
  if (!b->round_min_rtt_us || rtt < b->round_min_rtt_us) b->round_min_rtt_us = rtt;
  ++b->round_samples;
}

// The peer received segment k twice: when we sent it again (lately), that resend was not
// needed. Once per resend; a segment never sent again was copied on the way.
bool on_duplicate(rx_assoc* a, rx_board* b, std::uint32_t k) {
  const std::uint32_t n = std::min<std::uint32_t>(b->n_resends, RESENDS);
  for (std::uint32_t i = 0; i < n; ++i) {
    resend& r = b->resends[(b->n_resends - 1 - i) % RESENDS];
    if (r.seq != k) continue;
    r.seq = RX_MAX_SEGMENTS;
    ++rx_use.spurious;
    if (r.lost_round == NOT_LOST) return true;   // a probe, or gone back over after a collapse
    not_lost(b, r.lost_round);
    widen(a, b);
    undo_cut(a, b, r.lost_round);
    return true;
  }
  return false;
}

std::int64_t rto_due(rx_assoc* a, const rx_board* b) {
  const std::int64_t ms = rx_retry_interval(a, b->rto_row);
  return b->rto_from_us + (ms < 0 ? 0 : ms * 1000);
}

// The tail probe: nothing new can go (all sent, or the peer's window is full from the first
// unacknowledged segment), nothing timed out yet, segments in flight.
bool tail_probe_armed(const rx_assoc* a, const rx_board* b) {
  const std::uint32_t span = std::clamp<std::uint32_t>(a->peer_window, 1, SLOTS - 1);
  return b->rto_row == 0 && !b->tlp_done && in_flight(a, b) > 0 &&
         (a->sent_hi > a->last_seq || a->sent_hi >= a->seq + span);
}
std::int64_t tail_probe_due(rx_assoc* a, const rx_board* b) {
  const rx_rtt* r = rx_rtt_peek(a);
  const std::int64_t srtt = r && r->measured() ? r->srtt_us : 0;
  const std::int64_t pto = srtt > 0 ? std::max<std::int64_t>(2 * srtt, 1000) : 0;
  if (pto == 0) return 0;   // no round trip known: the time-out only
  return std::max(b->rto_from_us, b->last_send_us) + pto;
}

void arm(rx_assoc* a, rx_board* b) {
  const std::int64_t now = tm_now_us();
  std::int64_t due = rto_due(a, b);
  if (tail_probe_armed(a, b)) {
    const std::int64_t t = tail_probe_due(a, b);
    if (t > 0) due = std::min(due, t);
  }
  if (b->reo_due_us) due = std::min(due, b->reo_due_us);
  std::int64_t ms = std::max<std::int64_t>(1, (due - now + 999) / 1000);
  const std::int32_t r = a->tmo - tm_since_ms(a->started);   // within the message's time-out
  if (r > 0 && ms > r) ms = r;
  rx_arm(a, std::int32_t(std::min<std::int64_t>(ms, RX_MAX_WAIT)));
}

// The segment a probe sends: the first unacknowledged one, or at the tail the last one in flight.
std::uint32_t probe_segment(const rx_assoc* a, rx_board* b) {
  if (b->probe == PROBE_TAIL)
    for (std::uint32_t k = a->sent_hi; k-- > a->seq;)
      if (!(slot(b, k).flags & (SB_SACKED | SB_LOST))) return k;
  return a->seq;
}

}  // namespace

bool rx_board_take(rx_assoc* a) {
  rx_board_drop(a);
  a->peer_sacks = 0;
  if (!rx_prof.sack || a->last_seq == 0 || in_use >= BOARDS_MAX) return false;
  rx_board* b = free_boards;
  if (b) {
    free_boards = b->next_free;
    --n_free;
  } else if (!(b = static_cast<rx_board*>(rx_sys.malloc(sizeof *b)))) {
    return false;   // the sender slides without
  }
  std::memset(b, 0, offsetof(rx_board, seg));   // each slot is set as its segment is first sent
  const std::int64_t now = tm_now_us();
  b->delivered_us = b->first_sent_us = b->rto_from_us = b->last_send_us = now;
  const rx_path* p = rx_path_of(a);
  if (p->min_rtt_us && now - p->min_rtt_at_us <= MIN_RTT_KEEP_US) b->min_rtt_us = p->min_rtt_us;
  if (p->bw > 0 && now - p->bw_at_us <= RESUME_US) {   // once the peer says what it holds
    b->bw[0] = p->bw;
    b->filled = p->bw_filled;
    b->full_bw = p->bw;
    b->resume = 1;
  }
  ++in_use;
  a->board = b;
  return true;
}

void rx_board_drop(rx_assoc* a) {
  rx_board* b = a->board;
  if (!b) return;
  a->board = nullptr;
  --in_use;
  if (n_free < BOARDS_SPARE) {
    b->next_free = free_boards;
    free_boards = b;
    ++n_free;
  } else {
    std::free(b);
  }
}

void rx_board_spare() {
  while (rx_board* b = free_boards) {
    free_boards = b->next_free;
    std::free(b);
  }
  n_free = 0;
}

void rx_board_sent(rx_assoc* a, std::uint32_t k, bool again) {
  rx_board* b = a->board;
  if (!b) return;
  const std::int64_t now = tm_now_us();
  if (in_flight(a, b) == 0) {   // a flight begins: its rate is measured from here
    b->first_sent_us = now;
    b->delivered_us = now;
  }
  seg_state& e = slot(b, k);
  if (!again) {
    e = seg_state{};
    e.xmits = 1;
  } else {
    const bool declared = e.flags & SB_LOST;   // else a probe, or a going back
    b->resends[b->n_resends++ % RESENDS] = {k, declared ? e.lost_round : NOT_LOST};
    if (declared) {
      e.flags &= std::uint8_t(~SB_LOST);
      --b->lost;
    }
    if (e.flags & SB_SACKED) {   // the peer holds it: sent again only by going back
      e.flags &= std::uint8_t(~SB_SACKED);
      --b->sacked;
    }
    e.flags |= SB_RESENT;
    if (e.xmits < 255) ++e.xmits;
  }
  e.xmit_us = now;
  e.order = ++b->order;
  e.delivered = b->delivered;
  e.delivered_us = b->delivered_us;
  e.first_sent_us = b->first_sent_us;
  b->last_send_us = now;
}

// Every segment the ack names held was sent, and it still holds what it held (as far as the
// segments beyond its cumulative point go, and the gap after it included).
bool rx_board_fits(rx_assoc* a, std::uint32_t s, const rx_sack& sk) {
  rx_board* b = a->board;
  for (std::uint32_t j = 0; j < std::uint32_t(sk.n) * 8; ++j)
    if (sk.held(j) && s + 2 + j >= a->sent_hi) return false;
  for (std::uint32_t x = s + 1; x < a->sent_hi; ++x)
    if ((slot(b, x).flags & SB_SACKED) && (x == s + 1 || !sk.held(x - s - 2))) return false;
  return true;
}

bool rx_board_ack(rx_assoc* a, std::uint32_t s, const rx_sack* sk) {
  rx_board* b = a->board;
  const std::int64_t now = pass_us();
  a->rtt_on = 0;   // the scoreboard times the round trips from now on
  std::uint32_t newly = 0;
  seg_state* p = nullptr;   // of the newly delivered segments, the one sent last
  const auto deliver = [&](seg_state& e) {
    if (e.flags & SB_LOST) {   // declared lost, and arrived all the same: too early
      e.flags &= std::uint8_t(~SB_LOST);
      --b->lost;
      not_lost(b, e.lost_round);
      widen(a, b);
    }
    ++newly;
    if (!p || e.order > p->order) p = &e;
  };
  for (std::uint32_t k = a->seq; k <= s; ++k) {
    seg_state& e = slot(b, k);
    if (e.flags & SB_SACKED) --b->sacked;
    else deliver(e);
    e.flags &= std::uint8_t(~SB_SACKED);
  }
  if (sk)
    for (std::uint32_t x = s + 2; x < a->sent_hi; ++x) {
      seg_state& e = slot(b, x);
      if ((e.flags & SB_SACKED) || !sk->held(x - s - 2)) continue;
      deliver(e);
      e.flags |= SB_SACKED;
      ++b->sacked;
    }
  const bool dup = sk && sk->dup && on_duplicate(a, b, sk->dup_seq);
  if (!p) {
    if (s + 1 > a->seq) a->seq = s + 1;
    return dup;
  }

  // Round trip and the least one: from the segment whose ack request this ack answers (the
  // receiver names it), else from the one delivered that was sent last; only from a segment sent
  // once, and once per segment (a copy of the ack is no second sample).
  const std::int64_t rtt = now - p->xmit_us;
  seg_state* t = p;
  if (sk && sk->asked && sk->asked_seq < a->sent_hi && sk->asked_seq + SLOTS >= a->sent_hi)
    t = &slot(b, sk->asked_seq);
  const std::int64_t sample = now - t->xmit_us;
  if (t->xmits == 1 && !(t->flags & SB_TIMED) && sample > 0) {
    t->flags |= SB_TIMED;
    rx_rtt_sample(a, sample);
    note_min_rtt(a, b, sample, now);
  }
  if (p->order > b->rack_order && (p->xmits == 1 || rtt >= b->min_rtt_us)) {
    b->rack_order = p->order;
    b->rack_xmit_us = p->xmit_us;
    b->rack_rtt_us = std::max<std::int64_t>(rtt, 1);
  }
  // The delivery rate since the arrival before p was sent.
  b->delivered += newly;
  const std::int64_t interval = std::max(now - p->delivered_us, p->xmit_us - p->first_sent_us);
  if (interval > 0 && interval >= b->min_rtt_us) {
    std::int64_t rate = std::int64_t(b->delivered - p->delivered) * 1000000 / interval;
    // Once the rate has stopped growing a sample may at most double it: acks bunched after a
    // stall of either end (a process that was not scheduled) deliver much in a short time.
    if (b->filled) rate = std::min(rate, 2 * bw_now(b));
    std::int64_t& x = b->bw[b->round % ROUNDS];
    x = std::max(x, rate);
  }
  b->delivered_us = now;
  b->first_sent_us = p->xmit_us;
  if (s + 1 > a->seq) a->seq = s + 1;   // the first unacknowledged segment from now on
  if (p->delivered >= b->next_round_delivered) {
    if (b->next_round_delivered > 0) end_round(a, b);
    b->next_round_delivered = b->delivered;
  }
  b->round_delivered += newly;
  note_extra(a, b, newly, now);
  b->rto_from_us = now;   // progress: the time-out runs anew
  b->rto_row = 0;
  b->tlp_done = 0;
  detect_losses(a, b, now);
  set_window(a, b, newly);
  return true;
}

int rx_board_slide(rx_assoc* a, const std::uint8_t* msg, int last_len, bool server) {
  rx_board* b = a->board;
  if (a->cwnd == 0) a->cwnd = RX_CWND_START;
  const std::uint32_t flight = in_flight(a, b);
  std::uint32_t budget = a->cwnd > flight ? a->cwnd - flight : 0;
  const std::uint32_t every = std::clamp<std::uint32_t>(a->cwnd / 2, 1, rx_prof.ack_every);
  const auto send = [&](std::uint32_t k, bool ask) {
    const bool last = k == a->last_seq;
    const std::uint8_t f = last ? rx_last_flags(a, server) : ask ? RX_F_ACKREQ : 0;
    return rx_send_seg(a, msg, k, f, last ? last_len : RX_SEG_LEN);
  };
  if (b->probe != PROBE_NONE) {   // goes whatever the window
    const std::uint32_t k = probe_segment(a, b);
    b->probe = PROBE_NONE;
    if (send(k, true) < 0) return -1;
    if (budget > 0) --budget;
  }
  for (std::uint32_t k = a->seq; budget > 0 && b->lost > 0 && k < a->sent_hi; ++k) {
    if (!(slot(b, k).flags & SB_LOST)) continue;
    if (send(k, true) < 0) return -1;
    --budget;
  }
  // New segments, within the peer's window from the first unacknowledged one; an ack asked for
  // every few (at least two in each window).
  const std::uint32_t span = std::clamp<std::uint32_t>(a->peer_window, 1, SLOTS - 1);
  const std::uint32_t end = std::min(a->last_seq + 1, a->seq + span);
  for (; budget > 0 && a->sent_hi < end; --budget) {
    const bool ask = ++b->since_ask >= every;
    if (ask) b->since_ask = 0;
    if (send(a->sent_hi, ask) < 0) return -1;
  }
  a->waiting = 1;
  a->retry_count = 0;
  a->on_timer = do_retransmit;
  arm(a, b);
  return 0;
}

void rx_board_timer(rx_assoc* a) {
  rx_board* b = a->board;
  const std::int64_t now = tm_now_us();
  a->rtt_on = 0;   // no sample from a segment timed before a time-out (Karn)
  b->timer_woke = 1;
  a->waiting = 0;   // the sender runs and arms the timer again
  if (b->reo_due_us && now >= b->reo_due_us) {
    const std::uint32_t lost = b->lost;
    detect_losses(a, b, now);
    if (b->lost > lost) return;
  }
  if (tail_probe_armed(a, b)) {
    const std::int64_t t = tail_probe_due(a, b);
    if (t > 0 && now >= t) {
      b->tlp_done = 1;
      b->probe = PROBE_TAIL;
      ++rx_send_count.probes;
      return;
    }
  }
  if (now < rto_due(a, b)) return;
  ++rx_stats.retrans_requested;
  ++rx_send_count.timeouts;
  if (a->sent_hi > a->last_seq) ++rx_send_count.tmo_all_sent;
  rx_send_count.tmo_idle_us += now - rx_send_count.last_send_us;
  if (rx_retry_interval(a, std::uint32_t(b->rto_row) + 1) < 0) return rx_fail(a, RXE_XMIT_TIMEOUT);
  if (b->rto_row < 255) ++b->rto_row;
  b->rto_from_us = now;
  if (b->rto_row < COLLAPSE_ROW) {   // a probe: the window stays
    b->probe = PROBE_FIRST;
    return;
  }
  // Nothing for three time-outs: all in flight is lost and goes again, what the peer said it
  // holds included (as the classic rule goes back; a peer that no longer holds what it said
  // cannot stall the exchange); the window starts again.
  for (std::uint32_t k = a->seq; k < a->sent_hi; ++k) {
    seg_state& e = slot(b, k);
    if (e.flags & SB_SACKED) --b->sacked;
    if (!(e.flags & SB_LOST)) {
      ++b->lost;
      ++rx_use.declared_lost;
    }
    e.flags = std::uint8_t((e.flags & ~SB_SACKED) | SB_LOST);
    e.lost_round = NOT_LOST;
  }
  cut(a, b, 0, 1, false);
  b->filled = 1;
}

bool rx_board_sane(const rx_assoc* a) {
  const rx_board* b = a->board;
  if (!b) return true;
  if (a->sent_hi < a->seq || a->sent_hi - a->seq >= SLOTS || a->cwnd > 255) return false;
  std::uint32_t sacked = 0, lost = 0;
  for (std::uint32_t k = a->seq; k < a->sent_hi; ++k) {
    const std::uint8_t f = b->seg[k & (SLOTS - 1)].flags;
    if ((f & SB_SACKED) && (f & SB_LOST)) return false;
    sacked += (f & SB_SACKED) ? 1 : 0;
    lost += (f & SB_LOST) ? 1 : 0;
  }
  return sacked == b->sacked && lost == b->lost;
}

bool rx_board_timer_woke(rx_assoc* a) {
  rx_board* b = a->board;
  if (!b || !b->timer_woke) return false;
  b->timer_woke = 0;
  return true;
}

bool rx_parse_sack(const std::uint8_t* p, std::int32_t d, rx_sack* s, bool* bad) {
  *bad = false;
  if (d <= 0) return false;
  if (d < RX_SACK_HDR || p[0] != RX_X_SACK || p[6] > RX_SACK_BYTES || d != RX_SACK_HDR + p[6]) {
    *bad = true;
    return false;
  }
  s->dup = p[1] & RX_XS_DUP;
  s->dup_seq = zt_get_be16(p + 2);
  s->asked = p[1] & RX_XS_ASKED;
  s->asked_seq = zt_get_be16(p + 4);
  s->n = p[6];
  std::memcpy(s->bits, p + RX_SACK_HDR, s->n);
  return true;
}
