// lang: what the interface language says about a parsed service beside its grammar: sizes on the
// wire, and the check values derived from a procedure's flattened signature.
#include <string>

#include "ztgen/ztgen.h"

namespace {

// Valid only when t.kind is ZG_NAMED, since only then does t.named index svc.types; the callers
// here test the kind first. The result refers into svc.types, and the memo fields that the
// functions below fill are written through it.
const zg_named& named(const zg_service& svc, const zg_typeref& t) { return svc.types[std::size_t(t.named)]; }

// A dim of 0 means the type is not an array, so the size of one value passes through unchanged.
std::int64_t times_dim(std::int64_t one, const zg_typeref& t) { return t.dim ? one * t.dim : one; }

}  // namespace

// These spellings go into the signature text that is hashed into check values, and into the
// dissector's table, so changing one changes the check value of each procedure whose signature
// contains it. ZG_NAMED and ZG_VOID give an empty string because callers write those two
// themselves.
const char* zg_kind_name(zg_kind k) {
  switch (k) {
    case ZG_CHAR: return "char";
    case ZG_BOOLEAN: return "boolean";
    case ZG_INT8: return "int8";
    case ZG_UINT8: return "uint8";
    case ZG_INT16: return "int16";
    case ZG_UINT16: return "uint16";
    case ZG_WORD16: return "word16";
    case ZG_INT32: return "int32";
    case ZG_UINT32: return "uint32";
    case ZG_WORD32: return "word32";
    case ZG_INT64: return "int64";
    case ZG_UINT64: return "uint64";
    case ZG_FLOAT: return "float";
    case ZG_DOUBLE: return "double";
    case ZG_STRING: return "string";
    case ZG_BYTES: return "bytes";
    case ZG_NAMED: case ZG_VOID: return "";
  }
  return "";
}

// Strings and bytes count as variable even where bytes has a bound. For a named type a negative
// fixed marks a variable size. The array dimension plays no part, as it only repeats the element.
bool zg_is_fixed(const zg_service& svc, const zg_typeref& t) {
  if (t.kind == ZG_STRING || t.kind == ZG_BYTES) return false;
  if (t.kind == ZG_NAMED) return named(svc, t).fixed >= 0;
  return true;
}

// For strings and bytes this is a minimum and not a size, so zg_wire_size and one_layout deal with
// those two kinds before they come here.
static std::int64_t basic_size(zg_kind k) {
  switch (k) {
    case ZG_CHAR: case ZG_BOOLEAN: case ZG_INT8: case ZG_UINT8: return 1;
    case ZG_INT16: case ZG_UINT16: case ZG_WORD16: return 2;
    case ZG_INT32: case ZG_UINT32: case ZG_WORD32: case ZG_FLOAT: return 4;
    case ZG_INT64: case ZG_UINT64: case ZG_DOUBLE: return 8;
    case ZG_STRING: return 2;   // the fewest: a null string
    case ZG_BYTES: return 4;    // the fewest: no bytes
    case ZG_NAMED: case ZG_VOID: return 0;
  }
  return 0;
}

// Strings and bytes give 0, but a variable named type gives a negative number, multiplied by dim
// if it is an array. Ask zg_is_fixed first instead of comparing with one particular value.
std::int64_t zg_wire_size(const zg_service& svc, const zg_typeref& t) {
  if (t.kind == ZG_STRING || t.kind == ZG_BYTES) return 0;
  return times_dim(t.kind == ZG_NAMED ? named(svc, t).fixed : basic_size(t.kind), t);
}

// The fewest bytes a value can take on the wire: sequences count as empty, optionals as absent,
// and fields with since as not sent. An extensible record of an int32, a string[3] and a later
// int64 gives 4 + 4 + 3 * 2 = 14.
std::int64_t zg_min_size(const zg_service& svc, const zg_typeref& t) {
  if (t.kind != ZG_NAMED) return times_dim(basic_size(t.kind), t);
  const zg_named& n = named(svc, t);
  // A negative memo means not computed yet. It holds the size of one value without dim, so
  // references with different dimensions share it; the type must not change once it has been
  // filled.
  if (n.memo_min >= 0) return times_dim(n.memo_min, t);
  std::int64_t one = 0;
  switch (n.form) {
    case ZG_RECORD:   // an extensible one: its length, and what its first version has
      if (n.extensible) one = 4;
      for (const zg_field& f : n.fields)
        if (!f.since) one += zg_min_size(svc, f.type);
      break;
    case ZG_SEQUENCE: one = n.bound ? 2 : 4; break;
    case ZG_ENUM: one = 4; break;
    case ZG_OPTIONAL: one = 1; break;
  }
  n.memo_min = one;
  return times_dim(one, t);
}

