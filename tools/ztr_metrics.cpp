// ztr_metrics: the statistics record of the control service and the per-procedure metrics of
// "ztinfo" in the OpenMetrics text format.
#include "tools/ztr_metrics.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <tuple>

// Turns scraped statistics into one exposition text. A caller fills a ztr_scrape through
// ztr_values and, for the per-procedure part, ztr_add_series; ztr_openmetrics then writes the
// target gauges, the record's fields and the merged procedure series in turn. Text is built by
// family, which writes a metric's header lines, and sample, which writes one value line, so each
// family call has to come directly before its samples. The field table drives names, types and
// help, and its index is shared with the values array. The Prometheus form comes from the same
// code, switched by one file-wide flag that ztr_prometheus sets for the length of a call.
const ztr_metric_field ztr_fields[ZTR_NFIELDS] = {
    {"imports", "Services imported by the server process.", 16, "counter"},
    {"exports", "Export calls made by the server process, failed ones included.", 16, "counter"},
    {"spawned", "1 in a private server instance, else 0.", 16, "gauge"},
    {"spare16", "Never counted.", 16, nullptr},
    {"calls_sent", "Asynchronous calls sent.", 32, "counter"},
    {"call_bytes_sent", "Call data bytes sent by asynchronous calls.", 32, "counter"},
    {"reply_bytes_received", "Reply data bytes received for asynchronous calls.", 32, "counter"},
    {"served_spare32", "Never counted.", 32, nullptr},
    {"served_calls", "Calls with reply received.", 32, "counter"},
    {"served_replies", "Replies sent, result and error replies.", 32, "counter"},
    {"served_messages", "Messages received.", 32, "counter"},
    {"served_oneway_calls", "Calls without result received.", 32, "counter"},
    {"served_unreliable_calls", "Unreliable calls received.", 32, "counter"},
    {"call_bytes_received", "Call data bytes received by the dispatcher.", 32, "counter"},
    {"reply_bytes_sent", "Reply data bytes sent by the dispatcher.", 32, "counter"},
};

bool ztr_is_gauge(const ztr_metric_field& f) { return f.type && std::string(f.type) == "gauge"; }

// s->series is replaced only on ZI_OK; on a failure it keeps what it held. The session is closed
// before the status is looked at, so both outcomes release it.
zi_status ztr_add_series(const char* host, int port, long wait_ms, ztr_scrape* s) {
  const int sid = zi_open(host, port, wait_ms);
  if (sid < 0) return ZI_FAILED;
  std::vector<zi_series> got;
  const zi_status st = zi_metrics(got, wait_ms);   // a slow server holds no read for long
  zi_close(sid);
  if (st == ZI_OK) s->series = std::move(got);
  return st;
}

