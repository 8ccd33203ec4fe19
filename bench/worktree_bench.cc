// The worktree manager against the git command line on the worker's path: a
// repository of 10,000 files in 100 directories, a change of 100 files (one per
// directory) on a task branch just made from the base, then commit everything
// and take the diff against the base branch. Both work on
// their own clone of the same origin, with the same change, in the same run:
//   manager_ms   CommitAll + Diff
//   git_ms       git add -A, git commit, git diff -M origin/main...HEAD
//   ratio        manager_ms / git_ms (below 1: the manager is faster)
// and the two halves of each (commit_*, diff_*).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "internal/worktree/worktree.h"

namespace {

constexpr int kDirs = 100;
constexpr int kFilesPerDir = 100;  // 10,000 files
constexpr int kChanged = 100;

using Clock = std::chrono::steady_clock;

bool Git(const std::string& dir, std::vector<std::string> args, std::string* out = nullptr) {
  base::RunOptions o;
  o.argv = {"git"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.dir = dir;
  o.env = base::EnvWith({{"GIT_CONFIG_GLOBAL", "/dev/null"},
                         {"GIT_CONFIG_NOSYSTEM", "1"},
                         {"GIT_AUTHOR_NAME", "bench"},
                         {"GIT_AUTHOR_EMAIL", "bench@example.com"},
                         {"GIT_COMMITTER_NAME", "bench"},
                         {"GIT_COMMITTER_EMAIL", "bench@example.com"}});
  base::RunResult r = base::Run(base::Context::Background(), o);
  if (out != nullptr) *out = std::move(r.out.data);
  return r.err.ok();
}

std::string FilePath(int i) { return "d" + std::to_string(i / kFilesPerDir) + "/f" + std::to_string(i) + ".txt"; }

void Write(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// An origin with 10,000 files on "main" and two clones of it on a task
// branch, one for each side; made on first use, removed at exit.
class Repos {
 public:
  static const Repos& Get() {
    static Repos r;
    return r;
  }
  ~Repos() {
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  bool ok() const { return ok_; }
  std::string manager_dir() const { return root_ + "/manager"; }
  std::string git_dir() const { return root_ + "/git"; }

 private:
  Repos() {
    std::string tmpl = "/tmp/ostrel-worktree-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return;
    root_ = tmpl;
    std::string seed = root_ + "/seed";
    if (!Git(root_, {"init", "-q", "-b", "main", seed})) return;
    for (int i = 0; i < kDirs * kFilesPerDir; ++i) {
      std::string content;
      for (int line = 0; line < 20; ++line) {
        content += "file " + std::to_string(i) + " line " + std::to_string(line) + " with some ordinary text\n";
      }
      Write(seed + "/" + FilePath(i), content);
    }
    ok_ = Git(seed, {"add", "-A"}) && Git(seed, {"commit", "-q", "-m", "seed"}) &&
          Git(root_, {"clone", "-q", "--bare", seed, root_ + "/origin.git"});
    for (const std::string& dir : {manager_dir(), git_dir()}) {
      ok_ = ok_ && Git(root_, {"clone", "-q", root_ + "/origin.git", dir}) &&
            Git(dir, {"checkout", "-q", "-b", "task"});
    }
  }
  std::string root_;
  bool ok_ = false;
};

// Iteration n's change, made on both task branches put back at the base: 100
// files, one in each directory, get a line replaced and one appended. Returns
// false when git fails.
bool Change(const Repos& repos, int n) {
  for (const std::string& dir : {repos.manager_dir(), repos.git_dir()}) {
    if (!Git(dir, {"reset", "-q", "--hard", "origin/main"})) return false;
    for (int d = 0; d < kChanged; ++d) {
      int i = d * kFilesPerDir + (n % kFilesPerDir);
      std::string content;
      for (int line = 0; line < 20; ++line) {
        content += line == 7 ? "changed in iteration " + std::to_string(n) + "\n"
                             : "file " + std::to_string(i) + " line " + std::to_string(line) +
                                   " with some ordinary text\n";
      }
      Write(dir + "/" + FilePath(i), content + "appended\n");
    }
  }
  return true;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_CommitAndDiff(benchmark::State& state) {
  const Repos& repos = Repos::Get();
  if (!repos.ok()) {
    state.SkipWithError("could not make the repositories");
    return;
  }
  ostrel::worktree::Manager m{.work_dir = repos.manager_dir()};
  const base::Context& ctx = base::Context::Background();
  Clock::duration m_commit{}, m_diff{}, g_commit{}, g_diff{};
  int n = 0;
  for (auto _ : state) {
    if (!Change(repos, n++)) {
      state.SkipWithError("git reset failed");
      return;
    }

    Clock::time_point t0 = Clock::now();
    base::Result<bool> committed = m.CommitAll(ctx, repos.manager_dir(), "task change");
    Clock::time_point t1 = Clock::now();
    base::Result<std::string> diff = m.Diff(ctx, repos.manager_dir(), "main");
    Clock::time_point t2 = Clock::now();
    std::string git_diff;
    bool git_ok = Git(repos.git_dir(), {"add", "-A"}) && Git(repos.git_dir(), {"commit", "-q", "-m", "task change"});
    Clock::time_point t3 = Clock::now();
    git_ok = git_ok && Git(repos.git_dir(), {"diff", "-M", "origin/main...HEAD"}, &git_diff);
    Clock::time_point t4 = Clock::now();

    if (!committed.ok() || !*committed || !diff.ok() || !git_ok) {
      state.SkipWithError(!committed.ok() ? committed.error().message().c_str()
                          : !diff.ok()    ? diff.error().message().c_str()
                                          : "git failed or nothing was committed");
      return;
    }
    benchmark::DoNotOptimize(diff);
    m_commit += t1 - t0;
    m_diff += t2 - t1;
    g_commit += t3 - t2;
    g_diff += t4 - t3;
  }
  double iters = static_cast<double>(state.iterations());
  double manager_ms = Ms(m_commit + m_diff) / iters;
  double git_ms = Ms(g_commit + g_diff) / iters;
  state.counters["manager_ms"] = manager_ms;
  state.counters["git_ms"] = git_ms;
  state.counters["ratio"] = git_ms > 0 ? manager_ms / git_ms : 0;
  state.counters["commit_manager_ms"] = Ms(m_commit) / iters;
  state.counters["commit_git_ms"] = Ms(g_commit) / iters;
  state.counters["diff_manager_ms"] = Ms(m_diff) / iters;
  state.counters["diff_git_ms"] = Ms(g_diff) / iters;
}
BENCHMARK(BM_CommitAndDiff)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
