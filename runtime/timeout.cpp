// timeout: the transport time-out record handed to a transport's control operation at import.
#include "runtime/zt_internal.h"

// Entries 0, 2, 3, 4 and 6 are fixed; 1 and 5 take the descriptor's xport_tmo and calltmo (ms).
std::uint16_t tm[ZT_TM_ENTRIES] = {30, 0, 2, 4, 3, 10, 1};

std::uint16_t* zt_tmformat(const service_descriptor* sd) {
  tm[1] = std::uint16_t(sd->xport_tmo);
  tm[5] = std::uint16_t(sd->calltmo);
  return tm;
}

int zt_tminit(const zt_protocol* table, const service_descriptor* sd) {
  std::uint16_t* rec = zt_tmformat(sd);
  const int r = table->p_ioctl(sd->handle, ZT_TM_REQUEST, 2, rec, std::int32_t(sizeof tm));
  return r < 0 ? r : 0;
}
