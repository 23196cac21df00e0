// ztgen_types_test: the types of the language in generated C stubs (built as C and as C++): every
// type round-tripped at its edge values against a server on 127.0.0.1, refused at its bounds by
// the side that would send it, and the server stubs fed data no honest client sends.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/ztgen_support.h"
#include "types.h"

namespace {

using bytes = std::vector<std::uint8_t>;

void clear_error() { zt_set_error(0, 0, nullptr, nullptr, 0); }

// Call data written out by hand, most significant byte first.
struct wire {
  bytes b;
  wire& u8(std::uint8_t v) { b.push_back(v); return *this; }
  wire& u16(std::uint16_t v) { u8(std::uint8_t(v >> 8)); return u8(std::uint8_t(v)); }
  wire& u32(std::uint32_t v) { u16(std::uint16_t(v >> 16)); return u16(std::uint16_t(v)); }
  wire& u64(std::uint64_t v) { u32(std::uint32_t(v >> 32)); return u32(std::uint32_t(v)); }
  wire& blob(const bytes& v) { u32(std::uint32_t(v.size())); b.insert(b.end(), v.begin(), v.end()); return *this; }
};

// Runs a server stub as the dispatcher does: exactly the data's bytes (plus the spare one).
std::int32_t serve(int pr, const bytes& data, std::uint8_t** reply) {
  std::unique_ptr<std::uint8_t[]> in(new std::uint8_t[data.size() + 1]);
  if (!data.empty()) std::memcpy(in.get(), data.data(), data.size());
  std::int32_t len = std::int32_t(data.size());
  *reply = nullptr;
  clear_error();
  _types_procedures[pr](in.get(), reply, &len);
  return len;
}

zt_bytes view(bytes& b) { return zt_bytes{std::uint32_t(b.size()), b.empty() ? nullptr : b.data()}; }
// An 'in out' value's memory is the stub's to release: it comes from zt_allocate.
zt_bytes owned(const bytes& b) {
  zt_bytes o{std::uint32_t(b.size()), nullptr};
  if (!b.empty()) {
    o.data = static_cast<std::uint8_t*>(zt_allocate(std::int32_t(b.size())));
    std::memcpy(o.data, b.data(), b.size());
  }
  return o;
}
char* owned(const char* s) {
  char* o = static_cast<char*>(zt_allocate(std::int32_t(std::strlen(s) + 1)));
  std::strcpy(o, s);
  return o;
}
bytes of(const zt_bytes& b) { return b.len ? bytes(b.data, b.data + b.len) : bytes(); }
char* text(const char* s) { return const_cast<char*>(s); }   // 'in' strings are only read

}  // namespace

// ---- the server stubs ----

// Each call as it should be, then broken in one way: the stub refuses it with the code given,
// sends no reply, and every block it took is given back.
TEST(TypesServerStubs, DataNoHonestClientSendsIsRefusedWithoutLeaks) {
  const bytes numbers = wire().u8(0x80).u8(0xFF).u64(0x8000000000000000u).u64(~0ull).u8(0x7F).u8(0).u64(1).u64(2).b;
  const struct {
    const char* what;
    int pr;
    bytes good, bad;
    int code;
  } cases[] = {
      {"data after the last field", 0, numbers, wire().b, ZTE_INCOMPLETE_RECV},
      {"an enum value that is no enumerator", 1, wire().u32(7).u32(0x80000000u).b, wire().u32(3).u32(0).b,
       ZTE_INCOMPLETE_RECV},
      {"a presence byte of 2", 3, wire().u8(1).u64(5).u8(0).b, wire().u8(2).u64(5).u8(0).b, ZTE_INCOMPLETE_RECV},
      {"bytes<4> of 5 bytes", 2, wire().blob({1, 2, 3, 4}).blob({}).blob({9}).b,
       wire().blob({1, 2, 3, 4, 5}).blob({}).blob({9}).b, ZTE_SEQTOOLONG},
      {"bytes longer than the message", 2, wire().blob({}).blob({7}).blob({}).b,
       wire().blob({}).u32(0x7FFFFFF0u).u8(7).blob({}).b, ZTE_INCOMPLETE_RECV},
      {"a count no message could hold", 4, wire().u32(1).u64(3).u32(1).u16(0).b,
       wire().u32(0xFFFFFFFFu).u64(3).u32(1).u16(0).b, ZTE_INCOMPLETE_RECV},
      {"a count of strings beyond the data", 4, wire().u32(0).u32(2).u16(0).u16(0).b,
       wire().u32(0).u32(3).u16(0).u16(0).b, ZTE_INCOMPLETE_RECV},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::int32_t blocks = zt_live_blocks;
    std::uint8_t* reply = nullptr;
    serve(c.pr, c.good, &reply);
    ASSERT_NE(reply, nullptr) << errstring;
    EXPECT_EQ(errtype, 0);
    zt_deallocate(reply);
    EXPECT_EQ(zt_live_blocks, blocks);
    bytes bad = c.bad.empty() ? c.good : c.bad;
    if (c.bad.empty()) bad.push_back(0);
    serve(c.pr, bad, &reply);
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(errtype, ZT_ET_RUNTIME);
    EXPECT_EQ(errno, c.code);
    if (reply) zt_deallocate(reply);
    EXPECT_EQ(zt_live_blocks, blocks);
  }
}

