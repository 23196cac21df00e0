// rx_key: keyed associations at the datagram boundary (see rx_key.h for the packets).
//
// Fail closed: a keyed datagram whose tag fails, whose key is unknown, whose association is not
// ours or whose counter is outside the window or already in it is dropped and counted before any
// association is made or any byte of it stored. A keyed association takes nothing in the clear:
// an RX association bound to one ignores (and counts) every datagram that did not come through
// it, and ICMP errors about its peer are never acted on. A keyed association never sends in the
// clear either: what it cannot send keyed is dropped (RX sends it again), never sent otherwise.
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "rx/rx_engine.h"
#include "rx/rx_key.h"
#include "runtime/zt_internal.h"

#if ZT_HAVE_SODIUM
#include <sodium.h>
#endif

std::int32_t rx_key_max_assocs = 1024;
bool rx_key_prefix_by_pid;
bool rx_aead_wide;

namespace {

// ---------------------------------------------------------------------------------------------
// Layout

constexpr int NONCE_LEN = 24, TAG_LEN = 16, RAND_LEN = 16;
constexpr int KDATA_OVER = RX_HDR_LEN + NONCE_LEN + TAG_LEN;     // around the inner datagram
constexpr int KDATA_AT = RX_HDR_LEN + NONCE_LEN;                  // where the inner datagram lies
static_assert(KDATA_OVER == RX_KEY_OVERHEAD && KDATA_AT == RX_KEY_INNER_AT);
static_assert(RX_MAX_DGRAM <= int(RX_AEAD_MAX) && RX_KEY_SEALED_AT >= 0);
// hello and kready: the header, key id, service, flags (2) and a random value, then nonce and tag
constexpr int FIELDS_LEN = 4 + 2 + 2 + RAND_LEN;
constexpr int HELLO_LEN = RX_HDR_LEN + FIELDS_LEN + NONCE_LEN + TAG_LEN;             // 76
// kchallenge and kinit: the hello's fields and the token
constexpr int CHAL_FIELDS = FIELDS_LEN + RX_TOKEN_LEN;
constexpr int CHAL_LEN = RX_HDR_LEN + CHAL_FIELDS + NONCE_LEN + TAG_LEN;             // 96
constexpr int READY_LEN = HELLO_LEN;                                                 // 76
static_assert(RX_MAX_DGRAM + KDATA_OVER <= RX_RECV_MAX, "the receive record holds a keyed datagram");

constexpr std::uint8_t DERIVE_CONTEXT[24] = {'z', 't', ' ', 'k', 'e', 'y', 'e', 'd', ' ',
                                             'a', 's', 's', 'o', 'c', 'i', 'a', 't', 'i',
                                             'o', 'n', ' ', 'v', '1', 0};

// The client holds what RX sends before its association is ready, up to this many datagrams;
// more are dropped (RX sends them again).
constexpr int PENDING = 8;
// A client whose keyed datagrams have had no authenticated answer for this long starts a new
// association (the server may have restarted or forgotten it).
constexpr std::int64_t SILENT_US = 2000000;
// Handshake datagrams go again at most this often (RX's resends drive them).
constexpr std::int64_t HANDSHAKE_AGAIN_US = 20000;

// ---------------------------------------------------------------------------------------------
// Sets of keys and descriptors

constexpr int MAX_SETS = 32;
struct key_set {
  const rx_key* keys;
  int n;
};
key_set server_sets[MAX_SETS];

constexpr int MAX_ATTACHED = 2 * ZT_MAX_SERVICES;
struct attachment {
  const rx_calldesc* cd;
  const rx_key* key;
};
attachment attached[MAX_ATTACHED];

// ---------------------------------------------------------------------------------------------
// The replay window (RFC 6479): a ring of 64-bit blocks; the newest counter seen is `top`.

constexpr std::uint64_t WIN_BLOCKS = 32, WIN_BITS = WIN_BLOCKS * 64;
constexpr std::uint64_t WIN_SPAN = (WIN_BLOCKS - 1) * 64;   // counters this far behind top pass
struct replay_window {
  std::uint64_t top;
  bool any;
  std::uint64_t bits[WIN_BLOCKS];

