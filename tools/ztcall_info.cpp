// ztcall_info: list, describe and health, and interfaces read from the server itself.
#include "tools/ztcall_info.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "include/zt_runtime.h"
#include "tools/ztinfo_client.h"

void ztcall_explain(const char* host) {
  if (errtype == ZT_ET_REMOTE + ZT_ET_APPL)
    std::fprintf(stderr, "ztcall: application error code %d from the server\n", errno);
  if (host && std::strchr(host, ':')) std::fprintf(stderr, "ztcall: IPv6 is not supported\n");
}

namespace {

const char* health_word(int state) {
  switch (state) {
    case ZT_HEALTH_SERVING: return "serving";
    case ZT_HEALTH_NOT_SERVING: return "not serving";
    default: return "unknown";
  }
}

// The failure of a step: the report and the tool's own lines; the status to exit with.
int failed(const char* host, int port, zi_status st) {
  switch (st) {
    case ZI_OK: return ZX_OK;
    case ZI_NOT_OFFERED:
      std::fprintf(stderr, "ztcall: %s port %d: server does not offer this (it answers no \"ztinfo\", "
                           "service %d)\n", host, port, ZT_INFO_S_ID);
      return ZX_REMOTE;
    case ZI_BAD_REPLY:
      std::fprintf(stderr, "ztcall: %s port %d: a bad reply: %s\n", host, port, zi_error().c_str());
      return ZX_REMOTE;
    case ZI_FAILED: break;
  }
  zt_perror("ztcall");
  ztcall_explain(host);
  return errtype > ZT_ET_REMOTE ? ZX_REMOTE : ZX_NOSERVER;
}

// The import of "ztinfo", released at the end of the scope.
struct session {
  int sid;
  session(const char* host, int port, long ms) : sid(zi_open(host, port, ms)) {}
  ~session() { zi_close(sid); }
};

int open_failed(const char* host) {
  zt_perror("ztcall: import");
  ztcall_explain(host);
  return ZX_NOSERVER;
}

// The service named, from the server's list; null with the status in *status.
const zi_service* find_service(const char* host, int port, const std::string& name, std::vector<zi_service>& all,
                               int* status) {
  *status = failed(host, port, zi_services(all));
  if (*status != ZX_OK) return nullptr;
  const zi_service* s = zi_find(all, name);
  if (!s) {
    std::fprintf(stderr, "ztcall: %s port %d exports no service \"%s\"\n", host, port, name.c_str());
    *status = ZX_REMOTE;
  }
  return s;
}

// The service named and its interface text, fetched through a session of its own; `status` is
// ZX_OK when both came (the text may still be absent: `present`), else what failed, said.
struct described {
  session z;
  std::vector<zi_service> all;
  int status = ZX_OK;
  const zi_service* s = nullptr;
  std::string text;
  bool present = false;
  described(const char* host, int port, long ms, const std::string& name) : z(host, port, ms) {
    if (z.sid < 0) {
      status = open_failed(host);
      return;
    }
    s = find_service(host, port, name, all, &status);
    if (s) status = failed(host, port, zi_text(s->number, text, present));
  }
};

}  // namespace

int ztcall_list(const char* host, int port, long ms) {
  session z(host, port, ms);
  if (z.sid < 0) return open_failed(host);
  std::vector<zi_service> all;
  int status = failed(host, port, zi_services(all));
  if (status != ZX_OK) return status;
  for (const zi_service& s : all) {
    std::vector<zi_procedure> procs;
    status = failed(host, port, zi_procedures(s.number, procs));
    if (status != ZX_OK) return status;
    std::printf("service %s %u: %u procedure%s, %s%s\n", s.name.c_str(), unsigned(s.number),
                unsigned(s.procedures), s.procedures == 1 ? "" : "s", health_word(s.health),
                s.described ? "" : ", no interface text");
    for (const zi_procedure& p : procs)
      std::printf("  procedure %u check %d%s%s\n", unsigned(p.number), int(p.check), p.name.empty() ? "" : ": ",
                  p.name.c_str());
  }
  return ZX_OK;
}

int ztcall_describe(const char* host, int port, long ms, const std::string& service) {
  const described d(host, port, ms, service);
  if (d.status != ZX_OK) return d.status;
  const zi_service* s = d.s;
  const std::string& text = d.text;
  if (!d.present) {
    std::fprintf(stderr, "ztcall: %s port %d holds no interface text for \"%s\" (its description is off)\n", host,
                 port, s->name.c_str());
    return ZX_REMOTE;
  }
  // as it came, but for bytes a terminal would act on
  for (const char c : text)
    std::putchar((c >= 0x20 && c < 0x7f) || c == '\n' || c == '\t' ? c : '?');
  if (!text.empty() && text.back() != '\n') std::putchar('\n');
  return ZX_OK;
}

int ztcall_health(const char* host, int port, long ms, const char* service) {
  session z(host, port, ms);
  if (z.sid < 0) return open_failed(host);
  std::vector<zi_service> all;
  int status = ZX_OK;
  if (service) {
    const zi_service* s = find_service(host, port, service, all, &status);
    if (!s) return status;
    int state = ZT_HEALTH_UNKNOWN;
    status = failed(host, port, zi_health(s->number, state));
    if (status != ZX_OK) return status;
    std::printf("%s %s\n", s->name.c_str(), health_word(state));
    return state == ZT_HEALTH_SERVING ? ZX_OK : ZX_NOT_SERVING;
  }
  status = failed(host, port, zi_services(all));
  if (status != ZX_OK) return status;
  bool all_serving = true;
  for (const zi_service& s : all) {
    std::printf("%s %s\n", s.name.c_str(), health_word(s.health));
    all_serving = all_serving && s.health == ZT_HEALTH_SERVING;
  }
  return all_serving ? ZX_OK : ZX_NOT_SERVING;
}

int ztcall_fetch(const char* host, int port, long ms, const std::string& service, zg_service& svc) {
  const described d(host, port, ms, service);
  if (d.status != ZX_OK) return d.status;
  const zi_service* s = d.s;
  std::vector<zi_procedure> procs;
  const int status = failed(host, port, zi_procedures(s->number, procs));
  if (status != ZX_OK) return status;
  if (!d.present) {
    std::fprintf(stderr, "ztcall: %s port %d holds no interface text for \"%s\" (its description is off): "
                         "give it with -i FILE.zti\n", host, port, s->name.c_str());
    return ZX_REMOTE;
  }
  // The text is the server's: parsed as any text from elsewhere, and taken only if it describes the
  // very service the list named, with the procedures the server's tables hold.
  const std::string origin = std::string(host) + ":" + std::to_string(port) + "/" + s->name;
  std::string error;
  if (!zg_parse_foreign(d.text, origin, svc, error)) {
    std::fprintf(stderr, "ztcall: the server's interface text does not parse: %s\n", error.c_str());
    return ZX_REMOTE;
  }
  if (svc.name != s->name || svc.number != s->number || svc.procs.size() != procs.size()) {
    std::fprintf(stderr, "ztcall: the server's interface text for \"%s\" does not match its service\n",
                 s->name.c_str());
    return ZX_REMOTE;
  }
  for (std::size_t i = 0; i < procs.size(); ++i)
    if (!procs[i].name.empty() && procs[i].name != svc.procs[i].name) {
      std::fprintf(stderr, "ztcall: the server's interface text for \"%s\" does not match its procedures\n",
                   s->name.c_str());
      return ZX_REMOTE;
    }
  for (std::size_t i = 0; i < procs.size(); ++i) svc.procs[i].check = procs[i].check;   // the server's own
  return ZX_OK;
}
