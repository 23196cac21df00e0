// parse: reads an interface file into the model and checks it; the first error ends the parse.
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "ztgen/ztgen.h"

namespace {

enum tok_t : std::uint8_t { T_IDENT, T_NUMBER, T_PUNCT, T_END };

struct token {
  tok_t type;
  std::string text;     // identifier or punctuation character
  std::int64_t value;   // numbers
  zg_loc loc;
};

struct parse_error {
  zg_loc loc;
  std::string message;
};

[[noreturn]] void fail(zg_loc loc, const std::string& message) { throw parse_error{loc, message}; }

// Comments run from '#' or "//" to the end of the line. Numbers are decimal, 0x hexadecimal or,
// with a leading 0, octal, as in C; a '-' before a number belongs to it.
std::vector<token> lex(const std::string& s) {
  std::vector<token> out;
  int line = 1, col = 1;
  std::size_t i = 0;
  auto advance = [&](std::size_t n) {
    for (std::size_t k = 0; k < n && i < s.size(); ++k, ++i) {
      if (s[i] == '\n') { ++line; col = 1; } else { ++col; }
    }
  };
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '#' || (c == '/' && i + 1 < s.size() && s[i + 1] == '/')) {
      while (i < s.size() && s[i] != '\n') advance(1);
      continue;
    }
    if (std::isspace(c)) { advance(1); continue; }
    const zg_loc loc{line, col};
    if (std::isalpha(c) || c == '_') {
      std::size_t j = i;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      out.push_back({T_IDENT, s.substr(i, j - i), 0, loc});
      advance(j - i);
      continue;
    }
    const bool negative = c == '-' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]));
    if (std::isdigit(c) || negative) {
      std::size_t j = i + (negative ? 1 : 0);
      int base = 10;
      if (s[j] == '0' && j + 1 < s.size() && (s[j + 1] == 'x' || s[j + 1] == 'X')) {
        base = 16;
        j += 2;
      } else if (s[j] == '0') {
        base = 8;
      }
      const std::size_t digits = j;
      std::int64_t v = 0;
      while (j < s.size() && std::isalnum(static_cast<unsigned char>(s[j]))) {
        const char d = static_cast<char>(std::tolower(static_cast<unsigned char>(s[j])));
        const int dv = std::isdigit(static_cast<unsigned char>(d)) ? d - '0' : d - 'a' + 10;
        if (dv >= base) fail(loc, "malformed number");
        if (v > (std::int64_t(1) << 40)) fail(loc, "number out of range");
        v = v * base + dv;
        ++j;
      }
      if (j == digits) fail(loc, "malformed number");
      out.push_back({T_NUMBER, s.substr(i, j - i), negative ? -v : v, loc});
      advance(j - i);
      continue;
    }
    if (std::string("{}()[]<>,;:").find(static_cast<char>(c)) != std::string::npos) {
      out.push_back({T_PUNCT, std::string(1, static_cast<char>(c)), 0, loc});
      advance(1);
      continue;
    }
    fail(loc, std::string("unexpected character '") + static_cast<char>(c) + "'");
  }
  out.push_back({T_END, "", 0, {line, col}});
  return out;
}

// Words of C and C++, and names the generated code relies on, that cannot name anything of a service.
const char* const C_KEYWORDS[] = {
    "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break", "case",
    "catch", "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept", "const",
    "consteval", "constexpr", "constinit", "const_cast", "continue", "co_await", "co_return",
    "co_yield", "decltype", "default", "delete", "do", "double", "dynamic_cast", "else", "enum",
    "explicit", "export", "extern", "false", "float", "for", "friend", "goto", "if", "inline", "int",
    "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq", "nullptr", "operator", "or",
    "or_eq", "private", "protected", "public", "register", "reinterpret_cast", "requires", "restrict",
    "return", "short", "signed", "sizeof", "static", "static_assert", "static_cast", "struct",
    "switch", "template", "this", "thread_local", "throw", "true", "try", "typedef", "typeid",
    "typename", "union", "unsigned", "using", "virtual", "void", "volatile", "wchar_t", "while",
    "xor", "xor_eq", "main", "NULL", "memset", "memcpy", "size_t", "errno",
    // the globals of zt_runtime.h that a parameter would shadow
    "errtype", "errstring", "errfile", "errline", "zttrace", "defaultmessage", "zterrstring", "niname",
    "nihostname", "nidirhostname", "niport", "nidirport", "p_rx", "p_null", "ztr_imported"};

