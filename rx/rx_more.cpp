// rx_more: handing out the part of a message that is still queued.
#include <cstring>

#include "rx/rx_internal.h"
#include "runtime/zt_internal.h"

// Copies queued packet data to the caller's buffer and frees each packet it uses up. Both entry
// points look up the association their own way and then share more_from; what does not fit stays
// queued for the next call.
static constexpr const char* MODULE = "rx_more";

std::int32_t rx_hand_out(rx_assoc* a, std::uint8_t* buf, std::int32_t len) {
  std::int32_t given = 0;
  std::int32_t left = len > 0 ? len : 0;
  std::uint32_t released = 0;
  // With packets of 100 and 50 bytes and len 120, the first is freed, 20 bytes of the second
  // follow, its data_len becomes 30, and 120 is returned.
  while (rx_packet* p = a->queue.head) {
    std::uint8_t* from = a->read_pos ? a->read_pos : rx_pkt_data(p);
    // An empty packet passes even when left is 0, so it is freed too.
    if (p->data_len <= left) {   // the whole packet
      if (p->data_len > 0) std::memcpy(buf + given, from, std::size_t(p->data_len));
      given += p->data_len;
      left -= p->data_len;
      rx_free_packet(q_rhead(&a->queue));
      ++released;
      // read_pos points into the packet just freed; the next head starts at its own data.
      a->read_pos = nullptr;
      continue;
    }
    if (left > 0) std::memcpy(buf + given, from, std::size_t(left));   // the rest stays queued
    p->data_len -= left;
    a->read_pos = from + left;
    rx_held_released(a, released);
    return given + left;
  }
  a->read_pos = nullptr;
  rx_held_released(a, released);
  return given;
}

static int more_from(rx_assoc* a, rx_calldesc* cd) {
  if (!a) {
    zt_seterr(ZT_ET_RX, RXE_BADCALLNO, "bad call no or addr", MODULE, 38);
    return -1;
  }
  // rx_hand_out would return 0 here; an empty queue is reported as an error instead.
  if (!a->queue.head) {
    a->read_pos = nullptr;
    zt_seterr(ZT_ET_RX, RXE_BADLEN, "rx_more() receive queue is empty", MODULE, 52);
    return -1;
  }
  return rx_hand_out(a, static_cast<std::uint8_t*>(cd->recvbuf), cd->recvlen);
}

int rx_more(rx_calldesc* cd) {
  if (!zt_owner_ok()) return -1;
  return more_from(rx_find_exchange(cd->peer_addr, cd->peer_port, cd->calln), cd);
}

int rx_more_of(rx_calldesc* cd, rx_kind_t kind) {
  return more_from(kind == RX_SERVER ? rx_find_served(cd->peer_addr, cd->peer_port, cd->calln)
                                     : rx_find_called(cd->peer_addr, cd->peer_port, cd->calln),
                   cd);
}
