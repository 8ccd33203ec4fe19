#include "internal/gate/gateeval/gateeval.h"

#include <string>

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
}  // namespace

base::Result<std::vector<gate::Finding>> Evaluate(const base::Context& ctx, const gate::GateContext& gc,
                                                  const base::Logger& log) {
  auto src = base::ReadRepoFile(ctx, gc.dir, kScript, base::kMaxRepoScriptBytes);
  if (!src.ok()) {
    if (base::Is(src.error(), base::ErrNotExist)) return std::vector<gate::Finding>{};
    return base::Errorf("read {}: {}", kScript, base::W{src.error()});
  }
  return scripthost::Safe<std::vector<gate::Finding>>(kScript, [&]() -> base::Result<std::vector<gate::Finding>> {
    auto in = scripthost::New(ctx, {.output_cap = kLoggedOutputCap, .log = log.With({{"script", kScript}})},
                              {gateextract::Symbols});
    if (!in.ok()) return in.error();
    auto check = scripthost::Resolve<CheckFunc>(ctx, *in, *src, "gate.Check");
    if (!check.ok()) return base::Errorf("{}: {}", kScript, base::W{check.error()});
    return (*check)(ctx, gc);
  });
}

}  // namespace ostrel::gateeval
