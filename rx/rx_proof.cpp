// rx_proof: the challenge that proves a peer's address, and the table of addresses proven.
//
// A server that wants to know whether a marked client really receives at the address its
// datagrams claim sends it a token (packet type 6): the slot of a coarse clock and a MAC, keyed
// with a secret of this process, over the client's address and port, our port and the slot. Only
// a receiver at that address can echo it (type 7); the server checks the MAC again, so it stores
// nothing before the echo, and a forger who does not see our datagrams cannot make one. A token is
// good in its slot and the next (16 to 32 s). The addresses proven go into a bounded table that
// forgets them after RX_PROVEN_SECONDS.
//
// The MAC is SipHash-2-4 with a 128-bit result, written here so that every build has it (a build
// without libsodium too).
#include <algorithm>
#include <cstring>

#include "rx/rx_engine.h"
#include "rx/rx_key.h"
#include "runtime/zt_internal.h"

static constexpr const char* MODULE = "rx_proof";
static constexpr int ERRLINE_CHALLENGE = 919;   // a control packet, as send_cntrl's

rx_keyed_counters rx_keyed_stats;
bool rx_prove_on_call = true;

// ---------------------------------------------------------------------------------------------
// SipHash-2-4, 128-bit result

static inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
static inline std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
static inline void put_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

namespace {
struct sip {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};
}  // namespace

void rx_siphash128(std::uint8_t out[16], const std::uint8_t key[16], const std::uint8_t* in,
                   std::size_t n) {
  const std::uint64_t k0 = le64(key), k1 = le64(key + 8);
  sip s{0x736f6d6570736575ull ^ k0, 0x646f72616e646f6dull ^ k1, 0x6c7967656e657261ull ^ k0,
        0x7465646279746573ull ^ k1};
  s.v1 ^= 0xee;
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const std::uint64_t m = le64(in + i);
    s.v3 ^= m;
    s.round();
    s.round();
    s.v0 ^= m;
  }
  std::uint64_t b = std::uint64_t(n) << 56;
  for (std::size_t i = 0; i < n % 8; ++i) b |= std::uint64_t(in[whole + i]) << (8 * i);
  s.v3 ^= b;
  s.round();
  s.round();
  s.v0 ^= b;
  s.v2 ^= 0xee;
  for (int i = 0; i < 4; ++i) s.round();
  put_le64(out, s.v0 ^ s.v1 ^ s.v2 ^ s.v3);
  s.v1 ^= 0xdd;
  for (int i = 0; i < 4; ++i) s.round();
  put_le64(out + 8, s.v0 ^ s.v1 ^ s.v2 ^ s.v3);
}

// ---------------------------------------------------------------------------------------------
// Tokens

static std::uint8_t secret[16];
static bool have_secret;

// The secret, drawn once per process image (a private instance that inherits it serves another
// port, which every token names).
static bool token_secret() {
  if (!have_secret) have_secret = rx_random(secret, sizeof secret);
  return have_secret;
}

static std::uint32_t slot_now() {
  return std::uint32_t(tm_now_us() / 1000000 / RX_PROOF_SLOT_S);
}

// What the MAC covers; extra is at most the keyed fields.
static constexpr std::size_t MAC_FIXED = 8 + 2 + 4 + 2 + 4;
static constexpr std::size_t MAC_EXTRA_MAX = 64;
static constexpr std::uint8_t CONTEXT[8] = {'z', 't', ' ', 't', 'o', 'k', 'e', 'n'};

static void token_mac(std::uint8_t mac[16], std::uint32_t slot, std::uint32_t addr,
                      std::uint16_t port, const std::uint8_t* extra, std::size_t n) {
  std::uint8_t in[MAC_FIXED + MAC_EXTRA_MAX];
  if (n > MAC_EXTRA_MAX) n = MAC_EXTRA_MAX;
  std::memcpy(in, CONTEXT, sizeof CONTEXT);
  std::uint8_t* p = zt_put_be16(in + 8, std::uint16_t(rx.local_port));
  std::memcpy(p, &addr, 4);   // as it lies in memory: network order
  std::memcpy(p + 4, &port, 2);
  p = zt_put_be32(p + 6, slot);
  if (n > 0) std::memcpy(p, extra, n);
  rx_siphash128(mac, secret, in, MAC_FIXED + n);
}

void rx_token_make(std::uint8_t* token, std::uint32_t addr, std::uint16_t port,
                   const std::uint8_t* extra, std::size_t n) {
  if (!token_secret()) {   // no random source: a token nobody can echo
    std::memset(token, 0, RX_TOKEN_LEN);
    return;
  }
  const std::uint32_t slot = slot_now();
  zt_put_be32(token, slot);
  token_mac(token + 4, slot, addr, port, extra, n);
}

