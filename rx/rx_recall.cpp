// rx_recall: what a server remembers of the calls it has run, so that none runs twice.
//
// A server association holds one exchange of one client endpoint and may go long before that
// client stops resending its call: its reply gave up, a collection released it, the client's port
// was reported closed. So every call handed out to be run leaves a record of its endpoint here:
// the call number, when the call first arrived and when its exchange ended, and, for the
// endpoint's call 1, what tells a restarted client from a copy of that call (a keyed hash of the
// whole call, and the incarnation a marked client carries). The receive handlers consult it
// before they start any call: a call number that is not newer than the record's is a resend of
// a call already run, answered with an error packet and never run again.
//
// Records are compact (no buffers) and kept apart from the associations and their bounds, in a
// ring of chunks in the order they took their place there, with a hash index by endpoint. A
// record lasts at least rx_recall_keep_ms (M, 200 s) after its call ended; the ring's head is
// looked at on every engine pass, and a record that is still young when it reaches the head
// takes a new place at the tail, so that the head is always the oldest place and whole chunks
// go back to the heap as the records in them expire. At the table's bound the oldest record may
// go early, once its call first arrived more than the classic retransmission span ago (a client
// of the classic rules resends no longer); records of clients proven to receive at their address
// would stay M (RX_RC_PROVEN: nothing sets it yet). When no record can go, the new call is
// dropped and its sender resends it.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "rx/rx_engine.h"

std::int32_t rx_recall_keep_ms = 200000;
std::int32_t rx_reply_patience_ms = RX_DEFAULT_TMO;

std::int64_t rx_classic_span_ms() {
  return std::int64_t(rx.base_tmo) * ((std::int64_t(2) << std::min(rx.retry_limit, 20)) - 1);
}

// ---------------------------------------------------------------------------------------------
// Random values: the hash key (one per process image: a forked process that keeps the endpoint
// keeps the records and must hash as they were hashed) and the incarnation (one per process).

