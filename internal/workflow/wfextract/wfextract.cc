/*
 * Bridges Go stage scripts and the worker's workflow engine: it turns stages, workflows and task
 * contexts into channel values and back, and answers the calls scripts make into the worker. Such
 * a call arrives at the function Connect binds, which opens a CallScope and lets Dispatch decode
 * the arguments, do the work and encode the results. A task context crosses as its address, valid
 * while live_contexts holds it, and the sync hooks carry its contents whenever they changed.
 * RunScope keeps the helpers of a run, into which NewInterpreter loads the scripts, and closes
 * them at its end.
 */
#include "internal/workflow/wfextract/wfextract.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json.h"
#include "internal/config/config.h"
#include "internal/workflow/agent_stage.h"
#include "internal/workflow/baseline_gate.h"
#include "internal/workflow/bootstrap.h"
#include "internal/workflow/feasibility.h"
#include "internal/workflow/implement.h"
#include "internal/workflow/script_gate.h"
#include "internal/workflow/stages.h"
#include "internal/workflow/tdd.h"

namespace ostrel::workflow {
namespace {

using scripthost::CallScope;
using scripthost::Codec;
using scripthost::Func;
using scripthost::GoContext;
using scripthost::Value;

// Where a script's output goes, within one record of bounded size.
constexpr std::size_t kLoggedOutputCap = 64u << 10;
// The name the helper's mirror finds the worker's side under.
constexpr std::string_view kBindName = "workflow";

// A script call made where the worker's signature has no error to return (a
// mission, a commit message): its failure is thrown, and the stage's fault
// guard makes it the stage's error (CallStage catches every exception).
class ScriptCallFailed : public std::runtime_error {
 public:
  // The error is kept as an object next to the text, so that a handler in this file can return it
  // with its chain intact and base::Is still works on it.
  explicit ScriptCallFailed(const base::Error& err)
      : std::runtime_error(Text(err)), error(err) {}
  base::Error error;

