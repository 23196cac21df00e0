// The operators' tools as programs: ztrstat against a real kivd and a private server instance,
// zttrace against a real kivd and against processes that cannot or will not take a request.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/kiv_support.h"

namespace {

using kivtest::run;
using kivtest::run_result;

const std::string LOOPBACK = "127.0.0.1";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string request_path(pid_t pid) { return "/tmp/usr_tr_" + std::to_string(pid); }

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// How a spawned program starts: where its output goes, in which folder, as whom.
struct launch {
  std::string out_file, err_file;   // empty: inherited
  std::string cwd;                  // empty: ours
  uid_t uid = 0;                    // nonzero: run as this user (and group), we being root
  bool umask_all = false;           // umask 0777: every mode bit masked at creation
};

pid_t spawn_with(const std::vector<std::string>& args, const launch& how) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  auto redirect = [](const std::string& file, int fd) {
    if (file.empty()) return;
    const int f = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (f < 0 || ::dup2(f, fd) < 0) ::_exit(126);
  };
  redirect(how.out_file, 1);
  redirect(how.err_file, 2);
  if (!how.cwd.empty() && ::chdir(how.cwd.c_str()) != 0) ::_exit(126);
  if (how.umask_all) ::umask(0777);
  if (how.uid != 0 && (::setgid(how.uid) != 0 || ::setuid(how.uid) != 0)) ::_exit(126);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

// Waits (bounded) for our child to end; its exit status, or -2 when it did not end in time.
int wait_exit(pid_t pid, int limit_ms) {
  const kivtest::clock::time_point t0 = kivtest::clock::now();
  int wstatus = 0;
  while (kivtest::ms_since(t0) < limit_ms) {
    if (::waitpid(pid, &wstatus, WNOHANG) == pid) return kivtest::exit_code(wstatus);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -2;
}

template <typename P>
bool wait_for(P ready, int limit_ms) {
  const kivtest::clock::time_point t0 = kivtest::clock::now();
  while (kivtest::ms_since(t0) < limit_ms) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready();
}

// A kivd of our own on a free port, its standard error in a file; ended and reaped by TearDown,
// which also removes what a test left in /tmp.
class ToolsTest : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/zt_tools_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    kivd_err_ = dir_ + "/kivd.err";
  }
  void TearDown() override {
    kivtest::stop_child(kivd_);
    for (pid_t p : children_) kivtest::stop_child(p);
    if (kivd_ > 0) ::unlink(request_path(kivd_).c_str());
    for (pid_t p : children_) ::unlink(request_path(p).c_str());
    for (const std::string& f : cleanup_) ::unlink(f.c_str());
    ::unlink(kivd_err_.c_str());
    ::rmdir(dir_.c_str());
  }

  // A port that someone takes between our look-up and kivd's bind makes kivd exit: 3 tries.
  void start_kivd() {
    for (int attempt = 0; attempt < 3 && kivd_ < 0; ++attempt) {
      port_ = kivtest::free_udp_port();
      ASSERT_GT(port_, 0);
      const pid_t pid = spawn_with({KIVD_PATH, "-port", port()}, {.err_file = kivd_err_});
      ASSERT_GT(pid, 0);
      if (kivtest::wait_until_bound(pid, port_)) kivd_ = pid;
      else kivtest::stop_child(pid);
    }
    ASSERT_GT(kivd_, 0) << "kivd did not come up";
    // kivd takes trace requests once its export registered the callbacks, before it binds
    ASSERT_TRUE(wait_for([&] { return sigusr2_caught(kivd_); }, 2000));
  }

  static bool sigusr2_caught(pid_t pid) {
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("SigCgt:");
    if (at == std::string::npos) return false;
    const unsigned long long mask = std::strtoull(status.c_str() + at + 7, nullptr, 16);
    return (mask >> (SIGUSR2 - 1)) & 1u;
  }

