#include "internal/skill/skill.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/beneath.h"
#include "base/path.h"
#include "base/repo_file.h"
#include "base/testsupport/temp.h"

namespace ostrel::skill {

void PrintTo(const CatalogEntry& e, std::ostream* os) {
  *os << "{" << e.name << ", " << e.description << ", " << e.workflow << ", " << e.dir << "}";
}

namespace {

using base::testsupport::TempDir;
using base::testsupport::WriteFile;

base::Context Ctx() { return base::Context::Background(); }

// A worktree with helpers to lay out skills below it.
class Worktree {
 public:
  const std::string& path() const { return dir_.path(); }
  std::string Skill(const std::string& skill) const { return path() + "/.agents/skills/" + skill; }
  void Write(const std::string& rel, const std::string& text) const {
    ASSERT_FALSE(WriteFile(path() + "/" + rel, text));
  }
  void WriteSkill(const std::string& skill, const std::string& text) const {
    Write(".agents/skills/" + skill + "/SKILL.md", text);
  }
  void Link(const std::string& target, const std::string& rel) const {
    ASSERT_EQ(::symlink(target.c_str(), (path() + "/" + rel).c_str()), 0);
  }
  void Fifo(const std::string& rel) const { ASSERT_EQ(::mkfifo((path() + "/" + rel).c_str(), 0644), 0); }
  void Mkdir(const std::string& rel) const {
    ASSERT_FALSE(WriteFile(path() + "/" + rel + "/.keep", ""));
  }

