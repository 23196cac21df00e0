// ztgen_test: the generator as a program: its messages for bad interface files, and generated
// modules of every interface in the tree compiled strictly as C11 and as C++20.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/ztgen_support.h"

using ztgen_test::run;
using ztgen_test::scratch;

namespace {

// Suffixes that follow the interface file's base name in the plain C output. The tests join them
// to "bad" or "kiv" to show that a refusal or a help request left none of these files behind. The
// .hpp and .cpp files of --cxx are not listed, so the test of that layer names its header itself.
const char* const GENERATED[] = {".h", "_types.h", "_client.h", "_server.h", "_client.c", "_server.c", "_records.c"};

// One row is a whole interface file as text and the single complaint it must draw. A new row needs
// exactly one fault that the generator reaches first, because the test compares the complete error
// output and not a part of it.
struct bad_case {
  const char* text;
  int line, col;
  // What follows "path:line:col: ", without the final newline, which the test adds. Rewording a
  // message in the generator means changing it here as well.
  const char* message;
};

// Each a small file with one fault; the message names its first character's place.
const bad_case BAD_FILES[] = {
    {"", 1, 1, "expected 'service', found end of file"},
    {"service Kiv 1 {}", 1, 9, "service name 'Kiv' must be lower case letters, digits and '_'"},
    {"service k 70000 {}", 1, 11, "service number 70000 out of range 0..65535"},
    {"service k 1 {\n}", 1, 9, "service 'k' has no procedures"},
    {"service k 1 { $ }", 1, 15, "unexpected character '$'"},
    {"service k 1 {\n  procedure 0: int32 f(in int128 x);\n}", 2, 27, "unknown type 'int128'"},
    {"service k 1 {\n  procedure 0: void f();\n  procedure 2: void g();\n}", 3, 3,
     "procedure numbers run from 0 without gaps: 2 is beyond the 2 procedures"},
    {"service k 1 {\n  procedure 0: void f();\n  procedure 0: void g();\n}", 3, 13,
     "procedure number 0 is given twice"},
    {"service k 1 {\n  procedure 0 noresult: void f(out int32 x);\n}", 2, 42,
     "a procedure without reply has only 'in' parameters"},
    {"service k 1 {\n  procedure 0 message: int32 f();\n}", 2, 24, "a procedure without reply has the result 'void'"},
    {"service k 1 {\n  extern record r { string s; }\n}", 2, 21,
     "an extern record holds only fixed-size fields (no strings or sequences)"},
    {"service k 1 {\n  procedure 0: void f(in int32 class);\n}", 2, 32, "parameter name 'class' is reserved in C or C++"},
    {"service k 1 {\n  procedure 0: void f(in int32 zt_x);\n}", 2, 32,
     "parameter name 'zt_x' uses a prefix of the runtime or of the stubs' locals"},
    {"service k 1 {\n  sequence<int32, 0> s;\n}", 2, 19, "sequence bound 0 out of range 1..65535"},
    {"service k 1 {\n  mode 0755;\n  mode 0700;\n}", 3, 3, "'mode' is given twice"},
    {"service k 1 {\n  mode 0800;\n}", 2, 8, "malformed number"},
    {"service k 1 {\n  record a { b x; }\n  record b { int32 y; }\n}", 2, 14, "unknown type 'b'"},
    {"service k 1 {\n  record r { int32 y; }\n  procedure 0: r f();\n}", 3, 16,
     "a result is a basic type, 'string', an enum or 'void'; give other types as 'out' parameters"},
    {"service k 1 {\n  procedure 0: bytes f();\n}", 2, 16,
     "a result is a basic type, 'string', an enum or 'void'; give other types as 'out' parameters"},
    {"#include \"base.zti\"\nservice k 1 {\n  procedure 0: void f();\n}", 1, 1,
     "'#include' is not part of the interface language; write import \"FILE.zti\"; before 'service'"},
    {"service k 1 {\n  # include <x>\n  procedure 0: void f();\n}", 2, 3,
     "'#include' is not part of the interface language; write import \"FILE.zti\"; before 'service'"},
    {"include \"x.zti\";\nservice k 1 {}", 1, 1,
     "'include' is not part of the interface language; write import \"FILE.zti\"; before 'service'"},
    {"service k 1 {\n  import \"x.zti\";\n}", 2, 3, "imports come before 'service'"},
    {"import \"missing.zti\";\nservice k 1 {}", 1, 8, "cannot import \"missing.zti\": No such file or directory"},
    {"service k 1 {\n  enum e { a, b = 0 };\n}", 2, 15, "enumerator 'b' repeats the value of 'a'"},
    {"service k 1 {\n  enum e { a = 2147483647, b };\n}", 2, 28, "enumerator 'b' counts beyond 2147483647"},
    {"service k 1 {\n  enum e { x };\n  const int32 x = 1;\n}", 3, 15, "constant name 'x' is an enumerator"},
    {"service k 1 {\n  const int8 c = 128;\n}", 2, 18, "int8 value 128 out of range -128..127"},
    {"service k 1 {\n  const uint64 c = 18446744073709551616;\n}", 2, 20, "number out of range"},
    {"service k 1 {\n  const double c = 1;\n}", 2, 9, "a constant is an integer or a string"},
    {"service k 1 {\n  const int32 n = 0;\n  sequence<int32, n> s;\n}", 3, 19, "sequence bound n out of range 1..65535"},
    {"service k 1 {\n  const string s = \"a\\qb\";\n}", 2, 20, "a string knows only the escapes \\\\ and \\\""},
    {"service k 1 {\n  record r { optional<int32> x; }\n}", 2, 14,
     "name the optional first ('optional<...> name;') and use its name"},
    {"service k 1 {\n  procedure 0: void f(in bytes<0> b);\n}", 2, 32, "bytes bound 0 out of range 1..2147483647"},
    {"service k 1 {\n  procedure 0: void f()\n}", 3, 1, "expected ';', found '}'"},
    {"service k 1 { procedure 0: void f(); } extra", 1, 40, "text after the end of the service"},
    {"# a comment\nservice k 1 { // another\n  procedure 0: void f(in int32 x, in int32 x);\n}", 3, 44,
     "parameter 'x' is given twice"},
    {"service k 1 {\n\tprocedure 0: void f(in int33 x);\n}", 2, 25, "unknown type 'int33'"},   // a tab is one column
    {"service k 1 {\n  record type2 { int32 a; }\n}", 2, 10, "type name 'type2' is taken by the runtime"},
    {"service k 1 {\n  procedure 0: void f();\n  procedure 1: void server_f();\n}", 3, 3,
     "the client stub of procedure 'server_f' and the server stub of procedure 'f' would both be the C name 'k_server_f'"},
    {"service k 1 {\n  prefix none;\n  client_prefix x_;\n  procedure 0: void f();\n  procedure 1: void x_f();\n}", 5, 3,
     "the implementation of procedure 'x_f' and the client stub of procedure 'f' would both be the C name 'x_f'"},
    {"service k 1 {\n  prefix none;\n  procedure 0: void rename(in string from, in string to);\n}", 3, 3,
     "the client stub of procedure 'rename' would be the C name 'rename', a name of the C library or POSIX; give it "
     "another name or the service a prefix"},
    {"service k 1 {\n  prefix none;\n  procedure 0: int32 read(in int32 fd);\n}", 3, 3,
     "the client stub of procedure 'read' would be the C name 'read', a name of the C library or POSIX; give it "
     "another name or the service a prefix"},
    {"service k 1 {\n  prefix none;\n  record stat { int32 size; }\n  procedure 0: void f();\n}", 3, 10,
     "type 'stat' would be the C name 'stat', a name of the C library or POSIX; give it another name or the service a prefix"},
    {"service k 1 {\n  prefix none;\n  procedure 0: void rwait();\n}", 3, 3,
     "the client stub of procedure 'rwait' would be the C name 'rwait', a name of the runtime"},
    {"service k 1 {\n  prefix p_;\n  client_prefix p_x_;\n  enum e { x_f }\n  procedure 0: void f();\n}", 5, 3,
     "the client stub of procedure 'f' and enumerator 'x_f' would both be the C name 'p_x_f'"},
    {"service k 1 {\n  prefix _x;\n  procedure 0: void f();\n}", 2, 10, "prefix '_x' may not begin with '_' or hold '__'"},
    {"service k 1 {\n  record big { double a[65535]; }\n  record r { big x[65535]; }\n}", 3, 18,
     "record 'r' is too large for a message"},
    {"service k 1 {\n  server_linkage cxx;\n  procedure 0: void f();\n}", 1, 9,
     "'server_linkage cxx' needs client stubs and implementations of different names"},
    {"service k 1 {\n  server_linkage cplusplus;\n}", 2, 18, "expected 'c' or 'cxx', found 'cplusplus'"},
    {"service k 1 {\n  procedure 0 server_errline 5 server_errline 6: void f();\n}", 2, 32,
     "'server_errline' is given twice"},
    {"service k 1 {\n  procedure 0 client_errline 0: void f();\n}", 2, 30, "line 0 out of range 1..2147483647"},
    // growing declarations: only extensible ones grow, at their end, with defaults of their kind
    {"service k 1 {\n  record r { int32 a; int32 b since 2; }\n  procedure 0: void f(in r v);\n}", 2, 31,
     "'since' belongs to extensible records; one that is not extensible keeps its bytes and cannot grow (define a new "
     "procedure)"},
    {"service k 1 {\n  procedure 0: void f(in int32 a, in int32 b since 2);\n}", 2, 46,
     "'since' belongs to extensible procedures; one that is not extensible keeps its bytes and cannot grow (define a "
     "new procedure)"},
    {"service k 1 {\n  extensible record r { int32 a; int32 b since 3; int32 c since 2; }\n  procedure 0: void f(in r v);\n}",
     2, 65, "version 2 comes after version 3"},
    {"service k 1 {\n  extensible record r { int32 a; int32 b since 2; int32 c; }\n  procedure 0: void f(in r v);\n}", 2, 57,
     "field 'c' follows one with 'since': what a later version adds comes after all that the first had"},
    {"service k 1 {\n  record q { int32 a; }\n  extensible record r { int32 a; q b since 2 = 0; }\n  procedure 0: void f(in r v);\n}",
     3, 46, "a default is written for numbers, enums and strings only; the default of field 'b' is its empty value"},
    {"service k 1 {\n  enum e { a = 1, b }\n  extensible record r { int32 x; e c since 2; }\n  procedure 0: void f(in r v);\n}",
     3, 36, "field 'c' needs a default ('= ENUMERATOR'): 0 is none of its enumerators"},
    {"service k 1 {\n  procedure 0 extensible: void f(in int8 a, in int8 b since 2 = 300);\n}", 2, 65,
     "int8 value 300 out of range -128..127"},
    {"service k 1 {\n  extern extensible record r { int32 a; }\n}", 2, 10, "an extern record is not extensible"},
    {"service k 1 {\n  check everything;\n}", 2, 9, "expected 'layout' or 'names', found 'everything'"},
};

}  // namespace

