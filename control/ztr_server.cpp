// ztr_server: the implicit export of the control service. Its tables, export_ztr and the server
// stubs are generated from control/ztr.zti.
#include "control/ztr.h"
#include <ztr.h>   // the generated header: the compiler holds both to the same prototypes
#include "runtime/zt_internal.h"

std::uint16_t ztr_first_service = 0;

int ztr_export_step(const service_descriptor* first) {
  ztr_first_service = first->s_id;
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
