// rx_bounds: what peers can make the endpoint hold, and the end of exchanges that make no progress.
//
// Every server association that holds call data not yet taken is charged the memory of its
// records: the association itself and each queued packet. The charge is kept per peer address
// (all its ports) and in total, and each has a bound. A segment that starts a new call is stored
// only while both stay below three quarters of their bound, so that calls under way keep room to
// finish; a segment of a call under way, up to the bound itself.
//
// Before refusing, room is made by giving up incomplete calls that are slow (for a new call, or a
// segment of a call that is not slow itself): a call's progress is
// the bytes it stored, each weighed by its age so that the weight halves with every stall age
// (a rate over the recent past), set against the bytes it holds. A call is slow once what it
// stored lately weighs less than half of what it holds (a call that keeps arriving at rate r
// while holding more than about three stall ages of r; one that stored nothing for a stall
// age), and the slowest goes first: a trickle that feeds a large call a segment at a time loses
// to calls that arrive at a real rate, whatever it claims to become. Room at an address's bound
// comes from that address's slow calls; room in total from the slowest of all, and when none is
// slow, from the address that holds the most, if it holds more than its share of the total (the
// bound divided among the addresses that hold anything) and the one that needs the room does
// not: one address's calls cannot hold the total. A call that is slow itself takes room only
// from calls slower than it.
//
// The measure needs no walk: the weight of what a call stored decays by the same factor for
// every call, so the order of two calls stays as it was until one of them stores a segment.
// Each call keeps log2 of its weighed bytes as of its last segment and its `pace`, that value
// less log2 of what it holds plus its time in stall ages; the lowest pace is the slowest call,
// and a call is slow when its pace, less the time now in stall ages, is below -1. Incomplete
// calls are kept in order of pace in a heap of all of them and a heap per address; addresses in
// order of what they hold in another.
//
// Three lists, each in the order of its members' last event, let the idle checks look at their
// heads only: incomplete calls (by their last segment stored), whole calls not yet taken (by the
// time they became whole), and replies that ran out of time (by that time). An incomplete call or
// a reply that ran out of time ends after the idle age; a whole call not yet taken ends after
// the idle age only where nobody serves: no rx_get_call has looked for calls since it became
// whole, no call is being served (the runtime's dispatcher says when it serves one; a call that
// rx_get_call handed out is served until its reply is put), and the idle age has passed since
// the process last served one (a process that only calls out, whose stray calls no one would
// ever take). A
// member that has moved on since it was listed (its state says so) is dropped from its list and
// heaps when a walk meets it.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "rx/rx_engine.h"
#include "rx/rx_key.h"

