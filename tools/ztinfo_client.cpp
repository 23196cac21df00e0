// ztinfo_client: the tools' reading of a server's "ztinfo", page by page, every reply checked.
#include "tools/ztinfo_client.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <ztinfo.h>   // the client stubs generated from server/ztinfo.zti

#include "ztgen/ztgen.h"

namespace {

// A server that keeps answering "more" cannot keep a tool for good.
constexpr int MAX_PAGES = 4096;
// Written only by bad() and not cleared by a later success, so zi_error() describes a failure only
// right after a call that returned ZI_BAD_REPLY. There is one string for the whole process, so the
// next bad reply overwrites it.
std::string bad_text;

// The error record before a call: a stub's failure value may also be a value a reply can hold.
void clear_record() { zt_set_error(0, 0, nullptr, nullptr, 0); }

// Reads errtype and errno as the stub left them, so it has to run straight after the failed call,
// before anything else can change errno.
zi_status call_failed() {
  if (errtype == ZT_ET_REMOTE + ZT_ET_RUNTIME && errno == ZTE_NOMATCH) return ZI_NOT_OFFERED;
  return ZI_FAILED;
}

zi_status bad(const std::string& what) {
  bad_text = what;
  return ZI_BAD_REPLY;
}

// A name as the server gave it, made safe to show and to pass on: every byte a terminal would act
// on (C0 and C1 controls, DEL) and every byte that is not part of valid UTF-8 becomes '?', so
// that a name cannot move a terminal, break a line of ztrstat's or ztcall's output, or make JSON
// and OpenMetrics readers refuse the whole document.
std::string text_of(const char* s) {
  std::string out;
  if (!s) return out;
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  while (*p) {
    const unsigned char c = *p;
    // n is the number of continuation bytes the lead byte calls for: 0 for ASCII, -1 where no
    // sequence can start.
    int n = 0;
    std::uint32_t cp = c;
    if (c >= 0xc2 && c <= 0xdf) n = 1, cp = c & 0x1fu;
    else if (c >= 0xe0 && c <= 0xef) n = 2, cp = c & 0x0fu;
    else if (c >= 0xf0 && c <= 0xf4) n = 3, cp = c & 0x07u;
    else if (c >= 0x80) n = -1;   // a continuation byte, or a lead byte no valid text has
    // The terminating zero is not a continuation byte, so a sequence cut off by the end of the
    // string stops the loop there and nothing past the end is read.
    int k = 1;
    for (; n > 0 && k <= n && (p[k] & 0xc0) == 0x80; ++k) cp = cp << 6 | (p[k] & 0x3fu);
    const bool whole = n >= 0 && k == n + 1;
    const std::uint32_t least[4] = {0, 0x80, 0x800, 0x10000};
    const bool valid = whole && cp >= least[n] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    if (!valid) {
      out += '?';
      ++p;   // one byte at a time, so that a good sequence after a bad byte is kept
      continue;
    }
    // A valid control character gives one '?' however many bytes it took: c2 9b decodes to 0x9b,
    // and both bytes are skipped together.
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) out += '?';
    else out.append(reinterpret_cast<const char*>(p), std::size_t(n + 1));
    p += n + 1;
  }
  return out;
}

}  // namespace

int zi_open(const char* host, int port, long ms) {
  // The import takes whole seconds, so ms is rounded up: 1500 becomes 2, and 200 becomes 1 rather
  // than 0. The calls that follow get the exact milliseconds.
  const int sid = import_ztinfo(host, std::uint16_t(port), std::uint16_t((ms + 999) / 1000));
  if (sid >= 0) zt_calltmo(sid, std::int32_t(ms));
  return sid;
}

void zi_close(int sid) {
  if (sid >= 0) free_ztinfo(sid);
}

const std::string& zi_error() { return bad_text; }

// Appends to out and compares against its last entry, so the caller passes an empty vector. After
// a failure out may hold the pages read so far.
zi_status zi_services(std::vector<zi_service>& out) {
  std::int32_t from = 0;
  for (int pages = 0; pages < MAX_PAGES; ++pages) {
    ztinfo_service_page page{};
    clear_record();
    const std::int32_t next = ztinfo_services(std::uint16_t(from), &page);
    if (errtype != 0) return call_failed();
    for (std::uint16_t i = 0; i < page.count; ++i) {
      const ztinfo_service_entry& e = page.items[i];
      // Numbers must rise strictly, across page borders too, and none may lie below the number
      // asked for; a repeated service is therefore refused.
      if (e.number < from || (!out.empty() && e.number <= out.back().number)) {
        ztinfo_free_service_page(&page);
        return bad("the services are not in the order of their numbers");
      }
      out.push_back({text_of(e.name), e.number, e.procedures, e.described != 0, int(e.state)});
    }
    ztinfo_free_service_page(&page);
    if (next == ztinfo_end) return ZI_OK;
    // The next start must move forward and still fit the 16-bit argument. An empty page is
    // accepted only as the first one.
    if (next <= from || next > 65535 || (page.count == 0 && pages > 0))
      return bad("the list of services does not go on");
    from = next;
  }
  return bad("the list of services does not end");
}

