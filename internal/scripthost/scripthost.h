// Go interpreters for repository scripts. Interpreters live in processes of
// the script helper (ostrel-scripthelper, built beside the worker), driven over
// a private channel; a script can end or hang only its own helper, never the
// worker. `New` starts a helper for one interpreter; `Sibling` adds more to a
// helper, which then share its life. `New` creates one, `Resolve` evaluates a script and takes one export
// of a wanted type, `Safe` turns a fault of the script into an error.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/log.h"

namespace ostrel::scripthost {

// The word in front of the interpreter's own error texts.
inline constexpr std::string_view kPrefix = "yaegi: ";

// A symbol table compiled into the helper, named by its import key (the import
// path, "/" and the package name). The standard library is always loaded.
struct SymbolTable {
  std::string_view key;
};
// Process and system access: external commands, processes, raw system calls,
// the logging calls that end the process. Given only to the script tool.
inline constexpr SymbolTable Unrestricted{"unrestricted"};

struct Options {
  std::string go_path{};                          // the interpreter's GOPATH
  std::vector<std::string> build_tags{};
  std::optional<std::vector<std::string>> args{}; // os.Args; nullopt: the helper's
  std::vector<std::string> env{};                 // the script's environment
  bool unrestricted = false;                      // real environment, no sandboxing
  // Standard output and error of the script (and of processes it starts) go to
  // one buffer in write order, keeping the first `output_cap` bytes. With
  // capture_output the caller takes it (TakeOutput); otherwise it is logged
  // when the interpreter ends, as the "output" attribute of one "script output"
  // record on `log` (base::DefaultLogger() when none), and never reaches the
  // worker's own output. Standard input is always /dev/null.
  bool capture_output = false;
  std::size_t output_cap = 1u << 20;
  std::optional<base::Logger> log{};
};

// A fault of a script: a panic, or the helper ending under it. Carried as the
// detail of the error of any call that met one; `Safe` names it.
class Fault : public base::ErrorDetail {
 public:
  explicit Fault(std::string v) : value(std::move(v)) {}
  std::string value;  // the panic value as text
};

// A value crossing the channel, shaped by its Go type (see the protocol in the
// helper's package rpc): JSON with {"$bytes"}, {"$error"}, {"$h"} and
// {"$host"} objects for what plain JSON cannot carry.
using Value = nlohmann::json;

// A function of the worker offered to a script: gets the encoded arguments,
// returns the encoded results (a failure panics in the script).
using HostFunc = std::function<base::Result<std::vector<Value>>(const base::Context&, const std::vector<Value>&)>;

// State both sides hold (a mirror's records), kept the same at every
// crossing: `out` gives the worker's state (null for none) for each call and
// reply it sends; `in` takes the helper's before a call's results or a worker
// function's arguments are decoded (its error fails that call). It travels as
// "sync": {name: state}; the helper's side registers the same name.
struct SyncHooks {
  std::function<Value()> out{};
  std::function<base::Error(const Value&)> in{};
};

// One interpreter in a helper process. Used by one thread at a time (calls
// nest on that thread: a script may call the worker back and the worker the
// script). Lives as long as the last value taken from it; the helper lives as
// long as the last of its interpreters, and its end kills it and every process
// a script started, and returns once they are gone. The helper is the first
// process the kernel's out-of-memory killer chooses.
//
// What belongs to the helper rather than to one interpreter: its life (a
// fault that ends it, a call that outlives its context's end by the grace
// (EndGrace), Close, all end every interpreter in it), handles (a value of one interpreter may be called
// through another), worker functions, bound names, kept state and the output
// buffer. Output is logged as the output of the interpreter that made the
// outermost call it was printed in.
class Interpreter : public std::enable_shared_from_this<Interpreter> {
 public:
  virtual ~Interpreter() = default;

