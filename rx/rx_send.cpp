// rx_send: the sending primitives, data segments and 12-byte control packets, and the trains in
// which a round's segments go out together.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <algorithm>
#include <cstring>

#include "rx/rx_engine.h"
#include "rx/rx_key.h"
#include "runtime/zt_internal.h"

// Failures here are reported under the module name the endpoint's errors carry.
static constexpr const char* MODULE = "rx_common";

// ---------------------------------------------------------------------------------------------
// Segments queued during a round (rx_tx_hold_begin .. rx_tx_hold_end) and sent together: toward
// a marked peer as trains of 524-byte units, each unit a whole datagram with its own header, in
// one send with segmentation offload (UDP_SEGMENT: the kernel, or the card, cuts the train into
// the datagrams it holds, so the wire carries the same datagrams as one send each); otherwise
// several datagrams per sendmmsg. A test's own sendto keeps every datagram going through it.
//
// A keyed association's segments are sealed as they are queued, each into a buffer of its entry
// of its own (its counter taken then, in the order they go), and go in the same batches: trains
// of 576-byte units, each a whole keyed datagram of a full segment (the peer holds our key: it is
// one of ours, which takes trains), else by sendmmsg. Nothing of them is in the clear.

static constexpr int TXQ_MAX = 256;         // a round of the widest window fits
static constexpr int TRAIN_MAX = 64;        // units per train: the kernel's limit for long
static constexpr int MMSG_MAX = 64;         // datagrams per sendmmsg

struct tx_entry {
  sockaddr_in to;
  std::uint8_t hdr[RX_HDR_LEN];
  const std::uint8_t* data;                 // the message's bytes: valid until the round ends
  std::int32_t len;                         // data bytes, 1 to 512
  std::int32_t size;                        // the datagram's bytes on the wire
  bool sealed;                              // keyed: the whole datagram is in sealed[] of the entry
  bool train;                               // may go in a train (a marked or keyed peer)
};
static tx_entry txq[TXQ_MAX];
// Each entry's keyed datagram, sealed where it lies (touched only by keyed associations' rounds).
alignas(32) static std::uint8_t sealed[TXQ_MAX][RX_KEY_SEAL_BUF];

// The parts of entry k's datagram: its header and data, or its sealed whole; their number.
static int parts(int k, iovec* iov) {
  const tx_entry& t = txq[k];
  if (t.sealed) {
    iov[0] = {sealed[k] + RX_KEY_SEALED_AT, std::size_t(t.size)};
    return 1;
  }
  iov[0] = {const_cast<std::uint8_t*>(t.hdr), RX_HDR_LEN};
  iov[1] = {const_cast<std::uint8_t*>(t.data), std::size_t(t.len)};
  return 2;
}

// The units a train is made of: whole datagrams of a full segment, clear or keyed.
static bool full_unit(const tx_entry& t) {
  return t.size == (t.sealed ? RX_KEY_UNIT : RX_MAX_DGRAM);
}
static int tx_n;
static bool tx_held;
static int tx_errno;                        // a flush failed: the round reports it at its end
static bool gso_checked;                    // the socket was asked whether it takes UDP_SEGMENT

void rx_send_forget_socket() {
  tx_n = 0;
  tx_errno = 0;
  gso_checked = false;
}

static sockaddr_in to_of(std::uint32_t addr, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = addr;
  to.sin_port = port;
  return to;
}

// Whether a round's segments may be queued: a batching system call is allowed and the test's
// hooks are not in the way.
static bool batching() {
  return rx_sys.sendto == &::sendto &&
         (rx_offload_on(RX_OFFLOAD_GSO) || rx_offload_on(RX_OFFLOAD_SENDMMSG));
}

// Segmentation offload: a kernel without it fails the option with ENOPROTOOPT (an older kernel
// would otherwise send the train as one datagram), so the socket is asked once before a train.
static bool gso_usable() {
  if (!rx_offload_on(RX_OFFLOAD_GSO)) return false;
  if (!gso_checked) {
    gso_checked = true;
    int zero = 0;
    if (rx_sys.setsockopt(rx.sock, IPPROTO_UDP, UDP_SEGMENT, &zero, sizeof zero) < 0) {
      rx_offload_refused(RX_OFFLOAD_GSO);
      return false;
    }
  }
  return true;
}

