// tool_run: runs a tool of the build (ztcall) as a child, its output in files, bounded in time.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tooltest {

struct tool_run {
  int status = -1;   // exit status; -2 still running after its time
  std::string out, err;
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The program at path with these arguments, its output in files; bounded in time.
inline tool_run run_tool(const char* path, const std::vector<std::string>& args) {
  char dir[] = "/tmp/zt_describe_XXXXXX";
  if (!mkdtemp(dir)) return {};
  const std::string out = std::string(dir) + "/out", err = std::string(dir) + "/err";
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(126);
    std::vector<char*> argv{const_cast<char*>(path)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  tool_run r;
  int ws = 0;
  for (int waited = 0; waited < 20000; waited += 10) {
    if (waitpid(pid, &ws, WNOHANG) == pid) {
      r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
      break;
    }
    usleep(10000);
  }
  if (r.status == -1 && !WIFEXITED(ws)) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    r.status = -2;
  }
  r.out = slurp(out);
  r.err = slurp(err);
  unlink(out.c_str());
  unlink(err.c_str());
  rmdir(dir);
  return r;
}

}  // namespace tooltest
