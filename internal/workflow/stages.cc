/*
 * Builds the ready-made stages as closures and supplies the texts that go with them. The stages
 * pass data through the TaskContext: preparation stores the directory and branch that committing,
 * measuring and opening the pull request read later, so it has to come first. A stage reports
 * failure by its returned error and an early or final end by setting `outcome`; leaving both empty
 * lets the workflow go on. A needed service or text function that is absent yields NilDereference,
 * not a call through null.
 */
#include "internal/workflow/stages.h"

#include <fmt/format.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "internal/workflow/stages_internal.h"
#include "internal/workflow/workflow_internal.h"

namespace ostrel::workflow {
namespace {

using TextFunc = std::function<std::string(const TaskContext&)>;

constexpr char kNothingToCommit[] = "worktree has no changes to commit";

// Shared by StageCommit and StageCommitPush. Both pointers are checked before `message` is called,
// because calling an empty std::function would throw.
base::Error Commit(const base::Context& ctx, TaskContext& tc, const TextFunc& message) {
  if (!tc.trees || !message) return NilDereference();
  base::Result<bool> changed = tc.trees->CommitAll(ctx, tc.dir, message(tc));
  if (!changed.ok()) return changed.error();
  // An unchanged tree counts as an error here, which also keeps StageCommitPush from pushing.
  if (!*changed) return base::Error::New(kNothingToCommit);
  return {};
}

}  // namespace

Stage StagePrepareWorktree() {
  return {"prepare", [](const base::Context& ctx, TaskContext& tc) -> base::Error {
            if (!tc.trees) return NilDereference();
            const store::Task& t = tc.task;
            base::Result<Prepared> p = tc.trees->Prepare(ctx, t.owner, t.repo, tc.repo.BaseBranch(), t.issue_number,
                                                         t.title, t.body, t.labels);
            // Returning before the three writes leaves the context's directory and branch as they
            // were.
            if (!p.ok()) return p.error();
            tc.dir = p->dir;
            tc.branch = p->branch;
            // The branch is kept twice: Push and CreatePR read tc.branch, while the task record
            // carries its own copy.
            tc.task.branch = p->branch;
            return {};
          }};
}

Stage StageRepoStages() {
  return {"repo-stages", [](const base::Context& ctx, TaskContext& tc) -> base::Error {
            if (!tc.custom_stages) return {};
            base::Result<std::vector<Stage>> stages = tc.custom_stages(ctx, tc.dir);
            if (!stages.ok()) return base::Errorf("repo stages: {}", base::W{stages.error()});
            for (const Stage& stage : *stages) {
              tc.log.Info("repo stage starting", {{"stage", stage.name}});
              // The error is looked at before the outcome, so a stage that sets an outcome and
              // then fails still counts as failed.
              if (base::Error err = CallStage(ctx, stage, tc)) {
                return base::Errorf("repo stage {}: {}", stage.name, base::W{err});
              }
              // The repository stage wrote to this same context, so its outcome is visible here
              // and ends the loop without an error.
              if (!tc.outcome.status.empty()) break;
            }
            return {};
          }};
}

Stage StageCommit(std::string name, TextFunc message) {
  return {std::move(name), [message = std::move(message)](const base::Context& ctx, TaskContext& tc) {
            return Commit(ctx, tc, message);
          }};
}

Stage StageCommitPush(TextFunc message) {
  return {"commit-push", [message = std::move(message)](const base::Context& ctx, TaskContext& tc) -> base::Error {
            // Tested before committing, since a build without changes would otherwise fail with
            // kNothingToCommit.
            if (tc.build_no_changes) return CloseNoChangesIssue(ctx, tc);
            if (base::Error err = Commit(ctx, tc, message)) return err;
            // Commit has already returned an error if `trees` is null, so no second check is
            // needed.
            return tc.trees->Push(ctx, tc.dir, tc.branch);
          }};
}

Stage StageDiffCap() {
  return {"diff-cap", [](const base::Context& ctx, TaskContext& tc) -> base::Error {
            const std::int64_t cap = tc.cfg.diff_cap_lines;
            // A cap of zero or less turns the stage off before the service check, so it then works
            // without `trees`.
            if (cap <= 0) return {};
            if (!tc.trees) return NilDereference();
            base::Result<std::int64_t> lines = tc.trees->ChangedLines(ctx, tc.dir, tc.repo.BaseBranch());
            if (!lines.ok()) return lines.error();
            // The cap itself is still allowed: with a cap of 100, 100 lines pass and 101 park the
            // task.
            if (*lines > cap) {
              tc.outcome = {std::string(kStatusParked),
                            fmt::format("diff is {} changed lines (cap {})  --  split the issue or approve manually",
                                        *lines, cap)};
            }
            return {};
          }};
}

Stage StageOpenPR(TextFunc body) {
  return {"open-pr", [body = std::move(body)](const base::Context& ctx, TaskContext& tc) -> base::Error {
            if (!body) return NilDereference();
            return OpenPR(ctx, tc, body(tc));
          }};
}

base::Error OpenPR(const base::Context& ctx, TaskContext& tc, const std::string& body) {
  if (!tc.forge) return NilDereference();
  const store::Task& t = tc.task;
  base::Result<std::int64_t> number = tc.forge->CreatePR(ctx, t.owner, t.repo, fmt::format("{} (ostrel)", t.title),
                                                         tc.branch, tc.repo.BaseBranch(), body);
  if (!number.ok()) return number.error();
  tc.task.pr_number = *number;
  tc.outcome = {std::string(kStatusPROpen), fmt::format("PR #{}", *number)};
  return {};
}

base::Error CloseNoChangesIssue(const base::Context& ctx, TaskContext& tc) {
  const store::Task& t = tc.task;
  if (t.IsForgeBacked()) {
    // Checked inside the branch because a chat task makes no forge call and can end without a
    // forge.
    if (!tc.forge) return NilDereference();
    base::Result<std::int64_t> posted = tc.forge->Comment(
        ctx, t.owner, t.repo, t.issue_number,
        fmt::format("**ostrel closed this issue  --  no changes required.**\n\n{}", tc.build_summary));
    if (!posted.ok()) tc.log.Warn("no-op close comment failed", {{"err", posted.error()}});
    // The outcome is set after this call, so a failed close leaves it empty. The comment may
    // already be posted by then, and running the stage again would post another.
    if (base::Error err = tc.forge->CloseIssue(ctx, t.owner, t.repo, t.issue_number, "")) return err;
  }
  tc.outcome = {std::string(kStatusMerged), "completed  --  no changes required"};
  return {};
}

std::string TaskPromptBlock(const store::Task& task) {
  // Title and body are format arguments, not format strings, so braces in them come out unchanged.
  if (!task.IsForgeBacked()) return fmt::format("<task source=\"chat\">\n# {}\n\n{}\n</task>", task.title, task.body);
  return fmt::format("<issue number={}>\n# {}\n\n{}\n</issue>", task.issue_number, task.title, task.body);
}

std::string TaskKind(const store::Task& task) {
  return task.IsForgeBacked() ? "GitHub issue" : "chat-originated task";
}

std::string CommitIssueReference(std::string_view verb, const store::Task& task) {
  // The empty result lets callers append the trailer without asking for the kind of task.
  if (!task.IsForgeBacked()) return {};
  return fmt::format("\n\n{} #{}", verb, task.issue_number);
}

std::string IssueClosureReference(const store::Task& task) {
  if (!task.IsForgeBacked()) return {};
  return fmt::format("\n\nCloses #{}", task.issue_number);
}

config::Argv TestCommandArgv(const config::Repo& repo) {
  // Searching from the back skips empty entries: {make lint}, {make test}, {} yields {make test}.
  for (auto it = repo.gate.rbegin(); it != repo.gate.rend(); ++it) {
    if (!it->empty()) return *it;
  }
  return {};
}

std::string TestCommand(const config::Repo& repo) {
  const config::Argv argv = TestCommandArgv(repo);
  if (argv.empty()) return "(no gate configured)";
  // Words are joined without quoting, so {"a b"} and {"a", "b"} both give "a b"; use
  // TestCommandArgv where the word boundaries matter.
  return fmt::format("{}", fmt::join(argv, " "));
}

}  // namespace ostrel::workflow
