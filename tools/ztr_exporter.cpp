// ztr_exporter: serves the call statistics of several servers over HTTP at /metrics, in the
// OpenMetrics text format. One thread serves every HTTP connection at once, within bounds
// (tools/ztr_http.h); every read of a server runs through the runtime on the main thread, one
// server after the other, so the runtime stays single-threaded. Requests that come while a read
// runs share the next one.
#include <pthread.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "include/zt_runtime.h"
#include "tools/ztr_http.h"
#include "tools/ztr_metrics.h"

namespace {
constexpr int DEFAULT_PORT = 1807;
constexpr int DEFAULT_WAIT_S = 2;
constexpr int DEFAULT_CONNECTIONS = 64;
constexpr int DEFAULT_CLIENT_S = 5;
constexpr int POLL_MS = 200;   // how soon the main thread notices a signal
constexpr const char* OPENMETRICS_TYPE =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";

enum exporter_status : int { EX_OK = 0, EX_LISTEN = 1, EX_USAGE = 2 };

struct target {
  std::string label;   // as given on the command line
  std::string host;
  int port;
  bool was_up;         // state of the previous scrape, to report changes once
};

struct options {
  std::string listen_host;
  int listen_port = 0;
  int wait_s = DEFAULT_WAIT_S;
  int max_connections = DEFAULT_CONNECTIONS;
  int client_s = DEFAULT_CLIENT_S;
  std::vector<target> targets;
};

volatile std::sig_atomic_t stop_signal = 0;
}  // namespace

// Sets a flag only (async-signal-safe); the main thread polls it.
static void on_stop(int sig) { stop_signal = sig; }

static void usage(FILE* to) {
  std::fprintf(to,
               "Usage: ztr_exporter --listen <address>:<port> [-t <seconds>] [--max-connections <n>]\n"
               "                    [--client-timeout <seconds>] <host>[:<port>]...\n"
               "Serves at http://<address>:<port>/metrics the call statistics of every server\n"
               "named (port %d when none is given), read through its control service \"ztr\"\n"
               "at each request, in the OpenMetrics text format, with zt_up and\n"
               "zt_scrape_duration_seconds for each server.\n"
               "  --listen <address>:<port>  where to serve HTTP\n"
               "  -t <seconds>   give up on a silent server after about this long (default %d)\n"
               "  --max-connections <n>      HTTP connections open at once, 1 to 4096 (default %d)\n"
               "  --client-timeout <seconds> for a request to come whole and a reply to be\n"
               "                 taken, 1 to 300 (default %d)\n"
               "  -h, --help     this text\n"
               "Exit status: 0 ended by SIGINT or SIGTERM, 1 cannot listen, 2 usage.\n",
               DEFAULT_PORT, DEFAULT_WAIT_S, DEFAULT_CONNECTIONS, DEFAULT_CLIENT_S);
}

// HOST:PORT, or HOST alone when a default port is given (default_port > 0).
static bool host_port(const std::string& s, int default_port, std::string* host, int* port) {
  const std::size_t colon = s.rfind(':');
  long v = default_port;
  if (colon == std::string::npos) {
    if (default_port <= 0) return false;
    *host = s;
  } else {
    *host = s.substr(0, colon);
    if (!ztr_number(s.c_str() + colon + 1, 1, 65535, &v)) return false;
  }
  *port = int(v);
  return !host->empty();
}