TEST(TypesServerStubs, SixtyFourBitValuesTravelMostSignificantByteFirst) {
  const bytes data = wire().u8(0x80).u8(0xFF).u64(0x8000000000000000u).u64(~0ull).u8(0x7F).u8(0)
                         .u64(0x0102030405060708u).u64(0xF0E0D0C0B0A09080u).b;
  std::uint8_t* reply = nullptr;
  const std::int32_t len = serve(0, data, &reply);
  ASSERT_NE(reply, nullptr);
  // the result (v.c), then w = {a, b, c, d}
  const bytes want = wire().u64(0x8000000000000000u).u8(0x7F).u8(0).u64(0x0102030405060708u).u64(0xF0E0D0C0B0A09080u).b;
  EXPECT_EQ(bytes(reply + ZT_REPLYHDR_LEN, reply + len), want);
  zt_deallocate(reply);
}

// ---- the client stubs against a server of our own ----

namespace {

class TypesCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = ztgen_test::free_udp_port();
    server_ = ztgen_test::spawn({TYPES_SERVER_PATH, std::to_string(port_)}, "/dev/null", dir_.file("server.err"));
    ASSERT_GT(server_, 0);
    ASSERT_TRUE(ztgen_test::wait_until_bound(port_));
    sid_ = import_types("127.0.0.1", port_);
    ASSERT_GE(sid_, 0);
    blocks_ = blocks();
  }
  // the blocks in use, but the text of the last remote error, which the runtime keeps
  static std::int32_t blocks() { return zt_live_blocks - (zterrstring ? 1 : 0); }
  void TearDown() override {
    EXPECT_EQ(blocks(), blocks_) << "blocks left over";
    if (sid_ >= 0) free_types(sid_);
    ztgen_test::stop(server_);
    EXPECT_EQ(ztgen_test::read_file(dir_.file("server.err")), "");
  }
  void expect_failed(int type, int code) {
    EXPECT_EQ(errtype, type);
    EXPECT_EQ(errno, code);
    clear_error();
  }

  ztgen_test::scratch dir_;
  std::uint16_t port_ = 0;
  pid_t server_ = -1;
  int sid_ = -1;
  std::int32_t blocks_ = 0;
};

}  // namespace

TEST_F(TypesCalls, IntegersAndEnumsAtTheirEdges) {
  const types_ints v = {-128, 255, INT64_MIN, UINT64_MAX};
  types_ints w{};
  EXPECT_EQ(call_numbers(&v, &w, 127, 0, INT64_MAX, 0), INT64_MIN);
  EXPECT_EQ(w.a, 127);
  EXPECT_EQ(w.b, 0);
  EXPECT_EQ(w.c, INT64_MAX);
  EXPECT_EQ(w.d, 0u);
  EXPECT_EQ(call_numbers(&v, &w, -128, 255, INT64_MIN, UINT64_MAX), INT64_MIN);
  EXPECT_EQ(w.a, -128);
  EXPECT_EQ(w.b, 255);
  EXPECT_EQ(w.c, INT64_MIN);
  EXPECT_EQ(w.d, UINT64_MAX);

  for (types_level l0 : {types_bottom, types_middle, types_high}) {
    types_level l = l0;
    types_colour back = types_red;
    EXPECT_EQ(call_enums(types_blue, &l, &back), types_blue);
    EXPECT_EQ(back, types_blue);
    EXPECT_EQ(l, l0);
  }
  // a value that is no enumerator is refused by the server
  types_level l = types_middle;
  types_colour back = types_red;
  EXPECT_EQ(call_enums(3, &l, &back), -1);
  expect_failed(ZT_ET_REMOTE + ZT_ET_RUNTIME, ZTE_INCOMPLETE_RECV);
  EXPECT_EQ(back, types_red);
  EXPECT_EQ(types_low, INT64_MIN);
  EXPECT_EQ(types_top, UINT64_MAX);
  EXPECT_STREQ(types_greeting, "say \"hi\"");
}

