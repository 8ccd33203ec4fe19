/*
 * Reads skills from the directories under .agents/skills in a worktree and runs the Go plugins
 * they carry. Parse splits a SKILL.md into front matter and body, and Catalog uses it to list the
 * skills that can be read. LoadPlugins takes a skill's directory name, picks files through
 * ListPluginFiles and returns their sources, which Plugin::Run later executes. Nothing is cached
 * between calls, so each one sees the worktree as it is then.
 */
#include "internal/skill/skill.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "base/beneath.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "internal/scripthost/scripthost.h"
#include "internal/skill/skill_internal.h"

namespace ostrel::skill {

namespace {

constexpr std::string_view kSkillsDir = ".agents/skills";

using DirEntry = base::RepoDirEntry;
constexpr auto ReadDir = base::ReadRepoDir;

}  // namespace

// Text without both delimiter lines is not an error: it becomes the body unchanged, with empty
// front matter. Only a delimited block that fails to decode makes this fail.
base::Result<ParsedSkill> Parse(std::string_view data) {
  ParsedSkill out;
  if (data.size() > 3 && data.starts_with("---\n")) {
    // For "---\nname: a\n---\nHi\n" the match is at 11, so the YAML is the 7 bytes from 4, "name:
    // a", and the body starts at 16, past the 5-byte delimiter, and is trimmed to "Hi".
    if (const size_t end = data.find("\n---\n", 4); end != std::string_view::npos) {
      base::Result<Frontmatter> fm = DecodeFrontmatter(data.substr(4, end - 4));
      if (!fm.ok()) return base::Errorf("yaml frontmatter: {}", base::W{fm.error()});
      out.front_matter = std::move(*fm);
      out.body = std::string(base::TrimSpace(data.substr(end + 5)));
      return out;
    }
  }
  out.body = std::string(data);
  return out;
}

// Best effort: an unreadable skills directory gives an empty list, and a skill whose file can't be
// read or parsed is skipped without hiding the others.
std::vector<CatalogEntry> Catalog(const base::Context& ctx, const std::string& worktree) {
  std::vector<CatalogEntry> catalog;
  base::Result<std::vector<DirEntry>> entries = ReadDir(worktree, kSkillsDir);
  if (!entries.ok()) return catalog;
  for (const DirEntry& e : *entries) {
    if (!e.is_dir) continue;
    base::Result<std::string> text =
        base::ReadRepoFile(ctx, worktree, base::Join(kSkillsDir, e.name, "SKILL.md"), base::kMaxRepoSkillBytes);
    if (!text.ok()) continue;
    base::Result<ParsedSkill> parsed = Parse(*text);
    if (!parsed.ok()) continue;
    const Frontmatter& fm = parsed->front_matter;
    const std::optional<OstrelMeta>& ostrel = fm.metadata.ostrel;
    // The directory name is kept beside the declared name because the two may differ, and the
    // plugin functions locate a skill by directory.
    catalog.push_back({.name = fm.name,
                       .description = fm.description,
                       .workflow = ostrel ? ostrel->workflow : std::string(),
                       .dir = e.name});
  }
  return catalog;
}

base::Result<std::vector<std::string>> ListPluginFiles(const std::string& worktree, std::string_view skill_dir) {
  const std::string rel = base::Join(kSkillsDir, skill_dir, "plugins");
  base::Result<std::vector<DirEntry>> entries = ReadDir(worktree, rel);
  if (!entries.ok()) {
    // The cause stays wrapped because LoadPlugins tests it for ErrNotExist.
    return base::Errorf("read plugins dir {}: {}", base::Join(worktree, rel), base::W{entries.error()});
  }
  std::vector<std::string> names;
  for (DirEntry& e : *entries) {
    if (!e.is_dir && e.name.ends_with(".go")) names.push_back(std::move(e.name));
  }
  return names;
}

// An empty allowed list selects every plugin present; otherwise the result follows the order of
// allowed, repeats included, and one unknown name fails the whole load.
base::Result<std::vector<Plugin>> LoadPlugins(const base::Context& ctx, const std::string& worktree,
                                              std::string_view skill_dir, const std::vector<std::string>& allowed) {
  base::Result<std::vector<std::string>> present = ListPluginFiles(worktree, skill_dir);
  if (!present.ok()) {
    if (base::Is(present.error(), base::ErrNotExist)) return std::vector<Plugin>{};
    return present.error();
  }
  std::vector<std::string> chosen;
  if (allowed.empty()) {
    chosen = std::move(*present);
  } else {
    for (std::string_view name : allowed) {
      // Both "plugins/lint.go" and "lint.go" select lint.go.
      if (name.starts_with("plugins/")) name.remove_prefix(8);
      if (std::find(present->begin(), present->end(), name) == present->end()) {
        return base::Errorf("plugin {} listed in metadata.ostrel.plugins not found on disk", base::Quote(name));
      }
      chosen.emplace_back(name);
    }
  }

  const std::string rel_dir = base::Join(kSkillsDir, skill_dir, "plugins");
  std::vector<Plugin> plugins;
  int64_t total = 0;
  for (const std::string& name : chosen) {
    const std::string path = base::Join(worktree, rel_dir, name);
    base::Result<std::string> src =
        base::ReadRepoFile(ctx, worktree, base::Join(rel_dir, name), base::kMaxRepoScriptBytes);
    if (!src.ok()) return base::Errorf("read plugin {}: {}", path, base::W{src.error()});
    total += static_cast<int64_t>(src->size());
    // Checked after each read, so loading stops at the first file that takes the sum past the
    // limit.
    if (total > kMaxPluginsBytes) {
      const base::Error over = base::Error::Wrapping(
          fmt::format("plugins exceed the limit of {} bytes together", kMaxPluginsBytes),
          {base::Error(base::ErrUnreadableRepoFile)});
      return base::Errorf("read plugin {}: {}", path, base::W{over});
    }
    // Every chosen name came from ListPluginFiles and so ends in ".go", which is why cutting 3
    // characters can't underflow.
    plugins.push_back({.name = name.substr(0, name.size() - 3), .path = path, .src = std::move(*src)});
  }
  return plugins;
}

// Each run creates a new host and resolves main.Run from the source again. Setup errors gain the
// plugin's name, while the result of the call itself is returned as is.
base::Result<std::string> Plugin::Run(const base::Context& ctx, const std::string& input) const {
  using RunFunc = scripthost::Func<std::string(std::string)>;
  auto in = scripthost::New(ctx, {});
  if (!in.ok()) return base::Errorf("plugin {}: {}", name, base::W{in.error()});
  auto run = scripthost::Resolve<RunFunc>(ctx, *in, src, "main.Run");
  if (!run.ok()) return base::Errorf("plugin {}: {}", name, base::W{run.error()});
  return (*run)(ctx, input);
}

}  // namespace ostrel::skill
