// ztr_metrics: the statistics record of the control service and the per-procedure metrics of
// "ztinfo" in the OpenMetrics text format, shared by ztrstat --openmetrics and ztr_exporter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "include/zt_runtime.h"
#include "tools/ztinfo_client.h"

// One field of the statistics record, in the record's order.
struct ztr_metric_field {
  const char* name;   // metric name without the "zt_" prefix: the record's field name
  const char* help;
  int bits;           // width in the record: 16 or 32
  const char* type;   // "counter", "gauge", or null for a spare field that is never counted
};
inline constexpr int ZTR_NFIELDS = 15;
extern const ztr_metric_field ztr_fields[ZTR_NFIELDS];

// A gauge only where the field is a state (spawned: 1 in a private instance); every other field
// is a counter: it only grows, but for the resets that stat_req makes and the wrap of its width,
// which a reader takes as a counter reset.
bool ztr_is_gauge(const ztr_metric_field& f);

// The 15 values of a record, in ztr_fields' order.
void ztr_values(const type2& s, std::uint32_t* out);

// What one scrape of one server gave.
struct ztr_scrape {
  std::string target;    // the label value: HOST:PORT as given
  bool up;               // the statistics were read
  double seconds;        // time taken by the scrape
  std::uint32_t values[ZTR_NFIELDS];
  std::vector<zi_series> series;   // the per-procedure metrics, when the server offers them
};

// Adds to *s the per-procedure metrics of the server at HOST and PORT, read through "ztinfo"
// within about wait_ms: ZI_OK, ZI_NOT_OFFERED (a server without it: none), or the failure.
zi_status ztr_add_series(const char* host, int port, long wait_ms, ztr_scrape* s);

// The whole exposition, ending in "# EOF". Without target labels (ztrstat: one server, always
// up) only the record's fields and the per-procedure metrics are written; with them, also zt_up
// and zt_scrape_duration_seconds for every target, and the metrics of the targets that are up.
// A family without a sample is not written.
std::string ztr_openmetrics(const std::vector<ztr_scrape>& scrapes, bool labelled);
// The same in the Prometheus text format (version 0.0.4), which promtool checks: counters named
// with their _total in HELP and TYPE, no UNIT, no "# EOF".
std::string ztr_prometheus(const std::vector<ztr_scrape>& scrapes, bool labelled);

// A decimal number from the command line: all of S, within LO..HI, into *OUT; else false.
bool ztr_number(const char* s, long lo, long hi, long* out);
