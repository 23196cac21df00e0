// rx_key: the layer at the datagram boundary: the challenge that proves a peer's address, and
// keyed associations (authenticated, private and fresh datagrams). Datagrams are authenticated
// and decrypted right after they are received, before the engine matches them, and encrypted and
// tagged right before they are sent; the engine sees the inner RX datagrams only.
//
// Packet types. The written rules ignore every type from 6 on (counted dropped by type, or
// without association), so each of these goes only to a peer that has shown it understands it:
// a marked peer (the challenge) or a peer that holds our key (keyed). Their clear header carries
// window 3, pflags 0 and the mark in the spare byte.
//
//   6 challenge   server to a marked client: a token only a receiver at the client's address
//                 and port can know: the slot of a coarse clock and a keyed MAC of the client's
//                 address and port, our port and the slot. Nothing is stored.
//   7 echo        client to server: the token again; a valid one proves the address.
//   8 hello       client to server: key id, service, the client's random value Rc; tagged
//                 with the client's key.
//   9 kchallenge  server to client: the hello's fields and a token (as in 6, also over the
//                 association id, key id, service and Rc), tagged with the client's key.
//  10 kinit       client to server: the kchallenge's fields again (the echo), tagged with the key.
//                 The server makes the association only now: its random value Rs, the keys.
//  11 kready      server to client: Rs, tagged with the client's key (and Rc in its data).
//  12 kdata       either way: an RX datagram (header and data), encrypted and tagged with the
//                 association's key for that direction; the clear header is the associated data.
//  13 nokey       an endpoint that holds no key for the service to the sender of a hello or
//                 kinit: nothing is authenticated in it, so it only changes a failed call's text.
//
// Association keys: crypto_generichash keyed with the client key, over a fixed context, the key
// id, the service number, Rc and Rs: 64 bytes, the client-to-server key then the other. A datagram
// recorded in one association fails its tag in every other, also after either side restarts. In
// each direction the nonce is the process's 128-bit random prefix (drawn anew in every process
// whose pid differs from the one that drew it) and the association's 64-bit counter for that
// direction; a sliding window of the counters seen (RFC 6479) drops repeats.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rx/rx_internal.h"

inline constexpr std::uint8_t RX_T_CHALLENGE = 6, RX_T_ECHO = 7, RX_T_KHELLO = 8,
                              RX_T_KCHALLENGE = 9, RX_T_KINIT = 10, RX_T_KREADY = 11,
                              RX_T_KDATA = 12, RX_T_NOKEY = 13;

// ---------------------------------------------------------------------------------------------
// The challenge (rx_proof). A token is the slot (4 bytes) and a 128-bit MAC; it is good in its
// slot of RX_PROOF_SLOT_S seconds and the next.
inline constexpr int RX_TOKEN_LEN = 20;
inline constexpr std::int64_t RX_PROOF_SLOT_S = 16;
// Addresses proven are remembered for rx_proven_ttl_s (RX_PROVEN_SECONDS unless set) after
// their last proof, in a table of RX_PROVEN_ENTRIES (the one proven the longest ago in its bucket
// makes room). Two proofs feed it: a challenge's token coming back, and a probe's random bytes
// repeated by its answer (rx_probe); a keyed association made from an address proves it too.
inline constexpr std::int64_t RX_PROVEN_SECONDS = 600;
inline constexpr int RX_PROVEN_ENTRIES = 4096;
extern std::int32_t rx_proven_ttl_s;

// Whether datagrams from addr (network order) have shown they are received there: a token sent
// to it came back (or a keyed association was made from it, or a probe's bytes were repeated)
// within rx_proven_ttl_s. An
// acknowledgement proves nothing: its call number is the sender's own choice and seq predictable.
bool rx_addr_proven(std::uint32_t addr);
// Sends the client at (addr, port) (network order) a challenge for its call calln: 0, or -1 with
// the error record of a failed send. Only toward a peer that showed the mark (fast): a peer of the
// classic rules is never sent one; an older fast build counts it dropped and never echoes.
int rx_prove_peer(std::uint32_t addr, std::uint16_t port, std::uint32_t calln);
// The address has proven itself (an echo, a probe answered, a keyed association).
void rx_mark_proven(std::uint32_t addr);
std::int32_t rx_proven_count();   // addresses proven, as of now
// Whether the server sends a challenge on the first segment of every call from a marked peer
// whose address is not proven (fast; default on).
extern bool rx_prove_on_call;
void rx_proven_forget();   // tests: every address unproven again

