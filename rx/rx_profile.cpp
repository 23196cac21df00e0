// rx_profile: the two profiles of the one engine, and how a program or its environment picks one.
//
// `classic` keeps the protocol's classic rules byte for byte and timer for timer (window 3, a first time-out
// of 400 ms doubling per retry, the retry limit, the reply sent to completion before rx_put_reply
// returns, ICMP errors ignored). `fast` is the default; what it changes is switched on here, field
// by field, and read where it matters: the sender, the clock, the receive handlers.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rx/rx_internal.h"

const rx_profile RX_CLASSIC{.id = RX_PROFILE_CLASSIC, .name = "classic", .first_wait = RX_TICK,
                            .timer_floor = RX_TICK, .icmp = false, .measured_rto = false,
                            .rto_floor = RX_TICK, .resend_on_repeat = false,
                            .retry_to_timeout = false, .mark = false, .sliding = false,
                            .ack_every = 0, .handover = true, .reply_acks = false,
                            .carried_acks = false, .offload = false, .probe_rtos = 0,
                            .probe_floor = 0, .sack = false, .linger = false};
const rx_profile RX_FAST{.id = RX_PROFILE_FAST, .name = "fast", .first_wait = 0, .timer_floor = 1,
                         .icmp = true, .measured_rto = true, .rto_floor = 5,
                         .resend_on_repeat = true, .retry_to_timeout = true, .mark = true,
                         .sliding = true, .ack_every = 8, .handover = true,
                         .reply_acks = true, .carried_acks = true, .offload = true, .probe_rtos = 4,
                         .probe_floor = 100, .sack = true, .linger = true};

// The most the window byte can say. A sender toward a peer that says what it holds sizes its
// window from the path it measures (rx_sack), so the advertised window only bounds what one
// exchange may keep in flight: at 1 ms one-way delay over the emulated wire the path holds more
// than 255 segments, and 160 (the window while senders grew theirs until a loss) took twice as
// long for 1 MiB. A window-only sender (an older fast build) may overrun a short queue with it.
std::uint32_t rx_fast_window = 255;

int rx_setwindow(int n) {
  if (n < 1 || n > 255) return -1;   // record untouched
  rx_fast_window = std::uint32_t(n);
  return 0;
}

rx_profile rx_prof = RX_FAST;
static bool chosen;   // by the program: the environment no longer decides

static const rx_profile* profile_of(int id) {
  if (id == RX_PROFILE_CLASSIC) return &RX_CLASSIC;
  if (id == RX_PROFILE_FAST) return &RX_FAST;
  return nullptr;
}

int rx_setprofile(int profile) {
  const rx_profile* p = profile_of(profile);
  if (!p) return -1;   // record untouched, as with rx_settmo
  rx_prof = *p;
  chosen = true;
  return 0;
}

int rx_getprofile(void) { return rx_prof.id; }

void rx_profile_forget_choice() { chosen = false; }

void rx_profile_at_open() {
  if (chosen) return;
  const char* v = std::getenv("ZT_RX_PROFILE");
  if (!v) return;
  if (std::strcmp(v, "classic") == 0) {
    rx_prof = RX_CLASSIC;
  } else if (std::strcmp(v, "fast") == 0) {
    rx_prof = RX_FAST;
  } else {
    std::fprintf(stderr, "ZT_RX_PROFILE=\"%s\" is not an RX profile (classic or fast); using %s\n",
                 v, rx_prof.name);
  }
}

// The linger of a profile that may linger, from ZT_RX_LINGER_US when the endpoint opens (0 to
// 1000 us; unset or 0: a receiver sleeps at once).
std::int32_t rx_linger_env = 0;

void rx_linger_at_open() {
  rx_linger_env = 0;
  const char* v = std::getenv("ZT_RX_LINGER_US");
  if (!v) return;
  char* end = nullptr;
  const long us = std::strtol(v, &end, 10);
  if (end != v && *end == '\0' && us >= 0 && us <= 1000) {
    rx_linger_env = std::int32_t(us);
  } else {
    std::fprintf(stderr, "ZT_RX_LINGER_US=\"%s\" is not a linger (0 to 1000 us); using 0\n", v);
  }
}

// ---------------------------------------------------------------------------------------------
// Offload: what the program allows (rx_setoffload, else ZT_RX_OFFLOAD when the endpoint opens),
// and what the kernel refused on this endpoint.

int rx_offload_mask = RX_OFFLOAD_ALL;
int rx_offload_lacking;
static bool offload_chosen;

int rx_setoffload(int mask) {
  if (mask & ~RX_OFFLOAD_ALL) return -1;   // record untouched
  rx_offload_mask = mask;
  offload_chosen = true;
  return 0;
}

int rx_getoffload(void) { return rx_offload_mask & ~rx_offload_lacking; }

void rx_offload_refused(int bit) {
  if (rx_offload_lacking & bit) return;
  rx_offload_lacking |= bit;
  ++rx_use.offload_missing;
}

void rx_offload_at_open() {
  rx_offload_lacking = 0;   // a new socket (and perhaps a new kernel feature) tries again
  if (offload_chosen) return;
  const char* v = std::getenv("ZT_RX_OFFLOAD");
  if (!v) return;
  char* end = nullptr;
  const long m = std::strtol(v, &end, 0);
  if (std::strcmp(v, "all") == 0) {
    rx_offload_mask = RX_OFFLOAD_ALL;
  } else if (std::strcmp(v, "none") == 0) {
    rx_offload_mask = 0;
  } else if (end != v && *end == '\0' && m >= 0 && m <= RX_OFFLOAD_ALL) {
    rx_offload_mask = int(m);
  } else {
    std::fprintf(stderr, "ZT_RX_OFFLOAD=\"%s\" is not an offload mask (all, none or 0-15); using %d\n",
                 v, rx_offload_mask);
  }
}
