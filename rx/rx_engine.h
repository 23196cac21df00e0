// rx_engine: what the receive engine's files share: the clock, the handlers' entry, the loop.
#pragma once

#include <cstdint>

#include "rx/rx_internal.h"

// Clock and timers (rx_clock).
extern zt_time rx_pass_time;   // when the current pass ended: the arrival of its datagram
bool rx_clock_running();
void rx_clock_start(const zt_time& now);   // charging starts from now
// Milliseconds to charge for the pass that just ended; at least `at_least`.
std::int32_t rx_charge_time(std::int32_t at_least);
// Charges e ms to the wait budget, then to the timers: true when either ends the call. Else *next
// is the longest wait that outlasts neither.
bool rx_charge_pass(std::int32_t e, std::int32_t* next);
// Ends a's exchange with RX code `code` and wakes whoever waits on it.
void rx_fail(rx_assoc* a, std::uint16_t code);

// Sending (rx_send): a 12-byte packet to a's peer for the call numbered calln.
int rx_send_ctl(rx_assoc* a, std::uint32_t calln, std::uint8_t ptype, std::uint8_t pflags);

// Receive handlers (rx_recv): matches the datagram in the receive record (rx_glob.recv_result
// bytes from rx_glob.from) and hands it to its type's handler.
void rx_handle_datagram();

// The loop (rx_engine): a new or closed socket holds no datagram and no receive time-out.
void rx_forget_socket();
