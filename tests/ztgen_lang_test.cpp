// ztgen_lang_test: the interface language as a library: the model of the new types, imports, and the
// check values derived from flattened signatures, which client and server must agree on.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/ztgen_support.h"
#include "ztgen/ztgen.h"

using ztgen_test::scratch;
using ztgen_test::write_file;

namespace {

// EXPECT is used because ASSERT needs a function returning void. After a parse error the caller
// therefore goes on with whatever was filled in, so check the size before indexing.
zg_service parsed(const std::string& text, const std::string& file = "t.zti") {
  zg_service svc;
  svc.file = file;
  std::string error;
  EXPECT_TRUE(zg_parse(text, svc, error)) << error;
  return svc;
}

// With `check layout;` inserted after the first line, the values derived before names counted.
const char* const NOTE_SERVICE =
    "service s 1 {\n"
    "  const uint16 most = 8;\n"
    "  sequence<string, most> labels;\n"
    "  record note { uint32 id; string title; labels tags; int16 stars[3]; }\n"
    "  enum color { red, green = 5, blue };\n"
    "  optional<note> maybe;\n"
    "  sequence<int64> longs;\n"
    "  procedure 0: uint32 add(in note n, out maybe m, in out longs l, in bytes<16> b, in color c);\n"
    "  procedure 1 message: void tell(in uint8 x);\n"
    "  procedure 2 check 0: void nocheck();\n"
    "  procedure 3 check 77: color written();\n"
    "}\n";

// The service text with `check layout;` as its first item.
std::string layout(const std::string& text) {
  const std::size_t brace = text.find('{') + 1;
  return text.substr(0, brace) + "\n  check layout;" + text.substr(brace);
}

}  // namespace

