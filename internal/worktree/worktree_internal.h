// The manager's steps below its public operations: branch naming, the clone
// address, the credential and redaction rules, and the refresh of a prepared
// copy. Private to this package and its tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "internal/worktree/worktree.h"

namespace ostrel::worktree {

// The task branch: "<prefix>/<issue>-<slug>", or "<prefix>/<issue>" when the
// slug is empty. A title that starts with "<prefix>:" (any letter case) is
// slugged without it.
std::string OstrelBranch(int64_t issue, std::string_view title, std::string_view body, std::string_view labels);
// The prefix of the first comma-separated label found in the prefix table
// (lower-cased, white space trimmed); "feat" when none is. Title and body are
// not consulted.
std::string BranchPrefix(std::string_view title, std::string_view body, std::string_view labels);
// The title lower-cased down to "a"-"z", "0"-"9" and "-" (from blanks, "-" and
// "_"), at most 60 bytes, without leading, trailing or doubled "-".
std::string BranchSlug(std::string_view title);

// "<base_url>/<owner>/<repo>.git", or the default site's address.
std::string CloneURL(const Manager& m, std::string_view owner, std::string_view repo);

// ErrInvalidName (wrapped, naming the value) unless `name` is a plain name.
base::Error CheckName(std::string_view name);
// ErrOutsideWorkDir (wrapped) unless `dir` lies strictly under `work_dir`, both
// as written and with symbolic links resolved.
base::Error CheckUnderWorkDir(const std::string& work_dir, const std::string& dir);

// Whether the token may be sent to `url`: its host and port are those of
// `site_url`, and it is https, or http to a loopback address.
bool MayCarryCredentials(std::string_view url, std::string_view site_url);

// `text` with every occurrence of `token` and the password (or lone user) part
// of every URL replaced by "xxxxx".
std::string Redact(std::string_view text, std::string_view token);

// Fetches every branch of the clone address of `owner`/`repo` into
// refs/remotes/origin/ (no setting of the copy applies), switches `dir` to
// `branch` (made at the current commit when it cannot be switched to) and
// resets it hard to origin/<base>; when the base
// does not resolve, the branch is left as the switch made it. Before the reset,
// a symbolic link standing where the index or the base has a file or a
// directory is removed, so that nothing outside the copy is written or removed
// through it.
base::Error Refresh(const Manager& m, const base::Context& ctx, const std::string& dir, std::string_view owner,
                    std::string_view repo, std::string_view base, std::string_view branch);

// Writes the empty marker of a prepared copy, replacing an earlier one.
base::Error WriteSentinel(const std::string& dir);

}  // namespace ostrel::worktree
