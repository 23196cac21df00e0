// syserror: the error record, the runtime's messages and the reports of the record.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/zt_internal.h"

thread_local std::int32_t errtype = 0;
thread_local const char* errstring = nullptr;
thread_local const char* errfile = nullptr;
thread_local std::int32_t errline = 0;

thread_local char defaultmessage[23];
thread_local char zt_errmsg[200];

void zt_seterr(int type, int code, const char* text, const char* file, int line) {
  errtype = type;
  errno = code;
  errstring = text;
  errfile = file;
  errline = line;
}

static const char* const runtime_messages[] = {
    nullptr,
    "Maximum number of services per process",
    "No service of this type",
    "No match for this service",
    "No such procedure in this service",
    "Bad procedure ID",
    "Transport protocol information is not available",
    "Memory alloc/free failed",
    "RPC buffer was incompletely sent",
    "RPC buffer was incompletely received",
    "Sequence is too long",
    "The service is already exported",
    "Received illegal RPC message type",
    "Permission denied",
    " No reply from the master server",
    "Timeout on reply for asynch call",
    "Execution type violation",
    "Protection violation",
};
static constexpr int RUNTIME_CODES = int(sizeof runtime_messages / sizeof runtime_messages[0]);

const char* zterror(int code) {
  if (code >= 1 && code < RUNTIME_CODES) return runtime_messages[code];
  std::snprintf(defaultmessage, sizeof defaultmessage, "%s %d", "Error code", code);
  return defaultmessage;
}

// The number of system error texts. Linux has no sys_nerr any more; glibc's strerrordesc_np gives
// null for a number without a text of its own, so the count is one past the highest number that
// has one (gaps below it, such as 41, are covered by strerror's "Unknown error" text, as they were
// in the old table). Numbers above 4095 are never errno values on Linux.
static int sys_error_count() {
  static int count = -1;
  if (count >= 0) return count;
  count = 0;
  for (int e = 0; e < 4096; ++e)
    if (strerrordesc_np(e)) count = e + 1;
  return count;
}

// How errno of each domain is shown, and the domain's label.
enum detail_t : std::uint8_t { D_SYSTEM, D_RUNTIME, D_RX, D_NUMBER };
struct domain_info {
  std::int32_t type;
  const char* label;
  detail_t detail;
};
static const domain_info domains[] = {
    {ZT_ET_UNIX, "UNIX ", D_SYSTEM},
    {ZT_ET_OS9, "OS9 ", D_SYSTEM},
    {ZT_ET_VMS, "VMS ", D_SYSTEM},
    {ZT_ET_RUNTIME, "ZT/RPC runtime ", D_RUNTIME},
    {ZT_ET_STUB, "ZT/RPC stub ", D_SYSTEM},
    {ZT_ET_TRANSPORT, "ZT Transport (ZT version 1 error)", D_NUMBER},   // runs into "error: "
    {ZT_ET_RX, "RX Protocol ", D_RX},
    {ZT_ET_MIL1553, "MIL1553 ", D_NUMBER},
    {ZT_ET_TAVIL, "TAVIL ", D_SYSTEM},
    {ZT_ET_TAVIL_STUB, "TAVIL stub ", D_SYSTEM},
    {ZT_ET_APPL, "Application ", D_NUMBER},
};
static const domain_info unlisted_domain = {-1, "unknown (assuming UNIX) ", D_SYSTEM};

static const domain_info& domain_of(std::int32_t t) {
  for (const domain_info& d : domains)
    if (d.type == t) return d;
  return unlisted_domain;
}

// Where a report goes: a stream, or a bounded buffer that keeps its terminator.
struct report_sink {
  FILE* stream;
  char* buf;
  std::size_t cap, len;
};

[[gnu::format(printf, 2, 3)]] static void put(report_sink* out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (out->stream) {
    std::vfprintf(out->stream, fmt, ap);
  } else if (out->len + 1 < out->cap) {
    int n = std::vsnprintf(out->buf + out->len, out->cap - out->len, fmt, ap);
    if (n > 0) out->len += std::size_t(n);
    if (out->len >= out->cap) out->len = out->cap - 1;   // cut: vsnprintf kept the terminator
  }
  va_end(ap);
}

// The report from the record on: with `as_text` the errstring part has no line end and nothing
// ends a report without errstring (zt_perrorstr); otherwise the form zt_perror writes.
static void report(report_sink* out, bool as_text) {
  const int code = errno;
  if (errtype == 0) {
    put(out, "Bad use of error function :error type is 0 (not set) errno is %d\n", code);
    return;
  }
  std::int32_t t = errtype;
  if (t > ZT_ET_REMOTE) {
    put(out, " %d level REMOTE ", t / ZT_ET_REMOTE);
    t %= ZT_ET_REMOTE;
  }
  const domain_info& d = domain_of(t);
  put(out, "%s", d.label);
  put(out, "error: ");
  switch (d.detail) {
    case D_RUNTIME: put(out, "%s ", zterror(code)); break;
    case D_RX: put(out, "%s ", rxerror(code)); break;
    case D_NUMBER: put(out, "errno = %d ", code); break;
    case D_SYSTEM:
      if (code >= 0 && code < sys_error_count()) put(out, "%s\n", std::strerror(code));
      else put(out, "unknown system error %d\n", code);
      break;
  }
  const bool has_text = errstring && errstring[0];
  if (as_text) {
    if (has_text) put(out, "( %s )", errstring);
  } else if (has_text) {
    put(out, "( %s )\n", errstring);
  } else if (t != ZT_ET_UNIX && t != ZT_ET_OS9 && t != ZT_ET_VMS) {
    put(out, "\n");   // after a system text this leaves an empty line, as it always has
  }
}

void zt_perror(const char* s) {
  const int saved = errno;
  report_sink out{.stream = stderr};
  put(&out, "%s: ", s ? s : "");
  report(&out, false);
  errno = saved;   // writing may have changed it; the record is left as it was
}

int ztperror(const char* s, int code) {
  if (code == errno) {
    zt_perror(s);
    return 0;
  }
  const int saved = errno;
  errno = code;
  zt_perror(s);
  errno = saved;
  return 0;
}

char* zt_perrorstr(void) {
  const int saved = errno;
  report_sink out{.stream = nullptr, .buf = zt_errmsg, .cap = sizeof zt_errmsg, .len = 0};
  zt_errmsg[0] = '\0';
  report(&out, true);
  errno = saved;
  return zt_errmsg;
}
