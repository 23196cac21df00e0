// rx_bounds: what peers can make the endpoint hold, and the end of exchanges that make no progress.
//
// Every server association that holds call data not yet taken is charged the memory of its
// records: the association itself and each queued packet. The charge is kept per peer address
// (all its ports) and in total, and each has a bound. A segment that starts a new call is stored
// only while both stay below three quarters of their bound, so that calls under way keep room to
// finish; a segment of a call under way, up to the bound itself. Before refusing, room is made by
// giving up incomplete calls of that address (or, for the total, of any) that have stored no
// segment for the stall age, least recent first: a call that keeps arriving is never given up.
//
// Three lists, each in the order of its members' last event, let every check look at its head
// only: incomplete calls (by their last segment stored), whole calls not yet taken (by the time
// they became whole), and replies that ran out of time (by that time). Each address's
// incomplete calls are also on a list of their own. An incomplete call or a reply that ran out of
// time ends after the idle age; a whole call not yet taken ends after the idle age only when no
// rx_get_call has looked for calls since it became whole (nobody serves: a process that only
// calls out, whose stray calls no one would ever take). A member that has moved on since it was
// listed (its state says so) is dropped from the list when a walk meets it.
#include <cstdlib>
#include <initializer_list>

#include "rx/rx_engine.h"

namespace {

constexpr std::int64_t HELD_PACKET = sizeof(rx_packet);
constexpr std::int64_t HELD_ASSOC = sizeof(rx_assoc);

rx_bounds bounds = {.held_per_addr = std::int64_t(96) << 20,
                    .held_total = std::int64_t(512) << 20,
                    .stall_ms = 6000,
                    .idle_ms = 120000};
std::int64_t held_total;       // bytes charged in all
std::uint32_t take_epoch;      // rx_get_call calls so far

// ---------------------------------------------------------------------------------------------
// Lists, doubly linked through a pair of members of rx_assoc.

struct list {
  rx_assoc* head;
  rx_assoc* tail;
};
list watch_lists[4];   // indexed by rx_watch_t; RX_W_NONE unused

void unlink(list* l, rx_assoc* rx_assoc::*next, rx_assoc* rx_assoc::*prev, rx_assoc* a) {
  if (a->*prev) (a->*prev)->*next = a->*next; else l->head = a->*next;
  if (a->*next) (a->*next)->*prev = a->*prev; else l->tail = a->*prev;
  a->*next = a->*prev = nullptr;
}
void append(list* l, rx_assoc* rx_assoc::*next, rx_assoc* rx_assoc::*prev, rx_assoc* a) {
  a->*next = nullptr;
  a->*prev = l->tail;
  if (l->tail) l->tail->*next = a; else l->head = a;
  l->tail = a;
}

// ---------------------------------------------------------------------------------------------
// Per address: the bytes charged and the address's incomplete calls. An entry exists while an
// association refers to it (one that is charged or on the address's list); the table grows with
// the entries.

}  // namespace

struct rx_peer_held {
  rx_peer_held* next;   // hash chain, or the free list
  std::uint32_t addr;
  std::int64_t held;
  list incomplete;
  std::uint32_t refs;   // associations whose held_peer it is
};

