// ztgen_programs_test: C programs of generated services, run as processes on 127.0.0.1: two
// services with the default prefixes in one program, and a client of one release of a service
// against a server of the other, which must fail every changed procedure and never read data.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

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
