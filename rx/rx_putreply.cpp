// rx_putreply: sending the reply to a call, or finishing a call that gets none.
#include "rx/rx_internal.h"
#include "runtime/zt_internal.h"

static constexpr const char* MODULE = "rx_putreply";

int rx_put_reply(rx_calldesc* cd) {
  if (cd->sendlen < 0 || cd->sendlen > RX_MAX_MSG) {   // seq would wrap beyond 65536 segments
    zt_seterr(ZT_ET_RX, RXE_BADLEN, "bad length for send", MODULE, 26);
    return -1;
  }
  rx_assoc* a = rx_find_served(cd->peer_addr, cd->peer_port, cd->calln);   // replies go on no other
  if (!a) {
    if (cd->sendlen == 0) return 0;
    zt_seterr(ZT_ET_RX, RXE_BADCALLNO, "no match for call no", MODULE, 39);
    return -1;
  }
  if (cd->sendlen == 0) {   // the call gets no reply
    if (a->queue.head) {
      rx_cleanup_ass(a);
    } else {
      a->timer = 0;
      a->state = RX_S_SENT;
    }
    return 0;
  }
  a->state = RX_S_SENDING;
  a->hdr[RX_H_PTYPE] = RX_T_REPLY;
  zt_put_be32(a->hdr + RX_H_CALLN, a->calln);
  a->seq = 0;
  a->buf = nullptr;   // a server takes no reply data: nothing may be written for this exchange
  a->buf_left = 0;
  a->tmo = rx_msg_tmo(cd->timeout);
  a->last_seq = std::uint32_t((cd->sendlen + RX_SEG_LEN - 1) / RX_SEG_LEN - 1);
  a->waiting = 0;
  tm_now(&a->started);
  rx_wait_start();

  switch (rx_send_loop(a, static_cast<const std::uint8_t*>(cd->sendbuf), cd->sendlen, true)) {
    case RX_SL_DONE: break;
    case RX_SL_SEND_FAILED: return -1;
    case RX_SL_TIMEOUT:   // kept in state 1: the client's next call takes it over
      a->waiting = 0;
      rx_reply_expired(a);   // or it ends after the idle age
      zt_seterr(ZT_ET_RX, RXE_XMIT_TIMEOUT, "user defined timeout", MODULE, 132);
      return -1;
    case RX_SL_RELEASED:
      zt_seterr(ZT_ET_RX, RXE_NOASSOC, "", MODULE, 150);
      return -1;
  }
  if (a->state == RX_S_FAILED) {
    const int code = a->errcode;
    rx_cleanup_ass(a);
    zt_seterr(ZT_ET_RX, code, "", MODULE, 155);
    return -1;
  }
  return 0;   // acknowledged (2), or the client has begun its next call (3)
}