bool zg_has_strings(const zg_service& svc, const zg_typeref& t) {
  if (t.kind == ZG_STRING || t.kind == ZG_BYTES) return true;
  return t.kind == ZG_NAMED && named(svc, t).has_strings;
}

// Writes a type by its structure. The name of a named type never appears, so renaming a type keeps
// the check value; field and enumerator names appear only with names set. A record of int32 a and
// string b[3] gives "{int32,string[3]}", or "{int32 a,string[3] b}" with names. zg_flatten_length
// counts this same text, so the two must change together.
std::string zg_flatten_as(const zg_service& svc, const zg_typeref& t, bool names) {
  std::string s;
  if (t.kind == ZG_NAMED) {
    const zg_named& n = named(svc, t);
    switch (n.form) {
      case ZG_RECORD: {
        s = n.extensible ? "ext{" : "{";
        // A flag and not the field's index decides the comma, because a skipped field must not
        // leave one behind.
        bool first = true;
        for (const zg_field& f : n.fields) {
          if (f.since) continue;   // what later versions appended travels apart from the check
          s += (first ? "" : ",") + zg_flatten_as(svc, f.type, names) + (names ? " " + f.name : "");
          first = false;
        }
        s += "}";
        break;
      }
      case ZG_SEQUENCE:
        s = "sequence<" + zg_flatten_as(svc, n.elem, names) + (n.bound ? "," + std::to_string(n.bound) : "") + ">";
        break;
      case ZG_ENUM:
        s = "enum{";
        for (std::size_t i = 0; i < n.values.size(); ++i)
          s += (i ? "," : "") + (names ? n.values[i].name + "=" : "") + std::to_string(n.values[i].value);
        s += "}";
        break;
      case ZG_OPTIONAL: s = "optional<" + zg_flatten_as(svc, n.elem, names) + ">"; break;
    }
  } else if (t.kind == ZG_VOID) {
    s = "void";
  } else {
    s = zg_kind_name(t.kind);
    if (t.kind == ZG_BYTES && t.bound) s += "<" + std::to_string(t.bound) + ">";
  }
  if (t.dim) s += "[" + std::to_string(t.dim) + "]";
  return s;
}

std::string zg_flatten(const zg_service& svc, const zg_typeref& t) { return zg_flatten_as(svc, t, false); }

namespace {

// Nested types can double the text at each level, so lengths stop at this ceiling. Two values up
// to it still add up within 64 bits.
constexpr std::int64_t FLAT_SATURATED = std::int64_t(1) << 60;
std::int64_t flat_add(std::int64_t a, std::int64_t b) { return a > FLAT_SATURATED - b ? FLAT_SATURATED : a + b; }
// The minus sign of a negative enumerator is counted too, as it is in the flattened text.
std::int64_t digits(std::int64_t v) { return std::int64_t(std::to_string(v).size()); }

}  // namespace

// The length of what zg_flatten_as would write, found without building it. Each named type is
// walked once for each setting of names, however often it is used, so this stays quick where the
// text itself would be huge.
std::int64_t zg_flatten_length(const zg_service& svc, const zg_typeref& t, bool names) {
  std::int64_t n = 0;
  if (t.kind == ZG_NAMED) {
    const zg_named& d = named(svc, t);
    // One slot for each setting of names, as the two texts differ in length. The dimension is left
    // out here and added at the end for each reference.
    std::int64_t& memo = d.memo_flat[names ? 1 : 0];
    if (memo < 0) {
      std::int64_t m = 0;
      switch (d.form) {
        case ZG_RECORD: {
          m = (d.extensible ? 4 : 1) + 1;   // "ext{" or "{", then "}"
          bool first = true;
          for (const zg_field& f : d.fields) {
            if (f.since) continue;
            m = flat_add(m, (first ? 0 : 1) + (names ? 1 + std::int64_t(f.name.size()) : 0));
            m = flat_add(m, zg_flatten_length(svc, f.type, names));
            first = false;
          }
          break;
        }
        case ZG_SEQUENCE:
          // 10 is "sequence<" and ">"; a bound adds its comma and digits.
          m = flat_add(10 + (d.bound ? 1 + digits(d.bound) : 0), zg_flatten_length(svc, d.elem, names));
          break;
        case ZG_ENUM:
          m = 6;   // "enum{" and "}"
          for (std::size_t i = 0; i < d.values.size(); ++i)
            m = flat_add(m, (i ? 1 : 0) + (names ? std::int64_t(d.values[i].name.size()) + 1 : 0) +
                                digits(d.values[i].value));
          break;
        case ZG_OPTIONAL: m = flat_add(10, zg_flatten_length(svc, d.elem, names)); break;
      }
      memo = m;
    }
    n = memo;
  } else if (t.kind == ZG_VOID) {
    n = 4;
  } else {
    n = std::int64_t(std::string(zg_kind_name(t.kind)).size());
    if (t.kind == ZG_BYTES && t.bound) n += 2 + digits(t.bound);
  }
  if (t.dim) n = flat_add(n, 2 + digits(t.dim));
  return n;
}