// Whether the error of a send says that the kernel or the route cannot cut trains.
static bool gso_refusal(int e) {
  return e == EINVAL || e == EIO || e == ENOPROTOOPT || e == EOPNOTSUPP;
}

// One system call, retried once when a queued ICMP error failed it (the error is read and goes to
// the exchange it quotes); -1 with errno.
template <typename F>
static long with_icmp_retry(F call) {
  for (int tries = 0;; ++tries) {
    const long r = call();
    if (r >= 0) return r;
    const int e = errno;
    if (tries > 0 || e == EINTR || !rx_read_error_queue()) {
      errno = e;
      return -1;
    }
  }
}

static int send_one(int k) {
  iovec iov[2];
  msghdr m{};
  m.msg_name = &txq[k].to;
  m.msg_namelen = sizeof txq[k].to;
  m.msg_iov = iov;
  m.msg_iovlen = std::size_t(parts(k, iov));
  return with_icmp_retry([&] { return long(rx_sys.sendmsg(rx.sock, &m, 0)); }) < 0 ? -1 : 0;
}

// Units [i, j) as one train; 1 when the kernel refused it (nothing was sent), 0 sent, -1 failed.
static int send_train(int i, int j) {
  iovec iov[2 * TRAIN_MAX];
  int n = 0;
  for (int k = i; k < j; ++k) n += parts(k, iov + n);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  msghdr m{};
  m.msg_name = &txq[i].to;
  m.msg_namelen = sizeof txq[i].to;
  m.msg_iov = iov;
  m.msg_iovlen = std::size_t(n);
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = IPPROTO_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const std::uint16_t unit = std::uint16_t(txq[i].size);
  std::memcpy(CMSG_DATA(c), &unit, sizeof unit);
  if (with_icmp_retry([&] { return long(rx_sys.sendmsg(rx.sock, &m, 0)); }) >= 0) {
    ++rx_use.send_batches;
    rx_use.send_batched += std::uint32_t(j - i);
    return 0;
  }
  if (!gso_refusal(errno)) return -1;
  rx_offload_refused(RX_OFFLOAD_GSO);
  return 1;
}

// Entries [i, j) by sendmmsg, as many calls as it takes; 1 when the kernel has none (nothing more
// was sent), 0 sent, -1 failed.
static int send_many(int i, int j) {
  mmsghdr mm[MMSG_MAX];
  iovec iov[MMSG_MAX][2];
  while (i < j) {
    const int n = std::min(j - i, MMSG_MAX);
    for (int k = 0; k < n; ++k) {
      tx_entry& t = txq[i + k];
      mm[k] = mmsghdr{};
      mm[k].msg_hdr.msg_name = &t.to;
      mm[k].msg_hdr.msg_namelen = sizeof t.to;
      mm[k].msg_hdr.msg_iov = iov[k];
      mm[k].msg_hdr.msg_iovlen = std::size_t(parts(i + k, iov[k]));
    }
    const long r =
        with_icmp_retry([&] { return long(rx_sys.sendmmsg(rx.sock, mm, unsigned(n), 0)); });
    if (r < 0) {
      if (errno != ENOSYS) return -1;
      rx_offload_refused(RX_OFFLOAD_SENDMMSG);
      return 1;
    }
    if (r > 1) {
      ++rx_use.send_batches;
      rx_use.send_batched += std::uint32_t(r);
    }
    i += int(r > 0 ? r : 1);   // a call that sent nothing without an error: never spin
  }
  return 0;
}

