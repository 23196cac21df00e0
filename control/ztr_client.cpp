// ztr_client: the control service's client stubs; each calls through the import _ztr_import.
#include <cstring>

#include "control/ztr.h"
#include "runtime/zt_internal.h"

static constexpr const char* MODULE = "ztr_client";

// A call buffer with room for the call header, cleared so that the header's reserved bytes,
// which the call functions leave alone, carry nothing of this process; null with zt_allocate's
// error.
static std::uint8_t* new_call(ztr_proc pr) {
  auto* buf = static_cast<std::uint8_t*>(zt_allocate(ZTR_CALL_LEN[pr]));
  if (buf) std::memset(buf, 0, std::size_t(ZTR_CALL_LEN[pr]));
  return buf;
}

static std::uint8_t* call(ztr_proc pr, std::uint8_t* buf) {
  return zt_call(ZT_RPC_CALL, _ztr_import, pr, _ztr_random[pr], buf, ZTR_CALL_LEN[pr]);
}

static std::int32_t send(ztr_proc pr, std::uint8_t* buf) {
  return zt_send_call(ZT_RPC_NORESULT, _ztr_import, pr, _ztr_random[pr], buf, ZTR_CALL_LEN[pr]);
}

// zt_call leaves the reply data length in the import's rxcall. A reply shorter than the
// procedure's layout is a failed call: its data is freed and nothing is read from it.
static bool complete(std::uint8_t* data, ztr_proc pr, const char* stub, int line) {
  const service_descriptor* sd = zt_sgetptr(_ztr_import);
  if (sd && sd->rxcall.recvlen >= ZTR_REPLY_LEN[pr] - ZT_REPLYHDR_LEN) return true;
  zt_deallocate(data);
  zt_seterr(ZT_ET_RUNTIME, ZTE_INCOMPLETE_RECV, stub, MODULE, line);
  return false;
}

std::int32_t ztr_util(std::int32_t request) {
  std::uint8_t* buf = new_call(ZTR_UTIL);
  if (!buf) return -1;
  zt_put_be32(buf + ZT_CALLHDR_LEN, std::uint32_t(request));
  std::uint8_t* r = call(ZTR_UTIL, buf);
  if (!r || !complete(r, ZTR_UTIL, "ztr_util()", 46)) return -1;
  const std::int32_t result = std::int32_t(zt_get_be32(r));
  zt_deallocate(r);
  return result;
}

std::uint16_t ztr_newserv(std::int32_t exitword) {
  std::uint8_t* buf = new_call(ZTR_NEWSERV);
  if (!buf) return 65535;
  zt_put_be32(buf + ZT_CALLHDR_LEN, std::uint32_t(exitword));
  std::uint8_t* r = call(ZTR_NEWSERV, buf);
  if (!r || !complete(r, ZTR_NEWSERV, "ztr_newserv()", 57)) return 65535;
  const std::uint16_t port = zt_get_be16(r);
  zt_deallocate(r);
  return port;
}

std::int32_t ztr_freeserv(std::int32_t request) {
  std::uint8_t* buf = new_call(ZTR_FREESERV);
  if (!buf) return -1;
  zt_put_be32(buf + ZT_CALLHDR_LEN, std::uint32_t(request));
  return send(ZTR_FREESERV, buf);
}

std::int32_t ztr_zt_stat(std::int32_t request, type2* rec) {
  std::uint8_t* buf = new_call(ZTR_ZT_STAT);
  if (!buf) return -1;
  zt_put_be32(buf + ZT_CALLHDR_LEN, std::uint32_t(request));
  std::uint8_t* r = call(ZTR_ZT_STAT, buf);
  if (!r || !complete(r, ZTR_ZT_STAT, "ztr_zt_stat()", 76)) return -1;
  const std::int32_t result = std::int32_t(zt_get_be32(r));
  internalize__type2_ztr(rec, r + 4);
  zt_deallocate(r);
  return result;
}

std::int32_t ztr_stat_req(std::int32_t request, std::int16_t a, std::uint16_t b) {
  std::uint8_t* buf = new_call(ZTR_STAT_REQ);
  if (!buf) return -1;
  std::uint8_t* p = zt_put_be32(buf + ZT_CALLHDR_LEN, std::uint32_t(request));
  zt_put_be16(zt_put_be16(p, std::uint16_t(a)), b);
  return send(ZTR_STAT_REQ, buf);
}
