// ztr: the control service's tables, server stubs and procedures, and its steps inside export,
// import and release; shared by the control modules and the runtime operations that run them.
#pragma once

#include <sys/types.h>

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
// Request 0 clears every counter of zt_statistics, when the caller may (ztr_may_reset); the two
// values are not used.
void stat_req(std::int32_t request, std::int16_t a, std::uint16_t b);
// Whether the caller of the current call (the dispatcher's zt_lastcd names the control
// descriptor) may reset the statistics: zt_open_reset is set, or the call comes from this host
// with a proof over the identity socket of the server's own user or root, or through a key of
// this server. The proof, if any, is used up.
bool ztr_may_reset();
// Copies zt_statistics into *rec; gives 0.
std::int32_t zt_stat(std::int32_t request, type2* rec);
// Forks a private server instance on a fresh port. The process that goes on as the main server
// gives the port; the new instance gives 0, or ZTR_NO_PORT when it cannot take on the caller's
// identity (it then ends after the pass); ZTR_NO_PORT with the error record set when no instance
// was made. The reply carries the 16 bits, so the client's stub gives the same 65535 on failure.
inline constexpr std::uint16_t ZTR_NO_PORT = 65535;
std::uint16_t newserv(std::int32_t exitword);

// ---- callers' ids (ztr_ident): proven over a Unix-domain socket, taken by newserv

// How long a proof waits for its call, in milliseconds (default 5000), from when it was made.
extern std::int32_t ztr_ident_ttl_ms;
// Whether addr (network order) is loopback or an address of one of this host's interfaces.
bool ztr_local_address(std::uint32_t addr);
// Opens the identity socket of the server on `port` (host order) if it is not open yet. 0, or -1
// when the name is taken or no socket can be had: then no caller is ever verified.
int ztr_ident_listen(std::uint16_t port);
// After an export has opened the endpoint on `port`: the identity socket, for a control service
// `cd` that makes private instances. 0 when none is needed or it is open.
int ztr_ident_export_step(const service_descriptor* cd, std::uint16_t port);
// Closes the identity socket and forgets every proof (a new instance, the end of the runtime).
void ztr_ident_close();
// Reads what has arrived on the identity socket, without waiting (the loop's housekeeping), so
// that proofs whose time is up or whose prover is gone let go of what they hold.
void ztr_ident_look();
bool ztr_ident_open();
// What a proof shows, once taken: the kernel's ids of the prover, its local connection and its RX
// socket (each -1 when none: no proof). Whoever takes it owns both descriptors.
struct ztr_proof {
  int conn, sock;
  uid_t uid;
  gid_t gid;
};
inline constexpr ztr_proof ZTR_NO_PROOF = {-1, -1, 0, 0};
// The proof of the call that the caller (addr and port in network order, as RX keeps them) on this
// host is sending: made for this call number, within its lifetime, with the caller's RX socket
// itself (bound to every address on that port, shared with nobody). Taken by the one call it
// names: *out gets it and the server forgets it; false (and *out ZTR_NO_PROOF) when there is none.
bool ztr_ident_take(std::uint32_t addr, std::uint16_t port, std::uint32_t calln, ztr_proof* out);
// Closes what a proof holds.
void ztr_proof_drop(ztr_proof* p);
// Closes a descriptor a peer handed over, in a way that cannot wait on the peer's side: a socket
// is closed without lingering; anything else (a file whose file system may never answer the
// flush of a close) in a short-lived process that shares the descriptor table, which alone waits.
void ztr_discard_fd(int fd);
// Client side: shows this process's ids and its RX socket rx_sock to the server at server_addr
// (network order) and server_port (host order), for the call number calln it is about to send.
// Gives the local connection, which the caller keeps open for as long as anything made from the
// proof may be called (its end tells the server that the client is gone), or -1 when the server is
// not on this host or no proof could be made.
int ztr_ident_prove(std::uint32_t server_addr, std::uint16_t server_port, int rx_sock,
                    std::uint32_t calln);
// Event-loop use: the instances' housekeeping of the dispatcher's wait (ended instances, kept
// ports, a vanished client), run from each step, and the longest the loop may sleep before the
// next (-1: nothing to look after).
void ztr_loop_look();
std::int32_t ztr_loop_slice();
// Event-loop use: the identity socket (-1 when none), which the loop watches, and a look at what
// has arrived on it (each step, however soon after the last).
int ztr_ident_fd();
// The user a bound counts uid under: the owner of the subordinate range (ztr_subuid_path, read
// once; ztr_subuids_forget reads it again at the next need) that holds it, else uid itself.
uid_t ztr_uid_owner(uid_t uid);
void ztr_subuids_forget();
extern const char* ztr_subuid_path;
// The longest the dispatcher waits between two looks while connections flood the identity socket
// (0: no bound of its own).
std::int32_t ztr_ident_slice_ms();
std::uint32_t ztr_ident_serial();   // moves with every listening socket made
void ztr_ident_step();
// The same for the next call of this process to the server of `sd` (its rxcall peer): the
// import step's newserv call.
int ztr_ident_prove_next(const service_descriptor* sd);
// Waits up to ms for the server to close its end of the proof's connection `conn` (it has taken
// the proof, used or refused): true once it has, or for conn -1. The caller closes conn.
bool ztr_ident_wait_taken(int conn, std::int32_t ms);
// The local connection of the import in sid (-1: none): kept until the import is released.
void ztr_ident_hold(int sid, int conn);
void ztr_ident_release(int sid);
// A new instance: the connections of the imports it inherited are the main server's.
void ztr_ident_release_all();

