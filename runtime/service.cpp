// service: the process-wide service table and the exported-services queue.
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>

#include "runtime/zt_internal.h"
#include "runtime/zt_metrics.h"

// Keeps a fixed table of service slots, where a slot's index is the sid that callers hold.
// zt_new_descriptor allocates a descriptor, has zt_salloc place it in a free slot and then fills
// it in; zt_sdealloc undoes this and frees the descriptor with the slot. The table is set up by
// the first zt_salloc if zt_sinit has not run before. Failed allocations and searches leave an
// error record, while the plain getters and zt_sdealloc accept a sid outside the table silently.
static constexpr const char* MODULE = "service";

zt_slot zt_service[ZT_MAX_SERVICES];
int zt_sinitiated = 0;
int zt_disable_rpc = 0;
rx_queue<service_descriptor> exported_services;

static bool in_table(int sid) { return sid >= 0 && sid < ZT_MAX_SERVICES; }

// Empties the table through zt_sdealloc, so a later call also frees every descriptor still held
// and makes its sid invalid.
void zt_sinit(void) {
  const std::int32_t i = zttrace.i;   // no line for each of the hundred slots
  zttrace.i = 0;
  for (int sid = 0; sid < ZT_MAX_SERVICES; ++sid) zt_sdealloc(sid);
  zttrace.i = i;
  // Not free, so zt_salloc passes over it: a fresh table hands out sid 0, then 2.
  zt_service[1].type = ZT_SLOT_RESERVED;   // for the control service of the first export
  zt_sinitiated = 1;
}

// Takes the lowest free slot. On success the table owns sd and zt_sdealloc will free it; on -1 it
// stays with the caller.
int zt_salloc(service_descriptor* sd, int type) {
  if (!zt_sinitiated) zt_sinit();
  for (int sid = 0; sid < ZT_MAX_SERVICES; ++sid) {
    if (zt_service[sid].type != ZT_SLOT_FREE) continue;
    zt_service[sid] = zt_slot{.type = type, .sd = sd};
    if (zt_tracing(zttrace.i)) std::fprintf(stderr, "zt_salloc() service %d\n", sid);
    return sid;
  }
  zt_seterr(ZT_ET_RUNTIME, ZTE_MAXSERVICES, "table full", MODULE, 92);
  return -1;
}

void zt_sdealloc(int sid) {
  if (!in_table(sid)) return;   // outside the table: nothing to release
  zt_slot& slot = zt_service[sid];
  // Must come before zt_deallocate, while slot.sd still points to a live descriptor.
  zt_keys_slot_released(sid, slot.sd);   // its own key file, its descriptor's key
  if (slot.sd) {
    q_delete(&exported_services, slot.sd);   // the queue never keeps a released descriptor
    zt_deallocate(slot.sd);
  }
  slot = zt_slot{.type = ZT_SLOT_FREE, .sd = nullptr};
  // Counts are kept by sid, so the next service in this slot would otherwise inherit them.
  zt_metrics_forget(sid);   // what was counted and said of the service goes with it
  zt_info_forget(sid);
  if (zt_tracing(zttrace.i)) std::fprintf(stderr, "zt_sdealloc() service %d\n", sid);
}

service_descriptor* zt_sgetptr(int sid) { return in_table(sid) ? zt_service[sid].sd : nullptr; }

int zt_sgettype(int sid) { return in_table(sid) ? int(zt_service[sid].type) : ZT_SLOT_FREE; }

// A null sd skips the search, since it would otherwise match the first empty slot.
int zt_sfindid(const service_descriptor* sd) {
  for (int sid = 0; sd && sid < ZT_MAX_SERVICES; ++sid)
    if (zt_service[sid].sd == sd) return sid;
  zt_seterr(ZT_ET_RUNTIME, ZTE_NOSERVICETYPE, "no such service", MODULE, 162);
  return -1;
}

int zt_sfirst(int type) {
  for (int sid = 0; sid < ZT_MAX_SERVICES; ++sid)
    if (zt_service[sid].type == type) return sid;
  zt_seterr(ZT_ET_RUNTIME, ZTE_NOSERVICETYPE, "no such service type", MODULE, 124);
  return -1;
}

// Strings and protocol tables are stored as pointers, not copied, so they must outlive the
// descriptor. With p_rx a calltmo of 30 is stored as 30000, otherwise as 30. When memory runs out
// *sid is left unset; with a full table it is -1.
service_descriptor* zt_new_descriptor(int type, int* sid, const char* name, const char* host,
                                       std::int32_t port, std::int32_t as_caller,
                                       std::int32_t server_type, std::int32_t reserved1,
                                       std::int32_t reserved2, std::int32_t reserved3,
                                       const char* dir_host, std::int32_t dir_port,
                                       const zt_protocol* proto, const zt_protocol* proto2,
                                       const zt_protocol* proto3, std::int32_t xport_tmo,
                                       std::int32_t calltmo, std::int32_t mode,
                                       std::int32_t reserved4, std::int32_t reserved5,
                                       std::int32_t reserved6, std::int32_t reserved7) {
  auto* sd = static_cast<service_descriptor*>(zt_allocate(sizeof(service_descriptor)));
  if (!sd) return nullptr;
  *sid = zt_salloc(sd, type);
  // No slot took sd, so it has to be freed here.
  if (*sid < 0) {
    zt_deallocate(sd);
    return nullptr;
  }
  timeval now{};
  gettimeofday(&now, nullptr);  // time of day: the table dump prints it
  *sd = service_descriptor{
      .next = nullptr,
      .name = name,
      .mode = std::uint16_t(mode),
      .uid = std::uint16_t(getuid()),
      .gid = std::uint16_t(getgid()),
      .created = {.sec = now.tv_sec, .usec = std::int32_t(now.tv_usec)},
      .host = host,
      .port = port,
      .as_caller = as_caller,
      .server_type = server_type,
      .reserved1 = reserved1,
      .reserved2 = reserved2,
      .reserved3 = reserved3,
      .dir_host = dir_host,
      .dir_port = dir_port,
      .proto = proto,
      .proto2 = proto2,
      .proto3 = proto3,
      .xport_tmo = xport_tmo,
      .calltmo = proto == p_rx ? calltmo * 1000 : calltmo,
      .reserved4 = reserved4,
      .reserved5 = reserved5,
      .reserved6 = reserved6,
      .reserved7 = reserved7,
      .s_id = 0,
      .rxport = 0,
      .handle = -1,
      .rxcall = {},  // calln 0: no call yet
      .callflags = 0,
      .nprocs = 0,
      .procedures = nullptr,
      .permission = nullptr,
      .random = nullptr,
  };
  // Not yet in exported_services, and handle is still -1.
  return sd;
}
