// ztr_server: the control service's tables, its export (implicit and explicit) and server stubs.
#include <cassert>

#include "control/ztr.h"
#include "runtime/zt_internal.h"

static constexpr const char* MODULE = "ztr_server";

const zt_procedure _ztr_procedures[ZTR_NPROCS] = {server_util, server_newserv, server_freeserv,
                                                  server_zt_stat, server_stat_req};
const std::uint16_t _ztr_permission[ZTR_NPROCS] = {1, 1, 1, 1, 1};
const std::int32_t _ztr_random[ZTR_NPROCS] = {12, 9, 8, 49, 76};
std::int32_t _ztr_export = -1;

int ztr_export_step(const service_descriptor* first) {
  auto* cd = static_cast<service_descriptor*>(zt_allocate(sizeof(service_descriptor)));
  if (!cd) return -1;
  // Fields the control service has no argument for follow the service that brought it in: its
  // call time-out bounds the control service's replies, and its ids make the owner class of the
  // permission test the server's own (mode 511 lets every class through anyway).
  *cd = service_descriptor{
      .next = nullptr,
      .name = ZTR_NAME,
      .mode = std::uint16_t(ZTR_MODE_IMPLICIT),
      .uid = first->uid,
      .gid = first->gid,
      .created = first->created,
      .host = first->host,
      .port = first->port,
      .as_caller = first->as_caller,
      .server_type = first->server_type,
      .reserved1 = 0,
      .reserved2 = 0,
      .reserved3 = 0,
      .dir_host = first->dir_host,
      .dir_port = first->dir_port,
      .proto = p_rx,
      .proto2 = p_null,
      .proto3 = p_null,
      .xport_tmo = first->xport_tmo,
      .calltmo = first->calltmo,
      .reserved4 = 0,
      .reserved5 = 0,
      .reserved6 = 0,
      .reserved7 = 20,
      .s_id = std::uint16_t(ZTR_S_ID),
      .rxport = first->rxport,
      .handle = -1,
      .rxcall = {},
      .callflags = 0,
      .nprocs = std::int16_t(ZTR_NPROCS),
      .procedures = _ztr_procedures,
      .permission = _ztr_permission,
      .random = _ztr_random,
  };
  zt_service[1] = zt_slot{.type = ZT_SLOT_EXPORTED, .sd = cd};
  q_atail(&exported_services, cd);
  return 0;
}

int export_ztr(std::int32_t port) {
  _ztr_export = -1;
  return export_service(ZTR_NAME, nullptr, std::uint16_t(port), 0, 1, 0, 0, 0, nullptr, 800, p_rx,
                        p_null, p_null, 60, 30, ZTR_MODE, 0, 0, 0, 20, _ztr_procedures,
                        ZTR_NPROCS, _ztr_permission, _ztr_random, ZTR_S_ID, &_ztr_export);
}

// ---- the server stubs. The dispatcher fills reply bytes 0-15; results follow from 16.

// *len becomes the reply length even when allocation fails: then *reply stays null and the
// dispatcher answers with zt_allocate's error.
static std::uint8_t* new_reply(std::uint8_t** reply, std::int32_t* len, ztr_proc pr) {
  *len = ZTR_REPLY_LEN[pr];
  *reply = static_cast<std::uint8_t*>(zt_allocate(*len));
  return *reply;
}

// Whether the call brought the procedure's arguments (the call length minus its header).
static bool has_args(const std::int32_t* len, ztr_proc pr) {
  return *len >= ZTR_CALL_LEN[pr] - ZT_CALLHDR_LEN;
}

int server_util(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  if (!has_args(len, ZTR_UTIL)) {
    zt_seterr(ZT_ET_RUNTIME, ZTE_INCOMPLETE_RECV, "server_util()", MODULE, 90);
    return -1;
  }
  const std::int32_t r = util(std::int32_t(zt_get_be32(data)));
  std::uint8_t* p = new_reply(reply, len, ZTR_UTIL);
  if (!p) return -1;
  zt_put_be32(p + ZT_REPLYHDR_LEN, std::uint32_t(r));
  return 0;
}

int server_newserv(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  if (!has_args(len, ZTR_NEWSERV)) {
    zt_seterr(ZT_ET_RUNTIME, ZTE_INCOMPLETE_RECV, "server_newserv()", MODULE, 102);
    return -1;
  }
  const std::int32_t r = newserv(std::int32_t(zt_get_be32(data)));
  std::uint8_t* p = new_reply(reply, len, ZTR_NEWSERV);
  if (!p) return -1;
  zt_put_be16(p + ZT_REPLYHDR_LEN, std::uint16_t(r));
  return 0;
}

int server_freeserv(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  if (!has_args(len, ZTR_FREESERV)) {
    zt_seterr(ZT_ET_RUNTIME, ZTE_INCOMPLETE_RECV, "server_freeserv()", MODULE, 114);
    return -1;
  }
  freeserv(std::int32_t(zt_get_be32(data)));
  return new_reply(reply, len, ZTR_FREESERV) ? 0 : -1;
}

int server_zt_stat(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  if (!has_args(len, ZTR_ZT_STAT)) {
    zt_seterr(ZT_ET_RUNTIME, ZTE_INCOMPLETE_RECV, "server_zt_stat()", MODULE, 124);
    return -1;
  }
  type2 rec{};
  const std::int32_t r = zt_stat(std::int32_t(zt_get_be32(data)), &rec);
  std::uint8_t* p = new_reply(reply, len, ZTR_ZT_STAT);
  if (!p) return -1;
  std::uint8_t* q = zt_put_be32(p + ZT_REPLYHDR_LEN, std::uint32_t(r));
  q += externalize__type2_ztr(&rec, q);
  assert(q == p + ZTR_REPLY_LEN[ZTR_ZT_STAT]);
  return 0;
}

int server_stat_req(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  if (!has_args(len, ZTR_STAT_REQ)) {
    zt_seterr(ZT_ET_RUNTIME, ZTE_INCOMPLETE_RECV, "server_stat_req()", MODULE, 139);
    return -1;
  }
  stat_req(std::int32_t(zt_get_be32(data)), std::int16_t(zt_get_be16(data + 4)),
           zt_get_be16(data + 6));
  return new_reply(reply, len, ZTR_STAT_REQ) ? 0 : -1;
}
