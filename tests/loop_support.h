// loop_support: a loop of the test's own that drives the runtime (poll on zt_loop_fds, then
// zt_loop_step), bounded in time, and the asynchronous calls of the soak service through it.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "tests/reliability_support.h"

namespace looptest {

using clock = std::chrono::steady_clock;

// Steps the runtime until `until` holds or ms have passed: true when it held.
inline bool drive(int ms, const std::function<bool()>& until) {
  const clock::time_point end = clock::now() + std::chrono::milliseconds(ms);
  while (!until()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
    if (left <= 0) return false;
    int fds[8];
    pollfd p[8];
    const int n = zt_loop_fds(fds, 8);
    for (int i = 0; i < n && i < 8; ++i) p[i] = pollfd{fds[i], POLLIN, 0};
    std::int32_t t = zt_loop_timeout();
    if (t < 0 || t > left) t = std::int32_t(left);
    ::poll(p, nfds_t(n < 8 ? n : 8), t);
    zt_loop_step(0);
  }
  return true;
}

// The outcome of one asynchronous call.
struct outcome {
  bool done = false;
  int status = 0;
  std::int32_t errtype = 0;
  int code = 0;
  std::string text;
  std::uint32_t calln = 0;
  soak::bytes data;
  int order = 0;   // when it was called back, among the calls of the test
};

inline int g_order = 0;

inline void on_reply(void* ctx, const zt_reply* r) {
  auto* o = static_cast<outcome*>(ctx);
  o->done = true;
  o->order = ++g_order;
  o->status = r->status;
  o->calln = r->calln;
  if (r->status < 0) {
    o->errtype = ::errtype;
    o->code = errno;
    o->text = ::errstring ? ::errstring : "";
  }
  if (r->result) {
    o->data.assign(r->result, r->result + r->len);
    zt_deallocate(r->result);
  }
}

// An asynchronous call of procedure pr of the soak service.
inline std::int64_t call_async(int sid, std::uint16_t pr, const soak::bytes& args, outcome* o,
                               std::int32_t deadline_ms = 0, int type = ZT_RPC_CALL) {
  const zt_call_options opt{.deadline_ms = deadline_ms};
  return zt_call_async(type, sid, pr, soak::RANDOM[pr], soak::call_buffer(args),
                       soak::count_of(args), &opt, on_reply, o);
}

}  // namespace looptest
