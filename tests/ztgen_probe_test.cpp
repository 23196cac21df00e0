// ztgen_probe_test: the generated code of the probe service at work (built twice: its modules
// compiled as C and as C++). The external form of its types, its server stubs fed cut and
// oversized data, and its client stubs against probe servers on 127.0.0.1, one that answers
// truly and one that cuts its replies short.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "probe.h"
#include "tests/ztgen_support.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// Puts the error state back to none before a call, so that the errtype and errno read afterwards
// belong to that call. Without it a loop of failing cases could pass on the codes left by the case
// before.
void clear_error() { zt_set_error(0, 0, nullptr, nullptr, 0); }

// The external form written out by hand: most significant byte first, strings counted.
struct wire {
  // The bytes written so far. The methods append to them and return the object, so a message is
  // written as one chain in the order of its fields.
  bytes b;
  wire& u8(std::uint8_t v) { b.push_back(v); return *this; }
  wire& u16(std::uint16_t v) { u8(std::uint8_t(v >> 8)); return u8(std::uint8_t(v)); }
  wire& u32(std::uint32_t v) { u16(std::uint16_t(v >> 16)); return u16(std::uint16_t(v)); }
  // Copies the bits instead of converting the value: 0.5f is 0x3F000000 and goes out as 3F 00 00
  // 00.
  wire& f32(float f) { std::uint32_t u; std::memcpy(&u, &f, 4); return u32(u); }
  wire& f64(double d) { std::uint64_t u; std::memcpy(&u, &d, 8); u32(std::uint32_t(u >> 32)); return u32(std::uint32_t(u)); }
  // The count takes in the closing zero byte, which keeps null apart from the empty string: null
  // is 00 00 with nothing after it, "" is 00 01 00, and "ab" is 00 03 61 62 00.
  wire& str(const char* s) {
    if (!s) return u16(0);
    u16(std::uint16_t(std::strlen(s) + 1));
    for (const char* c = s; *c; ++c) u8(std::uint8_t(*c));
    return u8(0);
  }
  wire& pair_of(std::int16_t a, std::uint32_t v) { u16(std::uint16_t(a)); return u32(v); }
  wire& add(const wire& w) { b.insert(b.end(), w.b.begin(), w.b.end()); return *this; }
};

char* text(const char* s) { return const_cast<char*>(s); }   // 'in' strings are only read

// x of the tests: two tags (one of them null), two corners, a three-letter code.
item sample_item() {
  // Zeroing first is what makes tags.items[1] the null tag. The strings are literals, so this item
  // must not be given to free__item_probe.
  item x;
  std::memset(&x, 0, sizeof x);
  x.id = 7;
  x.name = text("ab");
  x.tags.count = 2;
  x.tags.items[0] = text("x");
  x.corners[0] = {-2, 0x01020304};
  x.corners[1] = {5, 6};
  std::memcpy(x.code, "ABC", 3);
  return x;
}
// Must be kept in step with sample_item. It is 32 bytes long: 4 for id, 5 for the name, 2 + 4 + 2
// for the tags, 6 + 6 for the corners and 3 for the code, which has a fixed length and so carries
// no count.
wire sample_item_wire() {
  return wire().u32(7).str("ab").u16(2).str("x").str(nullptr).pair_of(-2, 0x01020304).pair_of(5, 6).u8('A').u8('B').u8('C');
}

// Input of exactly n bytes on the heap, so that a read past it is a fault the sanitizers see.
struct exact {
  std::unique_ptr<std::uint8_t[]> p;
  // Spare bytes follow the n copied ones and are left unset. With n and spare both 0 one byte is
  // still allocated.
  exact(const bytes& b, std::size_t n, std::size_t spare = 0) : p(new std::uint8_t[n + spare + (n + spare == 0)]) {
    if (n) std::memcpy(p.get(), b.data(), n);
  }
};

}  // namespace

// ---- the external form of records and sequences ----