struct basic_name {
  const char* word;
  zg_kind kind;
};
const basic_name BASIC_TYPES[] = {
    {"char", ZG_CHAR},     {"boolean", ZG_BOOLEAN}, {"int16", ZG_INT16}, {"uint16", ZG_UINT16},
    {"word16", ZG_WORD16}, {"int32", ZG_INT32},     {"uint32", ZG_UINT32}, {"word32", ZG_WORD32},
    {"float", ZG_FLOAT},   {"double", ZG_DOUBLE},   {"string", ZG_STRING}};

// Largest external size of a fixed part, so that every message length fits 32 signed bits.
constexpr std::int64_t MAX_FIXED = 0x7fff0000;

class parser {
 public:
  parser(std::vector<token> toks, zg_service& svc) : toks_(std::move(toks)), svc_(svc) {}

  void file() {
    expect_word("service");
    const token& name = ident("service name");
    check_service_name(name);
    svc_.name = name.text;
    svc_.loc = name.loc;
    svc_.number = int(number(0, 65535, "service number"));
    expect("{");
    while (!is("}")) item();
    expect("}");
    if (peek().type != T_END) fail(peek().loc, "text after the end of the service");
    finish();
  }

 private:
  std::vector<token> toks_;
  std::size_t pos_ = 0;
  zg_service& svc_;
  std::vector<std::string> seen_settings_;

  const token& peek() const { return toks_[pos_]; }
  const token& next() { return toks_[pos_ < toks_.size() - 1 ? pos_++ : pos_]; }
  bool is(const char* punct) const { return peek().type == T_PUNCT && peek().text == punct; }
  bool is_word(const char* w) const { return peek().type == T_IDENT && peek().text == w; }

  static std::string shown(const token& t) {
    if (t.type == T_END) return "end of file";
    return "'" + t.text + "'";
  }
  void expect(const char* punct) {
    if (!is(punct)) fail(peek().loc, std::string("expected '") + punct + "', found " + shown(peek()));
    next();
  }
  void expect_word(const char* w) {
    if (!is_word(w)) fail(peek().loc, std::string("expected '") + w + "', found " + shown(peek()));
    next();
  }
  const token& ident(const char* what) {
    if (peek().type != T_IDENT) fail(peek().loc, std::string("expected ") + what + ", found " + shown(peek()));
    return next();
  }
  std::int64_t number(std::int64_t lo, std::int64_t hi, const char* what) {
    const token& t = peek();
    if (t.type != T_NUMBER) fail(t.loc, std::string("expected ") + what + ", found " + shown(t));
    if (t.value < lo || t.value > hi)
      fail(t.loc, std::string(what) + " " + t.text + " out of range " + std::to_string(lo) + ".." +
                      std::to_string(hi));
    next();
    return t.value;
  }

  static bool is_keyword(const std::string& s) {
    for (const char* k : C_KEYWORDS)
      if (s == k) return true;
    return false;
  }
  // A name that becomes a C identifier of its own: a field, a parameter, a procedure or a type.
  // Parameters live among the stubs' own locals and the runtime's functions, so they may not take
  // the runtime's prefixes either.
  void check_name(const token& t, const char* what, bool parameter = false) {
    const std::string& s = t.text;
    if (is_keyword(s)) fail(t.loc, std::string(what) + " '" + s + "' is reserved in C or C++");
    if (s[0] == '_' || s.find("__") != std::string::npos)
      fail(t.loc, std::string(what) + " '" + s + "' may not begin with '_' or hold '__'");
    if (s.rfind("ztg_", 0) == 0 || (parameter && (s.rfind("zt_", 0) == 0 || s.rfind("rx_", 0) == 0)))
      fail(t.loc, std::string(what) + " '" + s + "' uses a prefix of the runtime or of the stubs' locals");
    if (s.size() > 2 && s.compare(s.size() - 2, 2, "_t") == 0)
      fail(t.loc, std::string(what) + " '" + s + "' may not end in '_t'");
  }
  void check_service_name(const token& t) {
    for (char c : t.text)
      if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_'))
        fail(t.loc, "service name '" + t.text + "' must be lower case letters, digits and '_'");
    if (!std::islower(static_cast<unsigned char>(t.text[0])) || t.text.find("__") != std::string::npos)
      fail(t.loc, "service name '" + t.text + "' must begin with a letter and hold no '__'");
  }

  void once(const token& t) {
    for (const std::string& s : seen_settings_)
      if (s == t.text) fail(t.loc, "'" + t.text + "' is given twice");
    seen_settings_.push_back(t.text);
  }

