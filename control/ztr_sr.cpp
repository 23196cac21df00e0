// ztr_sr: the control service's procedures: private server instances, ending them, statistics.
#include <fcntl.h>
#include <grp.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "control/ztr.h"
#include "rx/rx_internal.h"
#include "rx/rx_key.h"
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

int zt_open_reset = 0;
std::uint32_t zt_reset_refused = 0;

bool ztr_may_reset() {
  if (zt_open_reset) return true;
  std::uint32_t addr = 0;
  std::uint16_t port = 0;
  zt_getcalladdr(&addr, &port);
  const service_descriptor* cd = zt_lastcd;
  if (!cd) return false;
  // A proof is used up whatever decides, so that its prover need not wait for it to run out.
  ztr_proof proof = ZTR_NO_PROOF;
  const bool proven = ztr_ident_take(addr, port, cd->rxcall.calln, &proof);
  const bool own = proven && (proof.uid == geteuid() || proof.uid == 0);
  ztr_proof_drop(&proof);
  rx_key_info key{};
  return own || rx_key_of_served(addr, port, cd->rxcall.calln, &key);   // or a keyed caller
}

// The written rules take the reset from anyone who can send a datagram to the port; it is taken
// only from the server's own user or root, and dropped (counted) otherwise: the call has no
// reply either way, so the caller cannot tell.
void stat_req(std::int32_t request, std::int16_t, std::uint16_t) {
  if (request != ZTR_REQ_RESET) return;
  if (!ztr_may_reset()) {
    ++zt_reset_refused;
    return;
  }
  zt_statistics = type2{};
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

// An instance under the caller's ids writes nothing into the server's own output: its standard
// output and error go to /dev/null (the trace says so, on the server's, first).
static void leave_servers_output(std::uint16_t uid, std::uint16_t gid) {
  if (zt_tracing(zttrace.s))
    std::fprintf(stderr,
                 "newserv(): instance %d runs as uid %d gid %d, standard output and error on "
                 "/dev/null\n",
                 int(getpid()), int(uid), int(gid));
  std::fflush(nullptr);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) {  // then nothing of the server's may be written at all
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    return;
  }
  ::dup2(null, STDOUT_FILENO);
  ::dup2(null, STDERR_FILENO);
  ::close(null);
}

// Whose the caller is, for the bounds: the user its proof shows, on this host; this host's
// callers without a proof together; or the address of another host.
static ztr_owner owner_of(std::uint32_t addr, const ztr_proof& proof) {
  if (proof.conn >= 0) return ztr_owner{ZTR_OWNER_USER, std::uint32_t(ztr_uid_owner(proof.uid))};
  if (ztr_local_address(addr)) return ztr_owner{ZTR_OWNER_LOCAL, 0};
  return ztr_owner{ZTR_OWNER_REMOTE, addr};
}

