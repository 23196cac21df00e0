// now: the clock of every RX time-out, timer and sweep.
#include <ctime>

#include "rx/rx_internal.h"

// Monotonic, so that a step of the system clock cannot stretch or cut a time-out.
void tm_now(zt_time* t) {
  timespec ts{};
  rx_sys.clock_gettime(CLOCK_MONOTONIC, &ts);
  t->sec = ts.tv_sec;
  t->usec = std::int32_t(ts.tv_nsec / 1000);
}

std::int64_t tm_now_us() {
  timespec ts{};
  rx_sys.clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