 private:
  TempDir dir_;
};

std::string SkillText(const std::string& name, const std::string& workflow = "") {
  std::string fm = "name: " + name + "\ndescription: about " + name;
  if (!workflow.empty()) fm += "\nmetadata:\n  ostrel:\n    workflow: " + workflow;
  return "---\n" + fm + "\n---\n\nGuidance for " + name + ".\n";
}

TEST(Catalog, NoSkillsDirectoryIsEmpty) {
  Worktree wt;
  EXPECT_TRUE(Catalog(Ctx(), wt.path()).empty());
  EXPECT_TRUE(Catalog(Ctx(), wt.path() + "/missing").empty());
}

// Directories in byte order of their names, whatever the front matter says;
// the same name twice is listed twice; no front matter lists empty fields.
TEST(Catalog, ListsSkillDirectoriesInNameOrder) {
  Worktree wt;
  wt.WriteSkill("b", SkillText("same", "audit"));
  wt.WriteSkill("a", SkillText("same"));
  wt.WriteSkill("C", "---\r\nname: crlf\r\n---\r\nbody\r\n");
  wt.Write(".agents/skills/file.md", SkillText("not a directory"));
  EXPECT_THAT(Catalog(Ctx(), wt.path()),
              testing::ElementsAre(CatalogEntry{.dir = "C"},
                                   CatalogEntry{.name = "same", .description = "about same", .dir = "a"},
                                   CatalogEntry{.name = "same", .description = "about same", .workflow = "audit",
                                                .dir = "b"}));
}

// Every skill whose SKILL.md may not be read or does not parse is passed
// over, and nothing is read through a symbolic link or from a FIFO.
TEST(Catalog, PassesOverUnreadableAndBrokenSkills) {
  Worktree wt;
  wt.WriteSkill("good", SkillText("good"));
  wt.Mkdir(".agents/skills/no-skill-file");
  wt.WriteSkill("duplicate-key", "---\nname: a\nname: b\n---\nbody");
  wt.WriteSkill("scalar-for-list", "---\nname: a\nmetadata:\n  ostrel:\n    plugins: a.go\n---\nbody");
  wt.Mkdir(".agents/skills/skill-file-is-dir/SKILL.md");
  wt.Mkdir(".agents/skills/fifo");
  wt.Fifo(".agents/skills/fifo/SKILL.md");
  wt.Mkdir(".agents/skills/linked-file");
  wt.Link("../good/SKILL.md", ".agents/skills/linked-file/SKILL.md");
  wt.Link("good", ".agents/skills/linked-dir");
  std::string big = SkillText("big") + std::string(base::kMaxRepoSkillBytes, 'x');
  wt.WriteSkill("oversize", big);
  EXPECT_THAT(Catalog(Ctx(), wt.path()),
              testing::ElementsAre(CatalogEntry{.name = "good", .description = "about good", .dir = "good"}));

  // The limit itself is allowed.
  big.resize(static_cast<size_t>(base::kMaxRepoSkillBytes));
  wt.WriteSkill("oversize", big);
  EXPECT_EQ(Catalog(Ctx(), wt.path()).size(), 2u);
}

// A link anywhere on the way to ".agents/skills" is not followed.
TEST(Catalog, SkillsBehindALinkAreNotListed) {
  Worktree real;
  real.WriteSkill("good", SkillText("good"));
  ASSERT_EQ(Catalog(Ctx(), real.path()).size(), 1u);
  Worktree linked_agents;
  linked_agents.Link(real.path() + "/.agents", ".agents");
  EXPECT_TRUE(Catalog(Ctx(), linked_agents.path()).empty());
  Worktree linked_skills;
  linked_skills.Mkdir(".agents");
  linked_skills.Link(real.path() + "/.agents/skills", ".agents/skills");
  EXPECT_TRUE(Catalog(Ctx(), linked_skills.path()).empty());
}

TEST(Catalog, EndedContextReadsNothing) {
  Worktree wt;
  wt.WriteSkill("good", SkillText("good"));
  auto [ctx, cancel] = base::WithCancel(Ctx());
  cancel();
  EXPECT_TRUE(Catalog(ctx, wt.path()).empty());
}

std::vector<std::string> Names(const std::vector<Plugin>& plugins) {
  std::vector<std::string> out;
  for (const Plugin& p : plugins) out.push_back(p.name);
  return out;
}

TEST(LoadPlugins, NoPluginsDirectoryGivesNone) {
  Worktree wt;
  wt.WriteSkill("s", SkillText("s"));
  auto got = LoadPlugins(Ctx(), wt.path(), "s", {"a.go"});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(got->empty());
}

// Without a list: every file ending in ".go" that is not a directory, in byte
// order, with its name, full path and text.
TEST(LoadPlugins, AllGoFilesInNameOrder) {
  Worktree wt;
  wt.Write(".agents/skills/s/plugins/z.go", "package main // z");
  wt.Write(".agents/skills/s/plugins/a.go", "package main // a");
  wt.Write(".agents/skills/s/plugins/notes.md", "not a plugin");
  wt.Mkdir(".agents/skills/s/plugins/dir.go");
  auto got = LoadPlugins(Ctx(), wt.path(), "s", {});
  ASSERT_TRUE(got.ok()) << got.error().message();
  const std::string dir = wt.Skill("s") + "/plugins";
  EXPECT_THAT(*got, testing::ElementsAre(Plugin{"a", dir + "/a.go", "package main // a"},
                                         Plugin{"z", dir + "/z.go", "package main // z"}));
}

TEST(LoadPlugins, AllowedNamesInTheirOrder) {
  Worktree wt;
  wt.Write(".agents/skills/s/plugins/a.go", "a");
  wt.Write(".agents/skills/s/plugins/b.go", "b");
  auto got = LoadPlugins(Ctx(), wt.path(), "s", {"plugins/b.go", "a.go", "b.go"});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_THAT(Names(*got), testing::ElementsAre("b", "a", "b"));

  struct Case {
    std::string listed;
    std::string error;
  } cases[] = {
      {"a", "plugin \"a\" listed in metadata.ostrel.plugins not found on disk"},
      {"plugins/plugins/a.go", "plugin \"plugins/a.go\" listed in metadata.ostrel.plugins not found on disk"},
      {"../s/plugins/a.go", "plugin \"../s/plugins/a.go\" listed in metadata.ostrel.plugins not found on disk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listed);
    auto failed = LoadPlugins(Ctx(), wt.path(), "s", {"a.go", c.listed});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), c.error);
  }
}

TEST(LoadPlugins, PluginsDirectoryThatCannotBeListed) {
  Worktree wt;
  wt.Write(".agents/skills/file/plugins", "a file");
  wt.Write(".agents/skills/real/plugins/a.go", "a");
  wt.Mkdir(".agents/skills/linked");
  wt.Link("../real/plugins", ".agents/skills/linked/plugins");
  wt.Link("real", ".agents/skills/linked-skill");
  wt.Write("outside/plugins/a.go", "outside the skills");
  wt.Mkdir(".agents/skills/fifo");
  wt.Fifo(".agents/skills/fifo/plugins");

  struct Case {
    std::string skill_dir;
    base::Sentinel const* wraps;
  } cases[] = {
      {"file", nullptr},
      {"fifo", nullptr},
      {"linked", &base::ErrSymlink},
      {"linked-skill", &base::ErrSymlink},
      {"../../../..", &base::ErrEscapes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.skill_dir);
    auto got = LoadPlugins(Ctx(), wt.path(), c.skill_dir, {});
    ASSERT_FALSE(got.ok());
    const std::string prefix = "read plugins dir " + base::Join(wt.Skill(c.skill_dir), "plugins") + ": ";
    EXPECT_THAT(got.error().message(), testing::StartsWith(prefix));
    if (c.wraps) {
      EXPECT_TRUE(base::Is(got.error(), *c.wraps)) << got.error().message();
    }
  }
}

// A chosen file that may not be read fails the whole load, naming it; a link
// is not followed and a FIFO is never opened for reading.
TEST(LoadPlugins, UnreadablePluginFailsTheLoad) {
  Worktree wt;
  wt.Write(".agents/skills/s/plugins/a.go", "a");
  wt.Write(".agents/skills/s/plugins/big.go", std::string(base::kMaxRepoScriptBytes + 1, 'x'));
  wt.Link("a.go", ".agents/skills/s/plugins/link.go");
  wt.Fifo(".agents/skills/s/plugins/fifo.go");
  for (std::string name : {"big.go", "link.go", "fifo.go"}) {
    SCOPED_TRACE(name);
    auto got = LoadPlugins(Ctx(), wt.path(), "s", {"a.go", name});
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().message(), testing::StartsWith("read plugin " + wt.Skill("s") + "/plugins/" + name + ": "));
    EXPECT_TRUE(base::Is(got.error(), base::ErrUnreadableRepoFile)) << got.error().message();
  }
}

