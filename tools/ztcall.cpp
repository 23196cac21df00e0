// ztcall: calls one procedure of a running server from the command line. The interface file
// (read by ztgen_lang, as ztgen reads it, check values included) gives the procedure's layout;
// the arguments come as one JSON object and the result and the 'out' values go out as one.
//
//   ztcall [-t MS] [--classic] [-i FILE.zti] HOST PORT SERVICE.PROCEDURE [JSON]
//   ztcall [-t MS] [--classic] HOST PORT list | describe SERVICE | health [SERVICE]
//   ztcall -i FILE.zti list
//
// Without -i the interface comes from the server itself (its built-in service "ztinfo").
// Exit status: 0 done; 1 the server answered with an error (its report as zt_perror prints it),
// or does not offer what was asked; 2 usage, the interface file, or arguments that are not JSON or
// do not fit (nothing is sent); 3 no server answered; 4 the server answered with a reply that
// cannot be read (shorter than its header or than the length it claims, or not holding what the
// procedure's layout says); 5 health: a service is not serving.
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "include/zt_runtime.h"
#include "tools/ztcall_info.h"
#include "ztgen/ztgen.h"

namespace {
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// These values are the process's exit status: call() and failed() return them and main passes them
// on unchanged, so renumbering one changes what scripts see.
enum ztcall_status : int { ST_OK = 0, ST_REMOTE = 1, ST_USAGE = 2, ST_NOSERVER = 3, ST_BADREPLY = 4 };

// Caps three things: the whole call in main (header plus arguments), a single byte string in the
// encoder, and the element count of a sequence in the decoder.
constexpr std::int64_t MESSAGE_MAX = 33554432;   // 65536 segments of 512 bytes
// A string's length travels in 2 bytes and counts the closing zero, so 65534 characters plus 1
// give 65535, the largest value that fits.
constexpr int STRING_MAX = 65534;
// Past this bound neighbouring integers share one double: 9007199254740993 (2^53 + 1) would be
// read as 9007199254740992. The decoder therefore prints larger values as strings.
constexpr std::int64_t EXACT_MAX = std::int64_t(1) << 53;   // integers a JSON number holds exactly

// What parse() makes of the command line. The pointers refer to argv or to literals, so nothing
// here is freed. When parse() succeeds, exactly one of list, ask and target is set, and main
// chooses its path by that.
struct options {
  const char* zti = nullptr;
  const char* host = nullptr;
  const char* port = nullptr;
  const char* target = nullptr;
  const char* args = "{}";
  long tmo_ms = 0;   // 0: the interface file's import time-out
  bool classic = false, list = false;
  const char* ask = nullptr;       // HOST PORT list | describe | health, without -i
  const char* ask_about = nullptr; // the SERVICE of describe and health
};

// A value that does not fit its type: names the field and what is wrong.
struct bad_value {
  // path leads to the value from the parameter down, such as "order.lines[2].price"; the encoder
  // extends it at each level it descends. main catches this before any import, which is why exit
  // status 2 can promise that nothing was sent.
  std::string path, what;
};

// The reply does not hold what the procedure's layout says.
struct bad_reply {
  // Thrown inside the decoder and caught in call(), which frees the reply buffer before it reports
  // the text.
  std::string path, what;
};

// Only for a typeref of kind ZG_NAMED: t.named is used as an index into svc.types without a check.
// The reference stays good as long as svc.types is not changed.
const zg_named& named(const zg_service& svc, const zg_typeref& t) {
  return svc.types[std::size_t(t.named)];
}

// ---- names in the language's own form, for `list`
std::string type_name(const zg_service& svc, const zg_typeref& t) {
  // A user-defined type goes by its own name, so this test comes before zg_kind_name, which is
  // asked only about built-in kinds.
  if (t.kind == ZG_NAMED) return named(svc, t).name;
  if (t.kind == ZG_VOID) return "void";
  std::string s = zg_kind_name(t.kind);
  // A bound of 0 stands for no bound here and in the encoder and decoder, so it is not printed.
  if (t.kind == ZG_BYTES && t.bound) s += "<" + std::to_string(t.bound) + ">";
  return s;
}

// The dimension goes behind the name, as in a C declaration: type point, name p and dim 4 give
// "point p[4]". A dim of 0 means a single value.
std::string declared(const zg_service& svc, const zg_typeref& t, const std::string& name) {
  std::string s = type_name(svc, t) + " " + name;
  if (t.dim) s += "[" + std::to_string(t.dim) + "]";
  return s;
}

void list(const zg_service& svc) {
  // Both tables are indexed directly by a.dir and p.calltype, so their order has to follow the
  // values of those enums; a new enum value needs an entry here or the index runs past the end.
  static const char* const dirs[] = {"in", "out", "in out"};
  static const char* const calltypes[] = {"", " noresult", " message"};
  std::printf("service %s %d\n", svc.name.c_str(), svc.number);
  for (const zg_named& n : svc.types) {
    switch (n.form) {
      case ZG_RECORD:
        std::printf("  %s%srecord %s {", n.is_extern ? "extern " : "", n.extensible ? "extensible " : "", n.name.c_str());
        // The strings built inside the printf arguments live until the whole call is done, so
        // their c_str() pointers are still valid while it prints. A since of 0 marks a field
        // present from the start and prints nothing.
        for (const zg_field& f : n.fields)
          std::printf(" %s%s;", declared(svc, f.type, f.name).c_str(),
                      f.since ? (" since " + std::to_string(f.since)).c_str() : "");
        std::printf(" }\n");
        break;
      case ZG_SEQUENCE:
        if (n.bound)
          std::printf("  sequence<%s, %u> %s;\n", type_name(svc, n.elem).c_str(), unsigned(n.bound),
                      n.name.c_str());
        else std::printf("  sequence<%s> %s;\n", type_name(svc, n.elem).c_str(), n.name.c_str());
        break;
      case ZG_ENUM:
        std::printf("  enum %s {", n.name.c_str());
        for (std::size_t i = 0; i < n.values.size(); ++i)
          std::printf("%s %s = %d", i ? "," : "", n.values[i].name.c_str(), int(n.values[i].value));
        std::printf(" }\n");
        break;
      case ZG_OPTIONAL:
        std::printf("  optional<%s> %s;\n", type_name(svc, n.elem).c_str(), n.name.c_str());
        break;
    }
  }
  for (const zg_proc& p : svc.procs) {
    // Collected first because the parameter list is printed last in the line; the separator goes
    // in only once something is already there.
    std::string params;
    for (const zg_param& a : p.params)
      params += (params.empty() ? "" : ", ") + std::string(dirs[a.dir]) + " " + declared(svc, a.type, a.name) +
                (a.since ? " since " + std::to_string(a.since) : "");
    std::printf("  procedure %d check %d%s%s: %s %s.%s(%s);\n", p.number, int(p.check), calltypes[p.calltype],
                p.extensible ? " extensible" : "",
                type_name(svc, p.result).c_str(), svc.name.c_str(), p.name.c_str(), params.c_str());
  }
}

// ---- base64, as JSON carries byte strings
constexpr char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Takes three bytes at a time as one 24-bit number and cuts it into four 6-bit digits. Bytes
// missing from the last group count as zero and their digits become '='. The single byte 0x4D
// gives v = 0x4D0000, digits 19 and 16, so "TQ==". No input gives an empty string.
std::string base64(const std::uint8_t* p, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    const std::uint32_t v = std::uint32_t(p[i]) << 16 | (i + 1 < n ? std::uint32_t(p[i + 1]) << 8 : 0) |
                            (i + 2 < n ? p[i + 2] : 0);
    out += B64[v >> 18 & 63];
    out += B64[v >> 12 & 63];
    out += i + 1 < n ? B64[v >> 6 & 63] : '=';
    out += i + 2 < n ? B64[v & 63] : '=';
  }
  return out;
}