// Counts the text of zg_signature_as piece by piece, so both must change together. "call Add(in
// int32,in int32):int32" comes to 9 for "call Add(", 8 and 9 for the parameters and 7 for the
// rest, 33 in all.
std::int64_t zg_signature_length(const zg_service& svc, const zg_proc& p, bool names) {
  static const char* const calltypes[] = {"call", "noresult", "message"};
  static const std::int64_t dirs[] = {2, 3, 5};   // "in", "out", "inout"
  std::int64_t n = (p.extensible ? 11 : 0) + std::int64_t(std::string(calltypes[p.calltype]).size()) + 1 +
                   std::int64_t(p.name.size()) + 1;
  bool first = true;
  for (const zg_param& a : p.params) {
    if (a.since) continue;
    n = flat_add(n, (first ? 0 : 1) + dirs[a.dir] + 1);
    n = flat_add(n, zg_flatten_length(svc, a.type, names));
    first = false;
  }
  return flat_add(n, 2 + zg_flatten_length(svc, p.result, names));
}

// The text that the check value is hashed from. The procedure's name is always in it, parameter
// names never are, even with names set, and neither is the procedure's number. Parameters with
// since are left out, so appending one keeps the check value.
std::string zg_signature_as(const zg_service& svc, const zg_proc& p, bool names) {
  static const char* const calltypes[] = {"call", "noresult", "message"};
  static const char* const dirs[] = {"in", "out", "inout"};
  std::string s = std::string(p.extensible ? "extensible " : "") + calltypes[p.calltype] + " " + p.name + "(";
  bool first = true;
  for (const zg_param& a : p.params) {
    if (a.since) continue;
    s += (first ? "" : ",") + std::string(dirs[a.dir]) + " " + zg_flatten_as(svc, a.type, names);
    first = false;
  }
  return s + "):" + zg_flatten_as(svc, p.result, names);
}

std::string zg_signature(const zg_service& svc, const zg_proc& p) {
  return zg_signature_as(svc, p, svc.check_rule != ZG_CHECK_LAYOUT);
}

