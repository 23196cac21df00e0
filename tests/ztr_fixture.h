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
// Procedure 0 tells who answers; procedure 1 relays that question to the server's backend.
inline constexpr std::int32_t WHO_RANDOM[2] = {77, 78};
inline constexpr std::uint16_t WHO_PERMISSION[2] = {1, 1};

// Then: instances alive as the main server counts them, zt_instance_stats, and how often the
// server's own loop (ServerOptions.loop_word) has returned.
struct who_info {
  std::int32_t pid, ppid, pgid, uid, gid, ngroups, group0, spawned, exitword;
  std::int32_t live, refused_server, refused_addr, refused_foreign, loop_returns;
};
inline constexpr int WHO_FIELDS = 14;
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
      who_loop_returns};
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
    w = who_info{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12],
                 v[13]};
  }
  zt_deallocate(r);
  return w;
}
inline std::optional<who_info> relay(int sid) { return who(sid, 1); }

inline int who_backend = -1;  // the server's import of its backend (ServerOptions.backend_port)

inline int p_relay(std::uint8_t*, std::uint8_t** reply, std::int32_t* len) {
  const std::optional<who_info> w = who_backend >= 0 ? who(who_backend) : std::nullopt;
  if (!w) return -1;  // the failed call's record answers
  const who_info& b = *w;
  const std::int32_t v[WHO_FIELDS] = {b.pid,      b.ppid,           b.pgid,         b.uid,
                                      b.gid,      b.ngroups,        b.group0,       b.spawned,
                                      b.exitword, b.live,           b.refused_server,
                                      b.refused_addr, b.refused_foreign, b.loop_returns};
  return put_who(reply, len, v);
}
inline const zt_procedure WHO_PROCEDURES[2] = {p_who, p_relay};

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
  std::uint16_t backend_port = 0;     // nonzero: first imports a private "who" from there
};

struct Server {
  pid_t pid = -1;
  std::uint16_t port = 0;
};

// Every process of a server's family dies a minute after it was made, whatever the test does.
inline void arm_alarm() { alarm(60); }

[[noreturn]] inline void serve(const ServerOptions& o, int port_fd) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  arm_alarm();
  pthread_atfork(nullptr, nullptr, arm_alarm);
  reset_runtime();
  if (o.stderr_path && !std::freopen(o.stderr_path, "w", stderr)) _exit(94);
  if (o.stderr_path) std::setvbuf(stderr, nullptr, _IONBF, 0);
  if (o.trace) zt_trace(o.trace);
  zt_fork_reverse = o.fork_reverse;
  zt_setpgid = o.setpgid;
  int sid = -1;
  if (export_service("who", nullptr, 0, o.as_caller, o.server_type, 0, 0, 0, nullptr, 800, p_rx,
                     p_null, p_null, 60, o.calltmo_s, 493, 0, 0, 0, 20, WHO_PROCEDURES, 2,
                     WHO_PERMISSION, WHO_RANDOM, WHO_S_ID, &sid) < 0)
    _exit(90);
  const std::uint16_t port = zt_sgetptr(sid)->rxport;
  if (o.max_instances >= 0) zt_max_instances = o.max_instances;
  if (o.max_instances_addr >= 0) zt_max_instances_addr = o.max_instances_addr;
  if (o.backend_port && (who_backend = import_who(o.backend_port, 0)) < 0) _exit(95);
  if (write(port_fd, &port, sizeof port) != sizeof port) _exit(92);
  close(port_fd);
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
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    serve(o, fds[1]);
  }
  close(fds[1]);
  Server s{.pid = pid};
  pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
  if (pid > 0 && (poll(&p, 1, 10000) != 1 || read(fds[0], &s.port, sizeof s.port) != 2))
    s.port = 0;
  close(fds[0]);
  return s;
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
