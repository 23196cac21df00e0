// ztr_private_test: private server instances of a server of type 0, made by either fork: their
// ports and processes, their ends (release, util and freeserv, idle time-out, process exit),
// their statistics and process groups; the one control import of a process.
#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <ztinfo.h>

#include "tests/ztr_fixture.h"

namespace {

using namespace ztrtest;

std::string text_of(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A file for a server's stderr, removed with the fixture.
struct TempFile {
  std::string path;
  TempFile() {
    char name[] = "/tmp/ztr_test_XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    path = name;
  }
  ~TempFile() { unlink(path.c_str()); }
};

void expect_stats(const type2& g, const type2& w) {
  EXPECT_EQ(g.imports, w.imports) << "imports";
  EXPECT_EQ(g.exports, w.exports) << "exports";
  EXPECT_EQ(g.spawned, w.spawned) << "spawned";
  EXPECT_EQ(g.calls_sent, w.calls_sent) << "calls_sent";
  EXPECT_EQ(g.served.calls, w.served.calls) << "calls";
  EXPECT_EQ(g.served.replies, w.served.replies) << "replies";
  EXPECT_EQ(g.served.oneway_calls, w.served.oneway_calls) << "oneway_calls";
  EXPECT_EQ(g.call_bytes_received, w.call_bytes_received) << "call_bytes_received";
  EXPECT_EQ(g.reply_bytes_sent, w.reply_bytes_sent) << "reply_bytes_sent";
  EXPECT_EQ(std::memcmp(&g, &w, sizeof g), 0) << "some other counter differs";
}

// The calls of (service, procedure) that the server on `port` counted, as its "ztinfo" tells.
std::uint64_t served_calls(std::uint16_t port, std::uint16_t service, std::uint16_t proc) {
  const int info = import_ztinfo("127.0.0.1", port, 5);
  EXPECT_GE(info, 0) << zt_perrorstr();
  std::uint64_t calls = 0;
  std::int32_t from = 0;
  for (int pages = 0; info >= 0 && pages < 100; ++pages) {
    ztinfo_series_page page{};
    const std::int32_t next = ztinfo_metrics(from, &page);
    EXPECT_GE(next, 0) << zt_perrorstr();
    for (std::uint16_t i = 0; i < page.count; ++i) {
      const ztinfo_series& e = page.items[i];
      if (e.role == ztinfo_served && e.number == service && e.proc == proc) calls += e.calls;
    }
    ztinfo_free_series_page(&page);
    if (next <= from) break;
    from = next;
  }
  if (info >= 0) free_ztinfo(info);
  return calls;
}

type2 counts(std::uint16_t exports, std::uint16_t spawned, std::uint32_t calls,
             std::uint32_t replies, std::uint32_t received, std::uint32_t sent) {
  type2 t{};
  t.exports = exports;
  t.spawned = spawned;
  t.served.calls = calls;
  t.served.replies = replies;
  t.call_bytes_received = received;
  t.reply_bytes_sent = sent;
  return t;
}

// A server of type 0 forking with the zt_fork_reverse of the parameter.
class Instances : public Family, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    Family::SetUp();
    reverse_ = GetParam();
  }
  void start(ServerOptions o = {}) {
    o.fork_reverse = reverse_;
    server_ = start_server(o);
    ASSERT_NE(server_.port, 0) << "the test server did not start";
    main_ = import_who(server_.port, 1);
    ASSERT_GE(main_, 0);
  }
  // A new private instance: its sid and what it says of itself.
  int instance(who_info* w) {
    const int sid = import_who(server_.port, 0);
    EXPECT_GE(sid, 0) << zt_perrorstr();
    if (sid < 0) return -1;
    const std::optional<who_info> got = who(sid);
    EXPECT_TRUE(got) << zt_perrorstr();
    if (!got) return -1;
    *w = *got;
    return sid;
  }
  who_info main_who() {
    const std::optional<who_info> w = who(main_);
    EXPECT_TRUE(w) << "the main server answers on its own port";
    return w.value_or(who_info{});
  }

