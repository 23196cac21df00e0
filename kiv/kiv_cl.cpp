// kiv_cl: the import of "kiv" and the ten client stubs that call its procedures remotely.
#include <cassert>
#include <cstring>

#include "kiv/kiv.h"
#include "runtime/zt_internal.h"

namespace {
// Each client stub turns a C++ call into one remote call and its reply back into values. A stub
// gets a zeroed buffer, writes the arguments behind the call header, sends it through the current
// import, checks the reply length, then copies the results out and frees the reply. The import is
// one variable shared by the stubs, so import_kiv or bind_kiv must set it before the first call.
// Failures come back as a fixed value per return type, with the caller's 'out' and status
// untouched.
constexpr const char* MODULE = "kiv_cl";
}

static std::int32_t _kiv_import = -1;  // the import every stub calls through

// Drops the old sid before the attempt, without freeing it, and hands import_service the address
// of the stubs' import.
int import_kiv(const char* host, std::int32_t port) {
  _kiv_import = -1;
  return import_service(KIV_NAME, host, std::uint16_t(port), 0, 1, 0, 0, 0, nullptr, 800, p_rx,
                        p_null, p_null, 0, 5, KIV_MODE, 0, 0, 0, 20, KIV_S_ID, &_kiv_import);
}

// Swaps without checking sid; the returned value lets a caller switch imports for a while and bind
// the old one again.
int bind_kiv(int sid) {
  const int previous = _kiv_import;
  _kiv_import = sid;
  return previous;
}

// The stubs lose their import whatever free_service returns and whichever sid was passed, so a
// caller holding another import must bind it again.
int free_kiv(int sid) {
  const int r = free_service(sid);
  _kiv_import = -1;
  return r;
}

// A call buffer with room for the call header, cleared so that the header's reserved bytes,
// which zt_call leaves alone, carry nothing of this process; null with zt_allocate's error.
static std::uint8_t* new_call(kiv_proc pr) {
  // pr indexes the length table, so the enum order must match it: KIV_DOUBLE2 is 9 and gives 38
  // bytes.
  std::uint8_t* buf = static_cast<std::uint8_t*>(zt_allocate(KIV_CALL_LEN[pr]));
  if (buf != nullptr) std::memset(buf, 0, std::size_t(KIV_CALL_LEN[pr]));
  return buf;
}

// Sends the whole message, header included, with the procedure's check value; no stub touches buf
// afterwards.
static std::uint8_t* call(kiv_proc pr, std::uint8_t* buf) {
  return zt_call(ZT_RPC_CALL, _kiv_import, pr, KIV_RANDOM[pr], buf, KIV_CALL_LEN[pr]);
}

// zt_call leaves the reply data length in the import's rxcall. A reply shorter than the
// procedure's layout is a failed call: its data is freed and nothing is read from it.
static bool complete(std::uint8_t* data, kiv_proc pr, const char* stub, int line) {
  // recvlen excludes the reply header, hence the subtraction: double2 needs 34 - 16 = 18 bytes. A
  // longer reply passes, and a missing descriptor counts as incomplete.
  const service_descriptor* sd = zt_sgetptr(_kiv_import);
  if (sd != nullptr && sd->rxcall.recvlen >= KIV_REPLY_LEN[pr] - ZT_REPLYHDR_LEN) return true;
  zt_deallocate(data);
  // Set after the free, so this is the error the caller finds; line is a fixed number that tells
  // the stubs apart.
  zt_seterr(ZT_ET_RUNTIME, ZTE_INCOMPLETE_RECV, stub, MODULE, line);
  return false;
}

std::uint8_t charx(std::uint8_t in, std::uint8_t* out) {
  std::uint8_t* buf = new_call(KIV_CHARX);
  if (buf == nullptr) return 255;
  buf[ZT_CALLHDR_LEN] = in;
  std::uint8_t* r = call(KIV_CHARX, buf);
  // The null test must come first, since complete() frees the data it rejects.
  if (r == nullptr || !complete(r, KIV_CHARX, "charx()", 100)) return 255;
  // Results are copied before the reply is freed.
  const std::uint8_t result = r[0];
  *out = r[1];
  zt_deallocate(r);
  return result;
}

// With 'in' 127 the reply bytes are 7F FE, giving 127 and 'out' 254.
std::uint8_t char2(std::uint8_t in, std::uint8_t* out) {
  std::uint8_t* buf = new_call(KIV_CHAR2);
  if (buf == nullptr) return 255;
  buf[ZT_CALLHDR_LEN] = in;
  std::uint8_t* r = call(KIV_CHAR2, buf);
  if (r == nullptr || !complete(r, KIV_CHAR2, "char2()", 101)) return 255;
  const std::uint8_t result = r[0];
  *out = r[1];
  zt_deallocate(r);
  return result;
}

std::int16_t short2(std::int16_t in, std::int16_t* out) {
  std::uint8_t* buf = new_call(KIV_SHORT2);
  if (buf == nullptr) return -1;
  // The cast keeps the bit pattern, so -1 travels as FF FF and the cast on the reply restores the
  // sign.
  zt_put_be16(buf + ZT_CALLHDR_LEN, std::uint16_t(in));
  std::uint8_t* r = call(KIV_SHORT2, buf);
  if (r == nullptr || !complete(r, KIV_SHORT2, "short2()", 102)) return -1;
  const std::int16_t result = std::int16_t(zt_get_be16(r));
  *out = std::int16_t(zt_get_be16(r + 2));
  zt_deallocate(r);
  return result;
}

