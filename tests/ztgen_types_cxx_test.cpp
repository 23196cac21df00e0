// ztgen_types_cxx_test: the C++ layer of the types service (every kind of the language) against its
// C server: each value at its edges round-trips through types::client, values over their bounds
// and an implementation's refusal come back as zt::error (thrown, or in the try_ methods' result)
// and change no argument; the import is owned, moved and released; nothing leaks. And two
// services whose records and procedures share their names, both used from this one program.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "alpha.hpp"
#include "beta.hpp"
#include "tests/ztgen_support.h"
#include "types.hpp"

namespace {

class TypesCxx : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = ztgen_test::free_udp_port();
    server_ = ztgen_test::spawn({TYPES_SERVER_PATH, std::to_string(port_)}, "/dev/null", dir_.file("server.err"));
    ASSERT_GT(server_, 0);
    ASSERT_TRUE(ztgen_test::wait_until_bound(port_));
    blocks_ = blocks();
  }
  // the blocks in use, but the text of the last remote error, which the runtime keeps
  static std::int32_t blocks() { return zt_live_blocks - (zterrstring ? 1 : 0); }
  void TearDown() override {
    EXPECT_EQ(blocks(), blocks_) << "blocks left over";
    ztgen_test::stop(server_);
    EXPECT_EQ(ztgen_test::read_file(dir_.file("server.err")), "");
  }

  ztgen_test::scratch dir_;
  std::uint16_t port_ = 0;
  pid_t server_ = -1;
  std::int32_t blocks_ = 0;
};

types::holder a_holder(types::colour c, std::size_t texts) {
  types::holder h;
  h.c = c;
  h.small = {1, 2, 3, 4};
  h.any = std::vector<std::uint8_t>(1000, 0xA5);
  h.note = "a note";
  for (std::size_t i = 0; i < texts; ++i) h.all.push_back(std::string(i, 'z'));
  h.lv = {types::bottom, types::high};
  return h;
}

}  // namespace

TEST_F(TypesCxx, EveryKindRoundTripsAtItsEdges) {
  types::client c("127.0.0.1", port_);

  types::ints w{};
  EXPECT_EQ(c.numbers({-128, 255, INT64_MIN, UINT64_MAX}, w, 127, 0, INT64_MAX, 0), INT64_MIN);
  EXPECT_EQ(w, (types::ints{127, 0, INT64_MAX, 0}));

  types::level l = types::bottom;
  types::colour back = types::red;
  EXPECT_EQ(c.enums(types::blue, l, back), types::blue);
  EXPECT_EQ(l, types::bottom);
  EXPECT_EQ(back, types::blue);

  std::vector<std::uint8_t> out, both = {1, 2, 3};
  EXPECT_EQ(c.blobs({0, 255, 1, 128}, std::vector<std::uint8_t>(70000, 7), out, both), 4u);
  EXPECT_EQ(out, std::vector<std::uint8_t>(70000, 7));
  EXPECT_EQ(both, (std::vector<std::uint8_t>{3, 2, 1}));

  types::maybe_int i2 = 5;
  types::maybe_text t2 = "left over";
  EXPECT_EQ(c.optionals(INT64_MIN, std::nullopt, i2, t2), 1);
  EXPECT_EQ(i2, types::maybe_int(INT64_MIN));
  EXPECT_EQ(t2, std::nullopt);
  EXPECT_EQ(c.optionals(std::nullopt, "", i2, t2), 2);
  EXPECT_EQ(i2, std::nullopt);
  EXPECT_EQ(t2, types::maybe_text(""));

  types::longs l2;
  types::texts texts2;
  const types::longs many(5000, -1);
  EXPECT_EQ(c.sequences(many, {"", "one", std::string(300, 'q')}, l2, texts2), 5003u);
  EXPECT_EQ(l2, many);
  EXPECT_EQ(texts2, (types::texts{"", "one", std::string(300, 'q')}));
  EXPECT_EQ(c.sequences({}, {}, l2, texts2), 0u);
  EXPECT_TRUE(l2.empty());
  EXPECT_TRUE(texts2.empty());

  const types::holders hs = {a_holder(types::red, 0), a_holder(types::blue, 4)};
  types::holders hback;
  types::maybe_holder m = a_holder(types::blue, 2);
  EXPECT_EQ(c.nested(hs, hback, m), 2);
  EXPECT_EQ(hback, hs);
  types::holder changed = a_holder(types::blue, 2);
  changed.c = types::green;   // what the server does to a present holder
  EXPECT_EQ(m, types::maybe_holder(changed));

  EXPECT_EQ(c.text(std::string(65000, 'a'), 534), std::string(65000, 'a') + std::string(534, 'x'));
  std::string s = "ab";
  EXPECT_EQ(c.edit(s, 0, w), 0);   // an in out string, replaced by the server
  EXPECT_EQ(s, "abx");
  EXPECT_EQ(w.a, 1);
}