 private:
  // For a script fault the text is the bare fault value; any other error gives its full message.
  static std::string Text(const base::Error& err) {
    if (const auto* f = base::As<scripthost::Fault>(err)) return f->value;
    return err.message();
  }
};

// Unwraps a script call's result inside closures whose signature has no room for an error. Call it
// only where a handler for ScriptCallFailed or std::exception is further up the stack.
template <typename T>
T OrThrow(base::Result<T> r) {
  if (!r.ok()) throw ScriptCallFailed(r.error());
  return *std::move(r);
}

// The context of the call in progress, for closures the worker calls
// without one; Background outside any.
const base::Context& AmbientContext() {
  // Static because the function returns a reference, which must not point to a temporary.
  static const base::Context background = base::Context::Background();
  const CallScope* scope = CallScope::Current();
  return scope != nullptr ? scope->ctx : background;
}

// ---------------------------------------------------------------------------
// Task contexts: the ones taking part in a call in progress on this thread,
// by identity (their address).

thread_local std::map<TaskContext*, int> live_contexts;

// The address in decimal, since JSON object keys are strings: a context at 0x1000 gets "4096". The
// `in` hook of TaskContextSync parses it back in base 10.
std::string IdOf(const TaskContext* tc) { return std::to_string(reinterpret_cast<std::uintptr_t>(tc)); }

// The id comes from the script's side, so it is compared with the addresses of live contexts and
// never cast back to a pointer. An id that is stale or made up finds nothing and gives null.
TaskContext* LiveContext(std::uint64_t id) {
  for (const auto& [tc, n] : live_contexts) {
    if (reinterpret_cast<std::uintptr_t>(tc) == id) return tc;
  }
  return nullptr;
}

// A record's wire form as a channel value.
template <typename T>
Value WireValue(const T& v) {
  // A record that cannot be marshalled crosses as JSON null; the caller gets no error.
  auto text = base::json::Marshal(v);
  if (!text.ok()) return nullptr;
  // The last argument turns off the parser's exceptions, so malformed text would give a discarded
  // value instead of a throw.
  return Value::parse(*text, nullptr, false);
}

// Goes through text so that the record's own unmarshalling rules apply. The `replace` handler puts
// U+FFFD in place of invalid UTF-8, where dump would otherwise throw.
template <typename T>
base::Error FromWire(const Value& j, T& out) {
  return base::json::Unmarshal(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), out);
}

// The reverse of WireForm. Anything but an object with the key "$json" is an error, and that
// includes null, which the decoders of Stage and Workflow accept.
template <typename T>
base::Error FromWireForm(const Value& j, T& out) {
  auto it = j.is_object() ? j.find("$json") : j.end();
  if (it == j.end()) return base::Error::New("want a record's wire form");
  return FromWire(*it, out);
}

// Wraps the record as {"$json": record}, the shape FromWireForm asks for.
template <typename T>
Value WireForm(const T& v) {
  return Value{{"$json", WireValue(v)}};
}


// The whole state of a task context as the script gets it. Services cannot cross, so "has" only
// tells which ones are set; ApplyState reads the same keys, and a field added in one place must be
// added in the other and in View.
Value EncodeState(const TaskContext& tc) {
  // Null stands for no plugin list and [] for a list that is present but empty; ApplyState keeps
  // the two apart.
  Value plugins = nullptr;
  if (tc.skill_plugins) {
    plugins = Value::array();
    for (const auto& p : *tc.skill_plugins) plugins.push_back({{"name", p.name}, {"path", p.path}, {"src", p.src}});
  }
  return Value{
      {"task", WireValue(tc.task)},
      {"repo", WireValue(tc.repo)},
      {"cfg", WireValue(tc.cfg)},
      {"skill_body", tc.skill_body},
      {"skill_plugins", std::move(plugins)},
      {"dir", tc.dir},
      {"branch", tc.branch},
      {"build_summary", tc.build_summary},
      {"build_no_changes", tc.build_no_changes},
      {"repro_proof", tc.repro_proof},
      {"outcome", {{"status", tc.outcome.status}, {"detail", tc.outcome.detail}}},
      {"has",
       {{"forge", tc.forge != nullptr},
        {"store", tc.store != nullptr},
        {"trees", tc.trees != nullptr},
        {"agent", tc.agent != nullptr},
        {"custom_stages", static_cast<bool>(tc.custom_stages)}}},
      {"system_prompt", tc.system_prompt ? Value(true) : Value(nullptr)},
  };
}

// A missing "has", a missing name or a value that is not a boolean all count as absent, which
// makes ApplyState drop the service.
bool Has(const Value& st, const char* name) {
  auto it = st.find("has");
  if (it == st.end() || !it->is_object()) return false;
  auto h = it->find(name);
  return h != it->end() && h->is_boolean() && h->get<bool>();
}

// Applies the script's state of tc in place.
base::Error ApplyState(const std::shared_ptr<scripthost::Interpreter>& in, TaskContext& tc, const Value& st) {
  if (!st.is_object()) return base::Error::New("workflow: bad task context state");
  // Everything is decoded into locals first and moved into tc only at the end, so an error on any
  // field leaves the task context as it was.
  store::Task task;
  config::Repo repo;
  config::Config cfg;
  if (auto err = FromWire(st.value("task", Value()), task)) return base::Errorf("workflow: task: {}", base::W{err});
  if (auto err = FromWire(st.value("repo", Value()), repo)) return base::Errorf("workflow: repo: {}", base::W{err});
  if (auto err = FromWire(st.value("cfg", Value()), cfg)) return base::Errorf("workflow: cfg: {}", base::W{err});
  std::optional<std::vector<skill::Plugin>> plugins;
  // Any value that is not an array, null among them, leaves the list unset.
  if (auto p = st.find("skill_plugins"); p != st.end() && p->is_array()) {
    plugins.emplace();
    for (const auto& e : *p) {
      skill::Plugin pl;
      // The braces run all three decodes before the loop looks at the first result; the loop then
      // reports the first error in list order.
      for (auto err : {scripthost::DecodeField(e, "name", pl.name), scripthost::DecodeField(e, "path", pl.path),
                       scripthost::DecodeField(e, "src", pl.src)}) {
        if (err) return base::Errorf("workflow: skill plugin: {}", base::W{err});
      }
      plugins->push_back(std::move(pl));
    }
  }
  std::string body, dir, branch, summary, proof;
  bool no_changes = false;
  Outcome outcome;
  // A state without an outcome is read as an empty object, so the two field decodes below still
  // have something to look in.
  const Value out = st.value("outcome", Value::object());
  for (auto err : {scripthost::DecodeField(st, "skill_body", body), scripthost::DecodeField(st, "dir", dir),
                   scripthost::DecodeField(st, "branch", branch),
                   scripthost::DecodeField(st, "build_summary", summary),
                   scripthost::DecodeField(st, "build_no_changes", no_changes),
                   scripthost::DecodeField(st, "repro_proof", proof),
                   scripthost::DecodeField(out, "status", outcome.status),
                   scripthost::DecodeField(out, "detail", outcome.detail)}) {
    if (err) return base::Errorf("workflow: task context: {}", base::W{err});
  }
  // Three cases: null clears the prompt, an object is a function of the script, and anything else,
  // such as the `true` EncodeState sends, keeps the function tc already has.
  std::function<std::string()> prompt = tc.system_prompt;
  const Value sp = st.value("system_prompt", Value());
  if (sp.is_null()) {
    prompt = nullptr;
  } else if (sp.is_object()) {
    // Makes `in` the interpreter of the current scope while the function is decoded.
    CallScope scope(AmbientContext(), in);
    Func<std::string()> f;
    if (auto err = Codec<Func<std::string()>>::Decode(sp, f)) return base::Errorf("workflow: SystemPrompt: {}", base::W{err});
    // The worker's agent stages ask for it outside any call into the script:
    // then the context of the outermost call it was set in (the stage the
    // run's engine called, not a shorter one the script nested) bounds it.
    const CallScope* outer = CallScope::Outermost();
    // The context is captured by value because the scope it comes from has ended by the time the
    // prompt is called from outside. During a call into the script the current scope's context is
    // used instead. The signature returns a plain string, so a failure is thrown.
    prompt = [f, set_in = outer != nullptr ? outer->ctx : AmbientContext()] {
      const CallScope* scope = CallScope::Current();
      return OrThrow(f(scope != nullptr ? scope->ctx : set_in));
    };
  }

  // From here on nothing can fail; keep new checks and decodes above this point.
  tc.task = std::move(task);
  tc.repo = std::move(repo);
  tc.cfg = std::move(cfg);
  tc.skill_body = std::move(body);
  tc.skill_plugins = std::move(plugins);
  tc.dir = std::move(dir);
  tc.branch = std::move(branch);
  tc.build_summary = std::move(summary);
  tc.build_no_changes = no_changes;
  tc.repro_proof = std::move(proof);
  tc.outcome = std::move(outcome);
  // The script may drop a service (set it to nil); it cannot bring its own.
  if (!Has(st, "forge")) tc.forge = nullptr;
  if (!Has(st, "store")) tc.store = nullptr;
  if (!Has(st, "trees")) tc.trees = nullptr;
  if (!Has(st, "agent")) tc.agent = nullptr;
  if (!Has(st, "custom_stages")) tc.custom_stages = nullptr;
  tc.system_prompt = std::move(prompt);
  return {};
}

// What the script's side last saw of a task context: a crossing carries the
// state only when it differs.
struct View {
  // Full copies rather than references, since tc is changed in place and the comparison needs the
  // earlier values.
  store::Task task;
  config::Repo repo;
  config::Config cfg;
  std::string skill_body;
  std::optional<std::vector<skill::Plugin>> skill_plugins;
  std::string dir, branch, build_summary, repro_proof;
  bool build_no_changes = false;
  Outcome outcome;
  // Services and functions count only as set or not set, the same as in EncodeState.
  bool forge = false, store = false, trees = false, agent = false, custom_stages = false, system_prompt = false;

