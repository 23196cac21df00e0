// security_instances_test: hostile clients against private server instances: floods of newserv
// from one address and from several, exit words meant to keep instances for ever, and calls and
// control requests to someone else's instance. A legitimate client is served throughout, and the
// runtime's own counters are checked against the bounds.
#include <functional>

#include <gtest/gtest.h>

#include "tests/ztr_fixture.h"

namespace {

using namespace ztrtest;

// What a client process of the test (a hostile one) reports back, per attempt: 0 for success,
// else the error type and code the runtime recorded.
struct outcome {
  std::int32_t ok, type, code;
  char text[64];
};

// Calls the legitimate client makes while an attack runs, and how many were served.
struct legit_calls {
  int made = 0, served = 0;
};

// Runs `body` in a child process that talks from its own RX endpoint, bound to `addr` (a
// loopback address) instead of the wildcard; gives what it wrote, at most n outcomes. Until the
// child has written, the test's own client calls `during` (served when it gives true).
template <typename F>
std::vector<outcome> as_client(const char* addr, int n, F body,
                               const std::function<bool()>& during = nullptr,
                               legit_calls* legit = nullptr) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    alarm(30);
    reset_runtime();
    std::uint16_t any = 0;
    if (rx_init(&any) < 0) _exit(2);
    // The same descriptor, bound to the address asked for: the runtime goes on using rx.sock.
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &a.sin_addr);
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || dup2(s, rx.sock) < 0)
      _exit(3);
    close(s);
    std::vector<outcome> got;
    body(got);
    for (const outcome& o : got)
      if (write(fds[1], &o, sizeof o) != sizeof o) _exit(4);
    _exit(0);  // no exit-time release: the instances stay, as a client that vanished leaves them
  }
  close(fds[1]);
  std::vector<outcome> got;
  const clock_type::time_point t0 = clock_type::now();
  for (int i = 0; i < n; ++i) {
    pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
    while (during && got.empty() && poll(&p, 1, 0) == 0 && ms_since(t0) < 15000) {
      ++legit->made;
      legit->served += during();
      sleep_ms(20);
    }
    outcome o{};
    if (poll(&p, 1, 15000) != 1 || read(fds[0], &o, sizeof o) != sizeof o) break;
    got.push_back(o);
  }
  close(fds[0]);
  wait_status(pid, 5000);
  return got;
}

outcome result(bool ok) {
  outcome o{ok ? 0 : 1, errtype, errno, {}};
  std::snprintf(o.text, sizeof o.text, "%s", ok ? "" : (zterrstring ? zterrstring : ""));
  return o;
}

// Waits until the main server's count of live instances is `n`; gives the last count.
int live_becomes(int main_sid, int n, int ms) {
  const clock_type::time_point t0 = clock_type::now();
  int live = -1;
  for (;;) {
    const std::optional<who_info> m = who(main_sid);
    live = m ? m->live : -1;
    if (live == n || ms_since(t0) >= ms) return live;
    sleep_ms(20);
  }
}

class HostileInstances : public Family, public ::testing::WithParamInterface<int> {
 protected:
  void start(ServerOptions o) {
    o.fork_reverse = GetParam();
    server_ = start_server(o);
    ASSERT_NE(server_.port, 0) << "the test server did not start";
    main_ = import_who(server_.port, 1);
    ASSERT_GE(main_, 0);
  }
  Server server_;
  int main_ = -1;
};

INSTANTIATE_TEST_SUITE_P(ForkReverse, HostileInstances, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return p.param ? std::string("ParentIsInstance")
                                          : std::string("ChildIsInstance");
                         });

