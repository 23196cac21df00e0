// ztgen_hostile_test: what an interface file, or a datagram against generated stubs, can make a
// program do. Interface files are read by the library ztgen_lang for ztgen and ztcall alike: an
// endless import chain, a device, a FIFO or a huge file is refused at its place, quickly. Stubs
// allocate from wire data no more than a bounded multiple of the bytes that arrived, and keep large
// values off the stack.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hostile_client.h"
#include "tests/ztgen_support.h"

using ztgen_test::run;
using ztgen_test::scratch;
using ztgen_test::write_file;

namespace {

// Runs ztgen (and ztcall's `list`, which reads the file the same way) on `top`; each must end
// within a few seconds with its status for a bad file and `want` in its report.
void expect_refused(const scratch& dir, const std::string& top, const std::string& want) {
  const auto g = run({ZTGEN_PATH, "-o", dir.path(), top}, dir, std::chrono::seconds(10));
  EXPECT_GE(g.status, 1) << "ztgen: " << g.err;   // not killed at the time limit (-1), not 0
  EXPECT_NE(g.err.find(want), std::string::npos) << "ztgen: " << g.err;
#ifdef ZTCALL_PATH
  const auto c = run({ZTCALL_PATH, "-i", top, "list"}, dir, std::chrono::seconds(10));
  EXPECT_EQ(c.status, 2) << "ztcall: " << c.err;
  EXPECT_NE(c.err.find(want), std::string::npos) << "ztcall: " << c.err;
#endif
}

}  // namespace

TEST(HostileInterfaceFiles, ChainsDevicesFifosAndHugeFilesAreRefusedAtTheirPlace) {
  scratch dir;
  // a chain of 2,000 imports, each file importing the next
  for (int i = 0; i < 2000; ++i)
    write_file(dir.file("c" + std::to_string(i) + ".zti"),
               i + 1 < 2000 ? "import \"c" + std::to_string(i + 1) + ".zti\";\n" : "const int32 end = 1;\n");
  write_file(dir.file("chain.zti"), "import \"c0.zti\";\nservice s 1 { procedure 0: void f(); }\n");
  expect_refused(dir, dir.file("chain.zti"), "c31.zti:1:8: cannot import \"c32.zti\": imports nest deeper than 32 files");

  write_file(dir.file("zero.zti"), "import \"/dev/zero\";\nservice s 1 { procedure 0: void f(); }\n");
  expect_refused(dir, dir.file("zero.zti"), "zero.zti:1:8: cannot import \"/dev/zero\": not a regular file");

  ASSERT_EQ(::mkfifo(dir.file("pipe.zti").c_str(), 0600), 0);   // no writer: a blocking open would wait for good
  write_file(dir.file("fifo.zti"), "import \"pipe.zti\";\nservice s 1 { procedure 0: void f(); }\n");
  expect_refused(dir, dir.file("fifo.zti"), "fifo.zti:1:8: cannot import \"pipe.zti\": not a regular file");

  write_file(dir.file("huge.zti"), std::string(1048577, '\n'));
  write_file(dir.file("big.zti"), "import \"huge.zti\";\nservice s 1 { procedure 0: void f(); }\n");
  expect_refused(dir, dir.file("big.zti"), "big.zti:1:8: cannot import \"huge.zti\": larger than 1048576 bytes");

  // wide rather than deep: every file is read once, and 256 files at most
  std::string wide;
  for (int i = 0; i < 300; ++i) {
    write_file(dir.file("w" + std::to_string(i) + ".zti"), "const int32 w" + std::to_string(i) + " = 1;\n");
    wide += "import \"w" + std::to_string(i) + ".zti\";\n";
  }
  write_file(dir.file("wide.zti"), wide + "service s 1 { procedure 0: void f(); }\n");
  expect_refused(dir, dir.file("wide.zti"), "wide.zti:257:8: cannot import \"w256.zti\": a service imports at most 256 files");

  // types held within one another, 20,000 deep in 400 KB: every reader of a value follows the
  // nesting on its stack, so it is bounded (64), and the bound itself is allowed
  std::string deep = "service s 1 {\n  optional<int32> t0;\n";
  for (int i = 1; i < 20000; ++i)
    deep += "  optional<t" + std::to_string(i - 1) + "> t" + std::to_string(i) + ";\n";
  write_file(dir.file("deep.zti"), deep + "  procedure 0: void f(in t19999 v);\n}\n");
  expect_refused(dir, dir.file("deep.zti"), "deep.zti:66:17: type 't64' nests 65 types deep, more than 64");
  std::string at_bound = "service s 1 {\n  record t0 { int32 a; }\n";
  for (int i = 1; i < 64; ++i)
    at_bound += "  optional<t" + std::to_string(i - 1) + "> t" + std::to_string(i) + ";\n";
  write_file(dir.file("bound.zti"), at_bound + "  procedure 0: void f(in t63 v);\n}\n");
  const auto b = run({ZTGEN_PATH, "-o", dir.path(), dir.file("bound.zti")}, dir, std::chrono::seconds(10));
  EXPECT_EQ(b.status, 0) << b.err;

  // the file named on the command line itself
  expect_refused(dir, "/dev/zero", "cannot read /dev/zero: not a regular file");
  expect_refused(dir, dir.file("pipe.zti"), "cannot read " + dir.file("pipe.zti") + ": not a regular file");
  expect_refused(dir, dir.file("huge.zti"), "cannot read " + dir.file("huge.zti") + ": larger than 1048576 bytes");

  // a chain within the bound is read
  write_file(dir.file("c31.zti"), "const int32 end = 1;\n");
  const auto ok = run({ZTGEN_PATH, "-o", dir.path(), dir.file("chain.zti")}, dir, std::chrono::seconds(10));
  EXPECT_EQ(ok.status, 0) << ok.err;
}

