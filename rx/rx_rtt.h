// rx_rtt: the retransmission time-out from measured round trips, as a small value type.
//
// The smoothed round trip and its mean deviation, with the standard gains (1/8 and 1/4); the
// time-out is the smoothed round trip plus four deviations, at least the clock's granularity
// above it, kept between a floor and a ceiling. Samples come only from segments sent once (the
// sender's business: an acknowledgement of a resent segment says nothing of which copy arrived).
#pragma once

#include <algorithm>
#include <cstdint>

struct rx_rtt {
  std::int64_t srtt_us = 0;     // 0: no sample yet
  std::int64_t rttvar_us = 0;

  bool measured() const { return srtt_us > 0; }

  void sample(std::int64_t rtt_us) {
    if (rtt_us < 1) rtt_us = 1;
    if (!measured()) {
      srtt_us = rtt_us;
      rttvar_us = rtt_us / 2;
      return;
    }
    const std::int64_t err = srtt_us > rtt_us ? srtt_us - rtt_us : rtt_us - srtt_us;
    rttvar_us += (err - rttvar_us) / 4;
    srtt_us += (rtt_us - srtt_us) / 8;
    if (srtt_us < 1) srtt_us = 1;
  }

  // The time-out in ms: `initial` before any sample; else srtt + max(1 ms, 4 * rttvar) rounded up
  // to whole ms, within [floor, ceiling].
  std::int32_t rto_ms(std::int32_t initial, std::int32_t floor, std::int32_t ceiling) const {
    if (!measured()) return std::clamp(initial, floor, std::max(floor, ceiling));
    const std::int64_t us = srtt_us + std::max<std::int64_t>(1000, 4 * rttvar_us);
    const std::int64_t ms = (us + 999) / 1000;
    return std::int32_t(std::clamp<std::int64_t>(ms, floor, std::max(floor, ceiling)));
  }
};
