// fuzz_keyed: the keyed datagram parser of a server endpoint that holds keys, fed arbitrary
// datagrams and valid ones the harness makes as a client would (a hello, the kinit that echoes
// the server's challenge, keyed data around inner RX datagrams of the input's own, with counters
// fresh or of the input's choice), changed as the input says; the server takes and answers what
// comes whole. The endpoint also calls peer 3 with a key, so that the client's side of the parser
// meets what the input sends from there.
//
// Input: records of [control byte][length, 2 bytes][bytes]. The control byte's low two bits name
// the peer, the next three the kind: 0 raw datagram, 1 hello, 2 kinit, 3 keyed data with the bytes
// as the inner datagram, 4 keyed data whose first 8 bytes are its counter, 5 the peer's last
// keyed datagram with one byte changed (bytes 0-1: where, byte 2: xor), 6 the last one cut to the
// bytes' first value.
#include <sodium.h>

#include <cstdlib>

#include "fuzz/fuzz_net.h"
#include "rx/rx_key.h"

namespace {

constexpr std::uint16_t SERVICE = 4730;

rx_key keys[2];

struct client {
  std::uint32_t id;
  std::uint8_t rc[16], rs[16], token[RX_TOKEN_LEN], k_send[32];
  bool have_token, ready;
  std::uint64_t ctr;
  std::vector<std::uint8_t> last;
};
client peers[4];
std::uint64_t lt_ctr;

void nonce(std::uint8_t* n, std::uint64_t c) {
  std::memset(n, 0xA5, 16);
  zt_put_be64(n + 16, c);
}

void header(std::uint8_t* b, std::uint32_t id, std::uint8_t ptype) {
  rx_put_hdr(b, {.calln = id, .seq = 0, .magic = RX_MAGIC, .ptype = ptype, .window = 3,
                 .pflags = 0, .spare = RX_MARK});
}

// The fields of hello and kinit (key id, service, flags, Rc), and the token for kinit.
std::vector<std::uint8_t> handshake(int peer, std::uint8_t ptype) {
  client& c = peers[peer];
  const rx_key& k = keys[peer & 1];
  const bool init = ptype == RX_T_KINIT;
  std::vector<std::uint8_t> b(RX_HDR_LEN + 24 + (init ? RX_TOKEN_LEN : 0) + 24 + 16);
  header(b.data(), c.id, ptype);
  std::uint8_t* p = zt_put_be32(b.data() + RX_HDR_LEN, k.id);
  p = zt_put_be16(p, k.service);
  p = zt_put_be16(p, 0);
  std::memcpy(p, c.rc, 16);
  p += 16;
  if (init) {
    std::memcpy(p, c.token, RX_TOKEN_LEN);
    p += RX_TOKEN_LEN;
  }
  const std::size_t adlen = std::size_t(p - b.data());
  nonce(p, lt_ctr++);
  std::uint8_t none[1] = {0};
  unsigned long long tl = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(none, p + 24, &tl, none, 0, b.data(), adlen,
                                                      nullptr, p, k.secret);
  return b;
}

std::vector<std::uint8_t> kdata(int peer, const std::uint8_t* inner, std::size_t n,
                                std::uint64_t counter) {
  client& c = peers[peer];
  std::vector<std::uint8_t> b(RX_HDR_LEN + 24 + n + 16);
  header(b.data(), c.id, RX_T_KDATA);
  nonce(b.data() + RX_HDR_LEN, counter);
  unsigned long long tl = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(b.data() + RX_HDR_LEN + 24,
                                                      b.data() + RX_HDR_LEN + 24 + n, &tl, inner, n,
                                                      b.data(), RX_HDR_LEN, nullptr,
                                                      b.data() + RX_HDR_LEN, c.k_send);
  return b;
}

// What the server sends a peer: its challenge's token, its random value (the keys follow).
void learn(int peer, const std::uint8_t* b, std::size_t n) {
  if (peer < 0 || n < RX_HDR_LEN) return;
  client& c = peers[peer];
  if (zt_get_be32(b) != c.id) return;
  if (b[RX_H_PTYPE] == RX_T_KCHALLENGE && n >= RX_HDR_LEN + 24 + RX_TOKEN_LEN) {
    std::memcpy(c.token, b + RX_HDR_LEN + 24, RX_TOKEN_LEN);
    c.have_token = true;
  }
  if (b[RX_H_PTYPE] == RX_T_KREADY && n >= RX_HDR_LEN + 24) {
    std::memcpy(c.rs, b + RX_HDR_LEN + 8, 16);
    const rx_key& k = keys[peer & 1];
    std::uint8_t in[24 + 4 + 2 + 32] = "zt keyed association v1";
    std::uint8_t* p = zt_put_be32(in + 24, k.id);
    p = zt_put_be16(p, k.service);
    std::memcpy(p, c.rc, 16);
    std::memcpy(p + 16, c.rs, 16);
    std::uint8_t out[64];
    crypto_generichash(out, sizeof out, in, sizeof in, k.secret, 32);
    std::memcpy(c.k_send, out, 32);
    c.ready = true;
  }
}

void push_bytes(int peer, std::vector<std::uint8_t> b) {
  peers[peer].last = b;
  fz::inbox.push_back({peer, std::move(b)});
}

void serve() {
  for (int k = 0; k < 4; ++k) {
    std::uint8_t head[28];
    rx_calldesc s{.recvbuf = head, .recvlen = sizeof head, .timeout = 0};
    if (rx_get_call(&s) <= 0) break;
    std::uint8_t more[700];
    s.recvbuf = more;
    s.recvlen = sizeof more;
    for (int i = 0; i < 100 && rx_more(&s) == s.recvlen; ++i) {}
    static std::uint8_t reply[1200];
    s.sendbuf = reply;
    s.sendlen = k % 2 ? 1100 : 40;
    s.timeout = 300;
    rx_put_reply(&s);
    fz::check_assocs();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (sodium_init() < 0) return 0;
  fz::install();
  if (!rx_keyed_built()) return 0;
  for (int i = 0; i < 2; ++i) {
    keys[i] = rx_key{.id = 100 + std::uint32_t(i), .service = SERVICE, .uid = 0, .gid = 0,
                     .has_next = i == 1};
    std::memset(keys[i].secret, 0x11 * (i + 1), 32);
    std::memset(keys[i].next, 0x77, 32);
  }
  rx_key_max_assocs = 3;   // eviction comes into play
  rx_key_server_add(keys, 2);
  std::uint16_t port = 0;
  if (rx_init(&port) < 0) return 0;
  rx_settmo(2, 10);
  fz::inbox.clear();
  for (int p = 0; p < 4; ++p) {
    peers[p] = client{};
    peers[p].id = 0x1000u + std::uint32_t(p);
    std::memset(peers[p].rc, 0x30 + p, 16);
  }
  fz::on_send = [](int peer, const std::uint8_t* b, std::size_t n) { learn(peer, b, n); };

  // A keyed call of ours to peer 3, out and waiting: the client's side meets the input too.
  static rx_calldesc out{};
  out = rx_calldesc{.peer_addr = fz::peer_addr(), .peer_port = fz::peer_net_port(3),
                    .flags = RXF_NOWAIT, .timeout = 2000};
  static std::uint8_t msg[300];
  out.sendbuf = msg;
  out.sendlen = sizeof msg;
  rx_key_attach(&out, &keys[0]);
  rx_call(&out);

  std::uint8_t ctl;
  const std::uint8_t* b;
  std::size_t len;
  for (fz::records in{data, size, 700}; in.next(ctl, b, len);) {
    const int peer = ctl & 3;
    client& c = peers[peer];
    switch ((ctl >> 2) & 7) {
      case 1: push_bytes(peer, handshake(peer, RX_T_KHELLO)); break;
      case 2:
        if (c.have_token) push_bytes(peer, handshake(peer, RX_T_KINIT));
        break;
      case 3:
        if (c.ready) push_bytes(peer, kdata(peer, b, len, c.ctr++));
        break;
      case 4:
        if (c.ready && len >= 8) push_bytes(peer, kdata(peer, b + 8, len - 8, zt_get_be64(b)));
        break;
      case 5:
        if (!c.last.empty() && len >= 3) {
          std::vector<std::uint8_t> d = c.last;
          d[std::size_t(b[0] << 8 | b[1]) % d.size()] ^= b[2] ? b[2] : 1;
          fz::inbox.push_back({peer, d});
        }
        break;
      case 6:
        if (!c.last.empty() && len >= 1)
          fz::inbox.push_back({peer, std::vector<std::uint8_t>(c.last.begin(),
                                                               c.last.begin() + b[0] % c.last.size())});
        break;
      default: fz::inbox.push_back({peer, std::vector<std::uint8_t>(b, b + len)}); break;
    }
    if (fz::inbox.size() >= 8) serve();
  }
  serve();
  std::uint32_t any = 0;
  rx_wait(&any, 50);
  fz::check_assocs();
  if (rx_key_assocs() > 3 + 64) std::abort();
  fz::inbox.clear();
  fz::on_send = nullptr;
  rx_key_detach(&out);
  rx_closeup();
  rx_key_server_remove(keys);
  if (rx_ass_cnt != 0 || rx_key_assocs() != 0) std::abort();
  return 0;
}