// A name may be listed any number of times, but the texts loaded together
// are bounded.
TEST(LoadPlugins, ListingAFileOverAndOverIsBounded) {
  Worktree wt;
  wt.Write(".agents/skills/s/plugins/big.go", std::string(base::kMaxRepoScriptBytes, 'x'));
  std::vector<std::string> listed(static_cast<size_t>(kMaxPluginsBytes / base::kMaxRepoScriptBytes), "big.go");
  auto got = LoadPlugins(Ctx(), wt.path(), "s", listed);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->size(), listed.size());

  listed.push_back("big.go");
  got = LoadPlugins(Ctx(), wt.path(), "s", listed);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "read plugin " + wt.Skill("s") + "/plugins/big.go: plugins exceed the limit of " +
                                       std::to_string(kMaxPluginsBytes) + " bytes together");
  EXPECT_TRUE(base::Is(got.error(), base::ErrUnreadableRepoFile));
}

// A plugin runs through its main.Run; every failure to get there names the
// plugin, and a panic in the call comes back as the call's fault.
TEST(PluginRun, RunsMainRunAndNamesThePluginOnFailure) {
  const auto ctx = base::Context::Background();
  Plugin ok{.name = "upper", .path = "/x/upper.go",
            .src = "package main\nimport \"strings\"\nfunc Run(s string) string { return strings.ToUpper(s) }\n"};
  auto out = ok.Run(ctx, "shout");
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, "SHOUT");

  struct Case {
    std::string src, err;
  } cases[] = {
      {"package main\nfunc Run(s string) string {", "plugin p: evaluate: "},
      {"package main\nfunc Other() {}", "plugin p: does not export main.Run: "},
      {"package main\nfunc Run(n int) string { return \"\" }", "plugin p: main.Run is func(int) string, want func(string) string"},
      {"package main\nfunc Run(s string) string { panic(\"plugin broke\") }", "yaegi: panic: plugin broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    auto r = Plugin{.name = "p", .src = c.src}.Run(ctx, "x");
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.err));
  }
}

}  // namespace
}  // namespace ostrel::skill
