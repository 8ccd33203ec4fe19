#include "vantry/core/generate.h"

#include <limits>
#include <gtest/gtest.h>

#include "vantry/core/loop_internal.h"
#include "vantry/testing/fake_provider.h"

namespace vantry::core {
namespace {

using testing::FakeProvider;

chat::Response CallTool(const std::string& id, const std::string& name, std::string finish = "tool_calls") {
  return chat::Response{.content = "",
                        .tool_calls = {{.id = id, .name = name, .arguments = R"({"x":1})"}},
                        .finish_reason = std::move(finish),
                        .usage = {.prompt_tokens = 10, .completion_tokens = 2, .total_tokens = 12}};
}

chat::Response Answer(const std::string& text, std::string finish = "stop") {
  return chat::Response{.content = text,
                        .finish_reason = std::move(finish),
                        .usage = {.prompt_tokens = 20, .completion_tokens = 5, .total_tokens = 25}};
}

// A tool that records its inputs and answers "ok:<input>".
struct Recorder {  // NOLINT
  std::vector<std::string> inputs;
  std::shared_ptr<Tool> Make(const std::string& name) {
    return NewTool(name, "d", R"({"type":"object"})", [this](const base::Context&, const std::string& in) {
      inputs.push_back(in);
      return base::Result<std::string>("ok:" + in);
    });
  }
};

TEST(MapFinishReason, Table) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "stop"},           {"stop", "stop"},           {"end_turn", "stop"},
      {"length", "length"},   {"max_tokens", "length"},   {"safety", "content-filter"},
      {"content-filter", "content-filter"}, {"content_filter", "content-filter"},
      {"tool_use", "tool-calls"}, {"tool-calls", "tool-calls"}, {"tool_calls", "tool-calls"},
      {"error", "error"},     {"STOP", "other"},          {"recitation", "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(mapFinishReason(c.in), c.want);
  }
  EXPECT_EQ(stepFinishReason("stop", true), "tool-calls");
}

TEST(StopConditions, CountAndAny) {
  std::vector<StepResult> two(2);
  EXPECT_TRUE(StepCountIs(2)(two));
  EXPECT_FALSE(StepCountIs(3)(two));
  int asked = 0;
  StopCondition counting = [&](const std::vector<StepResult>&) { return ++asked, false; };
  EXPECT_TRUE(AnyCondition(StepCountIs(1), counting)(two));
  EXPECT_EQ(asked, 0);  // later conditions are not asked once one holds
  EXPECT_FALSE(AnyCondition(counting, StepCountIs(5))(two));
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(AnyCondition()(two));
}

TEST(GenerateText, NoProvider) {
  auto got = GenerateText(base::Context::Background(), nullptr, {});
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().SameAs(ErrNoProvider));
}