  int reverse_ = 1;
  Server server_;
  int main_ = -1;
};

INSTANTIATE_TEST_SUITE_P(ForkReverse, Instances, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return p.param ? std::string("ParentIsInstance")
                                          : std::string("ChildIsInstance");
                         });

TEST_P(Instances, EachImportGetsAProcessOnAPortOfItsOwn) {
  start();
  const who_info m0 = main_who();
  EXPECT_EQ(m0.pid, server_.pid);
  pid_t last_main = m0.pid;
  std::vector<int> ports = {server_.port};
  std::vector<pid_t> pids = {m0.pid};
  std::vector<int> sids;
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(testing::Message() << "instance " << n);
    who_info w{};
    const int sid = instance(&w);
    ASSERT_GE(sid, 0);
    sids.push_back(sid);
    const service_descriptor* sd = zt_sgetptr(sid);
    EXPECT_STREQ(sd->host, "127.0.0.1") << "the instance lives on the server's host";
    EXPECT_EQ(sd->rxcall.peer_port, rx_net16(std::uint16_t(sd->port)));
    EXPECT_EQ(std::count(ports.begin(), ports.end(), sd->port), 0) << "a port of its own";
    EXPECT_TRUE(udp_port_bound(std::uint16_t(sd->port)));
    EXPECT_EQ(w.spawned, 1);
    const who_info m = main_who();
    EXPECT_EQ(m.spawned, 0);
    if (reverse_) {
      EXPECT_EQ(w.pid, last_main) << "the instance keeps the main server's process";
      EXPECT_EQ(std::count(pids.begin(), pids.end(), m.pid), 0) << "the main server moves on";
      EXPECT_EQ(m.ppid, w.pid);
    } else {
      EXPECT_EQ(std::count(pids.begin(), pids.end(), w.pid), 0) << "a process of its own";
      EXPECT_EQ(m.pid, server_.pid) << "the main server stays the same process";
      EXPECT_EQ(w.ppid, server_.pid);
    }
    last_main = m.pid;
    ports.push_back(sd->port);
    pids.push_back(w.pid);
    pids.push_back(m.pid);
  }
  for (const int sid : sids) EXPECT_TRUE(who(sid)) << "every instance serves on, sid " << sid;
}

TEST_P(Instances, FreeServiceEndsTheInstanceWithStatusZero) {
  TempFile trace;
  start({.trace = reverse_ ? nullptr : "s", .stderr_path = reverse_ ? nullptr : trace.path.c_str()});
  who_info w{};
  const int sid = instance(&w);
  ASSERT_GE(sid, 0);
  const std::uint16_t port = std::uint16_t(zt_sgetptr(sid)->port);
  EXPECT_EQ(free_service(sid), 0);
  if (reverse_) {  // the instance is the server process this test started
    const int status = wait_status(w.pid, 5000);
    ASSERT_NE(status, -1) << "the instance did not end";
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  } else {  // the main server collects it; its trace line shows the status after the pid
    ASSERT_TRUE(wait_gone(w.pid, 5000, false)) << "the instance did not end";
    const std::string want = "zt_detach_ex():  wait*() returned " + std::to_string(w.pid) + "0\n";
    const clock_type::time_point t0 = clock_type::now();
    while (text_of(trace.path).find(want) == std::string::npos && ms_since(t0) < 2000) sleep_ms(10);
    EXPECT_NE(text_of(trace.path).find(want), std::string::npos) << text_of(trace.path);
  }
  EXPECT_TRUE(wait_port_free(port, 2000));
  main_who();
}

