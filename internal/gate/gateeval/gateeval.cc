#include "internal/gate/gateeval/gateeval.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "base/repo_file.h"
#include "internal/gate/gateextract/gateextract.h"
#include "internal/scripthost/scripthost.h"

namespace ostrel::gate {

// The records cross to the script under their Go field names.
scripthost::Value ScriptEncode(const GateContext& c) {
  using scripthost::Codec;
  return {{"Diff", Codec<std::string>::Encode(c.diff)},
          {"ChangedFiles", Codec<std::vector<std::string>>::Encode(c.changed_files)},
          {"Dir", Codec<std::string>::Encode(c.dir)},
          {"BaseRef", Codec<std::string>::Encode(c.base_ref)},
          {"Repo", Codec<std::string>::Encode(c.repo)}};
}
std::string ScriptGoType(const GateContext*) { return "gate.GateContext"; }

base::Error ScriptDecode(const scripthost::Value& j, Finding& f) {
  using scripthost::DecodeField;
  if (j.is_null()) return {};
  for (auto err : {DecodeField(j, "Level", f.level), DecodeField(j, "File", f.file), DecodeField(j, "Line", f.line),
                   DecodeField(j, "Message", f.message)}) {
    if (err) return err;
  }
  return {};
}
std::string ScriptGoType(const Finding*) { return "gate.Finding"; }

}  // namespace ostrel::gate

namespace ostrel::gateeval {

namespace {
constexpr std::string_view kScript = ".ostrel/gate.go";
// What the script prints is logged, within one record of bounded size.
constexpr std::size_t kLoggedOutputCap = 64u << 10;
using CheckFunc = scripthost::Func<std::vector<gate::Finding>(gate::GateContext)>;

thread_local Spare* current_spare = nullptr;

// A helper with the gate's interpreter. It keeps what the script prints for
// Evaluate to log: a helper made ahead does not know the logger of the call
// that takes it.
base::Result<std::shared_ptr<scripthost::Interpreter>> StartGateHelper(const base::Context& ctx) {
  return scripthost::New(ctx, {.capture_output = true, .output_cap = kLoggedOutputCap}, {gateextract::Symbols});
}

// Whether every name of `want` is in `have`.
bool Covers(const std::vector<std::string>& have, const std::vector<std::string>& want) {
  return std::all_of(want.begin(), want.end(),
                     [&](const std::string& n) { return std::find(have.begin(), have.end(), n) != have.end(); });
}
}  // namespace

Spare::Spare(const base::Context& ctx) : prev_(current_spare), withheld_(ctx.WithheldEnv()) {
  auto [start_ctx, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  try {
    start_ = std::thread([this, start_ctx = start_ctx] {
      auto in = StartGateHelper(start_ctx);
      if (in.ok()) helper_ = std::move(*in);
    });
  } catch (const std::system_error&) {
    // No thread for the start: no spare, the gate starts its own helper.
  }
  current_spare = this;
}

Spare::~Spare() {
  current_spare = prev_;
  cancel_();
  if (start_.joinable()) start_.join();
  if (helper_) helper_->Close();
}

std::shared_ptr<scripthost::Interpreter> Spare::Take(const base::Context& ctx) {
  if (taken_ || !Covers(withheld_, ctx.WithheldEnv())) return nullptr;
  taken_ = true;
  if (start_.joinable()) start_.join();
  std::shared_ptr<scripthost::Interpreter> in = std::move(helper_);
  if (in && in->Err()) return nullptr;  // died while it waited: ends here
  return in;
}

base::Result<std::vector<gate::Finding>> Evaluate(const base::Context& ctx, const gate::GateContext& gc,
                                                  const base::Logger& log) {
  auto src = base::ReadRepoFile(ctx, gc.dir, kScript, base::kMaxRepoScriptBytes);
  if (!src.ok()) {
    if (base::Is(src.error(), base::ErrNotExist)) return std::vector<gate::Finding>{};
    return base::Errorf("read {}: {}", kScript, base::W{src.error()});
  }
  return scripthost::Safe<std::vector<gate::Finding>>(kScript, [&]() -> base::Result<std::vector<gate::Finding>> {
    std::shared_ptr<scripthost::Interpreter> in;
    if (current_spare != nullptr && !ctx.Err()) in = current_spare->Take(ctx);
    if (!in) {
      auto started = StartGateHelper(ctx);
      if (!started.ok()) return started.error();
      in = std::move(*started);
    }
    // Resolved and called in one crossing, after which the helper starts
    // ending at once. The function is dropped after the helper's end, which
    // its release then need not reach.
    CheckFunc check;
    base::Result<std::vector<gate::Finding>> findings = [&]() -> base::Result<std::vector<gate::Finding>> {
      auto r = scripthost::ResolveAndCall<CheckFunc>(ctx, in, *src, "gate.Check", /*last=*/true, gc);
      if (!r.ok()) return base::Errorf("{}: {}", kScript, base::W{r.error()});
      check = std::move(r->first);
      return std::move(r->second);
    }();
    // The helper and whatever the script left running end with the call;
    // what they printed is all in the buffer then.
    in->Close();
    if (std::string out = in->TakeOutput(); !out.empty())
      log.With({{"script", kScript}}).Info("script output", {{"output", out}});
    return findings;
  });
}

}  // namespace ostrel::gateeval