// Sends everything queued, in order; 0, or -1 with errno (what was not sent is dropped, as a
// datagram lost on the way: the round's failure ends the exchange).
static int flush() {
  int i = 0;
  int rc = 0;
  while (i < tx_n && rc == 0) {
    // A train: units to the same peer, all whole datagrams of a full segment but the last, which
    // is no longer (the kernel cuts the train at the first unit's size).
    int j = i + 1;
    if (txq[i].train && full_unit(txq[i]) && gso_usable()) {
      while (j < tx_n && j - i < TRAIN_MAX && txq[j].train && txq[j - 1].size == txq[i].size &&
             txq[j].size <= txq[i].size &&
             txq[j].to.sin_addr.s_addr == txq[i].to.sin_addr.s_addr &&
             txq[j].to.sin_port == txq[i].to.sin_port)
        ++j;
    }
    if (j - i >= 2) {
      const int r = send_train(i, j);
      if (r <= 0) {
        rc = r;
        i = j;
        continue;
      }
    }
    // Else as many as go together by sendmmsg (up to the next train's start), or one by one.
    if (rx_offload_on(RX_OFFLOAD_SENDMMSG)) {
      int k = i + 1;
      while (k < tx_n && k - i < MMSG_MAX && !(txq[k].train && rx_offload_on(RX_OFFLOAD_GSO))) ++k;
      if (j - i >= 2) k = std::max(k, j);   // a train the kernel refused
      if (k - i >= 2) {
        const int r = send_many(i, k);
        if (r <= 0) {
          rc = r;
          i = k;
          continue;
        }
      }
    }
    rc = send_one(i);
    ++i;
  }
  const int e = errno;
  tx_n = 0;
  errno = e;
  return rc;
}

// Whatever is queued goes before a datagram sent directly; a failure is kept for the round's end.
static void flush_before_direct() {
  if (tx_n > 0 && flush() < 0 && tx_errno == 0) tx_errno = errno ? errno : EIO;
}

bool rx_tx_hold_begin() {
  const bool outer = tx_held;
  tx_held = true;
  return outer;
}

int rx_tx_hold_end(bool outer) {
  if (outer) return 0;
  tx_held = false;
  int rc = 0;
  if (tx_n > 0 && flush() < 0) rc = -1;
  if (tx_errno != 0) {
    errno = tx_errno;
    tx_errno = 0;
    rc = -1;
  }
  return rc;
}

// ---------------------------------------------------------------------------------------------
// Sending primitives

// An ICMP error queued on the socket fails the next send once, whatever its destination: the
// error is read (and goes to the exchange it quotes) and the datagram is sent again, so that no
// peer's ICMP error can fail a send to another.
int rx_send_raw(std::uint32_t addr, std::uint16_t port, const std::uint8_t* b, int len) {
  flush_before_direct();
  const sockaddr_in to = to_of(addr, port);
  return with_icmp_retry([&] {
           return long(rx_sys.sendto(rx.sock, b, std::size_t(len), 0,
                                     reinterpret_cast<const sockaddr*>(&to), sizeof to));
         }) < 0
             ? -1
             : 0;
}

// Every datagram for association a (null: in answer to the datagram being handled, or for
// nobody) passes the keyed layer: a keyed association's go keyed, never in the clear.
static int send_to(const rx_assoc* a, std::uint32_t addr, std::uint16_t port,
                   const std::uint8_t* b, int len) {
  const int keyed = rx_key_send(a, addr, port, b, len);
  if (keyed != 0) return keyed < 0 ? -1 : 0;
  return rx_send_raw(addr, port, b, len);
}

