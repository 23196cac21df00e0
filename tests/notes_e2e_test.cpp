// notes_e2e_test: the example service, written only as an interface file, its implementations and
// a client, run as two programs over 127.0.0.1.
#include <gtest/gtest.h>

#include <string>

#include "tests/ztgen_support.h"

TEST(NotesExample, ClientKeepsFindsAndClearsNotesOnItsServer) {
  ztgen_test::scratch dir;
  const std::uint16_t port = ztgen_test::free_udp_port();
  const pid_t server = ztgen_test::spawn({NOTES_SERVER_PATH, "-port", std::to_string(port)}, dir.file("server.out"),
                                         dir.file("server.err"));
  ASSERT_GT(server, 0);
  // The client starts only once the port is bound, since a datagram sent earlier would find no
  // receiver.
  ASSERT_TRUE(ztgen_test::wait_until_bound(port));
  const auto r = ztgen_test::run({NOTES_CLIENT_PATH, "127.0.0.1", std::to_string(port)}, dir, std::chrono::seconds(30));
  // The server is stopped before its error file is read below, so complaints made while it ends
  // can count too.
  ztgen_test::stop(server);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The whole output is compared, so the order of the lines matters as well. Three notes are kept,
  // so number 99 is missing and its title prints as "(none)".
  EXPECT_EQ(r.out,
            "kept 1 2 3\n"
            "note 2 \"call Ann\": about the trip [today] stars 4 5 -4\n"
            "today: 2\n"
            "note 1 \"shopping\": bread, cheese [home today] stars 2 3 -2\n"
            "note 2 \"call Ann\": about the trip [today] stars 4 5 -4\n"
            "title of 3: ideas\n"
            "title of 99: (none)\n"
            "totals: 3 notes, 5 tags, 10 stars, 8 calls\n"
            "after clear: 0 notes\n");
  EXPECT_EQ(ztgen_test::read_file(dir.file("server.err")), "");
}

TEST(NotesExample, ClientWithoutServerReportsItsFirstFailedCallAndExitsOne) {
  ztgen_test::scratch dir;
  const std::uint16_t port = ztgen_test::free_udp_port();   // nobody listens there
  // The limit is longer than in the test above because the client has to give up on a silent port
  // by itself; being cut off would not show its own exit status.
  const auto r = ztgen_test::run({NOTES_CLIENT_PATH, "127.0.0.1", std::to_string(port)}, dir, std::chrono::seconds(90));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("add: "), 0u) << r.err;   // the report of the stub's failure, then the end
  EXPECT_EQ(r.out, "");
}