// The reverse of base64(), and strict: the length must be a multiple of 4, and line breaks or
// blanks are refused. Bytes are appended to out, so after a false return it may hold the groups
// decoded so far. An empty string is valid and adds nothing.
bool unbase64(const std::string& s, std::vector<std::uint8_t>& out) {
  if (s.size() % 4 != 0) return false;
  for (std::size_t i = 0; i < s.size(); i += 4) {
    std::uint32_t v = 0;
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s[i + std::size_t(k)];
      // strchr also finds the terminating zero of B64, which would make a zero byte look like
      // digit 64; hence the test of c first.
      const char* at = c ? std::strchr(B64, c) : nullptr;
      // Padding counts only as the third or fourth character of the last group. The shift keeps
      // the digits before it in place, and the pad == 0 test below refuses a digit after padding,
      // as in "TQ=A".
      if (c == '=' && i + 4 == s.size() && k >= 2) {
        ++pad;
        v <<= 6;
      } else if (at && pad == 0) {
        v = v << 6 | std::uint32_t(at - B64);
      } else {
        return false;
      }
    }
    // v holds 24 bits, the first byte on top. Two '=' leave one real byte, one '=' leaves two:
    // "TQ==" adds just 0x4D.
    out.push_back(std::uint8_t(v >> 16));
    if (pad < 2) out.push_back(std::uint8_t(v >> 8));
    if (pad < 1) out.push_back(std::uint8_t(v));
  }
  return true;
}

// ---- JSON to the wire, most significant byte first
struct encoder {
  // A reference, so the service description has to outlive the encoder; named types are looked up
  // in it during the descent.
  const zg_service& svc;
  // The argument bytes alone, without the call header. call() copies them in behind ZT_CALLHDR_LEN
  // bytes of header.
  std::vector<std::uint8_t> out;

  // Appends the low bytes of v and drops the rest. A negative number widened to 64 bits therefore
  // comes out in two's complement of the right width: -2 in 2 bytes is FF FE.
  void put(std::uint64_t v, int bytes) {
    for (int k = bytes - 1; k >= 0; --k) out.push_back(std::uint8_t(v >> (8 * k)));
  }

  // An integer from a JSON integer, or from a string of decimal or 0x hexadecimal digits.
  static bool integer(const json& j, bool is_signed, std::int64_t& s, std::uint64_t& u) {
    // On success s and u hold the same 64 bits, whichever way the number came in. The JSON library
    // counts an unsigned number as an integer too, so this branch has to come first; otherwise
    // values above 2^63 - 1 would be read as signed.
    if (j.is_number_unsigned()) {
      u = j.get<std::uint64_t>();
      s = std::int64_t(u);
      return !is_signed || u <= std::uint64_t(std::numeric_limits<std::int64_t>::max());
    }
    if (j.is_number_integer()) {
      s = j.get<std::int64_t>();
      u = std::uint64_t(s);
      return is_signed || s >= 0;
    }
    // A number written with a fraction or exponent, such as 1.0, is a floating-point value to the
    // parser and ends here as not an integer.
    if (!j.is_string()) return false;
    const std::string& t = j.get_ref<const std::string&>();
    // strtoll skips leading blanks and reads no digits at all as 0, so both cases are refused by
    // hand.
    if (t.empty() || std::isspace(static_cast<unsigned char>(t[0]))) return false;
    char* end = nullptr;
    // strtoll and strtoull set errno on overflow but do not clear it on success, so an old value
    // would make the test at the end fail.
    errno = 0;
    // Base 0 lets the prefix choose the base: "0x10" is 16, and a leading 0 means octal, so "010"
    // is 8.
    if (is_signed) {
      s = std::strtoll(t.c_str(), &end, 0);
      u = std::uint64_t(s);
    } else {
      // strtoull accepts a minus sign and wraps around, turning "-1" into 2^64 - 1, so the sign is
      // refused before the conversion.
      if (t[0] == '-') return false;
      u = std::strtoull(t.c_str(), &end, 0);
      s = std::int64_t(u);
    }
    // Text left over, as in "12x", or an overflow makes the whole string invalid.
    return errno == 0 && *end == '\0';
  }

