// wire_harness: a stand-in for the runtime's boundary with the stubs (zt_call, zt_send_call,
// import/export, allocation, the error record), for comparing what two stub modules put on the
// wire. It writes every call buffer it is handed to stdout and answers with the reply data the
// driver queued.
#pragma once

#include <cstdint>
#include <vector>

inline constexpr int WIRE_SID = 3;   // the sid import and export give

// The reply data the next zt_call gives (recvlen = its size); wire_fail() makes it fail instead.
void wire_reply(const std::vector<std::uint8_t>& data);
void wire_fail();
// What the next zt_send_call gives.
void wire_send_result(std::int32_t r);
// Writes the error record as " err <type> <code> <text> at <file>:<line>".
void wire_print_error();
void wire_clear_error();
