// ztgen: the interface language of the runtime's services (the library ztgen_lang) and the writers
// of the stub generator.
//
// The library ztgen_lang (this header; parse.cpp and lang.cpp) is what other tools link to read an
// interface file: zg_parse_file() or zg_parse() fill a zg_service, whose every procedure carries the
// check value its stubs send (written in the file, or derived by zg_derive_check()), and whose every
// type carries its encoding (zg_wire_size(), zg_min_size()). The encodings and the exact input of
// the derived check value are those of the language reference, man/zt_interface.5. Fields and
// functions of this header are only added to, never changed in meaning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Where a token starts in an interface file: 1-based line and column (a tab counts as one).
struct zg_loc {
  int line, col;
};

// The basic types, strings, byte strings and the named types. New kinds are added at the end.
enum zg_kind : std::uint8_t {
  ZG_CHAR, ZG_BOOLEAN, ZG_INT16, ZG_UINT16, ZG_WORD16, ZG_INT32, ZG_UINT32, ZG_WORD32, ZG_FLOAT,
  ZG_DOUBLE, ZG_STRING, ZG_NAMED, ZG_VOID,
  ZG_INT8, ZG_UINT8, ZG_INT64, ZG_UINT64,
  ZG_BYTES   // 32-bit length, then that many bytes; `bound` > 0 is the most bytes (bytes<N>)
};

// A use of a type: a field, a parameter, a sequence or optional element, or a result. `dim` > 0
// makes it a fixed-size array of that many elements.
struct zg_typeref {
  zg_kind kind;
  int named;            // index into zg_service::types when kind is ZG_NAMED
  std::uint32_t dim;    // 0: a single value
  zg_loc loc;
  std::uint32_t bound;  // ZG_BYTES: most bytes, 0 for no bound but the message's size
};

// What a peer of an older version did not send: a field or parameter appended with `since N`
// takes its default (the value written after '=', else the type's empty value).
struct zg_default {
  bool written = false;
  std::int64_t value = 0;   // integers, enums (the enumerator's value), float and double
  std::string text;         // strings
};

struct zg_field {
  std::string name;
  zg_typeref type;
  zg_loc loc;
  int since = 0;            // 0: in the record from its first version; N: appended in version N
  zg_default def;
};

// The forms of a named type.
enum zg_form : std::uint8_t {
  ZG_RECORD,     // the fields in order
  ZG_SEQUENCE,   // bound > 0: 16-bit count, at most `bound` elements; bound 0: 32-bit count
  ZG_ENUM,       // 32-bit signed value, one of `values`
  ZG_OPTIONAL    // presence byte 0 or 1, then the element when 1
};

struct zg_enumerator {
  std::string name;
  std::int32_t value;
  zg_loc loc;
};

struct zg_named {
  std::string name;
  bool is_sequence;     // form == ZG_SEQUENCE
  bool is_extern;       // record whose C type and marshalling the runtime already provides
  std::vector<zg_field> fields;   // records
  zg_typeref elem;      // sequences and optionals
  std::uint32_t bound;  // sequences: most elements; 0 for a 32-bit count bounded by the message
  zg_loc loc;
  std::int64_t fixed;   // external size when it never varies, else -1
  bool has_strings;     // holds strings, byte strings or unbounded sequences that must be freed
  zg_form form;
  std::vector<zg_enumerator> values;   // enums, in the order written
  std::string file;     // the interface file that defines it
  bool extensible = false;   // records: a 32-bit length, then the fields; may grow with `since`
  // What lang.cpp derives from the declaration, kept once derived: a type refers only to types
  // declared before it, so each is derived from their kept values, in time linear in the
  // declarations (never in the paths through them, which can be exponentially many).
  mutable std::int64_t memo_min = -1;                  // zg_min_size of one value
  mutable std::int64_t memo_size[2] = {-1, -1};        // zg_layout_of one value: C, C++
  mutable std::int64_t memo_align[2] = {1, 1};
  mutable double memo_ratio = -1;                      // zg_allocation_ratio
  mutable std::int64_t memo_flat[2] = {-1, -1};        // zg_flatten_length: layout, names
  mutable std::int64_t memo_defaults = -1;             // bytes of default texts a receiver copies
  int depth = 1;   // named types within one another, this one included (at most ZG_DEPTH_MAX)
};
// How deep named types may hold one another: every reader and writer of a value (the stubs, the
// generator itself, ztcall, the dissector) follows the nesting on its stack.
inline constexpr int ZG_DEPTH_MAX = 64;

