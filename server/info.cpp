// info: the built-in service "ztinfo": what a server tells of its services (numbers, procedures,
// check values, interface texts, health) and the metrics of their procedures. It is found by its
// service number when no exported service has that number, through a descriptor of its own that
// holds no slot of the service table, so the table and its dump stay as they are.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/zt_internal.h"
#include "runtime/zt_metrics.h"
#include <ztinfo.h>   // generated from server/ztinfo.zti
#include <ztr.h>

#include "control/ztr.h"

int zt_description = 1;

namespace {

// A reply's data stays within this many bytes, so that with its 16-byte header it fills at most
// two segments.
constexpr std::int32_t PAGE_BYTES = 1008;
constexpr std::int32_t PAGE_HEAD = 4 + 2;   // the 32-bit result and the sequence's count

struct described {
  const char* text;
  const char* const* names;
  std::int32_t nnames;
  std::uint8_t health;   // 0: as exported (serving)
};
described said[ZT_MAX_SERVICES];
service_descriptor info_sd;
bool info_ready = false;
bool env_read = false;

bool exported(int sid) {
  return sid >= 0 && sid < ZT_MAX_SERVICES && zt_service[sid].type == ZT_SLOT_EXPORTED &&
         zt_service[sid].sd;
}

// What is said of the exported service sd: its own registration, the control service's from its
// interface file, the built-in's own.
described said_of(const service_descriptor* sd) {
  if (sd == &info_sd) return {_ztinfo_interface, _ztinfo_names, 5, 0};
  for (int sid = 0; sid < ZT_MAX_SERVICES; ++sid) {
    if (zt_service[sid].sd != sd) continue;
    described d = said[sid];
    if (!d.text && !d.names && sd->procedures == _ztr_procedures) {
      d.text = _ztr_interface;
      d.names = _ztr_names;
      d.nnames = ZTR_NPROCS;
    }
    return d;
  }
  return {};
}

// The exported service with this number: the application's, or the built-in.
const service_descriptor* service_numbered(std::uint16_t number) {
  const service_descriptor* sd = zt_exported_services(number);
  if (!sd && number == ZT_INFO_S_ID && info_ready) sd = &info_sd;
  return sd;
}

char* copy(const char* s) {
  if (!s) return nullptr;
  const std::size_t n = std::strlen(s) + 1;
  auto* c = static_cast<char*>(zt_allocate(std::int32_t(n)));
  if (c) std::memcpy(c, s, n);
  return c;
}

std::int32_t string_bytes(const char* s) { return 2 + (s ? std::int32_t(std::strlen(s)) + 1 : 0); }

const char* name_of(const described& d, int pr) {
  return d.names && pr < d.nnames ? d.names[pr] : nullptr;
}

ztinfo_health health_state(const service_descriptor* sd) {
  if (sd == &info_sd) return ztinfo_serving;
  for (int sid = 0; sid < ZT_MAX_SERVICES; ++sid)
    if (zt_service[sid].sd == sd)
      return said[sid].health == ZT_HEALTH_NOT_SERVING ? ztinfo_not_serving : ztinfo_serving;
  return ztinfo_unknown;
}

}  // namespace

// ---- the dispatcher's side

service_descriptor* zt_info_find(std::uint16_t s_id) {
  if (!env_read) {
    env_read = true;
    const char* e = std::getenv("ZT_DESCRIPTION");
    if (e && (std::strcmp(e, "off") == 0 || std::strcmp(e, "0") == 0)) zt_description = 0;
  }
  if (s_id != ZT_INFO_S_ID || !zt_description) return nullptr;
  const service_descriptor* cd = zt_sgetptr(1);   // the control service: something is exported
  if (!cd || zt_sgettype(1) != ZT_SLOT_EXPORTED) return nullptr;
  // As the control service, whose settings follow the first export: its ids and call time-out.
  info_sd = service_descriptor{
      .next = nullptr,
      .name = "ztinfo",
      .mode = 0777,
      .uid = cd->uid,
      .gid = cd->gid,
      .created = cd->created,
      .host = cd->host,
      .port = cd->port,
      .as_caller = 0,
      .server_type = 1,
      .reserved1 = 0,
      .reserved2 = 0,
      .reserved3 = 0,
      .dir_host = cd->dir_host,
      .dir_port = cd->dir_port,
      .proto = p_rx,
      .proto2 = p_null,
      .proto3 = p_null,
      .xport_tmo = cd->xport_tmo,
      .calltmo = cd->calltmo,
      .reserved4 = 0,
      .reserved5 = 0,
      .reserved6 = 0,
      .reserved7 = 20,
      .s_id = ZT_INFO_S_ID,
      .rxport = cd->rxport,
      .handle = -1,
      .rxcall = info_sd.rxcall,
      .callflags = 0,
      .nprocs = 5,
      .procedures = _ztinfo_procedures,
      .permission = _ztinfo_permission,
      .random = _ztinfo_random,
  };
  info_ready = true;
  return &info_sd;
}

