// rx_asynch: waiting for and collecting the replies of calls sent earlier, and giving calls up.
#include "rx/rx_internal.h"
#include "rx/rx_key.h"
#include "runtime/zt_internal.h"

static constexpr const char* MODULE = "rx_asynch";

int rx_wait(std::uint32_t* calln, std::int32_t timeout) {
  if (!zt_owner_ok()) return -1;
  if (*calln != 0) {
    rx_assoc* a = rx_find_calln(*calln);
    if (!a || a->state == RX_S_IDLE) {   // idle: the call expects no reply, none will come
      zt_seterr(ZT_ET_RX, RXE_BADCALLNO, "no match for call no", MODULE, 125);
      return -1;
    }
    rx_wait_start();
    for (;;) {   // the call's own time-out, watched by no_reply, ends the wait
      if (a->state == RX_S_RECEIVED) return 1;
      if (a->state == RX_S_FAILED) {
        zt_seterr(ZT_ET_RX, a->errcode, "", MODULE, 135);
        rx_key_call_failed(a);
        return -1;
      }
      a->waiting = 1;
      if (!rx_await(a)) {
        zt_seterr(ZT_ET_RX, RXE_NOASSOC, "", MODULE, 140);
        return -1;
      }
    }
  }
  rx_wait_start();
  rx.wait_budget = rx_round_tick(timeout > 0 ? timeout : 0);
  for (;;) {
    if (const rx_assoc* a = rx_find_ready_reply()) {
      *calln = a->calln;
      rx.wait_budget = 0;
      return 1;
    }
    if (rx.wait_budget == 0) return 0;
    rx_net_wait();
  }
}

int rx_get_reply(rx_calldesc* cd) {
  if (!zt_owner_ok()) return -1;
  rx_assoc* a = rx_find_calln(cd->calln);
  if (!a) {
    zt_seterr(ZT_ET_RX, RXE_BADCALLNO, "no match for call no", MODULE, 37);
    return -1;
  }
  if (!a->queue.head) return 0;
  return rx_hand_out(a, static_cast<std::uint8_t*>(cd->recvbuf), cd->recvlen);
}

int rx_abort(rx_calldesc* cd) {
  if (!zt_owner_ok()) return -1;
  rx_assoc* a = rx_find_client(cd->peer_addr, cd->peer_port);
  if (!a) return 0;
  send_cntrl(a, RX_T_CNTRL, RX_F_ABORT);   // the server drops its side; a lost notice is harmless
  rx_cleanup_ass(a);
  return 1;
}
