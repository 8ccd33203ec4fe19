/*
 * Builds the two opening messages of an agent run: a system prompt rendered from a template, and a
 * user message made of optional context blocks followed by the mission. buildMessages drives it:
 * systemTemplate picks and parses the template, promptData turns the config into the value the
 * template sees, and runPreflight collects a transcript of command runs. The template is parsed
 * and rendered first, so a bad one ends the call before a preflight command has run.
 */
#include <fmt/format.h>

#include <optional>

#include "base/path.h"
#include "base/text.h"
#include "vantry/agentloop/agentloop_internal.h"
#include "vantry/agentloop/template.h"
#include "vantry/toolkit/safety.h"

namespace vantry::agentloop {

// The field names used here must match those promptData supplies. A wrong name parses without
// complaint and fails only when execution reaches it, so one inside a branch not taken stays
// unnoticed.
const std::string_view kSystemTemplate =
    "You are an autonomous software engineering agent working in {{.WorkDir}}.\n"
    "You cannot ask a human anything: act on evidence from your tools, never on assumption.\n"
    "{{if .ReadOnly}}This is an analysis mission - your tools are read-only.{{else}}Make the smallest change that "
    "accomplishes the mission.{{end}}\n"
    "{{if .GateCommands}}\n"
    "Every change must keep the quality gate green. The gate runs automatically after each write/edit:\n"
    "{{range .GateCommands}}  {{.}}\n"
    "{{end}}A failing gate blocks progress; fix it before anything else.{{end}}\n"
    "When the mission is complete, call the finish tool with status \"passed\" and a summary a human reviewer will "
    "read.\n"
    "If you are genuinely stuck, call finish with status \"blocked\" and explain exactly what is missing.\n"
    "{{if .ExtraRules}}\n"
    "Additional project rules:\n"
    "{{.ExtraRules}}{{end}}";

namespace {

// The data the system template sees.
TemplateValue promptData(const Config& cfg) {
  std::vector<std::string> gate;
  for (const GateCommand& c : cfg.gate.commands) {
    std::string line = fmt::format("{}", fmt::join(c.argv, " "));
    if (c.expect_failure) line += "   (this command must FAIL for the gate to pass)";
    gate.push_back(std::move(line));
  }
  TemplateValue v;
  v.kind = TemplateValue::Kind::kStruct;
  v.type_name = "agentloop.PromptData";
  // Names and values pair up by index, so both lists must keep the same order. The order also
  // shows in the output of a custom "{{.}}", for example "{/w [go test] rules false}".
  v.field_names = {"WorkDir", "GateCommands", "ExtraRules", "ReadOnly"};
  v.field_values = {TemplateValue::String(cfg.work_dir), TemplateValue::List(std::move(gate)),
                    TemplateValue::String(cfg.extra_rules), TemplateValue::Bool(cfg.read_only)};
  return v;
}

// The system template parsed: the built-in one once per process (a failed
// parse is not kept), any other anew into `own`.
const base::Result<Template>& systemTemplate(const std::string& custom, std::optional<base::Result<Template>>& own) {
  if (!custom.empty()) return own.emplace(Template::Parse("system", custom));
  // The static is initialised once even when threads race to it. If that parse fails, the static
  // stays failed and each later call parses again into `own`.
  static const base::Result<Template> builtin = Template::Parse("system", kSystemTemplate);
  if (builtin.ok()) return builtin;
  return own.emplace(Template::Parse("system", kSystemTemplate));
}

}  // namespace

std::string runPreflight(const base::Context& ctx, const std::vector<GateCommand>& commands, const std::string& dir) {
  std::string out;
  for (const GateCommand& cmd : commands) {
    // A command without arguments has nothing to run and leaves no trace in the transcript.
    if (cmd.argv.empty()) continue;
    CommandRun run = runCommand(ctx, cmd.argv, dir);
    out += fmt::format("$ {}\n{}", fmt::join(cmd.argv, " "), truncateOutput(run.output));
    // A failure is recorded and the loop goes on; expect_failure plays no part here.
    if (run.error) out += fmt::format("\n(exit: {})", run.error);
    out += '\n';
  }
  return out;
}

base::Result<Messages> buildMessages(const base::Context& ctx, const Config& cfg) {
  // The reference returned below may point into this optional, so it has to live until the
  // template has been executed.
  std::optional<base::Result<Template>> own;
  const base::Result<Template>& tmpl = systemTemplate(cfg.system_tmpl, own);
  if (!tmpl.ok()) return base::Errorf("agentloop: parse system template: {}", base::W{tmpl.error()});
  auto system = tmpl->Execute(promptData(cfg));
  if (!system.ok()) return base::Errorf("agentloop: render system template: {}", base::W{system.error()});

  std::string user;
  if (!cfg.preflight.empty()) {
    user += "<preflight>\n";
    user += "Ground truth from the actual toolchain in this environment. Trust this over your own assumptions:\n";
    user += runPreflight(ctx, cfg.preflight, cfg.work_dir);
    user += "</preflight>\n\n";
  }
  if (cfg.notes) {
    auto notes = cfg.notes->Load(ctx);
    // Notes that cannot be loaded end the call, unlike a preload file that cannot be read, which
    // is skipped.
    if (!notes.ok()) return base::Errorf("agentloop: load notes: {}", base::W{notes.error()});
    // Trimming only decides whether the block appears; the notes themselves go in untrimmed.
    if (!base::TrimSpace(*notes).empty()) {
      user += "<agent_notes>\n";
      user += "Verified observations from earlier runs on this project:\n";
      user += *notes;
      user += "\n</agent_notes>\n\n";
    }
  }
  for (const std::string& file : cfg.preload_files) {
    // Read as the read tool reads: confined, a regular file, capped.
    base::Result<std::string> content = toolkit::ReadWorkspaceFile(cfg.work_dir, base::Join(cfg.work_dir, file));
    if (!content.ok()) continue;
    user += fmt::format("<file path={}>\n{}\n</file>\n\n", base::Quote(file), *content);
  }
  user += fmt::format("<mission>\n{}\n</mission>", cfg.mission);
  return Messages{std::move(*system), std::move(user)};
}

}  // namespace vantry::agentloop