TEST_F(TypesCxx, FailuresComeAsErrorsAndChangeNoArgument) {
  types::client c("127.0.0.1", port_);
  const struct {
    const char* what;
    std::function<void()> call;
    std::int32_t errtype;
    int code;
    const char* text;
  } cases[] = {
      {"bytes over their bound", [&] {
         std::vector<std::uint8_t> out = {9}, both = {8};
         c.blobs({1, 2, 3, 4, 5}, {}, out, both);
       }, ZT_ET_RUNTIME, ZTE_SEQTOOLONG, nullptr},
      {"a string over 65534 bytes", [&] { c.text(std::string(65535, 'a'), 0); }, ZT_ET_RUNTIME, ZTE_SEQTOOLONG, nullptr},
      {"a reply over 65534 bytes", [&] { c.text(std::string(65534, 'a'), 1); }, ZT_ET_REMOTE + ZT_ET_RUNTIME,
       ZTE_SEQTOOLONG, nullptr},
      {"the implementation's refusal", [&] {
         std::string s = "kept";
         types::ints w{1, 1, 1, 1};
         c.edit(s, 7, w);
       }, ZT_ET_REMOTE + ZT_ET_APPL, 7, "told to fail"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    try {
      k.call();
      ADD_FAILURE() << "no zt::error";
    } catch (const zt::error& e) {
      EXPECT_EQ(e.errtype(), k.errtype);
      EXPECT_EQ(e.code(), k.code);
      if (k.text) {
        EXPECT_EQ(e.text(), k.text);
      }
      EXPECT_NE(std::string(e.what()), "");
    }
  }
  // the non-throwing form: the error in the result, the arguments as they were
  std::string s = "kept";
  types::ints w{1, 1, 1, 1};
  const zt::result<std::int32_t> r = c.try_edit(s, 7, w);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errtype(), ZT_ET_REMOTE + ZT_ET_APPL);
  EXPECT_EQ(r.error().code(), 7);
  EXPECT_EQ(r.error().text(), "told to fail");
  EXPECT_NE(std::string(r.error().what()).find("told to fail"), std::string::npos) << r.error().what();
  EXPECT_EQ(s, "kept");
  EXPECT_EQ(w, (types::ints{1, 1, 1, 1}));
  EXPECT_THROW((void)r.value(), zt::error);
  const zt::result<std::int32_t> ok = c.try_edit(s, 0, w);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 0);
  EXPECT_EQ(s, "keptx");
}

TEST_F(TypesCxx, ClientsOwnTheirImportsMoveThemAndReleaseThem) {
  const std::int32_t imports = zt_statistics.imports;
  {
    types::client a("127.0.0.1", port_);
    types::client b("127.0.0.1", port_);
    EXPECT_NE(a.sid(), b.sid());
    EXPECT_EQ(zt_sgettype(a.sid()), ZT_SLOT_IMPORTED);
    const int sid = a.sid();
    types::client moved(std::move(a));
    EXPECT_EQ(moved.sid(), sid);
    EXPECT_EQ(a.sid(), -1);
    const zt::result<std::string> none = a.try_text("x", 0);   // a moved-from client has no import
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().errtype(), ZT_ET_RUNTIME);
    b = std::move(moved);   // b's own import is released, b takes moved's
    EXPECT_EQ(b.sid(), sid);
    EXPECT_EQ(b.text("y", 2), "yxx");
    EXPECT_EQ(_types_import, -1) << "the C stubs' import is left as it was";
  }
  EXPECT_EQ(zt_statistics.imports, imports + 2);
  for (int sid = 0; sid < ZT_MAX_SERVICES; ++sid)
    if (zt_sgettype(sid) == ZT_SLOT_IMPORTED) {
      EXPECT_STRNE(zt_sgetptr(sid)->name, "types") << sid;
    }
  EXPECT_THROW(types::client("-no-such-host", port_), zt::error);
}

