// zt_internal: the runtime core's internal interface, shared by every subsystem.
#pragma once

#include <cstdint>

#include "include/zt_runtime.h"

// The only writer of the error record. errno takes `code`; errstring points to `text` (not copied).
void zt_seterr(int type, int code, const char* text, const char* file, int line);
