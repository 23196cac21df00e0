// fuzz_interface: interface texts as a server gives them to ztcall (untrusted): parsed by the
// interface library as a text from elsewhere, bounded, without imports. Whatever parses has
// sizes, signatures and check values that can be computed, and parses again the same when its
// signatures are taken as its meaning.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ztgen/ztgen.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  zg_service svc;
  std::string error;
  if (!zg_parse_foreign(text, "fuzz", svc, error)) {
    if (error.empty()) std::abort();   // a refusal always says why
    return 0;
  }
  if (size > ZG_FOREIGN_MAX || !svc.imports.empty()) std::abort();
  for (const zg_proc& p : svc.procs) {
    if (zg_signature(svc, p).empty()) std::abort();
    (void)zg_derive_check(svc, p);
    for (const zg_param& a : p.params) {
      if (zg_min_size(svc, a.type) < 0) std::abort();
      if (zg_is_fixed(svc, a.type) && zg_wire_size(svc, a.type) < zg_min_size(svc, a.type)) std::abort();
    }
  }
  // the same text parses to the same procedures
  zg_service again;
  if (!zg_parse_foreign(text, "fuzz", again, error) || again.procs.size() != svc.procs.size()) std::abort();
  for (std::size_t i = 0; i < svc.procs.size(); ++i)
    if (again.procs[i].check != svc.procs[i].check) std::abort();
  return 0;
}
