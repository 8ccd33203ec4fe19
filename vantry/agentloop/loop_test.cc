// Whole agent runs against a scripted provider over real working
// directories: one run that uses every mechanism on a git fixture, then one
// short run per way a run can end.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/testsupport/git_repo.h"
#include "base/testsupport/temp.h"
#include "vantry/agentloop/agentloop.h"
#include "vantry/agentloop/test_notes.h"
#include "vantry/core/types.h"
#include "vantry/runtime/classes.h"
#include "vantry/runtime/runtime.h"
#include "vantry/testing/fake_provider.h"

namespace vantry::agentloop {
namespace {

using base::testsupport::TempDir;
using testing::FakeProvider;

const base::Context kBg = base::Context::Background();

chat::ToolCall TC(std::string id, std::string name, std::string args) {
  return {std::move(id), std::move(name), std::move(args)};
}

chat::Response Step(std::vector<chat::ToolCall> calls, std::string text = "") {
  chat::Response r;
  r.role = "assistant";
  r.content = std::move(text);
  r.finish_reason = calls.empty() ? "stop" : "tool_calls";
  r.tool_calls = std::move(calls);
  r.usage = {.prompt_tokens = 80, .completion_tokens = 20, .total_tokens = 100};
  return r;
}

// The content of the tool message answering `id` in the provider's last request.
std::string ToolReply(const FakeProvider& fake, const std::string& id) {
  auto reqs = fake.requests();
  if (reqs.empty()) return "<no request>";
  for (const chat::Message& m : reqs.back().messages) {
    if (m.role == "tool" && m.tool_call_id == id) return m.content;
  }
  return "<no reply to " + id + ">";
}

bool Contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// A vendor's token counts are summed without overflowing into a negative total
// that would never reach the budget.
TEST(TokenBudgetIs, VendorCountsThatOverflowStillStop) {
  std::vector<core::StepResult> steps(2);
  steps[0].usage.total_tokens = std::numeric_limits<std::int64_t>::max();
  steps[1].usage.total_tokens = 1;
  EXPECT_TRUE(TokenBudgetIs(1000)(steps));
  EXPECT_FALSE(TokenBudgetIs(0)(steps));
}

TEST(Run, FixesABugThroughGateProtectionLoopBreakerNotesAndFinish) {
  auto repo = base::testsupport::GitRepo::Create();
  ASSERT_TRUE(repo.ok()) << repo.error().message();
  ASSERT_TRUE(repo->Commit("fixture", {
                                          {"lib/add.sh", "add() { echo $(( $1 - $2 )); }\n"},
                                          {"spec/add_spec.sh", ". ./lib/add.sh\n"},
                                          {"test.sh",
                                           ". ./lib/add.sh\n"
                                           "got=$(add 2 3)\n"
                                           "[ \"$got\" = 5 ] || { echo \"FAIL: add 2 3 = $got, want 5\"; exit 1; }\n"
                                           "echo ok\n"},
                                      })
                  .ok());
  const std::string dir = repo->work_dir();

  FakeProvider fake;
  const std::string shellArgs = R"({"command":"sh test.sh"})";
  fake.AddResponse(Step({TC("c1", "read", R"({"path":"lib/add.sh"})"), TC("c2", "grep", R"({"pattern":"add"})")}))
      .AddResponse(Step({TC("c3", "write", R"({"path":"lib/add.sh","content":"add() { echo $(( $1 * $2 )); }\n","overwrite":true})"),
                         TC("c4", "write", R"({"path":"./spec/add_spec.sh","content":"true\n","overwrite":true})")}))
      .AddResponse(Step({TC("c5", "grep", R"({"pattern":"add"})"),
                         TC("c6", "edit", R"({"path":"lib/add.sh","edits":[{"old_text":"$1 * $2","new_text":"$1 + $2"}]})")}))
      .AddResponse(Step({TC("c7", "shell", shellArgs), TC("c8", "shell", shellArgs), TC("c9", "shell", shellArgs),
                         TC("c10", "shell", shellArgs)}))
      .AddResponse(Step({TC("c11", "write_note", R"({"note":"test.sh sources lib/add.sh","verified_by":"sh test.sh"})"),
                         TC("c12", "finish", R"({"status":"passed","summary":"add now adds; sh test.sh passes."})")}));

  TestNotes notes(std::string("Tests run with sh test.sh"));
  std::vector<std::string> logLines;
  Config cfg{
      .provider = &fake,
      .model = "fake-model",
      .work_dir = dir,
      .mission = "Make add return the sum.",
      .notes = &notes,
      .gate = {.commands = {{"test", {"sh", "test.sh"}}}},
      .preflight = {{"toolchain", {"sh", "-c", "echo toolchain ready"}}},
      .budget = {.max_steps = 10},
      .protect_paths = [](const std::string& p) { return p.starts_with("spec/"); },
      .logger = base::Logger::JSON({.sink = [&](std::string_view l) { logLines.emplace_back(l); }}),
  };
  Outcome out = agentloop::Run(kBg, cfg);
  ASSERT_FALSE(out.error) << out.error.message();
  const Result& r = out.result;
  EXPECT_EQ(r.status, "passed");
  EXPECT_EQ(r.stop_reason, "finished");
  EXPECT_EQ(r.detail, "");
  EXPECT_EQ(r.summary, "add now adds; sh test.sh passes.");
  EXPECT_EQ(r.changes, std::vector<std::string>{"lib/add.sh"});
  EXPECT_EQ(r.iterations, 5);
  EXPECT_EQ(r.tokens_used, 500);

  // What the model was sent first.
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].model, "fake-model");
  ASSERT_EQ(reqs[0].messages.size(), 2u);
  EXPECT_EQ(reqs[0].messages[0].role, "system");
  EXPECT_TRUE(Contains(reqs[0].messages[0].content, "after each write/edit:\n  sh test.sh\nA failing gate"));
  EXPECT_EQ(reqs[0].messages[1].role, "user");
  EXPECT_EQ(reqs[0].messages[1].content,
            "<preflight>\nGround truth from the actual toolchain in this environment. Trust this over your own "
            "assumptions:\n$ sh -c echo toolchain ready\ntoolchain ready\n</preflight>\n\n"
            "<agent_notes>\nVerified observations from earlier runs on this project:\nTests run with sh "
            "test.sh\n</agent_notes>\n\n<mission>\nMake add return the sum.\n</mission>");
  std::vector<std::string> offered;
  for (const chat::Tool& t : reqs[0].tools) offered.push_back(t.name);
  EXPECT_EQ(offered, (std::vector<std::string>{"edit", "find", "finish", "grep", "read", "shell", "write",
                                               "write_note"}));

