// ztr_records_test: the wire form of the statistics records type1 and type2.
#include <gtest/gtest.h>

#include <cstring>

#include "include/zt_runtime.h"

namespace {

// Multi-byte fields get unequal bytes, so a swapped byte order or a misplaced field shows in the
// image: calls_sent 0x01020304 must come out as 01 02 03 04.
type2 sample() {
  return type2{.imports = 1, .exports = 2, .spawned = 3, .spare16 = 0,
               .calls_sent = 0x01020304u, .call_bytes_sent = 0xA0B0C0D0u,
               .reply_bytes_received = 7,
               .served = {.spare32 = 0, .calls = 0x11121314u, .replies = 9, .messages = 10,
                          .oneway_calls = 11, .unreliable_calls = 0xFFFFFFFFu},
               .call_bytes_received = 0x21222324u, .reply_bytes_sent = 0x31323334u};
}

TEST(ZtrRecords, Type2IsFiftyTwoBigEndianBytesWithType1AtTwenty) {
  std::uint8_t out[60];
  // The 0xEE fill makes out[52] a sentinel, and the array is larger than the record, so a small
  // overrun stays inside it and can be detected.
  std::memset(out, 0xEE, sizeof out);
  const type2 r = sample();
  ASSERT_EQ(externalize__type2_ztr(&r, out), 52);
  const std::uint8_t want[52] = {
      0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x00,   // imports, exports, spawned, spare16
      0x01, 0x02, 0x03, 0x04, 0xA0, 0xB0, 0xC0, 0xD0,   // calls_sent, call_bytes_sent
      0x00, 0x00, 0x00, 0x07,                           // reply_bytes_received
      0x00, 0x00, 0x00, 0x00, 0x11, 0x12, 0x13, 0x14,   // served: spare32, calls
      0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x0A,   // replies, messages
      0x00, 0x00, 0x00, 0x0B, 0xFF, 0xFF, 0xFF, 0xFF,   // oneway, unreliable
      0x21, 0x22, 0x23, 0x24, 0x31, 0x32, 0x33, 0x34};  // call bytes in, reply bytes out
  EXPECT_EQ(0, std::memcmp(out, want, sizeof want));
  EXPECT_EQ(out[52], 0xEE) << "wrote past the record";

  std::uint8_t one[24];
  ASSERT_EQ(externalize__type1_ztr(&r.served, one), 24);
  // The nested record starts at byte 20: four 16-bit fields (8) plus three 32-bit fields (12). Its
  // own six words make the 24 bytes.
  EXPECT_EQ(0, std::memcmp(one, want + 20, 24));
}

TEST(ZtrRecords, InternalizeGivesBackTheSameRecord) {
  const type2 r = sample();
  std::uint8_t out[52];
  externalize__type2_ztr(&r, out);
  type2 back;
  // A field that internalize leaves unset keeps 0x5A bytes and fails the whole-struct comparison,
  // which covers the spare fields too.
  std::memset(&back, 0x5A, sizeof back);
  ASSERT_EQ(internalize__type2_ztr(&back, out), 52);
  EXPECT_EQ(0, std::memcmp(&back, &r, sizeof r));

  type1 t;
  ASSERT_EQ(internalize__type1_ztr(&t, out + 20), 24);
  EXPECT_EQ(0, std::memcmp(&t, &r.served, sizeof t));
}

TEST(ZtrRecords, StatisticsStartAtZero) {
  const type2 zero{};
  // Holds only while nothing earlier in this process has changed the global counters.
  EXPECT_EQ(0, std::memcmp(&zt_statistics, &zero, sizeof zero));
}

}  // namespace
