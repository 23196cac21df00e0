// calltmo: the call flags and the call time-out of a service.
#include "client/zt_client.h"

// Swaps one setting in a service's descriptor and returns the old one; the next call or send reads
// it.
static constexpr const char* MODULE = "calltmo";

std::int32_t zt_calltmo(int sid, std::int32_t ms) {
  service_descriptor* sd = zt_descriptor(sid);
  if (!sd) {
    zt_seterr(ZT_ET_RUNTIME, ZTE_NOSERVICETYPE, "zt_sgetptr()", MODULE, 27);
    return -1;
  }
  const std::int32_t old = sd->calltmo;
  // Taken unchecked; with 0, zt_get_reply waits 60000 ms.
  sd->calltmo = ms;
  return old;
}

std::int32_t zt_callflags(int sid, std::uint16_t flags) {
  service_descriptor* sd = zt_descriptor(sid);
  if (!sd) {
    zt_seterr(ZT_ET_RUNTIME, ZTE_NOSERVICETYPE, "zt_sgetptr()", MODULE, 51);
    return -1;
  }
  const std::uint16_t old = sd->callflags;
  sd->callflags = flags;
  // Widened from 16 bits to 0..65535, so old flags never look like the -1 failure.
  return old;
}