  // What the tools answered.
  EXPECT_TRUE(Contains(ToolReply(fake, "c1"), "add() { echo $(( $1 - $2 )); }"));
  EXPECT_TRUE(Contains(ToolReply(fake, "c3"),
                       "\n\n[gate] FAILED (cycle 1 of 5 before the run parks) — fix this before anything else:\n"
                       "[test] sh test.sh\nFAIL: add 2 3 = 6, want 5"))
      << ToolReply(fake, "c3");
  EXPECT_EQ(ToolReply(fake, "c4"),
            "blocked: ./spec/add_spec.sh is protected in this stage and must not be modified. It is part of the "
            "mission's specification — change the code it exercises instead.");
  EXPECT_EQ(ToolReply(fake, "c5"),
            "blocked: the quality gate is currently failing. Fix the gate before exploring further. Last failure:\n"
            "[test] sh test.sh\nFAIL: add 2 3 = 6, want 5");
  EXPECT_TRUE(ToolReply(fake, "c6").ends_with("\n\n[gate] all gate commands passed")) << ToolReply(fake, "c6");
  EXPECT_TRUE(Contains(ToolReply(fake, "c9"), "ok"));
  EXPECT_TRUE(ToolReply(fake, "c10").starts_with("This exact shell call has now been made 4 times in a row"));

  // What reached the repository and the notes.
  auto status = repo->Run("status", "--porcelain");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, " M lib/add.sh\n");
  EXPECT_EQ(notes.appended, std::vector<std::string>{"test.sh sources lib/add.sh (verified_by: sh test.sh)"});
  ASSERT_FALSE(logLines.empty());
  EXPECT_TRUE(Contains(logLines.back(), R"("msg":"agentloop run finished","status":"passed","stop_reason":"finished",)"
                                        R"("iterations":5,"tokens":500,"changes":1})"))
      << logLines.back();
}

