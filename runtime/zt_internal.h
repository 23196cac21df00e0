// zt_internal: the runtime core's internal interface, shared by every subsystem.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/zt_runtime.h"
#include "rx/rx_queue.h"

// The only writer of the error record. errno takes `code`; errstring points to `text` (not copied).
void zt_seterr(int type, int code, const char* text, const char* file, int line);

// Trace requests arrive by SIGUSR2; the handler only sets zt_trace_pending. The request file is
// read and its callback run at the next safe point: each pass of the RX receive engine's wait
// (which the signal interrupts) and of the server loop call zt_trace_poll().
#include <csignal>
extern volatile std::sig_atomic_t zt_trace_pending;
void zt_trace_run_pending();
inline void zt_trace_poll() {
  if (zt_trace_pending) zt_trace_run_pending();
}

// The trace callback table: keys are the first four bytes of a name, zero-filled; key 0 is free.
inline constexpr int ZT_TRACE_ENTRIES = 10;
struct zt_trace_entry {
  std::uint32_t key;
  zt_trace_callback callback;
};
extern zt_trace_entry settrtab[ZT_TRACE_ENTRIES];

// True when trace lines of the switch `sw` (a member of zttrace) are to be written.
inline bool zt_tracing(std::int32_t sw) { return zttrace.on != 0 && sw != 0; }

// The one dump of message data in traces: `title` without line end, then the n bytes as "%2x ",
// twenty to a line, each line begun by a line break, and one final line break. On stderr.
void zt_dump(const char* title, const std::uint8_t* data, std::int32_t n);

// The service table dump of the trace letter 'z', on stderr.
void zt_dump_services();

// The allocator behind zt_allocate (std::malloc); tests make it fail.
extern void* (*zt_malloc)(std::size_t);

// Exported services, linked through `next`: a descriptor is on it exactly while it occupies an
// exported slot; zt_sdealloc takes it off when the slot is released.
extern rx_queue<service_descriptor> exported_services;

// Installs zt_detach_ex for SIGCHLD (zt_fork_reverse 0), so that the private instances this
// process made leave no zombie; it collects their pids only. A failure of sigaction ends the
// process with status 1 after its perror line.
void zt_reap_children();

// Release step of free_service for an imported private server (server types 0, 2 and 3): asks the
// server's control service to end the instance. Its outcome is ignored.
void zt_release_private(service_descriptor* sd);

// Call and reply headers. The writers put this process's order: byte 0 the byte-order code 2,
// byte 1 the float format 1, then zt_version and zt_revision (the record's first four members are
// not read), the multi-byte fields least significant byte first. The reserved bytes (24-27 of a
// call, 14-15 of a reply) are left as they are. They return the cursor after the header.
std::uint8_t* zt_put_callhdr(std::uint8_t* p, const zt_callhdr& h);
std::uint8_t* zt_put_replyhdr(std::uint8_t* p, const zt_replyhdr& h);

// Header fields a receiver reverses when the sender's byte-order code (byte 0) is not 2. Fields not
// named are read as if the sender used this process's order, as a whole-record copy would leave them.
inline constexpr std::uint32_t ZT_HF_LEN = 0x001, ZT_HF_RANDOM = 0x002, ZT_HF_S_ID = 0x004,
                               ZT_HF_PR = 0x008, ZT_HF_UID = 0x010, ZT_HF_GID = 0x020,
                               ZT_HF_TYPE = 0x040, ZT_HF_ERR = 0x080, ZT_HF_ERR_T = 0x100;
// What each receiver reverses: the dispatcher's call header (not `err`), the reply header in
// zt_call, and in zt_get_reply.
inline constexpr std::uint32_t ZT_HF_GETCALL =
    ZT_HF_LEN | ZT_HF_RANDOM | ZT_HF_S_ID | ZT_HF_PR | ZT_HF_UID | ZT_HF_GID | ZT_HF_TYPE;
inline constexpr std::uint32_t ZT_HF_CALL = ZT_HF_LEN | ZT_HF_ERR_T | ZT_HF_ERR;
inline constexpr std::uint32_t ZT_HF_GET_REPLY = ZT_HF_LEN | ZT_HF_ERR_T | ZT_HF_ERR | ZT_HF_TYPE;

// Read a header from the first 28 (call) or 16 (reply) bytes at p, which the caller has checked
// are there; `reverse` names the fields to reverse when byte 0 is not 2 (ZT_HF_GETCALL ...).
zt_callhdr zt_get_callhdr(const std::uint8_t* p, std::uint32_t reverse);
zt_replyhdr zt_get_replyhdr(const std::uint8_t* p, std::uint32_t reverse);