TEST(GenerateText, StepLimits) {
  const struct {
    const char* name;
    std::int64_t max_steps;
    bool never_stop;  // StopWhen that is never true
    int tool_turns;   // answers asking for a tool before a final text answer
    int want_calls;   // model calls
    const char* want_reason;
  } cases[] = {
      {"max 0 runs one step and its tools", 0, false, 5, 1, "tool-calls"},
      {"max 3 with a model that always calls", 3, false, 5, 3, "tool-calls"},
      {"StopWhen never true ignores MaxSteps", 1, true, 3, 4, "stop"},
      {"plain answer", 3, false, 0, 1, "stop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider p;
    for (int i = 0; i < c.tool_turns; ++i) p.AddResponse(CallTool("c" + std::to_string(i), "read"));
    p.AddResponse(Answer("done"));
    Recorder rec;
    GenerateOptions opts{.model = "m", .prompt = "go", .tools = {{"read", rec.Make("read")}}, .max_steps = c.max_steps};
    if (c.never_stop) opts.stop_when = [](const std::vector<StepResult>&) { return false; };
    auto got = GenerateText(base::Context::Background(), &p, opts);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(static_cast<int>(p.requests().size()), c.want_calls);
    EXPECT_EQ(got->steps.size(), p.requests().size());
    EXPECT_EQ(got->finish_reason, c.want_reason);
    int executed = std::min(c.tool_turns, c.want_calls);
    EXPECT_EQ(static_cast<int>(rec.inputs.size()), executed);
    EXPECT_EQ(static_cast<int>(got->tool_results.size()), executed);
    EXPECT_EQ(static_cast<int>(got->tool_calls.size()), executed);
  }
}

TEST(GenerateText, ConversationRequestsAndResult) {
  FakeProvider p;
  chat::Response first = CallTool("c1", "read", "stop");  // a call makes the reason "tool-calls"
  first.tool_calls.push_back({.id = "c2", .name = "missing", .arguments = "{}"});
  first.tool_calls.push_back({.id = "c3", .name = "broken", .arguments = "{}"});
  first.tool_calls.push_back({.id = "c4", .name = "noexec", .arguments = "{}"});
  first.tool_calls.push_back({.id = "c5", .name = "empty", .arguments = "{}"});
  first.provider_metadata = {{"fake", nlohmann::json{{"sig", "abc"}}}};
  first.usage.cached_tokens = 7;
  first.warnings = {{.message = "fake: dropped", .type = "unsupported-option"}};
  first.parts = chat::Parts{chat::ReasoningPart{.text = "hm"}};
  p.AddResponse(first);
  chat::Response second = Answer("final", "end_turn");
  second.usage.cache_creation_tokens = 3;
  second.parts = chat::Parts{chat::ReasoningPart{.text = "a"}, chat::TextPart{.text = "final"}, chat::ReasoningPart{.text = "b"}};
  p.AddResponse(second);

  Recorder rec;
  GenerateOptions opts{
      .model = "m-1",
      .system = "be brief",
      .prompt = "do it",
      .messages = {{.role = chat::RoleUser, .content = "earlier"}},
      .tools = {{"read", rec.Make("read")},
                {"broken", NewTool("broken", "", "", [](const base::Context&, const std::string&) {
                   return base::Result<std::string>(base::Error::New("disk on fire"));
                 })},
                {"noexec", NewTool("noexec", "", "", nullptr)},
                {"empty", nullptr}},
      .max_steps = 5,
      .temperature = 0.5f,
      .max_tokens = 100,
      .provider_options = {{"fake", nlohmann::json{{"k", 1}}}},
  };
  auto got = GenerateText(base::Context::Background(), &p, opts);
  ASSERT_TRUE(got.ok()) << got.error().message();

  std::vector<chat::Request> reqs = p.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const chat::Request& r0 = reqs[0];
  EXPECT_EQ(r0.model, "m-1");
  EXPECT_EQ(r0.max_tokens, 100);
  EXPECT_EQ(r0.temperature, 0.5f);
  EXPECT_EQ(r0.top_p, 0.0f);
  EXPECT_FALSE(r0.stream);
  EXPECT_FALSE(r0.tool_choice);
  EXPECT_TRUE(r0.provider_options.count("fake"));
  ASSERT_EQ(r0.tools.size(), 3u);  // the empty entry is not offered
  EXPECT_EQ(r0.tools[2].name, "read");
  EXPECT_EQ(r0.tools[2].parameters, R"({"type":"object"})");
  ASSERT_EQ(r0.messages.size(), 3u);
  EXPECT_EQ(r0.messages[0].role, "system");
  EXPECT_EQ(r0.messages[1].content, "earlier");
  EXPECT_EQ(r0.messages[2].role, "user");
  EXPECT_EQ(r0.messages[2].content, "do it");

  const std::vector<chat::Message>& m = reqs[1].messages;
  ASSERT_EQ(m.size(), 3u + 1 + 5);
  const chat::Message& assistant = m[3];
  EXPECT_EQ(assistant.role, "assistant");
  EXPECT_EQ(assistant.tool_calls.size(), 5u);
  ASSERT_TRUE(assistant.provider_options.count("fake"));  // metadata goes back to the vendor
  EXPECT_EQ(assistant.provider_options.at("fake").json()->at("sig"), "abc");
  ASSERT_TRUE(assistant.parts);
  const char* want_content[] = {
      "ok:{\"x\":1}",
      "core: tool not found: \"missing\"",
      "disk on fire",
      "core: tool execution failed: tool \"noexec\" has no Execute function",
      "core: tool not found: \"empty\"",
  };
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const chat::Message& tm = m[4 + i];
    EXPECT_EQ(tm.role, "tool");
    EXPECT_EQ(tm.content, want_content[i]);
    EXPECT_EQ(tm.tool_call_id, "c" + std::to_string(i + 1));
    EXPECT_EQ(tm.name, first.tool_calls[i].name);
  }
  ASSERT_EQ(got->tool_results.size(), 5u);
  EXPECT_EQ(got->tool_results[0].output, "ok:{\"x\":1}");
  EXPECT_EQ(got->tool_results[2].error, "disk on fire");
  EXPECT_EQ(got->tool_results[2].output, "");

  EXPECT_EQ(got->steps[0].finish_reason, "tool-calls");
  EXPECT_EQ(got->steps[0].reasoning, "hm");
  EXPECT_EQ(got->steps[0].usage.cached_tokens, 7);
  EXPECT_EQ(got->steps[1].step_number, 1);
  EXPECT_EQ(got->finish_reason, "stop");
  EXPECT_EQ(got->text, "final");
  EXPECT_EQ(got->reasoning, "ab");
  EXPECT_EQ(got->parts->size(), 3u);
  EXPECT_EQ(got->total_usage, (chat::Usage{.prompt_tokens = 30, .completion_tokens = 7, .total_tokens = 37}));
  EXPECT_EQ(got->warnings.size(), 1u);
  EXPECT_EQ(got->tool_calls[1], (ToolCall{.tool_call_id = "c2", .tool_name = "missing", .input = "{}"}));
}

