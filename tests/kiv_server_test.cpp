// The server side of "kiv": implementations, server stubs, the export and kivd's option scan.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "kiv/kiv.h"
#include "tests/kiv_support.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// Indexed by procedure number, and STUB_NAMES, KIV_CALL_LEN and the length tables further down use
// the same index. A new or moved procedure has to change place in all of them together.
const zt_procedure STUBS[10] = {server_charx, server_char2, server_short2, server_long2,
                                server_ushort2, server_ulong2, server_usspx, server_ulspx,
                                server_float2, server_double2};
// More than trace labels: the short-argument test compares errstring with these, parentheses
// included.
const char* const STUB_NAMES[10] = {"server_charx()",   "server_char2()",  "server_short2()",
                                    "server_long2()",   "server_ushort2()", "server_ulong2()",
                                    "server_usspx()",   "server_ulspx()",  "server_float2()",
                                    "server_double2()"};

// Called before a stub or export whose error record is checked, so that values left by an earlier
// call cannot satisfy or spoil the check.
void clear_error() { zt_seterr(ZT_ET_NONE, 0, nullptr, nullptr, 0); }

// Runs a stub the way the dispatcher does, on a heap copy of exactly the argument bytes, so
// that a read past them is caught by the sanitizers.
struct stub_run {
  // Goes in as the number of argument bytes and comes back as the reply length, header included.
  std::int32_t len;
  // Stays null when the stub refuses the call; otherwise the test owns it and releases it with
  // zt_deallocate.
  std::uint8_t* reply;
  std::string out;  // what the stub wrote to standard output
};
// The stub's return value is dropped, so the tests judge a call by the reply, its length, the
// captured output and the error record.
stub_run run_stub(int pr, const bytes& args) {
  std::uint8_t* data = static_cast<std::uint8_t*>(std::malloc(args.size()));
  // An empty vector may hand out a null data(), which memcpy does not allow even for zero bytes.
  if (!args.empty()) std::memcpy(data, args.data(), args.size());
  stub_run r{std::int32_t(args.size()), nullptr, ""};
  r.out = kivtest::capture_stdout([&] { STUBS[pr](data, &r.reply, &r.len); });
  // Freed before any test looks at the reply, so a reply that pointed into the argument data would
  // be caught as well.
  std::free(data);
  return r;
}

// Builds the line float2 prints when it rejects a value, with both numbers right-aligned to 40
// columns. "0.14159265358979312" has 19 characters and gets 21 spaces in front. The text must not
// exceed 40 characters, because the unsigned subtraction would wrap to a huge count.
std::string compare_failed(const char* d) {  // "%40.17f" of pi is 3.14159265358979312
  const std::string pi = "3.14159265358979312";
  return "Compare failed\n " + std::string(40 - std::strlen(d), ' ') + d + "\t," +
         std::string(40 - pi.size(), ' ') + pi + "\n";
}

