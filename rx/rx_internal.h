// rx_internal: the RX transport's records, constants and internal operations.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <type_traits>

#include "include/zt_runtime.h"
#include "rx/rx_queue.h"

// Wire format: a 12-byte big-endian header, then 1 to 512 data bytes in data packets.
inline constexpr int RX_HDR_LEN = 12;
inline constexpr int RX_SEG_LEN = 512;
inline constexpr int RX_MAX_DGRAM = RX_HDR_LEN + RX_SEG_LEN;
// What the receive record holds: an RX datagram, or a keyed one around it (rx_key: a clear
// header, a nonce and a tag; the RX datagram inside keeps its 512 data bytes). Datagrams of the
// written types are cut to RX_MAX_DGRAM, as a socket read of that size would.
inline constexpr int RX_KEY_OVERHEAD = RX_HDR_LEN + 24 + 16;
inline constexpr int RX_RECV_MAX = RX_MAX_DGRAM + RX_KEY_OVERHEAD;
inline constexpr std::int64_t RX_MAX_SEGMENTS = 65536;   // seq is 16 bits
inline constexpr std::int32_t RX_MAX_MSG = std::int32_t(RX_MAX_SEGMENTS * RX_SEG_LEN);
inline constexpr std::uint16_t RX_MAGIC = 1234;
// The fast profile marks every packet it sends with this value in the spare byte, which the
// classic rules leave undefined and never examine: senders that follow them send 0 there (a
// zeroed header) or whatever their template holds; 0xFA is neither 0 nor all ones, no printable
// character and no small count, so it is unlikely from them.
inline constexpr std::uint8_t RX_MARK = 0xFA;
// The mark on the data of a call whose caller waits for the reply in the same operation (rx_call
// with a buffer for it): the server may let the reply stand for the call's ack. One more than
// RX_MARK, for the same reasons unlikely from others; a packet with either is marked.
inline constexpr std::uint8_t RX_MARK_WAITS = 0xFB;
// The same two marks on the data of a sender that works from what its peer holds (rx_sack); sent
// only toward a peer whose acks in this exchange said what it holds, so only endpoints that know
// them ever see them. A receiver keeps segments beyond a gap only for a sender that shows them:
// an older fast sender goes back over what it has sent, and is best served by the acks from
// before.
inline constexpr std::uint8_t RX_MARK_HOLDS = 0xFC;
inline constexpr std::uint8_t RX_MARK_HOLDS_WAITS = 0xFD;
inline bool rx_marks_waits(std::uint8_t spare) {
  return spare == RX_MARK_WAITS || spare == RX_MARK_HOLDS_WAITS;
}
// Whether a packet carries the fast mark, in any of its forms.
inline bool rx_is_marked(std::uint8_t spare) {
  return spare == RX_MARK || spare == RX_MARK_WAITS || spare == RX_MARK_HOLDS ||
         spare == RX_MARK_HOLDS_WAITS;
}
inline constexpr std::uint32_t RX_CLASSIC_WINDOW = 3;   // advertised to every unmarked peer
// Advertised to a marked peer until it shows that it works from what it holds: the window of the
// fast profile before held segments, within which its window-only sender keeps a short queue.
inline constexpr std::uint32_t RX_WINDOW_BEFORE = 160;

// Held segments (fast, toward marked peers only): an acknowledgement (type 3 or 4) may carry, after
// its 12-byte header, which segments beyond the cumulative point the receiver holds. The header
// keeps its meaning (`seq` is the highest segment received in sequence), so a receiver that reads
// the header alone reads the ack right; senders that follow the classic rules are never sent one.
//   byte 0     RX_X_SACK
//   byte 1     flags: RX_XS_DUP, bytes 2-3 name a segment received again (a duplicate);
//              RX_XS_ASKED, bytes 4-5 name the segment whose ack request this ack answers
//   bytes 2-3  the duplicate's number, big-endian (0 without the flag)
//   bytes 4-5  the segment that asked, big-endian (0 without the flag)
//   byte 6     n, 0 to RX_SACK_BYTES: bytes of the bitmap that follows
//   bytes 7..  bit j (byte j / 8, from its most significant bit): segment seq + 2 + j is held
// (segment seq + 1 is the gap, or not yet sent). A fast receiver sends it with every ack toward a
// marked sender, so that the sender knows from the first ack whether its peer holds segments
// beyond a gap; the segment that asked gives the sender its round trip even when segments overtake
// one another.
inline constexpr std::uint8_t RX_X_SACK = 1;
inline constexpr std::uint8_t RX_XS_DUP = 0x01, RX_XS_ASKED = 0x02;
inline constexpr int RX_SACK_HDR = 7;
inline constexpr int RX_SACK_BYTES = 32;   // 256 bits: every window the window byte can name
inline constexpr int RX_SACK_MAX = RX_SACK_HDR + RX_SACK_BYTES;
struct rx_sack {
  bool dup;
  std::uint16_t dup_seq;
  bool asked;
  std::uint16_t asked_seq;
  std::uint8_t n;                      // bitmap bytes
  std::uint8_t bits[RX_SACK_BYTES];
  bool held(std::uint32_t j) const {   // segment seq + 2 + j
    return j < std::uint32_t(n) * 8 && (bits[j >> 3] & (0x80u >> (j & 7)));
  }
};
// Reads the bytes after an ack's header: false when there are none (a plain ack), and when they
// are not a well-formed extension (*bad set): the ack is then taken as a plain one.
bool rx_parse_sack(const std::uint8_t* p, std::int32_t d, rx_sack* s, bool* bad);

// Timing, in ms. Timers are kept in multiples of the engine's first wait.
inline constexpr std::int32_t RX_TICK = 20;            // first wait of every engine call
inline constexpr std::int32_t RX_MAX_WAIT = 2000;      // longest single wait; also the busy timer
inline constexpr std::int32_t RX_DEFAULT_TMO = 60000;  // a message time-out of 0
inline constexpr std::uint32_t RX_BUSY_RETRY = 5;      // retry_count once the peer answered busy
inline constexpr std::uint32_t RX_BUSY_RETRY_MAX = 12;
inline constexpr std::int64_t RX_IDLE_SECONDS = 200;   // sweep: idle associations older than this
inline constexpr std::int32_t RX_COLLECT_ABOVE = 200;  // associations before allocation collects

enum rx_ptype_t : std::uint8_t {
  RX_T_CALL = 1,      // client to server: a segment of a call
  RX_T_REPLY = 2,     // server to client: a segment of a reply
  RX_T_CALLACK = 3,   // server to client: call segments received
  RX_T_REPLYACK = 4,  // client to server: reply segments received
  RX_T_CNTRL = 5,     // either way: ping, answer, abort
};

// Packet flags, or-ed into byte 10. 0x10 means "no reply" on calls and "error" on other types.
inline constexpr std::uint8_t RX_F_ANSWER = 0x01, RX_F_ACKREQ = 0x02, RX_F_KEEP = 0x04,
                              RX_F_LAST = 0x08, RX_F_NOREPLY = 0x10, RX_F_ERROR = 0x10,
                              RX_F_BUSY = 0x20, RX_F_ABORT = 0x40;
// On the last segment of a reply toward a marked client (fast): the server keeps the reply until
// the client's next call, so the client may let that call carry its acknowledgement. The bit of
// RX_F_KEEP, which the classic rules define on calls only; their receivers of reply data read
// nothing but RX_F_ACKREQ, RX_F_LAST and RX_F_ERROR.
inline constexpr std::uint8_t RX_F_HELD = 0x04;
// D: how long a fast client lets the acknowledgement of a whole reply so marked wait for its next
// call to that server; then it goes at the engine's next pass. The server's own resend of such a
// reply waits that much longer than a retransmission time-out.
inline constexpr std::int32_t RX_ACK_HOLD_MS = 20;

inline constexpr std::uint16_t RX_AF_KEEP = 0x0004;     // assoc_flags: call's last segment had KEEP
inline constexpr std::uint16_t RX_AF_REPLIED = 0x0100;  // server: the call's reply was acknowledged
inline constexpr std::uint16_t RX_AF_ONEWAY = 0x0200;   // server: the call is a one-way message
inline constexpr std::uint16_t RX_AF_ACK_OWED = 0x0400;     // server: the call's last ack waits
inline constexpr std::uint16_t RX_AF_ACK_BY_REPLY = 0x0800; // server: the reply stands for it
inline constexpr std::uint16_t RX_AF_ANSWERED = 0x1000;     // server: the client acked a reply
inline constexpr std::uint16_t RX_OPT_ACKLAST = 0x02;   // rx.options: acknowledge last segments

