// now: the clock of every RX time-out, timer and sweep.
#include <ctime>

#include "rx/rx_internal.h"

static bool held;               // a hold is open
static std::int64_t held_us;    // the time it took

// Monotonic, so that a step of the system clock cannot stretch or cut a time-out.
static std::int64_t read_clock_us() {
  timespec ts{};
  rx_sys.clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::int64_t tm_now_us() { return held ? held_us : read_clock_us(); }

void tm_now(zt_time* t) {
  if (held) {
    t->sec = held_us / 1000000;
    t->usec = std::int32_t(held_us % 1000000);
    return;
  }
  timespec ts{};
  rx_sys.clock_gettime(CLOCK_MONOTONIC, &ts);
  t->sec = ts.tv_sec;
  t->usec = std::int32_t(ts.tv_nsec / 1000);
}

bool tm_hold_begin() {
  if (held) return true;
  held_us = read_clock_us();
  held = true;
  return false;
}

bool tm_hold_at(std::int64_t us) {
  if (held) return true;
  held_us = us;
  held = true;
  return false;
}

void tm_hold_end(bool outer) { held = outer; }