TEST(ProbeRecords, ExternalFormIsBigEndianWithCountedStrings) {
  pair p = {-2, 0x01020304};
  // A pair takes 2 + 4 = 6 bytes, so the seventh is a guard that must keep its 0xAA.
  std::uint8_t out[7] = {0, 0, 0, 0, 0, 0, 0xAA};
  EXPECT_EQ(sizeof__pair_probe(&p), 6);
  EXPECT_EQ(externalize__pair_probe(&p, out), 6);
  EXPECT_EQ(bytes(out, out + 7), (bytes{0xFF, 0xFE, 0x01, 0x02, 0x03, 0x04, 0xAA}));

  const item x = sample_item();
  const bytes want = sample_item_wire().b;
  ASSERT_EQ(sizeof__item_probe(&x), std::int32_t(want.size()));
  bytes got(want.size() + 1, 0xAA);   // one guard byte after the room sizeof__ asked for
  EXPECT_EQ(externalize__item_probe(&x, got.data()), std::int32_t(want.size()));
  EXPECT_EQ(got.back(), 0xAA);
  got.pop_back();
  EXPECT_EQ(got, want);

  // y starts unset, so internalize__item_probe cannot rely on what was in it. The strings it
  // stores belong to y, hence the free__item_probe below, which also puts pointers and counts back
  // to empty.
  item y;
  const exact in(want, want.size());
  ASSERT_EQ(internalize__item_probe(&y, in.p.get(), std::int32_t(want.size())), std::int32_t(want.size()));
  EXPECT_EQ(y.id, 7u);
  EXPECT_STREQ(y.name, "ab");
  ASSERT_EQ(y.tags.count, 2);
  EXPECT_STREQ(y.tags.items[0], "x");
  EXPECT_EQ(y.tags.items[1], nullptr);
  EXPECT_EQ(y.corners[0].a, -2);
  EXPECT_EQ(y.corners[1].b, 6u);
  EXPECT_EQ(std::memcmp(y.code, "ABC", 3), 0);
  free__item_probe(&y);
  EXPECT_EQ(y.name, nullptr);
  EXPECT_EQ(y.tags.count, 0);
}

// Cuts each external form at every length below the full one and expects a failure, then reads it
// whole. The five forms are 6, 14, 10, 32 and 66 bytes long, so the cuts fall inside counts,
// between fields and inside strings.
TEST(ProbeRecords, EveryCutInputFailsWithCode9AndLeavesTheValueEmpty) {
  struct reader {
    const char* name;
    bytes full;
    // Gives back the result of the internalize function, the bytes used or -1. Emptiness is judged
    // before the value is released, since releasing an item empties it too and would hide a value
    // left half filled.
    std::function<std::int32_t(const std::uint8_t*, std::int32_t, bool*)> read;   // sets whether left empty
  };
  const reader readers[] = {
      {"pair", wire().pair_of(1, 2).b,
       [](const std::uint8_t* in, std::int32_t n, bool* empty) {
         // v is unset before the call, so zeros after a failed read have to be the work of
         // internalize__pair_probe.
         pair v;
         const std::int32_t r = internalize__pair_probe(&v, in, n);
         *empty = v.a == 0 && v.b == 0;
         return r;
       }},
      {"words", wire().u16(3).str("a").str("bc").str("").b,
       [](const std::uint8_t* in, std::int32_t n, bool* empty) {
         words v;
         const std::int32_t r = internalize__words_probe(&v, in, n);
         *empty = v.count == 0;
         // Runs after a failed read too and relies on the failure having left count at 0. With a
         // half-read value it could release pointers that were never set.
         free__words_probe(&v);
         return r;
       }},
      {"numbers", wire().u16(2).u32(1).u32(2).b,
       [](const std::uint8_t* in, std::int32_t n, bool* empty) {
         numbers v;
         const std::int32_t r = internalize__numbers_probe(&v, in, n);
         *empty = v.count == 0;
         return r;
       }},
      {"item", sample_item_wire().b,
       [](const std::uint8_t* in, std::int32_t n, bool* empty) {
         item v;
         const std::int32_t r = internalize__item_probe(&v, in, n);
         *empty = v.name == nullptr && v.tags.count == 0;
         free__item_probe(&v);
         return r;
       }},
      {"items", wire().u16(2).add(sample_item_wire()).add(sample_item_wire()).b,
       [](const std::uint8_t* in, std::int32_t n, bool* empty) {
         items v;
         // A cut in the second item finds the first one already read. With n = 40, for example,
         // the count and the first item fill 34 bytes, and the failure must take back that item's
         // name as well as the count.
         const std::int32_t r = internalize__items_probe(&v, in, n);
         *empty = v.count == 0 && v.items[0].name == nullptr && v.items[1].name == nullptr;
         free__items_probe(&v);
         return r;
       }},
  };
  for (const reader& rd : readers) {
    SCOPED_TRACE(rd.name);
    for (std::size_t n = 0; n < rd.full.size(); ++n) {
      SCOPED_TRACE(n);
      const exact in(rd.full, n);
      bool empty = false;
      clear_error();
      EXPECT_EQ(rd.read(in.p.get(), std::int32_t(n), &empty), -1);
      EXPECT_EQ(errtype, ZT_ET_RUNTIME);
      EXPECT_EQ(errno, ZTE_INCOMPLETE_RECV);
      EXPECT_TRUE(empty);
    }
    // The same bytes uncut must be read to the end. This shows that the failures above came from
    // the cut and not from a slip in the hand-written form.
    const exact in(rd.full, rd.full.size());
    bool empty = true;
    clear_error();
    EXPECT_EQ(rd.read(in.p.get(), std::int32_t(rd.full.size()), &empty), std::int32_t(rd.full.size()));
    EXPECT_EQ(errtype, 0);
  }
}