  // Looks up sign and width for the kind, reads the number through integer(), checks the range and
  // writes it. It also serves booleans given as numbers, which pass ZG_UINT8.
  void integer_kind(const json& j, zg_kind k, const std::string& path) {
    struct range {
      bool is_signed;
      int bytes;
    };
    range r{};
    switch (k) {
      case ZG_INT8: r = {true, 1}; break;
      case ZG_CHAR: case ZG_UINT8: r = {false, 1}; break;
      case ZG_INT16: r = {true, 2}; break;
      case ZG_UINT16: case ZG_WORD16: r = {false, 2}; break;
      case ZG_INT32: r = {true, 4}; break;
      case ZG_UINT32: case ZG_WORD32: r = {false, 4}; break;
      case ZG_INT64: r = {true, 8}; break;
      // Of the integer kinds, this leaves the unsigned 64-bit one.
      default: r = {false, 8}; break;
    }
    std::int64_t s = 0;
    std::uint64_t u = 0;
    const std::string kind = zg_kind_name(k);
    if (!integer(j, r.is_signed, s, u)) throw bad_value{path, "wants an integer (" + kind + ")"};
    const int bits = 8 * r.bytes;
    // The bits == 64 case is tested first because the shifts after it would overflow at that
    // width; integer() has already checked the 64-bit range. For a signed byte the limits are -128
    // and 127, for an unsigned one 255.
    const bool fits = r.is_signed ? bits == 64 || (s >= -(std::int64_t(1) << (bits - 1)) &&
                                                   s < (std::int64_t(1) << (bits - 1)))
                                  : bits == 64 || u < (std::uint64_t(1) << bits);
    if (!fits) throw bad_value{path, j.dump() + " is out of range for " + kind};
    put(u, r.bytes);
  }

  // JSON has no notation for infinities or not-a-number, so these three exact spellings stand in;
  // decoder::real prints the same ones. Other strings are refused, even those holding digits.
  static bool real(const json& j, double& v) {
    if (j.is_number()) {
      v = j.get<double>();
      return true;
    }
    if (!j.is_string()) return false;
    const std::string& t = j.get_ref<const std::string&>();
    if (t == "nan") v = std::numeric_limits<double>::quiet_NaN();
    else if (t == "inf") v = std::numeric_limits<double>::infinity();
    else if (t == "-inf") v = -std::numeric_limits<double>::infinity();
    else return false;
    return true;
  }

  // Appends one value of type t, checking it on the way. It and named_value call each other for
  // nested types. On a mismatch it throws bad_value and out keeps a partial encoding, which main
  // discards by exiting.
  void value(const json& j, const zg_typeref& t, const std::string& path) {
    if (t.dim) {
      if (!j.is_array() || j.size() != t.dim)
        throw bad_value{path, "wants an array of " + std::to_string(t.dim) + " elements"};
      // A fixed array goes out as its elements back to back with no count, since both sides know
      // dim. The copy with dim 0 describes one element, so the recursive call reaches the switch
      // instead of coming back here.
      zg_typeref one = t;
      one.dim = 0;
      for (std::size_t i = 0; i < t.dim; ++i) value(j[i], one, path + "[" + std::to_string(i) + "]");
      return;
    }
    switch (t.kind) {
      case ZG_BOOLEAN:
        // Numbers from 0 to 255 are accepted as well, because the decoder prints a boolean byte
        // above 1 as a number; what it prints can be passed back in.
        if (j.is_boolean()) put(j.get<bool>() ? 1 : 0, 1);
        else integer_kind(j, ZG_UINT8, path);
        return;
      case ZG_CHAR:
        // A one-byte string is sent as that byte, so "7" sends 55 while the number 7 sends 7. A
        // character that takes two bytes in UTF-8 does not match and is then refused as no
        // integer.
        if (j.is_string() && j.get_ref<const std::string&>().size() == 1) {
          put(static_cast<unsigned char>(j.get_ref<const std::string&>()[0]), 1);
          return;
        }
        integer_kind(j, t.kind, path);
        return;
      case ZG_INT8: case ZG_UINT8: case ZG_INT16: case ZG_UINT16: case ZG_WORD16: case ZG_INT32:
      case ZG_UINT32: case ZG_WORD32: case ZG_INT64: case ZG_UINT64:
        integer_kind(j, t.kind, path);
        return;
      case ZG_FLOAT: case ZG_DOUBLE: {
        double v = 0;
        if (!real(j, v)) throw bad_value{path, "wants a number (or \"nan\", \"inf\", \"-inf\")"};
        if (t.kind == ZG_DOUBLE) {
          std::uint64_t bits;
          // Copies the bit pattern of the double into an integer, so that put() can write it most
          // significant byte first whatever the byte order of the machine.
          std::memcpy(&bits, &v, 8);
          put(bits, 8);
          return;
        }
        // A finite double too large for a float has no defined conversion, so it is stopped before
        // the cast. Infinities and nan pass, as a float can hold them.
        if (std::isfinite(v) && std::fabs(v) > double(FLT_MAX)) throw bad_value{path, j.dump() + " is out of range for float"};
        const float f = float(v);
        std::uint32_t bits;
        std::memcpy(&bits, &f, 4);
        put(bits, 4);
        return;
      }
      case ZG_STRING: {
        if (j.is_null()) {   // a null string
          put(0, 2);
          return;
        }
        if (!j.is_string()) throw bad_value{path, "wants a string or null"};
        const std::string& s = j.get_ref<const std::string&>();
        // The receiver takes a string up to its first zero byte, so text after an embedded one
        // would be lost without notice.
        if (s.find('\0') != std::string::npos) throw bad_value{path, "holds a zero byte"};
        if (s.size() > std::size_t(STRING_MAX))
          throw bad_value{path, "holds " + std::to_string(s.size()) + " bytes; a string holds at most 65534"};
        // The length includes the closing zero, which keeps a null string (length 0) apart from an
        // empty one (length 1 and a zero byte). "abc" becomes 00 04 61 62 63 00.
        put(s.size() + 1, 2);
        out.insert(out.end(), s.begin(), s.end());
        out.push_back(0);
        return;
      }
      case ZG_BYTES: {
        // Byte strings carry a 4-byte length and no closing zero, so unlike strings they may hold
        // zero bytes.
        std::vector<std::uint8_t> b;
        if (!j.is_string() || !unbase64(j.get_ref<const std::string&>(), b))
          throw bad_value{path, "wants a byte string in base64"};
        if (t.bound && b.size() > t.bound)
          throw bad_value{path, "holds " + std::to_string(b.size()) + " bytes; at most " + std::to_string(t.bound)};
        // An early stop for one oversized value; main still checks the sum of all arguments and
        // the header.
        if (b.size() > std::size_t(MESSAGE_MAX)) throw bad_value{path, "is longer than a call can carry"};
        put(b.size(), 4);
        out.insert(out.end(), b.begin(), b.end());
        return;
      }
      case ZG_NAMED:
        named_value(j, named(svc, t), path);
        return;
      case ZG_VOID:
        return;
    }
  }