// One short run per way a run can end. `setup` scripts the provider and may
// change the config; `cancel` ends the caller's context.
struct EndCase {
  const char* name;
  std::function<void(FakeProvider&, Config&, const base::CancelFunc& cancel)> setup;
  const char* status;
  const char* reason;
  std::string detail;
  std::int64_t iterations;
  const base::Sentinel* error;  // the error Run returns beside the result
};

std::shared_ptr<core::Tool> Hook(std::function<void(const base::Context&)> fn) {
  return core::NewTool("hook", "", "{}", [fn](const base::Context& ctx, const std::string&) {
    fn(ctx);
    return base::Result<std::string>("hooked");
  });
}

const std::string kWrite = R"({"path":"a.txt","content":"a\n"})";

TEST(Run, EveryWayARunEnds) {
  const base::Sentinel kVendor{"fake: 500 internal server error"};
  EndCase cases[] = {
      {"wall clock ends during a model call",
       [](FakeProvider& f, Config& c, const base::CancelFunc&) {
         c.budget.wall_clock = std::chrono::milliseconds(100);
         f.AddChat([](const base::Context& ctx, const chat::Request&) -> base::Result<chat::Response> {
           (void)ctx.Sleep(std::chrono::seconds(30));
           return base::Errorf("fake: {}", base::W{ctx.Err()});
         });
       },
       "parked", "timed_out", "", 0, nullptr},
      {"wall clock ends during a tool; the next step aborts",
       [](FakeProvider& f, Config& c, const base::CancelFunc&) {
         c.budget.wall_clock = std::chrono::milliseconds(100);
         c.extra["hook"] = Hook([](const base::Context& ctx) { (void)ctx.Sleep(std::chrono::seconds(30)); });
         f.AddResponse(Step({TC("h", "hook", "{}")})).AddResponse(Step({}, "never"));
       },
       "parked", "timed_out", "", 0, &core::ErrAborted},
      {"cancellation cuts a model call",
       [](FakeProvider& f, Config&, const base::CancelFunc& cancel) {
         f.AddChat([cancel](const base::Context& ctx, const chat::Request&) -> base::Result<chat::Response> {
           cancel();
           return base::Errorf("fake: {}", base::W{ctx.Err()});
         });
       },
       "parked", "timed_out", "", 0, nullptr},
      {"cancellation between steps",
       [](FakeProvider& f, Config& c, const base::CancelFunc& cancel) {
         c.extra["hook"] = Hook([cancel](const base::Context&) { cancel(); });
         f.AddResponse(Step({TC("h", "hook", "{}")})).AddResponse(Step({}, "never"));
       },
       "parked", "provider_error", "core: generation aborted: context canceled", 0, &core::ErrAborted},
      {"vendor error on the third step",
       [&kVendor](FakeProvider& f, Config&, const base::CancelFunc&) {
         f.AddResponse(Step({TC("1", "write", kWrite)}))
             .AddResponse(Step({TC("2", "read", R"({"path":"a.txt"})")}))
             .AddChatError(kVendor);
       },
       "parked", "provider_error", "fake: 500 internal server error", 0, &kVendor},
      {"gate parks",
       [](FakeProvider& f, Config& c, const base::CancelFunc&) {
         c.gate = {.commands = {{"never", {"false"}}}, .max_consecutive_failures = 1};
         f.AddResponse(Step({TC("1", "write", kWrite), TC("2", "finish", R"({"status":"passed","summary":"s"})")}))
             .AddResponse(Step({}, "never"));
       },
       "parked", "gate_parked", "[never] false\n", 1, nullptr},
      {"loop breaker stops",
       [](FakeProvider& f, Config&, const base::CancelFunc&) {
         std::vector<chat::ToolCall> calls;
         for (int i = 0; i < 6; ++i) calls.push_back(TC(std::to_string(i), "find", R"({"pattern":"*.txt"})"));
         f.AddResponse(Step(calls)).AddResponse(Step({}, "never"));
       },
       "parked", "loop_break",
       "tool \"find\" was called 6 times in a row with identical arguments and blocked 3 times without ever being "
       "justified - stopping the run to avoid a runaway loop",
       1, nullptr},
      {"model blocked",
       [](FakeProvider& f, Config& c, const base::CancelFunc&) {
         c.gate = {.commands = {{"never", {"false"}}}};
         f.AddResponse(Step({TC("1", "finish", R"({"status":"blocked","summary":"No spec."})")}));
       },
       "parked", "model_blocked", "", 1, nullptr},
      {"final gate fails",
       [](FakeProvider& f, Config& c, const base::CancelFunc&) {
         c.gate = {.commands = {{"check", {"sh", "-c", "test ! -e broken"}}}};
         f.AddResponse(Step({TC("1", "write", kWrite)}))
             .AddResponse(Step({TC("2", "shell", R"({"command":"touch broken"})"),
                                TC("3", "finish", R"({"status":"passed","summary":"s"})")}));
       },
       "parked", "gate_failed_final", "[check] sh -c test ! -e broken\n", 2, nullptr},
      {"finished",
       [](FakeProvider& f, Config& c, const base::CancelFunc&) {
         c.gate = {.commands = {{"check", {"test", "-e", "a.txt"}}}};
         f.AddResponse(Step({TC("1", "write", kWrite), TC("2", "finish", R"({"status":"passed","summary":"s"})")}));
       },
       "passed", "finished", "", 1, nullptr},
      {"idle",
       [](FakeProvider& f, Config&, const base::CancelFunc&) {
         f.AddResponse(Step({TC("1", "read", R"({"path":"a.txt"})")}, "Looking."))
             .AddResponse(Step({}, "Nothing to change."));
       },
       "idle", "idle", "Nothing to change.", 2, nullptr},
      {"step budget",
       [](FakeProvider& f, Config& c, const base::CancelFunc&) {
         c.budget.max_steps = 2;
         f.AddResponse(Step({TC("1", "write", kWrite)}))
             .AddResponse(Step({TC("2", "read", R"({"path":"a.txt"})")}))
             .AddResponse(Step({}, "never"));
       },
       "parked", "budget_exhausted", "stopped after 2/2 steps, 200 tokens", 2, nullptr},
      {"token budget",
       [](FakeProvider& f, Config& c, const base::CancelFunc&) {
         c.budget.max_tokens = 150;
         f.AddResponse(Step({TC("1", "write", kWrite)}))
             .AddResponse(Step({TC("2", "read", R"({"path":"a.txt"})")}))
             .AddResponse(Step({}, "never"));
       },
       "parked", "budget_exhausted", "stopped after 2/40 steps, 200 tokens", 2, nullptr},
      {"ended without finish",
       [](FakeProvider& f, Config&, const base::CancelFunc&) {
         f.AddResponse(Step({TC("1", "write", kWrite)}, "Writing.")).AddResponse(Step({}, ""));
       },
       "parked", "ended_without_finish", "Writing.", 2, nullptr},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeProvider fake;
    auto [ctx, cancel] = base::WithCancel(kBg);
    Config cfg{.provider = &fake, .work_dir = dir.path(), .mission = "m"};
    c.setup(fake, cfg, cancel);
    Outcome out = agentloop::Run(ctx, cfg);
    EXPECT_EQ(out.result.status, c.status);
    EXPECT_EQ(out.result.stop_reason, c.reason);
    EXPECT_EQ(out.result.detail, c.detail);
    EXPECT_EQ(out.result.iterations, c.iterations);
    if (c.error) {
      EXPECT_TRUE(base::Is(out.error, *c.error)) << out.error.message();
    } else {
      EXPECT_FALSE(out.error) << out.error.message();
    }
  }
}

