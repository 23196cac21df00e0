// zt_runtime.hpp: what the C++ layers that `ztgen --cxx` writes share: the exception type that
// carries the runtime's error record, an expected-style result for the calls that do not throw,
// and the conversions between the C stubs' values and std::string, std::vector and the like.
// C++20; the C interface stays zt_runtime.h.
#ifndef ZT_RUNTIME_HPP
#define ZT_RUNTIME_HPP

#include <zt_runtime.h>

#include <cerrno>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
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

// ---- asynchronous calls (driven by the steps of the application's loop, zt_loop_step)

// What every generated method takes last: the call's own time-out, overriding the import's call
// time-out for this call only (a passed one fails the call with RX code 1 or 2, as the call
// time-out does), and, for the coroutine form, where the call's id goes (for zt::cancel).
struct call_options {
  std::chrono::milliseconds deadline{0};   // 0: the import's call time-out
  std::int64_t* id = nullptr;
};

// Gives an asynchronous call up: it never completes (callback form: the callback is not called;
// coroutine form: the coroutine is not resumed, and its owner destroys it). False when the call
// is no longer under way.
inline bool cancel(std::int64_t id) { return zt_call_cancel(id) == 1; }

// A coroutine that starts at once and ends by itself (nothing waits for it): for code that awaits
// the asynchronous calls of the generated clients from the steps of the loop.
struct task {
  struct promise_type {
    task get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

namespace detail {

inline std::int32_t deadline_ms(const call_options& o) {
  const auto ms = o.deadline.count();
  return ms <= 0 ? 0 : ms > INT32_MAX ? INT32_MAX : std::int32_t(ms);
}

// The generated asynchronous forms run the synchronous one twice, around the runtime: first to
// capture the message the C stub builds (capture), then, when the reply is in, to have the same
// stub read it (replay), so that both forms give the same result and the same error.
class capture {
 public:
  capture() : prev_(zt_diverting) {
    d_.mode = ZT_DIVERT_CAPTURE;
    zt_diverting = &d_;
  }
  ~capture() {
    zt_diverting = prev_;
    if (d_.taken && d_.buffer) zt_deallocate(d_.buffer);
  }
  capture(const capture&) = delete;
  capture& operator=(const capture&) = delete;
  bool taken() const noexcept { return d_.taken != 0; }
  void end() noexcept { zt_diverting = prev_; }
  // Sends the message captured; the id, or -1 with the error record.
  std::int64_t send(const call_options& o, zt_reply_fn fn, void* ctx) {
    const zt_call_options co{.deadline_ms = deadline_ms(o)};
    std::uint8_t* b = d_.buffer;
    d_.buffer = nullptr;
    d_.taken = 0;
    return zt_call_async(d_.type, d_.sid, d_.pr, d_.random, b, d_.count, &co, fn, ctx);
  }

 private:
  zt_divert d_{};
  zt_divert* prev_;
};

class replay {
 public:
  explicit replay(const zt_reply* r) : prev_(zt_diverting) {
    d_.mode = ZT_DIVERT_REPLAY;
    d_.result = r->status == 0 ? r->result : nullptr;
    d_.len = r->len;
    d_.calln = r->status == 0 ? std::int32_t(r->calln) : -1;
    if (r->status != 0 || !r->result) {
      // the record the callback was given: kept, since the stub clears it first
      text_ = ::errstring ? ::errstring : "";
      file_ = ::errfile ? ::errfile : "";
      d_.err_type = ::errtype;
      d_.err_code = errno;
      d_.err_line = ::errline;
      d_.err_text = text_.c_str();
      d_.err_file = file_.c_str();
    }
    zt_diverting = &d_;
  }
  ~replay() {
    zt_diverting = prev_;
    if (d_.result) zt_deallocate(d_.result);   // not taken by a stub
  }
  replay(const replay&) = delete;
  replay& operator=(const replay&) = delete;

