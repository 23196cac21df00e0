// zt_runtime.hpp: what the C++ layers that `ztgen --cxx` writes share: the exception type that
// carries the runtime's error record, an expected-style result for the calls that do not throw,
// and the conversions between the C stubs' values and std::string, std::vector and the like.
// C++20; the C interface stays zt_runtime.h.
#ifndef ZT_RUNTIME_HPP
#define ZT_RUNTIME_HPP

#include <zt_runtime.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zt {

// A failure as the runtime's error record tells it: the domain (errtype; above 1000 when a remote
// server sent it), the code within it (errno), the detail text (errstring), the module (errfile)
// and the failure site's number (errline). what() is the report zt_perror would write, without
// its heading.
class error : public std::runtime_error {
 public:
  error(std::int32_t type, int code, std::string text, std::string file = "", std::int32_t line = 0)
      : std::runtime_error(report(type, code, text)), type_(type), code_(code), text_(std::move(text)),
        file_(std::move(file)), line_(line) {}

  // The error record as the last failure left it.
  static error from_record() {
    return error(::errtype, errno, ::errstring ? ::errstring : "", ::errfile ? ::errfile : "", ::errline);
  }

  std::int32_t errtype() const noexcept { return type_; }
  int code() const noexcept { return code_; }
  const std::string& text() const noexcept { return text_; }
  const std::string& file() const noexcept { return file_; }
  std::int32_t line() const noexcept { return line_; }

 private:
  static std::string report(std::int32_t type, int code, const std::string& text) {
    // zt_perrorstr reads the record; it is put back as it was
    const std::int32_t t = ::errtype;
    const int e = errno;
    const char* s = ::errstring;
    const char* f = ::errfile;
    const std::int32_t l = ::errline;
    zt_set_error(type, code, text.c_str(), "", 0);
    std::string r = zt_perrorstr();
    zt_set_error(t, e, s, f, l);
    while (!r.empty() && r.back() == ' ') r.pop_back();
    return r;
  }

  std::int32_t type_;
  int code_;
  std::string text_, file_;
  std::int32_t line_;
};

// What an implementation throws to refuse a call with an application error: its caller sees
// errtype 1050 (ZT_ET_REMOTE + ZT_ET_APPL), `code` and `text`.
inline error application_error(int code, std::string text) {
  return error(ZT_ET_APPL, code, std::move(text));
}

// The value of a call, or the error it failed with (the non-throwing methods give these).
template <class T>
class result {
 public:
  result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  result(zt::error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  // The value; throws the error when there is none.
  T& value() & {
    if (!ok()) throw std::get<1>(v_);
    return std::get<0>(v_);
  }
  const T& value() const& {
    if (!ok()) throw std::get<1>(v_);
    return std::get<0>(v_);
  }
  T&& value() && {
    if (!ok()) throw std::get<1>(v_);
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The error; only when !ok().
  const zt::error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, zt::error> v_;
};

template <>
class result<void> {
 public:
  result() = default;
  result(zt::error e) : e_(std::move(e)) {}
  bool ok() const noexcept { return !e_; }
  explicit operator bool() const noexcept { return ok(); }
  void value() const {
    if (e_) throw *e_;
  }
  const zt::error& error() const { return *e_; }

 private:
  std::optional<zt::error> e_;
};

namespace detail {

// C values built for a call from C++ values point into them, or into arrays kept here until the
// call has returned.
class keep {
 public:
  template <class T>
  T* hold(std::size_t n) {
    auto v = std::make_shared<std::vector<T>>(n);
    T* data = v->data();
    held_.push_back(std::move(v));
    return data;
  }

 private:
  std::vector<std::shared_ptr<void>> held_;
};

// Whether n elements of `size` bytes fit one allocation of the runtime.
inline bool fits(std::size_t n, std::size_t size) { return n <= std::size_t(INT32_MAX) / (size ? size : 1); }

// Memory from zt_allocate, cleared; null with the allocator's record (or code 10 when too large).
inline void* allocate(std::size_t n, std::size_t size, const char* what) {
  if (!fits(n, size)) {
    zt_set_error(ZT_ET_RUNTIME, ZTE_SEQTOOLONG, what, "zt_runtime.hpp", 1);
    return nullptr;
  }
  void* p = zt_allocate(std::int32_t(n * size));
  if (p) std::memset(p, 0, n * size);
  return p;
}

// Values whose C++ and C types are one: the fixed-width numbers, enums, records the runtime
// defines. to_c borrows (the C value may point into the C++ one and `keep`), to_c_owned gives C
// values of their own from zt_allocate (what server stubs free after the reply), from_c copies,
// free_c releases what a C stub handed back.
template <class T>
  requires std::is_trivially_copyable_v<T>
inline bool to_c(const T& v, T& c, keep&) {
  c = v;
  return true;
}
template <class T>
  requires std::is_trivially_copyable_v<T>
inline bool to_c_owned(const T& v, T& c) {
  c = v;
  return true;
}
template <class T>
  requires std::is_trivially_copyable_v<T>
inline void from_c(const T& c, T& v) {
  v = c;
}
template <class T>
  requires std::is_trivially_copyable_v<T>
inline void free_c(T&) {}

// Strings: a null pointer reads as "".
inline bool to_c(const std::string& v, char*& c, keep&) {
  c = const_cast<char*>(v.c_str());   // the stubs only read what they are given
  return true;
}
inline bool to_c_owned(const std::string& v, char*& c) {
  c = static_cast<char*>(allocate(v.size() + 1, 1, "string"));
  if (!c) return false;
  std::memcpy(c, v.c_str(), v.size() + 1);
  return true;
}
inline void from_c(const char* c, std::string& v) { v = c ? c : ""; }
inline void free_c(char*& c) {
  if (c) zt_deallocate(c);
  c = nullptr;
}

// Byte strings.
inline bool to_c(const std::vector<std::uint8_t>& v, zt_bytes& c, keep&) {
  if (!fits(v.size(), 1)) {
    zt_set_error(ZT_ET_RUNTIME, ZTE_SEQTOOLONG, "bytes", "zt_runtime.hpp", 2);
    return false;
  }
  c.len = std::uint32_t(v.size());
  c.data = v.empty() ? nullptr : const_cast<std::uint8_t*>(v.data());   // only read
  return true;
}
inline bool to_c_owned(const std::vector<std::uint8_t>& v, zt_bytes& c) {
  c.len = 0;
  c.data = nullptr;
  if (v.empty()) return true;
  c.data = static_cast<std::uint8_t*>(allocate(v.size(), 1, "bytes"));
  if (!c.data) return false;
  std::memcpy(c.data, v.data(), v.size());
  c.len = std::uint32_t(v.size());
  return true;
}
inline void from_c(const zt_bytes& c, std::vector<std::uint8_t>& v) {
  if (c.data && c.len) v.assign(c.data, c.data + c.len);
  else v.clear();
}
inline void free_c(zt_bytes& c) {
  if (c.data) zt_deallocate(c.data);
  c.data = nullptr;
  c.len = 0;
}

// The record a call starts from: nothing set, so that a failure is told by the record alone.
inline void clear_record() { zt_set_error(ZT_ET_NONE, 0, nullptr, nullptr, 0); }

}  // namespace detail
}  // namespace zt

#endif