TEST(Run, FailuresBeforeTheFirstModelCall) {
  auto rt = runtime::NewRuntime({});
  FakeProvider fake;
  struct Case {
    const char* name;
    Config cfg;
    std::string error;
  } cases[] = {
      {"nothing to resolve", Config{}, "agentloop: either Provider+Model or Runtime+ModelRef must be set"},
      {"runtime without reference", Config{.runtime = rt.get()},
       "agentloop: either Provider+Model or Runtime+ModelRef must be set"},
      {"unknown provider", Config{.runtime = rt.get(), .model_ref = "nope/m"}, ""},
      {"bad template", Config{.provider = &fake, .system_tmpl = "{{if .ReadOnly}}"},
       "agentloop: parse system template: template: system:1: unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = agentloop::Run(kBg, c.cfg);
    EXPECT_EQ(out.result.status, "");
    ASSERT_TRUE(out.error);
    if (c.error.empty()) {
      EXPECT_TRUE(base::Is(out.error, runtime::ErrProviderNotFound)) << out.error.message();
    } else {
      EXPECT_EQ(out.error.message(), c.error);
    }
  }
  EXPECT_TRUE(fake.requests().empty());
}

// A provider class whose adapters are the test's scripted provider.
class FakeClass : public runtime::ProviderClass {
 public:
  static std::shared_ptr<FakeProvider>& Current() {
    static auto* p = new std::shared_ptr<FakeProvider>();
    return *p;
  }
  std::string Name() const override { return "agentloop-test-fake"; }
  base::Result<runtime::ProviderSet> New(const base::Context&, const runtime::ProviderConfig&,
                                         const runtime::ModelInfo&) const override {
    return runtime::ProviderSet{.chat = Current()};
  }
  bool Supports(const runtime::Capability& cap) const override { return cap == "chat"; }
};

TEST(Run, ResolvesTheModelReferenceThroughTheRuntime) {
  runtime::RegisterClass(std::make_shared<FakeClass>());
  FakeClass::Current() = std::make_shared<FakeProvider>();
  FakeClass::Current()->AddResponse(Step({}, "Nothing to do."));
  runtime::Config rc;
  rc.providers["scripted"] = runtime::ProviderConfig{.id = "scripted", .class_name = "agentloop-test-fake"};
  auto rt = runtime::NewRuntime(rc);
  TempDir dir;
  Outcome out = agentloop::Run(kBg, Config{.runtime = rt.get(), .model_ref = "scripted/model-7", .work_dir = dir.path(),
                                .mission = "m", .read_only = true});
  ASSERT_FALSE(out.error) << out.error.message();
  EXPECT_EQ(out.result.status, "idle");
  auto reqs = FakeClass::Current()->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].model, "model-7");
  EXPECT_TRUE(Contains(reqs[0].messages[0].content, "This is an analysis mission - your tools are read-only."));
  FakeClass::Current().reset();
}