namespace {

using peer_entry = rx_peer_held;

peer_entry* first_buckets[64];
peer_entry** table = first_buckets;
std::uint32_t nbuckets = 64;
std::uint32_t nentries;
peer_entry* free_entries;

std::uint32_t bucket(std::uint32_t addr) {
  std::uint32_t x = addr;
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x & (nbuckets - 1);
}

void grow() {
  const std::uint32_t n = nbuckets * 2;
  auto* t = static_cast<peer_entry**>(std::calloc(n, sizeof(peer_entry*)));
  if (!t) return;   // longer chains; look-ups stay right
  peer_entry** old = table;
  const std::uint32_t old_n = nbuckets;
  table = t;
  nbuckets = n;
  for (std::uint32_t b = 0; b < old_n; ++b)
    for (peer_entry *e = old[b], *next; e; e = next) {
      next = e->next;
      peer_entry** h = &table[bucket(e->addr)];
      e->next = *h;
      *h = e;
    }
  if (old != first_buckets) std::free(old);
}

peer_entry* find_entry(std::uint32_t addr) {
  for (peer_entry* e = table[bucket(addr)]; e; e = e->next)
    if (e->addr == addr) return e;
  return nullptr;
}

// Null when no memory can be had: the caller refuses what needs the entry.
peer_entry* make_entry(std::uint32_t addr) {
  if (peer_entry* e = find_entry(addr)) return e;
  peer_entry* e = free_entries;
  if (e) free_entries = e->next;
  else if (!(e = static_cast<peer_entry*>(rx_sys.malloc(sizeof *e)))) return nullptr;
  if (nentries >= nbuckets) grow();
  *e = peer_entry{.next = nullptr, .addr = addr, .held = 0, .incomplete = {nullptr, nullptr},
                  .refs = 0};
  peer_entry** h = &table[bucket(addr)];
  e->next = *h;
  *h = e;
  ++nentries;
  return e;
}

void free_entry(peer_entry* e) {
  for (peer_entry** p = &table[bucket(e->addr)]; *p; p = &(*p)->next) {
    if (*p != e) continue;
    *p = e->next;
    break;
  }
  --nentries;
  e->next = free_entries;
  free_entries = e;
}

// a refers to its address's entry; false when no memory can be had for it.
bool attach(rx_assoc* a) {
  if (a->held_peer) return true;
  peer_entry* e = make_entry(a->peer_addr);
  if (!e) return false;
  a->held_peer = e;
  ++e->refs;
  return true;
}

// a no longer needs its entry: it is charged nothing and is not on the address's list.
void detach_if_done(rx_assoc* a) {
  peer_entry* e = a->held_peer;
  if (!e || a->held > 0 || a->watch == RX_W_INCOMPLETE) return;
  a->held_peer = nullptr;
  if (--e->refs == 0) free_entry(e);
}

std::int64_t now_ms() { return rx_pass_time.sec * 1000 + rx_pass_time.usec / 1000; }

// ---------------------------------------------------------------------------------------------
// Membership

void leave_watch(rx_assoc* a) {
  if (a->watch == RX_W_NONE) return;
  const bool incomplete = a->watch == RX_W_INCOMPLETE;
  if (incomplete)
    unlink(&a->held_peer->incomplete, &rx_assoc::peer_w_next, &rx_assoc::peer_w_prev, a);
  unlink(&watch_lists[a->watch], &rx_assoc::w_next, &rx_assoc::w_prev, a);
  a->watch = RX_W_NONE;
  if (incomplete) detach_if_done(a);
}

// Onto list w at its tail (the most recent), with the event's time.
void join_watch(rx_assoc* a, rx_watch_t w) {
  leave_watch(a);
  if (w == RX_W_INCOMPLETE) {
    if (!attach(a)) return;
    append(&a->held_peer->incomplete, &rx_assoc::peer_w_next, &rx_assoc::peer_w_prev, a);
  }
  append(&watch_lists[w], &rx_assoc::w_next, &rx_assoc::w_prev, a);
  a->watch = w;
  a->touched_ms = now_ms();
  a->take_epoch = take_epoch;
}

// Whether a still is what its list says.
bool still(const rx_assoc* a, rx_watch_t w) {
  if (a->kind != RX_SERVER) return false;
  switch (w) {
    case RX_W_INCOMPLETE: return a->state == RX_S_RECEIVING;
    case RX_W_WHOLE: return (a->state == RX_S_RECEIVED || a->state == RX_S_SENT) && a->queue.head;
    case RX_W_EXPIRED: return a->state == RX_S_SENDING && a->timer == 0 && !a->waiting;
    case RX_W_NONE: break;
  }
  return false;
}

// The first member of list w that still belongs there (others are dropped on the way).
rx_assoc* first_of(rx_watch_t w) {
  while (rx_assoc* a = watch_lists[w].head) {
    if (still(a, w)) return a;
    leave_watch(a);
  }
  return nullptr;
}

void uncharge_all(rx_assoc* a) {
  if (a->held == 0) return;
  held_total -= a->held;
  if (a->held_peer) a->held_peer->held -= a->held;
  a->held = 0;
  a->held_pkts = 0;
}

void give_up(rx_assoc* a, std::uint32_t* counter) {
  ++*counter;
  rx_cleanup_ass(a);
}

bool stalled(const rx_assoc* a, const rx_assoc* self) {
  return a && a != self && now_ms() - a->touched_ms >= bounds.stall_ms;
}

// The least recent incomplete call of the address, or of all (e null), other than self.
rx_assoc* oldest_incomplete(peer_entry* e, const rx_assoc* self) {
  for (;;) {
    rx_assoc* a = e ? e->incomplete.head : first_of(RX_W_INCOMPLETE);
    if (a == self) a = e ? a->peer_w_next : a->w_next;
    if (!a || still(a, RX_W_INCOMPLETE)) return a;
    leave_watch(a);
  }
}

}  // namespace