// A token for (addr, port) toward us on our port, over `extra` too (n bytes; the keyed fields),
// in the current slot; and whether one is good now.
void rx_token_make(std::uint8_t* token, std::uint32_t addr, std::uint16_t port,
                   const std::uint8_t* extra, std::size_t n);
bool rx_token_good(const std::uint8_t* token, std::uint32_t addr, std::uint16_t port,
                   const std::uint8_t* extra, std::size_t n);
// SipHash-2-4 with a 128-bit result (the token's MAC), over n bytes with a 16-byte key.
void rx_siphash128(std::uint8_t out[16], const std::uint8_t key[16], const std::uint8_t* in,
                   std::size_t n);

// The challenge and the echo as the receive engine meets them (the clear datagram in the receive
// record, d bytes after its header): true when consumed (answered, or dropped and counted).
bool rx_proof_receive(const rx_hdr& h, std::int32_t d, std::uint32_t addr, std::uint16_t port);

// ---------------------------------------------------------------------------------------------
// Keys (rx_key). A key stands for one client of one service: an id, the service number, the
// local user and group it stands for (on the server's side), its 32-byte secret and an optional
// next secret (rotation: the server takes either). Sets of keys come from key files (runtime).
inline constexpr int RX_KEY_LEN = 32;
struct rx_key {
  std::uint32_t id;
  std::uint16_t service;
  std::uint32_t uid, gid;
  bool has_next;
  std::uint8_t secret[RX_KEY_LEN];
  std::uint8_t next[RX_KEY_LEN];
};

// XChaCha20-Poly1305 in two steps, with the HChaCha20 subkey of the nonce's 16-byte prefix kept
// (the same bytes as libsodium's crypto_aead_xchacha20poly1305_ietf_*_detached), for messages of
// at most RX_AEAD_MAX bytes (longer ones are refused). Seal works in place: the message at m
// (mlen bytes) is encrypted where it lies and its tag put right after it; the RX_AEAD_LEAD bytes
// before m and the RX_AEAD_SLACK bytes after it are overwritten on the way (and left zero), so
// neither ad nor the nonce may lie there. Open checks the tag of the ciphertext c (clen bytes)
// before anything is decrypted, and only then decrypts it into out (c itself, or a place before
// it); a tag that fails leaves out as it was.
struct rx_aead_cache {
  bool have;
  std::uint8_t prefix[16];
  std::uint8_t subkey[RX_KEY_LEN];
};
inline constexpr std::size_t RX_AEAD_MAX = 960, RX_AEAD_LEAD = 64, RX_AEAD_SLACK = 256;
bool rx_aead_seal(std::uint8_t* m, std::size_t mlen, const std::uint8_t* ad, std::size_t adlen,
                  const std::uint8_t* nonce, const std::uint8_t* key, rx_aead_cache* cache);
bool rx_aead_open(std::uint8_t* out, const std::uint8_t* c, std::size_t clen,
                  const std::uint8_t* tag, const std::uint8_t* ad, std::size_t adlen,
                  const std::uint8_t* nonce, const std::uint8_t* key, rx_aead_cache* cache);
// Whether the key stream is drawn in lengths of 4 blocks (the CPU's ChaCha20 takes them at once:
// SSSE3 or AVX2; set when libsodium starts; tests may clear it) or of single blocks.
extern bool rx_aead_wide;

// Whether keyed calls are built in (libsodium was found).
bool rx_keyed_built();

// The server's keys: the sets registered (each stays the caller's until unregistered).
void rx_key_server_add(const rx_key* keys, int n);
void rx_key_server_remove(const rx_key* keys);
// Whether this endpoint holds a key of the service (a keyed service); any at all.
bool rx_key_service_keyed(std::uint16_t service);
bool rx_key_any_server_key();

// The client's side: the calls made through the call descriptor cd use `key` (null: unkeyed).
// Kept until detached; a descriptor copied into another (ztr_link) gives its key along.
int rx_key_attach(const rx_calldesc* cd, const rx_key* key);
void rx_key_detach(const rx_calldesc* cd);
const rx_key* rx_key_of_calldesc(const rx_calldesc* cd);
// A key (its sets) goes away: every association of it ends, every descriptor forgets it.
void rx_key_forget_key(const rx_key* keys, int n);

// What the exchange of a call we serve (peer address, port, call number) came through: its key's
// id, service and the user and group the key stands for; false for an unkeyed exchange.
struct rx_key_info {
  std::uint32_t key_id;
  std::uint16_t service;
  std::uint32_t uid, gid;
};
bool rx_key_of_served(std::uint32_t addr, std::uint16_t port, std::uint32_t calln,
                      rx_key_info* out);