enum rx_kind_t : std::uint8_t { RX_CLIENT = 1, RX_SERVER = 2 };
enum rx_state_t : std::uint8_t {
  RX_S_IDLE = 0, RX_S_SENDING = 1, RX_S_SENT = 2, RX_S_RECEIVING = 3, RX_S_RECEIVED = 4,
  RX_S_FAILED = 5,
};

// The header in host order, as rx_parse_hdr reads it.
struct rx_hdr {
  std::uint32_t calln;
  std::uint16_t seq;
  std::uint16_t magic;
  std::uint8_t ptype;
  std::uint8_t window;
  std::uint8_t pflags;
  std::uint8_t spare;
};

inline rx_hdr rx_parse_hdr(const std::uint8_t* p) {
  return rx_hdr{.calln = zt_get_be32(p), .seq = zt_get_be16(p + 4), .magic = zt_get_be16(p + 6),
                .ptype = p[8], .window = p[9], .pflags = p[10], .spare = p[11]};
}
inline std::uint8_t* rx_put_hdr(std::uint8_t* p, const rx_hdr& h) {
  p = zt_put_be32(p, h.calln);
  p = zt_put_be16(p, h.seq);
  p = zt_put_be16(p, h.magic);
  p[0] = h.ptype; p[1] = h.window; p[2] = h.pflags; p[3] = h.spare;
  return p + 4;
}

// Byte offsets inside a 12-byte header in wire layout (the association's template `hdr`).
inline constexpr int RX_H_CALLN = 0, RX_H_SEQ = 4, RX_H_MAGIC = 6, RX_H_PTYPE = 8,
                     RX_H_WINDOW = 9, RX_H_PFLAGS = 10, RX_H_SPARE = 11;

struct rx_packet {
  rx_packet* next;                   // queue link: q_* need it first
  std::int32_t data_len;             // data bytes not yet handed to the user
  std::uint8_t raw[RX_RECV_MAX];     // the 12-byte header as received or sent, then the data
};
inline std::uint8_t* rx_pkt_data(rx_packet* p) { return p->raw + RX_HDR_LEN; }

struct rx_assoc;
struct rx_side {                     // a link of one of the short lists kept beside rx.assocs
  rx_assoc* next;
  rx_assoc* prev;
  std::uint8_t on;
};
enum rx_ix_state : std::uint8_t { RX_IX_NONE, RX_IX_PENDING, RX_IX_FILED };
// The list of rx_bounds a server association is on: an incomplete call, a whole call not yet
// taken, a reply that ran out of time.
enum rx_watch_t : std::uint8_t { RX_W_NONE, RX_W_INCOMPLETE, RX_W_WHOLE, RX_W_EXPIRED };
struct rx_peer_held;
struct rx_board;

// Pings and probes (rx_probe): control packets asking for an answer, whose seq and magic (which
// receivers never examine in a 12-byte packet) are drawn at random, so that an ICMP error that
// quotes one is known to answer it. A probe, sent only to marked peers, carries RX_PROBE_DATA more
// random bytes, which a fast endpoint's answer repeats (with the probe's seq and magic).
inline constexpr int RX_PROBE_DATA = 8;
inline constexpr int RX_PING_MAX = RX_HDR_LEN + RX_PROBE_DATA;
struct rx_ping {
  std::int64_t until_us;             // an ICMP error read later no longer counts (0: none)
  std::uint8_t bytes[RX_PING_MAX];   // the datagram as sent
  std::uint8_t len;                  // RX_HDR_LEN (ping) or RX_PING_MAX (probe)
};
// What tells a call 1 from a copy of it (rx_recall): a keyed hash of its whole content, and the
// incarnation a marked client carries in its call header.
struct rx_call_id {
  std::uint8_t hash[16];
  std::uint32_t inc;
  std::uint8_t flags;                // RX_ID_*
};
inline constexpr std::uint8_t RX_ID_HASH = 0x01, RX_ID_INC = 0x02, RX_ID_ONEWAY = 0x04;
// Where a server association's exchange stands, beyond its state (rx_assoc::exch).
inline constexpr std::uint8_t RX_X_TAKEN = 0x01;    // the call was handed out: it has run
inline constexpr std::uint8_t RX_X_ENDED = 0x02;    // and its exchange is over
inline constexpr std::uint8_t RX_X_KEPT = 0x04;     // its reply is over, the copy kept for resends
inline constexpr std::uint8_t RX_X_LOST = 0x08;     // a reply was due and is gone
inline constexpr std::uint8_t RX_X_TEST = 0x10;     // a call 1 received to be told from a copy
inline constexpr std::uint8_t RX_X_ORPHAN = 0x20;   // its client's process is gone (a new one
                                                    // calls from its port): nothing more is sent,
                                                    // until the new one's call begins

struct rx_assoc {
  rx_assoc* next;                    // queue link in rx.assocs or rx_glob.free_assocs
  std::uint32_t peer_addr;           // network order
  std::uint16_t peer_port;           // network order
  std::uint32_t calln;               // current exchange, host order
  rx_kind_t kind;
  rx_state_t state;
  std::uint8_t waiting;              // 1 while someone waits; the engine sets 0 to wake it
  std::uint16_t errcode;             // RX code when state is RX_S_FAILED
  std::uint8_t hdr[RX_HDR_LEN];      // template of the data segments this side sends, wire layout
  std::int32_t timer;                // ms left when the engine last looked, 0 = stopped; rx_arm
  std::int64_t due_us;               // when the running timer runs out, monotonic microseconds
  std::int32_t timer_seen;           // the value of timer that due_us stands for
  void (*on_timer)(rx_assoc*);       // do_retransmit or no_reply
  zt_time started;                   // monotonic
  std::int32_t tmo;                  // ms, time-out of the current message
  std::uint32_t retry_count;
  std::uint16_t assoc_flags;         // client: call flags; server: RX_AF_KEEP
  std::uint32_t local_window;
  std::uint32_t peer_window;
  std::uint32_t seq;                 // sending: first unacknowledged; receiving: last in sequence
  std::uint32_t last_seq;
  std::uint32_t call_last;           // server: the last segment of the call received
  std::uint32_t call_first;          // server: what a resend of the call's segment 0 repeats
  rx_queue<rx_packet> queue;         // received packets not yet handed out
  std::uint8_t* buf;                 // where the next received data goes
  std::int32_t buf_left;
  std::uint8_t* read_pos;            // first unread byte of the head packet, when partly read

  // The sender's own: round-trip timing and the state of its retransmissions.
  std::uint32_t sent_hi;             // segments below this one were sent at least once
  std::uint32_t rtt_seq;             // the segment whose round trip is being timed
  std::int64_t rtt_at_us;            // when it was sent
  std::int64_t progress_us;          // when the sending began or an ack last advanced it
  std::uint8_t rtt_on;               // a round trip is being timed
  std::uint8_t resent;               // resent at once since the last advance
  std::uint8_t backoff;              // time-outs in a row since the last advance
  std::uint8_t peer_marked;          // the peer's last packet carried the fast mark
  std::uint8_t waits_reply;          // client: the caller waits for the reply (RX_MARK_WAITS)
  std::uint8_t rtt_slot;             // 1 + where its peer's round trips were last found (0: none)
  std::uint32_t next_seq;            // sliding: the first segment not yet sent in this round
  std::uint32_t cwnd;                // sliding: congestion window in segments (0: not started)
  std::uint32_t ssthresh;
  std::uint32_t cwnd_acc;            // segments acknowledged toward the next increase
  std::uint32_t recover;             // sliding: losses below this segment were answered by a cut
  std::uint8_t probing;              // sliding: the timer is the short one after a resend at once
  std::uint8_t resend_flags;         // what a resend of the first unacknowledged segment carries
  std::int32_t resend_len;
  rx_board* board;                   // sliding with held segments: the scoreboard (null: none)
  std::uint8_t peer_sacks;           // the peer's acks in this exchange say what it holds