  // Evaluates source text; the result value is returned encoded.
  virtual base::Result<Value> Eval(const base::Context& ctx, std::string_view src) = 0;
  // Evaluates the file at path (its main function runs when it has one).
  virtual base::Error EvalPath(const base::Context& ctx, const std::string& path) = 0;
  // Evaluates src, then the export path, and checks the value against the Go
  // type spelled `want`; returns the value's handle. Errors as `Resolve`.
  virtual base::Result<std::uint64_t> ResolveHandle(const base::Context& ctx, std::string_view src,
                                                    std::string_view export_path, std::string_view want) = 0;
  // What ResolveCall gives: the value's handle and the call's outcome, as
  // Call gives it.
  struct Resolved {
    std::uint64_t handle = 0;
    base::Result<std::vector<Value>> results = std::vector<Value>{};
  };
  // ResolveHandle, then Call of the value (its method when `method` is not
  // empty) with encoded arguments, in one request to the helper. The error is
  // ResolveHandle's; a request that got no reply (its context ended, the
  // helper ended) fails as the call, with handle 0. With `last`
  // the helper starts ending as soon as it has answered (the caller's last
  // use of it: it closes it next); its end is then seen as Close's.
  virtual base::Result<Resolved> ResolveCall(const base::Context& ctx, std::string_view src,
                                             std::string_view export_path, std::string_view want,
                                             std::string_view method, std::vector<Value> args,
                                             bool last = false) = 0;
  // Calls the value behind a handle (or its method) with encoded arguments.
  virtual base::Result<std::vector<Value>> Call(const base::Context& ctx, std::uint64_t handle,
                                                std::string_view method, std::vector<Value> args) = 0;
  // Drops handles; never blocks on the script.
  virtual void Release(std::uint64_t handle) = 0;
  // Offers fn to scripts; pass Value{{"$host", id}} where a function is wanted.
  virtual std::uint64_t Offer(HostFunc fn) = 0;
  // Offers fn under a name the helper's mirror packages look up ("bind").
  virtual base::Error Bind(const base::Context& ctx, std::string_view name, HostFunc fn) = 0;
  // Sets the state kept the same under `name` (see SyncHooks).
  virtual void SetSync(std::string name, SyncHooks hooks) = 0;
  // Ends the helper now (it and every process a script started are gone when
  // this returns) and drops every worker function offered to it: the
  // way to free interpreters whose script values and worker functions hold
  // each other (a stage of the worker's holding a script closure, offered to
  // that script). Later calls fail with "yaegi: interpreter closed".
  virtual void Close() = 0;
  // What the script printed so far (capture_output), with a notice when more
  // than the cap was printed. Empties the buffer.
  virtual std::string TakeOutput() = 0;
  // Runs one of the helper's own commands, which need no interpreter (such as
  // reading Go source); returns the reply's result, encoded.
  virtual base::Result<Value> Command(const base::Context& ctx, std::string_view op, Value args) = 0;
  // Creates another interpreter in this one's helper (this one may be a
  // helper started without an interpreter), with the standard library and
  // `tables`, in order. Of `opts` only the interpreter's own settings
  // (go_path, build_tags, args, env, unrestricted) and `log` count; the
  // helper keeps its own output settings. Errors as New's.
  virtual base::Result<std::shared_ptr<Interpreter>> Sibling(const base::Context& ctx, const Options& opts,
                                                             const std::vector<SymbolTable>& tables) = 0;
  // The error every call fails with once the helper has ended (closed,
  // killed, exited, also while no call was in progress); none while it
  // serves.
  virtual base::Error Err() = 0;
};

// Starts a helper and creates its interpreter with the standard library and
// `tables`, in order. Errors: "yaegi: start helper: ...", "yaegi: load stdlib
// symbols: ...", "yaegi: load symbols: ...", or ctx.Err().
base::Result<std::shared_ptr<Interpreter>> New(const base::Context& ctx, const Options& opts,
                                               const std::vector<SymbolTable>& tables = {});

// Starts a helper without creating an interpreter: Command serves, and
// Sibling creates interpreters in it.
// Errors: "yaegi: start helper: ...", or ctx.Err().
base::Result<std::shared_ptr<Interpreter>> StartHelper(const base::Context& ctx, const Options& opts = {});

// Where the helper executable is: $OSTREL_SCRIPTHELPER, else beside this
// program, else under $OSTREL_BUILD_DIR (tests).
std::string HelperPath();

// A call into a script ends when its context does: the helper is told, the
// script's context.Context (the one the call passed) is then done with the
// same error, and the call may still return within EndGrace() (its own
// results, the script's error included); past that the helper is ended, with
// everything its scripts started, and the call returns the context's error.
// A context that has already ended when a call starts reaches the script
// done; the call is still made.
std::chrono::milliseconds EndGrace();
// How long loading one repository script (evaluating it and calling its
// constructor) may take, EndGrace() included: see Load.
std::chrono::milliseconds LoadLimit();
// Sets both (tests shorten them); the load limit is at least the grace.
// Defaults: 5 s and 30 s.
void SetTimeLimits(std::chrono::milliseconds end_grace, std::chrono::milliseconds load_limit);

// ---------------------------------------------------------------------------
// Typed values. Codec<T> encodes and decodes T and spells its Go type. A record
// type opts in with three functions found by argument-dependent lookup:
//   Value ScriptEncode(const T&);  base::Error ScriptDecode(const Value&, T&);
//   std::string ScriptGoType(const T*);

template <typename T, typename = void>
struct Codec {
  static Value Encode(const T& v) { return ScriptEncode(v); }
  static base::Error Decode(const Value& j, T& out) { return ScriptDecode(j, out); }
  static std::string GoType() { return ScriptGoType(static_cast<const T*>(nullptr)); }
};

// Texts: a JSON string when valid UTF-8, else {"$bytes": base64}.
Value EncodeText(std::string_view s);
base::Error DecodeText(const Value& j, std::string& out);

template <>
struct Codec<std::string> {
  static Value Encode(const std::string& v) { return EncodeText(v); }
  static base::Error Decode(const Value& j, std::string& out) { return DecodeText(j, out); }
  static std::string GoType() { return "string"; }
};

// A value already in its channel form, passed through unchanged.
template <>
struct Codec<Value> {
  static Value Encode(const Value& v) { return v; }
  static base::Error Decode(const Value& j, Value& out) { return out = j, base::Error(); }
  static std::string GoType() { return "interface{}"; }
};

template <>
struct Codec<bool> {
  static Value Encode(bool v) { return v; }
  static base::Error Decode(const Value& j, bool& out) {
    if (j.is_null()) return out = false, base::Error();
    if (!j.is_boolean()) return base::Error::New("want a boolean");
    out = j.get<bool>();
    return {};
  }
  static std::string GoType() { return "bool"; }
};

template <typename T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Value Encode(T v) { return v; }
  static base::Error Decode(const Value& j, T& out) {
    if (j.is_null()) return out = 0, base::Error();
    if (!j.is_number_integer()) return base::Error::New("want an integer");
    bool fits = j.is_number_unsigned() ? std::in_range<T>(j.get<std::uint64_t>())
                                       : std::in_range<T>(j.get<std::int64_t>());
    if (!fits) return base::Error::New("integer out of range");
    out = j.get<T>();
    return {};
  }
  static std::string GoType() {
    if constexpr (std::is_same_v<T, int>) return "int";
    else return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(8 * sizeof(T));
  }
};