std::int32_t long2(std::int32_t in, std::int32_t* out) {
  std::uint8_t* buf = new_call(KIV_LONG2);
  if (buf == nullptr) return -1;
  zt_put_be32(buf + ZT_CALLHDR_LEN, std::uint32_t(in));
  std::uint8_t* r = call(KIV_LONG2, buf);
  if (r == nullptr || !complete(r, KIV_LONG2, "long2()", 103)) return -1;
  // Result in bytes 0 to 3, 'out' in 4 to 7.
  const std::int32_t result = std::int32_t(zt_get_be32(r));
  *out = std::int32_t(zt_get_be32(r + 4));
  zt_deallocate(r);
  return result;
}

std::uint16_t ushort2(std::uint16_t in, std::uint16_t* out) {
  std::uint8_t* buf = new_call(KIV_USHORT2);
  // 65535 is also a possible result, so the return value alone does not prove a failure.
  if (buf == nullptr) return 65535;
  zt_put_be16(buf + ZT_CALLHDR_LEN, in);
  std::uint8_t* r = call(KIV_USHORT2, buf);
  if (r == nullptr || !complete(r, KIV_USHORT2, "ushort2()", 104)) return 65535;
  const std::uint16_t result = zt_get_be16(r);
  *out = zt_get_be16(r + 2);
  zt_deallocate(r);
  return result;
}

std::uint32_t ulong2(std::uint32_t in, std::uint32_t* out) {
  std::uint8_t* buf = new_call(KIV_ULONG2);
  if (buf == nullptr) return 4294967295u;
  zt_put_be32(buf + ZT_CALLHDR_LEN, in);
  std::uint8_t* r = call(KIV_ULONG2, buf);
  if (r == nullptr || !complete(r, KIV_ULONG2, "ulong2()", 105)) return 4294967295u;
  const std::uint32_t result = zt_get_be32(r);
  *out = zt_get_be32(r + 4);
  zt_deallocate(r);
  return result;
}

// 0x1234 travels as 12 34 on any host, so a swapped value shows up at the caller.
std::uint16_t usspx(std::uint16_t in, std::uint16_t* out) {
  std::uint8_t* buf = new_call(KIV_USSPX);
  if (buf == nullptr) return 65535;
  zt_put_be16(buf + ZT_CALLHDR_LEN, in);
  std::uint8_t* r = call(KIV_USSPX, buf);
  if (r == nullptr || !complete(r, KIV_USSPX, "usspx()", 106)) return 65535;
  const std::uint16_t result = zt_get_be16(r);
  *out = zt_get_be16(r + 2);
  zt_deallocate(r);
  return result;
}

std::uint32_t ulspx(std::uint32_t in, std::uint32_t* out) {
  std::uint8_t* buf = new_call(KIV_ULSPX);
  if (buf == nullptr) return 4294967295u;
  zt_put_be32(buf + ZT_CALLHDR_LEN, in);
  std::uint8_t* r = call(KIV_ULSPX, buf);
  if (r == nullptr || !complete(r, KIV_ULSPX, "ulspx()", 107)) return 4294967295u;
  const std::uint32_t result = zt_get_be32(r);
  *out = zt_get_be32(r + 4);
  zt_deallocate(r);
  return result;
}

float float2(float in, float* out, std::int16_t* status) {
  std::uint8_t* buf = new_call(KIV_FLOAT2);
  if (buf == nullptr) return -1.0f;
  std::uint32_t bits = 0;
  // Copied at once, because the static cell behind _fptr is overwritten by its next call.
  std::memcpy(&bits, _fptr(in), sizeof bits);  // the single-precision pattern, on any host
  std::uint8_t* p = zt_put_be32(buf + ZT_CALLHDR_LEN, bits);
  // The caller's status is sent too, so it must be set before the call.
  p = zt_put_be16(p, std::uint16_t(*status));
  // 28 header bytes + 4 + 2 = 34, the table's length for this procedure.
  assert(p == buf + KIV_CALL_LEN[KIV_FLOAT2]);
  std::uint8_t* r = call(KIV_FLOAT2, buf);
  if (r == nullptr || !complete(r, KIV_FLOAT2, "float2()", 108)) return -1.0f;
  const float result = zt_get_bef32(r);
  *out = zt_get_bef32(r + 4);
  *status = std::int16_t(zt_get_be16(r + 8));
  zt_deallocate(r);
  return result;
}

double double2(double in, double* out, std::int16_t* status) {
  std::uint8_t* buf = new_call(KIV_DOUBLE2);
  if (buf == nullptr) return -1.0;
  std::uint8_t* p = zt_put_bef64(buf + ZT_CALLHDR_LEN, in);
  p = zt_put_be16(p, std::uint16_t(*status));
  assert(p == buf + KIV_CALL_LEN[KIV_DOUBLE2]);
  std::uint8_t* r = call(KIV_DOUBLE2, buf);
  if (r == nullptr || !complete(r, KIV_DOUBLE2, "double2()", 109)) return -1.0;
  // Result in bytes 0 to 7, 'out' in 8 to 15, status in 16 and 17.
  const double result = zt_get_bef64(r);
  *out = zt_get_bef64(r + 8);
  *status = std::int16_t(zt_get_be16(r + 16));
  zt_deallocate(r);
  return result;
}
