// wire_harness: the runtime's boundary with the stubs, recorded on stdout (see wire_harness.h).
#include "tests/ztgen/wire_harness.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/zt_internal.h"

// Replaces the runtime's calls with versions that touch no network: the arguments a stub passes
// are printed, and the answer comes from state the driver set beforehand. A driver queues a reply,
// a failure or a send result, calls a stub, then prints the error record. Queued state is not
// consumed, so it serves later calls until replaced. Imports and exports share one static
// descriptor, through which zt_call also reports the reply's length.
thread_local std::int32_t errtype = 0;
thread_local const char* errstring = nullptr;
thread_local const char* errfile = nullptr;
thread_local std::int32_t errline = 0;
// Told apart by address alone when import_service and export_service print them; the contents are
// never read here.
const zt_protocol p_rx[1] = {};
const zt_protocol p_null[1] = {};
// what the control service's modules read of the runtime besides
zt_switches zttrace = {};
int zt_disable_rpc = 0;
zt_slot zt_service[ZT_MAX_SERVICES];
rx_queue<service_descriptor> exported_services;

static service_descriptor sd;
static std::vector<std::uint8_t> next_reply;
static bool next_fails = false;
static std::int32_t next_send = 1;

// Queuing a reply also cancels an earlier wire_fail(), which would otherwise fail every later
// zt_call.
void wire_reply(const std::vector<std::uint8_t>& data) { next_reply = data; next_fails = false; }
void wire_fail() { next_fails = true; }
void wire_send_result(std::int32_t r) { next_send = r; }
void wire_clear_error() { zt_seterr(0, 0, nullptr, nullptr, 0); }
void wire_print_error() {
  std::printf(" err %d %d %s at %s:%d", int(errtype), errno, errstring ? errstring : "(null)",
              errfile ? errfile : "(null)", int(errline));
}

static void print_bytes(const char* title, const std::uint8_t* p, std::int32_t n) {
  std::printf("%s", title);
  for (std::int32_t i = 0; i < n; ++i) std::printf(" %02x", p[i]);
  std::printf("\n");
}

// Keeps the pointers, not copies, so text and file must outlive the record; string literals do.
void zt_seterr(int type, int code, const char* text, const char* file, int line) {
  errtype = type;
  errno = code;
  errstring = text;
  errfile = file;
  errline = line;
}
void zt_set_error(int type, int code, const char* text, const char* file, int line) {
  zt_seterr(type, code, text, file, line);
}

// A size of zero or less gives null without touching the error record. Odd sizes are rounded up to
// even, so 5 allocates 6.
void* zt_allocate(std::int32_t size) {
  if (size <= 0) return nullptr;
  void* p = std::malloc(std::size_t(size + (size & 1)));
  // The place is a fixed name and number, so a printed record stays the same when this code moves.
  if (!p) zt_seterr(ZT_ET_RUNTIME, ZTE_ALLOC, "malloc()", "zt_alloc", 39);
  return p;
}
// Unlike free(), a null pointer counts as an error: it sets the record and gives -1.
int zt_deallocate(void* p) {
  if (!p) {
    zt_seterr(ZT_ET_RUNTIME, ZTE_ALLOC, "free()", "zt_alloc", 58);
    return -1;
  }
  std::free(p);
  return 0;
}

service_descriptor* zt_sgetptr(int sid) { return sid == WIRE_SID ? &sd : nullptr; }

// name and host must not be null, as they go straight to %s; dir_host may be. sid_out is written
// unconditionally.
int import_service(const char* name, const char* host, std::int32_t port, std::int32_t as_caller,
                   std::int32_t server_type, std::int32_t r1, std::int32_t r2, std::int32_t r3, const char* dir_host,
                   std::int32_t dir_port, const zt_protocol* proto, const zt_protocol* proto2,
                   const zt_protocol* proto3, std::int32_t xport_tmo, std::int32_t calltmo, std::int32_t mode,
                   std::int32_t r4, std::int32_t r5, std::int32_t r6, std::int32_t r7, std::int32_t s_id,
                   std::int32_t* sid_out) {
  std::printf("import_service %s %s %d %d %d %d %d %d %s %d %s %s %s %d %d %d %d %d %d %d %d\n", name, host, int(port),
              int(as_caller), int(server_type), int(r1), int(r2), int(r3), dir_host ? dir_host : "(null)",
              int(dir_port), proto == p_rx ? "p_rx" : "?", proto2 == p_null ? "p_null" : "?",
              proto3 == p_null ? "p_null" : "?", int(xport_tmo), int(calltmo), int(mode), int(r4), int(r5), int(r6),
              int(r7), int(s_id));
  *sid_out = WIRE_SID;
  return WIRE_SID;
}

