// Local Git working copies, one per issue: clone or refresh the copy onto the
// task branch, commit everything that changed, push the branch, and measure the
// change against the base branch (patch text, changed files, changed lines).
// The worker itself only commits and measures, in the worktree that the
// worktree service mounts for it; preparing and pushing are the same
// operations as that service performs on its side.
//
// Built on libgit2. The library is set up once per process, on first use:
// repositories owned by another user are opened (the mounted worktree belongs
// to another service), and no global, XDG or system git configuration is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ostrel::worktree {

// Refusal of an owner or repository name that is not a plain name: letters,
// digits, "_", "." and "-", and neither "." nor "..".
inline constexpr base::Sentinel ErrInvalidName{"worktree: invalid owner or repository name"};
// Refusal of a per-issue directory that does not lie under the work directory.
inline constexpr base::Sentinel ErrOutsideWorkDir{"worktree: directory outside the work directory"};

// The host of the code-hosting site used when `base_url` is empty.
inline constexpr std::string_view kDefaultSiteURL = "https://github.com";

// The most text Diff gives before its marker line.
inline constexpr size_t kMaxDiffBytes = size_t{16} << 20;
// The last line of a Diff cut at kMaxDiffBytes (with its line break).
inline constexpr std::string_view kDiffTruncatedMarker =
    "[diff truncated: only its first 16 MiB are shown; the rest of the change is not in this text]\n";

struct Prepared {
  std::string dir{};
  std::string branch{};
};

// The settings of the copies. Holds no other state and takes no lock: calls on
// different directories may run on any threads at once; two calls on the same
// directory are not coordinated.
//
// Errors: every failure comes back as an error value whose text starts with the
// step that failed ("open worktree: ...", "commit: ...", "push <branch>: ...").
// A call whose context ends during a network transfer or a diff fails with an
// error wrapping the context's error. No error text ever holds `token`, nor the
// password part of a URL.
struct Manager {
  std::string work_dir{};   // root of the per-issue copies
  std::string token{};      // access token for the remote; empty: no authentication
  std::string bot_user{};   // commit author name and user name for authentication
  std::string bot_email{};  // commit author e-mail address
  std::string base_url{};   // code-hosting site; empty: kDefaultSiteURL

  // <work_dir>/<owner>-<repo>/issue-<issue>. Pure text: names are not checked.
  std::string Dir(std::string_view owner, std::string_view repo, int64_t issue) const;

  // Makes the copy of the issue ready on its task branch and gives its directory
  // and branch; a fetch goes to the clone address alone, as Push does. A copy
  // without the marker ".git/ostrel-prepared" (absent or
  // partly made, or with a ".git" that is no directory of its own) is removed
  // and cloned afresh from the site; a prepared one is
  // fetched, switched to the branch and reset hard to the remote base, unless
  // its origin is another address than the clone's (owner and repository
  // names can share a directory, as "a-b"/"c" and "a"/"b-c" do): that copy is
  // left alone and the call fails ("open prepared worktree: ..."). Refuses
  // (ErrInvalidName, ErrOutsideWorkDir) before touching the disk when a name is
  // not plain or the directory would not lie under `work_dir`. Credentials go
  // only to the site's own host, over https or to a loopback address.
  base::Result<Prepared> Prepare(const base::Context& ctx, std::string_view owner, std::string_view repo,
                                 std::string_view base, int64_t issue, std::string_view title,
                                 std::string_view body, std::string_view labels) const;

  // Stages every change under `dir` (new, modified and deleted files, and a
  // repository made inside it as a link to its checked-out commit, the files
  // of a directory whose ".git" is no repository as any others, as
  // "git add -A" does; entries outside a sparse checkout stay as they are) and
  // commits it with `message`, author and committer `bot_user` <`bot_email`>
  // (both may be empty) at the current time. False, with no commit, when
  // nothing differs from HEAD. A message holding a NUL byte is refused, as git
  // refuses it. `ctx` is not used.
  base::Result<bool> CommitAll(const base::Context& ctx, const std::string& dir,
                               std::string_view message) const;

  // Pushes refs/heads/<branch> of `dir` (no force) to the clone address of
  // `owner`/`repo` and records origin as the branch's upstream. No setting of
  // the copy says where the push goes (its remote addresses, url.<base>.
  // insteadOf or pushInsteadOf): whoever worked in the copy can write them.
  // Refuses a name that is not plain (ErrInvalidName) before touching the
  // copy. A ref the server refuses (a hook, a protection rule) fails as
  // "push <branch>: ...".
  base::Error Push(const base::Context& ctx, const std::string& dir, std::string_view owner, std::string_view repo,
                   std::string_view branch) const;

  // The committed change of HEAD against its merge base with origin/<base>, with
  // rename detection (as "git diff -M <base>...HEAD"):
  // the unified diff text; a longer one is cut before the piece (a line, a
  // hunk or file header) that would take it past kMaxDiffBytes and ends with
  // kDiffTruncatedMarker as its own last line (an added or deleted file
  // larger than 1 MiB is read as a stream, never held whole),
  base::Result<std::string> Diff(const base::Context& ctx, const std::string& dir, std::string_view base) const;
  // the changed paths in diff order, each once (a rename's new path, a
  // deletion's old path),
  base::Result<std::vector<std::string>> ChangedFiles(const base::Context& ctx, const std::string& dir,
                                                      std::string_view base) const;
  // and the sum of added and deleted lines (binary files count none, by
  // git's rules; an added or deleted file is counted from its content as a
  // stream, not through a diff).
  base::Result<int64_t> ChangedLines(const base::Context& ctx, const std::string& dir,
                                     std::string_view base) const;

  // Removes the copy of the issue with everything in it; nothing to remove is
  // success. Refuses like Prepare before removing anything.
  base::Error Cleanup(std::string_view owner, std::string_view repo, int64_t issue) const;
};

// One entry of a copy's git configuration: its name as the library spells it
// (section and key in lower case, "url.<base>.insteadof") and its value.
struct ConfigEntry {
  std::string name{};
  std::string value{};
  bool operator==(const ConfigEntry&) const = default;
};

// The settings of the copy in `dir` that can change where a push of `branch`
// goes, in the order of its configuration (included files in place):
// remote.origin.url and .pushurl, every url.<base>.insteadOf and
// .pushInsteadOf, remote.pushDefault, branch.<branch>.remote and .pushRemote,
// include.path and every includeIf.<condition>.<key>. A directory that holds
// no repository has none. Errors: the library's, reading the configuration.
base::Result<std::vector<ConfigEntry>> PushSettings(const std::string& dir, std::string_view branch);

// The first name, in the order of `before` and then of `after`, whose values
// differ between the two (added, removed, changed or reordered); none when
// they are the same.
std::optional<std::string> FirstChangedSetting(const std::vector<ConfigEntry>& before,
                                               const std::vector<ConfigEntry>& after);

}  // namespace ostrel::worktree
