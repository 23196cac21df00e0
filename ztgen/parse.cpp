// parse: reads an interface file into the model and checks it; the first error ends the parse.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ztgen/ztgen.h"

namespace {

// Only single characters become T_PUNCT, and the language's own words come out as T_IDENT like any
// other name. The parser gives them meaning by position, so a word such as 'mode' is a setting at
// the start of an item and can still serve as a field name.
enum tok_t : std::uint8_t { T_IDENT, T_NUMBER, T_PUNCT, T_STRING, T_END };

struct token {
  tok_t type;
  std::string text;     // identifier, punctuation character, number as written, string's contents
  std::int64_t value;   // numbers (a uint64 above INT64_MAX keeps its bits)
  zg_loc loc;
  bool big;             // a number above INT64_MAX
};

// Travels from the failing check up to zg_parse, which turns it into "file:line:col: message". The
// file stays empty while the error is inside the file that raised it. import_file fills it in on
// the way out, and the innermost import wins.
struct parse_error {
  zg_loc loc;
  std::string message;
  std::string file;   // empty: the file the parse began with
};

// Because this does not return, callers use it as a guard and go on without an else or a return.
// Code after a failed check relies on that, for instance on a pointer just tested for null.
[[noreturn]] void fail(zg_loc loc, const std::string& message) { throw parse_error{loc, message, ""}; }

const char* const INCLUDE_TEXT = "is not part of the interface language; write import \"FILE.zti\"; before 'service'";

// "#include <x>" or "#include \"x\"" (also "#import"), which would otherwise pass for a comment.
bool looks_like_include(const std::string& s, std::size_t i, std::string& word) {
  std::size_t j = i + 1;
  while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
  for (const char* w : {"include", "import"}) {
    const std::string ws = w;
    // j is at most s.size(), where compare is still defined and clips its range to the end of the
    // text. A '#' as the very last byte is therefore simply no match rather than an exception.
    if (s.compare(j, ws.size(), ws) != 0) continue;
    std::size_t k = j + ws.size();
    while (k < s.size() && (s[k] == ' ' || s[k] == '\t')) ++k;
    // Only a quote or '<' after the word makes it a directive. '#import "a.zti"' is refused, while
    // '# include files come first' stays an ordinary comment, and so does '#includes "x"', since
    // the 's' stands where the quote should be.
    if (k < s.size() && (s[k] == '"' || s[k] == '<')) { word = "#" + ws; return true; }
  }
  return false;
}

// Comments run from '#' or "//" to the end of the line. Numbers are decimal, 0x hexadecimal or,
// with a leading 0, octal, as in C; a '-' before a number belongs to it. Strings are in double
// quotes, printable characters only, with \\ and \" for a backslash and a quote.
std::vector<token> lex(const std::string& s) {
  std::vector<token> out;
  int line = 1, col = 1;
  std::size_t i = 0;
  // The lexer moves i only through this helper, which keeps line and col in step with it. Branches
  // therefore scan ahead with their own index j and then call advance(j - i). Columns count bytes,
  // so a tab is one column, and a move past the end of the text stops there.
  auto advance = [&](std::size_t n) {
    for (std::size_t k = 0; k < n && i < s.size(); ++k, ++i) {
      if (s[i] == '\n') { ++line; col = 1; } else { ++col; }
    }
  };
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '#' || (c == '/' && i + 1 < s.size() && s[i + 1] == '/')) {
      std::string word;
      // Only '#' gets this test, since "//" could not begin a directive. It has to come before the
      // skip to the end of the line: otherwise an include written from C habit would vanish
      // without a word and its types would later be reported as unknown.
      if (c == '#' && looks_like_include(s, i, word)) fail({line, col}, "'" + word + "' " + INCLUDE_TEXT);
      while (i < s.size() && s[i] != '\n') advance(1);
      continue;
    }
    if (std::isspace(c)) { advance(1); continue; }
    // Taken before the token is scanned, so an error deep inside a number or string points at its
    // first character.
    const zg_loc loc{line, col};
    if (std::isalpha(c) || c == '_') {
      std::size_t j = i;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      out.push_back({T_IDENT, s.substr(i, j - i), 0, loc, false});
      advance(j - i);
      continue;
    }
    // The minus is taken only when a digit follows directly. "- 5" and "-NAME" therefore end in
    // the unexpected character error below, as '-' is not in the punctuation set.
    const bool negative = c == '-' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]));
    if (std::isdigit(c) || negative) {
      std::size_t j = i + (negative ? 1 : 0);
      int base = 10;
      if (s[j] == '0' && j + 1 < s.size() && (s[j + 1] == 'x' || s[j + 1] == 'X')) {
        base = 16;
        j += 2;
      } else if (s[j] == '0') {
        // A lone "0" comes this way too and gives 0. Since j stays on the zero, that digit is read
        // by the loop and the number is not empty. "010" gives 8, and "08" fails because 8 is not
        // below the base.
        base = 8;
      }
      // For hexadecimal this lies after the "0x", so a bare "0x" leaves j here and is refused
      // after the loop.
      const std::size_t digits = j;
      std::uint64_t v = 0;
      // Letters are consumed as well as digits so that a number cannot run into a word. "12ab"
      // fails at 'a', whose digit value 10 is not below base 10, instead of becoming the number 12
      // followed by the name "ab".
      while (j < s.size() && std::isalnum(static_cast<unsigned char>(s[j]))) {
        const char d = static_cast<char>(std::tolower(static_cast<unsigned char>(s[j])));
        const int dv = std::isdigit(static_cast<unsigned char>(d)) ? d - '0' : d - 'a' + 10;
        if (dv >= base) fail(loc, "malformed number");
        // Tests before multiplying, since unsigned arithmetic would wrap unnoticed. With v =
        // 1844674407370955161 in base 10, a next digit 5 gives the limit 1844674407370955161 and
        // passes, making UINT64_MAX. A next digit 6 lowers the limit to 1844674407370955160, and
        // the number is refused.
        if (v > (UINT64_MAX - std::uint64_t(dv)) / std::uint64_t(base)) fail(loc, "number out of range");
        v = v * std::uint64_t(base) + std::uint64_t(dv);
        ++j;
      }
      if (j == digits) fail(loc, "malformed number");
      // The negative side reaches one further than the positive: the magnitude 9223372036854775808
      // is accepted after a minus and becomes INT64_MIN.
      const std::uint64_t most = negative ? std::uint64_t(INT64_MAX) + 1 : UINT64_MAX;
      if (v > most) fail(loc, "number out of range");
      // Marks values whose signed form would be misleading. 18446744073709551615 is stored as -1
      // with big set, and only the flag tells it from a written -1.
      const bool big = !negative && v > std::uint64_t(INT64_MAX);
      // Negates in unsigned arithmetic, where the magnitude 2^63 cannot overflow as it would if it
      // were first made signed. For "-128", 0 - 128 wraps to 2^64 - 128, whose signed reading is
      // -128.
      const std::int64_t value = negative ? std::int64_t(0 - v) : std::int64_t(v);
      out.push_back({T_NUMBER, s.substr(i, j - i), value, loc, big});
      advance(j - i);
      continue;
    }
    if (std::string("{}()[]<>,;:=").find(static_cast<char>(c)) != std::string::npos) {
      out.push_back({T_PUNCT, std::string(1, static_cast<char>(c)), 0, loc, false});
      advance(1);
      continue;
    }
    if (c == '"') {
      std::string text;
      std::size_t j = i + 1;
      for (;;) {
        // A string may not cross a line, so a forgotten quote is reported where the string began
        // instead of swallowing the rest of the file.
        if (j >= s.size() || s[j] == '\n') fail(loc, "string without its closing '\"'");
        unsigned char d = static_cast<unsigned char>(s[j]);
        if (d == '"') break;
        if (d == '\\') {
          if (j + 1 >= s.size() || (s[j + 1] != '\\' && s[j + 1] != '"'))
            fail(loc, "a string knows only the escapes \\\\ and \\\"");
          // Steps over the backslash and takes the escaped character as it is, so an escaped quote
          // never reaches the test that ends the string. The token's text holds the contents
          // without escapes: "a\"b" in the source gives three characters.
          d = static_cast<unsigned char>(s[++j]);
        } else if (d < 0x20 || d > 0x7e) {
          fail(loc, "a string holds printable characters only");
        }
        text += static_cast<char>(d);
        ++j;
      }
      out.push_back({T_STRING, text, 0, loc, false});
      // j stands on the closing quote, so the distance plus one covers both quotes. It counts
      // source bytes, which are more than text.size() when there are escapes.
      advance(j + 1 - i);
      continue;
    }
    fail(loc, std::string("unexpected character '") + static_cast<char>(c) + "'");
  }
  // The parser relies on this last token: the list is never empty, and peek has something to
  // return at the end of the text.
  out.push_back({T_END, "", 0, {line, col}, false});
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

