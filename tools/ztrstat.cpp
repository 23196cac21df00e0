// ztrstat: reads (and optionally resets) the call statistics of a server through its control
// service "ztr", with the metrics of its procedures through its "ztinfo", and can tell a private
// server instance to end.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "include/zt_runtime.h"
#include "tools/ztr_metrics.h"

namespace {
constexpr int DEFAULT_PORT = 1807;
constexpr int DEFAULT_WAIT_S = 5;
constexpr std::int32_t FREESERV_END = 2;   // freeserv request that ends a private instance

enum ztrstat_status : int { ST_OK = 0, ST_FAILED = 1, ST_USAGE = 2 };

struct options {
  const char* host;
  int port;
  int wait_s;
  bool json, openmetrics, prometheus, reset, freeserv, quiet, procedures;
};

// Every counter of the statistics record with its name, in the record's order.
struct counter {
  const char* name;   // "served." marks the counters of the embedded served record
  std::uint32_t value;
};
constexpr int NCOUNTERS = 15;
constexpr int SERVED_FIRST = 7, SERVED_END = 13;   // where the served record lies in the table
}  // namespace

static void usage(FILE* to) {
  std::fprintf(to,
               "Usage: ztrstat [options] <host> [<port>]\n"
               "Reads the call statistics of the server at <host> and <port> (default %d) through\n"
               "its control service \"ztr\", and the metrics of its procedures (calls, failures,\n"
               "latency) through its \"ztinfo\" where it offers them.\n"
               "  --json         print the counters as one JSON object\n"
               "  --openmetrics  print the counters in the OpenMetrics text format, with the\n"
               "                 metrics of the procedures\n"
               "  --prometheus   the same in the Prometheus text format (0.0.4)\n"
               "  -p, --procedures  also print the metrics of the procedures\n"
               "  --reset        reset the counters after reading them\n"
               "  --freeserv     then ask the private server instance at that port to end\n"
               "  -q, --quiet    read nothing, print nothing: only --reset and --freeserv\n"
               "  -t <seconds>   give up on an unanswered call after about this long (default %d)\n"
               "  -h, --help     this text\n"
               "Exit status: 0 success, 1 a call failed, 2 usage.\n",
               DEFAULT_PORT, DEFAULT_WAIT_S);
}

static int parse(int argc, char** argv, options* o) {
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    long v = 0;
    if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) {
      usage(stdout);
      std::exit(ST_OK);
    } else if (std::strcmp(a, "--json") == 0) {
      o->json = true;
    } else if (std::strcmp(a, "--openmetrics") == 0) {
      o->openmetrics = true;
    } else if (std::strcmp(a, "--prometheus") == 0) {
      o->prometheus = true;
    } else if (std::strcmp(a, "-p") == 0 || std::strcmp(a, "--procedures") == 0) {
      o->procedures = true;
    } else if (std::strcmp(a, "--reset") == 0) {
      o->reset = true;
    } else if (std::strcmp(a, "--freeserv") == 0) {
      o->freeserv = true;
    } else if (std::strcmp(a, "-q") == 0 || std::strcmp(a, "--quiet") == 0) {
      o->quiet = true;
    } else if (std::strcmp(a, "-t") == 0) {
      if (i + 1 >= argc || !ztr_number(argv[++i], 1, 60, &v)) {
        std::fprintf(stderr, "ztrstat: -t wants whole seconds from 1 to 60\n");
        return -1;
      }
      o->wait_s = int(v);
    } else if (a[0] == '-' && a[1] != '\0') {
      std::fprintf(stderr, "ztrstat: unknown option \"%s\"\n", a);
      return -1;
    } else if (positional == 0) {
      o->host = a;
      ++positional;
    } else if (positional == 1) {
      if (!ztr_number(a, 1, 65535, &v)) {
        std::fprintf(stderr, "ztrstat: \"%s\" is not a port from 1 to 65535\n", a);
        return -1;
      }
      o->port = int(v);
      ++positional;
    } else {
      std::fprintf(stderr, "ztrstat: one host and one port, not \"%s\"\n", a);
      return -1;
    }
  }
  if (o->host == nullptr) return -1;
  if (int(o->json) + int(o->openmetrics) + int(o->prometheus) > 1) {
    std::fprintf(stderr, "ztrstat: one of --json, --openmetrics and --prometheus\n");
    return -1;
  }
  if (o->quiet && !o->reset && !o->freeserv) {
    std::fprintf(stderr, "ztrstat: --quiet without --reset or --freeserv does nothing\n");
    return -1;
  }
  return 0;
}