// Runs the generator on one bad file after another as a separate process, so the exit status, the
// error output and the files left on disk are checked as a user would meet them.
TEST(ZtgenErrors, BadFilesGiveFileLineColumnAndStatusOne) {
  for (const bad_case& c : BAD_FILES) {
    // The expectations below are the same source lines for every row, so without the interface
    // text in the trace a failure would not tell which row it came from.
    SCOPED_TRACE(c.text);
    // A new folder for each row: a file left over from one case can neither fail the next one's
    // check for outputs nor be found by its import, which matters for the row that imports
    // missing.zti.
    scratch dir;
    const std::string path = dir.file("bad.zti");
    ztgen_test::write_file(path, c.text);
    // The output folder is also the one holding bad.zti and the captured output. Those captures
    // are named run0.out, run0.err and so on by a counter, so they do not collide with the "bad"
    // names looked for below.
    const auto r = run({ZTGEN_PATH, "-o", dir.path(), path}, dir);
    EXPECT_EQ(r.status, 1);
    // Equality over the whole error output also proves that one fault gives one message, with no
    // follow-up errors. For the '$' row it is the path as given on the command line, then ":1:15:
    // unexpected character '$'" and a newline.
    EXPECT_EQ(r.err, path + ":" + std::to_string(c.line) + ":" + std::to_string(c.col) + ": " + c.message + "\n");
    // A refusal must come before anything is written; a header without its sources, left by a run
    // that failed halfway, would otherwise be picked up by a later build.
    for (const char* g : GENERATED) EXPECT_FALSE(ztgen_test::exists(dir.file(std::string("bad") + g))) << g;
  }
}