const service_descriptor* zt_info_descriptor() { return info_ready ? &info_sd : nullptr; }

const char* const* zt_info_names(int sid, std::int32_t* n) {
  if (sid < 0 || sid >= ZT_MAX_SERVICES) {
    *n = 0;
    return nullptr;
  }
  const described d = zt_service[sid].sd ? said_of(zt_service[sid].sd) : described{};
  *n = d.names ? d.nnames : 0;
  return d.names;
}

void zt_info_forget(int sid) {
  if (sid >= 0 && sid < ZT_MAX_SERVICES) said[sid] = described{};
}

// ---- the application's side

int zt_describe_service(int sid, const char* text, const char* const* names, std::int32_t n) {
  if (sid < 0 || sid >= ZT_MAX_SERVICES || !zt_service[sid].sd ||
      (zt_service[sid].type != ZT_SLOT_EXPORTED && zt_service[sid].type != ZT_SLOT_IMPORTED))
    return -1;
  described& d = said[sid];
  d.text = zt_service[sid].type == ZT_SLOT_EXPORTED ? text : nullptr;
  d.names = names && n > 0 ? names : nullptr;
  d.nnames = d.names ? n : 0;
  return 0;
}

int zt_set_health(int sid, int state) {
  if (!exported(sid) || (state != ZT_HEALTH_SERVING && state != ZT_HEALTH_NOT_SERVING)) return -1;
  const int was = zt_health(sid);
  said[sid].health = std::uint8_t(state);
  return was;
}

int zt_health(int sid) {
  if (!exported(sid)) return ZT_HEALTH_UNKNOWN;
  return said[sid].health == ZT_HEALTH_NOT_SERVING ? ZT_HEALTH_NOT_SERVING : ZT_HEALTH_SERVING;
}

// ---- the procedures of "ztinfo"

std::int32_t ztinfo_do_services(std::uint16_t from, ztinfo_service_page* page) {
  std::int32_t bytes = PAGE_HEAD;
  for (std::int32_t number = from;; ++number) {
    // the lowest number at or above `number` that is served
    std::int32_t next = 65536;
    const service_descriptor* found = nullptr;
    for (const service_descriptor* sd = exported_services.head; sd; sd = sd->next)
      if (sd->s_id >= number && sd->s_id < next) {
        next = sd->s_id;
        found = sd;
      }
    if (info_ready && zt_exported_services(ZT_INFO_S_ID) == nullptr && ZT_INFO_S_ID >= number &&
        ZT_INFO_S_ID < next) {
      next = ZT_INFO_S_ID;
      found = &info_sd;
    }
    if (!found) return ztinfo_end;
    const std::int32_t entry = string_bytes(found->name) + 2 + 2 + 1 + 4;
    if (page->count == 32 || (page->count > 0 && bytes + entry > PAGE_BYTES)) return next;
    ztinfo_service_entry& e = page->items[page->count];
    e.name = copy(found->name ? found->name : "");
    if (!e.name) return ztinfo_end;   // the allocator's error answers the call
    ++page->count;
    e.number = found->s_id;
    e.procedures = std::uint16_t(found->nprocs < 0 ? 0 : found->nprocs);
    e.described = said_of(found).text != nullptr;
    e.state = health_state(found);
    bytes += entry;
    number = next;
    if (number == 65535) return ztinfo_end;
  }
}

std::int32_t ztinfo_do_procedures(std::uint16_t service, std::uint16_t from,
                                  ztinfo_procedure_page* page) {
  const service_descriptor* sd = service_numbered(service);
  if (!sd) return ztinfo_no_service;
  const described d = said_of(sd);
  std::int32_t bytes = PAGE_HEAD;
  for (std::int32_t pr = from; pr < sd->nprocs; ++pr) {
    const char* name = name_of(d, pr);
    const std::int32_t entry = 2 + 4 + string_bytes(name);
    if (page->count == 64 || (page->count > 0 && bytes + entry > PAGE_BYTES)) return pr;
    ztinfo_procedure_entry& e = page->items[page->count];
    e.name = copy(name);
    if (name && !e.name) return ztinfo_end;
    ++page->count;
    e.number = std::uint16_t(pr);
    e.check = sd->random ? sd->random[pr] : 0;
    bytes += entry;
  }
  return ztinfo_end;
}

