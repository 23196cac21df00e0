// ztgen_programs_test: C programs of generated services, run as processes on 127.0.0.1: two
// services with the default prefixes in one program, and a client of one release of a service
// against a server of the other, which must fail every changed procedure and never read data.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <cstring>

#include "msga_client.h"
#include "msgb_client.h"
#include "tests/ztgen_support.h"

namespace {

using ztgen_test::scratch;

// Runs `client PORT` against `server PORT`; what the client wrote, or "" with a failure.
std::string run_against(const char* server, const char* client) {
  scratch dir;
  const std::uint16_t port = ztgen_test::free_udp_port();
  const pid_t pid = ztgen_test::spawn({server, std::to_string(port)}, "/dev/null", dir.file("server.err"));
  EXPECT_GT(pid, 0);
  EXPECT_TRUE(ztgen_test::wait_until_bound(port));
  const auto r = ztgen_test::run({client, std::to_string(port)}, dir, std::chrono::seconds(60));
  ztgen_test::stop(pid);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ztgen_test::read_file(dir.file("server.err")), "");
  return r.out;
}

}  // namespace

TEST(GeneratedPrograms, TwoServicesWithTheSameNamesInsideShareOneProgram) {
  EXPECT_EQ(run_against(TWO_SERVER, TWO_CLIENT), "alpha 42\nbeta beta!\n");
}

// Each procedure of evolve_old.zti and evolve_new.zti differs in one way but `same`: a changed
// record layout, parameter type, sequence bound, set of enumerators or direction changes the
// derived check value (code 5 from the dispatcher); with a written check value the stubs find the
// data short or left over (code 9, on the server's side as errtype 1010 or the client's as 10).
TEST(GeneratedPrograms, ReleasesOfAServiceRefuseEachOtherNeverReadingData) {
  const struct {
    const char *server, *client, *direction;
  } pairs[] = {
      {EVOLVE_SERVER_OLD, EVOLVE_CLIENT_NEW, "old server, new client"},
      {EVOLVE_SERVER_NEW, EVOLVE_CLIENT_OLD, "new server, old client"},
  };
  const char* const derived[] = {"move", "scale", "fill", "paint", "swap"};
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.direction);
    std::istringstream lines(run_against(p.server, p.client));
    std::string line;
    std::vector<std::string> got;
    while (std::getline(lines, line)) got.push_back(line);
    ASSERT_EQ(got.size(), 9u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(got[i], std::string(derived[i]) + " failed 1010 5");
    EXPECT_EQ(got[5], "add failed 1010 9");   // the server finds the call data short or left over
    EXPECT_EQ(got[6], "size failed 10 9");    // the client finds the reply data so
    EXPECT_EQ(got[7], "name failed 10 9");
    EXPECT_EQ(got[8], "same ok 42");
  }
  // and each release against itself answers every call
  EXPECT_EQ(run_against(EVOLVE_SERVER_OLD, EVOLVE_CLIENT_OLD),
            "move ok 4\nscale ok 42\nfill ok 2\npaint ok 1\nswap ok -5\nadd ok 7\nsize ok 4\nname ok 2\nsame ok 42\n");
  EXPECT_EQ(run_against(EVOLVE_SERVER_NEW, EVOLVE_CLIENT_NEW),
            "move ok 4\nscale ok 42\nfill ok 2\npaint ok 1\nswap ok -5\nadd ok 3\nsize ok 9223372036854775807\n"
            "name ok 2\nsame ok 42\n");
}

namespace {

// msg_server, exporting msga and msgb, serving with MODE ("a": serve_msga(), "b": serve_msgb(),
// "rwait"), imported by this process.
class msg_server {
 public:
  explicit msg_server(const char* mode, const char* trace = nullptr) {
    port_ = ztgen_test::free_udp_port();
    std::vector<std::string> argv = {MSG_SERVER, std::to_string(port_), mode};
    if (trace) argv.push_back(trace);
    pid_ = ztgen_test::spawn(argv, "/dev/null", dir_.file("server.err"));
    EXPECT_GT(pid_, 0);
    EXPECT_TRUE(ztgen_test::wait_until_bound(port_));
    EXPECT_GE(import_msga("127.0.0.1", port_), 0) << zt_perrorstr();
    EXPECT_GE(import_msgb("127.0.0.1", port_), 0) << zt_perrorstr();
  }
  ~msg_server() {
    free_msga(_msga_import);
    free_msgb(_msgb_import);
    ztgen_test::stop(pid_);
  }
  std::string err() const { return ztgen_test::read_file(dir_.file("server.err")); }

