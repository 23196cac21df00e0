// ztr_support: the process-wide call statistics and the wire form of their records.
#include <cstdint>

#include "include/zt_runtime.h"

// Counters wrap around; they start at zero and only the control service's reset clears them.
type2 zt_statistics{};

// Every field most significant byte first, so both ends agree whatever their byte order.
std::int32_t externalize__type1_ztr(const type1* rec, std::uint8_t* out) {
  std::uint8_t* p = zt_put_be32(out, rec->spare32);
  p = zt_put_be32(p, rec->calls);
  p = zt_put_be32(p, rec->replies);
  p = zt_put_be32(p, rec->messages);
  p = zt_put_be32(p, rec->oneway_calls);
  p = zt_put_be32(p, rec->unreliable_calls);
  return std::int32_t(p - out);
}

std::int32_t externalize__type2_ztr(const type2* rec, std::uint8_t* out) {
  std::uint8_t* p = zt_put_be16(out, rec->imports);
  p = zt_put_be16(p, rec->exports);
  p = zt_put_be16(p, rec->spawned);
  p = zt_put_be16(p, rec->spare16);
  p = zt_put_be32(p, rec->calls_sent);
  p = zt_put_be32(p, rec->call_bytes_sent);
  p = zt_put_be32(p, rec->reply_bytes_received);
  p += externalize__type1_ztr(&rec->served, p);
  p = zt_put_be32(p, rec->call_bytes_received);
  p = zt_put_be32(p, rec->reply_bytes_sent);
  return std::int32_t(p - out);
}

std::int32_t internalize__type1_ztr(type1* rec, const std::uint8_t* in) {
  rec->spare32 = zt_get_be32(in);
  rec->calls = zt_get_be32(in + 4);
  rec->replies = zt_get_be32(in + 8);
  rec->messages = zt_get_be32(in + 12);
  rec->oneway_calls = zt_get_be32(in + 16);
  rec->unreliable_calls = zt_get_be32(in + 20);
  return 24;
}

std::int32_t internalize__type2_ztr(type2* rec, const std::uint8_t* in) {
  rec->imports = zt_get_be16(in);
  rec->exports = zt_get_be16(in + 2);
  rec->spawned = zt_get_be16(in + 4);
  rec->spare16 = zt_get_be16(in + 6);
  rec->calls_sent = zt_get_be32(in + 8);
  rec->call_bytes_sent = zt_get_be32(in + 12);
  rec->reply_bytes_received = zt_get_be32(in + 16);
  const std::int32_t at = 20 + internalize__type1_ztr(&rec->served, in + 20);
  rec->call_bytes_received = zt_get_be32(in + at);
  rec->reply_bytes_sent = zt_get_be32(in + at + 4);
  return at + 8;
}
