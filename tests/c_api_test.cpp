// c_api_test: what the public functions do with arguments that no call can mean: an error in the
// record, the call buffer freed all the same, nothing sent, and never a write past a buffer or a
// crash (the suite also runs under the address sanitizer).
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/call_fixture.h"

namespace {

using namespace calltest;

// The block comes from zt_allocate() because the runtime frees a call buffer itself and counts it
// in zt_live_blocks; memory from new or the stack would not fit either.
std::uint8_t* buffer_of(std::int32_t n) { return static_cast<std::uint8_t*>(zt_allocate(n)); }

// All arguments but sid_out are usable, so a null sid_out is the only reason to refuse. The number
// 4712 (S_ID + 1) is used by nothing else here, which lets the test look it up afterwards.
int export_with(std::int32_t* sid_out) {
  return export_service("capi", nullptr, 0, 0, 1, 0, 0, 0, nullptr, 800, p_rx, p_null, p_null, 60,
                        30, 493, 0, 0, 0, 20, PROCEDURES, NPROCS, PERMISSION, RANDOM, S_ID + 1,
                        sid_out);
}

// The caller makes one of the two pointers null and keeps the other valid, so the error text shows
// which check refused the import.
int import_with(const char* host, std::int32_t* sid_out) {
  return import_service("capi", host, 1807, 0, 1, 0, 0, 0, nullptr, 800, p_rx, p_null, p_null, 0,
                        5, 493, 0, 0, 0, 20, S_ID + 2, sid_out);
}

// Each table entry makes one bad call, and one loop checks its result, error record and buffer.
// The checks after the loop cover what all the entries together may have left behind: counts,
// slots and datagrams.
TEST(CApi, ArgumentsThatNoCallCanMeanGetTheirError) {
  RawRx server;  // the import's server, which must see nothing of any of these
  const int sid = import_calltest(server.port());
  ASSERT_GE(sid, 0);
  // -7 is neither the failure result nor a slot number, so any write through sid_out shows.
  std::int32_t out = -7;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint8_t u8 = 0;
  // The underscore is needed because GCC predefines unix as a macro in its GNU modes.
  const int rx = ZT_ET_RX, unix_ = ZT_ET_UNIX;
  const struct {
    const char* what;
    // Nothing runs while the table is built: each buffer_of() is called inside its lambda, after
    // the block count below has been taken.
    std::function<int()> op;  // -1 or a null pointer: -1
    int type, code;
    // With several bad arguments the text pins which check comes first: a null buffer with sid -1
    // and count 0 must still report the buffer.
    const char* text;
  } cases[] = {
      // counts below the 28-byte header: the header would be written past the buffer
      {"zt_call, 27 bytes", [&] { return zt_call(1, sid, P_ECHO, RANDOM[P_ECHO], buffer_of(27), 27) ? 0 : -1; },
       rx, RXE_BADLEN, "zt_call()"},
      {"zt_call, count 0", [&] { return zt_call(1, sid, P_ECHO, RANDOM[P_ECHO], buffer_of(1), 0) ? 0 : -1; },
       rx, RXE_BADLEN, "zt_call()"},
      {"zt_call, count -1", [&] { return zt_call(1, sid, P_ECHO, RANDOM[P_ECHO], buffer_of(8), -1) ? 0 : -1; },
       rx, RXE_BADLEN, "zt_call()"},
      {"zt_call unreliable, 4 bytes",
       [&] { return zt_call(ZT_RPC_UNREL, sid, P_ECHO, RANDOM[P_ECHO], buffer_of(4), 4) ? 0 : -1; },
       rx, RXE_BADLEN, "zt_call()"},
      {"zt_send_call, 27 bytes",
       [&] { return int(zt_send_call(1, sid, P_ECHO, RANDOM[P_ECHO], buffer_of(27), 27)); }, rx,
       RXE_BADLEN, "zt_send_call()"},
      {"zt_send_call without result, count 0",
       [&] { return int(zt_send_call(ZT_RPC_NORESULT, sid, P_ECHO, RANDOM[P_ECHO], buffer_of(2), 0)); },
       rx, RXE_BADLEN, "zt_send_call()"},
      {"zt_send_call message, 1 byte",
       [&] { return int(zt_send_call(ZT_RPC_MESSAGE, sid, P_ECHO, RANDOM[P_ECHO], buffer_of(1), 1)); },
       rx, RXE_BADLEN, "zt_send_call()"},
      {"zt_call_async, 27 bytes",
       [&] { return int(zt_call_async(1, sid, P_ECHO, RANDOM[P_ECHO], buffer_of(27), 27, nullptr, nullptr, nullptr)); },
       rx, RXE_BADLEN, "zt_call_async()"},
      {"zt_call_async unreliable, count 0",
       [&] { return int(zt_call_async(ZT_RPC_UNREL, sid, P_ECHO, RANDOM[P_ECHO], buffer_of(1), 0, nullptr, nullptr, nullptr)); },
       rx, RXE_BADLEN, "zt_call_async()"},
      // null pointers
      {"zt_call_async, null buffer",
       [&] { return int(zt_call_async(1, sid, P_ECHO, RANDOM[P_ECHO], nullptr, 28, nullptr, nullptr, nullptr)); },
       unix_, EINVAL, "zt_call_async(): buffer"},
      {"zt_call, null buffer", [&] { return zt_call(1, sid, P_ECHO, RANDOM[P_ECHO], nullptr, 28) ? 0 : -1; },
       unix_, EINVAL, "zt_call(): buffer"},
      {"zt_call, null buffer on a bad sid", [&] { return zt_call(1, -1, 0, 0, nullptr, 0) ? 0 : -1; },
       unix_, EINVAL, "zt_call(): buffer"},
      {"zt_send_call, null buffer",
       [&] { return int(zt_send_call(1, sid, P_ECHO, RANDOM[P_ECHO], nullptr, 28)); }, unix_, EINVAL,
       "zt_send_call(): buffer"},
      {"import_service, null host", [&] { return import_with(nullptr, &out); }, unix_, EINVAL,
       "import_service(): host"},
      {"import_service, null sid_out", [&] { return import_with("127.0.0.1", nullptr); }, unix_,
       EINVAL, "import_service(): sid_out"},
      {"export_service, null sid_out", [&] { return export_with(nullptr); }, unix_, EINVAL,
       "export_service(): sid_out"},
      {"zt_getuidgid, both null", [] { return zt_getuidgid(nullptr, nullptr); }, unix_, EINVAL,
       "zt_getuidgid(): uid"},
      {"zt_getuidgid, gid null", [&] { return zt_getuidgid(&u16, nullptr); }, unix_, EINVAL,
       "zt_getuidgid(): gid"},
      {"zt_getcalladdr, addr null", [&] { return zt_getcalladdr(nullptr, &u16); }, unix_, EINVAL,
       "zt_getcalladdr(): addr"},
      {"zt_getcalladdr, port null", [&] { return zt_getcalladdr(&u32, nullptr); }, unix_, EINVAL,
       "zt_getcalladdr(): port"},
      {"zt_getcallorder, both null", [] { return zt_getcallorder(nullptr, nullptr); }, unix_,
       EINVAL, "zt_getcallorder(): byteorder"},
      {"zt_getcallorder, floattype null", [&] { return zt_getcallorder(&u8, nullptr); }, unix_,
       EINVAL, "zt_getcallorder(): floattype"},
  };
  // Taken after import_calltest(), so that the blocks and the import of the set-up are not charged
  // to the cases.
  const std::int32_t blocks = zt_live_blocks;
  const std::uint16_t imports = zt_statistics.imports;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Neighbouring cases often expect the same record, such as counts 27 and 0 of zt_call().
    // Without this reset the second could pass on what the first left.
    errtype = 77;
    errno = 0;
    errstring = "sentinel";
    EXPECT_EQ(c.op(), -1);
    EXPECT_EQ(errtype, c.type);
    EXPECT_EQ(errno, c.code);
    EXPECT_STREQ(errstring, c.text);
    // The count is compared with the one taken before the loop, so a leak fails its own case and
    // those after it; the first trace names the culprit.
    EXPECT_EQ(zt_live_blocks, blocks) << "the call buffer is freed on this path too";
  }
  EXPECT_EQ(out, -7) << "sid_out is untouched on failure";
  // The two are the null host and the null sid_out.
  EXPECT_EQ(zt_statistics.imports, imports + 2) << "refused imports count, as every import does";
  // Compared with zero, not with an earlier reading, so a call already in the count would fail
  // this.
  EXPECT_EQ(zt_statistics.calls_sent, 0u) << "a refused call is not counted";
  EXPECT_EQ(zt_exported_services(S_ID + 1), nullptr) << "nothing was exported";
  // Slot 1 is reserved for the control service, so this expects the import in slot 0; the loop
  // then starts at slot 2.
  EXPECT_EQ(zt_sgettype(sid + 1), ZT_SLOT_RESERVED) << "no refused import kept a slot";
  for (int s = sid + 2; s < ZT_MAX_SERVICES; ++s) EXPECT_EQ(zt_sgettype(s), ZT_SLOT_FREE) << s;
  // Datagrams queue in the socket, so one receive after the loop covers all cases. It has to come
  // before the valid call below, which does send.
  EXPECT_FALSE(server.recv(100)) << "a refused call sent something";

  // The import still calls as it did: the server sees a whole call of its 28 header bytes.
  EXPECT_GE(zt_send_call(ZT_RPC_UNREL, sid, P_ECHO, RANDOM[P_ECHO], buffer_of(28), 28), 1);
  const std::optional<Packet> p = server.recv(2000);
  // An assertion that ends the test, since the next lines dereference p.
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ptype, T_CALL);
  // recv() has already cut off the 12-byte RX header: a datagram of 40 bytes leaves 28.
  EXPECT_EQ(p->data.size(), std::size_t(ZT_CALLHDR_LEN));
}

}  // namespace