static void counters_of(const type2& s, counter* c) {
  const counter all[NCOUNTERS] = {
      {"imports", s.imports},
      {"exports", s.exports},
      {"spawned", s.spawned},
      {"spare16", s.spare16},
      {"calls_sent", s.calls_sent},
      {"call_bytes_sent", s.call_bytes_sent},
      {"reply_bytes_received", s.reply_bytes_received},
      {"served.spare32", s.served.spare32},
      {"served.calls", s.served.calls},
      {"served.replies", s.served.replies},
      {"served.messages", s.served.messages},
      {"served.oneway_calls", s.served.oneway_calls},
      {"served.unreliable_calls", s.served.unreliable_calls},
      {"call_bytes_received", s.call_bytes_received},
      {"reply_bytes_sent", s.reply_bytes_sent},
  };
  std::memcpy(c, all, sizeof all);
}

// Below zt_perror's report, where it alone is cryptic: an error of the application's domain, an
// address that is not IPv4.
static void explain(const char* host) {
  if (errtype == ZT_ET_REMOTE + ZT_ET_APPL)
    std::fprintf(stderr, "ztrstat: application error code %d from the server\n", errno);
  if (std::strchr(host, ':')) std::fprintf(stderr, "ztrstat: IPv6 is not supported\n");
}

static unsigned long long mean_us(const zi_series& s) {
  std::uint64_t n = 0;
  for (const std::uint64_t b : s.latency) n += b;
  return n ? static_cast<unsigned long long>(s.latency_us / n) : 0;
}

static void print_text(const options& o, const counter* c, const std::vector<zi_series>& series) {
  std::printf("statistics of %s port %d\n", o.host, o.port);
  for (int k = 0; k < NCOUNTERS; ++k) std::printf("%-24s %u\n", c[k].name, unsigned(c[k].value));
  if (series.empty()) return;
  std::printf("procedures%-24s %12s %12s %10s\n", "", "calls", "failed", "mean_us");
  for (const zi_series& s : series) {
    const std::string name = (s.called ? "called " : "served ") + s.service + "." + zi_proc_label(s) +
                             (s.called ? " at " + s.peer : "");
    std::printf("  %-32s %12llu %12llu %10llu\n", name.c_str(), static_cast<unsigned long long>(s.calls),
                static_cast<unsigned long long>(s.failed), mean_us(s));
  }
}

// A JSON string of the host as it was given: quotes, backslashes and control bytes escaped.
static void print_json_string(const char* s) {
  std::putchar('"');
  for (; *s; ++s) {
    const unsigned char ch = static_cast<unsigned char>(*s);
    if (ch == '"' || ch == '\\') std::printf("\\%c", ch);
    else if (ch < 0x20) std::printf("\\u%04x", ch);
    else std::putchar(ch);
  }
  std::putchar('"');
}

