// trace_test: trace switches from option letters, the dumps, the trace file and trace requests.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "runtime/zt_internal.h"
#include "tests/core_capture.h"

namespace {

// The switches in their order, for comparison.
std::vector<std::int32_t> switches() {
  // This reads the global at the moment of the call. Returning all nine values as a vector lets
  // one EXPECT_EQ compare them and print the whole set on a mismatch.
  const zt_switches& t = zttrace;
  return {t.on, t.a, t.c, t.m, t.r, t.e, t.s, t.i, t.d};
}
//                                   on a  c  m  r  e  s  i  d
const std::vector<std::int32_t> OFF = {0, 0, 0, 0, 0, 0, 0, 0, 0};

// The switches are process-wide, so each test starts from a fresh zt_switches and the earlier
// values are put back afterwards. Without this a switch set by one test would change the next
// one's result.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = zttrace; zttrace = zt_switches{}; }
  void TearDown() override { zttrace = saved_; }
  zt_switches saved_{};
};

TEST_F(TraceTest, OptionStringsSetTheirSwitchesAndKeepAllocation) {
  // The strings in calls are applied in order and only the state after the last one is compared
  // with want.
  const struct { std::vector<const char*> calls; std::vector<std::int32_t> want; } cases[] = {
      //                             on a  c  m  r  e  s  i  d
      {{"ms"},                       {1, 0, 0, 1, 0, 0, 1, 0, 0}},
      {{"ms", "d"},                  {1, 0, 0, 0, 0, 0, 0, 0, 1}},   // a new string replaces the set
      {{"a", "c"},                   {1, 1, 1, 0, 0, 0, 0, 0, 0}},   // ... except allocation
      {{"a", ""},                    {0, 1, 0, 0, 0, 0, 0, 0, 0}},   // master off: no line at all
      {{"acdeimrs", nullptr},        {0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {{"ai", "-"},                  {1, 1, 0, 0, 0, 0, 0, 0, 0}},
      {{"x"},                        {1, 0, 0, 0, 0, 0, 0, 0, 0}},   // x is only named in the help
      {{"e"},                        {1, 0, 0, 0, 0, 1, 0, 0, 0}},
      {{"acdeimrs"},                 {1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {{"Mq 1"},                     {1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {{"dd", "dd"},                 {1, 0, 0, 0, 0, 0, 0, 0, 1}},
      {{""},                         OFF},
      {{nullptr},                    OFF},
  };
  for (const auto& c : cases) {
    // The loop variable must stay a reference: subtracting the array start from its address gives
    // the row number, which a copy would not.
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    // The reset is needed for each row because the allocation switch survives a new string. The
    // "a" rows would otherwise leak it into all rows below.
    zttrace = zt_switches{};
    for (const char* options : c.calls) zt_trace(options);
    EXPECT_EQ(switches(), c.want);
  }
}

TEST_F(TraceTest, AllocationLinesNeedMasterAndTheirSwitch) {
  // Runs one allocate and free pair and returns what it printed on standard error, so the same
  // probe can be repeated under different switches.
  const auto lines = [] {
    return capture(stderr, [] {
      void* p = zt_allocate(5);
      zt_deallocate(p);
    });
  };
  EXPECT_EQ(lines(), "");
  zt_trace("a");
  const std::string out = lines();
  unsigned long at = 0, freed = 0;   // the address of the allocation, twice
  // The request for 5 bytes is expected to be reported as 6. A result of 2 means both addresses
  // were parsed, so the fixed text before each of them matched too.
  ASSERT_EQ(std::sscanf(out.c_str(), "malloc 6 at %lx\ndealloc at %lx\n", &at, &freed), 2) << out;
  EXPECT_EQ(at, freed);
  zt_trace("c");
  EXPECT_NE(lines(), "");   // allocation survives the new string
  // The empty string clears the master switch but leaves the allocation switch set, so silence
  // here shows that the allocation switch alone prints nothing.
  zt_trace("");
  EXPECT_EQ(lines(), "");
}

TEST_F(TraceTest, HelpGoesToStdoutAndTheTableDumpToStderrInLetterOrder) {
  service_descriptor* sd = static_cast<service_descriptor*>(zt_allocate(sizeof(service_descriptor)));
  ASSERT_NE(sd, nullptr);
  sd->name = "kiv";
  sd->host = "localhost";
  sd->port = 1807;
  sd->calltmo = 5000;
  // The dump prints the time through ctime, which uses the local time zone. The expected text is
  // built with the same function, so the test holds in any zone. The 7 microseconds do not appear
  // in the dump.
  sd->created = zt_time{.sec = 86400 * 365, .usec = 7};
  ASSERT_EQ(zt_salloc(sd, ZT_SLOT_IMPORTED), 0);
  // The second call returns 2, not 1: the expected dump shows slot 1 already taken by an entry of
  // type 4 without a descriptor. Both slot numbers rely on the table being empty when the test
  // starts.
  ASSERT_EQ(zt_salloc(nullptr, ZT_SLOT_EXPORTED), 2);
  const std::time_t sec = 86400 * 365;
  // ctime ends its text with a newline, so none is added before the line of slot 1.
  const std::string dump = std::string("0 type 2 kiv to localhost.1807 tmo 5000 at ") +
                           std::ctime(&sec) + "1 type 4 no service descriptor!\n" +
                           "2 type 1 no service descriptor!\n";
  const std::string help =
      "zt trace options:\na\tallocation\nd\tdata\nc\tcalls\nm\tcall messages\nr\treturn messages\n"
      "s\tsockets\ni\tservice identifiers\nx\texceptions\nz\tdump service info\n"
      "\tempty string will switch off trace\n";
  std::string out;
  // The captures are nested so that a single call yields both streams separately: the inner one
  // takes standard output, the outer one standard error.
  const std::string err = capture(stderr, [&] { out = capture(stdout, [] { zt_trace("z?"); }); });
  EXPECT_EQ(err, dump);
  EXPECT_EQ(out, help);
  // Neither z nor ? has a switch of its own, so only the master goes on.
  EXPECT_EQ(switches(), (std::vector<std::int32_t>{1, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Both streams into one file: the dump must come first.
  const std::string both = capture(stderr, [] {
    const int saved_out = ::dup(1);
    // Text still buffered for the old standard output has to leave before descriptor 1 is pointed
    // at the capture, or it would show up in the result.
    std::fflush(stdout);
    ::dup2(2, 1);
    zt_trace("z?");
    // The help must be flushed while descriptor 1 still leads to the capture; after the restore it
    // would go to the original output.
    std::fflush(stdout);
    ::dup2(saved_out, 1);
    ::close(saved_out);
  });
  EXPECT_EQ(both, dump + help);
  // Emptying every slot and zeroing the flag gives later tests a table that starts from the
  // beginning again.
  for (int sid = 0; sid < ZT_MAX_SERVICES; ++sid) zt_sdealloc(sid);
  zt_sinitiated = 0;
}

TEST_F(TraceTest, DataDumpWritesTwentyBytesALine) {
  std::uint8_t data[45];
  // The products pass 255 near the end and wrap in the cast: for k = 44, 308 becomes 52, or hex
  // 34.
  for (int k = 0; k < 45; ++k) data[k] = std::uint8_t(k * 7);
  // These two bytes cover the edge cases of the format: 80 would print as ffffff80 if it were
  // sign-extended, and 5 must be padded with a blank to two places.
  data[0] = 0x80;
  data[1] = 0x05;
  // Builds one expected row: the newline comes first, then each byte as two places and a blank. A
  // dump is therefore the label, its rows and one closing newline.
  const auto line = [&](int from, int to) {
    std::string s = "\n";
    char b[8];
    for (int k = from; k < to; ++k) {
      std::snprintf(b, sizeof b, "%2x ", unsigned(data[k]));
      s += b;
    }
    return s;
  };
  // Zero and negative counts give just the label and a newline. The step from 20 to 21 shows that
  // a full row does not open an empty second one, and that the next byte does start a new row.
  const struct { std::int32_t n; std::string want; } cases[] = {
      {0, "data:\n"},
      {-1, "data:\n"},
      {1, "data:\n80 \n"},
      {2, "data:\n80  5 \n"},
      {20, "data:" + line(0, 20) + "\n"},
      {21, "data:" + line(0, 20) + line(20, 21) + "\n"},
      {45, "data:" + line(0, 20) + line(20, 40) + line(40, 45) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(capture(stderr, [&] { zt_dump("data:", data, c.n); }), c.want);
  }
  // Checks the helper against a literal, since the longer cases rely on it for their expected
  // text.
  EXPECT_EQ(line(0, 2), "\n80  5 ");
}

void first_cb(const char*) {}
void second_cb(const char*) {}

TEST_F(TraceTest, SettraceTakesTenEntriesAndKeysOnFourBytes) {
  // settrace installs a handler for SIGUSR2, so the previous action is kept here and restored at
  // the end.
  struct sigaction old_action{};
  ::sigaction(SIGUSR2, nullptr, &old_action);
  for (zt_trace_entry& e : settrtab) e = zt_trace_entry{};
  for (int k = 0; k < ZT_TRACE_ENTRIES; ++k) {   // five exports or imports, two names each
    SCOPED_TRACE(k);
    // Repeated names are accepted and each call takes its own entry. Even entries get first_cb and
    // odd ones second_cb, which is why entry 9 is checked for second_cb below.
    EXPECT_EQ(settrace(k % 2 ? "tf" : "ztrace", k % 2 ? second_cb : first_cb), 0);
  }
  EXPECT_EQ(settrace("zt", first_cb), -1);   // the sixth fails without effect
  // The key is the first four bytes of the name: "ztrace" is cut to "ztra" and "tf" is filled up
  // with zeros. Copying the bytes with memcpy makes the expected number right for either byte
  // order.
  const std::uint8_t zt_key[4] = {'z', 't', 'r', 'a'}, tf_key[4] = {'t', 'f', 0, 0};
  std::uint32_t k0, k1;
  std::memcpy(&k0, zt_key, 4);
  std::memcpy(&k1, tf_key, 4);
  EXPECT_EQ(settrtab[0].key, k0);
  EXPECT_EQ(settrtab[1].key, k1);
  EXPECT_EQ(settrtab[9].callback, second_cb);
  struct sigaction now{};
  ::sigaction(SIGUSR2, nullptr, &now);
  EXPECT_EQ(now.sa_handler, user_trace);
  // The table is cleared first so that the following -1 comes from the empty name and not from a
  // full table.
  for (zt_trace_entry& e : settrtab) e = zt_trace_entry{};
  EXPECT_EQ(settrace("", first_cb), -1);   // would look like a free entry
  EXPECT_EQ(settrtab[0].key, 0u);
  ::sigaction(SIGUSR2, &old_action, nullptr);
}

// Trace requests: a file named after the process id, then SIGUSR2.
class TraceRequestTest : public TraceTest {
 protected:
  // The old signal action must be saved before settrace replaces it. A leftover request file is
  // removed first, since process ids are reused.
  void SetUp() override {
    TraceTest::SetUp();
    path_ = request_path(::getpid());
    ::unlink(path_.c_str());
    ::sigaction(SIGUSR2, nullptr, &old_action_);
    for (zt_trace_entry& e : settrtab) e = zt_trace_entry{};
    ASSERT_EQ(settrace("zt", zt_trace), 0);
    ASSERT_EQ(settrace("tf", zt_tracefile), 0);
    zt_trace_pending = 0;
  }
  // A test may leave a file or a directory at the request path, so both removals are tried and the
  // one that does not fit simply fails.
  void TearDown() override {
    ::unlink(path_.c_str());
    ::rmdir(path_.c_str());
    for (const std::string& f : extra_) ::unlink(f.c_str());
    for (zt_trace_entry& e : settrtab) e = zt_trace_entry{};
    ::sigaction(SIGUSR2, &old_action_, nullptr);
    zt_trace_pending = 0;
    TraceTest::TearDown();
  }
  static std::string request_path(pid_t pid) { return "/tmp/usr_tr_" + std::to_string(pid); }
  // Takes exactly four key bytes, zeros included, so callers must pass a padded literal such as
  // "zt\0\0".
  static std::string request(const char key[4], const std::string& text) {
    return std::string(key, 4) + text;
  }
  // A failed assertion in here only returns from this helper; the calling test goes on.
  static void write_file(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  // lstat looks at the name itself, so a symbolic link counts as existing whatever it points to.
  static bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }
  std::string path_;
  // Files listed here are removed in TearDown, even when an assertion ends the test early.
  std::vector<std::string> extra_;
  struct sigaction old_action_{};
};

TEST_F(TraceRequestTest, HandlerOnlyMarksTheRequestAndThePollRunsIt) {
  // The explicit length of 10 keeps the embedded zero in the string. The text must end there:
  // "ignored" contains i, e and d, which would each set a switch.
  write_file(path_, request("zt\0\0", std::string("mr\0ignored", 10)));
  // raise returns only after the handler has run, so the flag can be checked at once.
  std::raise(SIGUSR2);
  EXPECT_EQ(zt_trace_pending, 1);
  EXPECT_EQ(switches(), OFF);   // nothing ran inside the handler
  EXPECT_TRUE(exists(path_));
  zt_trace_poll();
  EXPECT_EQ(zt_trace_pending, 0);
  EXPECT_EQ(switches(), (std::vector<std::int32_t>{1, 0, 0, 1, 1, 0, 0, 0, 0}));
  EXPECT_FALSE(exists(path_));
  zt_trace_poll();   // nothing pending: nothing changes
  EXPECT_EQ(switches(), (std::vector<std::int32_t>{1, 0, 0, 1, 1, 0, 0, 0, 0}));
}

int later_calls = 0;
void later_cb(const char*) { ++later_calls; }

TEST_F(TraceRequestTest, AFullTableStillServesTheFirstRegistrations) {
  // SetUp took two entries; six exports or imports later the last two registrations fail.
  for (int k = 0; k < 4; ++k) {
    // Two entries from SetUp plus four rounds of two fill all ten.
    EXPECT_EQ(settrace("zt", later_cb), 0);
    EXPECT_EQ(settrace("tf", later_cb), 0);
  }
  EXPECT_EQ(settrace("zt", later_cb), -1);
  EXPECT_EQ(settrace("tf", later_cb), -1);
  write_file(path_, request("zt\0\0", "s"));
  std::raise(SIGUSR2);
  zt_trace_poll();
  EXPECT_EQ(switches(), (std::vector<std::int32_t>{1, 0, 0, 0, 0, 0, 1, 0, 0}));
  // Entries under the same key are not called one after another: the first match took the request,
  // so the later callbacks stay at zero.
  EXPECT_EQ(later_calls, 0);
}

TEST_F(TraceRequestTest, TextEndsAtTheFileEndAndIsCutAtEightyBytes) {
  // 80 letters d, then an s the request never reaches
  write_file(path_, request("zt\0\0", std::string(80, 'd') + "s"));
  std::raise(SIGUSR2);
  zt_trace_poll();
  EXPECT_EQ(switches(), (std::vector<std::int32_t>{1, 0, 0, 0, 0, 0, 0, 0, 1}));
  write_file(path_, request("zt\0\0", "i"));   // no terminator: the text ends with the file
  std::raise(SIGUSR2);
  zt_trace_poll();
  EXPECT_EQ(switches(), (std::vector<std::int32_t>{1, 0, 0, 0, 0, 0, 0, 1, 0}));
}

TEST_F(TraceRequestTest, TraceFileRequestSendsStderrToTheFile) {
  const std::string target = "/tmp/zt_tracefile_" + std::to_string(::getpid());
  extra_.push_back(target);
  // The target exists beforehand so that the final comparison also proves it was truncated.
  write_file(target, "old contents that must go\n");
  write_file(path_, request("tf\0\0", target + std::string(1, '\0')));
  // The request redirects descriptor 2 itself, so a duplicate is needed to undo it after the test.
  const int saved_err = ::dup(2);
  std::string out = capture(stdout, [] {
    std::raise(SIGUSR2);
    zt_trace_poll();
    std::fprintf(stderr, "a later line\n");
  });
  std::fflush(stderr);
  ::dup2(saved_err, 2);   // stderr's stream stays on descriptor 2: put the terminal back
  ::close(saved_err);
  EXPECT_EQ(out, "stderr is on file " + target + "\n");
  FILE* f = std::fopen(target.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[128] = {};
  // One byte less than the buffer is read, so the zero-filled last byte always ends the string.
  std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  EXPECT_STREQ(buf, "a later line\n");
  EXPECT_FALSE(exists(path_));
}

TEST_F(TraceRequestTest, UnopenableTraceFileIsReportedAndStandardErrorStays) {
  const int saved_err = ::dup(2);
  std::string out;
  const std::string err = capture(stderr, [&] {
    out = capture(stdout, [] { zt_tracefile("/nonexistent-dir/trace"); });
    // This line must arrive in the capture after the error message, which shows that the failed
    // open left the stream usable and in place.
    std::fprintf(stderr, "a later report\n");
  });
  std::fflush(stderr);
  ::dup2(saved_err, 2);
  ::close(saved_err);
  EXPECT_EQ(out, "Cannot open trace file /nonexistent-dir/trace\n");
  EXPECT_EQ(err, "Cannot open trace file /nonexistent-dir/trace: No such file or directory\n"
                 "a later report\n");
}

// A server is usually ended by a signal: what the trace facility wrote on standard output (a
// pipe or a file, so fully buffered) must already be out by then.
TEST_F(TraceRequestTest, StandardOutputLinesOutliveAnEndBySignal) {
  const std::string out_path = "/tmp/zt_trace_stdout_" + std::to_string(::getpid());
  const std::string target = "/tmp/zt_tracefile_sig_" + std::to_string(::getpid());
  extra_.push_back(out_path);
  extra_.push_back(target);
  ::unlink(target.c_str());
  // Anything buffered at the fork would be copied into the child and could be written twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Exit code 3 means the redirection failed and 4 below that SIGTERM did not end the child.
    // Both fail the WIFSIGNALED check, which prints the status.
    if (fd < 0 || ::dup2(fd, 1) < 0) _exit(3);
    zt_trace("?");
    zt_tracefile(target.c_str());
    ::kill(::getpid(), SIGTERM);
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  FILE* f = std::fopen(out_path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string got;
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) got.append(buf, n);
  std::fclose(f);
  // Searching backwards from position 0 can match only at the start, so this tests that the output
  // begins with the help.
  EXPECT_EQ(got.rfind("zt trace options:\n", 0), 0u) << got;
  EXPECT_NE(got.find("\tempty string will switch off trace\n"), std::string::npos) << got;
  EXPECT_NE(got.find("stderr is on file " + target + "\n"), std::string::npos) << got;
}

TEST_F(TraceRequestTest, RequestsThatRunNothing) {
  // Accepted files that are read and removed, but match no callback.
  const struct { const char* what; std::string bytes; } cases[] = {
      {"three bytes", std::string("zt\0", 3)},
      {"empty", ""},
      {"unknown key", request("qq\0\0", "m")},
      {"key zero", request("\0\0\0\0", "m")},
      {"key longer than the name", request("ztx\0", "m")},
  };
  // The zero key matters because free entries also hold zero and must not match it. In each row
  // the file is still consumed although no switch changes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(path_, c.bytes);
    std::raise(SIGUSR2);
    zt_trace_poll();
    EXPECT_EQ(switches(), OFF);
    EXPECT_FALSE(exists(path_));
  }
}

TEST_F(TraceRequestTest, RefusedFilesAreIgnoredAndLeftAlone) {
  const std::string good = "/tmp/zt_request_target_" + std::to_string(::getpid());
  extra_.push_back(good);
  // The target holds a valid request that would set d. Switches that stay off thus show that the
  // file was refused, not that it had nothing to say.
  write_file(good, request("zt\0\0", "d"));
  // make returns 0 on success, -1 on failure and -2 when the case cannot be set up by this user.
  const struct { const char* what; int (*make)(const std::string& path, const std::string& good); } cases[] = {
      {"symbolic link", [](const std::string& p, const std::string& g) {
         return ::symlink(g.c_str(), p.c_str());
       }},
      {"named pipe", [](const std::string& p, const std::string&) { return ::mkfifo(p.c_str(), 0600); }},
      {"directory", [](const std::string& p, const std::string&) { return ::mkdir(p.c_str(), 0700); }},
      {"second name of a file of ours", [](const std::string& p, const std::string& g) {
         // A hard link is a regular file with the right owner; what sets it apart is its link
         // count of two.
         return ::link(g.c_str(), p.c_str());
       }},
      {"another user's file", [](const std::string& p, const std::string&) {
         FILE* f = std::fopen(p.c_str(), "wb");
         if (!f) return -1;
         // The length is given as 5 because the key contains zero bytes.
         std::fwrite("zt\0\0d", 1, 5, f);
         std::fclose(f);
         const uid_t other = ::geteuid() == 0 ? 65534 : 0;   // root's own files are accepted
         return ::geteuid() == 0 ? ::chown(p.c_str(), other, other) : -2;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int made = c.make(path_, good);
    // The file was already created before -2 was returned, so it has to be removed before the next
    // row uses the same path.
    if (made == -2) {
      std::printf("skipped: %s (needs root to own a file for someone else)\n", c.what);
      ::unlink(path_.c_str());
      continue;
    }
    ASSERT_EQ(made, 0) << std::strerror(errno);
    std::raise(SIGUSR2);
    zt_trace_poll();
    EXPECT_EQ(switches(), OFF);
    EXPECT_TRUE(exists(path_));   // not ours to delete
    EXPECT_TRUE(exists(good));
    ::unlink(path_.c_str());
    ::rmdir(path_.c_str());
  }
}

// A real process waiting as the receive engine does: select ticks of 20 ms, a poll on each pass.
TEST_F(TraceRequestTest, RequestReachesAnotherProcessWhileItWaits) {
  // The first pipe tells the parent that the child has registered its callback, the second carries
  // the child's verdict back.
  int ready[2], result[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(result), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    zttrace = zt_switches{};
    settrace("zt", zt_trace);
    (void)!::write(ready[1], "r", 1);
    for (int pass = 0; pass < 500 && !zttrace.m; ++pass) {   // at most 10 s
      zt_trace_poll();
      // The timeout is built anew on each pass because select may change it, as it does on Linux.
      // A signal also ends the wait early, and the next pass then polls.
      timeval tick{.tv_sec = 0, .tv_usec = 20000};
      ::select(0, nullptr, nullptr, nullptr, &tick);
    }
    // The loop ends on m alone, so s is checked as well to show that the whole text was applied.
    const char got = zttrace.on && zttrace.m && zttrace.s ? 'y' : 'n';
    (void)!::write(result[1], &got, 1);
    ::_exit(0);
  }
  // The request file is named after the process that will read it, so the child's id is used here,
  // not the parent's.
  const std::string child_path = request_path(child);
  extra_.push_back(child_path);
  pollfd pr{.fd = ready[0], .events = POLLIN};
  char c = 0;
  ASSERT_EQ(::poll(&pr, 1, 5000), 1);
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // The file must be complete before the signal is sent, or the child could poll and find nothing
  // or only a part.
  write_file(child_path, request("zt\0\0", std::string("ms\0", 3)));
  ASSERT_EQ(::kill(child, SIGUSR2), 0);
  pollfd rr{.fd = result[0], .events = POLLIN};
  // The result is kept and checked later, so the child is killed and reaped and the pipes are
  // closed even when no answer comes within 5 seconds.
  const int got = ::poll(&rr, 1, 5000);
  c = 0;
  if (got == 1) (void)!::read(result[0], &c, 1);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  for (int fd : {ready[0], ready[1], result[0], result[1]}) ::close(fd);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(c, 'y');
  EXPECT_FALSE(exists(child_path));
}

}  // namespace
