/*
 * Replaces the fakes' prepare and push handlers with ones that run git in a single directory. Both
 * pass their commands to RunAll, where an empty string means success and any other text becomes
 * the refusal. Prepare sets the repository up once and rebuilds the branch on every call; push
 * relies on the origin that was configured then.
 */
#include "internal/natsrpc/fakeservices/git_worktrees.h"

#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "base/testsupport/git_repo.h"

namespace ostrel::natsrpc::fakeservices {

namespace {

// Runs each git command in dir; the first failure's text, or empty.
std::string RunAll(const std::string& dir, const std::vector<std::vector<std::string>>& commands) {
  for (const std::vector<std::string>& args : commands) {
    base::Result<std::string> out = base::testsupport::RunGit(dir, args);
    if (!out.ok()) return out.error().message();
  }
  return {};
}

std::string Prepare(const std::string& dir, const std::string& remote,
                    const worktreerpc::PrepareRequest& req, const std::string& branch) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::path(dir) / ".git", ec)) {
    std::filesystem::create_directories(dir, ec);
    if (std::string err = RunAll(dir, {{"init", "-q"}, {"remote", "add", "origin", remote}}); !err.empty()) {
      return err;
    }
    // Has to precede the clean below: without -x, git clean spares ignored files, so this line is
    // what keeps task.json.
    std::ofstream(std::filesystem::path(dir) / ".git" / "info" / "exclude", std::ios::app) << "/task.json\n";
  }
  // An empty base gives "origin/main"; "dev" gives "origin/dev".
  const std::string base = "origin/" + (req.base.empty() ? std::string("main") : req.base);
  return RunAll(dir, {{"fetch", "-q", "origin"},
                      {"checkout", "-q", "-f", "-B", branch, base},
                      {"reset", "-q", "--hard", base},
                      {"clean", "-q", "-fd"}});
}

}  // namespace

void ServeWorktreesWithGit(FakeServices& fakes, const std::string& dir, const std::string& remote) {
  Handler answer_prepared = DefaultHandler(worktreerpc::kPrepareSubject);
  fakes.Handle(worktreerpc::kPrepareSubject, [dir, remote, answer_prepared](const Call& c) {
    const auto& req = c.As<worktreerpc::PrepareRequest>();
    // The branch name must match the one DefaultHandler reports, since its reply is what the
    // requester gets.
    if (std::string err = Prepare(dir, remote, req, fmt::format("ostrel/issue-{}", req.issue)); !err.empty()) {
      return Answer::Refuse(err);
    }
    return answer_prepared(c);
  });
  fakes.Handle(worktreerpc::kPushSubject, [dir](const Call& c) {
    const auto& req = c.As<worktreerpc::PushRequest>();
    // The leading + forces the update, needed because prepare restarts the branch from its base
    // and a second push may not be a fast-forward.
    std::string refspec = fmt::format("+refs/heads/{0}:refs/heads/{0}", req.branch);
    if (std::string err = RunAll(dir, {{"push", "-q", "origin", refspec}}); !err.empty()) {
      return Answer::Refuse(err);
    }
    return Answer::Reply(worktreerpc::Response{});
  });
}

}  // namespace ostrel::natsrpc::fakeservices
