// message_test: strings in message data, byte swaps, and call and reply headers in both orders.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/zt_internal.h"
#include "tests/core_capture.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// Input on the heap at its exact size, so the sanitizer build catches a read past it.
std::unique_ptr<std::uint8_t[]> exact(const bytes& b) {
  auto p = std::make_unique<std::uint8_t[]>(b.size() ? b.size() : 1);
  // An empty vector may hand out a null data pointer, so the copy is skipped then; the caller
  // still gets a valid block of one zeroed byte.
  if (!b.empty()) std::memcpy(p.get(), b.data(), b.size());
  return p;
}

// The wire form is a 16-bit count n, high byte first, then n bytes that include the terminator.
// "abc" gives n = 4 and 6 bytes in all. The empty string has n = 1 and a null string n = 0, which
// is how a receiver tells them apart.
TEST(StringTest, ExternalizeWritesLengthThenTextAndTerminator) {
  char abc[] = "abc";
  char empty[] = "";
  char* p_abc = abc;
  char* p_empty = empty;
  char* p_null = nullptr;
  // s points to the string pointer, so a row can be null at either level; both must give the same
  // two zero bytes.
  const struct { const char* what; char* const* s; bytes want; } cases[] = {
      {"abc", &p_abc, {0x00, 0x04, 'a', 'b', 'c', 0x00}},
      {"empty", &p_empty, {0x00, 0x01, 0x00}},
      {"null string", &p_null, {0x00, 0x00}},
      {"null pointer to it", nullptr, {0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The two spare bytes keep a write past the end inside the vector, where the check on the 0xEE
    // fill can see it.
    bytes out(c.want.size() + 2, 0xEE);
    EXPECT_EQ(sizeof_string(c.s), std::int32_t(c.want.size()));
    EXPECT_EQ(externalize_string(c.s, out.data()), std::int32_t(c.want.size()));
    EXPECT_EQ(bytes(out.begin(), out.begin() + std::ptrdiff_t(c.want.size())), c.want);
    EXPECT_EQ(out[c.want.size()], 0xEE);   // nothing beyond
  }
}

// The count has 16 bits and includes the terminator, so at most 65534 characters travel. Of the
// 70000 here, 65534 are kept: 2 + 65534 + 1 = 65537 bytes. sizeof_string must apply the same cut,
// since a caller sizes its buffer by it.
TEST(StringTest, LongStringsTravelCutToTheSixteenBitLength) {
  std::string big(70000, 'q');
  char* p = big.data();
  EXPECT_EQ(sizeof_string(&p), 65537);
  bytes out(65537 + 1, 0xEE);
  EXPECT_EQ(externalize_string(&p, out.data()), 65537);
  EXPECT_EQ(zt_get_be16(out.data()), 65535);
  // The terminator has index 2 + 65534 = 65536, so a cut string still ends in a zero byte.
  EXPECT_EQ(out[65536], 0);
  EXPECT_EQ(out[65537], 0xEE);
  char* back = nullptr;
  EXPECT_EQ(internalize_string(&back, out.data()), 65537);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(std::strlen(back), 65534u);
  zt_deallocate(back);
}

// Shared by the allocating reader and the one that fills a caller's buffer. consumed is 2 + n
// wherever the text ends: with n = 5 and a zero as second byte the text is "a", yet 7 bytes are
// used up, so the next argument is found in its place. The last of the n bytes becomes the
// terminator whatever it held.
const struct internalize_case {
  const char* what;
  bytes in;
  const char* want;   // null: a null pointer is stored
  std::int32_t consumed;
} INTERNALIZE_CASES[] = {
    {"null", {0x00, 0x00}, nullptr, 2},
    {"abc", {0x00, 0x04, 'a', 'b', 'c', 0x00}, "abc", 6},
    {"no terminator: cut at n - 1", {0x00, 0x03, 'a', 'b', 'c'}, "ab", 5},
    {"empty", {0x00, 0x01, 0x00}, "", 3},
    {"stops at its zero byte", {0x00, 0x05, 'a', 0x00, 'b', 'c', 'd'}, "a", 7},
    {"one byte, not zero", {0x00, 0x01, 'x'}, "", 3},
};

TEST(StringTest, InternalizeStoresACopyOrNull) {
  for (const internalize_case& c : INTERNALIZE_CASES) {
    SCOPED_TRACE(c.what);
    auto in = exact(c.in);
    // The old value is the address of a local object, so the reader may only overwrite it, not
    // free or write through it.
    char* s = reinterpret_cast<char*>(&in);   // something not null, to see it replaced
    EXPECT_EQ(internalize_string(&s, in.get()), c.consumed);
    if (!c.want) {
      EXPECT_EQ(s, nullptr);
      continue;
    }
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, c.want);
    EXPECT_EQ(zt_deallocate(s), 0);
  }
}

// Here the pointer must already lead to a buffer with room for n bytes; it stays as it is, and
// nothing is allocated. The largest n in the table is 5, well within the 16 bytes.
TEST(StringTest, InternalizeRefCopiesIntoTheCallersBuffer) {
  for (const internalize_case& c : INTERNALIZE_CASES) {
    SCOPED_TRACE(c.what);
    auto in = exact(c.in);
    char buf[16];
    std::memset(buf, '#', sizeof buf);
    char* s = buf;
    EXPECT_EQ(internalize_string_ref(&s, in.get()), c.consumed);
    EXPECT_EQ(s, buf);
    if (!c.want) {
      EXPECT_EQ(buf[0], '#');   // n = 0 leaves the buffer untouched
      continue;
    }
    EXPECT_STREQ(buf, c.want);
    // Each row holds exactly n bytes after its length field, so the input size less 2 is n. For
    // "abc" that is 4, and buf[4] must keep its fill.
    const std::size_t n = c.in.size() - 2;
    EXPECT_EQ(buf[n], '#');   // not a byte beyond n
  }
}

// A result of -1 says the data ended early, not that no string was stored: n = 10 with three bytes
// at hand still yields an allocated "abc", which the caller has to free. The pointer becomes null
// when the length field is incomplete or n is 0.
TEST(StringTest, BoundedReaderNeverReadsPastTheBytesAtHand) {
  const struct { const char* what; bytes in; const char* want; std::int32_t result; } cases[] = {
      {"whole", {0x00, 0x04, 'a', 'b', 'c', 0x00}, "abc", 6},
      {"no terminator", {0x00, 0x03, 'a', 'b', 'c'}, "ab", 5},
      {"null", {0x00, 0x00}, nullptr, 2},
      {"length beyond the data", {0x00, 0x0A, 'a', 'b', 'c'}, "abc", -1},
      {"length, no text", {0x01, 0x00}, "", -1},
      {"half a length", {0x00}, nullptr, -1},
      {"nothing", {}, nullptr, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto in = exact(c.in);
    char* s = reinterpret_cast<char*>(&in);
    EXPECT_EQ(internalize_string_n(&s, in.get(), std::int32_t(c.in.size())), c.result);
    if (!c.want) {
      EXPECT_EQ(s, nullptr);
      continue;
    }
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, c.want);
    zt_deallocate(s);
  }
  // bytes beyond the length field's n are not the string's
  auto in = exact({0x00, 0x02, 'x', 'y', 'z', 0x00});
  // n = 2 covers 'x' and 'y', and 'y' gives way to the terminator. The result is 4 although 6
  // bytes were offered.
  char* s = nullptr;
  EXPECT_EQ(internalize_string_n(&s, in.get(), 6), 4);
  EXPECT_STREQ(s, "x");
  zt_deallocate(s);
}

TEST(SwapTest, BytesAreReversed) {
  EXPECT_EQ(swapas(0x1234), 0x3412);
  EXPECT_EQ(swapal(0x12345678u), 0x78563412u);
  std::uint8_t b[4] = {0x12, 0x34, 0x56, 0x78};
  std::uint8_t r[4];
  // Reading and writing go through the same little-endian helpers, so the reversed bytes come out
  // alike on any host.
  zt_put_le32(r, swapal(zt_get_le32(b)));
  EXPECT_EQ(bytes(r, r + 4), (bytes{0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(swapas(swapas(0xBEEF)), 0xBEEF);
  EXPECT_EQ(swapal(swapal(0xDEADBEEFu)), 0xDEADBEEFu);
}

TEST(HeaderTest, ConstantsOfThisRuntime) {
  EXPECT_EQ(zt_version, 2);
  EXPECT_EQ(zt_revision, 14);
  EXPECT_EQ(zt_byteorder, 2);
  EXPECT_EQ(zt_floattype, 1);
}

// The first four fields hold 9 to show that the writer puts this runtime's own 2, 1, 2, 14 and
// ignores what the struct says.
const zt_callhdr CALL = {.byteorder = 9, .floattype = 9, .version = 9, .revision = 9,   // not read
                         .len = 29, .random = 25, .s_id = 699, .pr = 1, .uid = 1000,
                         .gid = 0x1234, .type = ZT_RPC_CALL, .err = 0x0102, .reserved = 0};
// Multi-byte fields go least significant byte first: s_id 699 is 0x02BB and appears as BB 02.
// These are 24 of the header's 28 bytes; the reserved four are added by each test.
const bytes CALL_BYTES = {2, 1, 2, 14, 29, 0, 0, 0, 25, 0, 0, 0, 0xBB, 0x02, 1, 0, 0xE8, 0x03,
                          0x34, 0x12, 1, 0, 0x02, 0x01};
const zt_replyhdr REPLY = {.len = 18, .err_t = 1010, .err = 4, .type = ZT_RPC_REPLY};
const bytes REPLY_BYTES = {2, 1, 2, 14, 18, 0, 0, 0, 0xF2, 0x03, 4, 0, 2, 0};

TEST(HeaderTest, WritersPutOurOrderAndLeaveTheReservedBytes) {
  bytes call(ZT_CALLHDR_LEN + 1, 0xAA);
  EXPECT_EQ(zt_put_callhdr(call.data(), CALL), call.data() + ZT_CALLHDR_LEN);
  bytes want = CALL_BYTES;
  want.insert(want.end(), 5, 0xAA);   // bytes 24-27 and the first argument byte untouched
  EXPECT_EQ(call, want);

  bytes reply(ZT_REPLYHDR_LEN + 1, 0xAA);
  EXPECT_EQ(zt_put_replyhdr(reply.data(), REPLY), reply.data() + ZT_REPLYHDR_LEN);
  want = REPLY_BYTES;
  want.insert(want.end(), 3, 0xAA);
  EXPECT_EQ(reply, want);
}

// A first byte of 2 marks our own order, and then the mask must have no effect, even with every
// bit set. The reserved bytes 11 22 33 44 therefore read as 0x44332211.
TEST(HeaderTest, ReadersTakeOurOrderWhateverTheyWouldReverse) {
  bytes call = CALL_BYTES;
  call.insert(call.end(), {0x11, 0x22, 0x33, 0x44});
  for (std::uint32_t reverse : {0u, ZT_HF_GETCALL, ~0u}) {
    SCOPED_TRACE(reverse);
    const zt_callhdr h = zt_get_callhdr(call.data(), reverse);
    EXPECT_EQ(h.byteorder, 2);
    EXPECT_EQ(h.floattype, 1);
    EXPECT_EQ(h.version, 2);
    EXPECT_EQ(h.revision, 14);
    EXPECT_EQ(h.len, 29u);
    EXPECT_EQ(h.random, 25);
    EXPECT_EQ(h.s_id, 699);
    EXPECT_EQ(h.pr, 1);
    EXPECT_EQ(h.uid, 1000);
    EXPECT_EQ(h.gid, 0x1234);
    EXPECT_EQ(h.type, 1);
    EXPECT_EQ(h.err, 0x0102);
    EXPECT_EQ(h.reserved, 0x44332211u);
  }
  bytes reply = REPLY_BYTES;
  reply.insert(reply.end(), {0x55, 0x66});
  const zt_replyhdr r = zt_get_replyhdr(reply.data(), ZT_HF_GET_REPLY);
  EXPECT_EQ(r.len, 18u);
  EXPECT_EQ(r.err_t, 1010);
  EXPECT_EQ(r.err, 4);
  EXPECT_EQ(r.type, 2);
  EXPECT_EQ(r.reserved, 0x6655);
}

// A sender of the other order: every multi-byte field most significant byte first.
bytes foreign_call(std::uint8_t order) {
  bytes b(ZT_CALLHDR_LEN, 0);
  // The first four fields are single bytes and have no order to reverse; the first of them tells
  // the reader how to take the rest.
  b[0] = order; b[1] = 1; b[2] = 2; b[3] = 14;
  zt_put_be32(&b[4], 29);
  zt_put_be32(&b[8], 25);
  zt_put_be16(&b[12], 699);
  zt_put_be16(&b[14], 1);
  zt_put_be16(&b[16], 1000);
  zt_put_be16(&b[18], 0x1234);
  zt_put_be16(&b[20], ZT_RPC_CALL);
  zt_put_be16(&b[22], 0x0102);
  return b;
}

// Any order byte tried here other than 2 counts as foreign, and the mask then picks the fields to
// reverse. With mask 0 the len bytes 00 00 00 1D stay as read, 0x1D000000 instead of 29.
TEST(HeaderTest, DispatcherReversesEveryCallFieldButErr) {
  for (std::uint8_t order : {std::uint8_t(1), std::uint8_t(0), std::uint8_t(3), std::uint8_t(255)}) {
    SCOPED_TRACE(int(order));
    const bytes b = foreign_call(order);
    const zt_callhdr h = zt_get_callhdr(b.data(), ZT_HF_GETCALL);
    EXPECT_EQ(h.byteorder, order);
    EXPECT_EQ(h.len, 29u);
    EXPECT_EQ(h.random, 25);
    EXPECT_EQ(h.s_id, 699);
    EXPECT_EQ(h.pr, 1);
    EXPECT_EQ(h.uid, 1000);
    EXPECT_EQ(h.gid, 0x1234);
    EXPECT_EQ(h.type, 1);
    EXPECT_EQ(h.err, 0x0201);   // no receiver reads it, none reverses it
    const zt_callhdr raw = zt_get_callhdr(b.data(), 0);
    EXPECT_EQ(raw.len, swapal(29));
    EXPECT_EQ(raw.s_id, swapas(699));
  }
}

// The two masks differ in type: its bytes 00 02 read as 0x0200 unless the mask asks for the
// reversal, which gives 2.
TEST(HeaderTest, ReplyReadersReverseTheFieldsTheyUse) {
  bytes b(ZT_REPLYHDR_LEN, 0);
  b[0] = 1; b[1] = 1; b[2] = 2; b[3] = 14;
  zt_put_be32(&b[4], 18);
  zt_put_be16(&b[8], 10);
  zt_put_be16(&b[10], 4);
  zt_put_be16(&b[12], ZT_RPC_REPLY);
  const struct { const char* who; std::uint32_t reverse; std::uint16_t type; } cases[] = {
      {"zt_call", ZT_HF_CALL, 0x0200},          // type is not looked at there
      {"zt_get_reply", ZT_HF_GET_REPLY, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    const zt_replyhdr h = zt_get_replyhdr(b.data(), c.reverse);
    EXPECT_EQ(h.len, 18u);
    EXPECT_EQ(h.err_t, 10);
    EXPECT_EQ(h.err, 4);
    EXPECT_EQ(h.type, c.type);
  }
}

TEST(HeaderTest, OurHeadersReadBackThroughTheReceivers) {
  // The values reach the edges of each field: a len that needs more than 16 bits, a negative
  // random, and pr with its top bit set, so a narrowed or sign-extended field would show.
  const struct { std::uint32_t len; std::int32_t random; std::uint16_t pr; } cases[] = {
      {28, 0, 0}, {29, 9, 9}, {28 + 65536, -1, 0xFFFF}, {0xFFFFFFFFu, INT32_MIN, 0x8000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    zt_callhdr h = CALL;
    h.len = c.len;
    h.random = c.random;
    h.pr = c.pr;
    std::uint8_t b[ZT_CALLHDR_LEN] = {};
    zt_put_callhdr(b, h);
    const zt_callhdr back = zt_get_callhdr(b, ZT_HF_GETCALL);
    EXPECT_EQ(back.len, c.len);
    EXPECT_EQ(back.random, c.random);
    EXPECT_EQ(back.pr, c.pr);
    EXPECT_EQ(back.byteorder, 2);
  }
}

}  // namespace
