// kiv_server: the export of "kiv", its server stubs and the ten procedure implementations.
#include <cassert>
#include <cmath>
#include <cstdio>

#include "kiv/kiv.h"
#include "runtime/zt_internal.h"

namespace {
constexpr const char* MODULE = "kiv_server";
}

static const zt_procedure _kiv_procedures[KIV_NPROCS] = {
    server_charx, server_char2, server_short2, server_long2,  server_ushort2,
    server_ulong2, server_usspx, server_ulspx, server_float2, server_double2};
static const std::uint16_t _kiv_permission[KIV_NPROCS] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
static const std::int32_t (&_kiv_random)[KIV_NPROCS] = KIV_RANDOM;
static std::int32_t _kiv_export = -1;

int export_kiv(std::int32_t port) {
  _kiv_export = -1;
  return export_service(KIV_NAME, nullptr, std::uint16_t(port), 0, 1, 0, 0, 0, nullptr, 800, p_rx,
                        p_null, p_null, 60, 30, KIV_MODE, 0, 0, 0, 20, _kiv_procedures, KIV_NPROCS,
                        _kiv_permission, _kiv_random, KIV_S_ID, &_kiv_export);
}

// ---- the implementations: result = 'in'; arithmetic on unsigned values wraps, never overflows

std::uint8_t charx(std::uint8_t in, std::uint8_t* out) {
  *out = in == 0 ? 1 : 0;
  return in;
}
std::uint8_t char2(std::uint8_t in, std::uint8_t* out) {
  *out = std::uint8_t(2u * in);
  return in;
}
std::int16_t short2(std::int16_t in, std::int16_t* out) {
  *out = std::int16_t(std::uint16_t(2u * std::uint16_t(in)));
  return in;
}
std::int32_t long2(std::int32_t in, std::int32_t* out) {
  *out = std::int32_t(2u * std::uint32_t(in));
  return in;
}
std::uint16_t ushort2(std::uint16_t in, std::uint16_t* out) {
  *out = std::uint16_t(2u * in);
  return in;
}
std::uint32_t ulong2(std::uint32_t in, std::uint32_t* out) {
  *out = 2u * in;
  return in;
}
std::uint16_t usspx(std::uint16_t in, std::uint16_t* out) {
  *out = 0x1234;
  return in;
}
std::uint32_t ulspx(std::uint32_t in, std::uint32_t* out) {
  *out = 0x12345678;
  return in;
}
// A NaN is not farther than the bound and so passes; the status is all the caller learns.
float float2(float in, float* out, std::int16_t* status) {
  const double d = std::fabs(double(in) - KIV_PI);
  if (d > 1e-6) {
    std::printf("Compare failed\n %40.17f\t,%40.17f\n", d, KIV_PI);
    std::fflush(stdout);  // kivd is usually ended by a signal, which would lose buffered text
    *status = -1;
  }
  *out = 2.0f * in;
  return in;
}
// Exact: pi widened from single precision is not pi, and a NaN is equal to nothing.
double double2(double in, double* out, std::int16_t* status) {
  if (!(in == KIV_PI)) *status = -1;
  *out = 2.0 * in;
  return in;
}

// ---- the server stubs. The dispatcher fills reply bytes 0-15; results follow from 16.

// *len becomes the reply length even when allocation fails: then *reply stays null and the
// dispatcher answers with zt_allocate's error.
static std::uint8_t* new_reply(std::uint8_t** reply, std::int32_t* len, std::int32_t n) {
  *len = n;
  *reply = static_cast<std::uint8_t*>(zt_allocate(n));
  return *reply;
}

int server_charx(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  if (*len < 1) {
    zt_seterr(ZT_ET_RUNTIME, ZTE_INCOMPLETE_RECV, "server_charx()", MODULE, 100); return -1;
  }
  std::uint8_t out = 0;
  const std::uint8_t r = charx(data[0], &out);
  std::uint8_t* p = new_reply(reply, len, KIV_REPLY_LEN[KIV_CHARX]);
  if (p == nullptr) return -1;
  p[16] = r; p[17] = out;
  return 0;
}

int server_char2(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  if (*len < 1) {
    zt_seterr(ZT_ET_RUNTIME, ZTE_INCOMPLETE_RECV, "server_char2()", MODULE, 101); return -1;
  }
  std::uint8_t out = 0;
  const std::uint8_t r = char2(data[0], &out);
  std::uint8_t* p = new_reply(reply, len, KIV_REPLY_LEN[KIV_CHAR2]);
  if (p == nullptr) return -1;
  p[16] = r; p[17] = out;
  return 0;
}