void ztr_values(const type2& s, std::uint32_t* out) {
  // The position is the only link between a value and its name: entry k is printed under
  // ztr_fields[k]. A field added or moved here must move in that table too. out needs room for
  // ZTR_NFIELDS values.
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
static std::string escaped(const std::string& v) {
  // One pass over the input, so a backslash added by an escape is never escaped again: a"b becomes
  // a\"b.
  std::string out;
  for (const char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

static std::string label(const std::string& v) { return "{target=\"" + escaped(v) + "\"}"; }

// The Prometheus text format (0.0.4) in place of OpenMetrics: a counter's family is named as its
// sample (with _total), and neither UNIT lines nor the closing EOF are written.
static bool prometheus_text = false;

static void family(std::string& out, const char* name_, const char* type, const char* help,
                   const char* unit) {
  // sample adds _total to a counter in both formats, and only the header name differs: calls_sent
  // is headed zt_calls_sent in OpenMetrics and zt_calls_sent_total in Prometheus text. name points
  // into full, which therefore has to live to the end of the function.
  const std::string full = std::string(name_) + (prometheus_text && std::string(type) == "counter" ? "_total" : "");
  const char* name = full.c_str();
  if (prometheus_text) unit = nullptr;
  out += "# TYPE zt_";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
  // OpenMetrics wants the unit to be the ending of the family's name, so "seconds" goes only with
  // names that end in _seconds.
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

// ---- per procedure: calls and failures (counters) and latency (histogram), on each side

namespace {

// One series as it is labelled; series of the same labels (two imports of one service from one
// server) are added up, so that every label set appears once.
struct series_key {
  std::string target, service, server, procedure;
  // All four labels take part in the order. A label left out here would make the map merge series
  // that differ only in it.
  bool operator<(const series_key& o) const {
    return std::tie(target, service, server, procedure) < std::tie(o.target, o.service, o.server, o.procedure);
  }
};
struct series_sum {
  std::uint64_t calls = 0, failed = 0, latency[ZT_METRIC_BUCKETS] = {}, latency_us = 0;
  std::map<std::pair<std::string, std::string>, std::uint64_t> codes;   // (errtype, code) -> count
};

// Gives the pairs without braces, so that callers can append errtype and code, or le, before
// closing the set. An empty target is left out.
std::string labels_of(const series_key& k, bool called) {
  std::string l;
  if (!k.target.empty()) l += "target=\"" + escaped(k.target) + "\",";
  l += "service=\"" + escaped(k.service) + "\",";
  if (called) l += "server=\"" + escaped(k.server) + "\",";
  l += "procedure=\"" + escaped(k.procedure) + "\"";
  return l;
}

void side_metrics(std::string& out, const std::map<series_key, series_sum>& all, bool called) {
  if (all.empty()) return;
  const std::string side = called ? "client" : "server";
  char num[64];
  const std::string calls = side + "_calls";
  family(out, calls.c_str(), "counter",
         called ? "Calls made, per imported service and procedure."
                : "Calls taken, per exported service and procedure.", nullptr);
  for (const auto& [k, v] : all) {
    std::snprintf(num, sizeof num, "%llu", static_cast<unsigned long long>(v.calls));
    sample(out, calls.c_str(), "_total", "{" + labels_of(k, called) + "}", num);
  }
  const std::string failures = side + "_failures";
  bool any_failed = false;
  // A nonzero failed always has an entry in codes, since procedure_metrics books uncoded failures
  // under "other"; the family is thus never headed without a sample.
  for (const auto& [k, v] : all) any_failed = any_failed || v.failed != 0;
  if (any_failed) {
    family(out, failures.c_str(), "counter",
           called ? "Calls that failed, by error domain (errtype, above 1000 for the server's) and code."
                  : "Calls answered with an error or whose procedure failed, by error domain and code.", nullptr);
    for (const auto& [k, v] : all) {
      for (const auto& [c, n] : v.codes) {
        std::snprintf(num, sizeof num, "%llu", static_cast<unsigned long long>(n));
        sample(out, failures.c_str(), "_total",
               "{" + labels_of(k, called) + ",errtype=\"" + c.first + "\",code=\"" + c.second + "\"}", num);
      }
    }
  }
  const std::string latency = side + "_latency_seconds";
  bool any_timed = false;
  for (const auto& [k, v] : all)
    for (const std::uint64_t b : v.latency) any_timed = any_timed || b != 0;
  if (!any_timed) return;
  family(out, latency.c_str(), "histogram",
         called ? "Time from a call to its reply." : "Time from taking a call to handing its reply over.",
         "seconds");
  for (const auto& [k, v] : all) {
    // Counted from the buckets and not from v.calls, so that _count equals the +Inf bucket even
    // when some calls were not timed.
    std::uint64_t total = 0;
    for (const std::uint64_t b : v.latency) total += b;
    if (total == 0) continue;   // messages only: nothing was timed
    const std::string l = labels_of(k, called);
    std::uint64_t below = 0;
    for (int b = 0; b < ZT_METRIC_BUCKETS; ++b) {
      // Buckets are stored apart but exposed cumulatively: counts of 3, 0 and 2 are written as 3,
      // 3 and 5. The last one is +Inf and so equals total.
      below += v.latency[b];
      char le[32];
      if (b == ZT_METRIC_BUCKETS - 1) std::snprintf(le, sizeof le, "+Inf");
      else std::snprintf(le, sizeof le, "%g", zt_metric_bounds_us[b] / 1e6);
      std::snprintf(num, sizeof num, "%llu", static_cast<unsigned long long>(below));
      sample(out, latency.c_str(), "_bucket", "{" + l + ",le=\"" + le + "\"}", num);
    }
    std::snprintf(num, sizeof num, "%llu", static_cast<unsigned long long>(total));
    sample(out, latency.c_str(), "_count", "{" + l + "}", num);
    // Six decimals keep whole microseconds: 1234567 is written as 1.234567.
    std::snprintf(num, sizeof num, "%.6f", double(v.latency_us) / 1e6);
    sample(out, latency.c_str(), "_sum", "{" + l + "}", num);
  }
}

void procedure_metrics(std::string& out, const std::vector<ztr_scrape>& scrapes, bool labelled) {
  // Index 0 holds the series the servers served, index 1 those they called. Everything is summed
  // before any output, because the lines of one family must stand together.
  std::map<series_key, series_sum> sides[2];
  for (const ztr_scrape& s : scrapes) {
    if (!s.up) continue;
    for (const zi_series& z : s.series) {
      // Without target labels the target stays empty, so equal series of different scrapes would
      // be added up as well.
      series_key k{labelled ? s.target : "", z.service, z.called ? z.peer : "", zi_proc_label(z)};
      series_sum& v = sides[z.called ? 1 : 0][k];
      v.calls += z.calls;
      v.failed += z.failed;
      std::uint64_t coded = 0;
      for (const zi_series::code& c : z.codes) {
        v.codes[{std::to_string(c.domain), std::to_string(c.code)}] += c.count;
        coded += c.count;
      }
      // The remainder keeps the sum over codes equal to failed: 5 failures with 3 coded give 2
      // under "other". The comparison also keeps the unsigned subtraction from wrapping.
      if (z.failed > coded) v.codes[{"other", "other"}] += z.failed - coded;
      for (int b = 0; b < ZT_METRIC_BUCKETS; ++b) v.latency[b] += z.latency[b];
      v.latency_us += z.latency_us;
    }
  }
  side_metrics(out, sides[0], false);
  side_metrics(out, sides[1], true);
}

}  // namespace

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
  bool any_up = false;
  for (const ztr_scrape& s : scrapes) any_up = any_up || s.up;
  // Fields form the outer loop and targets the inner one, so each header is written once with its
  // samples below it. With no target up, no header is written.
  for (int k = 0; k < ZTR_NFIELDS && any_up; ++k) {
    const ztr_metric_field& f = ztr_fields[k];
    if (!f.type) continue;   // the spare fields are never counted
    const bool gauge = ztr_is_gauge(f);
    family(out, f.name, f.type, f.help, nullptr);
    for (const ztr_scrape& s : scrapes) {
      if (!s.up) continue;
      std::snprintf(num, sizeof num, "%u", unsigned(s.values[k]));
      sample(out, f.name, gauge ? "" : "_total", labelled ? label(s.target) : "", num);
    }
  }
  procedure_metrics(out, scrapes, labelled);
  if (!prometheus_text) out += "# EOF\n";
  return out;
}

std::string ztr_prometheus(const std::vector<ztr_scrape>& scrapes, bool labelled) {
  prometheus_text = true;
  std::string out = ztr_openmetrics(scrapes, labelled);
  // Cleared again so that a later ztr_openmetrics call writes its units and closing EOF.
  prometheus_text = false;
  return out;
}

bool ztr_number(const char* s, long lo, long hi, long* out) {
  char* end = nullptr;
  const long v = std::strtol(s, &end, 10);
  // Rejects an empty string and trailing characters such as "80x", leaving *out untouched. strtol
  // clamps an overflowing number to the limit of long, which fails the range check whenever hi is
  // below that limit, as with 65535.
  if (end == s || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}