// The complete error output for a wrong command line. Its first line is also the first line of the
// help, which the next test expects on standard output, so a new option in the synopsis has to be
// changed in both places.
const char USAGE[] = "Usage: ztgen [--cxx] [-o DIR] FILE.zti\nTry 'ztgen --help' for more.\n";

// Status 2 separates a bad command line or an unreadable input from status 1, which stands for a
// fault inside an interface file. Build scripts can tell the two apart by the number alone.
TEST(ZtgenErrors, UsageAndUnreadableFileGiveStatusTwo) {
  scratch dir;
  const struct {
    std::vector<std::string> args;
    // Null means that the exact text is not fixed and the output need only contain "cannot read";
    // otherwise the whole error output must equal this string.
    const char* err;
  } cases[] = {
      {{ZTGEN_PATH}, USAGE},
      {{ZTGEN_PATH, "-x", "a.zti"}, USAGE},
      {{ZTGEN_PATH, "a.zti", "b.zti"}, USAGE},
      {{ZTGEN_PATH, "-o"}, USAGE},
      {{ZTGEN_PATH, dir.file("missing.zti")}, nullptr},
  };
  // The usage rows name a.zti and b.zti without creating them. Since the expected text is the
  // usage and not "cannot read", the command line has to be judged before any file is opened.
  for (const auto& c : cases) {
    // The last argument labels the case; for the row without arguments that is the program's own
    // path, so back() has an element to return in every row.
    SCOPED_TRACE(c.args.back());
    const auto r = run(c.args, dir);
    EXPECT_EQ(r.status, 2);
    if (c.err) EXPECT_EQ(r.err, c.err);
    else EXPECT_NE(r.err.find("cannot read"), std::string::npos) << r.err;
  }
}