TEST_P(Instances, UtilAndFreeservWithTwoEndAnInstanceNotTheMainServer) {
  start();
  const struct {
    const char* what;
    std::int32_t (*ask)(std::int32_t request);
    bool answered;  // util answers before the instance ends
  } cases[] = {{"util", ztr_util, true}, {"freeserv", ztr_freeserv, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    who_info w{};
    const int sid = instance(&w);
    ASSERT_GE(sid, 0);
    ASSERT_GE(ztr_link(zt_sgetptr(sid)), 0);
    const std::int32_t one = c.ask(1);
    if (c.answered) {
      EXPECT_EQ(one, 0) << zt_perrorstr();
    } else {
      EXPECT_GT(one, 0) << zt_perrorstr();
    }
    sleep_ms(100);
    EXPECT_TRUE(who(sid)) << "request 1 changes nothing";
    ASSERT_GE(ztr_link(zt_sgetptr(sid)), 0);
    const std::int32_t two = c.ask(ZTR_REQ_END);
    if (c.answered) {
      EXPECT_EQ(two, 0) << "answered before the end: " << zt_perrorstr();
    } else {
      EXPECT_GT(two, 0) << zt_perrorstr();
    }
    EXPECT_TRUE(wait_gone(w.pid, 5000)) << "the instance did not end";
    EXPECT_TRUE(becomes_no_instance(sid, 2000)) << "the port is kept and answers its client";
  }
  const pid_t main_pid = main_who().pid;
  for (const auto& c : cases) {  // the same to the main server has no effect there
    SCOPED_TRACE(testing::Message() << c.what << " to the main server");
    ASSERT_GE(ztr_link(zt_sgetptr(main_)), 0);
    EXPECT_GE(c.ask(ZTR_REQ_END), 0) << zt_perrorstr();
    sleep_ms(100);
    const who_info m = main_who();
    EXPECT_EQ(m.exitword, 0x400) << "rwait's word, untouched";
    EXPECT_EQ(m.pid, main_pid);
  }
  // The release of an import of server type 3 sends freeserv(2) to the main port, too.
  const int shared = import_who(server_.port, 3);
  ASSERT_GE(shared, 0) << zt_perrorstr();
  EXPECT_EQ(free_service(shared), 0);
  sleep_ms(100);
  EXPECT_EQ(main_who().exitword, 0x400);
  // Later instances serve on: none inherits an end that was asked of the main server.
  who_info w{};
  const int sid = instance(&w);
  ASSERT_GE(sid, 0);
  EXPECT_EQ(w.exitword, 0x400);
  sleep_ms(100);
  EXPECT_TRUE(who(sid)) << "the instance ended after the pass that made it";
}

// A main loop run with exit word 4 returns at every idle pass; util(2) and freeserv(2) sent to
// it must not take that away (the old 0x100 had a low byte of 0: serve for ever).
TEST_P(Instances, EndRequestsLeaveTheMainLoopsOwnWord) {
  start({.loop_word = 4, .loop_tmo_ms = 200});
  ASSERT_GE(import_who(server_.port, 0), 0) << zt_perrorstr();  // the control import
  ASSERT_GE(ztr_link(zt_sgetptr(main_)), 0);
  EXPECT_EQ(ztr_util(ZTR_REQ_END), 0) << zt_perrorstr();
  EXPECT_GT(ztr_freeserv(ZTR_REQ_END), 0) << zt_perrorstr();
  const int before = main_who().loop_returns;
  const clock_type::time_point t0 = clock_type::now();
  int now = before;
  while (now < before + 2 && ms_since(t0) < 5000) {
    sleep_ms(500);  // quiet for more than a pass
    now = main_who().loop_returns;
  }
  EXPECT_GE(now, before + 2) << "the main loop no longer returns when idle";
  EXPECT_EQ(main_who().exitword, 4);
}

// Whatever exit word the main loop runs with, its instances get the idle end: the private byte
// of the words 1, 2 and 4 is 0, which would serve for ever once the client is gone.
TEST_P(Instances, InstancesIdleOutWhateverWordTheMainLoopRuns) {
  for (const std::int32_t word : {1, 2, 4}) {
    SCOPED_TRACE(testing::Message() << "main loop word " << word);
    reset_runtime();
    end_family();
    start({.loop_word = word, .loop_tmo_ms = 500});
    who_info w{};
    const int sid = instance(&w);
    ASSERT_GE(sid, 0);
    EXPECT_EQ(w.exitword & 0xff00, 0x400);
    EXPECT_TRUE(wait_gone(w.pid, 8000)) << "the idle instance did not end";
    EXPECT_TRUE(becomes_no_instance(sid, 2000));
    main_who();
  }
}

// A private instance inherits the main server's imports and its exit-time release. The main
// server's private servers serve its endpoint only, so the instance relays through instances of
// its own, which its end releases; those of the main server stay.
TEST_P(Instances, AnInstanceRelaysThroughItsOwnAndNeverReleasesTheMainServers) {
  const Server backend = start_server({.fork_reverse = 0});
  ASSERT_NE(backend.port, 0);
  start({.backend_port = backend.port});
  const std::optional<who_info> theirs = relay(main_);
  ASSERT_TRUE(theirs) << zt_perrorstr();
  EXPECT_EQ(theirs->ppid, backend.pid) << "the main server relays to its backend instance";
  for (int n = 0; n < 2; ++n) {
    SCOPED_TRACE(testing::Message() << "instance " << n);
    who_info w{};
    const int sid = instance(&w);
    ASSERT_GE(sid, 0);
    const std::optional<who_info> own = relay(sid);
    ASSERT_TRUE(own) << zt_perrorstr();
    EXPECT_EQ(own->ppid, backend.pid);
    EXPECT_NE(own->pid, theirs->pid) << "a backend instance of its own";
    EXPECT_EQ(free_service(sid), 0);
    ASSERT_TRUE(wait_gone(w.pid, 5000)) << "the instance did not end";
    EXPECT_TRUE(wait_gone(own->pid, 5000)) << "its own backend instance was not released";
    const proc_info p = proc(theirs->pid);
    EXPECT_TRUE(p.state != 0 && p.state != 'Z') << "the main server's backend instance ended";
  }
  const std::optional<who_info> again = relay(main_);
  ASSERT_TRUE(again) << zt_perrorstr();
  EXPECT_EQ(again->pid, theirs->pid);
}

// The same through an asynchronous call: an instance's first asynchronous call through an import
// it inherited asks for its own backend instance, as its first call of any other kind does.
TEST_P(Instances, AnInstanceRelaysAsynchronouslyThroughItsOwn) {
  const Server backend = start_server({.fork_reverse = 0});
  ASSERT_NE(backend.port, 0);
  start({.backend_port = backend.port});
  const std::optional<who_info> theirs = who(main_, 4);
  ASSERT_TRUE(theirs) << zt_perrorstr();
  EXPECT_EQ(theirs->ppid, backend.pid) << "the main server relays to its backend instance";
  who_info w{};
  const int sid = instance(&w);
  ASSERT_GE(sid, 0);
  const std::optional<who_info> own = who(sid, 4);
  ASSERT_TRUE(own) << zt_perrorstr();
  EXPECT_EQ(own->ppid, backend.pid);
  EXPECT_NE(own->pid, theirs->pid) << "the instance called the main server's backend instance";
  EXPECT_EQ(free_service(sid), 0);
}

// A new instance of a relaying server answers at once while its backend is stopped: its own
// backend instance is asked for when it first calls the backend, not when it starts; a call
// that finds the backend away tries again the next time.
TEST_P(Instances, ANewRelayInstanceAnswersAtOnceWhileItsBackendIsStopped) {
  const Server backend = start_server({.fork_reverse = 0});
  ASSERT_NE(backend.port, 0);
  start({.backend_port = backend.port, .backend_calltmo_s = 2});
  ASSERT_TRUE(relay(main_)) << "the main server relays to its backend instance";
  ASSERT_EQ(kill(backend.pid, SIGSTOP), 0);
  const clock_type::time_point t0 = clock_type::now();
  who_info w{};
  const int sid = instance(&w);
  ASSERT_GE(sid, 0);
  EXPECT_LT(ms_since(t0), 1000) << "the new instance waited for its backend first";
  zt_calltmo(sid, 5000);
  EXPECT_FALSE(relay(sid)) << "the stopped backend answered";
  ASSERT_EQ(kill(backend.pid, SIGCONT), 0);
  const std::optional<who_info> own = relay(sid);
  ASSERT_TRUE(own) << "the next call does not try again: " << zt_perrorstr();
  EXPECT_EQ(own->ppid, backend.pid) << "a backend instance of its own";
  EXPECT_TRUE(who(main_)) << "the main server serves on";
}

// An application's children are its own, in the main server and in an instance, with either
// fork: pclose and waitpid collect them, even when they ended before being waited for. Only the
// main server under zt_fork_reverse 0 has a SIGCHLD handler (the written one, installed without
// restart), so only there does a child's end cut a slow system call short.
TEST_P(Instances, AnApplicationsChildrenStayItsOwn) {
  start();
  who_info w{};
  const int sid = instance(&w);
  ASSERT_GE(sid, 0);
  const struct {
    const char* what;
    int sid;
    bool interrupted;
  } cases[] = {{"the main server", main_, reverse_ == 0}, {"an instance", sid, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<children_info> got = children(c.sid);
    ASSERT_TRUE(got) << zt_perrorstr();
    EXPECT_EQ(got->pclose_status, 3 << 8) << "pclose: errno " << got->pclose_errno;
    EXPECT_EQ(got->waited, got->waited_pid) << "waitpid: errno " << got->wait_errno;
    EXPECT_TRUE(WIFEXITED(got->wait_status) && WEXITSTATUS(got->wait_status) == 5);
    EXPECT_EQ(got->poll_interrupted, c.interrupted ? 1 : 0);
  }
  EXPECT_TRUE(who(sid)) << "the instance serves on";
}

// The client's RX socket, handed over with its proof, is held by its instance alone: the port
// stays bound while the instance lives, whatever the client does with its own copy, and is free
// once the instance has gone (the main server closed its copy, in either fork direction).
TEST_P(Instances, TheClientsSocketIsHeldByItsInstanceAlone) {
  start();
  who_info w{};
  const int sid = instance(&w);
  ASSERT_GE(sid, 0);
  const std::uint16_t mine = zt_getrxport();
  ASSERT_EQ(rx_closeup(), 0);  // the import and its local connection stay
  EXPECT_TRUE(udp_port_bound(mine)) << "the instance does not hold the client's socket";
  ASSERT_EQ(kill(w.pid, SIGKILL), 0);
  EXPECT_TRUE(wait_gone(w.pid, 5000));
  EXPECT_TRUE(wait_port_free(mine, 3000)) << "someone else holds the client's socket";
}

TEST_P(Instances, IdleInstanceEndsAfterItsCallTimeOut) {
  start({.calltmo_s = 1});
  who_info w{};
  const clock_type::time_point t0 = clock_type::now();
  const int sid = instance(&w);
  ASSERT_GE(sid, 0);
  EXPECT_EQ(w.exitword, 0x400) << "the instance keeps rwait's exit word";
  ASSERT_TRUE(wait_gone(w.pid, 15000)) << "the idle instance did not end";
  EXPECT_GE(ms_since(t0), 500) << "it ended before a time-out could pass";
  EXPECT_TRUE(becomes_no_instance(sid, 2000));
  sleep_ms(1500);  // more than one pass of the main server without a call
  main_who();
}

TEST_P(Instances, FreshInstanceCountsFromItsFork) {
  start();
  const int sid = import_who(server_.port, 0);
  ASSERT_GE(sid, 0) << zt_perrorstr();
  // The newserv call (4 bytes in, its 2-byte port out) and the zt_stat query itself are all
  // either process has seen since the fork, apart from what the process that was not the child
  // kept from before it.
  const std::optional<type2> inst = stats_of(sid);
  ASSERT_TRUE(inst) << zt_perrorstr();
  const std::optional<type2> main = stats_of(main_);
  ASSERT_TRUE(main) << zt_perrorstr();
  if (reverse_) {  // the instance is the parent: it keeps the export and the newserv call
    expect_stats(*inst, counts(1, 1, 2, 0, 8, 0));
    expect_stats(*main, counts(0, 0, 1, 1, 4, 2));
  } else {  // the instance is the child
    expect_stats(*inst, counts(0, 1, 1, 0, 4, 0));
    expect_stats(*main, counts(1, 0, 2, 1, 8, 2));
  }
  // Per procedure, the newserv is the main server's, which answered it; the instance starts from
  // nothing (before, it counted the newserv it never answered as a call it served).
  EXPECT_EQ(served_calls(std::uint16_t(zt_sgetptr(sid)->port), ZTR_S_ID, ZTR_NEWSERV), 0u);
  EXPECT_EQ(served_calls(server_.port, ZTR_S_ID, ZTR_NEWSERV), 1u);
}

TEST_P(Instances, TheForksChildLeadsItsOwnProcessGroupWhenAsked) {
  for (const int setpgid : {1, 0}) {
    SCOPED_TRACE(testing::Message() << "zt_setpgid " << setpgid);
    reset_runtime();
    end_family();
    start({.setpgid = setpgid});
    who_info w{};
    ASSERT_GE(instance(&w), 0);
    const who_info m = main_who();
    const who_info& child = reverse_ ? m : w;
    const who_info& parent = reverse_ ? w : m;
    EXPECT_EQ(child.ppid, parent.pid);
    EXPECT_EQ(parent.pgid, getpgrp()) << "the parent stays in the test's group";
    EXPECT_EQ(child.pgid, setpgid ? child.pid : getpgrp());
  }
}

// ---- without a parameter ------------------------------------------------------------------------

TEST_F(Family, NoZombiesRemainWhenTheChildIsTheInstance) {
  const Server s = start_server({.fork_reverse = 0});
  ASSERT_NE(s.port, 0);
  std::vector<int> sids;
  std::vector<pid_t> pids;
  for (int i = 0; i < 3; ++i) {
    const int sid = import_who(s.port, 0);
    ASSERT_GE(sid, 0) << zt_perrorstr();
    const std::optional<who_info> w = who(sid);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->ppid, s.pid);
    sids.push_back(sid);
    pids.push_back(w->pid);
  }
  // All three end while the main server is stopped, so their signals reach its reaper as one.
  ASSERT_EQ(kill(s.pid, SIGSTOP), 0);
  for (const int sid : sids) EXPECT_EQ(free_service(sid), 0);
  for (const pid_t pid : pids) {
    const clock_type::time_point t0 = clock_type::now();
    while (proc(pid).state != 'Z' && ms_since(t0) < 5000) sleep_ms(10);
    EXPECT_EQ(proc(pid).state, 'Z') << pid << " has not ended";
  }
  ASSERT_EQ(kill(s.pid, SIGCONT), 0);
  for (const pid_t pid : pids) {
    SCOPED_TRACE(pid);
    EXPECT_TRUE(wait_gone(pid, 5000, false)) << "state " << proc(pid).state;
  }
  EXPECT_TRUE(children_of(s.pid).empty());
  EXPECT_NE(proc(s.pid).state, 0) << "the main server lives";
  EXPECT_NE(proc(s.pid).state, 'Z') << "the main server lives";
}

// With the reverse fork each instance is the parent of the process that goes on as the main
// server, so an instance whose own parent is an older instance ends while that one lives: the
// older instance must collect it, or it stays a zombie as long as the older one serves.
TEST_F(Family, NoZombiesRemainWhenTheParentIsTheInstance) {
  const Server s = start_server({.fork_reverse = 1});
  ASSERT_NE(s.port, 0);
  std::vector<int> sids;
  std::vector<pid_t> pids;
  for (int i = 0; i < 3; ++i) {
    const int sid = import_who(s.port, 0);
    ASSERT_GE(sid, 0) << zt_perrorstr();
    const std::optional<who_info> w = who(sid);
    ASSERT_TRUE(w);
    if (i > 0) {
      EXPECT_EQ(w->ppid, pids.back()) << "each instance is the child of the one before";
    }
    sids.push_back(sid);
    pids.push_back(w->pid);
  }
  for (const int i : {1, 2, 0}) {  // the middle one first: its parent lives on
    SCOPED_TRACE(testing::Message() << "instance " << i);
    EXPECT_EQ(free_service(sids[std::size_t(i)]), 0);
    EXPECT_TRUE(wait_gone(pids[std::size_t(i)], 5000, false))
        << "state " << proc(pids[std::size_t(i)]).state;
  }
  for (const pid_t p : descendants(getpid())) EXPECT_NE(proc(p).state, 'Z') << p;
  const int main_sid = import_who(s.port, 1);
  EXPECT_TRUE(who(main_sid)) << "the main server lives";
}

// After zt_freeall nothing of the old control import is left: its slot may hold another
// service, and the next private import imports the control service again.
TEST_F(Family, AfterFreeAllTheControlSideStartsAfresh) {
  const Server s = start_server({.fork_reverse = 0});
  ASSERT_NE(s.port, 0);
  const int main_pid = s.pid;
  ASSERT_GE(import_who(s.port, 0), 0) << zt_perrorstr();
  const int ctl = _ztr_import;
  ASSERT_GE(ctl, 0);
  zt_freeall();
  EXPECT_EQ(_ztr_import, -1);
  EXPECT_EQ(ztr_imported, 0);
  int last = -1;
  for (int i = 0; i < 10 && last < ctl; ++i) last = import_who(s.port, 1);
  ASSERT_EQ(last, ctl) << "the old control slot holds another service now";
  EXPECT_EQ(ztr_util(0), -1) << "no control request reaches that service";
  const int sid = import_who(s.port, 0);
  ASSERT_GE(sid, 0) << zt_perrorstr();
  EXPECT_NE(_ztr_import, ctl);
  EXPECT_EQ(zt_sgetptr(_ztr_import)->s_id, ZTR_S_ID);
  const std::optional<who_info> w = who(sid);
  ASSERT_TRUE(w) << zt_perrorstr();
  EXPECT_NE(w->pid, main_pid) << "a private instance of its own";
  EXPECT_EQ(w->spawned, 1);
}

// A client process of its own imports two instances and exits. They end when the client had
// exported a service (then its exit frees every service, imports included; the second import
// lies in a slot above the control import, which must still carry its release), and when the
// client kept the local connections of its proofs, whose ends tell the instances that it is gone.
// A client without them (one that follows the written rules makes none) leaves its instances to
// their idle time-out.
TEST_F(Family, ClientExitEndsItsInstancesByReleaseOrByItsLocalConnections) {
  const Server s = start_server({.fork_reverse = 0});
  ASSERT_NE(s.port, 0);
  const struct {
    const char* what;
    bool exported, keeps_connections, ends;
  } cases[] = {
      {"released at exit", true, false, true},
      {"its local connections end", false, true, true},
      {"neither", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::fflush(nullptr);
    const pid_t client = fork();
    if (client == 0) {
      close(fds[0]);
      alarm(30);
      if (!c.keeps_connections && !rx_bound_to("127.0.0.1")) _exit(4);  // no proof is taken
      std::int32_t pid[2] = {-1, -1};
      for (std::int32_t& p : pid) {
        const int sid = import_who(s.port, 0);
        const std::optional<who_info> w = sid >= 0 ? who(sid) : std::nullopt;
        p = w ? w->pid : -1;
      }
      int ignored = -1;
      if (c.exported) {
        export_service("who", nullptr, 0, 0, 1, 0, 0, 0, nullptr, 800, p_rx, p_null, p_null, 60,
                       30, 493, 0, 0, 0, 20, WHO_PROCEDURES, 1, WHO_PERMISSION, WHO_RANDOM,
                       WHO_S_ID, &ignored);
      }
      if (write(fds[1], pid, sizeof pid) != sizeof pid) _exit(3);
      if (c.exported) std::exit(0);  // runs the exit-time release the export registered
      _exit(0);
    }
    close(fds[1]);
    std::int32_t instance[2] = {-1, -1};
    pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
    if (poll(&p, 1, 10000) != 1 || read(fds[0], instance, sizeof instance) != sizeof instance)
      instance[0] = instance[1] = -1;
    close(fds[0]);
    ASSERT_GT(instance[0], 0);
    ASSERT_GT(instance[1], 0);
    const int status = wait_status(client, 10000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (const std::int32_t pid : instance) {
      SCOPED_TRACE(pid);
      if (c.ends) {
        EXPECT_TRUE(wait_gone(pid, 5000)) << "the instance outlived its client";
      } else {
        sleep_ms(500);
        EXPECT_FALSE(wait_gone(pid, 0)) << "nothing asked the instance to end";
        kill(pid, SIGKILL);
      }
    }
  }
}

TEST_F(Family, ControlServiceIsImportedOncePerProcess) {
  const Server a = start_server({.fork_reverse = 0});
  const Server b = start_server({.fork_reverse = 0});
  ASSERT_NE(a.port, 0);
  ASSERT_NE(b.port, 0);
  const int from_a = import_who(a.port, 0, 5);
  ASSERT_GE(from_a, 0) << zt_perrorstr();
  EXPECT_EQ(ztr_imported, 1);
  const int ctl = _ztr_import;
  ASSERT_GE(ctl, 0);
  EXPECT_EQ(zt_statistics.imports, 2) << "the service and the control service";
  const int from_b = import_who(b.port, 0, 7);
  ASSERT_GE(from_b, 0) << zt_perrorstr();
  EXPECT_EQ(zt_statistics.imports, 3) << "no second control import";
  EXPECT_EQ(_ztr_import, ctl);
  EXPECT_EQ(zt_sgetptr(ctl)->calltmo, 5000) << "the first import's time-out stays";
  int controls = 0;
  for (int sid = 0; sid < ZT_MAX_SERVICES; ++sid)
    controls += zt_sgettype(sid) == ZT_SLOT_IMPORTED && zt_sgetptr(sid)->s_id == ZTR_S_ID;
  EXPECT_EQ(controls, 1);
  EXPECT_TRUE(who(from_a));
  EXPECT_TRUE(who(from_b));

  // Each import made exactly one control call at its server: the query is the second call.
  for (const Server& s : {a, b}) {
    const int main_sid = import_who(s.port, 1);
    const std::optional<type2> st = stats_of(main_sid);
    ASSERT_TRUE(st) << zt_perrorstr();
    EXPECT_EQ(st->served.calls, 2u);
    EXPECT_EQ(st->spawned, 0);
  }
}

TEST_F(Family, FailedFirstControlImportFailsEveryLaterPrivateImport) {
  const Server s = start_server({.fork_reverse = 0});
  ASSERT_NE(s.port, 0);
  // Fill the service table but for one slot: the service takes it, the control import finds none.
  std::vector<int> fillers;
  while (true) {
    const int sid = import_who(s.port, 1);
    ASSERT_GE(sid, 0);
    fillers.push_back(sid);
    if (zt_sfirst(ZT_SLOT_FREE) == ZT_MAX_SERVICES - 1) break;
    ASSERT_LT(fillers.size(), std::size_t(ZT_MAX_SERVICES));
  }
  const Record refused{ZT_ET_RUNTIME, ZTE_NOSERVICETYPE, "zt_sgetptr()", "ztcall", 30};
  EXPECT_EQ(import_who(s.port, 0), -1);
  EXPECT_EQ(record(), refused) << "the control call through no import";
  EXPECT_EQ(ztr_imported, 1);
  EXPECT_EQ(_ztr_import, -1);
  EXPECT_EQ(zt_sgettype(ZT_MAX_SERVICES - 1), ZT_SLOT_FREE) << "the failed import's slot";

  for (const int sid : fillers) ASSERT_EQ(free_service(sid), 0);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(import_who(s.port, 0), -1);
    EXPECT_EQ(record(), refused);
  }
  EXPECT_EQ(int(zt_statistics.imports), int(fillers.size()) + 1 + 1 + 2);
  EXPECT_TRUE(children_of(s.pid).empty()) << "the server made no instance";
  EXPECT_TRUE(who(import_who(s.port, 1))) << "the server itself is fine";
}

}  // namespace