int send_segment(rx_assoc* a, const std::uint8_t* data, int length) {
  rx_amp_sent(a, rx_amp_ip(length));   // what the exchange sent (rx_amp)
  a->hdr[RX_H_WINDOW] = std::uint8_t(a->local_window);
  const bool waits = a->waits_reply && rx_prof.reply_acks;
  const bool holds = rx_prof.sack && a->peer_sacks && a->peer_marked;
  a->hdr[RX_H_SPARE] = holds ? (waits ? RX_MARK_HOLDS_WAITS : RX_MARK_HOLDS)
                             : waits ? RX_MARK_WAITS : rx_mark();
  if (tx_held && batching()) {
    if (tx_n == TXQ_MAX && flush() < 0) {
      zt_seterr(ZT_ET_UNIX, errno, "sendto()", MODULE, 878);
      return -1;
    }
    tx_entry& t = txq[tx_n];
    t.sealed = a->key_slot != 0;
    if (t.sealed) {
      // Sealed now, with the association's next counter; 0: the keyed layer held or dropped it
      // (RX sends it again), never in the clear.
      t.size = rx_key_seal(a, a->hdr, data, length, sealed[tx_n]);
      ++rx_stats.data_sent;
      if (t.size == 0) return 0;
    } else {
      std::memcpy(t.hdr, a->hdr, RX_HDR_LEN);
      t.data = data;
      t.len = length;
      t.size = RX_HDR_LEN + length;
      ++rx_stats.data_sent;
    }
    t.to = to_of(a->peer_addr, a->peer_port);
    t.train = t.sealed || (rx_prof.mark && a->peer_marked);
    ++tx_n;
    return 0;
  }
  if (!rx_glob.send_packet && !(rx_glob.send_packet = rx_alloc_packet())) return -1;
  std::uint8_t* p = rx_glob.send_packet->raw;
  std::memcpy(p, a->hdr, RX_HDR_LEN);
  std::memcpy(p + RX_HDR_LEN, data, std::size_t(length));
  ++rx_stats.data_sent;
  if (send_to(a, a->peer_addr, a->peer_port, p, RX_HDR_LEN + length) < 0) {
    zt_seterr(ZT_ET_UNIX, errno, "sendto()", MODULE, 878);
    return -1;
  }
  return 0;
}

// A 12-byte packet to a's peer for the call numbered calln.
int rx_send_ctl(rx_assoc* a, std::uint32_t calln, std::uint8_t ptype, std::uint8_t pflags) {
  rx_amp_sent(a, rx_amp_ip(0));
  std::uint8_t b[RX_HDR_LEN];
  rx_put_hdr(b, {.calln = calln, .seq = std::uint16_t(a->seq), .magic = RX_MAGIC, .ptype = ptype,
                 .window = std::uint8_t(a->local_window), .pflags = pflags,
                 .spare = rx_mark()});
  ++rx_stats.cntrl_sent;
  if (send_to(a, a->peer_addr, a->peer_port, b, RX_HDR_LEN) < 0) {
    zt_seterr(ZT_ET_UNIX, errno, "sendto()", MODULE, 919);
    return -1;
  }
  return 0;
}

int send_cntrl(rx_assoc* a, std::uint8_t ptype, std::uint8_t pflags) {
  return rx_send_ctl(a, zt_get_be32(a->hdr + RX_H_CALLN), ptype, pflags);
}

// Toward a marked peer (fast) the ack says which segments beyond the gap after `seq` are held,
// and names a segment received twice since the last ack.
int rx_send_ack(rx_assoc* a, std::uint8_t ptype) {
  if (!rx_prof.sack || !a->peer_marked) return send_cntrl(a, ptype, RX_F_ANSWER);
  std::uint8_t b[RX_HDR_LEN + RX_SACK_MAX] = {};
  rx_put_hdr(b, {.calln = zt_get_be32(a->hdr + RX_H_CALLN), .seq = std::uint16_t(a->seq),
                 .magic = RX_MAGIC, .ptype = ptype, .window = std::uint8_t(a->local_window),
                 .pflags = RX_F_ANSWER, .spare = rx_mark()});
  std::uint8_t* x = b + RX_HDR_LEN;
  x[0] = RX_X_SACK;
  if (a->dup_pending) {
    x[1] |= RX_XS_DUP;
    zt_put_be16(x + 2, a->dup_seq);
    a->dup_pending = 0;
  }
  if (a->asked_pending) {
    x[1] |= RX_XS_ASKED;
    zt_put_be16(x + 4, a->asked_seq);
    a->asked_pending = 0;
  }
  int n = 0;
  for (const rx_packet* p = a->held_q.head; p; p = p->next) {
    const std::uint32_t j = std::uint32_t(zt_get_be16(p->raw + RX_H_SEQ)) - (a->seq + 2);
    if (j >= std::uint32_t(RX_SACK_BYTES) * 8) continue;   // kept within the window: never
    x[RX_SACK_HDR + (j >> 3)] |= std::uint8_t(0x80u >> (j & 7));
    n = std::max(n, int(j >> 3) + 1);
  }
  x[6] = std::uint8_t(n);
  const int len = RX_HDR_LEN + RX_SACK_HDR + n;
  rx_amp_sent(a, rx_amp_ip(len - RX_HDR_LEN));   // what the exchange sent (rx_amp)
  ++rx_stats.cntrl_sent;
  if (send_to(a, a->peer_addr, a->peer_port, b, len) < 0) {
    zt_seterr(ZT_ET_UNIX, errno, "sendto()", MODULE, 919);
    return -1;
  }
  return 0;
}

