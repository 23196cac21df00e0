// metrics: calls, failures by error code and a latency histogram per service and procedure, on
// the server per exported service, on the client per import.
//
// The counts live in memory of their own (malloc, not zt_allocate: they are no buffer that passes
// between parts, and an application's accounting of its blocks stays as it was). A procedure's
// record is made when its first call ends, so a process pays only for the procedures it uses;
// when no memory can be had the call is simply not counted.
#include <time.h>

#include <cstdlib>
#include <cstring>

#include "runtime/zt_internal.h"
#include "runtime/zt_metrics.h"

int zt_metrics_on = 1;

const std::uint32_t zt_metric_bounds_us[ZT_METRIC_BUCKETS - 1] = {
    1,      2,      5,      10,      20,      50,      100,     200,
    500,    1000,   2000,   5000,    10000,   20000,   50000,   100000,
    200000, 500000, 1000000, 2000000, 5000000, 10000000};

namespace {

constexpr std::int32_t MAX_PROCS = 65536;   // procedure numbers are 16 bits

// The counts of one service (exported) or import.
struct block {
  zt_proc_metrics** procs;   // by procedure number, null until counted
  std::int32_t cap;          // entries of procs
  bool pending;              // an asynchronous call with reply was sent and not yet collected
  std::uint16_t pending_pr;
  std::int64_t pending_t0;
};

block blocks[ZT_MAX_SERVICES];   // by sid
block builtin;                   // the built-in "ztinfo", which has no sid
int counted_in_instance = 0;     // zt_ex_spawned when the counts were last looked at

void release(block& b) {
  for (std::int32_t i = 0; i < b.cap; ++i) std::free(b.procs[i]);
  std::free(static_cast<void*>(b.procs));
  b = block{};
}

void release_all() {
  for (block& b : blocks) release(b);
  release(builtin);
}

// A new private instance starts from nothing: what it inherited is the main server's.
void check_instance() {
  if (zt_ex_spawned == counted_in_instance) return;
  counted_in_instance = zt_ex_spawned;
  release_all();
}

// The record of procedure pr, made (and the table grown) as needed; null without memory.
zt_proc_metrics* record_of(block& b, std::uint16_t pr) {
  if (pr >= b.cap) {
    std::int32_t cap = b.cap ? b.cap : 16;
    while (cap <= pr) cap *= 2;
    if (cap > MAX_PROCS) cap = MAX_PROCS;
    auto** grown = static_cast<zt_proc_metrics**>(std::calloc(std::size_t(cap), sizeof(zt_proc_metrics*)));
    if (!grown) return nullptr;
    if (b.cap) std::memcpy(static_cast<void*>(grown), static_cast<void*>(b.procs), std::size_t(b.cap) * sizeof(zt_proc_metrics*));
    std::free(static_cast<void*>(b.procs));
    b.procs = grown;
    b.cap = cap;
  }
  if (!b.procs[pr]) b.procs[pr] = static_cast<zt_proc_metrics*>(std::calloc(1, sizeof(zt_proc_metrics)));
  return b.procs[pr];
}

std::int64_t clock_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void count(block& b, std::uint16_t pr, int err_t, int err, std::int64_t t0, bool timed) {
  zt_proc_metrics* m = record_of(b, pr);
  if (!m) return;
  ++m->calls;
  if (err_t != 0) {
    ++m->failures;
    const auto t = std::uint16_t(err_t), c = std::uint16_t(err);
    for (zt_metric_code& e : m->codes) {
      if (e.count != 0 && (e.errtype != t || e.code != c)) continue;
      e.errtype = t;
      e.code = c;
      ++e.count;
      break;
    }
  }
  if (!timed) return;
  std::int64_t us = clock_us() - t0;
  if (us < 0) us = 0;
  int k = 0;
  while (k < ZT_METRIC_BUCKETS - 1 && us > std::int64_t(zt_metric_bounds_us[k])) ++k;
  ++m->latency[k];
  m->latency_us += std::uint64_t(us);
}

// The sid of an exported descriptor (the last one found is looked at first), or -1.
int sid_of(const service_descriptor* sd) {
  static int last = -1;
  if (last >= 0 && zt_service[last].sd == sd) return last;
  for (int sid = 0; sid < ZT_MAX_SERVICES; ++sid)
    if (zt_service[sid].sd == sd) return last = sid;
  return -1;
}

bool is_import(int sid) {
  return sid >= 0 && sid < ZT_MAX_SERVICES && zt_service[sid].type == ZT_SLOT_IMPORTED;
}

bool fill(const block& b, std::int32_t pr, zt_proc_metrics* out) {
  const zt_proc_metrics* m = pr < b.cap ? b.procs[pr] : nullptr;
  *out = m ? *m : zt_proc_metrics{};
  return m != nullptr;
}

}  // namespace