// A constant: an integer of a basic integer type, or a string.
struct zg_const {
  std::string name;
  zg_typeref type;      // an integer kind or ZG_STRING
  std::int64_t value;   // integers (uint64 values above INT64_MAX keep their bits)
  std::string text;     // strings
  zg_loc loc;
};

enum zg_dir : std::uint8_t { ZG_IN, ZG_OUT, ZG_INOUT };
enum zg_calltype : std::uint8_t { ZG_CALL, ZG_NORESULT, ZG_MESSAGE };

struct zg_param {
  zg_dir dir;
  zg_typeref type;
  std::string name;
  zg_loc loc;
  int since = 0;            // as for fields; only in an extensible procedure
  zg_default def;
};

struct zg_proc {
  int number;
  std::int32_t check;   // what the stubs send and the server compares: written, or derived
  std::uint16_t permission;
  zg_calltype calltype;
  zg_typeref result;    // ZG_VOID for none
  std::string name;
  std::vector<zg_param> params;
  zg_loc loc;
  bool check_written;   // `check` was written in the file (0 then means no check)
  // errline of the stubs' failure sites (client_errline, server_errline); 0: the procedure's line
  int client_errline, server_errline;
  // `extensible`: the parameter lists may grow with `since`; a receiver skips data after what it
  // knows and gives the defaults of what did not come
  bool extensible = false;
};

inline constexpr std::int32_t ZG_TMO_ARGUMENT = -1;   // import time-out given by the caller

// How check values are derived for procedures whose file writes none (`check layout;` or
// `check names;` in the service; neither written: names, with a notice).
enum zg_check_rule : std::uint8_t {
  ZG_CHECK_UNSET,    // the file names neither: derived with names
  ZG_CHECK_LAYOUT,   // the layout alone (types, directions, bounds, enumerator values), as before
  ZG_CHECK_NAMES     // the layout, and the names of record fields and enumerators
};

struct zg_service {
  std::string file;            // as named on the command line, for messages
  std::string base;            // file name without folder and extension: names the modules
  std::string name;
  int number;
  int mode = 0755;
  int server_type = 1;
  int as_caller = 0;
  int export_xport_tmo = 60, export_calltmo = 30;
  int import_xport_tmo = 0, import_calltmo = 5;   // or ZG_TMO_ARGUMENT
  std::string client_prefix;   // client stubs: client_prefix + procedure (resolved, see below)
  // errfile of the client and server modules' failure sites; empty: BASE_client, BASE_server
  std::string client_errfile, server_errfile;
  bool server_cxx = false;     // server_linkage cxx: server stubs and implementations are C++ functions
  std::vector<zg_named> types;
  std::vector<zg_proc> procs;  // by procedure number
  zg_loc loc;
  std::vector<zg_const> consts;
  std::vector<std::string> imports;   // the files imported, as their import named them, in order
  bool refuse_trailing = true;  // stubs refuse data after the last field (`trailing_data accept;`: no)
  // Client stubs leave every out value empty after a failure and release what an 'in out' value
  // held when they replace it (`out_values untouched;`: out values keep what they had, and 'in
  // out' values stay the caller's).
  bool clear_outs = true;
  // The prefixes of the generated C names, resolved by the parse: `prefix` (default the service's
  // name and '_') for types, constants, enumerators, type functions and server stubs; client stubs
  // take client_prefix, implementations impl_prefix, both `prefix` unless set. zg_c_name() below.
  std::string prefix, impl_prefix;
  // `describe off;`: the server module embeds neither the interface text nor the procedures'
  // names, so that a server tells nothing of the service but its number and check values.
  bool describe = true;
  // false: an import is refused ("imports are not allowed here"): for a text that came from
  // elsewhere (a server's own interface text), which must never open local files.
  bool imports_allowed = true;
  // What zg_interface_text() gave for the file (the server module embeds it); empty: none.
  std::string interface_text;
  // What the parse found worth saying of a file it accepted, one line each ("file:line:column:
  // warning: ..." or "file: notice: ..."), for ztgen to write to standard error.
  std::vector<std::string> notices;
  zg_check_rule check_rule = ZG_CHECK_UNSET;
};

