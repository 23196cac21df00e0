// emit_cxx: writes the C++20 layer of a service over its C stubs (ztgen --cxx): BASE.hpp with the
// service's types as C++ types, a client class and a server base class, BASE_client.cpp with the
// client's methods and BASE_server.cpp with the implementations the C server stubs call, which
// hand each call to the object that serves.
//
// Every value crosses between C++ and C through the overloads to_c (C values that borrow from the
// C++ ones, for what is sent), to_c_owned (C values of their own from zt_allocate, for what a
// server stub sends and then frees), from_c and free_c; zt_runtime.hpp has those of strings and
// byte strings, BASE.hpp those of the service's records, sequences and optionals.
#include <cstdint>
#include <string>
#include <vector>

#include "ztgen/ztgen.h"

namespace {

// Names of the C++ layer itself: for types, constants and enumerators in the service's namespace,
// and for procedures, whose methods sit beside the classes' own.
const char* const RESERVED[] = {"client", "server", "ztg", "error", "result"};
// These are the methods emit_hpp writes into the class client (sid, release) and the class server
// (listen, serve, port, serving). Both classes also get a method named after each procedure, so
// zg_cxx_check compares the procedures with this list. A method added to either class needs its
// name here too.
const char* const RESERVED_METHODS[] = {"sid", "release", "listen", "serve", "port", "serving"};

// Spells types and writes conversion statements as text. The statement writers append lines to a
// vector instead of the output, so a caller can put them in another order, or search them for
// ztg_k, before they are written. It holds a reference to the service, which must outlive it.
struct cxx_writer {
  const zg_service& s;
  std::string qual;   // put before the service's C++ type names: "" inside its namespace, "NAME::" outside

  // Indexes the service's types with t.named, so call it for a type of kind ZG_NAMED only; the
  // callers test the kind first, as is_enum does before it looks at the form.
  const zg_named& named(const zg_typeref& t) const { return s.types[std::size_t(t.named)]; }
  bool is_enum(const zg_typeref& t) const { return t.kind == ZG_NAMED && named(t).form == ZG_ENUM; }
  // C and C++ hold the value alike: numbers, enums, the runtime's own records
  bool same(const zg_typeref& t) const {
    if (t.kind == ZG_STRING || t.kind == ZG_BYTES) return false;
    // An extern record counts as alike because emit_type makes its C++ name an alias of the C
    // type. The statement writers below turn a true answer into a plain assignment and into no
    // free_c at all.
    return t.kind != ZG_NAMED || is_enum(t) || named(t).is_extern;
  }
  // Tells how the C functions take an in argument that is no array. An extern record satisfies
  // both this and same(), so code that looks for arguments passed as plain values has to test
  // both.
  bool by_pointer(const zg_typeref& t) const { return t.kind == ZG_BYTES || (t.kind == ZG_NAMED && !is_enum(t)); }

  std::string c_elem(const zg_typeref& t) const {
    switch (t.kind) {
      case ZG_CHAR: case ZG_BOOLEAN: case ZG_UINT8: return "uint8_t";
      case ZG_INT8: return "int8_t";
      case ZG_INT16: return "int16_t";
      case ZG_UINT16: case ZG_WORD16: return "uint16_t";
      case ZG_INT32: return "int32_t";
      case ZG_UINT32: case ZG_WORD32: return "uint32_t";
      case ZG_INT64: return "int64_t";
      case ZG_UINT64: return "uint64_t";
      case ZG_FLOAT: return "float";
      case ZG_DOUBLE: return "double";
      case ZG_STRING: return "char *";
      case ZG_BYTES: return "zt_bytes";
      // The leading "::" makes the name the C type even inside the service's namespace, where a
      // C++ type of the same name would be found first.
      case ZG_NAMED: return "::" + zg_c_type(s, named(t));
      case ZG_VOID: return "void";
    }
    return "void";
  }
  // Keep this in step with c_elem: where same() holds, the generated code assigns one type to the
  // other without conversion, so both switches must give a kind the same width and sign.
  std::string cxx_elem(const zg_typeref& t) const {
    switch (t.kind) {
      case ZG_CHAR: case ZG_BOOLEAN: case ZG_UINT8: return "std::uint8_t";
      case ZG_INT8: return "std::int8_t";
      case ZG_INT16: return "std::int16_t";
      case ZG_UINT16: case ZG_WORD16: return "std::uint16_t";
      case ZG_INT32: return "std::int32_t";
      case ZG_UINT32: case ZG_WORD32: return "std::uint32_t";
      case ZG_INT64: return "std::int64_t";
      case ZG_UINT64: return "std::uint64_t";
      case ZG_FLOAT: return "float";
      case ZG_DOUBLE: return "double";
      case ZG_STRING: return "std::string";
      case ZG_BYTES: return "std::vector<std::uint8_t>";
      case ZG_NAMED: return qual + named(t).name;
      case ZG_VOID: return "void";
    }
    return "void";
  }
  std::string cxx(const zg_typeref& t) const {
    // A dim of 0 means no array. A string with dim 4 gives std::array<std::string, 4>, and with
    // dim 0 plain std::string.
    return t.dim ? "std::array<" + cxx_elem(t) + ", " + std::to_string(t.dim) + ">" : cxx_elem(t);
  }
  // "T name" or "T name[N]" in C
  std::string c_decl(const zg_typeref& t, const std::string& name) const {
    const std::string c = c_elem(t);
    // A type that ends in '*' takes no blank before the name: a string "tag" with dim 3 becomes
    // "char *tag[3]", a uint16 one "uint16_t tag[3]".
    return c + (c.back() == '*' ? "" : " ") + name + (t.dim ? "[" + std::to_string(t.dim) + "]" : "");
  }