  // The receiver's own, toward a marked sender: segments kept beyond a gap, in order of their
  // numbers (all above seq + 1, within the window advertised), and a duplicate to report.
  rx_queue<rx_packet> held_q;
  std::uint8_t peer_holds;           // its data in this exchange carried RX_MARK_HOLDS(_WAITS)
  std::uint16_t dup_seq;
  std::uint8_t dup_pending;
  std::uint8_t asked_pending;        // the segment that asked for the next ack
  std::uint16_t asked_seq;

  // ICMP errors (rx_probe): whether the peer has acknowledged anything of this exchange, and the
  // pings and probes sent in it whose random bytes a port unreachable must quote to end it.
  std::uint8_t peer_acked;
  rx_ping pings[2];
  std::int64_t ping_next_us;         // no further ping for this exchange before this time
  // A client waiting for the reply of an acknowledged call probes a silent marked server
  // (rx_reply_timer): when the peer's last packet came, and the last probe went.
  std::int64_t heard_us;
  std::int64_t probed_us;

  // A server reply handed over to the engine (fast): its own copy, driven by the engine's passes
  // until it is acknowledged, fails or runs out of time; kept by rx_putreply.
  std::uint8_t* reply_data;          // null when none is handed over
  std::int32_t reply_len;
  rx_assoc* reply_next;              // the handed-over replies, oldest first
  rx_assoc* reply_prev;

  // Kept by rx_index beside the list; nothing else writes them.
  rx_assoc* prev;                    // neighbour before it in rx.assocs
  std::uint64_t order;               // grows along rx.assocs
  rx_assoc* peer_next;               // index chain by kind and peer (or the records not filed)
  rx_assoc* calln_next;              // index chain by call number (clients)
  std::uint32_t ix_addr;             // the keys it is filed under
  std::uint32_t ix_calln;
  std::uint16_t ix_port;
  rx_kind_t ix_kind;
  rx_ix_state ix_state;
  std::uint8_t listed;               // in rx.assocs
  rx_side timed;                     // may have a running timer
  rx_side ready;                     // may hold a whole message not yet taken

  // Kept by rx_bounds: the call data this server association is charged for, its lists, and
  // the progress of an incomplete call.
  std::int64_t held;                 // bytes: its record and its queued packets' records
  std::uint32_t held_pkts;
  rx_peer_held* held_peer;           // the entry of its peer address
  std::int64_t touched_ms;           // the last event of its list (monotonic ms)
  std::uint32_t take_epoch;          // rx_get_call calls made when it became whole
  rx_watch_t watch;
  rx_assoc* w_next;                  // its list, by touched_ms
  rx_assoc* w_prev;
  double stored_log;                 // incomplete: log2 of the bytes stored, decayed, at touched_ms
  double pace;                       // incomplete: the order in which calls are given up for room
  std::uint32_t slow_ix;             // 1 + its place among all incomplete calls (0: none)
  std::uint32_t peer_slow_ix;        // 1 + its place among its address's incomplete calls

  struct rx_op* op;                  // client: the asynchronous call it carries (rx_op), or null

  // Kept by the server's receive handlers and rx_recall: what identifies the call taken and the
  // one arriving, and where the exchange stands.
  rx_call_id id;                     // the call taken (for a call 1: what tells a restart)
  rx_call_id arriving;               // the call being received
  std::uint8_t exch;                 // RX_X_*
  std::uint8_t test_exch;            // RX_X_TEST: what exch was for the exchange it replaced
  std::uint16_t test_flags;          // and its assoc_flags
  std::uint32_t test_calln;          // and its call number (0: none)
  std::int64_t arrived_ms;           // the call's segment 0 first arrived (monotonic ms)
  std::int64_t ended_ms;             // the exchange ended (RX_X_ENDED)
  // Client: a packet of the peer carried the fast mark in this exchange.
  std::uint8_t shown_mark;

  // Kept by rx_amp: what a server may still send toward a peer whose address is not proven, in
  // answer to what came from it in this exchange (IP bytes: UDP payload + 28), and the pings and
  // releases that let a resend or a further round go beyond that.
  std::int64_t amp_in;               // bytes that fund answers: calls and requests received
  std::int64_t amp_out;              // bytes sent to the peer in the exchange (pings aside)
  std::int64_t amp_sched_us;         // a wait for tokens: the schedule's deadline it holds back
  void (*amp_sched_cb)(rx_assoc*);   // and that deadline's callback
  std::uint8_t amp_pings;            // pings sent for this reply's resends
  std::uint8_t amp_ping_out;         // one of them waits for its answer
  std::uint8_t amp_release;          // an ack or a ping's answer released a round not yet sent
  std::uint8_t amp_starved;          // the timer is a wait for tokens
  // Kept by rx_key: the keyed association the exchange goes through (slot 0: in the clear), and
  // the generation of that slot it was bound to (a slot used again is another association).
  std::uint32_t key_slot;
  std::uint32_t key_gen;
  // Server: the key (id and service) of that keyed association: another keyed association of the
  // peer endpoint takes the exchange over only with the same key.
  std::uint32_t key_id;
  std::uint16_t key_service;

  // Acknowledgements a next call carries (rx_carry). Client: the ack of the whole reply waits
  // (its timer is the hold's); that reply's server held it; and the call before the current one
  // when its whole reply was held (0: none), a copy of which is dropped.
  std::uint8_t ack_held;
  std::uint8_t reply_held;
  std::uint32_t carried_calln;
  // Server: where a reply that the client may acknowledge with its next call stands (RX_HOLD_*),
  // and 1 + the highest segment below the last that was sent asking for an ack (these the client
  // acknowledges at once).
  std::uint8_t hold;
  std::uint8_t hold_said;            // its last segment went out with RX_F_HELD
  std::uint32_t ask_hi;
};
static_assert(offsetof(rx_assoc, next) == 0 && std::is_trivially_copyable_v<rx_assoc>);
static_assert(offsetof(rx_packet, next) == 0 && std::is_trivially_copyable_v<rx_packet>);

struct rx_endpoint {
  rx_queue<rx_assoc> assocs;         // all associations in use, oldest first
  std::int32_t wait_budget;          // ms the engine may still wait for rx_get_call/rx_wait
  int initialised;
  int local_port;                    // host order
  int sock;
  int newsock;                       // prepared for a private server, -1 when none
  int newport;                       // the port newsock is bound to, host order
  std::uint16_t options;
  int keep_free;
  int retry_limit;
  int base_tmo;                      // ms
};

struct rx_globals {
  std::int32_t next_calln;
  std::int32_t local_window;
  rx_queue<rx_packet> free_packets;
  rx_queue<rx_assoc> free_assocs;
  std::int32_t recv_result;
  rx_packet* recv_packet;
  sockaddr_in from;
  std::int64_t last_sweep;           // seconds, monotonic
  std::int32_t wait_count;
  rx_packet* send_packet;
  rx_assoc* watched;                 // the association an operation waits on; cleared on release
};

extern rx_endpoint rx;
extern rx_globals rx_glob;