// Asked for, the help and the version go to standard output with status 0, and nothing is written.
TEST(ZtgenUsage, HelpAndVersionGoToStandardOutputWithStatusZero) {
  // One folder serves all the cases, because none of them may write a generated file. The check
  // after the loop therefore covers every run at once.
  scratch dir;
  const struct {
    std::vector<std::string> args;
    // The start that the output must have, newline included. The newline makes the version row
    // exact: "ztgen 2.140" would not pass for "ztgen 2.14". The number is written out in the
    // table, so it has to follow the generator's version.
    const char* first_line;
  } cases[] = {
      {{ZTGEN_PATH, "--help"}, "Usage: ztgen [--cxx] [-o DIR] FILE.zti\n"},
      {{ZTGEN_PATH, "-h"}, "Usage: ztgen [--cxx] [-o DIR] FILE.zti\n"},
      {{ZTGEN_PATH, "-o", dir.path(), "--help", ZT_SOURCE_DIR "/kiv/kiv.zti"}, "Usage: ztgen [--cxx] [-o DIR] FILE.zti\n"},
      {{ZTGEN_PATH, "--version"}, "ztgen 2.14\n"},
  };
  // The row with -o, --help and a real interface file is a command line that could generate; it
  // shows that a request for help wins over the work, even when it stands between the other
  // arguments.
  for (const auto& c : cases) {
    // Reading the second argument relies on every row having at least one after the program path;
    // keep that when adding a row.
    SCOPED_TRACE(c.args[1]);
    const auto r = run(c.args, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // substr shortens the length to what is there, so output that is too short or empty gives a
    // plain mismatch with the text shown, not an exception.
    EXPECT_EQ(r.out.substr(0, std::string(c.first_line).size()), c.first_line) << r.out;
  }
  const auto help = run({ZTGEN_PATH, "--help"}, dir);
  // A few words that the full help has to mention, rather than its whole text, so the help can be
  // reworded without touching the test while the options, the exit statuses and the manual page
  // stay covered.
  for (const char* word : {"-o DIR", "--version", "Exit status", "zt_interface(5)"})
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  // The base name is "kiv" because the one case that passes this folder with -o also names
  // kiv.zti; had the generator gone on after the help, its files would be here.
  for (const char* g : GENERATED) EXPECT_FALSE(ztgen_test::exists(dir.file(std::string("kiv") + g))) << g;
}

// --check-values tells each procedure's value under both rules and what its stubs send, writing
// nothing; generating for a file that names no rule but derives values tells, in one line, what
// the names cost and how to keep the former values.
TEST(ZtgenUsage, CheckValuesUnderBothRulesAndTheNoticeOfTheNewOne) {
  // Two files that differ only in the line "check layout;" are reported on and then generated
  // from, so any difference in value or in the notice comes from that line.
  scratch dir;
  const auto write_file_in = [](const scratch& d, const std::string& name, const std::string& text) {
    ztgen_test::write_file(d.file(name), text);
  };
  // This is the tail of a service, closing brace included; each file below puts its own opening
  // line in front, so the body must not open a service itself.
  const std::string body =
      "  record pt { int32 x; int32 y; }\n"
      "  procedure 0: int32 move(in pt p);\n"
      "  procedure 1 check 77: int32 add(in int32 a);\n"
      "}\n";
  write_file_in(dir, "neither.zti", "service s 1 {\n" + body);
  write_file_in(dir, "layout.zti", "service s 1 {\n  check layout;\n" + body);
  // The two procedures cover both outcomes. The record in move has named fields, so its values
  // differ between the rules. In add there is no field or enumerator to name, and its parameter's
  // name does not count, so both rules give -1179117614; the written 77 is sent instead of either.
  const auto c = run({ZTGEN_PATH, "--check-values", dir.file("layout.zti")}, dir);
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.err, "");
  // layout: "call move(in {int32,int32}):int32"; names: "call move(in {int32 x,int32 y}):int32"
  EXPECT_EQ(c.out,
            "procedure 0 move: layout 1028842136, names 238002119; sends 1028842136 (layout)\n"
            "procedure 1 add: layout -1179117614, names -1179117614; sends 77 (written)\n");
  // Reporting must not generate as a side effect. No -o was given here, so this looks beside the
  // interface file.
  EXPECT_FALSE(ztgen_test::exists(dir.file("layout.h")));
  // The position of the first newline serves as a length and cuts the output to its first line.
  // With no rule named, move now sends 238002119, the value by names, where the file with "check
  // layout;" sent 1028842136.
  const auto n = run({ZTGEN_PATH, "--check-values", dir.file("neither.zti")}, dir);
  EXPECT_EQ(n.out.substr(0, n.out.find('\n')), "procedure 0 move: layout 1028842136, names 238002119; sends 238002119 (names)");

  // The notice goes to the error output although the run succeeds with status 0, so a build
  // carries on and the reader still sees it. The comparison is exact, which also proves it appears
  // once for the file and not once per procedure.
  const auto g = run({ZTGEN_PATH, "-o", dir.path(), dir.file("neither.zti")}, dir);
  EXPECT_EQ(g.status, 0);
  EXPECT_EQ(g.err, dir.file("neither.zti") +
                       ": notice: derived check values now cover the names of fields and enumerators, so peers built "
                       "before get code 5 (\"Bad procedure ID\"); 'check layout;' keeps the former values, 'check names;' "
                       "the new ones (ztgen --check-values shows both)\n");
  // Naming a rule is what silences the notice. The outputs are called after layout.zti, so they do
  // not overwrite those of the run before in the same folder.
  const auto q = run({ZTGEN_PATH, "-o", dir.path(), dir.file("layout.zti")}, dir);
  EXPECT_EQ(q.status, 0);
  EXPECT_EQ(q.err, "");
}