  // ---- statements that move one value (with its array dimension) ----
  // to_c / to_c_owned: `fail` is what follows a failed conversion
  void to_c(std::vector<std::string>& out, const std::string& ind, const zg_typeref& t, const std::string& v,
            const std::string& c, bool owned, const std::string& fail) const {
    // The borrowing form takes ztg_k as a third argument, the object that holds memory for the C
    // value; the owning form takes none. A string in argument "tag" gives "if (!to_c(tag,
    // ztg_c_tag, ztg_k)) " and then `fail`. Whoever writes such a line out must have ztg_k in
    // scope, which emit_type and emit_client_method find out by searching the lines for that word.
    const std::string call = owned ? "to_c_owned(" : "to_c(";
    const std::string extra = owned ? ")" : ", ztg_k)";
    if (!t.dim) {
      if (same(t)) out.push_back(ind + c + " = " + v + ";");
      else out.push_back(ind + "if (!" + call + v + ", " + c + extra + ") " + fail);
      return;
    }
    // The loop gets no braces, so its body must stay one statement, and so must `fail`. When an
    // element fails, those before it are already converted; with the owning form they hold memory
    // that remains in the C array.
    out.push_back(ind + "for (std::size_t ztg_i = 0; ztg_i < " + std::to_string(t.dim) + "; ++ztg_i)");
    if (same(t)) out.push_back(ind + "  " + c + "[ztg_i] = " + v + "[ztg_i];");
    else out.push_back(ind + "  if (!" + call + v + "[ztg_i], " + c + "[ztg_i]" + extra + ") " + fail);
  }
  void from_c(std::vector<std::string>& out, const std::string& ind, const zg_typeref& t, const std::string& c,
              const std::string& v) const {
    if (!t.dim) {
      // Unlike to_c there is no `fail` text: the from_c functions emit_type writes return void, so
      // there is no result to test.
      out.push_back(ind + (same(t) ? v + " = " + c + ";" : "from_c(" + c + ", " + v + ");"));
      return;
    }
    out.push_back(ind + "for (std::size_t ztg_i = 0; ztg_i < " + std::to_string(t.dim) + "; ++ztg_i)");
    out.push_back(ind + "  " + (same(t) ? v + "[ztg_i] = " + c + "[ztg_i];" : "from_c(" + c + "[ztg_i], " + v + "[ztg_i]);"));
  }
  void free_c(std::vector<std::string>& out, const std::string& ind, const zg_typeref& t, const std::string& c) const {
    // Nothing is written for values that are alike on both sides, so callers can ask for the
    // release of a parameter without looking at its type.
    if (same(t)) return;
    if (!t.dim) { out.push_back(ind + "free_c(" + c + ");"); return; }
    out.push_back(ind + "for (std::size_t ztg_i = 0; ztg_i < " + std::to_string(t.dim) + "; ++ztg_i) free_c(" + c + "[ztg_i]);");
  }
};

std::string join(const std::vector<std::string>& v, const std::string& sep) {
  std::string o;
  // The separator goes before each item but the first. An empty list gives "", which callers test
  // to leave out the comma before the arguments they add themselves.
  for (std::size_t i = 0; i < v.size(); ++i) o += (i ? sep : "") + v[i];
  return o;
}
void append(std::string& o, const std::vector<std::string>& lines) {
  for (const std::string& l : lines) o += l + "\n";
}

std::string upper(const std::string& s) {
  std::string u;
  // Changes a to z only, whatever the locale; digits and underscores stay. A base "notes2" gives
  // the include guard ZTGEN_NOTES2_HPP.
  for (char c : s) u += char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return u;
}

const char* kind_fail(zg_kind k) {   // what a C client stub gives when the call failed
  // These values can also be genuine results: a uint8 procedure may return 255. The generated
  // client therefore takes one as a failure only when errtype is set as well. Signed kinds fall to
  // the default, -1. Calls without a result don't come here; emit_client_method gives them -1
  // itself.
  switch (k) {
    case ZG_CHAR: case ZG_BOOLEAN: case ZG_UINT8: return "255";
    case ZG_UINT16: case ZG_WORD16: return "65535";
    case ZG_UINT32: case ZG_WORD32: return "4294967295u";
    case ZG_UINT64: return "UINT64_MAX";
    case ZG_FLOAT: return "-1.0f";
    case ZG_DOUBLE: return "-1.0";
    case ZG_STRING: return "nullptr";
    default: return "-1";
  }
}

// When the two prefixes are equal, emit_impl gives the implementation of a procedure without
// result the return type int32_t and "return 0;", the type the client method expects of its stub,
// instead of void.
bool shares_name(const zg_service& s) { return s.client_prefix == s.impl_prefix; }

// ---- the C++ view of the procedures ----

// "const std::string& tag", "note& n", "std::int32_t id"
std::string cxx_param(const cxx_writer& w, const zg_param& a) {
  const std::string t = w.cxx(a.type);
  // Out and in out arguments are plain references. Numbers and enums go by value, while arrays,
  // strings and records go by const reference. Extern records are excluded from the by-value case
  // by hand, since same() accepts them. The client methods and the server's virtual functions
  // share this spelling, so both sides of a procedure read alike.
  if (a.dir != ZG_IN) return t + "& " + a.name;
  if (!a.type.dim && w.same(a.type) && !(a.type.kind == ZG_NAMED && w.named(a.type).is_extern)) return t + " " + a.name;
  return "const " + t + "& " + a.name;
}
std::string cxx_params(const cxx_writer& w, const zg_proc& p) {
  std::vector<std::string> v;
  for (const zg_param& a : p.params) v.push_back(cxx_param(w, a));
  return join(v, ", ");
}
std::string cxx_args(const zg_proc& p) {
  std::vector<std::string> v;
  for (const zg_param& a : p.params) v.push_back(a.name);
  return join(v, ", ");
}
// What a method gives: the result, the RX call number of a call without reply, or nothing.
std::string cxx_result(const cxx_writer& w, const zg_proc& p) {
  // A call without reply gives std::int32_t even if the procedure declares another result. This is
  // the client's view: the server's virtual functions take the declared result instead.
  if (p.calltype != ZG_CALL) return "std::int32_t";
  return p.result.kind == ZG_VOID ? "void" : w.cxx(p.result);
}

// What answers a call later: the result (as "ztg_r") and the out and in out values, by const
// reference, for NAME_later::reply.
std::string later_params(const cxx_writer& w, const zg_proc& p) {
  // Used for the declaration of reply in the header and for its definition in the server file, so
  // the two cannot drift apart. A procedure with no result and only in arguments gives an empty
  // list.
  std::vector<std::string> v;
  if (p.result.kind != ZG_VOID) v.push_back("const " + w.cxx(p.result) + "& ztg_r");
  for (const zg_param& a : p.params)
    if (a.dir != ZG_IN) v.push_back("const " + w.cxx(a.type) + "& " + a.name);
  return join(v, ", ");
}

// The C parameter list of an implementation, as the generated C header declares it.
std::string c_params(const cxx_writer& w, const zg_proc& p) {
  std::vector<std::string> v;
  for (const zg_param& a : p.params) {
    const zg_typeref& t = a.type;
    const std::string c = w.c_elem(t);
    const std::string sp = c.back() == '*' ? "" : " ";
    if (t.dim) {
      // For an array of strings the const must apply to the pointers, hence "char *const tags[3]";
      // "const char *tags[3]" would make the characters const and be a different type. Other
      // elements simply take const in front, as in "const uint8_t key[3]".
      if (a.dir == ZG_IN) v.push_back((t.kind == ZG_STRING ? "char *const " : "const " + c + " ") + a.name + "[" + std::to_string(t.dim) + "]");
      else v.push_back(c + sp + a.name + "[" + std::to_string(t.dim) + "]");
    } else if (a.dir == ZG_IN) {
      if (t.kind == ZG_STRING) v.push_back("const char *" + a.name);
      else if (w.by_pointer(t)) v.push_back("const " + c + " *" + a.name);
      else v.push_back(c + " " + a.name);
    } else {
      // An out value is a pointer to the C type: a string gives "char **tag", an int32 "int32_t
      // *id".
      v.push_back(c + sp + "*" + a.name);
    }
  }
  return v.empty() ? "void" : join(v, ", ");
}
// The C value of a parameter inside the implementation: "x", "(*x)".
std::string c_value(const cxx_writer& w, const zg_param& a) {
  // An array parameter is used by its bare name because the statement writers index it. This test
  // comes first, so an out array gets no "(*x)" either.
  if (a.type.dim) return a.name;
  if (a.dir != ZG_IN || w.by_pointer(a.type)) return "(*" + a.name + ")";
  return a.name;
}

// The initial value of a field a later version appended: its default, as C++ writes it.
std::string default_value(const zg_service& s, const zg_field& f) {
  // An empty text is a valid answer: emit_type puts the result between braces, so the field then
  // reads "name{}" and starts as zero or empty.
  if (!f.since || !f.def.written) return "";
  const zg_typeref& t = f.type;
  if (t.kind == ZG_STRING) {
    std::string q = "\"";
    for (char ch : f.def.text) q += (ch == '"' || ch == '\\' || ch == '?') ? std::string("\\") + ch : std::string(1, ch);
    return q + "\"";
  }
  const std::int64_t v = f.def.value;
  // C++ does not convert an integer to an enum by itself, so the default is written as the name of
  // the first enumerator with that value. Without a match the field falls back to "{}".
  if (t.kind == ZG_NAMED) {   // an enum
    for (const zg_enumerator& e : s.types[std::size_t(t.named)].values)
      if (e.value == v) return "::" + zg_c_enumerator(s, e);
    return "";
  }
  switch (t.kind) {
    // The smallest value has no literal form: its minus sign would be applied to
    // 9223372036854775808, which fits no signed 64-bit type. The macro avoids this, and INT32_MIN
    // below is handled in the same way.
    case ZG_INT64: return v == INT64_MIN ? "INT64_MIN" : "INT64_C(" + std::to_string(v) + ")";
    case ZG_UINT64: return "UINT64_C(" + std::to_string(v) + ")";
    case ZG_UINT32: case ZG_WORD32: return std::to_string(v) + "u";
    case ZG_INT32: return v == INT32_MIN ? "INT32_MIN" : std::to_string(v);
    // The default is held as an integer, so 3 becomes 3.0f here and 3.0 for a double.
    case ZG_FLOAT: return std::to_string(v) + ".0f";
    case ZG_DOUBLE: return std::to_string(v) + ".0";
    default: return std::to_string(v);
  }
}

// ---- BASE.hpp ----

void emit_type(const cxx_writer& w, const zg_named& n, std::string& types, std::string& conv) {
  // Types and conversion functions go to two texts because emit_hpp places them in different
  // namespaces, the service's own and ztg within it. The record, optional and sequence branches
  // fill three function bodies side by side, `to`, `owned` and `from`, which the end of the
  // function wraps in their signatures.
  const zg_service& s = w.s;
  const std::string c = "::" + zg_c_type(s, n);
  if (n.form == ZG_ENUM) {
    // Enums and extern records return early without conversion functions. None is needed: same()
    // is true for both, so the statement writers assign them and call no overload.
    types += "using " + n.name + " = " + c + ";\n";
    for (const zg_enumerator& e : n.values)
      types += "inline constexpr " + n.name + " " + e.name + " = ::" + zg_c_enumerator(s, e) + ";\n";
    types += "\n";
    return;
  }
  if (n.is_extern) {
    types += "using " + n.name + " = " + c + ";   // the runtime's own record\n\n";
    return;
  }
  const int line = n.loc.line;
  const std::string mod = s.base + "_cxx";
  std::vector<std::string> to, owned, from;
  // Rebuilds the element as a zg_typeref so that the writers used for fields also serve optionals
  // and sequences. The braces fill it by position, so a member inserted into zg_typeref would
  // shift these values.
  const zg_typeref elem{n.elem.kind, n.elem.named, 0, n.loc, n.elem.bound};
  if (n.form == ZG_RECORD) {
    types += "struct " + n.name + " {\n";
    // The braces initialise the field even when it has no default. An int32 field "prio" appended
    // in version 2 with default 5 gives "std::int32_t prio{5};   // since version 2".
    for (const zg_field& f : n.fields)
      types += "  " + w.cxx(f.type) + " " + f.name + "{" + default_value(s, f) + "};" +
               (f.since ? "   // since version " + std::to_string(f.since) : "") + "\n";
    types += "  bool operator==(const " + n.name + "&) const = default;\n};\n\n";
    for (const zg_field& f : n.fields) {
      w.to_c(to, "  ", f.type, "v." + f.name, "c." + f.name, false, "return false;");
      // On failure the owning function returns at once: earlier fields keep their memory and later
      // ones stay as they were. The caller therefore has to pass a cleared C value if it wants to
      // release it afterwards; the client does so with "{}" in its declarations.
      w.to_c(owned, "  ", f.type, "v." + f.name, "c." + f.name, true, "return false;");
      w.from_c(from, "  ", f.type, "c." + f.name, "v." + f.name);
    }
  } else if (n.form == ZG_OPTIONAL) {
    types += "using " + n.name + " = std::optional<" + w.cxx(elem) + ">;\n\n";
    for (auto* o : {&to, &owned}) {
      o->push_back("  c.present = std::uint8_t(v ? 1 : 0);");
      // An absent value ends the conversion with present at 0 and c.value untouched, so *v is read
      // only when there is something in it.
      o->push_back("  if (!v) return true;");
    }
    w.to_c(to, "  ", elem, "*v", "c.value", false, "return false;");
    w.to_c(owned, "  ", elem, "*v", "c.value", true, "return false;");
    from.push_back("  if (!c.present) {");
    from.push_back("    v.reset();");
    from.push_back("    return;");
    from.push_back("  }");
    // from_c writes into an existing object, so the optional must be given a value first; "*v" on
    // an empty optional would have no object behind it.
    from.push_back("  v.emplace();");
    w.from_c(from, "  ", elem, "c.value", "*v");
  } else if (n.bound > 0) {   // at most `bound` items, in the record itself
    types += "using " + n.name + " = std::vector<" + w.cxx(elem) + ">;   // at most " + std::to_string(n.bound) + "\n\n";
    for (auto* o : {&to, &owned}) {
      // The size is tested before it is narrowed to 16 bits and before an item is stored, since
      // c.items has a fixed number of places. The error names the type, the module BASE_cxx and
      // the line of the type in the interface file.
      o->push_back("  if (v.size() > " + std::to_string(n.bound) + ") {");
      o->push_back("    zt_set_error(ZT_ET_RUNTIME, ZTE_SEQTOOLONG, \"" + n.name + "\", \"" + mod + "\", " + std::to_string(line) + ");");
      o->push_back("    return false;");
      o->push_back("  }");
      o->push_back("  c.count = std::uint16_t(v.size());");
      o->push_back("  for (std::size_t ztg_n = 0; ztg_n < v.size(); ++ztg_n) {");
    }
    w.to_c(to, "    ", elem, "v[ztg_n]", "c.items[ztg_n]", false, "return false;");
    w.to_c(owned, "    ", elem, "v[ztg_n]", "c.items[ztg_n]", true, "return false;");
    to.push_back("  }");
    owned.push_back("  }");
    // The count is cut to the bound, so the loop does not read past the items of the record: with
    // a bound of 10, a count of 3 gives 3 items and a count of 65535 gives 10.
    from.push_back("  v.assign(c.count < " + std::to_string(n.bound) + " ? std::size_t(c.count) : std::size_t(" + std::to_string(n.bound) + "), {});");
    from.push_back("  for (std::size_t ztg_n = 0; ztg_n < v.size(); ++ztg_n) {");
    w.from_c(from, "    ", elem, "c.items[ztg_n]", "v[ztg_n]");
    from.push_back("  }");
  } else {   // a 32-bit count of items kept elsewhere
    const std::string ce = w.c_elem(elem);
    types += "using " + n.name + " = std::vector<" + w.cxx(elem) + ">;\n\n";
    // The test comes before the narrowing cast to a 32-bit count. It is also given the size of a C
    // item, as the array needs room for that many of them.
    to.push_back("  if (!zt::detail::fits(v.size(), sizeof(" + ce + "))) {");
    to.push_back("    zt_set_error(ZT_ET_RUNTIME, ZTE_SEQTOOLONG, \"" + n.name + "\", \"" + mod + "\", " + std::to_string(line) + ");");
    to.push_back("    return false;");
    to.push_back("  }");
    to.push_back("  c.count = std::uint32_t(v.size());");
    // The array belongs to ztg_k, not to the C value: c.items is good only while that object
    // lives, and must not be given to free_c.
    to.push_back("  c.items = v.empty() ? nullptr : ztg_k.hold<" + ce + ">(v.size());");
    // Count and pointer are cleared before the allocation, so that a failed one leaves an empty
    // sequence rather than a count without items. The real count is set once the array exists.
    owned.push_back("  c.count = 0;");
    owned.push_back("  c.items = nullptr;");
    owned.push_back("  if (v.empty()) return true;");
    owned.push_back("  c.items = static_cast<" + ce + "*>(zt::detail::allocate(v.size(), sizeof(" + ce + "), \"" + n.name + "\"));");
    owned.push_back("  if (!c.items) return false;");
    owned.push_back("  c.count = std::uint32_t(v.size());   // the items are cleared: a failure below frees what is there");
    for (auto* o : {&to, &owned}) o->push_back("  for (std::size_t ztg_n = 0; ztg_n < v.size(); ++ztg_n) {");
    w.to_c(to, "    ", elem, "v[ztg_n]", "c.items[ztg_n]", false, "return false;");
    w.to_c(owned, "    ", elem, "v[ztg_n]", "c.items[ztg_n]", true, "return false;");
    to.push_back("  }");
    owned.push_back("  }");
    // A null pointer is read as an empty sequence whatever the count says: a count of 5 without
    // items gives 0 items.
    from.push_back("  v.assign(c.items ? std::size_t(c.count) : std::size_t(0), {});");
    from.push_back("  for (std::size_t ztg_n = 0; ztg_n < v.size(); ++ztg_n) {");
    w.from_c(from, "    ", elem, "c.items[ztg_n]", "v[ztg_n]");
    from.push_back("  }");
  }
  const std::string t = n.name;
  // Looks through the finished lines of `to`, so it must run after the branches above. A record of
  // numbers never mentions ztg_k, and its parameter is then left unnamed to avoid an
  // unused-parameter warning. The signature still has it, so to_c is called in one way for all
  // types.
  const bool uses_k = [&] {
    for (const std::string& l : to)
      if (l.find("ztg_k") != std::string::npos) return true;
    return false;
  }();
  conv += "inline bool to_c(const " + t + "& v, " + c + "& c, zt::detail::keep&" + (uses_k ? " ztg_k" : "") + ") {\n";
  append(conv, to);
  conv += "  return true;\n}\n";
  conv += "inline bool to_c_owned(const " + t + "& v, " + c + "& c) {\n";
  append(conv, owned);
  conv += "  return true;\n}\n";
  conv += "inline void from_c(const " + c + "& c, " + t + "& v) {\n";
  append(conv, from);
  conv += "}\n";
  conv += "inline void free_c(" + c + "& c) { " + zg_c_type_fn(s, "free", n) + "(&c); }\n\n";
}

std::string emit_hpp(const cxx_writer& w) {
  const zg_service& s = w.s;
  const std::string guard = "ZTGEN_" + upper(s.base) + "_HPP";
  std::string types, conv;
  // The order of s.types becomes the order of the declarations. A struct that holds another by
  // value, and a conversion that calls another's, need the earlier one declared already, so a type
  // has to come after those it uses.
  for (const zg_named& n : s.types) emit_type(w, n, types, conv);
  std::string consts;
  // The type is left to auto, so the C++ constant takes whatever type the C constant's expression
  // has.
  for (const zg_const& c : s.consts) consts += "inline constexpr auto " + c.name + " = " + zg_c_const(s, c) + ";\n";
  if (!consts.empty()) consts += "\n";

  std::string o;
  o += "// " + s.base + ".hpp: the C++ layer of the service \"" + s.name + "\" (number " + std::to_string(s.number) +
       ") over its C stubs.\n// Generated by ztgen --cxx from " + s.base + ".zti; edit the interface file, not this one.\n";
  o += "#ifndef " + guard + "\n#define " + guard + "\n\n";
  o += "#include <zt_runtime.hpp>\n\n#include <array>\n#include <cstddef>\n#include <cstdint>\n#include <functional>\n"
       "#include <memory>\n#include <new>\n#include <optional>\n#include <string>\n#include <vector>\n\n#include \"" + s.base + ".h\"\n\n";
  o += "namespace " + s.name + " {\n\n" + consts + types;
  // The using lines are needed because the functions in `conv` have the same names: declared alone
  // in ztg, they would hide the runtime's overloads for strings and byte strings, and a record
  // with a string field would not compile.
  o += "// Between these types and the C stubs' (see zt_runtime.hpp).\nnamespace ztg {\n"
       "using zt::detail::free_c;\nusing zt::detail::from_c;\nusing zt::detail::to_c;\nusing zt::detail::to_c_owned;\n\n" +
       conv + "}  // namespace ztg\n\n";

  // the client
  const bool tmo_arg = s.import_calltmo == ZG_TMO_ARGUMENT;
  o += "// A client of \"" + s.name + "\": owns one import of the service, made by the constructor and released\n"
       "// by the destructor. Each method calls one procedure through this import; the plain ones throw\n"
       "// zt::error when the call fails, the try_ ones give it in their result. Only out and in out\n"
       "// arguments of a call that succeeded are changed.\n";
  o += "class client {\n public:\n";
  o += "  // Imports the service from host and port (the import's call time-out " +
       std::string(tmo_arg ? "in seconds, tmo" : "as the interface sets it") + "); throws zt::error.\n";
  // emit_client_cpp writes the definition of this constructor under the same condition, so a
  // change to the parameters has to be made in both places.
  o += "  client(const std::string& host, std::uint16_t port" + std::string(tmo_arg ? ", std::uint16_t tmo" : "") + ");\n";
  o += "  ~client();\n";
  o += "  client(client&& other) noexcept;\n  client& operator=(client&& other) noexcept;\n";
  o += "  client(const client&) = delete;\n  client& operator=(const client&) = delete;\n\n";
  o += "  int sid() const noexcept { return sid_; }   // the import's service identifier, -1 once moved from\n\n";
  o += "  // Per procedure: the call (throws zt::error), try_ (the value or the error), and two\n"
       "  // asynchronous forms that complete in the steps of the loop (zt_loop_step): with a callback\n"
       "  // (gives the call's id; throws zt::error when it fails at once) and for co_await (gives the\n"
       "  // same zt::result). Out and in out arguments must outlive an asynchronous call. The\n"
       "  // options give the call's own deadline. Releasing the import cancels the calls under way.\n";
  for (const zg_proc& p : s.procs) {
    const std::string r = cxx_result(w, p);
    const std::string ps = cxx_params(w, p);
    const std::string sep = ps.empty() ? "" : ", ";
    // The names the layer adds start with ztg_ to keep them apart from the procedure's own
    // parameters in the same list. The two _async forms are overloads, told apart by the callback
    // ztg_done.
    o += "  " + r + " " + p.name + "(" + ps + sep + "const zt::call_options& ztg_o = {});\n";
    o += "  zt::result<" + r + "> try_" + p.name + "(" + ps + sep + "const zt::call_options& ztg_o = {});\n";
    o += "  std::int64_t " + p.name + "_async(" + ps + sep + "std::function<void(zt::result<" + r +
         ">)> ztg_done, const zt::call_options& ztg_o = {});\n";
    o += "  zt::call<" + r + "> " + p.name + "_async(" + ps + sep + "const zt::call_options& ztg_o = {});\n";
  }
  o += "\n private:\n  void release() noexcept;\n";
  for (const zg_proc& p : s.procs) {
    const std::string ps = cxx_params(w, p);
    // Static, with the service identifier as an argument, so that the closures of the asynchronous
    // calls hold a number and no pointer to the client. The client object can thus be moved while
    // calls are under way.
    o += "  static zt::result<" + cxx_result(w, p) + "> ztg_try_" + p.name + "(int ztg_sid" +
         (ps.empty() ? "" : ", " + ps) + ", const zt::call_options& ztg_o);\n";
  }
  // A sid_ of -1 means there is no import to release; release() tests for it.
  o += "  int sid_ = -1;\n"
       "  std::shared_ptr<zt::detail::async_calls> calls_ = std::make_shared<zt::detail::async_calls>();\n};\n\n";

  // the server
  o += "// A server of \"" + s.name + "\": a class derived from this one gives the procedures. An\n"
       "// implementation refuses a call by throwing zt::error (zt::application_error(code, text): the caller\n"
       "// sees errtype 1050) or any std::exception (code 1 and what()); out and in out arguments start as the\n"
       "// call brought them (out ones empty). One object serves at a time, the last one listening.\n";
  o += "class server {\n public:\n  server() = default;\n  virtual ~server();\n";
  // Copying is ruled out because serving_ holds the address of one particular object and the
  // destructor compares that address with its own.
  o += "  server(const server&) = delete;\n  server& operator=(const server&) = delete;\n\n";
  for (const zg_proc& p : s.procs) {
    // Does not use cxx_result: the RX call number concerns the client, so the implementation of a
    // call without reply still returns what the procedure declares.
    const std::string r = p.result.kind == ZG_VOID ? "void" : w.cxx(p.result);
    o += "  virtual " + r + " " + p.name + "(" + cxx_params(w, p) + ") = 0;\n";
  }
  // answering later, per call with a reply
  bool later = false;
  for (const zg_proc& p : s.procs) {
    if (p.calltype != ZG_CALL) continue;
    // The explanation is written once, before the first procedure with a reply; a service without
    // such procedures gets neither the text nor the classes.
    if (!later)
      o += "\n  // Answering later. Inside an implementation, later_NAME() takes the call being served: what\n"
           "  // the implementation returns is not sent, the call is acknowledged at once, and the object\n"
           "  // given answers it afterwards, from the loop, while other calls are served (reply: true when\n"
           "  // the reply went out; fail: the caller gets the error). One that goes unanswered gives the\n"
           "  // call up (the caller's time-out ends it). An empty object outside such a call.\n";
    later = true;
    const std::string c = p.name + "_later";
    o += "  class " + c + " {\n   public:\n    " + c + "() = default;\n";
    // Moving empties the source, so one object at a time holds a pending call. Without the reset,
    // the destructor of the moved-from object would drop a call that the new one still means to
    // answer. Declaring the move operations also removes the copying ones.
    o += "    " + c + "(" + c + "&& o) noexcept : id_(o.id_) { o.id_ = 0; }\n";
    o += "    " + c + "& operator=(" + c + "&& o) noexcept {\n      if (this != &o) {\n        drop();\n"
         "        id_ = o.id_;\n        o.id_ = 0;\n      }\n      return *this;\n    }\n";
    o += "    ~" + c + "() { drop(); }\n";
    o += "    explicit operator bool() const noexcept { return id_ > 0; }\n";
    o += "    bool reply(" + later_params(w, p) + ");\n    bool fail(const zt::error& e);\n\n   private:\n";
    // Ids that are not positive become 0, the empty state, so the other members need just one
    // test. later_NAME() passes the result of zt_defer() straight in and relies on this.
    o += "    friend class server;\n    explicit " + c + "(std::int64_t id) : id_(id > 0 ? id : 0) {}\n";
    o += "    void drop() noexcept {\n      if (id_ > 0) zt_answer_drop(id_);\n      id_ = 0;\n    }\n";
    o += "    std::int64_t id_ = 0;\n  };\n";
    o += "  static " + c + " later_" + p.name + "() { return " + c + "(zt_defer()); }\n";
  }
  o += "\n  // Exports the service on port (0: one the system chooses) with this object serving its calls;\n"
       "  // throws zt::error.\n  void listen(std::int32_t port);\n";
  o += "  // The UDP port the process serves on.\n  static std::uint16_t port() noexcept { return zt_getrxport(); }\n";
  o += "  // Serves calls (rwait, and the messages' implementations run) until the exit word ends it: gives\n"
       "  // that status; throws zt::error.\n"
       "  int serve();\n  int serve(std::int32_t port) {\n    listen(port);\n    return serve();\n  }\n";
  o += "  // The object that serves, or null.\n  static server* serving() noexcept { return serving_; }\n";
  // Being inline, the pointer can be defined in the header without a second definition in each
  // file that includes it. listen() and serve() set it, and the destructor clears it.
  o += "\n private:\n  static inline server* serving_ = nullptr;\n};\n\n";
  o += "}  // namespace " + s.name + "\n\n#endif\n";
  return o;
}

// ---- BASE_client.cpp ----

void emit_client_method(const cxx_writer& w, const zg_proc& p, std::string& o) {
  const zg_service& s = w.s;
  const std::string r = cxx_result(w, p);
  const std::string stub = "::" + zg_c_name(s, ZG_C_CLIENT_STUB, p);
  // The body is gathered in parts because its order differs from that of the parameters. Written
  // out, it is: the C variables (decls), the lambda ztg_failed with the lines of `release`, the
  // conversions (convs), the stub call with args, and `after` for a call that succeeded. The
  // variables must come first because the lambda captures them.
  std::vector<std::string> decls, convs, args, after, release;
  bool uses_k = false;
  for (const zg_param& a : p.params) {
    const std::string c = "ztg_c_" + a.name;
    const zg_typeref& t = a.type;
    // An out number does not take this short way. It gets a C variable like the rest, so that the
    // caller's own variable is written only after the call has succeeded.
    if (a.dir == ZG_IN && !t.dim && w.same(t) && !w.by_pointer(t)) {   // numbers and enums by value
      args.push_back(a.name);
      continue;
    }
    // The struct around the value lets an array be allocated and named like a single object, and
    // the reference ztg_c_NAME lets the remaining lines ignore where it lives. The unique_ptr
    // frees the struct itself; what the C value points to still needs free_c. A failed allocation
    // returns directly, since ztg_failed is not declared yet and nothing has been converted.
    if (zg_layout_of(s, t, false).size > ZG_STACK_MAX) {   // too large for the stack
      decls.push_back("  struct ztg_hold_" + a.name + " {\n    " + w.c_decl(t, "v") + ";\n  };");
      decls.push_back("  const std::unique_ptr<ztg_hold_" + a.name + "> ztg_h_" + a.name + "(new (std::nothrow) ztg_hold_" +
                      a.name + "{});");
      decls.push_back("  if (!ztg_h_" + a.name + ") {");
      decls.push_back("    zt_set_error(ZT_ET_RUNTIME, ZTE_ALLOC, \"new\", \"" + s.base + "_cxx\", " +
                      std::to_string(p.client_errline ? p.client_errline : p.loc.line) + ");");
      decls.push_back("    return zt::error::from_record();");
      decls.push_back("  }");
      decls.push_back("  auto& " + c + " = ztg_h_" + a.name + "->v;");
    } else {
      // The braces clear the value, so an out argument starts with null pointers and can be
      // released even if the stub stored nothing in it.
      decls.push_back("  " + w.c_decl(t, c) + "{};");
    }
    if (a.dir == ZG_IN) {   // borrowed: the stub only reads it
      std::vector<std::string> conv;
      w.to_c(conv, "  ", t, a.name, c, false, "return zt::error::from_record();");
      for (const std::string& l : conv) uses_k = uses_k || l.find("ztg_k") != std::string::npos;
      convs.insert(convs.end(), conv.begin(), conv.end());
    } else if (a.dir == ZG_INOUT) {   // the stub owns it from here: it releases it when it stores the new value
      w.to_c(convs, "  ", t, a.name, c, true, "return ztg_failed();");
      w.free_c(release, "    ", t, c);
    }
    // An array is passed by its name and becomes a pointer by itself. Otherwise an out int32 gives
    // "&ztg_c_id", an in record "&ztg_c_n", and an in string plain "ztg_c_tag", which is a pointer
    // already.
    const bool ptr = !t.dim && (a.dir != ZG_IN || w.by_pointer(t));
    args.push_back(ptr ? "&" + c : c);
    if (a.dir != ZG_IN) {
      // Runs only after a successful call: the C value is copied into the caller's variable, and
      // then its memory is released.
      w.from_c(after, "  ", t, c, a.name);
      w.free_c(after, "  ", t, c);
    }
  }
  std::vector<std::string> b = decls;
  // Declared before everything else and therefore destroyed last, so the memory the converted
  // arguments borrow stays valid during the stub call. It is left out when no conversion uses it.
  if (uses_k) b.insert(b.begin(), "  zt::detail::keep ztg_k;");
  // after a failure an in out value is left empty, or as the call found it (out_values untouched):
  // what is there is ours to release either way
  b.push_back("  const auto ztg_failed = [&]() {");
  // The error is copied before the values are released, so nothing that happens during the release
  // can change what is reported.
  b.push_back("    zt::error ztg_e = zt::error::from_record();");
  b.insert(b.end(), release.begin(), release.end());
  b.push_back("    return ztg_e;");
  b.push_back("  };");
  b.insert(b.end(), convs.begin(), convs.end());
  const bool has_result = p.calltype == ZG_CALL && p.result.kind != ZG_VOID;
  const std::string fail = p.calltype != ZG_CALL || p.result.kind == ZG_VOID ? "-1" : kind_fail(p.result.kind);
  const std::string ctype = p.calltype != ZG_CALL || p.result.kind == ZG_VOID ? "std::int32_t" : w.c_elem(p.result);
  // The failure test after the stub reads errtype. An error left over from an earlier call would
  // make an int32 procedure that rightly returns -1 look failed, so the record is cleared first.
  b.push_back("  zt::detail::clear_record();");
  // The C stubs use one import variable per service, so it is switched to this client's import for
  // the call. The old value goes back right after the stub returns, before the failure test, so
  // both ways out restore it.
  b.push_back("  const int ztg_previous = bind_" + s.name + "(ztg_sid);");
  b.push_back("  if (const std::int32_t ztg_ms = zt::detail::deadline_ms(ztg_o)) zt_next_deadline(ztg_sid, ztg_ms);");
  // The const stands after the type so that it applies to the variable: "char *const ztg_r" leaves
  // the characters non-const, as the later zt_deallocate needs, where "const char *" would not.
  b.push_back("  " + std::string(ctype.back() == '*' ? ctype : ctype + " ") + "const ztg_r = " + stub + "(" + join(args, ", ") + ");");
  b.push_back("  bind_" + s.name + "(ztg_previous);");
  b.push_back("  if (ztg_r == " + fail + " && ::errtype != ZT_ET_NONE) return ztg_failed();");
  b.insert(b.end(), after.begin(), after.end());
  if (p.calltype != ZG_CALL) {
    b.push_back("  return ztg_r;   // the RX call number");
  } else if (!has_result) {
    b.push_back("  return {};");
  } else if (p.result.kind == ZG_STRING) {
    // The text is copied first and the stub's memory released afterwards. A null pointer from a
    // call that succeeded becomes an empty string.
    b.push_back("  std::string ztg_v = ztg_r ? ztg_r : \"\";");
    b.push_back("  if (ztg_r) zt_deallocate(ztg_r);");
    b.push_back("  return ztg_v;");
  } else {
    b.push_back("  return ztg_r;");
  }
  const std::string ps = cxx_params(w, p);
  const std::string sep = ps.empty() ? "" : ", ";
  const std::string args_o = cxx_args(p) + (p.params.empty() ? "" : ", ") + "ztg_o";
  o += "zt::result<" + r + "> client::ztg_try_" + p.name + "(int ztg_sid" + sep + ps +
       ", const zt::call_options& ztg_o) {\n";
  append(o, b);
  o += "}\n";
  o += "zt::result<" + r + "> client::try_" + p.name + "(" + ps + sep + "const zt::call_options& ztg_o) {\n";
  o += "  return ztg_try_" + p.name + "(sid_, " + args_o + ");\n}\n";
  o += r + " client::" + p.name + "(" + ps + sep + "const zt::call_options& ztg_o) {\n";
  // The three synchronous forms are layers: the plain one calls try_, which calls ztg_try_ with
  // the client's sid_. The void form calls value() just for its effect, because that is where a
  // failed call throws.
  o += std::string(r == "void" ? "  try_" + p.name + "(" + args_o + ").value();\n"
                               : "  return try_" + p.name + "(" + args_o + ").value();\n");
  o += "}\n";
  // The asynchronous forms run the synchronous one on copies of the in arguments and on the out
  // ones (which outlive the call): once to capture the message, once to read the reply.
  std::vector<std::string> caps{"ztg_sid = sid_"}, fwd;
  // In arguments are captured by value, because the caller's originals may be gone when the
  // closure runs again; the others are captured as pointers named ztg_p_NAME. The closure runs
  // more than once, so it must not move from its captures.
  for (const zg_param& a : p.params) {
    if (a.dir == ZG_IN) {
      caps.push_back(a.name);
      fwd.push_back(a.name);
    } else {
      caps.push_back("ztg_p_" + a.name + " = &" + a.name);
      fwd.push_back("*ztg_p_" + a.name);
    }
  }
  // For an in "tag" and an out "n" of "get" this gives "[ztg_sid = sid_, tag, ztg_p_n = &n]() {
  // return ztg_try_get(ztg_sid, tag, *ztg_p_n, {}); }". The options are empty here because the
  // caller's go to start_async or zt::call instead.
  const std::string sync = "[" + join(caps, ", ") + "]() { return ztg_try_" + p.name + "(ztg_sid" +
                           (fwd.empty() ? "" : ", " + join(fwd, ", ")) + ", {}); }";
  o += "std::int64_t client::" + p.name + "_async(" + ps + sep + "std::function<void(zt::result<" + r +
       ">)> ztg_done, const zt::call_options& ztg_o) {\n";
  o += "  return zt::detail::start_async<" + r + ">(calls_, " + sync + ", std::move(ztg_done), ztg_o);\n}\n";
  o += "zt::call<" + r + "> client::" + p.name + "_async(" + ps + sep + "const zt::call_options& ztg_o) {\n";
  o += "  return zt::call<" + r + ">(calls_, " + sync + ", ztg_o);\n}\n\n";
}

std::string emit_client_cpp(const cxx_writer& w) {
  const zg_service& s = w.s;
  const bool tmo_arg = s.import_calltmo == ZG_TMO_ARGUMENT;
  const std::string imp = "_" + s.name + "_import";
  std::string o;
  o += "// " + s.base + "_client.cpp: the client class of the service \"" + s.name + "\" over its C client stubs.\n"
       "// Generated by ztgen --cxx from " + s.base + ".zti; edit the interface file, not this one.\n";
  o += "#include \"" + s.base + ".hpp\"\n\nnamespace " + s.name + " {\n\n";
  // The methods live in the service's namespace and the conversions in ztg inside it, where
  // unqualified calls would not look; the C types are global and don't lead there either.
  o += "using ztg::free_c;\nusing ztg::from_c;\nusing ztg::to_c;\nusing ztg::to_c_owned;\n\n";
  o += "// The C stubs call through " + imp + ": the import of the C functions stays as it was.\n";
  o += "client::client(const std::string& host, std::uint16_t port" + std::string(tmo_arg ? ", std::uint16_t tmo" : "") + ") {\n";
  o += "  const int ztg_previous = " + imp + ";\n";
  o += "  sid_ = import_" + s.name + "(host.c_str(), port" + (tmo_arg ? ", tmo" : "") + ");\n";
  // The restore comes before the test of sid_, so a failed import leaves the variable unchanged
  // too. When the constructor throws, the destructor does not run, and there is no import to
  // release.
  o += "  " + imp + " = ztg_previous;\n";
  o += "  if (sid_ < 0) throw zt::error::from_record();\n}\n\n";
  o += "client::~client() { release(); }\n\n";
  // The source gets a fresh call list, so calls_ is not null in either object after a move. Move
  // assignment reaches the same with a swap: release() has cancelled this object's calls, and the
  // other one takes over the old list.
  o += "client::client(client&& other) noexcept : sid_(other.sid_), calls_(std::move(other.calls_)) {\n"
       "  other.sid_ = -1;\n  other.calls_ = std::make_shared<zt::detail::async_calls>();\n}\n\n";
  o += "client& client::operator=(client&& other) noexcept {\n  if (this != &other) {\n    release();\n"
       "    sid_ = other.sid_;\n    other.sid_ = -1;\n    calls_.swap(other.calls_);\n  }\n  return *this;\n}\n\n";
  // The order matters: the calls under way are cancelled while their import still exists, and then
  // it is freed. If the C stubs' variable points at this import it is set to -1, so they don't go
  // on using a freed one. The first test makes a second release, or one after a move, do nothing.
  o += "void client::release() noexcept {\n  if (sid_ < 0) return;\n  calls_->cancel_all();   // none of them calls back\n"
       "  free_service(sid_);\n  if (" + imp + " == sid_) " + imp + " = -1;\n  sid_ = -1;\n}\n\n";
  for (const zg_proc& p : s.procs) emit_client_method(w, p, o);
  o += "}  // namespace " + s.name + "\n";
  return o;
}

// ---- BASE_server.cpp ----

void emit_impl(const cxx_writer& w, const zg_proc& p, std::string& o) {
  const zg_service& s = w.s;
  const std::string impl = zg_c_name(s, ZG_C_IMPL, p);
  const bool void_result = p.result.kind == ZG_VOID;
  // The return type decides how the function gives up after an error: void gives "return;", a
  // string "return nullptr;" and the rest "return {};". The same text follows a failed conversion
  // and ends the function after the catch blocks.
  const std::string cres = void_result ? (shares_name(s) ? "int32_t" : "void") : w.c_elem(p.result);
  const std::string give_up = cres == "void" ? "return;" : cres == "char *" ? "return nullptr;" : "return {};";
  const int line = p.server_errline ? p.server_errline : p.loc.line;
  std::vector<std::string> b, args, after;
  for (const zg_param& a : p.params) {
    const zg_typeref& t = a.type;
    const std::string v = "ztg_v_" + a.name;
    const std::string c = c_value(w, a);
    // Only in arguments skip the C++ variable. Out numbers go through one, so the C side is
    // written after the implementation has returned, and not at all when it throws.
    if (a.dir == ZG_IN && !t.dim && w.same(t) && !w.by_pointer(t)) {
      args.push_back(a.name);
      continue;
    }
    if (zg_layout_of(s, t, true).size > ZG_STACK_MAX) {   // too large for the stack
      // make_unique reports a lack of memory by throwing. These lines stand inside the generated
      // try block, so the handler for std::exception turns it into an error reply; the client
      // needs a nothrow new and a test instead.
      b.push_back("    const auto ztg_h_" + a.name + " = std::make_unique<" + w.cxx(t) + ">();");
      b.push_back("    " + w.cxx(t) + "& " + v + " = *ztg_h_" + a.name + ";");
    } else {
      b.push_back("    " + w.cxx(t) + " " + v + "{};");
    }
    // An out argument gets no conversion: the implementation sees the empty value from the
    // declaration and not what the C pointer refers to.
    if (a.dir != ZG_OUT) w.from_c(b, "    ", t, c, v);
    args.push_back(v);
    // The old C value has to be freed before the next line overwrites its pointers. The new one
    // must own its memory, because the C++ variable it is made from ends with this function,
    // before the server stub sends the reply.
    if (a.dir == ZG_INOUT) w.free_c(after, "    ", t, c);   // replaced by what the implementation gives
    if (a.dir != ZG_IN) w.to_c(after, "    ", t, v, c, true, give_up);
  }
  const std::string call = "ztg_s->" + p.name + "(" + join(args, ", ") + ")";
  if (void_result) {
    b.push_back("    " + call + ";");
  } else {
    b.push_back("    const " + w.cxx(p.result) + " ztg_r = " + call + ";");
  }
  // The result is kept in ztg_r while the out values are converted, since they are final only once
  // the implementation has returned.
  b.insert(b.end(), after.begin(), after.end());
  if (void_result) {
    b.push_back(cres == "void" ? "    return;" : "    return 0;");
  } else if (p.result.kind == ZG_STRING) {
    b.push_back("    char *ztg_c = nullptr;");
    b.push_back("    if (!to_c_owned(ztg_r, ztg_c)) return nullptr;");
    b.push_back("    return ztg_c;   // the server stub frees it after the reply");
  } else {
    b.push_back("    return ztg_r;");
  }
  o += "// procedure " + std::to_string(p.number) + "\n";
  o += cres + (cres.back() == '*' ? "" : " ") + impl + "(" + c_params(w, p) + ") {\n";
  o += "  " + s.name + "::server* const ztg_s = " + s.name + "::server::serving();\n";
  // Checked before the try block: with no object listening, the call is answered with ZTE_NOPROC
  // instead of a call through a null pointer.
  o += "  if (!ztg_s) {\n    zt_set_error(ZT_ET_RUNTIME, ZTE_NOPROC, \"" + s.name + "::server\", \"" + s.base +
       "_cxx\", " + std::to_string(line) + ");\n    " + give_up + "\n  }\n";
  o += "  try {\n";
  if (p.calltype == ZG_CALL) {   // answered later: the values the replier holds
    const std::string a = "ztg_answer_" + p.name;
    std::vector<std::string> ans;
    // This block stands before the normal path because zt_answer runs the stub a second time for
    // the same call; without it the implementation would be called again. It is taken only if an
    // answer is in progress and reply or fail has filled the slot.
    ans.push_back("    if (zt_answering() != 0 && " + a + ") {");
    ans.push_back("      const auto& ztg_a = *" + a + ";");
    ans.push_back("      if (ztg_a.e) {");
    ans.push_back("        ztg_failed(ztg_a.e->errtype(), ztg_a.e->code(), ztg_a.e->text(), ztg_a.e->file(), ztg_a.e->line());");
    ans.push_back("        " + give_up);
    ans.push_back("      }");
    for (const zg_param& q : p.params) {
      if (q.dir == ZG_IN) continue;
      const std::string c = c_value(w, q);
      // As in the normal path, the in out value is released before the held one replaces it. The
      // second run of the stub brings such a value as well.
      if (q.dir == ZG_INOUT) w.free_c(ans, "      ", q.type, c);   // the call's value goes
      w.to_c(ans, "      ", q.type, "ztg_a." + q.name, c, true, give_up);
    }
    if (void_result) {
      ans.push_back(cres == "void" ? "      return;" : "      return 0;");
    } else if (p.result.kind == ZG_STRING) {
      ans.push_back("      char *ztg_c = nullptr;");
      ans.push_back("      if (!to_c_owned(ztg_a.ztg_r, ztg_c)) return nullptr;");
      ans.push_back("      return ztg_c;");
    } else {
      ans.push_back("      return ztg_a.ztg_r;");
    }
    ans.push_back("    }");
    append(o, ans);
  }
  append(o, b);
  // Handlers are tried in order, so the specific one stands first: a zt::error keeps its own type,
  // code, text and place, while other standard exceptions become code 1 with this procedure's
  // line.
  o += "  } catch (const zt::error& e) {\n    ztg_failed(e.errtype(), e.code(), e.text(), e.file(), e.line());\n";
  o += "  } catch (const std::exception& e) {\n    ztg_failed(ZT_ET_APPL, 1, e.what(), \"" + s.base + "_cxx\", " +
       std::to_string(line) + ");\n  }\n";
  o += "  " + give_up + "   // the error record makes the dispatcher answer with the error\n}\n\n";
}

std::string emit_server_cpp(const zg_service& s) {
  const cxx_writer w{s, s.name + "::"};   // the implementations are outside the namespace
  std::string o;
  o += "// " + s.base + "_server.cpp: the server base class of the service \"" + s.name + "\" and the implementations\n"
       "// its C server stubs call, which hand each call to the object that serves.\n"
       "// Generated by ztgen --cxx from " + s.base + ".zti; edit the interface file, not this one.\n";
  o += "#include \"" + s.base + ".hpp\"\n\n";
  // The borrowing to_c is not brought in: the implementations build C values that outlive their
  // C++ variables, so they use the owning form.
  o += "using " + s.name + "::ztg::free_c;\nusing " + s.name + "::ztg::from_c;\nusing " + s.name + "::ztg::to_c_owned;\n\n";
  o += "namespace {\n\n// The error an implementation threw: the record points at these until the next one, and the\n"
       "// dispatcher sends it as soon as the implementation has returned.\nstd::string ztg_text, ztg_file;\n\n";
  o += "void ztg_failed(std::int32_t type, int code, const std::string& text, const std::string& file, std::int32_t line) {\n";
  // The copies are needed because e.text() and e.what() belong to the exception, which is gone
  // once its handler ends, while the error record keeps pointers. A further error overwrites both
  // strings.
  o += "  ztg_text = text;\n  ztg_file = file;\n  zt_set_error(type, code, ztg_text.c_str(), ztg_file.c_str(), line);\n}\n\n";
  // what a later answer gives, while zt_answer runs the C server stub again
  for (const zg_proc& p : s.procs) {
    if (p.calltype != ZG_CALL) continue;
    // One slot per procedure with a reply. It is empty except while reply or fail is running, and
    // e tells the two apart: fail sets it, reply leaves it empty.
    o += "struct ztg_answer_" + p.name + "_t {\n  std::optional<zt::error> e;\n";
    if (p.result.kind != ZG_VOID) o += "  " + w.cxx(p.result) + " ztg_r{};\n";
    for (const zg_param& a : p.params)
      if (a.dir != ZG_IN) o += "  " + w.cxx(a.type) + " " + a.name + "{};\n";
    o += "};\nstd::optional<ztg_answer_" + p.name + "_t> ztg_answer_" + p.name + ";\n\n";
  }
  o += "}  // namespace\n\n";
  o += "namespace " + s.name + " {\n\n";
  // The comparison matters when several servers exist: destroying one that no longer serves must
  // not unhook the one that does.
  o += "server::~server() {\n  if (serving_ == this) serving_ = nullptr;\n}\n\n";
  for (const zg_proc& p : s.procs) {
    if (p.calltype != ZG_CALL) continue;
    const std::string c = "server::" + p.name + "_later";
    const std::string a = "ztg_answer_" + p.name;
    std::vector<std::string> sets;
    if (p.result.kind != ZG_VOID) sets.push_back("  " + a + "->ztg_r = ztg_r;");
    for (const zg_param& q : p.params)
      if (q.dir != ZG_IN) sets.push_back("  " + a + "->" + q.name + " = " + q.name + ";");
    // The id is cleared before zt_answer, so the object is used up whatever the outcome: a second
    // reply gives false, and the destructor does not drop a call already answered. The slot is
    // emptied only after zt_answer, since the stub reads it during that call.
    const std::string send = "  const std::int64_t ztg_id = id_;\n  id_ = 0;\n  const int ztg_rc = zt_answer(ztg_id);\n  " + a +
                             ".reset();\n  return ztg_rc == 0;\n}\n";
    o += "bool " + c + "::reply(" + later_params(w, p) + ") {\n  if (id_ <= 0) return false;\n  " + a + ".emplace();\n";
    for (const std::string& l : sets) o += l + "\n";
    o += send;
    o += "bool " + c + "::fail(const zt::error& e) {\n  if (id_ <= 0) return false;\n  " + a + ".emplace();\n  " + a +
         "->e = e;\n" + send + "\n";
  }
  // The object is made the serving one before the export, so a call that arrives as soon as the
  // port is open already finds it.
  o += "void server::listen(std::int32_t port) {\n  serving_ = this;\n  if (export_" + s.name +
       "(port) < 0) throw zt::error::from_record();\n}\n\n";
  // the loop that runs the messages of every service of the process whose module has them
  o += "int server::serve() {\n  serving_ = this;\n  const int rc = zt_serve_messages();\n"
       "  if (rc < 0) throw zt::error::from_record();\n  return rc;\n}\n\n}  // namespace " + s.name + "\n\n";
  o += "// The implementations the C server stubs call" +
       std::string(s.server_cxx ? " (C++ functions, as the interface says)" : " (C functions)") + ".\n";
  for (const zg_proc& p : s.procs) emit_impl(w, p, o);
  return o;
}

}  // namespace