// The messages the loop appends to its own conversation are sealed, so that
// adapters reuse their kept wire forms without comparing them; what the
// caller gave (copied in) is not.
TEST(GenerateText, SealsTheMessagesItAppends) {
  FakeProvider p;
  p.AddResponse(CallTool("c1", "read"));
  std::vector<bool> sealed;
  p.AddChat([&](const base::Context&, const chat::Request& req) {
    for (const chat::Message& m : req.messages) sealed.push_back(m.wire_cache.sealed());
    return base::Result<chat::Response>(Answer("done"));
  });
  chat::Message given{.role = chat::RoleUser, .content = "earlier"};
  given.wire_cache.Seal();
  Recorder rec;
  GenerateOptions opts{.model = "m",
                       .system = "s",
                       .prompt = "p",
                       .messages = {given},
                       .tools = {{"read", rec.Make("read")}},
                       .max_steps = 3};
  ASSERT_TRUE(GenerateText(base::Context::Background(), &p, opts).ok());
  EXPECT_EQ(sealed, (std::vector<bool>{false, false, false, true, true}));
}

TEST(GenerateText, UsageTotalsSaturate) {
  // Token counts are the vendor's word; absurd ones must not overflow the sum.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  FakeProvider p;
  chat::Response first = CallTool("c1", "t");
  first.usage = {.prompt_tokens = kMax, .completion_tokens = 1, .total_tokens = kMax};
  chat::Response last = Answer("done");
  last.usage = {.prompt_tokens = kMax, .completion_tokens = 2, .total_tokens = 5};
  p.AddResponse(first);
  p.AddResponse(last);
  Recorder rec;
  auto got = GenerateText(base::Context::Background(), &p, {.tools = {{"t", rec.Make("t")}}, .max_steps = 5});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->total_usage, (chat::Usage{.prompt_tokens = kMax, .completion_tokens = 3, .total_tokens = kMax}));
}

