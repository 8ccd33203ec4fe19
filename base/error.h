// Errors as values, with Go's semantics: an empty Error is success, sentinels
// are single values matched by identity through any number of wraps, and
// wrapping (Go's %w) keeps identity while formatting as text (%v) drops it.
//
// Error and Result<T> are immutable values, cheap to copy and safe to share
// between threads.
#pragma once

#include <fmt/format.h>

#include <cassert>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace base {

// A sentinel is declared once per package as a constant and compared by address:
//   inline constexpr base::Sentinel ErrRateLimited{"chat: rate limited"};
struct Sentinel {
  const char* text;
};

// Extra typed information an error can carry (Go's errors.As target types).
// Subclass it and read it back with base::As<T>(err).
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // Success.
  Error() = default;
  // The sentinel itself (Go: `return ErrX`).
  Error(const Sentinel& s) : sentinel_(&s) {}  // NOLINT: implicit by design

  // A new error with this text and no identity but its own (errors.New).
  static Error New(std::string message);
  // A new error whose text is `message` and which wraps `causes` (Go's %w).
  static Error Wrapping(std::string message, std::vector<Error> causes,
                        std::shared_ptr<const ErrorDetail> detail = nullptr);

  explicit operator bool() const { return sentinel_ != nullptr || node_ != nullptr; }
  bool ok() const { return !static_cast<bool>(*this); }

  // The error's text; empty for success.
  std::string message() const;

  // The errors this one wraps directly (empty for a leaf).
  const std::vector<Error>& causes() const;
  const Sentinel* sentinel() const { return sentinel_; }
  const ErrorDetail* detail() const;

  // True when both are the same error value (same sentinel, or same node).
  bool SameAs(const Error& other) const {
    return sentinel_ == other.sentinel_ && node_ == other.node_;
  }

 private:
  struct Node;
  const Sentinel* sentinel_ = nullptr;
  std::shared_ptr<const Node> node_;
};

// Go's errors.Is: true when err, or any error it wraps, is target.
bool Is(const Error& err, const Sentinel& target);
bool Is(const Error& err, const Error& target);

// Go's errors.As: the first detail of type T found in err's chain, or nullptr.
// The pointer lives as long as any copy of err.
template <typename T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (auto* d = dynamic_cast<const T*>(err.detail())) return d;
  for (const Error& c : err.causes()) {
    if (auto* d = As<T>(c)) return d;
  }
  return nullptr;
}

// Go's errors.Join: nil errors are dropped; the text is one line per error;
// Is matches each. Returns success when all are nil.
Error Join(std::vector<Error> errs);

// Marks an error argument of Errorf as wrapped (Go's %w). Plain Error arguments
// are inserted as text only (Go's %v).
struct W {
  Error err;
};

namespace detail {
inline void CollectWrapped(std::vector<Error>&) {}
template <typename A, typename... Rest>
void CollectWrapped(std::vector<Error>& out, const A& a, const Rest&... rest) {
  if constexpr (std::is_same_v<std::decay_t<A>, W>) {
    if (a.err) out.push_back(a.err);
  }
  CollectWrapped(out, rest...);
}
}  // namespace detail

// fmt-style formatting of a new error: Errorf("{}: {}", W(ErrAborted), ctxErr)
// wraps ErrAborted and inserts ctxErr's text.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  std::vector<Error> wrapped;
  detail::CollectWrapped(wrapped, args...);
  std::string text = fmt::format(f, std::forward<Args>(args)...);
  return Error::Wrapping(std::move(text), std::move(wrapped));
}

// The common case of one layer's context: "<context>: <cause>", keeping identity.
Error Wrap(const Error& cause, std::string_view context);

namespace detail {
// Ends the process with "base::Result::value() on an error: <text>" on
// stderr. Reading the value of a failed Result is a programming fault: it
// stops the program in every build type and never throws.
[[noreturn]] void ResultValueOnError(const Error& err);
}  // namespace detail

// A value or an error. Built implicitly from either. value() (and * and ->)
// on an error ends the process with the error's text (detail::ResultValueOnError).
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT
  Result(Error err) : v_(std::move(err)) {   // NOLINT
    assert(std::get<Error>(v_) && "Result built from a success Error");
  }
  Result(const Sentinel& s) : v_(Error(s)) {}  // NOLINT

  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }

  // The error; success when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<Error>(v_); }

  T& value() & { return *Checked(); }
  const T& value() const& { return *Checked(); }
  T&& value() && { return std::move(*Checked()); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

 private:
  T* Checked() {
    if (T* v = std::get_if<T>(&v_)) return v;
    detail::ResultValueOnError(*std::get_if<Error>(&v_));
  }
  const T* Checked() const {
    if (const T* v = std::get_if<T>(&v_)) return v;
    detail::ResultValueOnError(*std::get_if<Error>(&v_));
  }

  std::variant<T, Error> v_;
};

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? e.message() : std::string("<nil>"), ctx);
  }
};

template <>
struct fmt::formatter<base::W> : fmt::formatter<base::Error> {
  template <typename Ctx>
  auto format(const base::W& w, Ctx& ctx) const {
    return fmt::formatter<base::Error>::format(w.err, ctx);
  }
};

template <>
struct fmt::formatter<base::Sentinel> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const base::Sentinel& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(s.text, ctx);
  }
};