template <>
struct Codec<double> {
  static Value Encode(double v) { return v; }
  static base::Error Decode(const Value& j, double& out) {
    if (j.is_null()) return out = 0, base::Error();
    if (!j.is_number()) return base::Error::New("want a number");
    out = j.get<double>();
    return {};
  }
  static std::string GoType() { return "float64"; }
};

// Slices; a nil slice decodes as empty.
template <typename T>
struct Codec<std::vector<T>> {
  static Value Encode(const std::vector<T>& v) {
    Value j = Value::array();
    for (const T& e : v) j.push_back(Codec<T>::Encode(e));
    return j;
  }
  static base::Error Decode(const Value& j, std::vector<T>& out) {
    out.clear();
    if (j.is_null()) return {};
    if (!j.is_array()) return base::Error::New("want a list");
    out.resize(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) {
      if (auto err = Codec<T>::Decode(j[i], out[i])) return base::Errorf("item {}: {}", i, base::W{err});
    }
    return {};
  }
  static std::string GoType() { return std::string("[]").append(Codec<T>::GoType()); }
};

// Maps with text keys.
template <typename T>
struct Codec<std::map<std::string, T>> {
  static Value Encode(const std::map<std::string, T>& v) {
    Value j = Value::object();
    for (const auto& [k, e] : v) j[k] = Codec<T>::Encode(e);
    return j;
  }
  static base::Error Decode(const Value& j, std::map<std::string, T>& out) {
    out.clear();
    if (j.is_null()) return {};
    if (!j.is_object()) return base::Error::New("want a map");
    for (const auto& [k, e] : j.items()) {
      if (auto err = Codec<T>::Decode(e, out[k])) return base::Errorf("key {}: {}", k, base::W{err});
    }
    return {};
  }
  static std::string GoType() { return std::string("map[string]").append(Codec<T>::GoType()); }
};

