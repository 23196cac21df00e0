// emit_lua: the table of one service for the capture dissector (ztgen --dissector). Types are
// written as the dissector reads them: { k = KIND } for a basic kind, { k = "named", t = NAME }
// for a named type, with `dim` for a fixed-size array; named types by form.
#include "ztgen/emit_lua.h"

#include <cstdio>

// A Lua string literal; names are identifiers, but nothing written may end the literal early.
static std::string quote(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u >= 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\%03u", unsigned(u));
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

static std::string typeref(const zg_service& svc, const zg_typeref& t) {
  std::string s = "{ k = ";
  if (t.kind == ZG_NAMED) s += "\"named\", t = " + quote(svc.types[std::size_t(t.named)].name);
  else s += quote(zg_kind_name(t.kind));
  if (t.kind == ZG_BYTES && t.bound) s += ", bound = " + std::to_string(t.bound);
  if (t.dim) s += ", dim = " + std::to_string(t.dim);
  return s + " }";
}

static std::string named(const zg_service& svc, const zg_named& n) {
  std::string s = "    [" + quote(n.name) + "] = { form = ";
  switch (n.form) {
    case ZG_RECORD:   // an extensible one: a 32-bit length, then fields, the later ones with since
      s += "\"record\", " + std::string(n.extensible ? "extensible = true, " : "") + "fields = {\n";
      for (const zg_field& f : n.fields)
        s += "      { " + quote(f.name) + ", " + typeref(svc, f.type) +
             (f.since ? ", since = " + std::to_string(f.since) : "") + " },\n";
      return s + "    } },\n";
    case ZG_SEQUENCE:
      return s + "\"sequence\", bound = " + std::to_string(n.bound) + ", elem = " + typeref(svc, n.elem) +
             " },\n";
    case ZG_ENUM:
      s += "\"enum\", values = {\n";
      for (const zg_enumerator& e : n.values)
        s += "      [" + std::to_string(e.value) + "] = " + quote(e.name) + ",\n";
      return s + "    } },\n";
    case ZG_OPTIONAL:
      return s + "\"optional\", elem = " + typeref(svc, n.elem) + " },\n";
  }
  return s + "\"unknown\" },\n";
}

struct value {
  std::string name;
  zg_typeref type;
  int since;
};

static std::string values(const zg_service& svc, const std::vector<value>& list) {
  if (list.empty()) return "{}";
  std::string s = "{\n";
  for (const value& v : list)
    s += "        { " + quote(v.name) + ", " + typeref(svc, v.type) +
         (v.since ? ", since = " + std::to_string(v.since) : "") + " },\n";
  return s + "      }";
}

std::string zg_emit_lua(const zg_service& svc) {
  static const char* const calltypes[] = {"call", "noresult", "message"};
  std::string o = "-- " + svc.base + ".zt_rx.lua: written by ztgen --dissector from " + svc.file +
                  ": the service\n-- \"" + svc.name + "\" (" + std::to_string(svc.number) +
                  ") for the capture dissector zt_rx.lua, which loads it as data:\n"
                  "--   tshark -X lua_script:zt_rx.lua -X lua_script1:" + svc.base + ".zt_rx.lua ...\n"
                  "return {\n  name = " + quote(svc.name) + ", number = " + std::to_string(svc.number) +
                  ",\n  types = {\n";
  for (const zg_named& n : svc.types) o += named(svc, n);
  o += "  },\n  procs = {\n";
  for (const zg_proc& p : svc.procs) {
    // what the call carries: the 'in' and 'in out' parameters; what its reply carries: the
    // result, then the 'out' and 'in out' parameters
    std::vector<value> args, results;
    if (p.calltype == ZG_CALL && p.result.kind != ZG_VOID) results.push_back({"result", p.result, 0});
    for (const zg_param& a : p.params) {
      if (a.dir != ZG_OUT) args.push_back({a.name, a.type, a.since});
      if (a.dir != ZG_IN && p.calltype == ZG_CALL) results.push_back({a.name, a.type, a.since});
    }
    o += "    [" + std::to_string(p.number) + "] = { name = " + quote(p.name) + ", check = " +
         std::to_string(p.check) + ", calltype = \"" + calltypes[p.calltype] + "\"" +
         (p.extensible ? ", extensible = true" : "") + ",\n      args = " +
         values(svc, args) + ",\n      results = " + values(svc, results) + " },\n";
  }
  return o + "  },\n}\n";
}
