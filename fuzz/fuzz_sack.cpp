// fuzz_sack: acknowledgements that say which segments are held, arbitrary, against a sender that
// works from its scoreboard; and segments of calls in arbitrary order from a marked sender against
// the receiver that holds them beyond a gap.
//
// Input: records of [control byte][length, 2 bytes][bytes]. A control byte with bit 0 clear is
// an ack of the client's call: its bytes give the header's seq (2 bytes), window and flags, and
// the rest follows the header as the ack's extension. With bit 0 set it is a segment of a call
// from peer 0, marked: seq (2 bytes), flags, call number (1 byte, of calls 1 to 4), the rest its
// data. The client's call is first acknowledged honestly (with an extension that holds nothing),
// so that its sender works from its scoreboard; every datagram it sends is checked against it.
#include <cstdlib>

#include "fuzz/fuzz_net.h"

namespace {

void check_board() {
  for (const rx_assoc* a = rx.assocs.head; a; a = a->next)
    if (!rx_board_sane(a)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fz::install();
  std::uint16_t port = 0;
  if (rx_setprofile(RX_PROFILE_FAST) < 0 || rx_init(&port) < 0) return 0;
  rx_settmo(2, 10);
  rx_glob.next_calln = 1;   // the client's call is call 1
  fz::inbox.clear();
  fz::on_send = [](int, const std::uint8_t*, std::size_t) { check_board(); };

  std::deque<fz::dgram> acks, calls;
  // The honest first ack: cumulative 2 (the classic burst), nothing held.
  const std::uint8_t none[RX_SACK_HDR] = {RX_X_SACK, 0, 0, 0, 0, 0, 0};
  fz::push(1, rx_hdr{.calln = 1, .seq = 2, .magic = RX_MAGIC, .ptype = RX_T_CALLACK,
                     .window = 255, .pflags = RX_F_ANSWER, .spare = RX_MARK},
           none, sizeof none);
  acks.push_back(std::move(fz::inbox.back()));
  fz::inbox.clear();
  std::uint8_t ctl;
  const std::uint8_t* b;
  std::size_t len;
  for (fz::records in{data, size, 600}; in.next(ctl, b, len);) {
    if (!(ctl & 1)) {
      if (len < 4) continue;
      fz::push(1, rx_hdr{.calln = 1, .seq = zt_get_be16(b), .magic = RX_MAGIC,
                         .ptype = RX_T_CALLACK, .window = b[2], .pflags = b[3], .spare = RX_MARK},
               b + 4, len - 4);
      acks.push_back(std::move(fz::inbox.back()));
    } else {
      if (len < 5) continue;
      fz::push(0, rx_hdr{.calln = std::uint32_t(1 + b[3] % 4), .seq = zt_get_be16(b),
                         .magic = RX_MAGIC, .ptype = RX_T_CALL, .window = 255, .pflags = b[2],
                         .spare = RX_MARK_HOLDS},
               b + 4, len - 4);
      calls.push_back(std::move(fz::inbox.back()));
    }
    fz::inbox.clear();
  }

  // The client's call of 100 segments, and the acks while it is sent.
  static std::uint8_t msg[100 * RX_SEG_LEN];
  std::uint8_t reply[16];
  fz::inbox = std::move(acks);
  rx_calldesc cd{.peer_addr = fz::peer_addr(), .peer_port = fz::peer_net_port(1), .flags = 0,
                 .sendbuf = msg, .recvbuf = reply, .sendlen = sizeof msg, .recvlen = 16,
                 .timeout = 2000};
  rx_call(&cd);
  check_board();
  fz::check_assocs();

  // Calls from peer 0 in arbitrary order: held beyond gaps, taken when whole.
  fz::inbox = std::move(calls);
  for (int k = 0; k < 8 && !fz::inbox.empty(); ++k) {
    std::uint8_t head[600];
    rx_calldesc s{.recvbuf = head, .recvlen = sizeof head, .timeout = 0};
    if (rx_get_call(&s) <= 0) continue;
    for (int m = 0; m < 300 && rx_more(&s) == s.recvlen; ++m) {}
    s.sendlen = 0;
    rx_put_reply(&s);
    fz::check_assocs();
    if (rx_held_by(fz::peer_addr()) < 0) std::abort();
  }
  fz::inbox.clear();
  fz::on_send = nullptr;
  rx_closeup();
  if (rx_ass_cnt != 0) std::abort();
  rx_usage u;
  rx_getusage(&u);
  if (u.held != 0) std::abort();
  return 0;
}
