// ztgen_support: what the generator's tests share: a scratch folder, running a program with a
// bounded wait, and servers on loopback ports.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/udp_support.h"

namespace ztgen_test {

// A fresh folder under /tmp, removed with its files when the object goes.
class scratch {
 public:
  scratch() {
    char tmpl[] = "/tmp/ztgen_test.XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    path_ = d ? d : "/tmp";
  }
  ~scratch() {
    if (path_ != "/tmp") std::system(("rm -rf '" + path_ + "'").c_str());
  }
  scratch(const scratch&) = delete;
  scratch& operator=(const scratch&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

struct run_result {
  int status;          // exit status, or -1 when it did not exit normally in time
  std::string out, err;
};

// Starts argv with its output and error output in files of `dir`; the pid, or -1.
inline pid_t spawn(const std::vector<std::string>& argv, const std::string& out_path = "/dev/null",
                   const std::string& err_path = "/dev/null") {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // a test that dies before it stops its server takes the server with it
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  const int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (o >= 0) ::dup2(o, 1);
  if (e >= 0) ::dup2(e, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

// Waits at most `limit` for the child; kills and reaps it when it takes longer.
inline int wait_bounded(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Runs argv to its end (at most `limit`), with what it writes.
inline run_result run(const std::vector<std::string>& argv, const scratch& dir,
                      std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  static int n = 0;
  const std::string o = dir.file("run" + std::to_string(n) + ".out"), e = dir.file("run" + std::to_string(n) + ".err");
  ++n;
  const pid_t pid = spawn(argv, o, e);
  if (pid < 0) return {-1, "", "fork failed"};
  const int status = wait_bounded(pid, limit);
  return {status, read_file(o), read_file(e)};
}

using ::free_udp_port;

// True once some process has bound the UDP port, within about 5 s.
inline bool wait_until_bound(std::uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    if (udp_port_seen(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

inline std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
  return n;
}

// Ends a server child of ours by its pid and reaps it.
inline void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  wait_bounded(pid, std::chrono::seconds(5));   // SIGKILL after that, and reaped either way
}

}  // namespace ztgen_test