// Bounds per client address and per server: beyond them newserv is answered with code 16 and no
// process is made; ended instances are seen whichever process is whose parent, and make room.
TEST_P(HostileInstances, NewservFloodsStopAtTheBounds) {
  start({.max_instances = 4, .max_instances_addr = 2});
  std::vector<int> mine;
  for (int i = 0; i < 2; ++i) {
    mine.push_back(import_who(server_.port, 0));
    ASSERT_GE(mine.back(), 0) << zt_perrorstr();
  }
  EXPECT_EQ(import_who(server_.port, 0), -1) << "a third one for 127.0.0.1";
  EXPECT_EQ(errtype, ZT_ET_RUNTIME + ZT_ET_REMOTE);
  EXPECT_EQ(errno, ZTE_EXECTYPE);
  EXPECT_STREQ(zterrstring, "too many instances for the address");

  // Another address floods: two more fit, then the server's bound holds.
  const std::uint16_t port = server_.port;
  const int first = mine[0];
  legit_calls legit;
  const std::vector<outcome> other = as_client(
      "127.0.0.2", 5,
      [port](std::vector<outcome>& out) {
        for (int i = 0; i < 5; ++i) out.push_back(result(import_who(port, 0) >= 0));
      },
      [first] { return who(first).has_value(); }, &legit);
  ASSERT_EQ(other.size(), 5u);
  EXPECT_EQ(legit.served, legit.made) << "the legitimate client was not served during the flood";
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    if (i < 2) {
      EXPECT_EQ(other[std::size_t(i)].ok, 0) << other[std::size_t(i)].text;
      continue;
    }
    EXPECT_EQ(other[std::size_t(i)].type, ZT_ET_RUNTIME + ZT_ET_REMOTE);
    EXPECT_EQ(other[std::size_t(i)].code, ZTE_EXECTYPE);
    EXPECT_STREQ(other[std::size_t(i)].text, "too many instances");
  }
  for (const int sid : mine) EXPECT_TRUE(who(sid)) << "the legitimate client is served";
  const std::optional<who_info> m = who(main_);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->live, 4);
  EXPECT_EQ(m->refused_addr, 1);
  EXPECT_EQ(m->refused_server, 3);

  // One instance ends: the main server sees it and takes a new request.
  EXPECT_EQ(free_service(mine[0]), 0);
  EXPECT_EQ(live_becomes(main_, 3, 5000), 3);
  const int again = import_who(server_.port, 0);
  ASSERT_GE(again, 0) << zt_perrorstr();
  const std::optional<who_info> fresh = who(again);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->refused_server + fresh->refused_addr, 0) << "an instance counts its own";
  EXPECT_EQ(live_becomes(main_, 4, 0), 4);
}

// An instance asked for an instance refuses: a chain of instances, each making the next, would
// escape every bound of the main server.
TEST_P(HostileInstances, AnInstanceMakesNoInstances) {
  start({});
  const int sid = import_who(server_.port, 0);
  ASSERT_GE(sid, 0) << zt_perrorstr();
  ASSERT_GE(ztr_link(zt_sgetptr(sid)), 0);
  EXPECT_EQ(ztr_newserv(0), 65535);
  EXPECT_EQ(errtype, ZT_ET_RUNTIME + ZT_ET_REMOTE);
  EXPECT_EQ(errno, ZTE_EXECTYPE);
  EXPECT_STREQ(zterrstring, "no instance of an instance");
  const std::optional<who_info> w = who(sid);
  ASSERT_TRUE(w) << "the instance serves on";
  EXPECT_EQ(w->live, 0);
  const std::optional<who_info> m = who(main_);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->live, 1) << "the main server counts the one instance";
}

// Exit words that would serve for ever (or hand the process back to the server's main code) do
// not outlive the client: each instance still ends after its idle time-out.
TEST_P(HostileInstances, NoExitWordKeepsAnInstanceAfterItsClient) {
  start({.calltmo_s = 1});
  const int first = import_who(server_.port, 0);  // imports the control service too
  ASSERT_GE(first, 0) << zt_perrorstr();
  std::vector<std::uint16_t> ports = {std::uint16_t(zt_sgetptr(first)->port)};
  const std::int32_t words[] = {1, 2, 4, 0x800, 0x1000, 0x0900, 0xff00, 0x10000, -1, 0x100, 0x200};
  for (const std::int32_t word : words) {
    SCOPED_TRACE(testing::Message() << "exit word " << std::hex << word);
    ASSERT_GE(ztr_link(zt_sgetptr(main_)), 0);
    const std::uint16_t p = ztr_newserv(word);
    ASSERT_NE(p, 65535) << zt_perrorstr();
    ports.push_back(p);
  }
  for (std::size_t i = 0; i < ports.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "instance " << i << " (0: made by the import)");
    EXPECT_TRUE(wait_port_free(ports[i], 8000)) << "the instance on " << std::dec << ports[i]
                                                << " serves on";
  }
  EXPECT_EQ(live_becomes(main_, 0, 3000), 0) << "every end seen by the main server";
}

