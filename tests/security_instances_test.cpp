// security_instances_test: hostile clients against private server instances: floods of newserv
// from this host's users, from callers without a proof and from another host (a network
// namespace), exit words meant to keep instances for ever, calls and control requests to someone
// else's instance, ports of ended instances waited for, and clients that vanish. A legitimate
// client is served throughout, and the runtime's own counters are checked against the bounds.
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

// Where a client process of the test runs: its RX endpoint on every address as RX binds it (its
// imports prove its user), or bound to one address (no proof: a caller that follows the written
// rules, or one that hides); under the test's ids or another uid; in the test's network namespace
// or in another one.
struct client_at {
  const char* addr = nullptr;
  uid_t uid = 0;
  const char* netns = nullptr;
};

// Runs `body` in a child process that talks from its own RX endpoint as `where` says; gives what
// it wrote, at most n outcomes. Until the child has written, the test's own client calls
// `during` (served when it gives true).
template <typename F>
std::vector<outcome> as_client(const client_at& where, int n, F body,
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
    if (where.netns && !enter_netns(where.netns)) _exit(2);
    const gid_t g = gid_t(where.uid);
    if (where.uid != 0 && (setgroups(1, &g) != 0 || setgid(g) != 0 || setuid(where.uid) != 0))
      _exit(5);
    std::uint16_t any = 0;
    if (where.addr ? !rx_bound_to(where.addr) : rx_init(&any) < 0) _exit(3);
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

// n imports of a private "who" from port, each called once.
auto importer(std::uint16_t port, int n) {
  return [port, n](std::vector<outcome>& out) {
    for (int i = 0; i < n; ++i) {
      const int sid = import_who(port, 0);
      out.push_back(result(sid >= 0 && who(sid)));
    }
  };
}

void expect_refused(const outcome& o, const char* text) {
  EXPECT_EQ(o.ok, 1) << "got an instance";
  EXPECT_EQ(o.type, ZT_ET_RUNTIME + ZT_ET_REMOTE);
  EXPECT_EQ(o.code, ZTE_EXECTYPE);
  EXPECT_STREQ(o.text, text);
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
  who_info main_who() {
    const std::optional<who_info> m = who(main_);
    EXPECT_TRUE(m) << "the main server serves on";
    return m.value_or(who_info{});
  }
  // Another user id for attacks between users (root only), or the test's own.
  static uid_t other_user() { return getuid() == 0 ? uid_t(61003) : 0; }
  Server server_;
  int main_ = -1;
};

const auto fork_names = [](const ::testing::TestParamInfo<int>& p) {
  return p.param ? std::string("ParentIsInstance") : std::string("ChildIsInstance");
};
INSTANTIATE_TEST_SUITE_P(ForkReverse, HostileInstances, ::testing::Values(0, 1), fork_names);

// ---- bounds -----------------------------------------------------------------------------------

// This host's callers: a user that proved who it is gets a bound of its own, whatever loopback
// address it calls from; the callers without a proof share one; neither takes from the other,
// and the server's bound holds over all.
TEST_P(HostileInstances, LocalCallersAreBoundedPerProvenUserAndTogetherWithoutAProof) {
  start({.max_instances = 6, .max_instances_user = 2, .max_instances_local = 2});
  std::vector<int> mine;
  for (int i = 0; i < 2; ++i) {
    mine.push_back(import_who(server_.port, 0));
    ASSERT_GE(mine.back(), 0) << zt_perrorstr();
  }
  EXPECT_EQ(import_who(server_.port, 0), -1) << "a third one for the test's user";
  EXPECT_EQ(errtype, ZT_ET_RUNTIME + ZT_ET_REMOTE);
  EXPECT_EQ(errno, ZTE_EXECTYPE);
  EXPECT_STREQ(zterrstring, "too many instances for the user");

  const std::uint16_t port = server_.port;
  const int first = mine[0];
  const auto legit = [first] { return who(first).has_value(); };
  legit_calls calls;
  const std::vector<outcome> unproven =
      as_client({.addr = "127.0.0.2"}, 3, importer(port, 3), legit, &calls);
  ASSERT_EQ(unproven.size(), 3u);
  EXPECT_EQ(unproven[0].ok, 0) << unproven[0].text;
  EXPECT_EQ(unproven[1].ok, 0) << unproven[1].text;
  expect_refused(unproven[2], "too many instances for local callers");
  const std::vector<outcome> elsewhere =
      as_client({.addr = "127.0.0.3"}, 1, importer(port, 1), legit, &calls);
  ASSERT_EQ(elsewhere.size(), 1u);
  expect_refused(elsewhere[0], "too many instances for local callers");

  if (other_user() != 0) {  // another proven user: its own two, then the server's bound
    const std::vector<outcome> theirs =
        as_client({.uid = other_user()}, 3, importer(port, 3), legit, &calls);
    ASSERT_EQ(theirs.size(), 3u);
    EXPECT_EQ(theirs[0].ok, 0) << theirs[0].text;
    EXPECT_EQ(theirs[1].ok, 0) << theirs[1].text;
    expect_refused(theirs[2], "too many instances");
  }
  EXPECT_GT(calls.made, 0);
  EXPECT_EQ(calls.served, calls.made) << "the legitimate client was not served during the flood";
  for (const int sid : mine) EXPECT_TRUE(who(sid)) << "the legitimate client is served";
  const who_info m = main_who();
  EXPECT_EQ(m.refused_user, 1);
  EXPECT_EQ(m.refused_local, 2);
  EXPECT_EQ(m.refused_server, other_user() != 0 ? 1 : 0);
  EXPECT_EQ(m.refused_addr, 0);

  // One instance ends: its place is the test user's again.
  EXPECT_EQ(free_service(mine[0]), 0);
  EXPECT_EQ(live_becomes(main_, 3, 5000), 3) << "the other user's instances end with it";
  const int again = import_who(server_.port, 0);
  ASSERT_GE(again, 0) << zt_perrorstr();
  const std::optional<who_info> fresh = who(again);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->refused_server + fresh->refused_addr + fresh->refused_user, 0)
      << "an instance counts its own";
}