TEST(KivImplementations, ResultIsInAndOutFollowsTheRuleAtTheTypesWidth) {
  // Bit patterns of 'in' and the expected 'out'; the result must always be 'in'.
  const struct { int pr; std::uint32_t in, out; } CASES[] = {
      {KIV_CHARX, 0, 1},           {KIV_CHARX, 1, 0},           {KIV_CHARX, 5, 0},
      {KIV_CHARX, 255, 0},         {KIV_CHAR2, 127, 254},       {KIV_CHAR2, 200, 144},
      {KIV_SHORT2, 16383, 32766},  {KIV_SHORT2, 16384, 0x8000}, {KIV_SHORT2, 0xFFFF, 0xFFFE},
      {KIV_LONG2, 1073741823, 2147483646}, {KIV_LONG2, 0x40000000, 0x80000000},
      {KIV_LONG2, 0x80000000, 0}, {KIV_USHORT2, 40000, 14464}, {KIV_USHORT2, 32767, 65534},
      {KIV_ULONG2, 2147483647, 4294967294u}, {KIV_ULONG2, 0x80000001u, 2},
      {KIV_USSPX, 0, 0x1234},      {KIV_USSPX, 0xFFFF, 0x1234}, {KIV_ULSPX, 0, 0x12345678},
      {KIV_ULSPX, 0xFFFFFFFFu, 0x12345678}};
  for (const auto& c : CASES) {
    SCOPED_TRACE(testing::Message() << "pr " << c.pr << " in " << c.in);
    std::uint32_t r = 0, out = 0;
    // Each 'out' starts at 9, a value no row expects, so an implementation that never writes it
    // fails.
    switch (c.pr) {
      case KIV_CHARX: { std::uint8_t o = 9; r = charx(std::uint8_t(c.in), &o); out = o; break; }
      case KIV_CHAR2: { std::uint8_t o = 9; r = char2(std::uint8_t(c.in), &o); out = o; break; }
      case KIV_SHORT2: {
        std::int16_t o = 9;
        // The step through uint16_t keeps the sign from spreading: -32768 becomes 0x8000, as the
        // table has it, where a direct widening would give 0xFFFF8000.
        r = std::uint16_t(short2(std::int16_t(c.in), &o));
        out = std::uint16_t(o);
        break;
      }
      case KIV_LONG2: {
        std::int32_t o = 9;
        // The row 0x80000000 goes in as -2147483648, and its double keeps only zero bits within
        // 32.
        r = std::uint32_t(long2(std::int32_t(c.in), &o));
        out = std::uint32_t(o);
        break;
      }
      case KIV_USHORT2: { std::uint16_t o = 9; r = ushort2(std::uint16_t(c.in), &o); out = o; break; }
      case KIV_ULONG2: { std::uint32_t o = 9; r = ulong2(c.in, &o); out = o; break; }
      case KIV_USSPX: { std::uint16_t o = 9; r = usspx(std::uint16_t(c.in), &o); out = o; break; }
      case KIV_ULSPX: { std::uint32_t o = 9; r = ulspx(c.in, &o); out = o; break; }
    }
    // For charx this also means that 5 comes back as 5 and is not reduced to 1.
    EXPECT_EQ(r, c.in);
    EXPECT_EQ(out, c.out);
  }
  // The table compares bit patterns only; these calls pin the signed values. 16384 doubled is
  // 32768, one past the int16_t maximum, and wraps to -32768.
  std::int16_t o = 0;
  EXPECT_EQ(short2(16384, &o), 16384);
  EXPECT_EQ(o, -32768);
  std::int32_t lo = 0;
  long2(0x40000000, &lo);
  EXPECT_EQ(lo, -2147483647 - 1);
}

TEST(KivImplementations, FloatAndDoubleJudgeInAgainstPi) {
  // Lies about 8.7e-8 above the double value of pi: near enough for float2, but not for double2,
  // as the two tables show.
  const float single_pi = float(KIV_PI);
  const struct {
    double in;
    // The rows with 7 show that an accepted value leaves the status as it was; it is not reset to
    // 0.
    std::int16_t status_in, status_out;
    const char* text;  // what float2 writes, "" for nothing
  } FLOATS[] = {{single_pi, 0, 0, ""},
                {single_pi, 7, 7, ""},
                {3.0, 0, -1, "0.14159265358979312"},
                {3.0, 7, -1, "0.14159265358979312"},
                {std::nan(""), 5, 5, ""}};  // a NaN is not farther than the bound
  for (const auto& c : FLOATS) {
    SCOPED_TRACE(testing::Message() << "float2 " << c.in << " status " << c.status_in);
    float out = 0.0f, r = 0.0f;
    std::int16_t status = c.status_in;
    const std::string text = kivtest::capture_stdout([&] { r = float2(float(c.in), &out, &status); });
    EXPECT_EQ(status, c.status_out);
    EXPECT_EQ(text, *c.text ? compare_failed(c.text) : "");
    // NaN is unequal even to itself, so the equality checks below would fail on a correct result.
    if (std::isnan(c.in)) continue;
    EXPECT_EQ(r, float(c.in));         // the result and 'out' stand whatever the judgement
    EXPECT_EQ(out, 2.0f * float(c.in));
  }
  // Stricter than float2: the next double above pi already gives -1, and so does NaN, which float2
  // lets pass.
  const struct { double in; std::int16_t status_in, status_out; } DOUBLES[] = {
      {KIV_PI, 0, 0}, {KIV_PI, 7, 7}, {double(single_pi), 0, -1},  // 3.1415927410125732
      {std::nextafter(KIV_PI, 4.0), 3, -1}, {std::nan(""), 0, -1}, {3.0, 0, -1}};
  for (const auto& c : DOUBLES) {
    SCOPED_TRACE(testing::Message() << "double2 " << c.in);
    double out = 0.0, r = 0.0;
    std::int16_t status = c.status_in;
    // Unlike float2, double2 prints nothing when it rejects a value.
    EXPECT_EQ(kivtest::capture_stdout([&] { r = double2(c.in, &out, &status); }), "");
    EXPECT_EQ(status, c.status_out);
    if (std::isnan(c.in)) continue;
    EXPECT_EQ(r, c.in);
    EXPECT_EQ(out, 2.0 * c.in);
  }
}