// A profile: how the one engine behaves, as numbers and switches read where they matter.
struct rx_profile {
  int id;                    // RX_PROFILE_CLASSIC or RX_PROFILE_FAST
  const char* name;
  std::int32_t first_wait;   // ms: the first wait of every engine call is at most this (0: none)
  std::int32_t timer_floor;  // ms: the least a timer runs
  bool icmp;                 // ICMP port unreachable fails the exchange it answers
  // Retransmission: the first time-out from the peer's measured round trips (else rx.base_tmo),
  // at least rto_floor ms; resent at once on a repeated ack; calls retry until their own time-out
  // and replies as long as the classic schedule would last (else: the retry limit).
  bool measured_rto;
  std::int32_t rto_floor;
  bool resend_on_repeat;
  bool retry_to_timeout;
  // Toward peers whose packets carry the mark: the window advertised (rx_setwindow), and a
  // sliding window within a congestion window, asking for an ack every ack_every segments (at
  // least twice a window).
  bool mark;
  bool sliding;
  std::uint32_t ack_every;
  // A reply is handed over to the engine once its first round is sent (within the bound on reply
  // bytes in flight); else rx_put_reply sends it to completion first.
  bool handover;
  // Toward marked peers the ack of a call's last segment may wait for the reply, which stands for
  // it; a client takes a reply's first segment as the ack of its call.
  bool reply_acks;
  // Toward marked peers a server keeps a reply handed over until the client's next call (RX_F_HELD)
  // and resends its last round once on its own timers; a client lets its next call to that
  // server carry the ack of such a reply (within RX_ACK_HOLD_MS, else the engine sends it).
  bool carried_acks;
  // Datagrams moved several per system call where the kernel has it (rx_setoffload): a round's
  // segments in one segmentation-offload send toward a marked peer (else sendmmsg), and receives
  // that take a glued train (UDP_GRO) or several datagrams (recvmmsg). The wire is the same.
  bool offload;
  // Toward a marked server silent on an acknowledged call: a probe every probe_rtos
  // retransmission time-outs (at least probe_floor ms apart), whose port unreachable ends the
  // call with RX code 2 (0: no probes).
  std::int32_t probe_rtos;
  std::int32_t probe_floor;
  // Toward marked peers: a receiver keeps segments beyond a gap within its window and says which
  // it holds with every ack; a sender whose peer says so resends only what is missing, declares a
  // segment lost by time (rx_sack) and sizes its window from the path it measures.
  bool sack;
  // Toward marked peers, where ZT_RX_LINGER_US asks for it: while a message comes in (a segment
  // taken that is not its last), a receiver whose socket has run dry looks again for that long
  // before it sleeps. Segments of a burst come microseconds apart, and a sleep and a wake-up for
  // each can cost more; but the CPU it keeps busy is taken from the rest of the machine, so it is
  // off unless asked for.
  bool linger;
};

extern const rx_profile RX_CLASSIC, RX_FAST;
extern rx_profile rx_prof;   // the profile in use
extern std::uint32_t rx_fast_window;   // advertised to marked peers in fast (rx_setwindow)
inline constexpr std::uint32_t RX_CWND_START = 4;   // a spoofed call draws no more than this
// Sending (rx_send): the mark this endpoint puts on its packets; what a's peer showed.
inline std::uint8_t rx_mark() { return rx_prof.mark ? RX_MARK : 0; }
void rx_learn_mark(rx_assoc* a, std::uint8_t spare);
void rx_profile_at_open();   // rx_init: the environment's choice, unless the program made one
void rx_profile_forget_choice();   // tests: as if the program had not chosen

// The system calls RX makes; a test swaps a member (loss, EINTR, counting waits, a clock of its
// own, allocation or option failures) and restores it afterwards.
struct rx_sys_ops {
  decltype(&::sendto) sendto;
  decltype(&::recvfrom) recvfrom;
  decltype(&::select) select;
  decltype(&::malloc) malloc;
  decltype(&::setsockopt) setsockopt;
  decltype(&::clock_gettime) clock_gettime;
  decltype(&::gethostbyname) gethostbyname;
  decltype(&::recvmsg) recvmsg;   // the socket's error queue (ICMP errors); glued receives
  decltype(&::sendmsg) sendmsg;   // a round's segments in one segmentation-offload send
  decltype(&::sendmmsg) sendmmsg;
  decltype(&::recvmmsg) recvmmsg;
};
extern rx_sys_ops rx_sys;

// Offload (rx_send, rx_engine): the batching rx_setoffload allows, less what the kernel refused
// on this endpoint (rx_offload_missing; a new socket tries again).
extern int rx_offload_mask;
extern int rx_offload_lacking;
void rx_offload_refused(int bit);   // the kernel lacks it: counted once, not tried again
inline bool rx_offload_on(int bit) {
  return rx_prof.offload && (rx_offload_mask & bit) && !(rx_offload_lacking & bit);
}
void rx_offload_at_open();          // rx_init: ZT_RX_OFFLOAD, unless the program chose
// A round of sending (rx_call's rx_send_start and rx_send_step): from rx_tx_hold_begin to
// rx_tx_hold_end the data segments send_segment sends are queued and then go out together, a
// train of 524-byte units in one segmentation-offload send toward a marked peer, else several per
// sendmmsg; control packets sent meanwhile go after the segments queued before them. Nested holds
// flush at the outer end. rx_tx_hold_end gives 0, or -1 with errno when the queued segments could
// not be sent (the caller reports it as send_segment's failure).
bool rx_tx_hold_begin();
int rx_tx_hold_end(bool outer);

// How the engine waits for a datagram: in the receive itself (a receive time-out on the socket,
// one system call per datagram) or in select. By default it waits in the receive when rx_sys.select
// is the system's own; a test may choose either.
enum rx_wait_kind : std::uint8_t { RX_WAIT_AUTO, RX_WAIT_SELECT, RX_WAIT_RECV };
extern rx_wait_kind rx_wait_primitive;

// Time: monotonic, so that a step of the system clock cannot stretch or cut a time-out.
void tm_now(zt_time* t);
std::int64_t tm_now_us();
// A stretch of work that never waits (the sending of one round of a message): from
// tm_hold_begin to tm_hold_end every reading of the clock gives the time it began, so that the
// times it notes (when the sending began, when a timed segment went, the timer's start) agree and
// cost one reading. An inner one keeps the outer one's time: tm_hold_begin gives whether a hold
// was open, for tm_hold_end. (Calls, not an object with a destructor: the runtime's objects need
// no unwinding support, so that C programs link the library without the C++ runtime.)
bool tm_hold_begin();
bool tm_hold_at(std::int64_t us);   // the same with a reading already taken (the engine's pass)
void tm_hold_end(bool outer);
inline std::int32_t tm_elapsed_ms(const zt_time& from, const zt_time& to) {
  return std::int32_t((to.sec - from.sec) * 1000 + (to.usec - from.usec) / 1000);
}
inline std::int32_t tm_since_ms(const zt_time& from) {
  zt_time now;
  tm_now(&now);
  return tm_elapsed_ms(from, now);
}

// A timer value: ms rounded down to a multiple of the tick, at least one tick.
inline std::int32_t rx_round_tick(std::int32_t ms) {
  const std::int32_t r = ms - ms % RX_TICK;
  return r > 0 ? r : RX_TICK;
}
// The time-out of a message from a call descriptor: 0 (and below) is the default, at least a tick.
inline std::int32_t rx_msg_tmo(std::int32_t timeout) {
  if (timeout <= 0) return RX_DEFAULT_TMO;
  return timeout < RX_TICK ? RX_TICK : timeout;
}

// Ports and addresses are kept in network order as they lie in memory.
inline std::uint16_t rx_net16(std::uint16_t host) {
  std::uint8_t b[2];
  zt_put_be16(b, host);
  std::uint16_t v;
  std::memcpy(&v, b, sizeof v);
  return v;
}
inline std::uint16_t rx_host16(std::uint16_t net) {
  std::uint8_t b[2];
  std::memcpy(b, &net, sizeof b);
  return zt_get_be16(b);
}
inline constexpr std::uint32_t RX_BROADCAST = 0xFFFFFFFFu;   // the same in either order

// Options every endpoint socket gets (rx_init, rx_newsd): ICMP errors queued for the engine to
// read. Best effort: a socket without them works as one that never hears of ICMP errors.
void rx_socket_options(int s);

// Records (rx_alloc).
rx_packet* rx_alloc_packet();
void rx_free_packet(rx_packet* p);
rx_assoc* rx_alloc_assoc();
void rx_free_assoc(rx_assoc* a);
void rx_cleanup_ass(rx_assoc* a);
// Memory given back: rx_returned counts bytes that went back to the heap; rx_give_back hands the
// heap's free pages back to the system once the records in use have fallen well below their
// peak (the engine calls it on every pass). rx_free_records: the records on the free lists.
void rx_returned(std::int64_t bytes);
void rx_give_back();
std::int32_t rx_free_records(std::int32_t* assocs);

// Releases every queued packet of a (the association stays).
void rx_release_queue(rx_assoc* a);
// True for an association a collection may release: a client that is idle, failed, or holds a
// complete reply already taken; a server whose exchange is over (and, with failed_servers, a
// failed server).
bool rx_collectable(const rx_assoc* a, bool failed_servers);

