// ztr_fake: the control service's procedures as the generated server stubs call them (C++
// functions under the prototypes of the generated header), giving what ztr_fake.h says.
#include "ztr.h"
#include "tests/ztgen/ztr_fake.h"

std::int32_t util(std::int32_t request) { return fake_util(request); }
std::uint16_t newserv(std::int32_t exitword) { return std::uint16_t(fake_newserv(exitword)); }
void freeserv(std::int32_t request) { fake_freeserv(request); }
void stat_req(std::int32_t request, std::int16_t a, std::uint16_t b) { fake_stat_req(request, a, b); }
std::int32_t zt_stat(std::int32_t request, type2* rec) { return fake_zt_stat(request, rec); }
