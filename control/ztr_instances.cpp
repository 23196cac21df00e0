// ztr_instances: what keeps private server instances in bounds: how many a server has (seen
// through one pipe end per instance), whose they are, how they end, and what they inherited.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "control/ztr.h"
#include "rx/rx_internal.h"
#include "runtime/zt_internal.h"

static constexpr const char* MODULE = "ztr_instances";

int zt_max_instances = 64;
int zt_max_instances_addr = 16;
zt_instance_counters zt_instance_stats{};

// ---- the main server: one read end per instance. Only the instance holds the write end, so the
// read end sees the instance's end however it ends and whichever process is its parent.

struct instance_end {
  int fd;
  std::uint32_t addr;  // the client's address, network order
};
static instance_end ends[ZT_MAX_INSTANCES_CAP];
static int n_ends = 0;
static int pending[2] = {-1, -1};  // the pipe of the instance being made, until the fork
static std::uint32_t pending_addr = 0;

// ---- the instance: its client and what it was given

static bool instance = false;
static std::uint32_t owner_addr = 0;  // network order, as RX keeps it
static std::uint16_t owner_port = 0;
static zt_time owner_seen{};  // the end of the client's last call (or the fork)
static bool owner_pass = false;  // the pass under way serves the client
static int own_end = -1;      // write end: open until the process ends
static const service_descriptor* inherited[ZT_MAX_SERVICES];  // imports of the parent

// Main ports of the servers that private imports were made from, by descriptor.
struct main_port {
  const service_descriptor* sd;
  std::uint16_t port;  // network order
};
static main_port main_ports[ZT_MAX_SERVICES];

static void close_fd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

// Forgets every instance whose end has been seen: its write end is closed, so its read end
// reports hang-up (or, on some systems, readable with nothing to read).
static void collect_ends() {
  if (n_ends == 0) return;
  pollfd p[ZT_MAX_INSTANCES_CAP];
  for (int i = 0; i < n_ends; ++i) p[i] = pollfd{.fd = ends[i].fd, .events = POLLIN, .revents = 0};
  if (::poll(p, nfds_t(n_ends), 0) <= 0) return;
  int kept = 0;
  for (int i = 0; i < n_ends; ++i) {
    if (p[i].revents != 0) {
      ::close(ends[i].fd);
      continue;
    }
    ends[kept++] = ends[i];
  }
  n_ends = kept;
}

int zt_instances_live(void) {
  collect_ends();
  return n_ends;
}

static int bound(int setting) {
  if (setting < 0) return 0;
  return setting < ZT_MAX_INSTANCES_CAP ? setting : ZT_MAX_INSTANCES_CAP;
}

int ztr_instance_prepare(std::uint32_t addr) {
  close_fd(&pending[0]);
  close_fd(&pending[1]);
  if (instance) {  // its client already has a process; a chain of them would have no bound
    zt_seterr(ZT_ET_RUNTIME, ZTE_EXECTYPE, "no instance of an instance", MODULE, 91);
    return -1;
  }
  collect_ends();
  if (n_ends >= bound(zt_max_instances)) {
    ++zt_instance_stats.refused_server;
    zt_seterr(ZT_ET_RUNTIME, ZTE_EXECTYPE, "too many instances", MODULE, 97);
    return -1;
  }
  int same = 0;
  for (int i = 0; i < n_ends; ++i) same += ends[i].addr == addr;
  if (same >= bound(zt_max_instances_addr)) {
    ++zt_instance_stats.refused_addr;
    zt_seterr(ZT_ET_RUNTIME, ZTE_EXECTYPE, "too many instances for the address", MODULE, 104);
    return -1;
  }
  if (::pipe2(pending, O_CLOEXEC) < 0) {
    const int e = errno;
    pending[0] = pending[1] = -1;
    zt_seterr(ZT_ET_UNIX, e, "pipe()", MODULE, 110);
    return -1;
  }
  pending_addr = addr;
  return 0;
}

void ztr_instance_abandon(void) {
  close_fd(&pending[0]);
  close_fd(&pending[1]);
}

void ztr_instance_counted(void) {
  close_fd(&pending[1]);
  if (pending[0] < 0) return;
  ends[n_ends++] = instance_end{.fd = pending[0], .addr = pending_addr};
  pending[0] = -1;
}

