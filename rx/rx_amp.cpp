// rx_amp: no amplifier for forged sources.
//
// Whoever sends a call may write any address into its datagram as the source, and what a server
// sends in answer goes to that address: a short call that draws a long reply, resent on the
// schedule, turns a forger's bytes into many more at its victim. Toward an address that has not
// proven that it receives there, a server sends in answer to what came from it in an exchange (its
// acks, the reply's segments, resends, error packets) at most three times the IP bytes that came,
// except that the first segment of a reply longer than one may go alone up to nine times. A reply
// the budget does not cover goes as that first segment alone, asking for its ack (a burst of one),
// and each ack then releases one written window; a resend the budget lacks waits for the peer's
// answer to a ping (a peer of the written rules answers a ping that matches its association), one
// ping per round of the written schedule and at most four from the reply's last advance, each
// answer releasing one resend round. Anyone can send acks and answers (their call numbers are the
// sender's own and seq is predictable): what they release is drawn from token buckets, one per
// address and one in total, the total shared evenly among the addresses that draw. Proven
// addresses (a challenge's token returned, a probe's bytes repeated) are kept in the bounded,
// ageing table of rx_key.h; toward them nothing here applies.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rx/rx_engine.h"
#include "rx/rx_key.h"
#include "runtime/zt_internal.h"

// ---------------------------------------------------------------------------------------------
// The policy

int rx_amp_policy = RX_AMPLIFY_BOUNDED;
static bool policy_chosen;   // by the program: the environment no longer decides

static const char* const POLICY_NAME[] = {"written", "bounded", "marked"};

int rx_setamplify(int policy) {
  if (policy < RX_AMPLIFY_WRITTEN || policy > RX_AMPLIFY_MARKED) return -1;   // record untouched
  rx_amp_policy = policy;
  policy_chosen = true;
  return 0;
}

int rx_getamplify(void) { return rx_amp_policy; }

void rx_amplify_at_open() {
  if (policy_chosen) return;
  const char* v = std::getenv("ZT_RX_AMPLIFY");
  if (!v) return;
  for (int p = RX_AMPLIFY_WRITTEN; p <= RX_AMPLIFY_MARKED; ++p)
    if (std::strcmp(v, POLICY_NAME[p]) == 0) {
      rx_amp_policy = p;
      return;
    }
  std::fprintf(stderr,
               "ZT_RX_AMPLIFY=\"%s\" is not an amplification policy (written, bounded or marked); "
               "using %s\n",
               v, POLICY_NAME[rx_amp_policy]);
}

