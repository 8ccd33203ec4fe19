/*
 * Turns a repository's own gate script into a pass or a failure of the stage. Control goes through
 * the script lookup, the diff, the list of changed files, the evaluation and the sorting of
 * findings, and the first of these to fail ends the stage. Each finding is logged, blocking or
 * not, before the verdict is formed.
 */
#include "internal/workflow/script_gate.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/repo_file.h"
#include "base/text.h"
#include "internal/gate/gate.h"
#include "internal/gate/gateeval/gateeval.h"
#include "internal/workflow/workflow_internal.h"

namespace ostrel::workflow {
namespace {

// "<file>: <message>", or "<file>:<line>: <message>" for a positive line,
// trimmed as a whole.
std::string DisplayText(const gate::Finding& f) {
  const std::string location = f.line > 0 ? fmt::format("{}:{}", f.file, f.line) : f.file;
  // Only the ends of the joined text are trimmed: file gen.pb.go with message "  edited \n" gives
  // "gen.pb.go:   edited", the inner spaces kept.
  return std::string(base::TrimSpace(location + ": " + f.message));
}

constexpr std::string_view kGateScript = ".ostrel/gate.go";

base::Error RunScriptGate(const base::Context& ctx, TaskContext& tc) {
  if (!tc.trees) return NilDereference();
  // The change is measured only for a script: its patch can be large. The
  // read's errors are the ones the evaluation would give.
  base::Result<std::string> script = base::ReadRepoFile(ctx, tc.dir, kGateScript, base::kMaxRepoScriptBytes);
  if (!script.ok()) {
    // Only a missing script counts as a pass; another read error must stop the stage, or a gate
    // that exists would be passed without having run.
    if (base::Is(script.error(), base::ErrNotExist)) return {};
    return base::Errorf("custom gate: read {}: {}", kGateScript, base::W{script.error()});
  }
  const std::string base = tc.repo.BaseBranch();
  base::Result<std::string> diff = tc.trees->Diff(ctx, tc.dir, base);
  if (!diff.ok()) return base::Errorf("custom gate: diff against {}: {}", base, base::W{diff.error()});
  base::Result<std::vector<std::string>> files = tc.trees->ChangedFiles(ctx, tc.dir, base);
  if (!files.ok()) return base::Errorf("custom gate: changed files against {}: {}", base, base::W{files.error()});

  // The trees calls take the bare branch name, the script the remote one: for main, Diff gets
  // "main" and base_ref is "origin/main".
  const gate::GateContext gc{.diff = std::move(*diff),
                             .changed_files = std::move(*files),
                             .dir = tc.dir,
                             .base_ref = "origin/" + base,
                             .repo = tc.repo.FullName()};
  base::Result<std::vector<gate::Finding>> findings = gateeval::Evaluate(ctx, gc);
  if (!findings.ok()) return base::Errorf("custom gate: {}", base::W{findings.error()});

  std::vector<std::string> blocking;
  for (const gate::Finding& f : *findings) {
    if (f.level == "error") blocking.push_back(DisplayText(f));
    tc.log.Info("custom gate finding",
                {{"level", f.level}, {"file", f.file}, {"line", f.line}, {"message", f.message}});
  }
  if (blocking.empty()) return {};
  return base::Error::New(fmt::format("custom gate: {}", fmt::join(blocking, "; ")));
}

}  // namespace

Stage StageScriptGate() { return {"custom-gate", RunScriptGate}; }

}  // namespace ostrel::workflow