  // The defaulted comparison covers every member, so a new field takes part as soon as it is
  // declared here and filled in by ViewOf. Its type needs an operator== of its own.
  bool operator==(const View&) const = default;
};

// Designated initializers have to follow the order in which View declares its members.
View ViewOf(const TaskContext& tc) {
  return {.task = tc.task,
          .repo = tc.repo,
          .cfg = tc.cfg,
          .skill_body = tc.skill_body,
          .skill_plugins = tc.skill_plugins,
          .dir = tc.dir,
          .branch = tc.branch,
          .build_summary = tc.build_summary,
          .repro_proof = tc.repro_proof,
          .build_no_changes = tc.build_no_changes,
          .outcome = tc.outcome,
          .forge = tc.forge != nullptr,
          .store = tc.store != nullptr,
          .trees = tc.trees != nullptr,
          .agent = tc.agent != nullptr,
          .custom_stages = static_cast<bool>(tc.custom_stages),
          .system_prompt = static_cast<bool>(tc.system_prompt)};
}

// Both hooks share one map of views, so what arrives through `in` is known to `out` at the next
// crossing. The interpreter is held weakly because the hooks are handed to that same interpreter,
// and a strong pointer in them could keep it alive.
scripthost::SyncHooks TaskContextSync(std::weak_ptr<scripthost::Interpreter> weak) {
  auto views = std::make_shared<std::map<const TaskContext*, View>>();
  return {
      .out =
          [views] {
            // Stays null when no live context has changed; the object is made for the first one
            // that has.
            Value all = nullptr;
            for (const auto& [tc, n] : live_contexts) {
              View v = ViewOf(*tc);
              auto it = views->find(tc);
              // A context seen for the first time is sent whole, and an unchanged one is skipped.
              // If only its branch goes from "main" to "crash", the whole state is sent again, not
              // just that field.
              if (it != views->end() && it->second == v) continue;
              (*views)[tc] = std::move(v);
              if (all.is_null()) all = Value::object();
              all[IdOf(tc)] = EncodeState(*tc);
            }
            return all;
          },
      .in =
          [weak, views](const Value& all) -> base::Error {
            auto in = weak.lock();
            // With the interpreter gone, or with no object sent, there is nothing to apply and
            // that is no error.
            if (!in || !all.is_object()) return {};
            for (const auto& [id, st] : all.items()) {
              // A context no call in progress holds is the script's stale copy.
              TaskContext* tc = LiveContext(std::strtoull(id.c_str(), nullptr, 10));
              if (tc == nullptr) continue;
              // Contexts are applied one by one, so an error leaves those before it applied. The
              // view is renewed afterwards from the worker's values, which keeps `out` from
              // sending the script its own changes back.
              if (auto err = ApplyState(in, *tc, st)) return err;
              (*views)[tc] = ViewOf(*tc);
            }
            return {};
          },
  };
}

// ---------------------------------------------------------------------------
// The worker's side of the package's functions.

using StageRun = Func<base::Error(GoContext, TaskContext*)>;
using TextOfTask = Func<std::string(TaskContext*)>;

// Wraps a script's text function for a library stage. An unset one becomes an empty std::function,
// so the stage can still tell that none was given; a wrapper around nothing would look set.
std::function<std::string(const TaskContext&)> TextFunc(TextOfTask f) {
  if (!f) return nullptr;
  return [f](const TaskContext& tc) {
    // The closure may change the task context like any script code; the
    // worker's contexts are never const objects.
    return OrThrow(f(AmbientContext(), const_cast<TaskContext*>(&tc)));
  };
}

// The same as TextFunc for other result types, such as a gate or a list of globs.
template <typename R>
std::function<R(const TaskContext&)> TaskFunc(Func<R(TaskContext*)> f) {
  if (!f) return nullptr;
  return [f](const TaskContext& tc) { return OrThrow(f(AmbientContext(), const_cast<TaskContext*>(&tc))); };
}

// A result hook can return an error, so the script's failure is passed on as a value and nothing
// is thrown.
ResultHook HookFunc(Func<base::Error(TaskContext*, agentexec::Result)> f) {
  if (!f) return nullptr;
  return [f](TaskContext& tc, const agentexec::Result& r) { return f(AmbientContext(), &tc, r); };
}

// Decodes the operation's arguments (after its name) in order.
template <typename... A>
base::Error Args(const std::vector<Value>& args, A&... out) {
  // The operation's name takes the first place, hence the 1 added. OpenPR decodes three values and
  // needs four entries; with three entries the message is "workflow.OpenPR: 2 arguments, want 3".
  // The list must not be empty, which Dispatch checks before it calls this.
  if (args.size() != sizeof...(A) + 1)
    return base::Errorf("workflow.{}: {} arguments, want {}", args[0].is_string() ? args[0].get<std::string>() : "?",
                        args.size() - 1, sizeof...(A));
  // The fold below goes from left to right and decodes nothing more after the first error, so
  // later outputs keep the values the caller gave them.
  std::size_t i = 1;
  base::Error err;
  ((err ? void() : void(err = Codec<A>::Decode(args[i++], out))), ...);
  return err;
}

// Encodes the results in the order the Go function returns them. An error passed in here reaches
// the script as an ordinary result value, whereas an error returned by Dispatch itself fails the
// operation.
template <typename... R>
std::vector<Value> Out(const R&... r) {
  return {Codec<R>::Encode(r)...};
}

// A service call: the task context, its context, then the call's own.
template <typename Svc, typename... A>
base::Result<std::tuple<TaskContext*, std::pair<base::Context, base::CancelFunc>, A...>> ServiceArgs(
    const base::Context& ctx, const std::vector<Value>& args, Svc* TaskContext::*member, const char* name) {
  // The tuple lists the decode targets in the order they arrive, and `{}` starts the pointer at
  // null. For Trees.Push that is task context, Go context, dir and branch, so `args` has five
  // entries with the name.
  std::tuple<TaskContext*, GoContext, A...> in{};
  auto err = std::apply([&](auto&... a) { return Args(args, a...); }, in);
  if (err) return err;
  TaskContext* tc = std::get<0>(in);
  // The member pointer picks the service to check. It is null when the worker set none or when
  // ApplyState dropped it after the script set it to nil.
  if (tc == nullptr || tc->*member == nullptr)
    return base::Errorf("workflow: {} called without the worker's {}", name, name);
  // A script context that has already ended stops the operation before the service is touched.
  if (auto cerr = std::get<1>(in).Err()) return cerr;
  return std::apply(
      [&](TaskContext* t, const GoContext& gc, A&... rest) {
        // Context and cancel function go back as a pair, so the caller holds both for as long as
        // the service call runs.
        return std::make_tuple(t, gc.Bound(ctx), std::move(rest)...);
      },
      in);
}

// A record of the script's tc.Log: one record of the task context's logger
// with the script's level, message and attributes (keys and JSON texts of
// their values, as the script's slog renders them), after the attribute
// "stage" (the task's stage). A script attribute named like one of the
// record's own keys ("time", "level", "msg", "stage", and "script" itself)
// goes under the group "script" instead, so that no key is written twice.
base::Error LogScriptRecord(const TaskContext& tc, std::int64_t level, const std::string& msg,
                            const std::vector<std::string>& pairs) {
  // Only the four named levels of Go's slog are known; one in between, such as 2, is an error and
  // is not rounded.
  base::Level lv;
  switch (level) {
    case -4: lv = base::Level::kDebug; break;
    case 0: lv = base::Level::kInfo; break;
    case 4: lv = base::Level::kWarn; break;
    case 8: lv = base::Level::kError; break;
    default: return base::Errorf("workflow: Log: unknown level {}", level);
  }
  // The loop below reads pairs[i + 1], so an odd count has to be refused first.
  if (pairs.size() % 2 != 0) return base::Error::New("workflow: Log: attributes are not key/value pairs");
  // Comes after the checks, so a malformed record is an error even at a level that is switched
  // off, and before the attributes are built, to save that work.
  if (!tc.log.Enabled(lv)) return {};
  std::vector<base::Attr> attrs;
  // Room for one attribute per pair plus "stage" and "script": six strings reserve five places.
  attrs.reserve(pairs.size() / 2 + 2);
  attrs.emplace_back("stage", tc.task.stage);
  // The object is opened at the first clashing key, so a record without one gets no empty "script"
  // group.
  base::json::Writer group({.escape_html = false});
  bool grouped = false;
  for (std::size_t i = 0; i < pairs.size(); i += 2) {
    const std::string& key = pairs[i];
    // With the pairs msg="hi" and n=3 the record gets "stage", then n=3, then script={"msg":"hi"}.
    // The values are JSON texts already and are written raw, not quoted again.
    if (key == "time" || key == "level" || key == "msg" || key == "stage" || key == "script") {
      if (!grouped) group.BeginObject();
      grouped = true;
      group.Key(key);
      group.Raw(pairs[i + 1]);
      continue;
    }
    attrs.push_back(base::Attr::JSON(key, pairs[i + 1]));
  }
  if (grouped) {
    group.EndObject();
    attrs.push_back(base::Attr::JSON("script", group.str()));
  }
  tc.log.LogAttrs(lv, msg, attrs);
  return {};
}

// Runs one operation, named by the first argument, and returns its encoded results. It must run
// inside a CallScope, as Connect arranges, because decoding task contexts and encoding stages both
// depend on the calls in progress. Exceptions from script closures pass through it to Connect.
base::Result<std::vector<Value>> Dispatch(const base::Context& ctx, const std::vector<Value>& args) {
  if (args.empty() || !args[0].is_string()) return base::Error::New("workflow: no operation");
  const std::string op = args[0].get<std::string>();

  // Functions without parameters are looked up in these two tables; whatever follows the name is
  // ignored for them.
  static const std::map<std::string, Workflow (*)()> workflows{
      {"Bootstrap", Bootstrap}, {"Feasibility", Feasibility}, {"Implement", Implement}, {"TDD", TDD}};
  static const std::map<std::string, Stage (*)()> stages{{"StageBaselineGate", StageBaselineGate},
                                                         {"StageDiffCap", StageDiffCap},
                                                         {"StagePrepareWorktree", StagePrepareWorktree},
                                                         {"StageRepoStages", StageRepoStages},
                                                         {"StageScriptGate", StageScriptGate}};
  // The workflow is built anew on each call, and encoding it offers the run function of its stages
  // to the script.
  if (auto it = workflows.find(op); it != workflows.end()) return Out(it->second());
  if (auto it = stages.find(op); it != stages.end()) return Out(it->second());

  if (op == "StageCommit") {
    std::string name;
    TextOfTask message;
    if (auto err = Args(args, name, message)) return err;
    return Out(StageCommit(name, TextFunc(message)));
  }
  if (op == "StageCommitPush" || op == "StageOpenPR") {
    TextOfTask text;
    if (auto err = Args(args, text)) return err;
    return Out(op == "StageOpenPR" ? StageOpenPR(TextFunc(text)) : StageCommitPush(TextFunc(text)));
  }
  if (op == "OpenPR") {
    GoContext gc;
    TaskContext* tc = nullptr;
    std::string body;
    if (auto err = Args(args, gc, tc, body)) return err;
    if (tc == nullptr) return base::Error::New("workflow: OpenPR of a nil task context");
    // Sent back as OpenPR's own error result, so the script can handle an ended context like any
    // other failure of the call.
    if (auto err = gc.Err()) return Out(err);
    auto [c, cancel] = gc.Bound(ctx);
    return Out(OpenPR(c, *tc, body));
  }
  if (op == "Run") {
    GoContext gc;
    Workflow wf;
    TaskContext* tc = nullptr;
    if (auto err = Args(args, gc, wf, tc)) return err;
    if (tc == nullptr) return base::Error::New("workflow: Run of a nil task context");
    auto [c, cancel] = gc.Bound(ctx);
    // Run has no results. What it did to the task context reaches the script through the sync
    // hooks.
    Run(c, wf, *tc);
    return std::vector<Value>{};
  }
  if (op == "Route") {
    store::Task task;
    std::vector<std::string> names;
    if (auto err = Args(args, task, names)) return err;
    // Only the names of the script's registry cross, so the routing runs on empty workflows that
    // carry just a name. Duplicate names fall together.
    Registry reg;
    for (const auto& n : names) reg[n] = Workflow{.name = n};
    Workflow wf = Route(task, reg);
    // Null as second result means the name is one of the script's own: with the names "mine" and
    // "tdd" and a route to "mine" the answer is "mine", null. A workflow from outside the registry
    // is sent in full, since the script has no copy to look up.
    if (reg.count(wf.name) != 0) return std::vector<Value>{wf.name, nullptr};
    return std::vector<Value>{wf.name, Codec<Workflow>::Encode(wf)};
  }
  if (op == "AgentStage.Stage") {
    // The description is one object keyed by Go field names, so it is checked by hand here instead
    // of through Args.
    if (args.size() != 2 || !args[1].is_object()) return base::Error::New("workflow: AgentStage.Stage: want the description");
    const Value& j = args[1];
    AgentStage a;
    Func<std::string(TaskContext*)> mission;
    Func<agentexec::Gate(TaskContext*)> gate;
    Func<std::vector<std::string>(TaskContext*)> globs;
    Func<std::vector<agentexec::CaptureTool>(TaskContext*)> tools;
    Func<base::Error(TaskContext*, agentexec::Result)> on_result, review;
    using scripthost::DecodeField;
    // All fields are decoded before the loop starts; the first error in this order is the one
    // reported.
    for (auto err : {DecodeField(j, "Name", a.name), DecodeField(j, "Role", a.role),
                     DecodeField(j, "ReadOnly", a.read_only), DecodeField(j, "Mission", mission),
                     DecodeField(j, "Gate", gate), DecodeField(j, "ExtraRules", a.extra_rules),
                     DecodeField(j, "MaxSteps", a.max_steps), DecodeField(j, "ProtectGlobs", globs),
                     DecodeField(j, "CaptureTools", tools), DecodeField(j, "OnResult", on_result),
                     DecodeField(j, "ReviewResult", review)}) {
      if (err) return base::Errorf("workflow: AgentStage: {}", base::W{err});
    }
    // Functions the script left unset stay empty through TaskFunc and HookFunc, so AgentStage sees
    // them as not given.
    a.mission = TaskFunc(mission);
    a.gate = TaskFunc(gate);
    a.protect_globs = TaskFunc(globs);
    a.capture_tools = TaskFunc(tools);
    a.on_result = HookFunc(on_result);
    a.review_result = HookFunc(review);
    return Out(a.Stage());
  }
  if (op == "Forge.CloseIssue") {
    auto a = ServiceArgs<Forger, std::string, std::string, std::int64_t, std::string>(ctx, args, &TaskContext::forge, "Forge");
    if (!a.ok()) return a.error();
    auto& [tc, c, owner, repo, number, comment] = *a;
    return Out(tc->forge->CloseIssue(c.first, owner, repo, number, comment));
  }
  if (op == "Forge.Comment") {
    auto a = ServiceArgs<Forger, std::string, std::string, std::int64_t, std::string>(ctx, args, &TaskContext::forge, "Forge");
    if (!a.ok()) return a.error();
    auto& [tc, c, owner, repo, number, body] = *a;
    auto r = tc->forge->Comment(c.first, owner, repo, number, body);
    // Follows Go's pair of value and error: on failure the value is 0 and the error is set, on
    // success the error is empty. The other services with a value and an error do the same with
    // their own zero value.
    return Out(r.ok() ? *r : 0, r.ok() ? base::Error() : r.error());
  }
  if (op == "Forge.CreatePR") {
    // All six values are strings, so decoding cannot notice two that are swapped. The order must
    // agree between the script's side, the names bound below and the call.
    auto a = ServiceArgs<Forger, std::string, std::string, std::string, std::string, std::string, std::string>(
        ctx, args, &TaskContext::forge, "Forge");
    if (!a.ok()) return a.error();
    // The local name `base` does not get in the way of base::Error below, because a name before ::
    // is looked up only among namespaces, types and templates.
    auto& [tc, c, owner, repo, title, head, base, body] = *a;
    auto r = tc->forge->CreatePR(c.first, owner, repo, title, head, base, body);
    return Out(r.ok() ? *r : 0, r.ok() ? base::Error() : r.error());
  }
  if (op == "Forge.SetStateLabel") {
    auto a = ServiceArgs<Forger, std::string, std::string, std::int64_t, std::string, std::vector<std::string>>(
        ctx, args, &TaskContext::forge, "Forge");
    if (!a.ok()) return a.error();
    auto& [tc, c, owner, repo, number, label, known] = *a;
    tc->forge->SetStateLabel(c.first, owner, repo, number, label, known);
    // The Go method has no results, so the script gets an empty list and no error.
    return std::vector<Value>{};
  }
  if (op == "Store.Update") {
    auto a = ServiceArgs<store::WorkflowStore, store::Task>(ctx, args, &TaskContext::store, "Store");
    if (!a.ok()) return a.error();
    auto& [tc, c, task] = *a;
    // Stores the task passed as argument, a record decoded for this call, and not tc->task.
    return Out(tc->store->Update(c.first, task));
  }
  if (op == "Store.Transition") {
    auto a = ServiceArgs<store::WorkflowStore, std::int64_t, std::string, std::string, std::string>(
        ctx, args, &TaskContext::store, "Store");
    if (!a.ok()) return a.error();
    auto& [tc, c, id, from, to, detail] = *a;
    return Out(tc->store->Transition(c.first, id, from, to, detail));
  }
  if (op == "Trees.Prepare") {
    auto a = ServiceArgs<Trees, std::string, std::string, std::string, std::int64_t, std::string, std::string,
                         std::string>(ctx, args, &TaskContext::trees, "Trees");
    if (!a.ok()) return a.error();
    auto& [tc, c, owner, repo, base, issue, title, body, labels] = *a;
    auto r = tc->trees->Prepare(c.first, owner, repo, base, issue, title, body, labels);
    // The Go method returns dir, branch and error, so a failure still has to fill all three
    // places.
    if (!r.ok()) return Out(std::string(), std::string(), r.error());
    return Out(r->dir, r->branch, base::Error());
  }
  if (op == "Trees.Push") {
    auto a = ServiceArgs<Trees, std::string, std::string>(ctx, args, &TaskContext::trees, "Trees");
    if (!a.ok()) return a.error();
    auto& [tc, c, dir, branch] = *a;
    return Out(tc->trees->Push(c.first, dir, branch));
  }
  if (op == "Trees.CommitAll") {
    auto a = ServiceArgs<Trees, std::string, std::string>(ctx, args, &TaskContext::trees, "Trees");
    if (!a.ok()) return a.error();
    auto& [tc, c, dir, message] = *a;
    auto r = tc->trees->CommitAll(c.first, dir, message);
    // The value is read only when r is ok; a failed commit gives false together with the error.
    return Out(r.ok() && *r, r.ok() ? base::Error() : r.error());
  }
  if (op == "Trees.Diff") {
    auto a = ServiceArgs<Trees, std::string, std::string>(ctx, args, &TaskContext::trees, "Trees");
    if (!a.ok()) return a.error();
    auto& [tc, c, dir, base] = *a;
    auto r = tc->trees->Diff(c.first, dir, base);
    return Out(r.ok() ? *r : std::string(), r.ok() ? base::Error() : r.error());
  }
  if (op == "Trees.ChangedFiles") {
    auto a = ServiceArgs<Trees, std::string, std::string>(ctx, args, &TaskContext::trees, "Trees");
    if (!a.ok()) return a.error();
    auto& [tc, c, dir, base] = *a;
    auto r = tc->trees->ChangedFiles(c.first, dir, base);
    return Out(r.ok() ? *r : std::vector<std::string>(), r.ok() ? base::Error() : r.error());
  }
  if (op == "Trees.ChangedLines") {
    auto a = ServiceArgs<Trees, std::string, std::string>(ctx, args, &TaskContext::trees, "Trees");
    if (!a.ok()) return a.error();
    auto& [tc, c, dir, base] = *a;
    auto r = tc->trees->ChangedLines(c.first, dir, base);
    return Out(r.ok() ? *r : 0, r.ok() ? base::Error() : r.error());
  }
  if (op == "Agent.Run") {
    auto a = ServiceArgs<agentexec::Runner, std::string, agentexec::Request>(ctx, args, &TaskContext::agent, "Agent");
    if (!a.ok()) return a.error();
    auto& [tc, c, dir, req] = *a;
    agentexec::RunOutcome r = tc->agent->Run(c.first, dir, req);
    // The outcome holds a result and an error side by side and both are sent, so a result that
    // comes with an error is not lost.
    return Out(r.result, r.error);
  }
  if (op == "CustomStages") {
    TaskContext* tc = nullptr;
    std::string dir;
    if (auto err = Args(args, tc, dir)) return err;
    if (tc == nullptr || !tc->custom_stages) return base::Error::New("workflow: CustomStages called without the worker's");
    // This operation has no Go context among its arguments, so the context of the call itself
    // bounds it.
    auto r = tc->custom_stages(ctx, dir);
    return Out(r.ok() ? *r : std::vector<Stage>(), r.ok() ? base::Error() : r.error());
  }
  if (op == "Log") {
    TaskContext* tc = nullptr;
    std::int64_t level = 0;
    std::string msg;
    std::vector<std::string> pairs;
    if (auto err = Args(args, tc, level, msg, pairs)) return err;
    if (tc == nullptr) return base::Error::New("workflow: Log of a nil task context");
    if (auto err = LogScriptRecord(*tc, level, msg, pairs)) return err;
    return std::vector<Value>{};
  }
  if (op == "SystemPrompt") {
    TaskContext* tc = nullptr;
    if (auto err = Args(args, tc)) return err;
    if (tc == nullptr || !tc->system_prompt) return base::Error::New("workflow: SystemPrompt called without the worker's");
    // The prompt may be a script function that ApplyState wrapped. If it fails it throws, and the
    // handler in Connect turns that into the operation's error.
    return Out(tc->system_prompt());
  }
  return base::Error::New("workflow: unknown operation " + op);
}

}  // namespace

