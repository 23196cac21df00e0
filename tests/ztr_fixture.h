// ztr_fixture: servers of the tests' own that give private instances, a service that tells who
// answers, the process table as /proc shows it, and a fixture that ends every process a test
// started, the instances included.
//
// The test process is a child subreaper: a private instance or main server whose parent ends is
// handed to the test, so every process of a server's family stays a descendant of the test,
// which finds them all by walking /proc and kills and reaps them at the end of each test.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control/ztr.h"
#include "rx/rx_internal.h"
#include "runtime/zt_internal.h"
#include "tests/fork_server.h"
#include "tests/udp_support.h"

namespace ztrtest {

using clock_type = std::chrono::steady_clock;

inline int ms_since(clock_type::time_point t0) {
  return int(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count());
}
inline void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// ---- The process table -----------------------------------------------------------------------

struct proc_info {
  char state;  // 0 when there is no such process
  pid_t ppid, pgrp;
};

// What /proc/<pid>/stat tells: "pid (comm) state ppid pgrp ..."; comm may hold spaces.
inline proc_info proc(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  std::FILE* f = std::fopen(path, "r");
  if (!f) return {0, 0, 0};
  char line[1024] = {};
  const bool got = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  const char* close = got ? std::strrchr(line, ')') : nullptr;
  proc_info p{0, 0, 0};
  int ppid = 0, pgrp = 0;
  if (close && std::sscanf(close + 1, " %c %d %d", &p.state, &ppid, &pgrp) == 3) {
    p.ppid = ppid;
    p.pgrp = pgrp;
  } else {
    p.state = 0;
  }
  return p;
}

// Every process whose chain of parents leads to `root`.
inline std::vector<pid_t> descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> all;  // pid, ppid
  if (DIR* d = opendir("/proc")) {
    while (const dirent* e = readdir(d)) {
      const pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      const proc_info p = proc(pid);
      if (p.state) all.push_back({pid, p.ppid});
    }
    closedir(d);
  }
  std::vector<pid_t> found{root};
  for (std::size_t i = 0; i < found.size(); ++i)
    for (const auto& [pid, ppid] : all)
      if (ppid == found[i]) found.push_back(pid);
  found.erase(found.begin());
  return found;
}

inline std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> kids;
  for (const pid_t p : descendants(parent))
    if (proc(p).ppid == parent) kids.push_back(p);
  return kids;
}

// Reaps whatever children of ours have ended; gives the wait status of `pid` when it was among
// them (-1 otherwise).
inline int reap_ended(pid_t pid = -1) {
  int found = -1;
  for (int i = 0; i < 1000; ++i) {
    int status = 0;
    const pid_t r = waitpid(-1, &status, WNOHANG);
    if (r <= 0) break;
    if (r == pid) found = status;
  }
  return found;
}

// Waits up to ms for the process to end. Our own children are reaped on the way; with
// `zombie_ends` false a process only counts as ended once it has left the process table.
inline bool wait_gone(pid_t pid, int ms, bool zombie_ends = true) {
  const clock_type::time_point t0 = clock_type::now();
  for (;;) {
    reap_ended();
    const proc_info p = proc(pid);
    if (!p.state || (zombie_ends && p.state == 'Z')) return true;
    if (ms_since(t0) >= ms) return false;
    sleep_ms(10);
  }
}

// The wait status of our own child once it has ended, within ms; -1 when it has not.
inline int wait_status(pid_t pid, int ms) {
  const clock_type::time_point t0 = clock_type::now();
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 || ms_since(t0) >= ms) return -1;
    sleep_ms(10);
  }
}

inline bool wait_port_free(std::uint16_t port, int ms) {
  const clock_type::time_point t0 = clock_type::now();
  while (udp_port_bound(port)) {
    if (ms_since(t0) >= ms) return false;
    reap_ended();
    sleep_ms(10);
  }
  return true;
}

// ---- The service "who": who answers a call ---------------------------------------------------

