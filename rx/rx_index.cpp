// rx_index: the association list, and what is kept beside it so that no look-up walks it: an
// index by peer and by call number, and the short lists of running timers and ready messages.
//
// Every association carries an order number that grows along rx.assocs (appending and moving to
// the tail give the next one), so "the first in list order" is the lowest number among the
// candidates, wherever they are filed. The index has two hash tables: by kind, address and port
// (all associations) and by call number (clients). A new record is filed at the next look-up,
// when its creator has set kind, peer and call number; a client that takes a new call number is
// filed anew at once.
//
// The short lists hold, in list order, at least every association with a running timer and every
// association with a whole message waiting to be taken; whoever starts a timer or completes a
// message puts the association on (rx_arm, rx_watch_ready), and the walks drop what no longer
// belongs there. A new record starts on both, so that a field written directly is seen too.
#include <cstdlib>

#include "rx/rx_internal.h"

static std::uint64_t order_clock;

// ---------------------------------------------------------------------------------------------
// The short lists: doubly linked through a member of rx_assoc, kept in list order.

struct rx_side_list {
  rx_assoc* head;
  rx_assoc* tail;
};
static rx_side_list timed_list, ready_list;

static void side_remove(rx_side_list* l, rx_side rx_assoc::*m, rx_assoc* a) {
  rx_side& s = a->*m;
  if (!s.on) return;
  if (s.prev) (s.prev->*m).next = s.next; else l->head = s.next;
  if (s.next) (s.next->*m).prev = s.prev; else l->tail = s.prev;
  s = rx_side{};
}

// Puts a in its place by order; mostly that is at or near the tail.
static void side_insert(rx_side_list* l, rx_side rx_assoc::*m, rx_assoc* a) {
  rx_side& s = a->*m;
  if (s.on) return;
  rx_assoc* before = l->tail;
  while (before && before->order > a->order) before = (before->*m).prev;
  s.on = 1;
  s.prev = before;
  s.next = before ? (before->*m).next : l->head;
  if (s.prev) (s.prev->*m).next = a; else l->head = a;
  if (s.next) (s.next->*m).prev = a; else l->tail = a;
}

void rx_watch_timer(rx_assoc* a) { side_insert(&timed_list, &rx_assoc::timed, a); }
void rx_watch_ready(rx_assoc* a) { side_insert(&ready_list, &rx_assoc::ready, a); }

rx_assoc* rx_next_timed(rx_assoc* after) {
  rx_assoc* a = after ? after->timed.next : timed_list.head;
  while (a && a->timer == 0) {
    rx_assoc* next = a->timed.next;
    side_remove(&timed_list, &rx_assoc::timed, a);
    a = next;
  }
  return a;
}

// ---------------------------------------------------------------------------------------------
// The index: chained hash tables that grow with the number of associations filed.

static constexpr std::uint32_t FIRST_BUCKETS = 64;
static rx_assoc* peer_first[FIRST_BUCKETS];
static rx_assoc* calln_first[FIRST_BUCKETS];
static rx_assoc** peer_tab = peer_first;
static rx_assoc** calln_tab = calln_first;
static std::uint32_t buckets = FIRST_BUCKETS;   // a power of two
static std::uint32_t filed;                     // associations in peer_tab
static rx_assoc* pending;                       // not yet filed, linked through peer_next

static std::uint32_t mix(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x;
}
static std::uint32_t peer_hash(rx_kind_t kind, std::uint32_t addr, std::uint16_t port) {
  return mix(addr ^ mix(std::uint32_t(port) | std::uint32_t(kind) << 16));
}
// The bucket of the keys a is filed under.
static rx_assoc** peer_bucket(const rx_assoc* a) {
  return &peer_tab[peer_hash(a->ix_kind, a->ix_addr, a->ix_port) & (buckets - 1)];
}
static rx_assoc** calln_bucket(std::uint32_t calln) {
  return &calln_tab[mix(calln) & (buckets - 1)];
}

static void unchain(rx_assoc** head, rx_assoc* rx_assoc::*link, rx_assoc* a) {
  for (rx_assoc** p = head; *p; p = &((*p)->*link)) {
    if (*p != a) continue;
    *p = a->*link;
    a->*link = nullptr;
    return;
  }
}

