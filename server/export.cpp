// export: makes a service callable on the process's RX port; the export overrides and the
// reaping of private server instances.
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "client/zt_client.h"
#include "control/ztr.h"

static constexpr const char* MODULE = "export";

const char* niname = nullptr;
const char* nihostname = nullptr;
const char* nidirhostname = nullptr;
std::int32_t niport = 0;
std::int32_t nidirport = 0;

int zt_atexit = 0;
int zt_fork_reverse = 1;
int zt_setpgid = 1;
int zt_sigchld_ev = 0;
int zt_rx_fd = -1;
std::uint32_t zt_select_mask = 0;

service_descriptor* zt_exported_services(std::int32_t s_id) {
  for (service_descriptor* sd = exported_services.head; sd; sd = sd->next)
    if (sd->s_id == std::uint16_t(s_id)) return sd;
  return nullptr;
}

int zt_initservice(service_descriptor* sd) {
  if (niname) sd->name = niname;
  if (nihostname) sd->host = nihostname;
  if (niport) {
    sd->port = niport;
    sd->rxport = std::uint16_t(niport);
  }
  if (nidirhostname) sd->dir_host = nidirhostname;
  if (nidirport) sd->dir_port = nidirport;
  return 0;
}

// Digits of v in the given base at the end of buf; gives where they begin.
static char* put_digits(char* end, std::uint32_t v, unsigned base) {
  do {
    *--end = "0123456789abcdef"[v % base];
    v /= base;
  } while (v);
  return end;
}

// The private instances this process made as the parent of the fork (zt_fork_reverse 0), by
// process id; 0: a free entry. Only the handler clears an entry (once it has collected that
// child), only newserv fills one (a free one, with SIGCHLD blocked), so neither ever waits for a
// pid that is not a child of ours it has not collected: an application's children stay its own.
static volatile std::sig_atomic_t instance_pids[2 * ZT_MAX_INSTANCES_CAP];

void zt_instance_pid_add(pid_t pid) {
  for (volatile std::sig_atomic_t& e : instance_pids)
    if (e == 0) {
      e = pid;
      return;
    }
}

void zt_instance_pids_forget() {
  for (volatile std::sig_atomic_t& e : instance_pids) e = 0;
}

// SIGCHLD handler: collects ended private instances so that none stays a zombie, and nothing
// else. Touches only errno (saved and restored), the instances' exit status, its table and, when
// tracing, stderr by write(2).
void zt_detach_ex(int) {
  const int saved = errno;
  int status = 0;
  pid_t first = 0;  // the first instance collected, as the trace line reports it
  int first_status = 0;
  // Signals of instances that end together merge into one: every instance is looked at.
  for (volatile std::sig_atomic_t& e : instance_pids) {
    const pid_t pid = e;
    if (pid <= 0) continue;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) e = 0;
    if (r == pid && first == 0) {
      first = pid;
      first_status = status;
    }
  }
  if (zt_tracing(zttrace.s)) {
    static const char head[] = "zt_detach_ex():  wait*() returned ";
    char line[80];
    char* end = line + sizeof line;
    *--end = '\n';
    end = put_digits(end, std::uint32_t(first_status), 16);
    char* num = put_digits(end, std::uint32_t(first), 10);
    if (write(STDERR_FILENO, head, sizeof head - 1) < 0 ||
        write(STDERR_FILENO, num, std::size_t(line + sizeof line - num)) < 0) {
      // nothing to do about a lost trace line in a signal handler
    }
  }
  errno = saved;
}

// The disposition of SIGCHLD before the runtime first installed its handler.
static bool reaper_installed;
static struct sigaction before_reaper;

void zt_reap_release() {
  if (!reaper_installed) return;
  sigaction(SIGCHLD, &before_reaper, nullptr);
  reaper_installed = false;
}