TEST(ProbeRecords, CountsBeyondTheBoundGiveCode10) {
  words w;
  std::memset(&w, 0, sizeof w);
  w.count = 5;   // bound 4
  // Five null strings would need just 2 + 5 * 2 = 12 bytes, so the refusal comes from the count
  // and not from want of room.
  std::uint8_t out[64];
  clear_error();
  EXPECT_EQ(sizeof__words_probe(&w), -1);
  EXPECT_EQ(errno, ZTE_SEQTOOLONG);
  clear_error();
  EXPECT_EQ(externalize__words_probe(&w, out), -1);
  EXPECT_EQ(errno, ZTE_SEQTOOLONG);

  // The first two inputs hold all the elements their counts name, so missing data cannot be the
  // reason for the failure. The third holds nothing but its count: code 10 there, and not code 9,
  // shows that the bound is checked before an item is looked for.
  const struct {
    const char* name;
    bytes in;
    std::function<std::int32_t(const bytes&)> read;
  } cases[] = {
      {"words 5 of 4", wire().u16(5).str("a").str("b").str("c").str("d").str("e").b,
       [](const bytes& b) { words v; return internalize__words_probe(&v, b.data(), std::int32_t(b.size())); }},
      {"numbers 7 of 6", wire().u16(7).u32(1).u32(2).u32(3).u32(4).u32(5).u32(6).u32(7).b,
       [](const bytes& b) { numbers v; return internalize__numbers_probe(&v, b.data(), std::int32_t(b.size())); }},
      {"items 4 of 3", wire().u16(4).b,
       [](const bytes& b) { items v; return internalize__items_probe(&v, b.data(), std::int32_t(b.size())); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_error();
    EXPECT_EQ(c.read(c.in), -1);
    EXPECT_EQ(errtype, ZT_ET_RUNTIME);
    EXPECT_EQ(errno, ZTE_SEQTOOLONG);
  }

  // A bound of 65535 is the count's own limit: the fullest sequence fits.
  auto ps = std::make_unique<pairs>();
  wire full;
  full.u16(65535);
  // The full form is 2 + 65535 * 6 = 393212 bytes. The cast to 16 bits wraps, 65534 becoming -2,
  // so the last element is checked through b, which holds i unchanged.
  for (int i = 0; i < 65535; ++i) full.pair_of(std::int16_t(i), std::uint32_t(i));
  ASSERT_EQ(internalize__pairs_probe(ps.get(), full.b.data(), std::int32_t(full.b.size())), std::int32_t(full.b.size()));
  EXPECT_EQ(ps->count, 65535);
  EXPECT_EQ(ps->items[65534].b, 65534u);
  EXPECT_EQ(sizeof__pairs_probe(ps.get()), std::int32_t(full.b.size()));
}

// ---- the server stubs, called as the dispatcher calls them ----

namespace {

// A call as a server stub gets it: the procedure's index in _probe_procedures and its arguments in
// external form.
struct call_case {
  int pr;
  bytes data;
};

// Entry i must be the call of procedure i, since a later test picks its data by position.
// Procedures 5 and 9 take no data, so there is no length to cut them at and they are run whole
// only.
std::vector<call_case> call_cases() {
  return {
      {0, wire().u8(1).u8(3).u16(std::uint16_t(-4)).u16(5).u16(6).u32(std::uint32_t(-7)).u32(8).u32(9).f32(0.5f).f64(0.25).b},
      {1, wire().str("hi").str("ab").b},
      {2, wire().u32(1).u32(2).u32(3).str("x").str("yz").b},
      {3, wire().add(sample_item_wire()).pair_of(-2, 9).b},
      {4, wire().u16(1).str("w").u16(2).u32(10).u32(20).u16(1).pair_of(3, 4).b},
      {5, {}},
      {6, wire().u32(5).str("abc").b},
      {7, wire().str("t").b},
      {8, wire().u32(1).b},
      {9, {}},
  };
}

// Runs procedure pr on the first n bytes of data (the dispatcher's buffer has one spare byte).
std::int32_t serve(int pr, const bytes& data, std::size_t n, std::uint8_t** reply) {
  const exact in(data, n, 1);
  // Goes in as the length of the call data and comes back as the length of the reply.
  std::int32_t len = std::int32_t(n);
  *reply = nullptr;
  clear_error();
  // The reply has to be a block of its own, because the input buffer is gone when this function
  // returns. The caller owns it and hands it to zt_deallocate.
  _probe_procedures[pr](in.p.get(), reply, &len);
  return len;
}

}  // namespace

TEST(ProbeServerStubs, CutCallDataGivesCode9AndNoReply) {
  for (const call_case& c : call_cases()) {
    SCOPED_TRACE(c.pr);
    for (std::size_t n = 0; n < c.data.size(); ++n) {
      SCOPED_TRACE(n);
      std::uint8_t* reply = nullptr;
      serve(c.pr, c.data, n, &reply);
      EXPECT_EQ(reply, nullptr);
      EXPECT_EQ(errtype, ZT_ET_RUNTIME);
      EXPECT_EQ(errno, ZTE_INCOMPLETE_RECV);
      if (reply) zt_deallocate(reply);
    }
    std::uint8_t* reply = nullptr;
    // The whole data is the counter-check: now a reply must come, at least as long as its header.
    // Procedure 5, which has no results, gives the header alone.
    const std::int32_t len = serve(c.pr, c.data, c.data.size(), &reply);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(errtype, 0);
    EXPECT_GE(len, ZT_REPLYHDR_LEN);
    zt_deallocate(reply);
  }
}

TEST(ProbeServerStubs, RepliesCarryTheResultThenOutValuesInOrder) {
  // Procedure 0 returns 1 ^ 3 = 2 and the sum of its arguments, 1 + 3 - 4 + 5 + 6 - 7 + 8 + 9 +
  // 0.5 + 0.25 = 21.75. Procedure 2 returns 1 + 2 + 3 = 6, then the numbers doubled in reverse
  // order, 6 4 2, and the two strings swapped.
  const struct {
    int pr;
    bytes reply_data;
  } cases[] = {
      {0, wire().u8(1 ^ 3).f64(21.75).b},
      {1, wire().str("hi").str("ab!").str("u:hi").b},
      {2, wire().u32(6).u32(6).u32(4).u32(2).str("yz").str("x").b},
      {3, wire().u16(2).u32(8).str("ab+").u16(2).str(nullptr).str("x").pair_of(5, 6).pair_of(-2, 0x01020304)
              .u8('C').u8('B').u8('A').pair_of(2, 10).b},
      {4, wire().u32(30).u16(2).u32(10).str("w").u16(0).pair_of(0, 0).pair_of(0, 0).u8(0).u8(0).u8(0)
              .u32(20).str("-").u16(0).pair_of(0, 0).pair_of(0, 0).u8(0).u8(0).u8(0).u16(1).pair_of(3, 4).b},
      {5, {}},
      {9, wire().str(nullptr).u16(0).b},
  };
  const std::vector<call_case> calls = call_cases();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pr);
    std::uint8_t* reply = nullptr;
    const std::int32_t len = serve(c.pr, calls[std::size_t(c.pr)].data, calls[std::size_t(c.pr)].data.size(), &reply);
    ASSERT_NE(reply, nullptr);
    ASSERT_EQ(len, std::int32_t(ZT_REPLYHDR_LEN + c.reply_data.size()));
    EXPECT_EQ(bytes(reply, reply + ZT_REPLYHDR_LEN), bytes(ZT_REPLYHDR_LEN, 0));   // reserved bytes carry nothing
    EXPECT_EQ(bytes(reply + ZT_REPLYHDR_LEN, reply + len), c.reply_data);
    zt_deallocate(reply);
  }
}