// Engine (rx_common).
int rx_net_wait();
// Run at the start of every engine pass when set (null otherwise, as for every process that
// does not ask for it): the identity socket of a server that takes on callers' ids.
extern void (*rx_pass_hook)();
// An operation calls this before it sets rx.wait_budget: the budget runs from the engine's next
// pass on. Timers need nothing of the kind: they are deadlines on the monotonic clock.
void rx_wait_start();
// Waits in the engine until a is woken (waiting no longer 1) or released; false when released,
// and a must then not be touched.
bool rx_await(rx_assoc* a);
int send_segment(rx_assoc* a, const std::uint8_t* data, int length);
int send_cntrl(rx_assoc* a, std::uint8_t ptype, std::uint8_t pflags);
// An acknowledgement (RX_T_CALLACK or RX_T_REPLYACK) of a's data received so far: the 12-byte
// header, followed toward a marked peer (fast) by the segments held beyond a gap.
int rx_send_ack(rx_assoc* a, std::uint8_t ptype);
// The segment in the receive record asks for an ack (toward a marked peer the ack names it).
inline void rx_asked_by(rx_assoc* a, std::uint16_t seq) {
  a->asked_seq = seq;
  a->asked_pending = 1;
}
// A 12-byte answer to a sender without association; calln and seq repeat those of `about`.
int send_err(std::uint32_t addr, std::uint16_t port, const rx_hdr& about, std::uint8_t ptype,
             std::uint8_t pflags);
void do_retransmit(rx_assoc* a);
// The retransmission policy (rx_clock): the first time-out toward a's peer; what an ack that
// advances the sending (to s) and one that repeats the last ack tell the sender.
std::int32_t rx_first_rto(rx_assoc* a);
void rx_sender_advanced(rx_assoc* a, std::uint32_t s);
void rx_sender_repeated_ack(rx_assoc* a);
std::int32_t rx_probe_ms(rx_assoc* a);   // the timer after a resend at once (sliding)
// Acks a reply stands for (rx_recv). Toward a marked peer the ack of a call's last segment waits
// on a short list; it goes out with the next engine pass, a fork, the endpoint closing, a call
// answered with no reply, or rx_send_owed_acks, unless the call's reply goes first and stands
// for it. rx_owed_ack_forget takes a off the list (its reply starts, it is released).
bool rx_acks_owed();
void rx_send_owed_acks();
void rx_owed_ack_forget(rx_assoc* a);
// Sends every waiting ack but the one of the client at addr and port (network order).
void rx_send_other_owed_acks(std::uint32_t addr, std::uint16_t port);
// A reply that stood for its call's ack could not be sent (rx_putreply): the exchange is kept as
// over, its copy dropped.
void rx_reply_unsent(rx_assoc* a);
// rx_get_call, but an ack that waits for the call's reply is left waiting: the dispatcher sends
// it (rx_send_owed_acks) before a procedure that may take long.
int rx_get_call_ack_later(rx_calldesc* cd);
void rx_rtt_forget();   // every peer's round trips (a new endpoint starts without)
// What a sender learns of the path to a peer beyond one exchange, kept beside the peer's round
// trips: the least round trip seen lately, and how far its segments overtake one another.
struct rx_path {
  std::int64_t min_rtt_us;      // 0: none yet
  std::int64_t min_rtt_at_us;   // when it was seen
  std::int64_t bw;              // the bottleneck rate last measured, segments per second
  std::int64_t bw_at_us;        // when
  std::uint8_t bw_filled;       // it had stopped growing (else a transfer ended while it grew)
  std::uint8_t reo_eighths;     // the reordering window in eighths of the round trip (0: one)
};
struct rx_rtt;
rx_path* rx_path_of(rx_assoc* a);         // made for a's peer if need be
const rx_rtt* rx_rtt_peek(rx_assoc* a);   // a's peer's round trips, null when none are kept
void rx_rtt_sample(rx_assoc* a, std::int64_t rtt_us);

// Sending toward a peer that says which segments it holds (rx_sack): a scoreboard per message of
// two segments or more, while it is sent toward a marked peer (a bounded pool: without one the
// sender slides as toward a peer that says nothing). A segment is declared lost once a segment
// sent a reordering window after it has arrived; only what is missing is sent again; the window
// follows the path's measured rate and least round trip.
bool rx_board_take(rx_assoc* a);     // the first round of a message: false when none is to be had
void rx_board_drop(rx_assoc* a);     // the sending is over, or a goes
void rx_board_sent(rx_assoc* a, std::uint32_t k, bool again);   // segment k went (rx_send_seg)
void rx_board_spare();               // spare scoreboards go back to the heap (a collection)
inline bool rx_sacking(const rx_assoc* a) { return a->board && a->peer_sacks && a->peer_marked; }
// An ack of a's message with the header's seq s (s + 1 at least a->seq, s below sent_hi) and what
// the peer holds beyond it (null: nothing said, or refused): moves a->seq past s; true when it
// told anything new.
bool rx_board_ack(rx_assoc* a, std::uint32_t s, const rx_sack* sk);
// Whether what an ack with seq s says it holds is possible: nothing beyond what was sent, and
// everything it said it held before (the gap after s included). An ack that fails is refused.
bool rx_board_fits(rx_assoc* a, std::uint32_t s, const rx_sack& sk);
// Sends what the scoreboard and the window allow and arms the timer; -1 when a send failed.
int rx_board_slide(rx_assoc* a, const std::uint8_t* msg, int last_len, bool server);
void rx_board_timer(rx_assoc* a);   // a's timer ran out while it sends from its scoreboard
bool rx_board_timer_woke(rx_assoc* a);   // since the last call: whether a timer woke the sender
bool rx_board_sane(const rx_assoc* a);   // its counts agree with its segments (the fuzz targets)
// The sender's own sending of one segment (every data segment of a call or reply goes through
// it), and the flags of a message's last segment.
int rx_send_seg(rx_assoc* a, const std::uint8_t* msg, std::uint32_t k, std::uint8_t pflags,
                int len);
std::uint8_t rx_last_flags(const rx_assoc* a, bool server);
// The retransmission schedule's next interval after a time-out in a row (`row` of them), or -1
// when a reply has retried as long as it may (it fails).
std::int64_t rx_retry_interval(rx_assoc* a, std::uint32_t row);
void no_reply(rx_assoc* a);
// Starts the timer of a client that waits r ms more for the reply of its acknowledged call:
// no_reply runs when the call's time-out is out, or earlier to probe a marked server that has
// been silent for RX_FAST's probe_rtos retransmission time-outs (at least probe_floor ms).
void rx_reply_timer(rx_assoc* a, std::int32_t r);
// What the senders of this process did, for the benchmark's look at where time goes under loss
// (zt_netbench prints it when asked); never reset, not part of the interface.
struct rx_send_counts {
  std::uint32_t first;          // segments sent for the first time
  std::uint32_t again;          // segments sent again (go back, resends)
  std::uint32_t at_once;        // resends at once on a repeated ack
  std::uint32_t repeats;        // repeated acks received while sending
  std::uint32_t advances;       // acks that advanced the sending
  std::uint32_t timeouts;       // retransmission timers run out
  std::uint32_t tmo_resent;     // of those, after a resend at once was sent
  std::uint32_t tmo_all_sent;   // of those, with the whole message sent (a tail)
  std::uint32_t probes;         // short timers after a resend at once that ran out
  std::int64_t tmo_idle_us;     // time from the last segment sent to each time-out, summed
  std::int64_t loss_cwnd;       // congestion windows at each loss, summed
  std::uint32_t losses;         // loss events that cut the window (repeated acks, time-outs)
  std::int64_t rtt_us;          // round trips measured, summed
  std::uint32_t rtts;
  std::int64_t last_send_us;    // when a segment was last sent
};
extern rx_send_counts rx_send_count;