 private:
  zt_divert d_{};
  zt_divert* prev_;
  std::string text_, file_;
};

// The asynchronous calls of one client object, cancelled when it releases its import. A call of
// the callback form leaves its context here too: a cancelled call never calls back, so the
// context (the callback and what it holds) is freed here, when the import is released.
class async_calls {
 public:
  void add(std::int64_t id, void* ctx = nullptr, void (*free)(void*) = nullptr) {
    ids_.push_back({id, ctx, free});
  }
  // The call has called back: its context is the callback's.
  void drop(std::int64_t id) {
    for (std::size_t i = 0; i < ids_.size(); ++i)
      if (ids_[i].id == id) {
        ids_[i] = ids_.back();
        ids_.pop_back();
        return;
      }
  }
  void cancel_all() {
    for (const entry& e : ids_) zt_call_cancel(e.id);
    free_all();
  }

 private:
  struct entry {
    std::int64_t id;
    void* ctx;
    void (*free)(void*);
  };
  void free_all() {   // cancelled, here or by zt_call_cancel of their ids: no callback will come
    std::vector<entry> ids;
    ids.swap(ids_);
    for (const entry& e : ids)
      if (e.free) e.free(e.ctx);
  }
  std::vector<entry> ids_;
};

// A call of the callback form under way: the replay of the synchronous form, and the callback.
template <class R>
struct pending {
  std::function<zt::result<R>()> read;
  std::function<void(zt::result<R>)> done;
  std::shared_ptr<async_calls> calls;
  std::int64_t id = 0;

  static void on_reply(void* ctx, const zt_reply* r) {
    std::unique_ptr<pending> p(static_cast<pending*>(ctx));
    p->calls->drop(p->id);
    zt::result<R> v = [&] {
      const replay rp(r);
      return p->read();
    }();
    if (p->done) p->done(std::move(v));
  }
};

// Starts a call of the callback form: `sync` runs the synchronous form (the C stub), once to
// capture the message and once, later, to read the reply. The id; throws zt::error when the call
// fails at once.
template <class R, class Sync>
std::int64_t start_async(const std::shared_ptr<async_calls>& calls, Sync sync,
                         std::function<void(zt::result<R>)> done, const call_options& o) {
  capture cap;
  zt::result<R> first = sync();
  cap.end();
  if (!cap.taken()) throw first.error();   // the stub refused before anything was sent
  auto p = std::make_unique<pending<R>>();
  p->read = std::move(sync);
  p->done = std::move(done);
  p->calls = calls;
  pending<R>* raw = p.get();
  const std::int64_t id = cap.send(o, &pending<R>::on_reply, raw);
  if (id < 0) throw error::from_record();
  p.release();
  raw->id = id;
  calls->add(id, raw, [](void* ctx) { delete static_cast<pending<R>*>(ctx); });
  return id;
}

}  // namespace detail

// The coroutine form: co_await gives the zt::result<R> of the call. The call goes out when it is
// awaited; a coroutine destroyed while it waits cancels it.
template <class R>
class call {
 public:
  call(std::shared_ptr<detail::async_calls> calls, std::function<zt::result<R>()> sync,
       call_options o)
      : calls_(std::move(calls)), sync_(std::move(sync)), o_(o) {}
  call(const call&) = delete;
  call& operator=(const call&) = delete;
  ~call() {
    if (id_ > 0 && !res_) {
      calls_->drop(id_);
      zt_call_cancel(id_);
    }
  }

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h) {
    waiter_ = h;
    detail::capture cap;
    zt::result<R> first = sync_();
    cap.end();
    if (!cap.taken()) {   // refused before anything was sent: the coroutine goes on at once
      res_.emplace(std::move(first));
      return false;
    }
    id_ = cap.send(o_, &call::on_reply, this);
    if (id_ < 0) {
      id_ = 0;
      res_.emplace(error::from_record());
      return false;
    }
    calls_->add(id_);
    if (o_.id) *o_.id = id_;
    return true;
  }
  zt::result<R> await_resume() { return std::move(*res_); }

 private:
  static void on_reply(void* ctx, const zt_reply* r) {
    call* c = static_cast<call*>(ctx);
    c->calls_->drop(c->id_);
    {
      const detail::replay rp(r);
      c->res_.emplace(c->sync_());
    }
    c->waiter_.resume();
  }

  std::shared_ptr<detail::async_calls> calls_;
  std::function<zt::result<R>()> sync_;
  call_options o_;
  std::int64_t id_ = 0;
  std::optional<zt::result<R>> res_;
  std::coroutine_handle<> waiter_;
};

}  // namespace zt

#endif