// A record field of a JSON object, decoded when present.
template <typename T>
base::Error DecodeField(const Value& obj, const char* name, T& out) {
  if (!obj.is_object()) return base::Error::New("want a record");
  auto it = obj.find(name);
  if (it == obj.end()) return {};
  if (auto err = Codec<T>::Decode(*it, out)) return base::Errorf("{}: {}", name, base::W{err});
  return {};
}

// ---------------------------------------------------------------------------
// The call in progress on this thread: its context and interpreter. The codecs
// of values that only make sense with one (a Go context, a handle turned into
// a Func or an Object) read it while arguments are encoded and results decoded.
class CallScope {
 public:
  CallScope(const base::Context& ctx, std::shared_ptr<Interpreter> in);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  // The innermost scope of this thread, or nullptr.
  static const CallScope* Current();
  // The outermost scope of this thread (the call that began the nesting), or
  // nullptr.
  static const CallScope* Outermost();
  // Runs fn when the scope ends (innermost first).
  void Defer(std::function<void()> fn) const { deferred_.push_back(std::move(fn)); }

  const base::Context& ctx;
  std::shared_ptr<Interpreter> in;

 private:
  const CallScope* prev_;
  mutable std::vector<std::function<void()>> deferred_;
};

// A Go error result or argument: null, or {"$error": text} with "$is" naming
// a context error ("canceled", "deadline"), which stays one on either side:
// such an error decodes wrapping base::ErrCanceled / base::ErrDeadlineExceeded.
template <>
struct Codec<base::Error> {
  static Value Encode(const base::Error& v);
  static base::Error Decode(const Value& j, base::Error& out);
  static std::string GoType() { return "error"; }
};

// A Go context.Context argument. Encoding takes the context of the current
// CallScope: {"$ctx": {"timeout_ns": n}} (absent without a deadline, 0 once
// it has passed) and "err" when it has ended. Decoding (a script handing a
// context to the worker) keeps the script's remaining time and error; a host
// function bounds its work with Bound().
struct GoContext {
  std::optional<std::int64_t> timeout_ns{};
  std::string err{};  // "", "canceled" or "deadline"
  // ctx limited by this context's time; the error when it has already ended.
  std::pair<base::Context, base::CancelFunc> Bound(const base::Context& ctx) const;
  base::Error Err() const;
};
template <>
struct Codec<GoContext> {
  static Value Encode(const GoContext& v);
  static base::Error Decode(const Value& j, GoContext& out);
  static std::string GoType() { return "context.Context"; }
};

