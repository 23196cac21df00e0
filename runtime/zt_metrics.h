// zt_metrics: the counting of calls per procedure (runtime/metrics.cpp) and the description a
// server gives of itself through its built-in service "ztinfo" (server/info.cpp).
#pragma once

#include <cstdint>

#include "include/zt_runtime.h"

// ---- metrics

// The clock of the counts, in microseconds (monotonic), or 0 while counting is off: what the
// begin of a call hands to its end, which counts nothing for 0.
std::int64_t zt_metrics_start();

// The dispatcher: one call of procedure pr (below the service's nprocs) of the exported service
// sd ended, with the error domain and code of its answer (0 0: none), timed from t0 (messages,
// type 3, are not timed).
void zt_metrics_served(const service_descriptor* sd, std::uint16_t pr, std::uint16_t type,
                       int err_t, int err, std::int64_t t0);
// The client: one call of procedure pr through the import sid ended (err_t 0: done), timed from
// t0 (ZT_RPC_UNREL and messages are not timed).
void zt_metrics_called(int sid, std::uint16_t pr, int type, int err_t, int err, std::int64_t t0);
// zt_send_call of a call with reply: counts the call now when sending failed (err_t set), else
// keeps pr and t0 for the zt_get_reply of the import, which ends it with zt_metrics_replied.
void zt_metrics_sent(int sid, std::uint16_t pr, int err_t, int err, std::int64_t t0);
void zt_metrics_replied(int sid, int err_t, int err);
// The slot sid is released: its counts go.
void zt_metrics_forget(int sid);

// One counted procedure, for the metrics pages of "ztinfo": the cursor names the next one to look
// at (0 the first); gives false when there is none left. side 0: served, 1: called (imports).
struct zt_metric_series {
  int side;
  int sid;                    // -1 for the built-in "ztinfo"
  const service_descriptor* sd;
  std::uint16_t pr;
  const zt_proc_metrics* m;
};
bool zt_metrics_next(std::uint32_t* cursor, zt_metric_series* out);

// ---- description (server/info.cpp)

// The dispatcher, for a service number no exported service has: the built-in "ztinfo" while it
// is offered and the control service has come in (slot 1), else null.
service_descriptor* zt_info_find(std::uint16_t s_id);
// The built-in's descriptor (null before its first use).
const service_descriptor* zt_info_descriptor();
// The names of sid's procedures (null for none) and how many there are.
const char* const* zt_info_names(int sid, std::int32_t* n);
// The slot sid is released: what was said of it goes.
void zt_info_forget(int sid);