  void item() {
    const token& t = peek();
    if (t.type != T_IDENT) fail(t.loc, "expected a setting, 'record', 'sequence' or 'procedure', found " + shown(t));
    if (t.text == "record" || t.text == "extern") { record(); return; }
    if (t.text == "sequence") { sequence(); return; }
    if (t.text == "procedure") { procedure(); return; }
    next();
    if (t.text == "mode") {
      once(t); svc_.mode = int(number(0, 0777, "mode"));
    } else if (t.text == "server_type") {
      once(t); svc_.server_type = int(number(0, 3, "server type"));
    } else if (t.text == "as_caller") {
      once(t); svc_.as_caller = int(number(0, 1, "as_caller"));
    } else if (t.text == "export_xport_tmo") {
      once(t); svc_.export_xport_tmo = int(number(0, 65535, "time-out"));
    } else if (t.text == "export_calltmo") {
      once(t); svc_.export_calltmo = int(number(0, 2147483, "time-out"));
    } else if (t.text == "import_xport_tmo") {
      once(t); svc_.import_xport_tmo = int(number(0, 65535, "time-out"));
    } else if (t.text == "import_calltmo") {
      once(t);
      if (is_word("argument")) { next(); svc_.import_calltmo = ZG_TMO_ARGUMENT; }
      else svc_.import_calltmo = int(number(0, 65535, "time-out"));
    } else if (t.text == "client_prefix") {
      once(t);
      const token& p = ident("prefix");
      if (p.text.find("__") != std::string::npos || p.text[0] == '_')
        fail(p.loc, "prefix '" + p.text + "' may not begin with '_' or hold '__'");
      svc_.client_prefix = p.text;
    } else {
      fail(t.loc, "unknown setting '" + t.text + "'");
    }
    expect(";");
  }

  int find_type(const std::string& name) const {
    for (std::size_t i = 0; i < svc_.types.size(); ++i)
      if (svc_.types[i].name == name) return int(i);
    return -1;
  }

  // A type word: one of the basic types, "string", or a record or sequence defined above.
  zg_typeref type(bool allow_void) {
    const token& t = ident("a type");
    if (allow_void && t.text == "void") return {ZG_VOID, -1, 0, t.loc};
    for (const basic_name& b : BASIC_TYPES)
      if (t.text == b.word) return {b.kind, -1, 0, t.loc};
    const int n = find_type(t.text);
    if (n < 0) fail(t.loc, "unknown type '" + t.text + "'");
    return {ZG_NAMED, n, 0, t.loc};
  }
  // Records of the runtime's own (zt_runtime.h) are named only by extern records.
  void new_type_name(const token& t, bool is_extern) {
    check_name(t, "type name");
    const std::string& n = t.text;
    if (!is_extern && (n == "type1" || n == "type2" || n == "service_descriptor" || n == "rx_calldesc" ||
                       n.rfind("zt_", 0) == 0 || n.rfind("rx_", 0) == 0))
      fail(t.loc, "type name '" + n + "' is taken by the runtime");
    for (const basic_name& b : BASIC_TYPES)
      if (t.text == b.word) fail(t.loc, "'" + t.text + "' is a basic type");
    if (t.text == "void") fail(t.loc, "'void' is not a type name");
    if (find_type(t.text) >= 0) fail(t.loc, "type '" + t.text + "' is defined twice");
  }
  void array_suffix(zg_typeref& t) {
    if (!is("[")) return;
    next();
    t.dim = std::uint32_t(number(1, 65535, "array size"));
    expect("]");
  }

  void record() {
    zg_named r{};
    if (is_word("extern")) { next(); r.is_extern = true; }
    expect_word("record");
    const token& name = ident("record name");
    new_type_name(name, r.is_extern);
    r.name = name.text;
    r.loc = name.loc;
    expect("{");
    while (!is("}")) {
      zg_field f{};
      f.type = type(false);
      const token& fn = ident("field name");
      check_name(fn, "field name");
      if (find_type(fn.text) >= 0) fail(fn.loc, "field name '" + fn.text + "' is a type");
      for (const zg_field& g : r.fields)
        if (g.name == fn.text) fail(fn.loc, "field '" + fn.text + "' is given twice");
      f.name = fn.text;
      f.loc = fn.loc;
      array_suffix(f.type);
      expect(";");
      if (r.is_extern && !zg_is_fixed(svc_, f.type))
        fail(f.type.loc, "an extern record holds only fixed-size fields (no strings or sequences)");
      if (r.is_extern && f.type.kind == ZG_NAMED && !svc_.types[std::size_t(f.type.named)].is_extern)
        fail(f.type.loc, "an extern record holds only basic types and extern records");
      r.fields.push_back(f);
    }
    if (r.fields.empty()) fail(peek().loc, "record '" + r.name + "' has no fields");
    expect("}");
    if (is(";")) next();
    svc_.types.push_back(r);
    measure(svc_.types.back());
  }