// Names of the C library and POSIX (functions, macros, types, variables) that a generated name
// would replace or break.
const char* const LIBRARY_NAMES[] = {
    "BUFSIZ", "CHAR_BIT", "DIR", "EAGAIN", "EINTR", "EINVAL", "ENOMEM", "EOF", "EXIT_FAILURE",
    "EXIT_SUCCESS", "FILE", "INT_MAX", "INT_MIN", "LONG_MAX", "LONG_MIN", "NULL", "RAND_MAX", "SEEK_CUR",
    "SEEK_END", "SEEK_SET", "SIGALRM", "SIGCHLD", "SIGHUP", "SIGINT", "SIGKILL", "SIGPIPE", "SIGSEGV",
    "SIGTERM", "SIGUSR1", "SIGUSR2", "SIG_DFL", "SIG_IGN", "UINT_MAX", "_Exit", "_exit", "abort", "abs",
    "accept", "access", "acos", "acosh", "alarm", "aligned_alloc", "asctime", "asin", "asinh", "assert",
    "at_quick_exit", "atan", "atan2", "atanh", "atexit", "atof", "atoi", "atol", "atoll", "basename",
    "bind", "brk", "bsearch", "btowc", "calloc", "cbrt", "ceil", "chdir", "chmod", "chown", "chroot",
    "clearerr", "clock", "clock_getres", "clock_gettime", "clock_nanosleep", "clock_settime", "close",
    "closedir", "closelog", "connect", "copysign", "cos", "cosh", "creat", "crypt", "ctermid", "ctime",
    "daylight", "difftime", "dirent", "dirname", "div", "dlclose", "dlerror", "dlopen", "dlsym", "dup",
    "dup2", "dup3", "encrypt", "endgrent", "endpwent", "environ", "erf", "erfc", "errno", "execl", "execle",
    "execlp", "execv", "execve", "execvp", "exit", "exp", "exp2", "expm1", "fabs", "faccessat", "fchdir",
    "fchmod", "fchown", "fclose", "fcntl", "fd_set", "fdatasync", "fdim", "fdopen", "fdopendir", "feof",
    "ferror", "fflush", "fgetc", "fgetpos", "fgets", "fgetwc", "fgetws", "fileno", "flock", "floor", "fma",
    "fmax", "fmin", "fmod", "fnmatch", "fopen", "fork", "fpathconf", "fpos_t", "fprintf", "fputc", "fputs",
    "fputwc", "fputws", "fread", "free", "freeaddrinfo", "freopen", "frexp", "fscanf", "fseek", "fsetpos",
    "fstat", "fstatat", "fsync", "ftell", "ftruncate", "ftw", "fwide", "fwprintf", "fwrite", "fwscanf",
    "gai_strerror", "getaddrinfo", "getc", "getchar", "getcwd", "getdelim", "getegid", "getenv", "geteuid",
    "getgid", "getgrgid", "getgrnam", "getgroups", "gethostbyaddr", "gethostbyname", "gethostent",
    "gethostid", "gethostname", "getitimer", "getline", "getlogin", "getnameinfo", "getopt", "getpagesize",
    "getpeername", "getpgid", "getpgrp", "getpid", "getppid", "getpriority", "getprotobyname", "getpwent",
    "getpwnam", "getpwuid", "getrlimit", "getrusage", "gets", "getservbyname", "getservbyport", "getsid",
    "getsockname", "getsockopt", "getsubopt", "gettimeofday", "getuid", "getwc", "getwchar", "getwd",
    "glob", "globfree", "gmtime", "gmtime_r", "group", "hostent", "htonl", "htons", "hypot", "ilogb",
    "imaxabs", "imaxdiv", "in_addr", "index", "inet_addr", "inet_aton", "inet_ntoa", "inet_ntop",
    "inet_pton", "ioctl", "iovec", "isalnum", "isalpha", "isatty", "isblank", "iscntrl", "isdigit",
    "isgraph", "islower", "isprint", "ispunct", "isspace", "isupper", "iswalnum", "iswalpha", "iswblank",
    "iswcntrl", "iswctype", "iswdigit", "iswgraph", "iswlower", "iswprint", "iswpunct", "iswspace",
    "iswupper", "iswxdigit", "isxdigit", "itimerval", "jmp_buf", "kill", "killpg", "labs", "lchown",
    "ldexp", "ldiv", "lgamma", "link", "linkat", "listen", "llabs", "lldiv", "llrint", "llround",
    "localeconv", "localtime", "localtime_r", "lockf", "log", "log10", "log1p", "log2", "logb", "longjmp",
    "lrint", "lround", "lseek", "lstat", "madvise", "malloc", "mblen", "mbrlen", "mbrtowc", "mbsinit",
    "mbsrtowcs", "mbstowcs", "mbtowc", "memchr", "memcmp", "memcpy", "memmove", "memset", "mkdir",
    "mkdirat", "mkdtemp", "mkfifo", "mknod", "mkstemp", "mktemp", "mktime", "mlock", "mmap", "modf",
    "mprotect", "msghdr", "msync", "munlock", "munmap", "nan", "nanf", "nanl", "nanosleep", "nearbyint",
    "nextafter", "nexttoward", "nice", "ntohl", "ntohs", "open", "openat", "opendir", "openlog", "optarg",
    "opterr", "optind", "optopt", "passwd", "pathconf", "pause", "pclose", "perror", "pipe", "pipe2",
    "poll", "pollfd", "popen", "posix_memalign", "pow", "pread", "preadv", "printf", "pselect", "psignal",
    "pthread_create", "pthread_exit", "pthread_join", "pthread_kill", "pthread_mutex_lock",
    "pthread_mutex_unlock", "pthread_self", "pthread_sigmask", "putc", "putchar", "putenv", "puts", "putwc",
    "putwchar", "pwrite", "pwritev", "qsort", "quick_exit", "raise", "rand", "read", "readdir", "readdir_r",
    "readlink", "readlinkat", "readv", "realloc", "realpath", "recv", "recvfrom", "recvmsg", "regcomp",
    "regerror", "regexec", "regfree", "remainder", "remove", "remquo", "rename", "rewind", "rindex", "rint",
    "rlimit", "rmdir", "round", "rusage", "sbrk", "scalbln", "scalbn", "scanf", "sched_yield", "seekdir",
    "select", "semget", "semop", "send", "sendmsg", "sendto", "setbuf", "setegid", "setenv", "seteuid",
    "setgid", "setgrent", "setgroups", "sethostname", "setitimer", "setjmp", "setlocale", "setpgid",
    "setpgrp", "setpriority", "setpwent", "setregid", "setreuid", "setrlimit", "setsid", "setsockopt",
    "settimeofday", "setuid", "setvbuf", "shm_open", "shm_unlink", "shmat", "shmctl", "shmdt", "shmget",
    "shutdown", "sigaction", "sigaddset", "sigaltstack", "sigdelset", "sigemptyset", "sigevent",
    "sigfillset", "sigismember", "siglongjmp", "signal", "signgam", "sigpending", "sigprocmask", "sigqueue",
    "sigsetjmp", "sigsuspend", "sigtimedwait", "sigwait", "sigwaitinfo", "sin", "sinh", "sleep", "snprintf",
    "sockaddr", "sockaddr_in", "socket", "socketpair", "sprintf", "sqrt", "srand", "sscanf", "stat",
    "statvfs", "stderr", "stdin", "stdout", "stpcpy", "stpncpy", "strcasecmp", "strcat", "strchr", "strcmp",
    "strcoll", "strcpy", "strcspn", "strdup", "strerror", "strerror_r", "strftime", "strlen", "strncasecmp",
    "strncat", "strncmp", "strncpy", "strndup", "strnlen", "strpbrk", "strptime", "strrchr", "strsep",
    "strsignal", "strspn", "strstr", "strtod", "strtof", "strtoimax", "strtok", "strtok_r", "strtol",
    "strtold", "strtoll", "strtoul", "strtoull", "strtoumax", "strxfrm", "swprintf", "swscanf", "symlink",
    "symlinkat", "sync", "sysconf", "syslog", "system", "tan", "tanh", "tcdrain", "tcflow", "tcflush",
    "tcgetattr", "tcgetpgrp", "tcsendbreak", "tcsetattr", "tcsetpgrp", "telldir", "tempnam", "tgamma",
    "time", "times", "timespec", "timespec_get", "timeval", "timezone", "tm", "tmpfile", "tmpnam",
    "tolower", "toupper", "towctrans", "towlower", "towupper", "trunc", "truncate", "ttyname", "tzname",
    "tzset", "ualarm", "umask", "uname", "ungetc", "ungetwc", "unlink", "unlinkat", "unsetenv", "usleep",
    "utime", "utimensat", "utimes", "utsname", "va_arg", "va_copy", "va_end", "va_list", "va_start",
    "vfork", "vfprintf", "vfscanf", "vfwprintf", "vfwscanf", "vprintf", "vscanf", "vsnprintf", "vsprintf",
    "vsscanf", "vswprintf", "vswscanf", "vwprintf", "vwscanf", "wait", "wait3", "wait4", "waitid",
    "waitpid", "wcrtomb", "wcscat", "wcschr", "wcscmp", "wcscoll", "wcscpy", "wcscspn", "wcsftime",
    "wcslen", "wcsncat", "wcsncmp", "wcsncpy", "wcspbrk", "wcsrchr", "wcsrtombs", "wcsspn", "wcsstr",
    "wcstod", "wcstof", "wcstok", "wcstol", "wcstold", "wcstoll", "wcstombs", "wcstoul", "wcstoull",
    "wcsxfrm", "wctob", "wctomb", "wctrans", "wctype", "wmemchr", "wmemcmp", "wmemcpy", "wmemmove",
    "wmemset", "wprintf", "write", "writev", "wscanf",};

