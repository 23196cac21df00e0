// rx_wire_test: the RX header layout and the queue operations.
#include <gtest/gtest.h>

#include <cstring>

#include "rx/rx_internal.h"

TEST(RxWire, HeaderRoundTripsBigEndian) {
  std::uint8_t b[RX_HDR_LEN];
  rx_put_hdr(b, {.calln = 0x01020304, .seq = 0x0506, .magic = RX_MAGIC, .ptype = RX_T_REPLY,
                 .window = 3, .pflags = RX_F_LAST | RX_F_ACKREQ});
  const std::uint8_t want[RX_HDR_LEN] = {1, 2, 3, 4, 5, 6, 0x04, 0xD2, 2, 3, 0x0A, 0};
  EXPECT_EQ(0, std::memcmp(b, want, sizeof want));
  const rx_hdr h = rx_parse_hdr(b);
  EXPECT_EQ(h.calln, 0x01020304u);
  EXPECT_EQ(h.seq, 0x0506);
  EXPECT_EQ(h.ptype, RX_T_REPLY);
  EXPECT_EQ(h.pflags, 0x0A);
}
