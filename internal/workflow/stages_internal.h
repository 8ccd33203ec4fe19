// Texts the built-in workflows share (the task block of missions, the task
// kind, issue references, the test command) and the no-change close, for the
// workflows of this package and the tests.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "internal/config/config.h"
#include "internal/store/store.h"
#include "internal/workflow/workflow.h"

namespace ostrel::workflow {

// The task as missions embed it: for a chat task
// "<task source=\"chat\">\n# <title>\n\n<body>\n</task>", for a forge-backed
// one "<issue number=N>\n# <title>\n\n<body>\n</issue>"; title and body as
// they are.
std::string TaskPromptBlock(const store::Task& task);

// "GitHub issue" for a forge-backed task, "chat-originated task" for a chat
// task.
std::string TaskKind(const store::Task& task);

// The commit-message trailer "\n\n<verb> #<issue>" of a forge-backed task;
// empty for a chat task. The workflows' verbs are "Implements", "Refs" and
// "Fixes".
std::string CommitIssueReference(std::string_view verb, const store::Task& task);

// The pull-request body trailer "\n\nCloses #<issue>" of a forge-backed task;
// empty for a chat task.
std::string IssueClosureReference(const store::Task& task);

// The repository's test command, by convention its last gate command: the
// last gate entry that has a word; none when there is no such entry.
config::Argv TestCommandArgv(const config::Repo& repo);

// TestCommandArgv's words joined by blanks, or "(no gate configured)".
std::string TestCommand(const config::Repo& repo);

// Ends a task whose build changed nothing: for a forge-backed task posts the
// no-change comment (a failure is logged, the close goes on) and closes the
// issue (its error unchanged, no outcome set); then sets the outcome "merged".
base::Error CloseNoChangesIssue(const base::Context& ctx, TaskContext& tc);

}  // namespace ostrel::workflow