 private:
  scratch dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

struct told {
  std::int32_t count = -1;
  std::int64_t sum = -1;
  std::uint32_t dropped = 0;
};
told told_a() {
  told t;
  EXPECT_EQ(msga_told(&t.count, &t.sum, &t.dropped), 0) << zt_perrorstr();
  return t;
}
told told_b() {
  told t;
  EXPECT_EQ(msgb_told(&t.count, &t.sum, &t.dropped), 0) << zt_perrorstr();
  return t;
}

}  // namespace

// A process that exports two services with messages runs the messages of both under the serve
// function of either; under plain rwait() no message runs, as the dispatcher's written rule has it.
TEST(GeneratedPrograms, MessagesOfEveryServiceRunUnderEitherServeFunction) {
  for (const char* mode : {"a", "b", "rwait"}) {
    SCOPED_TRACE(mode);
    msg_server server(mode);
    for (std::int32_t v : {1, 2, 3}) ASSERT_GE(msga_note(v), 0) << zt_perrorstr();
    for (std::int32_t v : {10, 20, 30, 40}) ASSERT_GE(msgb_note(v), 0) << zt_perrorstr();
    const told a = told_a(), b = told_b();
    const bool runs = std::strcmp(mode, "rwait") != 0;
    EXPECT_EQ(a.count, runs ? 3 : 0);
    EXPECT_EQ(a.sum, runs ? 6 : 0);
    EXPECT_EQ(b.count, runs ? 4 : 0);
    EXPECT_EQ(b.sum, runs ? 100 : 0);
    EXPECT_EQ(b.dropped, 0u);
  }
}

// A message that cannot run, whether the dispatcher refuses it (check value, procedure) or its
// stub does (data short or left over, a procedure that is not a message), is counted in
// zt_msg_dropped and traced under switch m, for the service whose serve function is not the one
// running as for the other; the next good one still runs.
TEST(GeneratedPrograms, MessagesThatCannotRunAreCountedAndTraced) {
  msg_server server("a", "m");
  const struct {
    const char* what;
    std::uint16_t pr;
    std::int32_t check;   // 0: no check
    std::size_t data;     // bytes of argument data
    const char* trace;
  } cases[] = {
      {"another check value", 0, 12345, 4, "message dropped: s_id 764 pr 0 errtype 10 err 5"},
      {"no such procedure", 2, 0, 4, "message dropped: s_id 764 pr 2 errtype 10 err 4"},
      {"a procedure that is not a message", 1, 0, 0, "message dropped: s_id 764 pr 1 errtype 10 err 4"},
      {"data short", 0, 0, 2, "message dropped: s_id 764 pr 0 errtype 10 err 9"},
      {"data left over", 0, 0, 5, "message dropped: s_id 764 pr 0 errtype 10 err 9"},
  };
  std::uint32_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::int32_t len = std::int32_t(ZT_CALLHDR_LEN + c.data);
    auto* buf = static_cast<std::uint8_t*>(zt_allocate(len));
    ASSERT_NE(buf, nullptr);
    std::memset(buf, 0, std::size_t(len));
    ASSERT_GE(zt_send_call(ZT_RPC_MESSAGE, _msgb_import, c.pr, c.check, buf, len), 0) << zt_perrorstr();
    ++n;
    const told b = told_b();
    EXPECT_EQ(b.dropped, n);
    EXPECT_EQ(b.count, 0);
  }
  ASSERT_GE(msgb_note(7), 0);
  const told b = told_b();
  EXPECT_EQ(b.count, 1);
  EXPECT_EQ(b.sum, 7);
  EXPECT_EQ(b.dropped, n);
  const std::string err = server.err();
  for (const auto& c : cases) EXPECT_NE(err.find(c.trace), std::string::npos) << c.trace << "\n" << err;
  EXPECT_EQ(ztgen_test::count(err, "message dropped:"), n);
}
