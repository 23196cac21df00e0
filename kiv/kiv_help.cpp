// kiv_help: the test client's usage and help texts and its two fixed exits.
#include <cstdio>
#include <cstdlib>

#include "kiv/kiv.h"

// Four printers on standard output that share no state. usage and help return, leaving the next
// step to their caller, while intern_fault and not_yet end the process themselves through
// std::exit, so buffered output is still flushed and no statement after a call to them runs.
void usage(const char* prog) {
  std::printf("Usage: %s hostname [-options]\nValid options are (defaults in parenthesis):\n"
              "\t-port <port>         specify tcp/ip port (zt_tst);\n"
              "\t-help  \t       provide some help for other commands;\n\n",
              prog);
}

void help() {
  std::printf("This program tests transmission of basic ZT/RPC types:\n"
              " \t char               (unsigned char, 8 bit)\n"
              " \t boolean            (unsigned char, 8 bit)\n"
              " \t short integer      (short int, 16 bit)\n"
              " \t long integer       (long, 32 bit)\n"
              " \t short cardial      (unsigned short, 16 bit)\n");
  std::printf(" \t long cardinal      (unsigned long, 32 bit)\n"
              " \t short unspecified  (unsigned short, 16 bit)\n"
              " \t long unspecified   (unsigned long, 32 bit)\n"
              " \t float              (float, IEEE-754, 32 bit)\n"
              " \t long float         (double, IEEE-754, 64 bit)\n");
}

void intern_fault() {
  std::printf("Internal logical problem. Contact your supporter.\n");
  // Status 1 lets a calling script tell this end from that of not_yet, whose status 0 reads as
  // success.
  std::exit(1);
}

void not_yet() {
  std::printf("This feature is not implemented yet.\n");
  std::exit(0);
}
