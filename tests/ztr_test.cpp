// ztr_test: the control service against a shared server (kivd itself): statistics and their
// reset, the refused private instance, unknown services; the stubs' and server stubs' length
// checks; the link of the control import; the export step; what the release step sends.
#include <gtest/gtest.h>

#include "tests/ztr_fixture.h"

namespace {

using namespace ztrtest;

// ---- helpers ---------------------------------------------------------------------------------

// The statistics field by field, so a mismatch names its counter.
void expect_stats(const type2& got, const type2& want) {
  EXPECT_EQ(got.imports, want.imports) << "imports";
  EXPECT_EQ(got.exports, want.exports) << "exports";
  EXPECT_EQ(got.spawned, want.spawned) << "spawned";
  // The spare fields are compared with zero and not with want, so a server that sends leftover
  // memory in them fails even if want was filled carelessly.
  EXPECT_EQ(got.spare16, 0) << "spare16";
  EXPECT_EQ(got.calls_sent, want.calls_sent) << "calls_sent";
  EXPECT_EQ(got.call_bytes_sent, want.call_bytes_sent) << "call_bytes_sent";
  EXPECT_EQ(got.reply_bytes_received, want.reply_bytes_received) << "reply_bytes_received";
  EXPECT_EQ(got.served.spare32, 0u) << "spare32";
  EXPECT_EQ(got.served.calls, want.served.calls) << "calls";
  EXPECT_EQ(got.served.replies, want.served.replies) << "replies";
  EXPECT_EQ(got.served.messages, want.served.messages) << "messages";
  EXPECT_EQ(got.served.oneway_calls, want.served.oneway_calls) << "oneway_calls";
  EXPECT_EQ(got.served.unreliable_calls, want.served.unreliable_calls) << "unreliable_calls";
  EXPECT_EQ(got.call_bytes_received, want.call_bytes_received) << "call_bytes_received";
  EXPECT_EQ(got.reply_bytes_sent, want.reply_bytes_sent) << "reply_bytes_sent";
}

// Builds a server-side expectation. The value-initialised record leaves the other fields at zero,
// so a stray import, spawn or unreliable call on the server also shows up as a mismatch.
type2 counts(std::uint16_t exports, std::uint32_t calls, std::uint32_t replies,
             std::uint32_t oneway, std::uint32_t received, std::uint32_t sent) {
  type2 t{};
  t.exports = exports;
  t.served.calls = calls;
  t.served.replies = replies;
  t.served.oneway_calls = oneway;
  t.call_bytes_received = received;
  t.reply_bytes_sent = sent;
  return t;
}

// kivd on a port of its own, started by exec; the fixture ends it with the rest of the family.
class Kivd : public Family {
 protected:
  void SetUp() override {
    Family::SetUp();
    // port_ == 0 doubles as the "not started yet" flag. A port that was free when asked for can be
    // taken before the child binds it, so each attempt picks a new one.
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      const std::uint16_t port = free_udp_port();
      const std::string arg = std::to_string(port);
      std::fflush(nullptr);
      // The stdio buffers are flushed before the fork because the child gets a copy of them, and
      // text still pending could otherwise be printed twice.
      const pid_t pid = fork();
      if (pid == 0) {
        // The death signal setting survives the exec, so the server is killed if the test process
        // dies before the fixture can clean up.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execl(KIVD_PATH, KIVD_PATH, "-port", arg.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit skips the exit handlers and destructors inherited
        // from the test process.
        _exit(127);
      }
      const clock_type::time_point t0 = clock_type::now();
      // The wait ends on the first of four events: 5 seconds gone, the process missing, the
      // process a zombie, or the port seen. The next test then tells success from the other three.
      while (ms_since(t0) < 5000 && proc(pid).state && proc(pid).state != 'Z' &&
             !udp_port_seen(port))
        sleep_ms(10);
      if (udp_port_bound(port) && proc(pid).state != 'Z') {
        pid_ = pid;
        port_ = port;
      } else {
        // A failed attempt is killed and reaped before the next one, so children_of and the
        // fixture's cleanup do not meet stale processes. Reaping also works for a child that had
        // already exited.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
    ASSERT_NE(port_, 0) << "kivd did not start";
    ASSERT_GE(import_ztr("127.0.0.1", port_, 5), 0) << zt_perrorstr();
  }
  // The query disturbs what it measures: it adds one call with 4 argument bytes to its own answer,
  // while its 56 reply bytes appear only in the answer to the next query.
  type2 stat() {
    type2 s{};
    EXPECT_EQ(ztr_zt_stat(0, &s), 0) << zt_perrorstr();
    return s;
  }
  // One call of type 1 on sid with the given procedure, check value and argument bytes.
  static bool raw_call(int sid, std::uint16_t pr, std::int32_t random, std::int32_t nargs) {
    // The buffer holds the call header followed by nargs zero bytes. A null result means the call
    // failed, and the error variables are left as zt_call set them for the caller to inspect.
    auto* buf = static_cast<std::uint8_t*>(zt_allocate(ZT_CALLHDR_LEN + nargs));
    std::memset(buf, 0, std::size_t(ZT_CALLHDR_LEN + nargs));
    std::uint8_t* r = zt_call(ZT_RPC_CALL, sid, pr, random, buf, ZT_CALLHDR_LEN + nargs);
    if (r) zt_deallocate(r);
    return r != nullptr;
  }
  // Gives the server time to take a call that gets no reply before the next one comes.
  static void settle() { sleep_ms(100); }

  // Stays -1 until SetUp has a server that holds its port; the tests use it to look for processes
  // the server made.
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// ---- against kivd ---------------------------------------------------------------------------

TEST_F(Kivd, StatisticsCountAKnownSequenceExactly) {
  // Importing does not ask the server whether the service exists: "none" names an id the server
  // does not know, yet its import succeeds, and the first query below still finds itself as the
  // sole call counted.
  int kiv = -1, none = -1;
  ASSERT_GE(import_service("kiv", "127.0.0.1", port_, 0, 1, 0, 0, 0, nullptr, 800, p_rx, p_null,
                           p_null, 0, 5, 493, 0, 0, 0, 20, 699, &kiv), 0);
  ASSERT_GE(import_service("none", "127.0.0.1", port_, 0, 1, 0, 0, 0, nullptr, 800, p_rx, p_null,
                           p_null, 0, 5, 493, 0, 0, 0, 20, 4999, &none), 0);
  // Each step and the statistics a zt_stat right after it reports (that query counted, its own
  // reply not yet): exports, calls, replies, one-way calls, call bytes in, reply bytes out.
  struct Step {
    const char* what;
    int (*run)(int kiv, int none);
    type2 want;
  };
  // The figures are cumulative, so the steps depend on their order. For char2, calls go from 2 to
  // 4 (the call and the query), bytes in from 8 to 8 + 1 + 4 = 13, and bytes out from 56 to 56 +
  // 56 + 2 = 114, the middle 56 being the previous query's reply.
  const Step steps[] = {
      {"nothing but the query", [](int, int) { return 0; }, counts(1, 1, 0, 0, 4, 0)},
      {"a second query (72-byte reply)", [](int, int) { return 0; }, counts(1, 2, 1, 0, 8, 56)},
      {"char2 of kiv (1 byte in, 2 out)",
       [](int k, int) { return raw_call(k, 1, 25, 1) ? 0 : -1; }, counts(1, 4, 3, 0, 13, 114)},
      {"an unknown service, answered with code 3 and the empty text",
       [](int, int n) {
         // Failure is the expected outcome here, so the step gives 0 only if the call failed with
         // exactly this error. The error reply counts 3 bytes: 114 + 56 + 3 = 173.
         const bool ok = raw_call(n, 0, 0, 4);
         return !ok && errtype == ZT_ET_REMOTE + ZT_ET_RUNTIME && errno == ZTE_NOMATCH ? 0 : -1;
       },
       counts(1, 6, 5, 0, 21, 173)},
      {"util(1)", [](int, int) { return ztr_util(1) == 0 ? 0 : -1; },
       counts(1, 8, 7, 0, 29, 233)},
      {"stat_req(1) and freeserv(1), which change nothing",
       [](int, int) {
         // Both calls are one-way, so they raise oneway_calls by 2 and leave calls to the query
         // alone (8 to 9). Their arguments still count as received: 29 + 8 + 4 + 4 = 45.
         const int a = ztr_stat_req(1, -5, 7);
         settle();
         const int b = ztr_freeserv(1);
         settle();
         return a > 0 && b > 0 ? 0 : -1;
       },
       counts(1, 9, 8, 2, 45, 289)},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    ASSERT_EQ(s.run(kiv, none), 0) << zt_perrorstr();
    expect_stats(stat(), s.want);
  }
  // This side counts the imports and its asynchronous calls only.
  type2 mine{};
  mine.imports = 3;
  // The two one-way calls of the last step, with 8 and 4 argument bytes, make the 12 below. The
  // synchronous calls made through the same imports leave these counters alone.
  mine.calls_sent = 2;
  mine.call_bytes_sent = 12;
  expect_stats(zt_statistics, mine);
}

TEST_F(Kivd, StatReqZeroFromTheServersOwnUserClearsEveryCounter) {
  ASSERT_EQ(ztr_util(0), 0);
  // A positive result says no more than that the one-way call was acknowledged. With request 1 it
  // changes nothing, and it serves to make the one-way counter nonzero before the reset.
  ASSERT_GT(ztr_stat_req(1, 0, 0), 0);
  settle();
  ASSERT_GT(stat().served.calls, 0u);
  // proven over kivd's identity socket: this test runs as kivd's user
  ASSERT_GT(ztr_stat_reset(), 0) << zt_perrorstr();
  expect_stats(stat(), counts(0, 1, 0, 0, 4, 0));  // the query alone, exports included
}

TEST_F(Kivd, StatReqZeroWithoutAProofChangesNothing) {
  // Puts something in the counters first, so that a wrongly accepted reset could be seen.
  ASSERT_EQ(ztr_util(0), 0);
  const type2 before = stat();
  ASSERT_GT(ztr_stat_req(ZTR_REQ_RESET, 0, 0), 0) << "acknowledged as always";
  settle();
  const type2 after = stat();
  EXPECT_EQ(after.exports, 1);
  // The difference of 1 is the second query, and the dropped request itself appears as one more
  // one-way call. Had the reset been taken, calls would be back at 1.
  EXPECT_EQ(after.served.calls, before.served.calls + 1) << "counted on, not cleared";
  EXPECT_EQ(after.served.oneway_calls, before.served.oneway_calls + 1);
}

TEST_F(Kivd, NewservIsRefusedAndNoProcessIsMade) {
  // 65535 is the stub's failure value, as a port number leaves no room for -1. The checks after it
  // make sure the refusal came before a fork and left the server listening.
  EXPECT_EQ(ztr_newserv(0), 65535);
  EXPECT_EQ(record(), (Record{ZT_ET_REMOTE + ZT_ET_RUNTIME, ZTE_EXECTYPE, "fork not allowed",
                              "ztcall", 140}));
  EXPECT_TRUE(children_of(pid_).empty());
  EXPECT_EQ(stat().spawned, 0);
  EXPECT_TRUE(udp_port_bound(port_));
}

TEST_F(Kivd, PrivateImportFromASharedServerFailsAndGivesItsSlotBack) {
  // The fixture's control import is released first; otherwise the import below would reuse it and
  // the step that creates one would go untested.
  ASSERT_EQ(free_ztr(_ztr_import), 0);  // the import step makes its own control import
  const int sid = import_who(port_, 0);
  EXPECT_EQ(sid, -1);
  EXPECT_EQ(record(), (Record{ZT_ET_REMOTE + ZT_ET_RUNTIME, ZTE_EXECTYPE, "fork not allowed",
                              "ztcall", 140}));
  // The service had been given slot 0 and must hand it back, while the control import made on the
  // way stays behind in slot 2 for later imports.
  EXPECT_EQ(zt_sgettype(0), ZT_SLOT_FREE) << "the failed import's slot";
  EXPECT_EQ(ztr_imported, 1);
  ASSERT_EQ(_ztr_import, 2);
  EXPECT_STREQ(zt_sgetptr(2)->name, "ztr");
  EXPECT_TRUE(children_of(pid_).empty());
}

TEST_F(Kivd, ServerStubsRefuseShortArguments) {
  const struct {
    ztr_proc pr;
    const char* text;
  } cases[] = {{ZTR_UTIL, "server_util()"},
               {ZTR_NEWSERV, "server_newserv()"},
               {ZTR_FREESERV, "server_freeserv()"},
               {ZTR_ZT_STAT, "server_zt_stat()"},
               {ZTR_STAT_REQ, "server_stat_req()"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // ZTR_CALL_LEN includes the call header, so need is the argument length alone. One byte less
    // is the closest failing case, and the correct check value makes the length the one thing
    // wrong with the call.
    const std::int32_t need = ZTR_CALL_LEN[c.pr] - ZT_CALLHDR_LEN;
    // The call is sent as a synchronous one even for procedures whose stubs are one-way, since
    // only then does the server's error come back to be compared.
    EXPECT_FALSE(raw_call(_ztr_import, c.pr, _ztr_random[c.pr], need - 1));
    EXPECT_EQ(errtype, ZT_ET_REMOTE + ZT_ET_RUNTIME);
    EXPECT_EQ(errno, ZTE_INCOMPLETE_RECV);
    EXPECT_STREQ(errstring, c.text);
  }
  EXPECT_TRUE(children_of(pid_).empty()) << "a short newserv forks nothing";
  EXPECT_EQ(ztr_util(0), 0) << "the server serves on";
}

// ---- the statistics reset: who may ------------------------------------------------------------

// This process serves (the dispatcher in a bounded loop) while a child of it, under run_uid,
// sends the reset: proven (ztr_stat_reset) or not. Gives whether the counters were cleared;
// *refused counts the resets dropped meanwhile.
bool reset_by_child(uid_t run_uid, bool proven, std::uint32_t* refused) {
  // False also covers a failed export and a child that could not send, so callers compare the
  // refused count as well to tell a dropped reset from one that was never sent.
  int sid = -1;
  if (export_service("who", nullptr, 0, 0, 1, 0, 0, 0, nullptr, 800, p_rx, p_null, p_null, 60,
                     5, 493, 0, 0, 0, 20, WHO_PROCEDURES, WHO_NPROCS, WHO_PERMISSION, WHO_RANDOM,
                     WHO_S_ID, &sid) < 0)
    return false;
  const std::uint16_t port = zt_sgetptr(sid)->rxport;
  // A marker high enough that the few calls of this run cannot reach it from zero. After a reset
  // the count need not be exactly 0, so the test at the end is "below 1000".
  zt_statistics.served.calls = 1000;
  // zt_reset_refused is a running total, so the start value is kept and subtracted at the end.
  const std::uint32_t refused0 = zt_reset_refused;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(30);
    ztr_ident_close();  // the server's identity socket is the parent's to read
    rx_closeup();  // the child's own endpoint, not the server's
    // The user is changed before the import and the reset, so that both the call and its proof are
    // made under run_uid. For 0 no change is needed, as the caller passes it only when already
    // root.
    if (run_uid != 0 && setuid(run_uid) != 0) _exit(5);
    if (import_ztr("127.0.0.1", port, 5) < 0) _exit(6);
    const std::int32_t r = proven ? ztr_stat_reset() : ztr_stat_req(ZTR_REQ_RESET, 0, 0);
    // The exit codes 5, 6 and 7 tell which step failed: changing user, importing, or sending the
    // reset.
    _exit(r > 0 ? 0 : 7);
  }
  const clock_type::time_point t0 = clock_type::now();
  int status = -1;
  // Serving and waiting must alternate: the child blocks until its call is acknowledged, which
  // happens while this process is in zt_getcall. If the 20 seconds run out, status keeps its -1,
  // which does not read as a normal exit, and the result is false.
  while (ms_since(t0) < 20000 && waitpid(pid, &status, WNOHANG) == 0)
    zt_getcall(p_rx, 20);
  for (int i = 0; i < 5; ++i) zt_getcall(p_rx, 20);  // what arrived after its end
  *refused = zt_reset_refused - refused0;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && zt_statistics.served.calls < 1000;
}

TEST_F(Family, ResetIsTakenFromTheServersOwnUserAndDroppedFromOthers) {
  std::uint32_t refused = 0;
  EXPECT_TRUE(reset_by_child(getuid(), true, &refused));
  EXPECT_EQ(refused, 0u);
  // Each round starts from a fresh runtime, because the previous one left an exported service and
  // changed counters behind.
  reset_runtime();
  EXPECT_FALSE(reset_by_child(getuid(), false, &refused)) << "no proof";
  EXPECT_EQ(refused, 1u);
  // Only root may switch to another user, so this case is skipped for ordinary users.
  if (getuid() == 0) {
    const passwd* pw = getpwnam("nobody");
    ASSERT_TRUE(pw);
    reset_runtime();
    EXPECT_FALSE(reset_by_child(pw->pw_uid, true, &refused)) << "another user's proof";
    EXPECT_EQ(refused, 1u);
  }
  reset_runtime();
  zt_open_reset = 1;  // the written open reset
  // With the open reset set, the same unproven request that was dropped above is taken and is not
  // counted as refused. The flag is global, so it is put back right after.
  EXPECT_TRUE(reset_by_child(getuid(), false, &refused));
  zt_open_reset = 0;
  EXPECT_EQ(refused, 0u);
}

// ---- stubs against a fake control service ----------------------------------------------------

// A server whose first export is a control service of its own: it stands before the implicit one
// on the exported services. Request (or exit word) 1 gets replies one byte short of the layout;
// anything else gets full replies with known values.
constexpr std::int32_t FAKE_UTIL = 0x01020304;
// Differs from 65535, the stub's failure value, and its two bytes differ, so a swapped byte order
// would show.
constexpr std::uint16_t FAKE_PORT = 0xBEEF;
constexpr std::int32_t FAKE_STAT = 7;

// The nonzero fields hold distinct values, so two fields swapped in the stub's decoding are
// noticed. 0x01020304 exposes a wrong byte order, and 0xFFFFFFFF a counter that is handled as
// signed or cut short.
type2 fake_record() {
  type2 t{};
  t.imports = 1;
  t.exports = 2;
  t.spawned = 3;
  t.calls_sent = 0x01020304;
  t.call_bytes_sent = 5;
  t.reply_bytes_received = 6;
  t.served = type1{0, 7, 8, 9, 10, 11};
  t.call_bytes_received = 12;
  t.reply_bytes_sent = 0xFFFFFFFF;
  return t;
}

int fake(ztr_proc pr, std::uint8_t* data, std::uint8_t** reply, std::int32_t* len) {
  // The first argument word chooses the case: for util, 0 gives the header and 4 result bytes, 1
  // gives the header and 3.
  const bool short_reply = zt_get_be32(data) == 1;
  *len = ZTR_REPLY_LEN[pr] - (short_reply ? 1 : 0);
  auto* p = static_cast<std::uint8_t*>(zt_allocate(*len));
  // *reply is set even when the allocation fails, so the caller never finds a stale pointer beside
  // the -1.
  if (!(*reply = p)) return -1;
  std::uint8_t full[72];
  std::uint8_t* d = full;
  if (pr == ZTR_UTIL) zt_put_be32(d, FAKE_UTIL);
  if (pr == ZTR_NEWSERV) zt_put_be16(d, FAKE_PORT);
  if (pr == ZTR_ZT_STAT) {
    const type2 t = fake_record();
    externalize__type2_ztr(&t, zt_put_be32(d, FAKE_STAT));
  }
  // The reply is first built at full length in the local array and then cut to *len, so the short
  // case never writes past its smaller allocation.
  std::memcpy(p + ZT_REPLYHDR_LEN, full, std::size_t(*len - ZT_REPLYHDR_LEN));
  return 0;
}
int fake_util(std::uint8_t* d, std::uint8_t** r, std::int32_t* l) { return fake(ZTR_UTIL, d, r, l); }
int fake_newserv(std::uint8_t* d, std::uint8_t** r, std::int32_t* l) {
  return fake(ZTR_NEWSERV, d, r, l);
}
int fake_zt_stat(std::uint8_t* d, std::uint8_t** r, std::int32_t* l) {
  return fake(ZTR_ZT_STAT, d, r, l);
}
// The position is the procedure number and must agree with ztr_proc: fake_zt_stat has to be at
// index 3. Indexes 2 and 4 are filled to keep the table complete; the test on this fixture does
// not call them.
const zt_procedure FAKE_PROCS[5] = {fake_util, fake_newserv, fake_util, fake_zt_stat, fake_util};

class FakeControl : public Family {
 protected:
  void SetUp() override {
    Family::SetUp();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Ends the child after 60 seconds even if the parent hangs, since rwait would otherwise go
      // on serving.
      alarm(60);
      int sid = -1;
      if (export_service("ztr", nullptr, 0, 0, 1, 0, 0, 0, nullptr, 800, p_rx, p_null, p_null,
                         60, 30, 493, 0, 0, 0, 20, FAKE_PROCS, 5, _ztr_permission, _ztr_random,
                         ZTR_S_ID, &sid) < 0)
        _exit(90);
      const std::uint16_t port = zt_sgetptr(sid)->rxport;
      // The child alone knows which port it was given, so it sends the two bytes through the pipe
      // in host order. Writing after the export means the port is ready when the parent reads it.
      if (write(fds[1], &port, 2) != 2) _exit(91);
      rwait();
      _exit(92);
    }
    // The parent's copy of the write end must be closed: if the child dies early, the pipe then
    // reports end of file, the read gives 0 bytes and port_ stays 0, instead of poll waiting its
    // full 10 seconds.
    close(fds[1]);
    pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
    if (poll(&p, 1, 10000) != 1 || read(fds[0], &port_, 2) != 2) port_ = 0;
    close(fds[0]);
    ASSERT_NE(port_, 0);
    ASSERT_GE(import_ztr("127.0.0.1", port_, 5), 0);
  }
  std::uint16_t port_ = 0;
};

TEST_F(FakeControl, StubsReadFullRepliesAndRefuseShortOnes) {
  EXPECT_EQ(ztr_util(0), FAKE_UTIL);
  EXPECT_EQ(ztr_newserv(0), FAKE_PORT);
  type2 rec{};
  EXPECT_EQ(ztr_zt_stat(0, &rec), FAKE_STAT);
  const type2 want = fake_record();
  EXPECT_EQ(std::memcmp(&rec, &want, sizeof rec), 0);

  const struct {
    const char* stub;
    bool (*failed)(type2* rec);
  } cases[] = {
      {"ztr_util()", [](type2*) { return ztr_util(1) == -1; }},
      {"ztr_newserv()", [](type2*) { return ztr_newserv(1) == 65535; }},
      {"ztr_zt_stat()", [](type2* r) { return ztr_zt_stat(1, r) == -1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stub);
    type2 untouched;
    // A fill pattern that no reply contains, so the final comparison shows whether the stub wrote
    // part of the record before it noticed the short reply.
    std::memset(&untouched, 0xAB, sizeof untouched);
    type2 r = untouched;
    EXPECT_TRUE(c.failed(&r));
    EXPECT_EQ(errtype, ZT_ET_RUNTIME);
    EXPECT_EQ(errno, ZTE_INCOMPLETE_RECV);
    EXPECT_STREQ(errstring, c.stub);
    EXPECT_STREQ(errfile, "ztr_client");
    EXPECT_EQ(std::memcmp(&r, &untouched, sizeof r), 0) << "nothing stored";
  }
}

// ---- the control import and its link, without a server ---------------------------------------

TEST_F(Family, LinkFollowsTheServiceAndNeedsAControlImport) {
  EXPECT_EQ(ztr_link(nullptr), -1);
  EXPECT_EQ(record(), (Record{ZT_ET_RUNTIME, ZTE_NOSERVICETYPE, "no such service", "ztr_cl", 38}));

  // Two different ports, so that the control import, made for a, visibly moves to b when it is
  // linked to the service.
  const std::uint16_t a = free_udp_port(), b = free_udp_port();
  const int svc = import_who(b, 1);  // a shared server: nothing is sent
  ASSERT_EQ(svc, 0);
  const int ctl = import_ztr("127.0.0.1", a, 9);
  ASSERT_EQ(ctl, 2);
  EXPECT_EQ(_ztr_import, ctl);
  service_descriptor* sd = zt_sgetptr(svc);
  // These values are set by hand to differ from what the import gave, which proves that the link
  // copies the current peer and timeout. The 9 seconds of the control import's own calltmo stay as
  // they were.
  sd->rxcall.timeout = 4321;
  sd->rxcall.peer_addr = htonl(0x7f000002);
  ASSERT_GE(ztr_link(sd), 0);
  const service_descriptor* cd = zt_sgetptr(ctl);
  EXPECT_EQ(cd->rxcall.peer_port, sd->rxcall.peer_port);
  EXPECT_EQ(cd->rxcall.peer_addr, sd->rxcall.peer_addr);
  EXPECT_EQ(cd->rxcall.timeout, 4321);
  EXPECT_EQ(cd->port, b);
  EXPECT_EQ(cd->calltmo, 9000);
  EXPECT_EQ(cd->s_id, ZTR_S_ID);
  EXPECT_EQ(cd->server_type, 1) << "talking to a control service asks for no instance";

  // bind_ztr returns the sid that was bound before, so the second call both checks the swap and
  // restores the control import for free_ztr.
  EXPECT_EQ(bind_ztr(svc), ctl);
  EXPECT_EQ(ztr_link(sd), -1) << "a slot that holds another service is no control import";
  EXPECT_EQ(bind_ztr(ctl), svc);
  EXPECT_EQ(free_ztr(ctl), 0);
  EXPECT_EQ(_ztr_import, -1);
  EXPECT_EQ(zt_sgettype(ctl), ZT_SLOT_FREE);
  EXPECT_EQ(ztr_link(sd), -1);
  EXPECT_EQ(ztr_util(0), -1) << "the stubs call through the invalid sid";
  EXPECT_EQ(errno, ZTE_NOSERVICETYPE);
}

// ---- the export step ---------------------------------------------------------------------------

TEST_F(Family, FirstExportPutsTheControlServiceIntoSlotOneForGood) {
  int sid = -1;
  ASSERT_EQ(export_service("who", nullptr, 0, 1, 2, 0, 0, 0, nullptr, 800, p_rx, p_null, p_null,
                           60, 7, 493, 0, 0, 0, 20, WHO_PROCEDURES, 1, WHO_PERMISSION, WHO_RANDOM,
                           WHO_S_ID, &sid),
            0);
  ASSERT_EQ(zt_sgettype(1), ZT_SLOT_EXPORTED);
  const service_descriptor* cd = zt_sgetptr(1);
  const service_descriptor* sd = zt_sgetptr(sid);
  EXPECT_STREQ(cd->name, "ztr");
  EXPECT_EQ(cd->mode, 511);
  EXPECT_EQ(cd->s_id, ZTR_S_ID);
  EXPECT_EQ(cd->nprocs, ZTR_NPROCS);
  EXPECT_EQ(cd->procedures, _ztr_procedures);
  EXPECT_EQ(cd->permission, _ztr_permission);
  EXPECT_EQ(cd->random, _ztr_random);
  EXPECT_EQ(cd->proto, p_rx);
  EXPECT_EQ(cd->handle, -1);
  EXPECT_EQ(cd->host, sd->host);
  EXPECT_EQ(cd->as_caller, 1);
  EXPECT_EQ(cd->server_type, 2);
  EXPECT_EQ(cd->calltmo, 7000) << "its replies are bounded like the first service's";
  EXPECT_EQ(cd->uid, sd->uid);
  EXPECT_EQ(cd->gid, sd->gid);
  EXPECT_EQ(exported_services.tail, cd);
  // The application's service comes before the control service in the list. The later exports must
  // go in ahead of the tail too, as the check after the loop shows.
  EXPECT_EQ(exported_services.head, sd);
  EXPECT_EQ(zt_exported_services(ZTR_S_ID), cd);
  const int s_ids[] = {4721, 4722};
  for (const int s : s_ids) {
    ASSERT_GT(export_service("who", nullptr, 0, 0, 1, 0, 0, 0, nullptr, 800, p_rx, p_null, p_null,
                             60, 30, 493, 0, 0, 0, 20, WHO_PROCEDURES, 1, WHO_PERMISSION,
                             WHO_RANDOM, s, &sid),
              1);
  }
  EXPECT_EQ(zt_sgetptr(1), cd) << "exported once";
  // The control service keeps the server type of the first export, 2, although the later ones pass
  // 1.
  EXPECT_EQ(cd->server_type, 2);
  EXPECT_EQ(exported_services.tail, cd);
  EXPECT_EQ(export_ztr(0), -1) << "the implicit control service holds 650";
  EXPECT_EQ(record(), (Record{ZT_ET_RUNTIME, ZTE_EXPORTED, "", "export", 119}));
  EXPECT_EQ(_ztr_export, -1);
}

TEST_F(Family, ControlServiceStaysWhenTheFirstExportFails) {
  int sid = -1;
  EXPECT_EQ(export_service("who", nullptr, 0, 0, 0, 0, 0, 0, nullptr, 800, p_null, p_null, p_null,
                           60, 30, 493, 0, 0, 0, 20, WHO_PROCEDURES, 1, WHO_PERMISSION, WHO_RANDOM,
                           WHO_S_ID, &sid),
            -1);
  // The failed service gives back slot 0, but the control service put in beside it remains, and on
  // p_rx although the failed export named p_null.
  EXPECT_EQ(zt_sgettype(0), ZT_SLOT_FREE);
  ASSERT_EQ(zt_sgettype(1), ZT_SLOT_EXPORTED);
  EXPECT_STREQ(zt_sgetptr(1)->name, "ztr");
  EXPECT_EQ(zt_sgetptr(1)->proto, p_rx);
}

// ---- what the release step sends -------------------------------------------------------------

// A bare UDP socket on loopback that acknowledges every RX call segment it gets and keeps the
// call data of the first segment.
struct Peer {
  int fd = -1;
  std::uint16_t port = 0;
  Peer() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 at this point, so the system picks a free one, and getsockname reads it
    // back.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    // The short receive timeout lets calls() look at its deadline about every 50 ms instead of
    // blocking in recvfrom when nothing arrives.
    timeval tv{.tv_sec = 0, .tv_usec = 50000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Peer() { close(fd); }
  // Call data (the call message) of the segments that arrive within ms.
  std::vector<std::vector<std::uint8_t>> calls(int ms) {
    std::vector<std::vector<std::uint8_t>> got;
    const clock_type::time_point t0 = clock_type::now();
    while (ms_since(t0) < ms) {
      std::uint8_t d[600];
      sockaddr_in from{};
      socklen_t n = sizeof from;
      const ssize_t r = recvfrom(fd, d, sizeof d, 0, reinterpret_cast<sockaddr*>(&from), &n);
      // The length test also takes care of the -1 from a timeout, and it must come first because
      // d[8] is unset then. The segment header is 12 bytes long, with the type in byte 8.
      if (r < 12 || d[8] != 1) continue;  // RX call segments only
      std::uint8_t ack[12];
      std::memcpy(ack, d, 8);  // call number, sequence number, magic
      ack[8] = 3;              // call acknowledgement
      ack[9] = 3;
      ack[10] = 0x01;
      ack[11] = 0;
      sendto(fd, ack, sizeof ack, 0, reinterpret_cast<sockaddr*>(&from), n);
      // Sequence number 0 marks the first segment, and the call message begins after the 12 header
      // bytes. A first segment sent again would be stored twice, which the size check in the test
      // would catch.
      if (zt_get_be16(d + 4) == 0) got.emplace_back(d + 12, d + r);
    }
    return got;
  }
};

TEST_F(Family, ReleaseStepAsksOnlyServersThatMadeAnInstance) {
  Peer peer;
  const struct {
    std::int32_t server_type;
    bool closed_first;
    bool asked;
  } cases[] = {{3, false, true}, {1, false, false}, {3, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "server type " << c.server_type << " closed "
                                    << c.closed_first);
    const int sid = import_who(peer.port, c.server_type);
    ASSERT_GE(sid, 0);
    if (c.closed_first) {
      zt_closeup();
      ASSERT_GE(import_who(peer.port, 1), 0) << "an endpoint to send through again";
    }
    const int before = zt_statistics.calls_sent;
    std::vector<std::vector<std::uint8_t>> got;
    // The peer has to acknowledge while free_service is sending, so it runs in a thread of its
    // own. got belongs to that thread until the join and may be read only after it.
    std::thread listener([&] { got = peer.calls(400); });  // acknowledges while we send
    EXPECT_EQ(free_service(sid), 0);
    listener.join();
    EXPECT_EQ(zt_statistics.calls_sent - before, c.closed_first ? 0 : c.asked ? 1 : 0);
    ASSERT_EQ(got.size(), c.asked ? 1u : 0u);
    if (!c.asked) continue;
    const std::vector<std::uint8_t>& m = got[0];
    // A 28-byte call header and one argument word make 32 bytes. The header fields read here are
    // little-endian, while the argument at offset 28 is big-endian.
    ASSERT_EQ(m.size(), 32u);
    EXPECT_EQ(zt_get_le16(m.data() + 12), ZTR_S_ID);
    EXPECT_EQ(zt_get_le16(m.data() + 14), ZTR_FREESERV);
    EXPECT_EQ(zt_get_le16(m.data() + 20), ZT_RPC_NORESULT);
    EXPECT_EQ(zt_get_be32(m.data() + 28), std::uint32_t(ZTR_REQ_END));
    EXPECT_EQ(ztr_imported, 1);
  }
}

}  // namespace