TEST_F(TypesCalls, BytesFromEmptyToTheBoundAndBeyond) {
  bytes small = {0, 255, 1, 128}, any;
  const zt_bytes s = view(small), a = view(any);
  zt_bytes back{}, b2 = owned({1, 2, 3});
  EXPECT_EQ(call_blobs(&s, &a, &back, &b2), 4u);   // the stub releases what b2 held
  EXPECT_EQ(back.len, 0u);
  EXPECT_EQ(back.data, nullptr);
  EXPECT_EQ(of(b2), (bytes{3, 2, 1}));
  zt_deallocate(b2.data);

  bytes big(70000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i * 7);
  const zt_bytes g = view(big);
  b2 = zt_bytes{0, nullptr};
  EXPECT_EQ(call_blobs(&s, &g, &back, &b2), 4u);
  EXPECT_EQ(of(back), big);
  EXPECT_EQ(b2.len, 0u);
  zt_deallocate(back.data);

}

// After any failure every out value is empty and an 'in out' value's memory is released, so that
// freeing them is always safe; an implementation fails with zt_fail and its caller gets errtype
// 1050, its code and its text.
TEST_F(TypesCalls, FailureLeavesEveryOutValueEmpty) {
  bytes five = {1, 2, 3, 4, 5}, none;
  const zt_bytes f = view(five), a = view(none);
  std::uint8_t junk = 0;
  zt_bytes back{9, &junk}, both = owned({7, 8});
  EXPECT_EQ(call_blobs(&f, &a, &back, &both), 4294967295u);   // refused before anything is sent
  expect_failed(ZT_ET_RUNTIME, ZTE_SEQTOOLONG);
  EXPECT_EQ(back.len, 0u);
  EXPECT_EQ(back.data, nullptr);
  EXPECT_EQ(both.len, 0u);
  EXPECT_EQ(both.data, nullptr);

  char* s = owned("abc");
  types_ints w = {1, 2, 3, 4};
  EXPECT_EQ(call_edit(&s, 0, &w), 0);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "abcx");   // one owner: the stub released "abc" when it stored the new string
  EXPECT_EQ(w.a, 1);
  EXPECT_EQ(call_edit(&s, 77, &w), -1);
  EXPECT_EQ(errtype, ZT_ET_REMOTE + ZT_ET_APPL);
  EXPECT_EQ(errno, 77);
  EXPECT_STREQ(errstring, "told to fail");
  clear_error();
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(w.a, 0);
  EXPECT_EQ(w.d, 0u);
  types_free_ints(&w);   // always safe

  // a server that is gone: the same
  s = owned("gone");
  types_maybe_int i{1, 5}, i2{1, 9};
  types_maybe_text t{0, nullptr}, t2{1, text("not the caller's to keep")};
  ztgen_test::stop(server_);
  server_ = -1;
  zt_calltmo(sid_, 300);
  EXPECT_EQ(call_optionals(&i, &t, &i2, &t2), -1);
  EXPECT_NE(errtype, 0);
  clear_error();
  EXPECT_EQ(i2.present, 0);
  EXPECT_EQ(t2.present, 0);
  EXPECT_EQ(t2.value, nullptr);
  EXPECT_EQ(call_edit(&s, 0, &w), -1);
  clear_error();
  EXPECT_EQ(s, nullptr);
}

