// export_import_test: the bookkeeping of export and import, the client's setters, and the
// failures that need no server (or only a port where none is).
#include <arpa/inet.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "control/ztr.h"
#include "tests/call_fixture.h"

namespace {

using namespace calltest;
using clock_type = std::chrono::steady_clock;

// Returns what export_service() returns, the sid or -1. The tests vary the port, server type,
// service number, protocol and host; the other arguments stay fixed. The 30 is the call time-out
// in seconds: the first test finds it in the descriptor as calltmo 30000.
int export_calltest(std::int32_t port, std::int32_t server_type = 1, std::int32_t s_id = S_ID,
                    const zt_protocol* proto = p_rx, const char* host = nullptr) {
  int sid = -1;
  return export_service("calltest", host, port, 0, server_type, 0, 0, 0, nullptr, 800, proto,
                        p_null, p_null, 60, 30, 493, 0, 0, 0, 20, PROCEDURES, NPROCS, PERMISSION,
                        RANDOM, s_id, &sid);
}

// A UDP port on loopback that nothing listens on (bound for a moment, then released).
std::uint16_t silent_port() {
  // The probe is destroyed on return, so the port is no longer reserved once the caller has its
  // number. A test that needs the port to stay silent while it runs holds a RawRx of its own, as
  // the time-out test below does.
  RawRx probe;
  return probe.port();
}

// The error record as a test compares it.
struct Record {
  int type, code;
  std::string text, file;
  int line;
};
// Copies the error globals at one moment. The braces evaluate from left to right, so errno is read
// before the strings are built, whose allocations could change it. Null pointers become "(null)",
// as a std::string must not be built from null.
Record record() {
  return Record{errtype, errno, errstring ? errstring : "(null)", errfile ? errfile : "(null)",
                errline};
}
// Takes the snapshot once, before the first comparison, so that nothing gtest does while reporting
// a mismatch can change errno for the checks that follow.
void expect_record(const Record& want) {
  const Record got = record();
  EXPECT_EQ(got.type, want.type);
  EXPECT_EQ(got.code, want.code);
  EXPECT_EQ(got.text, want.text);
  EXPECT_EQ(got.file, want.file);
  EXPECT_EQ(got.line, want.line);
}
// Fills the record with values that no expected record here uses. If errtype is still 77 after a
// call, the call wrote no record; if a full record is found, the call under test wrote it, not an
// earlier one.
void set_sentinel() {
  errtype = 77;
  errno = 0;
  errstring = "sentinel";
  errfile = "sentinel";
  errline = 1;
}

TEST(Export, FirstExportsShareOneEndpointAndRecordTheirSettings) {
  // A set nihostname wins over the host argument, so it has to be null for the default host to
  // show.
  nihostname = nullptr;
  const int first = export_calltest(0);
  ASSERT_EQ(first, 0);
  const service_descriptor* a = zt_sgetptr(first);
  EXPECT_STREQ(a->host, "localhost");  // null host: the loopback name
  EXPECT_EQ(a->calltmo, 30000);
  EXPECT_EQ(a->handle, -1);
  EXPECT_EQ(a->nprocs, NPROCS);
  EXPECT_EQ(a->uid, std::uint16_t(getuid()));
  EXPECT_NE(a->rxport, 0);
  EXPECT_EQ(a->rxport, zt_getrxport());
  EXPECT_NE(zt_rx_fd, -1);
  // The mask holds one bit for each descriptor modulo 32: descriptor 5 gives 1 << 5 = 32, and
  // descriptor 37 gives the same bit.
  EXPECT_NE(zt_select_mask & (1u << (unsigned(zt_rx_fd) % 32u)), 0u);
  EXPECT_EQ(zt_atexit, 1);

  const int second = export_calltest(a->rxport, 1, S_ID + 1);  // the same port
  EXPECT_EQ(second, 2);
  const int third = export_calltest(0, 1, S_ID + 2);  // port 0: the open endpoint
  EXPECT_EQ(third, 3);
  EXPECT_EQ(zt_exported_services(S_ID + 1), zt_sgetptr(second));
  // Adding 65536 (1 << 16) leaves the low 16 bits as they were, so the lookup finds the same
  // service.
  EXPECT_EQ(zt_exported_services(S_ID + 1 + 65536), zt_sgetptr(second)) << "low 16 bits only";
  EXPECT_EQ(zt_exported_services(S_ID), a);
  EXPECT_EQ(zt_exported_services(1), nullptr);
  EXPECT_EQ(zt_statistics.exports, 3);
}

TEST(Export, RefusalsLeaveTheTableAsItWas) {
  ASSERT_EQ(export_calltest(0), 0);
  const std::uint16_t port = zt_getrxport();

  EXPECT_EQ(export_calltest(0), -1);  // the same service number again
  expect_record({ZT_ET_RUNTIME, ZTE_EXPORTED, "", "export", 119});
  // Slot 2 is where the next service would go (the test above gets sid 2 for its second export),
  // so finding it free shows that the refused export kept nothing.
  EXPECT_EQ(zt_sgettype(2), ZT_SLOT_FREE);

  set_sentinel();
  EXPECT_EQ(export_calltest(0, 1, S_ID + 1, p_null), -1);
  EXPECT_EQ(errtype, 77) << "a protocol other than RX is refused silently";
  EXPECT_EQ(zt_sgettype(2), ZT_SLOT_FREE);
  EXPECT_EQ(zt_exported_services(S_ID + 1), nullptr);

  // Any port but the open one will do. 65535 needs its own case because 65535 + 1 wraps to 0 in 16
  // bits, and port 0 means the endpoint already open, so the export would succeed.
  const std::uint16_t other = port == 65535 ? 65534 : std::uint16_t(port + 1);
  EXPECT_EQ(export_calltest(other, 1, S_ID + 2), -1);  // the endpoint is open on another port
  EXPECT_EQ(errtype, ZT_ET_RX);
  EXPECT_EQ(errno, RXE_INITIALISED);
  EXPECT_EQ(zt_sgettype(2), ZT_SLOT_FREE);
  EXPECT_EQ(zt_exported_services(S_ID + 2), nullptr);
  EXPECT_EQ(zt_statistics.exports, 4) << "failed exports count too";
}

TEST(Export, ServerTypeThreeBindsAnyPortAndKeepsTheOneAskedFor) {
  const std::uint16_t asked = silent_port();
  const int sid = export_calltest(asked, 3);
  ASSERT_GE(sid, 0);
  const service_descriptor* sd = zt_sgetptr(sid);
  // The descriptor keeps two ports: port is the one asked for, rxport the one the endpoint really
  // has. With server type 3 they may differ; the next test, with type 1, expects them to be equal.
  EXPECT_EQ(sd->port, asked);
  EXPECT_EQ(sd->rxport, zt_getrxport());
}

TEST(Export, OverridesReplaceTheArguments) {
  niname = "renamed";
  nihostname = "override.host";
  nidirhostname = "dir.host";
  nidirport = 801;
  niport = silent_port();
  const int sid = export_calltest(0, 1, S_ID, p_rx, "given.host");
  const std::int32_t asked = niport;
  // The overrides are globals, so they are cleared before the first assertion that can leave the
  // test; otherwise a failure here would carry them into later exports. The port is saved first
  // because the checks below still need it.
  niname = nihostname = nidirhostname = nullptr;
  niport = nidirport = 0;
  ASSERT_GE(sid, 0);
  const service_descriptor* sd = zt_sgetptr(sid);
  EXPECT_STREQ(sd->name, "renamed");
  EXPECT_STREQ(sd->host, "override.host");
  EXPECT_STREQ(sd->dir_host, "dir.host");
  EXPECT_EQ(sd->dir_port, 801);
  EXPECT_EQ(sd->port, asked);
  EXPECT_EQ(sd->rxport, asked);
  EXPECT_EQ(zt_getrxport(), asked);
}

TEST(Export, ReapingHandlerOnlyForForkingTypesWithTheChildAsInstance) {
  const struct {
    int fork_reverse, server_type;
    bool installed;
  } cases[] = {{1, 0, false}, {1, 2, false}, {0, 1, false}, {0, 3, false}, {0, 0, true},
               {0, 2, true}};
  int s_id = S_ID;
  // Each case takes a new service number, since exporting the same one again is refused. SIGCHLD
  // and zt_sigchld_ev are reset first, so a handler installed by an earlier case cannot pass for
  // this one's.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "reverse " << c.fork_reverse << " type " << c.server_type);
    signal(SIGCHLD, SIG_DFL);
    zt_sigchld_ev = 0;
    zt_fork_reverse = c.fork_reverse;
    ASSERT_GE(export_calltest(0, c.server_type, s_id++), 0);
    struct sigaction now{};
    sigaction(SIGCHLD, nullptr, &now);
    EXPECT_EQ(now.sa_handler == zt_detach_ex, c.installed);
    EXPECT_EQ(zt_sigchld_ev, c.installed ? 1 : 0);
    if (c.installed) {
      // Without SA_RESTART, a blocking call that a child's end interrupts returns with EINTR
      // instead of being resumed.
      EXPECT_EQ(now.sa_flags & SA_RESTART, 0);
    }
  }
  zt_fork_reverse = 1;
  signal(SIGCHLD, SIG_DFL);
}