// The hash is 32-bit FNV-1a; its input is the flattened signature, exactly as the reference gives
// it. The expected values were computed apart from this code.
TEST(ZtgenLang, DerivedCheckIsTheHashOfTheFlattenedSignature) {
  EXPECT_EQ(zg_fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(zg_fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(zg_fnv1a32("foobar"), 0xbf9cf968u);

  const zg_service svc = parsed(layout(NOTE_SERVICE));
  ASSERT_EQ(svc.procs.size(), 4u);
  EXPECT_EQ(zg_signature(svc, svc.procs[0]),
            "call add(in {uint32,string,sequence<string,8>,int16[3]},"
            "out optional<{uint32,string,sequence<string,8>,int16[3]}>,inout sequence<int64>,in bytes<16>,"
            "in enum{0,5,6}):uint32");
  EXPECT_EQ(svc.procs[0].check, 1642880214);
  EXPECT_FALSE(svc.procs[0].check_written);
  EXPECT_EQ(zg_signature(svc, svc.procs[1]), "message tell(in uint8):void");
  EXPECT_EQ(svc.procs[1].check, 776127667);
  // written values keep their meaning, 0 (no check) included
  EXPECT_EQ(svc.procs[2].check, 0);
  EXPECT_TRUE(svc.procs[2].check_written);
  EXPECT_EQ(svc.procs[3].check, 77);
}

// One procedure as an old server and a new client might see it: every change of what travels, or
// of how, changes the check value; names of fields, parameters and types do not.
TEST(ZtgenLang, ChangedSignaturesGetOtherCheckValues) {
  const std::string base = "record pt { int32 x; int32 y; int32 z; }\n  procedure 0: int32 f(in pt p, out string s);";
  const struct {
    const char* other;
    bool same;
  } cases[] = {
      {"record pt { int32 x; int32 y; }\n  procedure 0: int32 f(in pt p, out string s);", false},
      {"record pt { int32 x; int32 y; int64 z; }\n  procedure 0: int32 f(in pt p, out string s);", false},
      {"record pt { int32 x; int32 y; int32 z; }\n  procedure 0: int32 f(in out pt p, out string s);", false},
      {"record pt { int32 x; int32 y; int32 z; }\n  procedure 0: int32 f(in pt p, out string s, in int8 t);", false},
      {"record pt { int32 x; int32 y; int32 z; }\n  procedure 0: uint32 f(in pt p, out string s);", false},
      {"record pt { int32 x; int32 y; int32 z; }\n  procedure 0: int32 g(in pt p, out string s);", false},
      {"record pt { int32 x[2]; int32 z; }\n  procedure 0: int32 f(in pt p, out string s);", false},
      {"record pt { int32 x; int32 y; int32 z; }\n  procedure 0: int32 f(in pt p, out bytes s);", false},
      {"record point { int32 a; int32 b; int32 c; }\n  procedure 0: int32 f(in point q, out string t);", true},
  };
  const zg_service old_side = parsed("service s 1 {\n  check layout;\n  " + base + "\n}\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.other);
    const zg_service new_side = parsed(std::string("service s 1 {\n  check layout;\n  ") + c.other + "\n}\n");
    EXPECT_EQ(old_side.procs[0].check == new_side.procs[0].check, c.same);
  }
  const struct {
    const char* a;
    const char* b;
  } types[] = {
      {"sequence<int32, 4> t;", "sequence<int32, 5> t;"},
      {"sequence<int32, 4> t;", "sequence<int32> t;"},
      {"enum t { a, b };", "enum t { a, b, c };"},
      {"optional<int32> t;", "optional<uint32> t;"},
      {"record t { bytes<4> b; }", "record t { bytes b; }"},
  };
  for (const auto& t : types) {
    SCOPED_TRACE(t.a);
    const zg_service a = parsed(std::string("service s 1 {\n  ") + t.a + "\n  procedure 0: void f(in t v);\n}\n");
    const zg_service b = parsed(std::string("service s 1 {\n  ") + t.b + "\n  procedure 0: void f(in t v);\n}\n");
    EXPECT_NE(a.procs[0].check, b.procs[0].check);
  }
}

// Without a rule, or with `check names;`, the names of fields and enumerators count too: fields of
// one type swapped, enumerators renamed or swapped with their values kept, fail loudly (code 5)
// where the layout alone let them through with wrong data. Names of parameters and types still
// do not count, nor do procedures with basic types only see any change. The expected values
// were computed apart from this code.
TEST(ZtgenLang, DerivedCheckWithNamesCoversFieldsAndEnumerators) {
  for (const char* rule : {"", "  check names;\n"}) {
    SCOPED_TRACE(rule);
    const std::string text = std::string(NOTE_SERVICE).insert(std::string(NOTE_SERVICE).find('{') + 2, rule);
    const zg_service svc = parsed(text);
    EXPECT_EQ(zg_signature(svc, svc.procs[0]),
              "call add(in {uint32 id,string title,sequence<string,8> tags,int16[3] stars},"
              "out optional<{uint32 id,string title,sequence<string,8> tags,int16[3] stars}>,inout sequence<int64>,"
              "in bytes<16>,in enum{red=0,green=5,blue=6}):uint32");
    EXPECT_EQ(svc.procs[0].check, -1650290315);
    EXPECT_EQ(svc.procs[1].check, 776127667);   // basic types: the same under both rules
    EXPECT_EQ(zg_derive_check_as(svc, svc.procs[0], false), 1642880214);
    EXPECT_EQ(svc.notices.size(), *rule ? 0u : 1u);
  }
  const struct {
    const char *a, *b;
    bool same_with_names, same_with_layout;
  } cases[] = {
      {"record pt { int32 x; int32 y; }", "record pt { int32 y; int32 x; }", false, true},
      {"record pt { int32 x; int32 y; }", "record pt { int32 x; int32 z; }", false, true},
      {"enum pt { red, green }", "enum pt { green, red }", false, true},
      {"enum pt { red = 1, green = 2 }", "enum pt { green = 1, red = 2 }", false, true},
      {"enum pt { red, green }", "enum pt { red, lime }", false, true},
      {"record pt { int32 x; int32 y; }", "record point { int32 x; int32 y; }", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.b);
    for (const bool names : {true, false}) {
      const std::string rule = names ? "" : "  check layout;\n";
      const std::string proc = "  procedure 0: int32 f(in T p);\n}\n";
      auto with = [&](const char* decl) {
        std::string d = decl, t = d.substr(d.find(' ') + 1);
        t = t.substr(0, t.find(' '));
        std::string pr = proc;
        pr.replace(pr.find(" T "), 3, " " + t + " ");
        return parsed("service s 1 {\n" + rule + "  " + d + "\n" + pr);
      };
      const zg_service a = with(c.a), b = with(c.b);
      EXPECT_EQ(a.procs[0].check == b.procs[0].check, names ? c.same_with_names : c.same_with_layout) << names;
    }
  }
  // a parameter's name is not part of either
  const zg_service p = parsed("service s 1 {\n  procedure 0: int32 f(in int32 a);\n}\n");
  const zg_service q = parsed("service s 1 {\n  procedure 0: int32 f(in int32 b);\n}\n");
  EXPECT_EQ(p.procs[0].check, q.procs[0].check);
}

// The services of the system say their check values; parsing keeps them exactly.
TEST(ZtgenLang, WrittenCheckValuesOfTheSystemsServicesStand) {
  zg_service kiv, ztr;
  std::string error;
  // ZT_SOURCE_DIR must be a string literal, since it is joined to the path at compile time.
  ASSERT_TRUE(zg_parse_file(ZT_SOURCE_DIR "/kiv/kiv.zti", kiv, error)) << error;
  ASSERT_TRUE(zg_parse_file(ZT_SOURCE_DIR "/control/ztr.zti", ztr, error)) << error;
  EXPECT_EQ(kiv.base, "kiv");
  const std::int32_t kiv_checks[] = {9, 25, 31, 37, 18, 24, 60, 66, 135, 149};
  // ASSERT stops here if a procedure is missing, before the loop would index past the end.
  ASSERT_EQ(kiv.procs.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(kiv.procs[i].check, kiv_checks[i]);
  const std::int32_t ztr_checks[] = {12, 9, 8, 49, 76};
  ASSERT_EQ(ztr.procs.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(ztr.procs[i].check, ztr_checks[i]);
}

// The length of a flattened signature is known without building it, exactly, so that types
// that share types (whose paths can be exponentially many in the declarations) are refused
// before their signature is built: a file of 2 KB whose signature would take 45 GB is
// refused at once, under either rule.
TEST(ZtgenLang, SignaturesAreMeasuredBeforeTheyAreBuilt) {
  for (const char* file : {"/kiv/kiv.zti", "/control/ztr.zti", "/tests/ztgen/types.zti",
                           "/tests/ztgen/grow_v2.zti", "/tests/ztgen/hostile.zti"}) {
    SCOPED_TRACE(file);
    zg_service svc;
    std::string error;
    ASSERT_TRUE(zg_parse_file(std::string(ZT_SOURCE_DIR) + file, svc, error)) << error;
    for (const zg_proc& p : svc.procs)
      for (const bool names : {false, true})
        EXPECT_EQ(zg_signature_length(svc, p, names), std::int64_t(zg_signature_as(svc, p, names).size()))
            << zg_signature_as(svc, p, names);
  }
  EXPECT_EQ(zg_signature_length(parsed(NOTE_SERVICE), parsed(NOTE_SERVICE).procs[0], true),
            std::int64_t(zg_signature_as(parsed(NOTE_SERVICE), parsed(NOTE_SERVICE).procs[0], true).size()));

  std::string text = "service s 1 {\n  record r0 { int32 a; }\n  sequence<r0> s0;\n";
  for (int k = 1; k < 31; ++k)
    text += "  record r" + std::to_string(k) + " { s" + std::to_string(k - 1) + " a; s" + std::to_string(k - 1) +
            " b; int32 pad[1000]; }\n  sequence<r" + std::to_string(k) + "> s" + std::to_string(k) + ";\n";
  for (const char* check : {"", " check 5"}) {
    zg_service svc;
    svc.file = "t.zti";
    std::string error;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(zg_parse(text + "  procedure 0" + check + ": int32 f(in s30 x);\n}\n", svc, error));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_NE(error.find("t.zti:64:3: the signature of 'f' flattens to "), std::string::npos) << error;
    EXPECT_NE(error.find(" bytes, more than 1048576"), std::string::npos) << error;
  }
}

TEST(ZtgenLang, NewTypesAndConstantsInTheModel) {
  const zg_service svc = parsed(
      "service s 1 {\n"
      "  const uint64 top = 18446744073709551615;\n"
      "  const int64 low = -9223372036854775808;\n"
      "  const string hello = \"say \\\"hi\\\" \\\\ bye\";\n"
      "  const int32 four = 4;\n"
      "  enum e { a = -2, b, c = 2147483647 }\n"
      "  optional<string> os;\n"
      "  sequence<os> many;\n"
      "  record r { int8 a; uint8 b; int64 c; uint64 d; e k; bytes<four> blob; int16 arr[four]; }\n"
      "  procedure 0: e f(in r x, in many m);\n"
      "}\n");
  ASSERT_EQ(svc.consts.size(), 4u);
  // The field is shared with signed constants, so the largest uint64 has to be cast back before
  // comparing.
  EXPECT_EQ(std::uint64_t(svc.consts[0].value), UINT64_MAX);
  // The digits without the sign exceed INT64_MAX by one, so the limit must be judged together with
  // the minus sign.
  EXPECT_EQ(svc.consts[1].value, INT64_MIN);
  // The text is escaped twice, for C++ and for the language; the model holds it with both layers
  // removed.
  EXPECT_EQ(svc.consts[2].text, "say \"hi\" \\ bye");
  const zg_named& e = svc.types[0];
  EXPECT_EQ(e.form, ZG_ENUM);
  ASSERT_EQ(e.values.size(), 3u);
  // b has no value of its own and continues from a: -2 + 1 = -1.
  EXPECT_EQ(e.values[1].value, -1);
  EXPECT_EQ(e.values[2].value, INT32_MAX);
  EXPECT_EQ(e.fixed, 4);
  EXPECT_EQ(svc.types[1].form, ZG_OPTIONAL);
  EXPECT_EQ(svc.types[2].form, ZG_SEQUENCE);
  // A bound of 0 stands for a sequence written without one.
  EXPECT_EQ(svc.types[2].bound, 0u);
  // The string sits inside the optional os, so the flag has to be carried up through the element
  // type.
  EXPECT_TRUE(svc.types[2].has_strings);
  const zg_named& r = svc.types[3];
  ASSERT_EQ(r.fields.size(), 7u);
  EXPECT_EQ(r.fields[5].type.kind, ZG_BYTES);
  // The bound and the array size below are both written as the constant four and must arrive as
  // the number 4.
  EXPECT_EQ(r.fields[5].type.bound, 4u);
  EXPECT_EQ(r.fields[6].type.dim, 4u);
  // -1 marks a type without a fixed size; blob makes the record vary, whereas the enum above has
  // 4.
  EXPECT_EQ(r.fixed, -1);
  // 1 + 1 + 8 + 8 + 4 + a 32-bit length + 4 x 2
  const zg_typeref rt{ZG_NAMED, 3, 0, {0, 0}, 0};
  // An empty blob still sends its length, so it adds 4 to the minimum and the sum is 34. The type
  // reference points at r by its index, 3, in svc.types.
  EXPECT_EQ(zg_min_size(svc, rt), 1 + 1 + 8 + 8 + 4 + 4 + 8);
  EXPECT_EQ(svc.procs[0].result.kind, ZG_NAMED);
}

// Imports bring the constants and types of other files; each file is read once, a cycle and a
// fault inside an imported file are reported at their own place.
TEST(ZtgenLang, ImportsReadEachFileOnceAndReportAtTheirOwnPlace) {
  scratch dir;
  write_file(dir.file("base.zti"), "const int32 n = 3;\nrecord pt { int32 x; int32 y; }\n");
  write_file(dir.file("mid.zti"), "import \"base.zti\";\nsequence<pt, n> pts;\n");
  // base.zti is reached twice, directly and through mid.zti, which is what puts reading once to
  // the test.
  write_file(dir.file("svc.zti"),
             "import \"base.zti\";\nimport \"mid.zti\";\nservice s 1 {\n  procedure 0: void f(in pts p);\n}\n");
  zg_service svc;
  std::string error;
  ASSERT_TRUE(zg_parse_file(dir.file("svc.zti"), svc, error)) << error;
  // Just pt and pts: a second reading of base.zti would bring pt in again.
  ASSERT_EQ(svc.types.size(), 2u);
  // n comes from base.zti but is used in mid.zti, so imported constants must be visible to the
  // importing file.
  EXPECT_EQ(svc.types[1].bound, 3u);
  EXPECT_EQ(svc.types[0].file, dir.file("base.zti"));
  // The names are kept as written in the import lines, without the directory, whereas a type's
  // file above is the full path.
  EXPECT_EQ(svc.imports, (std::vector<std::string>{"base.zti", "mid.zti"}));

  write_file(dir.file("a.zti"), "import \"b.zti\";\n");
  write_file(dir.file("b.zti"), "\n  import \"a.zti\";\n");
  write_file(dir.file("c.zti"), "record q { int33 v; }\n");
  write_file(dir.file("d.zti"), "service t 2 { procedure 0: void g(); }\n");
  const struct {
    const char* text;
    std::string error;
  } cases[] = {
      {"import \"a.zti\";\nservice s 1 {}", dir.file("b.zti") + ":2:10: \"a.zti\" imports itself, through the files it imports"},
      {"import \"c.zti\";\nservice s 1 {}", dir.file("c.zti") + ":1:12: unknown type 'int33'"},
      {"import \"d.zti\";\nservice s 1 {}", dir.file("d.zti") + ":1:1: an imported file holds only imports, constants and types, found 'service'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    zg_service bad;
    write_file(dir.file("top.zti"), c.text);
    EXPECT_FALSE(zg_parse_file(dir.file("top.zti"), bad, error));
    // The same error string serves all cases and the whole text is compared, so remains of an
    // earlier message would show.
    EXPECT_EQ(error, c.error);
  }
  zg_service none;
  EXPECT_FALSE(zg_parse_file(dir.file("absent.zti"), none, error));
  // There is no position to give for a file that cannot be opened, so the message starts with the
  // program's name and ends with the system's error text.
  EXPECT_EQ(error, "ztgen: cannot read " + dir.file("absent.zti") + ": No such file or directory");
}
