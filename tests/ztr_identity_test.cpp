// ztr_identity_test: private instances under the caller's ids (as_caller), only for callers that
// proved their ids through the server's identity socket (the proof itself: security_test).
#include <gtest/gtest.h>

#include "tests/ztr_fixture.h"

namespace {

using namespace ztrtest;

// A file for a server's output, removed with the test.
struct TempPath {
  std::string path;
  TempPath() {
    char name[] = "/tmp/ztr_ident_XXXXXX";
    const int fd = mkstemp(name);
    // Only the name is kept. The file stays in place, empty, until the destructor unlinks it.
    if (fd >= 0) close(fd);
    path = name;
  }
  ~TempPath() { unlink(path.c_str()); }
};

// An unreadable file and an empty one both give an empty string, so a search for text that must be
// absent passes on either. The last test therefore also looks for text that must be present in
// each of its two files.
std::string contents(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return "";
  std::string s;
  char b[4096];
  for (std::size_t n; (n = std::fread(b, 1, sizeof b, f)) > 0;) s.append(b, n);
  std::fclose(f);
  return s;
}

// ---- as_caller end to end (root only) ---------------------------------------------------------

struct Outcome {
  // Wider than a port so that it can also carry the parent's own marks: -2 when there was no pipe,
  // -1 when the client sent no full report.
  std::int32_t port;  // what newserv gave; 65535 when it failed
  std::int32_t works;
  // All zero unless works is 1.
  who_info who;
};

class AsCaller : public Family, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    Family::SetUp();
    // A skip in SetUp keeps the test body from running, so the tests can rely on nobody's ids and
    // a started server.
    if (getuid() != 0) GTEST_SKIP() << "taking on another user's ids needs root";
    const passwd* pw = getpwnam("nobody");
    if (!pw) GTEST_SKIP() << "no user nobody";
    nobody_uid_ = pw->pw_uid;
    nobody_gid_ = pw->pw_gid;
    server_ = start_server({.as_caller = 1, .fork_reverse = GetParam()});
    ASSERT_NE(server_.port, 0);
  }
  // A client process running under run_uid/run_gid asks for an instance, claiming the given
  // ids (by the import step itself when they are its own), and calls it once.
  Outcome ask(uid_t run_uid, gid_t run_gid, std::uint16_t claim_uid, std::uint16_t claim_gid) {
    int fds[2];
    if (pipe(fds) != 0) return {-2, 0, {}};
    // Flushed before the fork so that the child holds no copy of pending output that could be
    // written twice.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      // The child leaves only through _exit, so it never returns into the test and runs no exit
      // handlers.
      close(fds[0]);
      alarm(30);
      // The order matters: after setuid the process may no longer change its groups. With run_uid
      // 0 nothing is changed and the client keeps root's ids and groups.
      if (run_uid != 0 &&
          (setgroups(1, &run_gid) != 0 || setgid(run_gid) != 0 || setuid(run_uid) != 0))
        _exit(5);
      Outcome o{65535, 0, {}};
      int sid = -1;
      // The ids are compared in the 16 bits a claim has. A process run as 65534/65534 that claims
      // 65534/65534 takes this branch; with a claimed gid of 0 it takes the other one.
      if (claim_uid == std::uint16_t(run_uid) && claim_gid == std::uint16_t(run_gid)) {
        sid = import_who(server_.port, 0, 5);
        if (sid >= 0) o.port = zt_sgetptr(sid)->port;
      } else if (import_ztr("127.0.0.1", server_.port, 5) >= 0) {
        // The steps of a private import done by hand: the control import's ids are overwritten
        // before ztr_newserv sends its call, then the port it returns is imported directly.
        service_descriptor* cd = zt_sgetptr(_ztr_import);
        cd->uid = claim_uid;  // what the call header claims
        cd->gid = claim_gid;
        o.port = ztr_newserv(0);
        if (o.port != 65535) sid = import_who(std::uint16_t(o.port), 1, 1);
      }
      const std::optional<who_info> w = sid >= 0 ? who(sid) : std::nullopt;
      o.works = w.has_value();
      if (w) o.who = *w;
      _exit(write(fds[1], &o, sizeof o) == sizeof o ? 0 : 6);
    }
    // With the parent's write end closed, a child that dies without reporting ends the poll at
    // once: read returns 0 and the port becomes -1, without the full 20 seconds of waiting.
    close(fds[1]);
    Outcome o{-1, 0, {}};
    pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
    if (poll(&p, 1, 20000) != 1 || read(fds[0], &o, sizeof o) != sizeof o) o.port = -1;
    close(fds[0]);
    wait_status(pid, 5000);
    return o;
  }
  Server server_;
  uid_t nobody_uid_ = 0;
  gid_t nobody_gid_ = 0;
};

INSTANTIATE_TEST_SUITE_P(ForkReverse, AsCaller, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return p.param ? std::string("ParentIsInstance")
                                          : std::string("ChildIsInstance");
                         });

