// emit: writes the header, the client and server stub modules and the records module of a service.
//
// The generated C reads and writes every value most significant byte first with the runtime's
// zt_put_be*/zt_get_be* helpers, checks each length it reads against the bytes that arrived, and
// declares all its locals before the first statement, so that it is valid C11 and C++20 alike
// (no jump crosses an initialisation).
#include <cstdint>
#include <string>
#include <vector>

#include "ztgen/ztgen.h"

namespace {

// These two lengths must equal ZT_CALLHDR_LEN and ZT_REPLYHDR_LEN of the runtime: the buffer size
// is summed here with the numbers, while the generated code places its cursor with the runtime's
// names. A call that sends one int32 allocates 28 + 4 = 32 bytes and starts writing at byte 28; if
// the two disagreed, the values would run past the buffer or leave a gap.
inline constexpr std::int64_t CALLHDR_LEN = 28, REPLYHDR_LEN = 16;

// What a generated function does after a failure: one or more statements.
using stmts = std::vector<std::string>;

// One generated function: its lines, and the helper locals its body needs.
struct body {
  // Only the statements are kept here. The function's head and its locals are written later, once
  // the whole body is known, because the flags below decide which locals are declared.
  std::vector<std::string> lines;
  int depth = 1;
  // Each flag stands for a name the text uses: ztg_k, ztg_i and the label ztg_fail. Whoever adds a
  // line with ztg_k or ztg_i must set its flag, or the generated function uses an undeclared
  // variable; setting it without need leaves an unused one.
  bool uses_k = false, uses_i = false, uses_fail = false;
  void add(const std::string& s) { lines.push_back(std::string(std::size_t(depth) * 2, ' ') + s); }
  void open(const std::string& s) { add(s + " {"); ++depth; }
  void close() { --depth; add("}"); }
  // "if (cond) stmt;" for one statement, a block for more
  void when(const std::string& cond, const stmts& then) {
    // One statement can follow the condition directly. Two or more need braces, because without
    // them only the first would depend on the condition and a "return -1;" behind an error record
    // would always run.
    if (then.size() == 1) { add("if (" + cond + ") " + then[0]); return; }
    open("if (" + cond + ")");
    for (const std::string& t : then) add(t);
    close();
  }
};

// Joins the statement that sets the error record with those that leave the function. The order of
// the operands matters: anything placed behind a goto or return would never run. The left side is
// taken by value, so a temporary can be extended without touching the caller's list.
stmts operator+(stmts a, const stmts& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Static helpers a module needs, written in front of its functions.
struct helpers {
  // The writer sets these flags while it generates functions, so emit_helpers must be called after
  // the last function of a module although its text is placed in front. Only the helpers asked for
  // are written, since an unused static function draws a warning from many C compilers.
  bool string_size = false, put_string = false, get_string = false, get_bytes = false, dup_string = false;
};

// Turns types and values into C statements for one module and collects in `need` the helpers they
// call. It holds the service by reference, so the service must outlive it. Besides `need` it
// carries state from one function to the next: the failure site and the heap mode, which each
// function emitter sets before it generates values.
struct writer {
  const zg_service& svc;
  helpers need;
  std::string module;   // errfile of the failure sites
  // The put functions read these two for their failure sites, so a function emitter sets both
  // before it calls put_one or put_item. The get functions take the name and line as arguments
  // instead.
  std::string fn_;      // the function being written and its line in the interface file: the
  int line_ = 0;        // failure site of a value refused while it is written

  std::string type_fn(const char* op, const zg_named& n) const {
    return zg_c_type_fn(svc, op, n);
  }
  // The index is meaningful only when the kind is ZG_NAMED, so callers test the kind first;
  // self_checking and by_pointer rely on && to do that before they come here.
  const zg_named& named(const zg_typeref& t) const { return svc.types[std::size_t(t.named)]; }

  // C type of one element (the type without its array dimension).
  std::string ctype(const zg_typeref& t) const {
    // Characters and booleans share uint8_t, so a byte from the wire is stored unchanged whatever
    // the signedness of the platform's char. Array dimensions are not part of the answer; decl
    // adds them.
    switch (t.kind) {
      case ZG_CHAR: case ZG_BOOLEAN: case ZG_UINT8: return "uint8_t";
      case ZG_INT8: return "int8_t";
      case ZG_INT64: return "int64_t";
      case ZG_UINT64: return "uint64_t";
      case ZG_BYTES: return "zt_bytes";
      case ZG_INT16: return "int16_t";
      case ZG_UINT16: case ZG_WORD16: return "uint16_t";
      case ZG_INT32: return "int32_t";
      case ZG_UINT32: case ZG_WORD32: return "uint32_t";
      case ZG_FLOAT: return "float";
      case ZG_DOUBLE: return "double";
      case ZG_STRING: return "char *";
      case ZG_NAMED: return zg_c_type(svc, named(t));
      case ZG_VOID: return "void";
    }
    return "void";
  }
  // A declaration of `name` with type t: "int32_t x", "char *s", "note n[4]".
  std::string decl(const zg_typeref& t, const std::string& name) const {
    // The name may carry a star of its own, which callers use to get pointers: for an int32
    // element "*items" gives "int32_t *items", for a string it gives "char **items", and the bare
    // name "*" gives the type for a cast. No blank is put behind a type that already ends in a
    // star.
    std::string c = ctype(t);
    std::string d = c + (c.back() == '*' ? "" : " ") + name;
    if (t.dim) d += "[" + std::to_string(t.dim) + "]";
    return d;
  }
  // Code 9 selects the error for a short or impossible message, and every other code the one for a
  // value over its limit; the callers pass 9 or 10. The line is a number of the interface file or
  // one set there, not of the generated C, so an error record leads back to the declaration.
  static std::string site(int code, const std::string& fn, const std::string& mod, int line) {
    return "zt_set_error(ZT_ET_RUNTIME, " + std::string(code == 9 ? "ZTE_INCOMPLETE_RECV" : "ZTE_SEQTOOLONG") +
           ", \"" + fn + "()\", \"" + mod + "\", " + std::to_string(line) + ");";
  }
  // Taking the address of a dereferenced parameter gives the parameter itself: "(*note)" has 7
  // characters, and the 4 from position 2 on are "note". Any other lvalue gets an ampersand, which
  // binds to the whole of an expression such as ztg_v->items[ztg_i].
  static std::string addr(const std::string& lv) {
    if (lv.size() > 3 && lv.compare(0, 2, "(*") == 0 && lv.back() == ')') return lv.substr(2, lv.size() - 3);
    return "&" + lv;
  }
  // Self-checking: read by a function that checks its own length (strings, records and sequences
  // made here); the others are read in runs of fixed size with one length check per run.
  bool self_checking(const zg_typeref& t) const {
    // Enums made here count as well, because each value must be tested after it is read. Extern
    // types do not: their reader takes no length, so the caller has to check the bytes beforehand
    // as part of a run.
    return t.kind == ZG_STRING || t.kind == ZG_BYTES || (t.kind == ZG_NAMED && !named(t).is_extern);
  }
  bool is_enum(const zg_typeref& t) const { return t.kind == ZG_NAMED && named(t).form == ZG_ENUM; }
  // An `in` value handed over by pointer rather than by value: records, sequences, optionals, bytes.
  bool by_pointer(const zg_typeref& t) const { return t.kind == ZG_BYTES || (t.kind == ZG_NAMED && !is_enum(t)); }
  // The test that an enum's value is one of its enumerators: a range when they run without gaps.
  std::string enum_valid(const zg_named& n, const std::string& v) const {
    // Expects at least one enumerator. The sums are made in 64 bits, so the span of values at both
    // ends of the 32-bit range does not overflow.
    std::int64_t lo = n.values[0].value, hi = lo;
    for (const zg_enumerator& e : n.values) {
      lo = e.value < lo ? e.value : lo;
      hi = e.value > hi ? e.value : hi;
    }
    // Values 0, 1 and 2 span 2 - 0 + 1 = 3, which is their number, so the test is "v >= 0 && v <=
    // 2". Values 1 and 4 span 4 but are only two, so each is compared by itself: "v == 1 || v ==
    // 4". A range keeps the test short for a long enum.
    if (hi - lo + 1 == std::int64_t(n.values.size())) {   // a bound at a type limit is no test
      if (lo == hi) return v + " == " + num(lo);
      std::string c;
      if (lo > INT32_MIN) c = v + " >= " + num(lo);
      if (hi < INT32_MAX) c += (c.empty() ? "" : " && ") + v + " <= " + num(hi);
      return c;
    }
    std::string c;
    for (const zg_enumerator& e : n.values) c += (c.empty() ? "" : " || ") + v + " == " + num(e.value);
    return c;
  }
  // C has no negative literals: -2147483648 is a minus applied to 2147483648, which does not fit a
  // 32-bit int and so has a wider type. The subtraction gives the same value with type int.
  static std::string num(std::int64_t v) { return v == INT32_MIN ? "(-2147483647 - 1)" : std::to_string(v); }

  // ---- sizes: only items whose size varies add code; fixed parts are summed by the caller ----
  void size_one(body& b, const zg_typeref& t, const std::string& v, const stmts& on_fail) {
    // Called only for a type whose size varies, so what is no string and no bytes is a named type
    // with a sizeof function of its own. That function has already set the error record when it
    // gives a negative size, which is why only on_fail follows here. The string and bytes terms
    // include their length prefix, 2 and 4 bytes.
    if (t.kind == ZG_STRING) {
      need.string_size = true;
      b.add("ztg_size += ztg_string_size(" + v + ");");
      return;
    }
    if (t.kind == ZG_BYTES) {
      b.add("ztg_size += 4 + (int64_t)" + v + ".len;");
      return;
    }
    b.uses_k = true;
    b.add("ztg_k = " + type_fn("sizeof", named(t)) + "(" + addr(v) + ");");
    b.when("ztg_k < 0", on_fail);
    b.add("ztg_size += ztg_k;");
  }
  void size_item(body& b, const zg_typeref& t, const std::string& v, const stmts& on_fail) {
    // A fixed item adds no code, because the caller has put its bytes into the start value of
    // ztg_size; adding them here too would count them twice. The caller must sum with the same
    // test, zg_is_fixed.
    if (zg_is_fixed(svc, t)) return;
    if (!t.dim) { size_one(b, t, v, on_fail); return; }
    // One index is enough for a whole function: the elements of an array are single values or
    // named types, and a named type loops inside its own function with its own ztg_i.
    b.uses_i = true;
    b.open("for (ztg_i = 0; ztg_i < " + std::to_string(t.dim) + "; ++ztg_i)");
    size_one(b, t, v + "[ztg_i]", on_fail);
    b.close();
  }

  // ---- writing, at the cursor ztg_p ----
  void put_one(body& b, const zg_typeref& t, const std::string& v, const stmts& on_fail) {
    // Every case moves ztg_p by exactly what the size calculation counted for the type. The
    // generated writers get no end of the buffer and do not test for one, so a change to the form
    // of a type here must be made in size_one or the fixed size as well, and in the reader.
    switch (t.kind) {
      case ZG_CHAR: case ZG_BOOLEAN: case ZG_UINT8: b.add("*ztg_p++ = " + v + ";"); return;
      case ZG_INT8: b.add("*ztg_p++ = (uint8_t)" + v + ";"); return;
      case ZG_INT64: b.add("ztg_p = zt_put_be64(ztg_p, (uint64_t)" + v + ");"); return;
      case ZG_UINT64: b.add("ztg_p = zt_put_be64(ztg_p, " + v + ");"); return;
      case ZG_BYTES:
        // The bound is tested before a byte is written, and a bound of 0 means no test. The
        // failure is reported at the function and line last stored in fn_ and line_.
        if (t.bound) b.when(v + ".len > " + std::to_string(t.bound) + "u", stmts{site(10, fn_, module, line_)} + on_fail);
        b.add("ztg_p = zt_put_be32(ztg_p, " + v + ".len);");
        // An empty value may have a null pointer, and memcpy must not be given one even for zero
        // bytes.
        b.add("if (" + v + ".len) memcpy(ztg_p, " + v + ".data, " + v + ".len);");
        b.add("ztg_p += " + v + ".len;");
        return;
      case ZG_INT16: b.add("ztg_p = zt_put_be16(ztg_p, (uint16_t)" + v + ");"); return;
      case ZG_UINT16: case ZG_WORD16: b.add("ztg_p = zt_put_be16(ztg_p, " + v + ");"); return;
      case ZG_INT32: b.add("ztg_p = zt_put_be32(ztg_p, (uint32_t)" + v + ");"); return;
      case ZG_UINT32: case ZG_WORD32: b.add("ztg_p = zt_put_be32(ztg_p, " + v + ");"); return;
      case ZG_FLOAT: b.add("ztg_p = zt_put_bef32(ztg_p, " + v + ");"); return;
      case ZG_DOUBLE: b.add("ztg_p = zt_put_bef64(ztg_p, " + v + ");"); return;
      case ZG_STRING:
        // The helper gives null for a text that is too long, and that null overwrites the cursor.
        // The on_fail statements must therefore release the buffer through another variable, as
        // the client stub does with ztg_buf.
        need.put_string = true;
        b.add("ztg_p = ztg_put_string(ztg_p, " + v + ");");
        b.when("!ztg_p", stmts{site(10, fn_, module, line_)} + on_fail);
        return;
      case ZG_NAMED:
        if (is_enum(t)) {
          b.add("ztg_p = zt_put_be32(ztg_p, (uint32_t)" + v + ");");
          return;
        }
        if (named(t).fixed >= 0) {   // cannot fail: no sequence inside
          b.add("ztg_p += " + type_fn("externalize", named(t)) + "(" + addr(v) + ", ztg_p);");
          return;
        }
        // The result is tested before it is added: a failure gives -1, which would otherwise move
        // the cursor one byte back and let the writing go on. The function called has set the
        // error record.
        b.uses_k = true;
        b.add("ztg_k = " + type_fn("externalize", named(t)) + "(" + addr(v) + ", ztg_p);");
        b.when("ztg_k < 0", on_fail);
        b.add("ztg_p += ztg_k;");
        return;
      case ZG_VOID: return;
    }
  }
  void put_item(body& b, const zg_typeref& t, const std::string& v, const stmts& on_fail) {
    // A fixed array travels as its elements alone with no count in front, because both sides know
    // the dimension from the interface. Its reader loops over the same number in get_items.
    if (!t.dim) { put_one(b, t, v, on_fail); return; }
    b.uses_i = true;
    b.open("for (ztg_i = 0; ztg_i < " + std::to_string(t.dim) + "; ++ztg_i)");
    put_one(b, t, v + "[ztg_i]", on_fail);
    b.close();
  }

  // ---- reading, at the cursor ztg_q with ztg_left bytes left ----
  void get_fixed_one(body& b, const zg_typeref& t, const std::string& v) {
    // Neither tests nor changes ztg_left: the caller has checked the bytes for a whole run and
    // accounts for them. The zt_get_be helpers do not move the cursor, so a separate statement
    // steps it by the width of the type; a single byte is read and stepped over at once.
    switch (t.kind) {
      case ZG_CHAR: case ZG_BOOLEAN: case ZG_UINT8: b.add(v + " = *ztg_q++;"); return;
      case ZG_INT8: b.add(v + " = (int8_t)*ztg_q++;"); return;
      case ZG_INT64: b.add(v + " = (int64_t)zt_get_be64(ztg_q);"); b.add("ztg_q += 8;"); return;
      case ZG_UINT64: b.add(v + " = zt_get_be64(ztg_q);"); b.add("ztg_q += 8;"); return;
      case ZG_BYTES: return;   // self-checking
      case ZG_INT16: b.add(v + " = (int16_t)zt_get_be16(ztg_q);"); b.add("ztg_q += 2;"); return;
      case ZG_UINT16: case ZG_WORD16: b.add(v + " = zt_get_be16(ztg_q);"); b.add("ztg_q += 2;"); return;
      case ZG_INT32: b.add(v + " = (int32_t)zt_get_be32(ztg_q);"); b.add("ztg_q += 4;"); return;
      case ZG_UINT32: case ZG_WORD32: b.add(v + " = zt_get_be32(ztg_q);"); b.add("ztg_q += 4;"); return;
      case ZG_FLOAT: b.add(v + " = zt_get_bef32(ztg_q);"); b.add("ztg_q += 4;"); return;
      case ZG_DOUBLE: b.add(v + " = zt_get_bef64(ztg_q);"); b.add("ztg_q += 8;"); return;
      case ZG_NAMED:   // an extern record: its reader takes exactly its fixed size
        // The reader of an extern type is called with two arguments, the value and the cursor,
        // unlike those generated here, which also take the bytes left. It has no means to see a
        // short message, so the check made for the run must cover it.
        b.add("ztg_q += " + type_fn("internalize", named(t)) + "(" + addr(v) + ", ztg_q);");
        return;
      case ZG_STRING: case ZG_VOID: return;
    }
  }
  void get_checked_one(body& b, const zg_typeref& t, const std::string& v, const std::string& fn,
                       int line, const stmts& on_fail) {
    // The value is stored first and tested in its own type afterwards, so a refused number stands
    // in the variable when on_fail runs. Cursor and remaining length move only once it has passed.
    // An enumerator set of 0 to 2 refuses a received 3 with code 9.
    if (is_enum(t)) {
      b.when("ztg_left < 4", stmts{site(9, fn, module, line)} + on_fail);
      b.add(v + " = (" + zg_c_type(svc, named(t)) + ")zt_get_be32(ztg_q);");
      const std::string valid = enum_valid(named(t), v);
      if (!valid.empty()) b.when("!(" + valid + ")", stmts{site(9, fn, module, line)} + on_fail);
      b.add("ztg_q += 4;");
      b.add("ztg_left -= 4;");
      return;
    }
    // The negative results keep their causes apart. For a string or bytes -1 means a short message
    // and gets its record here, -3 a length over the bound, and -2 no memory, where the
    // allocator's record must not be overwritten. A named type has set its own record. All of them
    // then leave through the single test for a negative ztg_k.
    b.uses_k = true;
    if (t.kind == ZG_STRING) {
      need.get_string = true;
      b.add("ztg_k = ztg_get_string(" + addr(v) + ", ztg_q, ztg_left);");
      b.when("ztg_k == -1", {site(9, fn, module, line)});
    } else if (t.kind == ZG_BYTES) {
      need.get_bytes = true;
      b.add("ztg_k = ztg_get_bytes(" + addr(v) + ", ztg_q, ztg_left, " + std::to_string(t.bound) + "u);");
      b.when("ztg_k == -1", {site(9, fn, module, line)});
      b.when("ztg_k == -3", {site(10, fn, module, line)});
    } else {
      b.add("ztg_k = " + type_fn("internalize", named(t)) + "(" + addr(v) + ", ztg_q, ztg_left);");
    }
    b.when("ztg_k < 0", on_fail);
    // Reached only with a count of zero or more, so the cursor never moves backwards and ztg_left
    // never grows.
    b.add("ztg_q += ztg_k;");
    b.add("ztg_left -= ztg_k;");
  }

  // A value to transfer: its type and the C expression that names it in the generated function,
  // such as "ztg_v->name", "(*note)" or "ztg_l->ztg_result".
  struct item {
    zg_typeref type;
    std::string lvalue;
  };

  // Reads the items in order. Runs of fixed-size items cost one check each; `fn` and `line` name
  // the failure site of a short message, `on_fail` is the statement that follows a failure.
  void get_items(body& b, const std::vector<item>& items, const std::string& fn, int line,
                 const stmts& on_fail) {
    // Fields int32, int16, string and double give three checks: "ztg_left < 6" for the first two
    // together, the string's own, then "ztg_left < 8". The order of the items is the order on the
    // wire, so runs may not be formed across a self-checking item.
    for (std::size_t i = 0; i < items.size();) {
      if (self_checking(items[i].type)) {
        const item& it = items[i];
        if (!it.type.dim) {
          get_checked_one(b, it.type, it.lvalue, fn, line, on_fail);
        } else {
          b.uses_i = true;
          b.open("for (ztg_i = 0; ztg_i < " + std::to_string(it.type.dim) + "; ++ztg_i)");
          get_checked_one(b, it.type, it.lvalue + "[ztg_i]", fn, line, on_fail);
          b.close();
        }
        ++i;
        continue;
      }
      // Gathers the items up to the next self-checking one. The run holds at least the item at i,
      // as that one was not self-checking, so the outer loop always advances. Arrays count with
      // all their elements, since the loops below read these without another check.
      std::size_t j = i;
      std::int64_t run = 0;
      while (j < items.size() && !self_checking(items[j].type)) run += zg_wire_size(svc, items[j++].type);
      b.when("ztg_left < " + std::to_string(run), stmts{site(9, fn, module, line)} + on_fail);
      // The whole run is subtracted before its first byte is read; the single reads then move only
      // ztg_q. Both agree again when the run is done, which the next check depends on.
      b.add("ztg_left -= " + std::to_string(run) + ";");   // internalize__ gives what it took
      for (; i < j; ++i) {
        const item& it = items[i];
        if (!it.type.dim) {
          get_fixed_one(b, it.type, it.lvalue);
        } else {
          b.uses_i = true;
          b.open("for (ztg_i = 0; ztg_i < " + std::to_string(it.type.dim) + "; ++ztg_i)");
          get_fixed_one(b, it.type, it.lvalue + "[ztg_i]");
          b.close();
        }
      }
    }
  }

  // A number of kind k as C writes it.
  static std::string literal(zg_kind k, std::int64_t v) {
    // The suffix or macro gives the literal the type of its target, so large values do not depend
    // on the width of int or long. Defaults are whole numbers, so a float 3 becomes "3.0f".
    // Negative values are put in parentheses, which keeps their minus from joining an operator in
    // front.
    switch (k) {
      case ZG_INT64: return v == INT64_MIN ? "(-INT64_C(9223372036854775807) - 1)" : "INT64_C(" + std::to_string(v) + ")";
      case ZG_UINT64: return "UINT64_C(" + std::to_string(v) + ")";
      case ZG_UINT32: case ZG_WORD32: return std::to_string(v) + "u";
      case ZG_FLOAT: return std::to_string(v) + ".0f";
      case ZG_DOUBLE: return std::to_string(v) + ".0";
      default: return v < 0 ? "(" + num(v) + ")" : num(v);
    }
  }
  // The question mark is escaped along with quote and backslash, because two of them in a row can
  // start a trigraph in C11. A text of a"b comes out with a backslash in front of the quote.
  static std::string c_string(const std::string& text) {
    std::string q = "\"";
    for (char ch : text) q += (ch == '"' || ch == '\\' || ch == '?') ? std::string("\\") + ch : std::string(1, ch);
    return q + "\"";
  }
  // What a receiver gives a field or parameter an older peer did not send; v is cleared already.
  void set_default(body& b, const zg_typeref& t, const std::string& v, const zg_default& d, const stmts& on_fail) {
    // Without a written default nothing is generated: the variable was cleared and its zero, null
    // or empty state stands.
    if (!d.written) return;
    if (t.kind == ZG_STRING) {
      // The default is copied to memory from zt_allocate even though its text is constant, because
      // the value is later released with zt_deallocate like a string that was received. Assigning
      // the literal itself would hand that call memory it did not give out.
      need.dup_string = true;
      b.add(v + " = ztg_dup_string(" + c_string(d.text) + ");");
      b.when("!" + v, on_fail);
      return;
    }
    // The value was cleared before, so a zero needs no statement. An enum whose default is 0 is
    // covered as well.
    if (d.value == 0) return;
    if (is_enum(t)) {
      for (const zg_enumerator& e : named(t).values)
        if (e.value == d.value) b.add(v + " = " + zg_c_enumerator(svc, e) + ";");
      return;
    }
    b.add(v + " = " + literal(t.kind, d.value) + ";");
  }
  // An item that may be missing, with the default to use then. The pointer refers to the default
  // inside the service's own parameter or field, so it may not outlive the service.
  struct since_item {
    zg_typeref type;
    std::string lvalue;
    const zg_default* def;
  };
  // Items a later version appended: each read while data is left, else given its default.
  void get_since(body& b, const std::vector<since_item>& items, const std::string& fn, int line,
                 const stmts& on_fail) {
    // Data left over is the only sign that an item was sent. Once the message is used up, every
    // following item takes its default too, while an item that has started but is cut off fails as
    // a short message in get_items. For an int32 with default 5 the result is a read in the if
    // branch and "v = 5;" in the else branch.
    for (const since_item& it : items) {
      // The default goes into a body of its own first, so that the else branch is written only
      // when there is something to put in it. Its depth is set to that of the branch, because its
      // finished lines are copied without new indentation.
      body d;
      d.depth = b.depth + 1;
      set_default(d, it.type, it.lvalue, *it.def, on_fail);
      b.open("if (ztg_left > 0)");
      get_items(b, {{it.type, it.lvalue}}, fn, line, on_fail);
      if (d.lines.empty()) {
        b.close();
        continue;
      }
      // The line with "} else {" belongs to the level of the if, so the depth goes down for it and
      // up again for the branch.
      --b.depth;
      b.add("} else {   /* not sent by an older version */");
      ++b.depth;
      for (const std::string& l : d.lines) b.lines.push_back(l);
      b.close();
      b.uses_i = b.uses_i || d.uses_i;
      b.uses_k = b.uses_k || d.uses_k;
    }
  }

  // Releases the strings a value holds (null pointers are skipped, so the error record stays).
  void free_one(body& b, const zg_typeref& t, const std::string& v) {
    // A string pointer is released but not set to null here, so a caller whose value lives on must
    // add that itself, as the free functions do. Bytes are emptied at once, and a named type is
    // emptied by its own free function.
    if (t.kind == ZG_STRING) {
      b.add("if (" + v + ") zt_deallocate(" + v + ");");
    } else if (t.kind == ZG_BYTES) {
      b.add("if (" + v + ".data) zt_deallocate(" + v + ".data);");
      b.add(v + ".data = NULL;");
      b.add(v + ".len = 0;");
    } else if (t.kind == ZG_NAMED && named(t).has_strings) {
      b.add(type_fn("free", named(t)) + "(" + addr(v) + ");");
    }
  }
  void free_item(body& b, const zg_typeref& t, const std::string& v) {
    // Values that own no memory give no code at all, so callers may pass every parameter or field
    // without testing it first.
    if (!zg_has_strings(svc, t)) return;
    if (!t.dim) { free_one(b, t, v); return; }
    b.uses_i = true;
    b.open("for (ztg_i = 0; ztg_i < " + std::to_string(t.dim) + "; ++ztg_i)");
    free_one(b, t, v + "[ztg_i]");
    b.close();
  }

  // A local of type t named `name`, cleared before the first statement that may fail.
  // With `heap` set, the locals are members of a struct on the heap (see heap_locals below):
  // `name` is then the member, its lvalue "ztg_l->" + name, cleared when the struct is.
  bool heap = false;
  // The member declarations gathered by local() for the function being written. A stub emitter
  // clears the list before it starts, or the struct would carry the values of the procedure before
  // it.
  std::vector<std::string> heap_members;
  // Every use of a stub's local has to go through here, so that the same generating code serves
  // stubs on the stack and stubs on the heap. It depends on `heap` being set before the first name
  // is made.
  std::string lv(const std::string& name) const { return heap ? "ztg_l->" + name : name; }
  void local(std::vector<std::string>& decls, std::vector<std::string>& clears, const zg_typeref& t,
             const std::string& name) {
    // The declarations and the clearing statements go to separate lists, because the generated
    // function must have all its declarations before its first statement. On the heap neither is
    // needed: the member is declared in the struct, and the wrapper clears the whole block.
    if (heap) {
      heap_members.push_back(decl(t, name) + ";");
      return;
    }
    // Arrays and structs are cleared with memset, in which the array's name needs no ampersand.
    // Clearing must come before anything that can fail, because the cleanup code releases each
    // pointer that is not null, and an uninitialised one would be taken for memory to release.
    if (t.dim || t.kind == ZG_BYTES || (t.kind == ZG_NAMED && !is_enum(t))) {
      decls.push_back(decl(t, name) + ";");
      clears.push_back(std::string("memset(") + (t.dim ? "" : "&") + name + ", 0, sizeof " + name + ");");
    } else if (t.kind == ZG_STRING) {
      decls.push_back(decl(t, name) + " = NULL;");
    } else {
      decls.push_back(decl(t, name) + " = 0;");
    }
  }
};

std::string num32(std::int64_t v) {
  if (v == INT32_MIN) return "(-2147483647 - 1)";
  return std::to_string(v);
}

// A constant's value as C writes it, of its own type.
std::string const_value(const zg_const& c) {
  // The value is held as a signed 64-bit number. For an unsigned 64-bit constant it is turned back
  // before it is printed: a stored -1 becomes 18446744073709551615.
  std::string v = std::to_string(c.value);
  switch (c.type.kind) {
    case ZG_STRING: {
      std::string q = "\"";
      for (char ch : c.text) q += (ch == '"' || ch == '\\') ? std::string("\\") + ch : std::string(1, ch);
      return q + "\"";
    }
    case ZG_INT64:
      if (c.value == INT64_MIN) return "(-INT64_C(9223372036854775807) - 1)";
      return "INT64_C(" + v + ")";
    case ZG_UINT64: return "UINT64_C(" + std::to_string(std::uint64_t(c.value)) + ")";
    case ZG_UINT32: case ZG_WORD32: return v + "u";
    case ZG_INT32:
      if (c.value == INT32_MIN) return "(-2147483647 - 1)";
      return c.value < 0 ? "(" + v + ")" : v;
    default: return c.value < 0 ? "(" + v + ")" : v;
  }
}

std::string upper(const std::string& s) {
  // Changes the ASCII letters a to z only, so a generated guard does not depend on the locale
  // ztgen runs in.
  std::string u;
  for (char c : s) u += char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return u;
}

std::string join(const std::vector<std::string>& v, const std::string& sep) {
  std::string s;
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? sep : "") + v[i];
  return s;
}

void append(std::string& out, const std::vector<std::string>& lines) {
  for (const std::string& l : lines) out += l + "\n";
}

// ---- names and prototypes ----

std::string stub_name(const zg_service& s, const zg_proc& p) { return zg_c_name(s, ZG_C_CLIENT_STUB, p); }
std::string impl_name(const zg_service& s, const zg_proc& p) { return zg_c_name(s, ZG_C_IMPL, p); }
std::string server_stub_name(const zg_service& s, const zg_proc& p) { return zg_c_name(s, ZG_C_SERVER_STUB, p); }

// With equal prefixes the client stub and the implementation have the same C name, so one
// prototype must fit both. That is why impl_result gives int32_t rather than void for a procedure
// without result in this case.
bool shares_name(const zg_service& s) { return s.client_prefix == s.impl_prefix; }

// The result type of the client stub: the procedure's, or int32_t when it has none (0 or the RX
// call number on success, -1 on failure).
std::string stub_result(const writer& w, const zg_proc& p) {
  return p.result.kind == ZG_VOID ? "int32_t" : w.ctype(p.result);
}
// The implementation returns its result; without one it returns nothing, unless it shares the
// client stub's name and so its prototype.
std::string impl_result(const writer& w, const zg_service& s, const zg_proc& p) {
  if (p.result.kind == ZG_VOID) return shares_name(s) ? "int32_t" : "void";
  return w.ctype(p.result);
}

std::string param_decl(const writer& w, const zg_param& a) {
  // Examples: an `in` int32 is "int32_t x", an `in` record "const note *x", an `out` string "char
  // **x" and an `out` array of four int32 "int32_t x[4]". For an `in` array of strings the const
  // applies to the pointers, not to the characters, hence "char *const x[4]". The rules here must
  // match the lvalues and arguments the two stub emitters build.
  const zg_typeref& t = a.type;
  const std::string c = w.ctype(t);
  const bool ptr = c.back() == '*';
  const std::string sp = ptr ? "" : " ";
  if (t.dim) {
    if (a.dir == ZG_IN) return (t.kind == ZG_STRING ? "char *const " : "const " + c + " ") + a.name + "[" + std::to_string(t.dim) + "]";
    return c + sp + a.name + "[" + std::to_string(t.dim) + "]";
  }
  if (a.dir == ZG_IN) {
    if (t.kind == ZG_STRING) return "const char *" + a.name;
    if (w.by_pointer(t)) return "const " + c + " *" + a.name;
    return c + " " + a.name;
  }
  return c + sp + "*" + a.name;
}

// "type name(params)", the parameters broken over lines under the parenthesis when long.
std::string prototype(const writer& w, const std::string& type, const std::string& name, const zg_proc& p) {
  // A line is broken before the parameter that would take it past 100 columns, and the next one
  // starts under the first parameter. The first parameter of a line always stays, however long,
  // because breaking there would only leave an empty line. with_locals relies on the text ending
  // in ")" and on "(void)" for no parameters.
  std::string head = type + (type.back() == '*' ? "" : " ") + name + "(";
  if (p.params.empty()) return head + "void)";
  std::string out = head, line = head;
  for (std::size_t i = 0; i < p.params.size(); ++i) {
    const std::string part = param_decl(w, p.params[i]) + (i + 1 < p.params.size() ? ", " : ")");
    if (line.size() + part.size() > 100 && line.size() > head.size()) {
      while (!out.empty() && out.back() == ' ') out.pop_back();
      out += "\n" + std::string(head.size(), ' ');
      line = std::string(head.size(), ' ');
    }
    out += part;
    line += part;
  }
  return out;
}

// The value is -1 converted to the result type, for instance 255 for a byte. Such a value can also
// be a real result, so the number alone does not prove a failure; the error record tells the
// cause.
std::string fail_value(const zg_typeref& t) {
  switch (t.kind) {
    case ZG_CHAR: case ZG_BOOLEAN: case ZG_UINT8: return "255";
    case ZG_INT8: case ZG_INT16: case ZG_INT32: case ZG_INT64: case ZG_VOID: return "-1";
    case ZG_UINT64: return "UINT64_MAX";
    case ZG_BYTES: return "-1";
    case ZG_UINT16: case ZG_WORD16: return "65535";
    case ZG_UINT32: case ZG_WORD32: return "4294967295u";
    case ZG_FLOAT: return "-1.0f";
    case ZG_DOUBLE: return "-1.0";
    case ZG_STRING: return "NULL";
    case ZG_NAMED: return "-1";
  }
  return "-1";
}

const char* calltype_text(zg_calltype c) {
  switch (c) {
    case ZG_CALL: return "a call with reply";
    case ZG_NORESULT: return "a call without result";
    case ZG_MESSAGE: return "a message";
  }
  return "";
}

// ---- the header ----

bool has_messages(const zg_service& s) {
  // The header and the server module both ask this, so serve_NAME is declared exactly when it is
  // defined.
  for (const zg_proc& p : s.procs)
    if (p.calltype == ZG_MESSAGE) return true;
  return false;
}

// A header of the service: its guard, its includes and C linkage around `body`.
std::string header_file(const zg_service& s, const std::string& suffix, const std::string& what,
                        const std::string& include, const std::string& body) {
  // A base "echo" with the suffix "_types" gives the guard ZTGEN_ECHO_TYPES_H. The includes stand
  // in front of the extern "C" block, so that it does not impose its linkage on what they bring
  // in. Without a body, as for the header that only includes the others, the block is left out.
  const std::string guard = "ZTGEN_" + upper(s.base + suffix) + "_H";
  std::string o;
  o += "/* " + s.base + suffix + ".h: " + what + " of the service \"" + s.name + "\" (number " +
       std::to_string(s.number) + ").\n * Generated by ztgen from " + s.base +
       ".zti; edit the interface file, not this one. */\n";
  o += "#ifndef " + guard + "\n#define " + guard + "\n\n" + include + "\n";
  if (body.empty()) return o + "#endif\n";
  o += "#ifdef __cplusplus\nextern \"C\" {\n#endif\n\n" + body;
  o += "#ifdef __cplusplus\n}\n#endif\n#endif\n";
  return o;
}

struct headers {
  std::string all, types, client, server;
};

// Builds the text of each header in turn in `o`, which is emptied after each one. The constants
// come first, and the types follow in the order of the service, because C needs a struct complete
// before another one can contain it.
headers emit_headers(const zg_service& s) {
  writer w{s, {}, ""};
  std::string o;
  for (const zg_const& c : s.consts) o += "#define " + zg_c_const(s, c) + " " + const_value(c) + "\n";
  if (!s.consts.empty()) o += "\n";
  bool any_types = false;
  for (const zg_named& n : s.types) {
    if (n.is_extern) continue;
    if (n.form == ZG_ENUM) {
      o += "/* 32 bits on the wire; a receiver refuses other values with runtime code 9 */\n";
      o += "typedef int32_t " + zg_c_type(s, n) + ";\nenum {\n";
      for (std::size_t i = 0; i < n.values.size(); ++i)
        o += "  " + zg_c_enumerator(s, n.values[i]) + " = " + writer::num(n.values[i].value) + (i + 1 < n.values.size() ? ",\n" : "\n");
      o += "};\n\n";
      continue;
    }
    any_types = true;
    const std::string cn = zg_c_type(s, n);
    // The three forms below have to match what the records module reads and writes: the optional
    // with `present` and `value`, the unbounded sequence with a 32-bit count and a pointer, the
    // bounded one with a 16-bit count and its items inside the struct.
    if (n.form == ZG_OPTIONAL) {
      o += "/* `value` travels, and is read, only when `present` is 1 */\n";
      o += "typedef struct " + cn + " {\n  uint8_t present;\n  " + w.decl(n.elem, "value") + ";\n} " + cn + ";\n\n";
    } else if (n.is_sequence && n.bound == 0) {
      o += "/* `count` elements at `items` (from zt_allocate when read; a count larger than the message\n"
           " * could hold is refused with runtime code 9 before anything is allocated) */\n";
      o += "typedef struct " + cn + " {\n  uint32_t count;\n  " + w.decl(n.elem, "*items") + ";\n} " + cn + ";\n\n";
    } else if (n.is_sequence) {
      if (n.bound < 65535)
        o += "/* at most " + std::to_string(n.bound) + " elements; a longer count is refused with runtime code 10 */\n";
      else
        o += "/* as many elements as the 16-bit count can give */\n";
      // The bound becomes the dimension of `items`, so a bounded sequence takes its full size in
      // memory whatever its count is: 100 int32 elements take 400 bytes even when the count is 0.
      // Only values whose elements own memory need releasing.
      o += "typedef struct " + cn + " {\n  uint16_t count;\n  " +
           w.decl(zg_typeref{n.elem.kind, n.elem.named, n.bound, n.loc}, "items") + ";\n} " + cn + ";\n\n";
    } else {
      o += "typedef struct " + cn + " {\n";
      for (const zg_field& f : n.fields) o += "  " + w.decl(f.type, f.name) + ";\n";
      o += "} " + cn + ";\n\n";
    }
  }
  if (any_types) {
    o += "/* External form of the types above. sizeof gives the bytes externalize writes (-1 with runtime\n"
         " * code 10 when a sequence is over its bound); externalize fails (-1) with code 10 for a value over\n"
         " * its bound; internalize reads at most `avail` bytes and gives those it took, or -1 with code 9\n"
         " * (message too short, or a value the type does not have), 10 or the allocator's error, leaving the\n"
         " * value empty; what it allocates comes from zt_allocate. free releases that and empties the value. */\n";
    // Enums are left out, because they travel as plain 32-bit numbers inside the code that uses
    // them, and so are extern types. emit_records passes over the same types, so that each
    // prototype here has its function there.
    for (const zg_named& n : s.types) {
      if (n.is_extern || n.form == ZG_ENUM) continue;
      const std::string t = zg_c_type(s, n);
      o += "int32_t " + w.type_fn("sizeof", n) + "(const " + t + " *ztg_v);\n";
      o += "int32_t " + w.type_fn("externalize", n) + "(const " + t + " *ztg_v, uint8_t *ztg_out);\n";
      o += "int32_t " + w.type_fn("internalize", n) + "(" + t + " *ztg_v, const uint8_t *ztg_in, int32_t ztg_avail);\n";
      o += "void " + w.type_fn("free", n) + "(" + t + " *ztg_v);\n";
    }
    o += "\n";
  }

  headers h;
  // The types header is the one that includes the runtime; the client and server headers get it
  // through this one.
  h.types = header_file(s, "_types", "the constants and types", "#include <zt_runtime.h>\n", o);
  o.clear();
  o += "/* Client side (" + s.base + "_client.c). The stubs call through _" + s.name +
       "_import; on failure they return the\n * failure value ((type)-1, -1.0, or NULL for strings), " +
       (s.clear_outs ? std::string("leave every out value empty (an 'in out'\n * value's own memory, from zt_allocate, released) ")
                     : std::string("store nothing ")) +
       "and leave the error record. */\n";
  o += "extern int32_t _" + s.name + "_import;\n";
  o += "int import_" + s.name + "(const char *host, uint16_t port" +
       (s.import_calltmo == ZG_TMO_ARGUMENT ? ", uint16_t tmo" : "") + ");\n";
  o += "int bind_" + s.name + "(int sid);\n";
  o += "int free_" + s.name + "(int sid);\n\n";

  o += "/* The client stubs" + std::string(shares_name(s) ? ", which share their names and prototypes with the implementations" : "") + ". */\n";
  for (const zg_proc& p : s.procs)
    o += prototype(w, shares_name(s) ? impl_result(w, s, p) : stub_result(w, p), stub_name(s, p), p) + ";\n";
  o += "\n";
  const std::string include_types = "#include \"" + s.base + "_types.h\"\n";
  h.client = header_file(s, "_client", "the client side", include_types, o);
  o.clear();
  // server_linkage cxx: the implementations and the server stubs are C++ functions, declared after
  // the header's extern "C" block, so that their names stay out of the C names of a program.
  std::string cxx;
  if (s.server_cxx) cxx += "/* The implementations, the application's, and the server stubs: C++ functions. */\n";
  else o += "/* The implementations, the application's" + std::string(shares_name(s) ? " (they share their names and prototypes with the client stubs)" : "") + ". */\n";
  // With C++ linkage for the server the prototypes go to the separate text, otherwise to the
  // header's common body inside extern "C".
  for (const zg_proc& p : s.procs) (s.server_cxx ? cxx : o) += prototype(w, impl_result(w, s, p), impl_name(s, p), p) + ";\n";
  o += "\n/* Server side (" + s.base + "_server.c): the tables export_" + s.name +
       " hands to export_service, and the\n * server stubs, which call the implementations above. */\n";
  const std::string n = std::to_string(s.procs.size());
  o += "extern int32_t _" + s.name + "_export;\n";
  o += "extern const zt_procedure _" + s.name + "_procedures[" + n + "];\n";
  o += "extern const uint16_t _" + s.name + "_permission[" + n + "];\n";
  o += "extern const int32_t _" + s.name + "_random[" + n + "];\n";
  o += "int export_" + s.name + "(int32_t port);\n";
  if (s.describe)
    o += "/* What export_" + s.name + " hands to zt_describe_service: the interface text (without comments,\n"
         " * its imports taken in) and the procedures' names. */\n"
         "extern const char _" + s.name + "_interface[" + std::to_string(s.interface_text.size() + 1) + "];\n"
         "extern const char *const _" + s.name + "_names[" + n + "];\n";
  if (has_messages(s))
    o += "/* Serves calls as rwait() does and runs the implementation of each message once it has arrived,\n"
         " * of this service and of every other exported service of the process whose generated module\n"
         " * runs messages; the message's buffer is then released and zt_last_msg cleared. */\n"
         "int serve_" + s.name + "(void);\n";
  for (const zg_proc& p : s.procs)
    (s.server_cxx ? cxx : o) += "int " + server_stub_name(s, p) + "(uint8_t *ztg_data, uint8_t **ztg_reply, int32_t *ztg_len);\n";
  o += "\n";
  h.server = header_file(s, "_server", "the server side", include_types, o);
  // header_file ends with two "#endif" lines, one for the closing of extern "C" and one for the
  // guard. The insertion point lies just before the second, so the C++ declarations are outside
  // the extern "C" block and still inside the guard. Any change to the end of header_file must
  // keep that last line.
  if (s.server_cxx)   // before the guard's #endif
    h.server.insert(h.server.size() - std::string("#endif\n").size(), "\n#ifdef __cplusplus\n" + cxx + "#endif\n");
  h.all = header_file(s, "", "both sides", "#include \"" + s.base + "_types.h\"\n#include \"" + s.base +
                                            "_client.h\"\n#include \"" + s.base + "_server.h\"\n", "");
  return h;
}

// ---- static helpers of a module ----

std::string emit_helpers(const helpers& h) {
  // The helpers are put together from fixed text. The counting function is shared by the size and
  // the write helper, which makes both agree on where a text ends, and it must therefore stand
  // before either of them.
  std::string o;
  if (h.string_size || h.put_string) {
    o += "/* A string travels as its length n (terminator included, 16 bits) and n bytes; a null pointer\n"
         " * as n = 0. A text longer than 65534 characters does not fit: it counts as 65535 here. */\n";
    o += "static int32_t ztg_string_chars(const char *s) {\n"
         "  int32_t n = 0;\n"
         "  while (n < 65535 && s[n]) ++n;\n"
         "  return n;\n"
         "}\n\n";
  }
  // Three more than the characters: 2 bytes of length and the terminator. "abc" takes 3 + 3 = 6
  // bytes, an empty text 3, and a null pointer 2, so null and empty stay distinct on the wire. A
  // text that is too long is still counted here and refused when it is written.
  if (h.string_size)
    o += "static int32_t ztg_string_size(const char *s) { return s ? ztg_string_chars(s) + 3 : 2; }\n\n";
  if (h.put_string)
    o += "/* Writes a string; null for a text too long to travel, which is refused, never cut. */\n"
         "static uint8_t *ztg_put_string(uint8_t *p, const char *s) {\n"
         "  int32_t n;\n"
         "  if (!s) return zt_put_be16(p, 0);\n"
         "  n = ztg_string_chars(s);\n"
         "  if (n > 65534) return NULL;\n"
         "  p = zt_put_be16(p, (uint16_t)(n + 1));\n"
         "  memcpy(p, s, (size_t)n);\n"
         "  p[n] = 0;\n"
         "  return p + n + 1;\n"
         "}\n\n";
  // A null pointer is a proper result when the length on the wire is 0. Only a null with another
  // length shows that memory was missing, which is what separates -2 from success.
  if (h.get_string)
    o += "/* A string from at most `avail` bytes into a new buffer: the bytes taken; -1 when the message ends\n"
         " * inside it (the part that arrived is stored for the caller to release), -2 when no memory was\n"
         " * left (the allocator's error record stands). */\n"
         "static int32_t ztg_get_string(char **s, const uint8_t *in, int32_t avail) {\n"
         "  int32_t k = internalize_string_n(s, in, avail);\n"
         "  if (k < 0) return -1;\n"
         "  if (!*s && zt_get_be16(in) != 0) return -2;\n"
         "  return k;\n"
         "}\n\n";
  if (h.dup_string)
    o += "/* A copy from zt_allocate of a default text, or null (the allocator's error record set). */\n"
         "static char *ztg_dup_string(const char *s) {\n"
         "  const size_t n = strlen(s) + 1;\n"
         "  char *c = (char *)zt_allocate((int32_t)n);\n"
         "  if (c) memcpy(c, s, n);\n"
         "  return c;\n"
         "}\n\n";
  // The result is emptied first, so each failure leaves nothing to release. The bound is tested
  // before the length that arrived, so an oversized value is reported as such even when the
  // message is short too. The subtraction is made on the known side, avail - 4, so a huge n cannot
  // wrap the comparison, and what passes fits the int32_t the allocator takes.
  if (h.get_bytes)
    o += "/* Bytes from at most `avail` bytes into a new buffer: the bytes taken; -1 when the message ends\n"
         " * inside them, -3 for more than `bound` (0: no bound), -2 when no memory was left (the\n"
         " * allocator's error record stands). */\n"
         "static int32_t ztg_get_bytes(zt_bytes *b, const uint8_t *in, int32_t avail, uint32_t bound) {\n"
         "  uint32_t n;\n"
         "  b->len = 0;\n"
         "  b->data = NULL;\n"
         "  if (avail < 4) return -1;\n"
         "  n = zt_get_be32(in);\n"
         "  if (bound && n > bound) return -3;\n"
         "  if (n > (uint32_t)(avail - 4)) return -1;\n"
         "  if (n) {\n"
         "    b->data = (uint8_t *)zt_allocate((int32_t)n);\n"
         "    if (!b->data) return -2;\n"
         "    memcpy(b->data, in + 4, n);\n"
         "  }\n"
         "  b->len = n;\n"
         "  return (int32_t)n + 4;\n"
         "}\n\n";
  return o;
}

// ---- the records module ----

void emit_type_functions(writer& w, const zg_named& n, std::string& out) {
  // Writes the four functions of a record or of a sequence whose items lie inside the struct. Each
  // block generates its statements first and the head with its locals afterwards, as only the
  // finished statements show which locals are used.
  const int line = n.loc.line;
  const std::string t = zg_c_type(w.svc, n);
  const std::string elem_v = "ztg_v->items[ztg_i]";
  // The element type without a dimension, because one element at a time is handled inside the loop
  // over the items.
  const zg_typeref elem{n.elem.kind, n.elem.named, 0, n.loc};
  const bool check_bound = n.is_sequence && n.bound < 65535;   // a uint16_t count cannot exceed 65535

  // sizeof__
  {
    body b;
    const std::string fn = w.type_fn("sizeof", n);
    if (n.is_sequence) {
      // The count is tested before the items are looked at: the array has room for the bound only,
      // and a loop up to a larger count would read behind it.
      if (check_bound) {
        b.open("if (ztg_v->count > " + std::to_string(n.bound) + ")");
        b.add(writer::site(10, fn, w.module, line));
        b.add("return -1;");
        b.close();
      }
      if (zg_is_fixed(w.svc, elem)) {
        // With elements of a fixed size no loop is needed. Three int32 elements take 2 + 3 * 4 =
        // 14 bytes, the 2 being the count.
        b.add("return 2 + (int32_t)ztg_v->count * " + std::to_string(zg_wire_size(w.svc, elem)) + ";");
      } else {
        b.add("ztg_size = 2;");
        b.uses_i = true;
        b.open("for (ztg_i = 0; ztg_i < ztg_v->count; ++ztg_i)");
        w.size_one(b, elem, elem_v, {"return -1;"});
        b.close();
      }
    } else if (n.fixed >= 0) {
      // The parameter is not used when the size is a constant; the cast keeps compilers from
      // warning about it.
      b.add("(void)ztg_v;");
      b.add("return " + std::to_string(n.fixed) + ";");
    } else if (n.extensible && [&] {
                 for (const zg_field& f : n.fields)
                   if (!zg_is_fixed(w.svc, f.type)) return false;
                 return true;
               }()) {   // its length, then fields of a size that never varies
      // An int32 and an int16 field make 4 + 4 + 2 = 10 bytes, the first 4 being the record's own
      // length.
      std::int64_t fixed = 4;
      for (const zg_field& f : n.fields) fixed += zg_wire_size(w.svc, f.type);
      b.add("(void)ztg_v;");
      b.add("return " + std::to_string(fixed) + ";");
    } else {
      std::int64_t fixed = 0;
      for (const zg_field& f : n.fields)
        if (zg_is_fixed(w.svc, f.type)) fixed += zg_wire_size(w.svc, f.type);
      // The start value covers all fields of fixed size at once, and the loop below adds code for
      // the others only. Both use zg_is_fixed, so each field is counted exactly once.
      b.add("ztg_size = " + std::to_string(fixed + (n.extensible ? 4 : 0)) + ";" +
            (n.extensible ? "   /* the length, then the fields */" : ""));
      for (const zg_field& f : n.fields) w.size_item(b, f.type, "ztg_v->" + f.name, {"return -1;"});
    }
    const bool sums = !b.lines.empty() && b.lines.back().find("return") == std::string::npos;
    if (sums) {
      // The sum is kept in 64 bits, so it can pass the limit without wrapping and is tested once
      // at the end. The int32_t result could not express a larger size, and a negative one would
      // be taken for a failure.
      b.open("if (ztg_size > INT32_MAX)");
      b.add(writer::site(10, fn, w.module, line));
      b.add("return -1;");
      b.close();
      b.add("return (int32_t)ztg_size;");
    }
    out += "int32_t " + fn + "(const " + t + " *ztg_v) {\n";
    if (sums) out += "  int64_t ztg_size = 0;\n";
    if (b.uses_k) out += "  int32_t ztg_k = 0;\n";
    if (b.uses_i) out += "  int32_t ztg_i = 0;\n";
    append(out, b.lines);
    out += "}\n\n";
  }
  // externalize__
  {
    body b;
    const std::string fn = w.type_fn("externalize", n);
    // Must be set before the first put_one or put_item below, which report a value they refuse
    // under this name and line.
    w.fn_ = fn;
    w.line_ = line;
    if (n.is_sequence) {
      if (check_bound) {
        b.open("if (ztg_v->count > " + std::to_string(n.bound) + ")");
        b.add(writer::site(10, fn, w.module, line));
        b.add("return -1;");
        b.close();
      }
      b.add("ztg_p = zt_put_be16(ztg_p, ztg_v->count);");
      b.uses_i = true;
      b.open("for (ztg_i = 0; ztg_i < ztg_v->count; ++ztg_i)");
      w.put_one(b, elem, elem_v, {"return -1;"});
      b.close();
    } else {
      // The length is not known until the fields are written, so its place is passed over and
      // filled in last. With an int32 and an int16 field the cursor ends at 10 and the length
      // stored is 10 - 0 - 4 = 6.
      if (n.extensible) b.add("ztg_p += 4;   /* the length, written once the fields are */");
      for (const zg_field& f : n.fields) w.put_item(b, f.type, "ztg_v->" + f.name, {"return -1;"});
      if (n.extensible) b.add("zt_put_be32(ztg_out, (uint32_t)(ztg_p - ztg_out - 4));");
    }
    out += "int32_t " + fn + "(const " + t + " *ztg_v, uint8_t *ztg_out) {\n";
    out += "  uint8_t *ztg_p = ztg_out;\n";
    if (b.uses_k) out += "  int32_t ztg_k = 0;\n";
    if (b.uses_i) out += "  int32_t ztg_i = 0;\n";
    append(out, b.lines);
    out += "  return (int32_t)(ztg_p - ztg_out);\n}\n\n";
  }
  // internalize__
  {
    body b;
    const std::string fn = w.type_fn("internalize", n);
    const stmts on_fail{"goto ztg_fail;"};
    // Clearing comes before the first check that can return. The free function behind ztg_fail
    // then finds null pointers for what was not read, and fields that are not sent need no
    // statement when their default is zero.
    b.add("memset(ztg_v, 0, sizeof *ztg_v);");
    bool uses_n = false;
    if (n.is_sequence) {
      uses_n = true;
      b.open("if (ztg_left < 2)");
      b.add(writer::site(9, fn, w.module, line));
      b.add("return -1;");
      b.close();
      b.add("ztg_n = zt_get_be16(ztg_q);");
      b.add("ztg_q += 2;");
      b.add("ztg_left -= 2;");
      // A count over the bound is refused before it is stored or used as a limit, since the items
      // lie in an array of that bound and the loop would write behind it.
      if (check_bound) {
        b.open("if (ztg_n > " + std::to_string(n.bound) + ")");
        b.add(writer::site(10, fn, w.module, line));
        b.add("return -1;");
        b.close();
      }
      b.uses_i = true;
      if (w.self_checking(elem)) {
        b.add("ztg_v->count = ztg_n;   /* the items are cleared, so a failure releases what was read */");
        b.open("for (ztg_i = 0; ztg_i < ztg_n; ++ztg_i)");
        w.get_checked_one(b, elem, elem_v, fn, line, on_fail);
        b.close();
        b.uses_fail = true;
      } else {
        // All elements are checked together: three elements of 4 bytes need 12. The count is
        // stored only after this check, and as nothing has been allocated a failure returns
        // without cleanup.
        const std::int64_t es = zg_wire_size(w.svc, elem);
        b.open("if (ztg_left < (int32_t)ztg_n * " + std::to_string(es) + ")");
        b.add(writer::site(9, fn, w.module, line));
        b.add("return -1;");
        b.close();
        b.add("ztg_v->count = ztg_n;");
        b.open("for (ztg_i = 0; ztg_i < ztg_n; ++ztg_i)");
        w.get_fixed_one(b, elem, elem_v);
        b.close();
        b.add("ztg_left -= (int32_t)ztg_n * " + std::to_string(es) + ";");
      }
    } else {
      std::vector<writer::item> items;
      std::vector<writer::since_item> later;
      // The fields of later versions are read after all others, while externalize writes the
      // fields in the order of the record. Both agree only when every field with a `since` stands
      // behind those without one.
      for (const zg_field& f : n.fields) {
        if (f.since) later.push_back({f.type, "ztg_v->" + f.name, &f.def});
        else items.push_back({f.type, "ztg_v->" + f.name});
      }
      // Only a record that can hold allocated memory needs the ztg_fail path, which releases what
      // was read so far. For the others a plain return is enough, and no unused label is written.
      const bool strings = n.has_strings;
      const stmts fail = strings ? on_fail : stmts{"return -1;"};
      if (n.extensible) {   // the fields of the sender's version: as many bytes as its length says
        b.when("ztg_left < 4", {writer::site(9, fn, w.module, line), "return -1;"});
        b.add("ztg_len = zt_get_be32(ztg_q);");
        // The sender's length is compared without a sign and against what is left after the length
        // itself, so a number with the top bit set is refused too instead of turning negative in
        // the cast further down.
        b.when("ztg_len > (uint32_t)(ztg_left - 4)", {writer::site(9, fn, w.module, line), "return -1;"});
        b.add("ztg_q += 4;");
        // From here on ztg_left counts this record only, so the test for fields of a later version
        // does not mistake the bytes behind the record for its own. With 20 bytes available and a
        // length of 6, six can be read; if this version knows only four of them, the function
        // still returns 4 + 6 = 10 and the caller continues at the next value.
        b.add("ztg_left = (int32_t)ztg_len;");
      }
      w.get_items(b, items, fn, line, fail);
      w.get_since(b, later, fn, line, fail);
      b.uses_fail = strings;
    }
    out += "int32_t " + fn + "(" + t + " *ztg_v, const uint8_t *ztg_in, int32_t ztg_avail) {\n";
    out += "  const uint8_t *ztg_q = ztg_in;\n  int32_t ztg_left = ztg_avail;\n";
    if (uses_n) out += "  uint16_t ztg_n = 0;\n";
    if (n.extensible) out += "  uint32_t ztg_len = 0;\n";
    if (b.uses_k) out += "  int32_t ztg_k = 0;\n";
    if (b.uses_i) out += "  int32_t ztg_i = 0;\n";
    append(out, b.lines);
    if (n.extensible) out += "  return 4 + (int32_t)ztg_len;   /* what a later version appended is skipped */\n";
    else out += "  return ztg_avail - ztg_left;\n";
    if (b.uses_fail) {
      out += "ztg_fail:\n";
      out += "  " + w.type_fn("free", n) + "(ztg_v);\n";
      out += "  return -1;\n";
    }
    out += "}\n\n";
  }
  // free__
  {
    body b;
    if (n.is_sequence) {
      if (n.has_strings) {
        b.uses_i = true;
        // Internalize sets the count before the items are read, so this loop can meet items that
        // never arrived; they are cleared and are skipped. The second condition keeps a count over
        // the bound from leading outside the array.
        b.open("for (ztg_i = 0; ztg_i < ztg_v->count && ztg_i < " + std::to_string(n.bound) + "; ++ztg_i)");
        w.free_one(b, elem, elem_v);
        // Strings are set to null after their release, so that freeing the same value again does
        // nothing. Bytes and named types are emptied by what free_one generates.
        if (elem.kind == ZG_STRING) b.add(elem_v + " = NULL;");
        b.close();
      }
      b.add("ztg_v->count = 0;");
    } else if (!n.has_strings) {
      b.add("(void)ztg_v;");
    } else {
      // Only the fields that own memory are touched; numbers and enums keep their values.
      for (const zg_field& f : n.fields) {
        if (!zg_has_strings(w.svc, f.type)) continue;
        const std::string v = "ztg_v->" + f.name;
        if (f.type.dim) {
          b.uses_i = true;
          b.open("for (ztg_i = 0; ztg_i < " + std::to_string(f.type.dim) + "; ++ztg_i)");
          w.free_one(b, f.type, v + "[ztg_i]");
          if (f.type.kind == ZG_STRING) b.add(v + "[ztg_i] = NULL;");
          b.close();
        } else {
          w.free_one(b, f.type, v);
          if (f.type.kind == ZG_STRING) b.add(v + " = NULL;");
        }
      }
    }
    out += "void " + w.type_fn("free", n) + "(" + t + " *ztg_v) {\n";
    if (b.uses_i) out += "  int32_t ztg_i = 0;\n";
    append(out, b.lines);
    out += "}\n\n";
  }
}

// A sequence with a 32-bit count: the items are an array from zt_allocate.
void emit_unbounded_functions(writer& w, const zg_named& n, std::string& out) {
  // The counterpart of emit_type_functions for items behind a pointer. The loops use ztg_u, an
  // unsigned 32-bit index, because the count can exceed what the int32_t ztg_i holds.
  const int line = n.loc.line;
  const std::string t = zg_c_type(w.svc, n);
  const std::string elem_v = "ztg_v->items[ztg_u]";
  const zg_typeref& elem = n.elem;
  const bool fixed = zg_is_fixed(w.svc, elem);
  const std::int64_t es = fixed ? zg_wire_size(w.svc, elem) : 0;
  {
    body b;
    const std::string fn = w.type_fn("sizeof", n);
    if (fixed) {
      // The count is widened before the multiplication, which would otherwise be made in 32 bits
      // and could wrap for a large count. The start value 4 is the count itself.
      b.add("ztg_size += (int64_t)ztg_v->count * " + std::to_string(es) + ";");
    } else {
      b.open("for (ztg_u = 0; ztg_u < ztg_v->count; ++ztg_u)");
      w.size_one(b, elem, elem_v, {"return -1;"});
      b.close();
    }
    b.open("if (ztg_size > INT32_MAX)");
    b.add(writer::site(10, fn, w.module, line));
    b.add("return -1;");
    b.close();
    out += "int32_t " + fn + "(const " + t + " *ztg_v) {\n  int64_t ztg_size = 4;\n";
    if (!fixed) out += "  uint32_t ztg_u = 0;\n";
    if (b.uses_k) out += "  int32_t ztg_k = 0;\n";
    append(out, b.lines);
    out += "  return (int32_t)ztg_size;\n}\n\n";
  }
  {
    body b;
    const std::string fn = w.type_fn("externalize", n);
    w.fn_ = fn;
    w.line_ = line;
    b.add("ztg_p = zt_put_be32(ztg_p, ztg_v->count);");
    b.open("for (ztg_u = 0; ztg_u < ztg_v->count; ++ztg_u)");
    w.put_one(b, elem, elem_v, {"return -1;"});
    b.close();
    out += "int32_t " + fn + "(const " + t + " *ztg_v, uint8_t *ztg_out) {\n";
    out += "  uint8_t *ztg_p = ztg_out;\n  uint32_t ztg_u = 0;\n";
    if (b.uses_k) out += "  int32_t ztg_k = 0;\n";
    append(out, b.lines);
    out += "  return (int32_t)(ztg_p - ztg_out);\n}\n\n";
  }
  {
    body b;
    const std::string fn = w.type_fn("internalize", n);
    // The smallest number of bytes one element can take on the wire. It is used as a divisor in
    // the generated code, so it has to be at least 1.
    const std::int64_t least = zg_min_size(w.svc, elem);
    b.add("memset(ztg_v, 0, sizeof *ztg_v);");
    b.open("if (ztg_left < 4)");
    b.add(writer::site(9, fn, w.module, line));
    b.add("return -1;");
    b.close();
    b.add("ztg_n = zt_get_be32(ztg_q);");
    b.add("ztg_q += 4;");
    b.add("ztg_left -= 4;");
    b.add("/* no more elements than could have arrived: nothing is allocated for a count alone */");
    // Dividing the bytes left avoids a product that could overflow. With 100 bytes left and a
    // minimum of 2 at most 50 elements are possible, so a count of 51 is refused. For fixed
    // elements this is also the only length check, as the minimum is their size.
    b.open("if (ztg_n > (uint32_t)ztg_left / " + std::to_string(least) + "u)");
    b.add(writer::site(9, fn, w.module, line));
    b.add("return -1;");
    b.close();
    // An element can take more room in memory than on the wire, for instance a pointer for a
    // string sent as 2 bytes. The number of elements the message allows may thus still need more
    // than the int32_t argument of the allocator can say.
    b.open("if ((size_t)ztg_n > (size_t)INT32_MAX / sizeof *ztg_v->items)");
    b.add(writer::site(10, fn, w.module, line));
    b.add("return -1;");
    b.close();
    // A count of 0 allocates nothing and leaves `items` null, as the memset at the start made it.
    b.open("if (ztg_n)");
    b.add("ztg_v->items = (" + w.decl(elem, "*") + ")zt_allocate((int32_t)(ztg_n * sizeof *ztg_v->items));");
    // The allocator has set the error record, and the count is still 0, so the value is left empty
    // without any cleanup.
    b.add("if (!ztg_v->items) return -1;");
    b.add("memset(ztg_v->items, 0, ztg_n * sizeof *ztg_v->items);");
    b.add("ztg_v->count = ztg_n;   /* the items are cleared, so a failure releases what was read */");
    b.close();
    bool uses_fail = false;
    if (w.self_checking(elem)) {
      // The loop runs to ztg_n and, when an element fails, jumps to the free function, which
      // releases the elements read so far and then the array itself.
      b.open("for (ztg_u = 0; ztg_u < ztg_n; ++ztg_u)");
      w.get_checked_one(b, elem, elem_v, fn, line, {"goto ztg_fail;"});
      b.close();
      uses_fail = true;
    } else {   // fixed elements, each of exactly the size checked above
      b.open("for (ztg_u = 0; ztg_u < ztg_n; ++ztg_u)");
      w.get_fixed_one(b, elem, elem_v);
      b.close();
      b.add("ztg_left -= (int32_t)(ztg_n * " + std::to_string(es) + "u);");
    }
    out += "int32_t " + fn + "(" + t + " *ztg_v, const uint8_t *ztg_in, int32_t ztg_avail) {\n";
    out += "  const uint8_t *ztg_q = ztg_in;\n  int32_t ztg_left = ztg_avail;\n  uint32_t ztg_n = 0, ztg_u = 0;\n";
    if (b.uses_k) out += "  int32_t ztg_k = 0;\n";
    append(out, b.lines);
    out += "  return ztg_avail - ztg_left;\n";
    if (uses_fail) out += "ztg_fail:\n  " + w.type_fn("free", n) + "(ztg_v);\n  return -1;\n";
    out += "}\n\n";
  }
  {
    body b;
    b.open("if (ztg_v->items)");
    // The elements are released before the array, because their pointers are stored in it. They
    // are not set to null afterwards, as the array goes away in the next statement.
    if (zg_has_strings(w.svc, elem)) {
      b.open("for (ztg_u = 0; ztg_u < ztg_v->count; ++ztg_u)");
      w.free_one(b, elem, elem_v);
      b.close();
    }
    b.add("zt_deallocate(ztg_v->items);");
    b.close();
    b.add("ztg_v->items = NULL;");
    b.add("ztg_v->count = 0;");
    out += "void " + w.type_fn("free", n) + "(" + t + " *ztg_v) {\n";
    if (zg_has_strings(w.svc, elem)) out += "  uint32_t ztg_u = 0;\n";
    append(out, b.lines);
    out += "}\n\n";
  }
}

// An optional value: a presence byte, then the value when it is 1.
void emit_optional_functions(writer& w, const zg_named& n, std::string& out) {
  // The functions for a value that may be absent. An absent one is a single zero byte; a present
  // int32 takes 1 + 4 = 5 bytes. The stored `value` is left unread while `present` is 0, so its
  // content need not be valid then.
  const int line = n.loc.line;
  const std::string t = zg_c_type(w.svc, n);
  const zg_typeref& elem = n.elem;
  const std::string v = "ztg_v->value";
  const bool fixed = zg_is_fixed(w.svc, elem);
  {
    body b;
    const std::string fn = w.type_fn("sizeof", n);
    b.add("if (!ztg_v->present) return 1;");
    if (fixed) {
      b.add("return " + std::to_string(1 + zg_wire_size(w.svc, elem)) + ";");
    } else {
      b.add("ztg_size = 1;");
      w.size_one(b, elem, v, {"return -1;"});
      b.open("if (ztg_size > INT32_MAX)");
      b.add(writer::site(10, fn, w.module, line));
      b.add("return -1;");
      b.close();
      b.add("return (int32_t)ztg_size;");
    }
    out += "int32_t " + fn + "(const " + t + " *ztg_v) {\n";
    if (!fixed) out += "  int64_t ztg_size = 0;\n";
    if (b.uses_k) out += "  int32_t ztg_k = 0;\n";
    append(out, b.lines);
    out += "}\n\n";
  }
  {
    body b;
    const std::string fn = w.type_fn("externalize", n);
    w.fn_ = fn;
    w.line_ = line;
    // Any value other than 0 in `present` is sent as 1, because the receiver refuses a presence
    // byte greater than 1.
    b.add("*ztg_p++ = ztg_v->present ? 1 : 0;");
    b.open("if (ztg_v->present)");
    w.put_one(b, elem, v, {"return -1;"});
    b.close();
    out += "int32_t " + fn + "(const " + t + " *ztg_v, uint8_t *ztg_out) {\n  uint8_t *ztg_p = ztg_out;\n";
    if (b.uses_k) out += "  int32_t ztg_k = 0;\n";
    append(out, b.lines);
    out += "  return (int32_t)(ztg_p - ztg_out);\n}\n\n";
  }
  {
    body b;
    const std::string fn = w.type_fn("internalize", n);
    b.add("memset(ztg_v, 0, sizeof *ztg_v);");
    // The length is tested first, so the byte is not looked at when none has arrived.
    b.open("if (ztg_left < 1 || ztg_q[0] > 1)");
    b.add(writer::site(9, fn, w.module, line));
    b.add("return -1;");
    b.close();
    b.add("ztg_left -= 1;");
    // The test reads the presence byte and steps over it in one go, so the cursor points at the
    // value or, when that is absent, at whatever follows the optional.
    b.open("if (*ztg_q++)");
    b.add("ztg_v->present = 1;   /* the value is cleared, so a failure releases what was read */");
    const bool strings = zg_has_strings(w.svc, elem);
    w.get_items(b, {{elem, v}}, fn, line, strings ? stmts{"goto ztg_fail;"} : stmts{"return -1;"});
    b.close();
    out += "int32_t " + fn + "(" + t + " *ztg_v, const uint8_t *ztg_in, int32_t ztg_avail) {\n";
    out += "  const uint8_t *ztg_q = ztg_in;\n  int32_t ztg_left = ztg_avail;\n";
    if (b.uses_k) out += "  int32_t ztg_k = 0;\n";
    if (b.uses_i) out += "  int32_t ztg_i = 0;\n";
    append(out, b.lines);
    out += "  return ztg_avail - ztg_left;\n";
    if (strings) out += "ztg_fail:\n  " + w.type_fn("free", n) + "(ztg_v);\n  return -1;\n";
    out += "}\n\n";
  }
  {
    body b;
    // The value is released only while `present` is set, and `present` is cleared afterwards. The
    // released pointer stays in `value`, so clearing the flag is what keeps a second call from
    // releasing it again.
    if (zg_has_strings(w.svc, elem)) {
      b.open("if (ztg_v->present)");
      w.free_item(b, elem, v);
      b.close();
      b.add("ztg_v->present = 0;");
    } else {
      b.add("ztg_v->present = 0;");
    }
    out += "void " + w.type_fn("free", n) + "(" + t + " *ztg_v) {\n";
    if (b.uses_i) out += "  int32_t ztg_i = 0;\n";
    append(out, b.lines);
    out += "}\n\n";
  }
}

std::string emit_records(const zg_service& s) {
  writer w{s, {}, s.base + "_records"};
  std::string fns;
  bool any = false;
  for (const zg_named& n : s.types) {
    if (n.is_extern || n.form == ZG_ENUM) continue;
    any = true;
    // The order of the tests picks the representation: optionals first, then sequences with bound
    // 0, which have their items on the heap. Sequences with a bound share the last branch with the
    // records.
    if (n.form == ZG_OPTIONAL) {
      fns += "/* optional " + n.name + " */\n";
      emit_optional_functions(w, n, fns);
    } else if (n.is_sequence && n.bound == 0) {
      fns += "/* sequence " + n.name + " (32-bit count) */\n";
      emit_unbounded_functions(w, n, fns);
    } else {
      fns += "/* " + std::string(n.is_sequence ? "sequence " : "record ") + n.name + " */\n";
      emit_type_functions(w, n, fns);
    }
  }
  std::string o = "/* " + s.base + "_records.c: external form of the records and sequences of the service \"" + s.name +
                  "\".\n * Generated by ztgen from " + s.base + ".zti; edit the interface file, not this one. */\n";
  o += "#include \"" + s.base + "_types.h\"\n\n";
  // ISO C wants at least one declaration in a source file, so a service without records gets an
  // unused type name.
  if (!any) return o + "typedef int ztg_no_records;   /* the service defines no records */\n";
  return o + emit_helpers(w.need) + fns;
}

// ---- the client module ----

// ---- stubs whose values would be large on the stack ----

// The bytes of a stub's locals in C: what a call of it keeps on the stack unless they go to the heap.
std::int64_t locals_size(const zg_service& s, const zg_proc& p, bool server) {
  // Adds up the sizes in memory, not on the wire. A server stub has a local for the result and for
  // every parameter; a client stub only for what a reply brings back, as it writes the `in` values
  // straight from the caller's arguments. The stub emitters move the locals to the heap when the
  // sum exceeds ZG_STACK_MAX.
  std::int64_t n = 0;
  if (p.calltype == ZG_CALL || server) n += zg_layout_of(s, p.result, false).size;
  for (const zg_param& a : p.params)
    if (server || (p.calltype == ZG_CALL && a.dir != ZG_IN)) n += zg_layout_of(s, a.type, false).size;
  return n;
}

// A prototype with the locals' struct as its last parameter.
std::string with_locals(std::string proto, const std::string& locals) {
  // "int f(void)" loses its last five characters and becomes "int f(struct ztg_locals_f *ztg_l)".
  // Any other list just gets the struct appended behind a comma.
  const std::string param = "struct " + locals + " *ztg_l";
  if (proto.size() >= 6 && proto.compare(proto.size() - 6, 6, "(void)") == 0)
    return proto.substr(0, proto.size() - 5) + param + ")";
  return proto.substr(0, proto.size() - 1) + ", " + param + ")";
}

// The struct of a stub's locals and the stub itself, which takes it from the heap (cleared), runs
// the body function with it and releases it; `no_memory` are the statements that end a stub
// without the struct (the allocator's error record stands).
std::string heap_wrapper(const std::string& type, const std::string& fn, const std::string& locals,
                         const std::string& proto, const std::vector<std::string>& args,
                         const std::vector<std::string>& no_memory) {
  // Splitting the stub in two gives the block a single place of release: the body function may
  // return from anywhere, and the wrapper still frees it. The body leaves the strings inside the
  // block to be released or handed on before it returns, because only the block itself is given
  // back here.
  std::string o = "/* the values of " + fn + "() are too large for the stack: they live in one block from\n"
                  " * zt_allocate */\n";
  o += proto + " {\n";
  o += "  struct " + locals + " *ztg_l =\n      (struct " + locals + " *)zt_allocate((int32_t)sizeof(struct " + locals +
       "));\n";
  o += "  " + type + (type.back() == '*' ? "" : " ") + "ztg_rv;\n";
  o += "  if (!ztg_l) {\n";
  // These lines stand inside the if block and must end in a return; otherwise the memset behind it
  // would write through the null pointer.
  for (const std::string& l : no_memory) o += "  " + l + "\n";
  o += "  }\n";
  o += "  memset(ztg_l, 0, sizeof *ztg_l);\n";
  o += "  ztg_rv = ztg_body_" + fn + "(" + join(args, ", ") + (args.empty() ? "" : ", ") + "ztg_l);\n";
  o += "  zt_deallocate(ztg_l);\n";
  o += "  return ztg_rv;\n}\n\n";
  return o;
}

std::string locals_struct(const std::string& locals, const std::vector<std::string>& members) {
  std::string o = "struct " + locals + " {\n";
  for (const std::string& m : members) o += "  " + m + "\n";
  return o + "};\n\n";
}

// The generated stub works in a fixed order: add up the size, allocate, write the values behind
// the header, call, read the reply into locals, and only then store into the caller's variables.
// Each step fails in its own way, because what has to be released differs: nothing, the call
// buffer, or the reply and the strings read from it.
void emit_client_stub(writer& w, const zg_proc& p, std::string& out) {
  const zg_service& s = w.svc;
  const std::string fn = stub_name(s, p);
  const std::string fail = fail_value(p.result);
  // The interface can set the line reported in error records; without one it is the line of the
  // procedure's declaration.
  const int line = p.client_errline ? p.client_errline : p.loc.line;
  w.fn_ = fn;
  w.line_ = line;
  // data after the last field; an extensible procedure skips what a later version appended
  const bool check_rest = s.refuse_trailing && p.calltype == ZG_CALL && !p.extensible;
  const std::string sid = "_" + s.name + "_import";
  body b;
  std::vector<std::string> decls, clears;
  // Decided before any name is made, since w.lv and w.local below give different text for the
  // stack and for the heap.
  w.heap = locals_size(s, p, false) > ZG_STACK_MAX;
  w.heap_members.clear();

  // what is sent: the 'in' and 'in out' parameters, in order
  std::vector<writer::item> send, recv;
  std::vector<writer::since_item> later;   // what comes back of a later version's appended values
  // Starts with the header and takes in all values of fixed size. With nothing of varying size it
  // is the final constant; otherwise it is the start value of ztg_size.
  std::int64_t fixed = CALLHDR_LEN;
  bool varsize = false;
  for (const zg_param& a : p.params) {
    if (a.dir == ZG_OUT) continue;
    // Values handed over by pointer are written as "(*name)", so the same generating code can
    // treat every value as an lvalue. Arrays and plain `in` values are used by their name.
    const bool by_ptr = a.dir == ZG_INOUT || w.by_pointer(a.type);
    send.push_back({a.type, a.type.dim || !by_ptr ? a.name : "(*" + a.name + ")"});
    if (zg_is_fixed(s, a.type)) fixed += zg_wire_size(s, a.type);
    else varsize = true;
  }
  // what comes back: the result, then the 'out' and 'in out' parameters
  if (p.calltype == ZG_CALL) {
    if (p.result.kind != ZG_VOID) {
      // The result is read before the parameters, in the order in which emit_server_stub lines
      // them up for the reply. Changing one side alone would make the values land in each other's
      // places.
      recv.push_back({p.result, w.lv("ztg_result")});
      w.local(decls, clears, p.result, "ztg_result");
    }
    for (const zg_param& a : p.params) {
      if (a.dir == ZG_IN) continue;
      // Appended values are read last and may be missing when the server is older; they then get
      // their default.
      if (a.since) later.push_back({a.type, w.lv("ztg_a_" + a.name), &a.def});
      else recv.push_back({a.type, w.lv("ztg_a_" + a.name)});
      w.local(decls, clears, a.type, "ztg_a_" + a.name);
    }
  }

  // A new service's contract: after a failure every 'out' and 'in out' value is empty; an 'in out'
  // value owns what it holds, which the stub releases when it stores the new value or empties it.
  body e;
  bool empties = false;
  if (s.clear_outs && p.calltype == ZG_CALL) {
    for (const zg_param& a : p.params) {
      if (a.dir == ZG_IN) continue;
      empties = true;
      // Only an `in out` value already owns memory when the stub is called, so only that is
      // released. An `out` variable may hold anything beforehand and is overwritten without being
      // looked at.
      if (a.dir == ZG_INOUT) w.free_item(e, a.type, a.type.dim ? a.name : "(*" + a.name + ")");
      // An array parameter is a pointer inside the function, so sizeof of the name would give the
      // pointer's size. The dimension times the size of an element gives that of the array.
      if (a.type.dim) e.add("memset(" + a.name + ", 0, " + std::to_string(a.type.dim) + " * sizeof *" + a.name + ");");
      else if (a.type.kind == ZG_STRING) e.add("*" + a.name + " = NULL;");
      else if (a.type.kind == ZG_BYTES || w.by_pointer(a.type)) e.add("memset(" + a.name + ", 0, sizeof *" + a.name + ");");
      else e.add("*" + a.name + " = 0;");
    }
    e.add("return " + fail + ";");
  }
  // How a stub fails while it holds no memory. Failures after the allocation put their releases in
  // front of these statements.
  const stmts give_up{empties ? "goto ztg_empty;" : "return " + fail + ";"};
  if (varsize) {
    for (const writer::item& it : send) w.size_item(b, it.type, it.lvalue, give_up);
    // Tested before the sum is cast to int32_t for the allocator, where a larger one would change
    // its value.
    b.when("ztg_size > INT32_MAX", stmts{writer::site(10, fn, w.module, line)} + give_up);
  }
  const std::string count = varsize ? "(int32_t)ztg_size" : std::to_string(fixed);
  b.add("ztg_buf = (uint8_t *)zt_allocate(" + count + ");");
  b.when("!ztg_buf", give_up);
  b.add("memset(ztg_buf, 0, ZT_CALLHDR_LEN);   /* the runtime writes the header but its reserved bytes */");
  if (!send.empty()) {
    b.add("ztg_p = ztg_buf + ZT_CALLHDR_LEN;");
    // From here on a refused value must also release the call buffer. It is freed through ztg_buf,
    // as ztg_p has moved on or is null after a string that was too long.
    for (const writer::item& it : send) w.put_item(b, it.type, it.lvalue, stmts{"zt_deallocate(ztg_buf);"} + give_up);
  }
  const std::string args = sid + ", " + std::to_string(p.number) + ", " + num32(p.check) + ", ztg_buf, " + count;
  bool strings = false;
  if (p.calltype != ZG_CALL) {
    // Nothing comes back for these two kinds, so the stub ends with the result of the send. As
    // with zt_call below, it does not touch or release ztg_buf once that has been handed over.
    b.add(std::string("return zt_send_call(") + (p.calltype == ZG_NORESULT ? "ZT_RPC_NORESULT" : "ZT_RPC_MESSAGE") +
          ", " + args + ");");
  } else {
    b.add("ztg_r = zt_call(ZT_RPC_CALL, " + args + ");");
    b.when("!ztg_r", give_up);
    if (!recv.empty() || !later.empty() || check_rest) {
      b.add("ztg_sd = zt_sgetptr(" + sid + ");");
      // The length of the reply comes from the descriptor of the import, because zt_call gives
      // only the pointer. Without a descriptor it counts as 0, so the first value expected fails
      // as a short message instead of being read from unknown bytes.
      b.add("ztg_left = ztg_sd ? ztg_sd->rxcall.recvlen : 0;   /* the reply data that arrived */");
      if (!recv.empty() || !later.empty()) b.add("ztg_q = ztg_r;");
      for (const writer::item& it : recv) strings = strings || zg_has_strings(s, it.type);
      for (const writer::since_item& it : later) strings = strings || zg_has_strings(s, it.type);
      // with nothing to release, a short reply needs no cleanup label
      const stmts bad_reply = strings ? stmts{"goto ztg_fail;"} : stmts{"zt_deallocate(ztg_r);"} + give_up;
      w.get_items(b, recv, fn, line, bad_reply);
      w.get_since(b, later, fn, line, bad_reply);
      if (check_rest) b.when("ztg_left != 0", stmts{writer::site(9, fn, w.module, line)} + bad_reply);
      // The caller's variables are written only after the whole reply has been read and checked,
      // so a bad reply never leaves some of them new and others old. For an `in out` value that
      // owns memory the old content is released just before the new one takes its place.
      for (const zg_param& a : p.params) {
        if (a.dir == ZG_IN) continue;
        if (empties && a.dir == ZG_INOUT) w.free_item(b, a.type, a.type.dim ? a.name : "(*" + a.name + ")");
        const std::string v = w.lv("ztg_a_" + a.name);
        // The local is a true array, so sizeof of it gives all its bytes, which it would not do
        // for the parameter. Strings are moved by copying their pointers: from here on the caller
        // owns them, and the success path does not release them.
        if (a.type.dim) b.add("memcpy(" + a.name + ", " + v + ", sizeof " + v + ");");
        else b.add("*" + a.name + " = " + v + ";");
      }
    }
    b.add("zt_deallocate(ztg_r);");
    b.add(p.result.kind == ZG_VOID ? "return 0;" : "return " + w.lv("ztg_result") + ";");
  }
  body f;   // after a short reply: release what was read, then the reply
  if (strings) {
    for (const writer::item& it : recv) w.free_item(f, it.type, it.lvalue);
    for (const writer::since_item& it : later) w.free_item(f, it.type, it.lvalue);
    f.add("zt_deallocate(ztg_r);");
    // When the out values are to be emptied there is no return here on purpose: the code runs on
    // into ztg_empty, which follows directly, empties them and returns.
    if (!empties) f.add("return " + fail + ";");
  }

  const std::string comment = "/* procedure " + std::to_string(p.number) + ", check value " + num32(p.check) + ": " +
                              calltype_text(p.calltype) + " */\n";
  const std::string locals = "ztg_locals_" + fn;
  if (w.heap) {
    out += locals_struct(locals, w.heap_members);
    out += "static " + with_locals(prototype(w, stub_result(w, p), "ztg_body_" + fn, p), locals) + " {\n";
  } else {
    out += comment;
    out += prototype(w, stub_result(w, p), fn, p) + " {\n";
  }
  out += "  uint8_t *ztg_buf = NULL;\n";
  if (!send.empty()) out += "  uint8_t *ztg_p = NULL;\n";
  if (p.calltype == ZG_CALL) out += "  uint8_t *ztg_r = NULL;\n";
  const bool reads = !recv.empty() || !later.empty();
  if (reads) out += "  const uint8_t *ztg_q = NULL;\n";
  if (reads || check_rest) out += "  int32_t ztg_left = 0;\n  service_descriptor *ztg_sd = NULL;\n";
  if (varsize) out += "  int64_t ztg_size = " + std::to_string(fixed) + ";\n";
  if (b.uses_k) out += "  int32_t ztg_k = 0;\n";
  // The three bodies end up in the same C function, so the index is declared when any one of them
  // loops. The value ztg_k needs no such test, as releasing and emptying do not use it.
  if (b.uses_i || f.uses_i || e.uses_i) out += "  int32_t ztg_i = 0;\n";
  for (const std::string& d : decls) out += "  " + d + "\n";
  for (const std::string& c : clears) out += "  " + c + "\n";
  append(out, b.lines);
  if (strings) {
    out += "ztg_fail:\n";
    append(out, f.lines);
  }
  if (empties) {
    out += "ztg_empty:   /* every out value left empty */\n";
    append(out, e.lines);
  }
  out += "}\n\n";
  if (w.heap) {
    std::vector<std::string> names, no_memory;
    for (const zg_param& a : p.params) names.push_back(a.name);
    // The emptying statements name only the caller's parameters, never the struct, so they can
    // also run when the struct could not be allocated. In the wrapper they stand in a block of
    // their own and need their own index.
    if (e.uses_i) no_memory.push_back("int32_t ztg_i = 0;");
    if (empties) no_memory.insert(no_memory.end(), e.lines.begin(), e.lines.end());
    else no_memory.push_back("  return " + fail + ";");
    out += comment +
           heap_wrapper(stub_result(w, p), fn, locals, prototype(w, stub_result(w, p), fn, p), names, no_memory);
  }
  // The same writer goes on to the next procedure, so the mode is put back after each stub.
  w.heap = false;
}

// The procedures' names, by number: DECL[n] = {...};
std::string names_table(const std::string& decl, const zg_service& s) {
  // The position in the table is the position of the procedure in the service, the same order the
  // server's tables are written in.
  std::vector<std::string> names;
  for (const zg_proc& p : s.procs) names.push_back("\"" + p.name + "\"");
  return decl + "[" + std::to_string(s.procs.size()) + "] = {" + join(names, ", ") + "};\n";
}

// The interface text as a byte array (a string literal that long is beyond what C promises).
std::string interface_array(const zg_service& s) {
  const std::string& t = s.interface_text;
  std::string o = "/* The interface text of the service, without comments: what ztinfo gives as its description. */\n";
  o += "const char _" + s.name + "_interface[" + std::to_string(t.size() + 1) + "] = {";
  // The loop runs one step past the text to add the terminating zero, so the array has size + 1
  // elements, as the header declares it. A text of 20 bytes gives 21 numbers in two rows. Each
  // byte is printed as 0 to 255 whatever the signedness of char, and the last comma is taken off
  // afterwards.
  for (std::size_t i = 0; i <= t.size(); ++i) {
    if (i % 16 == 0) o += "\n   ";
    o += " " + std::to_string(i < t.size() ? static_cast<unsigned char>(t[i]) : 0) + ",";
  }
  o.pop_back();
  return o + "};\n";
}

std::string emit_client(const zg_service& s) {
  writer w{s, {}, s.client_errfile.empty() ? s.base + "_client" : s.client_errfile};
  std::string fns;
  // The stubs are generated before any other text, because that fills w.need, from which
  // emit_helpers later writes the helpers in front of them.
  for (const zg_proc& p : s.procs) emit_client_stub(w, p, fns);
  std::string o = "/* " + s.base + "_client.c: client stubs of the service \"" + s.name + "\" (number " +
                  std::to_string(s.number) + ").\n * Generated by ztgen from " + s.base +
                  ".zti; edit the interface file, not this one. */\n";
  o += "#include \"" + s.base + "_client.h\"\n\n";
  o += "int32_t _" + s.name + "_import = -1;\n\n";
  // When the interface leaves the call timeout to the program, import_NAME gets a further
  // parameter and passes it on; otherwise the number is written into the call. The header makes
  // the same choice, so the prototype and the definition agree.
  const bool tmo_arg = s.import_calltmo == ZG_TMO_ARGUMENT;
  o += "/* The sid of the new import (also kept in _" + s.name + "_import), or -1 with the error record set. */\n";
  if (s.describe) o += names_table("static const char *const ztg_names", s) + "\n";
  o += "int import_" + s.name + "(const char *host, uint16_t port" + (tmo_arg ? ", uint16_t tmo" : "") + ") {\n";
  // Reset first, so that after a failed import the stubs do not go on using an older one by
  // accident.
  o += "  _" + s.name + "_import = -1;\n";
  o += std::string(s.describe ? "  if (" : "  return ") + "import_service(\"" + s.name + "\", host, port, " +
       std::to_string(s.as_caller) + ", " + std::to_string(s.server_type) +
       ", 0, 0, 0, NULL, 800, p_rx, p_null, p_null, " + std::to_string(s.import_xport_tmo) + ", " +
       (tmo_arg ? "tmo" : std::to_string(s.import_calltmo)) + ", " + std::to_string(s.mode) +
       ",\n                        0, 0, 0, 20, " + std::to_string(s.number) + ", &_" + s.name + "_import)" +
       (s.describe ? " < 0)\n    return -1;\n" : ";\n");
  if (s.describe)   // the names of its metrics
    o += "  zt_describe_service(_" + s.name + "_import, NULL, ztg_names, " + std::to_string(s.procs.size()) +
         ");\n  return _" + s.name + "_import;\n";
  o += "}\n\n";
  o += "/* Makes sid the import the stubs call through; gives the previous one. */\n";
  // All stubs of the module call through the one variable, so binding another sid redirects every
  // one of them. Returning the previous sid lets a caller restore it afterwards.
  o += "int bind_" + s.name + "(int sid) {\n  int previous = _" + s.name + "_import;\n  _" + s.name +
       "_import = sid;\n  return previous;\n}\n\n";
  o += "/* Releases the import sid; the stubs have no import afterwards. */\n";
  o += "int free_" + s.name + "(int sid) {\n  int rc = free_service(sid);\n  _" + s.name +
       "_import = -1;\n  return rc;\n}\n\n";
  return o + emit_helpers(w.need) + fns;
}

// ---- the server module ----

void emit_server_stub(writer& w, const zg_proc& p, std::string& out) {
  // A server stub gets the call data and its length, and gives back the reply and its length
  // through the same ztg_len. It returns 0 when the reply is complete and -1 otherwise. The order
  // is strict: all arguments are read and checked, then the implementation runs, then its values
  // are measured and written.
  const zg_service& s = w.svc;
  const std::string fn = server_stub_name(s, p);
  const int line = p.server_errline ? p.server_errline : p.loc.line;
  w.fn_ = fn;
  w.line_ = line;
  body b;
  std::vector<std::string> decls, clears;
  std::vector<writer::item> recv, send;
  std::vector<writer::since_item> later;   // what a later version appended
  std::vector<std::string> args;
  bool cleanup = false;
  w.heap = locals_size(s, p, true) > ZG_STACK_MAX;
  w.heap_members.clear();

  // Each parameter has a cleared local, the `out` ones too, so the implementation starts with
  // zeros and null pointers, and the cleanup can tell whether it stored something.
  for (const zg_param& a : p.params) {
    const std::string v = w.lv("ztg_a_" + a.name);
    w.local(decls, clears, a.type, "ztg_a_" + a.name);
    cleanup = cleanup || zg_has_strings(s, a.type);
    if (a.dir != ZG_OUT && !a.since) recv.push_back({a.type, v});
    if (a.dir != ZG_OUT && a.since) later.push_back({a.type, v, &a.def});
    // Arrays pass as they are, since their name already gives a pointer, and plain `in` values are
    // passed by value. Everything else goes by address, matching param_decl: an `in` record
    // arrives as "const note *", an `out` int32 as "int32_t *".
    const bool by_value = a.type.dim || (a.dir == ZG_IN && !w.by_pointer(a.type));
    args.push_back(by_value ? v : "&" + v);
  }
  std::int64_t fixed = REPLYHDR_LEN;
  bool varsize = false;
  if (p.result.kind != ZG_VOID) {
    w.local(decls, clears, p.result, "ztg_result");
    cleanup = cleanup || p.result.kind == ZG_STRING;
    send.push_back({p.result, w.lv("ztg_result")});
  }
  for (const zg_param& a : p.params)
    if (a.dir != ZG_IN) send.push_back({a.type, w.lv("ztg_a_" + a.name)});
  for (const writer::item& it : send) {
    if (zg_is_fixed(s, it.type)) fixed += zg_wire_size(s, it.type);
    else varsize = true;
  }
  // As soon as one argument or the result can own memory, every exit has to pass the releases at
  // ztg_done. A stub without such values simply returns.
  const stmts on_fail{cleanup ? "goto ztg_done;" : "return -1;"};

  if (!recv.empty()) w.get_items(b, recv, fn, line, on_fail);
  w.get_since(b, later, fn, line, on_fail);
  // an extensible procedure skips what a later version appended
  const bool check_rest = s.refuse_trailing && !p.extensible;
  // Tested before the call, so the implementation does not run for a message with more data than
  // the interface describes.
  if (check_rest) b.when("ztg_left != 0", stmts{writer::site(9, fn, w.module, line)} + on_fail);
  const std::string call = impl_name(s, p) + "(" + join(args, ", ") + ");";
  b.add(p.result.kind != ZG_VOID ? w.lv("ztg_result") + " = " + call : call);
  if (varsize) {
    // The sizes can be added up only after the call, because the implementation decides how long
    // its strings and sequences are.
    for (const writer::item& it : send) w.size_item(b, it.type, it.lvalue, on_fail);
    b.when("ztg_size > INT32_MAX", stmts{writer::site(10, fn, w.module, line)} + on_fail);
  }
  const std::string count = varsize ? "(int32_t)ztg_size" : std::to_string(fixed);
  b.add("ztg_p = (uint8_t *)zt_allocate(" + count + ");");
  // The pointer is handed over before the values are written. When one of them is then refused,
  // the stub returns -1 without releasing the buffer, which by now belongs to the dispatcher;
  // releasing it here as well would free it twice.
  b.add("*ztg_reply = ztg_p;   /* the dispatcher fills the 16-byte reply header, sends and frees it */");
  b.add("*ztg_len = " + count + ";");
  b.when("!ztg_p", on_fail);
  b.add("memset(ztg_p, 0, ZT_REPLYHDR_LEN);   /* the dispatcher writes the header but its reserved bytes */");
  if (!send.empty()) {
    b.add("ztg_p += ZT_REPLYHDR_LEN;");
    for (const writer::item& it : send) w.put_item(b, it.type, it.lvalue, on_fail);
  }
  // These run on success and on failure alike. What the implementation puts into an `out` string
  // must therefore come from zt_allocate, and it must not keep a pointer to an argument after it
  // returns.
  body f;   // the strings of the arguments and the result, as the implementation left them
  for (const zg_param& a : p.params) w.free_item(f, a.type, w.lv("ztg_a_" + a.name));
  if (p.result.kind == ZG_STRING) w.free_item(f, p.result, w.lv("ztg_result"));

  const std::string comment = "/* procedure " + std::to_string(p.number) + ", check value " + num32(p.check) + " */\n";
  const std::string locals = "ztg_locals_" + fn;
  const std::string proto = "int " + fn + "(uint8_t *ztg_data, uint8_t **ztg_reply, int32_t *ztg_len)";
  if (w.heap) {
    out += locals_struct(locals, w.heap_members);
    out += "static " +
           with_locals("int ztg_body_" + fn + "(uint8_t *ztg_data, uint8_t **ztg_reply, int32_t *ztg_len)", locals) +
           " {\n";
  } else {
    out += comment + proto + " {\n";
  }
  const bool reads = !recv.empty() || !later.empty();
  if (reads) out += "  const uint8_t *ztg_q = ztg_data;\n";
  // The length is copied at the start, because *ztg_len is later overwritten with the size of the
  // reply.
  if (reads || check_rest) out += "  int32_t ztg_left = *ztg_len;   /* the call data that arrived */\n";
  out += "  uint8_t *ztg_p = NULL;\n";
  if (varsize) out += "  int64_t ztg_size = " + std::to_string(fixed) + ";\n";
  if (b.uses_k) out += "  int32_t ztg_k = 0;\n";
  if (b.uses_i || f.uses_i) out += "  int32_t ztg_i = 0;\n";
  // The result starts as a failure, so a jump to ztg_done from anywhere returns -1. Only a stub
  // that reaches its end sets it to 0.
  if (cleanup) out += "  int ztg_rc = -1;\n";
  for (const std::string& d : decls) out += "  " + d + "\n";
  // This is a statement, so it has to stand behind all the declarations. It is needed only when
  // the procedure takes no data and the parameter is unused.
  if (!reads) out += "  (void)ztg_data;\n";
  for (const std::string& c : clears) out += "  " + c + "\n";
  append(out, b.lines);
  if (!cleanup) {
    out += "  return 0;\n}\n\n";
  } else {
    out += "  ztg_rc = 0;\nztg_done:\n";
    append(out, f.lines);
    out += "  return ztg_rc;\n}\n\n";
  }
  if (w.heap)   // without the block, the allocator's error record makes the dispatcher answer with it
    out += comment + heap_wrapper("int", fn, locals, proto, {"ztg_data", "ztg_reply", "ztg_len"}, {"  return -1;"});
  w.heap = false;
}

// The dispatcher leaves a message's data in zt_last_msg and runs no procedure. export_NAME adds
// this module's runner to the runtime's, and zt_serve_messages (which serve_NAME calls, as does the
// serve function of every other service) hands each message that arrived to its service's runner.
std::string emit_serve(const zg_service& s) {
  std::vector<std::string> flags;
  // One flag per procedure, in the order of the procedure table, so the runner can look up whether
  // the number in a message names a message at all.
  for (const zg_proc& p : s.procs) flags.push_back(p.calltype == ZG_MESSAGE ? "1" : "0");
  const std::string n = std::to_string(s.procs.size());
  std::string o;
  o += "static const uint8_t ztg_is_message[" + n + "] = {" + join(flags, ", ") + "};\n\n";
  o += "/* A message of this service that has just arrived: its implementation runs, through the server\n"
       " * stub, with the data; the buffer is released and zt_last_msg cleared. One that cannot run is\n"
       " * counted in zt_msg_dropped. 1 when the message was this service's. */\n";
  // Returning 0 means "not mine" and leaves everything as it was, so another service's runner can
  // still take the message. Once it is recognised, zt_last_msg is cleared before the
  // implementation runs and the data is released on every path. The procedure number is tested
  // against the table's size before it is used as an index.
  o += "static int ztg_run_message(void) {\n"
       "  service_descriptor *sd = zt_sgetptr(_" + s.name + "_export);\n"
       "  uint8_t *data = zt_last_msg;\n"
       "  uint8_t *reply = NULL;\n"
       "  int32_t len = 0;\n"
       "  /* this module's export, not another that took its slot once it was released */\n"
       "  if (!data || !sd || zt_lastcd != sd || sd->procedures != _" + s.name + "_procedures ||\n"
       "      zt_lastcallh.type != ZT_RPC_MESSAGE || zt_lastcallh.s_id != sd->s_id)\n"
       "    return 0;\n"
       "  zt_last_msg = NULL;\n"
       "  len = (int32_t)zt_lastcallh.len - ZT_CALLHDR_LEN;\n"
       "  if (zt_last_proc < 0 || zt_last_proc >= " + n + " || !ztg_is_message[zt_last_proc]) {\n"
       "    zt_set_error(ZT_ET_RUNTIME, ZTE_NOPROC, \"\", \"" + s.base + "_server\", " +
       std::to_string(s.loc.line) + ");\n"
       "    zt_drop_message();   /* sent to a procedure that is not a message */\n"
       "  } else if (_" + s.name + "_procedures[zt_last_proc](data, &reply, &len) != 0) {\n"
       "    zt_drop_message();   /* data that does not decode (the error record says why) */\n"
       "  }\n"
       "  if (reply) zt_deallocate(reply);   /* a message has no reply */\n"
       "  zt_deallocate(data);\n"
       "  return 1;\n"
       "}\n\n";
  o += "int serve_" + s.name + "(void) { return zt_serve_messages(); }\n\n";
  return o;
}

std::string emit_server(const zg_service& s) {
  writer w{s, {}, s.server_errfile.empty() ? s.base + "_server" : s.server_errfile};
  std::string fns;
  for (const zg_proc& p : s.procs) emit_server_stub(w, p, fns);
  const std::string n = std::to_string(s.procs.size());
  std::string o = "/* " + s.base + "_server.c: server stubs and tables of the service \"" + s.name + "\" (number " +
                  std::to_string(s.number) + ").\n * The implementations are the application's, declared in " +
                  s.base + ".h. Generated by ztgen from " + s.base + ".zti; edit the\n * interface file, not this one. */\n";
  if (s.server_cxx)
    o += "#ifndef __cplusplus\n#error \"" + s.base + "_server.c is compiled as C++: its stubs and implementations are C++ functions\"\n#endif\n";
  o += "#include \"" + s.base + "_server.h\"\n\n";
  std::vector<std::string> stubs, perms, checks;
  // The three tables are filled in one loop, so entry i of each belongs to the same procedure.
  for (const zg_proc& p : s.procs) {
    stubs.push_back(server_stub_name(s, p));
    perms.push_back(std::to_string(p.permission));
    checks.push_back(num32(p.check));
  }
  o += "int32_t _" + s.name + "_export = -1;\n\n";
  o += "/* The sid of the exported service (also kept in _" + s.name + "_export), or -1 with the error record set. */\n";
  if (s.describe) o += interface_array(s) + names_table("const char *const _" + s.name + "_names", s) + "\n";
  const bool messages = has_messages(s);
  // export_NAME refers to the runner, which is defined only behind the procedure table it uses, so
  // it has to be declared here first.
  if (messages) o += "static int ztg_run_message(void);\n\n";
  o += "int export_" + s.name + "(int32_t port) {\n";
  // With nothing to do afterwards the generated function returns the result of export_service
  // directly and needs no variable for the sid.
  const bool after = messages || s.describe;   // what follows a successful export
  if (after) o += "  int ztg_sid;\n";
  o += "  _" + s.name + "_export = -1;\n";
  o += std::string(after ? "  ztg_sid = " : "  return ") + "export_service(\"" + s.name +
       "\", NULL, (uint16_t)port, " + std::to_string(s.as_caller) + ", " + std::to_string(s.server_type) + ", 0, 0, 0, NULL, 800, p_rx, p_null, p_null, " +
       std::to_string(s.export_xport_tmo) + ", " + std::to_string(s.export_calltmo) + ", " + std::to_string(s.mode) +
       ",\n                        0, 0, 0, 20, _" + s.name + "_procedures, " + n + ", _" + s.name + "_permission, _" +
       s.name + "_random, " + std::to_string(s.number) + ", &_" + s.name + "_export);\n";
  if (after) {
    // A failed export ends here, so neither a description nor a message runner is registered for a
    // service that does not exist.
    o += "  if (ztg_sid < 0) return -1;\n";
    if (s.describe)   // what the server tells of the service
      o += "  zt_describe_service(ztg_sid, _" + s.name + "_interface, _" + s.name + "_names, " + n + ");\n";
    if (messages)   // its messages run under the serve function of any service of the process
      o += "  zt_add_msg_runner(ztg_run_message);\n";
    o += "  return ztg_sid;\n";
  }
  o += "}\n\n";
  o += emit_helpers(w.need);
  o += fns;
  // The tables follow the stubs they name. The runner comes after the procedure table, which it
  // compares with the descriptor's and calls through.
  o += "const zt_procedure _" + s.name + "_procedures[" + n + "] = {\n    " + join(stubs, ", ") + "};\n";
  if (has_messages(s)) o += "\n" + emit_serve(s);
  o += "const uint16_t _" + s.name + "_permission[" + n + "] = {" + join(perms, ", ") + "};\n";
  // The check values sent by the client stubs come from the same field of each procedure, so both
  // sides agree when they are generated from the same interface.
  o += "const int32_t _" + s.name + "_random[" + n + "] = {" + join(checks, ", ") + "};\n";
  return o;
}

}  // namespace

zg_output zg_emit(const zg_service& svc) {
  const headers h = emit_headers(svc);
  // The values are matched to the members of zg_output by position: the common header, the client,
  // server and records modules, then the types, client and server headers. Four of them are plain
  // text of the same type, so a swapped pair would compile without a word.
  return {h.all, emit_client(svc), emit_server(svc), emit_records(svc), h.types, h.client, h.server};
}
