// bench_kiv: the long2 call of kivd's service as the benchmarks that talk to kivd by hand write it.
#pragma once

#include <cstdint>
#include <cstring>

#include "include/zt_runtime.h"

inline constexpr std::int32_t KIV_S_ID = 699;
inline constexpr std::uint16_t LONG2 = 3;
inline constexpr std::int32_t LONG2_CHECK = 37;

// The call header of long2 for a message of `len` bytes, as this system writes it: byte order 2,
// float format 1, version 2.14; the fields it does not set are zero.
inline void put_long2_header(std::uint8_t* m, std::uint32_t len) {
  std::memset(m, 0, ZT_CALLHDR_LEN);
  m[0] = 2;
  m[1] = 1;
  m[2] = 2;
  m[3] = 14;
  zt_put_le32(m + 4, len);
  zt_put_le32(m + 8, LONG2_CHECK);
  zt_put_le16(m + 12, KIV_S_ID);
  zt_put_le16(m + 14, LONG2);
  zt_put_le16(m + 20, ZT_RPC_CALL);
}
