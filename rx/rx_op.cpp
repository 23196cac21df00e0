// rx_op: asynchronous calls on the client side: rx_call's state machine driven by the engine's
// passes instead of by waits of its own, so that many calls to different servers progress side by
// side; the calls given up, whose late replies are dropped and counted.
#include "rx/rx_internal.h"
#include "runtime/zt_internal.h"

static rx_op* first_op;   // pumped, oldest first
static rx_op* last_op;

static void unlink(rx_op* op) {
  (op->prev ? op->prev->next : first_op) = op->next;
  (op->next ? op->next->prev : last_op) = op->prev;
  op->next = op->prev = nullptr;
}

bool rx_op_start(rx_op* op, rx_calldesc* cd) {
  op->async = true;
  op->next = op->prev = nullptr;
  if (!rx_op_begin(op, cd)) {
    rx_op_detach(op);   // over at once: nothing to pump
    return false;
  }
  op->prev = last_op;
  (last_op ? last_op->next : first_op) = op;
  last_op = op;
  return true;
}

void rx_op_detach(rx_op* op) {
  if (!op->async) return;
  if (op->a && op->a->op == op) op->a->op = nullptr;
  if (op->prev || op->next || first_op == op) unlink(op);
  op->async = false;
}

void rx_op_released(rx_assoc* a) {
  rx_op* op = a->op;
  a->op = nullptr;
  op->a = nullptr;
  op->released = true;
}

// Every op whose association was woken (or released) takes its next step; one that is over is
// taken off the list and its done runs (which may start the next call to that server: it goes on
// the list's tail and is looked at in this walk, waiting already).
void rx_ops_pump() {
  for (rx_op *op = first_op, *next; op; op = next) {
    next = op->next;
    if (op->a && op->a->waiting == 1 && op->phase != RX_OP_DONE) continue;
    rx_op_resume(op);
    if (op->phase != RX_OP_DONE) continue;   // resume ends no other op than its own
    if (op->prev || op->next || first_op == op) unlink(op);
    if (op->done) op->done(op);
  }
}

// ---- calls given up

std::uint32_t rx_late_replies;

struct given_up {
  std::uint32_t addr;
  std::uint32_t calln;
  std::uint16_t port;
  bool counted;
};
static constexpr int GIVEN_UP = 256;   // the most recent ones; older late replies go uncounted
static given_up given[GIVEN_UP];
static int given_next;

void rx_op_cancel(rx_op* op) {
  rx_assoc* a = op->a;
  rx_op_detach(op);
  op->phase = RX_OP_DONE;
  op->result = -1;
  if (!a) return;
  given[given_next] = given_up{.addr = a->peer_addr, .calln = a->calln, .port = a->peer_port,
                               .counted = false};
  given_next = (given_next + 1) % GIVEN_UP;
  op->a = nullptr;
  rx_cleanup_ass(a);   // the server is not told: a reply that comes is answered as unknown
}

bool rx_late_reply(std::uint32_t addr, std::uint16_t port, std::uint32_t calln) {
  for (given_up& g : given) {
    if (g.calln != calln || g.addr != addr || g.port != port || calln == 0) continue;
    if (!g.counted) ++rx_late_replies;
    g.counted = true;
    return true;
  }
  return false;
}

void rx_ops_forget() {
  while (first_op) {
    rx_op* op = first_op;
    rx_op_detach(op);
    op->a = nullptr;
  }
  for (given_up& g : given) g = given_up{};
}
