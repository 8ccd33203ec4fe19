// A repository's skills: directories below ".agents/skills" with a SKILL.md
// (YAML front matter, then Markdown guidance) and optional Go plugin sources
// in "plugins". A Plugin travels to the agent runner as its name and source.
// Every call reads the worktree anew; nothing is cached or shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/repo_file.h"

namespace ostrel::skill {

// The "ostrel" block under "metadata".
struct OstrelMeta {
  std::vector<std::string> tools{};    // read, not used
  std::string engine{};                // read, not used
  std::vector<std::string> plugins{};  // the plugin files to load, in order (LoadPlugins)
  std::string workflow{};              // the workflow the skill belongs to or defines

  bool operator==(const OstrelMeta&) const = default;
};

struct Metadata {
  std::optional<OstrelMeta> ostrel{};  // absent when the key is missing or null

  bool operator==(const Metadata&) const = default;
};

// The YAML front matter of a SKILL.md; other keys are ignored.
struct Frontmatter {
  std::string name{};
  std::string description{};
  std::string version{};  // read, not used
  Metadata metadata{};

  bool operator==(const Frontmatter&) const = default;
};

// A SKILL.md split by Parse.
struct ParsedSkill {
  Frontmatter front_matter{};
  std::string body{};
};

// One skill of the catalogue.
struct CatalogEntry {
  std::string name{};         // front matter "name"
  std::string description{};  // front matter "description"
  std::string workflow{};     // metadata.ostrel.workflow; empty without the block
  std::string dir{};          // the skill's directory name below ".agents/skills", not a path

  bool operator==(const CatalogEntry&) const = default;
};

// One plugin file of a skill.
struct Plugin {
  std::string name{};  // the file name without its final ".go"
  std::string path{};  // the full path of the file
  std::string src{};   // its whole text

  // Interprets the plugin (standard library only, its output logged as script
  // output) and calls its `func Run(string) string` with input. Errors:
  // "plugin <name>: %w" around the interpreter's start, the evaluation, a
  // missing "main.Run" or one of another type. The call itself is not under
  // the fault guard: a panic in it comes back as the call's fault, unlabelled.
  base::Result<std::string> Run(const base::Context& ctx, const std::string& input) const;

  bool operator==(const Plugin&) const = default;
};

// The plugin texts one LoadPlugins call may hold together (a name may be
// listed, and so loaded, any number of times).
inline constexpr int64_t kMaxPluginsBytes = 4 * base::kMaxRepoScriptBytes;

// Splits a SKILL.md. Front matter is recognised only when the text is longer
// than three bytes, begins with "---\n" and has a later "\n---\n": the YAML
// between them is decoded by Go's yaml.v3 rules (any scalar reads as text, a
// null leaves a field empty and drops a list element, a duplicate key or a
// collection where a scalar belongs is an error, aliases and merge keys are
// followed) and the body after the closing line is trimmed of Unicode white
// space. Otherwise the front matter is empty and the whole text, untrimmed, is
// the body. Errors: "yaml frontmatter: %w" around the YAML failure, which also
// covers text values that together exceed base::kMaxRepoSkillBytes (aliases can
// multiply them), collections nested past yaml-cpp's limit (some 500 levels)
// and aliases or merge keys nested past 256. Thread-safe.
base::Result<ParsedSkill> Parse(std::string_view data);

// The skills of the worktree at `worktree`: the directories below
// ".agents/skills" (a symbolic link is not a directory) in byte order of their
// names, each with a SKILL.md that is read by base::ReadRepoFile's rule (at
// most base::kMaxRepoSkillBytes) and parses. A skill whose SKILL.md cannot be
// read or parsed is passed over; no ".agents/skills", or one that cannot be
// listed (a symbolic link on the way included), gives an empty catalogue. The
// context's end passes over the skills not yet read. Never fails;
// thread-safe.
std::vector<CatalogEntry> Catalog(const base::Context& ctx, const std::string& worktree);

// The names of the plugin files of the skill directory `skill_dir`: the
// entries of ".agents/skills/<skill_dir>/plugins" below `worktree` that are
// not directories and end in ".go", in byte order. Errors: "read plugins dir
// <full path>: %w" when it cannot be listed, wrapping base::ErrNotExist when
// it (or a directory on the way) does not exist, base::ErrSymlink when a
// symbolic link is on the way, and base::ErrEscapes when `skill_dir` leads out
// of the worktree. Thread-safe.
base::Result<std::vector<std::string>> ListPluginFiles(const std::string& worktree, std::string_view skill_dir);

// The plugins of the skill directory `skill_dir`: none when it has no
// "plugins" directory (whatever `allowed` names); with `allowed` empty, every
// plugin file in byte order; otherwise the allowed names in their order (each
// with one leading "plugins/" removed; a name listed twice is loaded twice).
// Each file is read by base::ReadRepoFile's rule (no symbolic link, a regular
// file, at most base::kMaxRepoScriptBytes), and together at most
// kMaxPluginsBytes. Errors, with no plugins: ListPluginFiles's (but for a
// missing directory); "plugin %q listed in metadata.ostrel.plugins not found
// on disk" (the name after removal); "read plugin <full path>: %w" around
// ReadRepoFile's error for the first file that cannot be read, or around
// "plugins exceed the limit of <kMaxPluginsBytes> bytes together" (wrapping
// base::ErrUnreadableRepoFile) for the file that crosses that limit.
// Thread-safe.
base::Result<std::vector<Plugin>> LoadPlugins(const base::Context& ctx, const std::string& worktree,
                                              std::string_view skill_dir, const std::vector<std::string>& allowed);

}  // namespace ostrel::skill