// The handler collects the private instances it is told of (by pid), and no other child: an
// application's children stay its own, to wait for as it likes.
TEST(Export, ReapingHandlerCollectsInstancesAndNoOtherChild) {
  // Reverse 0 with server type 0 is one of the two combinations that install the handler.
  zt_fork_reverse = 0;
  ASSERT_GE(export_calltest(0, 0), 0);
  zt_fork_reverse = 1;
  std::fflush(nullptr);
  sigset_t chld, before;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  // SIGCHLD stays blocked until the pid is recorded. If the child ended earlier, the handler would
  // run without knowing the pid and leave the child uncollected. While blocked, the signal stays
  // pending and is delivered when the old mask returns.
  sigprocmask(SIG_BLOCK, &chld, &before);
  const pid_t instance = fork();
  if (instance == 0) _exit(3);
  zt_instance_pid_add(instance);
  sigprocmask(SIG_SETMASK, &before, nullptr);
  const pid_t own = fork();
  if (own == 0) _exit(4);
  bool gone = false;
  for (int i = 0; i < 400 && !gone; ++i) {  // the handler, not this test, waits for it
    usleep(5000);
    // Signal 0 only tests whether the pid exists. An ended child that nobody has collected still
    // counts as existing, so ESRCH means that the handler has waited for it. The loop gives it at
    // most 400 x 5 ms = 2 s.
    gone = kill(instance, 0) != 0 && errno == ESRCH;
  }
  EXPECT_TRUE(gone) << "the ended instance was not collected";
  int status = 0;
  siginfo_t ended{};  // the application's child has ended (and is left to be collected)
  int r = -1;
  // WNOWAIT reports the end but leaves the child collectable, so the waitpid() below can tell
  // whether the handler took it: it gives the pid if not, and -1 if so.
  do r = waitid(P_PID, id_t(own), &ended, WEXITED | WNOWAIT);  // SIGCHLD may cut it short
  while (r < 0 && errno == EINTR);
  EXPECT_EQ(r, 0);
  usleep(50000);  // the handler has run meanwhile
  EXPECT_EQ(waitpid(own, &status, WNOHANG), own) << "the handler took the application's child";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4);
  zt_instance_pids_forget();
  signal(SIGCHLD, SIG_DFL);
}

