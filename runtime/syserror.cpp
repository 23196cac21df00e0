// syserror: the error record and its reports.
#include <cerrno>

#include "runtime/zt_internal.h"

std::int32_t errtype = 0;
const char* errstring = nullptr;
const char* errfile = nullptr;
std::int32_t errline = 0;

void zt_seterr(int type, int code, const char* text, const char* file, int line) {
  errtype = type;
  errno = code;
  errstring = text;
  errfile = file;
  errline = line;
}