// ---------------------------------------------------------------------------
// Records.

std::string ScriptGoType(const Stage*) { return "workflow.Stage"; }
// The pointer parameter only selects the overload and is not read; the text is the Go spelling of
// the type.
std::string ScriptGoType(const Workflow*) { return "workflow.Workflow"; }
// The bridged type is the pointer itself, hence the second level of pointer here and the star in
// the Go name.
std::string ScriptGoType(TaskContext* const*) { return "*workflow.TaskContext"; }

// A stage's run function cannot cross, so it is offered to the interpreter of the current scope.
// Outside a scope with an interpreter, or for a stage without a function, "Run" is null.
Value ScriptEncode(const Stage& s) {
  const CallScope* scope = CallScope::Current();
  Value run = nullptr;
  if (s.run && scope != nullptr && scope->in) {
    // A copy, because the offered function can be called long after `s` is gone.
    StageFunc f = s.run;
    run = scripthost::OfferFunc<base::Error(GoContext, TaskContext*)>(
        scope->in, [f](const base::Context& ctx, const GoContext& gc, TaskContext* const& tc) -> base::Error {
          if (tc == nullptr) return base::Error::New("workflow: stage run with a nil task context");
          // A stage whose script context has already ended is not started.
          if (auto err = gc.Err()) return err;
          auto [c, cancel] = gc.Bound(ctx);
          // ScriptCallFailed has to be caught first: it is a std::exception too, and the general
          // handler would keep only its text and lose the error's chain.
          try {
            return f(c, *tc);
          } catch (const ScriptCallFailed& e) {
            return e.error;
          } catch (const std::exception& e) {
            return base::Error::New(e.what());
          }
        });
  }
  return Value{{"Name", s.name}, {"Run", std::move(run)}};
}

