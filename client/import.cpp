// import: makes a remote service callable; the client's local RX port.
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>

#include "client/zt_client.h"
#include "control/ztr.h"

static constexpr const char* MODULE = "import";

// Gives the slot back after a failure; the descriptor goes with it.
static int give_up(int sid) {
  zt_sdealloc(sid);
  return -1;
}

int import_service(const char* name, const char* host, std::int32_t port, std::int32_t as_caller,
                   std::int32_t server_type, std::int32_t reserved1, std::int32_t reserved2,
                   std::int32_t reserved3, const char* dir_host, std::int32_t dir_port,
                   const zt_protocol* proto, const zt_protocol* proto2, const zt_protocol* proto3,
                   std::int32_t xport_tmo, std::int32_t calltmo, std::int32_t mode,
                   std::int32_t reserved4, std::int32_t reserved5, std::int32_t reserved6,
                   std::int32_t reserved7, std::int32_t s_id, std::int32_t* sid_out) {
  settrace("tf", zt_tracefile);
  settrace("zt", zt_trace);
  ++zt_statistics.imports;  // failed imports count too

  auto* sd = static_cast<service_descriptor*>(zt_allocate(sizeof(service_descriptor)));
  if (!sd) return -1;
  const int sid = zt_salloc(sd, ZT_SLOT_IMPORTED);
  if (sid < 0) {
    zt_deallocate(sd);
    return -1;
  }
  if (zt_tracing(zttrace.i)) std::fprintf(stderr, "import() sid = %d\n", sid);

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
      .s_id = std::uint16_t(s_id),
      .rxport = 0,
      .handle = -1,
      .rxcall = {},  // calln 0: no call yet, so zt_get_reply has nothing to wait for
      .callflags = 0,
      .nprocs = 0,
      .procedures = nullptr,
      .permission = nullptr,
      .random = nullptr,
  };
  if (proto != p_rx) return give_up(sid);  // record untouched

  // An endpoint opened earlier (by an export or import) is shared; rxport then stays 0.
  if (rx_init(&sd->rxport) < 0) return give_up(sid);
  if (rx_setaddress(&sd->rxcall, host, std::uint16_t(port)) < 0) return give_up(sid);
  sd->rxcall.timeout = 0;
  sd->rxcall.flags = 0;
  // A server that gives each client a process of its own is asked for one; calls go there.
  if ((server_type == 0 || server_type == 2) && ztr_import_step(sd, calltmo) < 0)
    return give_up(sid);

  const int r = zt_tminit(p_rx, sd);
  if (r < 0) {
    zt_seterr(ZT_ET_TRANSPORT, -r, "p_ioctl()", MODULE, 181);
    return give_up(sid);
  }
  *sid_out = sid;
  return sid;
}

std::uint16_t zt_getrxport() {
  int sock = -1;
  std::uint16_t port = 0;
  rx_getsockport(&sock, &port);
  return port;
}