// At the bound on instances, an instance made for a client that has not proven its address and
// has never called it goes first, the oldest first: a forged newserv never learns the port in the
// reply, so its instance would hold a place for nothing. A client that imports and then calls
// keeps its instance; so does one that proved who it is; when all that are live were called, the
// next newserv is refused as before.
TEST_P(HostileInstances, UncalledInstancesOfUnprovenAddressesGoFirstAtTheBound) {
  start({.max_instances = 3, .max_instances_local = 8});
  const std::uint16_t port = server_.port;
  // newserv, never a call, from a client of the classic rules: nothing can prove its address (a
  // fast one echoes the server's challenge), as nothing proves a forger's.
  const auto import_only = [port](std::vector<outcome>& out) {
    rx_setprofile(RX_PROFILE_CLASSIC);
    for (int i = 0; i < 2; ++i) out.push_back(result(import_who(port, 0) >= 0));
  };
  const std::vector<outcome> silent = as_client({.addr = "127.0.0.2"}, 2, import_only);
  ASSERT_EQ(silent.size(), 2u);
  for (const outcome& o : silent) EXPECT_EQ(o.ok, 0) << o.text;
  const std::vector<outcome> caller = as_client({.addr = "127.0.0.3"}, 1, importer(port, 1));
  ASSERT_EQ(caller.size(), 1u);
  EXPECT_EQ(caller[0].ok, 0) << caller[0].text;
  EXPECT_EQ(live_becomes(main_, 3, 5000), 3);

  // The bound is reached: the test's own import (a proven user) and a caller without a proof each
  // take the place of an uncalled instance, the older first.
  const int mine = import_who(port, 0);
  ASSERT_GE(mine, 0) << zt_perrorstr();
  EXPECT_TRUE(who(mine)) << "the new instance serves its client";
  const std::vector<outcome> second = as_client({.addr = "127.0.0.4"}, 1, importer(port, 1));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].ok, 0) << second[0].text;
  who_info m = main_who();
  EXPECT_EQ(m.uncalled_ended, 2);
  EXPECT_EQ(m.refused_server, 0);
  EXPECT_EQ(m.live, 3);

  // Every live instance has been called now: a further newserv is refused, none of them ends.
  const std::vector<outcome> late = as_client({.addr = "127.0.0.5"}, 1, importer(port, 1));
  ASSERT_EQ(late.size(), 1u);
  expect_refused(late[0], "too many instances");
  EXPECT_TRUE(who(mine)) << "a called instance was ended";
  m = main_who();
  EXPECT_EQ(m.uncalled_ended, 2);
  EXPECT_EQ(m.refused_server, 1);
}