static void draw_random(void* out, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(out);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(p + got, n - got, 0);
    if (r > 0) {
      got += std::size_t(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  if (got == n) return;
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    while (got < n) {
      const ssize_t r = ::read(fd, p + got, n - got);
      if (r <= 0) break;
      got += std::size_t(r);
    }
    ::close(fd);
  }
  // Without either, the clock and the process id: different per process, not secret.
  std::uint64_t x = std::uint64_t(tm_now_us()) ^ (std::uint64_t(::getpid()) << 32) ^
                    std::uint64_t(reinterpret_cast<std::uintptr_t>(&x));
  for (; got < n; ++got) {
    x = (x ^ (x >> 31)) * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
    p[got] = std::uint8_t(x >> 56);
  }
}

static std::uint64_t key[2];
static bool keyed;

static const std::uint64_t* hash_key() {
  if (!keyed) {
    draw_random(key, sizeof key);
    keyed = true;
  }
  return key;
}

std::uint32_t rx_incarnation() {
  static std::uint32_t inc;
  static pid_t drawn_by;
  if (inc == 0 || drawn_by != ::getpid()) {
    do draw_random(&inc, sizeof inc); while (inc == 0);
    drawn_by = ::getpid();
  }
  return inc;
}

void rx_stamp_call(std::uint8_t* header) {
  if (!rx_prof.mark) return;   // classic: the header as the classic rules write it
  header[22] = RX_INC_CAPABILITY[0];
  header[23] = RX_INC_CAPABILITY[1];
  zt_put_be32(header + 24, rx_incarnation());
}

// ---------------------------------------------------------------------------------------------
// SipHash-2-4, streaming, with the 64- or 128-bit output.

namespace {

struct sip {
  std::uint64_t v0, v1, v2, v3;
  std::uint64_t tail;
  int ntail;
  std::uint64_t len;
  bool wide;
};

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void rounds(sip& s, int n) {
  for (int i = 0; i < n; ++i) {
    s.v0 += s.v1; s.v1 = rotl(s.v1, 13); s.v1 ^= s.v0; s.v0 = rotl(s.v0, 32);
    s.v2 += s.v3; s.v3 = rotl(s.v3, 16); s.v3 ^= s.v2;
    s.v0 += s.v3; s.v3 = rotl(s.v3, 21); s.v3 ^= s.v0;
    s.v2 += s.v1; s.v1 = rotl(s.v1, 17); s.v1 ^= s.v2; s.v2 = rotl(s.v2, 32);
  }
}

void sip_init(sip& s, const std::uint64_t k[2], bool wide) {
  s.v0 = 0x736f6d6570736575ull ^ k[0];
  s.v1 = 0x646f72616e646f6dull ^ k[1];
  s.v2 = 0x6c7967656e657261ull ^ k[0];
  s.v3 = 0x7465646279746573ull ^ k[1];
  if (wide) s.v1 ^= 0xee;
  s.tail = 0;
  s.ntail = 0;
  s.len = 0;
  s.wide = wide;
}

inline void compress(sip& s, std::uint64_t m) {
  s.v3 ^= m;
  rounds(s, 2);
  s.v0 ^= m;
}

void sip_update(sip& s, const std::uint8_t* p, std::size_t n) {
  s.len += n;
  while (n > 0 && s.ntail > 0) {   // complete the word begun before
    s.tail |= std::uint64_t(*p++) << (8 * s.ntail);
    --n;
    if (++s.ntail == 8) {
      compress(s, s.tail);
      s.tail = 0;
      s.ntail = 0;
    }
  }
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t m = 0;
    for (int i = 7; i >= 0; --i) m = m << 8 | p[i];
    compress(s, m);
  }
  for (; n > 0; --n) s.tail |= std::uint64_t(*p++) << (8 * s.ntail++);
}

void sip_final(sip& s, std::uint8_t* out) {
  const std::uint64_t b = s.len << 56 | s.tail;
  compress(s, b);
  s.v2 ^= s.wide ? 0xee : 0xff;
  rounds(s, 4);
  std::uint64_t h = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  for (int i = 0; i < 8; ++i) out[i] = std::uint8_t(h >> (8 * i));
  if (!s.wide) return;
  s.v1 ^= 0xdd;
  rounds(s, 4);
  h = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  for (int i = 0; i < 8; ++i) out[8 + i] = std::uint8_t(h >> (8 * i));
}

}  // namespace

// The plain function, for the tests of the hash itself.
void rx_siphash(const std::uint8_t k[16], const std::uint8_t* p, std::size_t n, bool wide,
                std::uint8_t* out) {
  std::uint64_t kk[2] = {0, 0};
  for (int i = 7; i >= 0; --i) {
    kk[0] = kk[0] << 8 | k[i];
    kk[1] = kk[1] << 8 | k[8 + i];
  }
  sip s;
  sip_init(s, kk, wide);
  sip_update(s, p, n);
  sip_final(s, out);
}

void rx_call_hash(const rx_packet* p, std::uint32_t count, std::int32_t first_len,
                  std::uint8_t flags, std::uint8_t out[16]) {
  sip s;
  sip_init(s, hash_key(), true);
  std::uint32_t total = 0;
  for (std::uint32_t i = 0; p && i < count; ++i, p = p->next) {
    const std::int32_t n = i == 0 && first_len >= 0 ? first_len : p->data_len;
    if (n <= 0) continue;
    sip_update(s, p->raw + RX_HDR_LEN, std::size_t(n));
    total += std::uint32_t(n);
  }
  const std::uint8_t tail[8] = {flags, 0, 0, 0, std::uint8_t(total), std::uint8_t(total >> 8),
                                std::uint8_t(total >> 16), std::uint8_t(total >> 24)};
  sip_update(s, tail, sizeof tail);
  sip_final(s, out);
}

// ---------------------------------------------------------------------------------------------
// The table

