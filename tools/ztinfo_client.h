// ztinfo_client: what the tools read from a server's built-in service "ztinfo", page by page:
// its services, their procedures, interface texts and health, and the metrics of its procedures.
// Shared by ztcall, ztrstat and ztr_exporter. Everything a reply says is checked before use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "include/zt_runtime.h"

enum zi_status : int {
  ZI_OK = 0,
  ZI_FAILED,       // the call failed: the error record says why
  ZI_NOT_OFFERED,  // the server answered runtime code 3: it has no "ztinfo"
  ZI_BAD_REPLY,    // the server answered what cannot be: zi_error() says what
};

struct zi_service {
  std::string name;
  std::uint16_t number;
  std::uint16_t procedures;
  bool described;
  int health;      // ZT_HEALTH_*
};

struct zi_procedure {
  std::uint16_t number;
  std::int32_t check;
  std::string name;   // empty when the server does not tell
};

struct zi_series {
  bool called;           // false: calls the server took; true: calls it made (an import)
  std::string service, peer, name;   // name: empty when not told
  std::uint16_t number, proc;
  std::uint64_t calls, failed;
  struct code {
    std::uint16_t domain, code;
    std::uint64_t count;
  };
  std::vector<code> codes;
  std::uint64_t latency[ZT_METRIC_BUCKETS];   // per bucket, not cumulative
  std::uint64_t latency_us;
};

// Imports "ztinfo" from HOST and PORT with a call time-out of MS; the sid, or -1 with the error
// record set.
int zi_open(const char* host, int port, long ms);
void zi_close(int sid);

// What the last ZI_BAD_REPLY was about.
const std::string& zi_error();

zi_status zi_services(std::vector<zi_service>& out);
zi_status zi_procedures(std::uint16_t number, std::vector<zi_procedure>& out);
// The interface text, at most ZG_FOREIGN_MAX bytes (longer is a bad reply). ZI_OK with `present`
// false when the service has no text (description off).
zi_status zi_text(std::uint16_t number, std::string& text, bool& present);
zi_status zi_health(std::uint16_t number, int& state);
// The metrics, page by page; with budget_ms above 0 no page is asked for once that long has
// passed since the first (a page asked for may still take its call's time-out): then
// ZI_BAD_REPLY, and `out` holds what came, which the caller drops.
zi_status zi_metrics(std::vector<zi_series>& out, long budget_ms = 0);

// The service named by a name or a number among `all`, or null.
const zi_service* zi_find(const std::vector<zi_service>& all, const std::string& name_or_number);
// The procedure's label: its name, or its number when the server does not tell.
std::string zi_proc_label(const zi_series& s);
