// ztcall_info: ztcall's subcommands that ask a server about itself (list, describe, health) and
// the reading of a service's interface text from the server, for calls without -i.
#pragma once

#include <string>

#include "ztgen/ztgen.h"

// ztcall's exit statuses.
enum ztcall_exit : int {
  ZX_OK = 0,
  ZX_REMOTE = 1,       // the server answered with an error, or does not offer what was asked
  ZX_USAGE = 2,
  ZX_NOSERVER = 3,
  ZX_NOT_SERVING = 5,  // health: a service is not serving
};

// The lines ztcall adds below zt_perror's report where the report alone is cryptic: an error of
// the application's domain, an address that is not IPv4.
void ztcall_explain(const char* host);

int ztcall_list(const char* host, int port, long ms);
int ztcall_describe(const char* host, int port, long ms, const std::string& service);
// All services, or the one named; ZX_NOT_SERVING when one is not serving.
int ztcall_health(const char* host, int port, long ms, const char* service);
// The interface of SERVICE (a name or a number) as the server gives it, parsed as a text from
// elsewhere, its check values those the server's tables hold: ZX_OK, or the status to exit with
// (the reason already on standard error).
int ztcall_fetch(const char* host, int port, long ms, const std::string& service, zg_service& svc);
