// settrace: trace callbacks and trace requests by SIGUSR2.
#include "runtime/zt_internal.h"

volatile std::sig_atomic_t zt_trace_pending = 0;

void zt_trace_run_pending() { zt_trace_pending = 0; }
