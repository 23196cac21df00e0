// kiv_bridge_client: the test client's view of "kiv" (kiv/kiv.h, C++ linkage) on the generated
// client stubs (C linkage), so that the hand-written program runs on generated stubs unchanged.
#include "kiv/kiv.h"

namespace gen {
#include "kiv.h"   // the generated header; zt_runtime.h is in already
}

std::uint8_t charx(std::uint8_t in, std::uint8_t* out) { return gen::charx(in, out); }
std::uint8_t char2(std::uint8_t in, std::uint8_t* out) { return gen::char2(in, out); }
std::int16_t short2(std::int16_t in, std::int16_t* out) { return gen::short2(in, out); }
std::int32_t long2(std::int32_t in, std::int32_t* out) { return gen::long2(in, out); }
std::uint16_t ushort2(std::uint16_t in, std::uint16_t* out) { return gen::ushort2(in, out); }
std::uint32_t ulong2(std::uint32_t in, std::uint32_t* out) { return gen::ulong2(in, out); }
std::uint16_t usspx(std::uint16_t in, std::uint16_t* out) { return gen::usspx(in, out); }
std::uint32_t ulspx(std::uint32_t in, std::uint32_t* out) { return gen::ulspx(in, out); }
float float2(float in, float* out, std::int16_t* status) { return gen::float2(in, out, status); }
double double2(double in, double* out, std::int16_t* status) { return gen::double2(in, out, status); }
int import_kiv(const char* host, std::int32_t port) { return gen::import_kiv(host, std::uint16_t(port)); }
int bind_kiv(int sid) { return gen::bind_kiv(sid); }
int free_kiv(int sid) { return gen::free_kiv(sid); }