  // Encodes a user-defined type by its form. Record fields carry no names on the wire, so they are
  // written in declaration order, whatever order the JSON object has.
  void named_value(const json& j, const zg_named& n, const std::string& path) {
    switch (n.form) {
      case ZG_RECORD: {
        if (!j.is_object()) throw bad_value{path, "wants an object with the fields of " + n.name};
        // an extensible record: its length, then its fields; the later ones left out at its end
        // make it the record of an older version, whose receiver gives their defaults
        const std::size_t start = out.size();
        // Reserves four bytes for the length, which is known only once the fields are written.
        if (n.extensible) put(0, 4);
        // Name of the first versioned field left out. Once it is set, a later field that is given
        // is an error, since the receiver could not tell the gap. With a, b since 2 and c since 3,
        // {"a":1} is fine, but a with c alone is refused, naming b.
        std::string left_out;
        for (const zg_field& f : n.fields) {
          if (!j.contains(f.name)) {
            if (!f.since) throw bad_value{path + "." + f.name, "is missing"};
            if (left_out.empty()) left_out = f.name;
            continue;
          }
          if (!left_out.empty()) throw bad_value{path + "." + left_out, "is missing (a later field is given)"};
          value(j.at(f.name), f.type, path + "." + f.name);
        }
        if (n.extensible) {
          // Counts the fields only, without the four length bytes. The place is kept as an index
          // because out may have moved in memory as it grew. A length of 300 is written as 00 00
          // 01 2C.
          const std::uint64_t len = out.size() - start - 4;
          for (int k = 0; k < 4; ++k) out[start + std::size_t(k)] = std::uint8_t(len >> (8 * (3 - k)));
        }
        // Refuses keys the record does not have, so a misspelt optional field is reported instead
        // of being treated as left out.
        for (const auto& [key, v] : j.items()) {
          bool known = false;
          for (const zg_field& f : n.fields) known = known || f.name == key;
          if (!known) throw bad_value{path + "." + key, "is no field of " + n.name};
        }
        return;
      }
      case ZG_SEQUENCE: {
        if (!j.is_array()) throw bad_value{path, "wants an array"};
        if (n.bound && j.size() > n.bound)
          throw bad_value{path, "has " + std::to_string(j.size()) + " elements; at most " + std::to_string(n.bound)};
        // The count takes 2 bytes when the sequence has a bound and 4 when it has none; the
        // decoder chooses by the same rule, and the two have to stay in step.
        put(j.size(), n.bound ? 2 : 4);
        for (std::size_t i = 0; i < j.size(); ++i) value(j[i], n.elem, path + "[" + std::to_string(i) + "]");
        return;
      }
      case ZG_ENUM: {
        // A string is matched against the names only, so a number in quotes is refused here,
        // unlike for the integer kinds.
        if (j.is_string()) {
          for (const zg_enumerator& e : n.values)
            if (e.name == j.get_ref<const std::string&>()) {
              put(std::uint32_t(e.value), 4);
              return;
            }
          throw bad_value{path, j.dump() + " is no value of " + n.name};
        }
        std::int64_t s = 0;
        std::uint64_t u = 0;
        if (!integer(j, true, s, u)) throw bad_value{path, "wants a name of " + n.name + " or its number"};
        // Only declared numbers are sent. The comparison is made on the 64-bit value, before it is
        // cut to 4 bytes, so 4294967296 is not mistaken for 0.
        for (const zg_enumerator& e : n.values)
          if (e.value == s) {
            put(std::uint32_t(e.value), 4);
            return;
          }
        throw bad_value{path, j.dump() + " is no value of " + n.name};
      }
      case ZG_OPTIONAL:
        // null always means absent here: for an optional string it sends presence byte 0, not a
        // present null string.
        if (j.is_null()) {
          put(0, 1);
          return;
        }
        put(1, 1);
        value(j, n.elem, path);
        return;
    }
  }
};

// ---- the wire to JSON
struct decoder {
  const zg_service& svc;
  // The next unread byte. The decoder only reads through it; call() owns the buffer and frees it.
  const std::uint8_t* p;
  // Bytes still readable from p. Each read checks it first and then moves both together. Inside an
  // extensible record it is narrowed for a while to that record.
  std::size_t left;