// The runtime's own names (zt_runtime.h) that a generated name would replace; those of the
// control service are left out, since control/ztr.zti gives them.
const char* const RUNTIME_NAMES[] = {
    "defaultmessage", "errfile", "errline", "errstring", "errtype", "export_service",
    "externalize_string", "free_service", "import_service",
    "internalize_string", "internalize_string_n", "internalize_string_ref", "nidirhostname", "nidirport",
    "nihostname", "niname", "niport", "p_null", "p_rx", "print_ipaddr", "rwait", "rx_abort", "rx_ass_cnt",
    "rx_call", "rx_calldesc", "rx_closeup", "rx_counters", "rx_dbg", "rx_fork", "rx_fork_norm",
    "rx_garbage_collect", "rx_get_call", "rx_get_reply", "rx_getsockport", "rx_gettmo", "rx_init",
    "rx_more", "rx_newsd", "rx_put_reply", "rx_setaddress", "rx_settmo", "rx_statistics", "rx_stats",
    "rx_trace", "rx_unrel", "rx_wait", "rxerror", "service_descriptor", "settrace", "sizeof_string",
    "swapal", "swapas", "user_trace", "zt_abort_call", "zt_allocate", "zt_atexit", "zt_byteorder",
    "zt_bytes", "zt_call", "zt_callflags", "zt_callhdr", "zt_calltmo", "zt_closeup", "zt_deallocate",
    "zt_detach_ex", "zt_dglobal", "zt_disable_rpc", "zt_errmsg", "zt_ex_spawned", "zt_exit_srv",
    "zt_exported_services", "zt_fail", "zt_floattype", "zt_fork_reverse", "zt_freeall", "zt_get_be16",
    "zt_get_be32", "zt_get_be64", "zt_get_bef32", "zt_get_bef64", "zt_get_le16", "zt_get_le32",
    "zt_get_reply", "zt_getcall", "zt_getcalladdr", "zt_getcallorder", "zt_getrxport", "zt_getuidgid",
    "zt_initservice", "zt_last_msg", "zt_last_proc", "zt_lastcallh", "zt_lastcd", "zt_pdummy",
    "zt_permission", "zt_perror", "zt_perrorstr", "zt_procedure", "zt_protocol", "zt_put_be16",
    "zt_put_be32", "zt_put_be64", "zt_put_bef32", "zt_put_bef64", "zt_put_le16", "zt_put_le32",
    "zt_revision", "zt_rx_fd", "zt_salloc", "zt_sdealloc", "zt_select_mask", "zt_send_call",
    "zt_serverloop", "zt_service", "zt_set_error", "zt_setpgid", "zt_sfindid", "zt_sfirst", "zt_sgetptr",
    "zt_sgettype", "zt_sigchld_ev", "zt_sinit", "zt_sinitiated", "zt_slot", "zt_statistics", "zt_switches",
    "zt_trace", "zt_tracefile", "zt_version", "zt_wait_reply", "zterror", "zterrstring", "ztperror",
    "ztr_imported", "zttrace",};

struct basic_name {
  const char* word;
  zg_kind kind;
};
// Serves twice: type() looks words up here, and new_type_name() refuses them as names of new
// types. A kind added here is thus reserved at once, but number_of_kind also needs its range if it
// takes numbers.
const basic_name BASIC_TYPES[] = {
    {"char", ZG_CHAR},     {"boolean", ZG_BOOLEAN}, {"int8", ZG_INT8},     {"uint8", ZG_UINT8},
    {"int16", ZG_INT16},   {"uint16", ZG_UINT16},   {"word16", ZG_WORD16}, {"int32", ZG_INT32},
    {"uint32", ZG_UINT32}, {"word32", ZG_WORD32},   {"int64", ZG_INT64},   {"uint64", ZG_UINT64},
    {"float", ZG_FLOAT},   {"double", ZG_DOUBLE},   {"string", ZG_STRING}, {"bytes", ZG_BYTES}};

// Largest external size of a fixed part, so that every message length fits 32 signed bits.
constexpr std::int64_t MAX_FIXED = 0x7fff0000;

// Keeps the slash, so that a file name can be appended directly: "a/b.zti" gives "a/", and "b.zti"
// gives the empty string, which leaves the name relative to the working directory.
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The files of one parse: the import chain under way and the files already read, with what they
// took, so that no chain, fan or file of imports can make a parse unbounded.
struct import_state {
  // A path is in open while its file is being parsed, where meeting it again is a cycle, and in
  // done once it has been read completely, where meeting it again costs nothing. Real paths make
  // two spellings of one file compare equal.
  std::vector<std::string> open, done;   // real paths
  std::int64_t bytes = 0;                // read so far, the first file included
  // Counts imported files only; the first file is not among them, though its size is in bytes.
  int files = 0;
};

// A recursive descent parser that writes straight into the service model as it reads. Each file
// gets its own parser with its own tokens and position, while svc_ and imports_ are references
// shared along the import chain. Names must be defined before use, since lookups search what the
// model holds so far. Checks that need the whole service wait for finish().
class parser {
 public:
  parser(std::vector<token> toks, zg_service& svc, std::string file, import_state& imports)
      : toks_(std::move(toks)), svc_(svc), file_(std::move(file)), imports_(imports) {}

  // A service file: imports, then the service.
  void file() {
    imports();
    expect_word("service");
    const token& name = ident("service name");
    // The service name gets its own rule instead of check_name, because it is not a C identifier
    // by itself: it is pasted into names such as "import_" + name and the default prefix.
    check_service_name(name);
    svc_.name = name.text;
    svc_.loc = name.loc;
    svc_.number = int(number(0, 65535, "service number"));
    expect("{");
    while (!is("}")) item();
    // The loop above also ends on a missing brace: at the end of the file item() sees T_END, which
    // is no identifier, and fails.
    expect("}");
    if (peek().type != T_END) fail(peek().loc, "text after the end of the service");
    finish();
  }

  // An imported file: imports, then constants and types only.
  void types_file() {
    imports();
    while (peek().type != T_END) {
      // The words are filtered before item() is called, because item() would also accept settings
      // and procedures. An import after the first declaration ends in the failure below as well,
      // since imports() has already run.
      const token& t = peek();
      if (t.type == T_IDENT && (t.text == "record" || t.text == "extern" || t.text == "extensible" ||
                                t.text == "sequence" || t.text == "enum" || t.text == "optional" || t.text == "const")) {
        item();
        continue;
      }
      if (t.type == T_IDENT && t.text == "include") fail(t.loc, "'include' " + std::string(INCLUDE_TEXT));
      fail(t.loc, "an imported file holds only imports, constants and types, found " + shown(t));
    }
  }

 private:
  // Never changed after construction. Methods keep references to tokens across next() and use them
  // later for text and locations, so adding to or reordering this vector during the parse would
  // leave them dangling.
  std::vector<token> toks_;
  std::size_t pos_ = 0;
  zg_service& svc_;
  std::string file_;
  import_state& imports_;
  std::vector<std::string> seen_settings_;
  // Tell a prefix written as 'none' from one not given at all. Both leave an empty string in the
  // model, but finish() fills in a default only for the latter.
  bool prefix_set_ = false, client_set_ = false, impl_set_ = false;

  // A prefix of C names, or `none`.
  std::string prefix_value() {
    const token& p = ident("a prefix or 'none'");
    if (p.text == "none") return "";
    if (p.text.find("__") != std::string::npos || p.text[0] == '_')
      fail(p.loc, "prefix '" + p.text + "' may not begin with '_' or hold '__'");
    return p.text;
  }

  const token& peek() const { return toks_[pos_]; }
  // Stays on the last token instead of stepping past it, so peek() is valid however often this is
  // called. It returns the token that was current before the step.
  const token& next() { return toks_[pos_ < toks_.size() - 1 ? pos_++ : pos_]; }
  bool is(const char* punct) const { return peek().type == T_PUNCT && peek().text == punct; }
  bool is_word(const char* w) const { return peek().type == T_IDENT && peek().text == w; }