std::int32_t ztinfo_do_interface_text(std::uint16_t service, std::uint32_t offset, zt_bytes* chunk) {
  const service_descriptor* sd = service_numbered(service);
  if (!sd) return ztinfo_no_service;
  const char* text = said_of(sd).text;
  if (!text) return ztinfo_no_text;
  const std::size_t total = std::strlen(text);
  if (offset < total) {
    std::size_t n = total - offset;
    if (n > 960) n = 960;
    chunk->data = static_cast<std::uint8_t*>(zt_allocate(std::int32_t(n)));
    if (!chunk->data) return ztinfo_end;
    std::memcpy(chunk->data, text + offset, n);
    chunk->len = std::uint32_t(n);
  }
  return total > 0x7fffffff ? 0x7fffffff : std::int32_t(total);
}

ztinfo_health ztinfo_do_health_of(std::uint16_t service) {
  const service_descriptor* sd = service_numbered(service);
  return sd ? health_state(sd) : ztinfo_unknown;
}

std::int32_t ztinfo_do_metrics(std::int32_t from, ztinfo_series_page* page) {
  if (from < 0) return ztinfo_end;
  std::uint32_t cursor = std::uint32_t(from);
  std::int32_t bytes = PAGE_HEAD;
  for (;;) {
    const std::uint32_t at = cursor;
    zt_metric_series s{};
    if (!zt_metrics_next(&cursor, &s)) return ztinfo_end;
    const described d = s.side == 0 ? said_of(s.sd) : described{};
    std::int32_t nnames = 0;
    const char* const* names = s.side == 1 ? zt_info_names(s.sid, &nnames) : d.names;
    if (s.side == 0) nnames = d.nnames;
    const char* name = names && s.pr < nnames ? names[s.pr] : nullptr;
    char peer[32] = "";
    if (s.side == 1) {
      const std::uint32_t a = ntohl(s.sd->rxcall.peer_addr);
      std::snprintf(peer, sizeof peer, "%u.%u.%u.%u:%u", unsigned(a >> 24), unsigned(a >> 16 & 255),
                    unsigned(a >> 8 & 255), unsigned(a & 255), unsigned(ntohs(s.sd->rxcall.peer_port)));
    }
    std::int32_t ncodes = 0, nbuckets = 0;
    for (const zt_metric_code& c : s.m->codes) ncodes += c.count != 0;
    for (const std::uint64_t b : s.m->latency) nbuckets += b != 0;
    const std::int32_t entry = 4 + string_bytes(s.sd->name) + 2 + string_bytes(s.side ? peer : nullptr) + 2 +
                               string_bytes(name) + 8 + 8 + 2 + 12 * ncodes + 2 + 9 * nbuckets + 8;
    if (page->count == 16 || (page->count > 0 && bytes + entry > PAGE_BYTES))
      return std::int32_t(at);
    ztinfo_series& e = page->items[page->count];
    e.service = copy(s.sd->name ? s.sd->name : "");
    e.peer = s.side ? copy(peer) : nullptr;
    e.name = copy(name);
    ++page->count;   // what it holds is freed with the page
    if (!e.service || (s.side && !e.peer) || (name && !e.name)) return ztinfo_end;
    e.role = s.side ? ztinfo_called : ztinfo_served;
    e.number = s.sd->s_id;
    e.proc = s.pr;
    e.calls = s.m->calls;
    e.failed = s.m->failures;
    for (const zt_metric_code& c : s.m->codes)
      if (c.count != 0) e.codes.items[e.codes.count++] = ztinfo_failure{c.errtype, c.code, c.count};
    for (int k = 0; k < ZT_METRIC_BUCKETS; ++k)
      if (s.m->latency[k] != 0)
        e.latency.items[e.latency.count++] = ztinfo_bucket{std::uint8_t(k), s.m->latency[k]};
    e.latency_us = s.m->latency_us;
    bytes += entry;
    if (cursor > 0x7fffffff) return ztinfo_end;
  }
}
