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
extern int32_t errtype;          /* error domain, 0 = not set; above 1000: from a remote server */
extern const char *errstring;    /* failing call or detail text; may be null */
extern const char *errfile;      /* module that failed, e.g. "rx_common" */
extern int32_t errline;          /* fixed number of the failure site */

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
extern char defaultmessage[23];            /* "Error code <n>" for codes outside 1-17 */
extern char zt_errmsg[200];                /* result of zt_perrorstr, cut at 199 characters */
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
 * association and each queued segment's record (about 540 bytes; a 32 MiB call is about 34 MiB).
 * A new call is refused (answered busy) while its address, or all peers, hold three quarters of
 * their bound or more; a segment of a call under way is dropped (its sender resends it) at the
 * bound itself. Before either, incomplete calls that have stored no segment for stall_ms are
 * given up, least recent first, so that a call that keeps arriving is never the one given up.
 * An incomplete call, and a reply that ran out of its time-out, end after idle_ms without
 * progress; a whole call ends after idle_ms only if no rx_get_call has looked for calls since
 * it arrived (nobody serves). Set at any time; rx_init keeps them. */
typedef struct rx_bounds {
  int64_t held_per_addr;   /* bytes held for one peer IPv4 address, all its ports; 96 MiB */
  int64_t held_total;      /* bytes held for all peers; 512 MiB */
  int32_t stall_ms;        /* at a bound, an incomplete call this long without progress is given
                              up to make room; 6000 (the default retransmission schedule's end) */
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
  uint32_t given_up;       /* incomplete calls given up at a bound after stall_ms */
  uint32_t idle_ended;     /* exchanges ended after idle_ms without progress */
  uint32_t empty;          /* data segments without data: dropped */
  uint32_t collections;    /* full collections of finished associations */
  int32_t replies;         /* replies handed over to the engine, still under way (fast) */
  int64_t reply_bytes;     /* their bytes */
  uint32_t replies_failed; /* of those, failed or out of time after rx_put_reply returned */
  /* what this endpoint's senders did (fast: toward marked peers; classic counts resends only) */
  uint32_t resent;         /* data segments sent again */
  uint32_t declared_lost;  /* segments declared lost (by time, or gone back over) */
  uint32_t spurious;       /* resends the peer showed it did not need (it had the segment) */
  uint32_t window_cuts;    /* congestion window cuts */
  uint32_t delay_cuts;     /* of those, for a round trip that grew (a queue), not for loss */
  uint32_t acks_refused;   /* acks whose held segments were malformed or impossible: ignored */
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
/* fast: bytes of replies the engine may hold in flight after rx_put_reply returned (16 MiB);
 * a reply beyond them is sent to completion first, as in classic; 0 sends every reply so. */
int rx_setreplybytes(int64_t bytes);       /* -1 below 0 or above 2^40, error record untouched */
int64_t rx_getreplybytes(void);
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
uint16_t zt_getrxport(void);
int32_t zt_callflags(int sid, uint16_t flags);     /* previous flags, or -1 */
int32_t zt_calltmo(int sid, int32_t ms);           /* previous time-out, or -1 */

extern char *zterrstring;                          /* text of the last remote failure */
/* Takes over `buffer` (count bytes: 28 header bytes, then the arguments) and frees it. Gives the
 * reply data in a buffer the caller frees with zt_deallocate, or null. */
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
 * instances alive at once, and at most zt_max_instances_addr for the clients of one IPv4 address
 * (both read at every newserv; below 0 counts as 0, above ZT_MAX_INSTANCES_CAP as that). Beyond a
 * bound newserv is answered with runtime code 16 and the text "too many instances" or "too many
 * instances for the address"; an instance asked for an instance answers code 16, "no instance of
 * an instance". Each instance holds one end of a pipe whose other end the main server keeps, so
 * the main server sees every end, with either zt_fork_reverse. An instance serves only the
 * endpoint (address and port) that asked for it: calls and control requests from any other are
 * refused with code 13, "not the instance's client", and ignored by its idle time-out. Whatever
 * exit word the caller or the main loop gave, an instance ends by release and by idling: its
 * private byte keeps 0x100, 0x200 and 0x400 (and 0x1000 when the main loop's own), anything else
 * becomes 0x400. util(2) and freeserv(2) change nothing in the main server. A new instance never
 * releases the imports it inherited; for each of server type 0 or 2 it asks that server for an
 * instance of its own, which it calls instead and releases at its end. */
enum { ZT_MAX_INSTANCES_CAP = 1024 };
extern int zt_max_instances;               /* 64 */
extern int zt_max_instances_addr;          /* 16 */
typedef struct zt_instance_counters {      /* zero in a new instance, never reset */
  uint32_t refused_server;                 /* newserv refused at zt_max_instances */
  uint32_t refused_addr;                   /* newserv refused at zt_max_instances_addr */
  uint32_t refused_foreign;                /* in an instance: calls from others, code 13 */
} zt_instance_counters;
extern zt_instance_counters zt_instance_stats;
int zt_instances_live(void);               /* main server: instances whose end it has not seen */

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
/* Messages that the serve functions of generated servers dropped: data that does not decode (the
   error record says why), a procedure that is not a message, or a stub that failed otherwise (no
   memory). Never reset. */
extern uint32_t zt_msg_dropped;
int zt_permission(const zt_callhdr *h, const service_descriptor *sd, int pr);
int zt_getcalladdr(uint32_t *addr, uint16_t *port);
int zt_getuidgid(uint16_t *uid, uint16_t *gid);
int zt_getcallorder(uint8_t *byteorder, uint8_t *floattype);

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

#ifdef __cplusplus
}
#endif
#endif
