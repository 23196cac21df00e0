// ztr_metrics: the statistics record of the control service in the OpenMetrics text format,
// shared by ztrstat --openmetrics and ztr_exporter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "include/zt_runtime.h"

// One field of the statistics record, in the record's order.
struct ztr_metric_field {
  const char* name;   // metric name without the "zt_" prefix: the record's field name
  const char* help;
  int bits;           // width in the record: 16 or 32
  bool reset_by_any;  // stat_req 0 clears it, and every caller may send stat_req
};
inline constexpr int ZTR_NFIELDS = 15;
extern const ztr_metric_field ztr_fields[ZTR_NFIELDS];

// A gauge when a field wraps within 16 bits or may drop to 0 at any caller's request (a counter
// promises to only grow, between restarts of the process); else a counter.
bool ztr_is_gauge(const ztr_metric_field& f);

// The 15 values of a record, in ztr_fields' order.
void ztr_values(const type2& s, std::uint32_t* out);

// What one scrape of one server gave.
struct ztr_scrape {
  std::string target;    // the label value: HOST:PORT as given
  bool up;               // the statistics were read
  double seconds;        // time taken by the scrape
  std::uint32_t values[ZTR_NFIELDS];
};

// The whole exposition, ending in "# EOF". Without target labels (ztrstat: one server, always
// up) only the record's fields are written; with them, also zt_up and zt_scrape_duration_seconds
// for every target, and the fields of the targets that are up.
std::string ztr_openmetrics(const std::vector<ztr_scrape>& scrapes, bool labelled);

// A decimal number from the command line: all of S, within LO..HI, into *OUT; else false.
bool ztr_number(const char* s, long lo, long hi, long* out);