namespace {

constexpr int CHUNK = 1024;
struct chunk {
  chunk* next;
  rx_recall_rec r[CHUNK];
};

chunk* head_c;           // the oldest place
int head_i;
chunk* tail_c;           // the next place: tail_c->r[tail_i]
int tail_i;
chunk* spare;            // one empty chunk kept, so that a ring that turns over takes no memory
std::int32_t count;
std::int32_t nchunks;
std::int32_t cap = 440000;

constexpr std::uint32_t FIRST_BUCKETS = 64;
rx_recall_rec* first_buckets[FIRST_BUCKETS];
rx_recall_rec** buckets = first_buckets;
std::uint32_t nbuckets = FIRST_BUCKETS;

// The chunks and a large index are mapped from the system and unmapped as they go, so that the
// memory of a flood's records goes back to the system once they expire, whatever the heap does.
void* map_bytes(std::size_t n) {
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}
void unmap_bytes(void* p, std::size_t n) {
  if (p) ::munmap(p, n);
}

// Table times are ms from base_ms, kept in 32 bits; the base moves on long before they would
// run out.
std::int64_t base_ms;
bool based;

// The clock itself, not the pass's time: an exchange may end long after the engine last ran (a
// procedure that took minutes), and its end bounds how long a copy of its call is told as one.
std::int64_t now_ms() { return tm_now_us() / 1000; }

std::int32_t table_time(std::int64_t ms) {
  return std::int32_t(std::clamp<std::int64_t>(ms - base_ms, INT32_MIN + 1, INT32_MAX));
}

void for_each(void (*f)(rx_recall_rec*, std::int64_t), std::int64_t arg) {
  chunk* c = head_c;
  int i = head_i;
  for (std::int32_t n = 0; c && n < count; ++n) {
    f(&c->r[i], arg);
    if (++i == CHUNK) {
      c = c->next;
      i = 0;
    }
  }
}

void shift_times(rx_recall_rec* r, std::int64_t by) {
  const auto shift = [by](std::int32_t& t) {
    t = std::int32_t(std::max<std::int64_t>(std::int64_t(t) - by, INT32_MIN + 1));
  };
  shift(r->placed);
  shift(r->first);
  shift(r->end);
  shift(r->one_end);
}

// The base, set with the first record and moved on once a quarter of the range has passed.
void rebase(std::int64_t now) {
  if (!based) {
    base_ms = now;
    based = true;
    return;
  }
  constexpr std::int64_t QUARTER = std::int64_t(1) << 29;
  if (now - base_ms < 2 * QUARTER) return;
  const std::int64_t by = now - base_ms - QUARTER;
  for_each(shift_times, by);
  base_ms += by;
}

std::uint32_t bucket_of(std::uint32_t addr, std::uint16_t port) {
  std::uint8_t b[6];
  std::memcpy(b, &addr, 4);
  std::memcpy(b + 4, &port, 2);
  sip s;
  sip_init(s, hash_key(), false);
  sip_update(s, b, sizeof b);
  std::uint8_t out[8];
  sip_final(s, out);
  std::uint32_t h;
  std::memcpy(&h, out, sizeof h);
  return h & (nbuckets - 1);
}

rx_recall_rec** slot_of(const rx_recall_rec* r) {
  for (rx_recall_rec** p = &buckets[bucket_of(r->addr, r->port)]; *p; p = &(*p)->chain)
    if (*p == r) return p;
  return nullptr;
}

void index_add(rx_recall_rec* r) {
  rx_recall_rec** h = &buckets[bucket_of(r->addr, r->port)];
  r->chain = *h;
  *h = r;
}

void index_remove(rx_recall_rec* r) {
  if (rx_recall_rec** p = slot_of(r)) *p = r->chain;
  r->chain = nullptr;
}

// The index at n buckets (a power of two); as it was when no memory can be had.
void rehash(std::uint32_t n) {
  rx_recall_rec** t = first_buckets;
  if (n > FIRST_BUCKETS) {   // mapped pages come zeroed
    t = static_cast<rx_recall_rec**>(map_bytes(std::size_t(n) * sizeof *t));
    if (!t) return;
  }
  rx_recall_rec* all = nullptr;   // every record, through their chains
  for (std::uint32_t b = 0; b < nbuckets; ++b)
    while (rx_recall_rec* r = buckets[b]) {
      buckets[b] = r->chain;
      r->chain = all;
      all = r;
    }
  if (buckets != first_buckets) unmap_bytes(buckets, std::size_t(nbuckets) * sizeof *buckets);
  if (t == first_buckets) std::memset(first_buckets, 0, sizeof first_buckets);
  buckets = t;
  nbuckets = n;
  while (rx_recall_rec* r = all) {
    all = r->chain;
    index_add(r);
  }
}

void drop_chunk(chunk* c) {
  --nchunks;
  if (!spare) {
    spare = c;
    return;
  }
  unmap_bytes(c, sizeof(chunk));
}

// The head record leaves the ring (it is out of the index already).
void pop_head() {
  --count;
  if (++head_i == CHUNK || count == 0) {
    chunk* c = head_c;
    head_c = count == 0 ? nullptr : c->next;
    head_i = 0;
    if (count == 0) tail_c = nullptr, tail_i = 0;
    drop_chunk(c);
    if (count == 0 && spare) {   // nothing left: all of it goes back
      unmap_bytes(spare, sizeof(chunk));
      spare = nullptr;
    }
  }
  if (nbuckets > FIRST_BUCKETS && std::uint32_t(count) < nbuckets / 4) rehash(nbuckets / 2);
}

// A new place at the tail, not yet in the index; null when no memory can be had.
rx_recall_rec* push_tail() {
  if (!tail_c || tail_i == CHUNK) {
    chunk* c = spare;
    spare = nullptr;
    if (!c) c = static_cast<chunk*>(map_bytes(sizeof(chunk)));
    if (!c) return nullptr;
    c->next = nullptr;
    ++nchunks;
    if (tail_c) tail_c->next = c;
    else head_c = c, head_i = 0;
    tail_c = c;
    tail_i = 0;
  }
  ++count;
  if (std::uint32_t(count) > nbuckets) rehash(nbuckets * 2);
  return &tail_c->r[tail_i++];
}

rx_recall_rec* head() { return count > 0 ? &head_c->r[head_i] : nullptr; }

void remove_head() {
  index_remove(head());
  pop_head();
}

// The head record takes a new place at the tail; false when it had to go instead.
bool rotate_head(std::int64_t now) {
  rx_recall_rec r = *head();
  remove_head();
  rx_recall_rec* t = push_tail();
  if (!t) {
    ++rx_use.records_evicted;
    return false;
  }
  *t = r;
  t->placed = table_time(now);
  index_add(t);
  return true;
}

bool expired(const rx_recall_rec* r, std::int64_t now) {
  return now - rx_recall_ms(r->end) > rx_recall_keep_ms;
}

// Whether r may go at the table's bound: its call first arrived longer ago than any client of the
// classic rules resends it (a proven client's record only after the whole time).
bool may_go(const rx_recall_rec* r, std::int64_t now) {
  const std::int64_t age = now - rx_recall_ms(r->first);
  return (r->flags & RX_RC_PROVEN) ? expired(r, now) : age > rx_classic_span_ms();
}

// Makes room at the bound: looks at a few of the oldest places.
bool make_room(std::int64_t now) {
  for (int looked = 0; looked < 8 && count > 0; ++looked) {
    const rx_recall_rec* h = head();
    if (expired(h, now)) {
      remove_head();
      return true;
    }
    if (may_go(h, now)) {
      remove_head();
      ++rx_use.records_evicted;
      return true;
    }
    // The oldest place holds a record used since it took it (a newer call of its endpoint): it
    // takes a new place, and the next is looked at. Else every record behind is younger.
    if (h->first <= h->placed) return false;
    if (!rotate_head(now)) return true;   // it went
  }
  return false;
}

rx_recall_rec* find(std::uint32_t addr, std::uint16_t port) {
  for (rx_recall_rec* r = buckets[bucket_of(addr, port)]; r; r = r->chain)
    if (r->addr == addr && r->port == port) return r;
  return nullptr;
}

void note(rx_assoc* a) {
  if (!(a->exch & RX_X_TAKEN)) return;
  const std::int64_t now = now_ms();
  rebase(now);
  rx_recall_rec* r = find(a->peer_addr, a->peer_port);
  if (!r) {
    // The bound was checked when the call began; calls begun meanwhile may take the table a
    // little beyond it.
    if (count >= cap) make_room(now);
    r = push_tail();
    if (!r && count > 0) {   // no memory: the oldest record makes way
      remove_head();
      ++rx_use.records_evicted;
      r = push_tail();
    }
    if (!r) return;   // the association still guards its exchange while it lives
    *r = rx_recall_rec{};
    r->addr = a->peer_addr;
    r->port = a->peer_port;
    r->placed = table_time(now);
    index_add(r);
  }
  r->calln = a->calln;
  r->first = table_time(a->arrived_ms);
  r->end = table_time((a->exch & RX_X_ENDED) ? a->ended_ms : now);
  if (a->id.flags & RX_ID_INC) {   // a marked client's process; one before it is gone
    if ((r->flags & RX_RC_INC) && r->inc != a->id.inc) {
      r->prev_inc = r->inc;
      r->flags |= RX_RC_PREV;
    }
    r->inc = a->id.inc;
    r->flags |= RX_RC_INC;
  } else {
    r->flags &= std::uint8_t(~RX_RC_INC);
  }
  if (a->calln != 1) return;
  r->flags |= RX_RC_ONE;
  r->one_flags = a->id.flags;
  r->one_inc = a->id.inc;
  std::memcpy(r->one_hash, a->id.hash, sizeof r->one_hash);
  r->one_end = r->end;
}

}  // namespace