TEST(ProbeServerStubs, AnOutSequenceBeyondItsBoundIsRefusedWithCode10) {
  // four numbers make four found items, one more than their bound
  const bytes data = wire().u16(0).u16(4).u32(1).u32(2).u32(3).u32(4).u16(0).b;
  // Four is within the bound of 6 that numbers has, so the call data is accepted and the failure
  // arises on the way out. No partly built reply may be handed over.
  std::uint8_t* reply = nullptr;
  serve(4, data, data.size(), &reply);
  EXPECT_EQ(reply, nullptr);
  EXPECT_EQ(errtype, ZT_ET_RUNTIME);
  EXPECT_EQ(errno, ZTE_SEQTOOLONG);
}

// ---- the client stubs against a probe server of our own ----

namespace {

// Starts a probe server for a test, connects to it and ends both. SetUp keeps a fixed order: a
// port, the process, a wait until the port is bound, then the import. A failed ASSERT ends SetUp
// early but TearDown still runs, so it has to cope with the -1 that sid_ and server_ start with.
class ProbeServer : public ::testing::Test {
 protected:
  explicit ProbeServer(bool liar) : liar_(liar) {}
  void SetUp() override {
    port_ = ztgen_test::free_udp_port();
    std::vector<std::string> argv = {PROBE_SERVER_PATH, std::to_string(port_)};
    if (liar_) argv.push_back("-liar");
    server_ = ztgen_test::spawn(argv, "/dev/null", dir_.file("server.err"));
    ASSERT_GT(server_, 0);
    ASSERT_TRUE(ztgen_test::wait_until_bound(port_));
    sid_ = import_probe("127.0.0.1", port_);
    ASSERT_GE(sid_, 0);
  }
  void TearDown() override {
    if (sid_ >= 0) free_probe(sid_);
    ztgen_test::stop(server_);
    // Read after the server has ended, so that its last words count too. Anything it wrote to its
    // error output fails the test, even if the calls went well.
    EXPECT_EQ(ztgen_test::read_file(dir_.file("server.err")), "");
  }