// Every interface of the tree, generated afresh and compiled with every warning as an error, as C11
// without extensions and as C++20; -Wconversion and the prototypes checks go beyond the project's
// own flags, so that users' stricter builds stay quiet too.
TEST(ZtgenOutput, EveryInterfaceCompilesAsStrictCAndCxx) {
  // Paths relative to ZT_SOURCE_DIR. The list is kept by hand, so a new interface in the tree is
  // checked here only after it has been added, and the list for the C++ layer below is a separate
  // one.
  const char* const interfaces[] = {"kiv/kiv.zti", "control/ztr.zti", "tests/ztgen/probe.zti", "tests/ztgen/types.zti",
                                    "examples/notes/notes.zti", "tests/ztgen/hostile.zti", "tests/ztgen/grow_v2.zti"};
  // Only flags that both languages accept belong here: with -Werror, a C-only option such as
  // -Wstrict-prototypes would make a C++ compile fail on the warning about the option itself.
  // -fsyntax-only stops after the checks, so no object is written and nothing has to link.
  const std::vector<std::string> common = {"-Wall", "-Wextra", "-Wshadow", "-Wcast-qual", "-Wformat=2",
                                           "-Wconversion", "-Wsign-conversion", "-Werror",
                                           "-I" ZT_SOURCE_DIR "/include", "-fsyntax-only"};
  for (const char* zti : interfaces) {
    SCOPED_TRACE(zti);
    scratch dir;
    const auto g = run({ZTGEN_PATH, "-o", dir.path(), std::string(ZT_SOURCE_DIR) + "/" + zti}, dir);
    // A fatal assertion, since without generated sources every compile below would fail too and
    // bury the generator's own message.
    ASSERT_EQ(g.status, 0) << g.err;
    std::string base = zti;
    // Leaves the file name without its folders, and the next line drops the four characters of
    // ".zti": "examples/notes/notes.zti" becomes "notes.zti", then "notes". The generator names
    // its outputs after that base.
    base = base.substr(base.find_last_of('/') + 1);
    base = base.substr(0, base.size() - 4);
    for (const char* suffix : {"_client.c", "_server.c", "_records.c"}) {
      const std::string src = dir.file(base + suffix);
      std::vector<std::string> c = {ZT_CC, "-std=c11", "-pedantic-errors", "-Wstrict-prototypes",
                                    "-Wmissing-prototypes"};
      // "-x c++" makes the compiler take a file ending in .c as C++. It applies to the inputs
      // after it, which is why the source is appended last.
      std::vector<std::string> cxx = {ZT_CXX, "-x", "c++", "-std=c++20", "-Wpedantic", "-Wmissing-declarations"};
      c.insert(c.end(), common.begin(), common.end());
      cxx.insert(cxx.end(), common.begin(), common.end());
      c.push_back(src);
      cxx.push_back(src);
      // The command is started by execv without a shell: ZT_CC has to be a path, as PATH is not
      // searched, and a source folder with spaces still arrives as one argument.
      const auto rc = run(c, dir);
      // the control service's server side is C++ (server_linkage cxx), and says so to a C compiler
      if (std::string(zti) == "control/ztr.zti" && std::string(suffix) == "_server.c") {
        // A failing status alone could come from any error in the generated code, so the message
        // is checked as well to prove that the file was refused for its language.
        EXPECT_NE(rc.status, 0);
        EXPECT_NE(rc.err.find("ztr_server.c is compiled as C++"), std::string::npos) << rc.err;
      } else {
        EXPECT_EQ(rc.status, 0) << src << " as C:\n" << rc.err;
      }
      // There is no exception on this side: ztr_server.c, refused as C just above, must compile as
      // C++ like the rest.
      const auto rx = run(cxx, dir);
      EXPECT_EQ(rx.status, 0) << src << " as C++:\n" << rx.err;
    }
  }
}