int server_short2(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  if (*len < 2) {
    zt_seterr(ZT_ET_RUNTIME, ZTE_INCOMPLETE_RECV, "server_short2()", MODULE, 102); return -1;
  }
  std::int16_t out = 0;
  const std::int16_t r = short2(std::int16_t(zt_get_be16(data)), &out);
  std::uint8_t* p = new_reply(reply, len, KIV_REPLY_LEN[KIV_SHORT2]);
  if (p == nullptr) return -1;
  zt_put_be16(zt_put_be16(p + 16, std::uint16_t(r)), std::uint16_t(out));
  return 0;
}

int server_long2(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  if (*len < 4) {
    zt_seterr(ZT_ET_RUNTIME, ZTE_INCOMPLETE_RECV, "server_long2()", MODULE, 103); return -1;
  }
  std::int32_t out = 0;
  const std::int32_t r = long2(std::int32_t(zt_get_be32(data)), &out);
  std::uint8_t* p = new_reply(reply, len, KIV_REPLY_LEN[KIV_LONG2]);
  if (p == nullptr) return -1;
  zt_put_be32(zt_put_be32(p + 16, std::uint32_t(r)), std::uint32_t(out));
  return 0;
}

int server_ushort2(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  if (*len < 2) {
    zt_seterr(ZT_ET_RUNTIME, ZTE_INCOMPLETE_RECV, "server_ushort2()", MODULE, 104); return -1;
  }
  std::uint16_t out = 0;
  const std::uint16_t r = ushort2(zt_get_be16(data), &out);
  std::uint8_t* p = new_reply(reply, len, KIV_REPLY_LEN[KIV_USHORT2]);
  if (p == nullptr) return -1;
  zt_put_be16(zt_put_be16(p + 16, r), out);
  return 0;
}

int server_ulong2(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  if (*len < 4) {
    zt_seterr(ZT_ET_RUNTIME, ZTE_INCOMPLETE_RECV, "server_ulong2()", MODULE, 105); return -1;
  }
  std::uint32_t out = 0;
  const std::uint32_t r = ulong2(zt_get_be32(data), &out);
  std::uint8_t* p = new_reply(reply, len, KIV_REPLY_LEN[KIV_ULONG2]);
  if (p == nullptr) return -1;
  zt_put_be32(zt_put_be32(p + 16, r), out);
  return 0;
}

int server_usspx(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  if (*len < 2) {
    zt_seterr(ZT_ET_RUNTIME, ZTE_INCOMPLETE_RECV, "server_usspx()", MODULE, 106); return -1;
  }
  std::uint16_t out = 0;
  const std::uint16_t r = usspx(zt_get_be16(data), &out);
  std::uint8_t* p = new_reply(reply, len, KIV_REPLY_LEN[KIV_USSPX]);
  if (p == nullptr) return -1;
  zt_put_be16(zt_put_be16(p + 16, r), out);
  return 0;
}

int server_ulspx(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  if (*len < 4) {
    zt_seterr(ZT_ET_RUNTIME, ZTE_INCOMPLETE_RECV, "server_ulspx()", MODULE, 107); return -1;
  }
  std::uint32_t out = 0;
  const std::uint32_t r = ulspx(zt_get_be32(data), &out);
  std::uint8_t* p = new_reply(reply, len, KIV_REPLY_LEN[KIV_ULSPX]);
  if (p == nullptr) return -1;
  zt_put_be32(zt_put_be32(p + 16, r), out);
  return 0;
}

int server_float2(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  if (*len < 6) {
    zt_seterr(ZT_ET_RUNTIME, ZTE_INCOMPLETE_RECV, "server_float2()", MODULE, 108); return -1;
  }
  float out = 0.0f;
  std::int16_t status = std::int16_t(zt_get_be16(data + 4));
  const float r = float2(zt_get_bef32(data), &out, &status);
  std::uint8_t* p = new_reply(reply, len, KIV_REPLY_LEN[KIV_FLOAT2]);
  if (p == nullptr) return -1;
  std::uint8_t* q = zt_put_bef32(zt_put_bef32(p + 16, r), out);
  q = zt_put_be16(q, std::uint16_t(status));
  assert(q == p + KIV_REPLY_LEN[KIV_FLOAT2]);
  return 0;
}

int server_double2(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  if (*len < 10) {
    zt_seterr(ZT_ET_RUNTIME, ZTE_INCOMPLETE_RECV, "server_double2()", MODULE, 109); return -1;
  }
  double out = 0.0;
  std::int16_t status = std::int16_t(zt_get_be16(data + 8));
  const double r = double2(zt_get_bef64(data), &out, &status);
  std::uint8_t* p = new_reply(reply, len, KIV_REPLY_LEN[KIV_DOUBLE2]);
  if (p == nullptr) return -1;
  std::uint8_t* q = zt_put_bef64(zt_put_bef64(p + 16, r), out);
  q = zt_put_be16(q, std::uint16_t(status));
  assert(q == p + KIV_REPLY_LEN[KIV_DOUBLE2]);
  return 0;
}
