// ztr_cl: the re-pointing of the process's control-service import at one server after the other,
// and the control service's steps inside import and release of a private server. The import
// itself (import_ztr, bind_ztr, free_ztr) and the client stubs are generated from control/ztr.zti.
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "control/ztr.h"
#include "rx/rx_internal.h"
#include "rx/rx_key.h"
#include "runtime/zt_internal.h"

static constexpr const char* MODULE = "ztr_cl";

int ztr_imported = 0;

int ztr_link(service_descriptor* sd) {
  // A slot that was released and taken again by another service is no control import: calls
  // through it would run that service's procedures.
  service_descriptor* cd = _ztr_import < 0 || _ztr_import >= ZT_MAX_SERVICES
                               ? nullptr
                               : zt_sgetptr(_ztr_import);
  if (!cd || cd->s_id != ZTR_S_ID) {
    zt_seterr(ZT_ET_RUNTIME, ZTE_NOSERVICETYPE, "no such service", MODULE, 38);
    return -1;
  }
  cd->rxcall.peer_port = sd->rxcall.peer_port;
  cd->rxcall.peer_addr = sd->rxcall.peer_addr;
  cd->rxcall.timeout = sd->rxcall.timeout;
  cd->port = rx_host16(sd->rxcall.peer_port);
  // A request about that service goes with its key (or in the clear when it has none).
  if (&cd->rxcall != &sd->rxcall) rx_key_attach(&cd->rxcall, rx_key_of_calldesc(&sd->rxcall));
  return 0;
}

std::int32_t ztr_stat_reset() {
  service_descriptor* cd = _ztr_import < 0 || _ztr_import >= ZT_MAX_SERVICES
                               ? nullptr
                               : zt_sgetptr(_ztr_import);
  // The proof names the call number the stat_req call takes next, and its local connection stays
  // open until the server has taken it, however soon RX has the call's ack.
  const int conn = cd && cd->s_id == ZTR_S_ID ? ztr_ident_prove_next(cd) : -1;
  const std::int32_t r = ztr_stat_req(ZTR_REQ_RESET, 0, 0);
  if (conn >= 0) {
    const int saved = errno;
    if (r >= 0) {
      const std::int32_t tmo = cd->calltmo > 0 ? cd->calltmo : RX_DEFAULT_TMO;
      ztr_ident_wait_taken(conn, tmo < ztr_ident_ttl_ms ? tmo : ztr_ident_ttl_ms);
    }
    ::close(conn);
    errno = saved;
  }
  return r;
}

// Imported from the first server a private server is asked of, whether or not that succeeds.
static void import_once(const service_descriptor* sd, std::int32_t tmo_s) {
  if (ztr_imported) return;
  import_ztr(sd->host, std::uint16_t(sd->port), std::uint16_t(tmo_s));
  ztr_imported = 1;
}

int ztr_import_step(service_descriptor* sd, std::int32_t calltmo_s) {
  import_once(sd, calltmo_s);
  ztr_link(sd);  // a missing control import shows as the failed control call below
  const std::uint16_t port = ztr_newserv(0);
  sd->port = port;
  if (zt_tracing(zttrace.s)) std::fprintf(stderr, "newserv returned port %d\n", port);
  if (port == 65535) return -1;
  sd->rxcall.peer_port = rx_net16(port);  // the private server lives on the same host
  return 0;
}

// Release step of free_service: the private server (or, for server type 3, the shared one) is
// told to end. Nothing waits for it and nothing of it is reported.
void zt_release_private(service_descriptor* sd) {
  import_once(sd, sd->rxcall.timeout / 1000);
  ztr_link(sd);
  if (!zt_disable_rpc) ztr_freeserv(ZTR_REQ_END);
}
