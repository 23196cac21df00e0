// ztgen_programs_test: C programs of generated services, run as processes on 127.0.0.1: two
// services with the default prefixes in one program, and a client of one release of a service
// against a server of the other, which must fail every changed procedure and never read data.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <cstring>
#include <map>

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
// function of either, and from an event loop of its own; under plain rwait() no message runs, as
// the dispatcher's written rule has it.
TEST(GeneratedPrograms, MessagesOfEveryServiceRunUnderEitherServeFunction) {
  for (const char* mode : {"a", "b", "rwait", "loop"}) {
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

// The ten changes a service meets (grow_v1.zti against grow_v2.zti: a field added, a field's
// type, a parameter added, a direction, the result's type, a bound, an enumerator added, a
// procedure added, two fields of one type swapped, two enumerators' names swapped) and the four
// that extensible declarations let through (an appended field, an appended parameter, a nested
// extensible record that grew, a one-way message's appended parameter): for each procedure, what
// an old and a new client get from an old and a new server. Code 5 (4 for the procedure the old
// server lacks) or correct data: an older peer skips what it does not know, a newer one gives the
// default (y 7, b 10 and 3, w 5) for what an older one did not send; never wrong data.
TEST(GeneratedPrograms, InterfaceChangesGetCodeFiveOrCorrectDataNeverWrongData) {
  const struct {
    const char* proc;
    const char *old_old, *old_client_new_server, *new_client_old_server, *new_new;
  } table[] = {
      {"add_field", "ok 12", "failed 1010 5", "failed 1010 5", "ok 123"},
      {"retype_field", "ok 3", "failed 1010 5", "failed 1010 5", "ok 3"},
      {"add_param", "ok 3", "failed 1010 5", "failed 1010 5", "ok 7"},
      {"redirect", "ok 6", "failed 1010 5", "failed 1010 5", "ok -5"},
      {"retype_result", "ok 42", "failed 1010 5", "failed 1010 5", "ok 42"},
      {"rebound", "ok 2", "failed 1010 5", "failed 1010 5", "ok 2"},
      {"add_enumerator", "ok 1", "failed 1010 5", "failed 1010 5", "ok 1"},
      {"added_proc", nullptr, nullptr, "failed 1010 4", "ok 42"},
      {"swap_fields", "ok 12", "failed 1010 5", "failed 1010 5", "ok 12"},   // layout alone: 21, wrong
      {"swap_names", "ok 0", "failed 1010 5", "failed 1010 5", "ok 1"},     // layout alone: high for low
      {"ext_field", "ok 400", "ok 407", "ok 400", "ok 406"},
      {"ext_field_back", "ok 4", "ok 4", "ok 4 7", "ok 4 6"},
      {"ext_param", "ok 3", "ok 310", "ok 3", "ok 304"},
      {"ext_nested", "ok 102", "ok 132", "ok 102", "ok 142"},
      {"told", "ok 700", "ok 705", "ok 700", "ok 706"},   // what the one-way message brought
  };
  const struct {
    const char *server, *client, *what;
    int column;
  } runs[] = {
      {GROW_SERVER_V1, GROW_CLIENT_V1, "old server, old client", 0},
      {GROW_SERVER_V2, GROW_CLIENT_V1, "new server, old client", 1},
      {GROW_SERVER_V1, GROW_CLIENT_V2, "old server, new client", 2},
      {GROW_SERVER_V2, GROW_CLIENT_V2, "new server, new client", 3},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.what);
    std::istringstream lines(run_against(r.server, r.client));
    std::map<std::string, std::string> got;
    std::string line;
    while (std::getline(lines, line)) got[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
    std::size_t expected = 0;
    for (const auto& row : table) {
      const char* const cells[] = {row.old_old, row.old_client_new_server, row.new_client_old_server, row.new_new};
      const char* want = cells[r.column];
      if (!want) {
        EXPECT_EQ(got.count(row.proc), 0u) << row.proc;
        continue;
      }
      ++expected;
      EXPECT_EQ(got[row.proc], want) << row.proc;
    }
    EXPECT_EQ(got.size(), expected);
  }
  // Under the former derivation (the layout alone) the swapped fields and the swapped names keep
  // their check values across the releases, which let wrong data through; with names they differ.
  std::map<std::string, std::string> v1, v2;
  for (auto [file, into] : {std::pair{"grow_v1.zti", &v1}, std::pair{"grow_v2.zti", &v2}}) {
    scratch dir;
    const auto c = ztgen_test::run({ZTGEN_PATH, "--check-values", std::string(ZT_SOURCE_DIR "/tests/ztgen/") + file}, dir);
    ASSERT_EQ(c.status, 0) << c.err;
    std::istringstream lines(c.out);
    std::string line;
    while (std::getline(lines, line)) {   // "procedure 7 swap_fields: layout L, names N; sends S (names)"
      std::istringstream w(line);
      std::string word, name, layout, names;
      w >> word >> word >> name >> word >> layout >> word >> names;
      (*into)[name] = layout + " " + names;
    }
  }
  for (const char* proc : {"swap_fields:", "swap_names:"}) {
    SCOPED_TRACE(proc);
    const std::string l1 = v1[proc].substr(0, v1[proc].find(' ')), l2 = v2[proc].substr(0, v2[proc].find(' '));
    EXPECT_EQ(l1, l2);
    EXPECT_NE(v1[proc], v2[proc]);
  }
  // what extensible declarations let through keeps its check value: the declarations without
  // `since` are the same in both releases
  for (const char* proc : {"ext_field:", "ext_param:", "ext_nested:", "ext_message:"}) EXPECT_EQ(v1[proc], v2[proc]) << proc;
}

// An extensible record's length is checked against the data like any other: one that claims more
// than came, ends inside a field or leaves out a field of the first version gets code 9; one that
// carries more than the server knows is read up to what it knows.
TEST(GeneratedPrograms, ExtensibleRecordsWhoseLengthLiesAreRefused) {
  scratch dir;
  const std::uint16_t port = ztgen_test::free_udp_port();
  const pid_t pid = ztgen_test::spawn({GROW_SERVER_V2, std::to_string(port)}, "/dev/null", dir.file("server.err"));
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(ztgen_test::wait_until_bound(port));
  std::int32_t sid = -1;
  ASSERT_GE(import_service("grow", "127.0.0.1", port, 0, 1, 0, 0, 0, nullptr, 800, p_rx, p_null, p_null, 0, 5, 0755, 0,
                           0, 0, 20, 766, &sid),
            0) << zt_perrorstr();
  const auto be32 = [](std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int k = 3; k >= 0; --k) b.push_back(std::uint8_t(v >> (8 * k)));
  };
  const struct {
    const char* what;
    std::vector<std::uint32_t> words;   // the call data of ext_field(in point p), 32 bits each
    int result;                         // -1: refused with code 9
  } cases[] = {
      {"no length at all", {}, -1},
      {"a length beyond the data", {100, 4}, -1},
      {"no field of the first version", {0}, -1},
      {"the first version's field", {4, 4}, 407},
      {"one field more than the server knows", {12, 4, 6, 99}, 406},
      {"a length that ends inside a field", {6, 4, 6}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> data;
    for (std::uint32_t w : c.words) be32(data, w);
    if (std::string(c.what) == "a length that ends inside a field") data.resize(4 + 6);
    const std::int32_t len = std::int32_t(ZT_CALLHDR_LEN + data.size());
    auto* buf = static_cast<std::uint8_t*>(zt_allocate(len));
    ASSERT_NE(buf, nullptr);
    if (!data.empty()) std::memcpy(buf + ZT_CALLHDR_LEN, data.data(), data.size());
    std::uint8_t* r = zt_call(ZT_RPC_CALL, sid, 9, 0, buf, len);
    if (c.result < 0) {
      EXPECT_EQ(r, nullptr);
      EXPECT_EQ(errtype, ZT_ET_REMOTE + ZT_ET_RUNTIME);
      EXPECT_EQ(errno, ZTE_INCOMPLETE_RECV);
    } else {
      ASSERT_NE(r, nullptr) << zt_perrorstr();
      EXPECT_EQ(std::int32_t(zt_get_be32(r)), c.result);
    }
    if (r) zt_deallocate(r);
  }
  free_service(sid);
  ztgen_test::stop(pid);
}

#ifdef ZTCALL_PATH
// ztcall reads extensible declarations as the stubs do: later fields and parameters left out of
// its JSON make the call of an older version (the server gives their defaults), and what an older
// server did not send is left out of what it prints.
TEST(GeneratedPrograms, ZtcallSpeaksExtensibleDeclarations) {
  const struct {
    const char* server;
    const char *proc, *json, *out;
  } cases[] = {
      {GROW_SERVER_V2, "grow.ext_field", R"({"p": {"x": 4}})", R"({"result":407,"back":{"x":4,"y":7}})"},
      {GROW_SERVER_V2, "grow.ext_field", R"({"p": {"x": 4, "y": 6}})", R"({"result":406,"back":{"x":4,"y":6}})"},
      {GROW_SERVER_V1, "grow.ext_field", R"({"p": {"x": 4, "y": 6}})", R"({"result":400,"back":{"x":4}})"},
      {GROW_SERVER_V2, "grow.ext_param", R"({"a": 3})", R"({"result":310})"},
      {GROW_SERVER_V1, "grow.ext_param", R"({"a": 3, "b": 4})", R"({"result":3})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.proc) + " " + c.json);
    scratch dir;
    const std::uint16_t port = ztgen_test::free_udp_port();
    const pid_t pid = ztgen_test::spawn({c.server, std::to_string(port)});
    ASSERT_TRUE(ztgen_test::wait_until_bound(port));
    const auto r = ztgen_test::run({ZTCALL_PATH, "-i", ZT_SOURCE_DIR "/tests/ztgen/grow_v2.zti", "127.0.0.1",
                                    std::to_string(port), c.proc, c.json},
                                   dir, std::chrono::seconds(30));
    ztgen_test::stop(pid);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(c.out) + "\n");
  }
}
#endif