// What a value can make a receiver hold is bounded when the stubs are made: a value takes at most
// 64 MiB in memory, and the elements of an unbounded sequence at most 64 times their smallest
// encoding (an optional or a bounded sequence holds its largest value inline, so a byte of wire
// could stand for a whole record). Large values are accepted with a warning.
TEST(HostileStubs, TheGeneratorRefusesValuesThatMultiplyMemory) {
  const struct {
    std::string decls;
    const char* error;   // null: accepted
  } cases[] = {
      {"record big { int32 a[16384]; }\n  optional<big> maybe;\n  sequence<maybe> many;\n"
       "  procedure 0: int32 f(in many m);",
       "t.zti:4:19: sequence 'many': an element takes 65540 bytes in memory for as few as 1 on the wire, so a "
       "receiver would allocate more than 64 times the bytes that arrive"},
      {"sequence<int32, 64> row;\n  sequence<row> rows;\n  procedure 0: int32 f(in rows r);",
       "t.zti:3:17: sequence 'rows': an element takes 260 bytes in memory for as few as 2 on the wire"},
      {"record block { int32 a[65535]; }\n  record r { block b[257]; }\n  procedure 0: int32 f(in r v);",
       "t.zti:3:10: type 'r' takes 67369980 bytes in memory, more than 67108864"},
      {"record block { int32 a[65535]; }\n  procedure 0: int32 f(in block b[257]);",
       "t.zti:3:33: parameter 'b' takes 67369980 bytes in memory, more than 67108864"},
      {"record wide { int64 a[7]; }\n  optional<wide> w;\n  sequence<w> ws;\n  procedure 0: int32 f(in ws v);",
       nullptr},   // 64 bytes for one: the most allowed
      // a receiver copies the default text of a string that an older sender left out: 8 bytes on
      // the wire (the length, then a) would take a copy of 600 characters each
      {"extensible record e { int32 a; string s since 2 = \"" + std::string(600, 'x') +
           "\"; }\n  sequence<e> es;\n  procedure 0: int32 f(in es v);",
       "t.zti:3:15: sequence 'es': an element takes 641 bytes in memory for as few as 8 on the wire"},
      {"extensible record e { int32 a; string s since 2 = \"" + std::string(1200, 'x') +
           "\"; }\n  record many { e v[65535]; }\n  procedure 0: int32 f(in many m);",
       "t.zti:3:10: type 'many' takes 81328935 bytes in memory, more than 67108864"},
      // each call clears the values of all parameters: 64 MiB apiece, beyond it together
      {"record block { int32 a[65535]; }\n  record half { block b[128]; }\n  optional<half> maybe;\n"
       "  procedure 0: int32 f(in maybe a, in maybe b, in maybe c);",
       "t.zti:5:3: the values of 'f' take 100661776 bytes in memory on one side, more than 67108864"},
      {"extensible record e { int32 a; string s since 2 = \"hi\"; }\n  sequence<e> es;\n"
       "  procedure 0: int32 f(in es v);",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decls);
    scratch dir;
    write_file(dir.file("t.zti"), "service t 1 {\n  " + c.decls + "\n}\n");
    const auto r = run({ZTGEN_PATH, "-o", dir.path(), dir.file("t.zti")}, dir);
    if (!c.error) {
      EXPECT_EQ(r.status, 0) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find(dir.file(c.error)), 0u) << r.err;
  }
  scratch dir;
  const auto r = run({ZTGEN_PATH, "-o", dir.path(), ZT_SOURCE_DIR "/tests/ztgen/hostile.zti"}, dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("hostile.zti:11:3: warning: each call of 'take' allocates and clears 13631288 bytes for its values"),
            std::string::npos) << r.err;
}