// The engine's side. rx_key_receive: a datagram of type 6 or more in the receive record;
// rx_key_admits: whether a datagram that matched association a may reach it (a keyed
// association takes only datagrams of its own keyed association; a new call's first segment of
// another keyed association of the same peer moves it there); rx_key_new_assoc: a server
// association made for the datagram now handled takes its keyed association.
enum rx_key_outcome : std::uint8_t {
  RX_KR_DONE,      // consumed: handled, or dropped and counted
  RX_KR_WRITTEN,   // not ours here: the written rules count it (dropped by type, no association)
  RX_KR_INNER,     // authenticated and decrypted: the receive record holds the inner datagram
};
rx_key_outcome rx_key_receive(const rx_hdr& h);
// Whether the keyed call whose first segment is being handled must begin apart from the exchange
// of server association a (its endpoint's): a holds one in the clear, or of another key.
bool rx_key_begins_apart(const rx_assoc* a, const rx_hdr& h);
bool rx_key_admits(rx_assoc* a, const rx_hdr& h);
void rx_key_new_assoc(rx_assoc* a);
// What tells the calls of one key from those of another and from calls in the clear, in the
// records of finished calls: of association a's key, or (a null) of the datagram being handled's;
// 0 in the clear. Calls of one endpoint under two keys are two clients' (an on-path holder of a
// key of its own can send from a client's endpoint), never judged by each other's numbers.
std::uint64_t rx_key_tag(const rx_assoc* a);
void rx_key_datagram_done();   // the datagram has been handled: nothing is sent on its behalf

// Sending: b (len bytes, an RX datagram) to (addr, port) for association a (null: in answer to
// the datagram being handled, or for nobody). Gives 1 when the keyed layer took it (sent keyed,
// or held or dropped for a keyed association: a keyed association never sends in the clear), 0
// when it goes in the clear, -1 when a keyed send failed (errno set).
int rx_key_send(const rx_assoc* a, std::uint32_t addr, std::uint16_t port,
                const std::uint8_t* b, int len);
// The batch's side (rx_send, a round's segments): the RX datagram of keyed association a whose
// 12-byte header is hdr and whose data are data (dlen bytes, at most 512), sealed in buf (of
// RX_KEY_SEAL_BUF bytes) to be sent as it is: the keyed datagram lies at buf + RX_KEY_SEALED_AT,
// and its length is given; 0 when the keyed layer took it otherwise (held until the association
// is ready, or dropped: never in the clear). Each call takes the association's next counter;
// nothing is sent, so the caller sends every datagram sealed, in the order sealed.
inline constexpr int RX_KEY_INNER_AT = RX_HDR_LEN + 24;   // the inner datagram in a keyed one
inline constexpr int RX_KEY_UNIT = RX_MAX_DGRAM + RX_KEY_OVERHEAD;   // a full segment's, keyed
inline constexpr int RX_KEY_SEALED_AT = int(RX_AEAD_LEAD) - RX_KEY_INNER_AT;
inline constexpr int RX_KEY_SEAL_BUF = int(RX_AEAD_LEAD + RX_MAX_DGRAM + RX_AEAD_SLACK);
int rx_key_seal(const rx_assoc* a, const std::uint8_t* hdr, const std::uint8_t* data, int dlen,
                std::uint8_t* buf);
// The clear send (rx_send), for the keyed layer's own datagrams.
int rx_send_raw(std::uint32_t addr, std::uint16_t port, const std::uint8_t* b, int len);

// Client: a keyed call through a that failed (time-out, no authenticated answer): its text is
// "server does not use a key" when unkeyed answers came from the server meanwhile; the keyed
// association starts anew for the next call when nothing authenticated came in this one.
void rx_key_call_failed(const rx_assoc* a);
void rx_key_call_failed(const rx_calldesc* cd);   // the same, after rx_call released it
void rx_key_call_begins(rx_assoc* a, const rx_calldesc* cd);   // rx_client_assoc

// Whether an ICMP error about (addr, port) may concern us: never for a keyed exchange.
bool rx_key_peer_keyed(std::uint32_t addr, std::uint16_t port);

// The socket is new or closed: every keyed association goes (they belong to the socket).
void rx_key_forget_socket();

std::int32_t rx_key_assocs();   // in use

// Nonces (tests): the 24-byte nonce the next keyed datagram of this process would carry for a
// counter value, and the process's prefix as drawn for the current pid.
void rx_key_nonce(std::uint8_t out[24], std::uint64_t counter);
// Tests: the prefix goes by the pid compared at every seal, as where the kernel has no page that
// it zeroes in child processes.
extern bool rx_key_prefix_by_pid;
