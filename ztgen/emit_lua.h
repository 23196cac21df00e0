// emit_lua: the table of one service for the capture dissector tools/zt_rx.lua.
#pragma once

#include <string>

#include "ztgen/ztgen.h"

// A Lua chunk that gives the service's name and number, its named types and its procedures with
// their arguments and results in wire order; the dissector loads it as data.
std::string zg_emit_lua(const zg_service& svc);
