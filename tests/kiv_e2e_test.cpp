// End to end: the built programs kivd and kiv over 127.0.0.1, and kiv against fake servers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/kiv_support.h"

namespace {

using kivtest::run;
using kivtest::run_result;

// Builds the whole of kiv's expected standard output for a test run: one line that ends with the
// host kiv settled on. Test results are expected on standard error instead, so the tests compare
// the two streams separately.
std::string banner(const std::string& host) {
  return "'kiv' v 2.00: test ZT/RPC version 2.14 for simple variables to '" + host + "'\n";
}

const std::string KIV_HELP_TEXT =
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
    " \t long float         (double, IEEE-754, 64 bit)\n";

// The usage text starts with the path the program was launched by, so the tests must launch it as
// KIV_PATH for the comparison to hold.
const std::string KIV_USAGE_TEXT = std::string("Usage: ") + KIV_PATH +
                                   " hostname [-options]\nValid options are (defaults in "
                                   "parenthesis):\n\t-port <port>         specify tcp/ip port "
                                   "(zt_tst);\n\t-help  \t       provide some help for other "
                                   "commands;\n\n";

const std::string KIVD_USAGE_TEXT = std::string("Usage: ") + KIVD_PATH +
                                    " [-options]\nValid options are (defaults in parenthesis):\n"
                                    "\t-port <port>\tspecify tcp/ip service port (zt_tst);\n"
                                    "\t-bind <addr>\tserve on this local address only (every address);\n"
                                    "\t-help\t\t provide some help for other commands;\n\n";

// A kivd of our own on a free port, ended and reaped by TearDown.
class KivEndToEnd : public testing::Test {
 protected:
  // Starts kivd as `kivd <before> -port P+port_offset <after>` on a free port P, its standard
  // output to *out_fd when given. A port that someone else takes between our look-up and kivd's
  // bind makes kivd exit; then a new port is tried, 3 times at most.
  void start_kivd(const std::vector<std::string>& before = {}, int port_offset = 0,
                  const std::vector<std::string>& after = {}, int* out_fd = nullptr) {
    // The loop does nothing when kivd_ is already set. A test that wants a second kivd must
    // therefore stop the first one and put kivd_ back to -1 before it calls this again.
    for (int attempt = 0; attempt < 3 && kivd_ < 0; ++attempt) {
      port_ = kivtest::free_udp_port();
      ASSERT_GT(port_, 0);
      std::vector<std::string> args{KIVD_PATH};
      args.insert(args.end(), before.begin(), before.end());
      // The offset changes what kivd is told, not where it is looked for: with port_ 40000 and an
      // offset of 65536 the argument is 105536, while the wait below still watches 40000.
      args.insert(args.end(), {"-port", std::to_string(port_ + port_offset)});
      args.insert(args.end(), after.begin(), after.end());
      const pid_t pid = kivtest::spawn(args, out_fd);
      ASSERT_GT(pid, 0);
      if (kivtest::wait_until_bound(pid, port_)) {
        kivd_ = pid;
      } else {
        // The failed child is reaped and its pipe closed before the next round, because the next
        // spawn overwrites *out_fd and the old descriptor would be lost.
        kivtest::stop_child(pid);
        if (out_fd != nullptr) ::close(*out_fd);
      }
    }
    ASSERT_GT(kivd_, 0) << "kivd did not come up";
  }
  // The client side is released first, while the server still runs: the handle, then the library,
  // then the processes. A pid is -1 when a test started no such child or has already stopped it,
  // so stop_child is also called with -1 here.
  void TearDown() override {
    if (sid_ >= 0) free_service(sid_);
    zt_closeup();
    kivtest::stop_child(kivd_);
    kivtest::stop_child(fake_.pid);
  }
  std::string port() const { return std::to_string(port_); }