// The C++ layer of every interface of the tree (ztgen --cxx), compiled as C++20 with every warning
// as an error, -Wconversion included; its header stands alone, twice included. A name the layer
// takes for itself is refused with status 1 and nothing is written.
TEST(ZtgenOutput, EveryCxxLayerCompilesStrictly) {
  // Holds tests/ztcall/kinds.zti in addition to the interfaces compiled without the layer above.
  const char* const interfaces[] = {"kiv/kiv.zti", "control/ztr.zti", "tests/ztgen/probe.zti", "tests/ztgen/types.zti",
                                    "examples/notes/notes.zti", "tests/ztcall/kinds.zti", "tests/ztgen/hostile.zti",
                                    "tests/ztgen/grow_v2.zti"};
  for (const char* zti : interfaces) {
    SCOPED_TRACE(zti);
    scratch dir;
    const auto g = run({ZTGEN_PATH, "--cxx", "-o", dir.path(), std::string(ZT_SOURCE_DIR) + "/" + zti}, dir);
    ASSERT_EQ(g.status, 0) << g.err;
    std::string base = zti;
    base = base.substr(base.find_last_of('/') + 1);
    base = base.substr(0, base.size() - 4);
    // one translation unit (a compile each would take seconds): the header twice, then both sides
    ztgen_test::write_file(dir.file("use.cpp"), "#include \"" + base + ".hpp\"\n#include \"" + base + ".hpp\"\n#include \"" +
                                                    base + "_client.cpp\"\n#include \"" + base + "_server.cpp\"\n");
    // -Wold-style-cast joins the flags here because this is compiled only as C++. Including both
    // .cpp files in one unit also shows that the client and server sides define nothing twice when
    // they meet.
    const auto r = run({ZT_CXX, "-std=c++20", "-Wall", "-Wextra", "-Wpedantic", "-Wshadow", "-Wcast-qual", "-Wconversion",
                        "-Wsign-conversion", "-Wmissing-declarations", "-Wold-style-cast", "-Werror",
                        "-I" ZT_SOURCE_DIR "/include", "-I" + dir.path(), "-fsyntax-only", dir.file("use.cpp")},
                       dir);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // The record is called client, the name the layer gives its own class in the service's
  // namespace, as in types::client, so the two would collide.
  scratch dir;
  ztgen_test::write_file(dir.file("bad.zti"), "service bad 1 {\n  record client { int32 x; }\n  procedure 0: void f();\n}\n");
  const auto r = run({ZTGEN_PATH, "--cxx", "-o", dir.path(), dir.file("bad.zti")}, dir);
  EXPECT_EQ(r.status, 1);
  // Unlike the faults in the table of bad files, this message carries the path but no line and
  // column.
  EXPECT_EQ(r.err, dir.file("bad.zti") + ": type name 'client' is a name of the C++ layer\n");
  // The layer's header and the plain C header are both looked for, since a clash found only after
  // the C files were written would leave half of the output behind.
  EXPECT_FALSE(ztgen_test::exists(dir.file("bad.hpp")));
  EXPECT_FALSE(ztgen_test::exists(dir.file("bad.h")));
}

// The header also stands alone in a C++ file that includes nothing before it.
TEST(ZtgenOutput, HeaderIsSelfContainedInCxx) {
  scratch dir;
  ASSERT_EQ(run({ZTGEN_PATH, "-o", dir.path(), ZT_SOURCE_DIR "/tests/ztgen/probe.zti"}, dir).status, 0);
  // The first include proves that the header brings in what it uses, as nothing stands before it;
  // the second proves that its guard works. The compiler finds probe.h without an -I for this
  // folder because a quoted include is looked up beside the including file first.
  ztgen_test::write_file(dir.file("use.cpp"), "#include \"probe.h\"\n#include \"probe.h\"\nint main() { return 0; }\n");
  const auto r = run({ZT_CXX, "-std=c++20", "-Wall", "-Wextra", "-Wpedantic", "-Werror", "-I" ZT_SOURCE_DIR "/include",
                      "-fsyntax-only", dir.file("use.cpp")},
                     dir);
  EXPECT_EQ(r.status, 0) << r.err;
}

// zt_add_service in a project of its own, as a user's project includes it from an installed tree:
// ztgen found through ZTGEN_EXECUTABLE, the runtime an imported library that zt_add_service links
// by itself, the stubs compiled both ways. (scripts/ci-install.sh does the same with find_package.)
TEST(ZtgenCMake, ServiceFunctionWorksInAProjectOfItsOwn) {
  // Writes a small project, then configures and builds it with the real cmake. The programs are
  // linked but not run, so their code matters only for its types and for the symbols it needs.
  scratch dir;
  ztgen_test::write_file(dir.file("main.c"),
                         "#include \"notes.h\"\n"
                         "int main(void) { return import_notes(\"localhost\", 1) == -2; }\n");
  // Defines the service's procedures so that the server stubs find them at link time. Unnamed
  // parameters and nullptr make this plainly C++, to go with LANGUAGE CXX in the CMakeLists; a
  // procedure added to notes.zti needs a definition here or the link fails.
  ztgen_test::write_file(dir.file("server.cpp"),
                         "#include \"notes.h\"\n"
                         "uint32_t notes_add(const notes_note *) { return 1; }\n"
                         "int32_t notes_fetch(uint32_t, notes_note *) { return -1; }\n"
                         "uint16_t notes_find(const char *, notes_note_list *) { return 0; }\n"
                         "char *notes_title_of(uint32_t) { return nullptr; }\n"
                         "int32_t notes_totals(uint32_t counts[4]) { counts[0] = 0; return 0; }\n"
                         "int32_t notes_clear(void) { return 0; }\n"
                         "int main() { return export_notes(0) == -2; }\n");
  // The ZT_ macros are spliced in by the C++ compiler, while the ${...} parts are left for cmake.
  // The quotes around ${zt_deps} keep the list one property value; unquoted, its items would be
  // read as further property names and values.
  ztgen_test::write_file(dir.file("CMakeLists.txt"),
                         "cmake_minimum_required(VERSION 3.20)\n"
                         "project(user C CXX)\n"
                         "include(" ZT_SOURCE_DIR "/cmake/ZtService.cmake)\n"
                         "add_library(zt::runtime STATIC IMPORTED)   # what find_package(zt_runtime) gives\n"
                         "separate_arguments(zt_deps UNIX_COMMAND \"" ZT_RUNTIME_DEPS "\")\n"
                         "set_target_properties(zt::runtime PROPERTIES IMPORTED_LOCATION \"" ZT_RUNTIME_LIB "\"\n"
                         "  INTERFACE_INCLUDE_DIRECTORIES " ZT_SOURCE_DIR "/include INTERFACE_LINK_LIBRARIES \"${zt_deps}\")\n"
                         "add_executable(client main.c)\n"
                         "zt_add_service(client " ZT_SOURCE_DIR "/examples/notes/notes.zti CLIENT)\n"
                         "add_executable(server server.cpp)\n"
                         "zt_add_service(server " ZT_SOURCE_DIR "/examples/notes/notes.zti SERVER LANGUAGE CXX)\n"
                         "separate_arguments(extra UNIX_COMMAND \"${ZT_EXTRA_LINK}\")\n"
                         "foreach(t client server)\n"
                         "  target_compile_options(${t} PRIVATE -Wall -Wextra -Werror)\n"
                         "  target_link_options(${t} PRIVATE ${extra})\n"
                         "  set_target_properties(${t} PROPERTIES LINKER_LANGUAGE CXX)   # the library is C++ inside\n"
                         "endforeach()\n");
  // ZT_EXTRA_FLAGS reaches both compilers and, as ZT_EXTRA_LINK, the link options, so the user's
  // programs are built with the same extra flags throughout. Configuring probes two compilers,
  // hence 120 seconds in place of the default 60.
  const auto conf = run({ZT_CMAKE, "-S", dir.path(), "-B", dir.file("build"), "-DZTGEN_EXECUTABLE=" ZTGEN_PATH,
                         "-DCMAKE_C_COMPILER=" ZT_CC, "-DCMAKE_CXX_COMPILER=" ZT_CXX,
                         "-DCMAKE_C_FLAGS=" ZT_EXTRA_FLAGS, "-DCMAKE_CXX_FLAGS=" ZT_EXTRA_FLAGS,
                         "-DZT_EXTRA_LINK=" ZT_EXTRA_FLAGS},
                        dir, std::chrono::seconds(120));
  // Both streams are shown on failure because cmake and the tools it starts divide their messages
  // between them. Building makes no sense after a failed configure, so the test ends here.
  ASSERT_EQ(conf.status, 0) << conf.out << conf.err;
  const auto build = run({ZT_CMAKE, "--build", dir.file("build")}, dir, std::chrono::seconds(120));
  ASSERT_EQ(build.status, 0) << build.out << build.err;
  // The stubs go to a folder named after the target, under ztgen in the build tree, so two targets
  // that use the same interface do not write to the same files.
  EXPECT_TRUE(ztgen_test::exists(dir.file("build/ztgen/client/notes_client.c")));
  EXPECT_TRUE(ztgen_test::exists(dir.file("build/ztgen/server/notes_server.c")));
}
