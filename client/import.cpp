// import: makes a remote service callable; the client's local RX port.
#include <cerrno>
#include <cstdio>

#include "client/zt_client.h"
#include "control/ztr.h"

static constexpr const char* MODULE = "import";

// Gives the slot back after a failure; the descriptor and the local connection go with it.
static int give_up(int sid) {
  ztr_ident_release(sid);
  zt_sdealloc(sid);
  return -1;
}

int import_service(const char* name, const char* host, std::int32_t port, std::int32_t as_caller,
                   std::int32_t server_type, std::int32_t reserved1, std::int32_t reserved2,
                   std::int32_t reserved3, const char* dir_host, std::int32_t dir_port,
                   const zt_protocol* proto, const zt_protocol* proto2, const zt_protocol* proto3,
                   std::int32_t xport_tmo, std::int32_t calltmo, std::int32_t mode,
                   std::int32_t reserved4, std::int32_t reserved5, std::int32_t reserved6,
                   std::int32_t reserved7, std::int32_t s_id, std::int32_t* sid_out) {
  if (!zt_owner_ok()) return -1;
  settrace("tf", zt_tracefile);
  settrace("zt", zt_trace);
  ++zt_statistics.imports;  // failed imports count too
  if (!host || !sid_out) {
    zt_seterr(ZT_ET_UNIX, EINVAL, host ? "import_service(): sid_out" : "import_service(): host",
              MODULE, 31);
    return -1;
  }

  int sid = -1;
  service_descriptor* sd = zt_new_descriptor(ZT_SLOT_IMPORTED, &sid, name, host, port, as_caller,
                                             server_type, reserved1, reserved2, reserved3,
                                             dir_host, dir_port, proto, proto2, proto3, xport_tmo,
                                             calltmo, mode, reserved4, reserved5, reserved6,
                                             reserved7);
  if (!sd) return -1;
  if (zt_tracing(zttrace.i)) std::fprintf(stderr, "import() sid = %d\n", sid);
  sd->s_id = std::uint16_t(s_id);
  if (proto != p_rx) return give_up(sid);  // record untouched

  // An endpoint opened earlier (by an export or import) is shared; rxport then stays 0.
  if (rx_init(&sd->rxport) < 0) return give_up(sid);
  if (rx_setaddress(&sd->rxcall, host, std::uint16_t(port)) < 0) return give_up(sid);
  sd->rxcall.timeout = 0;
  sd->rxcall.flags = 0;
  // The key its calls go with, before the newserv call that may come next.
  if (zt_keys_import_step(sid, sd) < 0) return give_up(sid);
  // A server that gives each client a process of its own is asked for one; calls go there.
  // A server on this host is always shown who sends the newserv call that comes next, with the
  // RX socket it comes from; the local connection of that proof stays open for the life of the
  // import (its end tells the server that this client is gone).
  if (server_type == 0 || server_type == 2) {
    ztr_note_main_port(sd);  // an instance that inherits the import asks there for its own
    ztr_ident_hold(sid, ztr_ident_prove_next(sd));
    if (ztr_import_step(sd, calltmo) < 0) return give_up(sid);
  }

  const int r = zt_tminit(p_rx, sd);
  if (r < 0) {
    zt_seterr(ZT_ET_TRANSPORT, -r, "p_ioctl()", MODULE, 181);
    return give_up(sid);
  }
  *sid_out = sid;
  return sid;
}

std::uint16_t zt_getrxport() {
  int sock = -1;
  std::uint16_t port = 0;
  rx_getsockport(&sock, &port);
  return port;
}
