#include "base/testsupport/git_repo.h"

namespace base::testsupport {
namespace {

// Keeps every git run away from ~/.gitconfig, /etc/gitconfig and terminals.
std::vector<std::string> GitEnv() {
  return {"GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_NOSYSTEM=1", "GIT_TERMINAL_PROMPT=0",
          "GIT_ASKPASS=", "SSH_ASKPASS=", "LC_ALL=C"};
}

Error SetIdentity(const std::string& dir) {
  for (const auto& kv : {std::vector<std::string>{"config", "user.name", "Ostrel Test"},
                         std::vector<std::string>{"config", "user.email", "test@ostrel.invalid"}}) {
    if (Result<std::string> r = RunGit(dir, kv); !r.ok()) return r.error();
  }
  return {};
}

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

Result<std::string> RunGit(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  Result<CommandResult> r = RunCommand(argv, {.dir = dir, .env = GitEnv()});
  std::string shown = "git";
  for (const std::string& a : args) shown += " " + a;
  if (!r.ok()) return Wrap(r.error(), shown);
  if (r->exit_code != 0) {
    return Error::New(fmt::format("{}: exit status {}: {}", shown, r->exit_code,
                                  TrimRight(r->stderr_text)));
  }
  return std::move(r->stdout_text);
}

Result<GitRepo> GitRepo::Create() {
  GitRepo repo;
  repo.bare_dir_ = repo.dir_.path() + "/remote.git";
  repo.work_dir_ = repo.dir_.path() + "/work";
  const std::string& root = repo.dir_.path();
  for (const auto& args : {std::vector<std::string>{"init", "-q", "--bare", "-b", "main", repo.bare_dir_},
                           std::vector<std::string>{"init", "-q", "-b", "main", repo.work_dir_}}) {
    if (Result<std::string> r = RunGit(root, args); !r.ok()) return r.error();
  }
  if (Error err = SetIdentity(repo.work_dir_)) return err;
  if (Result<std::string> r = repo.Run("remote", "add", "origin", repo.remote_url()); !r.ok()) {
    return r.error();
  }
  return repo;
}

Result<std::string> GitRepo::Commit(std::string_view message,
                                    const std::map<std::string, std::string>& files) {
  for (const auto& [path, content] : files) {
    if (Error err = WriteFile(work_dir_ + "/" + path, content)) return err;
  }
  if (Result<std::string> r = Run("add", "-A"); !r.ok()) return r.error();
  if (Result<std::string> r = Run("commit", "-q", "--allow-empty", "-m", message); !r.ok()) {
    return r.error();
  }
  Result<std::string> head = Run("rev-parse", "HEAD");
  if (!head.ok()) return head.error();
  return TrimRight(std::move(*head));
}

Error GitRepo::Push() const { return Run("push", "-q", "origin", "main").error(); }

Error GitRepo::Clone(const std::string& dest) const {
  if (Result<std::string> r = RunGit(dir_.path(), {"clone", "-q", remote_url(), dest}); !r.ok()) {
    return r.error();
  }
  return SetIdentity(dest);
}

}  // namespace base::testsupport