TEST(Import, FirstImportOpensTheEndpointLaterOnesShareIt) {
  const std::uint16_t port = silent_port();
  const int first = import_calltest(port);  // a shared server: nothing is sent
  ASSERT_EQ(first, 0);
  const service_descriptor* a = zt_sgetptr(first);
  EXPECT_EQ(zt_sgettype(first), ZT_SLOT_IMPORTED);
  EXPECT_NE(a->rxport, 0);
  EXPECT_EQ(a->rxport, zt_getrxport());
  EXPECT_EQ(a->calltmo, 5000);
  EXPECT_EQ(a->callflags, 0);
  EXPECT_EQ(a->rxcall.calln, 0u) << "no call yet";
  EXPECT_EQ(a->rxcall.peer_port, htons(port));
  EXPECT_EQ(a->rxcall.peer_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(a->rxcall.timeout, 0);
  EXPECT_EQ(a->port, port);
  EXPECT_EQ(a->s_id, S_ID);
  EXPECT_EQ(a->uid, std::uint16_t(getuid()));
  EXPECT_EQ(a->gid, std::uint16_t(getgid()));
  EXPECT_EQ(a->handle, -1);
  EXPECT_EQ(a->nprocs, 0);

  const int second = import_calltest(port);
  ASSERT_EQ(second, 2);
  // Of the two imports, the one that opened the endpoint records its port; the one that shares it
  // has 0 here.
  EXPECT_EQ(zt_sgetptr(second)->rxport, 0);
  EXPECT_EQ(zt_statistics.imports, 2);
}

TEST(Import, RefusalsReleaseTheSlotAndCount) {
  // A label longer than 63 characters fails inside the resolver: no name server is asked.
  const std::string unknown = std::string(70, 'a') + ".invalid";
  int sid = 123;
  EXPECT_EQ(import_service("calltest", unknown.c_str(), 1807, 0, 1, 0, 0, 0, nullptr, 800, p_rx,
                           p_null, p_null, 0, 5, 493, 0, 0, 0, 20, S_ID, &sid),
            -1);
  expect_record({ZT_ET_RX, RXE_NOHOST, unknown, "rx_call", 47});
  EXPECT_EQ(sid, 123) << "sid_out is untouched on failure";
  EXPECT_EQ(zt_sfirst(ZT_SLOT_IMPORTED), -1);

  set_sentinel();
  EXPECT_EQ(import_service("calltest", "127.0.0.1", 1807, 0, 1, 0, 0, 0, nullptr, 800, p_null,
                           p_null, p_null, 0, 5, 493, 0, 0, 0, 20, S_ID, &sid),
            -1);
  EXPECT_EQ(errtype, 77) << "a protocol other than RX is refused silently";
  EXPECT_EQ(zt_sgettype(0), ZT_SLOT_FREE);
  EXPECT_EQ(zt_statistics.imports, 2) << "failed imports count too";
}

TEST(Import, CallFlagsAndTimeOutGiveThePreviousValue) {
  const int sid = import_calltest(silent_port());
  ASSERT_GE(sid, 0);
  // Each call sets a new value and returns the one it replaces, so the expected results form a
  // chain: 5000 from the import, then 2000 from the line before.
  EXPECT_EQ(zt_calltmo(sid, 2000), 5000);
  EXPECT_EQ(zt_calltmo(sid, 300), 2000);
  EXPECT_EQ(zt_callflags(sid, RXF_NOACK | RXF_NOWAIT), 0);
  EXPECT_EQ(zt_callflags(sid, 0xFFFF), RXF_NOACK | RXF_NOWAIT);
  // As unsigned, 0xFFFF comes back as 65535, which a caller can tell from the -1 of a failure.
  EXPECT_EQ(zt_callflags(sid, 0), 0xFFFF) << "given back as 16-bit unsigned";
}

TEST(Import, OperationsOnABadSidFailWithTheirOwnRecord) {
  ASSERT_EQ(import_calltest(silent_port()), 0);
  // One row per operation and bad sid, with the file and line its record must name. These belong
  // to the operation, although the text names zt_sgetptr(). The lambdas turn null pointers and
  // false results into -1, so that one check fits all rows.
  const struct {
    const char* what;
    int sid;
    int (*op)(int sid);
    int line;
    const char* file;
  } cases[] = {
      {"zt_calltmo", -1, [](int s) { return int(zt_calltmo(s, 1)); }, 27, "calltmo"},
      {"zt_calltmo free slot", 5, [](int s) { return int(zt_calltmo(s, 1)); }, 27, "calltmo"},
      {"zt_callflags", -1, [](int s) { return int(zt_callflags(s, 1)); }, 51, "calltmo"},
      {"zt_callflags beyond", 100, [](int s) { return int(zt_callflags(s, 1)); }, 51, "calltmo"},
      {"zt_call", -1,
       [](int s) { return zt_call(1, s, 0, 0, call_buffer({1}), 29) ? 0 : -1; }, 30, "ztcall"},
      {"zt_call free slot", 7,
       [](int s) { return zt_call(1, s, 0, 0, call_buffer({}), 28) ? 0 : -1; }, 30, "ztcall"},
      {"zt_send_call", -1, [](int s) { return int(zt_send_call(1, s, 0, 0, call_buffer({}), 28)); },
       37, "sndrcv"},
      {"zt_get_reply", 9, [](int s) { return zt_get_reply(0, s) ? 0 : -1; }, 126, "sndrcv"},
      {"zt_abort_call", -3, [](int s) { return zt_abort_call(s); }, 263, "sndrcv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Neighbouring rows expect the same record, so without the reset one row could pass on what
    // the row before it left behind.
    set_sentinel();
    EXPECT_EQ(c.op(c.sid), -1);
    expect_record({ZT_ET_RUNTIME, ZTE_NOSERVICETYPE, "zt_sgetptr()", c.file, c.line});
  }
  EXPECT_EQ(zt_statistics.calls_sent, 0u) << "a call on a bad sid is not counted";
}

TEST(Import, GetReplyBeforeAnyCallFailsAtOnce) {
  const int sid = import_calltest(silent_port());
  ASSERT_GE(sid, 0);
  const auto t0 = clock_type::now();
  EXPECT_EQ(zt_get_reply(0, sid), nullptr);
  // The import's call time-out is 5000 ms, so a real wait for a reply would go well past this
  // bound.
  EXPECT_LT(clock_type::now() - t0, std::chrono::seconds(1)) << "waited for call number 0";
  expect_record({ZT_ET_RUNTIME, ZTE_ASYNCH_TMO, "rx_wait()", "sndrcv", 139});
}

TEST(Import, WaitReplyNeedsAnImportOrTheRxTable) {
  set_sentinel();
  EXPECT_EQ(zt_wait_reply(0, p_null, 20), -1);
  expect_record({ZT_ET_RUNTIME, ZTE_NOSERVICETYPE, "no such service type", "service", 124});

  const int sid = import_calltest(silent_port());
  ASSERT_GE(sid, 0);
  static const zt_protocol other{.pnum = 9, .pname = "other"};
  EXPECT_EQ(zt_wait_reply(0, &other, 20), -1);
  expect_record({ZT_ET_RUNTIME, 0, "not yet implemented for this protocol", "sndrcv", 251});

  // Nothing outstanding: one short wait, then 0.
  const auto t0 = clock_type::now();
  EXPECT_EQ(zt_wait_reply(0, p_rx, 0), 0);
  EXPECT_EQ(zt_wait_reply(0, p_null, 0), 0);
  EXPECT_LT(clock_type::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(zt_abort_call(sid), 0) << "no call to abort";

  // With p_null the protocol comes from the imported service itself, so taking it out of the
  // descriptor leaves no transport to wait on. It is put back before the test ends.
  zt_sgetptr(sid)->proto = nullptr;
  EXPECT_EQ(zt_wait_reply(0, p_null, 20), -1);
  expect_record({ZT_ET_RUNTIME, ZTE_NOTRANSPORT, "", "sndrcv", 238});
  zt_sgetptr(sid)->proto = p_rx;
}

TEST(Import, CallToAPortWithoutServerEndsWithTheRxTimeOut) {
  // The classic retry limit (fast retries until the call's time-out).
  ASSERT_EQ(rx_setprofile(RX_PROFILE_CLASSIC), 0);
  // The destructor also runs when a failed ASSERT returns early, so the fast profile comes back
  // however the test ends.
  struct Restore {
    ~Restore() { rx_setprofile(RX_PROFILE_FAST); }
  } restore;
  const RawRx mute;  // holds the port for the test, so that no server of another test gets it
  const int sid = import_calltest(mute.port());
  ASSERT_GE(sid, 0);
  ASSERT_EQ(rx_settmo(1, 50), 0);  // one retransmission after 50 ms, failure after 150 ms
  // 2000 ms is far beyond the 150 ms at which the retries run out, so it is the retry limit that
  // ends this call.
  zt_calltmo(sid, 2000);
  const auto t0 = clock_type::now();
  EXPECT_FALSE(call(sid, P_ECHO, {1, 2, 3}));
  EXPECT_LT(clock_type::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(errtype, ZT_ET_RX);
  EXPECT_EQ(errno, RXE_XMIT_TIMEOUT);
  EXPECT_STREQ(errfile, "rx_call");

  // The call time-out itself, shorter than the retransmissions.
  ASSERT_EQ(rx_settmo(3, 400), 0);
  // Now the order is reversed: the call's 100 ms pass before the first retransmission is due at
  // 400 ms. The text "user defined timeout" tells this ending from the retry limit, which has the
  // same error code.
  zt_calltmo(sid, 100);
  EXPECT_FALSE(call(sid, P_ECHO, {1}));
  expect_record({ZT_ET_RX, RXE_XMIT_TIMEOUT, "user defined timeout", "rx_call", 254});
}

TEST(Import, TraceLinesOfExportAndImport) {
  const std::string out = stderr_of([] {
    zt_trace("si");
    export_calltest(0);
    import_calltest(silent_port());
    zt_trace(nullptr);
  });
  // Built after the capture, because the port and descriptor are known only once the export has
  // opened the endpoint.
  const std::string exported = "export_service(): rx port " + std::to_string(zt_getrxport()) +
                               " fd " + std::to_string(zt_rx_fd) + "\n";
  EXPECT_NE(out.find(exported), std::string::npos) << out;
  EXPECT_NE(out.find("import() sid = 2\n"), std::string::npos) << out;
}

TEST(ServerLoop, SetUpFailuresReturnMinusOne) {
  EXPECT_EQ(rwait(), -1);
  expect_record({ZT_ET_RUNTIME, ZTE_NOSERVICETYPE, "no such service type", "service", 124});

  const int sid = export_calltest(0);
  ASSERT_GE(sid, 0);
  // A service is found this time, but without a protocol, so the loop fails at a later check than
  // rwait() did above, with another code.
  zt_sgetptr(sid)->proto = nullptr;
  EXPECT_EQ(zt_serverloop(20, p_null, 1, 0), -1);
  expect_record({ZT_ET_RUNTIME, ZTE_NOTRANSPORT, "", "serverloop", 80});
  zt_sgetptr(sid)->proto = p_rx;
}

TEST(GetCall, OtherTablesAndTimeOutsTouchNothing) {
  ASSERT_GE(export_calltest(0), 0);
  set_sentinel();
  EXPECT_EQ(zt_getcall(p_null, 20), -1);
  EXPECT_EQ(errtype, 77);

  // Marker values: a poll that times out returns 0 and must leave the last call's header,
  // descriptor and procedure number as they were, without writing an error record.
  zt_lastcallh.pr = 0x4242;
  zt_lastcd = nullptr;
  zt_last_proc = 17;
  EXPECT_EQ(zt_getcall(p_rx, 0), 0);
  EXPECT_EQ(zt_lastcallh.pr, 0x4242);
  EXPECT_EQ(zt_lastcd, nullptr);
  EXPECT_EQ(zt_last_proc, 17);
  EXPECT_EQ(zt_last_msg, nullptr);
  EXPECT_EQ(errtype, 77);
}

TEST(Permission, CallerClassPicksTheBitsOfTheMode) {
  std::uint16_t perm[1];
  service_descriptor sd{};
  sd.uid = 100;
  sd.gid = 200;
  sd.permission = perm;
  // The caller's class selects three bits of the mode, which are matched against the low three
  // bits of the entry. Group member 101/200 under 0755 has 5, and 5 & 2 = 0 refuses a write; the
  // owner has 7, and 7 & 2 = 2 grants it. An entry of 8 keeps no low bits, so even 0777 refuses
  // it, while 9 counts as 1 and passes under 0001.
  const struct {
    std::uint16_t uid, gid, mode, perm;
    bool granted;
  } cases[] = {
      {100, 200, 0755, 1, true},   // owner x
      {100, 999, 0755, 2, true},   // owner w: only the owner may write
      {101, 200, 0755, 2, false},  // group r-x
      {101, 201, 0755, 2, false},  // others r-x
      {101, 201, 0755, 1, true},   // others x
      {101, 200, 0750, 1, true},   // group x
      {101, 201, 0750, 1, false},  // others ---
      {100, 201, 0057, 7, false},  // owner ---, though group and others may
      {101, 200, 0700, 7, false},  // group ---
      {101, 201, 0777, 8, false},  // only the low three bits of the entry count
      {101, 201, 0001, 9, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.uid << "/" << c.gid << " mode " << std::oct << c.mode
                                    << " perm " << c.perm);
    // sd.permission points at perm, so changing perm[0] changes the entry of procedure 0, which
    // the call below asks for.
    sd.mode = c.mode;
    perm[0] = c.perm;
    const zt_callhdr h{.uid = c.uid, .gid = c.gid};
    set_sentinel();
    EXPECT_EQ(zt_permission(&h, &sd, 0), c.granted ? 0 : -1);
    if (c.granted) {
      EXPECT_EQ(errtype, 77);
    } else {
      expect_record({ZT_ET_RUNTIME, ZTE_PERMISSION, "no permission to execute", "permission",
                     41});
    }
  }
}

}  // namespace
