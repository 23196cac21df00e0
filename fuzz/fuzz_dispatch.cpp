// fuzz_dispatch: the dispatcher fed arbitrary call messages (headers in either byte order, any
// length fields, any service, procedure and type) through a whole RX exchange, against the test
// service "kiv" and the control service. The reply, whatever it says, must be one whole message
// whose header gives its true length.
//
// The control service's new private server (service 650, procedure 1) forks a process; such
// calls are left out.
#include <cstdio>
#include <map>

#include "fuzz/fuzz_net.h"
#include "kiv/kiv.h"

namespace {

std::uint32_t calln = 1;

bool init() {
  if (!std::freopen("/dev/null", "w", stdout)) return false;   // float2 writes its judgements
  fz::install();
  if (export_kiv(0) < 0) std::abort();
  rx_settmo(2, 10);
  return true;
}

std::uint16_t field16(const std::uint8_t* h, int at) {   // as the dispatcher reads it
  return h[0] == 2 ? zt_get_le16(h + at) : zt_get_be16(h + at);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = init();
  if (!ready || size == 0 || size > 300000) return 0;
  if (size >= 16 && field16(data, 12) == 650 && field16(data, 14) == 1) return 0;
  ++calln;
  const int peer = int(calln % 4);
  fz::inbox.clear();
  fz::push_message(peer, RX_T_CALL, calln, data, size);

  std::map<std::uint16_t, std::vector<std::uint8_t>> segs;   // the reply, by segment
  bool last_seen = false;
  std::uint16_t last = 0;
  fz::on_send = [&](int p, const std::uint8_t* b, std::size_t n) {
    const rx_hdr h = rx_parse_hdr(b);
    if (h.ptype != RX_T_REPLY || p != peer) return;
    segs[h.seq].assign(b + RX_HDR_LEN, b + n);
    if (h.pflags & RX_F_LAST) {
      last_seen = true;
      last = h.seq;
    }
    if (h.pflags & RX_F_ACKREQ)
      fz::push(p, rx_hdr{.calln = h.calln, .seq = h.seq, .magic = RX_MAGIC, .ptype = RX_T_REPLYACK,
                         .window = 3, .pflags = RX_F_ANSWER}, nullptr, 0);
  };
  for (int k = 0; k < 3; ++k) {
    const int r = zt_getcall(p_rx, 0);
    if (zt_last_msg) {   // a message: the application's
      zt_deallocate(zt_last_msg);
      zt_last_msg = nullptr;
    }
    if (r == 0) break;
  }
  fz::on_send = nullptr;
  fz::inbox.clear();
  fz::check_assocs();

  if (last_seen) {
    std::vector<std::uint8_t> reply;
    for (std::uint32_t k = 0; k <= last; ++k) {
      const auto it = segs.find(std::uint16_t(k));
      if (it == segs.end()) std::abort();   // acknowledged in order: nothing may be missing
      reply.insert(reply.end(), it->second.begin(), it->second.end());
    }
    if (reply.size() < ZT_REPLYHDR_LEN) std::abort();
    if (reply[0] != 2 || zt_get_le32(reply.data() + 4) != reply.size()) std::abort();
  }
  return 0;
}
