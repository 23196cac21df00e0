// ztr_sr: the control service's procedures: private server instances, ending them, statistics.
#include <grp.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>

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

// ---- who is calling. The call header's ids are the caller's own claim; before a private
// instance takes them on, the kernel must confirm them.

// Whether addr (network order) is loopback or an address of one of this host's interfaces.
static bool local_address(std::uint32_t addr) {
  std::uint8_t b[4];
  std::memcpy(b, &addr, sizeof b);
  if (b[0] == 127) return true;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    sockaddr_in a;
    std::memcpy(&a, i->ifa_addr, sizeof a);
    found = a.sin_addr.s_addr == addr;
  }
  freeifaddrs(list);
  return found;
}

// Owners of the sockets in one of the kernel's UDP tables whose local port is `port` and whose
// local address could be the caller's source (the caller's address itself or the wildcard; in
// the IPv6 table also the same as a mapped address). Lines read: "sl: local rem st ... uid ...".
// Counts them in *found and gives false as soon as one is owned by someone other than uid.
static bool sockets_owned_by(const char* table, bool v6, std::uint32_t addr, std::uint16_t port,
                             unsigned long uid, int* found) {
  std::FILE* f = std::fopen(table, "r");
  if (!f) return true;
  char want4[9];
  std::uint8_t b[4];
  std::memcpy(b, &addr, sizeof b);
  // The table prints the address as the 32-bit word in memory, hex, most significant digit first.
  std::snprintf(want4, sizeof want4, "%02X%02X%02X%02X", b[3], b[2], b[1], b[0]);
  char mapped[33];
  std::snprintf(mapped, sizeof mapped, "0000000000000000FFFF0000%s", want4);
  char line[512];
  if (!std::fgets(line, sizeof line, f)) {  // the title line
    std::fclose(f);
    return true;
  }
  while (std::fgets(line, sizeof line, f)) {
    char local[40], remote[40], state[3];
    unsigned lport = 0;
    unsigned long owner = 0;
    if (std::sscanf(line, " %*[0-9]: %39[0-9A-Fa-f]:%x %39[0-9A-Fa-f:] %2s %*s %*s %*s %lu",
                    local, &lport, remote, state, &owner) != 5)
      continue;
    if (lport != port) continue;
    const std::size_t n = std::strlen(local);
    bool wildcard = n == (v6 ? 32u : 8u) && std::strspn(local, "0") == n;
    bool same = v6 ? std::strcmp(local, mapped) == 0 : std::strcmp(local, want4) == 0;
    if (!wildcard && !same) continue;
    ++*found;
    if (owner != uid) {
      std::fclose(f);
      return false;
    }
  }
  std::fclose(f);
  return true;
}

bool ztr_caller_verified(std::uint32_t addr, std::uint16_t port, std::uint16_t uid,
                         std::uint16_t gid) {
  if (!local_address(addr)) return false;
  const std::uint16_t p = rx_host16(port);
  int found = 0;
  if (!sockets_owned_by("/proc/net/udp", false, addr, p, uid, &found) ||
      !sockets_owned_by("/proc/net/udp6", true, addr, p, uid, &found) || found == 0)
    return false;

  const passwd* pw = getpwuid(uid);
  if (!pw) return false;
  if (pw->pw_gid == gid) return true;
  char name[256];  // getgrouplist may reuse the passwd buffer
  if (std::strlen(pw->pw_name) >= sizeof name) return false;
  std::strcpy(name, pw->pw_name);
  const gid_t primary = pw->pw_gid;
  gid_t few[64];
  gid_t* groups = few;
  int n = int(sizeof few / sizeof few[0]);
  if (getgrouplist(name, primary, groups, &n) < 0) {  // n now holds the number needed
    groups = static_cast<gid_t*>(std::malloc(sizeof(gid_t) * std::size_t(n)));
    if (!groups || getgrouplist(name, primary, groups, &n) < 0) n = 0;
  }
  bool member = false;
  for (int i = 0; i < n && !member; ++i) member = groups[i] == gid;
  if (groups != few) std::free(groups);
  return member;
}

// ---- private server instances

// The fork's other half becomes the main server or the instance; where a failure is reported
// depends on which fork made the instance.
struct fork_sites {
  int su, unverified, setid;
};
static constexpr fork_sites NORM_SITES = {195, 197, 200};     // instance is the child
static constexpr fork_sites REVERSE_SITES = {143, 145, 148};  // instance is the parent

// The new instance takes on the caller's ids (as_caller set): never root, only a caller whose
// claim the kernel confirms, and only the caller's group among its groups.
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

std::int32_t newserv(std::int32_t exitword) {
  std::uint16_t uid = 0, gid = 0;
  zt_getuidgid(&uid, &gid);
  const service_descriptor* cd = zt_lastcd;
  if (cd->server_type != 0 && cd->server_type != 2) {
    zt_seterr(ZT_ET_RUNTIME, ZTE_EXECTYPE, "fork not allowed", MODULE, 210);
    return -1;
  }
  // The caller is asked about while it waits for this call's answer, so its socket is surely
  // still there; the instance acts on the answer after the fork.
  const bool as_caller = cd->as_caller != 0;
  bool verified = false;
  if (as_caller && uid != 0) {
    std::uint32_t addr = 0;
    std::uint16_t port = 0;
    zt_getcalladdr(&addr, &port);
    verified = ztr_caller_verified(addr, port, uid, gid);
  }

  // The instance serves this endpoint only; the bounds count the client's address.
  std::uint32_t client_addr = 0;
  std::uint16_t client_port = 0;
  zt_getcalladdr(&client_addr, &client_port);
  if (ztr_instance_prepare(client_addr) < 0) return -1;

  std::uint16_t port = 0;
  if (rx_newsd(&port) < 0) {
    ztr_instance_abandon();
    return -1;
  }
  if (zt_tracing(zttrace.s)) std::printf("newserv() allocated new rx port %d\n", port);
  std::fflush(nullptr);  // buffered output would otherwise be written by both processes

  const bool reverse = zt_fork_reverse != 0;
  if (!reverse) zt_reap_children();  // also when the switch was changed after the export
  const int pid = reverse ? rx_fork() : rx_fork_norm();
  if (pid < 0) {
    ztr_instance_abandon();
    return -1;
  }
  const bool child = pid == 0;
  if (child) {
    if (zt_setpgid) setpgid(0, getpid());
    zt_statistics = type2{};
  }
  const bool instance = reverse ? !child : child;
  if (!instance) {
    ztr_instance_counted();
    return port;
  }

  zt_rx_fd = rx.sock;
  zt_ex_spawned = 1;
  ztr_instance_begin(exitword, client_addr, client_port, reverse);  // exit word, reaper
  ++zt_statistics.spawned;
  zt_lastcallh.type = ZT_RPC_NORESULT;  // the main server answers the call, not this process
  if (!as_caller) return 0;
  return take_identity(uid, gid, verified, reverse ? REVERSE_SITES : NORM_SITES);
}