TEST_F(TypesCalls, OptionalsPresentAndAbsent) {
  const struct {
    types_maybe_int i;
    types_maybe_text t;
    std::int32_t result;
  } cases[] = {
      {{0, 0}, {0, nullptr}, 0},
      {{1, INT64_MIN}, {0, nullptr}, 1},
      {{0, 0}, {1, text("")}, 2},
      {{1, -1}, {1, text("both")}, 3},
      {{1, 0}, {1, nullptr}, 3},   // present, and the value a null string
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    types_maybe_int i2{9, 9};
    types_maybe_text t2{9, nullptr};
    EXPECT_EQ(call_optionals(&c.i, &c.t, &i2, &t2), c.result);
    EXPECT_EQ(i2.present, c.i.present);
    if (c.i.present) {
      EXPECT_EQ(i2.value, c.i.value);
    }
    EXPECT_EQ(t2.present, c.t.present);
    EXPECT_EQ(t2.value == nullptr, c.t.value == nullptr);
    if (c.t.value && t2.value) {
      EXPECT_STREQ(t2.value, c.t.value);
    }
    types_free_maybe_text(&t2);
  }
}

TEST_F(TypesCalls, UnboundedSequencesFromNoneToThousands) {
  std::vector<std::int64_t> many(5000);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = std::int64_t(i) * -3'000'000'007LL;
  char* words[] = {text("a"), nullptr, text(""), text("long enough")};
  const struct {
    types_longs l;
    types_texts t;
  } cases[] = {
      {{0, nullptr}, {0, nullptr}},
      {{std::uint32_t(many.size()), many.data()}, {4, words}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.l.count);
    types_longs l2{};
    types_texts t2{};
    EXPECT_EQ(call_sequences(&c.l, &c.t, &l2, &t2), c.l.count + c.t.count);
    ASSERT_EQ(l2.count, c.l.count);
    ASSERT_EQ(t2.count, c.t.count);
    for (std::uint32_t k = 0; k < l2.count; ++k) ASSERT_EQ(l2.items[k], c.l.items[k]);
    for (std::uint32_t k = 0; k < t2.count; ++k) {
      EXPECT_EQ(t2.items[k] == nullptr, c.t.items[k] == nullptr);
      if (t2.items[k]) {
        EXPECT_STREQ(t2.items[k], c.t.items[k]);
      }
    }
    if (c.l.count == 0) {
      EXPECT_EQ(l2.items, nullptr);
    }
    types_free_longs(&l2);
    types_free_texts(&t2);
    EXPECT_EQ(l2.items, nullptr);
  }
}

TEST_F(TypesCalls, NestedTypesCrossWhole) {
  bytes tiny = {0xAB}, blob = {1, 2, 3, 4, 5, 6};
  char* all[] = {text("one"), text("two")};
  types_holder h[2];
  std::memset(h, 0, sizeof h);
  h[0].c = types_blue;
  h[0].small = view(tiny);
  h[0].any = view(blob);
  h[0].note = {1, text("noted")};
  h[0].all = {2, all};
  h[0].lv[0] = types_bottom;
  h[0].lv[1] = types_high;
  const types_holders hs = {2, h};
  types_holders back{};
  types_maybe_holder m{};
  m.present = 1;
  m.value.c = types_red;
  m.value.note = {1, owned("kept")};
  EXPECT_EQ(call_nested(&hs, &back, &m), 2);
  ASSERT_EQ(back.count, 2u);
  EXPECT_EQ(back.items[0].c, types_blue);
  EXPECT_EQ(of(back.items[0].small), tiny);
  EXPECT_EQ(of(back.items[0].any), blob);
  EXPECT_STREQ(back.items[0].note.value, "noted");
  ASSERT_EQ(back.items[0].all.count, 2u);
  EXPECT_STREQ(back.items[0].all.items[1], "two");
  EXPECT_EQ(back.items[0].lv[0], types_bottom);
  EXPECT_EQ(back.items[0].lv[1], types_high);
  EXPECT_EQ(back.items[1].note.present, 0);
  EXPECT_EQ(back.items[1].all.count, 0u);
  EXPECT_EQ(m.present, 1);
  EXPECT_EQ(m.value.c, types_green);
  EXPECT_STREQ(m.value.note.value, "kept");
  types_free_holders(&back);
  types_free_maybe_holder(&m);
}

