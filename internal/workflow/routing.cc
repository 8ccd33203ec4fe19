/*
 * Picks the workflow for a task by trying names against the registry. Route takes the name set on
 * the task first, then the kinds found in its labels, then "implement" and "default". A name that
 * is not registered falls through to the next choice. Callers get a copy, not a reference into the
 * registry.
 */
#include <array>
#include <utility>

#include "internal/domain/workintake/workintake.h"
#include "internal/workflow/workflow.h"
#include "internal/workflow/workflow_internal.h"

namespace ostrel::workflow {
namespace {

// The workflow of each work kind that has one.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kKindWorkflows{{
    {workintake::KindBug, "tdd"},
    {workintake::KindFeature, "feasibility"},
    {workintake::KindBootstrap, "bootstrap"},
}};

// The pointer refers to the registry's own entry, so it is valid only while that entry exists.
const Workflow* Find(const Registry& registry, std::string_view name) {
  auto it = registry.find(std::string(name));
  return it == registry.end() ? nullptr : &it->second;
}

}  // namespace

std::optional<Workflow> WorkflowForLabels(const Registry& registry, std::string_view labels) {
  for (const workintake::Kind& kind : workintake::KindsForLabels(workintake::SplitLabels(labels))) {
    for (const auto& [k, name] : kKindWorkflows) {
      if (k != kind) continue;
      // An unregistered workflow does not end the search: with bug and feature labels but no
      // "tdd", "feasibility" can still be chosen.
      if (const Workflow* wf = Find(registry, name)) return *wf;
    }
  }
  return std::nullopt;
}

Workflow Route(const store::Task& task, const Registry& registry) {
  if (!task.workflow.empty()) {
    if (const Workflow* wf = Find(registry, task.workflow)) return *wf;
  }
  if (std::optional<Workflow> wf = WorkflowForLabels(registry, task.labels)) return *std::move(wf);
  if (const Workflow* wf = Find(registry, "implement")) return *wf;
  if (const Workflow* wf = Find(registry, "default")) return *wf;
  // Gives the caller a workflow even with an empty registry; its one stage fails the task with a
  // clear error.
  return Workflow{
      .name = "none",
      .stages = {{.name = "fail",
                  .run = [](const base::Context&, TaskContext&) {
                    return base::Error::New("no workflow registered for task");
                  }}},
  };
}

}  // namespace ostrel::workflow