// Callers on another host: a pair of network namespaces joined by a veth pair; the server and
// the test's own client in one, the remote clients (10.231.N.2 and .3) in the other.
class RemoteClients : public HostileInstances {
 protected:
  void SetUp() override {
    HostileInstances::SetUp();
    if (getuid() != 0) GTEST_SKIP() << "network namespaces need root";
    const std::string tag = "zt" + std::to_string(getpid() % 100000);
    srv_ = tag + "s";
    cli_ = tag + "c";
    net_ = "10.231." + std::to_string(getpid() % 250) + ".";
    const std::string sh =
        "ip netns add " + srv_ + " && ip netns add " + cli_ + " && ip link add " + tag +
        "a netns " + srv_ + " type veth peer name " + tag + "b netns " + cli_ + " && ip -n " +
        srv_ + " addr add " + net_ + "1/24 dev " + tag + "a && ip -n " + cli_ + " addr add " +
        net_ + "2/24 dev " + tag + "b && ip -n " + cli_ + " addr add " + net_ + "3/24 dev " + tag +
        "b && ip -n " + srv_ + " link set " + tag + "a up && ip -n " + cli_ + " link set " + tag +
        "b up && ip -n " + srv_ + " link set lo up && ip -n " + cli_ + " link set lo up";
    made_ = true;
    if (std::system((sh + " 2>/dev/null").c_str()) != 0) GTEST_SKIP() << "no network namespaces";
    home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home_, 0);
    ASSERT_TRUE(enter_netns(path(srv_).c_str()));
  }
  void TearDown() override {
    HostileInstances::TearDown();  // every process in the namespaces goes first
    if (home_ >= 0) {
      setns(home_, CLONE_NEWNET);
      close(home_);
    }
    if (made_)
      std::system(("ip netns del " + srv_ + " 2>/dev/null; ip netns del " + cli_ + " 2>/dev/null")
                      .c_str());
  }
  static std::string path(const std::string& ns) { return "/run/netns/" + ns; }
  std::string srv_, cli_, net_;
  int home_ = -1;
  bool made_ = false;
};
INSTANTIATE_TEST_SUITE_P(ForkReverse, RemoteClients, ::testing::Values(0, 1), fork_names);

