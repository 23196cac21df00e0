// rx_unrel: one-way messages, one burst without acknowledgement, to one peer or to all.
#include <sys/socket.h>

#include <cerrno>

#include "rx/rx_internal.h"
#include "runtime/zt_internal.h"

static constexpr const char* MODULE = "rx_unrel";

int rx_unrel(rx_calldesc* cd) {
  if (!zt_owner_ok()) return -1;
  if (cd->sendlen < 1 || cd->sendlen > RX_MAX_MSG) {   // seq would wrap beyond 65536 segments
    zt_seterr(ZT_ET_RX, RXE_BADLEN, "bad length for send", MODULE, 45);
    return -1;
  }
  bool pending;
  rx_assoc* a = rx_client_assoc(cd, &pending);
  if (!a) {
    if (pending) zt_seterr(ZT_ET_RX, RXE_PENDING, "call pending", MODULE, 51);
    return -1;
  }
  if (cd->peer_addr == RX_BROADCAST) {
    const int on = 1;
    if (rx_sys.setsockopt(rx.sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0) {
      const int e = errno;
      rx_cleanup_ass(a);   // else later messages to the broadcast address would stay pending
      zt_seterr(ZT_ET_UNIX, e, "setsockopt()", MODULE, 73);
      return -1;
    }
  }
  tm_now(&a->started);   // the sweep tells idle associations by this time

  // Only the first burst goes out: a longer message is never completed by its receiver.
  const std::uint8_t* msg = static_cast<const std::uint8_t*>(cd->sendbuf);
  std::uint32_t i = 0;
  for (;; ++i) {
    const bool last = i == a->last_seq;
    const bool burst_end = !last && i + 1 >= a->peer_window;
    int len = RX_SEG_LEN;
    std::uint8_t pflags = RX_F_NOREPLY;
    if (last) {
      pflags = RX_F_NOREPLY | RX_F_LAST | RX_F_KEEP;
      len = cd->sendlen % RX_SEG_LEN ? cd->sendlen % RX_SEG_LEN : RX_SEG_LEN;
    }
    zt_put_be16(a->hdr + RX_H_SEQ, std::uint16_t(i));
    a->hdr[RX_H_PFLAGS] = pflags;
    if (send_segment(a, msg + std::size_t(i) * RX_SEG_LEN, len) < 0) {
      rx_cleanup_ass(a);
      return -1;
    }
    if (last || burst_end) break;
  }
  cd->calln = a->calln;
  a->state = RX_S_IDLE;
  return 0;
}