std::int64_t zt_metrics_start() { return zt_metrics_on ? clock_us() : 0; }

void zt_metrics_served(const service_descriptor* sd, std::uint16_t pr, std::uint16_t type,
                       int err_t, int err, std::int64_t t0) {
  if (t0 == 0 || !sd) return;
  check_instance();
  if (sd == zt_info_descriptor()) {
    count(builtin, pr, err_t, err, t0, type != ZT_RPC_MESSAGE);
    return;
  }
  const int sid = sid_of(sd);
  if (sid >= 0) count(blocks[sid], pr, err_t, err, t0, type != ZT_RPC_MESSAGE);
}

void zt_metrics_called(int sid, std::uint16_t pr, int type, int err_t, int err, std::int64_t t0) {
  if (t0 == 0 || !is_import(sid)) return;
  check_instance();
  count(blocks[sid], pr, err_t, err, t0, type != ZT_RPC_UNREL && type != ZT_RPC_MESSAGE);
}

void zt_metrics_sent(int sid, std::uint16_t pr, int err_t, int err, std::int64_t t0) {
  if (t0 == 0 || !is_import(sid)) return;
  check_instance();
  block& b = blocks[sid];
  if (b.pending) count(b, b.pending_pr, 0, 0, 0, false);   // a reply never collected: a call still
  b.pending = false;
  if (err_t != 0) {
    count(b, pr, err_t, err, t0, true);
    return;
  }
  b.pending = true;
  b.pending_pr = pr;
  b.pending_t0 = t0;
}

void zt_metrics_replied(int sid, int err_t, int err) {
  if (!is_import(sid)) return;
  check_instance();
  block& b = blocks[sid];
  if (!b.pending) return;
  b.pending = false;
  count(b, b.pending_pr, err_t, err, b.pending_t0, true);
}

void zt_metrics_forget(int sid) {
  if (sid >= 0 && sid < ZT_MAX_SERVICES) release(blocks[sid]);
}

void zt_metrics_reset() { release_all(); }

bool zt_metrics_next(std::uint32_t* cursor, zt_metric_series* out) {
  check_instance();
  for (std::uint32_t index = *cursor >> 16, pr = *cursor & 0xffff; index <= ZT_MAX_SERVICES; ++index, pr = 0) {
    const bool own = index == ZT_MAX_SERVICES;
    const block& b = own ? builtin : blocks[index];
    const int type = own ? ZT_SLOT_EXPORTED : zt_service[index].type;
    if (type != ZT_SLOT_EXPORTED && type != ZT_SLOT_IMPORTED) continue;
    for (; pr < std::uint32_t(b.cap); ++pr) {
      const zt_proc_metrics* m = b.procs[pr];
      if (!m || m->calls == 0) continue;
      *out = zt_metric_series{.side = type == ZT_SLOT_IMPORTED ? 1 : 0,
                              .sid = own ? -1 : int(index),
                              .sd = own ? zt_info_descriptor() : zt_service[index].sd,
                              .pr = std::uint16_t(pr),
                              .m = m};
      *cursor = index << 16 | (pr + 1);
      if (pr + 1 > 0xffff) *cursor = (index + 1) << 16;
      return true;
    }
  }
  *cursor = std::uint32_t(ZT_MAX_SERVICES + 1) << 16;
  return false;
}

int zt_server_metrics(std::int32_t s_id, std::int32_t pr, zt_proc_metrics* out) {
  check_instance();
  const service_descriptor* sd = zt_exported_services(s_id);
  const block* b = nullptr;
  if (sd) {
    const int sid = sid_of(sd);
    if (sid < 0) return -1;
    b = &blocks[sid];
  } else if (s_id == ZT_INFO_S_ID && (sd = zt_info_descriptor()) != nullptr) {
    b = &builtin;
  } else {
    return -1;
  }
  if (pr < 0 || pr >= sd->nprocs || !out) return -1;
  return fill(*b, pr, out) ? 1 : 0;
}

int zt_client_metrics(int sid, std::int32_t pr, zt_proc_metrics* out) {
  check_instance();
  if (!is_import(sid) || pr < 0 || pr >= MAX_PROCS || !out) return -1;
  return fill(blocks[sid], pr, out) ? 1 : 0;
}