// The private byte the instance serves with. The caller may end it sooner (0x100, 0x200) or keep
// the idle end (0x400); the server's own loop may also ask for the loop to return when idle
// (0x1000). Anything else would serve on for ever once the client is gone: it idles out instead.
static std::int32_t instance_word(std::int32_t asked) {
  const bool from_caller = asked != 0;
  const std::int32_t w = from_caller ? asked : zt_exit_srv;
  std::int32_t priv = w & 0xff00;
  const bool ends_by_itself =
      priv == 0x100 || priv == 0x200 || priv == 0x400 || (!from_caller && priv == 0x1000);
  if (!ends_by_itself) priv = 0x400;
  return (w & ~0xff00) | priv;
}

void ztr_instance_begin(std::int32_t asked, std::uint32_t addr, std::uint16_t port,
                        bool reverse) {
  instance = true;
  owner_addr = addr;
  owner_port = port;
  tm_now(&owner_seen);
  close_fd(&pending[0]);
  own_end = pending[1];
  pending[1] = -1;
  for (int i = 0; i < n_ends; ++i) ::close(ends[i].fd);  // the other instances are not ours
  n_ends = 0;
  zt_instance_stats = zt_instance_counters{};  // the main server's refusals are its own
  zt_exit_srv = instance_word(asked);
  // Every import the process holds now is the main server's: it goes on using them.
  for (int sid = 0; sid < ZT_MAX_SERVICES; ++sid)
    inherited[sid] = zt_sgettype(sid) == ZT_SLOT_IMPORTED ? zt_sgetptr(sid) : nullptr;
  // The instance made by the reverse fork is the parent of the main server that goes on; the
  // main server's end (it becomes an instance of its own later) must not leave a zombie here.
  if (reverse) {
    zt_reap_children();
  } else if (!zt_loop_on) {   // in event-loop use the disposition is the application's
    std::signal(SIGCHLD, SIG_DFL);  // the main server's reaper is not for us
  }
}

bool ztr_call_allowed(std::uint32_t addr, std::uint16_t port) {
  if (!instance) return true;
  if (addr == owner_addr && port == owner_port) {
    owner_pass = true;
    return true;
  }
  ++zt_instance_stats.refused_foreign;
  zt_seterr(ZT_ET_RUNTIME, ZTE_PERMISSION, "not the instance's client", MODULE, 162);
  return false;
}

bool ztr_client_quiet(std::int32_t ms) {
  if (!instance || ms <= 0) return false;
  zt_time now;
  tm_now(&now);
  if (owner_pass) {  // however long the client's call ran, the idle time starts after it
    owner_pass = false;
    owner_seen = now;
    return false;
  }
  const std::int64_t since =
      (now.sec - owner_seen.sec) * 1000 + (now.usec - owner_seen.usec) / 1000;
  return since >= ms;
}

void ztr_note_main_port(const service_descriptor* sd) {
  main_port* free_entry = nullptr;
  for (main_port& m : main_ports) {
    if (m.sd == sd) {
      m.port = sd->rxcall.peer_port;
      return;
    }
    if (!free_entry && !m.sd) free_entry = &m;
  }
  // A full table: the entry of a descriptor no longer in the service table is taken.
  for (main_port& m : main_ports) {
    bool held = false;
    for (int sid = 0; sid < ZT_MAX_SERVICES && !held; ++sid) held = zt_sgetptr(sid) == m.sd;
    if (!free_entry && !held) free_entry = &m;
  }
  if (free_entry) *free_entry = main_port{.sd = sd, .port = sd->rxcall.peer_port};
}

void ztr_instance_own_imports() {
  for (int sid = 0; sid < ZT_MAX_SERVICES; ++sid) {
    service_descriptor* sd = zt_sgetptr(sid);
    if (!sd || inherited[sid] != sd || (sd->server_type != 0 && sd->server_type != 2)) continue;
    const main_port* m = nullptr;
    for (const main_port& e : main_ports)
      if (e.sd == sd) m = &e;
    if (!m) continue;
    const std::int32_t port = sd->port;
    const std::uint16_t peer_port = sd->rxcall.peer_port;
    sd->rxcall.peer_port = m->port;
    ztr_ident_prove_next(sd);  // as the import itself did, for a server that runs as the caller
    if (ztr_import_step(sd, sd->calltmo / 1000) == 0) {
      inherited[sid] = nullptr;
    } else {
      sd->port = port;
      sd->rxcall.peer_port = peer_port;
    }
  }
}

bool ztr_import_inherited(int sid, const service_descriptor* sd) {
  if (sid < 0 || sid >= ZT_MAX_SERVICES || !sd) return false;
  const bool theirs = inherited[sid] == sd;
  inherited[sid] = nullptr;  // the slot is released; whatever comes into it next is ours
  return theirs;
}
