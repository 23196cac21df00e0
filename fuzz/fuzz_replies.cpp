// fuzz_replies: the client side fed arbitrary replies: the test service's client stubs (the
// unmarshalling of its results), the control service's stubs (its statistics record among them)
// and the asynchronous collection of a reply. A fake server acknowledges each call and answers
// it with the input as the reply message, in correct RX segments.
//
// Input: byte 0 chooses the stub; the rest is the reply message (header and data).
#include "fuzz/fuzz_net.h"
#include "kiv/kiv.h"

namespace {

int kiv_sid = -1;

bool init() {
  fz::install();
  kiv_sid = import_kiv("127.0.0.1", fz::peer_port(0));
  if (kiv_sid < 0 || import_ztr("127.0.0.1", fz::peer_port(1), 5) < 0) std::abort();
  rx_settmo(2, 10);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = init();
  if (!ready || size < 1 || size > 200000) return 0;
  const std::uint8_t which = data[0] % 15;
  const std::vector<std::uint8_t> reply(data + 1, data + size);
  fz::inbox.clear();
  fz::on_send = [&](int p, const std::uint8_t* b, std::size_t) {
    const rx_hdr h = rx_parse_hdr(b);
    if (h.ptype != RX_T_CALL || !(h.pflags & RX_F_LAST)) return;
    fz::push(p, rx_hdr{.calln = h.calln, .seq = h.seq, .magic = RX_MAGIC, .ptype = RX_T_CALLACK,
                       .window = 3, .pflags = RX_F_ANSWER}, nullptr, 0);
    if (!reply.empty()) fz::push_message(p, RX_T_REPLY, h.calln, reply.data(), reply.size());
  };
  std::uint8_t u8 = 0;
  std::int16_t s16 = 0;
  std::uint16_t u16 = 0;
  std::int32_t s32 = 0;
  std::uint32_t u32 = 0;
  float f = 0;
  double d = 0;
  type2 rec{};
  switch (which) {
    case 0: charx(0, &u8); break;
    case 1: char2(127, &u8); break;
    case 2: short2(16383, &s16); break;
    case 3: long2(1073741823, &s32); break;
    case 4: ushort2(32767, &u16); break;
    case 5: ulong2(2147483647u, &u32); break;
    case 6: usspx(0x1234, &u16); break;
    case 7: ulspx(0x12345678u, &u32); break;
    case 8: float2(3.14159274f, &f, &s16); break;
    case 9: double2(3.141592653589793, &d, &s16); break;
    case 10: ztr_util(0); break;
    case 11: ztr_zt_stat(0, &rec); break;
    case 12: ztr_newserv(0); break;
    case 13: ztr_stat_req(0, 1, 2); break;
    default: {   // asynchronous: sent now, collected afterwards
      auto* buf = static_cast<std::uint8_t*>(zt_allocate(ZT_CALLHDR_LEN + 1));
      if (!buf) break;
      buf[ZT_CALLHDR_LEN] = 7;
      if (zt_send_call(ZT_RPC_CALL, kiv_sid, 1, 25, buf, ZT_CALLHDR_LEN + 1) > 0)
        if (std::uint8_t* r = zt_get_reply(0, kiv_sid)) zt_deallocate(r);
      break;
    }
  }
  fz::on_send = nullptr;
  fz::inbox.clear();
  fz::check_assocs();
  return 0;
}