// Results of a Go function, as the worker sees them: one value, several as a
// tuple (Func<std::tuple<std::string, base::Error>(std::string)>), none as
// std::tuple<>.
template <typename R>
struct Results {
  static base::Error Decode(const std::vector<Value>& in, R& out) {
    if (in.size() != 1) return base::Errorf("function returned {} results, want 1", in.size());
    if (auto err = Codec<R>::Decode(in[0], out)) return base::Errorf("decode result: {}", base::W{err});
    return {};
  }
  static std::vector<Value> Encode(const R& v) { return {Codec<R>::Encode(v)}; }
  static std::string GoType() { return std::string(" ").append(Codec<R>::GoType()); }
};
template <typename... T>
struct Results<std::tuple<T...>> {
  static base::Error Decode(const std::vector<Value>& in, std::tuple<T...>& out) {
    if (in.size() != sizeof...(T)) return base::Errorf("function returned {} results, want {}", in.size(), sizeof...(T));
    return DecodeAt(in, out, std::index_sequence_for<T...>{});
  }
  static std::vector<Value> Encode(const std::tuple<T...>& v) {
    return std::apply([](const T&... e) { return std::vector<Value>{Codec<T>::Encode(e)...}; }, v);
  }
  static std::string GoType() {
    if constexpr (sizeof...(T) == 0) {
      return "";
    } else if constexpr (sizeof...(T) == 1) {
      return std::string(" ").append((Codec<T>::GoType(), ...));
    } else {
      std::string s(" (");
      std::size_t i = 0;
      ((s.append(i++ ? ", " : "").append(Codec<T>::GoType())), ...);
      return s.append(")");
    }
  }

 private:
  template <std::size_t... I>
  static base::Error DecodeAt(const std::vector<Value>& in, std::tuple<T...>& out, std::index_sequence<I...>) {
    base::Error err;
    ((err ? void() : void(err = Codec<T>::Decode(in[I], std::get<I>(out)))), ...);
    if (err) return base::Errorf("decode result: {}", base::W{err});
    return {};
  }
};

// The share of a script value the worker holds: keeps its interpreter alive
// and releases the value when the last copy goes.
class ScriptRef {
 public:
  ScriptRef() = default;
  ScriptRef(std::shared_ptr<Interpreter> in, std::uint64_t handle)
      : ref_(std::make_shared<Ref>(std::move(in), handle)) {}

  explicit operator bool() const { return ref_ != nullptr; }
  const std::shared_ptr<Interpreter>& interpreter() const { return ref_->in; }
  std::uint64_t handle() const { return ref_ ? ref_->handle : 0; }

 protected:
  // Calls the value (method empty) or its method and decodes the results.
  template <typename R, typename... A>
  base::Error Invoke(const base::Context& ctx, std::string_view method, R& out, const A&... args) const {
    if (!ref_) return base::Error::New("call of a nil script value");
    CallScope scope(ctx, ref_->in);
    auto res = ref_->in->Call(ctx, ref_->handle, method, {Codec<A>::Encode(args)...});
    if (!res.ok()) return res.error();
    return Results<R>::Decode(*res, out);
  }

 private:
  struct Ref {
    Ref(std::shared_ptr<Interpreter> i, std::uint64_t h) : in(std::move(i)), handle(h) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    std::shared_ptr<Interpreter> in;
    std::uint64_t handle = 0;
    ~Ref() {
      if (in) in->Release(handle);
    }
  };
  std::shared_ptr<Ref> ref_;
};

template <typename Sig>
class Func;

// A script function held by the worker. R is its result (Results above).
// What calling a script function with result R gives: the result or the
// call's error; a function with only an error result gives one error for both
// the call's failure and the script's own.
template <typename R>
using CallResult = std::conditional_t<std::is_same_v<R, base::Error>, base::Error, base::Result<R>>;

template <typename R, typename... A>
class Func<R(A...)> : public ScriptRef {
 public:
  using ScriptRef::ScriptRef;

  // Calls the function. A fault in it is an error carrying Fault; the end of
  // ctx ends the call as EndGrace() says.
  CallResult<R> operator()(const base::Context& ctx, const A&... args) const {
    R out{};
    if (auto err = this->Invoke(ctx, "", out, args...)) return err;
    return out;
  }

  // The call's result made of its outcome in channel form (decode in a
  // CallScope).
  static CallResult<R> Decode(const base::Result<std::vector<Value>>& res) {
    if (!res.ok()) return res.error();
    R out{};
    if (auto err = Results<R>::Decode(*res, out)) return err;
    return out;
  }

  static std::string GoType() {
    std::string s = "func(";
    std::size_t i = 0;
    ((s.append(i++ ? ", " : "").append(Codec<A>::GoType())), ...);
    return s.append(")").append(Results<R>::GoType());
  }
};