bool rx_amp_refuses(const rx_hdr& h) {
  if (rx_amp_policy != RX_AMPLIFY_MARKED || h.ptype != RX_T_CALL || h.spare == RX_MARK ||
      h.spare == RX_MARK_WAITS)
    return false;
  ++rx_use.unmarked_refused;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Whom the bounds concern

bool rx_amp_applies(const rx_assoc* a) {
  return rx_amp_policy != RX_AMPLIFY_WRITTEN && a->kind == RX_SERVER &&
         !rx_addr_proven(a->peer_addr);
}

// ---------------------------------------------------------------------------------------------
// The budget of an exchange

static std::int64_t heard_bytes;   // what the datagram being handled funds
static std::int64_t answered;      // what was sent since it came

void rx_amp_sent(rx_assoc* a, std::int64_t ip) {
  if (a->kind != RX_SERVER) return;
  a->amp_out += ip;
  answered += ip;
}

void rx_amp_heard(rx_assoc* a, const rx_hdr& h, std::int32_t d) {
  heard_bytes = 0;
  answered = 0;
  if (a->kind != RX_SERVER) return;
  if (h.ptype != RX_T_CALL && !(h.ptype == RX_T_CNTRL && (h.pflags & RX_F_ACKREQ))) return;
  heard_bytes = rx_amp_ip(d);
  a->amp_in += heard_bytes;
}

void rx_amp_exchange_begins(rx_assoc* a) {
  a->amp_in = heard_bytes;
  a->amp_out = answered;
  a->amp_pings = 0;
  a->amp_ping_out = 0;
  a->amp_release = 0;
  a->amp_starved = 0;
  a->amp_sched_us = 0;
  a->amp_sched_cb = nullptr;
}

void rx_amp_released(rx_assoc* a, bool advanced) {
  if (a->kind != RX_SERVER) return;
  a->amp_release = 1;
  if (!advanced) return;
  // The schedule begins anew from an advance, and so do its pings; the ack stopped the timer,
  // a wait for tokens with it.
  a->amp_pings = 0;
  a->amp_ping_out = 0;
  a->amp_starved = 0;
  a->amp_sched_us = 0;
  a->amp_sched_cb = nullptr;
}

void rx_amp_answered(rx_assoc* a, const rx_hdr& h) {
  if (a->kind != RX_SERVER || !a->amp_ping_out || h.calln != a->calln) return;
  a->amp_ping_out = 0;
  a->amp_release = 1;
  if (a->state == RX_S_SENDING && a->waiting == 1 && !a->amp_starved) a->waiting = 0;
}

// Rounds of the written schedule passed since the sending last advanced: its time-outs end at
// base, 3, 7 and 15 times base (400, 1200, 2800 and 6000 ms by default).
static int written_round(const rx_assoc* a) {
  const std::int64_t ms = (tm_now_us() - a->progress_us) / 1000 + RX_TICK / 2;
  int k = 0;
  while (k < RX_AMP_PINGS && ms >= std::int64_t(rx.base_tmo) * ((std::int64_t(2) << k) - 1)) ++k;
  return k;
}

// A ping for a's exchange, if this round of the schedule has none yet: the first may go at once,
// each later one a round of the schedule after the one before.
static void ping(rx_assoc* a) {
  if (a->amp_pings >= RX_AMP_PINGS || a->amp_pings > written_round(a)) return;
  ++a->amp_pings;
  if (rx_send_probe(a) < 0) return;   // a failed send: the next round tries again
  a->amp_ping_out = 1;
  ++rx_use.amp_pings;
}

void rx_amp_hold(rx_assoc* a) {
  ++rx_use.amp_held;
  ping(a);
}

void rx_amp_ask_proof(rx_assoc* a) {
  if (rx_prof.mark && a->peer_marked) ping(a);
}

// ---------------------------------------------------------------------------------------------
// Token buckets: one per address in a bounded table (the one that drew the longest ago makes
// room; a new one starts full), one in total. An address's bucket fills at its share, the total
// rate divided among the addresses that drew in the last second, at most the per-address rate: so
// the buckets of all never fill faster than the total, an address that has drawn less has more
// left and is served first, and while fewer than total / per-address addresses draw each has its
// whole rate. A bucket holds 10 ms of its rate, at least two written windows.

static std::int64_t per_rate = std::int64_t(32) << 20;   // bytes a second
static std::int64_t total_rate = std::int64_t(128) << 20;

int rx_setackrate(std::int64_t per_address, std::int64_t total) {
  if (per_address < 1024 || total < per_address || total > (std::int64_t(1) << 40)) return -1;
  per_rate = per_address;
  total_rate = total;
  return 0;
}

void rx_getackrate(std::int64_t* per_address, std::int64_t* total) {
  *per_address = per_rate;
  *total = total_rate;
}

static constexpr int BUCKETS = 4096;
static constexpr int NEAR = 8;   // slots an address's bucket may lie in

static std::uint32_t mix(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x;
}
static constexpr std::int64_t BURST_US = 10000;
static constexpr std::int64_t MIN_BURST = 2 * 3 * (RX_MAX_DGRAM + RX_IP_OVERHEAD);
static constexpr std::int64_t DRAWING_US = 1000000;   // an address draws if it drew this lately
static constexpr std::int64_t RECOUNT_US = 100000;

struct bucket {
  std::uint32_t addr;
  bool used;
  std::int64_t tokens;
  std::int64_t at_us;      // filled up to this time
  std::int64_t drew_us;    // last asked for tokens
};
static bucket buckets[BUCKETS];
static std::int64_t total_tokens, total_at_us;
static bool total_started;
static std::int32_t drawing = 1;
static std::int64_t counted_us;

void rx_amp_buckets_forget() {
  for (bucket& b : buckets) b = bucket{};
  total_started = false;
  drawing = 1;
  counted_us = 0;
}

static std::int64_t burst_of(std::int64_t rate) {
  return std::max(MIN_BURST, rate * BURST_US / 1000000);
}

static void fill(std::int64_t* tokens, std::int64_t* at_us, std::int64_t rate, std::int64_t now) {
  const std::int64_t dt = std::clamp<std::int64_t>(now - *at_us, 0, 1000000);
  *tokens = std::min(burst_of(rate), *tokens + rate * dt / 1000000);
  *at_us = now;
}

static bucket* bucket_of(std::uint32_t addr, std::int64_t now, std::int64_t share) {
  const std::uint32_t h = mix(addr ^ 0x5bd1e995u);
  bucket* room = nullptr;
  for (int i = 0; i < NEAR; ++i) {
    bucket& b = buckets[(h + std::uint32_t(i)) % BUCKETS];
    if (b.used && b.addr == addr) return &b;
    if (!room || !b.used || (room->used && b.drew_us < room->drew_us)) room = &b;
  }
  // A new one is full, and draws from now on (its first draw counts it among those that do).
  *room = bucket{.addr = addr, .used = true, .tokens = burst_of(share), .at_us = now,
                 .drew_us = now - DRAWING_US};
  return room;
}

bool rx_amp_take(std::uint32_t addr, std::int64_t bytes, std::int64_t now, std::int32_t* wait_ms) {
  if (now - counted_us >= RECOUNT_US || counted_us > now) {
    std::int32_t n = 0;
    for (const bucket& b : buckets) n += b.used && now - b.drew_us < DRAWING_US;
    drawing = std::max(n, 1);
    counted_us = now;
  }
  const std::int64_t share = std::clamp<std::int64_t>(total_rate / drawing, 1, per_rate);
  bucket* b = bucket_of(addr, now, share);
  if (now - b->drew_us >= DRAWING_US) ++drawing;   // one more draws from now on
  b->drew_us = now;
  fill(&b->tokens, &b->at_us, share, now);
  if (!total_started) {
    total_tokens = burst_of(total_rate);
    total_at_us = now;
    total_started = true;
  }
  fill(&total_tokens, &total_at_us, total_rate, now);
  // A round larger than a full bucket goes once the bucket is full.
  const std::int64_t need_b = std::min(bytes, burst_of(share));
  const std::int64_t need_t = std::min(bytes, burst_of(total_rate));
  if (b->tokens >= need_b && total_tokens >= need_t) {
    b->tokens -= need_b;
    total_tokens -= need_t;
    return true;
  }
  const std::int64_t us = std::max((need_b - std::min(need_b, b->tokens)) * 1000000 / share,
                                   (need_t - std::min(need_t, total_tokens)) * 1000000 / total_rate);
  *wait_ms = std::int32_t(std::clamp<std::int64_t>((us + 999) / 1000, 1, RX_MAX_WAIT));
  return false;
}

// A wait for tokens: the timer stands for it, and for the schedule's deadline it holds back, which
// is armed again once the tokens are there.
static void tokens_due(rx_assoc* a) {
  a->amp_starved = 0;
  a->on_timer = a->amp_sched_cb ? a->amp_sched_cb : do_retransmit;
  a->amp_sched_cb = nullptr;
  const std::int64_t due = a->amp_sched_us;
  a->amp_sched_us = 0;
  a->waiting = 0;   // the released round goes now
  if (due == 0) return;
  const std::int64_t left_ms = (due - tm_now_us() + 999) / 1000;
  // (No std::min of a temporary here: a reference to one gives the function an unwinding path.)
  rx_arm(a, left_ms <= 0 ? rx_first_rto(a) : left_ms < INT32_MAX ? std::int32_t(left_ms) : INT32_MAX);
}

bool rx_amp_draw(rx_assoc* a, std::int64_t bytes) {
  std::int32_t wait_ms = 0;
  if (rx_amp_take(a->peer_addr, bytes, tm_now_us(), &wait_ms)) {
    a->amp_release = 0;
    ++rx_use.amp_released;
    return true;
  }
  ++rx_use.amp_starved;
  if (!a->amp_starved) {
    a->amp_sched_us = a->timer != 0 ? a->due_us : 0;
    a->amp_sched_cb = a->on_timer;
    a->amp_starved = 1;
  }
  rx_arm(a, wait_ms);
  a->on_timer = tokens_due;
  a->waiting = 1;
  return false;
}
