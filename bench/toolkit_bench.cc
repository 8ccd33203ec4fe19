// The workspace tools against the programs they run: grep against rg and find
// against fdfind, run directly on the same large tree (a copy of
// /usr/include), and read and edit on a 5 MiB file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "base/json.h"
#include "base/process.h"
#include "vantry/toolkit/rg/rg.h"
#include "vantry/toolkit/tools.h"

namespace {

using vantry::toolkit::HeadlessBridge;
using vantry::toolkit::Tool;

// A scratch directory holding a copy of /usr/include and a 5 MiB text file,
// made on first use and removed at exit.
class Tree {
 public:
  // The function-local static is built by whichever benchmark asks first. Each benchmark reaches
  // this before its timed loop, so copying the include tree stays out of the figures.
  static const Tree& Get() {
    static Tree t;
    return t;
  }
  // dir_ is empty only when no directory was made, and then there is nothing to remove.
  ~Tree() {
    if (!dir_.empty()) Sh("rm -rf '" + dir_ + "'");
  }
  const std::string& dir() const { return dir_; }
  std::string big() const { return dir_ + "/big.txt"; }

 private:
  Tree() {
    std::string tmpl = "/tmp/ostrel-toolkit-bench-XXXXXX";
    // mkdtemp writes the chosen name over the X's in tmpl itself, so tmpl is the real path
    // afterwards. On failure dir_ stays empty, which the destructor checks.
    if (mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    Sh("cp -r /usr/include '" + dir_ + "/include'");
    std::ofstream out(big());
    for (int i = 0; out.tellp() < (5 << 20) - 200; ++i) out << "line " << i << " of the big file, some text here\n";
  }
  static void Sh(const std::string& script) {
    base::RunResult r = base::Run(base::Context::Background(), base::BashCommand(script));
    (void)r;
  }
  std::string dir_;
};

// Marshal adds the surrounding quotes and any escapes, so the result can be spliced into a JSON
// argument string as it stands.
std::string Quoted(const std::string& s) { return *base::json::Marshal(s); }

void RunTool(benchmark::State& state, const Tool& tool, const std::string& args) {
  HeadlessBridge bridge(std::nullopt, "");
  for (auto _ : state) {
    base::Result<vantry::toolkit::Result> r = tool.execute(base::Context::Background(), args, bridge);
    // A call can fail in two ways: the call itself returns an error, or the tool answers with
    // is_error and its message in content. Either one ends the run.
    if (!r.ok() || r->is_error) {
      state.SkipWithError(r.ok() ? r->content.c_str() : "host error");
      break;
    }
    benchmark::DoNotOptimize(r->content);
  }
}

void RunDirect(benchmark::State& state, std::vector<std::string> argv) {
  base::RunOptions o;
  o.argv = std::move(argv);
  o.dir = Tree::Get().dir();
  for (auto _ : state) {
    base::RunResult r = base::Run(base::Context::Background(), o);
    benchmark::DoNotOptimize(r.out.data);
  }
}

// A pattern with few matches (the whole tree is read) and one with very many
// (the output dominates).
const char* kPatterns[] = {"EXPORT_SYMBOL_GPL|__attribute_deprecated_msg__", "int"};

void BM_GrepTool(benchmark::State& state) {
  const Tree& t = Tree::Get();
  (void)vantry::toolkit::rg::Program();
  Tool grep = vantry::toolkit::NewGrepTool(t.dir(), {});
  RunTool(state, grep, "{\"pattern\":" + Quoted(kPatterns[state.range(0)]) + ",\"path\":\"include\"}");
}
// The argument is the index into kPatterns. Real time is used because the search runs in a child
// process, whose work this thread's CPU time would not show.
BENCHMARK(BM_GrepTool)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RgDirect(benchmark::State& state) {
  const Tree& t = Tree::Get();
  // The bare "--" ends the options, so the pattern after it cannot be taken for a flag.
  RunDirect(state, {"rg", "--line-number", "--with-filename", "--no-heading", "--color=never", "--smart-case", "--",
                    kPatterns[state.range(0)], t.dir() + "/include"});
}
BENCHMARK(BM_RgDirect)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindTool(benchmark::State& state) {
  const Tree& t = Tree::Get();
  Tool find = vantry::toolkit::NewFindTool(t.dir());
  RunTool(state, find, R"({"path":"include","pattern":"*.h"})");
}
BENCHMARK(BM_FindTool)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FdDirect(benchmark::State& state) {
  const Tree& t = Tree::Get();
  RunDirect(state, {"fdfind", "--glob", "*.h", "--search-path", t.dir() + "/include"});
}
BENCHMARK(BM_FdDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadTool5MiB(benchmark::State& state) {
  const Tree& t = Tree::Get();
  Tool read = vantry::toolkit::NewReadTool(t.dir(), vantry::toolkit::NewReadTracker());
  RunTool(state, read, R"({"path":"big.txt","offset":50000,"full":true})");
}
BENCHMARK(BM_ReadTool5MiB)->Unit(benchmark::kMillisecond);

void BM_EditTool5MiB(benchmark::State& state) {
  const Tree& t = Tree::Get();
  auto tracker = vantry::toolkit::NewReadTracker();
  // Marks big.txt as read in the same tracker the edit tool is given, without running the read
  // tool.
  tracker->MarkRead(t.dir(), "big.txt");
  Tool edit = vantry::toolkit::NewEditTool(t.dir(), vantry::toolkit::NewMutationQueue(), tracker);
  HeadlessBridge bridge(std::nullopt, "");
  const std::string there = R"({"path":"big.txt","edits":[{"old_text":"line 70000 of","new_text":"LINE 70000 of"}]})";
  const std::string back = R"({"path":"big.txt","edits":[{"old_text":"LINE 70000 of","new_text":"line 70000 of"}]})";
  static bool flip = false;  // the file keeps its state across runs of this function
  for (auto _ : state) {
    base::Result<vantry::toolkit::Result> r =
        edit.execute(base::Context::Background(), (flip = !flip) ? there : back, bridge);
    if (!r.ok() || r->is_error) {
      state.SkipWithError(r.ok() ? r->content.c_str() : "host error");
      break;
    }
  }
}
BENCHMARK(BM_EditTool5MiB)->Unit(benchmark::kMillisecond);

}  // namespace
