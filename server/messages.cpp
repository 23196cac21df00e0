// messages: the one-way messages of generated services, run under their serve loops. Each
// generated server module whose service has messages adds its runner when the service is
// exported; serve_NAME() of any of them serves as rwait() does and hands every message that has
// arrived to the runner of its service. A message that cannot run is counted and traced.
#include <cerrno>
#include <cstdio>

#include "runtime/zt_internal.h"

static zt_msg_runner runners[ZT_MAX_SERVICES];
static int nrunners = 0;
static void (*hook_before)(int) = nullptr;   // the application's hook, run for what no runner takes

int zt_add_msg_runner(zt_msg_runner run) {
  if (!run) return -1;
  for (int i = 0; i < nrunners; ++i)
    if (runners[i] == run) return 0;
  if (nrunners == ZT_MAX_SERVICES) return -1;
  runners[nrunners++] = run;
  return 0;
}

void zt_drop_message(void) {
  ++zt_msg_dropped;
  if (zt_tracing(zttrace.m))
    std::fprintf(stderr, "message dropped: s_id %d pr %d errtype %d err %d\n", zt_lastcallh.s_id,
                 zt_lastcallh.pr, int(errtype), errno);
}

// After each call served: the message that arrived goes to its service's runner; one that no
// runner takes goes to the hook, or is dropped when there is none.
static void run_with(int status, void (*hook)(int)) {
  if (status == 1 && zt_last_msg && zt_lastcallh.type == ZT_RPC_MESSAGE) {
    for (int i = 0; i < nrunners; ++i)
      if (runners[i]()) return;
    if (!hook) {   // a service whose module runs no messages: none of its procedures is one
      std::uint8_t* const data = zt_last_msg;
      zt_last_msg = nullptr;
      zt_seterr(ZT_ET_RUNTIME, ZTE_NOPROC, "", "messages", 37);
      zt_drop_message();
      zt_deallocate(data);
      return;
    }
  }
  if (hook) hook(status);
}

static void run_messages(int status) { run_with(status, hook_before); }

void zt_loop_messages(int status) {
  run_with(status, zt_after_getcall == run_messages ? hook_before : zt_after_getcall);
}

int zt_serve_messages(void) {
  void (*const before)(int) = zt_after_getcall;
  if (before != run_messages) {
    hook_before = before;
    zt_after_getcall = run_messages;
  }
  const int rc = rwait();
  zt_after_getcall = before;   // rwait() alone keeps the written behaviour again
  return rc;
}