std::uint32_t zg_fnv1a32(const std::string& bytes) {
  std::uint32_t h = 2166136261u;
  for (char c : bytes) {
    // The cast keeps bytes from 0x80 up from being sign-extended into the upper bits. FNV-1a needs
    // the xor before the multiplication, which wraps modulo 2^32.
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

std::int32_t zg_derive_check_as(const zg_service& svc, const zg_proc& p, bool names) {
  const std::uint32_t h = zg_fnv1a32(zg_signature_as(svc, p, names));
  // A derived check value is never 0: a hash of 0 becomes 1. Hashes above 2^31 - 1 come out
  // negative, so 4294967295 becomes -1.
  return h == 0 ? 1 : static_cast<std::int32_t>(h);
}

std::int32_t zg_derive_check(const zg_service& svc, const zg_proc& p) {
  return zg_derive_check_as(svc, p, svc.check_rule != ZG_CHECK_LAYOUT);
}

std::string zg_c_name(const zg_service& svc, zg_cname what, const zg_proc& p) {
  switch (what) {
    case ZG_C_CLIENT_STUB: return svc.client_prefix + p.name;
    case ZG_C_IMPL: return svc.impl_prefix + p.name;
    case ZG_C_SERVER_STUB: return svc.prefix + "server_" + p.name;
  }
  return p.name;
}

std::string zg_c_type(const zg_service& svc, const zg_named& n) { return n.is_extern ? n.name : svc.prefix + n.name; }

// Without a prefix, or for an extern type, whose name carries none, the service's name keeps the
// functions of different services apart. For op "put", type "rec" and service "calc" this gives
// put__rec_calc, and with prefix "c_" on a type that is not extern c_put_rec.
std::string zg_c_type_fn(const zg_service& svc, const char* op, const zg_named& n) {
  if (svc.prefix.empty() || n.is_extern) return std::string(op) + "__" + n.name + "_" + svc.name;
  return svc.prefix + op + "_" + n.name;
}

std::string zg_c_const(const zg_service& svc, const zg_const& c) { return svc.prefix + c.name; }

std::string zg_c_enumerator(const zg_service& svc, const zg_enumerator& e) { return svc.prefix + e.name; }

// ---- the in-memory form ----

namespace {

constexpr std::int64_t SATURATED = std::int64_t(1) << 60;   // sizes stop growing here

// The division tests for overflow before the product is formed; b is tested first because it may
// be 0.
std::int64_t sat_mul(std::int64_t a, std::int64_t b) { return b && a > SATURATED / b ? SATURATED : a * b; }
std::int64_t sat_add(std::int64_t a, std::int64_t b) { return a > SATURATED - b ? SATURATED : a + b; }
std::int64_t round_up(std::int64_t n, std::int64_t align) { return sat_add(n, align - 1) / align * align; }

// A struct laid out as C and C++ lay out theirs: each member at its alignment, the whole rounded.
struct struct_layout {
  zg_layout l{0, 1};
  // Members of 1, 8 and 2 bytes, each aligned to its size, end at 1, 16 and 18, and done() rounds
  // that to 24 so that array elements stay aligned.
  void add(zg_layout m) {
    l.size = sat_add(round_up(l.size, m.align), m.size);
    if (m.align > l.align) l.align = m.align;
  }
  zg_layout done() const { return {round_up(l.size, l.align), l.align}; }
};

zg_layout basic_layout(zg_kind k) {
  const std::int64_t s = basic_size(k);
  // A kind without size still needs alignment 1, as round_up divides by it.
  return {s, s ? s : 1};
}

zg_layout named_layout(const zg_service& svc, const zg_named& n, bool cxx);

// The layout of one value, without dim, which zg_layout_of applies. The figures assume 8-byte
// pointers.
zg_layout one_layout(const zg_service& svc, const zg_typeref& t, bool cxx) {
  switch (t.kind) {
    case ZG_STRING: return cxx ? zg_layout{32, 8} : zg_layout{8, 8};    // std::string; char *
    case ZG_BYTES: return cxx ? zg_layout{24, 8} : zg_layout{16, 8};     // std::vector; zt_bytes
    case ZG_VOID: return {0, 1};
    case ZG_NAMED: break;
    default: return basic_layout(t.kind);
  }
  const zg_named& n = named(svc, t);
  // This must come before the memo slot is chosen: an extern type then uses the C slot for both
  // forms, and all it contains is laid out as C too.
  if (n.is_extern) cxx = false;   // the runtime's own C record in both
  const int k = cxx ? 1 : 0;
  if (n.memo_size[k] < 0) {
    const zg_layout l = named_layout(svc, n, cxx);
    n.memo_size[k] = l.size;
    n.memo_align[k] = l.align;
  }
  return {n.memo_size[k], n.memo_align[k]};
}

zg_layout named_layout(const zg_service& svc, const zg_named& n, bool cxx) {
  switch (n.form) {
    case ZG_ENUM: return {4, 4};
    case ZG_RECORD: {
      struct_layout s;
      // Fields with since count here, unlike in zg_min_size: the struct has room for them whether
      // or not they were sent.
      for (const zg_field& f : n.fields) s.add(zg_layout_of(svc, f.type, cxx));
      return s.done();
    }
    case ZG_SEQUENCE: {
      if (cxx) return {24, 8};   // std::vector
      struct_layout s;
      if (n.bound == 0) {        // uint32_t count; T *items;
        s.add({4, 4});
        s.add({8, 8});
      } else {                   // uint16_t count; T items[bound];
        const zg_layout e = one_layout(svc, n.elem, false);
        s.add({2, 2});
        // The items lie inside the struct. Three int32 start at offset 4 after the count and end
        // at 16.
        s.add({sat_mul(e.size, n.bound), e.align});
      }
      return s.done();
    }
    case ZG_OPTIONAL: {
      const zg_layout e = one_layout(svc, n.elem, cxx);
      struct_layout s;
      if (cxx) {   // std::optional: the value, then its flag
        s.add(e);
        s.add({1, 1});
      } else {     // uint8_t present; T value;
        s.add({1, 1});
        s.add(e);
      }
      return s.done();
    }
  }
  return {0, 1};
}

}  // namespace

zg_layout zg_layout_of(const zg_service& svc, const zg_typeref& t, bool cxx) {
  const zg_layout one = one_layout(svc, t, cxx);
  // No padding is needed between elements, as one.size is already a multiple of its alignment.
  return t.dim ? zg_layout{sat_mul(one.size, t.dim), one.align} : one;
}

namespace {

// The bytes a receiver allocates for a value of the type whatever arrived: a copy of the default
// text of each string field that an older sender did not send, in the value itself (inline
// records, optionals and bounded sequences; an unbounded sequence's elements are allocated for what
// arrived, and counted there).
std::int64_t default_bytes(const zg_service& svc, const zg_typeref& t) {
  if (t.kind != ZG_NAMED) return 0;
  const zg_named& n = named(svc, t);
  if (n.memo_defaults < 0) {
    std::int64_t one = 0;
    switch (n.form) {
      case ZG_RECORD:
        for (const zg_field& f : n.fields) {
          // The added byte is the terminating zero. A default of "none" costs 5 bytes, and 50 in a
          // record held by a sequence with bound 10.
          if (f.since && f.def.written && f.type.kind == ZG_STRING)
            one = sat_add(one, std::int64_t(f.def.text.size()) + 1);
          one = sat_add(one, default_bytes(svc, f.type));
        }
        break;
      case ZG_SEQUENCE: one = n.bound ? sat_mul(default_bytes(svc, n.elem), n.bound) : 0; break;
      case ZG_OPTIONAL: one = default_bytes(svc, n.elem); break;
      case ZG_ENUM: break;
    }
    n.memo_defaults = one;
  }
  return t.dim ? sat_mul(n.memo_defaults, t.dim) : n.memo_defaults;
}

}  // namespace

namespace {
double named_ratio(const zg_service& svc, const zg_named& n);
}  // namespace

// Takes the larger of the C and C++ forms, so the figure covers either. A plain string counts 32,
// from std::string, and not the 8 of a pointer.
std::int64_t zg_memory(const zg_service& svc, const zg_typeref& t) {
  const std::int64_t c = zg_layout_of(svc, t, false).size, cxx = zg_layout_of(svc, t, true).size;
  return sat_add(c > cxx ? c : cxx, default_bytes(svc, t));
}

// Bytes allocated for each byte that arrives, beyond the value itself. The dimension does not
// matter, as more elements also need more bytes on the wire.
double zg_allocation_ratio(const zg_service& svc, const zg_typeref& t) {
  switch (t.kind) {
    case ZG_STRING: case ZG_BYTES: return 1;   // at most the bytes that arrived, in either form
    case ZG_NAMED: break;
    default: return 0;
  }
  const zg_named& n = named(svc, t);
  if (n.is_extern) return 0;
  if (n.memo_ratio < 0) n.memo_ratio = named_ratio(svc, n);
  return n.memo_ratio;
}

namespace {

double named_ratio(const zg_service& svc, const zg_named& n) {
  switch (n.form) {
    case ZG_ENUM: return 0;
    case ZG_RECORD: {
      // The largest and not the sum, because an arriving byte belongs to one field only.
      double most = 0;
      for (const zg_field& f : n.fields) {
        const double r = zg_allocation_ratio(svc, f.type);
        if (r > most) most = r;
      }
      return most;
    }
    case ZG_OPTIONAL: return zg_allocation_ratio(svc, n.elem);
    case ZG_SEQUENCE: {
      const double inner = zg_allocation_ratio(svc, n.elem);
      if (n.bound) return inner;   // the elements are inline
      const std::int64_t least = zg_min_size(svc, n.elem);
      // Each element costs its memory and brings at least its smallest wire size. For a record of
      // an int32 and a string that is 40 bytes for 6, plus 1 for the string's text, about 7.7. A
      // smallest size of 0 is replaced by 1 to avoid dividing by zero.
      return inner + double(zg_memory(svc, n.elem)) / double(least > 0 ? least : 1);
    }
  }
  return 0;
}

}  // namespace
