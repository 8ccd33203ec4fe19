#include <fmt/format.h>

#include <array>
#include <utility>

#include "base/json.h"
#include "base/path.h"
#include "vantry/agentloop/agentloop_internal.h"
#include "vantry/toolkit/safety.h"
#include "vantry/toolkit/tool.h"

namespace vantry::agentloop {

namespace {

constexpr std::array<std::string_view, 3> readOnlyTools = {"read", "grep", "find"};

constexpr char kFinishDescription[] =
    "End the run. Call this exactly once, when the mission is complete (status=passed) or genuinely stuck "
    "(status=blocked).";
constexpr char kFinishSchema[] = R"({
	"type": "object",
	"properties": {
		"status": {
			"type": "string",
			"enum": [
				"passed",
				"blocked"
			],
			"description": "passed: mission accomplished. blocked: cannot make further progress; explain why in summary."
		},
		"summary": {
			"type": "string",
			"description": "What was done, what was verified, and anything the reviewer must know. This text is shown to a human."
		}
	},
	"required": [
		"status",
		"summary"
	]
})";

constexpr char kNoteDescription[] =
    "Persist a verified observation for future runs on this project. Only write facts you have proven this run; "
    "cite the proof in verified_by.";
constexpr char kNoteSchema[] = R"({
	"type": "object",
	"properties": {
		"note": {
			"type": "string",
			"description": "The observation worth remembering across runs."
		},
		"verified_by": {
			"type": "string",
			"description": "The exact command or evidence that proves this note (e.g. 'go doc x/y.Z', 'go test -run TestFoo'). Required: unverified notes are misinformation."
		}
	},
	"required": [
		"note",
		"verified_by"
	]
})";

struct finishArgs {
  std::string status;
  std::string summary;
};
base::Error FromJSON(const base::json::Value& v, finishArgs& a) {
  return base::json::DecodeObject(v, "finishArgs", {{"status", a.status}, {"summary", a.summary}});
}

struct noteArgs {
  std::string note;
  std::string verified_by;
};
base::Error FromJSON(const base::json::Value& v, noteArgs& a) {
  return base::json::DecodeObject(v, "noteArgs", {{"note", a.note}, {"verified_by", a.verified_by}});
}

std::shared_ptr<core::Tool> finishTool(runState& state) {
  return core::NewTool("finish", kFinishDescription, kFinishSchema,
                       [&state](const base::Context&, const std::string& args) -> base::Result<std::string> {
                         finishArgs a;
                         if (base::Error err = base::json::Unmarshal(args, a); err) {
                           return "finish rejected: invalid arguments: " + err.message();
                         }
                         if (a.summary.empty()) return std::string("finish rejected: summary is required");
                         state.finishCalled = true;
                         state.finishStatus = a.status;
                         state.finishSummary = a.summary;
                         return "run ending with status " + a.status;
                       });
}

std::shared_ptr<core::Tool> writeNoteTool(NotesStore& notes) {
  return core::NewTool("write_note", kNoteDescription, kNoteSchema,
                       [&notes](const base::Context& ctx, const std::string& args) -> base::Result<std::string> {
                         noteArgs a;
                         if (base::Error err = base::json::Unmarshal(args, a); err) {
                           return "note rejected: invalid arguments: " + err.message();
                         }
                         if (a.note.empty() || a.verified_by.empty()) {
                           return std::string("note rejected: note and verified_by are both required");
                         }
                         std::string entry = fmt::format("{} (verified_by: {})", a.note, a.verified_by);
                         if (base::Error err = notes.Append(ctx, entry); err) return "note rejected: " + err.message();
                         return std::string("note saved");
                       });
}

// The path as the workspace tools will see it, relative to the working
// directory: one leading "@" removed, joined to the directory, cleaned. Empty
// when it lies outside the directory (the tools refuse it then).
std::string workspaceRelative(const std::string& dir, std::string_view path) {
  if (path.starts_with('@')) path.remove_prefix(1);
  std::string base = base::Clean(dir);
  std::string abs = base::IsAbs(path) ? base::Clean(path) : base::Join(base, path);
  auto rel = base::Rel(base, abs);
  if (!rel.ok() || rel->starts_with("..")) return {};
  return *rel;
}

void applyTo(core::ToolSet& tools, std::initializer_list<std::string_view> names, const Middleware& mw) {
  for (std::string_view name : names) {
    auto it = tools.find(std::string(name));
    if (it != tools.end()) it->second = wrapTool(it->second, mw);
  }
}

}  // namespace

void runState::recordChange(const std::string& path) {
  if (!changeSet.insert(path).second) return;
  changes.push_back(path);
}

std::string pathFromArgs(const std::string& args) {
  // Decoded as write and edit decode their arguments, so that the path
  // checked and recorded is the one the tool acts on (member names fold,
  // the last binding member wins).
  auto doc = base::json::Parse(args);
  if (!doc.ok() || !doc->root().is_object()) return {};
  std::string path;
  if (base::json::DecodeObject(doc->root(), "pathArgs", {{"path", path}})) return {};
  return path;
}

base::Result<core::ToolSet> buildToolSet(const Config& cfg, runState& state, const base::Logger& log) {
  auto registry = toolkit::NewRegistry();
  if (base::Error err = toolkit::RegisterBuiltins(*registry, cfg.work_dir, {}); err) return err;
  core::ToolSet tools = registry->CoreToolSet(std::make_shared<toolkit::HeadlessBridge>(log, ""));

  if (cfg.read_only) {
    std::erase_if(tools, [](const auto& entry) {
      return std::find(readOnlyTools.begin(), readOnlyTools.end(), entry.first) == readOnlyTools.end();
    });
  }

  applyTo(tools, {"write", "edit"},
          [&state](const base::Context& ctx, const std::string& args,
                   const core::Tool& inner) -> base::Result<std::string> {
            base::Result<std::string> reply = inner.execute(ctx, args);
            if (reply.ok()) {
              if (std::string path = pathFromArgs(args); !path.empty()) state.recordChange(path);
            }
            return reply;
          });

  tools = gatedToolSet(tools, state.gate, cfg.gate, cfg.work_dir, log);

  if (cfg.protect_paths) {
    applyTo(tools, {"write", "edit"},
            [protect = cfg.protect_paths, dir = cfg.work_dir](
                const base::Context& ctx, const std::string& args,
                const core::Tool& inner) -> base::Result<std::string> {
              std::string path = pathFromArgs(args);
              if (!path.empty()) {
                // Asked for the normalised form too, so that respelling a path
                // ("./a.go", "@a.go", an absolute path) does not bypass it, and
                // for the file the tool will really touch, so that a directory
                // link ("lnk" -> "pkg") does not either.
                std::string rel = workspaceRelative(dir, path);
                std::string real = toolkit::ConfinedRelative(dir, path).value_or("");
                auto asked = [&](const std::string& p) { return !p.empty() && p != path && protect(p); };
                if (protect(path) || asked(rel) || (real != rel && asked(real))) {
                  return "blocked: " + path +
                         " is protected in this stage and must not be modified. It is part of the mission's "
                         "specification — change the code it exercises instead.";
                }
              }
              return inner.execute(ctx, args);
            });
  }

  tools = loopBrokenToolSet(tools, state.loop);

  for (const auto& [name, tool] : cfg.extra) tools[name] = tool;
  tools["finish"] = finishTool(state);
  if (cfg.notes) tools["write_note"] = writeNoteTool(*cfg.notes);
  return tools;
}

}  // namespace vantry::agentloop