bool rx_token_good(const std::uint8_t* token, std::uint32_t addr, std::uint16_t port,
                   const std::uint8_t* extra, std::size_t n) {
  if (!have_secret) return false;
  const std::uint32_t slot = zt_get_be32(token), now = slot_now();
  if (slot != now && slot + 1 != now) return false;
  std::uint8_t mac[16];
  token_mac(mac, slot, addr, port, extra, n);
  std::uint8_t diff = 0;   // in constant time
  for (int i = 0; i < 16; ++i) diff |= std::uint8_t(mac[i] ^ token[4 + i]);
  return diff == 0;
}

// ---------------------------------------------------------------------------------------------
// Addresses proven: 512 buckets of 8, by address; an entry ages out (rx_proven_ttl_s).

static constexpr int WAYS = 8, BUCKETS = RX_PROVEN_ENTRIES / WAYS;
struct proven_entry {
  std::uint32_t addr;
  std::int64_t at_us;   // its last proof; 0: free
};
static proven_entry proven[BUCKETS][WAYS];

std::int32_t rx_proven_ttl_s = std::int32_t(RX_PROVEN_SECONDS);

static proven_entry* bucket_of(std::uint32_t addr) {
  std::uint32_t x = addr * 0x9e3779b1u;
  x ^= x >> 15;
  return proven[x % BUCKETS];
}

static bool fresh(const proven_entry& e, std::int64_t now) {
  return e.at_us != 0 && now - e.at_us < std::int64_t(std::max(rx_proven_ttl_s, 1)) * 1000000;
}

bool rx_addr_proven(std::uint32_t addr) {
  const std::int64_t now = tm_now_us();
  const proven_entry* b = bucket_of(addr);
  for (int i = 0; i < WAYS; ++i)
    if (b[i].at_us != 0 && b[i].addr == addr) return fresh(b[i], now);
  return false;
}

void rx_mark_proven(std::uint32_t addr) {
  const std::int64_t now = tm_now_us();
  proven_entry* b = bucket_of(addr);
  proven_entry* place = &b[0];
  for (int i = 0; i < WAYS; ++i) {
    if (b[i].at_us != 0 && b[i].addr == addr) {
      place = &b[i];
      break;
    }
    if (b[i].at_us < place->at_us) place = &b[i];   // free (0) or the oldest
  }
  *place = proven_entry{.addr = addr, .at_us = now > 0 ? now : 1};
}

std::int32_t rx_proven_count() {
  const std::int64_t now = tm_now_us();
  std::int32_t n = 0;
  for (const auto& b : proven)
    for (const proven_entry& e : b) n += fresh(e, now);
  return n;
}

void rx_proven_forget() {
  for (auto& b : proven)
    for (proven_entry& e : b) e = proven_entry{};
}

// ---------------------------------------------------------------------------------------------
// The packets

static bool marked(std::uint8_t spare) { return rx_is_marked(spare); }

static int send_token_packet(std::uint8_t ptype, std::uint32_t calln, std::uint16_t seq,
                             std::uint32_t addr, std::uint16_t port, const std::uint8_t* token) {
  std::uint8_t b[RX_HDR_LEN + RX_TOKEN_LEN];
  rx_put_hdr(b, {.calln = calln, .seq = seq, .magic = RX_MAGIC, .ptype = ptype,
                 .window = std::uint8_t(RX_CLASSIC_WINDOW), .pflags = 0, .spare = RX_MARK});
  std::memcpy(b + RX_HDR_LEN, token, RX_TOKEN_LEN);
  ++rx_stats.cntrl_sent;
  if (rx_send_raw(addr, port, b, int(sizeof b)) < 0) {
    zt_seterr(ZT_ET_UNIX, errno, "sendto()", MODULE, ERRLINE_CHALLENGE);
    return -1;
  }
  return 0;
}

int rx_prove_peer(std::uint32_t addr, std::uint16_t port, std::uint32_t calln) {
  std::uint8_t token[RX_TOKEN_LEN];
  rx_token_make(token, addr, port, nullptr, 0);
  ++rx_keyed_stats.challenges;
  return send_token_packet(RX_T_CHALLENGE, calln, 0, addr, port, token);
}

bool rx_proof_receive(const rx_hdr& h, std::int32_t d, std::uint32_t addr, std::uint16_t port) {
  if (!rx_prof.mark || !marked(h.spare) || d != RX_TOKEN_LEN) return false;
  const std::uint8_t* token = rx_pkt_data(rx_glob.recv_packet);
  if (h.ptype == RX_T_CHALLENGE) {
    // Echoed only to a server we are calling: a forged challenge draws one datagram of its own
    // size, and only toward a peer of ours.
    if (!rx_find_client(addr, port)) return false;
    ++rx_keyed_stats.echoes;
    send_token_packet(RX_T_ECHO, h.calln, h.seq, addr, port, token);
    return true;
  }
  if (h.ptype != RX_T_ECHO) return false;
  if (rx_token_good(token, addr, port, nullptr, 0)) {
    ++rx_keyed_stats.proven;
    rx_mark_proven(addr);
  } else {
    ++rx_keyed_stats.bad_tokens;
  }
  return true;
}
