// ztr_fake: what the stand-in procedures of the control service give behind the recording
// boundary: values the stubs must carry unchanged, and a line on stdout for the two procedures
// without result.
#pragma once

#include <cstdint>
#include <cstdio>

#include "include/zt_runtime.h"

inline std::int32_t fake_util(std::int32_t request) { return request * 3 + 1; }
inline std::int32_t fake_newserv(std::int32_t exitword) { return 0x12340000 + 4000 + exitword; }   // 16 bits go back
inline void fake_freeserv(std::int32_t request) { std::printf("freeserv %d\n", int(request)); }
inline void fake_stat_req(std::int32_t request, std::int16_t a, std::uint16_t b) {
  std::printf("stat_req %d %d %u\n", int(request), int(a), unsigned(b));
}
inline std::int32_t fake_zt_stat(std::int32_t request, type2* rec) {
  std::uint32_t v = std::uint32_t(request) << 24;   // every counter its own value
  rec->imports = std::uint16_t(v + 1);
  rec->exports = std::uint16_t(v + 2);
  rec->spawned = std::uint16_t(v + 3);
  rec->spare16 = std::uint16_t(v + 4);
  rec->calls_sent = v + 0x01020305;
  rec->call_bytes_sent = v + 6;
  rec->reply_bytes_received = v + 7;
  rec->served = {v + 8, v + 9, v + 10, v + 11, v + 12, v + 13};
  rec->call_bytes_received = v + 14;
  rec->reply_bytes_sent = v + 15;
  return request - 1;
}