// The service number of the first service exported, whose server type and as_caller the control
// service took (its newserv needs that service's key on a keyed server).
extern std::uint16_t ztr_first_service;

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

// Whose a client is, for the bounds: a proven user of this host, this host's callers without a
// proof, or the address of another host.
enum ztr_owner_kind : std::uint8_t { ZTR_OWNER_REMOTE, ZTR_OWNER_USER, ZTR_OWNER_LOCAL };
struct ztr_owner {
  ztr_owner_kind kind;
  std::uint32_t id;  // the address (network order) or the user id; 0 for local callers
  bool operator==(const ztr_owner&) const = default;
};
// Main server, before the fork: whether another instance may be made for `who` within the bounds
// (making room among the kept sockets if it must); then opens the pipe whose write end the
// instance will hold. 0, or -1 with the error record (runtime code 16 beyond a bound, counted in
// zt_instance_stats). An instance makes no instances.
int ztr_instance_prepare(const ztr_owner& who);
// No instance came of it (the socket or the fork failed): the pipe goes.
void ztr_instance_abandon();
// The main server after the fork: counts the instance (process `pid`) until its end is seen, then
// keeps its socket `sock` (a copy) for its client at addr:port (network order), until the client's
// local connection `conn` ends (-1: none; then for idle_ms). At a bound, an instance whose client
// has not proven its address (no local proof, an address RX does not know as proven) and has
// never called it is ended first (a forger never learns the port in the reply), the oldest first.
void ztr_instance_counted(int sock, int conn, std::uint32_t addr, std::uint16_t port,
                          std::int32_t idle_ms, pid_t pid);
// The new instance: serves only addr:port (network order), idles out and ends on release whatever
// word `asked` (0: the loop's own) holds, ends when the client's local connection (proof.conn)
// ends, keeps the client's RX socket (proof.sock) for its whole life, never releases the imports
// it inherited, and collects `child` (the main server that goes on, reverse fork; 0: none).
void ztr_instance_begin(std::int32_t asked, std::uint32_t addr, std::uint16_t port, pid_t child,
                        const ztr_proof& proof);
// The dispatcher, for every call: true outside an instance and for the instance's client;
// otherwise false with runtime code 13 in the error record, counted.
bool ztr_call_allowed(std::uint32_t addr, std::uint16_t port);
// The dispatcher's wait for the next call (rx_get_call_ack_later with cd->timeout), cut into
// slices between which the control service looks after the instances, their kept sockets and the
// identity socket; in an instance it ends early, as one without a call, once its client is gone.
int ztr_get_call(rx_calldesc* cd);
// The wait of an instance's loop pass: at most `ms`, and no longer than the client may stay quiet.
std::int32_t ztr_instance_wait(std::int32_t ms);
// The server loop of an instance: true when its client has not called for ms (or for
// zt_instance_idle_max), or is gone (calls of others keep nobody's instance alive).
bool ztr_client_quiet(std::int32_t ms);
// The server loop of an instance: true when it must end whatever its exit word says: its client
// is gone, or has not called for zt_instance_idle_max.
bool ztr_instance_over();
// The instance's client has not called for ztr_probe_after_ms (30 s; tests shorten it): RX pings
// its endpoint (rx_peer_ping), and ztr_client_vanished is the answer that it is gone (an ICMP
// port unreachable from its host that quotes the ping's random bytes): the instance ends as after
// its idle time-out.
extern std::int32_t ztr_probe_after_ms;
void ztr_probe_client(std::uint32_t addr, std::uint16_t port);
void ztr_client_vanished();
// An instance collects the main server that went on as its child, once it has ended: at its end,
// and between the slices of its wait for calls.
void ztr_instance_reap();
// The time-out of the server loop running now (ms; 0 before any), for the kept sockets' time.
extern std::int32_t ztr_loop_timeout;
// How long the dispatcher's wait runs between two looks of the control service (ms).
extern std::int32_t ztr_slice_ms;
// Import step: notes the main port of the server (rxcall.peer_port, before the instance's port
// replaces it), so that a private instance that inherits the import can ask for its own.
void ztr_note_main_port(const service_descriptor* sd);
// zt_call and zt_send_call, before a call through sid: in a new instance, an inherited import of
// server type 0 or 2 asks its server for an instance of this process's own the first time (the
// main server's serves the main server's endpoint only); each that gets one is this process's to
// release. One that cannot keeps the main server's instance, which refuses this process; the next
// call tries again.
void ztr_instance_own_import(int sid);
// free_service: whether the import in sid came with the process from the server it was forked
// from (then its private server is still the main server's and gets no release). Forgets it.
bool ztr_import_inherited(int sid, const service_descriptor* sd);
// Main server under zt_fork_reverse 0: the SIGCHLD handler collects these pids only (export).
void zt_instance_pid_add(pid_t pid);
void zt_instance_pids_forget();