// Refuses what the C++ layer cannot say: a type, constant or enumerator named like one of its own
// names. Gives the message, or "".
std::string zg_cxx_check(const zg_service& svc) {
  // Compares whole names, case included: "client" is refused, "clients" and "Client" are not.
  auto clash = [](const std::string& n) {
    for (const char* r : RESERVED)
      if (n == r) return true;
    return false;
  };
  for (const zg_named& n : svc.types) {
    if (clash(n.name)) return "type name '" + n.name + "' is a name of the C++ layer";
    for (const zg_enumerator& e : n.values)
      if (clash(e.name)) return "enumerator '" + e.name + "' is a name of the C++ layer";
  }
  for (const zg_const& c : svc.consts)
    if (clash(c.name)) return "constant '" + c.name + "' is a name of the C++ layer";
  for (const zg_proc& p : svc.procs) {
    for (const char* r : RESERVED_METHODS)
      if (p.name == r) return "procedure '" + p.name + "' is a name of the C++ layer's classes";
    // A procedure can also collide with a form derived from another one: with "get" in the
    // service, "get_async", "later_get" and "ztg_try_get" are refused. Comparing a procedure with
    // itself does no harm, as its name cannot equal a longer form of itself.
    for (const zg_proc& q : svc.procs)
      if (q.name == p.name + "_async" || q.name == "later_" + p.name || q.name == "ztg_try_" + p.name)
        return "procedure '" + q.name + "' is a name of the C++ layer's classes (a form of '" + p.name + "')";
  }
  return "";
}

zg_cxx_output zg_emit_cxx(const zg_service& svc) {
  // Nothing is checked here, so run zg_cxx_check first and stop if it gives a message. This
  // writer, for the header and the client, leaves type names unqualified because that code sits
  // inside the service's namespace; emit_server_cpp makes its own.
  const cxx_writer w{svc, ""};
  return {emit_hpp(w), emit_client_cpp(w), emit_server_cpp(svc)};
}
