// kiv_bridge_server: the test server's view of "kiv" (kiv/kiv.h, C++ linkage) on the generated
// server stubs (C linkage), and the ten implementations those stubs call, by the rules of kivd.
#include <cmath>
#include <cstdio>

#include "kiv/kiv.h"

namespace gen {
#include "kiv.h"   // the generated header; zt_runtime.h is in already
}

int export_kiv(std::int32_t port) { return gen::export_kiv(port); }
int server_charx(std::uint8_t* d, std::uint8_t** r, std::int32_t* n) { return gen::server_charx(d, r, n); }
int server_char2(std::uint8_t* d, std::uint8_t** r, std::int32_t* n) { return gen::server_char2(d, r, n); }
int server_short2(std::uint8_t* d, std::uint8_t** r, std::int32_t* n) { return gen::server_short2(d, r, n); }
int server_long2(std::uint8_t* d, std::uint8_t** r, std::int32_t* n) { return gen::server_long2(d, r, n); }
int server_ushort2(std::uint8_t* d, std::uint8_t** r, std::int32_t* n) { return gen::server_ushort2(d, r, n); }
int server_ulong2(std::uint8_t* d, std::uint8_t** r, std::int32_t* n) { return gen::server_ulong2(d, r, n); }
int server_usspx(std::uint8_t* d, std::uint8_t** r, std::int32_t* n) { return gen::server_usspx(d, r, n); }
int server_ulspx(std::uint8_t* d, std::uint8_t** r, std::int32_t* n) { return gen::server_ulspx(d, r, n); }
int server_float2(std::uint8_t* d, std::uint8_t** r, std::int32_t* n) { return gen::server_float2(d, r, n); }
int server_double2(std::uint8_t* d, std::uint8_t** r, std::int32_t* n) { return gen::server_double2(d, r, n); }

// The implementations, with C linkage as the generated stubs call them: 'in' comes back as the
// result, 'out' is derived from it; float2 and double2 judge 'in' against pi.
std::uint8_t gen::charx(std::uint8_t in, std::uint8_t* out) { *out = in == 0 ? 1 : 0; return in; }
std::uint8_t gen::char2(std::uint8_t in, std::uint8_t* out) { *out = std::uint8_t(2u * in); return in; }
std::int16_t gen::short2(std::int16_t in, std::int16_t* out) {
  *out = std::int16_t(std::uint16_t(2u * std::uint16_t(in)));
  return in;
}
std::int32_t gen::long2(std::int32_t in, std::int32_t* out) { *out = std::int32_t(2u * std::uint32_t(in)); return in; }
std::uint16_t gen::ushort2(std::uint16_t in, std::uint16_t* out) { *out = std::uint16_t(2u * in); return in; }
std::uint32_t gen::ulong2(std::uint32_t in, std::uint32_t* out) { *out = 2u * in; return in; }
std::uint16_t gen::usspx(std::uint16_t in, std::uint16_t* out) { *out = 0x1234; return in; }
std::uint32_t gen::ulspx(std::uint32_t in, std::uint32_t* out) { *out = 0x12345678; return in; }
float gen::float2(float in, float* out, std::int16_t* status) {
  const double d = std::fabs(double(in) - KIV_PI);
  if (d > 1e-6) {
    std::printf("Compare failed\n %40.17f\t,%40.17f\n", d, KIV_PI);
    std::fflush(stdout);
    *status = -1;
  }
  *out = 2.0f * in;
  return in;
}
double gen::double2(double in, double* out, std::int16_t* status) {
  if (!(in == KIV_PI)) *status = -1;
  *out = 2.0 * in;
  return in;
}
