// The client side of "kiv": the stubs against a fake server, the import, _fptr, kiv's options and
// texts.
#include <gtest/gtest.h>

#include <cmath>
#include <type_traits>
#include <string>
#include <vector>

#include "kiv/kiv.h"
#include "tests/kiv_support.h"

namespace {

// The three tables here are indexed by procedure number, the same number call_stub switches on, so
// a reordered entry makes a test compare one stub with another's name or failure value. Loops from
// 0 to 9 send each stub through call_stub and compare result, out value and status as bit
// patterns. These names, parentheses included, are also the errstring a stub leaves after a short
// reply.
const char* const NAMES[10] = {"charx()", "char2()",  "short2()", "long2()",  "ushort2()",
                               "ulong2()", "usspx()", "ulspx()",  "float2()", "double2()"};
// Failure values as bit patterns: 255, -1, 65535, 4294967295 and -1.0 at each stub's width.
const std::uint64_t FAILURE[10] = {255,    255,        0xFFFF,     0xFFFFFFFF,
                                   0xFFFF, 0xFFFFFFFF, 0xFFFF,     0xFFFFFFFF,
                                   0xBF800000, 0xBFF0000000000000ull};

// Copies the representation instead of converting the number, so comparisons are exact to the last
// bit: -1.0f gives 0xBF800000, where a cast would not. The 32 bits are zero-extended to 64.
std::uint64_t bits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
std::uint64_t bits(double d) {
  std::uint64_t u;
  std::memcpy(&u, &d, 8);
  return u;
}
// The inverse of bits(). A 4-byte T takes the low 32 bits of u and drops the rest, so 0x40490FDB
// becomes the single-precision pi. Narrowing to w first keeps this independent of byte order,
// which copying 4 bytes straight out of u would not be.
template <typename T> T from_bits(std::uint64_t u) {
  T v;
  if constexpr (sizeof(T) == 4) {
    const std::uint32_t w = std::uint32_t(u);
    std::memcpy(&v, &w, 4);
  } else {
    std::memcpy(&v, &u, 8);
  }
  return v;
}

// An integer stub with 'in' and 'out' as bit patterns of its width.
template <typename T>
std::uint64_t call_int(T (*stub)(T, T*), std::uint64_t in, std::uint64_t* out) {
  using U = std::make_unsigned_t<T>;
  // Seeded from the caller's pattern, so that a stub that stores nothing hands the same pattern
  // back through *out.
  T o = T(*out);
  const T r = stub(T(in), &o);
  *out = U(o);
  // Going through the unsigned type of the same width stops sign extension: a short -1 comes back
  // as 0xFFFF, as FAILURE has it, and not as sixteen F digits.
  return U(r);
}
// The floating-point counterpart of call_int. Values go in and out by bit pattern, while status is
// passed straight to the stub, which reads and writes the caller's variable.
template <typename T>
std::uint64_t call_real(T (*stub)(T, T*, std::int16_t*), std::uint64_t in, std::uint64_t* out,
                        std::int16_t* status) {
  T o = from_bits<T>(*out);
  const T r = stub(from_bits<T>(in), &o, status);
  *out = bits(o);
  return bits(r);
}

// Calls stub pr with 'in' given as a bit pattern; *out and *status go in (so that untouched
// values can be seen) and come back; the result comes back as a bit pattern.
std::uint64_t call_stub(int pr, std::uint64_t in, std::uint64_t* out, std::int16_t* status) {
  // Only float2 and double2 are given status. For the other eight the caller's value comes back as
  // it went in, which is why the case table lists equal status columns for them. An unknown number
  // gives 0, which is not in FAILURE.
  switch (pr) {
    case KIV_CHARX: return call_int(charx, in, out);
    case KIV_CHAR2: return call_int(char2, in, out);
    case KIV_SHORT2: return call_int(short2, in, out);
    case KIV_LONG2: return call_int(long2, in, out);
    case KIV_USHORT2: return call_int(ushort2, in, out);
    case KIV_ULONG2: return call_int(ulong2, in, out);
    case KIV_USSPX: return call_int(usspx, in, out);
    case KIV_ULSPX: return call_int(ulspx, in, out);
    case KIV_FLOAT2: return call_real(float2, in, out, status);
    case KIV_DOUBLE2: return call_real(double2, in, out, status);
    default: return 0;
  }
}

// Patterns that no answer below contains, so that a store through 'out' always shows.
const std::uint64_t UNTOUCHED[10] = {0x5A, 0x5A, 0x5A5A, 0x5A5A5A5A, 0x5A5A, 0x5A5A5A5A, 0x5A5A,
                                     0x5A5A5A5A, 0x5A5A5A5A, 0x5A5A5A5A5A5A5A5Aull};

TEST(KivImport, BindGivesThePreviousImportAndFreeLeavesNone) {
  // The current import is state shared by the whole process, so the test first sets it to -1,
  // meaning none, whatever ran before. The 5 and 7 are plain numbers: binding contacts no server.
  bind_kiv(-1);
  EXPECT_EQ(bind_kiv(5), -1);
  EXPECT_EQ(bind_kiv(7), 5);
  EXPECT_EQ(free_kiv(42), -1);  // not an import here, and not the current one either
  // 7 was still bound before free_kiv(42). Getting -1 here shows that the call dropped the current
  // import although it was given another number.
  EXPECT_EQ(bind_kiv(3), -1);
}

TEST(KivImport, UnresolvableHostFailsAndLeavesNoImport) {
  // Binding 9 first gives the later check its meaning: the -1 from bind_kiv then shows that the
  // failed import cleared an existing binding, not that there was none.
  bind_kiv(9);
  EXPECT_EQ(import_kiv("-no-such-host", 1807), -1);
  EXPECT_EQ(errtype, ZT_ET_RX);
  EXPECT_EQ(bind_kiv(-1), -1);
  zt_closeup();
}

TEST(KivStubs, WithoutImportEveryStubFailsAndStoresNothing) {
  bind_kiv(-1);
  for (int pr = 0; pr < 10; ++pr) {
    SCOPED_TRACE(NAMES[pr]);
    std::uint64_t out = UNTOUCHED[pr];
    // A marker that differs from the 0 and -1 used as status elsewhere, so that a store by float2
    // or double2 would show.
    std::int16_t status = 77;
    EXPECT_EQ(call_stub(pr, 1, &out, &status), FAILURE[pr]);
    EXPECT_EQ(out, UNTOUCHED[pr]);
    EXPECT_EQ(status, 77);
    EXPECT_EQ(errtype, ZT_ET_RUNTIME);
    EXPECT_EQ(errno, ZTE_NOSERVICETYPE);
  }
}

// The pointer from _fptr refers to storage that the next call overwrites. After the second call a
// and b are the same address, so *a has become 0.1 as well, and a caller must use the value before
// calling again.
TEST(KivFptr, HoldsTheSinglePrecisionValueUntilTheNextCall) {
  float* a = _fptr(KIV_PI);
  EXPECT_EQ(bits(*a), 0x40490FDBu);
  float* b = _fptr(0.1);
  EXPECT_EQ(a, b);  // one cell
  // Compared by bits because 0.1 has no exact binary form, and the single-precision value differs
  // from the double 0.1. The -1.5 below is exact in both widths and can be compared directly.
  EXPECT_EQ(bits(*b), 0x3DCCCCCDu);
  EXPECT_EQ(*_fptr(-1.5), -1.5f);
}

class KivStubsAgainstFake : public testing::Test {
 protected:
  // Starts the fake with the given fault, then imports from its port, which is known only once it
  // runs. The import also becomes the current one that the stubs use, so each test calls this
  // before any stub. It returns void because the ASSERT macros leave a function with a plain
  // return.
  void start(kivtest::fault f) {
    fake_ = kivtest::start_fake(f);
    ASSERT_GT(fake_.pid, 0);
    sid_ = import_kiv("127.0.0.1", fake_.port);
    ASSERT_GE(sid_, 0) << zt_perrorstr();
  }
  void TearDown() override {
    // Runs after a failed start as well, so the import is freed only if there was one. The client
    // side is closed while the server still exists, and the server is stopped last.
    if (sid_ >= 0) free_kiv(sid_);
    zt_closeup();
    kivtest::stop_child(fake_.pid);
  }
  kivtest::fake_server fake_{-1, -1};
  int sid_ = -1;
};

TEST_F(KivStubsAgainstFake, EdgeValuesCrossIntactBothWays) {
  start(kivtest::FAULT_NONE);
  // Each stub returns its input and stores a second value through out. For the numeric types that
  // is the double, wrapped to the width: 200 * 2 = 400 gives 144 in 8 bits, and 40000 * 2 = 80000
  // gives 14464 in 16. charx stores the logical negation, and usspx and ulspx a constant whatever
  // comes in. Doubling a real adds one to its exponent, so 0x40490FDB becomes 0x40C90FDB. Status
  // survives for pi at the type's own precision and turns to -1 otherwise, even for a double
  // holding the single-precision pi.
  const struct {
    int pr;
    std::uint64_t in, result, out;
    std::int16_t status_in, status_out;
  } CASES[] = {
      {KIV_CHARX, 0, 0, 1, 0, 0},
      {KIV_CHARX, 5, 5, 0, 0, 0},
      {KIV_CHAR2, 127, 127, 254, 0, 0},
      {KIV_CHAR2, 200, 200, 144, 0, 0},
      {KIV_CHAR2, 255, 255, 254, 0, 0},  // the failure value is also a value that can come back
      {KIV_SHORT2, 16383, 16383, 32766, 0, 0},
      {KIV_SHORT2, 16384, 16384, 0x8000, 0, 0},
      {KIV_LONG2, 0x40000000, 0x40000000, 0x80000000, 0, 0},
      {KIV_LONG2, 1073741823, 1073741823, 2147483646, 0, 0},
      {KIV_USHORT2, 40000, 40000, 14464, 0, 0},
      {KIV_ULONG2, 2147483647, 2147483647, 4294967294u, 0, 0},
      {KIV_USSPX, 0x1234, 0x1234, 0x1234, 0, 0},
      {KIV_USSPX, 0x00FF, 0x00FF, 0x1234, 0, 0},
      {KIV_ULSPX, 0x12345678, 0x12345678, 0x12345678, 0, 0},
      {KIV_ULSPX, 0x000000FF, 0x000000FF, 0x12345678, 0, 0},
      {KIV_FLOAT2, 0x40490FDB, 0x40490FDB, 0x40C90FDB, 0, 0},
      {KIV_FLOAT2, 0x40490FDB, 0x40490FDB, 0x40C90FDB, 7, 7},  // status travels both ways
      {KIV_FLOAT2, 0x40400000, 0x40400000, 0x40C00000, 0, -1},
      {KIV_DOUBLE2, 0x400921FB54442D18ull, 0x400921FB54442D18ull, 0x401921FB54442D18ull, 0, 0},
      {KIV_DOUBLE2, 0x400921FB60000000ull, 0x400921FB60000000ull, 0x401921FB60000000ull, 3, -1},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(testing::Message() << NAMES[c.pr] << " in 0x" << std::hex << c.in);
    std::uint64_t out = UNTOUCHED[c.pr];
    std::int16_t status = c.status_in;
    EXPECT_EQ(call_stub(c.pr, c.in, &out, &status), c.result) << zt_perrorstr();
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(status, c.status_out);
  }
}

// A reply shorter than the layout is never read: the failure value, nothing stored, code 9.
TEST_F(KivStubsAgainstFake, ShortRepliesGiveTheFailureValueWithCode9) {
  start(kivtest::FAULT_ALL_SHORT);
  for (int pr = 0; pr < 10; ++pr) {
    SCOPED_TRACE(NAMES[pr]);
    std::uint64_t out = UNTOUCHED[pr];
    std::int16_t status = 0;
    EXPECT_EQ(call_stub(pr, pr == KIV_FLOAT2 ? 0x40490FDB : 1, &out, &status), FAILURE[pr]);
    EXPECT_EQ(out, UNTOUCHED[pr]);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(errtype, ZT_ET_RUNTIME);
    EXPECT_EQ(errno, ZTE_INCOMPLETE_RECV);
    // The stub puts its own name in errstring, so the loop also shows that each one reports itself
    // and not a neighbour.
    EXPECT_STREQ(errstring, NAMES[pr]);
    EXPECT_STREQ(errfile, "kiv_cl");
  }
}

TEST_F(KivStubsAgainstFake, ErrorReplyGivesTheFailureValueAndTheRemoteError) {
  start(kivtest::FAULT_LONG2_ERROR);
  std::int32_t out = 0x5A5A;
  // long2 is called directly here, so the failure value is the signed -1 and not the pattern
  // 0xFFFFFFFF from the table.
  EXPECT_EQ(long2(1073741823, &out), -1);
  EXPECT_EQ(out, 0x5A5A);
  // An error reported by the server arrives with 1000 added to its type, which tells it from a
  // local one. The number and text are the ones the server sent.
  EXPECT_EQ(errtype, 1000 + ZT_ET_APPL);
  EXPECT_EQ(errno, 5);
  EXPECT_STREQ(errstring, "fake refusal");
  std::uint8_t o = 0;  // and the next call goes through as usual
  EXPECT_EQ(char2(127, &o), 127);
  EXPECT_EQ(o, 254);
}

// ---- kiv's command line and texts

TEST(KivOptions, ScanTable) {
  // After the host, options are scanned one argument at a time. A value is taken by its option and
  // then scanned again itself, so "-port -help" sets the port to 0 and still asks for help. A
  // value option at the very end changes nothing, and words without a leading '-' are skipped. The
  // port is kept as given, 67343 included; it is not cut to 16 bits here.
  const struct {
    std::vector<std::string> args;
    kiv_action action;
    const char* host;
    std::int32_t port;
    const char* trace;  // switches expected on afterwards, of "cmr"
  } CASES[] = {
      {{"kiv"}, KIV_USAGE, nullptr, 1807, ""},
      {{"kiv", "-help"}, KIV_RUN, "-help", 1807, ""},  // the first argument is the host
      {{"kiv", "server1"}, KIV_RUN, "server1", 1807, ""},
      {{"kiv", "server1", "-port"}, KIV_RUN, "server1", 1807, ""},
      {{"kiv", "server1", "-port", "2000", "-zttrace", "cm"}, KIV_RUN, "server1", 2000, "cm"},
      {{"kiv", "server1", "-zttrace", "r", "-port", "67343"}, KIV_RUN, "server1", 67343, "r"},
      {{"kiv", "server1", "-host", "server2"}, KIV_RUN, "server2", 1807, ""},
      {{"kiv", "server1", "-port", "2000", "-host"}, KIV_RUN, "server1", 2000, ""},
      {{"kiv", "server1", "-rxtrace", "all", "2000"}, KIV_RUN, "server1", 1807, ""},
      {{"kiv", "server1", "2000"}, KIV_RUN, "server1", 1807, ""},
      {{"kiv", "server1", "-port", "x7"}, KIV_RUN, "server1", 0, ""},
      {{"kiv", "server1", "-help"}, KIV_HELP, "server1", 1807, ""},
      {{"kiv", "server1", "-port", "-help"}, KIV_HELP, "server1", 0, ""},  // value scanned too
      {{"kiv", "server1", "-host", "-x"}, KIV_USAGE, "-x", 1807, ""},
      {{"kiv", "server1", "-rxtrace", "-help"}, KIV_HELP, "server1", 1807, ""},
      {{"kiv", "server1", "-x"}, KIV_USAGE, "server1", 1807, ""},
      {{"kiv", "server1", "-portx", "2000"}, KIV_USAGE, "server1", 1807, ""},  // compared whole
      {{"kiv", "server1", "-hel"}, KIV_USAGE, "server1", 1807, ""},
  };
  for (const auto& c : CASES) {
    std::string line;
    std::vector<char*> argv;
    for (const std::string& a : c.args) {
      line += a + " ";
      // The pointers refer to the strings inside CASES, which outlive the call, so host may still
      // point at one of them when it is compared. The cast is there because argv holds non-const
      // pointers.
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    // Ends argv as main's would be. The count passed below comes from c.args and leaves this entry
    // out.
    argv.push_back(nullptr);
    SCOPED_TRACE(line);
    // The trace switches are global, and one case would otherwise leave its own on for the next.
    zt_trace(nullptr);
    const char* host = nullptr;
    // The caller supplies the default, so 1807 afterwards means that the scan left the port alone.
    std::int32_t port = 1807;
    EXPECT_EQ(kiv_options(int(c.args.size()), argv.data(), &host, &port), c.action);
    EXPECT_EQ(port, c.port);
    if (c.host == nullptr) EXPECT_EQ(host, nullptr); else EXPECT_STREQ(host, c.host);
    const std::string t = c.trace;
    EXPECT_EQ(zttrace.on, t.empty() ? 0 : 1);
    // Each switch is checked both ways: those named in trace must be on and the others off.
    EXPECT_EQ(zttrace.c != 0, t.find('c') != std::string::npos);
    EXPECT_EQ(zttrace.m != 0, t.find('m') != std::string::npos);
    EXPECT_EQ(zttrace.r != 0, t.find('r') != std::string::npos);
  }
  zt_trace(nullptr);
}

// Both texts are compared byte for byte, with their tabs, spaces and spelling. The end-to-end
// tests hold copies of them, so a change in wording has to be made there too.
TEST(KivTexts, UsageAndHelp) {
  EXPECT_EQ(kivtest::capture_stdout([] { usage("kiv"); }),
            "Usage: kiv hostname [-options]\nValid options are (defaults in parenthesis):\n"
            "\t-port <port>         specify tcp/ip port (zt_tst);\n"
            "\t-help  \t       provide some help for other commands;\n\n");
  EXPECT_EQ(kivtest::capture_stdout([] { help(); }),
            "This program tests transmission of basic ZT/RPC types:\n"
            " \t char               (unsigned char, 8 bit)\n"
            " \t boolean            (unsigned char, 8 bit)\n"
            " \t short integer      (short int, 16 bit)\n"
            " \t long integer       (long, 32 bit)\n"
            " \t short cardial      (unsigned short, 16 bit)\n"
            " \t long cardinal      (unsigned long, 32 bit)\n"
            " \t short unspecified  (unsigned short, 16 bit)\n"
            " \t long unspecified   (unsigned long, 32 bit)\n"
            " \t float              (float, IEEE-754, 32 bit)\n"
            " \t long float         (double, IEEE-754, 64 bit)\n");
}

// Both functions end the process, so each runs in a child of the death test. The expected texts
// are regular expressions, hence the escaped full stops. The exit codes differ: 1 for the internal
// fault, 0 for the missing feature.
TEST(KivTexts, FixedExits) {
  // Standard output goes to standard error, where the death test looks.
  EXPECT_EXIT({ ::dup2(2, 1); intern_fault(); }, testing::ExitedWithCode(1),
              "Internal logical problem\\. Contact your supporter\\.\n");
  EXPECT_EXIT({ ::dup2(2, 1); not_yet(); }, testing::ExitedWithCode(0),
              "This feature is not implemented yet\\.\n");
}

}  // namespace