// Export and import: a new descriptor in a new slot of the given type (its sid in *sid), filled
// from the twenty arguments both take (calltmo in seconds, kept in milliseconds for p_rx), the
// process's real ids and the time of day; the fields only one of them sets are zero, handle -1.
// Null with the error record of zt_allocate or zt_salloc.
service_descriptor* zt_new_descriptor(int type, int* sid, const char* name, const char* host,
                                       std::int32_t port, std::int32_t as_caller,
                                       std::int32_t server_type, std::int32_t reserved1,
                                       std::int32_t reserved2, std::int32_t reserved3,
                                       const char* dir_host, std::int32_t dir_port,
                                       const zt_protocol* proto, const zt_protocol* proto2,
                                       const zt_protocol* proto3, std::int32_t xport_tmo,
                                       std::int32_t calltmo, std::int32_t mode,
                                       std::int32_t reserved4, std::int32_t reserved5,
                                       std::int32_t reserved6, std::int32_t reserved7);

// The transport time-out record (seven 16-bit entries, "tm") handed to a transport's control
// operation at import. zt_tmformat writes the descriptor's xport_tmo and calltmo into entries 1
// and 5 and gives the record; zt_tminit hands it to the table's p_ioctl and gives 0 or the
// operation's negative result.
inline constexpr int ZT_TM_ENTRIES = 7;
inline constexpr std::int32_t ZT_TM_REQUEST = 29193;   // 0x7209: set the time-outs
std::uint16_t* zt_tmformat(const service_descriptor* sd);
int zt_tminit(const zt_protocol* table, const service_descriptor* sd);

// Keys (zt_keys). The export and import steps: the keys the service uses (the process's file,
// ZT_KEY_FILE read the first time, or the slot's own), registered with RX or attached to the
// import's call descriptor; 0, or -1 with the record of a refused file. A released slot's own
// file goes, its descriptor's key with it.
int zt_keys_export_step(int sid, const service_descriptor* sd);
int zt_keys_import_step(int sid, service_descriptor* sd);
void zt_keys_slot_released(int sid, const service_descriptor* sd);
void zt_keys_forget_all();   // tests: no file of any kind, ZT_KEY_FILE read again
// A private instance made through a keyed newserv serves only calls with its client's key.
void zt_keys_instance(bool keyed, std::uint32_t key_id);
// The dispatcher: what a call of service sd (header h, from c's peer) needs of its key: a
// service that holds keys only callers with one of its keys; newserv of the control service
// that of the first service exported; an instance its client's key. 0, or runtime code 13 with
// the error record set.
int zt_key_check_call(const service_descriptor* sd, const rx_calldesc* c, const zt_callhdr& h);

// The dispatcher lets a fast client's call ack wait for the reply only for a procedure whose last
// runs for that client each took less than this (microseconds; tests raise it so that a loaded
// machine does not decide for them).
extern std::int64_t zt_quick_us;

// The runtime's owning thread (owner): true on it (the first caller becomes it); otherwise false
// with runtime code 16, "runtime used from another thread", in this thread's error record.
bool zt_owner_ok();
bool zt_owner_is_me();   // the same without claiming or reporting anything

// Event-loop use (zt_loop_open): no signal handlers of the runtime's own, private instances as
// the children of their forks, reaped by pid.
extern bool zt_loop_on;
// newserv in event-loop use: in the main server after the fork, the instance's pid; in the
// instance, pid 0 (the step ends it as an instance and calls the application's callback).
void zt_loop_forked(int pid);
// The signal dispositions the runtime set itself go back to what they were (zt_loop_open).
void zt_trace_signal_release();
void zt_reap_release();
// The asynchronous calls (async) are the parent's in a new instance: dropped without a word;
// those done are called back by the step (zt_async_deliver); the earliest deadline of a queued
// one (monotonic us, 0: none) and the ones that ran out (zt_async_expire).
void zt_async_forget();
// The asynchronous calls through import sid (every import: -1), queued, in flight or over and not
// yet called back, given up as zt_call_cancel gives one up: its import is released, or the
// endpoint closes. The number given up.
int zt_async_cancel_sid(int sid);
int zt_async_deliver();
void zt_async_resume();   // the calls whose turn came by a cancel go out
bool zt_async_due();
std::int64_t zt_async_next_deadline();
void zt_async_expire(std::int64_t now_us);
// The dispatcher without a wait: serves a call that arrived whole (1, -1 as zt_getcall) or gives
// 0 when none has.
int zt_getcall_ready();
// The step after each call it served (messages): as under a generated serve function, a message
// that arrived runs through the runner of its service; one that no runner takes goes to the
// application's zt_after_getcall, or is dropped (counted) when there is none.
void zt_loop_messages(int status);
// The server loop's reading of the exit word after a pass (serverloop): true when the main loop
// returns; in a private instance it may end the process.
bool zt_exit_main_ends(int status);
bool zt_exit_private_ends(int status, bool idle);
// The answers held for later (getcall): whether any is, to keep the step's timers honest.
void zt_deferred_forget();
