// Runs a repository's gate script, ".ostrel/gate.go" at the worktree root:
// Go source of package gate whose `Check(gate.GateContext) []gate.Finding`
// judges the change. Each call interprets the script in a fresh helper.
#pragma once

#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "internal/gate/gate.h"

namespace ostrel::gateeval {

// The script's findings for the change, exactly as it made them; no script
// gives none. The script is read by base::ReadRepoFile's rule (no symbolic
// link, a regular file, at most base::kMaxRepoScriptBytes); a missing script
// is no script. Errors: "read .ostrel/gate.go: %w" (wrapping
// base::ErrUnreadableRepoFile for a file that may not be read); New's errors;
// ".ostrel/gate.go: %w" around Resolve's ("evaluate: ...", "does not export
// gate.Check: ...", "gate.Check is %T, want %T"); "yaegi: .ostrel/gate.go
// panicked: <value>" for a fault (a panic, or the helper dying); ctx.Err()
// when the context ends first (the helper is killed). What the script prints
// is logged on `log` as the "output" attribute of one "script output" record
// (with "script": ".ostrel/gate.go"), cut to its first 64 KiB. Thread-safe.
base::Result<std::vector<gate::Finding>> Evaluate(const base::Context& ctx, const gate::GateContext& gc,
                                                  const base::Logger& log = base::DefaultLogger());

}  // namespace ostrel::gateeval
