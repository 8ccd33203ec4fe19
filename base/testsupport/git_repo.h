// Test support: git repositories made with the git command line, isolated
// from the user's and the system's git configuration.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/testsupport/temp.h"

namespace base::testsupport {

// Runs git with `args` in `dir`, ignoring global and system configuration and
// never prompting. Returns its standard output; a non-zero exit fails with
// "git <args>: exit status N: <stderr>".
Result<std::string> RunGit(const std::string& dir, const std::vector<std::string>& args);

// A bare repository (the remote) and a working repository on branch "main"
// whose "origin" is the bare one, both in one temporary directory removed at
// destruction. The working repository and clones made by Clone carry a local
// user.name and user.email. Movable; not thread-safe.
class GitRepo {
 public:
  static Result<GitRepo> Create();

  const std::string& bare_dir() const { return bare_dir_; }
  const std::string& work_dir() const { return work_dir_; }
  // "file://<bare_dir>".
  std::string remote_url() const { return "file://" + bare_dir_; }

  // Runs git in the working repository (see RunGit).
  Result<std::string> Run(const std::vector<std::string>& args) const { return RunGit(work_dir_, args); }
  template <typename... Args>
  Result<std::string> Run(const Args&... args) const {
    return Run(std::vector<std::string>{std::string(args)...});
  }

  // Writes `files` (paths relative to the working repository, parents made as
  // needed), stages everything and commits, even when nothing changed.
  // Returns the new commit's hash.
  Result<std::string> Commit(std::string_view message, const std::map<std::string, std::string>& files = {});
  // Pushes "main" to origin.
  Error Push() const;
  // Clones the remote into `dest` (which must not exist or be empty) and sets
  // the local identity there.
  Error Clone(const std::string& dest) const;

 private:
  GitRepo() = default;
  TempDir dir_;
  std::string bare_dir_;
  std::string work_dir_;
};

}  // namespace base::testsupport