// The stage is reset first, so nothing of its old value survives. Null gives an empty stage
// without an error.
base::Error ScriptDecode(const Value& j, Stage& s) {
  s = Stage();
  if (j.is_null()) return {};
  StageRun run;
  for (auto err : {scripthost::DecodeField(j, "Name", s.name), scripthost::DecodeField(j, "Run", run)}) {
    if (err) return err;
  }
  // The real context is the first argument of the call and the GoContext is an empty placeholder.
  // Encoding &tc registers it in live_contexts, which lets the script hand it back to the worker
  // during the call.
  if (run) s.run = [run](const base::Context& ctx, TaskContext& tc) { return run(ctx, GoContext{}, &tc); };
  return {};
}

// The stages go through the encoder above, so their run functions cross only inside a scope with
// an interpreter.
Value ScriptEncode(const Workflow& w) {
  return Value{{"Name", w.name}, {"Stages", Codec<std::vector<Stage>>::Encode(w.stages)}};
}

// Null gives an empty workflow. On an error `w` may be partly filled and should not be used.
base::Error ScriptDecode(const Value& j, Workflow& w) {
  w = Workflow();
  if (j.is_null()) return {};
  for (auto err : {scripthost::DecodeField(j, "Name", w.name), scripthost::DecodeField(j, "Stages", w.stages)}) {
    if (err) return err;
  }
  return {};
}