inline constexpr std::int32_t WHO_S_ID = 4720;
// Procedure 0 tells who answers; procedure 1 relays that question to the server's backend;
// procedure 2 makes children of the application's own and collects them (children_info);
// procedure 3 writes a line to standard output and one to standard error; procedure 4 relays as 1
// does, with an asynchronous call.
inline constexpr int WHO_NPROCS = 5;
inline constexpr std::int32_t WHO_RANDOM[WHO_NPROCS] = {77, 78, 79, 80, 81};
inline constexpr std::uint16_t WHO_PERMISSION[WHO_NPROCS] = {1, 1, 1, 1, 1};

// Then: instances alive as the main server counts them, zt_instance_stats, and how often the
// server's own loop (ServerOptions.loop_word) has returned.
struct who_info {
  std::int32_t pid, ppid, pgid, uid, gid, ngroups, group0, spawned, exitword;
  std::int32_t live, refused_server, refused_addr, refused_foreign, loop_returns;
  std::int32_t kept, refused_user, refused_local, refused_kept, kept_closed_own,
      kept_closed_uncalled, kept_answered, uncalled_ended;
};
inline constexpr int WHO_FIELDS = 22;
inline std::int32_t who_loop_returns = 0;
inline constexpr int WHO_LEN = WHO_FIELDS * 4;

inline int put_who(std::uint8_t** reply, std::int32_t* len, const std::int32_t* v) {
  *len = ZT_REPLYHDR_LEN + WHO_LEN;
  if (!(*reply = static_cast<std::uint8_t*>(zt_allocate(*len)))) return -1;
  std::uint8_t* p = *reply + ZT_REPLYHDR_LEN;
  for (int i = 0; i < WHO_FIELDS; ++i) p = zt_put_be32(p, std::uint32_t(v[i]));
  return 0;
}

inline int p_who(std::uint8_t*, std::uint8_t** reply, std::int32_t* len) {
  gid_t groups[64];
  const int n = getgroups(64, groups);
  const std::int32_t v[WHO_FIELDS] = {
      getpid(), getppid(), getpgrp(), std::int32_t(getuid()), std::int32_t(getgid()), n,
      n > 0 ? std::int32_t(groups[0]) : -1, zt_statistics.spawned, zt_exit_srv,
      zt_instances_live(), std::int32_t(zt_instance_stats.refused_server),
      std::int32_t(zt_instance_stats.refused_addr), std::int32_t(zt_instance_stats.refused_foreign),
      who_loop_returns, zt_instances_kept(), std::int32_t(zt_instance_stats.refused_user),
      std::int32_t(zt_instance_stats.refused_local), std::int32_t(zt_instance_stats.refused_kept),
      std::int32_t(zt_instance_stats.kept_closed_own),
      std::int32_t(zt_instance_stats.kept_closed_uncalled),
      std::int32_t(zt_instance_stats.kept_answered),
      std::int32_t(zt_instance_stats.uncalled_ended)};
  return put_who(reply, len, v);
}

// Imports "who" from the port on loopback: a private instance for server types 0 and 2.
inline int import_who(std::uint16_t port, std::int32_t server_type, std::int32_t calltmo_s = 5) {
  int sid = -1;
  return import_service("who", "127.0.0.1", port, 0, server_type, 0, 0, 0, nullptr, 800, p_rx,
                        p_null, p_null, 0, calltmo_s, 493, 0, 0, 0, 20, WHO_S_ID, &sid);
}

// Procedure 0 (who answers at sid) or 1 (whom the server at sid reaches through its backend).
inline std::optional<who_info> who(int sid, std::uint16_t pr = 0) {
  auto* buf = static_cast<std::uint8_t*>(zt_allocate(ZT_CALLHDR_LEN));
  if (!buf) return std::nullopt;
  std::memset(buf, 0, ZT_CALLHDR_LEN);
  std::uint8_t* r = zt_call(ZT_RPC_CALL, sid, pr, WHO_RANDOM[pr], buf, ZT_CALLHDR_LEN);
  if (!r) return std::nullopt;
  std::optional<who_info> w;
  if (zt_sgetptr(sid)->rxcall.recvlen == WHO_LEN) {
    std::int32_t v[WHO_FIELDS];
    for (int i = 0; i < WHO_FIELDS; ++i) v[i] = std::int32_t(zt_get_be32(r + 4 * i));
    w = who_info{v[0],  v[1],  v[2],  v[3],  v[4],  v[5],  v[6],  v[7],  v[8],  v[9],  v[10],
                 v[11], v[12], v[13], v[14], v[15], v[16], v[17], v[18], v[19], v[20], v[21]};
  }
  zt_deallocate(r);
  return w;
}
inline std::optional<who_info> relay(int sid) { return who(sid, 1); }


