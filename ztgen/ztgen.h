// ztgen: the stub generator's model of one interface file, its parser and its writers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Where a token starts in the interface file: 1-based line and column (a tab counts as one).
struct zg_loc {
  int line, col;
};

// The ten basic types, strings, and the two kinds of named types.
enum zg_kind : std::uint8_t {
  ZG_CHAR, ZG_BOOLEAN, ZG_INT16, ZG_UINT16, ZG_WORD16, ZG_INT32, ZG_UINT32, ZG_WORD32, ZG_FLOAT,
  ZG_DOUBLE, ZG_STRING, ZG_NAMED, ZG_VOID
};

// A use of a type: a field, a parameter, a sequence element or a result. `dim` > 0 makes it a
// fixed-size array of that many elements.
struct zg_typeref {
  zg_kind kind;
  int named;            // index into zg_service::types when kind is ZG_NAMED
  std::uint32_t dim;    // 0: a single value
  zg_loc loc;
};

struct zg_field {
  std::string name;
  zg_typeref type;
  zg_loc loc;
};

// A record (fields in wire order) or a bounded sequence (16-bit count, then that many elements).
struct zg_named {
  std::string name;
  bool is_sequence;
  bool is_extern;       // record whose C type and marshalling the runtime already provides
  std::vector<zg_field> fields;
  zg_typeref elem;      // sequences
  std::uint32_t bound;  // sequences: most elements
  zg_loc loc;
  std::int64_t fixed;   // external size when it never varies, else -1
  bool has_strings;     // holds strings that must be freed
};

enum zg_dir : std::uint8_t { ZG_IN, ZG_OUT, ZG_INOUT };
enum zg_calltype : std::uint8_t { ZG_CALL, ZG_NORESULT, ZG_MESSAGE };

struct zg_param {
  zg_dir dir;
  zg_typeref type;
  std::string name;
  zg_loc loc;
};

struct zg_proc {
  int number;
  std::int32_t check;
  std::uint16_t permission;
  zg_calltype calltype;
  zg_typeref result;    // ZG_VOID for none
  std::string name;
  std::vector<zg_param> params;
  zg_loc loc;
};

inline constexpr std::int32_t ZG_TMO_ARGUMENT = -1;   // import time-out given by the caller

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
  std::string client_prefix;
  std::vector<zg_named> types;
  std::vector<zg_proc> procs;  // by procedure number
  zg_loc loc;
};

// Parses and checks `text`. On the first error writes "file:line:column: message" to `error` and
// gives false.
bool zg_parse(const std::string& text, zg_service& svc, std::string& error);

// The four generated files.
struct zg_output {
  std::string header, client, server, records;
};
zg_output zg_emit(const zg_service& svc);

// Helpers the writers share with the parser.
bool zg_is_fixed(const zg_service& svc, const zg_typeref& t);
std::int64_t zg_wire_size(const zg_service& svc, const zg_typeref& t);   // fixed types only
bool zg_has_strings(const zg_service& svc, const zg_typeref& t);