// Twice the buckets when there are more associations than buckets. Without memory the tables
// stay as they are: chains grow longer, look-ups stay right.
static void grow() {
  const std::uint32_t n = buckets * 2;
  auto* pt = static_cast<rx_assoc**>(std::calloc(n, sizeof(rx_assoc*)));
  auto* ct = static_cast<rx_assoc**>(std::calloc(n, sizeof(rx_assoc*)));
  if (!pt || !ct) {
    std::free(pt);
    std::free(ct);
    return;
  }
  rx_assoc** old_pt = peer_tab;
  rx_assoc** old_ct = calln_tab;
  const std::uint32_t old_n = buckets;
  peer_tab = pt;
  calln_tab = ct;
  buckets = n;
  for (std::uint32_t b = 0; b < old_n; ++b) {
    for (rx_assoc *a = old_pt[b], *next; a; a = next) {
      next = a->peer_next;
      rx_assoc** h = peer_bucket(a);
      a->peer_next = *h;
      *h = a;
    }
    for (rx_assoc *a = old_ct[b], *next; a; a = next) {
      next = a->calln_next;
      rx_assoc** h = calln_bucket(a->ix_calln);
      a->calln_next = *h;
      *h = a;
    }
  }
  if (old_pt != peer_first) std::free(old_pt);
  if (old_ct != calln_first) std::free(old_ct);
}

// Files a under its present kind, peer and (for a client) call number.
static void file(rx_assoc* a) {
  if (filed >= buckets) grow();
  a->ix_state = RX_IX_FILED;
  a->ix_kind = a->kind;
  a->ix_addr = a->peer_addr;
  a->ix_port = a->peer_port;
  a->ix_calln = a->calln;
  rx_assoc** h = peer_bucket(a);
  a->peer_next = *h;
  *h = a;
  ++filed;
  if (a->kind != RX_CLIENT) return;
  h = calln_bucket(a->calln);
  a->calln_next = *h;
  *h = a;
}

static void unfile(rx_assoc* a) {
  switch (a->ix_state) {
    case RX_IX_NONE: return;
    case RX_IX_PENDING: unchain(&pending, &rx_assoc::peer_next, a); break;
    case RX_IX_FILED: {
      unchain(peer_bucket(a), &rx_assoc::peer_next, a);
      --filed;
      if (a->ix_kind == RX_CLIENT) unchain(calln_bucket(a->ix_calln), &rx_assoc::calln_next, a);
      break;
    }
  }
  a->ix_state = RX_IX_NONE;
}

// Files the records made since the last look-up.
static void file_pending() {
  while (rx_assoc* a = pending) {
    pending = a->peer_next;
    a->peer_next = nullptr;
    file(a);
  }
}

void rx_refile(rx_assoc* a) {
  if (a->ix_state != RX_IX_FILED) return;   // a pending record is filed with its new number
  if (a->ix_kind == RX_CLIENT) unchain(calln_bucket(a->ix_calln), &rx_assoc::calln_next, a);
  a->ix_calln = a->calln;
  if (a->ix_kind != RX_CLIENT) return;
  rx_assoc** h = calln_bucket(a->calln);
  a->calln_next = *h;
  *h = a;
}

std::size_t rx_index_bytes() { return 2 * std::size_t(buckets) * sizeof(rx_assoc*); }

// ---------------------------------------------------------------------------------------------
// The list

void rx_enlist(rx_assoc* a) {
  a->next = nullptr;
  a->prev = rx.assocs.tail;
  if (rx.assocs.tail) rx.assocs.tail->next = a; else rx.assocs.head = a;
  rx.assocs.tail = a;
  a->order = ++order_clock;
  a->listed = 1;
  a->ix_state = RX_IX_PENDING;
  a->peer_next = pending;
  pending = a;
  rx_watch_timer(a);
  rx_watch_ready(a);
}

void rx_delist(rx_assoc* a) {
  unfile(a);
  side_remove(&timed_list, &rx_assoc::timed, a);
  side_remove(&ready_list, &rx_assoc::ready, a);
  if (!a->listed) return;
  if (a->prev) a->prev->next = a->next; else rx.assocs.head = a->next;
  if (a->next) a->next->prev = a->prev; else rx.assocs.tail = a->prev;
  a->next = a->prev = nullptr;
  a->listed = 0;
}

void rx_move_to_tail(rx_assoc* a) {
  if (!a->listed || rx.assocs.tail == a) return;
  if (a->prev) a->prev->next = a->next; else rx.assocs.head = a->next;
  a->next->prev = a->prev;
  a->prev = rx.assocs.tail;
  a->next = nullptr;
  rx.assocs.tail->next = a;
  rx.assocs.tail = a;
  a->order = ++order_clock;
  const bool timed = a->timed.on, ready = a->ready.on;   // their places follow the new order
  side_remove(&timed_list, &rx_assoc::timed, a);
  side_remove(&ready_list, &rx_assoc::ready, a);
  if (timed) rx_watch_timer(a);
  if (ready) rx_watch_ready(a);
}

