// ztcall: the synchronous remote call, and the text of the last remote failure.
#include <cstdio>

#include "client/zt_client.h"

static constexpr const char* MODULE = "ztcall";

char* zterrstring = nullptr;

void zt_take_errtext(const std::uint8_t* data, std::int32_t n) {
  if (zterrstring) zt_deallocate(zterrstring);
  zterrstring = nullptr;
  internalize_string_n(&zterrstring, data, n < 0 ? 0 : n);
}

std::uint8_t* zt_call(int type, int sid, std::uint16_t pr, std::int32_t random,
                      std::uint8_t* buffer, std::int32_t count) {
  service_descriptor* sd = zt_descriptor(sid);
  if (!sd) {
    zt_deallocate(buffer);
    zt_seterr(ZT_ET_RUNTIME, ZTE_NOSERVICETYPE, "zt_sgetptr()", MODULE, 30);
    return nullptr;
  }
  if (sd->proto != p_rx) {
    zt_deallocate(buffer);
    return nullptr;  // record untouched
  }

  zt_put_callhdr(buffer, zt_callhdr{.len = std::uint32_t(count), .random = random,
                                    .s_id = sd->s_id, .pr = pr, .uid = sd->uid, .gid = sd->gid,
                                    .type = std::uint16_t(type), .err = 0});
  rx_stamp_call(buffer);  // fast: the incarnation, for the server's restart rule
  if (zt_tracing(zttrace.m))
    std::fprintf(stderr,
                 "zt_call() rpc type %d to %s on sd %d: mt %d %d v%d.%d len %d s_id %d pr %d "
                 "err %d\n",
                 type, print_ipaddr(sd->rxcall.peer_addr), sid, 2, 1, zt_version, zt_revision,
                 count - ZT_CALLHDR_LEN, sd->s_id, unsigned(pr), 0);
  if (zt_tracing(zttrace.d))
    zt_dump("zt_call(): call data:", buffer + ZT_CALLHDR_LEN, count - ZT_CALLHDR_LEN);

  // The header is asked of RX one byte short, so that a reply shorter than its header shows:
  // then RX holds nothing beyond what came.
  std::uint8_t head[ZT_REPLYHDR_LEN] = {};
  sd->rxcall.sendbuf = buffer;
  sd->rxcall.sendlen = count;
  sd->rxcall.recvbuf = head;
  sd->rxcall.recvlen = ZT_REPLYHDR_LEN - 1;
  sd->rxcall.flags = sd->callflags;
  sd->rxcall.timeout = sd->calltmo;

  if (type == ZT_RPC_UNREL) {
    rx_unrel(&sd->rxcall);  // nobody answers, so nothing is reported either
    zt_deallocate(buffer);
    sd->rxcall.recvbuf = nullptr;
    return nullptr;
  }
  const int sent = rx_call(&sd->rxcall);
  zt_deallocate(buffer);
  sd->rxcall.recvbuf = nullptr;  // the header area goes out of scope with this call
  if (sent < 0) return nullptr;
  if (zt_rx_held(&sd->rxcall, RX_CLIENT) < 1) {  // fewer than 16 bytes came: no header
    sd->rxcall.recvlen = 0;
    zt_seterr(ZT_ET_RUNTIME, ZTE_INCOMPLETE_RECV, "", MODULE, 112);
    return nullptr;
  }
  sd->rxcall.recvbuf = head + ZT_REPLYHDR_LEN - 1;
  sd->rxcall.recvlen = 1;
  const int last = rx_more_of(&sd->rxcall, RX_CLIENT);
  sd->rxcall.recvbuf = nullptr;
  if (last < 0) return nullptr;

  const zt_replyhdr h = zt_get_replyhdr(head, ZT_HF_CALL);
  if (h.err != 0) zt_set_errno(h.err);
  if (zt_tracing(zttrace.r))
    std::fprintf(stderr, "zt_call(): reply : mt %d %d v%d.%d len %d err_t %d err %d\n",
                 h.byteorder, h.floattype, h.version, h.revision,
                 std::int32_t(h.len - ZT_REPLYHDR_LEN), h.err_t, h.err);

  // The result is never larger than the reply data that arrived.
  const std::int64_t claimed = std::int64_t(h.len) - ZT_REPLYHDR_LEN;
  const std::int32_t held = zt_rx_held(&sd->rxcall, RX_CLIENT);
  if (claimed > held) {
    sd->rxcall.recvlen = held;
    zt_seterr(ZT_ET_RUNTIME, ZTE_INCOMPLETE_RECV, "", MODULE, 121);
    return nullptr;
  }
  const std::int32_t n = claimed > 0 ? std::int32_t(claimed) : 0;
  sd->rxcall.recvlen = n;
  std::uint8_t* result = static_cast<std::uint8_t*>(zt_allocate(n > 0 ? n : 1));
  if (!result) return nullptr;
  if (n > 0) {
    sd->rxcall.recvbuf = result;
    const int got = rx_more_of(&sd->rxcall, RX_CLIENT);
    sd->rxcall.recvbuf = nullptr;  // the caller owns and frees the result
    sd->rxcall.recvlen = n;
    if (got < 0) {
      zt_deallocate(result);
      return nullptr;
    }
    if (zt_tracing(zttrace.d)) zt_dump("zt_call(): return data:", result, n);
  }
  if (h.err_t == 0) return result;

  zt_take_errtext(result, n);
  zt_deallocate(result);
  zt_seterr(h.err_t + ZT_ET_REMOTE, h.err, zterrstring, MODULE, 140);
  return nullptr;
}