  // Reads an unsigned big-endian number of 1 to 8 bytes: 01 2C gives 300. The length test comes
  // before the first byte is touched, and a reply that is too short throws with the path of the
  // value being read.
  std::uint64_t get(int bytes, const std::string& path) {
    if (left < std::size_t(bytes)) throw bad_reply{path, "the reply ends inside it"};
    std::uint64_t v = 0;
    for (int k = 0; k < bytes; ++k) v = v << 8 | *p++;
    left -= std::size_t(bytes);
    return v;
  }

  // Numbers up to 2^53 in size stay JSON numbers, larger ones become decimal strings that
  // encoder::integer accepts again.
  static ojson number64(std::uint64_t u, bool is_signed) {
    if (is_signed) {
      const std::int64_t s = std::int64_t(u);
      if (s >= -EXACT_MAX && s <= EXACT_MAX) return s;
      return std::to_string(s);
    }
    if (u <= std::uint64_t(EXACT_MAX)) return u;
    return std::to_string(u);
  }

  // The JSON library would write a non-finite number as null, losing which one it was, so these
  // become the strings encoder::real understands.
  static ojson real(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    return v;
  }

  // The counterpart of encoder::value: it consumes exactly the bytes that one writes for the same
  // type. A change to the layout of a kind has to be made in both.
  ojson value(const zg_typeref& t, const std::string& path) {
    if (t.dim) {
      ojson a = ojson::array();
      zg_typeref one = t;
      one.dim = 0;
      for (std::size_t i = 0; i < t.dim; ++i) a.push_back(value(one, path + "[" + std::to_string(i) + "]"));
      return a;
    }
    switch (t.kind) {
      case ZG_BOOLEAN: {
        // A byte above 1 is shown as the number it is rather than being folded into true.
        const std::uint64_t v = get(1, path);
        if (v <= 1) return v == 1;
        return v;
      }
      case ZG_CHAR: case ZG_UINT8: return get(1, path);
      // get() returns the bits without a sign; the cast to the type's own width restores it, so
      // 0xFF becomes -1.
      case ZG_INT8: return std::int8_t(get(1, path));
      case ZG_INT16: return std::int16_t(get(2, path));
      case ZG_UINT16: case ZG_WORD16: return get(2, path);
      case ZG_INT32: return std::int32_t(get(4, path));
      case ZG_UINT32: case ZG_WORD32: return get(4, path);
      case ZG_INT64: return number64(get(8, path), true);
      case ZG_UINT64: return number64(get(8, path), false);
      case ZG_FLOAT: {
        const std::uint32_t bits = std::uint32_t(get(4, path));
        float f;
        std::memcpy(&f, &bits, 4);
        return real(double(f));
      }
      case ZG_DOUBLE: {
        const std::uint64_t bits = get(8, path);
        double d;
        std::memcpy(&d, &bits, 8);
        return real(d);
      }
      case ZG_STRING: {
        // n includes the closing zero, and 0 means null. After that test n - 1 cannot wrap below
        // zero. All n bytes are consumed even if the text stops earlier, which keeps the next
        // value aligned.
        const std::size_t n = std::size_t(get(2, path));
        if (n == 0) return nullptr;
        if (left < n) throw bad_reply{path, "the reply ends inside it"};
        // as the stubs read it: up to a zero byte, never past n - 1 characters
        std::size_t len = 0;
        while (len < n - 1 && p[len] != 0) ++len;
        std::string s(reinterpret_cast<const char*>(p), len);
        p += n;
        left -= n;
        return s;
      }
      case ZG_BYTES: {
        const std::size_t n = std::size_t(get(4, path));
        // Tested before base64() runs, which reads n bytes from p without a check of its own.
        if (left < n) throw bad_reply{path, "the reply ends inside it"};
        if (t.bound && n > t.bound) throw bad_reply{path, "longer than its bound"};
        std::string s = base64(p, n);
        p += n;
        left -= n;
        return s;
      }
      case ZG_NAMED: return named_value(named(svc, t), path);
      case ZG_VOID: return nullptr;
    }
    return nullptr;
  }

  ojson named_value(const zg_named& n, const std::string& path) {
    switch (n.form) {
      case ZG_RECORD: {
        // The ordered JSON type keeps the fields in declaration order; the plain one would sort
        // them by name.
        ojson o = ojson::object();
        if (!n.extensible) {
          for (const zg_field& f : n.fields) o[f.name] = value(f.type, path + "." + f.name);
          return o;
        }
        // its length, then the fields of the sender's version: the later ones it did not send
        // are left out, what a later version appended is skipped
        const std::uint64_t len = get(4, path);
        if (len > left) throw bad_reply{path, "the reply ends inside it"};
        // Narrows left to this record so that no field can read into what follows it. With 20
        // bytes left and a length of 12, after is 8 and left 12; if the known fields use 10, the
        // last 2 are skipped and left goes back to 8.
        const std::size_t after = left - std::size_t(len);
        left = std::size_t(len);
        for (const zg_field& f : n.fields) {
          // Only a versioned field may be absent. A field without since goes on to value(), which
          // throws if the bytes it needs are not there.
          if (f.since && left == 0) break;
          o[f.name] = value(f.type, path + "." + f.name);
        }
        p += left;
        left = after;
        return o;
      }
      case ZG_SEQUENCE: {
        const std::uint64_t count = get(n.bound ? 2 : 4, path);
        if (n.bound && count > n.bound) throw bad_reply{path, "more elements than its bound"};
        // a count larger than what is left cannot be right when every element takes a byte
        const bool empty_elems = zg_min_size(svc, n.elem) == 0;
        // When elements can be empty, the bytes left say nothing about the count, so the fixed cap
        // is what keeps a false count from running the loop billions of times.
        if ((count > left && !empty_elems) || count > std::uint64_t(MESSAGE_MAX))
          throw bad_reply{path, "the reply ends inside it"};
        ojson a = ojson::array();
        for (std::uint64_t i = 0; i < count; ++i) a.push_back(value(n.elem, path + "[" + std::to_string(i) + "]"));
        return a;
      }
      case ZG_ENUM: {
        const std::int32_t v = std::int32_t(get(4, path));
        // A number without a name is printed as a number instead of failing, so a value the
        // interface does not list can still be seen.
        for (const zg_enumerator& e : n.values)
          if (e.value == v) return e.name;
        return v;
      }
      case ZG_OPTIONAL: {
        const std::uint64_t present = get(1, path);
        // The encoder writes only 0 or 1 here, so another value suggests the reading has lost its
        // place or the layouts differ.
        if (present > 1) throw bad_reply{path, "a presence byte other than 0 and 1"};
        if (present == 0) return nullptr;
        return value(n.elem, path);
      }
    }
    return nullptr;
  }
};