  ztgen_test::scratch dir_;
  bool liar_;
  std::uint16_t port_ = 0;
  pid_t server_ = -1;
  int sid_ = -1;
};

// TEST_F makes its fixture without arguments, so the type fixes which server is started.
class ProbeCalls : public ProbeServer {
 protected:
  ProbeCalls() : ProbeServer(false) {}
};

class LiarCalls : public ProbeServer {
 protected:
  LiarCalls() : ProbeServer(true) {}
};

}  // namespace

TEST_F(ProbeCalls, EveryKindOfValueCrossesBothWays) {
  double sum = 0;
  EXPECT_EQ(call_basics(1, 3, -4, 5, 6, -7, 8, 9, 0.5f, 0.25, &sum), 1 ^ 3);
  EXPECT_EQ(sum, 21.75);

  char ab[] = "ab";
  char* t = ab;
  char* u = nullptr;
  char* r = call_echo("hi", &t, &u);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r, "hi");
  EXPECT_STREQ(t, "ab!");   // a new string: the caller's own stays untouched
  EXPECT_STREQ(u, "u:hi");
  EXPECT_STREQ(ab, "ab");
  zt_deallocate(r);
  zt_deallocate(t);
  zt_deallocate(u);

  char* nt = nullptr;   // null strings travel as null
  clear_error();
  EXPECT_EQ(call_echo(nullptr, &nt, &u), nullptr);
  // Null is the right result here, so errtype has to tell it from a failed call.
  EXPECT_EQ(errtype, 0);
  EXPECT_STREQ(nt, "(null)!");
  EXPECT_STREQ(u, "u:(null)");
  zt_deallocate(nt);
  zt_deallocate(u);

  const std::int32_t a[3] = {1, 2, 3};
  std::int32_t b[3] = {0, 0, 0};
  char x[] = "x", yz[] = "yz";
  char* names[2] = {x, yz};
  EXPECT_EQ(call_arrays(a, b, names), 6);
  EXPECT_EQ(b[0], 6);
  EXPECT_EQ(b[2], 2);
  EXPECT_STREQ(names[0], "yz");
  EXPECT_STREQ(names[1], "x");
  // names now points at new strings and no longer at x and yz, so the caller has to release them.
  zt_deallocate(names[0]);
  zt_deallocate(names[1]);

  const item in = sample_item();
  item out;
  pair p = {-2, 9};
  EXPECT_EQ(call_records(&in, &out, &p), 2);
  EXPECT_EQ(out.id, 8u);
  EXPECT_STREQ(out.name, "ab+");
  ASSERT_EQ(out.tags.count, 2);
  EXPECT_EQ(out.tags.items[0], nullptr);
  EXPECT_STREQ(out.tags.items[1], "x");
  EXPECT_EQ(out.corners[0].a, 5);
  EXPECT_EQ(std::memcmp(out.code, "CBA", 3), 0);
  EXPECT_EQ(p.a, 2);
  EXPECT_EQ(p.b, 10u);
  free__item_probe(&out);

  words w;
  std::memset(&w, 0, sizeof w);
  w.count = 2;
  w.items[0] = text("a");
  w.items[1] = text("b");
  numbers n;
  std::memset(&n, 0, sizeof n);
  n.count = 3;
  n.items[0] = 10; n.items[1] = 20; n.items[2] = 30;
  items found;
  // pairs has room for 65535 elements, several hundred kilobytes, which is a lot for the stack.
  auto ps = std::make_unique<pairs>();
  ps->count = 3;
  for (std::uint16_t i = 0; i < 3; ++i) ps->items[i] = {std::int16_t(i + 1), i + 1u};
  // Each number makes one item: 10, 20 and 30 become the ids and add up to the result 60. There
  // are two words for three items, so the third is named "-". The pairs come back in reverse
  // order.
  EXPECT_EQ(call_sequences(&w, &n, &found, ps.get()), 60);
  ASSERT_EQ(found.count, 3);
  EXPECT_EQ(found.items[2].id, 30u);
  EXPECT_STREQ(found.items[1].name, "b");
  EXPECT_STREQ(found.items[2].name, "-");
  EXPECT_EQ(ps->items[0].a, 3);
  EXPECT_EQ(ps->items[2].b, 1u);
  free__items_probe(&found);

  EXPECT_EQ(call_nothing(), 0);
  const std::int32_t before = call_guarded(0);
  EXPECT_GT(call_oneway(5, "abc"), 0);   // the RX call number: acknowledged, never answered
  // The server keeps a running total: 1 comes from this call, 5 and the three letters of "abc"
  // from the one-way call. That call has no reply to check, so the total is the proof that it ran,
  // and ran before this one.
  EXPECT_EQ(call_guarded(1), before + 1 + 5 + 3);
  EXPECT_GT(call_note("t"), 0);

  words cleared;
  std::memset(&cleared, 0, sizeof cleared);
  // Starts at 1, so that the 0 found afterwards must have come from the reply.
  cleared.count = 1;
  clear_error();
  EXPECT_EQ(call_empty_reply(&cleared), nullptr);
  EXPECT_EQ(errtype, 0);
  EXPECT_EQ(cleared.count, 0);
}