TEST(GenerateText, EmptyConversationAndProviderError) {
  FakeProvider p;
  p.AddChatError(base::Wrap(chat::ErrAuthFailed, "fake: status 401"));
  auto got = GenerateText(base::Context::Background(), &p, {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "fake: status 401: chat: authentication failed");
  EXPECT_TRUE(base::Is(got.error(), chat::ErrAuthFailed));
  ASSERT_EQ(p.requests().size(), 1u);
  EXPECT_TRUE(p.requests()[0].messages.empty());
}

TEST(GenerateText, ContextEndedBeforeStep) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  FakeProvider p;
  auto got = GenerateText(ctx, &p, {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "core: generation aborted: context canceled");
  EXPECT_TRUE(base::Is(got.error(), ErrAborted));
  EXPECT_FALSE(base::Is(got.error(), base::ErrCanceled));
  EXPECT_TRUE(p.requests().empty());
}

// A tool that ends the generation's context while it runs stops the step's
// calls; the next step reports the abort.
TEST(GenerateText, ToolCancelledWithTheGeneration) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  FakeProvider p;
  chat::Response calls = CallTool("c1", "first");
  calls.tool_calls.push_back({.id = "c2", .name = "stop"});
  calls.tool_calls.push_back({.id = "c3", .name = "first"});
  p.AddResponse(calls);
  int ran = 0;
  base::CancelFunc stop = cancel;  // the stop tool ends whichever generation runs
  ToolSet tools{{"first", NewTool("first", "", "", [&](const base::Context&, const std::string&) {
                   ++ran;
                   return base::Result<std::string>("fine");
                 })},
                {"stop", NewTool("stop", "", "", [&](const base::Context& c, const std::string&) {
                   stop();
                   return base::Result<std::string>(base::Wrap(c.Err(), "read stdin"));
                 })}};
  auto got = GenerateText(ctx, &p, {.tools = tools, .max_steps = 5});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "core: generation aborted: context canceled");
  EXPECT_EQ(ran, 1);  // the call after the cancelled one did not run
  EXPECT_EQ(p.requests().size(), 1u);

  // With the stop condition met the generation ends without error, keeping
  // the results made before the cancelled call.
  auto [ctx2, cancel2] = base::WithCancel(base::Context::Background());
  stop = cancel2;
  p.AddResponse(calls);
  got = GenerateText(ctx2, &p, {.tools = tools, .max_steps = 1});
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->tool_results.size(), 1u);
  EXPECT_EQ(got->tool_results[0].output, "fine");
}

// A tool's own time-out while the generation runs on is an ordinary failure:
// every call gets its tool message and the generation goes on.
TEST(GenerateText, ToolTimeoutWhileGenerationLives) {
  FakeProvider p;
  chat::Response calls = CallTool("c1", "slow");
  calls.tool_calls.push_back({.id = "c2", .name = "read"});
  p.AddResponse(calls);
  p.AddResponse(Answer("recovered"));
  Recorder rec;
  ToolSet tools{{"slow", NewTool("slow", "", "", [](const base::Context& c, const std::string&) {
                   auto [tctx, tcancel] = base::WithTimeout(c, std::chrono::nanoseconds(0));
                   base::Error err = tctx.Err();
                   return base::Result<std::string>(base::Errorf("run test: {}", base::W{err}));
                 })},
                {"read", rec.Make("read")}};
  auto got = GenerateText(base::Context::Background(), &p, {.tools = tools, .max_steps = 5});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->text, "recovered");
  ASSERT_EQ(got->tool_results.size(), 2u);
  EXPECT_EQ(got->tool_results[0].error, "run test: context deadline exceeded");
  const std::vector<chat::Message> next = p.requests()[1].messages;
  ASSERT_EQ(next.size(), 3u);
  EXPECT_EQ(next[1].content, "run test: context deadline exceeded");
  EXPECT_EQ(next[2].tool_call_id, "c2");
}

}  // namespace
}  // namespace vantry::core
