// Go interpreters for repository scripts. Each interpreter is one process of
// the script helper (ostrel-scripthelper, built beside the worker), driven over
// a private channel; a script can end or hang only its own helper, never the
// worker. `New` creates one, `Resolve` evaluates a script and takes one export
// of a wanted type, `Safe` turns a fault of the script into an error.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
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

// One interpreter in its own helper process. Used by one thread at a time
// (calls nest on that thread: a script may call the worker back and the worker
// the script). Lives as long as the last value taken from it; destruction kills
// the helper and every process a script started, and returns once they are
// gone. The helper is the first process the kernel's out-of-memory killer
// chooses.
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
  // Calls the value behind a handle (or its method) with encoded arguments.
  virtual base::Result<std::vector<Value>> Call(const base::Context& ctx, std::uint64_t handle,
                                                std::string_view method, std::vector<Value> args) = 0;
  // Drops handles; never blocks on the script.
  virtual void Release(std::uint64_t handle) = 0;
  // Offers fn to scripts; pass Value{{"$host", id}} where a function is wanted.
  virtual std::uint64_t Offer(HostFunc fn) = 0;
  // What the script printed so far (capture_output), with a notice when more
  // than the cap was printed. Empties the buffer.
  virtual std::string TakeOutput() = 0;
  // Runs one of the helper's own commands, which need no interpreter (such as
  // reading Go source); returns the reply's result, encoded.
  virtual base::Result<Value> Command(const base::Context& ctx, std::string_view op, Value args) = 0;
};

// Starts a helper and creates its interpreter with the standard library and
// `tables`, in order. Errors: "yaegi: start helper: ...", "yaegi: load stdlib
// symbols: ...", "yaegi: load symbols: ...", or ctx.Err().
base::Result<std::shared_ptr<Interpreter>> New(const base::Context& ctx, const Options& opts,
                                               const std::vector<SymbolTable>& tables = {});

// Starts a helper without creating its interpreter: only Command serves.
// Errors: "yaegi: start helper: ...", or ctx.Err().
base::Result<std::shared_ptr<Interpreter>> StartHelper(const base::Context& ctx, const Options& opts = {});

// Where the helper executable is: $OSTREL_SCRIPTHELPER, else beside this
// program, else under $OSTREL_BUILD_DIR (tests).
std::string HelperPath();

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
  static std::string GoType() { return "[]" + Codec<T>::GoType(); }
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
  static std::string GoType() { return "map[string]" + Codec<T>::GoType(); }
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

template <typename Sig>
class Func;

// A script function held by the worker: keeps its interpreter alive, and
// releases the script's value when the last copy goes.
template <typename R, typename... A>
class Func<R(A...)> {
 public:
  Func() = default;
  Func(std::shared_ptr<Interpreter> in, std::uint64_t handle)
      : ref_(std::make_shared<Ref>(std::move(in), handle)) {}

  explicit operator bool() const { return ref_ != nullptr; }
  const std::shared_ptr<Interpreter>& interpreter() const { return ref_->in; }

  // Calls the function. A fault in it is an error carrying Fault; the end of
  // ctx kills the helper and returns ctx.Err().
  base::Result<R> operator()(const base::Context& ctx, const A&... args) const {
    if (!ref_) return base::Error::New("call of a nil function");
    auto res = ref_->in->Call(ctx, ref_->handle, "", {Codec<A>::Encode(args)...});
    if (!res.ok()) return res.error();
    R out{};
    if (res->empty()) return base::Error::New("function returned nothing");
    if (auto err = Codec<R>::Decode((*res)[0], out)) return base::Errorf("decode result: {}", base::W{err});
    return out;
  }

  static std::string GoType() {
    std::string s = "func(";
    std::size_t i = 0;
    ((s += (i++ ? ", " : "") + Codec<A>::GoType()), ...);
    return s + ") " + Codec<R>::GoType();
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

// Wanted types that Resolve can take: the script's value is held by handle.
template <typename T>
struct IsFunc : std::false_type {};
template <typename Sig>
struct IsFunc<Func<Sig>> : std::true_type {};

// Evaluates src in `in`, then the export path (e.g. "gate.Check"), and returns
// the value when it has the wanted type. Errors: "evaluate: %w", "does not
// export %s: %w", "%s is %T, want %T" (types in Go's notation), a Fault, or
// ctx.Err(). Contains no faults itself: run it inside Safe.
template <typename T>
base::Result<T> Resolve(const base::Context& ctx, const std::shared_ptr<Interpreter>& in, std::string_view src,
                        std::string_view export_path) {
  static_assert(IsFunc<T>::value, "Resolve takes script functions");
  auto h = in->ResolveHandle(ctx, src, export_path, T::GoType());
  if (!h.ok()) return h.error();
  return T(in, *h);
}

// The error Safe makes of a fault met under label.
base::Error Panicked(std::string_view label, const Fault& f);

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

// Go's fs.ErrNotExist, wrapped by the file errors below.
inline constexpr base::Sentinel ErrNotExist{"file does not exist"};

// A script file's text, with os.ReadFile's error texts ("open <path>: no such
// file or directory", wrapping ErrNotExist when it is missing).
base::Result<std::string> ReadScript(const std::string& path);
// os.Stat's error for path, success when it exists.
base::Error StatScript(const std::string& path);

}  // namespace ostrel::scripthost