  static std::string shown(const token& t) {
    if (t.type == T_END) return "end of file";
    if (t.type == T_STRING) return "a string";
    return "'" + t.text + "'";
  }
  void expect(const char* punct) {
    if (!is(punct)) fail(peek().loc, std::string("expected '") + punct + "', found " + shown(peek()));
    next();
  }
  void expect_word(const char* w) {
    if (!is_word(w)) {
      // Gives the hint for a C-style include that lacks its '#'. Such a word is an ordinary
      // identifier to the lexer and would otherwise be reported only as an unexpected name.
      if (is_word("include")) fail(peek().loc, "'include' " + std::string(INCLUDE_TEXT));
      fail(peek().loc, std::string("expected '") + w + "', found " + shown(peek()));
    }
    next();
  }
  const token& ident(const char* what) {
    if (peek().type != T_IDENT) fail(peek().loc, std::string("expected ") + what + ", found " + shown(peek()));
    return next();
  }
  // The pointer leads into svc_.consts and is good only until the next constant is added, so
  // callers read what they need at once.
  const zg_const* find_const(const std::string& name) const {
    for (const zg_const& c : svc_.consts)
      if (c.name == name) return &c;
    return nullptr;
  }
  // A number, or the name of an integer constant defined above.
  std::int64_t number(std::int64_t lo, std::int64_t hi, const char* what) {
    const token& t = peek();
    std::int64_t v = t.value;
    bool big = t.big;
    if (t.type == T_IDENT) {
      const zg_const* c = find_const(t.text);
      if (!c || c->type.kind == ZG_STRING) fail(t.loc, std::string("expected ") + what + ", found " + shown(t));
      v = c->value;
      // Rebuilds the flag that the constant does not store: a uint64 constant with a negative
      // value is one above INT64_MAX. Without it such a constant would pass as a negative number
      // wherever lo is below zero.
      big = c->type.kind == ZG_UINT64 && v < 0;
    } else if (t.type != T_NUMBER) {
      fail(t.loc, std::string("expected ") + what + ", found " + shown(t));
    }
    // big has to be tested by itself. 18446744073709551615 arrives as v = -1, which lies within
    // INT64_MIN..INT64_MAX and would be taken for a valid int64.
    if (big || v < lo || v > hi)
      fail(t.loc, std::string(what) + " " + t.text + " out of range " + std::to_string(lo) + ".." +
                      std::to_string(hi));
    next();
    return v;
  }
  // A number within the values of the kind: its integer range (a uint64 up to INT64_MAX here);
  // int64, float and double take any.
  std::int64_t number_of_kind(zg_kind k) {
    // Kinds that set only hi are unsigned and keep lo at 0. Float and double share the default
    // case, so a value written for them is an integer too: the lexer has no fractions.
    std::int64_t lo = 0, hi = 0;
    switch (k) {
      case ZG_BOOLEAN: hi = 1; break;
      case ZG_CHAR: case ZG_UINT8: hi = 255; break;
      case ZG_INT8: lo = -128; hi = 127; break;
      case ZG_INT16: lo = INT16_MIN; hi = INT16_MAX; break;
      case ZG_UINT16: case ZG_WORD16: hi = 65535; break;
      case ZG_INT32: lo = INT32_MIN; hi = INT32_MAX; break;
      case ZG_UINT32: case ZG_WORD32: hi = 4294967295; break;
      case ZG_UINT64: hi = INT64_MAX; break;
      default: lo = INT64_MIN; hi = INT64_MAX; break;   // int64, float, double
    }
    // The temporary string lives until the end of the full expression, which covers the call to
    // number(), so passing its c_str() is valid here. It would not be if the pointer were kept in
    // a variable first.
    return number(lo, hi, (std::string(zg_kind_name(k)) + " value").c_str());
  }

  void imports() {
    while (is_word("import")) {
      next();
      const token& f = peek();
      if (f.type != T_STRING) fail(f.loc, "expected the file name in double quotes, found " + shown(f));
      next();
      expect(";");
      // f still refers to the file name token although the semicolon after it has been consumed,
      // so failures of the import point at the name.
      import_file(f);
    }
  }
  void import_file(const token& f) {
    // Comes before any use of the path, so a parse without imports does not touch the file system
    // on behalf of an import line.
    if (!svc_.imports_allowed) fail(f.loc, "imports are not allowed here");
    // A relative name counts from the folder of the importing file, not from the working
    // directory: "types/b.zti" imported by "svc/a.zti" is "svc/types/b.zti", and a file that this
    // one imports is looked up from "svc/types/".
    const std::string path = f.text.empty() || f.text[0] == '/' ? f.text : folder_of(file_) + f.text;
    char real[PATH_MAX];
    if (!::realpath(path.c_str(), real)) fail(f.loc, "cannot import \"" + f.text + "\": " + std::strerror(errno));
    // Looks through the whole chain, so a imports b imports a is found as well as a file that
    // names itself. This must precede the other limits, or a cycle would be reported as too deep a
    // nesting.
    for (const std::string& o : imports_.open)
      if (o == real) fail(f.loc, "\"" + f.text + "\" imports itself, through the files it imports");
    for (const std::string& d : imports_.done)
      if (d == real) return;   // read once, however often it is imported
    // The first file is in open too when its path resolves, so a chain may hold ZG_IMPORT_DEPTH
    // imports below it. The limit also bounds the recursion, as each level adds a parser on the
    // stack. The limits follow the lookup in done, so a repeated import passes even when they are
    // reached.
    if (imports_.open.size() > std::size_t(ZG_IMPORT_DEPTH))
      fail(f.loc, "cannot import \"" + f.text + "\": imports nest deeper than " + std::to_string(ZG_IMPORT_DEPTH) +
                      " files");
    if (imports_.files >= ZG_IMPORT_FILES)
      fail(f.loc, "cannot import \"" + f.text + "\": a service imports at most " + std::to_string(ZG_IMPORT_FILES) +
                      " files");
    std::string text, reason;
    if (!zg_read_file(path, text, reason)) fail(f.loc, "cannot import \"" + f.text + "\": " + reason);
    // Added after reading, so the total can pass the limit by at most one file, whose size
    // zg_read_file has already bounded. The text is refused before it is lexed.
    imports_.bytes += std::int64_t(text.size());
    ++imports_.files;
    if (imports_.bytes > ZG_IMPORT_BYTES)
      fail(f.loc, "cannot import \"" + f.text + "\": the files of a service hold at most " +
                      std::to_string(ZG_IMPORT_BYTES) + " bytes");
    svc_.imports.push_back(f.text);
    imports_.open.push_back(real);
    // The nested parser adds to the same model, so its types and constants are complete and
    // visible when this file goes on. An error leaves the path in open; this does no harm, as the
    // exception ends the whole parse.
    try {
      parser p(lex(text), svc_, path, imports_);
      p.types_file();
    } catch (const parse_error& e) {
      // An error from a deeper import already carries its file and keeps it. One raised directly
      // in this import gets the path here, before it reaches a parser that would otherwise take it
      // for its own.
      throw parse_error{e.loc, e.message, e.file.empty() ? path : e.file};
    }
    imports_.open.pop_back();
    imports_.done.push_back(real);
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
    // The rules are textual and look at the name as written. Names built with a prefix are checked
    // again, as the final C names, by check_c_names(). Leading and doubled underscores are
    // reserved to C and C++ implementations, and names ending in '_t' to POSIX.
    const std::string& s = t.text;
    if (is_keyword(s)) fail(t.loc, std::string(what) + " '" + s + "' is reserved in C or C++");
    if (s[0] == '_' || s.find("__") != std::string::npos)
      fail(t.loc, std::string(what) + " '" + s + "' may not begin with '_' or hold '__'");
    // rfind with position 0 matches only at the start, so this is a prefix test. "ztg_" is refused
    // for every name, "zt_" and "rx_" here only for parameters; new_type_name() adds its own test
    // of those two for types.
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

  // Keeps the setting's word, not its value, so giving a setting twice fails even when both values
  // agree.
  void once(const token& t) {
    for (const std::string& s : seen_settings_)
      if (s == t.text) fail(t.loc, "'" + t.text + "' is given twice");
    seen_settings_.push_back(t.text);
  }

  // Declarations leave their first word for their own method to consume. Settings are consumed
  // here and share the closing semicolon check at the end, so a new setting's branch must stop
  // just before its semicolon.
  void item() {
    const token& t = peek();
    if (t.type != T_IDENT) fail(t.loc, "expected a setting, a type, 'const' or 'procedure', found " + shown(t));
    if (t.text == "record" || t.text == "extern" || t.text == "extensible") { record(); return; }
    if (t.text == "sequence") { sequence(); return; }
    if (t.text == "enum") { enumeration(); return; }
    if (t.text == "optional") { optional(); return; }
    if (t.text == "const") { constant(); return; }
    if (t.text == "procedure") { procedure(); return; }
    if (t.text == "include") fail(t.loc, "'include' " + std::string(INCLUDE_TEXT));
    if (t.text == "import") fail(t.loc, "imports come before 'service'");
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
      // A sentinel in place of a number of seconds or the like. The word is tested before number()
      // is called, because number() would look it up as the name of a constant.
      if (is_word("argument")) { next(); svc_.import_calltmo = ZG_TMO_ARGUMENT; }
      else svc_.import_calltmo = int(number(0, 65535, "time-out"));
    } else if (t.text == "trailing_data") {
      once(t);
      const token& v = ident("'accept' or 'refuse'");
      if (v.text != "accept" && v.text != "refuse") fail(v.loc, "expected 'accept' or 'refuse', found '" + v.text + "'");
      svc_.refuse_trailing = v.text == "refuse";
    } else if (t.text == "prefix") {
      // The flag is set even when the value is 'none', so finish() does not replace the empty
      // prefix with the service name.
      once(t); svc_.prefix = prefix_value(); prefix_set_ = true;
    } else if (t.text == "out_values") {
      once(t);
      const token& v = ident("'empty' or 'untouched'");
      if (v.text != "empty" && v.text != "untouched") fail(v.loc, "expected 'empty' or 'untouched', found '" + v.text + "'");
      svc_.clear_outs = v.text == "empty";
    } else if (t.text == "client_prefix") {
      once(t); svc_.client_prefix = prefix_value(); client_set_ = true;
    } else if (t.text == "implementation_prefix") {
      once(t); svc_.impl_prefix = prefix_value(); impl_set_ = true;
    } else if (t.text == "client_errfile" || t.text == "server_errfile") {
      once(t);
      const token& m = ident("module name");
      (t.text == "client_errfile" ? svc_.client_errfile : svc_.server_errfile) = m.text;
    } else if (t.text == "describe") {
      once(t);
      const token& v = ident("'on' or 'off'");
      if (v.text != "on" && v.text != "off") fail(v.loc, "expected 'on' or 'off', found '" + v.text + "'");
      svc_.describe = v.text == "on";
    } else if (t.text == "check") {
      once(t);
      const token& v = ident("'layout' or 'names'");
      if (v.text != "layout" && v.text != "names") fail(v.loc, "expected 'layout' or 'names', found '" + v.text + "'");
      svc_.check_rule = v.text == "layout" ? ZG_CHECK_LAYOUT : ZG_CHECK_NAMES;
    } else if (t.text == "server_linkage") {
      once(t);
      const token& l = ident("'c' or 'cxx'");
      if (l.text != "c" && l.text != "cxx") fail(l.loc, "expected 'c' or 'cxx', found '" + l.text + "'");
      svc_.server_cxx = l.text == "cxx";
    } else {
      fail(t.loc, "unknown setting '" + t.text + "'");
    }
    expect(";");
  }