  bool fresh(std::uint64_t c) const {
    if (!any || c > top) return true;
    if (top - c >= WIN_SPAN) return false;
    const std::uint64_t bit = c % WIN_BITS;
    return !(bits[bit / 64] & (std::uint64_t(1) << (bit % 64)));
  }
  void note(std::uint64_t c) {
    if (!any) {
      any = true;
      top = c;
      for (std::uint64_t& b : bits) b = 0;
    } else if (c > top) {
      const std::uint64_t from = top / 64, to = c / 64;
      std::uint64_t gap = to - from;
      if (gap > WIN_BLOCKS) gap = WIN_BLOCKS;
      for (std::uint64_t i = 1; i <= gap; ++i) bits[(from + i) % WIN_BLOCKS] = 0;
      top = c;
    }
    const std::uint64_t bit = c % WIN_BITS;
    bits[bit / 64] |= std::uint64_t(1) << (bit % 64);
  }
};

// ---------------------------------------------------------------------------------------------
// Keyed associations

enum ka_role : std::uint8_t { KA_CLIENT = 1, KA_SERVER = 2 };
enum ka_state : std::uint8_t { KA_HELLO = 1, KA_INIT = 2, KA_READY = 3 };

struct kassoc {
  std::uint32_t gen;         // grows with every use of the slot: stale references tell
  bool used;
  ka_role role;
  ka_state state;
  std::uint32_t peer_addr;   // network order
  std::uint16_t peer_port;
  std::uint32_t id;          // the association id: the clear header's call number
  const rx_key* key;         // client: its key; server: the key that made the association
  bool by_next;              // server: made with the key's next secret
  std::uint8_t rc[RAND_LEN], rs[RAND_LEN];
  std::uint8_t token[RX_TOKEN_LEN];   // client: the server's challenge
  std::uint8_t k_send[RX_KEY_LEN], k_recv[RX_KEY_LEN];
  rx_aead_cache send_cache, recv_cache;   // the XChaCha20 subkeys of the prefixes last seen
  std::uint64_t send_ctr;
  replay_window win;
  std::int64_t last_us;          // the last authenticated datagram (or the association's start)
  std::int64_t handshake_us;     // client: when a hello or kinit last went
  std::int64_t unanswered_us;    // client: the call's first keyed send since the last authenticated datagram
  std::uint32_t unanswered;      // client: the call's keyed sends since then
  bool unkeyed_seen;             // client: clear answers or a notice came from the peer
  bool answered_in_call;         // client: an authenticated datagram since the call began
  std::uint8_t* pending;         // client: datagrams held until ready (PENDING of RX_MAX_DGRAM)
  std::int32_t pending_len[PENDING];
  int npending;
  std::int32_t hnext;            // the index chain (server): slot + 1, 0 at the end
};

// The associations hold their keys and the subkeys kept of them: their tables lie in memory left
// out of core dumps (and locked in memory where the process may), and a table left behind as the
// servers' grows is wiped. The clients' is static, whole pages of its own; the servers' comes from
// libsodium's guarded allocator.
constexpr int CLIENT_MAX = 64;
struct alignas(4096) client_table {
  kassoc k[CLIENT_MAX];
};
client_table client_store;
constexpr kassoc (&clients)[CLIENT_MAX] = client_store.k;
// Sets and descriptors that hold keys, and client associations in use: kept as they change, so
// that no datagram walks the tables to learn them.
int n_sets, n_attached, n_clients;
kassoc* servers;               // guarded memory, grows to rx_key_max_assocs
std::int32_t servers_cap, servers_used;
constexpr std::uint32_t HASH_BUCKETS = 1024;
std::int32_t heads[HASH_BUCKETS];   // server slot + 1

// A reference as rx_assoc keeps it: slot (client: 1..CLIENT_MAX; server: CLIENT_MAX + 1 + i) and
// the generation it was made for.
kassoc* resolve(std::uint32_t slot, std::uint32_t gen) {
  if (slot == 0) return nullptr;
  kassoc* k = nullptr;
  if (slot <= std::uint32_t(CLIENT_MAX)) k = &clients[slot - 1];
  else if (slot - CLIENT_MAX - 1 < std::uint32_t(servers_cap)) k = &servers[slot - CLIENT_MAX - 1];
  return k && k->used && k->gen == gen ? k : nullptr;
}
std::uint32_t slot_of(const kassoc* k) {
  if (k >= clients && k < clients + CLIENT_MAX) return std::uint32_t(k - clients) + 1;
  return std::uint32_t(k - servers) + CLIENT_MAX + 1;
}

// The datagram being handled came through this association (0: in the clear).
std::uint32_t cur_slot, cur_gen;

std::uint32_t bucket(std::uint32_t addr, std::uint16_t port, std::uint32_t id) {
  std::uint32_t x = addr * 0x9e3779b1u;
  x = (x ^ port) * 0x85ebca6bu;
  x = (x ^ id) * 0xc2b2ae35u;
  return (x ^ (x >> 16)) % HASH_BUCKETS;
}

void release(kassoc* k) {
  if (!k->used) return;
#if ZT_HAVE_SODIUM
  sodium_memzero(k->k_send, sizeof k->k_send);
  sodium_memzero(k->k_recv, sizeof k->k_recv);
#else
  std::memset(k->k_send, 0, sizeof k->k_send);
  std::memset(k->k_recv, 0, sizeof k->k_recv);
#endif
  k->send_cache = rx_aead_cache{};
  k->recv_cache = rx_aead_cache{};
  std::free(k->pending);
  k->pending = nullptr;
  k->npending = 0;
  if (k->role == KA_SERVER) {
    const std::int32_t me = std::int32_t(k - servers) + 1;
    std::int32_t* link = &heads[bucket(k->peer_addr, k->peer_port, k->id)];
    while (*link && *link != me) link = &servers[*link - 1].hnext;
    if (*link == me) *link = k->hnext;
    --servers_used;
  } else {
    --n_clients;
  }
  const std::uint32_t gen = k->gen + 1;
  *k = kassoc{};
  k->gen = gen;
}

kassoc* find_server(std::uint32_t addr, std::uint16_t port, std::uint32_t id) {
  for (std::int32_t i = heads[bucket(addr, port, id)]; i; i = servers[i - 1].hnext) {
    kassoc* k = &servers[i - 1];
    if (k->peer_addr == addr && k->peer_port == port && k->id == id) return k;
  }
  return nullptr;
}

kassoc* find_client(std::uint32_t addr, std::uint16_t port, std::uint32_t id) {
  for (int i = 0, seen = 0; i < CLIENT_MAX && seen < n_clients; ++i) {
    kassoc& k = clients[i];
    if (!k.used) continue;
    ++seen;
    if (k.peer_addr == addr && k.peer_port == port && k.id == id) return &k;
  }
  return nullptr;
}

// The servers' table of n entries, in memory left out of core dumps; and its release, wiped.
kassoc* table_alloc(std::size_t n) {
#if ZT_HAVE_SODIUM
  return static_cast<kassoc*>(sodium_allocarray(n, sizeof(kassoc)));
#else
  return static_cast<kassoc*>(std::calloc(n, sizeof(kassoc)));
#endif
}
void table_free(kassoc* t, std::size_t n) {
  if (!t) return;
#if ZT_HAVE_SODIUM
  (void)n;
  sodium_free(t);   // wipes it
#else
  std::memset(static_cast<void*>(t), 0, n * sizeof(kassoc));
  std::free(t);
#endif
}

// A free server slot for an association of `key`: a free one, else (at the bound) the least
// recently active association. A key holds at most a quarter of the bound: beyond that the least
// recently active of its own makes room, so that one client, echoing tokens from port after port
// of its own, cannot push every other client's association out.
kassoc* take_server_slot(const rx_key* key) {
  if (servers_used >= servers_cap && servers_cap < rx_key_max_assocs) {
    std::int32_t cap = servers_cap ? servers_cap * 2 : 16;
    if (cap > rx_key_max_assocs) cap = rx_key_max_assocs;
    if (kassoc* grown = table_alloc(std::size_t(cap))) {
      for (std::int32_t i = 0; i < cap; ++i) grown[i] = i < servers_cap ? servers[i] : kassoc{};
      table_free(servers, std::size_t(servers_cap));
      servers = grown;
      servers_cap = cap;
    }
  }
  const std::int32_t per_key = rx_key_max_assocs / 4 > 0 ? rx_key_max_assocs / 4 : 1;
  kassoc *free_slot = nullptr, *oldest = nullptr, *own_oldest = nullptr;
  std::int32_t own = 0;
  for (std::int32_t i = 0; i < servers_cap; ++i) {
    kassoc* k = &servers[i];
    if (!k->used) {
      if (!free_slot) free_slot = k;
      continue;
    }
    if (k->key == key && (++own, !own_oldest || k->last_us < own_oldest->last_us)) own_oldest = k;
    if (!oldest || k->last_us < oldest->last_us) oldest = k;
  }
  kassoc* room = own >= per_key ? own_oldest : free_slot ? nullptr : oldest;
  if (!room) return free_slot;
  ++rx_keyed_stats.assocs_evicted;
  release(room);
  return room;
}

// ---------------------------------------------------------------------------------------------
// Nonces: the process's prefix and a counter. The prefix is drawn anew in every process that is
// not the one that drew it, checked before every keyed datagram is sealed: it lies in a page the
// kernel hands every child process zeroed (MADV_WIPEONFORK), whoever makes the child (fork(),
// a raw clone, a daemon's double fork), so the check is a read of memory; where the kernel has no
// such pages, the pid is compared at every seal. The child handler of pthread_atfork clears it
// too.

struct prefix_page {
  std::uint8_t prefix[16];
  std::uint32_t drawn;   // 0 in every new child process
};
prefix_page by_pid;              // the pid decides: drawn for prefix_pid
pid_t prefix_pid;                // 0: none drawn in this process
prefix_page* wiped;              // the page the kernel zeroes in children; null: none
bool wiped_tried;
std::uint64_t lt_counter;   // datagrams tagged with a client key itself (handshakes)

void forked_child() {   // only stores: safe in the child
  prefix_pid = 0;
  if (wiped) wiped->drawn = 0;
}

prefix_page* wiped_page() {
  if (wiped_tried) return wiped;
  wiped_tried = true;
#ifdef MADV_WIPEONFORK
  const long size = sysconf(_SC_PAGESIZE);
  void* p = size > 0 ? mmap(nullptr, std::size_t(size), PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                     : MAP_FAILED;
  if (p == MAP_FAILED) return nullptr;
  if (madvise(p, std::size_t(size), MADV_WIPEONFORK) != 0) {   // an older kernel
    munmap(p, std::size_t(size));
    return nullptr;
  }
  wiped = static_cast<prefix_page*>(p);
#endif
  return wiped;
}

bool nonce_for(std::uint8_t* out, std::uint64_t counter) {
  prefix_page* pg = rx_key_prefix_by_pid ? nullptr : wiped_page();
  if (!pg) {
    const pid_t pid = getpid();
    if (pid != prefix_pid) by_pid.drawn = 0;
    prefix_pid = pid;
    pg = &by_pid;
  }
  if (!pg->drawn) {
    if (!rx_random(pg->prefix, sizeof pg->prefix)) return false;
    pg->drawn = 1;
  }
  std::memcpy(out, pg->prefix, sizeof pg->prefix);
  zt_put_be64(out + 16, counter);
  return true;
}

bool sodium_ready() {
  static int state;   // 0 not yet, 1 ready, -1 failed (or not built)
  if (state == 0) {
#if ZT_HAVE_SODIUM
    state = sodium_init() >= 0 ? 1 : -1;
#else
    state = -1;
#endif
    if (state == 1) {
      pthread_atfork(nullptr, nullptr, forked_child);
      // The clients' table out of core dumps; locked where the limit allows (or not: it is
      // still left out).
      madvise(&client_store, sizeof client_store, MADV_DONTDUMP);
      mlock(&client_store, sizeof client_store);
    }
#if ZT_HAVE_SODIUM
    if (state == 1) rx_aead_wide = sodium_runtime_has_ssse3() || sodium_runtime_has_avx2();
#endif
  }
  return state == 1;
}

bool keyed_active() { return (n_sets > 0 || n_attached > 0) && rx_keyed_built(); }

// ---------------------------------------------------------------------------------------------
// The AEAD (XChaCha20-Poly1305): tags over ad, the message encrypted in place or into out.

bool seal(std::uint8_t* c, std::uint8_t* tag, const std::uint8_t* m, std::size_t mlen,
          const std::uint8_t* ad, std::size_t adlen, const std::uint8_t* nonce,
          const std::uint8_t* k) {
#if ZT_HAVE_SODIUM
  unsigned long long taglen = 0;
  return crypto_aead_xchacha20poly1305_ietf_encrypt_detached(c, tag, &taglen, m, mlen, ad, adlen,
                                                             nullptr, nonce, k) == 0;
#else
  (void)c, (void)tag, (void)m, (void)mlen, (void)ad, (void)adlen, (void)nonce, (void)k;
  return false;
#endif
}

bool open_in_place(std::uint8_t* c, std::size_t clen, const std::uint8_t* tag,
                   const std::uint8_t* ad, std::size_t adlen, const std::uint8_t* nonce,
                   const std::uint8_t* k) {
#if ZT_HAVE_SODIUM
  return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(c, nullptr, c, clen, tag, ad, adlen,
                                                             nonce, k) == 0;
#else
  (void)c, (void)clen, (void)tag, (void)ad, (void)adlen, (void)nonce, (void)k;
  return false;
#endif
}

// The association's keys from the client key: 64 bytes, client to server first.
bool derive(kassoc* k, const std::uint8_t* secret) {
#if ZT_HAVE_SODIUM
  std::uint8_t in[sizeof DERIVE_CONTEXT + 4 + 2 + 2 * RAND_LEN];
  std::memcpy(in, DERIVE_CONTEXT, sizeof DERIVE_CONTEXT);
  std::uint8_t* p = zt_put_be32(in + sizeof DERIVE_CONTEXT, k->key->id);
  p = zt_put_be16(p, k->key->service);
  std::memcpy(p, k->rc, RAND_LEN);
  std::memcpy(p + RAND_LEN, k->rs, RAND_LEN);
  std::uint8_t out[2 * RX_KEY_LEN];
  if (crypto_generichash(out, sizeof out, in, sizeof in, secret, RX_KEY_LEN) != 0) return false;
  const bool client = k->role == KA_CLIENT;
  k->send_cache = rx_aead_cache{};   // subkeys of the keys before
  k->recv_cache = rx_aead_cache{};
  std::memcpy(client ? k->k_send : k->k_recv, out, RX_KEY_LEN);
  std::memcpy(client ? k->k_recv : k->k_send, out + RX_KEY_LEN, RX_KEY_LEN);
  sodium_memzero(out, sizeof out);
  return true;
#else
  (void)k, (void)secret;
  return false;
#endif
}

// ---------------------------------------------------------------------------------------------
// Handshake datagrams

void put_clear_header(std::uint8_t* b, std::uint32_t id, std::uint8_t ptype) {
  rx_put_hdr(b, {.calln = id, .seq = 0, .magic = RX_MAGIC, .ptype = ptype,
                 .window = std::uint8_t(RX_CLASSIC_WINDOW), .pflags = 0, .spare = RX_MARK});
}

std::uint8_t* put_fields(std::uint8_t* p, const rx_key* key, const std::uint8_t* rand) {
  p = zt_put_be32(p, key->id);
  p = zt_put_be16(p, key->service);
  p = zt_put_be16(p, 0);   // flags: none yet
  std::memcpy(p, rand, RAND_LEN);
  return p + RAND_LEN;
}

// Tags the n bytes at b (header and fields) with a client key; the nonce and tag follow them.
bool tag_with_key(std::uint8_t* b, int n, const std::uint8_t* secret, const std::uint8_t* extra_ad,
                  int extra_n) {
  std::uint8_t* nonce = b + n;
  if (!nonce_for(nonce, lt_counter++)) return false;
  std::uint8_t ad[CHAL_LEN + RAND_LEN];
  std::memcpy(ad, b, std::size_t(n));
  if (extra_n > 0) std::memcpy(ad + n, extra_ad, std::size_t(extra_n));
  std::uint8_t none[1] = {0};   // the message is empty
  return seal(none, nonce + NONCE_LEN, none, 0, ad, std::size_t(n + extra_n), nonce, secret);
}

bool tag_good(const std::uint8_t* b, int n, const std::uint8_t* secret, const std::uint8_t* extra_ad,
              int extra_n) {
  std::uint8_t ad[CHAL_LEN + RAND_LEN];
  std::memcpy(ad, b, std::size_t(n));
  if (extra_n > 0) std::memcpy(ad + n, extra_ad, std::size_t(extra_n));
  std::uint8_t none[1] = {0};
  return open_in_place(none, 0, b + n + NONCE_LEN, ad, std::size_t(n + extra_n), b + n, secret);
}

int send_clear(std::uint32_t addr, std::uint16_t port, const std::uint8_t* b, int len) {
  ++rx_stats.cntrl_sent;
  return rx_send_raw(addr, port, b, len);
}

void send_hello(kassoc* k) {
  std::uint8_t b[HELLO_LEN];
  put_clear_header(b, k->id, RX_T_KHELLO);
  put_fields(b + RX_HDR_LEN, k->key, k->rc);
  if (!tag_with_key(b, RX_HDR_LEN + FIELDS_LEN, k->key->secret, nullptr, 0)) return;
  k->handshake_us = tm_now_us();
  send_clear(k->peer_addr, k->peer_port, b, HELLO_LEN);
}

void send_kinit(kassoc* k) {
  std::uint8_t b[CHAL_LEN];
  put_clear_header(b, k->id, RX_T_KINIT);
  std::memcpy(put_fields(b + RX_HDR_LEN, k->key, k->rc), k->token, RX_TOKEN_LEN);
  if (!tag_with_key(b, RX_HDR_LEN + CHAL_FIELDS, k->key->secret, nullptr, 0)) return;
  k->handshake_us = tm_now_us();
  send_clear(k->peer_addr, k->peer_port, b, CHAL_LEN);
}

void send_kready(const kassoc* k) {
  std::uint8_t b[READY_LEN];
  put_clear_header(b, k->id, RX_T_KREADY);
  put_fields(b + RX_HDR_LEN, k->key, k->rs);
  if (!tag_with_key(b, RX_HDR_LEN + FIELDS_LEN, k->by_next ? k->key->next : k->key->secret, k->rc,
                    RAND_LEN))
    return;
  send_clear(k->peer_addr, k->peer_port, b, READY_LEN);
}

void send_nokey(std::uint32_t addr, std::uint16_t port, std::uint32_t id) {
  std::uint8_t b[RX_HDR_LEN];
  put_clear_header(b, id, RX_T_NOKEY);
  ++rx_keyed_stats.nokey_sent;
  send_clear(addr, port, b, RX_HDR_LEN);
}

// The token of a kchallenge covers the association it is for.
std::size_t token_extra(std::uint8_t* e, std::uint32_t id, std::uint32_t key_id,
                        std::uint16_t service, const std::uint8_t* rc) {
  std::uint8_t* p = zt_put_be32(e, id);
  p = zt_put_be32(p, key_id);
  p = zt_put_be16(p, service);
  std::memcpy(p, rc, RAND_LEN);
  return 4 + 4 + 2 + RAND_LEN;
}

// The server keys of (id, service), with which of its secrets the tag verifies: 1 secret,
// 2 next, 0 none; *known tells whether such a key is held at all.
const rx_key* server_key(std::uint32_t id, std::uint16_t service, bool* known) {
  *known = false;
  for (const key_set& s : server_sets)
    for (int i = 0; s.keys && i < s.n; ++i)
      if (s.keys[i].id == id && s.keys[i].service == service) {
        *known = true;
        return &s.keys[i];
      }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// The client's held datagrams

void hold(kassoc* k, const std::uint8_t* b, int len) {
  if (k->npending >= PENDING || len > RX_MAX_DGRAM) return;   // RX sends it again
  if (!k->pending &&
      !(k->pending = static_cast<std::uint8_t*>(std::malloc(std::size_t(PENDING) * RX_MAX_DGRAM))))
    return;
  std::memcpy(k->pending + std::size_t(k->npending) * RX_MAX_DGRAM, b, std::size_t(len));
  k->pending_len[k->npending++] = len;
  ++rx_keyed_stats.held;
}

int send_kdata(kassoc* k, const std::uint8_t* b, int len);

void flush(kassoc* k) {
  for (int i = 0; i < k->npending; ++i)
    send_kdata(k, k->pending + std::size_t(i) * RX_MAX_DGRAM, k->pending_len[i]);
  std::free(k->pending);
  k->pending = nullptr;
  k->npending = 0;
}

// A client association begins (again): a new id and random value, a hello.
void client_begin(kassoc* k) {
  std::uint8_t r[4 + RAND_LEN];
  do {
    if (!rx_random(r, sizeof r)) {
      k->state = KA_HELLO;   // no random source: nothing can be sent keyed
      return;
    }
    k->id = zt_get_be32(r);
  } while (k->id == 0 || [k] {
             for (const kassoc& c : clients)
               if (&c != k && c.used && c.peer_addr == k->peer_addr &&
                   c.peer_port == k->peer_port && c.id == k->id)
                 return true;
             return false;
           }());
  std::memcpy(k->rc, r + 4, RAND_LEN);
  k->state = KA_HELLO;
  k->send_ctr = 0;
  k->win = replay_window{};
  k->unanswered = 0;
  k->handshake_us = 0;
  k->last_us = tm_now_us();
}

// Seals the RX datagram that lies at buf + RX_AEAD_LEAD (len bytes) in place: the keyed datagram
// of len + KDATA_OVER bytes is then at buf + RX_KEY_SEALED_AT. The counter advances only here,
// once per datagram sealed.
bool seal_at(kassoc* k, std::uint8_t* buf, int len) {
  std::uint8_t clear[KDATA_AT];   // the header and nonce, put in front once the message is sealed
  put_clear_header(clear, k->id, RX_T_KDATA);
  if (!nonce_for(clear + RX_HDR_LEN, k->send_ctr)) return false;   // never in the clear: dropped
  if (!rx_aead_seal(buf + RX_AEAD_LEAD, std::size_t(len), clear, RX_HDR_LEN, clear + RX_HDR_LEN,
                    k->k_send, &k->send_cache))
    return false;
  std::memcpy(buf + RX_KEY_SEALED_AT, clear, sizeof clear);
  ++k->send_ctr;
  ++rx_keyed_stats.sent;
  return true;
}

alignas(32) std::uint8_t seal_buf[RX_KEY_SEAL_BUF];   // the keyed datagram sent directly

int send_kdata(kassoc* k, const std::uint8_t* b, int len) {
  if (len > RX_MAX_DGRAM) return 0;
  std::memcpy(seal_buf + RX_AEAD_LEAD, b, std::size_t(len));
  if (!seal_at(k, seal_buf, len)) return 0;
  return rx_send_raw(k->peer_addr, k->peer_port, seal_buf + RX_KEY_SEALED_AT, len + KDATA_OVER);
}

// ---------------------------------------------------------------------------------------------
// Receiving, by type

rx_key_outcome malformed() {
  ++rx_keyed_stats.malformed;
  return RX_KR_DONE;
}

// Whether this endpoint answers a hello or kinit for `service` with the notice.
bool answers_nokey(std::uint16_t service) {
  if (rx_key_service_keyed(service)) return false;
  return rx_prof.mark || keyed_active();
}

// The server key a hello or kinit names; without one, the notice goes back where this endpoint
// answers with it, else the datagram is counted.
const rx_key* handshake_key(std::uint32_t key_id, std::uint16_t service, std::uint32_t addr,
                            std::uint16_t port, std::uint32_t id) {
  bool known;
  const rx_key* key = server_key(key_id, service, &known);
  if (!key) {
    if (answers_nokey(service)) send_nokey(addr, port, id);
    else ++rx_keyed_stats.unknown_key;
  }
  return key;
}

rx_key_outcome on_hello(const std::uint8_t* b, std::int32_t n, std::uint32_t addr,
                        std::uint16_t port) {
  if (n != HELLO_LEN) return malformed();
  const std::uint32_t id = zt_get_be32(b), key_id = zt_get_be32(b + RX_HDR_LEN);
  const std::uint16_t service = zt_get_be16(b + RX_HDR_LEN + 4);
  const rx_key* key = handshake_key(key_id, service, addr, port, id);
  if (!key) return RX_KR_DONE;
  const bool first = tag_good(b, RX_HDR_LEN + FIELDS_LEN, key->secret, nullptr, 0);
  if (!first && !(key->has_next && tag_good(b, RX_HDR_LEN + FIELDS_LEN, key->next, nullptr, 0))) {
    ++rx_keyed_stats.bad_tags;
    return RX_KR_DONE;
  }
  // The challenge: nothing is kept; the token tells the kinit what it answers.
  std::uint8_t out[CHAL_LEN];
  std::memcpy(out, b, RX_HDR_LEN + FIELDS_LEN);
  out[RX_H_PTYPE] = RX_T_KCHALLENGE;
  std::uint8_t extra[4 + 4 + 2 + RAND_LEN];
  const std::size_t ne = token_extra(extra, id, key_id, service, b + RX_HDR_LEN + 8);
  rx_token_make(out + RX_HDR_LEN + FIELDS_LEN, addr, port, extra, ne);
  if (!tag_with_key(out, RX_HDR_LEN + CHAL_FIELDS, first ? key->secret : key->next, nullptr, 0))
    return RX_KR_DONE;
  ++rx_keyed_stats.hellos;
  send_clear(addr, port, out, CHAL_LEN);
  return RX_KR_DONE;
}

rx_key_outcome on_kchallenge(const std::uint8_t* b, std::int32_t n, std::uint32_t addr,
                             std::uint16_t port) {
  if (n != CHAL_LEN) return malformed();
  kassoc* k = find_client(addr, port, zt_get_be32(b));
  if (!k || k->state == KA_READY) {
    ++rx_keyed_stats.unknown_assoc;
    return RX_KR_DONE;
  }
  if (!tag_good(b, RX_HDR_LEN + CHAL_FIELDS, k->key->secret, nullptr, 0)) {
    ++rx_keyed_stats.bad_tags;
    return RX_KR_DONE;
  }
  const std::uint8_t* f = b + RX_HDR_LEN;
  if (zt_get_be32(f) != k->key->id || zt_get_be16(f + 4) != k->key->service ||
      std::memcmp(f + 8, k->rc, RAND_LEN) != 0) {
    ++rx_keyed_stats.unknown_assoc;   // of another handshake of ours, or of none
    return RX_KR_DONE;
  }
  std::memcpy(k->token, f + FIELDS_LEN, RX_TOKEN_LEN);
  k->state = KA_INIT;
  send_kinit(k);
  return RX_KR_DONE;
}

rx_key_outcome on_kinit(const std::uint8_t* b, std::int32_t n, std::uint32_t addr,
                        std::uint16_t port) {
  if (n != CHAL_LEN) return malformed();
  const std::uint32_t id = zt_get_be32(b);
  const std::uint8_t* f = b + RX_HDR_LEN;
  const std::uint32_t key_id = zt_get_be32(f);
  const std::uint16_t service = zt_get_be16(f + 4);
  const rx_key* key = handshake_key(key_id, service, addr, port, id);
  if (!key) return RX_KR_DONE;
  std::uint8_t extra[4 + 4 + 2 + RAND_LEN];
  const std::size_t ne = token_extra(extra, id, key_id, service, f + 8);
  if (!rx_token_good(f + FIELDS_LEN, addr, port, extra, ne)) {
    ++rx_keyed_stats.bad_tokens;
    return RX_KR_DONE;
  }
  const bool first = tag_good(b, RX_HDR_LEN + CHAL_FIELDS, key->secret, nullptr, 0);
  if (!first && !(key->has_next && tag_good(b, RX_HDR_LEN + CHAL_FIELDS, key->next, nullptr, 0))) {
    ++rx_keyed_stats.bad_tags;
    return RX_KR_DONE;
  }
  // The echo of the challenge: the association is made now, with a fresh random value of ours,
  // so that a kinit recorded and sent again makes another association, in which nothing
  // recorded passes. The same kinit again while the association lives gets the same answer.
  if (kassoc* k = find_server(addr, port, id)) {
    if (std::memcmp(k->rc, f + 8, RAND_LEN) == 0 && k->key == key) {
      send_kready(k);
      return RX_KR_DONE;
    }
    release(k);
  }
  std::uint8_t rs[RAND_LEN];
  if (!rx_random(rs, sizeof rs)) return RX_KR_DONE;
  kassoc* k = take_server_slot(key);
  if (!k) return RX_KR_DONE;
  const std::uint32_t gen = k->gen;
  *k = kassoc{};
  k->gen = gen;
  k->used = true;
  k->role = KA_SERVER;
  k->state = KA_READY;
  k->peer_addr = addr;
  k->peer_port = port;
  k->id = id;
  k->key = key;
  k->by_next = !first;
  std::memcpy(k->rc, f + 8, RAND_LEN);
  std::memcpy(k->rs, rs, RAND_LEN);
  k->last_us = tm_now_us();
  if (!derive(k, first ? key->secret : key->next)) {
    release(k);
    return RX_KR_DONE;
  }
  const std::uint32_t h = bucket(addr, port, id);
  k->hnext = heads[h];
  heads[h] = std::int32_t(k - servers) + 1;
  ++servers_used;
  ++rx_keyed_stats.assocs_made;
  rx_mark_proven(addr);   // it echoed our token
  send_kready(k);
  return RX_KR_DONE;
}

rx_key_outcome on_kready(const std::uint8_t* b, std::int32_t n, std::uint32_t addr,
                         std::uint16_t port) {
  if (n != READY_LEN) return malformed();
  kassoc* k = find_client(addr, port, zt_get_be32(b));
  if (!k || k->state != KA_INIT) {
    ++rx_keyed_stats.unknown_assoc;   // a repeat of one taken already, or none of ours
    return RX_KR_DONE;
  }
  if (!tag_good(b, RX_HDR_LEN + FIELDS_LEN, k->key->secret, k->rc, RAND_LEN)) {
    ++rx_keyed_stats.bad_tags;
    return RX_KR_DONE;
  }
  const std::uint8_t* f = b + RX_HDR_LEN;
  if (zt_get_be32(f) != k->key->id || zt_get_be16(f + 4) != k->key->service) {
    ++rx_keyed_stats.unknown_assoc;
    return RX_KR_DONE;
  }
  std::memcpy(k->rs, f + 8, RAND_LEN);
  if (!derive(k, k->key->secret)) return RX_KR_DONE;
  k->state = KA_READY;
  k->last_us = tm_now_us();
  k->unanswered = 0;
  k->answered_in_call = true;
  ++rx_keyed_stats.assocs_made;
  flush(k);
  return RX_KR_DONE;
}

rx_key_outcome on_kdata(std::uint8_t* b, std::int32_t n, std::uint32_t addr, std::uint16_t port) {
  if (n < KDATA_OVER + RX_HDR_LEN || n > RX_MAX_DGRAM + KDATA_OVER) return malformed();
  const std::uint32_t id = zt_get_be32(b);
  const std::uint64_t counter = zt_get_be64(b + RX_HDR_LEN + 16);
  // Ours as a server of the peer, or as its client (the ids are the clients' own choice).
  kassoc* found[2] = {find_server(addr, port, id), find_client(addr, port, id)};
  const std::size_t clen = std::size_t(n - KDATA_OVER);
  std::uint8_t* c = b + RX_HDR_LEN + NONCE_LEN;
  bool any = false, repeated = false;
  for (kassoc* k : found) {
    if (!k || k->state != KA_READY) continue;
    any = true;
    if (!k->win.fresh(counter)) {
      repeated = true;
      continue;
    }
    // The tag is checked before anything is decrypted, and a tag that fails changes nothing:
    // with two candidates the other one gets the datagram as it came. The inner datagram is
    // decrypted to where the engine reads one.
    if (!rx_aead_open(b, c, clen, c + clen, b, RX_HDR_LEN, b + RX_HDR_LEN, k->k_recv,
                      &k->recv_cache))
      continue;
    k->win.note(counter);
    k->last_us = std::int64_t(rx_pass_time.sec) * 1000000 + rx_pass_time.usec;   // its pass's
    if (k->role == KA_CLIENT) {
      k->unanswered = 0;
      k->answered_in_call = true;
    }
    if (clen < std::size_t(RX_HDR_LEN) || b[RX_H_PTYPE] < RX_T_CALL || b[RX_H_PTYPE] > RX_T_CNTRL)
      return malformed();
    rx_glob.recv_result = std::int32_t(clen);
    cur_slot = slot_of(k);
    cur_gen = k->gen;
    ++rx_keyed_stats.received;
    return RX_KR_INNER;
  }
  if (repeated) ++rx_keyed_stats.replayed;
  else if (any) ++rx_keyed_stats.bad_tags;
  else ++rx_keyed_stats.unknown_assoc;
  return RX_KR_DONE;
}

rx_key_outcome on_nokey(std::int32_t n, std::uint32_t addr, std::uint16_t port, std::uint32_t id) {
  kassoc* k = n == RX_HDR_LEN ? find_client(addr, port, id) : nullptr;
  if (!k) return RX_KR_WRITTEN;
  k->unkeyed_seen = true;   // nothing in it is authenticated: it only changes the text
  ++rx_keyed_stats.nokey_received;
  return RX_KR_DONE;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The interface

bool rx_keyed_built() { return sodium_ready(); }

void rx_key_server_add(const rx_key* keys, int n) {
  if (!keys || n <= 0) return;
  for (key_set& s : server_sets)
    if (s.keys == keys) {
      s.n = n;
      return;
    }
  for (key_set& s : server_sets)
    if (!s.keys) {
      s = key_set{keys, n};
      ++n_sets;
      return;
    }
}

void rx_key_server_remove(const rx_key* keys) {
  for (key_set& s : server_sets)
    if (s.keys == keys) {
      rx_key_forget_key(s.keys, s.n);
      s = key_set{};
      --n_sets;
    }
}

bool rx_key_service_keyed(std::uint16_t service) {
  for (const key_set& s : server_sets)
    for (int i = 0; s.keys && i < s.n; ++i)
      if (s.keys[i].service == service) return true;
  return false;
}

bool rx_key_any_server_key() {
  for (const key_set& s : server_sets)
    if (s.keys && s.n > 0) return true;
  return false;
}

int rx_key_attach(const rx_calldesc* cd, const rx_key* key) {
  rx_key_detach(cd);
  if (!key) return 0;
  for (attachment& t : attached)
    if (!t.cd) {
      t = attachment{cd, key};
      ++n_attached;
      return 0;
    }
  return -1;
}

void rx_key_detach(const rx_calldesc* cd) {
  for (attachment& t : attached)
    if (t.cd == cd) {
      t = attachment{};
      --n_attached;
    }
}

const rx_key* rx_key_of_calldesc(const rx_calldesc* cd) {
  if (!cd) return nullptr;
  for (const attachment& t : attached)
    if (t.cd == cd) return t.key;
  return nullptr;
}

void rx_key_forget_key(const rx_key* keys, int n) {
  if (!keys) return;
  const auto of = [&](const rx_key* k) { return k >= keys && k < keys + n; };
  for (attachment& t : attached)
    if (t.cd && of(t.key)) {
      t = attachment{};
      --n_attached;
    }
  for (kassoc& k : clients)
    if (k.used && of(k.key)) release(&k);
  for (std::int32_t i = 0; i < servers_cap; ++i)
    if (servers[i].used && of(servers[i].key)) release(&servers[i]);
}

bool rx_key_of_served(std::uint32_t addr, std::uint16_t port, std::uint32_t calln,
                      rx_key_info* out) {
  const rx_assoc* a = rx_find_served(addr, port, calln);
  const kassoc* k = a ? resolve(a->key_slot, a->key_gen) : nullptr;
  if (!k || k->role != KA_SERVER) return false;
  *out = rx_key_info{.key_id = k->key->id, .service = k->key->service, .uid = k->key->uid,
                     .gid = k->key->gid};
  return true;
}

rx_key_outcome rx_key_receive(const rx_hdr& h) {
  std::uint8_t* b = rx_glob.recv_packet->raw;
  const std::int32_t n = rx_glob.recv_result;
  const std::uint32_t addr = rx_glob.from.sin_addr.s_addr;
  const std::uint16_t port = rx_glob.from.sin_port;
  if (h.ptype == RX_T_CHALLENGE || h.ptype == RX_T_ECHO)
    return rx_proof_receive(h, n - RX_HDR_LEN, addr, port) ? RX_KR_DONE : RX_KR_WRITTEN;
  if (h.ptype < RX_T_KHELLO || h.ptype > RX_T_NOKEY || h.spare != RX_MARK) return RX_KR_WRITTEN;
  if (!keyed_active()) {
    // No key here: a keyed call is answered with the notice (fast), and nothing of it runs; the
    // written rules (classic) count it dropped.
    if (!rx_prof.mark) return RX_KR_WRITTEN;
    if ((h.ptype == RX_T_KHELLO && n == HELLO_LEN) || (h.ptype == RX_T_KINIT && n == CHAL_LEN)) {
      send_nokey(addr, port, h.calln);
      return RX_KR_DONE;
    }
    return RX_KR_WRITTEN;
  }
  switch (h.ptype) {
    case RX_T_KHELLO: return on_hello(b, n, addr, port);
    case RX_T_KCHALLENGE: return on_kchallenge(b, n, addr, port);
    case RX_T_KINIT: return on_kinit(b, n, addr, port);
    case RX_T_KREADY: return on_kready(b, n, addr, port);
    case RX_T_KDATA: return on_kdata(b, n, addr, port);
    case RX_T_NOKEY: return on_nokey(n, addr, port, h.calln);
    default: return RX_KR_WRITTEN;
  }
}

namespace {
bool same_key(const rx_assoc* a, const kassoc* k) {
  return a->key_slot != 0 && k && a->key_id == k->key->id && a->key_service == k->key->service;
}
void bind(rx_assoc* a) {
  a->key_slot = cur_slot;
  a->key_gen = cur_gen;
  const kassoc* k = resolve(cur_slot, cur_gen);
  a->key_id = k ? k->key->id : 0;
  a->key_service = k ? k->key->service : 0;
}
}  // namespace

bool rx_key_begins_apart(const rx_assoc* a, const rx_hdr& h) {
  if (cur_slot == 0 || a->kind != RX_SERVER || h.ptype != RX_T_CALL || h.seq != 0) return false;
  if (a->key_slot == cur_slot && a->key_gen == cur_gen) return false;
  return !same_key(a, resolve(cur_slot, cur_gen));
}

bool rx_key_admits(rx_assoc* a, const rx_hdr& h) {
  if (a->key_slot == cur_slot && (cur_slot == 0 || a->key_gen == cur_gen)) return true;
  if (cur_slot != 0 && a->kind == RX_SERVER && h.ptype == RX_T_CALL && h.seq == 0 &&
      same_key(a, resolve(cur_slot, cur_gen))) {
    // A new call of the same client through another of its keyed associations (it made a new
    // one): the same key, whether or not the one before still lives.
    bind(a);
    return true;
  }
  ++rx_keyed_stats.unauth_ignored;
  if (cur_slot == 0 && a->kind == RX_CLIENT)
    if (kassoc* k = resolve(a->key_slot, a->key_gen)) {
      k->unkeyed_seen = true;
      ++rx_keyed_stats.nokey_received;
    }
  return false;
}

void rx_key_new_assoc(rx_assoc* a) { bind(a); }

std::uint64_t rx_key_tag(const rx_assoc* a) {
  std::uint32_t id = 0, service = 0;
  if (a) {
    if (a->key_slot == 0) return 0;
    id = a->key_id;
    service = a->key_service;
  } else {
    if (cur_slot == 0) return 0;
    const kassoc* k = resolve(cur_slot, cur_gen);
    if (!k) return std::uint64_t(1) << 63;
    id = k->key->id;
    service = k->key->service;
  }
  return (std::uint64_t(1) << 63) | (std::uint64_t(service) << 32) | id;
}

void rx_key_datagram_done() { cur_slot = cur_gen = 0; }

namespace {
// The keyed association through which b (len bytes, an RX datagram) goes to (addr, port) for a;
// null when it goes no further now: held until the association is ready, or dropped (the
// association is gone: never in the clear). A client's association that has had no
// authenticated answer for long begins anew here.
kassoc* sender(const rx_assoc* a, std::uint32_t addr, std::uint16_t port, const std::uint8_t* b,
               int len) {
  kassoc* k = resolve(a ? a->key_slot : cur_slot, a ? a->key_gen : cur_gen);
  if (!k || k->peer_addr != addr || k->peer_port != port) return nullptr;
  if (k->role != KA_CLIENT) return k;
  const std::int64_t now = tm_now_us();
  // The call has sent again and again with nothing authenticated back for long: the server
  // may have forgotten the association (a restart): a new one begins.
  if (k->state == KA_READY && k->unanswered >= 2 && now - k->unanswered_us > SILENT_US &&
      now - k->last_us > SILENT_US)
    client_begin(k);
  if (k->state != KA_READY) {
    hold(k, b, len);
    if (now - k->handshake_us >= HANDSHAKE_AGAIN_US) {
      if (k->state == KA_HELLO) send_hello(k);
      else send_kinit(k);
    }
    return nullptr;
  }
  if (k->unanswered++ == 0) k->unanswered_us = now;
  return k;
}
}  // namespace

int rx_key_send(const rx_assoc* a, std::uint32_t addr, std::uint16_t port,
                const std::uint8_t* b, int len) {
  if ((a ? a->key_slot : cur_slot) == 0) return 0;   // in the clear
  kassoc* k = sender(a, addr, port, b, len);
  if (!k) return 1;
  return send_kdata(k, b, len) < 0 ? -1 : 1;
}

int rx_key_seal(const rx_assoc* a, const std::uint8_t* hdr, const std::uint8_t* data, int dlen,
                std::uint8_t* buf) {
  if (dlen < 0 || dlen > RX_SEG_LEN) return 0;
  std::uint8_t* inner = buf + RX_AEAD_LEAD;
  std::memcpy(inner, hdr, RX_HDR_LEN);
  if (dlen > 0) std::memcpy(inner + RX_HDR_LEN, data, std::size_t(dlen));
  const int len = RX_HDR_LEN + dlen;
  kassoc* k = sender(a, a->peer_addr, a->peer_port, inner, len);
  if (!k || !seal_at(k, buf, len)) return 0;
  return len + KDATA_OVER;
}

void rx_key_call_begins(rx_assoc* a, const rx_calldesc* cd) {
  a->key_slot = a->key_gen = 0;
  const rx_key* key = rx_key_of_calldesc(cd);
  if (!key) {
    // A call without a key to a server this endpoint holds a keyed association with goes through
    // that association too: the server takes nothing in the clear from a keyed peer endpoint, and
    // a service without keys serves keyed callers as any other.
    const kassoc* newest = nullptr;
    for (const kassoc& c : clients)
      if (c.used && c.peer_addr == a->peer_addr && c.peer_port == a->peer_port &&
          (!newest || c.last_us > newest->last_us))
        newest = &c;
    if (!newest) return;
    key = newest->key;
  }
  kassoc* k = nullptr;
  kassoc* free_slot = nullptr;
  for (kassoc& c : clients) {
    if (c.used && c.peer_addr == a->peer_addr && c.peer_port == a->peer_port && c.key == key) {
      k = &c;
      break;
    }
    if (!c.used && !free_slot) free_slot = &c;
  }
  if (!k) {
    if (!free_slot) {   // the least recently active makes room
      for (kassoc& c : clients)
        if (!free_slot || c.last_us < free_slot->last_us) free_slot = &c;
      release(free_slot);
    }
    k = free_slot;
    const std::uint32_t gen = k->gen;
    *k = kassoc{};
    k->gen = gen;
    k->used = true;
    k->role = KA_CLIENT;
    ++n_clients;
    k->peer_addr = a->peer_addr;
    k->peer_port = a->peer_port;
    k->key = key;
    client_begin(k);
  }
  k->answered_in_call = false;
  k->unanswered = 0;   // what went before this call (its last ack) expects no answer
  a->key_slot = slot_of(k);
  a->key_gen = k->gen;
}

namespace {
void explain_failure(kassoc* k) {
  if (!k || k->role != KA_CLIENT) return;
  if (errtype == ZT_ET_RX && (errno == RXE_XMIT_TIMEOUT || errno == RXE_REPLY_TIMEOUT) &&
      k->unkeyed_seen)
    errstring = "server does not use a key";
  if (!k->answered_in_call) {   // nothing authenticated came: the next call begins anew
    release(k);
  }
}
}  // namespace

void rx_key_call_failed(const rx_assoc* a) {
  if (a) explain_failure(resolve(a->key_slot, a->key_gen));
}

void rx_key_call_failed(const rx_calldesc* cd) {
  // The association the call went through (rx_client_assoc bound it), by the descriptor's key or
  // the newest to its server.
  const rx_key* key = rx_key_of_calldesc(cd);
  kassoc* newest = nullptr;
  for (kassoc& c : clients)
    if (c.used && c.peer_addr == cd->peer_addr && c.peer_port == cd->peer_port &&
        (key ? c.key == key : !newest || c.last_us > newest->last_us))
      newest = &c;
  explain_failure(newest);
}

bool rx_key_peer_keyed(std::uint32_t addr, std::uint16_t port) {
  for (const kassoc& c : clients)
    if (c.used && c.peer_addr == addr && c.peer_port == port) return true;
  for (std::int32_t i = 0; i < servers_cap; ++i)
    if (servers[i].used && servers[i].peer_addr == addr && servers[i].peer_port == port)
      return true;
  return false;
}

void rx_key_forget_socket() {
  for (kassoc& c : clients) release(&c);
  for (std::int32_t i = 0; i < servers_cap; ++i) release(&servers[i]);
  cur_slot = cur_gen = 0;
}

std::int32_t rx_key_assocs() {
  std::int32_t n = servers_used;
  for (const kassoc& c : clients) n += c.used ? 1 : 0;
  return n;
}

void rx_key_nonce(std::uint8_t out[24], std::uint64_t counter) {
  if (!nonce_for(out, counter)) std::memset(out, 0, 24);
}

// XChaCha20-Poly1305 is HChaCha20 of the key and the nonce's first 16 bytes (a subkey), then
// ChaCha20-Poly1305 (IETF) under that subkey with the nonce's last 8 bytes after 4 zero bytes:
// the same bytes as crypto_aead_xchacha20poly1305_ietf_*, which do both steps each time. The
// first 16 bytes are a process's prefix, the same for every datagram it sends, so the subkey of
// the prefix last seen is kept (and taken for a received datagram only once its tag checks).
//
// ChaCha20-Poly1305 (RFC 8439) itself is made of libsodium's ChaCha20 and Poly1305 here, as its
// own AEAD makes it, with differences of cost alone: the key stream of the one-time key (block 0)
// and of the message (blocks 1 on) comes from one call, of a length its vector code takes whole
// (4 and 8 blocks at a time where the CPU has SSSE3 or AVX2: one block at a time costs about as
// much as four); a seal adds it to the message where the message lies; an open checks the tag
// before it decrypts anything, into the place its caller wants. The bytes are the same.
#if ZT_HAVE_SODIUM
namespace {
// The key stream a message of mlen bytes takes: block 0 and the message's, made whole.
std::size_t stream_len(std::size_t mlen) {
  const std::size_t unit = rx_aead_wide ? 256 : 64;
  return (64 + mlen + unit - 1) / unit * unit;
}
static_assert((64 + RX_AEAD_MAX + 255) / 256 * 256 <= 64 + RX_AEAD_MAX + RX_AEAD_SLACK);

// out = in ^ ks, n bytes; out may be in itself or lie before it.
void add_stream(std::uint8_t* out, const std::uint8_t* in, const std::uint8_t* ks, std::size_t n) {
  typedef std::uint64_t v2 __attribute__((vector_size(16)));
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    v2 a, b;
    std::memcpy(&a, in + i, 16);
    std::memcpy(&b, ks + i, 16);
    a ^= b;
    std::memcpy(out + i, &a, 16);
  }
  for (; i < n; ++i) out[i] = std::uint8_t(in[i] ^ ks[i]);
}

// The tag over the associated data and the ciphertext, with the one-time key.
void poly_tag(std::uint8_t* tag, const std::uint8_t* otk, const std::uint8_t* ad,
              std::size_t adlen, const std::uint8_t* c, std::size_t clen) {
  static const std::uint8_t zeros[16] = {};
  crypto_onetimeauth_poly1305_state st;
  crypto_onetimeauth_poly1305_init(&st, otk);
  crypto_onetimeauth_poly1305_update(&st, ad, adlen);
  crypto_onetimeauth_poly1305_update(&st, zeros, (16 - adlen % 16) % 16);
  crypto_onetimeauth_poly1305_update(&st, c, clen);
  std::uint8_t tail[32] = {};   // the ciphertext's padding, then both lengths (little endian)
  const std::size_t pad = (16 - clen % 16) % 16;
  const std::uint64_t lens[2] = {adlen, clen};
  for (std::size_t w = 0; w < 2; ++w)
    for (std::size_t b = 0; b < 8; ++b) tail[pad + w * 8 + b] = std::uint8_t(lens[w] >> (8 * b));
  crypto_onetimeauth_poly1305_update(&st, tail, pad + 16);
  crypto_onetimeauth_poly1305_final(&st, tag);
  sodium_memzero(&st, sizeof st);
}

const std::uint8_t* subkey_for(const std::uint8_t* nonce, const std::uint8_t* key,
                               rx_aead_cache* cache) {
  if (!cache->have || std::memcmp(cache->prefix, nonce, sizeof cache->prefix) != 0) {
    crypto_core_hchacha20(cache->subkey, nonce, key, nullptr);
    std::memcpy(cache->prefix, nonce, sizeof cache->prefix);
    cache->have = true;
  }
  return cache->subkey;
}
}  // namespace
#endif

bool rx_aead_seal(std::uint8_t* m, std::size_t mlen, const std::uint8_t* ad, std::size_t adlen,
                  const std::uint8_t* nonce, const std::uint8_t* key, rx_aead_cache* cache) {
#if ZT_HAVE_SODIUM
  if (mlen > RX_AEAD_MAX) return false;
  const std::uint8_t* subkey = subkey_for(nonce, key, cache);
  std::uint8_t npub[12] = {0, 0, 0, 0};
  std::memcpy(npub + 4, nonce + 16, 8);
  // Block 0 of the stream over the zeros before the message, the rest over the message itself.
  std::uint8_t* const lead = m - RX_AEAD_LEAD;
  const std::size_t ks_len = stream_len(mlen);
  std::memset(lead, 0, RX_AEAD_LEAD);
  crypto_stream_chacha20_ietf_xor(lead, lead, ks_len, npub, subkey);
  std::uint8_t otk[32];
  std::memcpy(otk, lead, sizeof otk);
  poly_tag(m + mlen, otk, ad, adlen, m, mlen);
  sodium_memzero(otk, sizeof otk);
  sodium_memzero(lead, RX_AEAD_LEAD);
  if (ks_len > RX_AEAD_LEAD + mlen + 16)   // the stream beyond the message and its tag
    sodium_memzero(m + mlen + 16, ks_len - RX_AEAD_LEAD - mlen - 16);
  return true;
#else
  (void)m, (void)mlen, (void)ad, (void)adlen, (void)nonce, (void)key, (void)cache;
  return false;
#endif
}

bool rx_aead_open(std::uint8_t* out, const std::uint8_t* c, std::size_t clen,
                  const std::uint8_t* tag, const std::uint8_t* ad, std::size_t adlen,
                  const std::uint8_t* nonce, const std::uint8_t* key, rx_aead_cache* cache) {
#if ZT_HAVE_SODIUM
  if (clen > RX_AEAD_MAX) return false;
  std::uint8_t fresh[RX_KEY_LEN], prefix[16];
  std::memcpy(prefix, nonce, sizeof prefix);   // out may lie over the nonce
  const bool cached = cache->have && std::memcmp(cache->prefix, prefix, sizeof prefix) == 0;
  if (!cached) crypto_core_hchacha20(fresh, nonce, key, nullptr);
  std::uint8_t npub[12] = {0, 0, 0, 0};
  std::memcpy(npub + 4, nonce + 16, 8);
  // The stream over zeros of our own (no buffer to clear first); block 0, the one-time key, is
  // wiped after use (the rest is the message's, which its plaintext tells anyway, and beyond).
  alignas(32) static const std::uint8_t zeros[64 + RX_AEAD_MAX + RX_AEAD_SLACK] = {};
  alignas(32) std::uint8_t ks[sizeof zeros];
  crypto_stream_chacha20_ietf_xor(ks, zeros, stream_len(clen), npub,
                                  cached ? cache->subkey : fresh);
  std::uint8_t computed[16];
  poly_tag(computed, ks, ad, adlen, c, clen);
  const bool ok = crypto_verify_16(computed, tag) == 0;
  if (ok) add_stream(out, c, ks + 64, clen);   // nothing is decrypted before the tag checks
  sodium_memzero(ks, 64);
  if (ok && !cached) {
    std::memcpy(cache->subkey, fresh, sizeof fresh);
    std::memcpy(cache->prefix, prefix, sizeof prefix);
    cache->have = true;
  }
  if (!cached) sodium_memzero(fresh, sizeof fresh);
  return ok;
#else
  (void)out, (void)c, (void)clen, (void)tag, (void)ad, (void)adlen, (void)nonce, (void)key,
      (void)cache;
  return false;
#endif
}
