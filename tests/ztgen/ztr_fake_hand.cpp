// ztr_fake_hand: the control service's procedures as the hand-written stubs call them.
#include "control/ztr.h"
#include "tests/ztgen/ztr_fake.h"

std::int32_t util(std::int32_t request) { return fake_util(request); }
std::int32_t newserv(std::int32_t exitword) { return fake_newserv(exitword); }
void freeserv(std::int32_t request) { fake_freeserv(request); }
void stat_req(std::int32_t request, std::int16_t a, std::uint16_t b) { fake_stat_req(request, a, b); }
std::int32_t zt_stat(std::int32_t request, type2* rec) { return fake_zt_stat(request, rec); }
