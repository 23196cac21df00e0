// kiv_client: the test client; calls each procedure of "kiv" once and reports every basic type.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kiv/kiv.h"
#include <kiv.h>   // the generated header: the compiler holds both to the same prototypes

const char* host;            // the server host, an argument of the command line
const float version = 2.0f;  // of this test client

static std::int32_t decimal(const char* s) {  // as atoi reads it, cut to 32 bits on every host
  return std::int32_t(std::uint32_t(std::strtoll(s, nullptr, 10)));
}

// The first argument is the host, whatever it looks like. An option's value is scanned next and
// skipped unless it too begins with '-'; an option that ends the line ends the scan.
kiv_action kiv_options(int argc, char** argv, const char** host_out, std::int32_t* port_out) {
  if (argc < 2) return KIV_USAGE;
  *host_out = argv[1];
  for (int i = 2; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-') continue;
    const bool host_opt = std::strcmp(a, "-host") == 0, port_opt = std::strcmp(a, "-port") == 0;
    const bool rx_opt = std::strcmp(a, "-rxtrace") == 0, zt_opt = std::strcmp(a, "-zttrace") == 0;
    if (host_opt || port_opt || rx_opt || zt_opt) {
      if (i + 1 >= argc) break;
      const char* v = argv[i + 1];
      if (host_opt) *host_out = v;
      if (port_opt) *port_out = decimal(v);
      if (rx_opt) rx_trace(v);
      if (zt_opt) zt_trace(v);
      continue;
    }
    return std::strcmp(a, "-help") == 0 ? KIV_HELP : KIV_USAGE;
  }
  return KIV_RUN;
}

// ---- the tests: each writes its header, then an error report or its findings and ok text on
// one line of standard error, and gives 0 when it passed.

static int test_boolean() {
  std::fprintf(stderr, "Test 'boolean' - ");
  std::uint8_t out = 0;
  const std::uint8_t r = charx(0, &out);
  if (r == 255) { zt_perror("RPC charx() failed"); return 1; }
  int failures = 0;
  if (r == 1) { std::fprintf(stderr, "\n\treturn value failed = %d (%d)", 1, 1); ++failures; }
  if (out == 0) { std::fprintf(stderr, "\n\t'out' parameter failed = %d (%d)", 0, 0); ++failures; }
  if (failures != 0) { std::fprintf(stderr, "\n"); return 1; }
  std::fprintf(stderr, "(%d) ok\n", 0);
  return 0;
}

static int test_unsigned_char() {
  std::fprintf(stderr, "Test 'unsigned char' - ");
  std::uint8_t out = 0;
  const std::uint8_t r = char2(127, &out);
  if (r == 255) { zt_perror("RPC char2() failed"); return 1; }
  int failures = 0;
  if (r != 127) {
    std::fprintf(stderr, "\n\treturn value failed = %d (%d)", int(std::int8_t(r)), 127);
    ++failures;
  }
  if (out != 254) {
    std::fprintf(stderr, "\n\t'out' parameter failed = %d (%d)", int(std::int8_t(out)), 254);
    ++failures;
  }
  if (failures != 0) { std::fprintf(stderr, "\n"); return 1; }
  std::fprintf(stderr, "(%u) ok\n", 127u);
  return 0;
}

static int test_short_integer() {
  std::fprintf(stderr, "Test 'short integer' - ");
  std::int16_t out = 0;
  const std::int16_t r = short2(16383, &out);
  if (r == -1) { zt_perror("RPC short2() failed"); return 1; }
  int failures = 0;
  if (r != 16383) {
    std::fprintf(stderr, "\n\treturn value failed = %d (%d)", r, 16383);
    ++failures;
  }
  if (out != 32766) {
    std::fprintf(stderr, "\n\t'out' parameter failed = %d (%d)", out, 32766);
    ++failures;
  }
  if (failures != 0) { std::fprintf(stderr, "\n"); return 1; }
  std::fprintf(stderr, "(%d) ok\n", 16383);
  return 0;
}