TEST_P(RemoteClients, AnotherHostsCallersAreBoundedPerAddress) {
  start({.max_instances = 5, .max_instances_addr = 2, .netns = path(srv_).c_str()});
  const int mine = import_who(server_.port, 0);  // a local client, proven
  ASSERT_GE(mine, 0) << zt_perrorstr();
  const std::uint16_t port = server_.port;
  const std::string server_addr = net_ + "1";
  const auto remote_importer = [port, server_addr](std::vector<outcome>& out) {
    for (int i = 0; i < 3; ++i) {
      int sid = -1;
      sid = import_service("who", server_addr.c_str(), port, 0, 0, 0, 0, 0, nullptr, 800, p_rx,
                           p_null, p_null, 0, 5, 493, 0, 0, 0, 20, WHO_S_ID, &sid);
      out.push_back(result(sid >= 0 && who(sid)));
    }
  };
  const auto legit = [mine] { return who(mine).has_value(); };
  legit_calls calls;
  const std::string cli = path(cli_);
  for (const std::string last : {"2", "3"}) {
    SCOPED_TRACE(net_ + last);
    const std::string addr = net_ + last;
    const std::vector<outcome> got =
        as_client({.addr = addr.c_str(), .netns = cli.c_str()}, 3, remote_importer, legit, &calls);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].ok, 0) << got[0].text;
    EXPECT_EQ(got[1].ok, 0) << got[1].text;
    expect_refused(got[2], last == "2" ? "too many instances for the address" : "too many instances");
  }
  EXPECT_GT(calls.made, 0);
  EXPECT_EQ(calls.served, calls.made) << "the legitimate client was not served during the flood";
  const who_info m = main_who();
  EXPECT_EQ(m.live, 5) << "instances of clients elsewhere do not end with their processes";
  EXPECT_EQ(m.refused_addr, 1);
  EXPECT_EQ(m.refused_server, 1);
  EXPECT_EQ(m.refused_user + m.refused_local, 0);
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
  EXPECT_EQ(main_who().live, 1) << "the main server counts the one instance";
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
    EXPECT_TRUE(instance_ended(ports[i], 8000)) << "the instance on " << std::dec << ports[i]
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
        as_client({.addr = addr}, 4, attack, [sid] { return who(sid).has_value(); }, &legit);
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
  const std::vector<outcome> got =
      as_client({.addr = "127.0.0.1"}, 1, [port](std::vector<outcome>& out) {
        const int theirs = import_who(port, 1);
        zt_calltmo(theirs, 300);
        int refused = 0;
        bool ended = false;
        const clock_type::time_point start = clock_type::now();
        while (ms_since(start) < 4000 && !ended) {  // a call every 100 ms
          const bool served = who(theirs).has_value();
          ended = !served && failed_no_instance();
          refused += !served && errno == ZTE_PERMISSION;
          sleep_ms(100);
        }
        out.push_back(outcome{ended ? 0 : 1, refused, 0, {}});
      });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ok, 0) << "the instance outlived its client under foreign calls";
  EXPECT_GE(got[0].type, 5) << "the calls did come";
  EXPECT_LT(ms_since(t0), 4000);
  EXPECT_TRUE(who(main_)) << "the main server serves on";
}

// ---- the ports of ended instances --------------------------------------------------------------

// A UDP socket on every address of `port` that answers every call with a forged one-segment
// reply; -1 while the port is taken.
int squat_port(std::uint16_t port) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

void answer_forged(int s) {
  std::uint8_t b[RX_MAX_DGRAM];
  sockaddr_in from{};
  socklen_t flen = sizeof from;
  while (recvfrom(s, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &flen) >= RX_HDR_LEN) {
    const rx_hdr h = rx_parse_hdr(b);
    if (h.ptype != RX_T_CALL) continue;
    std::uint8_t out[RX_HDR_LEN + ZT_REPLYHDR_LEN + WHO_LEN] = {};
    rx_put_hdr(out, rx_hdr{.calln = h.calln, .seq = 0, .magic = RX_MAGIC, .ptype = RX_T_REPLY,
                           .window = 3, .pflags = RX_F_LAST | RX_F_ACKREQ, .spare = 0});
    zt_put_replyhdr(out + RX_HDR_LEN, zt_replyhdr{.len = ZT_REPLYHDR_LEN + WHO_LEN, .err_t = 0,
                                                  .err = 0, .type = ZT_RPC_REPLY});
    zt_put_be32(out + RX_HDR_LEN + ZT_REPLYHDR_LEN, 424242);  // the forged pid
    sendto(s, out, sizeof out, 0, reinterpret_cast<sockaddr*>(&from), flen);
  }
}

