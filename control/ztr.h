// ztr: the control service's tables, server stubs and procedures, and its steps inside export,
// import and release; shared by the control modules and the runtime operations that run them.
#pragma once

#include <cstdint>

#include "include/zt_runtime.h"

inline constexpr const char* ZTR_NAME = "ztr";
inline constexpr std::int32_t ZTR_S_ID = 650;
inline constexpr std::int32_t ZTR_NPROCS = 5;
inline constexpr std::int32_t ZTR_MODE_IMPLICIT = 511;  // 0777: whoever reaches the server
inline constexpr std::int32_t ZTR_MODE = 493;           // 0755: export_ztr and import_ztr

enum ztr_proc : std::uint16_t { ZTR_UTIL, ZTR_NEWSERV, ZTR_FREESERV, ZTR_ZT_STAT, ZTR_STAT_REQ };

extern "C" {   // the tables of the generated server module (C names)
extern const zt_procedure _ztr_procedures[ZTR_NPROCS];
extern const std::uint16_t _ztr_permission[ZTR_NPROCS];
extern const std::int32_t _ztr_random[ZTR_NPROCS];
}

// Whole call messages (28-byte header, then the arguments) and whole replies (16-byte header,
// then the results), per procedure. Every value travels most significant byte first.
inline constexpr std::int32_t ZTR_CALL_LEN[ZTR_NPROCS] = {32, 32, 32, 32, 36};
inline constexpr std::int32_t ZTR_REPLY_LEN[ZTR_NPROCS] = {20, 18, 16, 72, 16};
inline constexpr std::int32_t ZTR_TYPE2_LEN = 52;     // external form of a type2 record

// Requests that mean something: 2 ends a private instance (util, freeserv), 0 resets the
// statistics (stat_req).
inline constexpr std::int32_t ZTR_REQ_END = 2, ZTR_REQ_RESET = 0;

// ---- server side (ztr_server, ztr_sr)

// The server stubs that the dispatcher runs (server_util ...), the tables and export_ztr are
// generated from control/ztr.zti; the stubs call the procedures below (C++ functions, as the
// interface's server_linkage says).

// The procedures. util and freeserv with request 2 set the exit word to 0x100, which ends a
// private instance once the call is answered; util gives 0.
std::int32_t util(std::int32_t request);
void freeserv(std::int32_t request);
// Request 0 clears every counter of zt_statistics; the two values are not used.
void stat_req(std::int32_t request, std::int16_t a, std::uint16_t b);
// Copies zt_statistics into *rec; gives 0.
std::int32_t zt_stat(std::int32_t request, type2* rec);
// Forks a private server instance on a fresh port. The process that goes on as the main server
// gives the port; the new instance gives 0, or ZTR_NO_PORT when it cannot take on the caller's
// identity (it then ends after the pass); ZTR_NO_PORT with the error record set when no instance
// was made. The reply carries the 16 bits, so the client's stub gives the same 65535 on failure.
inline constexpr std::uint16_t ZTR_NO_PORT = 65535;
std::uint16_t newserv(std::int32_t exitword);

// ---- callers' ids (ztr_ident): proven over a Unix-domain socket, taken by newserv

// How long a proof waits for its call, in milliseconds (default 5000).
extern std::int32_t ztr_ident_ttl_ms;
// Whether addr (network order) is loopback or an address of one of this host's interfaces.
bool ztr_local_address(std::uint32_t addr);
// Opens the identity socket of the server on `port` (host order) if it is not open yet. 0, or -1
// when the name is taken or no socket can be had: then no caller is ever verified.
int ztr_ident_listen(std::uint16_t port);
// After an export has opened the endpoint on `port`: the identity socket, for a control service
// `cd` that makes private instances under the caller's ids. 0 when none is needed or it is open.
int ztr_ident_export_step(const service_descriptor* cd, std::uint16_t port);
// Closes the identity socket and forgets every proof (a new instance, the end of the runtime).
void ztr_ident_close();
// Event-loop use: the identity socket (-1 when none), which the loop watches, and a look at what
// has arrived on it (each step, however soon after the last).
int ztr_ident_fd();
void ztr_ident_step();
// Whether the caller (addr and port in network order, as RX keeps them) is on this host and has
// proven, for this call number and within the proof's lifetime, the very uid and gid its call
// header claims, from a socket bound to addr (or to every address). A proof is taken by the one
// call it names.
bool ztr_ident_take(std::uint32_t addr, std::uint16_t port, std::uint32_t calln,
                    std::uint16_t uid, std::uint16_t gid);