rx_usage rx_use;

// ---------------------------------------------------------------------------------------------
// The engine's side

bool rx_admit(rx_assoc* a, bool new_call, std::int64_t freed) {
  if (!attach(a)) {   // no memory for the address's entry
    ++(new_call ? rx_use.refused : rx_use.dropped);
    return false;
  }
  peer_entry* e = a->held_peer;
  const std::int64_t cost = HELD_PACKET + (a->held == 0 || a->held == freed ? HELD_ASSOC : 0);
  const std::int64_t per_addr = new_call ? bounds.held_per_addr / 4 * 3 : bounds.held_per_addr;
  const std::int64_t total = new_call ? bounds.held_total / 4 * 3 : bounds.held_total;
  while (e->held - freed + cost > per_addr) {
    rx_assoc* b = oldest_incomplete(e, a);
    if (!stalled(b, a)) break;
    give_up(b, &rx_use.given_up);
  }
  while (held_total - freed + cost > total) {
    rx_assoc* b = oldest_incomplete(nullptr, a);
    if (!stalled(b, a)) break;
    give_up(b, &rx_use.given_up);
  }
  if (e->held - freed + cost <= per_addr && held_total - freed + cost <= total) return true;
  ++(new_call ? rx_use.refused : rx_use.dropped);
  detach_if_done(a);
  return false;
}

void rx_held_stored(rx_assoc* a) {
  if (!attach(a)) return;   // no memory: the segment is kept, uncharged
  const std::int64_t cost = HELD_PACKET + (a->held == 0 ? HELD_ASSOC : 0);
  a->held += cost;
  ++a->held_pkts;
  a->held_peer->held += cost;
  held_total += cost;
  join_watch(a, a->state == RX_S_RECEIVING ? RX_W_INCOMPLETE : RX_W_WHOLE);
}

void rx_held_released(rx_assoc* a, std::uint32_t packets) {
  if (a->held == 0) return;
  if (!a->queue.head || packets >= a->held_pkts) {
    uncharge_all(a);
    if (a->watch == RX_W_WHOLE) leave_watch(a);
  } else {
    const std::int64_t n = HELD_PACKET * packets;
    a->held -= n;
    a->held_pkts -= packets;
    held_total -= n;
    a->held_peer->held -= n;
  }
  detach_if_done(a);
}

void rx_held_forget(rx_assoc* a) {
  leave_watch(a);
  uncharge_all(a);
  detach_if_done(a);
}

void rx_reply_expired(rx_assoc* a) { join_watch(a, RX_W_EXPIRED); }

void rx_call_looked_for() { ++take_epoch; }

void rx_end_idle() {
  const std::int64_t now = now_ms();
  for (rx_watch_t w : {RX_W_INCOMPLETE, RX_W_EXPIRED, RX_W_WHOLE}) {
    while (rx_assoc* a = first_of(w)) {
      if (now - a->touched_ms < bounds.idle_ms) break;
      if (w == RX_W_WHOLE && a->take_epoch != take_epoch) {   // a server loop will take it
        leave_watch(a);
        continue;
      }
      give_up(a, &rx_use.idle_ended);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Settings and counters

int rx_setbounds(const rx_bounds* b) {
  if (!b || b->held_per_addr < 16384 || b->held_total < 16384 || b->stall_ms < RX_TICK ||
      b->idle_ms < RX_TICK)
    return -1;   // record untouched
  bounds = *b;
  return 0;
}

void rx_getbounds(rx_bounds* b) { *b = bounds; }

void rx_getusage(rx_usage* u) {
  *u = rx_use;
  u->assocs = rx_ass_cnt;
  u->held = held_total;
  rx_reply_gauges(&u->replies, &u->reply_bytes);
  rx_recall_gauges(u);
}

std::int64_t rx_held_by(std::uint32_t addr) {
  const peer_entry* e = find_entry(addr);
  return e ? e->held : 0;
}