// A script value of an interface type (or any value with methods), held by
// handle; its methods are called by name. `Tag::GoType()` spells the type,
// e.g. struct EngineType { static std::string GoType() { return "secret.Engine"; } }.
template <typename Tag>
class Object : public ScriptRef {
 public:
  using ScriptRef::ScriptRef;

  // Calls the method; R as for Func (a tuple for several results, std::tuple<>
  // for none, base::Error for an error alone).
  template <typename R, typename... A>
  CallResult<R> Call(const base::Context& ctx, std::string_view method, const A&... args) const {
    R out{};
    if (auto err = this->Invoke(ctx, method, out, args...)) return err;
    return out;
  }

  static std::string GoType() { return Tag::GoType(); }
};

// Script values taken from a result or argument (a function returned by a
// function, an interface value): {"$h"} of the current CallScope's
// interpreter. A nil value decodes as an empty one.
template <typename T>
struct Codec<T, std::enable_if_t<std::is_base_of_v<ScriptRef, T>>> {
  static Value Encode(const T& v) {
    if (!v) return nullptr;
    return Value{{"$h", v.handle()}};
  }
  static base::Error Decode(const Value& j, T& out) {
    out = T();
    if (j.is_null()) return {};
    auto it = j.is_object() ? j.find("$h") : j.end();
    if (it == j.end() || !it->is_number_unsigned()) return base::Error::New("want a script value");
    const CallScope* scope = CallScope::Current();
    if (scope == nullptr || !scope->in) return base::Error::New("script value outside a call");
    out = T(scope->in, it->template get<std::uint64_t>());
    return {};
  }
  static std::string GoType() { return T::GoType(); }
};

// A worker function offered to scripts with Go types: A are its arguments
// (decoded in a CallScope, so they may hold script values), R its results as
// in Results. An error of the Result is a failure of the call itself, which
// panics in the script; a Go error result is a base::Error inside R (a
// function with only an error result returns that base::Error). The
// function must not own the interpreter (take it weakly) or it is never freed.
//   Value fn = OfferFunc<std::tuple<std::string, base::Error>(std::string)>(in, ...);
template <typename Sig>
struct HostFunction;
template <typename R, typename... A>
struct HostFunction<R(A...)> {
  using Fn = std::function<CallResult<R>(const base::Context&, const A&...)>;
  static std::string GoType() { return Func<R(A...)>::GoType(); }
};

template <typename Sig>
Value OfferFunc(const std::shared_ptr<Interpreter>& in, typename HostFunction<Sig>::Fn fn);

template <typename R, typename... A, std::size_t... I>
base::Result<std::vector<Value>> CallHostFunction(const base::Context& ctx, const std::shared_ptr<Interpreter>& in,
                                                  const typename HostFunction<R(A...)>::Fn& fn,
                                                  const std::vector<Value>& args, std::index_sequence<I...>) {
  if (args.size() != sizeof...(A)) return base::Errorf("worker function called with {} arguments, want {}", args.size(), sizeof...(A));
  CallScope scope(ctx, in);
  std::tuple<A...> decoded{};
  base::Error err;
  ((err ? void() : void(err = Codec<A>::Decode(args[I], std::get<I>(decoded)))), ...);
  if (err) return base::Errorf("worker function: decode argument: {}", base::W{err});
  if constexpr (std::is_same_v<R, base::Error>) {
    return Results<R>::Encode(fn(ctx, std::get<I>(decoded)...));
  } else {
    auto r = fn(ctx, std::get<I>(decoded)...);
    if (!r.ok()) return r.error();
    return Results<R>::Encode(*r);
  }
}

template <typename Sig>
Value OfferFunc(const std::shared_ptr<Interpreter>& in, typename HostFunction<Sig>::Fn fn) {
  return [&]<typename R, typename... A>(std::type_identity<R(A...)>) {
    std::weak_ptr<Interpreter> weak = in;
    std::uint64_t id = in->Offer(
        [weak, fn = std::move(fn)](const base::Context& ctx, const std::vector<Value>& args)
            -> base::Result<std::vector<Value>> {
          auto self = weak.lock();
          if (!self) return base::Error::New("interpreter gone");
          return CallHostFunction<R, A...>(ctx, self, fn, args, std::index_sequence_for<A...>{});
        });
    return Value{{"$host", id}};
  }(std::type_identity<Sig>{});
}

