// The program's tool registry: program-defined tools (name, toolset label,
// argument schema, handler, optional availability check and schema override,
// descriptive metadata) that an agent stage can be offered beside the
// built-in workspace tools. A registry refuses duplicate names and hands out
// independent copies of its entries.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace ostrel::tools {

// A dynamic JSON value: null, bool, integer, float, string, list or map.
using Value = nlohmann::json;

// The JSON Schema of a tool's arguments. Copies are deep.
using JSONSchema = std::map<std::string, Value>;

// Runs a tool with the call's context and its decoded arguments; gives a
// result value to be encoded as JSON, or an error.
using Handler = std::function<base::Result<Value>(const base::Context& ctx, const std::map<std::string, Value>& args)>;
// True when the tool can be offered.
using CheckFn = std::function<bool()>;
// The schema to offer instead of the entry's own.
using SchemaOverrideFn = std::function<JSONSchema(const JSONSchema& schema)>;

// Idempotent and mutating bits; 0 is "default".
struct ToolClassification {
  std::int64_t bits = 0;

  bool IsIdempotent() const { return (bits & 1) != 0; }
  bool IsMutating() const { return (bits & 2) != 0; }
  // "default", "idempotent", "mutating", "idempotent|mutating" or "unknown".
  std::string String() const;
};
inline constexpr ToolClassification ClassIdempotent{1};
inline constexpr ToolClassification ClassMutating{2};

inline constexpr base::Sentinel ErrDuplicateTool{"duplicate tool name"};

struct ToolEntry {
  std::string name{};
  std::string toolset{};
  JSONSchema schema{};
  Handler handler{};
  CheckFn check_fn{};
  std::vector<std::string> requires_env{};  // descriptive; availability ignores it
  ToolClassification classification{};
  bool is_async = false;
  std::string description{};
  std::string emoji{};
  std::int64_t max_result_size_chars = 0;  // descriptive; not enforced
  SchemaOverrideFn dynamic_schema_overrides{};

  // "ToolEntry.Name is required", then "ToolEntry.Handler is required (tool %q)".
  base::Error Validate() const;
  // The availability check's answer; true without one. Runs the check on the
  // caller's thread; a check that throws is not contained here.
  bool Available() const;
  // The schema, or the override's answer for it.
  JSONSchema ResolvedSchema() const;
  // An independent copy; the function members keep the same callables.
  ToolEntry Clone() const { return *this; }
  // {"name",["toolset"],["schema"],["requires_env"],["classification"],
  //  "is_async","description",["emoji"],["max_result_size_chars"]}.
  base::Result<std::string> MarshalJSON() const;
};

void ToJSON(base::json::Writer& w, const ToolEntry& e);

class SourceFS;

// What Discover found: the registration calls in every file read and parsed,
// and the errors of the files that were not, joined one per line.
struct Discovery {
  int count = 0;
  base::Error err{};
};

// Entries by name. Every method is thread-safe; availability checks, schema
// overrides and handlers are never called under the registry's lock.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // RegisterBatch of the one entry.
  base::Error Register(const ToolEntry& entry);
  // All entries or none. Errors: the first invalid entry's Validate text, or
  // ErrDuplicateTool wrapped as `duplicate tool name: "<name>"` for a name
  // repeated in the batch or already registered.
  base::Error RegisterBatch(const std::vector<ToolEntry>& entries);
  // Names that are not registered are ignored.
  void Unregister(const std::vector<std::string>& names);
  void Unregister(std::string_view name) { Unregister(std::vector<std::string>{std::string(name)}); }

  // A copy of the entry, or nullopt.
  std::optional<ToolEntry> Get(std::string_view name) const;
  // Copies of every entry, ordered by name.
  std::vector<ToolEntry> All() const;
  // Copies of the entries whose toolset is exactly `toolset`.
  std::vector<ToolEntry> ByToolset(std::string_view toolset) const;
  // Copies of the entries whose availability check passes, checked outside
  // the lock (a check may use the registry).
  std::vector<ToolEntry> Available() const;

  // Reads the Go files directly in `dir` of `fs` ("<dir>/*.go", in name
  // order) and counts the calls DefaultRegistry().Register(...) (the callee
  // plain or package-qualified) in them; the first argument of each that is a
  // composite literal is read into an entry (Name, Toolset, Description,
  // Emoji, Schema, RequiresEnv, IsAsync, MaxResultSizeChars) and offered to
  // Register alone, its result dropped. Such an entry has no handler, so
  // Register refuses it. A file that cannot be read or parsed adds
  // "read <path>: ..." or "parse <path>: <Go's text>" to err and nothing to
  // the count; the other files are still read. A malformed pattern is err
  // itself, with count 0. Declared in discover.h's terms; starts one script
  // helper for the call.
  Discovery Discover(const base::Context& ctx, const SourceFS& fs, std::string_view dir);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, ToolEntry, std::less<>> entries_;
};

// A registry with no entries.
std::unique_ptr<Registry> NewRegistry();

// The registry shared by the whole program; made on first use, starts empty.
Registry& DefaultRegistry();

// Vocabulary of tool disclosure and execution that no operation here reads.
enum class DisclosureMode { DisclosureFull = 0, DisclosureBridge = 1 };
enum class ExecutionClass { ExecNeverParallel = 0, ExecParallelSafe = 1, ExecPathScoped = 2 };
inline constexpr std::array<std::string_view, 3> bridgeToolNames{"tool_search", "tool_describe", "tool_call"};
inline constexpr std::int64_t DefaultTurnBudgetChars = 200000;

}  // namespace ostrel::tools