  // A child of ours that catches SIGUSR2 and never looks for a request; ended by TearDown.
  pid_t start_deaf_process(bool catch_sigusr2) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (catch_sigusr2) ::signal(SIGUSR2, [](int) {});
      for (int i = 0; i < 600; ++i) ::usleep(100000);   // 60 s at most
      ::_exit(0);
    }
    children_.push_back(pid);
    if (catch_sigusr2) {
      EXPECT_TRUE(wait_for([&] { return sigusr2_caught(pid); }, 2000));
    }
    return pid;
  }

  // A child of ours that blocks SIGUSR2 (in its only thread, or in its main thread while a second
  // thread does not) and never reads it; ended by TearDown.
  pid_t start_blocking_process(bool every_thread) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (!every_thread) std::thread([] { ::usleep(60000000); }).detach();   // it keeps the signal
      sigset_t s;
      sigemptyset(&s);
      sigaddset(&s, SIGUSR2);
      ::pthread_sigmask(SIG_BLOCK, &s, nullptr);
      for (int i = 0; i < 600; ++i) ::usleep(100000);   // 60 s at most
      ::_exit(0);
    }
    children_.push_back(pid);
    EXPECT_TRUE(wait_for([&] { return sigusr2_blocked(pid) && threads(pid) == (every_thread ? 1 : 2); }, 2000));
    return pid;
  }
  static bool sigusr2_blocked(pid_t pid) {
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("SigBlk:");
    if (at == std::string::npos) return false;
    return (std::strtoull(status.c_str() + at + 7, nullptr, 16) >> (SIGUSR2 - 1)) & 1u;
  }
  static int threads(pid_t pid) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
      (void)e;
      ++n;
    }
    return n;
  }

  std::string port() const { return std::to_string(port_); }
  run_result kiv() { return run({KIV_PATH, LOOPBACK, "-port", port()}, 30000); }
  run_result zttrace(const std::vector<std::string>& args) {
    std::vector<std::string> all{ZTTRACE_PATH};
    all.insert(all.end(), args.begin(), args.end());
    return run(all, 15000);
  }
  run_result ztrstat(const std::vector<std::string>& args) {
    std::vector<std::string> all{ZTRSTAT_PATH};
    all.insert(all.end(), args.begin(), args.end());
    return run(all, 30000);
  }
  std::string kivd_err() const { return read_file(kivd_err_); }

  pid_t kivd_ = -1;
  int port_ = -1;
  std::string dir_, kivd_err_;
  std::vector<pid_t> children_;
  std::vector<std::string> cleanup_;
};

// ---- ztkey and ZT_KEY_FILE

// The programs take keys from ZT_KEY_FILE without a change; set for the programs started while
// it lives.
struct KeyEnv {
  explicit KeyEnv(const std::string& path) { ::setenv("ZT_KEY_FILE", path.c_str(), 1); }
  ~KeyEnv() { ::unsetenv("ZT_KEY_FILE"); }
};

