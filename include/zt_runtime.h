/* zt_runtime.h: the runtime's public interface for applications and stubs.
 *
 * Valid C11 and C++20. Records and constants are plain C; every function has C linkage, so a C
 * application links the static library zt_runtime directly. Internals live behind this header.
 *
 * Failures: an operation returns -1 or a null pointer after setting the error record (errtype,
 * errno, errstring, errfile, errline); success never clears it. zt_perror() prints it.
 */
#ifndef ZT_RUNTIME_H
#define ZT_RUNTIME_H

#include <errno.h>   /* the error record's code is errno */
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------------------------
 * Byte order. RX headers and all argument and result data are written most significant byte
 * first; call and reply headers travel least significant byte first (byte-order code 2). Byte by
 * byte, so alignment never matters. Writers return the cursor after what they wrote.
 * ------------------------------------------------------------------------------------------- */
static inline uint8_t *zt_put_be16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)(v >> 8); p[1] = (uint8_t)v; return p + 2;
}
static inline uint8_t *zt_put_be32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24); p[1] = (uint8_t)(v >> 16); p[2] = (uint8_t)(v >> 8); p[3] = (uint8_t)v;
  return p + 4;
}
static inline uint8_t *zt_put_be64(uint8_t *p, uint64_t v) {
  zt_put_be32(p, (uint32_t)(v >> 32)); return zt_put_be32(p + 4, (uint32_t)v);
}
static inline uint16_t zt_get_be16(const uint8_t *p) { return (uint16_t)((p[0] << 8) | p[1]); }
static inline uint32_t zt_get_be32(const uint8_t *p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}
static inline uint64_t zt_get_be64(const uint8_t *p) {
  return ((uint64_t)zt_get_be32(p) << 32) | zt_get_be32(p + 4);
}
/* IEEE-754 bit patterns, most significant byte first */
static inline uint8_t *zt_put_bef32(uint8_t *p, float f) {
  uint32_t u; memcpy(&u, &f, 4); return zt_put_be32(p, u);
}
static inline uint8_t *zt_put_bef64(uint8_t *p, double d) {
  uint64_t u; memcpy(&u, &d, 8); return zt_put_be64(p, u);
}
static inline float zt_get_bef32(const uint8_t *p) {
  uint32_t u = zt_get_be32(p); float f; memcpy(&f, &u, 4); return f;
}
static inline double zt_get_bef64(const uint8_t *p) {
  uint64_t u = zt_get_be64(p); double d; memcpy(&d, &u, 8); return d;
}
/* least significant byte first: the call and reply headers of this system (code 2) */
static inline uint8_t *zt_put_le16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); return p + 2;
}
static inline uint8_t *zt_put_le32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); p[2] = (uint8_t)(v >> 16); p[3] = (uint8_t)(v >> 24);
  return p + 4;
}
static inline uint16_t zt_get_le16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
static inline uint32_t zt_get_le32(const uint8_t *p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

/* ---------------------------------------------------------------------------------------------
 * Error record. errno is the C library's errno, the code within the domain errtype.
 * ------------------------------------------------------------------------------------------- */
/* Each thread has a record of its own (as errno is), so that a thread refused by the runtime
 * (runtime code 16, see zt_loop_post) changes nothing of the owning thread's. */
#ifdef __cplusplus
#define ZT_THREAD_LOCAL thread_local
#else
#define ZT_THREAD_LOCAL _Thread_local
#endif
extern ZT_THREAD_LOCAL int32_t errtype;  /* error domain, 0 = not set; above 1000: from a remote server */
extern ZT_THREAD_LOCAL const char *errstring;  /* failing call or detail text; may be null */
extern ZT_THREAD_LOCAL const char *errfile;    /* module that failed, e.g. "rx_common" */
extern ZT_THREAD_LOCAL int32_t errline;  /* fixed number of the failure site */

enum {                           /* error domains (errtype) */
  ZT_ET_NONE = 0, ZT_ET_UNIX = 1, ZT_ET_OS9 = 2, ZT_ET_VMS = 3, ZT_ET_RUNTIME = 10, ZT_ET_STUB = 11,
  ZT_ET_TRANSPORT = 13, ZT_ET_RX = 14, ZT_ET_MIL1553 = 15, ZT_ET_TAVIL = 17, ZT_ET_TAVIL_STUB = 18,
  ZT_ET_APPL = 50, ZT_ET_REMOTE = 1000
};
enum {                           /* runtime error codes (domain 10), texts from zterror() */
  ZTE_MAXSERVICES = 1, ZTE_NOSERVICETYPE = 2, ZTE_NOMATCH = 3, ZTE_NOPROC = 4, ZTE_BADPROCID = 5,
  ZTE_NOTRANSPORT = 6, ZTE_ALLOC = 7, ZTE_INCOMPLETE_SEND = 8, ZTE_INCOMPLETE_RECV = 9,
  ZTE_SEQTOOLONG = 10, ZTE_EXPORTED = 11, ZTE_BADMSGTYPE = 12, ZTE_PERMISSION = 13,
  ZTE_NOMASTER = 14, ZTE_ASYNCH_TMO = 15, ZTE_EXECTYPE = 16, ZTE_PROTECTION = 17
};

const char *zterror(int code);             /* message of a runtime code; static text for others */
void zt_perror(const char *s);             /* report of the error record on stderr, headed by s */
int ztperror(const char *s, int code);     /* the same with errno = code meanwhile; gives 0 */
char *zt_perrorstr(void);                  /* the report as text in zt_errmsg, without heading */
extern ZT_THREAD_LOCAL char defaultmessage[23]; /* "Error code <n>" for codes outside 1-17 */
extern ZT_THREAD_LOCAL char zt_errmsg[200];     /* result of zt_perrorstr, cut at 199 characters */
/* Sets the whole error record (errno = code) through the runtime's one writer: for generated stubs
 * and applications, which report their failures the way the runtime does. `text` is not copied. */
void zt_set_error(int type, int code, const char *text, const char *file, int line);
/* For a procedure's implementation that fails: sets the error record to the application's domain
 * (errtype ZT_ET_APPL), errno `code` and a copy of `text` (kept until the next zt_fail), so that
 * the caller's zt_call, or its client stub, fails with errtype 1050 (ZT_ET_REMOTE + ZT_ET_APPL),
 * errno `code` and errstring `text`; the implementation's results are not sent. Gives -1. */
int zt_fail(int32_t code, const char *text);

/* ---------------------------------------------------------------------------------------------
 * Trace switches: a line is written only when `on` and its own switch are set.
 * ------------------------------------------------------------------------------------------- */
typedef struct zt_switches {
  int32_t on;   /* master */
  int32_t a;    /* allocation */
  int32_t c;    /* calls (server loop) */
  int32_t m;    /* call messages */
  int32_t r;    /* return messages */
  int32_t e;    /* exceptions */
  int32_t s;    /* sockets */
  int32_t i;    /* service identifiers */
  int32_t d;    /* data */
} zt_switches;
extern zt_switches zttrace;

typedef void (*zt_trace_callback)(const char *text);
int settrace(const char *name, zt_trace_callback cb); /* 0, or -1 when all 10 entries are taken */
void user_trace(int sig);                  /* the SIGUSR2 handler: notes a pending trace request */
void zt_trace(const char *options);        /* sets the switches from option letters; null = off */
void zt_tracefile(const char *path);       /* sends stderr to the file */

/* ---------------------------------------------------------------------------------------------
 * Time, RX call descriptor, RX settings and counters.
 * ------------------------------------------------------------------------------------------- */
typedef struct zt_time {
  int64_t sec;
  int32_t usec;
} zt_time;

enum { RXF_NOACK = 0x0001, RXF_NOREPLY = 0x0010, RXF_NOWAIT = 0x0020 };   /* rx_calldesc.flags */

enum {                                     /* RX error codes, reported under errtype 14 */
  RXE_XMIT_TIMEOUT = 1, RXE_REPLY_TIMEOUT = 2, RXE_PENDING = 3, RXE_BADCALLNO = 4,
  RXE_INITIALISED = 5, RXE_NOASSOC = 6, RXE_NOPORT = 7, RXE_UNEXPECTED = 8, RXE_BADLEN = 9,
  RXE_BADUSE = 10, RXE_RECV_TIMEOUT = 11, RXE_NOHOST = 12
};

typedef struct rx_calldesc {
  uint32_t calln;        /* call number: set by rx_call, rx_unrel and rx_get_call */
  uint32_t peer_addr;    /* peer IPv4 address, network order */
  uint16_t peer_port;    /* peer UDP port, network order */
  uint16_t flags;        /* RXF_* */
  void *sendbuf;         /* message to send */
  void *recvbuf;         /* where received data goes */
  int32_t sendlen;       /* bytes to send */
  int32_t recvlen;       /* size of recvbuf; after a remote call, the reply data length */
  int32_t timeout;       /* ms, 0 = default */
} rx_calldesc;

typedef struct rx_counters {   /* never reset */
  uint32_t data_sent, cntrl_sent;
  uint32_t recv_call, recv_reply, recv_callack, recv_replyack;
  uint32_t no_assoc;
  uint32_t drop_type, drop_seq, drop_calln;
  uint32_t retrans_requested, retrans_received;
} rx_counters;
extern rx_counters rx_stats;
extern int32_t rx_ass_cnt;     /* associations in use */

/* What peers can make an endpoint hold. Server associations that hold call data not yet taken
 * (incomplete, or whole and waiting for rx_get_call) are charged the memory of their records: the
 * association and each queued segment's record (about 610 bytes; a 32 MiB call is about 38 MiB).
 * A new call is refused while its address, or all peers, hold three quarters of their bound or
 * more (a marked client is answered busy, any other has its segment dropped and resends it); a
 * segment of a call under way is dropped (its sender resends it) at the
 * bound itself. Before either, slow incomplete calls are given up to make room, the slowest
 * first: a call's progress is the bytes it stored lately (each stall_ms halves the weight of what
 * came before) against the bytes it holds, and it is slow once that is below one half, as for a
 * call that stored nothing for stall_ms or one that arrives at a rate r while holding more than
 * about three stall_ms of r (a trickle). Room at an address's bound comes from its own slow
 * calls; room in all from the slowest of all or, when none is slow, from the address that holds
 * the most if that is more than its share of the total (the bound over the addresses that hold
 * anything) and the caller's address holds less. A slow call makes room for its own next
 * segment only from calls slower than it. An incomplete call, and a reply that ran out of its time-out, end after idle_ms without
 * progress; a whole call ends after idle_ms only where nobody serves: no rx_get_call has looked
 * for calls since it arrived, and no call was served within idle_ms (a call rx_get_call handed
 * out is served until its reply is put; the runtime's dispatcher, until its procedure ends).
 * Set at any time; rx_init keeps them. */
typedef struct rx_bounds {
  int64_t held_per_addr;   /* bytes held for one peer IPv4 address, all its ports; 96 MiB */
  int64_t held_total;      /* bytes held for all peers; 512 MiB */
  int32_t stall_ms;        /* the span of a call's progress, and the time without any after which
                              it may be given up for room; 6000 (the default retransmission
                              schedule's end) */
  int32_t idle_ms;         /* without progress this long, exchanges end; 120000 */
} rx_bounds;
int rx_setbounds(const rx_bounds *b);      /* -1 for bytes below 16384 or times below 20 ms,
                                              error record untouched */
void rx_getbounds(rx_bounds *b);

typedef struct rx_usage {   /* counters never reset; assocs, packets and held as of now */
  int32_t assocs;          /* associations in use */
  int32_t packets;         /* packet records in use (queued, or the engine's own two) */
  int64_t held;            /* bytes held for calls not yet taken */
  uint32_t refused;        /* new calls refused at a bound */
  uint32_t dropped;        /* segments of calls under way dropped at a bound */
  uint32_t given_up;       /* incomplete calls given up at a bound to make room */
  uint32_t idle_ended;     /* exchanges ended after idle_ms without progress */
  uint32_t empty;          /* data segments without data: dropped */
  uint32_t collections;    /* full collections of finished associations */
  uint32_t given_back;     /* times the heap's free memory went back to the system */
  int32_t replies;         /* replies handed over to the engine, still under way (fast) */
  int64_t reply_bytes;     /* their bytes */
  uint32_t replies_failed; /* of those, failed or out of time after rx_put_reply returned */
  /* What a server remembers of the calls it has taken (rx_setcallrecords), and what it did with
   * calls it had run before. */
  int32_t records;         /* finished-call records kept, one per client endpoint */
  int64_t record_bytes;    /* their memory */
  uint32_t records_evicted;  /* records given up early at the table's bound */
  uint32_t record_drops;   /* new calls dropped while no record could go */
  uint32_t late_answered;  /* resends of calls already run, answered with an error packet */
  uint32_t copies;         /* copies of a call 1 already run, answered without a run */
  uint32_t replies_shed;   /* replies given up at the reply bounds, toward silent peers */
  int32_t replies_kept;    /* replies over, kept for a late resend of their call (besides those
                              under way; both count toward the bounds of rx_setreplybytes) */
  int64_t kept_bytes;      /* their bytes */
  uint32_t send_batches;   /* system calls that sent several datagrams (fast: rx_setoffload) */
  uint32_t send_batched;   /* the datagrams they sent */
  uint32_t recv_batches;   /* receives that took several datagrams */
  uint32_t recv_batched;   /* the datagrams they took */
  uint32_t offload_missing;/* offloads the kernel refused, not tried again on this endpoint */
  uint32_t reply_probes;   /* fast: probes of a server silent on an acknowledged call */
  uint32_t reply_gone;     /* calls failed at once (RX code 2): a probe's port was closed */
  /* what this endpoint's senders did (fast: toward marked peers; classic counts resends only) */
  uint32_t resent;         /* data segments sent again */
  uint32_t declared_lost;  /* segments declared lost (by time, or gone back over) */
  uint32_t spurious;       /* resends the peer showed it did not need (it had the segment) */
  uint32_t window_cuts;    /* congestion window cuts */
  uint32_t delay_cuts;     /* of those, for a round trip that grew (a queue), not for loss */
  uint32_t acks_refused;   /* acks whose held segments were malformed or impossible: ignored */
  uint32_t acks_carried;   /* fast: acknowledgements of whole replies carried by the next call */
  /* Toward addresses not proven (rx_setamplify): what a server held back and what it let go. */
  uint32_t amp_held;       /* resends or rounds held back: no budget left, no round released */
  uint32_t amp_pings;      /* pings sent for them; each answer releases one resend round */
  uint32_t amp_released;   /* rounds released by acks or answers, drawn from the buckets */
  uint32_t amp_starved;    /* of those, rounds that waited for the buckets */
  uint32_t unmarked_refused; /* calls of unmarked peers refused (RX_AMPLIFY_MARKED) */
  int32_t proven;          /* addresses proven, as of now */
} rx_usage;
void rx_getusage(rx_usage *u);
int64_t rx_held_by(uint32_t addr);         /* bytes held for one address (network order) */

int rx_init(uint16_t *port);               /* opens the endpoint (port 0: any); socket or -1 */
int rx_closeup(void);                      /* closes it and releases every association */
int rx_settmo(int retry_limit, int base_tmo);  /* -1 for bad values, error record untouched */
enum { RX_PROFILE_CLASSIC = 1, RX_PROFILE_FAST = 2 };   /* rx_setprofile */
int rx_setprofile(int profile);            /* wins over ZT_RX_PROFILE; -1 for an unknown one */
int rx_getprofile(void);
int rx_setwindow(int segments);            /* fast: window toward fast peers, 1-255; -1 if not */
/* fast: the system calls that move several datagrams at once (all by default; classic uses none):
 * segmentation offload toward fast peers, sendmmsg, receive offload, recvmmsg. */
enum { RX_OFFLOAD_GSO = 1, RX_OFFLOAD_SENDMMSG = 2, RX_OFFLOAD_GRO = 4, RX_OFFLOAD_RECVMMSG = 8,
       RX_OFFLOAD_ALL = 15 };
int rx_setoffload(int mask);               /* -1 for other bits, error record untouched */
int rx_getoffload(void);                   /* the mask, less what the kernel refused */
/* fast: bytes of replies the engine may hold in flight after rx_put_reply returned (16 MiB);
 * a reply beyond them is sent to completion first, as in classic; 0 sends every reply so. */
int rx_setreplybytes(int64_t bytes);       /* -1 below 0 or above 2^40, error record untouched */
int64_t rx_getreplybytes(void);
/* The most finished-call records a server keeps (440000: 200 s of 2200 new client endpoints a
 * second); the table grows as records come and gives memory back as they expire. */
int rx_setcallrecords(int32_t records);    /* -1 below 64, error record untouched */
int32_t rx_getcallrecords(void);
/* What a server sends toward an address that has not proven that it receives there, in answer
 * to what came from it: within 3 times its IP bytes (a reply's first segment alone up to 9), the
 * rest released by acks and ping answers within token buckets (RX_AMPLIFY_BOUNDED, the default);
 * the written rules exactly (RX_AMPLIFY_WRITTEN, for conformance runs); or bounded, and calls of
 * peers without the fast mark refused (RX_AMPLIFY_MARKED). Wins over ZT_RX_AMPLIFY. */
enum { RX_AMPLIFY_WRITTEN = 0, RX_AMPLIFY_BOUNDED = 1, RX_AMPLIFY_MARKED = 2 };
int rx_setamplify(int policy);             /* -1 for an unknown one, error record untouched */
int rx_getamplify(void);
/* Bytes a second that acks and ping answers from addresses not proven may release: per address
 * (32 MiB) and in total (128 MiB), the total shared evenly among the addresses that draw. */
int rx_setackrate(int64_t per_address, int64_t total);  /* -1 unless 1024 <= per <= total <= 2^40 */
void rx_getackrate(int64_t *per_address, int64_t *total);
void rx_gettmo(int *retry_limit, int *base_tmo);
void rx_trace(const char *options);        /* accepted and ignored */
const char *print_ipaddr(uint32_t addr);   /* "not impl" */
const char *rxerror(int code);             /* text of an RX code */
void rx_statistics(void);                  /* rx_stats on stderr */
void rx_dbg(void);                         /* the association list on stderr */
void rx_garbage_collect(void);             /* releases finished associations, spare packets */

int rx_setaddress(rx_calldesc *cd, const char *host, uint16_t port);
int rx_call(rx_calldesc *cd);              /* recvlen once the reply is in; 0 async/no reply; -1 */
int rx_wait(uint32_t *calln, int32_t timeout);  /* 1 complete, 0 nothing in time, -1 failed */
int rx_get_reply(rx_calldesc *cd);         /* bytes copied from the reply's beginning */
int rx_more(rx_calldesc *cd);              /* bytes copied of what is still queued; never waits */
int rx_abort(rx_calldesc *cd);             /* nonzero if a call to the peer was aborted */
int rx_unrel(rx_calldesc *cd);             /* one-way message, one burst, no acknowledgement */
int rx_get_call(rx_calldesc *cd);          /* bytes of a complete call, 0 when none came in time */
int rx_put_reply(rx_calldesc *cd);         /* sends the reply (sendlen 0: none); 0 or -1; fast:
                                              returns once it is handed over (rx_setreplybytes) */
int rx_getsockport(int *sock, uint16_t *port);
int rx_newsd(uint16_t *port);              /* second socket for a private server; socket or -1 */
int rx_fork_norm(void);                    /* child moves to the new socket */
int rx_fork(void);                         /* parent moves to the new socket */

/* ---------------------------------------------------------------------------------------------
 * Protocol switch tables. A table is known by its address; p_rx and p_null decay to it.
 * ------------------------------------------------------------------------------------------- */
typedef int (*zt_pop)(void);
typedef struct zt_protocol {
  intptr_t pnum;                           /* 0: protocol number */
  const char *pname;                       /* 1: protocol name */
  void *unused[3];                         /* 2-4 */
  zt_pop op5, op6, op7;                    /* 5-7 */
  int (*p_ioctl)(int32_t handle, int32_t request, int32_t arg, void *data, int32_t len); /* 8 */
  zt_pop op9, op10, op11, op12, op13, op14; /* 9-14 */
  void (*p_cleanup)(void);                 /* 15 */
  int (*p_peeraddr)(int32_t handle, uint32_t *addr, uint16_t *port);  /* 16 */
} zt_protocol;
extern const zt_protocol p_rx[1];
extern const zt_protocol p_null[1];
int zt_pdummy(void);
int zt_dglobal(void);

/* ---------------------------------------------------------------------------------------------
 * Call and reply headers, as they travel (sender's byte order, announced in byte 0).
 * ------------------------------------------------------------------------------------------- */
enum { ZT_CALLHDR_LEN = 28, ZT_REPLYHDR_LEN = 16 };
enum { ZT_RPC_CALL = 1, ZT_RPC_REPLY = 2, ZT_RPC_MESSAGE = 3, ZT_RPC_NORESULT = 4, ZT_RPC_UNREL = 5 };

typedef struct zt_callhdr {
  uint8_t byteorder;     /* 2 */
  uint8_t floattype;     /* 1 */
  uint8_t version, revision;
  uint32_t len;          /* 28 + argument bytes */
  int32_t random;        /* check value of the procedure, 0 = no check */
  uint16_t s_id, pr, uid, gid, type, err;
  uint32_t reserved;
} zt_callhdr;

typedef struct zt_replyhdr {
  uint8_t byteorder, floattype, version, revision;
  uint32_t len;          /* 16 + data bytes */
  uint16_t err_t, err, type, reserved;
} zt_replyhdr;

extern const uint8_t zt_version;   /* 2 */
extern const uint8_t zt_revision;  /* 14 */
extern const uint8_t zt_byteorder; /* 2 */
extern const uint8_t zt_floattype; /* 1 */

uint16_t swapas(uint16_t v);
uint32_t swapal(uint32_t v);

/* Strings in message data: 16-bit length n (terminator included, most significant byte first),
 * then n bytes. A null pointer travels as n = 0. */
int32_t sizeof_string(char *const *s);
int32_t externalize_string(char *const *s, uint8_t *out);  /* bytes written */
int32_t internalize_string(char **s, const uint8_t *in);   /* new copy (null for n = 0); n + 2 */
int32_t internalize_string_ref(char **s, const uint8_t *in); /* into the caller's buffer; n + 2 */
/* Reads a string from at most `avail` bytes: n + 2 when it lies wholly within them; otherwise the
 * part that is there (terminated) is stored and -1 is given. Null is stored when allocation fails
 * (error record of zt_allocate) or n = 0. */
int32_t internalize_string_n(char **s, const uint8_t *in, int32_t avail);

/* Opaque bytes (the interface language's `bytes`): 32-bit length, most significant byte first,
 * then the bytes. Stubs hand back `data` from zt_allocate (null when `len` is 0). */
typedef struct zt_bytes {
  uint32_t len;
  uint8_t *data;
} zt_bytes;

/* ---------------------------------------------------------------------------------------------
 * Allocation and the service table.
 * ------------------------------------------------------------------------------------------- */
void *zt_allocate(int32_t size);           /* null for size <= 0 (record untouched) or no memory */
int zt_deallocate(void *p);                /* 0, or -1 for a null pointer */
extern int32_t zt_live_blocks;             /* blocks zt_allocate gave and zt_deallocate has not taken back */

/* A server procedure: call data (one spare byte after it), where to store the reply buffer
 * (from zt_allocate, results from offset 16), the call data length in and the reply length out. */
typedef int (*zt_procedure)(uint8_t *data, uint8_t **reply, int32_t *len);

enum { ZT_SLOT_FREE = 0, ZT_SLOT_EXPORTED = 1, ZT_SLOT_IMPORTED = 2, ZT_SLOT_RESERVED = 4 };
enum { ZT_MAX_SERVICES = 100 };

typedef struct service_descriptor {
  struct service_descriptor *next;  /* exported-services queue */
  const char *name;
  uint16_t mode;                    /* nine permission bits: owner, group, others */
  uint16_t uid, gid;
  zt_time created;                  /* time of day of the export or import */
  const char *host;
  int32_t port;                     /* host order */
  int32_t as_caller;
  int32_t server_type;              /* 0, 2 private servers; 1 shared; 3 shared on any port */
  int32_t reserved1, reserved2, reserved3;
  const char *dir_host;
  int32_t dir_port;
  const zt_protocol *proto, *proto2, *proto3;
  int32_t xport_tmo;
  int32_t calltmo;                  /* ms */
  int32_t reserved4, reserved5, reserved6, reserved7;
  uint16_t s_id;                    /* service number on the wire */
  uint16_t rxport;                  /* local RX port */
  int32_t handle;                   /* always -1 */
  rx_calldesc rxcall;
  uint16_t callflags;
  int16_t nprocs;
  const zt_procedure *procedures;
  const uint16_t *permission;
  const int32_t *random;
} service_descriptor;

typedef struct zt_slot {
  int32_t type;                     /* ZT_SLOT_* */
  service_descriptor *sd;
} zt_slot;
extern zt_slot zt_service[ZT_MAX_SERVICES];
extern int zt_sinitiated;
extern int zt_disable_rpc;

void zt_sinit(void);
int zt_salloc(service_descriptor *sd, int type);  /* sid, or -1 when the table is full */
void zt_sdealloc(int sid);
service_descriptor *zt_sgetptr(int sid);
int zt_sgettype(int sid);
int zt_sfindid(const service_descriptor *sd);
int zt_sfirst(int type);
int free_service(int sid);
void zt_freeall(void);
void zt_closeup(void);

/* ---------------------------------------------------------------------------------------------
 * Client side: import, synchronous and asynchronous calls.
 * ------------------------------------------------------------------------------------------- */
int import_service(const char *name, const char *host, int32_t port, int32_t as_caller,
                   int32_t server_type, int32_t reserved1, int32_t reserved2, int32_t reserved3,
                   const char *dir_host, int32_t dir_port, const zt_protocol *proto,
                   const zt_protocol *proto2, const zt_protocol *proto3, int32_t xport_tmo,
                   int32_t calltmo, int32_t mode, int32_t reserved4, int32_t reserved5,
                   int32_t reserved6, int32_t reserved7, int32_t s_id, int32_t *sid_out);
/* A null host or sid_out (export_service: sid_out) fails with errtype 1, EINVAL and errstring
 * naming the function and the argument, "import_service(): host". */
uint16_t zt_getrxport(void);
int32_t zt_callflags(int sid, uint16_t flags);     /* previous flags, or -1 */
int32_t zt_calltmo(int sid, int32_t ms);           /* previous time-out, or -1 */

extern char *zterrstring;                          /* text of the last remote failure */
/* Takes over `buffer` (count bytes: 28 header bytes, then the arguments) and frees it. Gives the
 * reply data in a buffer the caller frees with zt_deallocate, or null. A count below 28 fails
 * with RX code 9 (RXE_BADLEN) and errstring "zt_call()" (zt_send_call likewise), a null buffer
 * with errtype 1, EINVAL and errstring "zt_call(): buffer"; nothing is sent then. */
uint8_t *zt_call(int type, int sid, uint16_t pr, int32_t random, uint8_t *buffer, int32_t count);
int32_t zt_send_call(int type, int sid, uint16_t pr, int32_t random, uint8_t *buffer,
                     int32_t count);               /* RX call number, or -1 */
uint8_t *zt_get_reply(int unused, int sid);
int32_t zt_wait_reply(uint32_t calln, const zt_protocol *table, int32_t ms);
int zt_abort_call(int sid);

/* ---------------------------------------------------------------------------------------------
 * Server side: export, server loop, dispatch.
 * ------------------------------------------------------------------------------------------- */
int export_service(const char *name, const char *host, int32_t port, int32_t as_caller,
                   int32_t server_type, int32_t reserved1, int32_t reserved2, int32_t reserved3,
                   const char *dir_host, int32_t dir_port, const zt_protocol *proto,
                   const zt_protocol *proto2, const zt_protocol *proto3, int32_t xport_tmo,
                   int32_t calltmo, int32_t mode, int32_t reserved4, int32_t reserved5,
                   int32_t reserved6, int32_t reserved7, const zt_procedure *procedures,
                   int32_t nprocs, const uint16_t *permission, const int32_t *random,
                   int32_t s_id, int32_t *sid_out);
service_descriptor *zt_exported_services(int32_t s_id);
int zt_initservice(service_descriptor *sd);
void zt_detach_ex(int sig);                /* SIGCHLD handler: reaps private instances */

extern const char *niname, *nihostname, *nidirhostname;  /* export overrides, unset = null/0 */
extern int32_t niport, nidirport;
extern int zt_atexit;
extern int zt_fork_reverse;                /* 1: the parent becomes the private instance */
extern int zt_setpgid;                     /* 1: the fork's child leads its own process group */
extern int zt_sigchld_ev;
extern int zt_rx_fd;                       /* the RX socket, -1 until an export opens it */
extern uint32_t zt_select_mask;

/* Private server instances (server types 0 and 2). The main server keeps at most zt_max_instances
 * instances alive at once. A client on another host gets at most zt_max_instances_addr for its IPv4
 * address; on this host (127/8 and the host's own addresses) a client that proved its user through
 * the identity socket gets at most zt_max_instances_user for that user, and the clients without a
 * proof get zt_max_instances_local together (all read at every newserv; below 0 counts as 0, above
 * ZT_MAX_INSTANCES_CAP as that). Beyond a bound newserv is answered with runtime code 16 and the
 * text "too many instances", "too many instances for the address", "too many instances for the
 * user" or "too many instances for local callers"; an instance asked for an instance answers code
 * 16, "no instance of an instance". Each instance holds one end of a pipe whose other end the main
 * server keeps, so the main server sees every end, with either zt_fork_reverse. An instance serves
 * only the endpoint (address and port) that asked for it: calls and control requests from any other
 * are refused with code 13, "not the instance's client", and ignored by its idle time-out. Whatever
 * exit word the caller or the main loop gave, an instance ends by release and by idling (at the
 * latest zt_instance_idle_max seconds after its client's last call), and when its client's local
 * connection ends: its private byte keeps 0x100, 0x200 and 0x400 (and 0x1000 when the main loop's
 * own), anything else becomes 0x400. util(2) and freeserv(2) change nothing in the main server.
 *
 * The port of an ended instance does not change hands while its client may still call it: the main
 * server keeps the socket and answers each call on it with runtime code 16, "no instance", until
 * the client's local connection ends, or for the instance's idle time-out when it has none. At most
 * zt_max_kept_client are kept per client (address, proven user, or this host's unproven callers
 * together; beyond it that client's oldest goes), and the live and kept instances together stay
 * below zt_max_kept: a new instance first makes room by closing the oldest kept socket of an
 * instance its client never called, else one of its own client's, else it is refused with code 16,
 * "too many ports kept".
 *
 * A new instance never releases the imports it inherited; for each of server type 0 or 2 it asks
 * that server for an instance of its own when it first calls through it, and releases it at its
 * end. */
enum { ZT_MAX_INSTANCES_CAP = 1024 };
extern int zt_max_instances;               /* 64 */
extern int zt_max_instances_addr;          /* 16, per address of another host */
extern int zt_max_instances_user;          /* 16, per proven user of this host */
extern int zt_max_instances_local;         /* 16, this host's callers without a proof together */
extern int zt_max_kept;                    /* 128, live and kept instance sockets together */
extern int zt_max_kept_client;             /* 16, kept sockets of ended instances per client */
extern int32_t zt_instance_idle_max;       /* 7200 s: the longest an instance waits for a call; 0: no bound */
typedef struct zt_instance_counters {      /* zero in a new instance, never reset */
  uint32_t refused_server;                 /* newserv refused at zt_max_instances */
  uint32_t refused_addr;                   /* newserv refused at zt_max_instances_addr */
  uint32_t refused_foreign;                /* in an instance: calls from others, code 13 */
  uint32_t refused_user;                   /* newserv refused at zt_max_instances_user */
  uint32_t refused_local;                  /* newserv refused at zt_max_instances_local */
  uint32_t refused_kept;                   /* newserv refused at zt_max_kept */
  uint32_t kept_closed_own;                /* kept sockets closed beyond zt_max_kept_client */
  uint32_t kept_closed_uncalled;           /* kept sockets of uncalled instances closed for room */
  uint32_t kept_answered;                  /* calls answered "no instance" on kept sockets */
  uint32_t uncalled_ended;                 /* instances of unproven addresses never called, ended
                                              at a bound to make room */
} zt_instance_counters;
extern zt_instance_counters zt_instance_stats;
int zt_instances_live(void);               /* main server: instances whose end it has not seen */
int zt_instances_kept(void);               /* main server: sockets of ended instances it keeps */

extern int32_t zt_exit_srv;                /* exit word of the server loop */
extern int zt_ex_spawned;                  /* 1 in a private server instance */
int zt_serverloop(int32_t timeout, const zt_protocol *proto, int32_t exitword, int print_errors);
int rwait(void);

int zt_getcall(const zt_protocol *proto, int32_t timeout);  /* 1 handled, 0 none, -1 failed */
extern zt_callhdr zt_lastcallh;            /* header of the current call, host order */
extern service_descriptor *zt_lastcd;
extern uint8_t *zt_last_msg;               /* data of the last message (type 3); caller frees */
extern int32_t zt_last_proc;
/* Run by the server loop (zt_serverloop, rwait) after each zt_getcall with its result; null by
 * default. The serve functions of generated servers set it to run the implementations of the
 * messages that wait in zt_last_msg. */
extern void (*zt_after_getcall)(int status);
/* 0 (default): each message's buffer is the application's, which takes zt_last_msg and frees it.
   Nonzero (rwait sets it): the runtime frees the message a new one replaces, and the last one at
   zt_freeall; an application that takes zt_last_msg sets it to null. */
extern int zt_msg_release;
/* Messages that could not run, never reset: refused by the dispatcher (no such service or
   procedure, another check value, no permission, data shorter than the header says), or dropped
   under a serve function (data that does not decode or is left over, a procedure that is not a
   message, no memory). The error record says why; with trace switch m each one is traced as
   "message dropped: s_id S pr P errtype T err E". */
extern uint32_t zt_msg_dropped;
/* A generated server module's runner of its service's messages: runs the message that waits in
   zt_last_msg when it is its service's (and takes it), giving 1; else 0. export_NAME adds it. */
typedef int (*zt_msg_runner)(void);
int zt_add_msg_runner(zt_msg_runner run);  /* 0 (also when added before), -1 when full */
/* Serves as rwait() does, and after each call hands a message that has arrived to the runner of its
   service; one that no runner takes is dropped (or left to the hook zt_after_getcall held before).
   The serve_NAME() functions of generated servers call it. */
int zt_serve_messages(void);
/* Counts a message that cannot run in zt_msg_dropped and traces it; the error record says why. */
void zt_drop_message(void);
int zt_permission(const zt_callhdr *h, const service_descriptor *sd, int pr);
/* Each gives 0, or -1 for a null pointer (errtype 1, EINVAL, "zt_getuidgid(): uid" and so on). */
int zt_getcalladdr(uint32_t *addr, uint16_t *port);
int zt_getuidgid(uint16_t *uid, uint16_t *gid);
int zt_getcallorder(uint8_t *byteorder, uint8_t *floattype);

/* ---------------------------------------------------------------------------------------------
 * A loop of the application's own drives the runtime: it watches the descriptors zt_loop_fds
 * gives for reading (level-triggered), wakes at the latest after zt_loop_timeout ms, and then calls
 * zt_loop_step, which never blocks. A step receives and acknowledges, retransmits on the timers
 * that ran out, drives replies handed over, runs the procedures of calls that arrived whole (when
 * the process exports a service), completes asynchronous calls through their callbacks and runs
 * the work other threads posted. The bytes and timers toward each peer are those the blocking
 * calls and the server loop produce, which stay as they are.
 *
 * One thread owns the runtime: the first that calls into it (the child of a fork keeps it). A call
 * from any other thread fails at once with runtime code 16 (ZTE_EXECTYPE) and errstring "runtime
 * used from another thread", changing nothing; other threads hand work to the owner with
 * zt_loop_post, which with zt_trace_request is the only entry that other threads may use.
 * ------------------------------------------------------------------------------------------- */
/* Event-loop use from now on: the runtime installs no signal handler (none for SIGUSR2, none for
 * SIGCHLD; those it installed before are put back as they were), reaps only the private instances
 * it made, by pid, and a private instance is always the child of its fork, whatever
 * zt_fork_reverse says. Call it before export and import. 0, or -1 (runtime code 16 from another
 * thread; type 1 when its eventfd cannot be had). */
int zt_loop_open(void);
int zt_loop_fds(int *fds, int max);        /* descriptors to watch for reading: how many there are
                                              (only the first max are stored) */
uint32_t zt_loop_generation(void);         /* changes whenever the set of zt_loop_fds changes */
void zt_loop_on_fds(void (*changed)(void *ctx), void *ctx);  /* called at the end of a step that
                                              changed the set (a fork, an export, a close) */
int32_t zt_loop_timeout(void);             /* ms until a step is due: 0 now, -1 none is */
/* Handles at most max datagrams (0: 64) and the work they bring, then returns: the number of
 * events handled (datagrams, calls served, calls completed, posted work), -1 for another thread. */
int zt_loop_step(int max);
/* In a new private instance (the child of the fork), at the end of the step that made it: the
 * application closes or re-registers what it does not serve (its own listeners, and the poller
 * that it shares with the main server: an epoll instance survives a fork in both processes). */
void zt_loop_on_instance(void (*cb)(void *ctx), void *ctx);
/* After a call the step served failed (the error record tells why); without a callback the step
 * reports it as the server loop does (the date, " :", then zt_perror "zt_getcall()"). */
void zt_loop_on_error(void (*cb)(void *ctx), void *ctx);
int zt_loop_done(void);                    /* 1 once the main process's exit word (1; 2 after one
                                              more call) has ended its serving */
/* A trace request arrived (SIGUSR2 and its request file): async-signal-safe, for the
 * application's own signal handling; the next step runs it. */
void zt_trace_request(void);

/* Work for the owning thread, from any thread (and from signal handlers): fn(arg) runs in the
 * owner's next step. The record stays the caller's until fn runs; the runtime allocates nothing. */
typedef struct zt_work {
  void (*fn)(void *arg);
  void *arg;
  struct zt_work *next;                    /* the runtime's */
} zt_work;
int zt_loop_post(zt_work *w);              /* 0, or -1 when no loop is open (errno ENOTCONN) */

/* Asynchronous calls. The call goes out when no earlier call of this process to the same server
 * (address and port) is under way: one call in flight per server, so that no reply is lost; the
 * others wait in its queue, at most zt_async_queue (256) calls per server; beyond it the call fails
 * at once with RX code 3 "call pending". Once accepted (an id above 0), its outcome comes only
 * through done, in a step: types 1 (a call with reply; bytes as zt_call sends them), 3 and 4 (done
 * when acknowledged, as zt_send_call) and 5 (done when sent). */
typedef struct zt_call_options {
  int32_t deadline_ms;   /* the call's own time-out, from now; 0: the descriptor's (see
                            zt_next_deadline), else the import's call time-out */
} zt_call_options;
typedef struct zt_reply {
  int64_t id;            /* the call's */
  int32_t status;        /* 0 done; -1 failed: the error record tells why */
  uint32_t calln;        /* RX call number, 0 when it never went out */
  uint8_t *result;       /* type 1: the reply data (zt_allocate; the callback's to free); else null */
  int32_t len;           /* its length */
} zt_reply;
typedef void (*zt_reply_fn)(void *ctx, const zt_reply *r);
extern int zt_async_queue;
/* Takes over `buffer` (as zt_call does). The id, or -1 with the error record (bad sid, a full
 * queue, no memory; a count below 28 or a null buffer as for zt_call), the buffer freed. */
int64_t zt_call_async(int type, int sid, uint16_t pr, int32_t random, uint8_t *buffer,
                      int32_t count, const zt_call_options *opt, zt_reply_fn done, void *ctx);
/* Gives a call up, queued or in flight: what it holds is released now and done is never called;
 * a reply that comes later is dropped and counted. 1, or 0 when the call is no longer known. */
int zt_call_cancel(int64_t id);
/* The next call on sid only (zt_call, zt_send_call, zt_call_async) gets this time-out (ms). */
int zt_next_deadline(int sid, int32_t ms); /* 0, or -1 for a bad sid or ms below 1 */
typedef struct zt_async_counters {         /* never reset; the last two as of now */
  uint32_t accepted, completed, failed, cancelled;
  uint32_t late_replies;                   /* replies of cancelled calls that came anyway */
  uint32_t refused;                        /* calls refused at a full queue */
  int32_t queued, in_flight;
} zt_async_counters;
void zt_async_getcounts(zt_async_counters *c);

/* Answering later. Inside a server procedure zt_defer takes the call being served: its reply is
 * not sent when the procedure returns, and the call is acknowledged at once. zt_answer later runs
 * the call's server stub again on the same call data, with zt_answering giving the id meanwhile,
 * and sends what it gives as the reply (an error record set by it gives the error reply, as
 * always). zt_answer_drop gives the call up unanswered. */
int64_t zt_defer(void);                    /* the id, or -1 outside a procedure of a type-1 call */
int zt_answer(int64_t id);                 /* 0 sent (or handed over), -1 with the error record */
int zt_answer_drop(int64_t id);            /* 1, or 0 when not known */
int64_t zt_answering(void);                /* the id zt_answer runs now, else 0 */

/* For generated layers: while zt_diverting points at a record, zt_call and zt_send_call take their
 * message into it and send nothing (capture: they give null and -1 with runtime code 0,
 * "captured"), or give what the record holds instead of calling (replay: zt_call gives `result`,
 * with rxcall.recvlen `len`, or null with the error record set from err_*; zt_send_call gives
 * `calln`, or -1 with that record). */
enum { ZT_DIVERT_CAPTURE = 1, ZT_DIVERT_REPLAY = 2 };
typedef struct zt_divert {
  int32_t mode;
  int32_t taken;                           /* capture: 1 once a message was taken */
  int32_t type, sid;
  uint16_t pr;
  int32_t random;
  uint8_t *buffer;                         /* capture: the message, now the record's */
  int32_t count;
  uint8_t *result;                         /* replay */
  int32_t len;
  int32_t calln;
  int32_t err_type, err_code, err_line;    /* replay without a result: the record zt_call sets */
  const char *err_text, *err_file;
} zt_divert;
extern zt_divert *zt_diverting;

/* The local address the endpoint binds (and every private instance it makes): dotted IPv4, or
 * null for every address (the default). Before the endpoint opens; ZT_BIND_ADDR sets it for
 * programs that do not. 0, or -1: RX code 12 with the text for a bad address, RX code 5 "already
 * initialised" once the endpoint is open. */
int zt_bind_address(const char *addr);

/* ---------------------------------------------------------------------------------------------
 * Control service "ztr" (service number 650): statistics, private server instances.
 * ------------------------------------------------------------------------------------------- */
typedef struct type1 {
  uint32_t spare32, calls, replies, messages, oneway_calls, unreliable_calls;
} type1;
typedef struct type2 {
  uint16_t imports, exports, spawned, spare16;
  uint32_t calls_sent, call_bytes_sent, reply_bytes_received;
  type1 served;
  uint32_t call_bytes_received, reply_bytes_sent;
} type2;
extern type2 zt_statistics;
int32_t externalize__type1_ztr(const type1 *rec, uint8_t *out);  /* 24 */
int32_t externalize__type2_ztr(const type2 *rec, uint8_t *out);  /* 52 */
int32_t internalize__type1_ztr(type1 *rec, const uint8_t *in);   /* 24 */
int32_t internalize__type2_ztr(type2 *rec, const uint8_t *in);   /* 52 */

extern int32_t _ztr_import;                /* sid of the control-service import, -1 when none */
extern int32_t _ztr_export;                /* sid of an explicit export_ztr, -1 when none */
extern int ztr_imported;
int import_ztr(const char *host, uint16_t port, uint16_t tmo);
int bind_ztr(int sid);
int free_ztr(int sid);
int ztr_link(service_descriptor *sd);
int export_ztr(int32_t port);

int32_t ztr_util(int32_t request);                 /* -1 on failure */
uint16_t ztr_newserv(int32_t exitword);            /* port of the new instance; 65535 on failure */
int32_t ztr_freeserv(int32_t request);             /* RX call number, or -1 */
int32_t ztr_zt_stat(int32_t request, type2 *rec);  /* -1 on failure, rec then untouched */
int32_t ztr_stat_req(int32_t request, int16_t a, uint16_t b);
/* The statistics reset (stat_req with request 0) is taken only from a caller that proves over the
 * server's local identity socket that it is the server's own user or root, or from a keyed caller
 * of a keyed server; anyone else's is dropped, counted in the server's zt_reset_refused (the call
 * has no reply either way). zt_open_reset nonzero (default 0) takes it from anyone, as the written
 * stat_req did. ztr_stat_reset() sends the reset through the control import (ztr_link points it)
 * with that proof when the server is on this host, and waits (at most the import's time-out, and
 * 5 s) until the server has taken the proof; it gives what ztr_stat_req gives. */
extern int zt_open_reset;
extern uint32_t zt_reset_refused;
int32_t ztr_stat_reset(void);

/* ---------------------------------------------------------------------------------------------
 * Keyed calls: a client and a service that share a key exchange datagrams that are authenticated,
 * private and fresh (XChaCha20-Poly1305 from libsodium; a build without it leaves them out and
 * zt_keyed_built() gives 0). A key file holds one key per line,
 *     key ID service S_ID user UID group GID secret HEX64 [next HEX64]
 * as ztkey(1) makes them: a server's file the keys of its clients (each stands for one client of
 * one service and for the local user and group that client is here), a client's file its key.
 * Files are refused unless, opened without following a link, they are regular files of this
 * process's effective user (or root) with mode 0600 or stricter (runtime code 17).
 * zt_key_file(path) is the process's file for the exports and imports that follow and those made
 * (null: none); a program that does not call it takes ZT_KEY_FILE at its first export or import.
 * zt_service_key_file(sid, path) sets one export's or import's (for an import of server type 0 or
 * 2 it applies from its next call on: its newserv went with the process's key). An export serves
 * a service for which it holds keys to keyed callers with one of them only; an import uses the
 * key of its service number, or else the file's only key. A keyed call never falls back to the
 * clear: one that gets no authenticated answer fails at its time-out (RX code 1 or 2), with the
 * text "server does not use a key" when clear answers came from the server meanwhile. */
int zt_keyed_built(void);
int zt_key_file(const char *path);                 /* 0, or -1 with the error record */
int zt_service_key_file(int sid, const char *path);
/* What the keyed layer has seen, never reset. */
typedef struct rx_keyed_counters {
  uint32_t challenges;     /* challenges sent (unkeyed) */
  uint32_t echoes;         /* echoes sent (client) */
  uint32_t proven;         /* echoes that proved an address */
  uint32_t bad_tokens;     /* echoes and kinits whose token was wrong or out of time */
  uint32_t hellos;         /* hellos answered with a kchallenge */
  uint32_t assocs_made;    /* keyed associations made (server) or ready (client) */
  uint32_t assocs_evicted; /* server associations that made room for others */
  uint32_t bad_tags;       /* keyed datagrams whose tag failed */
  uint32_t unknown_key;    /* hellos and kinits of a key this endpoint does not hold */
  uint32_t unknown_assoc;  /* keyed datagrams of no association of ours */
  uint32_t replayed;       /* counters outside the window or already in it */
  uint32_t malformed;      /* too short, too long, or an inner datagram that is none */
  uint32_t unauth_ignored; /* clear datagrams (and ICMP errors) a keyed association ignored */
  uint32_t nokey_sent;     /* notices that we hold no key */
  uint32_t nokey_received; /* such notices, and clear answers to a keyed call */
  uint32_t held;           /* datagrams held until an association was ready (client) */
  uint32_t sent;           /* keyed datagrams sent (kdata) */
  uint32_t received;       /* keyed datagrams authenticated (kdata) */
} rx_keyed_counters;
extern rx_keyed_counters rx_keyed_stats;
extern int32_t rx_key_max_assocs;          /* a server's keyed associations at most (1024); the
                                              least recently active makes room (of its own key,
                                              once that key holds a quarter of them) */

/* ---------------------------------------------------------------------------------------------
 * Description, health and metrics. Beside "ztr", every process that exports a service answers the
 * built-in service "ztinfo" (service number ZT_INFO_S_ID), found by its number without a slot of
 * the service table: it lists the services exported with their numbers, procedures and check
 * values, gives each service's interface text, its health and the metrics of its procedures, all
 * in replies of at most two segments. A service of the application's own with that number takes
 * its place.
 * ------------------------------------------------------------------------------------------- */
enum { ZT_INFO_S_ID = 651 };
/* 1 (default): "ztinfo" answers; 0: it is not offered (a call gets runtime code 3, as from a
 * server without it). Read at every call; ZT_DESCRIPTION=off in the environment sets 0 before the
 * first call is served. */
extern int zt_description;
/* What "ztinfo" tells of the exported service sid: its interface text (the text is not copied;
 * null: none, its description is off) and the names of its first n procedures (not copied;
 * null: none, they go by number); for an imported sid the names of its metrics. Generated
 * export_NAME and import_NAME functions call it unless the interface file says `describe off;`.
 * 0, or -1 (error record untouched) for a sid that is neither exported nor imported. */
int zt_describe_service(int sid, const char *text, const char *const *names, int32_t n);
enum { ZT_HEALTH_UNKNOWN = 0, ZT_HEALTH_SERVING = 1, ZT_HEALTH_NOT_SERVING = 2 };
/* The health an exported service reports (ZT_HEALTH_SERVING from its export on): the state it had,
 * or -1 (error record untouched) for a sid that is not exported or a state not 1 or 2. */
int zt_set_health(int sid, int state);
int zt_health(int sid);                    /* its state, ZT_HEALTH_UNKNOWN for no exported sid */

/* Metrics per procedure: the server counts, per exported service and procedure, the calls it took,
 * those that failed (answered with an error, or whose procedure failed) by error domain and code,
 * and a histogram of the time from taking the call to handing its reply to RX; the client
 * likewise per import and procedure, from the call to its reply (zt_call; zt_send_call to
 * zt_get_reply). Messages count as calls, without a time. Kept in memory of the runtime's own;
 * zero in a new private server instance. */
enum { ZT_METRIC_BUCKETS = 23, ZT_METRIC_CODES = 8 };
/* Upper bounds of the histogram's buckets in microseconds, 1 us to 10 s; the last bucket (index
 * ZT_METRIC_BUCKETS - 1) takes what is above them. */
extern const uint32_t zt_metric_bounds_us[ZT_METRIC_BUCKETS - 1];
typedef struct zt_metric_code {
  uint16_t errtype;    /* error domain (client: above 1000 for the server's) */
  uint16_t code;       /* code within it (errno) */
  uint64_t count;      /* 0: the entry is unused */
} zt_metric_code;
typedef struct zt_proc_metrics {
  uint64_t calls;
  uint64_t failures;                      /* of them, failed */
  zt_metric_code codes[ZT_METRIC_CODES];  /* failures by domain and code, in the order first seen;
                                             those of further codes: failures less their sum */
  uint64_t latency[ZT_METRIC_BUCKETS];    /* calls timed, per bucket (not cumulative) */
  uint64_t latency_us;                    /* sum of the times, in microseconds */
} zt_proc_metrics;
/* 1 (default): counting is on; 0: nothing is counted (what was counted stays). Read at every call. */
extern int zt_metrics_on;
/* The metrics of procedure pr of the exported service with number s_id (ZT_INFO_S_ID included),
 * or of the import sid: 1, or 0 when nothing was counted (*out then zero), -1 (error record
 * untouched) for no such service or a procedure outside it. */
int zt_server_metrics(int32_t s_id, int32_t pr, zt_proc_metrics *out);
int zt_client_metrics(int sid, int32_t pr, zt_proc_metrics *out);
void zt_metrics_reset(void);               /* forgets every count, server's and client's */

#ifdef __cplusplus
}
#endif
#endif