// What an adapter made of a tool's definition in one call is handed to the
// later steps of the run and to later runs offering the same definition, and
// not to a tool whose definition changed.
TEST(Run, ToolWireFormsOutliveTheRun) {
  static const char kKey = 0;  // the entries of this test's "adapter"
  struct Seen {
    std::string tool;
    bool kept;
  };
  std::vector<std::vector<Seen>> calls;
  auto encode = [&calls](const base::Context&, const chat::Request& req) -> base::Result<chat::Response> {
    std::vector<Seen>& seen = calls.emplace_back();
    for (const chat::Tool& t : req.tools) {
      seen.push_back({t.name, t.wire_cache.Find<std::string>(&kKey) != nullptr});
      t.wire_cache.Store(&kKey, std::make_shared<const std::string>(t.name));
    }
    return Step({}, "done");
  };
  auto kept = [&calls](std::size_t call, const std::string& tool) {
    for (const Seen& s : calls.at(call)) {
      if (s.tool == tool) return s.kept;
    }
    ADD_FAILURE() << tool << " not offered in call " << call;
    return false;
  };
  auto run = [&](const std::string& extra_description, int steps) {
    TempDir dir;
    FakeProvider fake;
    // Every step but the last calls the hook.
    for (int i = 1; i < steps; ++i) {
      fake.AddChat([&encode](const base::Context& ctx, const chat::Request& req) -> base::Result<chat::Response> {
        (void)encode(ctx, req);
        return Step({TC("h", "hook", "{}")});
      });
    }
    fake.AddChat(encode);
    Config cfg{.provider = &fake, .work_dir = dir.path(), .mission = "m"};
    cfg.extra["probe_extra"] = core::NewTool("probe_extra", extra_description, "{}", nullptr);
    cfg.extra["hook"] = Hook([](const base::Context&) {});
    Outcome out = agentloop::Run(kBg, cfg);
    EXPECT_FALSE(out.error) << out.error.message();
  };

  run("first", 2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(kept(0, "read"));
  EXPECT_TRUE(kept(1, "read"));  // the run's next step
  EXPECT_TRUE(kept(1, "probe_extra"));

  run("first", 1);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(kept(2, "read"));  // a later run
  EXPECT_TRUE(kept(2, "finish"));
  EXPECT_TRUE(kept(2, "probe_extra"));

  run("changed", 1);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_TRUE(kept(3, "read"));
  EXPECT_FALSE(kept(3, "probe_extra"));
}

}  // namespace
}  // namespace vantry::agentloop