// A string holds at most 65534 characters; a longer one is refused by whichever side would send
// it, never cut.
TEST_F(TypesCalls, StringsOfTheLongestLengthAndOneMore) {
  const std::string longest(65534, 'a');
  char* r = call_text(longest.c_str(), 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::strlen(r), 65534u);
  zt_deallocate(r);

  EXPECT_EQ(call_text(longest.c_str(), 1), nullptr);   // the server's result would be 65535
  expect_failed(ZT_ET_REMOTE + ZT_ET_RUNTIME, ZTE_SEQTOOLONG);
  const std::string too_long(65535, 'b');
  EXPECT_EQ(call_text(too_long.c_str(), 0), nullptr);
  expect_failed(ZT_ET_RUNTIME, ZTE_SEQTOOLONG);
  r = call_text("still served", 2);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r, "still servedxx");
  zt_deallocate(r);
}

// Every message reaches its implementation under the serve function, and its buffer comes back:
// the server's count of blocks in use is where it was after thousands of them.
TEST_F(TypesCalls, MessagesRunTheirImplementationAndLeaveNothingBehind) {
  std::int32_t count0 = -1, blocks0 = -1, count = -1, blocks = -1;
  std::int64_t sum0 = -1, sum = -1;
  std::uint32_t dropped0 = 0, dropped = 0;
  ASSERT_EQ(call_told(&count0, &sum0, &blocks0, &dropped0), 0);
  bytes payload(100, 0x5A);
  const zt_bytes b = view(payload);
  const std::int32_t n = 2000;
  std::int64_t want = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    ASSERT_GE(call_tell(i, &b), 0) << errstring;
    want += i + 100;
  }
  ASSERT_EQ(call_told(&count, &sum, &blocks, &dropped), 0);
  EXPECT_EQ(count - count0, n);
  EXPECT_EQ(sum - sum0, want);
  EXPECT_EQ(blocks, blocks0);
  EXPECT_EQ(dropped, dropped0);
}

// A message whose data does not decode, or one sent to a procedure that is not a message, is
// dropped by the serve function: its implementation does not run, its buffer comes back, and
// zt_msg_dropped counts it. The next good message still runs.
TEST_F(TypesCalls, MessagesThatCannotRunAreDroppedAndCounted) {
  const struct {
    const char* what;
    std::uint16_t pr;
    bytes data;
  } cases[] = {
      {"no data", 7, {}},
      {"half of the int32", 7, wire().u16(1).b},
      {"bytes longer than the data", 7, wire().u32(1).u32(100).blob(bytes(10, 1)).b},
      {"a byte left over", 7, wire().u32(1).blob(bytes(3, 2)).u8(0).b},
      {"a procedure that is not a message", 8, {}},
  };
  std::int32_t count0 = -1, blocks0 = -1, count = -1, blocks = -1;
  std::int64_t sum0 = -1, sum = -1;
  std::uint32_t dropped0 = 0, dropped = 0;
  ASSERT_EQ(call_told(&count0, &sum0, &blocks0, &dropped0), 0);
  std::uint32_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto* buf = static_cast<std::uint8_t*>(zt_allocate(std::int32_t(ZT_CALLHDR_LEN + c.data.size())));
    ASSERT_NE(buf, nullptr);
    if (!c.data.empty()) std::memcpy(buf + ZT_CALLHDR_LEN, c.data.data(), c.data.size());
    ASSERT_GE(zt_send_call(ZT_RPC_MESSAGE, sid_, c.pr, _types_random[c.pr], buf,
                           std::int32_t(ZT_CALLHDR_LEN + c.data.size())), 1) << zt_perrorstr();
    ++n;
    ASSERT_EQ(call_told(&count, &sum, &blocks, &dropped), 0);
    EXPECT_EQ(dropped - dropped0, n);
    EXPECT_EQ(count, count0);
    EXPECT_EQ(blocks, blocks0);
  }
  bytes payload(5, 0x11);
  const zt_bytes b = view(payload);
  ASSERT_GE(call_tell(3, &b), 0) << errstring;
  ASSERT_EQ(call_told(&count, &sum, &blocks, &dropped), 0);
  EXPECT_EQ(count - count0, 1);
  EXPECT_EQ(sum - sum0, 3 + 5);
  EXPECT_EQ(dropped - dropped0, n);
  EXPECT_EQ(blocks, blocks0);
}