Value ScriptEncode(TaskContext* const& tc) {
  if (tc == nullptr) return nullptr;
  if (const CallScope* scope = CallScope::Current()) {
    // Counts the scopes that hold tc, as one context can be part of nested calls. An outer stage
    // makes it 1 and a stage run inside it 2; when the inner scope ends it drops to 1 and the
    // context stays valid, and at 0 the entry goes. The map belongs to the thread, so the scope
    // must end on the thread that made it. Without a scope nothing is registered, and ScriptDecode
    // would refuse the id.
    ++live_contexts[tc];
    scope->Defer([tc] {
      if (--live_contexts[tc] <= 0) live_contexts.erase(tc);
    });
  }
  return Value{{"$tc", reinterpret_cast<std::uintptr_t>(tc)}};
}

base::Error ScriptDecode(const Value& j, TaskContext*& tc) {
  tc = nullptr;
  if (j.is_null()) return {};
  auto it = j.is_object() ? j.find("$tc") : j.end();
  // Addresses are written as unsigned integers, so a string, a negative number or a fraction is
  // refused here.
  if (it == j.end() || !it->is_number_unsigned()) return base::Error::New("want a task context");
  tc = LiveContext(it->get<std::uint64_t>());
  if (tc == nullptr)
    return base::Error::New("workflow: the task context is not part of a call in progress (not supported: a task "
                            "context kept past the call that gave it)");
  return {};
}

