// zt_msgbench: what a server holds after many messages. A client on 127.0.0.1 sends messages of
// the benchmark's own service to a forked server that serves either with serve_msgbench(), which
// runs each message's implementation and releases its buffer, or with plain rwait(), which never
// takes them (the runtime releases each one when the next replaces it). Each line gives the
// server's resident size (VmRSS) before the first message, after a tenth of them (10,000 of the
// default 100,000) and after all, its count of allocated blocks (zt_live_blocks), how often the
// implementation ran and how many messages it dropped (zt_msg_dropped).
//
//   zt_msgbench [-n N] [-size BYTES] [-bign N] [-bigsize BYTES] [-seconds S]
//
// Defaults: 100,000 messages of 300 bytes, then 2,000 of 64 KiB, each server; every run ends
// within its -seconds (120) and every server by its own time limit.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "msgbench.h"

namespace {

std::uint32_t runs = 0;

// Resident size of a process in KiB, from /proc/PID/status; -1 when it cannot be read.
long rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// The server: exports on any port, tells the port through the pipe, serves until killed or until
// the time limit ends it.
[[noreturn]] void serve(bool take, int fd, unsigned seconds) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  alarm(seconds);
  std::uint16_t port = 0;
  if (export_msgbench(0) >= 0) port = zt_sgetptr(_msgbench_export)->rxport;
  if (write(fd, &port, sizeof port) != sizeof port || port == 0) _exit(1);
  close(fd);
  const int rc = take ? serve_msgbench() : rwait();
  _exit(rc < 0 ? 1 : 0);
}

struct result {
  long rss[3] = {-1, -1, -1};   // KiB: before, after a tenth, after all
  std::int32_t blocks0 = -1, blocks = -1;
  std::uint32_t runs = 0, dropped = 0;
  long sent = 0;
  double seconds = 0;
  bool ok = false;
};

result run(bool take, long n, std::int32_t size, unsigned seconds) {
  result r;
  int fds[2];
  if (pipe(fds) < 0) return r;
  const pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {   // a fresh process, so that nothing of the client's runtime comes along
    close(fds[0]);
    const std::string fd = std::to_string(fds[1]), limit = std::to_string(seconds + 30);
    execl("/proc/self/exe", "zt_msgbench", "serve", take ? "take" : "rwait", fd.c_str(), limit.c_str(),
          static_cast<char *>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::uint16_t port = 0;
  const bool told = read(fds[0], &port, sizeof port) == sizeof port && port != 0;
  close(fds[0]);
  int sid = -1;
  if (told) sid = import_msgbench("127.0.0.1", port);
  std::uint32_t runs0 = 0, dropped0 = 0;
  if (sid >= 0 && call_state(&runs0, &r.blocks0, &dropped0) == 0) {
    r.rss[0] = rss_kib(pid);
    std::vector<std::uint8_t> payload(std::size_t(size), 0x5A);
    const zt_bytes b{std::uint32_t(size), payload.data()};
    const auto t0 = std::chrono::steady_clock::now();
    const auto limit = t0 + std::chrono::seconds(seconds);
    std::int32_t blocks = 0;
    std::uint32_t dropped = 0;
    for (long i = 0; i < n; ++i) {
      if (call_put(&b) < 0 || std::chrono::steady_clock::now() > limit) break;
      ++r.sent;
      if (r.sent == n / 10 && call_state(&r.runs, &blocks, &dropped) == 0) r.rss[1] = rss_kib(pid);
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (call_state(&r.runs, &r.blocks, &r.dropped) == 0) {   // behind every message sent
      r.rss[2] = rss_kib(pid);
      r.runs -= runs0;
      r.dropped -= dropped0;
      r.ok = r.sent == n;
    }
  }
  if (sid < 0 || !r.ok) zt_perror("zt_msgbench");
  if (sid >= 0) free_msgbench(sid);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return r;
}

}  // namespace

// The implementations: a message counts its run; the state tells what the server holds.
void msgbench_put(const zt_bytes *data) {
  (void)data;
  ++runs;
}

std::int32_t msgbench_state(std::uint32_t *r, std::int32_t *blocks, std::uint32_t *dropped) {
  *r = runs;
  *blocks = zt_live_blocks;
  *dropped = zt_msg_dropped;
  return 0;
}

int main(int argc, char **argv) {
  long n = 100000, bign = 2000;
  long size = 300, bigsize = 65536;
  long seconds = 120;   // per run
  for (int i = 1; i < argc && std::strcmp(argv[1], "serve"); ++i) {
    long *v = nullptr;
    if (!std::strcmp(argv[i], "-n")) v = &n;
    else if (!std::strcmp(argv[i], "-size")) v = &size;
    else if (!std::strcmp(argv[i], "-bign")) v = &bign;
    else if (!std::strcmp(argv[i], "-bigsize")) v = &bigsize;
    else if (!std::strcmp(argv[i], "-seconds")) v = &seconds;
    if (!v || i + 1 >= argc || (*v = std::atol(argv[++i])) <= 0 || (v != &n && v != &bign && *v > 1 << 24)) {
      std::fprintf(stderr, "Usage: %s [-n N] [-size BYTES] [-bign N] [-bigsize BYTES] [-seconds S]\n", argv[0]);
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  if (argc == 5 && !std::strcmp(argv[1], "serve"))   // the server of one run, started by run()
    serve(!std::strcmp(argv[2], "take"), std::atoi(argv[3]), unsigned(std::atol(argv[4])));
  std::printf("%-24s %8s %8s %9s %9s %9s %7s %7s %8s %7s %10s\n", "server", "size", "messages", "rss0 KiB",
              "rss/10 KiB", "rss KiB", "blocks0", "blocks", "runs", "dropped", "msgs/s");
  int failed = 0;
  const struct {
    bool take;
    long n, size;
  } cases[] = {{true, n, size}, {false, n, size}, {true, bign, bigsize}, {false, bign, bigsize}};
  for (const auto &c : cases) {
    const result r = run(c.take, c.n, std::int32_t(c.size), unsigned(seconds));
    std::printf("%-24s %8ld %8ld %9ld %10ld %9ld %7d %7d %8u %7u %10.0f%s\n",
                c.take ? "serve_msgbench()" : "rwait(), never taken", c.size, r.sent, r.rss[0], r.rss[1],
                r.rss[2], r.blocks0, r.blocks, r.runs, r.dropped, r.seconds > 0 ? double(r.sent) / r.seconds : 0.0,
                r.ok ? "" : "  (incomplete)");
    std::fflush(stdout);
    if (!r.ok) failed = 1;
  }
  return failed;
}
