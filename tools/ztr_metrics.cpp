// ztr_metrics: the statistics record of the control service in the OpenMetrics text format.
#include "tools/ztr_metrics.h"

#include <cstdio>
#include <cstdlib>

// Turns statistics records into OpenMetrics text and checks numbers given on the command line. The
// index k ties the parts together: ztr_values flattens a record into an array in which slot k
// belongs to row k of this table, and ztr_openmetrics walks both in step, taking name, help and
// type from the row and the number from the slot. With every row marked as resettable, all fields
// are currently written as gauges.
const ztr_metric_field ztr_fields[ZTR_NFIELDS] = {
    {"imports", "Services imported by the server process.", 16, true},
    {"exports", "Export calls made by the server process, failed ones included.", 16, true},
    {"spawned", "1 in a private server instance, else 0.", 16, true},
    {"spare16", "Never counted; always 0.", 16, true},
    {"calls_sent", "Asynchronous calls sent.", 32, true},
    {"call_bytes_sent", "Call data bytes sent by asynchronous calls.", 32, true},
    {"reply_bytes_received", "Reply data bytes received for asynchronous calls.", 32, true},
    {"served_spare32", "Never counted; always 0.", 32, true},
    {"served_calls", "Calls with reply received.", 32, true},
    {"served_replies", "Replies sent, result and error replies.", 32, true},
    {"served_messages", "Messages received.", 32, true},
    {"served_oneway_calls", "Calls without result received.", 32, true},
    {"served_unreliable_calls", "Unreliable calls received.", 32, true},
    {"call_bytes_received", "Call data bytes received by the dispatcher.", 32, true},
    {"reply_bytes_sent", "Reply data bytes sent by the dispatcher.", 32, true},
};

bool ztr_is_gauge(const ztr_metric_field& f) { return f.bits <= 16 || f.reset_by_any; }

void ztr_values(const type2& s, std::uint32_t* out) {
  // Matched to ztr_fields by position alone: swapping two entries still compiles but publishes
  // each number under the other's name, and a missing last entry would silently read as 0.
  const std::uint32_t v[ZTR_NFIELDS] = {
      s.imports,        s.exports,         s.spawned,
      s.spare16,        s.calls_sent,      s.call_bytes_sent,
      s.reply_bytes_received, s.served.spare32, s.served.calls,
      s.served.replies, s.served.messages, s.served.oneway_calls,
      s.served.unreliable_calls, s.call_bytes_received, s.reply_bytes_sent,
  };
  for (int k = 0; k < ZTR_NFIELDS; ++k) out[k] = v[k];
}

// A label value: backslash, double quote and line feed escaped.
static std::string label(const std::string& v) {
  std::string out = "{target=\"";
  for (const char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out + "\"}";
}

static void family(std::string& out, const char* name, const char* type, const char* help,
                   const char* unit) {
  out += "# TYPE zt_";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
  // OpenMetrics requires a family's name to end in its unit, as scrape_duration_seconds does, so a
  // family without such a suffix passes null.
  if (unit) {
    out += "# UNIT zt_";
    out += name;
    out += ' ';
    out += unit;
    out += '\n';
  }
  out += "# HELP zt_";
  out += name;
  out += ' ';
  out += help;
  out += '\n';
}

static void sample(std::string& out, const char* name, const char* suffix, const std::string& lbl,
                   const char* value) {
  out += "zt_";
  out += name;
  out += suffix;
  out += lbl;
  out += ' ';
  out += value;
  out += '\n';
}

std::string ztr_openmetrics(const std::vector<ztr_scrape>& scrapes, bool labelled) {
  std::string out;
  char num[32];
  if (labelled) {
    family(out, "up", "gauge", "1 when the server's statistics were read, else 0.", nullptr);
    for (const ztr_scrape& s : scrapes) sample(out, "up", "", label(s.target), s.up ? "1" : "0");
    family(out, "scrape_duration_seconds", "gauge", "Time taken to read the server's statistics.",
           "seconds");
    for (const ztr_scrape& s : scrapes) {
      std::snprintf(num, sizeof num, "%.6f", s.seconds);
      sample(out, "scrape_duration_seconds", "", label(s.target), num);
    }
  }
  // Fields form the outer loop and servers the inner one because the format wants all samples of a
  // family together, right after its header lines.
  for (int k = 0; k < ZTR_NFIELDS; ++k) {
    const ztr_metric_field& f = ztr_fields[k];
    const bool gauge = ztr_is_gauge(f);
    family(out, f.name, gauge ? "gauge" : "counter", f.help, nullptr);
    for (const ztr_scrape& s : scrapes) {
      // The values of a failed read are only zero filler; leaving them out keeps them from looking
      // like real zeros, while zt_up tells of the failure.
      if (!s.up) continue;
      std::snprintf(num, sizeof num, "%u", unsigned(s.values[k]));
      // A counter's samples carry "_total", but its header lines name the family without it.
      sample(out, f.name, gauge ? "" : "_total", labelled ? label(s.target) : "", num);
    }
  }
  out += "# EOF\n";
  return out;
}

bool ztr_number(const char* s, long lo, long hi, long* out) {
  char* end = nullptr;
  const long v = std::strtol(s, &end, 10);
  // "80x" stops at the x and an empty string converts nothing, so both fail. An overflowing number
  // is clamped by strtol to the limits of long and then fails the range check, provided lo and hi
  // lie inside those limits.
  if (end == s || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}
