// zt_free: releasing services, one or all, and closing the runtime down.
#include <cstdio>

#include "control/ztr.h"
#include "runtime/zt_internal.h"

static constexpr const char* MODULE = "zt_free";

int free_service(int sid) {
  if (!zt_owner_ok()) return -1;
  service_descriptor* sd = zt_sgetptr(sid);
  if (!sd) {
    zt_seterr(ZT_ET_RUNTIME, ZTE_NOSERVICETYPE, "no such service", MODULE, 41);
    return -1;
  }
  if (zt_tracing(zttrace.i)) std::fprintf(stderr, "free_service sid = %d", sid);
  if (!sd->proto) {
    zt_seterr(ZT_ET_RUNTIME, ZTE_NOSERVICETYPE, "wrong protocol pointer", MODULE, 54);
    return -1;
  }
  if (sd->proto != p_rx) return -1;   // another transport: nothing released, record untouched
  const int st = sd->server_type;
  // Its asynchronous calls go with it: none goes out, and none is called back, through a sid
  // that may next name another service.
  if (zt_sgettype(sid) == ZT_SLOT_IMPORTED) zt_async_cancel_sid(sid);
  // An instance goes on using its main server's imports but must not end their private servers.
  const bool inherited = ztr_import_inherited(sid, sd);
  if (zt_sgettype(sid) == ZT_SLOT_IMPORTED && (st == 0 || st == 2 || st == 3) && !inherited)
    zt_release_private(sd);   // ask the private server to end; its outcome is ignored
  ztr_ident_release(sid);   // its private server may now see that this client is gone
  if (sid == _ztr_import) _ztr_import = -1;   // the slot may next hold any other service
  p_rx->p_cleanup();
  zt_sdealloc(sid);
  return 0;
}

void zt_freeall(void) {
  // At the exit of another thread than the owner the clean-up is skipped, and says so.
  if (!zt_owner_ok()) return zt_perror("zt_freeall()");
  // Slots without a descriptor (the reserved slot 1) have nothing to release; skipping them keeps
  // the error record free of a "no such service" that no caller asked about. The control-service
  // import goes last: the release of every private server instance is sent through it.
  for (int pass = 0; pass < 2; ++pass)
    for (int sid = 0; sid < ZT_MAX_SERVICES; ++sid)
      if (zt_service[sid].type != ZT_SLOT_FREE && zt_service[sid].sd &&
          (pass == 1 || sid != _ztr_import))
        free_service(sid);
  ztr_ident_close();
  if (zt_msg_release && zt_last_msg) {  // the message no application took
    zt_deallocate(zt_last_msg);
    zt_last_msg = nullptr;
  }
  zt_sinitiated = 0;
  ztr_imported = 0;   // the control service is imported afresh by the next private import
}

void zt_closeup(void) {
  if (!zt_owner_ok()) return;
  zt_async_cancel_sid(-1);   // the endpoint goes: no asynchronous call outlives it
  rx_garbage_collect();
  rx_closeup();
  zt_disable_rpc = 1;
}
