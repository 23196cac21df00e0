// notes_cxx_e2e_test: the C++ layer at work: the notes example's C++ client against its C server,
// the C client against the C++ server, and the two C++ programs, over 127.0.0.1. Every pair
// must give the C programs' report; a C++ string cannot be null, so the C++ server's "no title"
// reaches the C client as the empty string rather than as null.
#include <gtest/gtest.h>

#include <string>

#include "tests/ztgen_support.h"

namespace {

const char REPORT_HEAD[] =
    "kept 1 2 3\n"
    "note 2 \"call Ann\": about the trip [today] stars 4 5 -4\n"
    "today: 2\n"
    "note 1 \"shopping\": bread, cheese [home today] stars 2 3 -2\n"
    "note 2 \"call Ann\": about the trip [today] stars 4 5 -4\n"
    "title of 3: ideas\n";
const char REPORT_TAIL[] =
    "totals: 3 notes, 5 tags, 10 stars, 8 calls\n"
    "after clear: 0 notes\n";

}  // namespace

TEST(NotesCxx, CAndCxxClientsAndServersAnswerEachOther) {
  const struct {
    const char* server;
    const char* client;
    const char* none;   // how the client prints the title of a note that is not there
  } pairs[] = {
      {NOTES_SERVER_PATH, NOTES_CXX_CLIENT_PATH, "(none)"},
      {NOTES_CXX_SERVER_PATH, NOTES_CLIENT_PATH, ""},
      {NOTES_CXX_SERVER_PATH, NOTES_CXX_CLIENT_PATH, "(none)"},
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(std::string(p.server) + " / " + p.client);
    ztgen_test::scratch dir;
    const std::uint16_t port = ztgen_test::free_udp_port();
    const pid_t server = ztgen_test::spawn({p.server, "-port", std::to_string(port)}, dir.file("server.out"),
                                           dir.file("server.err"));
    ASSERT_GT(server, 0);
    ASSERT_TRUE(ztgen_test::wait_until_bound(port));
    const auto r = ztgen_test::run({p.client, "127.0.0.1", std::to_string(port)}, dir, std::chrono::seconds(30));
    ztgen_test::stop(server);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::string(REPORT_HEAD) + "title of 99: " + p.none + "\n" + REPORT_TAIL);
    EXPECT_EQ(ztgen_test::read_file(dir.file("server.err")), "");
  }
}

// Without a server the C++ client's first call throws: the report of its zt::error, status 1.
TEST(NotesCxx, ClientWithoutServerReportsTheErrorOfItsFirstCall) {
  ztgen_test::scratch dir;
  const std::uint16_t port = ztgen_test::free_udp_port();   // nobody listens there
  const auto r = ztgen_test::run({NOTES_CXX_CLIENT_PATH, "127.0.0.1", std::to_string(port)}, dir,
                                 std::chrono::seconds(90));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("notes_cxx_client: "), 0u) << r.err;
  EXPECT_NE(r.err.find("RX Protocol error"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}
