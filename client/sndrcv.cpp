// sndrcv: asynchronous calls: send now, collect, wait for or abort the reply later.
#include <cerrno>
#include <cstdio>

#include "client/zt_client.h"
#include "runtime/zt_metrics.h"
#include "control/ztr.h"

static constexpr const char* MODULE = "sndrcv";

static std::int32_t send_call(int type, int sid, std::uint16_t pr, std::int32_t random,
                              std::uint8_t* buffer, std::int32_t count) {
  service_descriptor* sd = zt_descriptor(sid);
  if (!sd) {
    zt_deallocate(buffer);
    zt_seterr(ZT_ET_RUNTIME, ZTE_NOSERVICETYPE, "zt_sgetptr()", MODULE, 37);
    return -1;
  }
  const std::uint16_t err = std::uint16_t(errno);  // the caller's errno travels along
  zt_put_callhdr(buffer, zt_callhdr{.len = std::uint32_t(count), .random = random,
                                    .s_id = sd->s_id, .pr = pr, .uid = sd->uid, .gid = sd->gid,
                                    .type = std::uint16_t(type), .err = err});
  rx_stamp_call(buffer);  // fast: the incarnation in place of errno, which no receiver reads
  if (zt_tracing(zttrace.m))
    std::fprintf(stderr,
                 "zt_send_call type %d to %s on sd %d: mt %d %d v%d.%d len %d s_id %d pr %d "
                 "err %d\n",
                 type, print_ipaddr(sd->rxcall.peer_addr), sid, 2, 1, zt_version, zt_revision,
                 count - ZT_CALLHDR_LEN, sd->s_id, unsigned(pr), unsigned(err));
  if (zt_tracing(zttrace.d))
    zt_dump("zt_call(): call data:", buffer + ZT_CALLHDR_LEN, count - ZT_CALLHDR_LEN);

  ++zt_statistics.calls_sent;  // counted before RX tries, so a call RX fails to send counts too
  zt_statistics.call_bytes_sent += std::uint32_t(count - ZT_CALLHDR_LEN);
  if (sd->proto != p_rx) {
    zt_deallocate(buffer);
    return -1;  // record untouched
  }
  ztr_instance_own_import(sid);  // an instance's first call through an import it inherited

  sd->rxcall.recvbuf = nullptr;  // the reply stays queued in RX for zt_get_reply
  sd->rxcall.recvlen = 0;
  sd->rxcall.sendbuf = buffer;
  sd->rxcall.sendlen = count;
  sd->rxcall.flags = std::uint16_t(sd->callflags | (type == ZT_RPC_NORESULT ? RXF_NOREPLY : 0));
  sd->rxcall.timeout = zt_take_deadline(sid, sd->calltmo);
  const int r = type == ZT_RPC_UNREL ? rx_unrel(&sd->rxcall) : rx_call(&sd->rxcall);
  zt_deallocate(buffer);
  sd->rxcall.sendbuf = nullptr;
  if (r < 0) return -1;
  return std::int32_t(sd->rxcall.calln);
}