// Client side: shows this process's ids to the server at server_addr (network order) and
// server_port (host order), for the call number calln it is about to send from rx_port (host
// order) of a socket bound to rx_addr (network order; INADDR_ANY: every address). 0, or -1 when
// the server is not on this host or no proof could be made.
int ztr_ident_prove(std::uint32_t server_addr, std::uint16_t server_port, std::uint32_t rx_addr,
                    std::uint16_t rx_port, std::uint32_t calln);
// The same for the next call of this process to the server of `sd` (its rxcall peer): the
// import step's newserv call.
int ztr_ident_prove_next(const service_descriptor* sd);

// Export step: puts the control service into slot 1 (reserved until now) and at the tail of the
// exported services, with the server type and as_caller of `first`, the service being exported.
// 0, or -1 with zt_allocate's error record.
int ztr_export_step(const service_descriptor* first);

// ---- client side (ztr_cl)

// Import step for server types 0 and 2: the control service (imported once per process, with
// calltmo_s as its time-out) asks the server for a private instance, whose port replaces `port`
// and rxcall.peer_port. 0, or -1 with the record of the failed control call.
int ztr_import_step(service_descriptor* sd, std::int32_t calltmo_s);

// ---- bounds and ownership of private instances (ztr_instances)

// Main server, before the fork: whether another instance may be made for a client at addr
// (network order) within zt_max_instances and zt_max_instances_addr; then opens the pipe whose
// write end the instance will hold. 0, or -1 with the error record (runtime code 16 beyond a
// bound, counted in zt_instance_stats). An instance makes no instances.
int ztr_instance_prepare(std::uint32_t addr);
// No instance came of it (the socket or the fork failed): the pipe goes.
void ztr_instance_abandon();
// The main server after the fork: counts the instance until its end is seen.
void ztr_instance_counted();
// The new instance: serves only addr:port (network order), idles out and ends on release
// whatever word `asked` (0: the loop's own) holds, never releases the imports it inherited, and
// reaps the main server that goes on as its child (reverse fork) or leaves reaping to it.
void ztr_instance_begin(std::int32_t asked, std::uint32_t addr, std::uint16_t port, bool reverse);
// The dispatcher, for every call: true outside an instance and for the instance's client;
// otherwise false with runtime code 13 in the error record, counted.
bool ztr_call_allowed(std::uint32_t addr, std::uint16_t port);
// The server loop of an instance: true when its client has not called for ms (calls of others
// keep nobody's instance alive).
bool ztr_client_quiet(std::int32_t ms);
// Import step: notes the main port of the server (rxcall.peer_port, before the instance's port
// replaces it), so that a private instance that inherits the import can ask for its own.
void ztr_note_main_port(const service_descriptor* sd);
// The new instance, once it runs under the ids it keeps: every inherited import of server type 0
// or 2 asks its server for an instance of this process's own (the main server's serves the main
// server's endpoint only); each that gets one is this process's to release. One that cannot
// keeps the main server's instance, which refuses this process.
void ztr_instance_own_imports();
// free_service: whether the import in sid came with the process from the server it was forked
// from (then its private server is still the main server's and gets no release). Forgets it.
bool ztr_import_inherited(int sid, const service_descriptor* sd);