// alpha and beta both define `record item` and a procedure `get`: their namespaces keep them apart.
TEST(TwoServicesCxx, BothServicesOfOneServerFromOneProgram) {
  ztgen_test::scratch dir;
  const std::uint16_t port = ztgen_test::free_udp_port();
  const pid_t server = ztgen_test::spawn({TWO_SERVER_PATH, std::to_string(port)}, "/dev/null", dir.file("server.err"));
  ASSERT_GT(server, 0);
  ASSERT_TRUE(ztgen_test::wait_until_bound(port));
  {
    alpha::client a("127.0.0.1", port);
    beta::client b("127.0.0.1", port);
    EXPECT_EQ(a.get(alpha::item{14}), 42);
    const zt::result<std::string> s = b.try_get(beta::item{"beta"});
    ASSERT_TRUE(s) << s.error().what();
    EXPECT_EQ(*s, "beta!");
  }
  ztgen_test::stop(server);
  EXPECT_EQ(ztgen_test::read_file(dir.file("server.err")), "");
}

// The C++ client against the C++ server, served by serve() or from a loop of its own (listen() and
// zt_loop_step): the same answers as from the C server, an implementation's zt::application_error
// as the caller's errtype 1050, and messages counted through to their implementation with every
// buffer of the server released.
class TypesCxxServer : public testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(ServedBy, TypesCxxServer, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Loop" : "Serve"; });

TEST_P(TypesCxxServer, AnswersAsTheCServerAndRunsEveryMessage) {
  ztgen_test::scratch dir;
  const std::uint16_t port = ztgen_test::free_udp_port();
  std::vector<std::string> args{TYPES_CXX_SERVER_PATH, std::to_string(port)};
  if (GetParam()) args.push_back("loop");
  const pid_t server = ztgen_test::spawn(args, "/dev/null", dir.file("server.err"));
  ASSERT_GT(server, 0);
  ASSERT_TRUE(ztgen_test::wait_until_bound(port));
  {
    types::client c("127.0.0.1", port);
    types::ints w{};
    EXPECT_EQ(c.numbers({-128, 255, INT64_MIN, UINT64_MAX}, w, 127, 0, INT64_MAX, 0), INT64_MIN);
    EXPECT_EQ(w, (types::ints{127, 0, INT64_MAX, 0}));
    types::holders back;
    types::maybe_holder m = a_holder(types::blue, 3);
    EXPECT_EQ(c.nested({a_holder(types::red, 5)}, back, m), 1);
    EXPECT_EQ(back, (types::holders{a_holder(types::red, 5)}));
    EXPECT_EQ(m->c, types::green);
    std::string s = "kept";
    const zt::result<std::int32_t> r = c.try_edit(s, 9, w);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().errtype(), ZT_ET_REMOTE + ZT_ET_APPL);
    EXPECT_EQ(r.error().code(), 9);
    EXPECT_EQ(r.error().text(), "told to fail");
    EXPECT_EQ(s, "kept");

    std::int32_t count = 0, blocks = 0, blocks_before = 0;
    std::int64_t sum = 0;
    std::uint32_t dropped = 0;
    c.told(count, sum, blocks_before, dropped);
    for (int i = 0; i < 200; ++i) EXPECT_GE(c.tell(i, std::vector<std::uint8_t>(3, 1)), 0);
    c.told(count, sum, blocks, dropped);   // a call after the messages: the server has taken them all
    EXPECT_EQ(count, 200);
    EXPECT_EQ(sum, 199 * 200 / 2 + 3 * 200);
    EXPECT_EQ(blocks, blocks_before) << "blocks the server holds after 200 messages";
    EXPECT_EQ(dropped, 0u);
  }
  ztgen_test::stop(server);
  EXPECT_EQ(ztgen_test::read_file(dir.file("server.err")), "");
}

namespace {

// Steps the loop until `until` holds, at most ms.
bool step_until(int ms, const std::function<bool()>& until) {
  for (int i = 0; i < ms && !until(); ++i) {
    zt_loop_step(0);
    ::usleep(1000);
  }
  return until();
}

zt::task edit_later(types::client& c, std::string& s, std::int32_t code, types::ints& w,
                    std::optional<zt::result<std::int32_t>>& out) {
  out.emplace(co_await c.edit_async(s, code, w));
}

}  // namespace

