// rx_getcall: taking a call that has arrived whole.
#include "rx/rx_internal.h"
#include "runtime/zt_internal.h"

// Hands out the first bytes of a's call, which has arrived whole; 0 when there is none.
static int take(rx_calldesc* cd, rx_assoc* a) {
  if (!a) return 0;
  rx_take_calln();
  rx_move_to_tail(a);   // the next search looks at the other clients first
  cd->peer_addr = a->peer_addr;
  cd->peer_port = a->peer_port;
  cd->calln = a->calln;
  if (!(a->exch & RX_X_TAKEN)) {   // it runs from now on: never again
    a->id = a->arriving;
    rx_recall_taken(a);
  }
  const std::int32_t n = rx_hand_out(a, static_cast<std::uint8_t*>(cd->recvbuf), cd->recvlen);
  if (!a->queue.head) a->assoc_flags &= std::uint16_t(~RX_AF_KEEP);   // taken whole
  rx_call_handed_out(a);   // served from now on: what arrives meanwhile waits for the loop
  return n;
}

int rx_take_call(rx_calldesc* cd) {
  rx_call_looked_for();
  return take(cd, rx_find_ready_call());
}

int rx_get_call_ack_later(rx_calldesc* cd) {
  const std::int32_t t = cd->timeout;
  if (t != 0 && t < RX_TICK) cd->timeout = RX_TICK;   // negative values included
  rx_wait_start();
  rx_call_looked_for();
  rx.wait_budget = rx_round_tick(t < RX_TICK ? RX_TICK : t);   // a time-out of 0 polls one tick
  for (;;) {
    if (rx_assoc* a = rx_find_ready_call()) {
      rx.wait_budget = 0;
      return take(cd, a);
    }
    if (rx.wait_budget == 0) return 0;
    rx_net_wait();
  }
}

// A program that takes calls itself may work on one for any time: the ack goes before the call
// is handed out, as if it had never waited.
int rx_get_call(rx_calldesc* cd) {
  if (!zt_owner_ok()) return -1;
  const int n = rx_get_call_ack_later(cd);
  if (rx_acks_owed()) rx_send_owed_acks();
  return n;
}