int export_service(const char* name, const char* host, std::int32_t port, std::int32_t as_caller,
                   std::int32_t server_type, std::int32_t r1, std::int32_t r2, std::int32_t r3, const char* dir_host,
                   std::int32_t dir_port, const zt_protocol* proto, const zt_protocol* proto2,
                   const zt_protocol* proto3, std::int32_t xport_tmo, std::int32_t calltmo, std::int32_t mode,
                   std::int32_t r4, std::int32_t r5, std::int32_t r6, std::int32_t r7, const zt_procedure* procedures,
                   std::int32_t nprocs, const std::uint16_t* permission, const std::int32_t* random,
                   std::int32_t s_id, std::int32_t* sid_out) {
  std::printf("export_service %s %s %d %d %d %d %d %d %s %d %s %s %s %d %d %d %d %d %d %d %d %d\n", name,
              host ? host : "(null)", int(port), int(as_caller), int(server_type), int(r1), int(r2), int(r3),
              dir_host ? dir_host : "(null)", int(dir_port), proto == p_rx ? "p_rx" : "?",
              proto2 == p_null ? "p_null" : "?", proto3 == p_null ? "p_null" : "?", int(xport_tmo), int(calltmo),
              int(mode), int(r4), int(r5), int(r6), int(r7), int(nprocs), int(s_id));
  std::printf("tables");
  // Each of the three tables needs at least nprocs entries. Stubs print as a word because their
  // addresses would differ between builds: entry 2 without a stub, permission 1, random 5 gives "
  // 2:null/1/5".
  for (std::int32_t i = 0; i < nprocs; ++i)
    std::printf(" %d:%s/%u/%d", int(i), procedures[i] ? "stub" : "null", unsigned(permission[i]), int(random[i]));
  std::printf("\n");
  *sid_out = WIRE_SID;
  return WIRE_SID;
}

// What the stubs say of their service is nothing the wire carries.
int zt_describe_service(int, const char*, const char* const*, std::int32_t) { return 0; }

// Leaves the descriptor and queued reply as they are, so a zt_call after it is still answered.
int free_service(int sid) {
  std::printf("free_service %d\n", sid);
  return 0;
}

std::uint8_t* zt_call(int type, int sid, std::uint16_t pr, std::int32_t random, std::uint8_t* buffer,
                      std::int32_t count) {
  std::printf("zt_call type %d sid %d pr %u random %d count %d\n", type, sid, unsigned(pr), int(random), int(count));
  print_bytes("  call", buffer, count);
  // The call buffer belongs to this function from here, on failure too, so it has to be printed
  // before this.
  zt_deallocate(buffer);
  if (next_fails) {
    zt_seterr(ZT_ET_RX, RXE_REPLY_TIMEOUT, "rx_call()", "rx_call", 1);
    return nullptr;
  }
  // A stub must judge the reply by recvlen, not by the allocation: 3 bytes queued give recvlen 3
  // in a block of 4.
  sd.rxcall.recvlen = std::int32_t(next_reply.size());
  // Asks for 1 byte when the reply is empty, because zt_allocate(0) gives null and the caller
  // would take that for a failed call.
  auto* r = static_cast<std::uint8_t*>(zt_allocate(next_reply.empty() ? 1 : std::int32_t(next_reply.size())));
  if (!next_reply.empty()) std::memcpy(r, next_reply.data(), next_reply.size());
  return r;
}

// Frees the buffer whatever the result. A queued -1 comes back without an error being recorded,
// and wire_fail() has no effect here.
std::int32_t zt_send_call(int type, int sid, std::uint16_t pr, std::int32_t random, std::uint8_t* buffer,
                          std::int32_t count) {
  std::printf("zt_send_call type %d sid %d pr %u random %d count %d\n", type, sid, unsigned(pr), int(random),
              int(count));
  print_bytes("  call", buffer, count);
  zt_deallocate(buffer);
  return next_send;
}