// An instance is its client's: another endpoint (another port on the same address, or another
// address) may neither call it nor end it, nor read its statistics; each try is refused with
// code 13 and counted, and the client is served all along.
TEST_P(HostileInstances, OnlyTheClientsEndpointIsServed) {
  start({});
  const int sid = import_who(server_.port, 0);
  ASSERT_GE(sid, 0) << zt_perrorstr();
  const std::optional<who_info> before = who(sid);
  ASSERT_TRUE(before);
  const std::uint16_t port = std::uint16_t(zt_sgetptr(sid)->port);
  const auto attack = [port](std::vector<outcome>& out) {
    const int theirs = import_who(port, 1);  // a shared import aimed at the instance's port
    if (theirs < 0) return;
    out.push_back(result(who(theirs).has_value()));
    if (import_ztr("127.0.0.1", port, 5) < 0) return;  // its control service, directly
    out.push_back(result(ztr_util(ZTR_REQ_END) == 0));
    type2 st{};
    out.push_back(result(ztr_zt_stat(0, &st) == 0));
    ztr_freeserv(ZTR_REQ_END);  // no answer comes; RX only acknowledges it
    sleep_ms(200);
    out.push_back(result(who(theirs).has_value()));
  };
  std::int32_t tries = 0;
  for (const char* addr : {"127.0.0.1", "127.0.0.3"}) {
    SCOPED_TRACE(addr);
    legit_calls legit;
    const std::vector<outcome> got =
        as_client(addr, 4, attack, [sid] { return who(sid).has_value(); }, &legit);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_GT(legit.made, 0);
    EXPECT_EQ(legit.served, legit.made) << "the client was not served during the attack";
    for (const outcome& o : got) {
      EXPECT_EQ(o.ok, 1) << "served someone else";
      EXPECT_EQ(o.type, ZT_ET_RUNTIME + ZT_ET_REMOTE);
      EXPECT_EQ(o.code, ZTE_PERMISSION);
      EXPECT_STREQ(o.text, "not the instance's client");
    }
    tries += 5;  // four calls and the release request of the attacker
    const std::optional<who_info> w = who(sid);
    ASSERT_TRUE(w) << "the client lost its instance";
    EXPECT_EQ(w->pid, before->pid);
    EXPECT_EQ(w->refused_foreign, tries);
  }
  EXPECT_EQ(free_service(sid), 0);
  EXPECT_TRUE(wait_gone(before->pid, 5000)) << "the client's own release still ends it";
}

// Calls of others are no sign of the client: an instance under a stream of foreign calls still
// ends one idle time-out after its client went quiet.
TEST_P(HostileInstances, ForeignCallsKeepNoInstanceAlive) {
  start({.calltmo_s = 1});
  const int sid = import_who(server_.port, 0);
  ASSERT_GE(sid, 0) << zt_perrorstr();
  ASSERT_TRUE(who(sid));
  const std::uint16_t port = std::uint16_t(zt_sgetptr(sid)->port);
  const clock_type::time_point t0 = clock_type::now();
  const std::vector<outcome> got = as_client("127.0.0.1", 1, [port](std::vector<outcome>& out) {
    const int theirs = import_who(port, 1);
    zt_calltmo(theirs, 300);
    int refused = 0;
    const clock_type::time_point start = clock_type::now();
    while (ms_since(start) < 4000 && udp_port_bound(port)) {  // a call every 100 ms
      refused += !who(theirs);
      sleep_ms(100);
    }
    out.push_back(outcome{udp_port_bound(port) ? 1 : 0, refused, 0, {}});
  });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ok, 0) << "the instance outlived its client under foreign calls";
  EXPECT_GE(got[0].type, 5) << "the calls did come";
  EXPECT_LT(ms_since(t0), 4000);
  EXPECT_TRUE(who(main_)) << "the main server serves on";
}

}  // namespace