// Goes to stdout when asked for with -h, and to stderr with exit status 2 when the command line is
// wrong.
void usage(FILE* to) {
  std::fprintf(to,
               "Usage: ztcall [-t MS] [--classic] [-i FILE.zti] HOST PORT SERVICE.PROCEDURE [JSON]\n"
               "       ztcall [-t MS] [--classic] HOST PORT list\n"
               "       ztcall [-t MS] [--classic] HOST PORT describe SERVICE\n"
               "       ztcall [-t MS] [--classic] HOST PORT health [SERVICE]\n"
               "       ztcall -i FILE.zti list\n"
               "Calls one procedure of the server at HOST and PORT with the arguments in JSON (an\n"
               "object of the 'in' and 'in out' parameters, default {}), as the interface file\n"
               "FILE.zti describes it, or without -i as the server describes the service, and\n"
               "prints the result and the 'out' values as one object.\n"
               "  -i FILE.zti    the interface file (with the files it imports)\n"
               "  list           with -i: print the service, its types and its procedures;\n"
               "                 HOST PORT list: the services of the server, their procedures\n"
               "                 and check values\n"
               "  describe       the interface text the server gives for SERVICE (name or number)\n"
               "  health         the health of every service of the server, or of SERVICE\n"
               "  -t MS          give up after about MS milliseconds (default: the file's import\n"
               "                 time-out)\n"
               "  --classic      the classic transport profile (as ZT_RX_PROFILE=classic)\n"
               "  -h, --help     this text\n"
               "Values: integers as JSON numbers (64-bit ones also as strings, and printed as\n"
               "strings beyond 2^53), float and double as numbers or \"nan\", \"inf\", \"-inf\",\n"
               "strings as strings (null for none), bytes in base64, records as objects,\n"
               "sequences and arrays as arrays, enums by name, optionals as null or the value.\n"
               "Exit status: 0 done, 1 the server answered with an error or does not offer this,\n"
               "2 usage or arguments (nothing sent), 3 no server answered, 4 the server's reply\n"
               "cannot be read, 5 not serving.\n");
}

// Returns 0 with one of the three forms filled in, or -1, after which main prints the usage.
// Options may stand before, between or after the positional arguments, as those are collected
// first and judged by their count at the end.
int parse(int argc, char** argv, options* o) {
  std::vector<const char*> positional;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) {
      usage(stdout);
      std::exit(ST_OK);
    } else if (std::strcmp(a, "-i") == 0 && i + 1 < argc) {
      // Taken only when a value follows; a trailing -i or -t falls through to the unknown-option
      // message.
      o->zti = argv[++i];
    } else if (std::strcmp(a, "-t") == 0 && i + 1 < argc) {
      char* end = nullptr;
      o->tmo_ms = std::strtol(argv[++i], &end, 10);
      // Text without digits, including an empty one, gives 0 or leaves end on a character, so it
      // fails this test too. The upper limit is one hour.
      if (*end != '\0' || o->tmo_ms < 20 || o->tmo_ms > 3600000) {
        std::fprintf(stderr, "ztcall: -t wants milliseconds from 20 to 3600000\n");
        return -1;
      }
    } else if (std::strcmp(a, "--classic") == 0) {
      o->classic = true;
    } else if (a[0] == '-' && a[1] != '\0') {
      std::fprintf(stderr, "ztcall: unknown option \"%s\"\n", a);
      return -1;
    } else {
      positional.push_back(a);
    }
  }
  if (o->zti && positional.size() == 1 && std::strcmp(positional[0], "list") == 0) {
    o->list = true;
    return 0;
  }
  // HOST PORT list | describe SERVICE | health [SERVICE]: questions to the server, without -i
  if (!o->zti && positional.size() >= 3) {
    // These words are questions only without -i. With an interface file, the third argument is a
    // procedure name, so a procedure called "list" can still be called.
    const char* w = positional[2];
    const bool ask = std::strcmp(w, "list") == 0 || std::strcmp(w, "describe") == 0 ||
                     std::strcmp(w, "health") == 0;
    if (ask) {
      // The counts include HOST, PORT and the word itself: list takes exactly 3, describe exactly
      // 4, health 3 or 4.
      const std::size_t want_min = std::strcmp(w, "describe") == 0 ? 4 : 3;
      const std::size_t want_max = std::strcmp(w, "list") == 0 ? 3 : 4;
      if (positional.size() < want_min || positional.size() > want_max) return -1;
      o->host = positional[0];
      o->port = positional[1];
      o->ask = w;
      if (positional.size() == 4) o->ask_about = positional[3];
      return 0;
    }
  }
  if (positional.size() < 3 || positional.size() > 4) return -1;
  o->host = positional[0];
  o->port = positional[1];
  o->target = positional[2];
  if (positional.size() == 4) o->args = positional[3];
  return 0;
}

