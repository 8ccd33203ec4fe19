#include "internal/agentexec/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "base/path.h"
#include "base/testsupport/temp.h"
#include "internal/agentexec/handler.h"
#include "internal/agentexec/runner_internal.h"
#include "vantry/testing/fake_provider.h"

namespace ostrel::agentexec {
namespace {

namespace agentloop = vantry::agentloop;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Call(const std::shared_ptr<vantry::core::Tool>& tool, const std::string& args) {
  base::Result<std::string> out = tool->execute(base::Context::Background(), args);
  EXPECT_TRUE(out.ok()) << out.error().message();
  return out.ok() ? *out : "";
}

TEST(ProtectionMatcherTest, SuffixesAndGlobs) {
  auto match = protectionMatcher({.suffixes = {".md"}, .globs = {"*_test.go", "pkg/*.go", "[", "a\\/b"}}, false);
  ASSERT_TRUE(match);
  const std::pair<const char*, bool> cases[] = {
      {"docs/README.md", true},  {"pkg/a_test.go", true}, {"a_test.go", true},     {"pkg/a.go", true},
      {"./pkg/a.go", false},     {"pkg/sub/a.go", false}, {"main.go", false},      {"README.mdx", false},
      {"a/b", true},  // a glob with a backslash is matched against the whole path
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(match(path), want);
  }
  EXPECT_FALSE(protectionMatcher({.globs = {"*.go"}}, true));
  EXPECT_FALSE(protectionMatcher({}, false));
}

TEST(CaptureToolTest, ValidatesAndRecords) {
  CaptureTool spec{.name = "record",
                   .required_fields = {"steps"},
                   .non_empty_strings = {"title"},
                   .boolean_fields = {"done"},
                   .max_calls = 2};
  const std::pair<const char*, const char*> rejected[] = {
      {"[1]", "record rejected: arguments must be a JSON object"},
      {"null", "record rejected: arguments must be a JSON object"},
      {R"({"title":"t","done":true})", "record rejected: steps is required"},
      {R"({"steps":null,"title":"  \t","done":true})", "record rejected: title must be a non-empty string"},
      {R"({"steps":1,"title":5,"done":true})", "record rejected: title must be a non-empty string"},
      {R"({"steps":1,"title":"t","done":"true"})", "record rejected: done must be a boolean"},
      {R"({"steps":1,"title":"t","done":null})", "record rejected: done must be a boolean"},
      {R"({"steps":1,"Title":"t","done":true})", "record rejected: title must be a non-empty string"},
  };
  for (const auto& [args, want] : rejected) {
    SCOPED_TRACE(args);
    auto [reason, ok] = validateCaptureArgs(spec, args);
    EXPECT_FALSE(ok);
    EXPECT_EQ(reason, want);
  }
  EXPECT_TRUE(validateCaptureArgs(spec, R"({"steps":null,"title":"t","done":false})").second);

  auto captures = std::make_shared<CaptureMap>();
  auto tool = captureTool(spec, captures);
  EXPECT_EQ(tool->name, "record");
  EXPECT_EQ(Call(tool, "{not json"), "record rejected: arguments are not valid JSON");
  EXPECT_EQ(Call(tool, "[]"), "record rejected: arguments must be a JSON object");
  EXPECT_TRUE(captures->empty());  // rejected calls leave no entry
  const std::string first = R"({ "steps": [1], "title": "t", "done": true })";
  EXPECT_EQ(Call(tool, first), "record recorded");
  EXPECT_EQ(Call(tool, R"({"steps":2,"title":"u","done":false})"), "record recorded");
  EXPECT_EQ(Call(tool, R"({"steps":3,"title":"v","done":false})"), "record rejected: maximum call count is 2");
  ASSERT_EQ(captures->at("record").size(), 2u);
  EXPECT_EQ(captures->at("record")[0].text, first);  // exactly as received
}

TEST(ScriptToolTest, ConfinesAndRuns) {
  base::testsupport::TempDir dir;
  ASSERT_FALSE(base::testsupport::WriteFile(dir.path() + "/tool.go",
                                            "package main\nimport \"fmt\"\nfunc main() { fmt.Println(\"tool ran\") }\n"));
  ASSERT_FALSE(base::testsupport::WriteFile(
      dir.path() + "/fail.go", "package main\nimport \"fmt\"\nfunc main() { fmt.Println(\"partial\"); undefined() }\n"));
  auto tool = scriptTool(dir.path());
  EXPECT_EQ(tool->name, "run_go_script");
  EXPECT_EQ(tool->parameters,
            R"({"type":"object","properties":{"path":{"type":"string","description":"Path to the .go script, relative to the workspace root."}},"required":["path"]})");

  const std::string bad_args = "run_go_script rejected: arguments must be a JSON object with a non-empty path field";
  const std::string escapes = "run_go_script rejected: path escapes the workspace";
  const std::pair<const char*, std::string> rejected[] = {
      {"", bad_args},  {"[]", bad_args},        {R"({"path":"  "})", bad_args}, {R"({"path":5})", bad_args},
      {R"({"path":"../x.go"})", escapes},       {R"({"path":"..x.go"})", escapes},
      {R"({"path":"a/../../x.go"})", escapes},
  };
  for (const auto& [args, want] : rejected) {
    SCOPED_TRACE(args);
    EXPECT_EQ(Call(tool, args), want);
  }
  EXPECT_EQ(Call(tool, R"({"PATH":"scripts/../tool.go"})"), "tool ran\n");
  EXPECT_EQ(Call(tool, R"({"path":"/tool.go"})"), "tool ran\n");  // absolute means workspace-relative
  EXPECT_THAT(Call(tool, R"({"path":"fail.go"})"),
              StartsWith("run_go_script failed: yaegi: run " + dir.path() + "/fail.go: "));
  EXPECT_THAT(Call(tool, R"({"path":"missing.go"})"), StartsWith("run_go_script failed: stat "));
}

tools::Handler Echo() {
  return [](const base::Context&, const std::map<std::string, tools::Value>& args) -> base::Result<tools::Value> {
    return tools::Value(args);
  };
}

TEST(BuildToolSetTest, OffersAvailableEntries) {
  base::Result<vantry::core::ToolSet> none = BuildToolSet(nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  tools::Registry reg;
  tools::ToolEntry hidden{.name = "hidden", .handler = Echo(), .check_fn = [] { return false; }};
  tools::ToolEntry echo{.name = "echo", .handler = Echo(), .description = "echoes"};
  tools::ToolEntry typed{.name = "typed",
                         .schema = {{"type", "object"}, {"required", {"x"}}},
                         .handler = [](const base::Context&, const std::map<std::string, tools::Value>&)
                             -> base::Result<tools::Value> { return base::Error::New("handler says no"); }};
  ASSERT_FALSE(reg.RegisterBatch({hidden, echo, typed}));
  base::Result<vantry::core::ToolSet> set = BuildToolSet(&reg);
  ASSERT_TRUE(set.ok());
  ASSERT_EQ(set->size(), 2u);
  auto e = set->at("echo");
  EXPECT_EQ(e->description, "echoes");
  EXPECT_EQ(e->parameters, R"({"properties":{},"type":"object"})");
  EXPECT_EQ(set->at("typed")->parameters, R"({"required":["x"],"type":"object"})");

  auto ctx = base::Context::Background();
  EXPECT_EQ(*e->execute(ctx, ""), "{}");
  EXPECT_EQ(*e->execute(ctx, R"({"b":[1,2.5,"<"],"a":null})"), R"({"a":null,"b":[1,2.5,"\u003c"]})");
  EXPECT_EQ(e->execute(ctx, "[1]").error().message(),
            "tool echo: decode input: json: cannot unmarshal array into Go value of type map[string]interface {}");
  EXPECT_THAT(e->execute(ctx, "{").error().message(), StartsWith("tool echo: decode input: "));
  EXPECT_EQ(set->at("typed")->execute(ctx, "{}").error().message(), "handler says no");

  tools::ToolEntry faulty{.name = "faulty", .handler = Echo(), .check_fn = []() -> bool {
                            throw std::runtime_error("boom");
                          }};
  ASSERT_FALSE(reg.Register(faulty));
  EXPECT_EQ(BuildToolSet(&reg).error().message(), "tool faulty availability: panic: boom");
}

// A loop that records the Config it was given and answers as told.
struct FakeLoop {
  agentloop::Config seen{};
  agentloop::Outcome answer{};
  std::function<void(const agentloop::Config&)> during{};
  int calls = 0;

  loopFunc Func() {
    return [this](const base::Context&, const agentloop::Config& cfg) {
      ++calls;
      seen = cfg;
      if (during) during(cfg);
      return answer;
    };
  }
};

Request ValidRequest() {
  return Request{.version = 1, .task_id = 7, .attempt = 2, .stage = "build", .model = "p/m", .mission = "do it"};
}

std::shared_ptr<vantry::runtime::Runtime> SomeRuntime() {
  return NewRuntime({{"p", Provider{.class_name = "openai-compatible"}}});
}

TEST(InProcessRunnerTest, FailsBeforeTheLoop) {
  FakeLoop loop;
  auto ctx = base::Context::Background();
  Request invalid = ValidRequest();
  invalid.stage = "";

  InProcessRunner no_runtime(nullptr, std::nullopt, loop.Func(), nullptr);
  RunOutcome out = no_runtime.Run(ctx, "/tmp", invalid);
  EXPECT_EQ(out.error.message(), "agent request stage is required");
  out = no_runtime.Run(ctx, "/tmp", ValidRequest());
  EXPECT_EQ(out.error.message(), "agent runtime is not configured");
  EXPECT_EQ(out.result.version, 0);
  EXPECT_TRUE(out.result.status.empty());

  InProcessRunner no_loop(SomeRuntime(), std::nullopt, nullptr, nullptr);
  EXPECT_EQ(no_loop.Run(ctx, "/tmp", ValidRequest()).error.message(), "agent loop is not configured");

  tools::Registry reg;
  ASSERT_FALSE(reg.Register({.name = "faulty", .handler = Echo(), .check_fn = []() -> bool {
                               throw std::runtime_error("boom");
                             }}));
  InProcessRunner faulty(SomeRuntime(), std::nullopt, loop.Func(), &reg);
  out = faulty.Run(ctx, "/tmp", ValidRequest());
  EXPECT_EQ(out.error.message(), "build central tool set: tool faulty availability: panic: boom");
  EXPECT_EQ(loop.calls, 0);
}

TEST(InProcessRunnerTest, TranslatesTheRequest) {
  FakeLoop loop;
  loop.answer.result = {.status = "passed", .stop_reason = "finished", .changes = {"a.go"}, .iterations = 3,
                        .tokens_used = 99, .summary = "done", .detail = ""};
  loop.during = [](const agentloop::Config& cfg) {
    ASSERT_NE(cfg.notes, nullptr);
    EXPECT_EQ(*cfg.notes->Load(base::Context::Background()), "old notes");
    EXPECT_FALSE(cfg.notes->Append(base::Context::Background(), "new note"));
    EXPECT_EQ(*cfg.notes->Load(base::Context::Background()), "old notes");
    EXPECT_EQ(Call(cfg.extra.at("record"), R"({"a":1})"), "record recorded");
  };
  tools::Registry reg;
  ASSERT_FALSE(reg.RegisterBatch({{.name = "central", .handler = Echo()}, {.name = "record", .handler = Echo()}}));
  InProcessRunner runner(SomeRuntime(), std::nullopt, loop.Func(), &reg);

  Request req = ValidRequest();
  req.extra_rules = "rules";
  req.notes = "old notes";
  req.budget = {.max_steps = 5, .max_tokens = 1000, .wall_clock = std::chrono::seconds(30)};
  req.gate = {.commands = {{.name = "t", .argv = {"go", "test"}, .expect_failure = true}}, .max_consecutive_failures = 2};
  req.preflight = {{.name = "p", .argv = {"ls"}}};
  req.protection = {.suffixes = {".md"}};
  req.capture_tools = {{.name = "record", .description = "first"},
                       {.name = "record", .description = "second", .parameters = {R"({"type":"object"})"}},
                       {.name = "run_go_script"}};
  RunOutcome out = runner.Run(base::Context::Background(), "/work/dir", req);
  ASSERT_FALSE(out.error) << out.error.message();

  const agentloop::Config& cfg = loop.seen;
  EXPECT_NE(cfg.runtime, nullptr);
  EXPECT_EQ(cfg.model_ref, "p/m");
  EXPECT_EQ(cfg.work_dir, "/work/dir");
  EXPECT_EQ(cfg.mission, "do it");
  EXPECT_EQ(cfg.extra_rules, "rules");
  EXPECT_EQ(cfg.provider, nullptr);
  EXPECT_TRUE(cfg.system_tmpl.empty());
  ASSERT_EQ(cfg.gate.commands.size(), 1u);
  EXPECT_EQ(cfg.gate.commands[0].argv, (std::vector<std::string>{"go", "test"}));
  EXPECT_TRUE(cfg.gate.commands[0].expect_failure);
  EXPECT_EQ(cfg.gate.max_consecutive_failures, 2);
  ASSERT_EQ(cfg.preflight.size(), 1u);
  EXPECT_EQ(cfg.preflight[0].name, "p");
  EXPECT_EQ(cfg.budget.max_steps, 5);
  EXPECT_EQ(cfg.budget.max_tokens, 1000);
  EXPECT_EQ(cfg.budget.wall_clock, std::chrono::seconds(30));
  ASSERT_TRUE(cfg.protect_paths);
  EXPECT_TRUE(cfg.protect_paths("x.md"));
  ASSERT_TRUE(cfg.logger.has_value());
  // Central, then capture (the later of two specs), then the script tool.
  EXPECT_EQ(cfg.extra.size(), 3u);
  EXPECT_EQ(cfg.extra.at("central")->name, "central");
  EXPECT_EQ(cfg.extra.at("record")->description, "second");
  EXPECT_EQ(cfg.extra.at("record")->parameters, R"({"type":"object"})");
  EXPECT_THAT(cfg.extra.at("run_go_script")->parameters, HasSubstr("relative to the workspace root"));

  const Result& r = out.result;
  EXPECT_EQ(r.version, 1);
  EXPECT_EQ(r.task_id, 7);
  EXPECT_EQ(r.attempt, 2);
  EXPECT_EQ(r.stage, "build");
  EXPECT_EQ(r.status, "passed");
  EXPECT_EQ(r.stop_reason, "finished");
  EXPECT_EQ(r.changes, (std::vector<std::string>{"a.go"}));
  EXPECT_EQ(r.iterations, 3);
  EXPECT_EQ(r.tokens_used, 99);
  EXPECT_EQ(r.summary, "done");
  EXPECT_EQ(r.appended_notes, (std::vector<std::string>{"new note"}));
  ASSERT_EQ(r.captures.at("record").size(), 1u);
  EXPECT_EQ(r.captures.at("record")[0].text, R"({"a":1})");

  req.read_only = true;
  ASSERT_FALSE(runner.Run(base::Context::Background(), "/work/dir", req).error);
  EXPECT_FALSE(loop.seen.protect_paths);
  EXPECT_TRUE(loop.seen.read_only);
}

// A read-only run through the real loop is offered exactly the read-only
// workspace tools, finish, write_note and its capture tools: nothing that
// writes files or runs code, the script tool included.
TEST(InProcessRunnerTest, ReadOnlyRunOffersNoScriptTool) {
  base::testsupport::TempDir dir;
  vantry::testing::FakeProvider provider;
  provider.AddResponse({.role = vantry::chat::RoleAssistant,
                        .tool_calls = {{.id = "c1", .name = "finish",
                                        .arguments = R"({"status":"passed","summary":"Looked."})"}},
                        .finish_reason = "tool_calls"});
  InProcessRunner runner(
      SomeRuntime(), std::nullopt,
      [&provider](const base::Context& ctx, const agentloop::Config& cfg) {
        agentloop::Config with = cfg;
        with.provider = &provider;
        return agentloop::Run(ctx, with);
      },
      nullptr);
  Request req = ValidRequest();
  req.read_only = true;
  req.capture_tools = {{.name = "record_findings", .parameters = {R"({"type":"object"})"}}};
  RunOutcome out = runner.Run(base::Context::Background(), dir.path(), req);
  ASSERT_FALSE(out.error) << out.error.message();
  EXPECT_EQ(out.result.status, "passed");
  std::vector<vantry::chat::Request> sent = provider.requests();
  ASSERT_FALSE(sent.empty());
  std::vector<std::string> offered;
  for (const vantry::chat::Tool& t : sent[0].tools) offered.push_back(t.name);
  std::sort(offered.begin(), offered.end());
  EXPECT_EQ(offered, (std::vector<std::string>{"find", "finish", "grep", "read", "record_findings", "write_note"}));
}

TEST(InProcessRunnerTest, EmptyWorkDirIsTheCurrentDirectory) {
  FakeLoop loop;
  loop.answer.result.status = "idle";
  InProcessRunner runner(SomeRuntime(), std::nullopt, loop.Func(), nullptr);
  ASSERT_FALSE(runner.Run(base::Context::Background(), "", ValidRequest()).error);
  EXPECT_EQ(loop.seen.work_dir, std::filesystem::current_path().string());
  EXPECT_TRUE(base::IsAbs(loop.seen.work_dir));
}

TEST(InProcessRunnerTest, NoStatusIsBlockedAndErrorsPassThrough) {
  FakeLoop loop;
  loop.answer.error = base::Error::New("runtime: provider not found");
  InProcessRunner runner(SomeRuntime(), std::nullopt, loop.Func(), nullptr);
  RunOutcome out = runner.Run(base::Context::Background(), "/w", ValidRequest());
  EXPECT_EQ(out.error.message(), "runtime: provider not found");
  EXPECT_EQ(out.result.status, "blocked");
  EXPECT_EQ(out.result.stop_reason, "");
  EXPECT_EQ(out.result.detail, "agent returned no status (possible model connectivity issue)");
  EXPECT_EQ(out.result.version, 1);
}

TEST(InProcessRunnerTest, EndedContextGivesItsCause) {
  FakeLoop loop;
  loop.answer = {.result = {.status = "parked", .stop_reason = "timed_out"}, .error = {}};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  const base::Error cause = base::Error::New("worker shutting down");
  loop.during = [cancel = cancel, &cause](const agentloop::Config&) { cancel(cause); };
  InProcessRunner runner(SomeRuntime(), std::nullopt, loop.Func(), nullptr);
  RunOutcome out = runner.Run(ctx, "/w", ValidRequest());
  EXPECT_TRUE(out.error.SameAs(cause));
  EXPECT_EQ(out.result.status, "parked");

  auto [ctx2, cancel2] = base::WithCancel(base::Context::Background());
  loop.answer.error = base::Error::New("loop's own error");
  loop.during = [cancel2 = cancel2](const agentloop::Config&) { cancel2(); };
  out = runner.Run(ctx2, "/w", ValidRequest());
  EXPECT_TRUE(base::Is(out.error, base::ErrCanceled));
}

}  // namespace
}  // namespace ostrel::agentexec