zi_status zi_procedures(std::uint16_t number, std::vector<zi_procedure>& out) {
  std::int32_t from = 0;
  for (int pages = 0; pages < MAX_PAGES; ++pages) {
    ztinfo_procedure_page page{};
    clear_record();
    const std::int32_t next = ztinfo_procedures(number, std::uint16_t(from), &page);
    if (errtype != 0) return call_failed();
    if (next == ztinfo_no_service) return bad("the server has no service " + std::to_string(number));
    for (std::uint16_t i = 0; i < page.count; ++i) {
      const ztinfo_procedure_entry& e = page.items[i];
      // The entry's number must equal its index in out, which lets callers index by procedure
      // number; it also requires out to be empty at the start.
      if (e.number != out.size()) {
        ztinfo_free_procedure_page(&page);
        return bad("the procedures are not numbered from 0 without gaps");
      }
      out.push_back({e.number, e.check, text_of(e.name)});
    }
    ztinfo_free_procedure_page(&page);
    if (next == ztinfo_end) return ZI_OK;
    // After procedures 0 to 49 the only start accepted is 50, so no page can skip or repeat
    // entries.
    if (next != std::int32_t(out.size()) || next > 65535) return bad("the list of procedures does not go on");
    from = next;
  }
  return bad("the list of procedures does not end");
}

// The bytes gathered so far serve as the offset of the next request. present turns true only once
// the whole text is in; a server without a text gives ZI_OK with present false.
zi_status zi_text(std::uint16_t number, std::string& text, bool& present) {
  text.clear();
  present = false;
  for (int pages = 0; pages < MAX_PAGES; ++pages) {
    zt_bytes chunk{};
    clear_record();
    const std::int32_t total = ztinfo_interface_text(number, std::uint32_t(text.size()), &chunk);
    if (errtype != 0) return call_failed();
    if (total == ztinfo_no_text) return ZI_OK;
    if (total == ztinfo_no_service) return bad("the server has no service " + std::to_string(number));
    const std::size_t got = chunk.len;
    if (chunk.data) text.append(reinterpret_cast<const char*>(chunk.data), got);
    if (chunk.data) zt_deallocate(chunk.data);
    if (total < 0 || std::size_t(total) > ZG_FOREIGN_MAX)
      return bad("an interface text of " + std::to_string(total) + " bytes");
    if (text.size() > std::size_t(total)) return bad("more interface text than its length");
    if (text.size() == std::size_t(total)) {
      if (text.find('\0') != std::string::npos) return bad("a zero byte in the interface text");
      present = true;
      return ZI_OK;
    }
    // An empty chunk would leave the offset where it is and repeat the same request.
    if (got == 0) return bad("the interface text stops short of its length");
  }
  return bad("the interface text does not end");
}

zi_status zi_health(std::uint16_t number, int& state) {
  clear_record();
  const ztinfo_health h = ztinfo_health_of(number);
  if (errtype != 0) return call_failed();
  state = int(h);
  return ZI_OK;
}

// The budget is checked between pages only: the first page is always asked for, and a call under
// way is not cut short. Zero or less means no limit.
zi_status zi_metrics(std::vector<zi_series>& out, long budget_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms);
  std::int32_t from = 0;
  for (int pages = 0; pages < MAX_PAGES; ++pages) {
    if (budget_ms > 0 && pages > 0 && std::chrono::steady_clock::now() >= until)
      return bad("the metrics did not come within " + std::to_string(budget_ms) + " ms");
    ztinfo_series_page page{};
    clear_record();
    const std::int32_t next = ztinfo_metrics(from, &page);
    if (errtype != 0) return call_failed();
    for (std::uint16_t i = 0; i < page.count; ++i) {
      const ztinfo_series& e = page.items[i];
      zi_series s{.called = e.role == ztinfo_called,
                  .service = text_of(e.service),
                  .peer = text_of(e.peer),
                  .name = text_of(e.name),
                  .number = e.number,
                  .proc = e.proc,
                  .calls = e.calls,
                  .failed = e.failed,
                  .codes = {},
                  .latency = {},
                  .latency_us = e.latency_us};
      for (std::uint16_t k = 0; k < e.codes.count; ++k)
        s.codes.push_back({e.codes.items[k].domain, e.codes.items[k].code, e.codes.items[k].count});
      bool fits = true;
      // Buckets arrive as slot and count pairs; slots not sent stay zero, and a slot sent twice is
      // summed. The slot is checked before it is used as an index.
      for (std::uint16_t k = 0; k < e.latency.count; ++k) {
        const ztinfo_bucket& b = e.latency.items[k];
        if (b.slot >= ZT_METRIC_BUCKETS) fits = false;
        else s.latency[b.slot] += b.count;
      }
      if (!fits) {
        ztinfo_free_series_page(&page);
        return bad("a latency bucket beyond the last");
      }
      out.push_back(std::move(s));
    }
    ztinfo_free_series_page(&page);
    if (next == ztinfo_end) return ZI_OK;
    if (next <= from) return bad("the metrics do not go on");
    from = next;
  }
  return bad("the metrics do not end");
}

// A name wins over a number, so a service named "7" is found before service number 7. The result
// points into all and holds only while that vector is unchanged.
const zi_service* zi_find(const std::vector<zi_service>& all, const std::string& key) {
  for (const zi_service& s : all)
    if (s.name == key) return &s;
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(key.c_str(), &end, 10);
  // The whole key must be a number, so "12x" finds nothing. The empty key is ruled out separately
  // because strtol turns it into 0, which would match a service numbered 0.
  if (!key.empty() && *end == '\0' && errno == 0)
    for (const zi_service& s : all)
      if (long(s.number) == n) return &s;
  return nullptr;
}

std::string zi_proc_label(const zi_series& s) { return s.name.empty() ? std::to_string(s.proc) : s.name; }