// The failure after a call or an import: the server's own error, a reply that came but cannot
// be read, or no server at all.
const char* called_host = nullptr;
// Call it directly after the failure: it reads errtype and errno, which a later library call may
// overwrite. It prints the report and returns the exit status, so callers can write return
// failed(...).
int failed(const char* heading) {
  if (errtype == ZT_ET_RUNTIME && errno == ZTE_INCOMPLETE_RECV) {
    std::string report = zt_perrorstr();
    while (!report.empty() && report.back() == ' ') report.pop_back();
    std::fprintf(stderr, "%s: the server's reply cannot be read: %s\n", heading, report.c_str());
    return ST_BADREPLY;
  }
  zt_perror(heading);
  ztcall_explain(called_host);
  // An errtype above 1000 is taken as an error the server reported, anything else as no answer
  // from it.
  return errtype > 1000 ? ST_REMOTE : ST_NOSERVER;
}
// Sends the call with its encoded arguments through the import sid and prints what comes back.
int call(const zg_service& svc, const zg_proc& proc, int sid, const std::vector<std::uint8_t>& args) {
  // main has held the total to MESSAGE_MAX, so the casts to 32 bits below lose nothing.
  const std::int64_t count = ZT_CALLHDR_LEN + std::int64_t(args.size());
  auto* buf = static_cast<std::uint8_t*>(zt_allocate(std::int32_t(count)));
  if (!buf) return failed("ztcall");
  std::memset(buf, 0, ZT_CALLHDR_LEN);
  if (!args.empty()) std::memcpy(buf + ZT_CALLHDR_LEN, args.data(), args.size());
  const std::uint16_t pr = std::uint16_t(proc.number);
  // These two call types bring no reply to decode. An empty object is printed so that the output
  // is JSON in this case too.
  if (proc.calltype != ZG_CALL) {
    const int type = proc.calltype == ZG_NORESULT ? ZT_RPC_NORESULT : ZT_RPC_MESSAGE;
    if (zt_send_call(type, sid, pr, proc.check, buf, std::int32_t(count)) < 0) return failed("ztcall");
    std::printf("{}\n");
    return ST_OK;
  }
  std::uint8_t* r = zt_call(ZT_RPC_CALL, sid, pr, proc.check, buf, std::int32_t(count));
  if (!r) return failed("ztcall");
  // The reply's length is kept with the import, not returned by zt_call. Without a descriptor it
  // counts as 0, and the first value read then fails as a bad reply instead of running off the
  // buffer.
  const service_descriptor* sd = zt_sgetptr(sid);
  decoder dec{svc, r, sd ? std::size_t(sd->rxcall.recvlen) : 0};
  ojson out = ojson::object();
  try {
    // The result comes first on the wire, then the 'out' and 'in out' values in declaration order;
    // decoding in another order would misread them.
    if (proc.result.kind != ZG_VOID) out["result"] = dec.value(proc.result, "result");
    for (const zg_param& a : proc.params) {
      if (a.dir == ZG_IN) continue;
      if (a.since && dec.left == 0) break;   // a server of an older version
      out[a.name] = dec.value(a.type, a.name);
    }
    // an extensible procedure's server of a later version may append values
    if (dec.left && !proc.extensible)
      throw bad_reply{"reply", std::to_string(dec.left) + " bytes beyond the procedure's values"};
  } catch (const bad_reply& b) {
    // The texts in b are its own copies, so they can still be printed once the reply is freed.
    zt_deallocate(r);
    std::fprintf(stderr, "ztcall: %s: %s\n", b.path.c_str(), b.what.c_str());
    return ST_BADREPLY;
  }
  zt_deallocate(r);
  // A reply string need not be valid UTF-8, and by default dump() throws on that, here outside the
  // try block. The replace handler puts the replacement character in its place. Indent -1 keeps
  // the object on one line.
  std::printf("%s\n", out.dump(-1, ' ', false, ojson::error_handler_t::replace).c_str());
  return ST_OK;
}
}  // namespace