// ---------------------------------------------------------------------------------------------
// Look-ups. Each gives what a walk of rx.assocs from the head would give first.

static rx_assoc* earlier(rx_assoc* a, rx_assoc* b) {
  if (!a) return b;
  if (!b) return a;
  return a->order < b->order ? a : b;
}

// The first association of that kind and peer; with `calln`, also of that call number.
static rx_assoc* first_by_peer(rx_kind_t kind, std::uint32_t addr, std::uint16_t port,
                               const std::uint32_t* calln) {
  file_pending();
  rx_assoc* best = nullptr;
  for (rx_assoc* a = peer_tab[peer_hash(kind, addr, port) & (buckets - 1)]; a; a = a->peer_next)
    if (a->kind == kind && a->peer_addr == addr && a->peer_port == port &&
        (!calln || a->calln == *calln))
      best = earlier(best, a);
  return best;
}

// The first client of that call number; with `port` (and `addr`), also of that peer.
static rx_assoc* first_by_calln(std::uint32_t calln, const std::uint16_t* port,
                                const std::uint32_t* addr) {
  file_pending();
  rx_assoc* best = nullptr;
  for (rx_assoc* a = *calln_bucket(calln); a; a = a->calln_next)
    if (a->kind == RX_CLIENT && a->calln == calln && (!port || a->peer_port == *port) &&
        (!addr || a->peer_addr == *addr))
      best = earlier(best, a);
  return best;
}

rx_assoc* rx_find_client(std::uint32_t addr, std::uint16_t port) {
  return first_by_peer(RX_CLIENT, addr, port, nullptr);
}

rx_assoc* rx_find_calln(std::uint32_t calln) { return first_by_calln(calln, nullptr, nullptr); }

rx_assoc* rx_find_exchange(std::uint32_t addr, std::uint16_t port, std::uint32_t calln) {
  return earlier(first_by_peer(RX_SERVER, addr, port, &calln), first_by_calln(calln, &port, &addr));
}

rx_assoc* rx_find_served(std::uint32_t addr, std::uint16_t port, std::uint32_t calln) {
  return first_by_peer(RX_SERVER, addr, port, &calln);
}

rx_assoc* rx_find_called(std::uint32_t addr, std::uint16_t port, std::uint32_t calln) {
  return first_by_calln(calln, &port, &addr);
}

// Servers take call data, reply acknowledgements and control from their client's address and
// port; clients take replies, call acknowledgements and control for their call number from any
// address on their peer's port.
rx_assoc* rx_find_match(std::uint8_t ptype, std::uint32_t calln, std::uint32_t addr,
                        std::uint16_t port) {
  rx_assoc* s = nullptr;
  rx_assoc* c = nullptr;
  if (ptype != RX_T_REPLY && ptype != RX_T_CALLACK)
    s = first_by_peer(RX_SERVER, addr, port, nullptr);
  if (ptype != RX_T_CALL && ptype != RX_T_REPLYACK) c = first_by_calln(calln, &port, nullptr);
  return earlier(s, c);
}

static bool ready_call(const rx_assoc* a) {
  return a->kind == RX_SERVER && (a->state == RX_S_RECEIVED || a->state == RX_S_SENT) &&
         a->queue.head;
}
static bool ready_reply(const rx_assoc* a) {
  return a->kind == RX_CLIENT && a->state == RX_S_RECEIVED && a->queue.head;
}

// The first ready association that `want` accepts; those ready for neither are dropped.
static rx_assoc* first_ready(bool (*want)(const rx_assoc*)) {
  for (rx_assoc *a = ready_list.head, *next; a; a = next) {
    next = a->ready.next;
    if (want(a)) return a;
    if (!ready_call(a) && !ready_reply(a)) side_remove(&ready_list, &rx_assoc::ready, a);
  }
  return nullptr;
}

rx_assoc* rx_find_ready_call() { return first_ready(ready_call); }
rx_assoc* rx_find_ready_reply() { return first_ready(ready_reply); }

std::int64_t rx_queued_bytes(const rx_calldesc* cd, rx_kind_t kind) {
  const rx_assoc* a = kind == RX_SERVER ? rx_find_served(cd->peer_addr, cd->peer_port, cd->calln)
                                        : rx_find_called(cd->peer_addr, cd->peer_port, cd->calln);
  std::int64_t n = 0;
  for (const rx_packet* p = a ? a->queue.head : nullptr; p; p = p->next) n += p->data_len;
  return n;
}