// Wanted types that Resolve can take: the script's value is held by handle.
template <typename T>
struct IsFunc : std::is_base_of<ScriptRef, T> {};

// Evaluates src in `in`, then the export path (e.g. "gate.Check"), and returns
// the value when it has the wanted type. Errors: "evaluate: %w", "does not
// export %s: %w", "%s is %T, want %T" (types in Go's notation), a Fault, or
// ctx.Err(). Contains no faults itself: run it inside Safe.
template <typename T>
base::Result<T> Resolve(const base::Context& ctx, const std::shared_ptr<Interpreter>& in, std::string_view src,
                        std::string_view export_path) {
  static_assert(IsFunc<T>::value, "Resolve takes script functions and objects");
  auto h = in->ResolveHandle(ctx, src, export_path, T::GoType());
  if (!h.ok()) return h.error();
  return T(in, *h);
}

// Resolve, then a call of the function with args, in one crossing of the
// channel (a crossing less than Resolve and a call): the function and the
// call's result as calling it gives (the function is empty when the request
// got no reply). Errors as Resolve's. `last` as for ResolveCall: the caller
// closes the interpreter next.
template <typename F, typename... A>
base::Result<std::pair<F, decltype(std::declval<const F&>()(std::declval<const base::Context&>(),
                                                            std::declval<const A&>()...))>>
ResolveAndCall(const base::Context& ctx, const std::shared_ptr<Interpreter>& in, std::string_view src,
               std::string_view export_path, bool last, const A&... args) {
  static_assert(IsFunc<F>::value, "ResolveAndCall takes script functions");
  CallScope scope(ctx, in);
  auto r = in->ResolveCall(ctx, src, export_path, F::GoType(), "", {Codec<A>::Encode(args)...}, last);
  if (!r.ok()) return r.error();
  F fn = r->handle == 0 ? F() : F(in, r->handle);
  auto result = F::Decode(r->results);
  return std::pair{std::move(fn), std::move(result)};
}

// The error Safe makes of a fault met under label.
base::Error Panicked(std::string_view label, const Fault& f);

// The error of a load that took longer than LoadLimit().
base::Error LoadTimedOut();

// Loads a script: runs op(load_ctx), where load_ctx ends LoadLimit() less
// EndGrace() from now (or with ctx), so that a load whose script does not
// return ends, grace included, within LoadLimit(). A failure while ctx itself
// still runs but load_ctx has passed its time is LoadTimedOut(): "yaegi: load
// took longer than 30s".
template <typename T, typename Op>
base::Result<T> Load(const base::Context& ctx, Op&& op) {
  auto [load_ctx, cancel] = base::WithTimeout(ctx, LoadLimit() - EndGrace());
  base::Result<T> r = std::forward<Op>(op)(load_ctx);
  bool timed_out = !r.ok() && load_ctx.Err() && !ctx.Err();
  cancel();
  if (timed_out) return LoadTimedOut();
  return r;
}

// Runs op and returns its result as it is, except that a fault raised while it
// ran (anywhere in its error's chain) becomes "yaegi: <label> panicked: <value>"
// and no value.
template <typename T, typename Op>
base::Result<T> Safe(std::string_view label, Op&& op) {
  base::Result<T> r = std::forward<Op>(op)();
  if (!r.ok()) {
    if (const Fault* f = base::As<Fault>(r.error())) return Panicked(label, *f);
  }
  return r;
}

}  // namespace ostrel::scripthost

namespace ostrel::scripthost {

// Go's fs.ErrNotExist, wrapped by the file errors below: base's own, so that
// a missing file is one identity in every package.
using base::ErrNotExist;

// os.Stat's error for path, success when it exists.
base::Error StatScript(const std::string& path);

}  // namespace ostrel::scripthost