int rx_send_cntrl_bytes(std::uint32_t addr, std::uint16_t port, const std::uint8_t* b, int len,
                        int line) {
  ++rx_stats.cntrl_sent;
  if (send_to(nullptr, addr, port, b, len) < 0) {
    zt_seterr(ZT_ET_UNIX, errno, "sendto()", MODULE, line);
    return -1;
  }
  return 0;
}

int send_err(std::uint32_t addr, std::uint16_t port, const rx_hdr& about, std::uint8_t ptype,
             std::uint8_t pflags) {
  std::uint8_t b[RX_HDR_LEN];
  rx_put_hdr(b, {.calln = about.calln, .seq = about.seq, .magic = RX_MAGIC, .ptype = ptype,
                 .window = std::uint8_t(rx_glob.local_window), .pflags = pflags,
                 .spare = rx_mark()});
  ++rx_stats.cntrl_sent;
  if (send_to(nullptr, addr, port, b, RX_HDR_LEN) < 0) {
    zt_seterr(ZT_ET_UNIX, errno, "sendto()", MODULE, 960);
    return -1;
  }
  return 0;
}


// A marked peer runs the fast profile: it is offered the larger window (and is sent to with the
// sliding window); every other peer is offered 3, so none that follows the classic rules is ever
// asked for a burst beyond 3. Each packet decides anew: a peer that changes its profile is followed,
// and each exchange starts unmarked (rx_exchange_begins).
void rx_learn_mark(rx_assoc* a, std::uint8_t spare) {
  if (!rx_prof.mark) return;   // classic: the window stays what the classic rules give
  const bool holds = spare == RX_MARK_HOLDS || spare == RX_MARK_HOLDS_WAITS;
  const bool marked = rx_is_marked(spare);
  if (holds) a->peer_holds = 1;   // for the rest of the exchange
  a->peer_marked = marked;
  a->local_window = !marked ? RX_CLASSIC_WINDOW
                    : a->peer_holds || !rx_prof.sack
                        ? rx_fast_window
                        : std::min(rx_fast_window, RX_WINDOW_BEFORE);
}

void rx_exchange_begins(rx_assoc* a) {
  if (a->kind == RX_CLIENT) {   // a server has just learnt both from the call's first segment
    a->peer_marked = 0;
    a->shown_mark = 0;   // what the peer speaks is learnt anew in each exchange
    a->peer_window = RX_CLASSIC_WINDOW;
    a->local_window = std::uint32_t(rx_glob.local_window);
  }
  rx_board_drop(a);   // a message sent before is over
  a->peer_sacks = 0;
  a->peer_holds = 0;
  a->dup_pending = 0;
  a->asked_pending = 0;
  a->cwnd = 0;   // slide() starts it anew toward a marked peer
  a->ssthresh = 0;
  a->cwnd_acc = 0;
  a->recover = 0;
  a->next_seq = 0;
  a->peer_acked = 0;
  for (rx_ping& p : a->pings) p = rx_ping{};
  a->ping_next_us = 0;
  a->probed_us = 0;
}