namespace wfextract {
namespace {
// One per thread: a script loaded on another thread does not join this run.
thread_local RunScope* current_run = nullptr;

// The worker's side of the workflow package in the helper of `in`: the
// task contexts' state kept the same at every crossing, and the package's
// functions bound under its name. Once per helper.
base::Error Connect(const base::Context& ctx, const std::shared_ptr<scripthost::Interpreter>& in) {
  // The callback is handed to the interpreter it refers to, so it holds it weakly and asks on each
  // call whether it still exists.
  std::weak_ptr<scripthost::Interpreter> weak = in;
  // The hooks go in before the functions are bound, so no bound call can cross without the state
  // of its task contexts.
  in->SetSync(std::string(kBindName), TaskContextSync(weak));
  return in->Bind(ctx, kBindName, [weak](const base::Context& c, const std::vector<Value>& args)
                                      -> base::Result<std::vector<Value>> {
    auto self = weak.lock();
    if (!self) return base::Error::New("workflow: interpreter gone");
    // Has to cover all of Dispatch: it supplies the ambient context and the interpreter that
    // encoded stages are offered to.
    CallScope scope(c, self);
    // Nothing thrown by Dispatch may leave the callback. The order of the handlers matters here
    // for the same reason as in the stage encoder.
    try {
      return Dispatch(c, args);
    } catch (const ScriptCallFailed& e) {
      return e.error;
    } catch (const std::exception& e) {
      return base::Error::New(e.what());
    }
  });
}

// Both branches of NewInterpreter pass these tables, so a script sees the same packages with and
// without a run.
constexpr std::initializer_list<scripthost::SymbolTable> kTables = {Symbols,      AgentexecSymbols, ConfigSymbols,
                                                                    SkillSymbols, StoreSymbols,     SlogSymbols};

}  // namespace

// Scopes nest through prev_, and the newest one on the thread is current. They must end in reverse
// order on the same thread, or current_run would point to a scope that is gone.
RunScope::RunScope() : prev_(current_run) { current_run = this; }

// Delegates first, so the scope is already registered when the gate is made; should that throw,
// the destructor still runs and restores the previous scope.
RunScope::RunScope(const base::Context& ctx) : RunScope() { gate_.emplace(ctx); }

// The scope stops being current before anything is torn down, so no new load can join it. The
// helpers are closed explicitly because stages that outlive the run may still hold on to them;
// running such a stage then fails with "interpreter closed".
RunScope::~RunScope() {
  current_run = prev_;
  gate_.reset();
  for (auto& helper : helpers_) helper->Close();
}

// Gives each script an interpreter of its own. Inside a RunScope these share one helper, and
// outside any each gets a separate one. The label is put on the script's log records as "script".
base::Result<std::shared_ptr<scripthost::Interpreter>> NewInterpreter(const base::Context& ctx, const base::Logger& log,
                                                                      std::string_view label) {
  scripthost::Options opts{.output_cap = kLoggedOutputCap, .log = log.With({{"script", label}})};
  if (current_run == nullptr) {
    auto in = scripthost::New(ctx, opts, kTables);
    if (!in.ok()) return in.error();
    if (auto err = Connect(ctx, *in)) return err;
    return *in;
  }
  RunScope& run = *current_run;
  // Only the newest helper counts. Once it has failed, a fresh one is started for later loads,
  // while stages loaded into the old one keep failing. The old one stays in the list and is closed
  // with the rest.
  if (run.helpers_.empty() || run.helpers_.back()->Err()) {
    // The helper's own output (none unless a script left a process
    // printing) is logged without a script's name.
    auto helper = scripthost::StartHelper(ctx, {.output_cap = kLoggedOutputCap, .log = log});
    if (!helper.ok()) return helper.error();
    // Added to the list only after this succeeds, so a helper without the worker's functions is
    // never reused.
    if (auto err = Connect(ctx, *helper)) return err;
    run.helpers_.push_back(*helper);
  }
  // Needs no Connect, since hooks and functions belong to the helper and were set up when it
  // started.
  return run.helpers_.back()->Sibling(ctx, opts, kTables);
}

}  // namespace wfextract
}  // namespace ostrel::workflow