namespace {

class HostileCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = ztgen_test::free_udp_port();
    pid_ = ztgen_test::spawn({HOSTILE_SERVER, std::to_string(port_)}, "/dev/null", dir_.file("server.err"));
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(ztgen_test::wait_until_bound(port_));
    sid_ = import_hostile("127.0.0.1", port_);
    ASSERT_GE(sid_, 0) << zt_perrorstr();
  }
  void TearDown() override {
    if (sid_ >= 0) free_hostile(sid_);
    ztgen_test::stop(pid_);
  }
  // A call of procedure pr with the data given, through zt_call: the reply's data, or null with the
  // error record set.
  bool call(std::uint16_t pr, std::int32_t check, const std::vector<std::uint8_t>& data) {
    const std::int32_t len = std::int32_t(ZT_CALLHDR_LEN + data.size());
    auto* buf = static_cast<std::uint8_t*>(zt_allocate(len));
    if (!buf) return false;
    if (!data.empty()) std::memcpy(buf + ZT_CALLHDR_LEN, data.data(), data.size());
    std::uint8_t* r = zt_call(ZT_RPC_CALL, sid_, pr, check, buf, len);
    if (r) zt_deallocate(r);
    return r != nullptr;
  }

  scratch dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  int sid_ = -1;
};

}  // namespace

// A 41-byte datagram (one byte of data) to a procedure whose record parameter takes 13 MiB: the
// server stub keeps it on the heap, refuses the short data with code 9 and serves on; the whole
// record, sent for real, crosses both ways.
TEST_F(HostileCalls, ARecordOfThirteenMegabytesLeavesTheStackAlone) {
  EXPECT_FALSE(call(0, 1, {7}));
  EXPECT_EQ(errtype, ZT_ET_REMOTE + ZT_ET_RUNTIME);
  EXPECT_EQ(errno, ZTE_INCOMPLETE_RECV);
  EXPECT_GT(hostile_peak(), 0) << zt_perrorstr();   // still serving
  const auto h = std::make_unique<hostile_huge>();
  std::memset(h.get(), 0, sizeof *h);
  h->b[0].a[0] = 40;
  h->b[51].a[65534] = 2;
  EXPECT_EQ(hostile_take(h.get()), 42) << zt_perrorstr();
}

// Elements at the bound (64 bytes in memory for the 1 byte of an absent optional) in a call of
// 256 KiB: what the server's peak resident size grows by stays within 64 times the bytes sent,
// beside what RX and the dispatcher hold of the call itself (the shape refused above would take
// 65540 times).
TEST_F(HostileCalls, AllocationsStayWithinTheBoundOfTheBytesThatArrived) {
  const std::int64_t before = hostile_peak();
  ASSERT_GT(before, 0) << zt_perrorstr();
  const std::uint32_t n = 256 * 1024;
  std::vector<std::uint8_t> data(4 + n, 0);   // a count, then n absent optionals
  data[0] = std::uint8_t(n >> 24);
  data[1] = std::uint8_t(n >> 16);
  data[2] = std::uint8_t(n >> 8);
  data[3] = std::uint8_t(n);
  ASSERT_TRUE(call(1, 2, data)) << zt_perrorstr();
  const std::int64_t after = hostile_peak();
  // 64 times the bytes for the elements, a few times for what RX and the dispatcher hold of the
  // call, and room for the allocator's own (and a sanitizer's shadow)
  const std::int64_t bound_kib = (64 + 8) * std::int64_t(data.size()) / 1024 + 8192;
  EXPECT_LE(after - before, bound_kib) << "peak " << before << " KiB, then " << after << " KiB";
  EXPECT_GE(after - before, 64 * std::int64_t(n) / 1024 / 2) << "the elements were not allocated at all?";
}
