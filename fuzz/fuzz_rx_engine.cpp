// fuzz_rx_engine: the receive engine fed arbitrary datagram sequences against an endpoint with
// live associations: client calls waiting for replies (one of them with a user buffer of its
// own), and server associations that the datagrams themselves make, taken and answered.
//
// Input: records of [control byte][length, 2 bytes][datagram]. The control byte's low two bits
// name the sending peer, the next bits the phase in which the datagram arrives: 0 while a call
// waits for its reply, 1 while the server takes and answers calls, 2 while replies are collected.
#include <cstdlib>

#include "fuzz/fuzz_net.h"

namespace {

void take_rest(rx_calldesc* cd) {   // what the message still holds, in small pieces
  std::uint8_t more[700];
  cd->recvbuf = more;
  cd->recvlen = sizeof more;
  for (int i = 0; i < 200 && rx_more(cd) == cd->recvlen; ++i) {}
}

rx_calldesc client_call(int peer, std::uint8_t* msg, int len, void* buf, int buflen,
                        std::uint16_t flags) {
  rx_calldesc cd{.peer_addr = fz::peer_addr(), .peer_port = fz::peer_net_port(peer),
                 .flags = flags, .sendbuf = msg, .recvbuf = buf, .sendlen = len,
                 .recvlen = buflen, .timeout = 2000};
  rx_call(&cd);
  return cd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fz::install();
  std::uint16_t port = 0;
  if (rx_init(&port) < 0) return 0;
  rx_settmo(2, 10);
  rx_glob.next_calln = 1;   // calls 1, 2 and 3: numbers the input can name
  fz::inbox.clear();
  fz::on_send = nullptr;

  std::deque<fz::dgram> phase[3];
  std::uint8_t ctl;
  const std::uint8_t* b;
  std::size_t len;
  for (fz::records in{data, size, 600}; in.next(ctl, b, len);)
    phase[(ctl >> 2) % 3].push_back({ctl & 3, std::vector<std::uint8_t>(b, b + len)});

  std::uint8_t msg[1500];
  std::memset(msg, 0x5A, sizeof msg);
  // Calls 1 and 2 are out and wait for replies that are collected later.
  rx_calldesc c1 = client_call(1, msg, 700, nullptr, 0, RXF_NOWAIT);
  rx_calldesc c2 = client_call(2, msg, 1500, nullptr, 0, RXF_NOWAIT);
  // Call 3 waits for its reply with a buffer of exactly 600 bytes while phase 0 arrives.
  fz::inbox = std::move(phase[0]);
  auto* buf = static_cast<std::uint8_t*>(std::malloc(600));
  rx_calldesc c3 = client_call(3, msg, 100, buf, 600, RXF_NOWAIT);
  c3.recvbuf = nullptr;
  std::free(buf);
  take_rest(&c3);
  fz::check_assocs();

  // Phase 1: the server takes what came whole, and answers every other call.
  fz::inbox.insert(fz::inbox.end(), phase[1].begin(), phase[1].end());
  for (int k = 0; k < 4; ++k) {
    std::uint8_t head[28];
    rx_calldesc s{.recvbuf = head, .recvlen = sizeof head, .timeout = 0};
    if (rx_get_call(&s) <= 0) break;
    take_rest(&s);
    s.sendbuf = msg;
    s.sendlen = k % 2 ? 1200 : 0;
    s.timeout = 500;
    rx_put_reply(&s);
    fz::check_assocs();
  }

  // Phase 2: replies of the calls sent first, collected.
  fz::inbox.insert(fz::inbox.end(), phase[2].begin(), phase[2].end());
  std::uint32_t any = 0;
  rx_wait(&any, 100);
  for (rx_calldesc* c : {&c1, &c2}) {
    std::uint32_t n = c->calln;
    if (rx_wait(&n, 0) != 1) continue;
    std::uint8_t head[16];
    c->recvbuf = head;
    c->recvlen = sizeof head;
    if (rx_get_reply(c) > 0) take_rest(c);
  }
  rx_abort(&c1);
  fz::check_assocs();
  fz::inbox.clear();
  rx_closeup();
  if (rx_ass_cnt != 0) std::abort();
  return 0;
}