TEST_P(AsCaller, VerifiedCallerGetsAnInstanceUnderItsIdsAndGroupOnly) {
  // Claims are 16 bits wide, while the checks below compare the full ids the instance reports.
  const std::uint16_t u = std::uint16_t(nobody_uid_), g = std::uint16_t(nobody_gid_);
  const Outcome o = ask(nobody_uid_, nobody_gid_, u, g);
  ASSERT_GT(o.port, 0) << "the client did not report";
  ASSERT_NE(o.port, 65535);
  ASSERT_TRUE(o.works);
  EXPECT_EQ(o.who.uid, std::int32_t(nobody_uid_));
  EXPECT_EQ(o.who.gid, std::int32_t(nobody_gid_));
  EXPECT_EQ(o.who.ngroups, 1) << "the server's supplementary groups are gone";
  EXPECT_EQ(o.who.group0, std::int32_t(nobody_gid_));
  EXPECT_EQ(o.who.spawned, 1);

  int main_sid = import_who(server_.port, 1);
  const std::optional<who_info> m = who(main_sid);
  ASSERT_TRUE(m) << "the main server serves on";
  EXPECT_EQ(m->uid, 0) << "and keeps its own ids";
  // Holds for both fork directions: whichever side becomes the instance, the main server is the
  // other process.
  EXPECT_NE(m->pid, o.who.pid);
}

TEST_P(AsCaller, UnverifiedOrRootClaimsGetNoWorkingInstance) {
  const std::uint16_t u = std::uint16_t(nobody_uid_), g = std::uint16_t(nobody_gid_);
  // The run ids are what the client process really has, the claim ids what it asks for. Only the
  // first row has them equal and uses the ordinary import; the other three overwrite the call
  // header.
  const struct {
    const char* what;
    uid_t run_uid;
    gid_t run_gid;
    std::uint16_t claim_uid, claim_gid;
  } cases[] = {
      {"root as itself", 0, 0, 0, 0},
      {"root claiming to be nobody", 0, 0, u, g},
      {"nobody claiming a group it is not in", nobody_uid_, nobody_gid_, u, 0},
      {"nobody claiming to be root", nobody_uid_, nobody_gid_, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome o = ask(c.run_uid, c.run_gid, c.claim_uid, c.claim_gid);
    ASSERT_GT(o.port, 0) << "the client did not report";
    // A port alone proves nothing here: newserv still returns one, and the refusal shows only in
    // the instance not answering and then ending.
    ASSERT_NE(o.port, 65535) << "the main server answers the request as always";
    EXPECT_FALSE(o.works) << "an instance answered, as uid " << o.who.uid;
    EXPECT_TRUE(instance_ended(std::uint16_t(o.port), 5000)) << "the instance did not end";
  }
  const int main_sid = import_who(server_.port, 1);
  EXPECT_TRUE(who(main_sid)) << "the main server serves on";
}

// An instance under the caller's ids writes nothing into the server's own output: its standard
// output and error go to /dev/null, and the server's trace says so first. (The main server's own
// lines still go there.)
TEST_P(AsCaller, TheCallersInstanceWritesNothingIntoTheServersOutput) {
  // The server from SetUp has neither trace nor output files, so it is replaced by one that has
  // both.
  end_family();
  TempPath out, err;
  server_ = start_server({.as_caller = 1, .fork_reverse = GetParam(), .trace = "s",
                          .stderr_path = err.path.c_str(), .stdout_path = out.path.c_str()});
  ASSERT_NE(server_.port, 0);
  const std::uint16_t port = server_.port;
  const uid_t u = nobody_uid_;
  const gid_t g = nobody_gid_;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    alarm(30);
    reset_runtime();
    if (setgroups(1, &g) != 0 || setgid(g) != 0 || setuid(u) != 0) _exit(5);
    const int sid = import_who(port, 0, 5);
    const std::optional<who_info> w = sid >= 0 ? who(sid) : std::nullopt;
    // The instance's pid, or -1 when it did not answer, then 1 if its say call succeeded. Without
    // an answer say is not called.
    const std::int32_t got[2] = {w ? w->pid : -1, w && say(sid) ? 1 : 0};
    _exit(write(fds[1], got, sizeof got) == sizeof got ? 0 : 6);
  }
  close(fds[1]);
  std::int32_t got[2] = {-1, 0};
  pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
  ASSERT_TRUE(poll(&p, 1, 20000) == 1 && read(fds[0], got, sizeof got) == sizeof got);
  close(fds[0]);
  wait_status(pid, 5000);
  ASSERT_GT(got[0], 0) << "the caller's instance did not answer";
  EXPECT_EQ(got[1], 1) << "the instance did not run the procedure";
  const int main_sid = import_who(server_.port, 1);
  // The main server runs the same procedure as a control: its line in the file shows that output
  // does arrive there, so the instance's missing line means something.
  ASSERT_TRUE(say(main_sid));
  // The newline ends the number: for pid 123 the text does not match a line ending in "by 1234".
  const std::string by_instance = "by " + std::to_string(got[0]) + "\n";
  const std::string texts = contents(out.path) + contents(err.path);
  EXPECT_EQ(texts.find(by_instance), std::string::npos) << texts;
  EXPECT_NE(contents(out.path).find("said on standard output by "), std::string::npos)
      << "the main server's own line";
  const std::string trace = "newserv(): instance " + std::to_string(got[0]) + " runs as uid " +
                            std::to_string(u) + " gid " + std::to_string(g) +
                            ", standard output and error on /dev/null\n";
  EXPECT_NE(contents(err.path).find(trace), std::string::npos) << contents(err.path);
}

}  // namespace
