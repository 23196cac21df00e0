// owner: the one thread that uses the runtime. The first thread that calls into it owns it for
// the life of the process (the child of a fork keeps it: its one thread is the forking one); a
// call from any other thread fails at once, before it reads or changes anything but its own
// thread's error record.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "runtime/zt_internal.h"

static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t));
static std::atomic<std::uintptr_t> owner{0};   // 0: nobody yet (pthread_self is never 0)

static std::uintptr_t self() {
  const pthread_t t = ::pthread_self();
  std::uintptr_t v = 0;
  std::memcpy(&v, &t, sizeof t);
  return v;
}

bool zt_owner_ok() {
  const std::uintptr_t me = self();
  std::uintptr_t was = owner.load(std::memory_order_relaxed);
  if (was == me) return true;
  if (was == 0 && owner.compare_exchange_strong(was, me, std::memory_order_relaxed)) return true;
  if (was == me) return true;
  zt_seterr(ZT_ET_RUNTIME, ZTE_EXECTYPE, "runtime used from another thread", "owner", 30);
  return false;
}

bool zt_owner_is_me() {
  const std::uintptr_t was = owner.load(std::memory_order_relaxed);
  return was == 0 || was == self();
}
