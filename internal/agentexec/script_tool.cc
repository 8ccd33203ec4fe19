#include <fmt/format.h>

#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "internal/agentexec/runner_internal.h"
#include "internal/skillscript/skillscript.h"

namespace ostrel::agentexec {

namespace {

constexpr char kScriptToolDescription[] =
    "Run an interpreted Go script (a .go file, such as one of the scripts a skill keeps in its scripts "
    "directory) and return everything it printed to standard output and standard error.";

constexpr char kScriptToolParameters[] =
    R"({"type":"object","properties":{"path":{"type":"string","description":"Path to the .go script, relative to the workspace root."}},"required":["path"]})";

constexpr char kBadArguments[] = "run_go_script rejected: arguments must be a JSON object with a non-empty path field";

}  // namespace

std::shared_ptr<vantry::core::Tool> scriptTool(const std::string& work_dir) {
  return vantry::core::NewTool(
      "run_go_script", kScriptToolDescription, kScriptToolParameters,
      [work_dir](const base::Context& ctx, const std::string& input) -> base::Result<std::string> {
        std::string path;
        base::Result<base::json::Document> doc = base::json::Parse(input);
        if (!doc.ok() || base::json::DecodeObject(doc->root(), "struct", {{"path", path}}) ||
            base::TrimSpace(path).empty()) {
          return std::string(kBadArguments);
        }
        // Joining treats an absolute path as relative to the workspace.
        std::string target = base::Join(work_dir, path);
        base::Result<std::string> rel = base::Rel(work_dir, target);
        if (!rel.ok() || rel->starts_with("..")) return std::string("run_go_script rejected: path escapes the workspace");
        skillscript::RunResult run = skillscript::Run(ctx, target);
        if (run.err) return fmt::format("run_go_script failed: {}\n{}", run.err.message(), run.output);
        return run.output;
      });
}

}  // namespace ostrel::agentexec