  void sequence() {
    expect_word("sequence");
    zg_named s{};
    s.is_sequence = true;
    expect("<");
    s.elem = type(false);
    expect(",");
    s.bound = std::uint32_t(number(1, 65535, "sequence bound"));
    expect(">");
    const token& name = ident("sequence name");
    new_type_name(name, false);
    s.name = name.text;
    s.loc = name.loc;
    expect(";");
    svc_.types.push_back(s);
    measure(svc_.types.back());
  }

  void measure(zg_named& n) {
    n.has_strings = false;
    if (n.is_sequence) {
      n.fixed = -1;
      n.has_strings = zg_has_strings(svc_, n.elem);
      if (zg_is_fixed(svc_, n.elem) && zg_wire_size(svc_, n.elem) * n.bound > MAX_FIXED)
        fail(n.loc, "sequence '" + n.name + "' can grow beyond a message");
      return;
    }
    std::int64_t size = 0;
    bool fixed = true;
    for (const zg_field& f : n.fields) {
      n.has_strings = n.has_strings || zg_has_strings(svc_, f.type);
      if (!zg_is_fixed(svc_, f.type)) { fixed = false; continue; }
      size += zg_wire_size(svc_, f.type);
      if (size > MAX_FIXED) fail(f.loc, "record '" + n.name + "' is too large for a message");
    }
    n.fixed = fixed ? size : -1;
  }

  zg_param param() {
    zg_param p{};
    const token& d = ident("'in', 'out' or 'in out'");
    if (d.text == "in") {
      p.dir = ZG_IN;
      if (is_word("out")) { next(); p.dir = ZG_INOUT; }
    } else if (d.text == "out") {
      p.dir = ZG_OUT;
    } else {
      fail(d.loc, "expected 'in', 'out' or 'in out', found '" + d.text + "'");
    }
    p.type = type(false);
    const token& n = ident("parameter name");
    check_name(n, "parameter name", true);
    if (find_type(n.text) >= 0) fail(n.loc, "parameter name '" + n.text + "' is a type");
    p.name = n.text;
    p.loc = n.loc;
    array_suffix(p.type);
    return p;
  }

  void procedure() {
    const token& kw = next();
    zg_proc pr{};
    pr.loc = kw.loc;
    const token& num = peek();
    pr.number = int(number(0, 32766, "procedure number"));
    for (const zg_proc& o : svc_.procs)
      if (o.number == pr.number) fail(num.loc, "procedure number " + num.text + " is given twice");
    pr.permission = 1;
    pr.calltype = ZG_CALL;
    bool have_check = false, have_perm = false, have_type = false;
    while (!is(":")) {
      const token& a = ident("'check', 'permission', 'noresult', 'message' or ':'");
      if (a.text == "check" && !have_check) {
        have_check = true;
        pr.check = std::int32_t(number(INT32_MIN, INT32_MAX, "check value"));
      } else if (a.text == "permission" && !have_perm) {
        have_perm = true;
        pr.permission = std::uint16_t(number(0, 65535, "permission"));
      } else if ((a.text == "noresult" || a.text == "message") && !have_type) {
        have_type = true;
        pr.calltype = a.text == "noresult" ? ZG_NORESULT : ZG_MESSAGE;
      } else if (a.text == "check" || a.text == "permission" || a.text == "noresult" || a.text == "message") {
        fail(a.loc, "'" + a.text + "' is given twice");
      } else {
        fail(a.loc, "expected 'check', 'permission', 'noresult', 'message' or ':', found '" + a.text + "'");
      }
    }
    expect(":");
    pr.result = type(true);
    if (pr.result.kind == ZG_NAMED) fail(pr.result.loc, "a result is a basic type, 'string' or 'void'; give records as 'out' parameters");
    if (pr.calltype != ZG_CALL && pr.result.kind != ZG_VOID)
      fail(pr.result.loc, "a procedure without reply has the result 'void'");
    const token& name = ident("procedure name");
    check_name(name, "procedure name");
    pr.name = name.text;
    for (const zg_proc& o : svc_.procs)
      if (o.name == pr.name) fail(name.loc, "procedure '" + pr.name + "' is defined twice");
    if (find_type(pr.name) >= 0) fail(name.loc, "procedure name '" + pr.name + "' is a type");
    expect("(");
    if (!is(")")) {
      for (;;) {
        zg_param p = param();
        for (const zg_param& q : pr.params)
          if (q.name == p.name) fail(p.loc, "parameter '" + p.name + "' is given twice");
        if (pr.calltype != ZG_CALL && p.dir != ZG_IN)
          fail(p.loc, "a procedure without reply has only 'in' parameters");
        pr.params.push_back(p);
        if (!is(",")) break;
        next();
      }
    }
    expect(")");
    expect(";");
    svc_.procs.push_back(pr);
  }

