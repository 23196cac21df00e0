// fuzz_net: a network and a clock inside the process for the fuzz targets, through RX's system
// call seam. Datagrams wait in an inbox and are handed to the engine as if they had arrived from
// one of four peers on 127.0.0.1; what RX sends is checked and recorded, and a hook may answer it.
// A wait with nothing to read moves the clock on by its whole time-out, so RX's timers run out at
// once and every operation ends.
#pragma once

#include <arpa/inet.h>
#include <sys/select.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include "rx/rx_internal.h"
#include "runtime/zt_internal.h"

namespace fz {

struct dgram {
  int peer;                       // 0 to 3
  std::vector<std::uint8_t> b;
};

inline std::deque<dgram> inbox;
inline std::int64_t now_us = 1000000000;
inline std::size_t sent_count;
// Called for every datagram RX sends, with the peer it goes to (-1: not one of ours).
inline std::function<void(int peer, const std::uint8_t* b, std::size_t n)> on_send;

inline std::uint16_t peer_port(int peer) { return std::uint16_t(40001 + (peer & 3)); }
inline std::uint32_t peer_addr() { return htonl(INADDR_LOOPBACK); }
inline std::uint16_t peer_net_port(int peer) { return htons(peer_port(peer)); }

inline int clock(clockid_t, timespec* ts) noexcept {
  ts->tv_sec = time_t(now_us / 1000000);
  ts->tv_nsec = long(now_us % 1000000 * 1000);
  return 0;
}

inline int select(int, fd_set* r, fd_set*, fd_set*, timeval* tv) {
  if (!inbox.empty()) return 1;   // the one socket stays set
  now_us += std::int64_t(tv->tv_sec) * 1000000 + tv->tv_usec;
  FD_ZERO(r);
  return 0;
}

inline ssize_t recvfrom(int, void* buf, std::size_t len, int, sockaddr* from, socklen_t* fl) {
  if (inbox.empty()) {
    errno = EAGAIN;
    return -1;
  }
  const dgram d = std::move(inbox.front());
  inbox.pop_front();
  const std::size_t n = d.b.size() < len ? d.b.size() : len;   // longer ones are cut, as UDP does
  if (n) std::memcpy(buf, d.b.data(), n);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = peer_addr();
  a.sin_port = peer_net_port(d.peer);
  if (from && fl && *fl >= sizeof a) {
    std::memcpy(from, &a, sizeof a);
    *fl = sizeof a;
  }
  return ssize_t(n);
}

inline ssize_t sendto(int, const void* buf, std::size_t len, int, const sockaddr* to, socklen_t) {
  // Every datagram RX sends is a header and at most one segment (keyed: inside the keyed unit).
  if (len < std::size_t(RX_HDR_LEN) || len > std::size_t(RX_RECV_MAX)) std::abort();
  ++sent_count;
  const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(to);
  int peer = -1;
  for (int p = 0; p < 4; ++p)
    if (in->sin_port == peer_net_port(p)) peer = p;
  if (on_send) on_send(peer, static_cast<const std::uint8_t*>(buf), len);
  return ssize_t(len);
}

inline void install() {
  rx_sys.clock_gettime = clock;
  rx_sys.select = select;
  rx_sys.recvfrom = recvfrom;
  rx_sys.sendto = sendto;
}

// The fuzz input read as records: a control byte, a 2-byte length (taken modulo `most`) and that
// many bytes (fewer where the input ends).
struct records {
  const std::uint8_t* data;
  std::size_t size, most;
  std::size_t i = 0;
  bool next(std::uint8_t& ctl, const std::uint8_t*& b, std::size_t& len) {
    if (i + 3 > size) return false;
    ctl = data[i];
    len = std::size_t(data[i + 1] << 8 | data[i + 2]) % most;
    i += 3;
    if (len > size - i) len = size - i;
    b = data + i;
    i += len;
    return true;
  }
};

// A datagram from peer p: an RX header and data.
inline void push(int peer, const rx_hdr& h, const std::uint8_t* data, std::size_t n) {
  dgram d{peer, std::vector<std::uint8_t>(RX_HDR_LEN + n)};
  rx_put_hdr(d.b.data(), h);
  if (n) std::memcpy(d.b.data() + RX_HDR_LEN, data, n);
  inbox.push_back(std::move(d));
}

// Peer p sends a whole message as call (or reply) segments of call number calln.
inline void push_message(int peer, std::uint8_t ptype, std::uint32_t calln, const std::uint8_t* m,
                         std::size_t n) {
  const std::size_t segs = n ? (n + RX_SEG_LEN - 1) / RX_SEG_LEN : 1;
  for (std::size_t k = 0; k < segs; ++k) {
    const std::size_t off = k * RX_SEG_LEN, len = n - off < RX_SEG_LEN ? n - off : RX_SEG_LEN;
    const bool last = k + 1 == segs;
    const std::uint8_t flags = last ? RX_F_LAST | RX_F_ACKREQ : (k % 3 == 2 ? RX_F_ACKREQ : 0);
    push(peer, rx_hdr{.calln = calln, .seq = std::uint16_t(k), .magic = RX_MAGIC, .ptype = ptype,
                      .window = 3, .pflags = flags}, m + off, len);
  }
}

// The association list is intact: rx_ass_cnt counts it and nothing on it repeats.
inline void check_assocs() {
  std::int32_t n = 0;
  for (const rx_assoc* a = rx.assocs.head; a; a = a->next)
    if (++n > rx_ass_cnt) std::abort();
  if (n != rx_ass_cnt) std::abort();
}

}  // namespace fz