std::uint16_t newserv(std::int32_t exitword) {
  std::uint16_t uid = 0, gid = 0;
  zt_getuidgid(&uid, &gid);
  const service_descriptor* cd = zt_lastcd;
  if (cd->server_type != 0 && cd->server_type != 2) {
    zt_seterr(ZT_ET_RUNTIME, ZTE_EXECTYPE, "fork not allowed", MODULE, 210);
    return ZTR_NO_PORT;
  }
  // The instance serves this endpoint only. Its proof, if it brought one, is taken now, whatever
  // comes of the call: a proof whose call was refused is void. The instance acts on it.
  std::uint32_t client_addr = 0;
  std::uint16_t client_port = 0;
  zt_getcalladdr(&client_addr, &client_port);
  ztr_proof proof = ZTR_NO_PROOF;
  ztr_ident_take(client_addr, client_port, cd->rxcall.calln, &proof);
  const bool as_caller = cd->as_caller != 0;
  bool verified = proof.conn >= 0 && proof.uid == uid && proof.gid == gid;
  // A keyed caller is who its key stands for, whatever its header claims.
  rx_key_info key{};
  const bool keyed = rx_key_of_served(client_addr, client_port, cd->rxcall.calln, &key);
  if (keyed) {
    uid = std::uint16_t(key.uid);
    gid = std::uint16_t(key.gid);
    verified = key.uid <= 0xFFFF && key.gid <= 0xFFFF;
  }
  if (ztr_instance_prepare(owner_of(client_addr, proof)) < 0) {
    ztr_proof_drop(&proof);
    return ZTR_NO_PORT;
  }

  std::uint16_t port = 0;
  if (rx_newsd(&port) < 0) {
    ztr_proof_drop(&proof);
    ztr_instance_abandon();
    return ZTR_NO_PORT;
  }
  // The main server's copy of the instance's socket: held until the client can no longer call
  // it, so that the port does not change hands meanwhile.
  const int kept = ::fcntl(rx.newsock, F_DUPFD_CLOEXEC, 0);
  if (kept < 0) {
    const int e = errno;
    ::close(rx.newsock);
    rx.newsock = -1;
    ztr_proof_drop(&proof);
    ztr_instance_abandon();
    zt_seterr(ZT_ET_UNIX, e, "dup()", MODULE, 222);
    return ZTR_NO_PORT;
  }
  if (zt_tracing(zttrace.s)) std::printf("newserv() allocated new rx port %d\n", port);
  std::fflush(nullptr);  // buffered output would otherwise be written by both processes

  // In event-loop use the process that made the loop stays the main server.
  const bool reverse = zt_fork_reverse != 0 && !zt_loop_on;
  // Under the normal fork the main server collects its instances by pid: the pid is in its table
  // before SIGCHLD can ask for it.
  sigset_t chld, before;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  if (!reverse) {
    zt_reap_children();  // also when the switch was changed after the export
    sigprocmask(SIG_BLOCK, &chld, &before);
  }
  const int idle_ms = ztr_loop_timeout > 0 ? ztr_loop_timeout
                      : cd->calltmo > 0     ? cd->calltmo
                                            : RX_DEFAULT_TMO;
  const pid_t parent = getpid();   // under the reverse fork, the instance
  const int pid = reverse ? rx_fork() : rx_fork_norm();
  if (pid < 0) {
    if (!reverse) sigprocmask(SIG_SETMASK, &before, nullptr);
    ::close(kept);
    ztr_proof_drop(&proof);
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
    // The client's socket is the instance's to hold; the connection tells this process when the
    // client is gone.
    if (proof.sock >= 0) ::close(proof.sock);
    ztr_instance_counted(kept, proof.conn, client_addr, client_port, idle_ms,
                         reverse ? parent : pid);
    if (!reverse) {
      zt_instance_pid_add(pid);
      sigprocmask(SIG_SETMASK, &before, nullptr);
    }
    if (zt_loop_on) zt_loop_forked(pid);   // reaped by the step
    return port;
  }
  if (zt_loop_on) zt_loop_forked(0);   // the calls and children of the main server are not ours

  ::close(kept);
  if (!reverse) {
    // The main server's reaper is not for us; in event-loop use the disposition is the
    // application's.
    if (!zt_loop_on) std::signal(SIGCHLD, SIG_DFL);
    zt_instance_pids_forget();
    sigprocmask(SIG_SETMASK, &before, nullptr);
  }
  ztr_ident_close();  // proofs go to the main server
  ztr_ident_listen(port);  // the instance's own, for a reset by its client
  zt_rx_fd = rx.sock;
  zt_ex_spawned = 1;
  ztr_instance_begin(exitword, client_addr, client_port, reverse ? pid : 0, proof);
  // All its calls need the key its newserv came with.
  zt_keys_instance(keyed, key.key_id, key.service);
  ++zt_statistics.spawned;
  zt_lastcallh.type = ZT_RPC_NORESULT;  // the main server answers the call, not this process
  if (!as_caller) return 0;
  const fork_sites& at = reverse ? REVERSE_SITES : NORM_SITES;
  if (take_identity(uid, gid, verified, at) < 0) return ZTR_NO_PORT;
  leave_servers_output(uid, gid);
  return 0;
}