  void finish() {
    if (svc_.procs.empty()) fail(svc_.loc, "service '" + svc_.name + "' has no procedures");
    std::vector<const zg_proc*> by_number(svc_.procs.size(), nullptr);
    for (const zg_proc& p : svc_.procs) {
      if (std::size_t(p.number) >= by_number.size())
        fail(p.loc, "procedure numbers run from 0 without gaps: " + std::to_string(p.number) +
                        " is beyond the " + std::to_string(svc_.procs.size()) + " procedures");
      by_number[std::size_t(p.number)] = &p;
    }
    std::vector<zg_proc> sorted;
    for (const zg_proc* p : by_number) sorted.push_back(*p);
    svc_.procs = sorted;
    // neither implementations nor client stubs may take a name the generated modules give
    std::vector<std::string> taken = {"import_" + svc_.name, "export_" + svc_.name, "bind_" + svc_.name,
                                      "free_" + svc_.name};
    for (const zg_proc& a : svc_.procs) taken.push_back("server_" + a.name);
    auto is_taken = [&taken](const std::string& n) {
      for (const std::string& t : taken)
        if (t == n) return true;
      return false;
    };
    const std::string& prefix = svc_.client_prefix;
    for (const zg_proc& p : svc_.procs) {
      if (is_taken(p.name)) fail(p.loc, "procedure '" + p.name + "' takes a name of the generated modules");
      if (prefix.empty()) continue;
      if (is_taken(prefix + p.name))
        fail(p.loc, "the client stub '" + prefix + p.name + "' takes a name of the generated modules");
      for (const zg_proc& b : svc_.procs)
        if (prefix + p.name == b.name)
          fail(b.loc, "procedure '" + b.name + "' has the name of the client stub of '" + p.name + "'");
    }
  }
};

}  // namespace

bool zg_is_fixed(const zg_service& svc, const zg_typeref& t) {
  if (t.kind == ZG_STRING) return false;
  if (t.kind == ZG_NAMED) return svc.types[std::size_t(t.named)].fixed >= 0;
  return true;
}

std::int64_t zg_wire_size(const zg_service& svc, const zg_typeref& t) {
  std::int64_t one = 0;
  switch (t.kind) {
    case ZG_CHAR: case ZG_BOOLEAN: one = 1; break;
    case ZG_INT16: case ZG_UINT16: case ZG_WORD16: one = 2; break;
    case ZG_INT32: case ZG_UINT32: case ZG_WORD32: case ZG_FLOAT: one = 4; break;
    case ZG_DOUBLE: one = 8; break;
    case ZG_NAMED: one = svc.types[std::size_t(t.named)].fixed; break;
    case ZG_STRING: case ZG_VOID: one = 0; break;
  }
  return t.dim ? one * t.dim : one;
}

bool zg_has_strings(const zg_service& svc, const zg_typeref& t) {
  if (t.kind == ZG_STRING) return true;
  return t.kind == ZG_NAMED && svc.types[std::size_t(t.named)].has_strings;
}

bool zg_parse(const std::string& text, zg_service& svc, std::string& error) {
  try {
    parser p(lex(text), svc);
    p.file();
  } catch (const parse_error& e) {
    error = svc.file + ":" + std::to_string(e.loc.line) + ":" + std::to_string(e.loc.col) + ": " + e.message;
    return false;
  }
  for (const zg_proc& p : svc.procs) {
    std::int64_t in = 0, out = zg_wire_size(svc, p.result);
    for (const zg_param& a : p.params) {
      if (!zg_is_fixed(svc, a.type)) continue;
      if (a.dir != ZG_OUT) in += zg_wire_size(svc, a.type);
      if (a.dir != ZG_IN) out += zg_wire_size(svc, a.type);
    }
    if (in > MAX_FIXED || out > MAX_FIXED) {
      error = svc.file + ":" + std::to_string(p.loc.line) + ":" + std::to_string(p.loc.col) +
              ": the arguments of '" + p.name + "' are too large for a message";
      return false;
    }
  }
  return true;
}