// After an instance idles out, another user waits to bind its port and answer the client with
// forged results. The port never changes hands while the client may call it: the main server
// keeps the socket and answers every call "no instance" until the client lets its import go
// (its local connection ends); then the port goes.
TEST_P(HostileInstances, AnEndedInstancesPortStaysWithItsClient) {
  start({.calltmo_s = 1});
  const int sid = import_who(server_.port, 0);
  ASSERT_GE(sid, 0) << zt_perrorstr();
  ASSERT_TRUE(who(sid));
  const std::uint16_t iport = std::uint16_t(zt_sgetptr(sid)->port);
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const int go_in = go[0];
  const pid_t attacker = fork();
  if (attacker == 0) {
    close(go[1]);
    alarm(30);
    const gid_t g = gid_t(other_user());
    if (other_user() != 0 && (setgroups(1, &g) != 0 || setgid(g) != 0 || setuid(other_user()) != 0))
      _exit(5);
    int s = -1;
    pollfd p{.fd = go_in, .events = POLLIN, .revents = 0};
    while (poll(&p, 1, 0) == 0) {  // until the test says stop
      if (s < 0) s = squat_port(iport);
      if (s >= 0) answer_forged(s);
      sleep_ms(2);
    }
    _exit(s >= 0 ? 1 : 0);
  }
  close(go[0]);
  EXPECT_EQ(live_becomes(main_, 0, 5000), 0) << "the instance did not idle out";
  int forged = 0, refused = 0, legit = 0;
  const int profile = rx_getprofile();
  for (int i = 0; i < 10; ++i) {  // the client calls on; the legitimate main server is served
    rx_setprofile(i % 2 ? RX_PROFILE_CLASSIC : RX_PROFILE_FAST);  // either profile is answered
    const std::optional<who_info> w = who(sid);
    forged += w.has_value();  // the instance has ended: any answer is someone else's
    refused += !w && failed_no_instance();
    legit += who(main_).has_value();
    sleep_ms(50);
  }
  rx_setprofile(profile);
  rx_profile_forget_choice();
  EXPECT_EQ(forged, 0) << "the client took forged results";
  EXPECT_EQ(refused, 10);
  EXPECT_EQ(legit, 10) << "the main server was not served during the attack";
  ASSERT_GE(ztr_link(zt_sgetptr(sid)), 0);  // a one-way call is not taken for delivered
  EXPECT_EQ(ztr_freeserv(1), -1);
  EXPECT_EQ(errtype, ZT_ET_RX);
  EXPECT_EQ(errno, RXE_NOASSOC);
  const who_info m = main_who();
  EXPECT_EQ(m.kept, 1);
  EXPECT_GE(m.kept_answered, 10);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  const int status = wait_status(attacker, 5000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the attacker bound the port";

  EXPECT_EQ(free_service(sid), 0);
  EXPECT_TRUE(wait_port_free(iport, 3000)) << "the port outlived the client's import";
}

// A client without a local connection (one that follows the written rules makes none) keeps the
// port for the instance's idle time-out after its end; then it is let go.
TEST_P(HostileInstances, WithoutAConnectionThePortIsKeptForTheIdleTimeOut) {
  start({.calltmo_s = 1});
  const std::uint16_t port = server_.port;
  const std::vector<outcome> got =
      as_client({.addr = "127.0.0.2"}, 1, [port](std::vector<outcome>& out) {
        const int sid = import_who(port, 0);
        const int main_sid = import_who(port, 1);
        if (sid < 0 || !who(sid)) return;
        const std::uint16_t iport = std::uint16_t(zt_sgetptr(sid)->port);
        live_becomes(main_sid, 0, 5000);  // the instance idles out; calls to it would not let it
        const bool no_instance = becomes_no_instance(sid, 5000);
        const clock_type::time_point ended = clock_type::now();
        while (udp_port_bound(iport) && ms_since(ended) < 5000) sleep_ms(20);
        out.push_back(outcome{no_instance ? 0 : 1, ms_since(ended), udp_port_bound(iport), {}});
      });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ok, 0) << "the ended instance's port did not answer \"no instance\"";
  EXPECT_EQ(got[0].code, 0) << "the port was never let go";
  EXPECT_GE(got[0].type, 500) << "let go before the idle time-out";
  EXPECT_LE(got[0].type, 3000);
  EXPECT_EQ(main_who().kept, 0);
}