static std::uint8_t* get_reply(int sid) {
  service_descriptor* sd = zt_descriptor(sid);
  if (!sd) {
    zt_seterr(ZT_ET_RUNTIME, ZTE_NOSERVICETYPE, "zt_sgetptr()", MODULE, 126);
    return nullptr;
  }
  std::uint8_t head[ZT_REPLYHDR_LEN] = {};  // a reply shorter than its header reads as zeros
  sd->rxcall.recvbuf = head;
  sd->rxcall.recvlen = ZT_REPLYHDR_LEN;

  // Call number 0 names no call (it would mean "any call"): nothing has been sent since import.
  std::uint32_t calln = sd->rxcall.calln;
  const int waited = calln == 0 ? 0 : rx_wait(&calln, sd->calltmo ? sd->calltmo : 60000);
  if (waited < 0) {
    sd->rxcall.recvbuf = nullptr;
    return nullptr;
  }
  if (waited == 0) {
    sd->rxcall.recvbuf = nullptr;
    zt_seterr(ZT_ET_RUNTIME, ZTE_ASYNCH_TMO, "rx_wait()", MODULE, 139);
    return nullptr;
  }
  const int got = rx_get_reply(&sd->rxcall);
  sd->rxcall.recvbuf = nullptr;  // the header area goes out of scope with this call
  if (got < 0) return nullptr;
  if (got == 0) {
    zt_seterr(ZT_ET_RUNTIME, ZTE_ASYNCH_TMO, "rx_get_reply()", MODULE, 143);
    return nullptr;
  }

  const zt_replyhdr h = zt_get_replyhdr(head, ZT_HF_GET_REPLY);
  zt_set_errno(h.err);
  if (zt_tracing(zttrace.r))
    std::fprintf(stderr, "zt_get_reply from %s on sd %d: mt %d %d v%d.%d len %d err_t %d err %d\n",
                 print_ipaddr(sd->rxcall.peer_addr), sid, h.byteorder, h.floattype, h.version,
                 h.revision, std::int32_t(h.len - ZT_REPLYHDR_LEN), h.err_t, h.err);

  // The result is never larger than the reply data that arrived, and a reply shorter than its
  // header has no length to go by.
  const std::int64_t claimed = std::int64_t(h.len) - ZT_REPLYHDR_LEN;
  const std::int32_t held = zt_rx_held(&sd->rxcall, RX_CLIENT);
  if (got < ZT_REPLYHDR_LEN || claimed > held) {
    sd->rxcall.recvlen = held;
    zt_seterr(ZT_ET_RUNTIME, ZTE_INCOMPLETE_RECV, "", MODULE, 171);
    return nullptr;
  }
  const std::int32_t n = claimed > 0 ? std::int32_t(claimed) : 0;
  std::uint8_t* result = static_cast<std::uint8_t*>(zt_allocate(n > 0 ? n : 1));
  if (!result) return nullptr;
  sd->rxcall.recvlen = n;
  zt_statistics.reply_bytes_received += std::uint32_t(n);
  if (n > 0) {
    sd->rxcall.recvbuf = result;
    const int more = rx_more_of(&sd->rxcall, RX_CLIENT);
    sd->rxcall.recvbuf = nullptr;  // the caller owns and frees the result
    sd->rxcall.recvlen = n;
    if (more < 0) {
      zt_deallocate(result);
      return nullptr;
    }
  }
  if (zt_tracing(zttrace.d)) zt_dump("zt_get_reply(): return data:", result, n);
  if (h.err_t == 0) return result;

  zt_take_errtext(result, n);
  zt_deallocate(result);
  zt_seterr(h.err_t, h.err, zterrstring, MODULE, 203);  // the server's domain, no level added
  return nullptr;
}

// Counted in the import's metrics: a call with reply from here to its zt_get_reply, any other
// call at once.
std::int32_t zt_send_call(int type, int sid, std::uint16_t pr, std::int32_t random,
                          std::uint8_t* buffer, std::int32_t count) {
  if (!zt_owner_ok()) return -1;   // the buffer stays the caller's
  // A buffer too short for the call header would be written past its end; nothing is counted.
  if (!buffer) {
    zt_seterr(ZT_ET_UNIX, EINVAL, "zt_send_call(): buffer", MODULE, 31);
    return -1;
  }
  if (count < ZT_CALLHDR_LEN) {
    zt_deallocate(buffer);
    zt_seterr(ZT_ET_RX, RXE_BADLEN, "zt_send_call()", MODULE, 33);
    return -1;
  }
  if (zt_diverting) return zt_send_diverted(type, sid, pr, random, buffer, count);
  const std::int64_t t0 = zt_metrics_start();
  const std::int32_t calln = send_call(type, sid, pr, random, buffer, count);
  if (t0 == 0) return calln;
  const int err_t = calln < 0 ? errtype : 0, err = calln < 0 ? errno : 0;
  if (type == ZT_RPC_CALL) zt_metrics_sent(sid, pr, err_t, err, t0);
  else zt_metrics_called(sid, pr, type, err_t, err, t0);
  return calln;
}

std::uint8_t* zt_get_reply(int, int sid) {
  if (!zt_owner_ok()) return nullptr;
  std::uint8_t* result = get_reply(sid);
  zt_metrics_replied(sid, result ? 0 : errtype, result ? 0 : errno);
  return result;
}

std::int32_t zt_wait_reply(std::uint32_t calln, const zt_protocol* table, std::int32_t ms) {
  if (!zt_owner_ok()) return -1;
  if (table == p_null) {
    const int sid = zt_sfirst(ZT_SLOT_IMPORTED);
    if (sid < 0) return -1;
    const service_descriptor* first = zt_sgetptr(sid);
    table = first ? first->proto : nullptr;
    if (!table) {
      zt_seterr(ZT_ET_RUNTIME, ZTE_NOTRANSPORT, "", MODULE, 238);
      return -1;
    }
  }
  if (table != p_rx) {
    zt_seterr(ZT_ET_RUNTIME, 0, "not yet implemented for this protocol", MODULE, 251);
    return -1;
  }
  std::uint32_t c = calln;
  const int r = rx_wait(&c, ms);
  if (r < 0) return -1;
  if (r == 0) return 0;
  return std::int32_t(c);
}

int zt_abort_call(int sid) {
  if (!zt_owner_ok()) return -1;
  service_descriptor* sd = zt_descriptor(sid);
  if (!sd) {
    zt_seterr(ZT_ET_RUNTIME, ZTE_NOSERVICETYPE, "zt_sgetptr()", MODULE, 263);
    return -1;
  }
  return rx_abort(&sd->rxcall);
}
