// permission: may the caller of a call run the procedure it names?
#include "runtime/zt_internal.h"

static constexpr const char* MODULE = "permission";

// The caller's class (owner, group, others) picks three bits of the service's mode; the call is
// granted when they share a bit with the procedure's permission entry.
int zt_permission(const zt_callhdr* h, const service_descriptor* sd, int pr) {
  int shift = 0;  // others
  if (h->uid == sd->uid) shift = 6;
  else if (h->gid == sd->gid) shift = 3;
  const unsigned granted = (unsigned(sd->mode) >> shift) & 7u;
  const unsigned wanted = unsigned(sd->permission[pr]) & 7u;
  if (granted & wanted) return 0;
  zt_seterr(ZT_ET_RUNTIME, ZTE_PERMISSION, "no permission to execute", MODULE, 41);
  return -1;
}
