// Skill workflows: a skill whose front matter names a workflow
// (metadata.ostrel.workflow) defines that workflow with the stage plugins in
// its "plugins" directory, one stage per ".go" file in file-name order. A
// stage plugin is Go source of the package main whose "main.Stage" is either
// `func() workflow.Stage` or `func() (string, func(context.Context,
// *workflow.TaskContext) error)` (a name and a run operation). The registry
// of a task run is the built-in workflows with the skill workflows merged in.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "internal/skill/skill.h"
#include "internal/workflow/workflow.h"

namespace ostrel::workflow::skillbuild {

// The built-in workflows with the worktree's skill workflows merged in
// (MergeSkillWorkflows). Fails only with the skill catalogue's error, which
// does not occur.
base::Result<Registry> BuildRegistry(const base::Context& ctx, const std::string& worktree,
                                     const base::Logger& log = base::DefaultLogger());

// Adds the workflow of every skill that names one and brings at least one
// stage that loads, in catalogue order: a skill's workflow replaces a built-in
// one of its name silently, an earlier skill's after the warning "duplicate
// workflow name across skills  --  overriding" (workflow, skill,
// previous_skill). A skill whose plugins cannot be listed is passed over
// with "skipping broken skill workflow" (workflow, skill, err). The plugins
// of a run share its helper: the stages loaded into it before a plugin that
// ended it while loading (a fault, or a load past scripthost::LoadLimit())
// are loaded again into the next one, and a skill workflow none of whose
// stages then loads is dropped, leaving the workflow of that name it
// replaced. Warnings go to `log` (the process's default logger in the worker).
base::Error MergeSkillWorkflows(const base::Context& ctx, const std::string& worktree, Registry& registry,
                                const base::Logger& log = base::DefaultLogger());

// The workflow of the skill `entry` with the stage plugins that load; none
// without a "plugins" directory. A plugin that cannot be read is passed over
// with "skipping unreadable stage plugin" (plugin, err), one that does not
// load with "skipping broken stage plugin" (plugin, err). Errors: "read
// plugins dir <full path>: %w".
base::Result<Workflow> BuildWorkflow(const base::Context& ctx, const std::string& worktree,
                                     const skill::CatalogEntry& entry, const base::Logger& log = base::DefaultLogger());

// One stage plugin, `name` its file name (the fault guard's label), in an
// interpreter of its own. Errors: the interpreter's, "evaluate: %w", "does
// not export main.Stage: %w", "main.Stage is %T, want func() workflow.Stage",
// "yaegi: <name> panicked: <value>", "yaegi: load took longer than 30s".
base::Result<Stage> LoadStage(const base::Context& ctx, std::string_view name, std::string_view src,
                              const base::Logger& log = base::DefaultLogger());

}  // namespace ostrel::workflow::skillbuild