  // Types are referred to by index because svc_.types may move its elements as it grows. Within a
  // parse types are only appended, so an index stays right; removing or sorting them would break
  // each zg_typeref with a named type.
  int find_type(const std::string& name) const {
    for (std::size_t i = 0; i < svc_.types.size(); ++i)
      if (svc_.types[i].name == name) return int(i);
    return -1;
  }
  const zg_enumerator* find_enumerator(const std::string& name) const {
    for (const zg_named& n : svc_.types)
      for (const zg_enumerator& e : n.values)
        if (e.name == name) return &e;
    return nullptr;
  }
  // Types, constants and enumerators share one space of names, as C's ordinary identifiers do.
  void new_global_name(const token& t, const char* what) {
    // Sees only what has been added to the model. An enum under construction is not there yet, so
    // enumeration() compares with its own name and values itself.
    if (find_type(t.text) >= 0) fail(t.loc, std::string(what) + " '" + t.text + "' is a type");
    if (find_const(t.text)) fail(t.loc, std::string(what) + " '" + t.text + "' is a constant");
    if (find_enumerator(t.text)) fail(t.loc, std::string(what) + " '" + t.text + "' is an enumerator");
  }

  // A type word: one of the basic types, "string", "bytes" or "bytes<N>", or a named type defined
  // above.
  zg_typeref type(bool allow_void) {
    // Resolves the word at once against what is defined above. A type is added only after its
    // declaration is complete, so it can refer neither to itself nor to a later one, and recursive
    // walks over types come to an end.
    const token& t = ident("a type");
    if (allow_void && t.text == "void") return {ZG_VOID, -1, 0, t.loc, 0};
    for (const basic_name& b : BASIC_TYPES)
      if (t.text == b.word) {
        // The bound stays 0 for plain "bytes", which means no bound; that is why a written bound
        // starts at 1. An array size is not read here but by array_suffix(), since it stands after
        // the name.
        zg_typeref r{b.kind, -1, 0, t.loc, 0};
        if (b.kind == ZG_BYTES && is("<")) {
          next();
          r.bound = std::uint32_t(number(1, INT32_MAX, "bytes bound"));
          expect(">");
        }
        return r;
      }
    if (t.text == "sequence" || t.text == "optional")
      fail(t.loc, "name the " + t.text + " first ('" + t.text + "<...> name;') and use its name");
    const int n = find_type(t.text);
    if (n < 0) fail(t.loc, "unknown type '" + t.text + "'");
    return {ZG_NAMED, n, 0, t.loc, 0};
  }
  // Records of the runtime's own (zt_runtime.h) are named only by extern records.
  void new_type_name(const token& t, bool is_extern) {
    check_name(t, "type name");
    const std::string& n = t.text;
    if (!is_extern && (n == "type1" || n == "type2" || n == "service_descriptor" || n == "rx_calldesc" ||
                       n == "zt_bytes" || n.rfind("zt_", 0) == 0 || n.rfind("rx_", 0) == 0))
      fail(t.loc, "type name '" + n + "' is taken by the runtime");
    for (const basic_name& b : BASIC_TYPES)
      if (t.text == b.word) fail(t.loc, "'" + t.text + "' is a basic type");
    if (t.text == "void") fail(t.loc, "'void' is not a type name");
    // new_global_name() would refuse the name as well, but this test comes first to say that the
    // type is defined twice instead of merely that the name is a type.
    if (find_type(t.text) >= 0) fail(t.loc, "type '" + t.text + "' is defined twice");
    new_global_name(t, "type name");
  }
  void array_suffix(zg_typeref& t) {
    if (!is("[")) return;
    next();
    // A dim of 0 means that t is no array, so 0 cannot be a written size. "int32 a[1]" is an array
    // of one and not the same as "int32 a".
    t.dim = std::uint32_t(number(1, 65535, "array size"));
    expect("]");
  }
  zg_named new_named(zg_form form) {
    zg_named n{};
    n.form = form;
    n.is_sequence = form == ZG_SEQUENCE;
    // Records the file that declares the type, which for an imported type is the import and not
    // the service file.
    n.file = file_;
    return n;
  }
  // The type is appended first and measured in place, because bound_memory() refers to it by the
  // last index. If a measure fails, the type stays in the model, but the exception ends the parse.
  void add_type(zg_named n) {
    svc_.types.push_back(std::move(n));
    measure(svc_.types.back());
  }

  // Whether the empty value of t (zeros, nulls, no elements, absent) is one of its values: not
  // when it holds, inline, an enum that has no enumerator 0.
  bool zero_is_valid(const zg_typeref& t) const {
    if (t.kind != ZG_NAMED) return true;
    const zg_named& n = svc_.types[std::size_t(t.named)];
    switch (n.form) {
      case ZG_ENUM:
        // The same answer holds for an array of the enum, as each element would be zero. For enum
        // { a = 1, b } the values are 1 and 2, so a cleared variable would hold neither.
        for (const zg_enumerator& e : n.values)
          if (e.value == 0) return true;
        return false;
      case ZG_RECORD:
        for (const zg_field& f : n.fields)
          if (!zero_is_valid(f.type)) return false;
        return true;
      case ZG_SEQUENCE: case ZG_OPTIONAL: return true;   // no elements, absent
    }
    return true;
  }

  // `since N [= value]` after a field or parameter of an extensible record or procedure: the
  // version that appended it and what a receiver takes when an older peer did not send it.
  // `since_seen` is the version of the one before (0: none), for their order.
  void since_clause(int& since, zg_default& def, const zg_typeref& t, bool extensible, int& since_seen,
                    const std::string& what, const std::string& name, const zg_loc& loc) {
    if (!is_word("since")) {
      // Once one field has a version, the ones after it need one too. Otherwise a later addition
      // could pass for part of the first version, and an older peer would be expected to send it.
      if (since_seen)
        fail(loc, what + " '" + name + "' follows one with 'since': what a later version adds comes after all "
                                      "that the first had");
      return;
    }
    const token& kw = next();
    if (!extensible)
      fail(kw.loc, "'since' belongs to extensible " + std::string(what == "field" ? "records" : "procedures") +
                       "; one that is not extensible keeps its bytes and cannot grow (define a new procedure)");
    const token& n = peek();
    // Versions start at 2 because the fields without 'since' make up the first. A named constant
    // is accepted here, and n is kept so that the message can show what was written.
    since = int(number(2, 65535, "version"));
    // Equal versions are allowed, as one version may append several fields: 2, 2, 3 passes, while
    // 2, 3, 2 fails at the last.
    if (since < since_seen) fail(n.loc, "version " + n.text + " comes after version " + std::to_string(since_seen));
    since_seen = since;
    if (!is("=")) {   // the empty value, which must be one the type has
      // A single enum without an enumerator 0 can be helped by a written default, so it gets a
      // message of its own. An array of it, or a record that holds it, cannot take a written
      // default and falls to the next test, which refuses it outright.
      if (!t.dim && t.kind == ZG_NAMED && svc_.types[std::size_t(t.named)].form == ZG_ENUM && !zero_is_valid(t))
        fail(loc, what + " '" + name + "' needs a default ('= ENUMERATOR'): 0 is none of its enumerators");
      if (!zero_is_valid(t))
        fail(loc, what + " '" + name + "' cannot be appended: its empty value would hold an enum without 0");
      return;
    }
    const token& eq = next();
    // Separates '= 0' from no default at all; the value alone would be 0 in both cases.
    def.written = true;
    if (t.dim || t.kind == ZG_BYTES || (t.kind == ZG_NAMED && svc_.types[std::size_t(t.named)].form != ZG_ENUM))
      fail(eq.loc, "a default is written for numbers, enums and strings only; the default of " + what + " '" + name +
                       "' is its empty value");
    if (t.kind == ZG_STRING) {
      if (peek().type == T_STRING) {
        def.text = next().text;
      } else {
        const token& c = ident("a string");
        const zg_const* k = find_const(c.text);
        if (!k || k->type.kind != ZG_STRING) fail(c.loc, "expected a string in double quotes, found '" + c.text + "'");
        def.text = k->text;
      }
      // Checked here for both ways of giving the text, since constant() puts no limit of its own
      // on a string constant.
      if (def.text.size() > 65534) fail(eq.loc, "a string holds at most 65534 characters");
      return;
    }
    if (t.kind == ZG_NAMED) {   // an enum: one of its enumerators
      const token& e = ident("an enumerator");
      // Looks only in the field's own enum, so an enumerator of another enum is refused even if
      // its number would fit.
      for (const zg_enumerator& v : svc_.types[std::size_t(t.named)].values)
        if (v.name == e.text) {
          def.value = v.value;
          return;
        }
      fail(e.loc, "'" + e.text + "' is none of the enumerators of '" + svc_.types[std::size_t(t.named)].name + "'");
    }
    // Only numeric kinds are left at this point: arrays, bytes, strings and named types have been
    // dealt with above.
    def.value = number_of_kind(t.kind);
  }

