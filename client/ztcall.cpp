// ztcall: the synchronous remote call, and the text of the last remote failure.
#include <cerrno>
#include <cstdio>

#include "client/zt_client.h"
#include "runtime/zt_metrics.h"
#include "control/ztr.h"

static constexpr const char* MODULE = "ztcall";

char* zterrstring = nullptr;

void zt_take_errtext(const std::uint8_t* data, std::int32_t n) {
  if (zterrstring) zt_deallocate(zterrstring);
  zterrstring = nullptr;
  internalize_string_n(&zterrstring, data, n < 0 ? 0 : n);
}

// The reply of the exchange cd names, once rx_call has put the first 15 bytes of its header into
// head (asked one byte short, so that a reply shorter than its header shows: then RX holds
// nothing beyond what came). Gives the result data in a buffer of its own (n bytes, n in
// cd->recvlen; 2 bytes when there are none) and the header in *h, or null with the record set.
std::uint8_t* zt_reply_data(rx_calldesc* cd, std::uint8_t* head, zt_replyhdr* h) {
  if (zt_rx_held(cd, RX_CLIENT) < 1) {  // fewer than 16 bytes came: no header
    cd->recvlen = 0;
    zt_seterr(ZT_ET_RUNTIME, ZTE_INCOMPLETE_RECV, "", MODULE, 112);
    return nullptr;
  }
  cd->recvbuf = head + ZT_REPLYHDR_LEN - 1;
  cd->recvlen = 1;
  const int last = rx_more_of(cd, RX_CLIENT);
  cd->recvbuf = nullptr;
  if (last < 0) return nullptr;

  *h = zt_get_replyhdr(head, ZT_HF_CALL);
  if (h->err != 0) zt_set_errno(h->err);
  if (zt_tracing(zttrace.r))
    std::fprintf(stderr, "zt_call(): reply : mt %d %d v%d.%d len %d err_t %d err %d\n",
                 h->byteorder, h->floattype, h->version, h->revision,
                 std::int32_t(h->len - ZT_REPLYHDR_LEN), h->err_t, h->err);

  // The result is never larger than the reply data that arrived.
  const std::int64_t claimed = std::int64_t(h->len) - ZT_REPLYHDR_LEN;
  const std::int32_t held = zt_rx_held(cd, RX_CLIENT);
  if (claimed > held) {
    cd->recvlen = held;
    zt_seterr(ZT_ET_RUNTIME, ZTE_INCOMPLETE_RECV, "", MODULE, 121);
    return nullptr;
  }
  const std::int32_t n = claimed > 0 ? std::int32_t(claimed) : 0;
  cd->recvlen = n;
  std::uint8_t* result = static_cast<std::uint8_t*>(zt_allocate(n > 0 ? n : 1));
  if (!result) return nullptr;
  if (n > 0) {
    cd->recvbuf = result;
    const int got = rx_more_of(cd, RX_CLIENT);
    cd->recvbuf = nullptr;  // the caller owns and frees the result
    cd->recvlen = n;
    if (got < 0) {
      zt_deallocate(result);
      return nullptr;
    }
    if (zt_tracing(zttrace.d)) zt_dump("zt_call(): return data:", result, n);
  }
  return result;
}

void zt_remote_failure(std::uint8_t* result, std::int32_t n, const zt_replyhdr& h) {
  zt_take_errtext(result, n);
  zt_deallocate(result);
  zt_seterr(h.err_t + ZT_ET_REMOTE, h.err, zterrstring, MODULE, 140);
}

// zt_diverting: the message is taken (capture), or what the record holds is given (replay).
static std::uint8_t* diverted(int type, int sid, std::uint16_t pr, std::int32_t random,
                              std::uint8_t* buffer, std::int32_t count) {
  zt_divert* d = zt_diverting;
  if (d->mode == ZT_DIVERT_CAPTURE) {
    if (d->taken) zt_deallocate(d->buffer);   // one message per capture: the last one counts
    *d = zt_divert{.mode = d->mode, .taken = 1, .type = type, .sid = sid, .pr = pr,
                   .random = random, .buffer = buffer, .count = count, .result = nullptr,
                   .len = 0, .calln = 0, .err_type = 0, .err_code = 0, .err_line = 0,
                   .err_text = nullptr, .err_file = nullptr};
    zt_seterr(ZT_ET_RUNTIME, 0, "captured", MODULE, 160);   // the stub fails: nothing came
    return nullptr;
  }
  zt_deallocate(buffer);
  service_descriptor* sd = zt_descriptor(sid);
  if (d->result && sd) sd->rxcall.recvlen = d->len;
  std::uint8_t* r = d->result;
  d->result = nullptr;   // the stub's from here
  if (!r) zt_seterr(d->err_type, d->err_code, d->err_text, d->err_file, d->err_line);
  return r;
}

std::int32_t zt_send_diverted(int type, int sid, std::uint16_t pr, std::int32_t random,
                              std::uint8_t* buffer, std::int32_t count) {
  zt_divert* d = zt_diverting;
  if (d->mode == ZT_DIVERT_CAPTURE) {
    diverted(type, sid, pr, random, buffer, count);
    return -1;
  }
  zt_deallocate(buffer);
  if (d->calln > 0) return d->calln;
  zt_seterr(d->err_type, d->err_code, d->err_text, d->err_file, d->err_line);
  return -1;
}

static std::uint8_t* call(int type, int sid, std::uint16_t pr, std::int32_t random,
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
  ztr_instance_own_import(sid);  // an instance's first call through an import it inherited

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

  std::uint8_t head[ZT_REPLYHDR_LEN] = {};
  sd->rxcall.sendbuf = buffer;
  sd->rxcall.sendlen = count;
  sd->rxcall.recvbuf = head;
  sd->rxcall.recvlen = ZT_REPLYHDR_LEN - 1;   // one short: see zt_reply_data
  sd->rxcall.flags = sd->callflags;
  sd->rxcall.timeout = zt_take_deadline(sid, sd->calltmo);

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
  zt_replyhdr h{};
  std::uint8_t* result = zt_reply_data(&sd->rxcall, head, &h);
  if (!result || h.err_t == 0) return result;
  zt_remote_failure(result, sd->rxcall.recvlen, h);
  return nullptr;
}

// The call, counted in the import's metrics with its outcome and time (a call diverted for the
// asynchronous forms is counted by them, not here).
std::uint8_t* zt_call(int type, int sid, std::uint16_t pr, std::int32_t random,
                      std::uint8_t* buffer, std::int32_t count) {
  if (!zt_owner_ok()) return nullptr;   // the buffer stays the caller's
  // A buffer too short for the call header would be written past its end.
  if (!buffer) {
    zt_seterr(ZT_ET_UNIX, EINVAL, "zt_call(): buffer", MODULE, 24);
    return nullptr;
  }
  if (count < ZT_CALLHDR_LEN) {
    zt_deallocate(buffer);
    zt_seterr(ZT_ET_RX, RXE_BADLEN, "zt_call()", MODULE, 26);
    return nullptr;
  }
  if (zt_diverting) return diverted(type, sid, pr, random, buffer, count);
  const std::int64_t t0 = zt_metrics_start();
  std::uint8_t* result = call(type, sid, pr, random, buffer, count);
  if (t0 != 0)
    zt_metrics_called(sid, pr, type, result || type == ZT_RPC_UNREL ? 0 : errtype,
                      result ? 0 : errno, t0);
  return result;
}