// The asynchronous forms give what the synchronous one gives: the same values in the out and in
// out arguments, the same error (type, code, text, module, line) and no argument changed by a
// failure; with a deadline in the options a call to nobody fails at the deadline, as RX code 1.
TEST_F(TypesCxx, AsynchronousFormsGiveTheSameResultsAndErrors) {
  ASSERT_EQ(zt_loop_open(), 0);
  types::client c("127.0.0.1", port_);
  for (const std::int32_t code : {0, 7}) {
    SCOPED_TRACE(code);
    std::string s0 = "kept", s1 = "kept", s2 = "kept";
    types::ints w0{1, 1, 1, 1}, w1{1, 1, 1, 1}, w2{1, 1, 1, 1};
    const zt::result<std::int32_t> sync = c.try_edit(s0, code, w0);
    std::optional<zt::result<std::int32_t>> by_callback, by_coroutine;
    c.edit_async(s1, code, w1, [&](zt::result<std::int32_t> r) { by_callback.emplace(std::move(r)); });
    edit_later(c, s2, code, w2, by_coroutine);
    ASSERT_TRUE(step_until(3000, [&] { return by_callback && by_coroutine; }));
    for (const auto* r : {&*by_callback, &*by_coroutine}) {
      EXPECT_EQ(r->ok(), sync.ok());
      if (sync.ok()) {
        EXPECT_EQ(**r, *sync);
      } else {
        EXPECT_EQ(r->error().errtype(), sync.error().errtype());
        EXPECT_EQ(r->error().code(), sync.error().code());
        EXPECT_EQ(r->error().text(), sync.error().text());
        EXPECT_EQ(r->error().file(), sync.error().file());
        EXPECT_EQ(r->error().line(), sync.error().line());
      }
    }
    EXPECT_EQ(s1, s0);
    EXPECT_EQ(s2, s0);
    EXPECT_EQ(w1, w0);
    EXPECT_EQ(w2, w0);
  }
  // a structured value through the coroutine form
  types::ints w{};
  std::optional<zt::result<std::int64_t>> n;
  [](types::client& k, types::ints& out, std::optional<zt::result<std::int64_t>>& r) -> zt::task {
    r.emplace(co_await k.numbers_async({-128, 255, INT64_MIN, UINT64_MAX}, out, 127, 0, INT64_MAX, 0));
  }(c, w, n);
  ASSERT_TRUE(step_until(3000, [&] { return n.has_value(); }));
  ASSERT_TRUE(*n);
  EXPECT_EQ(**n, INT64_MIN);

  // the deadline of the options, toward a port where nobody answers
  types::client nobody("127.0.0.1", ztgen_test::free_udp_port());
  std::optional<zt::result<std::string>> t;
  const auto t0 = std::chrono::steady_clock::now();
  nobody.text_async("x", 0, [&](zt::result<std::string> r) { t.emplace(std::move(r)); },
                    zt::call_options{.deadline = std::chrono::milliseconds(150)});
  ASSERT_TRUE(step_until(3000, [&] { return t.has_value(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  ASSERT_FALSE(*t);
  EXPECT_EQ(t->error().errtype(), ZT_ET_RX);
  EXPECT_TRUE(t->error().code() == RXE_XMIT_TIMEOUT || t->error().code() == RXE_NOPORT) << t->error().what();
  // a client that goes cancels what it has under way: no callback after it, and the callback
  // with what it holds is released
  bool called = false;
  const auto held = std::make_shared<int>(0);
  {
    types::client gone("127.0.0.1", ztgen_test::free_udp_port());
    gone.text_async("y", 0, [&called, held](zt::result<std::string>) { called = true; });
    const std::int64_t id = gone.text_async("z", 0, [&called, held](zt::result<std::string>) { called = true; });
    EXPECT_EQ(zt_call_cancel(id), 1);   // cancelled by its id: released with the client
  }
  step_until(200, [] { return false; });
  EXPECT_FALSE(called);
  EXPECT_EQ(held.use_count(), 1) << "the callbacks of the cancelled calls were never released";
}