// The texts say long; the values are 32 bits wide on every host and are widened to print.
static int test_long_integer() {
  std::fprintf(stderr, "Test 'long integer' - ");
  std::int32_t out = 0;
  const std::int32_t r = long2(1073741823, &out);
  if (r == -1) { zt_perror("RPC failed"); return 1; }
  int failures = 0;
  if (r != 1073741823) {
    std::fprintf(stderr, "\n\treturn value failed = %ld (%ld)", long(r), 1073741823L);
    ++failures;
  }
  if (out != 2147483646) {
    std::fprintf(stderr, "\n\t'out' parameter failed = %ld (%ld)", long(out), 2147483646L);
    ++failures;
  }
  if (failures != 0) { std::fprintf(stderr, "\n"); return 1; }
  std::fprintf(stderr, "(%ld) ok\n", 1073741823L);
  return 0;
}

static int test_short_cardinal() {
  std::fprintf(stderr, "Test 'short cardinal' - ");
  std::uint16_t out = 0;
  const std::uint16_t r = ushort2(32767, &out);
  if (r == 65535) { zt_perror("RPC failed"); return 1; }
  int failures = 0;
  if (r != 32767) {
    std::fprintf(stderr, "\n\treturn value failed = %u (%u)", unsigned(r), 32767u);
    ++failures;
  }
  if (out != 65534) {
    std::fprintf(stderr, "\n\t'out' parameter failed = %u (%u)", unsigned(out), 65534u);
    ++failures;
  }
  if (failures != 0) { std::fprintf(stderr, "\n"); return 1; }
  std::fprintf(stderr, "(%u) ok\n", 32767u);
  return 0;
}

static int test_long_cardinal() {
  std::fprintf(stderr, "Test 'long cardinal' - ");
  std::uint32_t out = 0;
  const std::uint32_t r = ulong2(2147483647u, &out);
  if (r == 4294967295u) { zt_perror("RPC failed"); return 1; }
  int failures = 0;
  if (r != 2147483647u) {
    std::fprintf(stderr, "\n\treturn value failed = %lu (%lu) [ = %lx (%lx)]", (unsigned long)r,
                 2147483647UL, (unsigned long)r, 0x7fffffffUL);
    ++failures;
  }
  if (out != 4294967294u) {
    std::fprintf(stderr, "\n\t'out' parameter failed = %lu (%lu)", (unsigned long)out,
                 4294967294UL);
    ++failures;
  }
  if (failures != 0) { std::fprintf(stderr, "\n"); return 1; }
  std::fprintf(stderr, "(%lu) ok\n", 2147483647UL);
  return 0;
}

static int test_short_unspecified() {
  std::fprintf(stderr, "Test 'short unspecified' - ");
  std::uint16_t out = 0;
  const std::uint16_t r = usspx(0x1234, &out);
  if (r == 65535) { zt_perror("RPC failed"); return 1; }
  int failures = 0;
  if (r != 0x1234) {
    std::fprintf(stderr,
                 "\n\treturn value did not match = 0x%x (0x%x) [Probably different CPU architechture]",
                 unsigned(r), 0x1234u);
    ++failures;
  }
  if (out != 0x1234) {
    std::fprintf(stderr,
                 "\n\t'out' parameter did not match = 0x%x (0x%x) [Probably different CPU architechture]",
                 unsigned(out), 0x1234u);
    ++failures;
  }
  if (failures != 0) { std::fprintf(stderr, "\n"); return 1; }
  std::fprintf(stderr, "(0x%x) ok\n", 0x1234u);
  return 0;
}

static int test_long_unspecified() {
  std::fprintf(stderr, "Test 'long unspecified' - ");
  std::uint32_t out = 0;
  const std::uint32_t r = ulspx(0x12345678u, &out);
  if (r == 4294967295u) { zt_perror("RPC failed"); return 1; }
  int failures = 0;
  if (r != 0x12345678u) {
    std::fprintf(stderr,
                 "\n\treturn value did not match = 0x%lx (0x%lx) [Not reciprocal byteswapping]",
                 (unsigned long)r, 0x12345678UL);
    ++failures;
  }
  if (out != 0x12345678u) {
    std::fprintf(stderr,
                 "\n\t'out' parameter did not match = 0x%lx (0x%lx) [Not reciprocal byteswapping]",
                 (unsigned long)out, 0x12345678UL);
    ++failures;
  }
  if (failures != 0) { std::fprintf(stderr, "\n"); return 1; }
  std::fprintf(stderr, "(0x%lx) ok\n", 0x12345678UL);
  return 0;
}

