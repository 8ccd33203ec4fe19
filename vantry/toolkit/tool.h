// The workspace tools' frame: what a tool is (schema, executor, result), the
// registry that holds tools in registration order, the registration of the six
// built-in tools over one working directory, the adapter to the generation
// loop's tool set, and the bridge through which a tool reaches a user.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "vantry/core/types.h"

namespace vantry::toolkit {

// Limits of the package.
inline constexpr int DefaultMaxLines = 2000;
inline constexpr int64_t DefaultMaxBytes = 51200;
inline constexpr int DefaultReadLines = 400;
inline constexpr std::chrono::seconds DefaultToolTimeout{60};
inline constexpr std::chrono::seconds defaultShellTimeout{120};
inline constexpr std::chrono::seconds maxShellTimeout{600};
inline constexpr int64_t maxReadBytes = 5242880;
inline constexpr int64_t maxWriteBytes = 5242880;
inline constexpr int grepDefaultLimit = 100;
inline constexpr int grepMaxLineChars = 500;
inline constexpr int64_t grepMaxBytes = 24576;

// What the model is offered: name, description and the JSON Schema (raw JSON
// text, type "object") of the argument object.
struct Schema {
  std::string name;
  std::string description;
  std::string parameters;
};

// Structured data of a write or edit for a user interface.
struct DiffDetails {
  std::string path;
  std::string old_content;
  std::string new_content;
};

// The outcome of one tool call. Only `content` reaches the model.
struct Result {
  std::string content;
  std::optional<DiffDetails> details;
  bool is_error = false;
  // "invalid_arguments", "sandbox_escape", "stale_edit", "timeout",
  // "command_exit", or empty.
  std::string error_kind;
  std::map<std::string, std::string> metric_labels;
  std::chrono::nanoseconds duration{0};
  int64_t result_bytes = 0;
  bool truncated = false;
  std::optional<std::chrono::system_clock::time_point> started_at;
  std::optional<std::chrono::system_clock::time_point> completed_at;
};

// A failed call: content and optional kind, is_error set.
Result ErrorResult(std::string content, std::string kind = {});

// The JSON forms, for a host that shows or stores tool calls (nothing in the
// worker writes them). Schema: "name", "description", "parameters" (the raw
// JSON it holds, compacted; null when empty). DiffDetails: "path",
// "old_content", "new_content". Result: "content", then "details",
// "is_error", "error_kind", "duration" (integer nanoseconds), "result_bytes",
// "truncated", "started_at" and "completed_at" (RFC 3339 with nanoseconds,
// in the local zone), each left out when empty; metric_labels is never
// written. Marshal fails only on invalid JSON in a schema's parameters.
void ToJSON(base::json::Writer& w, const Schema& s);
void ToJSON(base::json::Writer& w, const DiffDetails& d);
void ToJSON(base::json::Writer& w, const Result& r);

// How a tool reaches a user. Implementations must accept concurrent Log calls
// (the shell tool logs its two output streams from two places).
class UIBridge {
 public:
  virtual ~UIBridge() = default;
  virtual base::Result<bool> Confirm(const base::Context& ctx, const std::string& title,
                                     const std::string& message) = 0;
  virtual base::Result<std::string> Input(const base::Context& ctx, const std::string& title,
                                          const std::string& placeholder) = 0;
  virtual void Log(std::string_view chunk) = 0;
  virtual void Notify(const std::string& title, const std::string& level) = 0;
  virtual base::Result<std::string> Select(const base::Context& ctx, const std::string& title,
                                           const std::vector<std::string>& options) = 0;
  virtual std::string SessionID() = 0;
};

// A bridge without a user: confirms everything, answers inputs with "",
// selects the first option, and logs tool output at debug ("tool output",
// chunk) and notices at info ("tool notify", level, title) when a logger is set.
class HeadlessBridge : public UIBridge {
 public:
  HeadlessBridge(std::optional<base::Logger> logger, std::string session)
      : logger_(std::move(logger)), session_(std::move(session)) {}

  base::Result<bool> Confirm(const base::Context& ctx, const std::string& title,
                             const std::string& message) override;
  base::Result<std::string> Input(const base::Context& ctx, const std::string& title,
                                  const std::string& placeholder) override;
  void Log(std::string_view chunk) override;
  void Notify(const std::string& title, const std::string& level) override;
  base::Result<std::string> Select(const base::Context& ctx, const std::string& title,
                                   const std::vector<std::string>& options) override;
  std::string SessionID() override { return session_; }

 private:
  std::optional<base::Logger> logger_;
  std::string session_;
};

// Runs one call: the call's context, the raw JSON arguments and the bridge
// (never absent). An error means a failure of the host; the built-in tools
// report every failure of the call as a Result with is_error set.
using Executor =
    std::function<base::Result<Result>(const base::Context& ctx, const std::string& args, UIBridge& bridge)>;

struct Tool {
  // Never changed once made; the built-in tools of every run share one
  // schema each, made on first use.
  std::shared_ptr<const Schema> schema;
  Executor execute;
  std::string source;  // "builtin" for the six built-in tools
};

// Runs a tool that a plugin provides: the call's context, the plugin's and
// the tool's names, and the raw JSON arguments. An error means a failure of
// the host, as for an Executor.
using PluginToolExecutor = std::function<base::Result<Result>(
    const base::Context& ctx, const std::string& plugin, const std::string& tool, const std::string& args)>;

// An optional candidate index of the grep tool: the files worth searching for
// a pattern, and whether that list is usable. None is supplied by the worker.
class GrepIndex {
 public:
  virtual ~GrepIndex() = default;
  virtual std::pair<std::vector<std::string>, bool> Candidates(const base::Context& ctx,
                                                                const std::string& pattern,
                                                                bool literal, bool case_sensitive) = 0;
};

// Tools by name, in registration order. Thread-safe.
class Registry {
 public:
  // Errors: "tool name is required" (also without a schema), "tool executor is required",
  // "tool %q is already registered".
  base::Error Register(Tool tool);
  // Copies of the tools in registration order.
  std::vector<Tool> All() const;
  std::size_t Count() const;
  std::vector<std::string> Names() const;
  // Removes a tool; false when none has the name.
  bool Unregister(const std::string& name);
  // Removes every tool whose source is `source`.
  void UnregisterPluginTools(const std::string& source);

  // The generation loop's tool set: one core tool per registered tool. An
  // executor error becomes the text "tool error: <error>" unless the call's
  // context has ended; then it is returned unchanged. The tool set shares
  // each registered tool (never changed once registered; removing it from
  // the registry leaves the tool set's use intact) and the bridge.
  core::ToolSet CoreToolSet(std::shared_ptr<UIBridge> bridge) const;

 private:
  // The tool named `name`, or end(). Registries hold a handful of tools, so
  // a walk costs less than keeping a second index.
  std::vector<std::shared_ptr<const Tool>>::const_iterator find(const std::string& name) const;

  mutable std::shared_mutex mu_;
  // In registration order, names unique.
  std::vector<std::shared_ptr<const Tool>> tools_;
  // The runner of plugin tools; the worker sets none and never calls it.
  PluginToolExecutor plugin_tool_executor_;
};

std::shared_ptr<Registry> NewRegistry();

// Registers read, write, edit, shell, grep and find for `cwd` (in that order),
// sharing one new mutation queue and read tracker; the grep tool gets the
// first index, if any. The first registration error stops and is returned.
base::Error RegisterBuiltins(Registry& registry, const std::string& cwd,
                             const std::vector<std::shared_ptr<GrepIndex>>& indexes);

}  // namespace vantry::toolkit
