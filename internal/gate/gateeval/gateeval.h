// Runs a repository's gate script, ".ostrel/gate.go" at the worktree root:
// Go source of package gate whose `Check(gate.GateContext) []gate.Finding`
// judges the change. Each call interprets the script in a helper of its own
// (made ahead by a Spare, or started by the call), which ends with the call.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "internal/gate/gate.h"

namespace ostrel::scripthost {
class Interpreter;
}  // namespace ostrel::scripthost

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
// (with "script": ".ostrel/gate.go"), cut to its first 64 KiB. The helper, and
// every process the script started, has ended when it returns. Thread-safe.
//
// The helper is the innermost open Spare of this thread when it has one not
// yet taken that withholds every variable ctx withholds and still runs (its
// start awaited when it is not done yet); otherwise the call starts its own.
base::Result<std::vector<gate::Finding>> Evaluate(const base::Context& ctx, const gate::GateContext& gc,
                                                  const base::Logger& log = base::DefaultLogger());

// A gate helper made ahead for one task run: opened when the run begins, it
// starts a helper with its gate interpreter made, in the background, in ctx's
// environment (the variables ctx withholds withheld). The run goes on at once;
// only its gate waits for the start, when it is not done by then. The first
// Evaluate on this thread while the Spare is open takes it; one not taken
// ends with the Spare (its start, when still under way, is cancelled and
// awaited). Open one per task run, never for more than one: its helper
// carries the environment of the run it was made for. Not movable.
class Spare {
 public:
  explicit Spare(const base::Context& ctx);
  ~Spare();
  Spare(const Spare&) = delete;
  Spare& operator=(const Spare&) = delete;

 private:
  // The helper, once the start is done: none when it failed or was taken.
  std::shared_ptr<scripthost::Interpreter> Take(const base::Context& ctx);

  Spare* prev_;
  std::vector<std::string> withheld_;
  base::CancelFunc cancel_;
  std::thread start_;
  std::shared_ptr<scripthost::Interpreter> helper_;
  bool taken_ = false;
  friend base::Result<std::vector<gate::Finding>> Evaluate(const base::Context&, const gate::GateContext&,
                                                           const base::Logger&);
};

}  // namespace ostrel::gateeval