// Kept sockets have bounds of their own: beyond zt_max_kept_client a client's oldest goes; at
// zt_max_kept the kept socket of an instance its client never called goes first, and one that was
// called never goes for another client (that client is refused instead).
TEST_P(HostileInstances, KeptSocketsStayInTheirBounds) {
  start({.calltmo_s = 2, .max_kept = 3, .max_kept_client = 2});
  // An instance of the test's own, called, then ended while its import stays.
  const auto ended_instance = [this]() {
    const int sid = import_who(server_.port, 0);
    EXPECT_GE(sid, 0) << zt_perrorstr();
    EXPECT_TRUE(who(sid));
    EXPECT_GE(ztr_link(zt_sgetptr(sid)), 0);
    EXPECT_EQ(ztr_util(ZTR_REQ_END), 0);
    EXPECT_TRUE(becomes_no_instance(sid, 3000));
    return sid;
  };
  const int a = ended_instance(), b = ended_instance(), c = ended_instance();
  who_info m = main_who();
  EXPECT_EQ(m.kept, 2) << "beyond the client's bound its oldest goes";
  EXPECT_EQ(m.kept_closed_own, 1);
  zt_calltmo(a, 500);
  EXPECT_FALSE(who(a)) << "the oldest port answers no more";
  EXPECT_FALSE(failed_no_instance());
  EXPECT_TRUE(!who(b) && failed_no_instance());
  EXPECT_TRUE(!who(c) && failed_no_instance());

  // Another client's instance, never called, idles out: at the cap it goes first.
  const std::uint16_t port = server_.port;
  const std::vector<outcome> uncalled =
      as_client({.addr = "127.0.0.2"}, 1, [port](std::vector<outcome>& out) {
        if (import_ztr("127.0.0.1", port, 5) < 0) return;
        out.push_back(result(ztr_newserv(0) != 65535));
      });
  ASSERT_EQ(uncalled.size(), 1u);
  EXPECT_EQ(uncalled[0].ok, 0) << uncalled[0].text;
  for (const clock_type::time_point t0 = clock_type::now(); ms_since(t0) < 4000; sleep_ms(50))
    if ((m = main_who()).kept == 3) break;
  EXPECT_EQ(m.kept, 3);
  const int d = ended_instance();  // makes room: the uncalled one goes
  m = main_who();
  EXPECT_EQ(m.kept_closed_uncalled, 1);
  EXPECT_EQ(m.kept, 2) << "the test's own oldest (b) went at its bound";
  EXPECT_TRUE(!who(c) && failed_no_instance()) << "a called kept socket went";
  EXPECT_TRUE(!who(d) && failed_no_instance());

  // Now every kept socket is of a called instance: another client gets one instance (room is
  // there) and is refused the next.
  const std::vector<outcome> other =
      as_client({.addr = "127.0.0.2"}, 2, [port](std::vector<outcome>& out) {
        if (import_ztr("127.0.0.1", port, 5) < 0) return;
        out.push_back(result(ztr_newserv(0) != 65535));
        out.push_back(result(ztr_newserv(0) != 65535));
      });
  ASSERT_EQ(other.size(), 2u);
  EXPECT_EQ(other[0].ok, 0) << other[0].text;
  expect_refused(other[1], "too many ports kept");
  m = main_who();
  EXPECT_EQ(m.refused_kept, 1);
  EXPECT_TRUE(!who(c) && failed_no_instance()) << "a called kept socket went for another client";
  EXPECT_TRUE(!who(d) && failed_no_instance());
}