static int parse(int argc, char** argv, options* o) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    long v = 0;
    if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) {
      usage(stdout);
      std::exit(EX_OK);
    } else if (std::strcmp(a, "--listen") == 0) {
      if (i + 1 >= argc || !host_port(argv[++i], 0, &o->listen_host, &o->listen_port)) {
        std::fprintf(stderr, "ztr_exporter: --listen wants <address>:<port>\n");
        return -1;
      }
    } else if (std::strcmp(a, "-t") == 0) {
      if (i + 1 >= argc || !ztr_number(argv[++i], 1, 60, &v)) {
        std::fprintf(stderr, "ztr_exporter: -t wants whole seconds from 1 to 60\n");
        return -1;
      }
      o->wait_s = int(v);
    } else if (std::strcmp(a, "--max-connections") == 0) {
      if (i + 1 >= argc || !ztr_number(argv[++i], 1, 4096, &v)) {
        std::fprintf(stderr, "ztr_exporter: --max-connections wants a number from 1 to 4096\n");
        return -1;
      }
      o->max_connections = int(v);
    } else if (std::strcmp(a, "--client-timeout") == 0) {
      if (i + 1 >= argc || !ztr_number(argv[++i], 1, 300, &v)) {
        std::fprintf(stderr, "ztr_exporter: --client-timeout wants whole seconds from 1 to 300\n");
        return -1;
      }
      o->client_s = int(v);
    } else if (a[0] == '-' && a[1] != '\0') {
      std::fprintf(stderr, "ztr_exporter: unknown option \"%s\"\n", a);
      return -1;
    } else {
      target t{.label = a, .port = 0, .was_up = true};
      if (!host_port(a, DEFAULT_PORT, &t.host, &t.port)) {
        std::fprintf(stderr, "ztr_exporter: \"%s\" is not <host> or <host>:<port>\n", a);
        return -1;
      }
      o->targets.push_back(t);
    }
  }
  if (o->listen_port == 0) {
    std::fprintf(stderr, "ztr_exporter: --listen is missing\n");
    return -1;
  }
  if (o->targets.empty()) {
    std::fprintf(stderr, "ztr_exporter: no server named\n");
    return -1;
  }
  return 0;
}

// Reads one server's statistics through an import of its control service made for this read
// alone, so that each read resolves the name again and a failure leaves nothing behind.
static ztr_scrape scrape(target& t, int wait_s) {
  ztr_scrape s{.target = t.label, .up = false, .seconds = 0, .values = {}};
  const auto start = std::chrono::steady_clock::now();
  const int sid = import_ztr(t.host.c_str(), std::uint16_t(t.port), std::uint16_t(wait_s));
  type2 stats{};
  if (sid >= 0 && ztr_zt_stat(0, &stats) >= 0) {
    s.up = true;
    ztr_values(stats, s.values);
    ztr_add_series(t.host.c_str(), t.port, wait_s * 1000L, &s);   // none from a server without them
  }
  if (!s.up && t.was_up) std::fprintf(stderr, "ztr_exporter: %s: %s\n", t.label.c_str(), zt_perrorstr());
  if (s.up && !t.was_up) std::fprintf(stderr, "ztr_exporter: %s: answers again\n", t.label.c_str());
  t.was_up = s.up;
  if (sid >= 0) free_ztr(sid);
  s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return s;
}

int main(int argc, char** argv) {
  options o;
  if (parse(argc, argv, &o) != 0) {
    usage(stderr);
    return EX_USAGE;
  }
  // A silent server costs the base time-out times 1 + 2 + 4 + 8 before RX gives up.
  rx_settmo(3, o.wait_s * 1000 / 15);
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGINT, on_stop);
  std::signal(SIGTERM, on_stop);

  // Room for the connections asked for, beside the runtime's socket and the standard streams.
  rlimit files{};
  const rlim_t want = rlim_t(o.max_connections) + 64;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < want) {
    files.rlim_cur = files.rlim_max == RLIM_INFINITY || files.rlim_max > want ? want : files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  const int listen_fd = ztr_http_listen(o.listen_host, o.listen_port);
  if (listen_fd < 0) {
    std::fprintf(stderr, "ztr_exporter: cannot listen on %s:%d\n", o.listen_host.c_str(),
                 o.listen_port);
    return EX_LISTEN;
  }
  ztr_exposition ex;
  const ztr_http_settings settings{.max_connections = o.max_connections,
                                   .timeout_ms = o.client_s * 1000};
  // The HTTP thread takes no signal: SIGINT and SIGTERM reach the main thread, which polls.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  std::thread http([&] { ztr_http_serve(listen_fd, settings, ex, OPENMETRICS_TYPE); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  while (stop_signal == 0) {
    std::uint64_t ticket = 0;
    if (!ex.wait_wanted(std::chrono::milliseconds(POLL_MS), &ticket)) continue;
    std::vector<ztr_scrape> scrapes;
    for (target& t : o.targets) scrapes.push_back(scrape(t, o.wait_s));
    ex.publish(ticket, ztr_openmetrics(scrapes, true));
  }
  ex.stop();
  http.join();
  return EX_OK;
}