// One object; the counters of the served record form an object of their own, the procedures'
// metrics an array.
static void print_json(const options& o, const counter* c, const std::vector<zi_series>& series) {
  std::printf("{\"host\":");
  print_json_string(o.host);
  std::printf(",\"port\":%d", o.port);
  for (int k = 0; k < NCOUNTERS; ++k) {
    const bool served = k >= SERVED_FIRST && k < SERVED_END;
    if (k == SERVED_FIRST) std::printf(",\"served\":{");
    std::printf("%s\"%s\":%u", k == SERVED_FIRST ? "" : ",",
                served ? c[k].name + std::strlen("served.") : c[k].name, unsigned(c[k].value));
    if (k == SERVED_END - 1) std::printf("}");
  }
  if (!o.procedures) {
    std::printf("}\n");
    return;
  }
  std::printf(",\"procedures\":[");
  for (std::size_t i = 0; i < series.size(); ++i) {
    const zi_series& s = series[i];
    std::printf("%s{\"side\":\"%s\",\"service\":", i ? "," : "", s.called ? "called" : "served");
    print_json_string(s.service.c_str());
    std::printf(",\"number\":%u,\"procedure\":%u,\"name\":", unsigned(s.number), unsigned(s.proc));
    print_json_string(s.name.c_str());
    if (s.called) {
      std::printf(",\"server\":");
      print_json_string(s.peer.c_str());
    }
    std::printf(",\"calls\":%llu,\"failed\":%llu,\"latency_us\":%llu}", static_cast<unsigned long long>(s.calls),
                static_cast<unsigned long long>(s.failed), static_cast<unsigned long long>(s.latency_us));
  }
  std::printf("]}\n");
}

static void print_openmetrics(const type2& stats, const std::vector<zi_series>& series, bool prometheus) {
  ztr_scrape s{.up = true};
  ztr_values(stats, s.values);
  s.series = series;
  std::fputs((prometheus ? ztr_prometheus({s}, false) : ztr_openmetrics({s}, false)).c_str(), stdout);
}

int main(int argc, char** argv) {
  options o{.port = DEFAULT_PORT, .wait_s = DEFAULT_WAIT_S};
  if (parse(argc, argv, &o) != 0) {
    usage(stderr);
    return ST_USAGE;
  }
  // A silent server costs the base time-out times 1 + 2 + 4 + 8 before RX gives up; fit that
  // into the time the user allows.
  rx_settmo(3, o.wait_s * 1000 / 15);
  if (import_ztr(o.host, std::uint16_t(o.port), std::uint16_t(o.wait_s)) < 0) {
    zt_perror("ztrstat: import_ztr");
    explain(o.host);
    return ST_FAILED;
  }

  if (!o.quiet) {
    type2 stats{};
    if (ztr_zt_stat(0, &stats) < 0) {
      zt_perror("ztrstat: zt_stat");
      explain(o.host);
      return ST_FAILED;
    }
    // the procedures' metrics: a server without "ztinfo" has the statistics alone
    ztr_scrape procs{};
    const zi_status got = o.procedures || o.openmetrics || o.prometheus ? ztr_add_series(o.host, o.port, o.wait_s * 1000L, &procs)
                                                        : ZI_OK;
    if (got == ZI_NOT_OFFERED)
      std::fprintf(stderr, "ztrstat: per-procedure metrics: server does not offer this\n");
    else if (got == ZI_BAD_REPLY)
      std::fprintf(stderr, "ztrstat: per-procedure metrics: a bad reply: %s\n", zi_error().c_str());
    else if (got != ZI_OK)
      zt_perror("ztrstat: per-procedure metrics");
    counter c[NCOUNTERS];
    counters_of(stats, c);
    if (o.json) print_json(o, c, procs.series);
    else if (o.openmetrics || o.prometheus) print_openmetrics(stats, procs.series, o.prometheus);
    else print_text(o, c, procs.series);
    std::fflush(stdout);
  }
  // Both requests are calls without a reply: each has succeeded once the server acknowledged it.
  // The reset is taken only from the server's own user or root, shown over its identity socket.
  if (o.reset && ztr_stat_reset() < 0) {
    zt_perror("ztrstat: stat_req");
    return ST_FAILED;
  }
  if (o.freeserv && ztr_freeserv(FREESERV_END) < 0) {
    zt_perror("ztrstat: freeserv");
    return ST_FAILED;
  }
  return ST_OK;
}