std::int64_t rx_recall_ms(std::int32_t t) { return base_ms + t; }

const rx_recall_rec* rx_recall_find(std::uint32_t addr, std::uint16_t port) {
  return count > 0 ? find(addr, port) : nullptr;
}

bool rx_recall_room(std::uint32_t addr, std::uint16_t port) {
  if (count < cap || find(addr, port)) return true;
  return make_room(now_ms());
}

void rx_recall_taken(rx_assoc* a) {
  a->exch = std::uint8_t((a->exch | RX_X_TAKEN) & ~RX_X_ENDED);
  note(a);
}

void rx_recall_ended(rx_assoc* a) {
  if (!(a->exch & RX_X_TAKEN) || (a->exch & RX_X_ENDED)) return;
  a->exch |= RX_X_ENDED;
  a->ended_ms = now_ms();
  note(a);
}

void rx_recall_tick() {
  if (count == 0) return;
  const std::int64_t now = now_ms();
  for (int n = 0; n < 4096 && count > 0; ++n) {   // a fraction of a ms of work per pass at most
    const rx_recall_rec* h = head();
    if (now - rx_recall_ms(h->placed) <= rx_recall_keep_ms) break;   // all behind are younger
    if (expired(h, now)) remove_head();
    else rotate_head(now);
  }
}

void rx_recall_clear() {
  while (count > 0) remove_head();
  unmap_bytes(spare, sizeof(chunk));
  spare = nullptr;
  rehash(FIRST_BUCKETS);
  based = false;
}

void rx_recall_gauges(rx_usage* u) {
  rx_replies_kept(&u->replies_kept, &u->kept_bytes);
  u->records = count;
  u->record_bytes = std::int64_t(nchunks + (spare ? 1 : 0)) * std::int64_t(sizeof(chunk)) +
                    (buckets != first_buckets ? std::int64_t(nbuckets) * std::int64_t(sizeof *buckets)
                                              : 0);
}

int rx_setcallrecords(std::int32_t records) {
  if (records < 64) return -1;   // record untouched
  cap = records;
  return 0;
}

std::int32_t rx_getcallrecords(void) { return cap; }
