// ztgen_hostile_test: what an interface file, or a datagram against generated stubs, can make a
// program do. Interface files are read by the library ztgen_lang for ztgen and ztcall alike: an
// endless import chain, a device, a FIFO or a huge file is refused at its place, quickly. Stubs
// allocate from wire data no more than a bounded multiple of the bytes that arrived, and keep large
// values off the stack.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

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

  // the file named on the command line itself
  expect_refused(dir, "/dev/zero", "cannot read /dev/zero: not a regular file");
  expect_refused(dir, dir.file("pipe.zti"), "cannot read " + dir.file("pipe.zti") + ": not a regular file");
  expect_refused(dir, dir.file("huge.zti"), "cannot read " + dir.file("huge.zti") + ": larger than 1048576 bytes");

  // a chain within the bound is read
  write_file(dir.file("c31.zti"), "const int32 end = 1;\n");
  const auto ok = run({ZTGEN_PATH, "-o", dir.path(), dir.file("chain.zti")}, dir, std::chrono::seconds(10));
  EXPECT_EQ(ok.status, 0) << ok.err;
}