  void record() {
    zg_named r = new_named(ZG_RECORD);
    if (is_word("extern")) { next(); r.is_extern = true; }
    if (is_word("extensible")) {
      const token& x = next();
      // 'extern' is read before 'extensible', so this catches both together in that order. In the
      // other order the word 'record' is missing where expected and the parse fails there.
      if (r.is_extern) fail(x.loc, "an extern record is not extensible");
      r.extensible = true;
    }
    expect_word("record");
    int since_seen = 0;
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
      // Must come before since_clause(), which looks at the array size to decide whether a default
      // may be written and whether the empty value will do.
      array_suffix(f.type);
      since_clause(f.since, f.def, f.type, r.extensible, since_seen, "field", f.name, f.loc);
      expect(";");
      if (r.is_extern && !zg_is_fixed(svc_, f.type))
        fail(f.type.loc, "an extern record holds only fixed-size fields (no strings or sequences)");
      // Only records can be extern, so this also keeps enums out of an extern record.
      if (r.is_extern && f.type.kind == ZG_NAMED && !svc_.types[std::size_t(f.type.named)].is_extern)
        fail(f.type.loc, "an extern record holds only basic types and extern records");
      r.fields.push_back(f);
    }
    if (r.fields.empty()) fail(peek().loc, "record '" + r.name + "' has no fields");
    expect("}");
    if (is(";")) next();
    // Added only now, so a field that names the record itself has already failed as an unknown
    // type.
    add_type(std::move(r));
  }

  // sequence<T, N> name;  (16-bit count, at most N)   sequence<T> name;  (32-bit count)
  void sequence() {
    expect_word("sequence");
    zg_named s = new_named(ZG_SEQUENCE);
    expect("<");
    s.elem = type(false);
    if (is(",")) {
      next();
      // The bound remains 0 without a comma, which measure_wire() and bound_memory() take as
      // unbounded; a written bound therefore starts at 1.
      s.bound = std::uint32_t(number(1, 65535, "sequence bound"));
    }
    expect(">");
    name_and_add(std::move(s), "sequence name");
  }

  // optional<T> name;
  void optional() {
    expect_word("optional");
    zg_named o = new_named(ZG_OPTIONAL);
    expect("<");
    o.elem = type(false);
    expect(">");
    name_and_add(std::move(o), "optional name");
  }

  // The "name;" that ends a sequence or optional declaration; then the type is added.
  void name_and_add(zg_named t, const char* what) {
    const token& name = ident(what);
    new_type_name(name, false);
    t.name = name.text;
    t.loc = name.loc;
    expect(";");
    add_type(std::move(t));
  }

  // enum name { a, b = 5, c };  values count on from the one before, the first from 0
  void enumeration() {
    expect_word("enum");
    zg_named e = new_named(ZG_ENUM);
    const token& name = ident("enum name");
    new_type_name(name, false);
    e.name = name.text;
    e.loc = name.loc;
    expect("{");
    // Wider than an enumerator, so counting past the largest int32 value does not overflow. After
    // x = 2147483647 it holds 2147483648, which is an error only if a further enumerator follows
    // without a value of its own.
    std::int64_t value = 0;
    while (!is("}")) {
      const token& v = ident("enumerator");
      check_name(v, "enumerator");
      new_global_name(v, "enumerator");
      if (v.text == e.name) fail(v.loc, "enumerator '" + v.text + "' is a type");
      for (const zg_enumerator& o : e.values)
        if (o.name == v.text) fail(v.loc, "enumerator '" + v.text + "' is given twice");
      if (is("=")) {
        next();
        // Sets the counter itself, so the following names go on from here: { a, b = 5, c } gives
        // 0, 5 and 6. In { a = 1, b = 0, c } the third counts to 1 and is refused below for
        // repeating a.
        value = number(INT32_MIN, INT32_MAX, "enumerator value");
      } else if (value > INT32_MAX) {
        fail(v.loc, "enumerator '" + v.text + "' counts beyond 2147483647");
      }
      for (const zg_enumerator& o : e.values)
        if (o.value == value) fail(v.loc, "enumerator '" + v.text + "' repeats the value of '" + o.name + "'");
      e.values.push_back({v.text, std::int32_t(value), v.loc});
      ++value;
      // The loop tests for the closing brace again after a comma, so a trailing comma is accepted.
      // Without a comma the list is over, and anything but the brace fails below.
      if (!is(",")) break;
      next();
    }
    if (e.values.empty()) fail(peek().loc, "enum '" + e.name + "' has no enumerators");
    expect("}");
    if (is(";")) next();
    add_type(std::move(e));
  }

  // const TYPE name = VALUE;  an integer type or string
  void constant() {
    expect_word("const");
    zg_const c{};
    c.type = type(false);
    if (c.type.kind == ZG_NAMED || c.type.kind == ZG_BYTES || c.type.kind == ZG_FLOAT || c.type.kind == ZG_DOUBLE)
      fail(c.type.loc, "a constant is an integer or a string");
    const token& name = ident("constant name");
    check_name(name, "constant name");
    new_global_name(name, "constant name");
    c.name = name.text;
    c.loc = name.loc;
    expect("=");
    if (c.type.kind == ZG_STRING) {
      if (peek().type != T_STRING) fail(peek().loc, "expected a string in double quotes, found " + shown(peek()));
      c.text = next().text;
    } else if (c.type.kind == ZG_UINT64) {
      const token& t = peek();
      // number() refuses values above INT64_MAX, so a literal of that size is taken directly with
      // its bits. A constant's name goes through number() and must stand for at most INT64_MAX.
      if (t.type == T_NUMBER && t.big) { c.value = t.value; next(); }
      else c.value = number(0, INT64_MAX, "uint64 value");
    } else {
      c.value = number_of_kind(c.type.kind);
    }
    expect(";");
    svc_.consts.push_back(c);
  }

  // What a value of the type just added takes in memory, and what a receiver allocates for one
  // from the bytes that arrived, both bounded.
  void bound_memory(const zg_named& n) {
    // Relies on add_type() having just appended n, which makes the last index its own.
    const zg_typeref t{ZG_NAMED, int(svc_.types.size() - 1), 0, n.loc, 0};
    const std::int64_t mem = zg_memory(svc_, t);
    if (mem > ZG_MEMORY_MAX)
      fail(n.loc, "type '" + n.name + "' takes " + std::to_string(mem) + " bytes in memory, more than " +
                      std::to_string(ZG_MEMORY_MAX));
    // The ratio matters only to sequences without a bound, whose count comes from the message.
    // Other types have a size in memory fixed by their declaration and are covered by the limit
    // above.
    if (n.form != ZG_SEQUENCE || n.bound) return;
    if (zg_allocation_ratio(svc_, t) > ZG_ALLOCATION_RATIO)
      fail(n.loc, "sequence '" + n.name + "': an element takes " + std::to_string(zg_memory(svc_, n.elem)) +
                      " bytes in memory for as few as " + std::to_string(zg_min_size(svc_, n.elem)) +
                      " on the wire, so a receiver would allocate more than " +
                      std::to_string(int(ZG_ALLOCATION_RATIO)) +
                      " times the bytes that arrive; hold large values of an element in an unbounded "
                      "sequence, which takes memory only for what arrives, rather than in an optional or "
                      "a bounded sequence");
  }

  void measure(zg_named& n) {
    measure_depth(n);
    measure_wire(n);
    bound_memory(n);
  }

  // The depth is one more than the deepest type held, and 1 for a type of basic parts only. An
  // enum is 1, an optional of it 2 and a record with that optional 3. The types held are already
  // measured, so one look at each is enough.
  void measure_depth(zg_named& n) {
    int inner = 0;
    auto hold = [&](const zg_typeref& t) {
      if (t.kind == ZG_NAMED && svc_.types[std::size_t(t.named)].depth > inner)
        inner = svc_.types[std::size_t(t.named)].depth;
    };
    for (const zg_field& f : n.fields) hold(f.type);
    if (n.form == ZG_SEQUENCE || n.form == ZG_OPTIONAL) hold(n.elem);
    n.depth = inner + 1;
    if (n.depth > ZG_DEPTH_MAX)
      fail(n.loc, "type '" + n.name + "' nests " + std::to_string(n.depth) + " types deep, more than " +
                      std::to_string(ZG_DEPTH_MAX));
  }

  void measure_wire(zg_named& n) {
    n.has_strings = false;
    // In n.fixed a size stands for a fixed wire length and -1 for one that varies; an enum takes
    // four bytes.
    if (n.form == ZG_ENUM) { n.fixed = 4; return; }
    if (n.form == ZG_OPTIONAL) {
      n.fixed = -1;
      n.has_strings = zg_has_strings(svc_, n.elem);
      return;
    }
    if (n.is_sequence) {
      n.fixed = -1;
      n.has_strings = n.bound == 0 || zg_has_strings(svc_, n.elem);   // unbounded: the items are allocated
      // Only elements of fixed size can be multiplied out beforehand. The product is 64 bits wide,
      // so it can exceed the limit without wrapping.
      if (n.bound && zg_is_fixed(svc_, n.elem) && zg_wire_size(svc_, n.elem) * n.bound > MAX_FIXED)
        fail(n.loc, "sequence '" + n.name + "' can grow beyond a message");
      return;
    }
    std::int64_t size = 0;
    bool fixed = !n.extensible;   // an extensible record's length is what its sender's version has
    for (const zg_field& f : n.fields) {
      n.has_strings = n.has_strings || zg_has_strings(svc_, f.type) || (f.def.written && f.type.kind == ZG_STRING);
      // A varying field settles that the record has no fixed size, but the loop goes on: the
      // remaining fixed fields are still summed and bounded, and has_strings must have seen each
      // field.
      if (!zg_is_fixed(svc_, f.type)) { fixed = false; continue; }
      size += zg_wire_size(svc_, f.type);
      if (size > MAX_FIXED) fail(f.loc, "record '" + n.name + "' is too large for a message");
    }
    n.fixed = fixed ? size : -1;
  }

  zg_param param(bool extensible, int& since_seen) {
    zg_param p{};
    const token& d = ident("'in', 'out' or 'in out'");
    if (d.text == "in") {
      p.dir = ZG_IN;
      // 'in out' is two words, so the second is looked for before the type. Written the other way
      // round, 'in' would be read as a type name and fail as unknown.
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
    if (find_const(n.text) || find_enumerator(n.text))
      fail(n.loc, "parameter name '" + n.text + "' is a constant or an enumerator");
    p.name = n.text;
    p.loc = n.loc;
    array_suffix(p.type);
    since_clause(p.since, p.def, p.type, extensible, since_seen, "parameter", p.name, p.loc);
    // Bounds a single parameter. zg_parse() later bounds the sum over the procedure, as several
    // that pass here may be too much together.
    const std::int64_t mem = zg_memory(svc_, p.type);
    if (mem > ZG_MEMORY_MAX)
      fail(p.loc, "parameter '" + p.name + "' takes " + std::to_string(mem) + " bytes in memory, more than " +
                      std::to_string(ZG_MEMORY_MAX));
    return p;
  }

  void procedure() {
    const token& kw = next();
    zg_proc pr{};
    pr.loc = kw.loc;
    // Kept before the number is consumed, so that a repeated number is reported at its own place
    // and as it was written.
    const token& num = peek();
    pr.number = int(number(0, 32766, "procedure number"));
    for (const zg_proc& o : svc_.procs)
      if (o.number == pr.number) fail(num.loc, "procedure number " + num.text + " is given twice");
    pr.permission = 1;
    pr.calltype = ZG_CALL;
    bool have_perm = false, have_type = false;
    // The attributes may come in any order and end at the colon. 'noresult' and 'message' share
    // one flag, because both set the call type, so giving one of each fails just as giving one
    // twice.
    while (!is(":")) {
      const token& a = ident("'check', 'permission', 'noresult', 'message', 'extensible' or ':'");
      if (a.text == "extensible") {   // its parameter lists may grow
        if (pr.extensible) fail(a.loc, "'extensible' is given twice");
        pr.extensible = true;
        continue;
      }
      if (a.text == "client_errline" || a.text == "server_errline") {   // fixed lines of the stubs' failure sites
        int& line = a.text == "client_errline" ? pr.client_errline : pr.server_errline;
        // Zero stands for a line not given, which is why the smallest line accepted is 1.
        if (line) fail(a.loc, "'" + a.text + "' is given twice");
        line = int(number(1, INT32_MAX, "line"));
        continue;
      }
      if (a.text == "check" && !pr.check_written) {
        pr.check_written = true;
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
        fail(a.loc, "expected 'check', 'permission', 'noresult', 'message', 'extensible' or ':', found '" + a.text + "'");
      }
    }
    expect(":");
    pr.result = type(true);
    if (pr.result.dim == 0 && (pr.result.kind == ZG_BYTES ||
                               (pr.result.kind == ZG_NAMED && svc_.types[std::size_t(pr.result.named)].form != ZG_ENUM)))
      fail(pr.result.loc, "a result is a basic type, 'string', an enum or 'void'; give other types as 'out' parameters");
    // Needs the call type settled, which holds because the attributes stand before the result. The
    // parameters are checked against it in the same way below.
    if (pr.calltype != ZG_CALL && pr.result.kind != ZG_VOID)
      fail(pr.result.loc, "a procedure without reply has the result 'void'");
    const token& name = ident("procedure name");
    check_name(name, "procedure name");
    pr.name = name.text;
    for (const zg_proc& o : svc_.procs)
      if (o.name == pr.name) fail(name.loc, "procedure '" + pr.name + "' is defined twice");
    if (find_type(pr.name) >= 0) fail(name.loc, "procedure name '" + pr.name + "' is a type");
    if (find_const(pr.name) || find_enumerator(pr.name))
      fail(name.loc, "procedure name '" + pr.name + "' is a constant or an enumerator");
    expect("(");
    int since_seen = 0;
    if (!is(")")) {
      for (;;) {
        // since_seen carries over from one parameter to the next, so the order of versions is
        // checked over the whole list regardless of direction. A trailing comma fails, as param()
        // then finds the parenthesis where a direction should be.
        zg_param p = param(pr.extensible, since_seen);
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
    svc_.procs.push_back(pr);   // a check value is derived once the service's rule is known
  }

  // Every global C name the generated modules give: none twice, none a word of C or C++, a name of
  // the C library or POSIX, or one of the runtime's.
  struct c_name {
    std::string name, what;
    zg_loc loc;
  };
  // Works on the finished C names, so the prefixes must have been settled by finish() first. Two
  // names that differ in the interface can still meet here: a type may come out under the name of
  // a stub once the prefixes are joined on.
  void check_c_names() {
    std::vector<c_name> names;
    for (const char* op : {"import_", "export_", "bind_", "free_", "serve_"})
      names.push_back({op + svc_.name, "the service's function '" + std::string(op) + svc_.name + "'", svc_.loc});
    for (const zg_named& n : svc_.types) {
      // An extern record is declared elsewhere, so it gives no new C name and may have one that is
      // in the runtime's list.
      if (n.is_extern) continue;
      names.push_back({zg_c_type(svc_, n), "type '" + n.name + "'", n.loc});
      for (const zg_enumerator& e : n.values)
        names.push_back({zg_c_enumerator(svc_, e), "enumerator '" + e.name + "'", e.loc});
      if (n.form == ZG_ENUM) continue;
      for (const char* op : {"sizeof", "externalize", "internalize", "free"})
        names.push_back({zg_c_type_fn(svc_, op, n), "the " + std::string(op) + " function of type '" + n.name + "'", n.loc});
    }
    for (const zg_const& c : svc_.consts) names.push_back({zg_c_const(svc_, c), "constant '" + c.name + "'", c.loc});
    for (const zg_proc& p : svc_.procs) {
      names.push_back({zg_c_name(svc_, ZG_C_CLIENT_STUB, p), "the client stub of procedure '" + p.name + "'", p.loc});
      // With equal prefixes both names are the same by intent, and listing them twice would report
      // the procedure as clashing with itself.
      if (svc_.impl_prefix != svc_.client_prefix)   // else the two share one prototype
        names.push_back({zg_c_name(svc_, ZG_C_IMPL, p), "the implementation of procedure '" + p.name + "'", p.loc});
      names.push_back({zg_c_name(svc_, ZG_C_SERVER_STUB, p), "the server stub of procedure '" + p.name + "'", p.loc});
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      const c_name& n = names[i];
      // Compares with earlier entries only, so each pair is looked at once and the message stands
      // at the later one of the two.
      for (std::size_t j = 0; j < i; ++j)
        if (names[j].name == n.name)
          fail(n.loc, n.what + " and " + names[j].what + " would both be the C name '" + n.name + "'");
      if (is_keyword(n.name)) fail(n.loc, n.what + " would be the C name '" + n.name + "', a word of C or C++");
      for (const char* l : LIBRARY_NAMES)
        if (n.name == l)
          fail(n.loc, n.what + " would be the C name '" + n.name + "', a name of the C library or POSIX; "
                      "give it another name or the service a prefix");
      for (const char* r : RUNTIME_NAMES)
        if (n.name == r) fail(n.loc, n.what + " would be the C name '" + n.name + "', a name of the runtime");
    }
  }

  // The order of steps matters: the numbers are checked before the procedures are sorted, and the
  // prefixes are settled before the C names are built from them.
  void finish() {
    if (svc_.procs.empty()) fail(svc_.loc, "service '" + svc_.name + "' has no procedures");
    std::vector<const zg_proc*> by_number(svc_.procs.size(), nullptr);
    for (const zg_proc& p : svc_.procs) {
      // procedure() has refused repeated numbers, so if each is below the count, every slot is
      // filled exactly once and no null pointer remains. Numbers 0, 1 and 3 make three procedures,
      // and 3 is not below 3.
      if (std::size_t(p.number) >= by_number.size())
        fail(p.loc, "procedure numbers run from 0 without gaps: " + std::to_string(p.number) +
                        " is beyond the " + std::to_string(svc_.procs.size()) + " procedures");
      by_number[std::size_t(p.number)] = &p;
    }
    // Copied into a separate vector because by_number points into svc_.procs; assigning there
    // directly would overwrite procedures still to be copied.
    std::vector<zg_proc> sorted;
    for (const zg_proc* p : by_number) sorted.push_back(*p);
    svc_.procs = sorted;
    // every procedure's flattened signature under either rule is bounded (ztgen --check-values
    // builds both), so nesting cannot make it grow without bound
    for (const zg_proc& p : svc_.procs)
      for (const bool names : {false, true})
        if (const std::int64_t n = zg_signature_length(svc_, p, names); n > ZG_SIGNATURE_MAX)
          fail(p.loc, "the signature of '" + p.name + "' flattens to " + std::to_string(n) +
                          " bytes, more than " + std::to_string(ZG_SIGNATURE_MAX));
    bool derived = false;
    for (zg_proc& p : svc_.procs) {
      if (p.check_written) continue;
      p.check = zg_derive_check(svc_, p);
      derived = true;
    }
    // The notice is for services that leave the rule open and have at least one derived value.
    // With a written 'check' setting, or with a value written for each procedure, it does not
    // arise.
    if (derived && svc_.check_rule == ZG_CHECK_UNSET)
      svc_.notices.push_back(svc_.file + ": notice: derived check values now cover the names of fields and "
                             "enumerators, so peers built before get code 5 (\"Bad procedure ID\"); "
                             "'check layout;' keeps the former values, 'check names;' the new ones "
                             "(ztgen --check-values shows both)");
    // The general prefix must be settled first, as the other two fall back on it. Service db
    // without settings gets "db_" three times; with 'prefix none; client_prefix c_;' only the
    // client stubs are prefixed.
    if (!prefix_set_) svc_.prefix = svc_.name + "_";
    if (!client_set_) svc_.client_prefix = svc_.prefix;
    if (!impl_set_) svc_.impl_prefix = svc_.prefix;
    if (svc_.server_cxx && svc_.client_prefix == svc_.impl_prefix)   // a stub and its implementation would share a prototype
      fail(svc_.loc, "'server_linkage cxx' needs client stubs and implementations of different names");
    check_c_names();
  }
};

std::string base_of(const std::string& path) {
  std::string b = path;
  const std::size_t slash = b.find_last_of('/');
  if (slash != std::string::npos) b = b.substr(slash + 1);
  const std::size_t dot = b.find_last_of('.');
  // Only the last ending is removed, and a dot at the start does not count as one: "x/a.b.zti"
  // gives "a.b", and ".zti" stays as it is.
  if (dot != std::string::npos && dot > 0) b = b.substr(0, dot);
  return b;
}

}  // namespace

bool zg_read_file(const std::string& path, std::string& text, std::string& reason) {
  text.clear();
  // never blocks: a FIFO or a device is refused before anything is read from it
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    reason = std::strerror(errno);
    return false;
  }
  struct stat st{};
  // Asks the open descriptor and not the path, so the answer is about the very file that will be
  // read, even if the path is changed in between.
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) {
    reason = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    reason = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
    ok = false;
  } else if (st.st_size > ZG_FILE_MAX) {
    reason = "larger than " + std::to_string(ZG_FILE_MAX) + " bytes";
    ok = false;
  }
  // a file that grows while it is read is cut at the bound, and then refused
  char buf[16384];
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal has delivered nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      reason = std::strerror(errno);
      ok = false;
    } else if (n == 0) {
      // Only a read of 0 bytes ends the file; a short read just goes round again.
      break;
    } else if (text.size() + std::size_t(n) > std::size_t(ZG_FILE_MAX)) {
      reason = "larger than " + std::to_string(ZG_FILE_MAX) + " bytes";
      ok = false;
    } else {
      text.append(buf, std::size_t(n));
    }
  }
  ::close(fd);
  // The caller gets the whole file or nothing, never the part read before a failure.
  if (!ok) text.clear();
  return ok;
}

