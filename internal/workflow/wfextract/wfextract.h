// The workflow package as stage scripts and skill stage plugins see it: the
// symbol table "ostrel-core/internal/workflow" compiled into the script helper
// (tools/scripthelper/internal/workflow, a Go mirror of this package's records
// whose behaviour stays here) and the worker's side of that mirror.
//
// What crosses, and how:
// - A TaskContext crosses as its identity; its state (task record, repository
//   entry, the whole configuration tree in its JSON form, directory, branch,
//   summaries, flags, proof, skill body and plugins, outcome) travels beside
//   a call or reply when it changed, and is applied in place on the receiving
//   side, so one side runs at a time on the whole of it. Its services (forge,
//   store, trees, runner) are proxies in the script that call back here, and
//   its Log a logger whose records come back here into `log` (with "stage").
//   Bus and Guardrails are nil in the script, as the worker sets neither.
// - The worker's stages and workflows reach the script as functions that call
//   back here; the script's stages, closures and agent-stage hooks reach the
//   worker as script functions (scripthost::Func).
// - What cannot cross fails loudly, naming what is not supported: a service
//   or stage source the script made, a task context the script made or
//   copied, a task context that is not part of a running call.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "internal/agentexec/protocol.h"
#include "internal/gate/gateeval/gateeval.h"
#include "internal/scripthost/scripthost.h"
#include "internal/store/store.h"
#include "internal/workflow/workflow.h"

namespace ostrel::workflow::wfextract {

// The table's import key: the import path, "/" and the package name.
inline constexpr scripthost::SymbolTable Symbols{"ostrel-core/internal/workflow/workflow"};

// The record packages the workflow package's names use, offered beside it so
// that a script can name their types (an agent stage's gate, its result).
inline constexpr scripthost::SymbolTable AgentexecSymbols{"ostrel-core/internal/agentexec/agentexec"};
inline constexpr scripthost::SymbolTable ConfigSymbols{"ostrel-core/internal/config/config"};
inline constexpr scripthost::SymbolTable SkillSymbols{"ostrel-core/internal/skill/skill"};
inline constexpr scripthost::SymbolTable StoreSymbols{"ostrel-core/internal/store/store"};
// The structured logger of tc.Log, imported as "log/slog": its records go
// into the task context's log (the helper's Go has no log/slog of its own).
inline constexpr scripthost::SymbolTable SlogSymbols{"log/slog/slog"};

// The interpreters of one task run: while a RunScope is open on this thread,
// every interpreter NewInterpreter makes lives in one helper process of the
// run (a stage loaded before the worktree is prepared and one loaded after it
// meet in it), which is killed when the innermost scope ends; the script
// values and worker functions that hold each other are freed then. A fault
// that ends the helper (a fatal error, a context ending during a call) ends
// every interpreter made in it so far; the next NewInterpreter starts a fresh
// helper. Open one for each task run. Without one, each interpreter has a
// helper of its own and lives as long as its values, which a stage of the
// worker's holding a closure of the script that holds that stage can make
// forever.
//
// Opened with the run's context, it also makes the run's gate helper ahead
// (gateeval::Spare, in that context's environment): the run's gate script
// takes it, and one not taken ends with the scope.
class RunScope {
 public:
  RunScope();
  explicit RunScope(const base::Context& ctx);
  ~RunScope();
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

 private:
  RunScope* prev_;
  std::optional<gateeval::Spare> gate_;
  // Every helper the run started, the one serving last; each hosts the
  // run's interpreters made while it served.
  std::vector<std::shared_ptr<scripthost::Interpreter>> helpers_;
  friend base::Result<std::shared_ptr<scripthost::Interpreter>> NewInterpreter(const base::Context&,
                                                                               const base::Logger&,
                                                                               std::string_view);
};

// An interpreter for the script `label` with the standard library and the
// workflow package, its worker side connected: in the run's helper inside a
// RunScope, else in a helper of its own. What the script prints is logged on
// `log` (with the attribute "script"). Errors: scripthost::New's, or the
// binding's.
base::Result<std::shared_ptr<scripthost::Interpreter>> NewInterpreter(const base::Context& ctx, const base::Logger& log,
                                                                      std::string_view label);

}  // namespace ostrel::workflow::wfextract

// How the records cross (found by argument-dependent lookup).
namespace ostrel::workflow {
scripthost::Value ScriptEncode(const Stage& s);
base::Error ScriptDecode(const scripthost::Value& j, Stage& s);
std::string ScriptGoType(const Stage*);
scripthost::Value ScriptEncode(const Workflow& w);
base::Error ScriptDecode(const scripthost::Value& j, Workflow& w);
std::string ScriptGoType(const Workflow*);
scripthost::Value ScriptEncode(TaskContext* const& tc);
base::Error ScriptDecode(const scripthost::Value& j, TaskContext*& tc);
std::string ScriptGoType(TaskContext* const*);
}  // namespace ostrel::workflow

namespace ostrel::agentexec {
scripthost::Value ScriptEncode(const Gate& g);
base::Error ScriptDecode(const scripthost::Value& j, Gate& g);
std::string ScriptGoType(const Gate*);
scripthost::Value ScriptEncode(const CaptureTool& c);
base::Error ScriptDecode(const scripthost::Value& j, CaptureTool& c);
std::string ScriptGoType(const CaptureTool*);
scripthost::Value ScriptEncode(const Result& r);
base::Error ScriptDecode(const scripthost::Value& j, Result& r);
std::string ScriptGoType(const Result*);
scripthost::Value ScriptEncode(const Request& r);
base::Error ScriptDecode(const scripthost::Value& j, Request& r);
std::string ScriptGoType(const Request*);
}  // namespace ostrel::agentexec

namespace ostrel::store {
scripthost::Value ScriptEncode(const Task& t);
base::Error ScriptDecode(const scripthost::Value& j, Task& t);
std::string ScriptGoType(const Task*);
}  // namespace ostrel::store
