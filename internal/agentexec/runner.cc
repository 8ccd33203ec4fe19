#include "internal/agentexec/runner.h"

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/text.h"
#include "internal/agentexec/runner_internal.h"

namespace ostrel::agentexec {

namespace agentloop = vantry::agentloop;
namespace core = vantry::core;
namespace json = base::json;

namespace {

// The notes of one run: the request's notes in, the run's new notes out. A
// note written in a run is not shown to that run's own Load.
class memoryNotes : public agentloop::NotesStore {
 public:
  explicit memoryNotes(std::string initial) : initial_(std::move(initial)) {}
  base::Result<std::string> Load(const base::Context&) override { return initial_; }
  base::Error Append(const base::Context&, const std::string& entry) override {
    appended_.push_back(entry);
    return {};
  }
  std::vector<std::string>& appended() { return appended_; }

 private:
  std::string initial_;
  std::vector<std::string> appended_;
};

std::vector<agentloop::GateCommand> convertCommands(const std::vector<Command>& in) {
  std::vector<agentloop::GateCommand> out;
  out.reserve(in.size());
  for (const Command& c : in) {
    out.push_back({.name = c.name, .argv = c.argv, .expect_failure = c.expect_failure});
  }
  return out;
}

// The last member named exactly `key` (a Go map keeps the last duplicate).
const json::Value* memberOf(const json::Value& obj, const std::string& key) {
  const json::Value* found = nullptr;
  for (const json::Value::Member& m : obj.members()) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

// A parsed value as Go's `any` holds it: numbers as float64.
base::Result<tools::Value> toDynamic(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::kNull:
      return tools::Value();
    case json::Value::Kind::kBool:
      return tools::Value(v.boolean());
    case json::Value::Kind::kString:
      return tools::Value(v.str());
    case json::Value::Kind::kNumber: {
      double d = 0;
      if (base::Error err = json::Decode(v, d)) return err;
      return tools::Value(d);
    }
    case json::Value::Kind::kArray: {
      tools::Value out = tools::Value::array();
      for (const json::Value& item : v.items()) {
        base::Result<tools::Value> elem = toDynamic(item);
        if (!elem.ok()) return elem.error();
        out.push_back(std::move(*elem));
      }
      return out;
    }
    case json::Value::Kind::kObject: {
      tools::Value out = tools::Value::object();
      for (const json::Value::Member& m : v.members()) {
        base::Result<tools::Value> elem = toDynamic(m.value);
        if (!elem.ok()) return elem.error();
        out[m.key] = std::move(*elem);
      }
      return out;
    }
  }
  return tools::Value();
}

// The call's arguments as a map; empty text is an empty map.
base::Result<std::map<std::string, tools::Value>> decodeArgs(const std::string& input) {
  std::map<std::string, tools::Value> args;
  if (input.empty()) return args;
  base::Result<json::Document> doc = json::Parse(input);
  if (!doc.ok()) return doc.error();
  const json::Value& root = doc->root();
  if (root.is_null()) return args;
  if (!root.is_object()) return json::TypeError(root.KindName(), "map[string]interface {}");
  for (const json::Value::Member& m : root.members()) {
    base::Result<tools::Value> v = toDynamic(m.value);
    if (!v.ok()) return v.error();
    args[m.key] = std::move(*v);
  }
  return args;
}

// Runs a registry entry's own code, turning a fault into "panic: %v".
template <typename F>
auto guarded(F&& fn) -> base::Result<decltype(fn())> {
  try {
    return fn();
  } catch (const std::exception& e) {
    return base::Error::New(fmt::format("panic: {}", e.what()));
  } catch (...) {
    return base::Error::New("panic: unknown fault");
  }
}

base::Result<bool> safeToolAvailable(const tools::ToolEntry& e) {
  return guarded([&] { return e.Available(); });
}

base::Result<tools::JSONSchema> safeResolvedSchema(const tools::ToolEntry& e) {
  return guarded([&] { return e.ResolvedSchema(); });
}

core::ExecuteFunc toolExecute(tools::ToolEntry entry) {
  return [entry = std::move(entry)](const base::Context& ctx, const std::string& input) -> base::Result<std::string> {
    base::Result<std::map<std::string, tools::Value>> args = decodeArgs(input);
    if (!args.ok()) return base::Errorf("tool {}: decode input: {}", entry.name, base::W{args.error()});
    base::Result<tools::Value> out = entry.handler(ctx, *args);
    if (!out.ok()) return out.error();
    json::Writer w;
    w.Generic(*out);
    if (base::Error err = w.error()) return base::Errorf("tool {}: encode output: {}", entry.name, base::W{err});
    return std::move(w).str();
  };
}

}  // namespace

std::function<bool(const std::string& path)> protectionMatcher(const Protection& p, bool read_only) {
  if (read_only || (p.suffixes.empty() && p.globs.empty())) return {};
  return [suffixes = p.suffixes, globs = p.globs](const std::string& path) {
    for (const std::string& s : suffixes) {
      if (path.ends_with(s)) return true;
    }
    for (const std::string& g : globs) {
      bool whole = g.find_first_of("/\\") != std::string::npos;
      base::Result<bool> m = base::Match(g, whole ? path : base::Base(path));
      if (m.ok() && *m) return true;
    }
    return false;
  };
}

std::pair<std::string, bool> validateCaptureArgs(const CaptureTool& spec, const std::string& args) {
  base::Result<json::Document> doc = json::Parse(args);
  if (!doc.ok() || !doc->root().is_object()) {
    return {spec.name + " rejected: arguments must be a JSON object", false};
  }
  const json::Value& obj = doc->root();
  for (const std::string& f : spec.required_fields) {
    if (!memberOf(obj, f)) return {fmt::format("{} rejected: {} is required", spec.name, f), false};
  }
  for (const std::string& f : spec.non_empty_strings) {
    const json::Value* v = memberOf(obj, f);
    if (!v || !v->is_string() || base::TrimSpace(v->str()).empty()) {
      return {fmt::format("{} rejected: {} must be a non-empty string", spec.name, f), false};
    }
  }
  for (const std::string& f : spec.boolean_fields) {
    const json::Value* v = memberOf(obj, f);
    if (!v || !v->is_bool()) return {fmt::format("{} rejected: {} must be a boolean", spec.name, f), false};
  }
  return {"", true};
}

std::shared_ptr<core::Tool> captureTool(const CaptureTool& spec, std::shared_ptr<CaptureMap> captures) {
  return core::NewTool(
      spec.name, spec.description, spec.parameters.text,
      [spec, captures](const base::Context&, const std::string& input) -> base::Result<std::string> {
        auto it = captures->find(spec.name);
        std::size_t count = it == captures->end() ? 0 : it->second.size();
        if (spec.max_calls > 0 && static_cast<std::int64_t>(count) >= spec.max_calls) {
          return fmt::format("{} rejected: maximum call count is {}", spec.name, spec.max_calls);
        }
        if (!json::Parse(input).ok()) return spec.name + " rejected: arguments are not valid JSON";
        if (auto [reason, ok] = validateCaptureArgs(spec, input); !ok) return reason;
        (*captures)[spec.name].push_back(json::RawMessage{input});
        return spec.name + " recorded";
      });
}

base::Result<core::ToolSet> BuildToolSet(tools::Registry* registry) {
  core::ToolSet set;
  if (!registry) return set;
  for (tools::ToolEntry& entry : registry->All()) {
    base::Result<bool> available = safeToolAvailable(entry);
    if (!available.ok()) return base::Errorf("tool {} availability: {}", entry.name, base::W{available.error()});
    if (!*available) continue;
    base::Result<tools::JSONSchema> schema = safeResolvedSchema(entry);
    if (!schema.ok()) return base::Errorf("tool {} schema: {}", entry.name, base::W{schema.error()});
    if (schema->empty()) *schema = {{"type", "object"}, {"properties", tools::Value::object()}};
    base::Result<std::string> encoded = json::Marshal(*schema);
    if (!encoded.ok()) return base::Errorf("tool {} schema: {}", entry.name, base::W{encoded.error()});
    std::string name = entry.name;
    std::string description = entry.description;
    set[name] = core::NewTool(name, std::move(description), std::move(*encoded), toolExecute(std::move(entry)));
  }
  return set;
}

base::Logger InProcessRunner::logger(const Request& req) const {
  base::Logger base_log = log_ ? *log_ : base::Logger::JSON({.sink = [](std::string_view) {}});
  return base_log.With({{"task", req.task_id}, {"attempt", req.attempt}, {"stage", req.stage}, {"model", req.model}});
}

RunOutcome InProcessRunner::Run(const base::Context& parent, const std::string& work_dir, const Request& req) {
  if (base::Error err = req.Validate()) return {.error = err};
  if (!runtime_) return {.error = base::Error::New("agent runtime is not configured")};
  if (!run_) return {.error = base::Error::New("agent loop is not configured")};
  // The key variables this request names reach none of its tools, gates or
  // scripts, and stay for everyone else.
  const base::Context ctx = base::WithWithheldEnv(parent, runtime_->KeyEnvNames());

  // An empty working directory would confine the tools to nothing: take the
  // worker's own directory instead.
  std::string dir = work_dir;
  if (dir.empty()) {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return {.error = base::Error::New("working directory: " + ec.message())};
    dir = cwd.string();
  }

  auto notes = std::make_shared<memoryNotes>(req.notes);
  auto captures = std::make_shared<CaptureMap>();

  base::Result<core::ToolSet> central = BuildToolSet(tools_);
  if (!central.ok()) return {.error = base::Errorf("build central tool set: {}", base::W{central.error()})};

  core::ToolSet capture;
  for (const CaptureTool& spec : req.capture_tools) capture[spec.name] = captureTool(spec, captures);

  core::ToolSet extra = std::move(*central);
  for (auto& [name, tool] : capture) extra[name] = tool;
  // The script tool runs arbitrary code that writes files and starts
  // processes: an analysis run, whose tools are read-only, does not get it.
  if (!req.read_only) extra["run_go_script"] = scriptTool(dir);

  agentloop::Config cfg{
      .runtime = runtime_.get(),
      .model_ref = req.model,
      .work_dir = dir,
      .mission = req.mission,
      .extra_rules = req.extra_rules,
      .notes = notes.get(),
      .gate = {.commands = convertCommands(req.gate.commands),
               .max_consecutive_failures = req.gate.max_consecutive_failures},
      .preflight = convertCommands(req.preflight),
      .budget = {.max_steps = req.budget.max_steps,
                 .max_tokens = req.budget.max_tokens,
                 .wall_clock = req.budget.wall_clock},
      .read_only = req.read_only,
      .protect_paths = protectionMatcher(req.protection, req.read_only),
      .extra = std::move(extra),
      .logger = logger(req),
  };
  agentloop::Outcome out = run_(ctx, cfg);

  Result res{
      .version = ProtocolVersion,
      .task_id = req.task_id,
      .attempt = req.attempt,
      .stage = req.stage,
      .status = out.result.status,
      .stop_reason = out.result.stop_reason,
      .changes = out.result.changes,
      .iterations = out.result.iterations,
      .tokens_used = out.result.tokens_used,
      .summary = out.result.summary,
      .detail = out.result.detail,
      .appended_notes = std::move(notes->appended()),
      .captures = std::move(*captures),
  };
  if (res.status.empty()) {
    res.status = StatusBlocked;
    res.detail = "agent returned no status (possible model connectivity issue)";
  }
  base::Error err = ctx.Done() ? ctx.Cause() : out.error;
  return {.result = std::move(res), .error = err};
}

std::unique_ptr<InProcessRunner> NewInProcessRunner(std::shared_ptr<vantry::runtime::Runtime> runtime,
                                                    std::optional<base::Logger> log, tools::Registry* registry) {
  return std::make_unique<InProcessRunner>(std::move(runtime), std::move(log), agentloop::Run, registry);
}

}  // namespace ostrel::agentexec
