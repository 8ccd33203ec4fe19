// The stage library: ready-made stages the built-in workflows are assembled
// from (prepare the worktree, run the repository's script stages, commit,
// commit and push or close a task that needed no change, cap the size of the
// change, open the pull request). The base branch of every stage is BaseBranch
// of the task context's repository entry.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "internal/workflow/workflow.h"

namespace ostrel::workflow {

// "prepare": has the working trees prepare the task branch from the base
// (owner, repository, issue, title, body and labels of the task record) and
// stores the directory in `dir`, the branch in `branch` and the task's
// `branch`. Trees' error unchanged.
Stage StagePrepareWorktree();

// "repo-stages": runs the stages `custom_stages` yields for `dir`, in order,
// each under the script fault guard labelled with its name, with the same
// contexts; stops after one that set an outcome. Nothing to do without
// `custom_stages`. Errors: "repo stages: %w" (discovery), "repo stage %s: %w"
// (the first stage that failed or faulted; later ones do not run).
Stage StageRepoStages();

// A stage `name` that commits every change of `dir` with the text `message`
// gives when the stage runs (so it sees what earlier stages stored). Trees'
// error unchanged; "worktree has no changes to commit" when there was
// nothing to commit.
Stage StageCommit(std::string name, std::function<std::string(const TaskContext&)> message);

// "commit-push": when `build_no_changes` is set, closes the task as needing
// no change (for a forge-backed task a comment and the issue closed; the
// outcome "merged"); otherwise commits as StageCommit does and pushes
// `branch`. Errors of CloseIssue, CommitAll and Push unchanged; a failed
// comment is only logged.
Stage StageCommitPush(std::function<std::string(const TaskContext&)> message);

// "diff-cap": with a positive `cfg.diff_cap_lines`, counts the changed lines
// against the base and sets the outcome "parked" when there are more than
// the cap. Trees' error unchanged.
Stage StageDiffCap();

// "open-pr": OpenPR with the text `body` gives when the stage runs.
Stage StageOpenPR(std::function<std::string(const TaskContext&)> body);

// Opens the pull request "<title> (ostrel)" from `branch` into the base
// (for chat tasks too) and on success stores its number in the task's
// `pr_number` and sets the outcome "pr_open" with "PR #<n>". The forge's
// error unchanged, with nothing stored.
base::Error OpenPR(const base::Context& ctx, TaskContext& tc, const std::string& body);

}  // namespace ostrel::workflow