// The association list (rx_index). rx_alloc_assoc and rx_free_assoc enlist and delist; a record
// is filed in the index at the next look-up, once its creator has set kind, peer and call number.
void rx_enlist(rx_assoc* a);
void rx_delist(rx_assoc* a);   // out of the list, the index and the short lists
void rx_move_to_tail(rx_assoc* a);
void rx_refile(rx_assoc* a);   // a client's call number has changed
// The short lists in list order: whoever starts a timer or completes a message that waits to be
// taken puts the association on them; the walks drop what no longer belongs.
void rx_watch_timer(rx_assoc* a);
void rx_watch_ready(rx_assoc* a);
// A message from a marked peer comes in (rx_recv): the engine's next wait lingers (rx_engine).
void rx_linger_more(const rx_assoc* a);
void rx_linger_end();
extern std::int32_t rx_linger_env;   // ZT_RX_LINGER_US at the endpoint's opening (0: not set)
void rx_linger_at_open();
inline std::int32_t rx_linger_us() { return rx_prof.linger ? rx_linger_env : 0; }
// Starts a's timer: it runs out ms from now (at least one tick), or, inside the callback of a's own
// timer that has just run out, ms after that timer's deadline, so that a schedule of timers keeps
// to its times however late each pass runs.
void rx_arm(rx_assoc* a, std::int32_t ms);
// The next association with a running timer in list order after `after` (null: the first).
rx_assoc* rx_next_timed(rx_assoc* after);
std::size_t rx_index_bytes();   // memory of the index tables
// Data bytes queued in the exchange named by cd (peer address, port, call number) on an
// association of that kind: what rx_more_of can still hand out; 0 when there is no such exchange.
std::int64_t rx_queued_bytes(const rx_calldesc* cd, rx_kind_t kind);

// What a server remembers of the calls it has taken (rx_recall). One record per client endpoint:
// the last call taken, when it first arrived and when its exchange ended, the incarnation of the
// marked client's process that made it (and of the one before, gone), and the identity of the
// endpoint's call 1. Records last at least rx_recall_keep_ms after their call ended, whatever its
// reply's fate; at the table's bound (rx_setcallrecords) the oldest goes once its call first
// arrived more than the classic retransmission span ago (records of clients proven to receive at
// their address would stay the whole time: nothing proves that yet).
struct rx_recall_rec {
  rx_recall_rec* chain;              // the index's bucket
  std::uint32_t addr;                // network order
  std::uint16_t port;
  std::uint8_t flags;                // RX_RC_*
  std::uint8_t one_flags;            // call 1's identity: RX_ID_*
  std::uint32_t calln;               // the last call taken
  std::uint32_t one_inc;
  std::uint64_t key;                 // the key its calls went with (rx_key_tag; 0: in the clear)
  std::int32_t placed;               // table times: ms from the table's base
  std::int32_t first;                // the last call's first arrival
  std::int32_t end;                  // its end, or when it was taken while under way
  std::int32_t one_end;              // call 1's end
  std::uint8_t one_hash[16];
  std::uint32_t inc;                 // the incarnation the last call carried (RX_RC_INC)
  std::uint32_t prev_inc;            // the one before it (RX_RC_PREV): a process gone
};
inline constexpr std::uint8_t RX_RC_ONE = 0x01;      // call 1's identity is on record
inline constexpr std::uint8_t RX_RC_PROVEN = 0x02;   // the client showed that it receives at its
                                                     // address (set by nothing yet)
inline constexpr std::uint8_t RX_RC_INC = 0x04;
inline constexpr std::uint8_t RX_RC_PREV = 0x08;
extern std::int32_t rx_recall_keep_ms;       // M: 200000; also how long a fast client resends
extern std::int32_t rx_reply_patience_ms;    // a patient reply's span: 60000
std::int64_t rx_classic_span_ms();           // W: the classic retransmission schedule's length
// The record of an endpoint, null when none; its times in ms on the engine's clock. An endpoint's
// keyed calls (their exchanges go through a keyed association) have a record of their own, apart
// from its calls in the clear: nothing in the clear, which anyone may send from that address and
// port, tells what a keyed call is.
const rx_recall_rec* rx_recall_find(std::uint32_t addr, std::uint16_t port, std::uint64_t key = 0);
std::int64_t rx_recall_ms(std::int32_t table_time);
// Room for a record of one more endpoint (one that has none): gives up the oldest record that may
// go; false when none can.
bool rx_recall_room(std::uint32_t addr, std::uint16_t port, std::uint64_t key = 0);
// a's call was handed out (it runs now), or its exchange ended: its record is written.
void rx_recall_taken(rx_assoc* a);
void rx_recall_ended(rx_assoc* a);
void rx_recall_tick();    // every engine pass: records past their time go
void rx_recall_clear();   // the endpoint closes
void rx_recall_gauges(rx_usage* u);
// The keyed hash (SipHash-2-4, 128 bits) over the data of `count` packets from p on (their
// data_len bytes each, or first_len for p itself when first_len >= 0), and the flags.
void rx_call_hash(const rx_packet* p, std::uint32_t count, std::int32_t first_len,
                  std::uint8_t flags, std::uint8_t out[16]);
// SipHash-2-4 with the given key, 128 bits (wide) or 64: for the tests of the hash itself.
void rx_siphash(const std::uint8_t key[16], const std::uint8_t* p, std::size_t n, bool wide,
                std::uint8_t* out);
// This process's incarnation: random, not 0, drawn anew in a process forked from another.
std::uint32_t rx_incarnation();
// The call header's bytes 22-23 from a client that carries its incarnation in bytes 24-27.
inline constexpr std::uint8_t RX_INC_CAPABILITY[2] = {0xC3, 0xE7};   // as written: 0xE7C3 LE
// A fast client writes them into a call header (zt_call, zt_send_call); else it is left alone.
void rx_stamp_call(std::uint8_t* header);

// Bounds on what peers make the endpoint hold (rx_bounds). rx_admit: whether the next segment of
// a's call may be stored (a new call's first segment when new_call; `freed` bytes of a are given
// up first), giving up slow calls to make room; counts a refusal. rx_held_stored: after a
// segment was queued on a. rx_held_released: after `packets` were taken off a's queue.
// rx_held_forget: a is being released. rx_reply_expired: a's reply ran out of time, a is kept.
// rx_call_looked_for: rx_get_call was called; rx_call_handed_out: it handed out a's call, which
// the process serves until its reply is put. rx_serving: the runtime serves a call (on) or has
// done so (off): whole calls that arrive meanwhile wait for its loop, however long it takes.
// rx_end_idle: ends what has made no progress for the idle age (the engine calls it on every
// pass).
extern rx_usage rx_use;   // the counters; the gauges are filled in by rx_getusage
bool rx_admit(rx_assoc* a, bool new_call, std::int64_t freed);
void rx_held_stored(rx_assoc* a);
void rx_held_released(rx_assoc* a, std::uint32_t packets);
void rx_held_forget(rx_assoc* a);
void rx_reply_expired(rx_assoc* a);
void rx_call_looked_for();
void rx_call_handed_out(rx_assoc* a);
void rx_serving(bool on);
void rx_end_idle();

// Association look-ups (rx_index): each gives the association a walk of rx.assocs from the head
// would find first.
// The association a datagram of that type, call number and sender belongs to (the engine's
// matching rule).
rx_assoc* rx_find_match(std::uint8_t ptype, std::uint32_t calln, std::uint32_t addr,
                        std::uint16_t port);
rx_assoc* rx_find_client(std::uint32_t addr, std::uint16_t port);
rx_assoc* rx_find_calln(std::uint32_t calln);   // client association of that call
rx_assoc* rx_find_exchange(std::uint32_t addr, std::uint16_t port, std::uint32_t calln);
// The server association of a call from that peer: the peer numbers its calls on its own, so our
// call to it may bear the same number.
rx_assoc* rx_find_served(std::uint32_t addr, std::uint16_t port, std::uint32_t calln);
rx_assoc* rx_find_called(std::uint32_t addr, std::uint16_t port, std::uint32_t calln);  // ours
rx_assoc* rx_find_ready_call();                 // server with a whole call not yet taken
rx_assoc* rx_find_ready_reply();                // client with a whole reply queued

// The next call number: 1 to 2^31 - 1, so that every number handed out is positive and non-zero
// as a signed 32-bit value (0 means "any call" to rx_wait). Taking a call advances it too.
std::uint32_t rx_take_calln();