void zt_reap_children() {
  if (zt_loop_on) return;   // event-loop use: the step reaps the instances it made, by pid
  struct sigaction sa{};
  sa.sa_handler = zt_detach_ex;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: an interrupted wait sees EINTR and carries on
  if (sigaction(SIGCHLD, &sa, reaper_installed ? nullptr : &before_reaper) < 0) {
    std::perror("sigaction ()");
    std::exit(1);
  }
  reaper_installed = true;
  zt_sigchld_ev = 1;
}

int export_service(const char* name, const char* host, std::int32_t port, std::int32_t as_caller,
                   std::int32_t server_type, std::int32_t reserved1, std::int32_t reserved2,
                   std::int32_t reserved3, const char* dir_host, std::int32_t dir_port,
                   const zt_protocol* proto, const zt_protocol* proto2, const zt_protocol* proto3,
                   std::int32_t xport_tmo, std::int32_t calltmo, std::int32_t mode,
                   std::int32_t reserved4, std::int32_t reserved5, std::int32_t reserved6,
                   std::int32_t reserved7, const zt_procedure* procedures, std::int32_t nprocs,
                   const std::uint16_t* permission, const std::int32_t* random,
                   std::int32_t s_id, std::int32_t* sid_out) {
  if (!zt_owner_ok()) return -1;
  settrace("zt", zt_trace);
  settrace("tf", zt_tracefile);
  ++zt_statistics.exports;  // failed exports count too
  if (!zt_atexit) {
    std::atexit(zt_freeall);  // every service still in the table is freed at process exit
    zt_atexit = 1;
  }
  if (!sid_out) {
    zt_seterr(ZT_ET_UNIX, EINVAL, "export_service(): sid_out", MODULE, 111);
    return -1;
  }
  if (zt_exported_services(s_id)) {
    zt_seterr(ZT_ET_RUNTIME, ZTE_EXPORTED, "", MODULE, 119);
    return -1;
  }

  int sid = -1;
  service_descriptor* sd = zt_new_descriptor(ZT_SLOT_EXPORTED, &sid, name, host, port, as_caller,
                                             server_type, reserved1, reserved2, reserved3,
                                             dir_host, dir_port, proto, proto2, proto3, xport_tmo,
                                             calltmo, mode, reserved4, reserved5, reserved6,
                                             reserved7);
  if (!sd) return -1;
  sd->s_id = std::uint16_t(s_id);
  sd->rxport = std::uint16_t(port);
  sd->nprocs = std::int16_t(nprocs);
  sd->procedures = procedures;
  sd->permission = permission;
  sd->random = random;
  zt_initservice(sd);
  if (!sd->host) sd->host = "localhost";
  // The first export brings the control service in; it stays even if this export fails later.
  if (zt_sgettype(1) == ZT_SLOT_RESERVED && ztr_export_step(sd) < 0) {
    zt_sdealloc(sid);
    return -1;
  }

  if (zt_fork_reverse == 0 && (server_type == 0 || server_type == 2)) zt_reap_children();
  if (proto != p_rx) {
    zt_sdealloc(sid);
    return -1;  // record untouched
  }

  std::uint16_t rxport = server_type == 3 ? 0 : sd->rxport;
  const int sock = rx_init(&rxport);
  if (sock < 0) {
    zt_sdealloc(sid);
    return -1;
  }
  sd->rxport = rxport;
  if (zt_keys_export_step(sid, sd) < 0) {   // a key file that is refused fails the export
    zt_sdealloc(sid);
    return -1;
  }
  ztr_ident_export_step(zt_sgetptr(1), rxport);  // without it, no caller's ids are taken on
  if (zt_tracing(zttrace.s))
    std::fprintf(stderr, "export_service(): rx port %d fd %d\n", rxport, sock);
  zt_rx_fd = sock;
  zt_select_mask |= 1u << (unsigned(sock) % 32u);

  q_ahead(&exported_services, sd);
  *sid_out = sid;
  return sid;
}