// ---- clients that vanish ------------------------------------------------------------------------

// Under a call time-out of 0 an instance waits for its client 2147483647 ms (about 24.8 days), and
// a few clients that vanish hold every place. An instance ends whatever the call time-out: when
// its client's local connection ends, and, without one, once zt_instance_idle_max has passed
// without a call.
TEST_P(HostileInstances, InstancesOfVanishedClientsEndWhateverTheCallTimeOut) {
  start({.calltmo_s = 0, .max_instances = 4, .idle_max_s = 2});
  const std::uint16_t port = server_.port;
  const clock_type::time_point t0 = clock_type::now();
  const std::vector<outcome> proven = as_client({}, 2, importer(port, 2));
  const std::vector<outcome> unproven = as_client({.addr = "127.0.0.2"}, 2, importer(port, 2));
  ASSERT_EQ(proven.size(), 2u);
  ASSERT_EQ(unproven.size(), 2u);
  for (const outcome& o : proven) EXPECT_EQ(o.ok, 0) << o.text;
  for (const outcome& o : unproven) EXPECT_EQ(o.ok, 0) << o.text;
  EXPECT_EQ(live_becomes(main_, 2, 2000), 2) << "the proven clients' instances did not end";
  EXPECT_LT(ms_since(t0), 2000);
  EXPECT_EQ(live_becomes(main_, 0, 5000), 0) << "the others did not end within the bound";
  EXPECT_GE(ms_since(t0), 1500) << "ended before the bound on silence";
  const int sid = import_who(server_.port, 0);
  ASSERT_GE(sid, 0) << zt_perrorstr();
  EXPECT_TRUE(who(sid)) << "a legitimate client gets an instance again";
}

// A client without a local connection whose endpoint is gone: the instance pings it after a
// silence, and the port unreachable its host answers with (quoting the ping's random bytes) ends
// the instance long before the bound on silence.
TEST_P(HostileInstances, AnInstanceWhoseClientsPortIsClosedEndsOnThePingsUnreachable) {
  start({.calltmo_s = 0, .max_instances = 4, .idle_max_s = 60, .probe_after_ms = 300});
  const clock_type::time_point t0 = clock_type::now();
  const std::vector<outcome> unproven = as_client({.addr = "127.0.0.2"}, 1, importer(server_.port, 2));
  ASSERT_EQ(unproven.size(), 1u);
  EXPECT_EQ(unproven[0].ok, 0) << unproven[0].text;
  EXPECT_EQ(live_becomes(main_, 0, 10000), 0) << "the instance of a vanished client lives on";
  EXPECT_LT(ms_since(t0), 10000);
}

// A main server driven from an event loop of its own looks after its instances from each step as
// the blocking dispatcher does between its slices: an instance that idled out has its port
// answered "no instance" at once, and one whose client went away ends.
TEST_P(HostileInstances, FromAnEventLoopEndedInstancesAreLookedAfter) {
  start({.calltmo_s = 1, .event_loop = true});
  const int sid = import_who(server_.port, 0);
  ASSERT_GE(sid, 0) << zt_perrorstr();
  ASSERT_TRUE(who(sid));
  EXPECT_EQ(live_becomes(main_, 0, 5000), 0) << "the instance did not idle out";
  const clock_type::time_point t0 = clock_type::now();
  EXPECT_FALSE(who(sid));
  EXPECT_TRUE(failed_no_instance()) << zt_perrorstr();
  EXPECT_LT(ms_since(t0), 2000) << "the ended instance's port was not answered at once";
  // A client whose process ends (its local connection with it) ends its instance.
  const std::vector<outcome> gone = as_client({}, 1, importer(server_.port, 30));
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].ok, 0) << gone[0].text;
  EXPECT_EQ(live_becomes(main_, 0, 5000), 0) << "the instance of a client gone lives on";
}

}  // namespace
