// kivd: the test server; exports "kiv" on its UDP port and serves calls until it is stopped.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kiv/kiv.h"

std::int32_t port = KIV_PORT;  // where "kiv" is exported
const char* kivd_bind = nullptr;

void usage(const char* prog) {
  std::printf("Usage: %s [-options]\nValid options are (defaults in parenthesis):\n"
              "\t-port <port>\tspecify tcp/ip service port (zt_tst);\n"
              "\t-bind <addr>\tserve on this local address only (every address);\n"
              "\t-help\t\t provide some help for other commands;\n\n",
              prog);
}

// Decimal as atoi reads it (no digits give 0), cut to 32 bits the same way on every host.
static std::int32_t decimal(const char* s) {
  return std::int32_t(std::uint32_t(std::strtoll(s, nullptr, 10)));
}

// Arguments without a leading '-' are skipped, the value after "-port" included, unless it too
// begins with '-': then it is scanned as an option of its own.
int kivd_options(int argc, char** argv, std::int32_t* port_out) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') continue;
    if (std::strcmp(argv[i], "-bind") == 0) {
      if (i + 1 < argc) kivd_bind = argv[i + 1];
      continue;
    }
    if (std::strcmp(argv[i], "-port") != 0) return 1;
    if (i + 1 < argc) *port_out = decimal(argv[i + 1]);
  }
  return 0;
}

#ifndef KIV_NO_MAIN  // the test suite builds this file without main to check the option scan
int main(int argc, char** argv) {
  if (kivd_options(argc, argv, &port) != 0) {
    usage(argv[0]);
    return 0;
  }
  if (kivd_bind && zt_bind_address(kivd_bind) < 0) {
    zt_perror("BIND");
    return 1;
  }
  if (export_kiv(port) == -1) {
    zt_perror("EXPORT");
    return 1;
  }
  const int status = rwait();
  if (status >= 0) return status;
  zt_perror("rwait");
  return 1;
}
#endif
