// seterror: the error record for code outside the runtime (generated stubs, applications).
#include "runtime/zt_internal.h"

void zt_set_error(int type, int code, const char* text, const char* file, int line) {
  zt_seterr(type, code, text, file, line);
}
