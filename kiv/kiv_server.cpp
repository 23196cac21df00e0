// kiv_server: the ten procedure implementations of "kiv". The export, the tables and the server
// stubs that call these are generated from kiv/kiv.zti at build time.
#include <cmath>
#include <cstdio>

#include "kiv/kiv.h"
#include <kiv.h>   // the generated header: the compiler holds both to the same prototypes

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
