// zt_client: what the client and server sides of calls share beyond the runtime core.
#pragma once

#include <cstdint>

#include "rx/rx_internal.h"
#include "runtime/zt_internal.h"

// Bytes of the message of the exchange named by cd (peer address, port, call number) that RX
// still holds for rx_more_of on the association of that kind (client: our call's reply; server:
// a call we serve). A header's length field is never trusted beyond this count, so nothing is
// allocated or handed out for data that never arrived.
inline std::int32_t zt_rx_held(const rx_calldesc* cd, rx_kind_t kind) {
  const std::int64_t held = rx_queued_bytes(cd, kind);
  return held > INT32_MAX - 1 ? INT32_MAX - 1 : std::int32_t(held);  // room for a spare byte
}

// ztcall: replaces zterrstring by the text of an error reply, read only from the n bytes that
// arrived (a length field that runs past them is cut to what is there).
void zt_take_errtext(const std::uint8_t* data, std::int32_t n);

// errno alone changes; the rest of the error record stays as it is.
inline void zt_set_errno(int code) { zt_seterr(errtype, code, errstring, errfile, errline); }

// A slot's descriptor, or null for a negative sid, one beyond the table, or a free slot.
inline service_descriptor* zt_descriptor(int sid) {
  if (sid < 0 || sid >= ZT_MAX_SERVICES) return nullptr;
  return zt_sgetptr(sid);
}

// ztcall: the reply of the exchange cd names once rx_call has put 15 bytes of its header into
// head: its data (cd->recvlen bytes; a 2-byte buffer for none) and header, or null with the
// record. zt_remote_failure: the error a reply with err_t set makes zt_call fail with (the
// result is released).
std::uint8_t* zt_reply_data(rx_calldesc* cd, std::uint8_t* head, zt_replyhdr* h);
void zt_remote_failure(std::uint8_t* result, std::int32_t n, const zt_replyhdr& h);
// zt_send_call while zt_diverting is set.
std::int32_t zt_send_diverted(int type, int sid, std::uint16_t pr, std::int32_t random,
                              std::uint8_t* buffer, std::int32_t count);
// async: the time-out of the next call on sid: the one zt_next_deadline set (taken once), else
// `calltmo`.
std::int32_t zt_take_deadline(int sid, std::int32_t calltmo);