// The agent records and the task record cross in their wire form.
namespace ostrel::agentexec {
// The codecs of a record stand in the record's own namespace, where argument-dependent lookup
// finds them.
scripthost::Value ScriptEncode(const Gate& g) { return workflow::WireForm(g); }
// Unlike a stage, a gate cannot be null here: FromWireForm insists on the "$json" wrapper. The
// same holds for the other records below.
base::Error ScriptDecode(const scripthost::Value& j, Gate& g) { return workflow::FromWireForm(j, g); }
std::string ScriptGoType(const Gate*) { return "agentexec.Gate"; }
scripthost::Value ScriptEncode(const CaptureTool& c) { return workflow::WireForm(c); }
base::Error ScriptDecode(const scripthost::Value& j, CaptureTool& c) { return workflow::FromWireForm(j, c); }
std::string ScriptGoType(const CaptureTool*) { return "agentexec.CaptureTool"; }
scripthost::Value ScriptEncode(const Result& r) { return workflow::WireForm(r); }
base::Error ScriptDecode(const scripthost::Value& j, Result& r) { return workflow::FromWireForm(j, r); }
std::string ScriptGoType(const Result*) { return "agentexec.Result"; }
scripthost::Value ScriptEncode(const Request& r) { return workflow::WireForm(r); }
base::Error ScriptDecode(const scripthost::Value& j, Request& r) { return workflow::FromWireForm(j, r); }
std::string ScriptGoType(const Request*) { return "agentexec.Request"; }
}  // namespace ostrel::agentexec

namespace ostrel::store {
scripthost::Value ScriptEncode(const Task& t) { return workflow::WireForm(t); }
// Fills a separate record; a task passed as an argument changes the worker's own task only if the
// code that receives it does so.
base::Error ScriptDecode(const scripthost::Value& j, Task& t) { return workflow::FromWireForm(j, t); }
// Go code handles the task through a pointer, hence the star, although the C++ side passes it by
// value.
std::string ScriptGoType(const Task*) { return "*store.Task"; }
}  // namespace ostrel::store
