#include "internal/workflow/agent_stage.h"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

#include "base/numeric.h"
#include "base/path.h"
#include "base/repo_file.h"
#include "base/text.h"
#include "internal/skill/skill.h"
#include "internal/workflow/agent_stage_internal.h"
#include "internal/workflow/workflow_internal.h"

namespace ostrel::workflow {
namespace {

constexpr char kBuilderRole[] = "builder";
constexpr char kPassed[] = "passed";
// How much of a failed result's detail reaches the park reason.
constexpr std::size_t kDetailClip = 2000;

std::vector<agentexec::Command> Commands(const std::vector<config::Argv>& argvs) {
  std::vector<agentexec::Command> out;
  for (const config::Argv& argv : argvs) {
    if (argv.empty()) continue;
    out.push_back({.name = argv.front(), .argv = argv});
  }
  return out;
}

std::vector<agentexec::PluginSpec> PluginSpecs(const std::optional<std::vector<skill::Plugin>>& plugins) {
  std::vector<agentexec::PluginSpec> out;
  if (!plugins) return out;
  for (const skill::Plugin& p : *plugins) out.push_back({.name = p.name, .src = p.src});
  return out;
}

std::string MissionWithSkill(const TaskContext& tc, std::string mission) {
  if (tc.skill_body.empty()) return mission;
  return "Follow these project-specific guidelines:\n\n" + tc.skill_body + "\n\n---\n\n" + mission;
}

// The body of the skill bound to the task's workflow, trimmed, or empty. The
// first skill that has a body also brings its plugins, unless a skill already
// did; a failure to load them leaves the run without plugins.
std::string LoadSkillBody(const base::Context& ctx, TaskContext& tc) {
  const std::vector<skill::CatalogEntry> catalog = skill::Catalog(ctx, tc.dir);
  const skill::CatalogEntry* entry = nullptr;
  for (const skill::CatalogEntry& e : catalog) {
    if (e.workflow == tc.task.workflow) {
      entry = &e;
      break;
    }
  }
  if (!entry) return {};
  const std::string rel = base::Join(".agents", "skills", entry->dir, "SKILL.md");
  base::Result<std::string> data = base::ReadRepoFile(ctx, tc.dir, rel, base::kMaxRepoSkillBytes);
  if (!data.ok()) return {};
  base::Result<skill::ParsedSkill> parsed = skill::Parse(*data);
  if (!parsed.ok()) return {};
  std::string body(base::TrimSpace(parsed->body));
  if (!body.empty() && !tc.skill_plugins) {
    const std::optional<skill::OstrelMeta>& meta = parsed->front_matter.metadata.ostrel;
    base::Result<std::vector<skill::Plugin>> plugins =
        skill::LoadPlugins(ctx, tc.dir, entry->dir, meta ? meta->plugins : std::vector<std::string>{});
    if (plugins.ok()) tc.skill_plugins = std::move(*plugins);
  }
  return body;
}

std::string ExtraRules(const TaskContext& tc, const std::string& own) {
  std::string prompt = tc.system_prompt ? tc.system_prompt() : std::string();
  if (prompt.empty()) return own;
  if (own.empty()) return prompt;
  return prompt + "\n\n" + own;
}

// The request of one run of the stage; the model is resolved by the caller.
// The description's functions run in this order: gate, capture tools,
// protection globs, mission.
agentexec::Request BuildRequest(const AgentStage& as, const TaskContext& tc, std::string model) {
  agentexec::Request req;
  req.gate = as.gate ? as.gate(tc) : agentexec::Gate{};
  if (as.capture_tools) req.capture_tools = as.capture_tools(tc);
  req.protection.suffixes = tc.repo.protect;
  if (as.protect_globs) req.protection.globs = as.protect_globs(tc);
  if (as.read_only) req.protection = {};
  req.preflight = Commands(tc.repo.ResolvedPreflight());
  req.extra_rules = ExtraRules(tc, as.extra_rules);
  req.mission = MissionWithSkill(tc, as.mission(tc));
  req.plugins = PluginSpecs(tc.skill_plugins);

  req.version = agentexec::ProtocolVersion;
  req.task_id = tc.task.id;
  req.attempt = tc.task.attempt;
  req.stage = as.name;
  req.workflow = tc.task.workflow;
  req.model = std::move(model);
  req.read_only = as.read_only;
  req.budget = {.max_steps = as.max_steps >= 1 ? as.max_steps : tc.cfg.budgets.max_steps,
                .max_tokens = tc.cfg.budgets.max_tokens,
                .wall_clock = tc.cfg.budgets.wall_clock.Std()};
  req.notes = tc.task.notes;
  return req;
}

base::Error RunAgentStage(const base::Context& ctx, TaskContext& tc, const AgentStage& as) {
  if (tc.skill_body.empty() && !tc.dir.empty()) tc.skill_body = LoadSkillBody(ctx, tc);
  if (!tc.agent) return base::Error::New(std::string(kNoAgentRunner));
  std::string model = ModelForRole(tc.cfg, as.role);
  if (model.empty()) {
    return base::Errorf("no model configured for role {} (set [models] in config)", base::Quote(as.role));
  }
  // A description without a mission cannot run; say so instead of faulting.
  if (!as.mission) return base::Errorf("agent stage {} has no mission", base::Quote(as.name));
  const agentexec::Request req = BuildRequest(as, tc, std::move(model));

  const agentexec::RunOutcome run = tc.agent->Run(ctx, tc.dir, req);
  const agentexec::Result& result = run.result;
  if (tc.guardrails) {
    const std::string key = "agent:" + as.name;
    if (run.error) {
      tc.guardrails->RecordFailure(key, run.error);
    } else if (result.status == kPassed) {
      tc.guardrails->RecordSuccess(key);
    }
  }
  if (run.error && result.version == 0) return base::Errorf("agent run: {}", base::W{run.error});
  if (base::Error err = result.ValidateFor(req)) return base::Errorf("validate agent result: {}", base::W{err});

  // Notes are booked before a run error is reported: what the agent verified
  // stays with the task for its next attempt.
  for (const std::string& note : result.appended_notes) tc.task.notes += "- " + note + "\n";
  if (!result.appended_notes.empty() && tc.store) {
    if (base::Error err = tc.store->Update(ctx, tc.task)) {
      return base::Errorf("persist agent notes: {}", base::W{err});
    }
  }
  if (run.error) return base::Errorf("agent run: {}", base::W{run.error});

  // The task's counts come with the request: a sum stops at the counter's end.
  tc.task.tokens_used = base::SaturatingAdd(tc.task.tokens_used, result.tokens_used);
  tc.task.iterations = base::SaturatingAdd(tc.task.iterations, result.iterations);
  tc.Emit("agent_finish", as.name, result.summary,
          {{"status", result.status},
           {"stop_reason", result.stop_reason},
           {"tokens", result.tokens_used},
           {"iterations", result.iterations},
           {"model", req.model}});

  if (result.status == kPassed) {
    if (as.review_result) {
      if (base::Error err = as.review_result(tc, result)) return base::Errorf("review: {}", base::W{err});
    }
    if (as.on_result) return as.on_result(tc, result);
    return {};
  }
  const std::string& why = result.detail.empty() ? result.summary : result.detail;
  return base::Errorf("agent {} ({}): {}", result.status, result.stop_reason, Clip(why, kDetailClip));
}

}  // namespace

std::string ModelForRole(const config::Config& cfg, const std::string& role) {
  if (!cfg.models) return {};
  for (const std::string& key : {role, std::string(kBuilderRole)}) {
    auto it = cfg.models->find(key);
    if (it != cfg.models->end() && !it->second.empty()) return it->second;
  }
  return {};
}

workflow::Stage AgentStage::Stage() const {
  return {name, [as = *this](const base::Context& ctx, TaskContext& tc) { return RunAgentStage(ctx, tc, as); }};
}

agentexec::Gate GateFromRepo(const config::Repo& repo, const config::Budgets& budgets) {
  return {.commands = Commands(repo.gate), .max_consecutive_failures = budgets.gate_max_failures};
}

}  // namespace ostrel::workflow
