// A worktree service for the fakes that does real git work: the task branch is
// prepared in a directory the test names (the worker's mounted worktree) from
// a repository on disk, and pushed back to it. For tests only.
#pragma once

#include <string>

#include "internal/natsrpc/fakeservices/fakeservices.h"

namespace ostrel::natsrpc::fakeservices {

// Makes fakes' prepare and push handlers work on `dir` with `remote` (a path
// or URL git can fetch from and push to) as origin:
//  - prepare makes `dir` a checkout of the branch "ostrel/issue-<issue>",
//    created afresh from origin/<base>: a repository already there is
//    fetched, switched, reset and cleaned, files git ignores kept (the task
//    file "task.json" among them); it answers as DefaultHandler does;
//  - push pushes the branch it is asked for to origin, replacing what is
//    there.
// A git failure is the service's refusal, with git's error text. Answers
// queued with Then still come first.
void ServeWorktreesWithGit(FakeServices& fakes, const std::string& dir, const std::string& remote);

}  // namespace ostrel::natsrpc::fakeservices
