// zt_internal: the runtime core's internal interface, shared by every subsystem.
#pragma once

#include <cstdint>

#include "include/zt_runtime.h"

// The only writer of the error record. errno takes `code`; errstring points to `text` (not copied).
void zt_seterr(int type, int code, const char* text, const char* file, int line);

// Trace requests arrive by SIGUSR2; the handler only sets zt_trace_pending. The request file is
// read and its callback run at the next safe point: each pass of the RX receive engine's wait
// (which the signal interrupts) and of the server loop call zt_trace_poll().
#include <csignal>
extern volatile std::sig_atomic_t zt_trace_pending;
void zt_trace_run_pending();
inline void zt_trace_poll() {
  if (zt_trace_pending) zt_trace_run_pending();
}
