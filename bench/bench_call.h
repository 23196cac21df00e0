// bench_call: the calls the benchmarks make through the runtime to their own services.
#pragma once

#include <cstdint>
#include <cstring>

#include "include/zt_runtime.h"

// A call buffer with room for the header and n argument bytes, the header cleared; null when
// there is no memory.
inline std::uint8_t* new_call(std::int32_t n) {
  auto* b = static_cast<std::uint8_t*>(zt_allocate(ZT_CALLHDR_LEN + n));
  if (b) std::memset(b, 0, ZT_CALLHDR_LEN);
  return b;
}

// One call of a char2 procedure `pr` (a byte in; that byte and twice it back); false when it
// failed or came back wrong.
inline bool call_char2(int sid, std::uint16_t pr, std::uint8_t v) {
  std::uint8_t* b = new_call(1);
  if (!b) return false;
  b[ZT_CALLHDR_LEN] = v;
  std::uint8_t* r = zt_call(ZT_RPC_CALL, sid, pr, 0, b, ZT_CALLHDR_LEN + 1);
  if (!r) return false;
  const bool ok = r[0] == v && r[1] == std::uint8_t(2u * v);
  zt_deallocate(r);
  return ok;
}