// Both bounds lie below the spacing of the values near pi: the bits must come back unchanged.
// A failed call gives -1.0, and only a result that truncates to -1 is taken for one.
static int test_float() {
  const float single_pi = float(KIV_PI);      // 40490FDB, 3.1415927410125732
  const double twice = double(2.0f * single_pi);  // 40C90FDB, 6.2831854820251465
  std::fprintf(stderr, "Test 'float' - ");
  float out = 0.0f;
  std::int16_t status = 0;
  const float r = float2(single_pi, &out, &status);
  if (std::trunc(r) == -1.0f) { zt_perror("RPC failed"); return 1; }
  int failures = 0;
  if (status != 0) {
    std::fprintf(stderr, "status=%d\n", status);
    std::fprintf(stderr, "\n\tThe test server did not recognize the value of the 'in' parameter.\n");
    std::fprintf(stderr, "\tThere is probably a problem with the machine conversion of type 'float'.\n");
    ++failures;
  }
  const double dr = std::fabs(double(single_pi) - double(r));
  if (dr > 1e-8) {
    std::fprintf(stderr, "\n\treturn value failed =\n\t %40.17f\n\t(%40.17f)\n\tdelta=%40.17f",
                 double(r), double(single_pi), dr);
    ++failures;
  }
  const double dout = std::fabs(double(out) - twice);
  if (dout > 1e-8) {
    std::fprintf(stderr, "\n\t'out' parameter failed =\n\t %40.17f\n\t (%40.17f)\n\tdelta=%40.17f",
                 double(out), twice, dout);
    ++failures;
  }
  if (failures != 0) { std::fprintf(stderr, "\n"); return 1; }
  std::fprintf(stderr, "(%g) ok\n", double(single_pi));
  return 0;
}

static int test_double_float() {
  const double twice = 2.0 * KIV_PI;  // 6.283185307179586
  std::fprintf(stderr, "Test 'double float' - ");
  double out = 0.0;
  std::int16_t status = 0;
  const double r = double2(KIV_PI, &out, &status);
  if (std::trunc(r) == -1.0) { zt_perror("RPC failed"); return 1; }
  int failures = 0;
  if (status != 0) {
    std::fprintf(stderr, "\n\tThe server did not recognize the value of the 'in' parameter.\n");
    std::fprintf(stderr, "\tThere is probably a problem with the machine conversion of type 'double'.\n");
    ++failures;
  }
  const double dr = std::fabs(KIV_PI - r);
  if (dr > 1e-16) {
    std::fprintf(stderr, "\n\treturn value failed =\n\t %40.17f\n\t(%40.17f)\n\tdelta=%40.17f", r,
                 KIV_PI, dr);
    ++failures;
  }
  const double dout = std::fabs(out - twice);
  if (dout > 1e-16) {
    std::fprintf(stderr, "\n\t'out' parameter failed =\n\t %40.17f\n\t(%40.17f)\n\tdelta=%40.17f",
                 out, twice, dout);
    ++failures;
  }
  if (failures != 0) { std::fprintf(stderr, "\n"); return 1; }
  std::fprintf(stderr, "(%g) ok\n", KIV_PI);
  return 0;
}

int kiv_run_tests() {
  static int (*const tests[])() = {
      test_boolean,        test_unsigned_char,  test_short_integer,     test_long_integer,
      test_short_cardinal, test_long_cardinal,  test_short_unspecified, test_long_unspecified,
      test_float,          test_double_float};
  int failed = 0;
  for (int (*t)() : tests) failed |= t();  // every test runs, whatever the ones before gave
  return failed;
}

#ifndef KIV_NO_MAIN  // the test suite builds this file without main to check the option scan
// Exit status: 0 all ten passed, 2 a test or a call failed; 0 for usage and help, 1 no import.
int main(int argc, char** argv) {
  std::int32_t port = KIV_PORT;
  switch (kiv_options(argc, argv, &host, &port)) {
    case KIV_RUN: break;
    case KIV_HELP: help(); return 0;
    case KIV_USAGE: usage(argv[0]); help(); return 0;
  }
  std::printf("'%s' v %.2f: test ZT/RPC version %d.%d for simple variables to '%s'\n", KIV_NAME,
              double(version), zt_version, zt_revision, host);
  std::fflush(stdout);  // ahead of the reports on standard error
  if (import_kiv(host, std::uint16_t(port)) == -1) {  // the low 16 bits
    zt_perror("import");
    return 1;
  }
  return kiv_run_tests() != 0 ? 2 : 0;
}
#endif