mode_t mode_of(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// ---- ztrstat

// The counters in the order the tool prints them, with what a fresh kivd reports to the first
// query: its one export and the query itself (counted before the procedure reads the counters).
struct counter_row {
  const char* name;
  unsigned fresh;
};
const counter_row COUNTERS[] = {
    {"imports", 0},        {"exports", 1},
    {"spawned", 0},        {"spare16", 0},
    {"calls_sent", 0},     {"call_bytes_sent", 0},
    {"reply_bytes_received", 0},
    {"served.spare32", 0}, {"served.calls", 1},
    {"served.replies", 0}, {"served.messages", 0},
    {"served.oneway_calls", 0}, {"served.unreliable_calls", 0},
    {"call_bytes_received", 4}, {"reply_bytes_sent", 0},
};

TEST_F(ToolsTest, ZtrstatPrintsEveryCounterWithItsName) {
  start_kivd();
  const run_result r = ztrstat({LOOPBACK, port()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string expected = "statistics of 127.0.0.1 port " + port() + "\n";
  for (const counter_row& c : COUNTERS) {
    char line[64];
    std::snprintf(line, sizeof line, "%-24s %u\n", c.name, c.fresh);
    expected += line;
  }
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
}

// After one kiv run (ten calls), the counts of those calls; --reset clears them after printing,
// so that the next query sees only itself.
TEST_F(ToolsTest, ZtrstatJsonAndReset) {
  start_kivd();
  ASSERT_EQ(kiv().status, 0);
  const std::string head = "{\"host\":\"127.0.0.1\",\"port\":" + port();
  // ten kiv calls and this query; ten replies; argument bytes 1+1+2+4+2+4+2+4+6+10 and 4 of the
  // query; result bytes 2+2+4+8+4+8+4+8+10+18
  const run_result first = ztrstat({"--json", "--reset", LOOPBACK, port()});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, head +
                           ",\"imports\":0,\"exports\":1,\"spawned\":0,\"spare16\":0,"
                           "\"calls_sent\":0,\"call_bytes_sent\":0,\"reply_bytes_received\":0,"
                           "\"served\":{\"spare32\":0,\"calls\":11,\"replies\":10,\"messages\":0,"
                           "\"oneway_calls\":0,\"unreliable_calls\":0},"
                           "\"call_bytes_received\":40,\"reply_bytes_sent\":68}\n");

  const run_result second = ztrstat({LOOPBACK, port(), "--json"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, head +
                            ",\"imports\":0,\"exports\":0,\"spawned\":0,\"spare16\":0,"
                            "\"calls_sent\":0,\"call_bytes_sent\":0,\"reply_bytes_received\":0,"
                            "\"served\":{\"spare32\":0,\"calls\":1,\"replies\":0,\"messages\":0,"
                            "\"oneway_calls\":0,\"unreliable_calls\":0},"
                            "\"call_bytes_received\":4,\"reply_bytes_sent\":0}\n");

  // --quiet only resets: nothing printed, and the next query again sees only itself
  ASSERT_EQ(kiv().status, 0);
  const run_result quiet = ztrstat({"-q", "--reset", LOOPBACK, port()});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(ztrstat({"--json", LOOPBACK, port()}).out, second.out);
}

TEST_F(ToolsTest, ZtkeyMakesAKeyThatKivdKivAndZtrstatTakeFromZtKeyFile) {
  const std::string client = dir_ + "/alice.key", server = dir_ + "/kivd.keys";
  cleanup_.insert(cleanup_.end(), {client, server});
  const run_result made = run({ZTKEY_PATH, "-s", "699", "-c", client, "-a", server}, 10000);
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_NE(made.out.find("of service 699"), std::string::npos) << made.out;
  EXPECT_NE(made.out.find("one client of one service"), std::string::npos) << made.out;
  EXPECT_EQ(made.out.find("secret"), std::string::npos) << "the secret is never printed";
  EXPECT_EQ(mode_of(client), 0600u);
  EXPECT_EQ(mode_of(server), 0600u);
  const run_result again = run({ZTKEY_PATH, "-s", "699", "-c", client, "-a", server}, 10000);
  EXPECT_EQ(again.status, 1) << "a client file is never written over";
  {
    KeyEnv env(server);
    start_kivd();
  }
  {
    KeyEnv env(client);
    const run_result keyed = kiv();
    EXPECT_EQ(keyed.status, 0) << keyed.err;
    EXPECT_EQ(kivtest::count(keyed.err, ") ok"), 10) << keyed.err;
    const run_result reset = ztrstat({"--reset", "-q", LOOPBACK, port()});
    EXPECT_EQ(reset.status, 0) << reset.err;
  }
  const run_result after = ztrstat({"--json", LOOPBACK, port()});
  EXPECT_NE(after.out.find("\"calls\":1,"), std::string::npos) << "reset by the keyed caller: "
                                                                 << after.out;
  const run_result plain = kiv();
  EXPECT_EQ(plain.status, 2);
  EXPECT_EQ(kivtest::count(plain.err, "the service needs a key"), 10) << plain.err;
  // A key file others may read is refused: kiv reports it and gives up its import.
  ASSERT_EQ(::chmod(client.c_str(), 0644), 0);
  KeyEnv env(client);
  const run_result open = kiv();
  EXPECT_EQ(open.status, 1);
  EXPECT_NE(open.err.find("key file is open to others"), std::string::npos) << open.err;
}

TEST_F(ToolsTest, ZtkeyRotationTakesBothSecretsUntilTheNextIsPromoted) {
  const std::string old_key = dir_ + "/old.key", new_key = dir_ + "/new.key",
                    server = dir_ + "/kivd.keys";
  cleanup_.insert(cleanup_.end(), {old_key, new_key, server, server + ".ztkey-new"});
  ASSERT_EQ(run({ZTKEY_PATH, "-s", "699", "-i", "77", "-c", old_key, "-a", server}, 10000).status, 0);
  const run_result rot =
      run({ZTKEY_PATH, "--rotate", "-s", "699", "-i", "77", "-c", new_key, "-a", server}, 10000);
  ASSERT_EQ(rot.status, 0) << rot.err;
  EXPECT_EQ(mode_of(server), 0600u);
  {
    KeyEnv env(server);
    start_kivd();
  }
  for (const std::string& k : {old_key, new_key}) {
    KeyEnv env(k);
    const run_result r = ztrstat({"-t", "2", LOOPBACK, port()});
    EXPECT_EQ(r.status, 0) << k << ": " << r.err;
  }
  ASSERT_EQ(run({ZTKEY_PATH, "--promote", "-s", "699", "-i", "77", "-a", server}, 10000).status, 0);
  kivtest::stop_child(kivd_);
  kivd_ = -1;
  {
    KeyEnv env(server);
    start_kivd();
  }
  KeyEnv env(old_key);
  const run_result gone = ztrstat({"-t", "1", LOOPBACK, port()});
  EXPECT_EQ(gone.status, 1) << "the old secret is no longer taken";
  KeyEnv env2(new_key);
  EXPECT_EQ(ztrstat({"-t", "2", LOOPBACK, port()}).status, 0);
}

TEST_F(ToolsTest, ZtrstatFailsWithUsageOrTheRuntimeReport) {
  // Nothing serves there: the host's port unreachable ends the request at once, or, in the classic
  // profile, which ignores ICMP errors, the time-out of -t.
  const std::string silent = std::to_string(kivtest::free_udp_port());
  const struct {
    std::vector<std::string> args;
    int status;
    const char* err_begins;   // what standard error starts with
    bool classic = false;     // run with ZT_RX_PROFILE=classic
  } CASES[] = {
      {{}, 2, "Usage: ztrstat"},
      {{LOOPBACK, "port"}, 2, "ztrstat: \"port\" is not a port from 1 to 65535\nUsage:"},
      {{LOOPBACK, "70000"}, 2, "ztrstat: \"70000\" is not a port"},
      {{"--jsn", LOOPBACK}, 2, "ztrstat: unknown option \"--jsn\"\nUsage:"},
      {{"-t", "0", LOOPBACK}, 2, "ztrstat: -t wants whole seconds from 1 to 60\n"},
      {{"-q", LOOPBACK}, 2, "ztrstat: --quiet without --reset or --freeserv does nothing\n"},
      {{LOOPBACK, "1", "2"}, 2, "ztrstat: one host and one port, not \"2\"\n"},
      {{"-t", "1", LOOPBACK, silent}, 1,
       "ztrstat: zt_stat: RX Protocol error: no RX port at the remote IP address"},
      {{"-t", "1", "--reset", "-q", LOOPBACK, silent}, 1,
       "ztrstat: stat_req: RX Protocol error: no RX port at the remote IP address"},
      {{"-t", "1", LOOPBACK, silent}, 1,
       "ztrstat: zt_stat: RX Protocol error: timeout on message transmission", true},
      {{"-t", "1", "--reset", "-q", LOOPBACK, silent}, 1,
       "ztrstat: stat_req: RX Protocol error: timeout on message transmission", true},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    if (c.classic) ::setenv("ZT_RX_PROFILE", "classic", 1);
    const run_result r = ztrstat(c.args);
    ::unsetenv("ZT_RX_PROFILE");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err.rfind(c.err_begins, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
  const run_result help = ztrstat({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: ztrstat [options] <host> [<port>]\n", 0), 0u) << help.out;
}

// A server of type 0 forks a private instance for our import. The instance is ours alone:
// ztrstat, another endpoint, may neither read its counters nor end it with --freeserv, while
// the main server answers it. Our own release ends the instance. With the default fork the
// instance is the process we forked (its child goes on as the main server), so its exit status
// is ours to see.
TEST_F(ToolsTest, ZtrstatCannotReadOrEndSomeoneElsesInstance) {
  static const zt_procedure procs[1] = {
      [](std::uint8_t*, std::uint8_t** reply, std::int32_t* len) {
        *len = ZT_REPLYHDR_LEN;
        *reply = static_cast<std::uint8_t*>(zt_allocate(*len));
        return *reply ? 0 : -1;
      }};
  static const std::uint16_t perm[1] = {1};
  static const std::int32_t rnd[1] = {7};
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  std::fflush(nullptr);
  const pid_t server = ::fork();
  if (server == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::setpgid(0, 0);    // the main server forked later stays in this group, ended by TearDown
    zt_setpgid = 0;
    std::int32_t sid = -1, port = -1;
    if (export_service("private", nullptr, 0, 0, 0, 0, 0, 0, nullptr, 800, p_rx, p_null, p_null,
                       60, 30, 493, 0, 0, 0, 20, procs, 1, perm, rnd, 1902, &sid) >= 0)
      port = zt_sgetptr(sid)->rxport;
    if (::write(p[1], &port, sizeof port) != sizeof port || port < 0) ::_exit(3);
    ::_exit(rwait() < 0 ? 4 : 0);
  }
  ::close(p[1]);
  ASSERT_GT(server, 0);
  std::int32_t main_port = -1;
  pollfd w{p[0], POLLIN, 0};
  if (::poll(&w, 1, 5000) != 1 || ::read(p[0], &main_port, sizeof main_port) != 4) main_port = -1;
  ::close(p[0]);
  // The main server is the child of the instance, in the instance's process group.
  struct group_guard {
    pid_t pgid;
    bool reaped;
    ~group_guard() {
      ::kill(-pgid, SIGKILL);
      if (!reaped) kivtest::stop_child(pgid);
    }
  } guard{server, false};
  ASSERT_GT(main_port, 0);

  rx_settmo(3, 50);
  std::int32_t sid = -1;
  ASSERT_GE(import_service("private", LOOPBACK.c_str(), main_port, 0, 0, 0, 0, 0, nullptr, 800,
                           p_rx, p_null, p_null, 0, 5, 493, 0, 0, 0, 20, 1902, &sid), 0)
      << zt_perrorstr();
  const int instance_port = zt_sgetptr(sid)->port;
  ASSERT_NE(instance_port, main_port);

  const std::string instance = std::to_string(instance_port);
  const run_result stat = ztrstat({"--json", LOOPBACK, instance});
  EXPECT_EQ(stat.status, 1) << stat.out;
  EXPECT_NE(stat.err.find("not the instance's client"), std::string::npos) << stat.err;

  // A release request has no answer: the tool cannot tell, but the instance stays.
  const run_result end = ztrstat({"-q", "--freeserv", LOOPBACK, instance});
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_EQ(end.out, "");
  EXPECT_EQ(wait_exit(server, 500), -2) << "someone else ended our instance";

  EXPECT_EQ(free_service(sid), 0);  // sends our own freeserv(2)
  const int instance_status = wait_exit(server, 10000);
  guard.reaped = instance_status != -2;
  EXPECT_EQ(instance_status, 0);

  // the main server answers on as before
  const run_result still = ztrstat({LOOPBACK, std::to_string(main_port)});
  EXPECT_EQ(still.status, 0) << still.err;
}

// ---- zttrace

TEST_F(ToolsTest, ZttraceLettersSwitchTracesOnAndOffInARunningServer) {
  start_kivd();
  ASSERT_EQ(kiv().status, 0);
  EXPECT_EQ(kivtest::count(kivd_err(), "zt_getcall from "), 0);

  const run_result on = zttrace({std::to_string(kivd_), "zt", "mr"});
  ASSERT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.out, "zttrace: process " + std::to_string(kivd_) +
                        " took the request \"zt\" \"mr\"\n");
  EXPECT_FALSE(exists(request_path(kivd_)));
  ASSERT_EQ(kiv().status, 0);
  const std::string traced = kivd_err();
  EXPECT_EQ(kivtest::count(traced, "zt_getcall from "), 10) << traced;   // m: each call
  EXPECT_EQ(kivtest::count(traced, "zt_getcall reply: "), 10) << traced; // r: each reply

  // no letters: every trace off again
  ASSERT_EQ(zttrace({std::to_string(kivd_), "zt"}).status, 0);
  ASSERT_EQ(kiv().status, 0);
  EXPECT_EQ(kivd_err(), traced);
}

TEST_F(ToolsTest, ZttraceTfSendsStandardErrorToAFileNamedFromOurFolder) {
  start_kivd();
  ASSERT_EQ(zttrace({std::to_string(kivd_), "zt", "m"}).status, 0);
  // a relative name means our folder, not the server's
  const std::string trace = dir_ + "/trace.log";
  cleanup_.push_back(trace);
  const std::string out_file = dir_ + "/zttrace.out";
  cleanup_.push_back(out_file);
  const pid_t tool = spawn_with({ZTTRACE_PATH, std::to_string(kivd_), "tf", "trace.log"},
                                {.out_file = out_file, .cwd = dir_});
  ASSERT_EQ(wait_exit(tool, 10000), 0);
  EXPECT_NE(read_file(out_file).find("took the request \"tf\" \"" + trace + "\""),
            std::string::npos);

  const std::string before = kivd_err();
  ASSERT_EQ(kiv().status, 0);
  EXPECT_EQ(kivd_err(), before);   // nothing more on the old standard error
  const std::string redirected = read_file(trace);
  EXPECT_EQ(kivtest::count(redirected, "zt_getcall from "), 10) << redirected;
}

// The request file while it waits: exactly the layout the runtime reads, ours alone to read,
// whatever the umask; a process that never serves it leaves it there until the time runs out,
// and then the tool takes it away again.
TEST_F(ToolsTest, ZttraceWritesTheRequestAndWithdrawsItWhenNotTaken) {
  const pid_t deaf = start_deaf_process(true);
  const std::string path = request_path(deaf);
  const std::string err_file = dir_ + "/zttrace.err";
  cleanup_.push_back(err_file);
  const pid_t tool = spawn_with({ZTTRACE_PATH, "-t", "1.5", std::to_string(deaf), "zt", "mr"},
                                {.err_file = err_file, .umask_all = true});
  ASSERT_GT(tool, 0);
  // the tool creates the file, sets its mode, then writes it: wait for the whole request
  ASSERT_TRUE(wait_for([&] { return exists(path) && read_file(path).size() == 7; }, 3000));
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(read_file(path), std::string("zt\0\0mr\0", 7));

  EXPECT_EQ(wait_exit(tool, 10000), 5);
  EXPECT_FALSE(exists(path));
  EXPECT_EQ(read_file(err_file), "zttrace: process " + std::to_string(deaf) +
                                     " did not take the request within 1.5 s; removed " + path +
                                     "\n");
}

TEST_F(ToolsTest, ZttraceRefusesProcessesItCannotReach) {
  // a process id that was ours a moment ago and is reaped now
  std::fflush(nullptr);
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(wait_exit(gone, 5000), 0);
  const run_result r = zttrace({std::to_string(gone), "zt", "m"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "zttrace: no such process " + std::to_string(gone) + "\n");
  EXPECT_FALSE(exists(request_path(gone)));

  // a process without a trace callback would end by SIGUSR2: nothing is sent
  const pid_t plain = start_deaf_process(false);
  const run_result p = zttrace({std::to_string(plain), "zt", "m"});
  EXPECT_EQ(p.status, 1);
  EXPECT_NE(p.err.find("does not catch SIGUSR2"), std::string::npos) << p.err;
  EXPECT_EQ(::kill(plain, 0), 0);
  EXPECT_FALSE(exists(request_path(plain)));

  if (::geteuid() != 0) GTEST_SKIP() << "signalling another user's process needs root here";
  // another user may not signal our process, and leaves nothing behind in /tmp
  start_kivd();
  const std::string err_file = dir_ + "/nobody.err";
  cleanup_.push_back(err_file);
  // The other user runs a copy of its own: the build tree may lie where only we can reach it
  // (a checkout under /root, or under a folder of mode 0700).
  const std::string tool_copy = dir_ + "/zttrace";
  cleanup_.push_back(tool_copy);
  ASSERT_TRUE(std::filesystem::copy_file(ZTTRACE_PATH, tool_copy));
  ASSERT_EQ(::chmod(tool_copy.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const pid_t tool = spawn_with({tool_copy, std::to_string(kivd_), "zt", "m"},
                                {.err_file = err_file, .uid = 65534});
  EXPECT_EQ(wait_exit(tool, 10000), 4);
  EXPECT_EQ(read_file(err_file),
            "zttrace: not permitted to signal process " + std::to_string(kivd_) + "\n");
  EXPECT_FALSE(exists(request_path(kivd_)));
}

// A program that takes its signals from a signalfd blocks SIGUSR2 in every thread instead of
// catching it: the signal waits there and ends nothing, so the request is sent (and, never read
// here, withdrawn in time). One thread that does not block it would be ended: nothing is sent.
TEST_F(ToolsTest, ZttraceSendsToAProcessThatBlocksTheSignalInEveryThread) {
  const pid_t blocking = start_blocking_process(true);
  const run_result r = zttrace({"-t", "0.3", std::to_string(blocking), "zt", "m"});
  EXPECT_EQ(r.status, 5) << r.err;
  EXPECT_NE(r.err.find("did not take the request"), std::string::npos) << r.err;
  EXPECT_EQ(::kill(blocking, 0), 0);
  EXPECT_FALSE(exists(request_path(blocking)));

  const pid_t half = start_blocking_process(false);
  const run_result h = zttrace({"-t", "0.3", std::to_string(half), "zt", "m"});
  EXPECT_EQ(h.status, 1) << h.err;
  EXPECT_NE(h.err.find("does not catch SIGUSR2 nor block it in every thread"), std::string::npos) << h.err;
  EXPECT_EQ(::kill(half, 0), 0);
  EXPECT_FALSE(exists(request_path(half)));
}

// What is already at the request's name: a stale request of ours is replaced and served; a link
// or another user's file is left exactly as it is and nothing is sent.
TEST_F(ToolsTest, ZttraceReplacesOnlyAStaleRequestOfItsOwn) {
  start_kivd();
  const std::string path = request_path(kivd_);
  {
    std::ofstream stale(path, std::ios::binary);
    stale << std::string("xx\0\0junk", 8);
  }
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  const run_result replaced = zttrace({std::to_string(kivd_), "zt", "m"});
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_FALSE(exists(path));
  ASSERT_EQ(kiv().status, 0);
  EXPECT_EQ(kivtest::count(kivd_err(), "zt_getcall from "), 10);

  const std::string target = dir_ + "/target";
  cleanup_.push_back(target);
  { std::ofstream t(target); t << "keep"; }
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  const run_result link = zttrace({std::to_string(kivd_), "zt"});
  EXPECT_EQ(link.status, 1);
  EXPECT_EQ(link.err, "zttrace: " + path + " exists and is not a regular file of ours; left alone\n");
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_file(target), "keep");
  ASSERT_EQ(::unlink(path.c_str()), 0);

  if (::geteuid() == 0) {
    { std::ofstream other(path); other << "zt"; }
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    EXPECT_EQ(zttrace({std::to_string(kivd_), "zt"}).status, 1);
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    ::unlink(path.c_str());
  }
  // the traces that the refused requests would have switched off are still on
  ASSERT_EQ(kiv().status, 0);
  EXPECT_EQ(kivtest::count(kivd_err(), "zt_getcall from "), 20);
}

TEST_F(ToolsTest, ZttraceUsage) {
  const std::string long_text(81, 'a');
  const struct {
    std::vector<std::string> args;
    const char* err_begins;
  } CASES[] = {
      {{}, "Usage: zttrace"},
      {{"123"}, "Usage: zttrace"},
      {{"12x", "zt", "m"}, "zttrace: \"12x\" is not a process id\nUsage:"},
      {{"0", "zt", "m"}, "zttrace: \"0\" is not a process id\n"},
      {{"-1", "zt"}, "zttrace: unknown option \"-1\"\n"},
      {{"123", "abcde", "x"}, "zttrace: a key has 1 to 4 bytes, not \"abcde\"\n"},
      {{"123", "zt", long_text}, "zttrace: the text \"aaaa"},
      {{"123", "tf"}, "zttrace: tf wants a file name\n"},
      {{"-t", "0", "123", "zt"}, "zttrace: -t wants seconds between 0 and 3600, not \"0\"\n"},
      {{"123", "zt", "m", "x"}, "Usage: zttrace"},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const run_result r = zttrace(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind(c.err_begins, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
  const run_result help = zttrace({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: zttrace [-t <seconds>] [-f] <pid> zt [<letters>]\n", 0), 0u);
}

}  // namespace
