// types_cxx_server: a C++ server of the types service (tests/ztgen_types_cxx_test.cpp): it echoes as
// the C one (types_impl.c) does, refuses edit with zt::application_error and counts the messages.
//
//   types_cxx_server PORT
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "types.hpp"

namespace {

// Implements the service as overrides of the generated base class, with values held in standard
// containers, so that no override allocates or frees by hand. Calls mostly copy their input to
// their output; tell instead adds to two members, which told reads back later. main creates one
// object and hands control to its serve, so those totals run on from call to call.
class echo : public types::server {
 public:
  std::int64_t numbers(const types::ints& v, types::ints& w, std::int8_t a, std::uint8_t b, std::int64_t c,
                       std::uint64_t d) override {
    // w is built from the four scalars while the result comes from v, so both ways of passing
    // numbers are checked in one call.
    w = {a, b, c, d};
    return v.c;
  }
  types::colour enums(types::colour c, types::level&, types::colour& back) override { return back = c; }
  std::uint32_t blobs(const std::vector<std::uint8_t>& small, const std::vector<std::uint8_t>& any,
                      std::vector<std::uint8_t>& back, std::vector<std::uint8_t>& both) override {
    back = any;
    both.assign(both.rbegin(), both.rend());
    return std::uint32_t(small.size());
  }
  std::int32_t optionals(const types::maybe_int& i, const types::maybe_text& t, types::maybe_int& i2,
                         types::maybe_text& t2) override {
    i2 = i;
    t2 = t;
    // One bit for each optional: 1 for i alone, 2 for t alone, 3 for both.
    return (i ? 1 : 0) + (t ? 2 : 0);
  }
  std::uint32_t sequences(const types::longs& l, const types::texts& t, types::longs& l2, types::texts& t2) override {
    l2 = l;
    t2 = t;
    return std::uint32_t(l.size() + t.size());
  }
  std::int32_t nested(const types::holders& h, types::holders& back, types::maybe_holder& m) override {
    back = h;
    // Changed in place when present; an absent m goes back absent.
    if (m) m->c = types::green;
    return std::int32_t(h.size());
  }
  std::string text(const std::string& s, std::int32_t grow) override { return s + std::string(std::size_t(grow), 'x'); }
  void tell(std::int32_t v, const std::vector<std::uint8_t>& b) override {
    ++messages_;
    // Summed in 64 bits: v = 5 with a block of 3 bytes adds 8.
    sum_ += v + std::int64_t(b.size());
  }
  std::int32_t told(std::int32_t& count, std::int64_t& sum, std::int32_t& blocks, std::uint32_t& dropped) override {
    count = messages_;
    sum = sum_;
    blocks = zt_live_blocks;
    dropped = zt_msg_dropped;
    return 0;
  }
  std::int32_t edit(std::string& s, std::int32_t code, types::ints& w) override {
    // Thrown before s or w is touched, so a refused call has changed neither.
    if (code) throw zt::application_error(code, "told to fail");
    s += "x";
    w.a = 1;
    return 0;
  }

 private:
  std::int32_t messages_ = 0;
  std::int64_t sum_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "Usage: %s PORT\n", argv[0]);
    return 2;
  }
  try {
    echo e;
    return e.serve(std::atoi(argv[1]));
  } catch (const zt::error& e) {
    // An error thrown as zt::error ends here with exit status 1; otherwise the status is what
    // serve returned.
    std::fprintf(stderr, "types_cxx_server: %s\n", e.what());
    return 1;
  }
}