TEST_F(ProbeCalls, SequencesBeyondTheirBoundFailOnTheSideThatSendsThem) {
  words w;
  std::memset(&w, 0, sizeof w);
  numbers n;
  std::memset(&n, 0, sizeof n);
  items found;
  found.count = 77;   // must stay as it is
  auto ps = std::make_unique<pairs>();

  w.count = 5;   // the client refuses before sending
  clear_error();
  EXPECT_EQ(call_sequences(&w, &n, &found, ps.get()), -1);
  EXPECT_EQ(errtype, ZT_ET_RUNTIME);
  EXPECT_EQ(errno, ZTE_SEQTOOLONG);

  w.count = 0;   // four numbers give four items: the server refuses its own reply
  n.count = 4;
  clear_error();
  EXPECT_EQ(call_sequences(&w, &n, &found, ps.get()), -1);
  // ZT_ET_REMOTE added to the type marks an error raised in the server; the client's own refusal
  // above has ZT_ET_RUNTIME alone.
  EXPECT_EQ(errtype, ZT_ET_REMOTE + ZT_ET_RUNTIME);
  EXPECT_EQ(errno, ZTE_SEQTOOLONG);
  EXPECT_EQ(found.count, 77);
}

TEST_F(LiarCalls, EveryShortReplyFailsWithCode9AndStoresNothing) {
  char keep[] = "keep";
  // Each call reports whether it succeeded and whether its 'out' values are still the caller's.
  const struct {
    const char* name;
    // Must match the reply exactly. Too large, and a whole answer arrives while a cut one is
    // expected; too small, and the last call is still cut. For echo it is 5 + 6 + 7 = 18, the
    // counted strings "hi", "ab!" and "u:hi".
    int full;   // reply data bytes of the whole reply
    std::function<bool(bool* untouched)> call;
  } cases[] = {
      {"basics", 9,
       [](bool* untouched) {
         double sum = -5;
         const bool ok = call_basics(1, 3, -4, 5, 6, -7, 8, 9, 0.5f, 0.25, &sum) == (1 ^ 3);
         *untouched = sum == -5;
         return ok && sum == 21.75;
       }},
      {"echo", 18,
       [&keep](bool* untouched) {
         char ab[] = "ab";
         char* t = ab;
         char* u = keep;
         char* r = call_echo("hi", &t, &u);
         *untouched = t == ab && u == keep;
         // A failed call has left t and u at ab and keep, which are arrays and must not go to
         // zt_deallocate.
         if (!r) return false;
         const bool ok = std::strcmp(r, "hi") == 0 && std::strcmp(t, "ab!") == 0 && std::strcmp(u, "u:hi") == 0;
         zt_deallocate(r); zt_deallocate(t); zt_deallocate(u);
         return ok;
       }},
      {"arrays", 25,
       [](bool* untouched) {
         const std::int32_t a[3] = {1, 2, 3};
         std::int32_t b[3] = {-1, -1, -1};
         char x[] = "x", yz[] = "yz";
         char* names[2] = {x, yz};
         const bool ok = call_arrays(a, b, names) == 6;
         *untouched = b[0] == -1 && names[0] == x && names[1] == yz;
         if (ok) { zt_deallocate(names[0]); zt_deallocate(names[1]); }
         return ok && b[2] == 2;
       }},
      {"records", 41,
       [](bool* untouched) {
         const item in = sample_item();
         item out;
         // A marker that a good call turns into 8. The rest of out stays unset, so it may be
         // released only after success.
         out.id = 99;
         pair p = {-2, 9};
         const bool ok = call_records(&in, &out, &p) == 2;
         *untouched = out.id == 99 && p.a == -2;
         if (ok) free__item_probe(&out);
         return ok && p.a == 2;
       }},
      {"sequences", 101,
       [](bool* untouched) {
         words w;
         std::memset(&w, 0, sizeof w);
         w.count = 2;
         w.items[0] = text("a");
         w.items[1] = text("b");
         numbers n;
         std::memset(&n, 0, sizeof n);
         n.count = 3;
         n.items[0] = 10; n.items[1] = 20; n.items[2] = 30;
         items found;
         found.count = 77;
         auto ps = std::make_unique<pairs>();
         ps->count = 3;
         for (std::uint16_t i = 0; i < 3; ++i) ps->items[i] = {std::int16_t(i + 1), i + 1u};
         const bool ok = call_sequences(&w, &n, &found, ps.get()) == 60;
         *untouched = found.count == 77 && ps->items[0].a == 1;
         // After a failure count is still 77 over unset items, and releasing those would follow
         // stray pointers.
         if (ok) free__items_probe(&found);
         return ok;
       }},
      {"empty_reply", 4,
       [](bool* untouched) {
         words w;
         std::memset(&w, 0, sizeof w);
         w.count = 1;
         // The correct result is null, so this call is judged by errtype and by count going from 1
         // to 0.
         clear_error();
         call_empty_reply(&w);
         *untouched = w.count == 1;
         return errtype == 0 && w.count == 0;
       }},
      {"guarded", 4, [](bool* untouched) { *untouched = true; return call_guarded(1) == 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int k = 0; k < c.full; ++k) {   // the liar's k-th answer carries k bytes
      SCOPED_TRACE(k);
      bool untouched = false;
      clear_error();
      // Makes one call and no more: the server shortens by its count of answers, so a second call
      // here would put k out of step with the bytes sent.
      EXPECT_FALSE(c.call(&untouched));
      EXPECT_EQ(errtype, ZT_ET_RUNTIME);
      EXPECT_EQ(errno, ZTE_INCOMPLETE_RECV);
      EXPECT_TRUE(untouched);
    }
    bool untouched = true;
    clear_error();
    EXPECT_TRUE(c.call(&untouched));
    EXPECT_EQ(errtype, 0);
  }
  EXPECT_EQ(call_nothing(), 0);   // no reply data to cut
}