// What one parse reads at most: a file (ZG_FILE_MAX bytes, a regular file only), imports nested
// ZG_IMPORT_DEPTH deep below the first file, ZG_IMPORT_FILES imported files and ZG_IMPORT_BYTES
// bytes in all; beyond them the import is refused at its place.
inline constexpr std::int64_t ZG_FILE_MAX = 1 << 20;
inline constexpr int ZG_IMPORT_DEPTH = 32;
inline constexpr int ZG_IMPORT_FILES = 256;
inline constexpr std::int64_t ZG_IMPORT_BYTES = 16 << 20;

// Parses and checks `text`, the contents of the file svc.file (imports are found beside it). On the
// first error writes "file:line:column: message" to `error` and gives false.
bool zg_parse(const std::string& text, zg_service& svc, std::string& error);
// A text that came from elsewhere (a server's interface text): at most ZG_FOREIGN_MAX bytes, no
// imports, parsed as zg_parse() does under the name `origin` (for messages).
inline constexpr std::size_t ZG_FOREIGN_MAX = 262144;
bool zg_parse_foreign(const std::string& text, const std::string& origin, zg_service& svc,
                      std::string& error);
// Reads the file `path` and parses it: svc.file is `path`, svc.base its name without folder and
// extension. A file that cannot be read gives "ztgen: cannot read PATH: REASON".
bool zg_parse_file(const std::string& path, zg_service& svc, std::string& error);
// The whole file at PATH into TEXT; false when it cannot be opened or read, is not a regular file
// (errno EINVAL; it is opened without blocking, so a FIFO cannot hold the reader) or holds more
// than ZG_FILE_MAX bytes (errno EFBIG).
bool zg_read_text(const std::string& path, std::string& text);
// The same, with the reason in words when it fails ("not a regular file", "larger than N bytes",
// or the system's text).
bool zg_read_file(const std::string& path, std::string& text, std::string& reason);

// The interface text a server embeds for `svc`, parsed from the file svc.file: the service alone,
// its imported constants and types taken in (in the order the parse read them), every comment,
// blank line and import gone, its number in digits. It parses by itself, with the same model and
// check values; false with a message in `error` otherwise (or when a file cannot be read again).
bool zg_interface_text(const zg_service& svc, std::string& text, std::string& error);

// The check value of a procedure whose file writes none: the 32-bit FNV-1a hash of
// zg_signature(), taken as a signed value; a hash of 0 gives 1 (0 would mean no check).
std::int32_t zg_derive_check(const zg_service& svc, const zg_proc& p);
// The procedure's flattened signature under the service's rule, the hash's exact input (see
// man/zt_interface.5), e.g. with `check layout;`
// "call add(in {uint32,string,sequence<string,8>,int16[3]}):uint32".
std::string zg_signature(const zg_service& svc, const zg_proc& p);
// One type flattened as in the signature under `check layout;`: records become their fields'
// types, names go.
std::string zg_flatten(const zg_service& svc, const zg_typeref& t);
// The same under either rule: `names` adds the names of record fields ("{int32 x,int32 y}") and
// of enumerators ("enum{red=0,green=1}").
std::string zg_flatten_as(const zg_service& svc, const zg_typeref& t, bool names);
std::string zg_signature_as(const zg_service& svc, const zg_proc& p, bool names);
// The lengths of zg_flatten_as and zg_signature_as, without building them (saturating).
std::int64_t zg_flatten_length(const zg_service& svc, const zg_typeref& t, bool names);
std::int64_t zg_signature_length(const zg_service& svc, const zg_proc& p, bool names);
// What ztgen allows of a procedure's flattened signature under either rule.
inline constexpr std::int64_t ZG_SIGNATURE_MAX = std::int64_t(1) << 20;
std::int32_t zg_derive_check_as(const zg_service& svc, const zg_proc& p, bool names);
std::uint32_t zg_fnv1a32(const std::string& bytes);

