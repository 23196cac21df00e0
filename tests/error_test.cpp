// error_test: the runtime's messages and the reports of the error record in every domain.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "runtime/zt_internal.h"
#include "tests/core_capture.h"

namespace {

// Checks the texts zterror gives for runtime codes, and what zt_perror, zt_perrorstr and ztperror
// make of an error record. The record is global state that includes errno, so the fixture saves it
// before each test and puts it back afterwards. A test first sets the record, by
// error_record::restore or zt_seterr, then calls a reporting function and compares both the text
// and the record left behind. Nothing that could touch errno may come between setting the record
// and using it.
class ErrorReportTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = error_record::now(); }
  void TearDown() override { saved_.restore(); }
  error_record saved_{};
};

// Covers each code from 1 to 17, its neighbours 0 and 18, and the two ends of int, so a table
// lookup that is off by one or takes a negative index shows up here.
TEST_F(ErrorReportTest, RuntimeCodesHaveTheirTextsAndOthersAGeneratedOne) {
  const struct { int code; const char* text; } cases[] = {
      {1, "Maximum number of services per process"},
      {2, "No service of this type"},
      {3, "No match for this service"},
      {4, "No such procedure in this service"},
      {5, "Bad procedure ID"},
      {6, "Transport protocol information is not available"},
      {7, "Memory alloc/free failed"},
      {8, "RPC buffer was incompletely sent"},
      {9, "RPC buffer was incompletely received"},
      {10, "Sequence is too long"},
      {11, "The service is already exported"},
      {12, "Received illegal RPC message type"},
      {13, "Permission denied"},
      {14, " No reply from the master server"},
      {15, "Timeout on reply for asynch call"},
      {16, "Execution type violation"},
      {17, "Protection violation"},
      {0, "Error code 0"},
      {18, "Error code 18"},
      {-1, "Error code -1"},
      {INT_MIN, "Error code -2147483648"},   // the longest text defaultmessage must hold
      {INT_MAX, "Error code 2147483647"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(zterror(c.code), c.text);
  }
  // Compares addresses, not characters: an unlisted code returns defaultmessage itself, so a
  // caller that keeps the pointer sees it change at the next unlisted code.
  EXPECT_EQ(zterror(99), defaultmessage);   // one static buffer, overwritten by each such call
  EXPECT_STREQ(zterror(100), "Error code 100");
  EXPECT_STREQ(defaultmessage, "Error code 100");
}

// The whole report for the heading "import", and the text zt_perrorstr gives for the same record.
struct report_case {
  // The domain, plus 1000 for each remote level: 2013 is read as domain 13 seen through 2 levels.
  std::int32_t type;
  // Stored as the record's errno. The domain decides how it is read: 7 is a memory failure in
  // domain 10, a missing port in domain 14 and a bare number in domain 13.
  int code;
  // The detail shown in parentheses. Null and the empty string both leave the parentheses out, and
  // domain 0 ignores it.
  const char* text;
  // Exact stderr output, with its final newlines.
  const char* report;
  // The same text without the heading. It also lacks the report's last newline, except in domain 0
  // and in domains 1 to 3 without a detail, where both end alike.
  const char* as_text;
};

// Remote levels change the meaning of domain 0: type 0 alone is reported as a bad use of the error
// function, while 2000 gives 2 levels and an unknown domain. The system texts are those of Linux
// in the C locale, so another locale would make these rows fail.
const report_case REPORT_CASES[] = {
    {0, 5, "ignored", "import: Bad use of error function :error type is 0 (not set) errno is 5\n",
     "Bad use of error function :error type is 0 (not set) errno is 5\n"},
    {1, EADDRINUSE, "bind()", "import: UNIX error: Address already in use\n( bind() )\n",
     "UNIX error: Address already in use\n( bind() )"},
    {1, EACCES, nullptr, "import: UNIX error: Permission denied\n",   // no empty line
     "UNIX error: Permission denied\n"},
    {2, ENOENT, "", "import: OS9 error: No such file or directory\n",
     "OS9 error: No such file or directory\n"},
    {3, EIO, nullptr, "import: VMS error: Input/output error\n", "VMS error: Input/output error\n"},
    {10, 3, "", "import: ZT/RPC runtime error: No match for this service \n",
     "ZT/RPC runtime error: No match for this service "},
    {10, 7, "malloc()", "import: ZT/RPC runtime error: Memory alloc/free failed ( malloc() )\n",
     "ZT/RPC runtime error: Memory alloc/free failed ( malloc() )"},
    {10, 18, nullptr, "import: ZT/RPC runtime error: Error code 18 \n",
     "ZT/RPC runtime error: Error code 18 "},
    {11, EPERM, nullptr, "import: ZT/RPC stub error: Operation not permitted\n\n",   // empty line
     "ZT/RPC stub error: Operation not permitted\n"},
    {13, 5, "p_ioctl()", "import: ZT Transport (ZT version 1 error)error: errno = 5 ( p_ioctl() )\n",
     "ZT Transport (ZT version 1 error)error: errno = 5 ( p_ioctl() )"},
    {14, 1, "", "import: RX Protocol error: timeout on message transmission \n",
     "RX Protocol error: timeout on message transmission "},
    {14, 7, "x", "import: RX Protocol error: no RX port at the remote IP address ( x )\n",
     "RX Protocol error: no RX port at the remote IP address ( x )"},
    {15, 9, nullptr, "import: MIL1553 error: errno = 9 \n", "MIL1553 error: errno = 9 "},
    {17, ENOENT, nullptr, "import: TAVIL error: No such file or directory\n\n",
     "TAVIL error: No such file or directory\n"},
    {18, EINTR, "t", "import: TAVIL stub error: Interrupted system call\n( t )\n",
     "TAVIL stub error: Interrupted system call\n( t )"},
    {50, 42, "bad value", "import: Application error: errno = 42 ( bad value )\n",
     "Application error: errno = 42 ( bad value )"},
    {51, EINTR, nullptr, "import: unknown (assuming UNIX) error: Interrupted system call\n\n",
     "unknown (assuming UNIX) error: Interrupted system call\n"},
    {-5, EPERM, nullptr, "import: unknown (assuming UNIX) error: Operation not permitted\n\n",
     "unknown (assuming UNIX) error: Operation not permitted\n"},
    // remote levels: one per thousand above 1000; exactly 1000 is an unlisted domain
    {1014, 1, "recvfrom()",
     "import:  1 level REMOTE RX Protocol error: timeout on message transmission ( recvfrom() )\n",
     " 1 level REMOTE RX Protocol error: timeout on message transmission ( recvfrom() )"},
    {2013, 5, nullptr, "import:  2 level REMOTE ZT Transport (ZT version 1 error)error: errno = 5 \n",
     " 2 level REMOTE ZT Transport (ZT version 1 error)error: errno = 5 "},
    {1000, ENOENT, nullptr, "import: unknown (assuming UNIX) error: No such file or directory\n\n",
     "unknown (assuming UNIX) error: No such file or directory\n"},
    {1016, ENOENT, nullptr,
     "import:  1 level REMOTE unknown (assuming UNIX) error: No such file or directory\n\n",
     " 1 level REMOTE unknown (assuming UNIX) error: No such file or directory\n"},
    {1001, EPERM, nullptr, "import:  1 level REMOTE UNIX error: Operation not permitted\n",
     " 1 level REMOTE UNIX error: Operation not permitted\n"},
    {1010, 4, "", "import:  1 level REMOTE ZT/RPC runtime error: No such procedure in this service \n",
     " 1 level REMOTE ZT/RPC runtime error: No such procedure in this service "},
    {3050, 1, "deep", "import:  3 level REMOTE Application error: errno = 1 ( deep )\n",
     " 3 level REMOTE Application error: errno = 1 ( deep )"},
    {2000, EIO, nullptr, "import:  2 level REMOTE unknown (assuming UNIX) error: Input/output error\n\n",
     " 2 level REMOTE unknown (assuming UNIX) error: Input/output error\n"},
    // errno beyond the system's texts; Linux's highest text is EHWPOISON's
    {1, EHWPOISON, nullptr, "import: UNIX error: Memory page has hardware error\n",
     "UNIX error: Memory page has hardware error\n"},
    {1, EHWPOISON + 1, nullptr, "import: UNIX error: unknown system error 134\n",
     "UNIX error: unknown system error 134\n"},
    {11, 4000, "s", "import: ZT/RPC stub error: unknown system error 4000\n( s )\n",
     "ZT/RPC stub error: unknown system error 4000\n( s )"},
    {1, -1, nullptr, "import: UNIX error: unknown system error -1\n",
     "UNIX error: unknown system error -1\n"},
};

TEST_F(ErrorReportTest, ReportsOfEveryDomainLevelAndEnding) {
  // The table spells out 134 in a string. Where EHWPOISON has another value the build stops here,
  // instead of a row failing with a puzzling text.
  static_assert(EHWPOISON + 1 == 134);
  for (const report_case& c : REPORT_CASES) {
    SCOPED_TRACE(testing::Message() << "errtype " << c.type << " errno " << c.code);
    // The record is set next to its use: the capture's own calls may change errno.
    const error_record set{c.type, c.code, c.text, "test", 1};
    // Filled inside the captured lambda, straight after zt_perror, because errno may be different
    // once the capture has ended.
    error_record after{};
    EXPECT_EQ(capture(stderr, [&] { set.restore(); zt_perror("import"); after = error_record::now(); }),
              c.report);
    // Reporting must not alter the record: a caller can print it and still act on errno.
    EXPECT_EQ(after, set);
    // Set a second time since the capture and the checks above may have changed errno.
    set.restore();
    const char* text = zt_perrorstr();
    // The record is compared before the text, so that no other check runs between zt_perrorstr and
    // the reading of errno.
    EXPECT_EQ(error_record::now(), set);
    EXPECT_STREQ(text, c.as_text);
  }
}

// The full text is 31 characters of prefix, 500 of detail and 2 to close, 533 in all. The cut at
// 199 therefore keeps the prefix and 168 of the x characters and loses the closing parenthesis.
TEST_F(ErrorReportTest, PerrorstrCutsAt199Characters) {
  const std::string detail(500, 'x');
  zt_seterr(ZT_ET_APPL, 1, detail.c_str(), "test", 1);
  const std::string full = "Application error: errno = 1 ( " + detail + " )";
  const char* s = zt_perrorstr();
  // The result is the global buffer itself, so the next zt_perrorstr call overwrites what s points
  // to.
  EXPECT_EQ(s, zt_errmsg);
  EXPECT_EQ(std::strlen(s), 199u);
  EXPECT_EQ(std::string(s), full.substr(0, 199));
  // a short report afterwards is not polluted by the long one
  zt_seterr(ZT_ET_RUNTIME, 2, nullptr, "test", 1);
  EXPECT_STREQ(zt_perrorstr(), "ZT/RPC runtime error: No service of this type ");
}

// The code argument replaces only the record's code. The domain and the detail still come from the
// record, which is why both reports show UNIX and open().
TEST_F(ErrorReportTest, ZtperrorReportsTheGivenCodeAndKeepsErrno) {
  const struct { int code; const char* report; } cases[] = {
      {ENOENT, "h: UNIX error: No such file or directory\n( open() )\n"},
      {EINTR, "h: UNIX error: Interrupted system call\n( open() )\n"},   // the code errno holds
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Both start with values the checks below reject, so a lambda that did not run to its end
    // cannot pass.
    int result = -1, after = 0;
    EXPECT_EQ(capture(stderr, [&] {
                zt_seterr(ZT_ET_UNIX, EINTR, "open()", "test", 1);
                result = ztperror("h", c.code);
                // Read at once, while still inside the capture, for the same reason as the record
                // in the domain test.
                after = errno;
              }),
              c.report);
    EXPECT_EQ(result, 0);
    // errno still holds the EINTR of the record, even in the row that reported ENOENT.
    EXPECT_EQ(after, EINTR);
  }
}

// A null heading counts as an empty one: the separator is still printed, so the report starts with
// a colon.
TEST_F(ErrorReportTest, NullHeadingStillGivesAReport) {
  EXPECT_EQ(capture(stderr, [] {
              zt_seterr(ZT_ET_RUNTIME, 1, nullptr, "test", 1);
              zt_perror(nullptr);
            }),
            ": ZT/RPC runtime error: Maximum number of services per process \n");
}

}  // namespace
