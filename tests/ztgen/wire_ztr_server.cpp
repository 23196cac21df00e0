// wire_ztr_server: runs every server stub of the control service through its table, as the
// dispatcher does, on whole and cut call data, and writes each reply or error. Linked with the
// generated stubs; the output must be the transcript wire_ztr_server.expected, recorded from the
// hand-written stubs that the runtime used before.
#include <cstdio>
#include <vector>

#include "include/zt_runtime.h"
#include "tests/ztgen/wire_harness.h"

extern "C" const zt_procedure _ztr_procedures[5];   // both modules define the table under this name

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

}  // namespace

int main() {
  std::printf("export_ztr -> %d\n", export_ztr(67343));
  const struct {
    int pr;
    bytes data;
  } cases[] = {
      {0, be(5, 4)},          {0, be(0xfffffffe, 4)}, {1, be(0, 4)}, {1, be(7, 4)}, {2, be(2, 4)},
      {3, be(0x7f, 4)},       {4, cat(be(0, 4), cat(be(0xfffd, 2), be(0xffff, 2)))},
  };
  for (const auto& c : cases) {
    for (std::size_t n = 0; n <= c.data.size(); ++n) {
      bytes data(c.data.begin(), c.data.begin() + std::ptrdiff_t(n));
      data.push_back(0);   // the dispatcher's spare byte
      std::uint8_t* reply = nullptr;
      std::int32_t len = std::int32_t(n);
      wire_clear_error();
      _ztr_procedures[c.pr](data.data(), &reply, &len);
      std::printf("%d %zu of %zu ->", c.pr, n, c.data.size());
      if (reply) {
        std::printf(" len %d:", int(len));
        for (std::int32_t i = ZT_REPLYHDR_LEN; i < len; ++i) std::printf(" %02x", reply[i]);
        zt_deallocate(reply);
      } else {
        std::printf(" no reply");
      }
      wire_print_error();
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  return 0;
}