inline int who_backend = -1;  // the server's import of its backend (ServerOptions.backend_port)

inline int p_relay(std::uint8_t*, std::uint8_t** reply, std::int32_t* len) {
  const std::optional<who_info> w = who_backend >= 0 ? who(who_backend) : std::nullopt;
  if (!w) return -1;  // the failed call's record answers
  std::int32_t v[WHO_FIELDS];
  static_assert(sizeof(who_info) == sizeof v);
  std::memcpy(v, &*w, sizeof v);
  return put_who(reply, len, v);
}
// What procedure 2 saw of the children it made, each of which ends before it is waited for:
// pclose's status of a shell that exits with 3, and errno when it failed; waitpid's result for a
// child that exits with 5 (its pid expected) and errno; whether a poll of 300 ms while a third
// child ended was cut short by a signal (EINTR).
struct children_info {
  std::int32_t pclose_status, pclose_errno, waited, waited_pid, wait_status, wait_errno,
      poll_interrupted;
};
inline constexpr int CHILDREN_FIELDS = 7;

// Sleeps ms whatever signals come meanwhile.
inline void sleep_through(int ms) {
  timespec left{.tv_sec = ms / 1000, .tv_nsec = (ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

inline int p_children(std::uint8_t*, std::uint8_t** reply, std::int32_t* len) {
  children_info c{-1, 0, -1, -1, -1, 0, -1};
  if (std::FILE* f = popen("exit 3", "r")) {
    sleep_through(100);  // the shell has ended
    errno = 0;
    c.pclose_status = pclose(f);
    c.pclose_errno = c.pclose_status < 0 ? errno : 0;
  }
  const pid_t kid = fork();
  if (kid == 0) _exit(5);
  c.waited_pid = kid;
  sleep_through(100);
  int status = 0;
  errno = 0;
  do c.waited = waitpid(kid, &status, 0);
  while (c.waited < 0 && errno == EINTR);
  c.wait_status = c.waited == kid ? status : -1;
  c.wait_errno = c.waited < 0 ? errno : 0;
  const pid_t brief = fork();
  if (brief == 0) {
    usleep(50000);
    _exit(0);
  }
  const int r = poll(nullptr, 0, 300);
  c.poll_interrupted = r < 0 && errno == EINTR;
  waitpid(brief, nullptr, 0);
  *len = ZT_REPLYHDR_LEN + CHILDREN_FIELDS * 4;
  if (!(*reply = static_cast<std::uint8_t*>(zt_allocate(*len)))) return -1;
  const std::int32_t v[CHILDREN_FIELDS] = {c.pclose_status, c.pclose_errno, c.waited, c.waited_pid,
                                           c.wait_status, c.wait_errno, c.poll_interrupted};
  std::uint8_t* p = *reply + ZT_REPLYHDR_LEN;
  for (const std::int32_t x : v) p = zt_put_be32(p, std::uint32_t(x));
  return 0;
}

inline int p_say(std::uint8_t*, std::uint8_t** reply, std::int32_t* len) {
  std::printf("said on standard output by %d\n", int(getpid()));
  std::fprintf(stderr, "said on standard error by %d\n", int(getpid()));
  std::fflush(nullptr);
  *len = ZT_REPLYHDR_LEN;
  *reply = static_cast<std::uint8_t*>(zt_allocate(*len));
  return *reply ? 0 : -1;
}
// Relays as p_relay with zt_call_async, driving the engine until it is called back (10 s at most).
inline int p_relay_async(std::uint8_t*, std::uint8_t** reply, std::int32_t* len) {
  if (who_backend < 0) return -1;
  struct outcome {
    bool done = false;
    std::int32_t status = -1, rlen = 0;
    std::uint8_t* result = nullptr;
  } o;
  auto* buf = static_cast<std::uint8_t*>(zt_allocate(ZT_CALLHDR_LEN));
  if (!buf) return -1;
  std::memset(buf, 0, ZT_CALLHDR_LEN);
  const zt_reply_fn done = [](void* ctx, const zt_reply* r) {
    auto* x = static_cast<outcome*>(ctx);
    x->done = true;
    x->status = r->status;
    x->result = r->result;
    x->rlen = r->len;
  };
  if (zt_call_async(ZT_RPC_CALL, who_backend, 0, WHO_RANDOM[0], buf, ZT_CALLHDR_LEN, nullptr, done, &o) < 0)
    return -1;
  const clock_type::time_point t0 = clock_type::now();
  while (!o.done && ms_since(t0) < 10000) {
    if (!zt_async_due()) rx_net_wait();
    zt_async_deliver();
  }
  if (!o.done || o.status < 0 || o.rlen != WHO_LEN) {
    if (o.result) zt_deallocate(o.result);
    if (o.status == 0 || !o.done) zt_seterr(ZT_ET_RUNTIME, ZTE_ASYNCH_TMO, "p_relay_async", "ztr_fixture", 1);
    return -1;
  }
  std::int32_t v[WHO_FIELDS];
  for (int i = 0; i < WHO_FIELDS; ++i) v[i] = std::int32_t(zt_get_be32(o.result + 4 * i));
  zt_deallocate(o.result);
  return put_who(reply, len, v);
}
inline const zt_procedure WHO_PROCEDURES[WHO_NPROCS] = {p_who, p_relay, p_children, p_say,
                                                        p_relay_async};

inline std::optional<children_info> children(int sid) {
  auto* buf = static_cast<std::uint8_t*>(zt_allocate(ZT_CALLHDR_LEN));
  if (!buf) return std::nullopt;
  std::memset(buf, 0, ZT_CALLHDR_LEN);
  std::uint8_t* r = zt_call(ZT_RPC_CALL, sid, 2, WHO_RANDOM[2], buf, ZT_CALLHDR_LEN);
  if (!r) return std::nullopt;
  std::optional<children_info> c;
  if (zt_sgetptr(sid)->rxcall.recvlen == CHILDREN_FIELDS * 4) {
    std::int32_t v[CHILDREN_FIELDS];
    for (int i = 0; i < CHILDREN_FIELDS; ++i) v[i] = std::int32_t(zt_get_be32(r + 4 * i));
    c = children_info{v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
  }
  zt_deallocate(r);
  return c;
}

inline bool say(int sid) {
  auto* buf = static_cast<std::uint8_t*>(zt_allocate(ZT_CALLHDR_LEN));
  if (!buf) return false;
  std::memset(buf, 0, ZT_CALLHDR_LEN);
  std::uint8_t* r = zt_call(ZT_RPC_CALL, sid, 3, WHO_RANDOM[3], buf, ZT_CALLHDR_LEN);
  if (r) zt_deallocate(r);
  return r != nullptr;
}

// ---- Client state of the test process --------------------------------------------------------

// Back to a process that has imported and exported nothing. Nothing is sent: instances are
// ended by the fixture, not asked.
inline void reset_runtime() {
  zt_disable_rpc = 1;
  zt_freeall();
  zt_disable_rpc = 0;
  if (rx.initialised) rx_closeup();
  _ztr_import = -1;
  ztr_imported = 0;
  zt_statistics = type2{};
  zt_fork_reverse = 1;
  zt_setpgid = 1;
}

// Opens this process's RX endpoint on a socket bound to `addr` (a loopback address) instead of
// every address. The runtime goes on using rx.sock; a proof made from it is refused (another user
// could hold its port on another address), so its imports count as a caller without a proof.
inline bool rx_bound_to(const char* addr) {
  std::uint16_t any = 0;
  if (rx_init(&any) < 0) return false;
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, addr, &a.sin_addr);
  const bool ok = s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  dup2(s, rx.sock) >= 0;
  if (s >= 0) close(s);
  return ok;
}

// Whether the last call failed with the answer of a kept socket: an ended instance's port, held
// by the main server, answers runtime code 16, "no instance".
inline bool failed_no_instance() {
  return errtype == ZT_ET_RUNTIME + ZT_ET_REMOTE && errno == ZTE_EXECTYPE && zterrstring &&
         std::string(zterrstring) == "no instance";
}

// Waits up to ms until a call through sid is answered "no instance" (its instance has ended and
// the main server keeps the port); false when the instance still serves or nothing answers.
inline bool becomes_no_instance(int sid, int ms) {
  const clock_type::time_point t0 = clock_type::now();
  for (;;) {
    if (!who(sid) && failed_no_instance()) return true;
    if (ms_since(t0) >= ms) return false;
    sleep_ms(20);
  }
}

// Whether the instance on `port` has ended, within ms, as a stranger sees it: the port is free,
// or the main server keeps it and answers "no instance" (a live instance refuses a stranger with
// code 13). The stranger is a process of its own, with an endpoint of its own: calls from the
// test's endpoint could be the client's and keep the instance alive.
inline bool instance_ended(std::uint16_t port, int ms) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(30);
    reset_runtime();
    int sid = -1;
    if (import_service("who", "127.0.0.1", port, 0, 1, 0, 0, 0, nullptr, 800, p_rx, p_null,
                       p_null, 0, 1, 493, 0, 0, 0, 20, WHO_S_ID, &sid) < 0)
      _exit(2);
    zt_calltmo(sid, 500);
    const clock_type::time_point t0 = clock_type::now();
    for (;;) {
      if (!udp_port_bound(port) || (!who(sid) && failed_no_instance())) _exit(0);
      if (ms_since(t0) >= ms) _exit(1);
      sleep_ms(20);
    }
  }
  const int status = wait_status(pid, ms + 5000);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Points the control import at the server that sid talks to and reads its statistics.
inline std::optional<type2> stats_of(int sid) {
  if (ztr_link(zt_sgetptr(sid)) < 0) return std::nullopt;
  type2 s{};
  if (ztr_zt_stat(0, &s) != 0) return std::nullopt;
  return s;
}

// ---- Servers of the tests' own ----------------------------------------------------------------

struct ServerOptions {
  std::int32_t server_type = 0;
  std::int32_t as_caller = 0;
  std::int32_t calltmo_s = 30;
  int fork_reverse = 1;
  int setpgid = 1;
  const char* trace = nullptr;        // zt_trace options of the server
  const char* stderr_path = nullptr;  // where its stderr goes
  std::int32_t loop_word = 0;         // nonzero: serves with zt_serverloop and this word, not rwait
  std::int32_t loop_tmo_ms = 1000;    // the time-out of that loop
  int max_instances = -1;             // zt_max_instances, -1: the default
  int max_instances_addr = -1;        // zt_max_instances_addr, -1: the default
  int max_instances_user = -1;        // zt_max_instances_user, -1: the default
  int max_instances_local = -1;       // zt_max_instances_local, -1: the default
  int max_kept = -1;                  // zt_max_kept, -1: the default
  int max_kept_client = -1;           // zt_max_kept_client, -1: the default
  std::int32_t idle_max_s = -1;       // zt_instance_idle_max, -1: the default
  std::int32_t probe_after_ms = -1;   // silence before an instance pings its client, -1: default
  std::uint16_t backend_port = 0;     // nonzero: first imports a private "who" from there
  std::int32_t backend_calltmo_s = 5; // the call time-out of that import
  const char* stdout_path = nullptr;  // where its stdout goes
  const char* netns = nullptr;        // the network namespace it runs in (a path)
  bool event_loop = false;            // serves from a poll loop of its own (zt_loop_step)
};

struct Server {
  pid_t pid = -1;
  std::uint16_t port = 0;
};

// Moves this process into the network namespace at `path` (/run/netns/NAME): sockets made from
// then on live there.
inline bool enter_netns(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  const bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// Every process of a server's family dies a minute after it was made, whatever the test does.
inline void arm_alarm() { alarm(60); }

[[noreturn]] inline void serve(const ServerOptions& o, int port_fd) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  arm_alarm();
  pthread_atfork(nullptr, nullptr, arm_alarm);
  reset_runtime();
  if (o.netns && !enter_netns(o.netns)) _exit(96);
  if (o.event_loop && zt_loop_open() < 0) _exit(99);
  if (o.stderr_path && !std::freopen(o.stderr_path, "w", stderr)) _exit(94);
  if (o.stderr_path) std::setvbuf(stderr, nullptr, _IONBF, 0);
  if (o.stdout_path && !std::freopen(o.stdout_path, "w", stdout)) _exit(97);
  if (o.trace) zt_trace(o.trace);
  zt_fork_reverse = o.fork_reverse;
  zt_setpgid = o.setpgid;
  int sid = -1;
  if (export_service("who", nullptr, 0, o.as_caller, o.server_type, 0, 0, 0, nullptr, 800, p_rx,
                     p_null, p_null, 60, o.calltmo_s, 493, 0, 0, 0, 20, WHO_PROCEDURES, WHO_NPROCS,
                     WHO_PERMISSION, WHO_RANDOM, WHO_S_ID, &sid) < 0)
    _exit(90);
  const std::uint16_t port = zt_sgetptr(sid)->rxport;
  if (o.max_instances >= 0) zt_max_instances = o.max_instances;
  if (o.max_instances_addr >= 0) zt_max_instances_addr = o.max_instances_addr;
  if (o.max_instances_user >= 0) zt_max_instances_user = o.max_instances_user;
  if (o.max_instances_local >= 0) zt_max_instances_local = o.max_instances_local;
  if (o.max_kept >= 0) zt_max_kept = o.max_kept;
  if (o.max_kept_client >= 0) zt_max_kept_client = o.max_kept_client;
  if (o.idle_max_s >= 0) zt_instance_idle_max = o.idle_max_s;
  if (o.probe_after_ms >= 0) ztr_probe_after_ms = o.probe_after_ms;
  if (o.backend_port && (who_backend = import_who(o.backend_port, 0, o.backend_calltmo_s)) < 0) _exit(95);
  if (write(port_fd, &port, sizeof port) != sizeof port) _exit(92);
  close(port_fd);
  if (o.event_loop) {   // every process of the family, main server and instances, until done
    while (!zt_loop_done()) {
      int fds[8];
      pollfd p[8];
      const int n = zt_loop_fds(fds, 8);
      for (int i = 0; i < n && i < 8; ++i) p[i] = pollfd{.fd = fds[i], .events = POLLIN, .revents = 0};
      const std::int32_t t = zt_loop_timeout();
      poll(p, nfds_t(n < 8 ? n : 8), t < 0 || t > 200 ? 200 : t);
      if (zt_loop_step(0) < 0) _exit(98);
    }
    _exit(0);
  }
  if (o.loop_word == 0) {
    rwait();
  } else {
    for (int loops = 0; loops < 100000; ++loops) {  // the main server runs its loop again
      zt_serverloop(o.loop_tmo_ms, p_null, o.loop_word, 0);
      ++who_loop_returns;
    }
  }
  _exit(93);
}

// Starts a server process and waits (bounded) until it tells its port.
inline Server start_server(const ServerOptions& o = {}) {
  const ForkedServer f = fork_server([&o](int port_fd) { serve(o, port_fd); }, O_CLOEXEC);
  return Server{.pid = f.pid, .port = f.port};
}

// Kills every descendant of the test process and reaps them, bounded.
inline void end_family() {
  const clock_type::time_point t0 = clock_type::now();
  for (;;) {
    const std::vector<pid_t> left = descendants(getpid());
    if (left.empty() || ms_since(t0) > 10000) break;
    for (const pid_t p : left)
      if (proc(p).state != 'Z') kill(p, SIGKILL);
    reap_ended();
    sleep_ms(5);
  }
}

class Family : public ::testing::Test {
 protected:
  void SetUp() override {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    reset_runtime();
  }
  void TearDown() override {
    reset_runtime();
    end_family();
    signal(SIGCHLD, SIG_DFL);
  }
};

// The error record as a test compares it.
struct Record {
  int type, code;
  std::string text, file;
  int line;
  bool operator==(const Record&) const = default;
};
inline Record record() {
  return Record{errtype, errno, errstring ? errstring : "(null)", errfile ? errfile : "(null)",
                errline};
}
inline std::ostream& operator<<(std::ostream& os, const Record& r) {
  return os << "{" << r.type << ", " << r.code << ", \"" << r.text << "\", \"" << r.file << "\", "
            << r.line << "}";
}

}  // namespace ztrtest
