// kiv_support: child processes with bounded waits, and a fake "kiv" server of the tests' own.
//
// Every child gets SIGKILL when the test process dies (PR_SET_PDEATHSIG), and every helper that
// starts one also ends and reaps it, so no test leaves a process behind.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "include/zt_runtime.h"
#include "runtime/zt_internal.h"
#include "tests/udp_support.h"

namespace kivtest {

using clock = std::chrono::steady_clock;

inline int ms_since(clock::time_point t0) {
  return int(std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t0).count());
}

// Exit status of a reaped child, or 1000 + signal number when a signal ended it.
inline int exit_code(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  return WIFSIGNALED(wstatus) ? 1000 + WTERMSIG(wstatus) : -1;
}

// Ends our own child by its pid and reaps it: SIGTERM first, SIGKILL after 2 s.
inline int stop_child(pid_t pid) {
  if (pid <= 0) return -1;
  int wstatus = 0;
  if (::waitpid(pid, &wstatus, WNOHANG) == pid) return exit_code(wstatus);
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, &wstatus, WNOHANG) == pid) return exit_code(wstatus);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &wstatus, 0);
  return exit_code(wstatus);
}

// fork + exec of args; the child's stdout and stderr go to *out_fd / *err_fd (pipes) when given.
inline pid_t spawn(const std::vector<std::string>& args, int* out_fd = nullptr,
                   int* err_fd = nullptr) {
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (out_fd != nullptr && ::pipe2(out, O_CLOEXEC) != 0) return -1;
  if (err_fd != nullptr && ::pipe2(err, O_CLOEXEC) != 0) return -1;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (out[1] >= 0) ::dup2(out[1], 1);
    if (err[1] >= 0) ::dup2(err[1], 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (out[1] >= 0) { ::close(out[1]); *out_fd = out[0]; }
  if (err[1] >= 0) { ::close(err[1]); *err_fd = err[0]; }
  return pid;
}

struct run_result {
  int status;  // exit status; 1000 + signal; -2 when the run was cut off at its time limit
  std::string out, err;
};

// Runs a program to its end, at most limit_ms, collecting both output streams.
inline run_result run(const std::vector<std::string>& args, int limit_ms = 60000) {
  run_result r{-1, "", ""};
  int out = -1, err = -1;
  const pid_t pid = spawn(args, &out, &err);
  if (pid < 0) return r;
  const clock::time_point t0 = clock::now();
  std::string* sinks[2] = {&r.out, &r.err};
  int fds[2] = {out, err};
  bool cut = false;
  while (fds[0] >= 0 || fds[1] >= 0) {
    const int left = limit_ms - ms_since(t0);
    if (left <= 0) { cut = true; break; }
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    if (::poll(p, 2, left) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || p[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n > 0) { sinks[i]->append(buf, std::size_t(n)); continue; }
      ::close(fds[i]);
      fds[i] = -1;
    }
  }
  for (int fd : fds) if (fd >= 0) ::close(fd);
  if (cut) ::kill(pid, SIGKILL);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  r.status = cut ? -2 : exit_code(wstatus);
  return r;
}

using ::free_udp_port;
using ::udp_port_bound;
using ::udp_port_seen;

// Waits up to limit_ms for the child to bind the port; false when it ended or never bound.
inline bool wait_until_bound(pid_t pid, int port, int limit_ms = 5000) {
  const clock::time_point t0 = clock::now();
  while (ms_since(t0) < limit_ms) {
    if (udp_port_seen(port)) return true;
    int wstatus = 0;
    if (::waitpid(pid, &wstatus, WNOHANG) == pid) return false;  // reaped: the caller knows
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// ---- a fake "kiv" server, written from the wire layout alone, that can answer wrongly

enum fault : std::uint8_t {
  FAULT_NONE,
  FAULT_USSPX_OUT_SWAPPED,   // usspx 'out' comes back as 34 12
  FAULT_ULSPX_SWAPPED,       // ulspx result and 'out' come back as 78 56 34 12
  FAULT_FLOAT2_STATUS,       // float2 answers with status -1
  FAULT_LONG2_ERROR,         // long2 fails: an application error reply
  FAULT_CHAR2_SHORT,         // char2 replies with its result byte only
  FAULT_ALL_SHORT,           // every reply one byte short of its layout
  FAULT_DOUBLE2_OUT,         // double2 'out' is 2 x pi plus one unit in the last place
  FAULT_ALL_ERROR            // every procedure fails like long2 above
};

inline fault fake_fault = FAULT_NONE;  // read by the fake procedures in the server child
inline std::uint8_t fake_last_call[16];  // argument data of the last call (server child)

// Reply data bytes of the correct answer, per procedure, from the argument data.
inline std::int32_t fake_answer(int pr, const std::uint8_t* a, std::uint8_t* d) {
  switch (pr) {
    case 0: d[0] = a[0]; d[1] = a[0] == 0 ? 1 : 0; return 2;
    case 1: d[0] = a[0]; d[1] = std::uint8_t(a[0] << 1); return 2;
    case 2: case 4: {
      const std::uint16_t v = zt_get_be16(a);
      zt_put_be16(zt_put_be16(d, v), std::uint16_t(v << 1));
      return 4;
    }
    case 6: zt_put_be16(zt_put_be16(d, zt_get_be16(a)), 0x1234); return 4;
    case 3: case 5: {
      const std::uint32_t v = zt_get_be32(a);
      zt_put_be32(zt_put_be32(d, v), v << 1);
      return 8;
    }
    case 7: zt_put_be32(zt_put_be32(d, zt_get_be32(a)), 0x12345678u); return 8;
    case 8: {  // doubling a single adds one to its exponent field
      const std::uint32_t v = zt_get_be32(a);
      std::memcpy(d + 8, a + 4, 2);
      zt_put_be32(zt_put_be32(d, v), v + 0x00800000u);
      if (v != 0x40490FDBu) { d[8] = 0xFF; d[9] = 0xFF; }
      return 10;
    }
    case 9: {
      const std::uint64_t v = zt_get_be64(a);
      std::memcpy(d + 16, a + 8, 2);
      zt_put_be64(zt_put_be64(d, v), v + 0x0010000000000000ull);
      if (v != 0x400921FB54442D18ull) { d[16] = 0xFF; d[17] = 0xFF; }
      return 18;
    }
    default: return 0;
  }
}

inline const std::int32_t FAKE_ARG_LEN[10] = {1, 1, 2, 4, 2, 4, 2, 4, 6, 10};

inline int fake_procedure(int pr, std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  if (*len < FAKE_ARG_LEN[pr]) {
    zt_seterr(ZT_ET_APPL, 22, "fake: short arguments", "kiv_fake", 1);
    return -1;
  }
  std::memcpy(fake_last_call, data, std::size_t(FAKE_ARG_LEN[pr]));
  if ((pr == 3 && fake_fault == FAULT_LONG2_ERROR) || fake_fault == FAULT_ALL_ERROR) {
    zt_seterr(ZT_ET_APPL, 5, "fake refusal", "kiv_fake", 2);
    return -1;
  }
  std::uint8_t d[18];
  std::int32_t n = fake_answer(pr, data, d);
  if (pr == 6 && fake_fault == FAULT_USSPX_OUT_SWAPPED) std::swap(d[2], d[3]);
  if (pr == 7 && fake_fault == FAULT_ULSPX_SWAPPED) {
    for (int i : {0, 4}) { std::swap(d[i], d[i + 3]); std::swap(d[i + 1], d[i + 2]); }
  }
  if (pr == 8 && fake_fault == FAULT_FLOAT2_STATUS) { d[8] = 0xFF; d[9] = 0xFF; }
  if (pr == 9 && fake_fault == FAULT_DOUBLE2_OUT) d[15] ^= 1;
  if ((pr == 1 && fake_fault == FAULT_CHAR2_SHORT) || fake_fault == FAULT_ALL_SHORT) n -= 1;
  *len = ZT_REPLYHDR_LEN + n;
  *reply = static_cast<std::uint8_t*>(zt_allocate(*len));
  if (*reply != nullptr) std::memcpy(*reply + ZT_REPLYHDR_LEN, d, std::size_t(n));
  return 0;
}

template <int PR>
int fake_stub(std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  return fake_procedure(PR, data, reply, len);
}

inline const zt_procedure FAKE_PROCS[10] = {fake_stub<0>, fake_stub<1>, fake_stub<2>, fake_stub<3>,
                                             fake_stub<4>, fake_stub<5>, fake_stub<6>, fake_stub<7>,
                                             fake_stub<8>, fake_stub<9>};
inline const std::uint16_t FAKE_PERMISSION[10] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
inline const std::int32_t FAKE_RANDOM[10] = {9, 25, 31, 37, 18, 24, 60, 66, 135, 149};

struct fake_server {
  pid_t pid;
  int port;
};

// Forks a server that exports the fake "kiv" (service number s_id) on a port of the system's
// choice and serves it; the child reports the port through a pipe. Call before this process
// opens its own RX endpoint, so that the child does not share it.
inline fake_server start_fake(fault f, std::int32_t s_id = 699) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {-1, -1};
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(p[0]);
    fake_fault = f;
    std::int32_t sid = -1;
    std::int32_t port = -1;
    if (export_service("kiv", nullptr, 0, 0, 1, 0, 0, 0, nullptr, 800, p_rx, p_null, p_null, 60, 30,
                       493, 0, 0, 0, 20, FAKE_PROCS, 10, FAKE_PERMISSION, FAKE_RANDOM, s_id,
                       &sid) >= 0)
      port = zt_sgetptr(sid)->rxport;
    if (::write(p[1], &port, sizeof port) != sizeof port || port < 0) ::_exit(3);
    ::close(p[1]);
    rwait();
    ::_exit(4);
  }
  ::close(p[1]);
  std::int32_t port = -1;
  pollfd w{p[0], POLLIN, 0};
  if (::poll(&w, 1, 5000) != 1 || ::read(p[0], &port, sizeof port) != sizeof port) port = -1;
  ::close(p[0]);
  if (port <= 0) {
    stop_child(pid);
    return {-1, -1};
  }
  return {pid, port};
}

inline int count(const std::string& s, const std::string& what) {
  int n = 0;
  for (std::size_t i = s.find(what); i != std::string::npos; i = s.find(what, i + what.size())) ++n;
  return n;
}

// The ten lines a working server earns, in table order.
inline const char* const OK_LINES[10] = {
    "Test 'boolean' - (0) ok\n",
    "Test 'unsigned char' - (127) ok\n",
    "Test 'short integer' - (16383) ok\n",
    "Test 'long integer' - (1073741823) ok\n",
    "Test 'short cardinal' - (32767) ok\n",
    "Test 'long cardinal' - (2147483647) ok\n",
    "Test 'short unspecified' - (0x1234) ok\n",
    "Test 'long unspecified' - (0x12345678) ok\n",
    "Test 'float' - (3.14159) ok\n",
    "Test 'double float' - (3.14159) ok\n"};

inline std::string all_ok() {
  std::string s;
  for (const char* l : OK_LINES) s += l;
  return s;
}

// Standard output of a function run in this process, through a temporary file.
template <typename F>
std::string capture_stdout(F&& f) {
  std::fflush(stdout);
  std::FILE* tmp = std::tmpfile();
  const int saved = ::dup(1);
  ::dup2(::fileno(tmp), 1);
  f();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::string s;
  std::rewind(tmp);
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, tmp)) > 0;) s.append(buf, n);
  std::fclose(tmp);
  return s;
}

}  // namespace kivtest