bool zg_read_text(const std::string& path, std::string& text) {
  std::string reason;
  if (zg_read_file(path, text, reason)) return true;
  // Recognises the refusals by the wording of the reason, so the messages in zg_read_file() and
  // the tests here have to be changed together.
  if (reason.rfind("larger", 0) == 0) errno = EFBIG;
  else if (reason == "not a regular file") errno = EINVAL;
  return false;
}

// Fills svc while it reads and only appends to its lists, so it wants a fresh service with file
// already set. After a false return svc may be partly filled and is not to be used.
bool zg_parse(const std::string& text, zg_service& svc, std::string& error) {
  // Repeated here although zg_read_file() has the same bound, because the text may come from a
  // caller that did not read it from a file.
  if (text.size() > std::size_t(ZG_FILE_MAX)) {
    error = svc.file + ":1:1: larger than " + std::to_string(ZG_FILE_MAX) + " bytes";
    return false;
  }
  try {
    import_state imports;
    imports.bytes = std::int64_t(text.size());
    char real[PATH_MAX];
    // Puts the first file at the head of the chain, so an import that leads back to it is found as
    // a cycle. A name that is no existing path is simply not entered.
    if (!svc.file.empty() && ::realpath(svc.file.c_str(), real)) imports.open.push_back(real);
    parser p(lex(text), svc, svc.file, imports);
    p.file();
  } catch (const parse_error& e) {
    error = (e.file.empty() ? svc.file : e.file) + ":" + std::to_string(e.loc.line) + ":" +
            std::to_string(e.loc.col) + ": " + e.message;
    return false;
  }
  for (const zg_proc& p : svc.procs) {
    // Counts the request and the reply apart; an 'in out' parameter goes into both. Parameters of
    // varying size are left out, so this bounds the part of each message that is known beforehand.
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
    // every call clears (and on the heap, allocates) its values on both sides
    std::int64_t server = zg_memory(svc, p.result), client = server;
    for (const zg_param& a : p.params) {
      server += zg_memory(svc, a.type);
      if (a.dir != ZG_IN) client += zg_memory(svc, a.type);
    }
    const std::int64_t most = server > client ? server : client;
    if (most > ZG_MEMORY_MAX) {   // each call takes them, whatever bytes it brings
      error = svc.file + ":" + std::to_string(p.loc.line) + ":" + std::to_string(p.loc.col) + ": the values of '" +
              p.name + "' take " + std::to_string(most) + " bytes in memory on one side, more than " +
              std::to_string(ZG_MEMORY_MAX);
      return false;
    }
    // A notice does not end the parse: the result is still true, and the caller finds the text in
    // svc.notices.
    if (most > ZG_MEMORY_WARN)
      svc.notices.push_back(svc.file + ":" + std::to_string(p.loc.line) + ":" + std::to_string(p.loc.col) +
                            ": warning: each call of '" + p.name + "' allocates and clears " +
                            std::to_string(most) + " bytes for its values");
  }
  return true;
}

bool zg_parse_foreign(const std::string& text, const std::string& origin, zg_service& svc,
                      std::string& error) {
  // A tighter bound for text that comes from elsewhere, applied before anything is lexed.
  if (text.size() > ZG_FOREIGN_MAX) {
    error = origin + ": " + std::to_string(text.size()) + " bytes; an interface text from elsewhere holds at most " +
            std::to_string(ZG_FOREIGN_MAX);
    return false;
  }
  svc.file = origin;
  // Set before parsing, so an import line in such a text fails at once instead of opening files on
  // this machine. The origin is only a label here and stands where error messages show the file
  // name.
  svc.imports_allowed = false;
  return zg_parse(text, svc, error);
}

bool zg_parse_file(const std::string& path, zg_service& svc, std::string& error) {
  std::string text, reason;
  if (!zg_read_file(path, text, reason)) {
    error = "ztgen: cannot read " + path + ": " + reason;
    return false;
  }
  // Has to be set before the parse: imports are looked up from this file's folder, and errors and
  // notices begin with its name.
  svc.file = path;
  svc.base = base_of(path);
  return zg_parse(text, svc, error);
}
