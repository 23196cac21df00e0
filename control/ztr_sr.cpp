// ztr_sr: the control service's procedures: private server instances, ending them, statistics.
#include <grp.h>
#include <sys/types.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "control/ztr.h"
#include "rx/rx_internal.h"
#include "runtime/zt_internal.h"

static constexpr const char* MODULE = "ztr_sr";

static constexpr std::int32_t EXIT_END_PRIVATE = 0x100;  // ends a private instance after the pass

// Only an instance ends on request; in the main server the word would be inherited by every
// later instance and would cost the main loop its own low byte.
std::int32_t util(std::int32_t request) {
  if (request == ZTR_REQ_END && zt_ex_spawned) zt_exit_srv = EXIT_END_PRIVATE;
  return 0;
}

void freeserv(std::int32_t request) {
  if (request == ZTR_REQ_END && zt_ex_spawned) zt_exit_srv = EXIT_END_PRIVATE;
}

void stat_req(std::int32_t request, std::int16_t, std::uint16_t) {
  if (request == ZTR_REQ_RESET) zt_statistics = type2{};
}

std::int32_t zt_stat(std::int32_t, type2* rec) {
  *rec = zt_statistics;
  return 0;
}

// ---- private server instances

// The fork's other half becomes the main server or the instance; where a failure is reported
// depends on which fork made the instance.
struct fork_sites {
  int su, unverified, setid;
};
static constexpr fork_sites NORM_SITES = {195, 197, 200};     // instance is the child
static constexpr fork_sites REVERSE_SITES = {143, 145, 148};  // instance is the parent

// The new instance takes on the caller's ids (as_caller set): never root, only a caller that has
// proven its claim through the identity socket, and only the caller's group among its groups.
static std::int32_t take_identity(std::uint16_t uid, std::uint16_t gid, bool verified,
                                  const fork_sites& at) {
  if (uid == 0) {
    zt_exit_srv = EXIT_END_PRIVATE;
    zt_seterr(ZT_ET_RUNTIME, ZTE_PROTECTION, "cannot set to su", MODULE, at.su);
    return -1;
  }
  if (!verified) {
    zt_exit_srv = EXIT_END_PRIVATE;
    zt_seterr(ZT_ET_RUNTIME, ZTE_PROTECTION, "caller not verified", MODULE, at.unverified);
    return -1;
  }
  const gid_t g = gid;
  // Root's supplementary groups must not stay with the instance; a server that is not root
  // cannot change them and has only its own to keep.
  if ((geteuid() == 0 && setgroups(1, &g) < 0) || setgid(g) < 0 || setuid(uid_t(uid)) < 0) {
    zt_exit_srv = EXIT_END_PRIVATE;
    zt_seterr(ZT_ET_RUNTIME, ZTE_PROTECTION, "setuid()", MODULE, at.setid);
    return -1;
  }
  return 0;
}

std::uint16_t newserv(std::int32_t exitword) {
  std::uint16_t uid = 0, gid = 0;
  zt_getuidgid(&uid, &gid);
  const service_descriptor* cd = zt_lastcd;
  if (cd->server_type != 0 && cd->server_type != 2) {
    zt_seterr(ZT_ET_RUNTIME, ZTE_EXECTYPE, "fork not allowed", MODULE, 210);
    return ZTR_NO_PORT;
  }
  // The proof is taken before the fork, so that neither process can use it again; the
  // instance acts on the outcome.
  const bool as_caller = cd->as_caller != 0;
  bool verified = false;
  if (as_caller && uid != 0) {
    std::uint32_t addr = 0;
    std::uint16_t port = 0;
    zt_getcalladdr(&addr, &port);
    verified = ztr_ident_take(addr, port, cd->rxcall.calln, uid, gid);
  }

  // The instance serves this endpoint only; the bounds count the client's address.
  std::uint32_t client_addr = 0;
  std::uint16_t client_port = 0;
  zt_getcalladdr(&client_addr, &client_port);
  if (ztr_instance_prepare(client_addr) < 0) return ZTR_NO_PORT;

  std::uint16_t port = 0;
  if (rx_newsd(&port) < 0) {
    ztr_instance_abandon();
    return ZTR_NO_PORT;
  }
  if (zt_tracing(zttrace.s)) std::printf("newserv() allocated new rx port %d\n", port);
  std::fflush(nullptr);  // buffered output would otherwise be written by both processes

  // In event-loop use the process that made the loop stays the main server.
  const bool reverse = zt_fork_reverse != 0 && !zt_loop_on;
  if (!reverse) zt_reap_children();  // also when the switch was changed after the export
  const int pid = reverse ? rx_fork() : rx_fork_norm();
  if (pid < 0) {
    ztr_instance_abandon();
    return ZTR_NO_PORT;
  }
  const bool child = pid == 0;
  if (child) {
    if (zt_setpgid) setpgid(0, getpid());
    zt_statistics = type2{};
  }
  const bool instance = reverse ? !child : child;
  if (!instance) {
    ztr_instance_counted();
    if (zt_loop_on) zt_loop_forked(pid);   // reaped by the step
    return port;
  }
  if (zt_loop_on) zt_loop_forked(0);   // the calls and children of the main server are not ours

  ztr_ident_close();  // proofs go to the main server
  zt_rx_fd = rx.sock;
  zt_ex_spawned = 1;
  ztr_instance_begin(exitword, client_addr, client_port, reverse);  // exit word, reaper
  ++zt_statistics.spawned;
  zt_lastcallh.type = ZT_RPC_NORESULT;  // the main server answers the call, not this process
  const fork_sites& at = reverse ? REVERSE_SITES : NORM_SITES;
  if (as_caller && take_identity(uid, gid, verified, at) < 0) return ZTR_NO_PORT;
  ztr_instance_own_imports();  // under the ids the instance serves with
  return 0;
}
