// wire_kiv_server: runs every server stub of "kiv" as the dispatcher does, on the edge values of
// the test service and on call data cut at each length, and writes each reply or error. Linked
// with kivd's implementations and the generated stubs; the output must be the transcript
// wire_kiv_server.expected, recorded from the hand-written stubs that kivd used before.
#include <cstdio>
#include <cstring>
#include <vector>

#include "kiv/kiv.h"
#include "tests/ztgen/wire_harness.h"

namespace {

using bytes = std::vector<std::uint8_t>;

bytes be(unsigned long long v, int n) {
  bytes b;
  for (int i = n - 1; i >= 0; --i) b.push_back(std::uint8_t(v >> (8 * i)));
  return b;
}
bytes cat(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct server_case {
  const char* name;
  zt_procedure stub;
  bytes data;
};

void print_reply(std::uint8_t* reply, std::int32_t len) {
  if (!reply) {
    std::printf(" no reply");
    return;
  }
  std::printf(" len %d:", int(len));
  for (std::int32_t i = ZT_REPLYHDR_LEN; i < len; ++i) std::printf(" %02x", reply[i]);   // 0-15 are the dispatcher's
  zt_deallocate(reply);
}

}  // namespace

int main() {
  std::printf("export_kiv -> %d\n", export_kiv(67343));
  const unsigned long long pi_f = 0x40490fdbull, three_f = 0x40400000ull;
  const unsigned long long pi_d = 0x400921fb54442d18ull, wide_pi = 0x400921fb60000000ull;
  const server_case cases[] = {
      {"charx", server_charx, be(0, 1)},          {"charx", server_charx, be(1, 1)},
      {"charx", server_charx, be(5, 1)},          {"char2", server_char2, be(127, 1)},
      {"char2", server_char2, be(200, 1)},        {"short2", server_short2, be(16383, 2)},
      {"short2", server_short2, be(16384, 2)},    {"long2", server_long2, be(0x3fffffff, 4)},
      {"long2", server_long2, be(0x40000000, 4)}, {"ushort2", server_ushort2, be(40000, 2)},
      {"ulong2", server_ulong2, be(0x7fffffff, 4)}, {"ulong2", server_ulong2, be(0xffffffff, 4)},
      {"usspx", server_usspx, be(0xabcd, 2)},     {"ulspx", server_ulspx, be(0x87654321, 4)},
      {"float2", server_float2, cat(be(pi_f, 4), be(0, 2))},
      {"float2", server_float2, cat(be(three_f, 4), be(0, 2))},
      {"float2", server_float2, cat(be(pi_f, 4), be(7, 2))},
      {"double2", server_double2, cat(be(pi_d, 8), be(0, 2))},
      {"double2", server_double2, cat(be(wide_pi, 8), be(0, 2))},
      {"double2", server_double2, cat(be(pi_d, 8), be(0xfff9, 2))},
  };
  for (const server_case& c : cases) {
    for (std::size_t n = 0; n <= c.data.size(); ++n) {
      bytes data(c.data.begin(), c.data.begin() + std::ptrdiff_t(n));
      data.push_back(0);   // the dispatcher's spare byte
      std::uint8_t* reply = nullptr;
      std::int32_t len = std::int32_t(n);
      wire_clear_error();
      c.stub(data.data(), &reply, &len);
      std::printf("%s %zu of %zu ->", c.name, n, c.data.size());
      print_reply(reply, len);
      wire_print_error();
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  return 0;
}