// Client side (rx_call). The client association for cd's destination, set up for a new message
// of cd->sendlen bytes: null when a call to it is still pending (*pending set) or allocation
// failed (error record set).
rx_assoc* rx_client_assoc(const rx_calldesc* cd, bool* pending);
enum rx_send_result : std::uint8_t {
  RX_SL_DONE,         // the loop ended: look at the association's state
  RX_SL_WAITING,      // a step sent what it could: the sender waits to be woken
  RX_SL_SEND_FAILED,  // send_segment failed; the association is released, record set
  RX_SL_TIMEOUT,      // the message's time-out ran out (the caller reports it)
  RX_SL_RELEASED,     // the engine released the association meanwhile
};
// The windowed send with retransmission of a call (client) or a reply (server).
rx_send_result rx_send_loop(rx_assoc* a, const std::uint8_t* msg, std::int32_t len, bool server);
// The same in steps: rx_send_start sends the first round (the message's time-out runs from its
// start: `started`); rx_send_step, once a is woken (waiting
// no longer 1, or its state changed), resends or sends the next round. Either gives RX_SL_WAITING
// while the message is under way.
rx_send_result rx_send_start(rx_assoc* a, const std::uint8_t* msg, std::int32_t len, bool server);
rx_send_result rx_send_step(rx_assoc* a, const std::uint8_t* msg, std::int32_t len, bool server);

// Replies handed over to the engine (rx_putreply). rx_replies_pump: every pass of the engine
// drives those that were woken. rx_reply_forget: a's handed-over reply is over (its copy goes).
// rx_replies_drain: drives them all to completion or their time-out before the endpoint closes
// (in the process that drives them; any other drops its copies).
// rx_replies_drop: a process that leaves the endpoint to another drops its copies unsent.
// rx_replies_adopt: the process that keeps the endpoint after a fork drives them.
void rx_replies_pump();
void rx_reply_forget(rx_assoc* a);
void rx_reply_released(rx_assoc* a);   // a is released: a reply still handed over failed
void rx_replies_drain();
bool rx_replies_draining();   // a drain runs: replies end as those sent to completion do
void rx_replies_drop();
void rx_replies_adopt();
void rx_reply_gauges(std::int32_t* n, std::int64_t* bytes);
void rx_replies_kept(std::int32_t* n, std::int64_t* bytes);
// A reply's sending is over without an acknowledgement: its copy is kept (RX_X_KEPT), counted in
// the bounds, for a resend of its call; rx_reply_resume sends it again, from its start.
void rx_reply_keep(rx_assoc* a);
void rx_reply_resume(rx_assoc* a);
// Closes the endpoint at once, releasing every association (rx_closeup drains replies first).
int rx_close_endpoint();

// Acknowledgements a next call carries (rx_carry: the client's side). rx_ack_hold: a's reply is
// whole and its last segment carried RX_F_HELD: its ack waits up to RX_ACK_HOLD_MS (a's timer)
// for the next call to that server, else goes at the engine's next pass. rx_ack_carried: that
// call begins on a (counted in rx_usage.acks_carried). rx_ack_send_held: a's ack goes now, if it
// waits. rx_acks_send_held: every waiting one goes (the endpoint closes, a fork, the process's
// exit). rx_ack_hold_forget: a is released. rx_carried_reply: reply data from (addr, port) that
// matched no association repeats the held reply of the call before the current one to that
// server, which the client had whole: true when so (it is dropped; no error packet, which would
// fail the server's reply: the current call ends it, or has carried its ack).
void rx_ack_hold(rx_assoc* a);
void rx_ack_carried(rx_assoc* a);
void rx_ack_send_held(rx_assoc* a);
void rx_acks_send_held();
void rx_ack_hold_forget(rx_assoc* a);
bool rx_carried_reply(const rx_hdr& h, std::uint32_t addr, std::uint16_t port);

// The server's side (rx_putreply). A reply handed over toward a marked client says that it is held
// (rx_reply_held_flag, or-ed into the flags of its last segment) and is kept until the client's
// next call, its ack, or the hold's end, when it goes without being counted as failed. While only
// the ack of its last segment is outstanding, the client may be holding that ack: the sender's
// time-out then waits RX_ACK_HOLD_MS more, resends once, and then only the client's resends of
// its call, its probes and its acks of a part of the reply draw sends. rx_reply_sent notes what
// the sender sent (segment k with pflags); rx_reply_hold_timer runs as the sender's timer runs
// out, and gives true when the hold takes that time-out (the sender does nothing);
// rx_reply_hold_probed: a fast client's probe of that exchange came (it lacks the reply): the
// sender resends, or a reply kept goes again.
enum : std::uint8_t {
  RX_HOLD_NONE,     // not held, or more than the last ack is outstanding
  RX_HOLD_ACK,      // the time-out waits for an ack the client may be holding
  RX_HOLD_RESENT,   // the one resend on the server's own timers has gone
  RX_HOLD_KEPT,     // kept: only the client draws resends, until the hold's end
};
// rx_reply_hold_unsure: an ICMP error (which a blind forger can send) came about a's exchange;
// true when it is a reply held for its client's last ack, which a probe then asks about whatever
// the client acknowledged before (a port unreachable that quotes the probe ends the hold).
std::uint8_t rx_reply_held_flag(const rx_assoc* a);
void rx_reply_sent(rx_assoc* a, std::uint32_t k, std::uint8_t pflags);
bool rx_reply_hold_timer(rx_assoc* a);
void rx_reply_hold_probed(rx_assoc* a, const rx_hdr& h);
bool rx_reply_hold_unsure(const rx_assoc* a);

// Hands out queued data of a into buf, at most len bytes, from read_pos on; whole packets are
// released. Gives the bytes copied.
std::int32_t rx_hand_out(rx_assoc* a, std::uint8_t* buf, std::int32_t len);
// rx_more on the exchange of that kind only: the runtime's callers know which side they are, and a
// peer that both calls us and is called by us may use our call number for its own call.
int rx_more_of(rx_calldesc* cd, rx_kind_t kind);

// Each exchange (a client's call, a server's new call, on a reused association too) starts with
// the classic window and burst: what a peer showed in an earlier exchange (its mark, its window,
// the congestion window) is forgotten, and the exchange widens once its own peer shows the mark.
// Only the round trips kept per peer outlive it. On a server the call's first segment has already
// told its mark and window when this runs. Also forgets the exchange's pings and probes.
void rx_exchange_begins(rx_assoc* a);

// ---------------------------------------------------------------------------------------------
// Pings and probes (rx_probe).
//
// An ICMP port unreachable ends an exchange (fast only; classic ignores ICMP) when its offender is
// the peer and it quotes a ping or probe this endpoint sent in that exchange within the last two
// retransmission time-outs: every other field of an RX datagram is predictable to a blind forger.
// A ping's answer or an ICMP that quotes it are all it acts on. It ends the exchange only while
// the peer has acknowledged nothing of it, or when it quotes a probe. Any other ICMP error about a
// live exchange the peer has acknowledged nothing of draws a ping (a probe toward a marked peer),
// at most one per exchange per retransmission time-out. An on-path host can still end exchanges.

// Fills n bytes from the system's random source; false when there is none (nothing is then
// accepted that would need them).
bool rx_random(void* b, std::size_t n);
// Sends a's peer a ping, or a probe when the peer showed the mark in this exchange, for a's
// exchange (its call number), with fresh random bytes that an ICMP error must quote: 0, or -1
// with the error record of a failed send (also when no random bytes could be had). Not rate
// limited: the caller decides when (the ICMP rule: one per retransmission time-out).
int rx_send_probe(rx_assoc* a);
// A control packet that asks for an answer, from a's peer: a probe (marked, RX_PROBE_DATA bytes)
// is answered by repeating its seq, magic and data; false for anything else (a ping: the caller
// answers it as always).
bool rx_answer_probe(rx_assoc* a, const rx_hdr& h, const std::uint8_t* data, std::int32_t d);
// An answer from a's peer: a ping or probe of its exchange that it answers is no longer waited
// on (the peer is there): a 12-byte answer of the exchange answers its pings, a probe is answered
// only by the answer that repeats it.
void rx_ping_answered(rx_assoc* a, const rx_hdr& h, const std::uint8_t* data, std::int32_t d);