// Works in a fixed order: options, interface, complete encoding and size check, then time-outs,
// import and call. Everything that can be wrong with the arguments is found before the import, so
// a usage error does not leave a call half made.
int main(int argc, char** argv) {
  options o;
  if (parse(argc, argv, &o) != 0) {
    usage(stderr);
    return ST_USAGE;
  }
  called_host = o.host;
  long port_number = 0;
  // With -i and list there is no host or port, and nothing to check.
  if (o.host) {
    char* end = nullptr;
    port_number = std::strtol(o.port, &end, 10);
    if (*end != '\0' || port_number < 1 || port_number > 65535) {
      std::fprintf(stderr, "ztcall: \"%s\" is not a port from 1 to 65535\n", o.port);
      return ST_USAGE;
    }
  }
  // the endpoint opens at the first import: the profile is chosen before
  if (o.classic) setenv("ZT_RX_PROFILE", "classic", 1);
  // Used for questions to the server and for fetching the interface, when no file has given a
  // time-out yet.
  const long ask_ms = o.tmo_ms ? o.tmo_ms : 5000;
  // Dividing by 15 spreads the time over the growing waits explained further down: 5000 ms gives a
  // base of 333. The floor of 20 means that a short limit such as 100 ms in fact takes about 300.
  if (o.ask || !o.zti) rx_settmo(3, int(ask_ms / 15 < 20 ? 20 : ask_ms / 15));
  if (o.ask) {
    const int port = int(port_number);
    if (std::strcmp(o.ask, "list") == 0) return ztcall_list(o.host, port, ask_ms);
    if (std::strcmp(o.ask, "describe") == 0) return ztcall_describe(o.host, port, ask_ms, o.ask_about);
    return ztcall_health(o.host, port, ask_ms, o.ask_about);
  }

  zg_service svc;
  std::string error;
  std::string target = o.target ? o.target : "";
  std::size_t dot = target.find('.');
  if (!o.zti) {   // the interface as the server describes it
    // The service part is what the server is asked about, so it cannot be empty or left out here;
    // with a file, the procedure name alone is enough.
    if (dot == std::string::npos || dot == 0) {
      std::fprintf(stderr, "ztcall: without -i, name the procedure as SERVICE.PROCEDURE\n");
      return ST_USAGE;
    }
    const int got = ztcall_fetch(o.host, int(port_number), ask_ms, target.substr(0, dot), svc);
    if (got != ZX_OK) return got;
    // Puts the real name in place of what was typed, so the comparison below holds: "1200.add" for
    // a service named calc becomes "calc.add", and dot moves to 4.
    target = svc.name + target.substr(dot);   // a service named by its number
    dot = svc.name.size();
  } else if (!zg_parse_file(o.zti, svc, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return ST_USAGE;
  }
  if (o.list) {
    list(svc);
    return ST_OK;
  }

  // SERVICE.PROCEDURE, or the procedure alone
  if (dot != std::string::npos) {
    if (target.substr(0, dot) != svc.name) {
      std::fprintf(stderr, "ztcall: %s describes the service \"%s\", not \"%s\"\n", o.zti ? o.zti : o.host,
                   svc.name.c_str(), target.substr(0, dot).c_str());
      return ST_USAGE;
    }
    target = target.substr(dot + 1);
  }
  // Points into svc.procs, so svc must not be changed from here on.
  const zg_proc* proc = nullptr;
  for (const zg_proc& p : svc.procs)
    if (p.name == target) proc = &p;
  if (!proc) {
    std::fprintf(stderr, "ztcall: the service \"%s\" has no procedure \"%s\"\n", svc.name.c_str(), target.c_str());
    return ST_USAGE;
  }
  const long port = port_number;

  // the arguments, whole, before anything is sent
  json args;
  // out_of_range is derived from json::exception, so its handler has to stand first to be reached.
  try {
    args = json::parse(o.args);
  } catch (const json::out_of_range& e) {   // 1e400: JSON, but no double holds it
    std::fprintf(stderr, "ztcall: the arguments hold a number beyond the range of a double: %s\n",
                 e.what());
    return ST_USAGE;
  } catch (const json::exception& e) {
    std::fprintf(stderr, "ztcall: the arguments are not JSON: %s\n", e.what());
    return ST_USAGE;
  }
  encoder enc{svc, {}};
  try {
    if (!args.is_object()) throw bad_value{"arguments", "want a JSON object of the parameters"};
    std::string left_out;   // later parameters left out at the end: a call as an older version sends it
    for (const zg_param& a : proc->params) {
      // An 'out' parameter takes nothing from the caller; giving one is refused by the loop over
      // the keys below.
      if (a.dir == ZG_OUT) continue;
      if (!args.contains(a.name)) {
        if (!a.since) throw bad_value{a.name, "is missing"};
        if (left_out.empty()) left_out = a.name;
        continue;
      }
      if (!left_out.empty()) throw bad_value{left_out, "is missing (a later parameter is given)"};
      enc.value(args.at(a.name), a.type, a.name);
    }
    for (const auto& [key, v] : args.items()) {
      bool known = false;
      for (const zg_param& a : proc->params) known = known || (a.name == key && a.dir != ZG_OUT);
      if (!known) throw bad_value{key, "is no 'in' parameter of " + proc->name};
    }
  } catch (const bad_value& b) {
    std::fprintf(stderr, "ztcall: %s: %s\n", b.path.c_str(), b.what.c_str());
    return ST_USAGE;
  } catch (const json::exception& e) {   // whatever of the arguments could not be read
    std::fprintf(stderr, "ztcall: the arguments cannot be read: %s\n", e.what());
    return ST_USAGE;
  }
  // Checked here in 64 bits, before call() narrows the count for the runtime.
  const std::int64_t count = ZT_CALLHDR_LEN + std::int64_t(enc.out.size());
  if (count > MESSAGE_MAX) {
    std::fprintf(stderr, "ztcall: the call takes %lld bytes; a call carries at most %lld\n",
                 static_cast<long long>(count), static_cast<long long>(MESSAGE_MAX));
    return ST_USAGE;
  }

  // The interface gives seconds, and ZG_TMO_ARGUMENT, having no number of its own, is taken as 5.
  // For 30 seconds this gives 30000 ms and a base of 2000 below, and the waits of 2, 4, 8 and 16
  // seconds add up to 30.
  const long tmo_ms = o.tmo_ms ? o.tmo_ms
                               : (svc.import_calltmo == ZG_TMO_ARGUMENT ? 5 : svc.import_calltmo) * 1000L;
  // A silent server costs the base time-out times 1 + 2 + 4 + 8 before RX gives up.
  rx_settmo(3, int(tmo_ms / 15 < 20 ? 20 : tmo_ms / 15));
  std::int32_t sid = -1;
  // The time-out is passed in whole seconds, rounded up: 1500 ms becomes 2 and 20 ms becomes 1, so
  // a short limit does not turn into 0.
  if (import_service(svc.name.c_str(), o.host, std::int32_t(port), svc.as_caller, svc.server_type, 0, 0, 0,
                     nullptr, 800, p_rx, p_null, p_null, svc.import_xport_tmo, std::int32_t((tmo_ms + 999) / 1000),
                     svc.mode, 0, 0, 0, 20, svc.number, &sid) < 0)
    return failed("ztcall: import");
  // Sets the limit for the call itself in milliseconds, without the rounding used for the import.
  zt_calltmo(sid, std::int32_t(tmo_ms));

  // The status is kept so that the import is released whether the call succeeded or failed.
  const int status = call(svc, *proc, sid, enc.out);
  free_service(sid);   // a private server instance ends with its import
  return status;
}