namespace {

constexpr std::int64_t HELD_PACKET = sizeof(rx_packet);
constexpr std::int64_t HELD_ASSOC = sizeof(rx_assoc);
// A call is slow when the bytes it stored lately weigh less than 2^SLOW_LOG of what it holds;
// the margin keeps a call that stored all it holds at once from being slow a moment too late.
constexpr double SLOW_LOG = -1.0 + 1e-9;

rx_bounds bounds = {.held_per_addr = std::int64_t(96) << 20,
                    .held_total = std::int64_t(512) << 20,
                    .stall_ms = 6000,
                    .idle_ms = 120000};
std::int64_t held_total;       // bytes charged in all
std::uint32_t take_epoch;      // rx_get_call calls so far
bool serving;                  // the runtime serves a call (rx_serving)
rx_assoc* served;              // the call rx_get_call handed out last, while it may be served
std::uint32_t served_calln;
std::int64_t served_until;     // when the process last served a call (ms; 0: never)

std::int64_t now_ms() { return rx_pass_time.sec * 1000 + rx_pass_time.usec / 1000; }

// ---------------------------------------------------------------------------------------------
// Lists, doubly linked through a pair of members of rx_assoc.

struct list {
  rx_assoc* head;
  rx_assoc* tail;
};
list watch_lists[4];   // indexed by rx_watch_t; RX_W_NONE unused

void unlink(list* l, rx_assoc* a) {
  if (a->w_prev) a->w_prev->w_next = a->w_next; else l->head = a->w_next;
  if (a->w_next) a->w_next->w_prev = a->w_prev; else l->tail = a->w_prev;
  a->w_next = a->w_prev = nullptr;
}
void append(list* l, rx_assoc* a) {
  a->w_next = nullptr;
  a->w_prev = l->tail;
  if (l->tail) l->tail->w_next = a; else l->head = a;
  l->tail = a;
}

// ---------------------------------------------------------------------------------------------
// Heaps: arrays of pointers in the heap order of `before`, each member knowing its place (1 +
// its index, 0 when out) through a member of its own. The array grows and shrinks with them.

template <class T>
struct heap {
  T** v;
  std::uint32_t n;
  std::uint32_t cap;
};

template <class T>
bool heap_resize(heap<T>* h, std::uint32_t cap) {
  auto* v = static_cast<T**>(rx_sys.malloc(std::size_t(cap) * sizeof(T*)));
  if (!v) return false;
  if (h->n) std::memcpy(v, h->v, std::size_t(h->n) * sizeof(T*));
  std::free(h->v);
  rx_returned(std::int64_t(h->cap) * std::int64_t(sizeof(T*)));
  h->v = v;
  h->cap = cap;
  return true;
}

template <class T>
void heap_release(heap<T>* h) {
  std::free(h->v);
  rx_returned(std::int64_t(h->cap) * std::int64_t(sizeof(T*)));
  *h = heap<T>{nullptr, 0, 0};
}

template <class T, std::uint32_t T::*Ix, bool (*Before)(const T*, const T*)>
struct heap_ops {
  static void put(heap<T>* h, std::uint32_t i, T* x) {
    h->v[i] = x;
    x->*Ix = i + 1;
  }
  static void up(heap<T>* h, std::uint32_t i) {
    T* x = h->v[i];
    while (i > 0) {
      const std::uint32_t p = (i - 1) / 2;
      if (!Before(x, h->v[p])) break;
      put(h, i, h->v[p]);
      i = p;
    }
    put(h, i, x);
  }
  static void down(heap<T>* h, std::uint32_t i) {
    T* x = h->v[i];
    for (;;) {
      std::uint32_t c = 2 * i + 1;
      if (c >= h->n) break;
      if (c + 1 < h->n && Before(h->v[c + 1], h->v[c])) ++c;
      if (!Before(h->v[c], x)) break;
      put(h, i, h->v[c]);
      i = c;
    }
    put(h, i, x);
  }
  static void fix_at(heap<T>* h, std::uint32_t i) {
    if (i > 0 && Before(h->v[i], h->v[(i - 1) / 2])) up(h, i);
    else down(h, i);
  }
  // False when no memory can be had for it: x stays out.
  static bool push(heap<T>* h, T* x) {
    if (h->n == h->cap && !heap_resize(h, h->cap ? h->cap * 2 : 16)) return false;
    put(h, h->n++, x);
    up(h, h->n - 1);
    return true;
  }
  static void remove(heap<T>* h, T* x) {
    const std::uint32_t i = x->*Ix - 1;
    x->*Ix = 0;
    if (i != --h->n) {
      put(h, i, h->v[h->n]);
      fix_at(h, i);
    }
    if (h->cap > 64 && h->n < h->cap / 4) heap_resize(h, h->cap / 2);
  }
  static void fix(heap<T>* h, T* x) { fix_at(h, x->*Ix - 1); }
  static void rebuild(heap<T>* h) {
    for (std::uint32_t i = h->n / 2; i-- > 0;) down(h, i);
  }
  // The first in order other than self (null when there is none).
  static T* first_but(const heap<T>* h, const T* self) {
    if (h->n == 0) return nullptr;
    if (h->v[0] != self) return h->v[0];
    if (h->n == 1) return nullptr;
    return h->n == 2 || Before(h->v[1], h->v[2]) ? h->v[1] : h->v[2];
  }
};

bool slower(const rx_assoc* a, const rx_assoc* b) { return a->pace < b->pace; }
using all_calls = heap_ops<rx_assoc, &rx_assoc::slow_ix, slower>;
using addr_calls = heap_ops<rx_assoc, &rx_assoc::peer_slow_ix, slower>;
heap<rx_assoc> incomplete_calls;   // every incomplete call, slowest first

}  // namespace

// ---------------------------------------------------------------------------------------------
// Per address: the bytes charged and the address's incomplete calls. An entry exists while an
// association refers to it (one that is charged or incomplete); the table grows and shrinks
// with the entries.