// Watching a peer outside any exchange: whether its endpoint has vanished (a private instance
// watches its client, whatever the call time-out). rx_peer_ping sends (addr, port) (network order)
// a ping, or a probe when `marked` (the peer's packets carried the mark), numbered calln (the
// exchange the peer may still hold with us, so that a live peer answers; any number otherwise),
// with fresh random bytes; at most one per peer per retransmission time-out (a call within that
// sends nothing and gives 0). It gives 0, or -1 when the send failed (error record set), no
// random bytes could be had or all RX_WATCHES peers are watched. An ICMP port unreachable from
// addr that quotes one of them, read within two retransmission time-outs of its sending, marks
// the peer vanished: rx_peer_vanished says so from then on, and rx_peer_vanished_hook (when set)
// is called once, from the engine, with the peer. Classic ignores ICMP: nothing vanishes there.
// rx_peer_unwatch forgets the peer (its slot is free again); closing the endpoint forgets all.
inline constexpr int RX_WATCHES = 16;
int rx_peer_ping(std::uint32_t addr, std::uint16_t port, std::uint32_t calln, bool marked);
bool rx_peer_vanished(std::uint32_t addr, std::uint16_t port);
void rx_peer_unwatch(std::uint32_t addr, std::uint16_t port);
extern void (*rx_peer_vanished_hook)(std::uint32_t addr, std::uint16_t port);
// The retransmission time-out toward (addr, port): measured (fast) or the base time-out.
std::int32_t rx_peer_rto(std::uint32_t addr, std::uint16_t port);

// ---- calls driven step by step (rx_op) ----
//
// The client side of rx_call as a state machine: rx_op_begin sends the first round, rx_op_resume
// goes on once the association was woken (waiting no longer 1) and so on until the phase is
// RX_OP_DONE. rx_call drives one with the engine's waits; an asynchronous call (rx_op_start) is
// driven by every pass of the engine (rx_ops_pump), and the op's `done` runs when it is over.
enum rx_op_phase : std::uint8_t { RX_OP_SENDING, RX_OP_REPLY, RX_OP_DONE };
struct rx_op {
  rx_assoc* a;                       // null once released
  const std::uint8_t* msg;
  std::int32_t len;
  std::uint16_t flags;
  std::int32_t recvlen;
  rx_op_phase phase;
  bool async;                        // attached to a (a->op) and pumped
  bool released;                     // the engine released the association meanwhile
  int result;                        // once done: recvlen or 0, or -1 with the error record set
  std::uint32_t calln;
  void (*done)(rx_op*);              // async: run by the pump when the op is over
  rx_op* next;                       // the pumped ones
  rx_op* prev;
};
// rx_call's start on cd: false when it is over at once (op->result tells how).
bool rx_op_begin(rx_op* op, rx_calldesc* cd);
void rx_op_resume(rx_op* op);
// The same, asynchronous: begun, attached and pumped until its done runs. Gives what
// rx_op_begin gives; a call over at once is not pumped and its done is not run.
bool rx_op_start(rx_op* op, rx_calldesc* cd);
// The op is over (after its done ran) or given up: the association is no longer its own. A
// call given up unfinished (cancel) lets its association go, and a reply that comes for it later
// is dropped and counted (rx_late_reply).
void rx_op_detach(rx_op* op);
void rx_op_cancel(rx_op* op);
void rx_ops_pump();
void rx_op_released(rx_assoc* a);    // rx_free_assoc
// Reply data that matched no association: true (counted once per call) when it belongs to a call
// given up by rx_op_cancel.
bool rx_late_reply(std::uint32_t addr, std::uint16_t port, std::uint32_t calln);
extern std::uint32_t rx_late_replies;
// The child of a fork that leaves the endpoint: the asynchronous calls are the parent's.
void rx_ops_forget();
// One pass that never waits: RX_NO_EVENT when nothing was queued or due.
inline constexpr int RX_NO_EVENT = 1;
int rx_net_poll();
// A call that arrived whole, taken as rx_get_call_ack_later takes it, without waiting: 0 none.
int rx_take_call(rx_calldesc* cd);
// In event-loop use a reply is always handed over to the engine (either profile), whatever the
// bound on replies in flight: the step never blocks; the loop holds new calls back instead while
// replies are at the bound (rx_replies_room).
extern bool rx_loop_handover;
bool rx_replies_room();
// Moves with every socket that becomes the endpoint's (rx_init, a private server's fresh socket):
// another socket may have the number of one closed before.
extern std::uint32_t rx_socket_serial;
// The local address rx_init and rx_newsd bind (network order; INADDR_ANY: every address).
extern std::uint32_t rx_bind_addr;

// ---------------------------------------------------------------------------------------------
// No amplifier for forged sources (rx_amp).
//
// A UDP source address proves nothing: whoever sends a call may name any address as its own, and
// what the server sends in answer goes to that address. Toward an address that has not proven
// that it receives there, a server therefore sends, in answer to what came from it in an exchange
// (acks, reply segments, resends, error packets), at most three times the IP bytes that came (UDP
// payload + 28), except that the first segment of a reply longer than one may go alone up to nine
// times. A reply the budget does not cover goes as that first segment alone; each ack then
// releases one written window; a resend the budget lacks waits for the peer's answer to a ping
// (one per round of the written schedule, at most four from the reply's last advance), and each
// answer releases one resend round. Acks and answers prove nothing (their call numbers are the
// sender's own, seq is predictable), so what they release is drawn from token buckets, per
// address and in total. Proven addresses are kept in a bounded table that forgets them after a
// while; nothing of this applies toward them.
inline constexpr int RX_IP_OVERHEAD = 28;   // IPv4 and UDP headers
inline constexpr std::int64_t RX_AMP_FACTOR = 3, RX_AMP_FIRST_FACTOR = 9;
inline constexpr std::uint8_t RX_AMP_PINGS = 4;   // per reply, from its last advance
// The policy (rx_setamplify; ZT_RX_AMPLIFY when the endpoint opens, unless the program chose).
extern int rx_amp_policy;
void rx_amplify_at_open();

// The table of proven addresses lies in rx_key.h (rx_addr_proven, rx_mark_proven): a challenge's
// token coming back or a probe's repeated random bytes feed it.

// Whether a's sending is bounded so: a server association, the policy bounded, its peer unproven.
bool rx_amp_applies(const rx_assoc* a);
// IP bytes of a datagram of `data` data bytes after the 12-byte header.
inline std::int64_t rx_amp_ip(std::int32_t data) { return RX_HDR_LEN + data + RX_IP_OVERHEAD; }
// What a may still send: factor times what came, less what went.
inline std::int64_t rx_amp_budget(const rx_assoc* a, std::int64_t factor) {
  return factor * a->amp_in - a->amp_out;
}
// The datagram in the receive record came from a's peer (header h, d data bytes): calls and
// requests fund answers; acks and answers release rounds instead (rx_amp_released).
void rx_amp_heard(rx_assoc* a, const rx_hdr& h, std::int32_t d);
// A new exchange begins on a (or a kept reply goes again): only the datagram that began it funds,
// and what was sent in answer to that datagram already counts.
void rx_amp_exchange_begins(rx_assoc* a);
// a sent `ip` bytes to its peer (counted for a server's exchange).
void rx_amp_sent(rx_assoc* a, std::int64_t ip);
// An ack that advanced a's reply (the schedule and its pings begin anew), a repeated ack that
// woke its sender, or the answer to a ping of its own releases one round.
void rx_amp_released(rx_assoc* a, bool advanced);
void rx_amp_answered(rx_assoc* a, const rx_hdr& h);
// A resend or round the budget lacks, with no round released: a ping for it when this round of the
// written schedule has none yet (counted as held either way).
void rx_amp_hold(rx_assoc* a);
// A resend the budget covers toward a marked peer: a probe beside it, within the same count of
// pings, whose repeated random bytes prove the peer's address (a fast peer still waiting for the
// reply answers it), so that the next losses are recovered as toward a proven peer.
void rx_amp_ask_proof(rx_assoc* a);
// Draws `bytes` that a released round sends toward a's peer from the buckets: true when drawn;
// else a waits for them (its timer holds the schedule's back) and false.
bool rx_amp_draw(rx_assoc* a, std::int64_t bytes);
// The buckets themselves (tests): draw for addr at now_us, or the ms until they would have it.
bool rx_amp_take(std::uint32_t addr, std::int64_t bytes, std::int64_t now_us, std::int32_t* wait_ms);
void rx_amp_buckets_forget();
// Calls of unmarked peers are refused (RX_AMPLIFY_MARKED): true when h is one, counted.
bool rx_amp_refuses(const rx_hdr& h);
