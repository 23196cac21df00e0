// kiv: what the test server kivd and the test client kiv share about the basic-type service.
#pragma once

#include <cstdint>

#include "include/zt_runtime.h"

// The service "kiv": identical on the export and the import side.
inline constexpr const char* KIV_NAME = "kiv";
inline constexpr std::int32_t KIV_S_ID = 699;     // service number in every call header
inline constexpr std::int32_t KIV_MODE = 493;     // 0755: owner, group and others may execute
inline constexpr std::int32_t KIV_PORT = 1807;    // UDP port when no "-port" is given
inline constexpr std::int32_t KIV_NPROCS = 10;

// Procedure numbers (the call header's pr), in the order of the procedure table.
enum kiv_proc : std::uint16_t {
  KIV_CHARX, KIV_CHAR2, KIV_SHORT2, KIV_LONG2, KIV_USHORT2, KIV_ULONG2, KIV_USSPX, KIV_ULSPX,
  KIV_FLOAT2, KIV_DOUBLE2
};
// Check value of each procedure; the dispatcher refuses a call whose value differs.
inline constexpr std::int32_t KIV_RANDOM[KIV_NPROCS] = {9, 25, 31, 37, 18, 24, 60, 66, 135, 149};
// Whole call messages (28-byte header, then the arguments) and whole replies (16-byte header,
// then result, 'out' and status), per procedure. Every value travels most significant byte first.
inline constexpr std::int32_t KIV_CALL_LEN[KIV_NPROCS] = {29, 29, 30, 32, 30, 32, 30, 32, 34, 38};
inline constexpr std::int32_t KIV_REPLY_LEN[KIV_NPROCS] = {18, 18, 20, 24, 20, 24, 20, 24, 26, 34};

// The value float2 and double2 judge their 'in' value against (bits 400921FB54442D18).
inline constexpr double KIV_PI = 3.141592653589793;

// The stubs of either side are generated from kiv/kiv.zti at build time (C functions); these are
// the prototypes the generated header gives them, for the programs' own C++ modules.
extern "C" {

// The ten procedures. Each returns 'in' unchanged and derives 'out' from it. In kivd these are
// the implementations; in kiv the client stubs of the same names, which return the failure value
// (255, -1, 65535, 4294967295 or -1.0) with the error record set and store nothing when the call
// fails. status travels both ways: the caller's value goes out, the server's comes back.
std::uint8_t charx(std::uint8_t in, std::uint8_t* out);     // 'out' = 1 for 0, else 0
std::uint8_t char2(std::uint8_t in, std::uint8_t* out);     // 'out' = 2 x 'in' modulo 2^8
std::int16_t short2(std::int16_t in, std::int16_t* out);    // 'out' = 2 x 'in' modulo 2^16
std::int32_t long2(std::int32_t in, std::int32_t* out);     // 'out' = 2 x 'in' modulo 2^32
std::uint16_t ushort2(std::uint16_t in, std::uint16_t* out);
std::uint32_t ulong2(std::uint32_t in, std::uint32_t* out);
std::uint16_t usspx(std::uint16_t in, std::uint16_t* out);  // 'out' = 0x1234
std::uint32_t ulspx(std::uint32_t in, std::uint32_t* out);  // 'out' = 0x12345678
float float2(float in, float* out, std::int16_t* status);   // status -1 when 'in' is not pi
double double2(double in, double* out, std::int16_t* status);

// ---- server side (kiv_server, kivd; the generated server stubs) ----
// Exports "kiv" on the low 16 bits of port as a shared server: the sid, or -1 (error record set).
int export_kiv(std::int32_t port);
// Server stubs, called by the dispatcher: decode the argument data (*len bytes), run the
// procedure, store a zt_allocate'd reply in *reply and its whole length in *len. Argument data
// shorter than the procedure's layout is answered through the error record (runtime code 9).
int server_charx(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len);
int server_char2(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len);
int server_short2(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len);
int server_long2(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len);
int server_ushort2(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len);
int server_ulong2(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len);
int server_usspx(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len);
int server_ulspx(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len);
int server_float2(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len);
int server_double2(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len);

// ---- client side (the generated client stubs) ----
// Imports "kiv" from host and port: the sid, which the stubs then call through, or -1 (error
// record set by import_service).
int import_kiv(const char* host, std::uint16_t port);
int bind_kiv(int sid);      // makes sid the stubs' import; gives the previous one
int free_kiv(int sid);      // free_service(sid), and the stubs have no import afterwards

}  // extern "C"

// kivd's command line: stores the port of "-port" (and the address of "-bind" in kivd_bind);
// 1 when the usage text is due, else 0.
int kivd_options(int argc, char** argv, std::int32_t* port_out);
extern const char* kivd_bind;   // null: every address

// ---- client side (floatpointer, kiv_help, kiv_client) ----
// x in single precision, in a static cell kept until the next call.
float* _fptr(double x);

// Both programs' texts on standard output (each program has its own usage text).
void usage(const char* prog);
void help();
[[noreturn]] void intern_fault();
[[noreturn]] void not_yet();
// kiv's command line: the host and port it names, trace switches applied on the way.
enum kiv_action : std::uint8_t { KIV_RUN, KIV_HELP, KIV_USAGE };
kiv_action kiv_options(int argc, char** argv, const char** host_out, std::int32_t* port_out);
// The ten tests in table order, reports on standard error: 0 all passed, else 1.
int kiv_run_tests();
