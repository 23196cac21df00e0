// rx_engine: what the receive engine's files share: the clock, the handlers' entry, the loop.
#pragma once

#include <cstdint>

#include "rx/rx_internal.h"

// Clock and timers (rx_clock).
extern zt_time rx_pass_time;   // when the current pass took its datagram
enum rx_due_kind : std::uint8_t { RX_DUE_NONE, RX_DUE_BUDGET, RX_DUE_TIMER };
// What has run out at `now`: the wait budget (which goes first), else a timer (*due, the earliest
// deadline, the first in list order among equals), else nothing. *wait_ms is the wait that
// outlasts no deadline (at most the longest single wait).
rx_due_kind rx_clock_look(std::int64_t now, std::int32_t* wait_ms, rx_assoc** due);
void rx_budget_end();          // the budget has run out: the operation's wait is over
void rx_fire(rx_assoc* a);     // stops a's timer and runs its callback
// Ends a's exchange with RX code `code` and wakes whoever waits on it.
void rx_fail(rx_assoc* a, std::uint16_t code);

// Reads the socket's error queue (a bounded number of entries): true when it held any. The port
// unreachables in it fail their exchanges once the socket is found empty (rx_engine).
bool rx_read_error_queue();

// Sending (rx_send): a 12-byte packet to a's peer for the call numbered calln.
int rx_send_ctl(rx_assoc* a, std::uint32_t calln, std::uint8_t ptype, std::uint8_t pflags);
// A control datagram of len bytes, built by the caller (a ping, a probe, an answer to a probe),
// counted in cntrl_sent; failures set the record with that line.
int rx_send_cntrl_bytes(std::uint32_t addr, std::uint16_t port, const std::uint8_t* b, int len,
                        int line);

// ICMP errors (rx_probe) as the engine reads them from the socket's error queue: about a datagram
// we sent to (addr, port), from `offender` when the error names one, quoting qlen bytes of it.
struct rx_icmp_error {
  std::uint32_t addr;       // network order
  std::uint16_t port;
  std::uint32_t offender;   // network order, valid when has_offender
  bool has_offender;
  bool port_unreach;
  std::uint8_t quoted[RX_PING_MAX];
  int qlen;
};
// Whether the error may concern this endpoint (an exchange that is live, a watched peer): only
// those are kept for rx_icmp.
bool rx_icmp_concerns_us(const rx_icmp_error& e);
// Acts on it (once the datagrams queued before it were handled): ends the exchange or marks the
// watched peer vanished when it proves a closed port, else may send a ping.
void rx_icmp(const rx_icmp_error& e);
// The endpoint's socket is new or closed: no peer is watched any more.
void rx_probe_forget();

// Receive handlers (rx_recv): matches the datagram in the receive record (rx_glob.recv_result
// bytes from rx_glob.from) and hands it to its type's handler.
void rx_handle_datagram();

// Datagrams read from the socket by a batched receive and not yet handled: the socket no longer
// shows them as readable, so an event loop must step again before it waits on it.
bool rx_received_queued();

// The loop (rx_engine): a new or closed socket holds no datagram and no receive time-out.
void rx_forget_socket();
// rx_send: nothing is queued for a new or closed socket, which is asked anew for its offload.
void rx_send_forget_socket();
