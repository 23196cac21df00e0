// serverloop: serves one call after another until the exit word ends the loop or the process.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "client/zt_client.h"
#include "control/ztr.h"

static constexpr const char* MODULE = "serverloop";

std::int32_t zt_exit_srv = 0;
int zt_ex_spawned = 0;
void (*zt_after_getcall)(int status) = nullptr;

// The exit word: the main process reads its low byte, a private instance bits 8-15.
static constexpr std::int32_t EXIT_MAIN = 0x00ff, EXIT_PRIVATE = 0xff00;
static constexpr std::int32_t EXIT_RETURN = 1, EXIT_ONE_MORE = 2, EXIT_IDLE_RETURN = 4;
static constexpr std::int32_t EXIT_END = 0x100, EXIT_END_ONE_MORE = 0x200,
                              EXIT_IDLE_END = 0x400, EXIT_IDLE_RETURN_PRIVATE = 0x1000;
static constexpr std::int32_t EXIT_OPT_CALLTMO = 0x800;  // at entry: serve with the call time-out

// After a pass of the main process: true when the loop returns now.
static bool main_ends(int status) {
  switch (zt_exit_srv & EXIT_MAIN) {
    case EXIT_RETURN: return true;
    case EXIT_ONE_MORE: zt_exit_srv = (zt_exit_srv & ~EXIT_MAIN) | EXIT_RETURN; return false;
    case EXIT_IDLE_RETURN: return status == 0;
    default: return false;
  }
}

// After a pass of a private instance: ends the process, or says whether the loop returns now.
// `idle`: the pass had no call, or none of the instance's client came for a whole time-out.
// An instance that ends collects the main server that went on as its child, if that has ended.
[[noreturn]] static void instance_exit(int status) {
  ztr_instance_reap();
  std::exit(status);
}

static bool private_ends(int status, bool idle) {
  switch (zt_exit_srv & EXIT_PRIVATE) {
    case EXIT_END: instance_exit(0);
    case EXIT_END_ONE_MORE:
      zt_exit_srv = (zt_exit_srv & ~EXIT_PRIVATE) | EXIT_END;
      return false;
    case EXIT_IDLE_END:
      if (idle) instance_exit(status == 0 ? errno : 0);
      return false;
    case EXIT_IDLE_RETURN_PRIVATE: return idle;
    default: return false;
  }
}

bool zt_exit_main_ends(int status) { return main_ends(status); }
bool zt_exit_private_ends(int status, bool idle) { return private_ends(status, idle); }

int zt_serverloop(std::int32_t timeout, const zt_protocol* proto, std::int32_t exitword,
                  int print_errors) {
  if (!zt_owner_ok()) return -1;
  const service_descriptor* first = nullptr;
  if (proto == p_null) {  // the protocol of the lowest exported service
    const int sid = zt_sfirst(ZT_SLOT_EXPORTED);
    if (sid < 0) return -1;
    first = zt_sgetptr(sid);
    if (!first) {
      zt_seterr(ZT_ET_RUNTIME, ZTE_NOSERVICETYPE, "zt_sgetptr()", MODULE, 77);
      return -1;
    }
    if (!first->proto) {
      zt_seterr(ZT_ET_RUNTIME, ZTE_NOTRANSPORT, "", MODULE, 80);
      return -1;
    }
    proto = first->proto;
  }
  if (exitword & EXIT_OPT_CALLTMO) {
    exitword = EXIT_IDLE_END;
    if (first) timeout = first->calltmo ? first->calltmo : 2147483647;  // a table: as given
  }
  zt_exit_srv = exitword;
  ztr_loop_timeout = timeout;  // how long a kept socket of an instance of this loop lasts
  const int select = proto == p_rx ? 0 : zt_rx_fd != -1 ? 1 : (exitword >> 10) & 1;

  for (;;) {
    zt_trace_poll();
    // An instance waits no longer than its client may stay quiet.
    const int status = zt_getcall(proto, zt_ex_spawned ? ztr_instance_wait(timeout) : timeout);
    if (zt_after_getcall) zt_after_getcall(status);   // the application's, e.g. to take messages
    if (status < 0 && print_errors) {
      const std::time_t now = std::time(nullptr);
      std::fprintf(stderr, "%s :", std::ctime(&now));
      zt_perror("zt_getcall()");
    }
    if (zt_tracing(zttrace.c))
      std::fprintf(stderr,
                   "serverloop: tmo %ld zt_exit_srv %x zt_ex_spawned %d select %d status %d\n",
                   long(timeout), unsigned(zt_exit_srv), zt_ex_spawned, select, status);
    if (!zt_ex_spawned) {
      if (main_ends(status)) return status;
      continue;
    }
    if (ztr_instance_over()) instance_exit(0);  // its client is gone, or silent for too long
    const bool idle = status == 0 || ztr_client_quiet(timeout);
    if (private_ends(status, idle)) return 0;
  }
}

// Nothing under rwait takes a message, so the runtime releases each when the next replaces it.
int rwait() {
  zt_msg_release = 1;
  return zt_serverloop(16777215, p_null, EXIT_OPT_CALLTMO, 1);
}
