// rx_carry: acknowledgements of whole replies that the client's next call carries (fast).
//
// Under the classic rules a new call on an association already ends the reply before it: the
// server gives up the rest of that reply once the client has begun its next call. A fast server
// that keeps a reply until then says so on the reply's last segment (RX_F_HELD), and the client
// need not acknowledge such a reply once it is whole: its next call to that server, if it comes
// within RX_ACK_HOLD_MS, carries the acknowledgement, and a small call costs two datagrams instead
// of three. Otherwise the ack goes when its time is up, at the engine's next pass (it waits on
// the association's timer), or when the endpoint closes, before a fork or at the process's exit.
// A process that does not enter the runtime for longer leaves it waiting that long; its server
// resends the reply's last round once meanwhile and holds the reply, and the ack or the next call
// that comes then ends it there.
#include <cstdlib>

#include "rx/rx_engine.h"
#include "runtime/zt_internal.h"

static std::int32_t waiting_acks;   // associations whose ack waits

static void forget(rx_assoc* a) {
  if (!a->ack_held) return;
  a->ack_held = 0;
  --waiting_acks;
}

// The hold's time is up: the ack goes now.
static void ack_due(rx_assoc* a) { rx_ack_send_held(a); }

static void send_at_exit() {
  if (!rx.initialised || !zt_owner_is_me()) return;   // a child of a plain fork sends none
  rx_acks_send_held();
}

void rx_ack_hold(rx_assoc* a) {
  static bool at_exit;
  a->reply_held = 1;
  if (!at_exit && !(at_exit = std::atexit(send_at_exit) == 0)) {
    rx_send_ack(a, RX_T_REPLYACK);   // nothing would send it at the exit
    return;
  }
  if (!a->ack_held) {
    a->ack_held = 1;
    ++waiting_acks;
  }
  a->on_timer = ack_due;
  rx_arm(a, RX_ACK_HOLD_MS);
}

void rx_ack_carried(rx_assoc* a) {
  a->carried_calln = a->reply_held ? a->calln : 0;
  a->reply_held = 0;
  if (!a->ack_held) return;
  forget(a);
  a->timer = 0;
  ++rx_use.acks_carried;
}

void rx_ack_send_held(rx_assoc* a) {
  if (!a->ack_held) return;
  forget(a);
  if (a->on_timer == ack_due) a->timer = 0;
  rx_send_ack(a, RX_T_REPLYACK);   // a failed send: the server's resend draws another
}

void rx_acks_send_held() {
  for (rx_assoc* a = rx.assocs.head; a && waiting_acks > 0; a = a->next) rx_ack_send_held(a);
}

void rx_ack_hold_forget(rx_assoc* a) { forget(a); }

bool rx_carried_reply(const rx_hdr& h, std::uint32_t addr, std::uint16_t port) {
  if (!rx_prof.carried_acks || !rx_is_marked(h.spare) || h.calln == 0)
    return false;
  const rx_assoc* a = rx_find_client(addr, port);
  if (!a || a->carried_calln != h.calln) return false;
  ++rx_stats.recv_reply;   // a copy of a reply received whole, as one the association still holds
  ++rx_stats.retrans_received;
  return true;
}
