#include "internal/skillscript/skillscript.h"

#include <utility>

#include "internal/scripthost/scripthost.h"

namespace ostrel::skillscript {

RunResult Run(const base::Context& ctx, const std::string& path) {
  if (auto err = scripthost::StatScript(path)) return {"", err};
  RunResult out;
  bool faulted = false;
  auto res = scripthost::Safe<std::string>(path, [&]() -> base::Result<std::string> {
    auto in = scripthost::New(ctx, {.capture_output = true}, {scripthost::Unrestricted});
    if (!in.ok()) return in.error();
    base::Error err = (*in)->EvalPath(ctx, path);
    out.output = (*in)->TakeOutput();
    if (!err) return out.output;
    faulted = base::As<scripthost::Fault>(err) != nullptr;
    if (faulted || err.SameAs(ctx.Err())) return err;
    return base::Errorf("{}run {}: {}", scripthost::kPrefix, path, base::W{err});
  });
  if (res.ok()) return {std::move(*res), {}};
  // A contained fault leaves no output; other failures keep what was printed.
  if (faulted) out.output.clear();
  return {std::move(out.output), res.error()};
}

}  // namespace ostrel::skillscript
