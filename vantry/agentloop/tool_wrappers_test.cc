// The agent tool set over the real workspace tools: which tools a run gets,
// the order of the wrappers, finish and write_note.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/testsupport/temp.h"
#include "vantry/agentloop/agentloop_internal.h"
#include "vantry/agentloop/test_notes.h"

namespace vantry::agentloop {
namespace {

using base::testsupport::TempDir;

const base::Context kBg = base::Context::Background();

std::vector<std::string> Names(const core::ToolSet& tools) {
  std::vector<std::string> out;
  for (const auto& [name, tool] : tools) out.push_back(name);
  return out;
}

std::string Call(core::ToolSet& tools, const std::string& name, const std::string& args) {
  auto r = tools.at(name)->execute(kBg, args);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : "";
}

std::shared_ptr<core::Tool> Echo(const std::string& name, int* calls) {
  return core::NewTool(name, "extra", "{}", [calls](const base::Context&, const std::string& args) {
    ++*calls;
    return base::Result<std::string>("extra:" + args);
  });
}

TEST(BuildToolSet, ToolsOfARun) {
  TempDir dir;
  TestNotes notes;
  int calls = 0;
  runState state;
  Config cfg{.work_dir = dir.path(), .extra = {{"capture", Echo("capture", &calls)}}};
  auto tools = buildToolSet(cfg, state, base::DefaultLogger());
  ASSERT_TRUE(tools.ok());
  EXPECT_EQ(Names(*tools),
            (std::vector<std::string>{"capture", "edit", "find", "finish", "grep", "read", "shell", "write"}));

  cfg.read_only = true;
  cfg.notes = &notes;
  cfg.extra["finish"] = Echo("finish", &calls);
  cfg.extra["write_note"] = Echo("write_note", &calls);
  tools = buildToolSet(cfg, state, base::DefaultLogger());
  ASSERT_TRUE(tools.ok());
  EXPECT_EQ(Names(*tools),
            (std::vector<std::string>{"capture", "find", "finish", "grep", "read", "write_note"}));
  EXPECT_EQ(tools->at("finish")->description.substr(0, 12), "End the run.");
  EXPECT_EQ(tools->at("write_note")->description.substr(0, 7), "Persist");
  EXPECT_NE(tools->at("finish")->parameters.find("\n\t\"properties\": {"), std::string::npos);
}

TEST(PathFromArgs, ThePathTheToolsWillUse) {
  struct Case {
    std::string args, path;
  } cases[] = {
      {R"({"path":"a.go","content":"x"})", "a.go"},
      {R"({"Path":"a.go"})", "a.go"},                       // names fold as the tools read them
      {R"({"path":"a.go","PATH":"b.go"})", "b.go"},         // the last binding member wins
      {R"({"path":"a.go","path":"b.go"})", "b.go"},
      {R"({"path":7})", ""},
      {R"({"path":null})", ""},
      {R"({"content":"x"})", ""},
      {R"(["path"])", ""},
      {"null", ""},
      {"{", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(pathFromArgs(c.args), c.path);
  }
}

TEST(BuildToolSet, WrappersFromOutsideIn) {
  TempDir dir;
  ASSERT_FALSE(base::testsupport::WriteFile(dir.path() + "/pkg/a.go", "package pkg\n"));
  ASSERT_FALSE(base::testsupport::WriteFile(dir.path() + "/pkg/b_test.go", "package pkg\n"));
  runState state;
  // Each gate run leaves a mark; the gate always passes.
  Config cfg{.work_dir = dir.path(),
             .gate = {.commands = {{"mark", {"sh", "-c", "echo x >> gate-runs"}}}},
             .protect_paths = [](const std::string& p) { return p == "pkg/b_test.go"; }};
  auto built = buildToolSet(cfg, state, base::DefaultLogger());
  ASSERT_TRUE(built.ok());
  core::ToolSet& tools = *built;
  auto gateRuns = [&] {
    FILE* f = fopen((dir.path() + "/gate-runs").c_str(), "r");
    if (!f) return 0;
    int n = 0;
    for (int c; (c = fgetc(f)) != EOF;) n += c == '\n';
    fclose(f);
    return n;
  };

  const std::string blocked =
      " is protected in this stage and must not be modified. It is part of the mission's specification — change "
      "the code it exercises instead.";
  for (const std::string& path : std::vector<std::string>{"pkg/b_test.go", "./pkg/b_test.go", "@pkg/b_test.go",
                                                          "pkg/../pkg//b_test.go", dir.path() + "/pkg/b_test.go"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Call(tools, "write", R"({"path":")" + path + R"(","content":"x","overwrite":true})"),
              "blocked: " + path + blocked);
  }
  // A second spelling of the member that the write tool binds last.
  EXPECT_EQ(Call(tools, "write", R"({"path":"pkg/a.go","Path":"pkg/b_test.go","content":"x","overwrite":true})"),
            "blocked: pkg/b_test.go" + blocked);
  EXPECT_EQ(gateRuns(), 0);
  EXPECT_TRUE(state.changes.empty());
  EXPECT_EQ(state.loop.streak, 1);  // the last respelling was a new key; refused calls still count

  // Refused by the write tool itself (not read first): still a change, and the gate runs.
  std::string reply = Call(tools, "write", R"({"path":"pkg/a.go","content":"package pkg // v2\n","overwrite":true})");
  EXPECT_NE(reply.find("has not been read"), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with("\n\n[gate] all gate commands passed")) << reply;
  EXPECT_EQ(gateRuns(), 1);

  Call(tools, "read", R"({"path":"pkg/a.go"})");
  reply = Call(tools, "edit", R"({"path":"pkg/a.go","edits":[{"old_text":"package pkg","new_text":"package pkg2"}]})");
  EXPECT_TRUE(reply.ends_with("[gate] all gate commands passed")) << reply;
  Call(tools, "write", R"({"path":"pkg/c.go","content":"package pkg2\n"})");
  Call(tools, "write", R"({"path":"pkg/c.go","content":"package pkg2\n","overwrite":true})");
  EXPECT_EQ(state.changes, (std::vector<std::string>{"pkg/a.go", "pkg/c.go"}));
  EXPECT_EQ(gateRuns(), 4);
}

// A rule names the files where they really are: a directory link (or a
// path through one) does not write past it.
TEST(BuildToolSet, ProtectionSeesThroughDirectoryLinks) {
  TempDir dir;
  ASSERT_FALSE(base::testsupport::WriteFile(dir.path() + "/pkg/a.go", "package pkg\n"));
  ASSERT_EQ(::symlink("pkg", (dir.path() + "/lnk").c_str()), 0);
  ASSERT_EQ(::symlink("nope/../pkg", (dir.path() + "/lnk2").c_str()), 0);
  ASSERT_EQ(::symlink((dir.path() + "/pkg").c_str(), (dir.path() + "/abs").c_str()), 0);
  runState state;
  Config cfg{.work_dir = dir.path(), .protect_paths = [](const std::string& p) {
               auto m = base::Match("pkg/*.go", p);
               return m.ok() && *m;
             }};
  auto built = buildToolSet(cfg, state, base::DefaultLogger());
  ASSERT_TRUE(built.ok());
  for (const std::string path : {"lnk/a.go", "lnk/new.go", "lnk2/a.go", "abs/new.go", "./lnk/../lnk/new.go"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Call(*built, "write", R"({"path":")" + path + R"(","content":"x","overwrite":true})"),
              "blocked: " + path +
                  " is protected in this stage and must not be modified. It is part of the mission's specification "
                  "— change the code it exercises instead.");
  }
  std::ifstream in(dir.path() + "/pkg/a.go");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "package pkg\n");
  EXPECT_TRUE(state.changes.empty());
  // Files outside the rule are written as usual.
  std::string reply = Call(*built, "write", R"({"path":"lnk/doc.md","content":"x"})");
  EXPECT_EQ(reply, "wrote 1 bytes to " + dir.path() + "/lnk/doc.md");
}

TEST(BuildToolSet, ExtraToolsReplaceBuiltinsWithoutWrappers) {
  TempDir dir;
  int calls = 0;
  runState state;
  Config cfg{.work_dir = dir.path(), .extra = {{"read", Echo("read", &calls)}}};
  auto tools = buildToolSet(cfg, state, base::DefaultLogger());
  ASSERT_TRUE(tools.ok());
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Call(*tools, "read", R"({"path":"x"})"), R"(extra:{"path":"x"})");
  EXPECT_EQ(calls, 8);
  EXPECT_FALSE(state.loop.hardStop);
}

TEST(BuildToolSet, FinishAndWriteNote) {
  TempDir dir;
  TestNotes notes;
  runState state;
  Config cfg{.work_dir = dir.path(), .notes = &notes};
  auto built = buildToolSet(cfg, state, base::DefaultLogger());
  ASSERT_TRUE(built.ok());
  core::ToolSet& tools = *built;

  struct Case {
    const char* tool;
    std::string args, reply;
  } cases[] = {
      {"finish", "{", "finish rejected: invalid arguments: unexpected end of JSON input"},
      {"finish", R"({"status":7,"summary":"s"})",
       "finish rejected: invalid arguments: json: cannot unmarshal number into Go struct field finishArgs.status of "
       "type string"},
      {"finish", R"({"status":"passed"})", "finish rejected: summary is required"},
      {"finish", R"({"status":"passed","summary":"  "})", "run ending with status passed"},
      {"finish", R"({"status":"maybe","summary":"Fixed it."})", "run ending with status maybe"},
      {"write_note", "[]",
       "note rejected: invalid arguments: json: cannot unmarshal array into Go value of type noteArgs"},
      {"write_note", R"({"note":"uses tabs"})", "note rejected: note and verified_by are both required"},
      {"write_note", R"({"note":"uses tabs","verified_by":"gofmt -l ."})", "note saved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(Call(tools, c.tool, c.args), c.reply);
  }
  EXPECT_TRUE(state.finishCalled);
  EXPECT_EQ(state.finishStatus, "maybe");
  EXPECT_EQ(state.finishSummary, "Fixed it.");
  EXPECT_EQ(notes.appended, (std::vector<std::string>{"uses tabs (verified_by: gofmt -l .)"}));

  notes.fail = base::Error::New("disk full");
  EXPECT_EQ(Call(tools, "write_note", R"({"note":"n","verified_by":"v"})"), "note rejected: disk full");
}

}  // namespace
}  // namespace vantry::agentloop