// The C names of the generated code.
enum zg_cname : std::uint8_t {
  ZG_C_CLIENT_STUB,   // client_prefix + procedure
  ZG_C_IMPL,          // impl_prefix + procedure
  ZG_C_SERVER_STUB,   // prefix + "server_" + procedure
};
std::string zg_c_name(const zg_service& svc, zg_cname what, const zg_proc& p);
std::string zg_c_type(const zg_service& svc, const zg_named& n);   // extern records keep their name
// "sizeof", "externalize", "internalize" or "free": prefix + op + "_" + type, or without a prefix
// op + "__" + type + "_" + service.
std::string zg_c_type_fn(const zg_service& svc, const char* op, const zg_named& n);
std::string zg_c_const(const zg_service& svc, const zg_const& c);
std::string zg_c_enumerator(const zg_service& svc, const zg_enumerator& e);

// Sizes on the wire.
bool zg_is_fixed(const zg_service& svc, const zg_typeref& t);
std::int64_t zg_wire_size(const zg_service& svc, const zg_typeref& t);   // fixed types only
std::int64_t zg_min_size(const zg_service& svc, const zg_typeref& t);    // the fewest bytes any value takes
bool zg_has_strings(const zg_service& svc, const zg_typeref& t);
// The in-memory form of values. The C form is laid out as on a 64-bit target (pointers of 8 bytes,
// 64-bit numbers aligned to 8), the C++ layer's as libstdc++ there (std::string 32 bytes,
// std::vector 24, std::optional the value and its flag), the larger of 32-bit targets' sizes.
struct zg_layout {
  std::int64_t size, align;
};
zg_layout zg_layout_of(const zg_service& svc, const zg_typeref& t, bool cxx);
// Bytes a value of the type takes in memory, the larger of its C and its C++ form.
std::int64_t zg_memory(const zg_service& svc, const zg_typeref& t);
// The most bytes a receiver's stubs allocate, for a value of the type, per byte of its encoding
// that arrived (its own memory beside, which is fixed): each unbounded sequence allocates its
// elements' memory for as little as their smallest encoding, strings and byte strings their bytes.
double zg_allocation_ratio(const zg_service& svc, const zg_typeref& t);
// What ztgen allows: a value takes at most ZG_MEMORY_MAX bytes in memory; a receiver allocates at
// most ZG_ALLOCATION_RATIO times the bytes that arrived for one (with the allocator's own overhead
// per block beside). Stubs whose values take more than ZG_STACK_MAX bytes keep them on the heap,
// and ztgen warns about a procedure whose values on one side take more than ZG_MEMORY_WARN.
inline constexpr std::int64_t ZG_MEMORY_MAX = std::int64_t(64) << 20;
inline constexpr double ZG_ALLOCATION_RATIO = 64;
inline constexpr std::int64_t ZG_STACK_MAX = 4096;
inline constexpr std::int64_t ZG_MEMORY_WARN = std::int64_t(1) << 20;

// The language's name of a basic kind ("int32", "bytes"), or "" for ZG_NAMED and ZG_VOID.
const char* zg_kind_name(zg_kind k);

// ---- the writers of the ztgen program (emit.cpp; not part of ztgen_lang) ----

// The generated files: BASE.h (includes the three headers), BASE_client.c, BASE_server.c,
// BASE_records.c, BASE_types.h (constants, types and their external form), BASE_client.h and
// BASE_server.h (each side's declarations; both include BASE_types.h).
struct zg_output {
  std::string header, client, server, records;
  std::string types_header, client_header, server_header;
};
zg_output zg_emit(const zg_service& svc);

// The C++ layer (emit_cxx.cpp, ztgen --cxx): BASE.hpp (the types as C++ types, the classes client
// and server in the service's namespace), BASE_client.cpp and BASE_server.cpp, over the C files.
struct zg_cxx_output {
  std::string hpp, client, server;
};
zg_cxx_output zg_emit_cxx(const zg_service& svc);
// What the C++ layer cannot say about `svc` (a name it takes itself), or "".
std::string zg_cxx_check(const zg_service& svc);