struct rx_peer_held {
  rx_peer_held* next;   // hash chain, or the free list
  std::uint32_t addr;
  std::int64_t held;
  heap<rx_assoc> calls;   // its incomplete calls, slowest first
  std::uint32_t refs;     // associations whose held_peer it is
  std::uint32_t held_ix;  // 1 + its place among the addresses by bytes held
};

namespace {

using peer_entry = rx_peer_held;

bool holds_more(const peer_entry* a, const peer_entry* b) { return a->held > b->held; }
using by_held = heap_ops<peer_entry, &peer_entry::held_ix, holds_more>;
heap<peer_entry> addresses;   // every entry, the one that holds most first
std::uint32_t n_holding;      // entries that hold anything

constexpr std::uint32_t FIRST_BUCKETS = 64;
constexpr std::uint32_t FREE_ENTRIES_KEPT = 64;
peer_entry* first_buckets[FIRST_BUCKETS];
peer_entry** table = first_buckets;
std::uint32_t nbuckets = FIRST_BUCKETS;
std::uint32_t nentries;
peer_entry* free_entries;
std::uint32_t n_free_entries;

std::uint32_t bucket(std::uint32_t addr) {
  std::uint32_t x = addr;
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x & (nbuckets - 1);
}

// The table with n buckets; without memory it stays as it is (longer chains, look-ups right).
void rehash(std::uint32_t n) {
  peer_entry** t = first_buckets;
  if (n != FIRST_BUCKETS) {
    t = static_cast<peer_entry**>(std::calloc(n, sizeof(peer_entry*)));
    if (!t) return;
  }
  peer_entry** old = table;
  const std::uint32_t old_n = nbuckets;
  peer_entry* all = nullptr;   // the entries, taken out first: the old table may be the new one
  for (std::uint32_t b = 0; b < old_n; ++b)
    for (peer_entry *e = old[b], *next; e; e = next) {
      next = e->next;
      e->next = all;
      all = e;
    }
  if (t == first_buckets) std::memset(first_buckets, 0, sizeof first_buckets);
  table = t;
  nbuckets = n;
  for (peer_entry *e = all, *next; e; e = next) {
    next = e->next;
    peer_entry** h = &table[bucket(e->addr)];
    e->next = *h;
    *h = e;
  }
  if (old != first_buckets) {
    std::free(old);
    rx_returned(std::int64_t(old_n) * std::int64_t(sizeof(peer_entry*)));
  }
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
  heap<rx_assoc> calls = {nullptr, 0, 0};   // a small array an entry kept on the free list
  if (e) {
    free_entries = e->next;
    --n_free_entries;
    calls = e->calls;
  } else if (!(e = static_cast<peer_entry*>(rx_sys.malloc(sizeof *e)))) {
    return nullptr;
  }
  *e = peer_entry{.next = nullptr, .addr = addr, .held = 0, .calls = calls, .refs = 0,
                  .held_ix = 0};
  if (!by_held::push(&addresses, e)) {
    e->next = free_entries;
    free_entries = e;
    ++n_free_entries;
    return nullptr;
  }
  if (nentries >= nbuckets) rehash(nbuckets * 2);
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
  by_held::remove(&addresses, e);
  if (n_free_entries < FREE_ENTRIES_KEPT) {   // with its array, if that is small
    if (e->calls.cap > 16) heap_release(&e->calls);
    e->next = free_entries;
    free_entries = e;
    ++n_free_entries;
  } else {
    heap_release(&e->calls);
    std::free(e);
    rx_returned(sizeof *e);
  }
  if (nbuckets > FIRST_BUCKETS && nentries < nbuckets / 8) rehash(nbuckets / 2);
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

// a no longer needs its entry: it is charged nothing and is not among the incomplete calls.
void detach_if_done(rx_assoc* a) {
  peer_entry* e = a->held_peer;
  if (!e || a->held > 0 || a->watch == RX_W_INCOMPLETE) return;
  a->held_peer = nullptr;
  if (--e->refs == 0) free_entry(e);
}

// What a's address holds changes by n bytes.
void charge(rx_assoc* a, std::int64_t n) {
  peer_entry* e = a->held_peer;
  a->held += n;
  held_total += n;
  const bool held_before = e->held > 0;
  e->held += n;
  if (held_before != (e->held > 0)) held_before ? --n_holding : ++n_holding;
  by_held::fix(&addresses, e);
}

// ---------------------------------------------------------------------------------------------
// Membership

double stall_ages(std::int64_t ms) { return double(ms) / double(bounds.stall_ms); }

void leave_watch(rx_assoc* a) {
  if (a->watch == RX_W_NONE) return;
  const bool incomplete = a->watch == RX_W_INCOMPLETE;
  if (incomplete) {
    if (a->slow_ix) all_calls::remove(&incomplete_calls, a);
    if (a->peer_slow_ix) addr_calls::remove(&a->held_peer->calls, a);
  }
  unlink(&watch_lists[a->watch], a);
  a->watch = RX_W_NONE;
  if (incomplete) detach_if_done(a);
}

// Onto list w at its tail (the most recent), with the event's time.
void join_watch(rx_assoc* a, rx_watch_t w) {
  if (a->watch == w) {
    unlink(&watch_lists[w], a);   // it stays in the heaps, if it is in them
  } else {
    leave_watch(a);
    a->watch = w;
  }
  append(&watch_lists[w], a);
  a->touched_ms = now_ms();
  a->take_epoch = take_epoch;
}

// An incomplete call in its place among the others, by its pace now. Without memory for the
// heaps it stays out of them: it is then given up only by the idle age.
void place(rx_assoc* a) {
  a->pace = a->stored_log - std::log2(double(a->held)) + stall_ages(a->touched_ms);
  if (a->slow_ix) all_calls::fix(&incomplete_calls, a);
  else all_calls::push(&incomplete_calls, a);
  heap<rx_assoc>* mine = &a->held_peer->calls;
  if (a->peer_slow_ix) addr_calls::fix(mine, a);
  else addr_calls::push(mine, a);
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
  if (a->held_peer) {
    charge(a, -a->held);
  } else {
    held_total -= a->held;
    a->held = 0;
  }
  a->held_pkts = 0;
}

void give_up(rx_assoc* a, std::uint32_t* counter) {
  ++*counter;
  rx_cleanup_ass(a);
}

// The slowest incomplete call in h other than self (members that moved on are dropped).
template <class Ops>
rx_assoc* slowest(heap<rx_assoc>* h, const rx_assoc* self) {
  for (;;) {
    rx_assoc* a = Ops::first_but(h, self);
    if (!a || still(a, RX_W_INCOMPLETE)) return a;
    leave_watch(a);
  }
}

bool slow(const rx_assoc* a, std::int64_t now) {
  return a->pace - stall_ages(now) < SLOW_LOG || now - a->touched_ms >= bounds.stall_ms;
}

// At the total bound, when no call is slow: the slowest call of the address that holds the most,
// if that is more than its share and the address of self (which will hold `mine`) stays within
// its own.
rx_assoc* beyond_share(const peer_entry* e, const rx_assoc* self, std::int64_t mine,
                       std::int64_t total) {
  const std::uint32_t n = n_holding + (e->held > 0 ? 0 : 1);
  const std::int64_t share = total / std::int64_t(n);
  if (mine > share) return nullptr;
  peer_entry* big = addresses.n ? addresses.v[0] : nullptr;
  if (!big || big == e || big->held <= share) return nullptr;
  return slowest<addr_calls>(&big->calls, self);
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
  const std::int64_t now = now_ms();
  // A call that is slow itself makes room only from calls slower than it, and never from an
  // address's share: trickles do not take turns at the cost of calls that progress faster, and a
  // long call at a modest rate still wins room from trickles and silent calls.
  const bool self_slow = !new_call && a->slow_ix && slow(a, now);
  const auto may_give_up = [&](const rx_assoc* b) {
    return b && slow(b, now) && (!self_slow || b->pace < a->pace);
  };
  while (e->held - freed + cost > per_addr) {
    rx_assoc* b = slowest<addr_calls>(&e->calls, a);
    if (!may_give_up(b)) break;
    give_up(b, &rx_use.given_up);
  }
  while (held_total - freed + cost > total) {
    rx_assoc* b = slowest<all_calls>(&incomplete_calls, a);
    if (!may_give_up(b)) b = self_slow ? nullptr : beyond_share(e, a, e->held - freed + cost, total);
    if (!b) break;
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
  charge(a, cost);
  ++a->held_pkts;
  if (a->state != RX_S_RECEIVING) return join_watch(a, RX_W_WHOLE);
  // What the call stored before this segment, weighed by its age; a new call starts afresh.
  double weighed = double(cost);
  if (a->watch == RX_W_INCOMPLETE && a->seq != 0)
    weighed += std::exp2(a->stored_log - stall_ages(now_ms() - a->touched_ms));
  a->stored_log = std::log2(weighed);
  join_watch(a, RX_W_INCOMPLETE);
  place(a);
}

void rx_held_released(rx_assoc* a, std::uint32_t packets) {
  if (a->held == 0) return;
  if (!a->queue.head || packets >= a->held_pkts) {
    uncharge_all(a);
    if (a->watch == RX_W_WHOLE) leave_watch(a);
  } else {
    a->held_pkts -= packets;
    if (a->held_peer) {
      charge(a, -HELD_PACKET * packets);
    } else {
      a->held -= HELD_PACKET * packets;
      held_total -= HELD_PACKET * packets;
    }
  }
  detach_if_done(a);
}

void rx_held_forget(rx_assoc* a) {
  if (a == served) {
    served = nullptr;
    served_until = now_ms();
  }
  leave_watch(a);
  uncharge_all(a);
  detach_if_done(a);
}

void rx_reply_expired(rx_assoc* a) { join_watch(a, RX_W_EXPIRED); }

void rx_call_looked_for() {
  ++take_epoch;
  served = nullptr;
}

void rx_call_handed_out(rx_assoc* a) {
  served = a;
  served_calln = a->calln;
}

void rx_serving(bool on) {
  serving = on;
  if (!on) served_until = tm_now_us() / 1000;
}

// Whether the process serves a call now: the runtime says so, or the call rx_get_call handed
// out last still waits for its reply. When that is over, the idle age runs from then on.
static bool serves(std::int64_t now) {
  if (serving) return true;
  if (!served) return false;
  if (served->kind == RX_SERVER && served->state == RX_S_RECEIVED && served->calln == served_calln)
    return true;
  served = nullptr;
  served_until = now;
  return false;
}

void rx_end_idle() {
  const std::int64_t now = now_ms();
  if (served_until > now) served_until = 0;   // a clock of another endpoint's (tests)
  for (rx_watch_t w : {RX_W_INCOMPLETE, RX_W_EXPIRED, RX_W_WHOLE}) {
    if (w == RX_W_WHOLE && serves(now)) break;   // the server loop will take them
    while (rx_assoc* a = first_of(w)) {
      const std::int64_t since =
          w == RX_W_WHOLE && served_until > a->touched_ms ? served_until : a->touched_ms;
      if (now - since < bounds.idle_ms) break;
      if (w == RX_W_WHOLE && a->take_epoch != take_epoch) {   // a server loop will take it
        leave_watch(a);
        continue;
      }
      give_up(a, &rx_use.idle_ended);
    }
  }
  rx_give_back();
}

// ---------------------------------------------------------------------------------------------
// Settings and counters

int rx_setbounds(const rx_bounds* b) {
  if (!b || b->held_per_addr < 16384 || b->held_total < 16384 || b->stall_ms < RX_TICK ||
      b->idle_ms < RX_TICK)
    return -1;   // record untouched
  const bool new_stall = b->stall_ms != bounds.stall_ms;
  bounds = *b;
  if (!new_stall) return 0;
  // The paces in stall ages of the new length: the order of the calls may change.
  for (std::uint32_t i = 0; i < incomplete_calls.n; ++i) {
    rx_assoc* a = incomplete_calls.v[i];
    a->pace = a->stored_log - std::log2(double(a->held)) + stall_ages(a->touched_ms);
  }
  all_calls::rebuild(&incomplete_calls);
  for (std::uint32_t i = 0; i < addresses.n; ++i) addr_calls::rebuild(&addresses.v[i]->calls);
  return 0;
}

void rx_getbounds(rx_bounds* b) { *b = bounds; }

void rx_getusage(rx_usage* u) {
  *u = rx_use;
  u->assocs = rx_ass_cnt;
  u->held = held_total;
  rx_reply_gauges(&u->replies, &u->reply_bytes);
  rx_recall_gauges(u);
  u->proven = rx_proven_count();
}

std::int64_t rx_held_by(std::uint32_t addr) {
  const peer_entry* e = find_entry(addr);
  return e ? e->held : 0;
}