TEST(KivServerStubs, ReplyBytesFollowTheLayout) {
  const struct {
    int pr;
    bytes args, data;      // argument data in; reply data expected behind the 16 header bytes
    const char* compare;  // float2's text: the difference it prints, or "" for none
  } CASES[] = {
      {KIV_CHARX, {0x00}, {0x00, 0x01}, ""},
      {KIV_CHARX, {0x05}, {0x05, 0x00}, ""},
      {KIV_CHAR2, {0x7F}, {0x7F, 0xFE}, ""},
      {KIV_CHAR2, {0xC8}, {0xC8, 0x90}, ""},
      {KIV_SHORT2, {0x40, 0x00}, {0x40, 0x00, 0x80, 0x00}, ""},
      {KIV_SHORT2, {0x3F, 0xFF}, {0x3F, 0xFF, 0x7F, 0xFE}, ""},
      {KIV_LONG2, {0x40, 0, 0, 0}, {0x40, 0, 0, 0, 0x80, 0, 0, 0}, ""},
      {KIV_USHORT2, {0x9C, 0x40}, {0x9C, 0x40, 0x38, 0x80}, ""},
      {KIV_ULONG2, {0x7F, 0xFF, 0xFF, 0xFF}, {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, ""},
      {KIV_USSPX, {0xAB, 0xCD}, {0xAB, 0xCD, 0x12, 0x34}, ""},
      {KIV_ULSPX, {0x12, 0x34, 0x56, 0x78}, {0x12, 0x34, 0x56, 0x78, 0x12, 0x34, 0x56, 0x78}, ""},
      {KIV_ULSPX, {0, 0, 0, 1}, {0, 0, 0, 1, 0x12, 0x34, 0x56, 0x78}, ""},
      {KIV_FLOAT2, {0x40, 0x49, 0x0F, 0xDB, 0, 0},
       {0x40, 0x49, 0x0F, 0xDB, 0x40, 0xC9, 0x0F, 0xDB, 0, 0}, ""},
      {KIV_FLOAT2, {0x40, 0x49, 0x0F, 0xDB, 0, 7},
       {0x40, 0x49, 0x0F, 0xDB, 0x40, 0xC9, 0x0F, 0xDB, 0, 7}, ""},
      {KIV_FLOAT2, {0x40, 0x40, 0, 0, 0, 0},  // 3.0
       {0x40, 0x40, 0, 0, 0x40, 0xC0, 0, 0, 0xFF, 0xFF}, "0.14159265358979312"},
      {KIV_DOUBLE2, {0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18, 0, 0},
       {0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18, 0x40, 0x19, 0x21, 0xFB, 0x54, 0x44, 0x2D,
        0x18, 0, 0}, ""},
      {KIV_DOUBLE2, {0x40, 0x09, 0x21, 0xFB, 0x60, 0, 0, 0, 0, 0},  // single pi widened
       {0x40, 0x09, 0x21, 0xFB, 0x60, 0, 0, 0, 0x40, 0x19, 0x21, 0xFB, 0x60, 0, 0, 0, 0xFF, 0xFF},
       ""},
  };
  // The data is big-endian: the result, then 'out', then for float2 and double2 a two-byte status,
  // where FF FF is -1. For ushort2, 9C 40 is 40000; doubled it is 80000, less 65536 is 14464, or
  // 38 80.
  for (const auto& c : CASES) {
    // The row index tells apart rows that use the same stub; it works because c is a reference
    // into CASES.
    SCOPED_TRACE(testing::Message() << STUB_NAMES[c.pr] << " case " << (&c - CASES));
    clear_error();
    stub_run r = run_stub(c.pr, c.args);
    // Has to be fatal, since the lines below read through the pointer.
    ASSERT_NE(r.reply, nullptr);
    EXPECT_EQ(r.len, std::int32_t(16 + c.data.size()));
    EXPECT_EQ(bytes(r.reply + 16, r.reply + r.len), c.data);
    EXPECT_EQ(r.out, *c.compare ? compare_failed(c.compare) : "");
    EXPECT_EQ(errtype, 0);
    zt_deallocate(r.reply);
  }
  // Reply lengths, header included, whatever the values.
  const std::int32_t REPLY_LEN[10] = {18, 18, 20, 24, 20, 24, 20, 24, 26, 34};
  // A length is 16 header bytes plus the reply data: for double2, 16 + 8 + 8 + 2 = 34.
  for (int pr = 0; pr < 10; ++pr) {
    SCOPED_TRACE(STUB_NAMES[pr]);
    // Taking 28 off the call length leaves the size of the argument data, so the buffer holds a
    // complete, all-zero argument.
    bytes args(std::size_t(KIV_CALL_LEN[pr] - 28), 0);
    args.push_back(0xEE);  // more than the layout: the rest is not looked at
    stub_run r = run_stub(pr, args);
    ASSERT_NE(r.reply, nullptr);
    // The stub was given the argument length in the same variable, so this also shows that it
    // stores the reply length itself.
    EXPECT_EQ(r.len, REPLY_LEN[pr]);
    zt_deallocate(r.reply);
  }
}

// Argument data shorter than the layout is never read: the stub answers through the error
// record (runtime code 9), which the dispatcher turns into an error reply.
TEST(KivServerStubs, ShortArgumentDataIsRefusedWithCode9) {
  const int ARG_LEN[10] = {1, 1, 2, 4, 2, 4, 2, 4, 6, 10};
  for (int pr = 0; pr < 10; ++pr) {
    // Tries each length from none to one byte short. With 8 or 9 bytes double2 has its whole
    // number but not its status, so a check of the first field alone would not do.
    for (int n = 0; n < ARG_LEN[pr]; ++n) {
      SCOPED_TRACE(testing::Message() << STUB_NAMES[pr] << " with " << n << " bytes");
      clear_error();
      stub_run r = run_stub(pr, bytes(std::size_t(n), 0x40));
      EXPECT_EQ(r.reply, nullptr);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(errtype, ZT_ET_RUNTIME);
      EXPECT_EQ(errno, ZTE_INCOMPLETE_RECV);
      EXPECT_STREQ(errstring, STUB_NAMES[pr]);
      EXPECT_STREQ(errfile, "kiv_server");
      zt_deallocate(r.reply);
    }
  }
}

// TearDown runs even after a fatal assertion, so an export never outlives its test. A leftover
// service 699 would make the next export return -1 as a duplicate, and the taken-port test would
// then pass for the wrong reason.
class KivExport : public testing::Test {
 protected:
  void TearDown() override {
    zt_freeall();
    zt_closeup();
    if (blocker_ >= 0) ::close(blocker_);
  }
  // Kept in the fixture so that TearDown closes it however the test ends; -1 means no socket is
  // held.
  int blocker_ = -1;
};

TEST_F(KivExport, ExportsTheServiceWithItsTables) {
  const int port = kivtest::free_udp_port();
  ASSERT_GT(port, 0);
  // With port 40000 the argument is 105536, whose low 16 bits are 40000 again.
  const int sid = export_kiv(65536 + port);  // only the low 16 bits count
  ASSERT_GE(sid, 0) << zt_perrorstr();
  const service_descriptor* sd = zt_sgetptr(sid);
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(zt_sgettype(sid), ZT_SLOT_EXPORTED);
  EXPECT_STREQ(sd->name, "kiv");
  EXPECT_EQ(sd->s_id, 699);
  EXPECT_EQ(sd->mode, 493);
  EXPECT_EQ(sd->port, port);
  EXPECT_EQ(sd->rxport, port);
  EXPECT_EQ(sd->server_type, 1);
  EXPECT_EQ(sd->calltmo, 30000);
  EXPECT_EQ(sd->xport_tmo, 60);
  EXPECT_EQ(sd->proto, p_rx);
  // Fatal because the loop below reads ten entries from each of the descriptor's tables.
  ASSERT_EQ(sd->nprocs, 10);
  const std::int32_t RANDOM[10] = {9, 25, 31, 37, 18, 24, 60, 66, 135, 149};
  for (int pr = 0; pr < 10; ++pr) {
    SCOPED_TRACE(STUB_NAMES[pr]);
    EXPECT_EQ(sd->procedures[pr], STUBS[pr]);
    EXPECT_EQ(sd->random[pr], RANDOM[pr]);
    EXPECT_EQ(sd->permission[pr], 1);
  }
  EXPECT_TRUE(kivtest::udp_port_bound(port));
  EXPECT_EQ(zt_exported_services(699), sd);
  // The same service a second time is refused and leaves the first in place.
  EXPECT_EQ(export_kiv(port), -1);
  EXPECT_EQ(errtype, ZT_ET_RUNTIME);
  EXPECT_EQ(errno, ZTE_EXPORTED);
  // The same pointer as before the refused call, so the first descriptor was neither replaced nor
  // removed.
  EXPECT_EQ(zt_exported_services(699), sd);
}

TEST_F(KivExport, TakenPortFailsWithTheErrorRecordSet) {
  blocker_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Zeroed, so the port is 0 and the address is the wildcard: bind lets the system choose a free
  // port, and getsockname then reads back which one.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t n = sizeof a;
  ASSERT_EQ(::bind(blocker_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(blocker_, reinterpret_cast<sockaddr*>(&a), &n), 0);
  clear_error();
  EXPECT_EQ(export_kiv(ntohs(a.sin_port)), -1);
  // Only the presence of an error is checked, not which one.
  EXPECT_NE(errtype, 0);
}

TEST(KivdOptions, ScanTable) {
  const struct {
    std::vector<std::string> args;
    int usage;
    std::int32_t port;  // as scanned; the export takes its low 16 bits
  } CASES[] = {
      {{"kivd"}, 0, 1807},
      {{"kivd", "-port", "2000"}, 0, 2000},
      {{"kivd", "-port"}, 0, 1807},                   // the last argument: ignored
      {{"kivd", "-port", "67343"}, 0, 67343},         // exported on 1807
      {{"kivd", "2000"}, 0, 1807},                    // no leading '-': changes nothing
      {{"kivd", "stray", "-port", "3000", "more"}, 0, 3000},
      {{"kivd", "-port", "3000", "-port", "4000"}, 0, 4000},
      {{"kivd", "-port", "abc"}, 0, 0},               // as atoi: no digits give 0
      {{"kivd", "-port", "12ab"}, 0, 12},
      {{"kivd", "-help"}, 1, 1807},
      {{"kivd", "-x"}, 1, 1807},
      {{"kivd", "-portx", "2000"}, 1, 1807},
      {{"kivd", "-port", "2000", "-x"}, 1, 2000},
      {{"kivd", "-bind", "127.0.0.2", "-port", "2000"}, 0, 2000},   // -bind takes its value
      {{"kivd", "-port", "-help"}, 1, 0},             // the value is scanned as an option too
      {{"kivd", "-"}, 1, 1807},
  };
  for (const auto& c : CASES) {
    std::string line;
    std::vector<char*> argv;
    for (const std::string& a : c.args) {
      line += a + " ";
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    SCOPED_TRACE(line);
    std::int32_t port = 1807;
    EXPECT_EQ(kivd_options(int(c.args.size()), argv.data(), &port), c.usage);
    EXPECT_EQ(port, c.port);
  }
}

TEST(KivdOptions, UsageText) {
  EXPECT_EQ(kivtest::capture_stdout([] { usage("kivd"); }),
            "Usage: kivd [-options]\nValid options are (defaults in parenthesis):\n"
            "\t-port <port>\tspecify tcp/ip service port (zt_tst);\n"
            "\t-bind <addr>\tserve on this local address only (every address);\n"
            "\t-help\t\t provide some help for other commands;\n\n");
}

}  // namespace