  pid_t kivd_ = -1;
  int port_ = -1;
  // Handle from import_service for tests that call kivd directly from this process. It stays -1 in
  // tests that only run kiv, and TearDown then frees nothing.
  int sid_ = -1;
  kivtest::fake_server fake_{-1, -1};
};

// The baseline run: both streams are compared whole, so one extra or missing character in the
// output fails the test.
TEST_F(KivEndToEnd, TenBasicTypesRoundTrip) {
  start_kivd();
  const run_result r = run({KIV_PATH, "127.0.0.1", "-port", port()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, banner("127.0.0.1"));
  EXPECT_EQ(r.err, kivtest::all_ok());
}

// The same run reached through each option: the host replaced, the port's low 16 bits, the
// trace switches c and m (one line per call, beside the ten ok lines).
TEST_F(KivEndToEnd, OptionsReachTheServer) {
  start_kivd();
  const struct {
    std::vector<std::string> args;
    std::string host;
    int call_traces;  // "zt_call() rpc type 1 to " lines
  } CASES[] = {
      {{"no.such.host.invalid", "-host", "127.0.0.1", "-port", port()}, "127.0.0.1", 0},
      {{"127.0.0.1", "-port", std::to_string(port_ + 65536)}, "127.0.0.1", 0},
      {{"localhost", "-rxtrace", "all", "-port", port()}, "localhost", 0},
      {{"127.0.0.1", "-port", port(), "-zttrace", "cm"}, "127.0.0.1", 10},
  };
  for (const auto& c : CASES) {
    std::vector<std::string> args{KIV_PATH};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const run_result r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, banner(c.host));
    // A trace line stands between a test's header and its ok text.
    std::string err = r.err;
    int traces = 0;
    // Each round cuts from the marker through the end of its line and leaves what stood before it,
    // so a header and its ok text join up again. With the marker at 30 and the newline at 80, 51
    // characters go. If no newline follows, npos + 1 wraps to 0, the count becomes huge and erase
    // stops at the end of the string.
    for (std::size_t i; (i = err.find("zt_call() rpc type 1 to ")) != std::string::npos; ++traces)
      err.erase(i, err.find('\n', i) + 1 - i);
    EXPECT_EQ(traces, c.call_traces);
    EXPECT_EQ(err, kivtest::all_ok());
  }
}

// Argument data shorter than a procedure's layout gets an error reply with runtime code 9 from
// kivd, which then serves on as before.
TEST_F(KivEndToEnd, ShortArgumentsGetCode9AndKivdServesOn) {
  start_kivd();
  sid_ = import_service("kiv", "127.0.0.1", port_, 0, 1, 0, 0, 0, nullptr, 800, p_rx, p_null,
                        p_null, 0, 5, 493, 0, 0, 0, 20, 699, &sid_);
  ASSERT_GE(sid_, 0) << zt_perrorstr();
  // Indexed by procedure number, like the two tables below. These server_ names are the error
  // strings expected back, which tells a refusal by kivd's stub from an error raised on the client
  // side.
  const char* const STUB[10] = {"server_charx()",  "server_char2()",   "server_short2()",
                                "server_long2()",  "server_ushort2()", "server_ulong2()",
                                "server_usspx()",  "server_ulspx()",   "server_float2()",
                                "server_double2()"};
  // Full length of a valid call: 28 bytes ahead of the arguments, then the arguments. A char gives
  // 28 + 1 = 29, a long 28 + 4 = 32, and float2 28 + 6 = 34 for a 4 byte float and a 2 byte
  // status.
  const std::int32_t CALL_LEN[10] = {29, 29, 30, 32, 30, 32, 30, 32, 34, 38};
  // Fourth argument of zt_call, one value per procedure. The direct calls further down must use
  // the same pairs: 25 with procedure 1, 135 with procedure 8.
  const std::int32_t RANDOM[10] = {9, 25, 31, 37, 18, 24, 60, 66, 135, 149};
  for (std::uint16_t pr = 0; pr < 10; ++pr) {
    // Tries no argument bytes at all and then one byte too few. For the two char procedures both
    // counts are 28, so they simply run the same case twice.
    for (std::int32_t count : {28, CALL_LEN[pr] - 1}) {
      SCOPED_TRACE(testing::Message() << STUB[pr] << " count " << count);
      // Each call gets a newly allocated buffer, which the test neither reuses nor frees after
      // handing it to zt_call.
      auto* buf = static_cast<std::uint8_t*>(zt_allocate(count));
      std::memset(buf, 0x40, std::size_t(count));
      EXPECT_EQ(zt_call(ZT_RPC_CALL, sid_, pr, RANDOM[pr], buf, count), nullptr);
      EXPECT_EQ(errtype, 1000 + ZT_ET_RUNTIME);
      EXPECT_EQ(errno, ZTE_INCOMPLETE_RECV);
      EXPECT_STREQ(errstring, STUB[pr]);
    }
  }
  // A complete call after the 20 short ones. The single argument byte sits at offset 28, right
  // behind the zeroed part, and the 2 byte reply holds 0x7F and its double, 0xFE (127 and 254).
  auto* buf = static_cast<std::uint8_t*>(zt_allocate(29));
  std::memset(buf, 0, 29);
  buf[28] = 0x7F;
  std::uint8_t* reply = zt_call(ZT_RPC_CALL, sid_, 1, 25, buf, 29);
  ASSERT_NE(reply, nullptr) << zt_perrorstr();
  EXPECT_EQ(zt_sgetptr(sid_)->rxcall.recvlen, 2);
  EXPECT_EQ(reply[0], 0x7F);
  EXPECT_EQ(reply[1], 0xFE);
  zt_deallocate(reply);
  const run_result r = run({KIV_PATH, "127.0.0.1", "-port", port()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kivtest::all_ok());
}

// Sends float2 a value other than pi by a direct call, then checks both the reply and what kivd
// wrote to its own standard output.
TEST_F(KivEndToEnd, KivdWritesCompareFailedForFloat2AwayFromPi) {
  int out = -1;
  start_kivd({}, 0, {}, &out);
  sid_ = import_service("kiv", "127.0.0.1", port_, 0, 1, 0, 0, 0, nullptr, 800, p_rx, p_null,
                        p_null, 0, 5, 493, 0, 0, 0, 20, 699, &sid_);
  ASSERT_GE(sid_, 0) << zt_perrorstr();
  auto* buf = static_cast<std::uint8_t*>(zt_allocate(34));
  const std::uint8_t three[6] = {0x40, 0x40, 0x00, 0x00, 0x00, 0x07};  // 3.0, status 7
  std::memset(buf, 0, 28);
  std::memcpy(buf + 28, three, 6);
  std::uint8_t* reply = zt_call(ZT_RPC_CALL, sid_, 8, 135, buf, 34);
  ASSERT_NE(reply, nullptr) << zt_perrorstr();
  // Big-endian reply: 3.0 comes back unchanged (40400000), then its double 6.0 (40C00000), then
  // status -1 (FFFF) in place of the 7 that was sent. That status is what makes kiv report an
  // unrecognized 'in' value.
  const std::uint8_t want[10] = {0x40, 0x40, 0, 0, 0x40, 0xC0, 0, 0, 0xFF, 0xFF};
  EXPECT_EQ(std::memcmp(reply, want, 10), 0);
  zt_deallocate(reply);
  // This must come before the read loop, which runs until end of file and would otherwise block
  // for as long as kivd held the pipe open. Resetting kivd_ keeps TearDown from stopping the same
  // pid a second time.
  kivtest::stop_child(kivd_);  // the pipe then reaches its end
  kivd_ = -1;
  std::string text;
  char b[512];
  for (ssize_t n; (n = ::read(out, b, sizeof b)) > 0;) text.append(b, std::size_t(n));
  ::close(out);
  // The first number is the distance from 3.0 to pi, the second pi itself. Each has 19 characters
  // behind 21 spaces, a field of 40 with 17 decimals.
  EXPECT_EQ(text, "Compare failed\n " + std::string(21, ' ') + "0.14159265358979312\t," +
                      std::string(21, ' ') + "3.14159265358979312\n");
}

// The checks are inside start_kivd, which fails the test unless kivd is found bound to port_.
TEST_F(KivEndToEnd, KivdPortOptions) {
  start_kivd({}, 65536);  // -port P + 65536 serves on P
  kivtest::stop_child(kivd_);
  kivd_ = -1;
  start_kivd({"stray"}, 0, {"more"});  // arguments without a leading '-' change nothing
}

TEST_F(KivEndToEnd, KivdUsageAndExits) {
  // An unknown option ends in the usage text even after a valid -port, and -port followed by -help
  // does so too. All of these exit with 0 and write nothing to standard error.
  const struct { std::vector<std::string> args; } CASES[] = {
      {{"-help"}}, {{"-x"}}, {{"-port", "2000", "-x"}}, {{"-port", "-help"}}};
  for (const auto& c : CASES) {
    std::vector<std::string> args{KIVD_PATH};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args[0]);
    const run_result r = run(args, 10000);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, KIVD_USAGE_TEXT);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(KivEndToEnd, KivdExitsOneWhenThePortIsTaken) {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  // The zeroed port makes the system choose a free one, which getsockname then reports. The socket
  // stays open until kivd has exited, so the port is taken throughout the run.
  sockaddr_in a{};
  a.sin_family = AF_INET;  // any address: no bind of the port can share it
  socklen_t n = sizeof a;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n), 0);
  const run_result r = run({KIVD_PATH, "-port", std::to_string(ntohs(a.sin_port))}, 10000);
  ::close(s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("EXPORT: ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(KivEndToEnd, KivUsageHelpAndFailedImport) {
  // Wrong or missing arguments give usage plus help, a plain -help after the host gives help
  // alone, and these exit with 0. A failed import exits with 1, after the banner has already been
  // written.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out, err_start;
  } CASES[] = {
      {{}, 0, KIV_USAGE_TEXT + KIV_HELP_TEXT, ""},
      {{"127.0.0.1", "-help"}, 0, KIV_HELP_TEXT, ""},
      {{"127.0.0.1", "-x"}, 0, KIV_USAGE_TEXT + KIV_HELP_TEXT, ""},
      {{"127.0.0.1", "-port", "1", "-hostx"}, 0, KIV_USAGE_TEXT + KIV_HELP_TEXT, ""},
      // "-help" alone is the host: no host has that name, so the import fails
      {{"-help"}, 1, banner("-help"), "import: "},
  };
  for (const auto& c : CASES) {
    std::vector<std::string> args{KIV_PATH};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Labelled by the argument count because the first case has no arguments, so args[0] would not
    // exist.
    SCOPED_TRACE(testing::Message() << c.args.size() << " arguments");
    const run_result r = run(args, 10000);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    // rfind with position 0 tests for a prefix. An empty prefix matches any text, which is why the
    // next line asks for empty output in those cases.
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
    if (c.err_start.empty()) { EXPECT_EQ(r.err, ""); }
  }
  // Runs the failed import again to look past its first word: the message must name a protocol
  // error and end a line with the host in parentheses.
  const run_result r = run({KIV_PATH, "-help"}, 10000);
  EXPECT_NE(r.err.find("RX Protocol error: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("( -help )\n"), std::string::npos) << r.err;
}

// A fake server that answers one procedure wrongly: that test reports it, the other nine pass,
// and kiv's exit status says a test failed.
TEST_F(KivEndToEnd, KivReportsAWrongServer) {
  const std::string pi = "                     3.14159265358979312";
  // The FAULT_NONE row replaces a line by itself, so it shows that the fake server passes when
  // nothing is wrong. In the double row the delta of 0.00000000000000089 is 2^-50, the gap between
  // neighbouring doubles from 4 to 8: the smallest possible error there must still be reported.
  const struct {
    kivtest::fault fault;
    int line;  // which ok line the failure replaces
    std::string text;
    int status;
  } CASES[] = {
      {kivtest::FAULT_NONE, 0, kivtest::OK_LINES[0], 0},
      {kivtest::FAULT_USSPX_OUT_SWAPPED, 6,
       "Test 'short unspecified' - \n\t'out' parameter did not match = 0x3412 (0x1234) "
       "[Probably different CPU architechture]\n", 2},
      {kivtest::FAULT_ULSPX_SWAPPED, 7,
       "Test 'long unspecified' - \n\treturn value did not match = 0x78563412 (0x12345678) "
       "[Not reciprocal byteswapping]\n\t'out' parameter did not match = 0x78563412 "
       "(0x12345678) [Not reciprocal byteswapping]\n", 2},
      {kivtest::FAULT_FLOAT2_STATUS, 8,
       "Test 'float' - status=-1\n\n\tThe test server did not recognize the value of the 'in' "
       "parameter.\n\tThere is probably a problem with the machine conversion of type "
       "'float'.\n\n", 2},
      {kivtest::FAULT_DOUBLE2_OUT, 9,
       "Test 'double float' - \n\t'out' parameter failed =\n\t " + std::string(21, ' ') +
           "6.28318530717958712\n\t(" + std::string(21, ' ') + "6.28318530717958623)\n\tdelta=" +
           std::string(21, ' ') + "0.00000000000000089\n", 2},
      {kivtest::FAULT_LONG2_ERROR, 3,
       "Test 'long integer' - RPC failed:  1 level REMOTE Application error: errno = 5 "
       "( fake refusal )\n", 2},
      {kivtest::FAULT_CHAR2_SHORT, 1,
       "Test 'unsigned char' - RPC char2() failed: ZT/RPC runtime error: RPC buffer was "
       "incompletely received ( char2() )\n", 2},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(testing::Message() << "fault " << int(c.fault));
    // Kept in the fixture member so that TearDown can still stop the server if the test ends
    // early. The pid goes back to -1 after each normal stop.
    fake_ = kivtest::start_fake(c.fault);
    ASSERT_GT(fake_.pid, 0);
    const run_result r = run({KIV_PATH, "127.0.0.1", "-port", std::to_string(fake_.port)});
    kivtest::stop_child(fake_.pid);
    fake_.pid = -1;
    std::string want;
    // The nine other ok lines stay in place, so a failing test must neither stop nor disturb the
    // ones after it.
    for (int i = 0; i < 10; ++i) want += i == c.line ? c.text : kivtest::OK_LINES[i];
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, banner("127.0.0.1"));
    EXPECT_EQ(r.err, want);
  }
}

// A server that fails every call: each test writes its header and the error report, the
// program runs to its end and says that calls failed.
TEST_F(KivEndToEnd, KivRunsToItsEndWhenEveryCallFails) {
  fake_ = kivtest::start_fake(kivtest::FAULT_ALL_ERROR);
  ASSERT_GT(fake_.pid, 0);
  const run_result r = run({KIV_PATH, "127.0.0.1", "-port", std::to_string(fake_.port)});
  // Wording by test order: the first three reports name the procedure, the other seven do not.
  const char* const PREFIX[10] = {"RPC charx() failed", "RPC char2() failed",
                                  "RPC short2() failed", "RPC failed", "RPC failed",
                                  "RPC failed", "RPC failed", "RPC failed", "RPC failed",
                                  "RPC failed"};
  std::string want;
  for (int i = 0; i < 10; ++i) {
    const std::string ok = kivtest::OK_LINES[i];
    // Keeps the header up to and including " - ". In "Test 'float' - " the separator is found at
    // 12, so the first 15 characters stay and the error report follows directly.
    want += ok.substr(0, ok.find(" - ") + 3) + PREFIX[i] +
            ":  1 level REMOTE Application error: errno = 5 ( fake refusal )\n";
  }
  // The status is 2 for ten failures just as for one, so it is a flag and not a count.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, banner("127.0.0.1"));
  EXPECT_EQ(r.err, want);
}

}  // namespace
