#include "vantry/core/stream_impl.h"

#include <gtest/gtest.h>

#include <atomic>

#include "vantry/testing/fake_provider.h"

namespace vantry::core {
namespace {

using testing::FakeProvider;
using testing::StreamItem;

std::vector<StreamPart> Drain(StreamResult& r) {
  std::vector<StreamPart> out;
  while (std::optional<StreamPart> p = r.full_stream.Recv(base::Context::Background())) out.push_back(std::move(*p));
  return out;
}

std::vector<std::string> Types(const std::vector<StreamPart>& parts) {
  std::vector<std::string> out;
  for (const StreamPart& p : parts) out.push_back(p.type);
  return out;
}

StreamItem Text(std::string s) { return StreamItem{.chunk = {.delta = std::move(s)}}; }
StreamItem Done(std::string reason, chat::Usage u) {
  return StreamItem{.chunk = {.finish_reason = std::move(reason), .usage = u, .done = true}};
}

std::shared_ptr<FakeProvider> NewProvider() { return std::make_shared<FakeProvider>(); }

TEST(StreamText, NoProvider) {
  auto got = StreamText(base::Context::Background(), nullptr, {});
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().SameAs(ErrNoProvider));
}

TEST(StreamText, TextAnswer) {
  auto p = NewProvider();
  chat::Usage u{.prompt_tokens = 4, .completion_tokens = 2, .total_tokens = 6, .cached_tokens = 1};
  p->AddStream({Text("Hel"), Text("lo"), Done("stop", u)});
  auto r = StreamText(base::Context::Background(), p, {.model = "m", .prompt = "hi"});
  ASSERT_TRUE(r.ok());
  std::vector<StreamPart> parts = Drain(*r);
  EXPECT_EQ(Types(parts), (std::vector<std::string>{"start-step", "text-delta", "text-delta", "finish-step", "finish"}));
  const StepResult& step = *parts[3].step_result;
  EXPECT_EQ(step.text, "Hello");
  EXPECT_EQ(step.usage, u);
  ASSERT_TRUE(step.parts);
  EXPECT_EQ(chat::Text(step.parts), "Hello");
  EXPECT_EQ(parts[4].finish_reason, "stop");
  EXPECT_EQ(*parts[4].total_usage, (chat::Usage{.prompt_tokens = 4, .completion_tokens = 2, .total_tokens = 6}));

  UsageOutcome usage = r->usage(base::Context::Background());
  EXPECT_FALSE(usage.error);
  EXPECT_EQ(usage.usage.total_tokens, 6);
  EXPECT_EQ(r->finish_reason(base::Context::Background()).reason, "stop");
  std::vector<std::string> texts;
  while (auto t = r->text_stream.Recv(base::Context::Background())) texts.push_back(*t);
  EXPECT_EQ(texts, (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_EQ(p->streams_closed(), 1);
  EXPECT_FALSE(p->requests()[0].stream);
}

TEST(StreamText, ChunkOrderWarningsReasoningAndEOFWithoutDone) {
  auto p = NewProvider();
  p->AddStream({StreamItem{.chunk = {.delta = "a",
                                      .reasoning_delta = "think",
                                      .warnings = {{.message = "w1"}, {.message = "w2"}}}},
                StreamItem{.chunk = {.reasoning_delta = "ing"}}});  // ends with EOF, no Done
  auto r = StreamText(base::Context::Background(), p, {});
  ASSERT_TRUE(r.ok());
  std::vector<StreamPart> parts = Drain(*r);
  EXPECT_EQ(Types(parts), (std::vector<std::string>{"start-step", "text-delta", "reasoning-delta", "warning",
                                                   "warning", "reasoning-delta", "finish-step", "finish"}));
  const StepResult& step = *parts[6].step_result;
  EXPECT_EQ(step.reasoning, "thinking");
  EXPECT_EQ(step.warnings.size(), 2u);
  ASSERT_EQ(step.parts->size(), 2u);
  EXPECT_TRUE(std::holds_alternative<chat::ReasoningPart>((*step.parts)[0]));
  EXPECT_TRUE(std::holds_alternative<chat::TextPart>((*step.parts)[1]));
  EXPECT_EQ(parts[7].finish_reason, "stop");
}

TEST(StreamText, ToolStepsAndReasoningOnly) {
  auto p = NewProvider();
  p->AddStream({
      StreamItem{.chunk = {.reasoning_delta = "plan",
                           .tool_call_deltas = {{.index = 1, .id = "b", .name = "read", .args_delta = "{\"p\""}}}},
      StreamItem{.chunk = {.tool_call_deltas = {{.index = 0, .name = "read", .args_delta = "{}"},
                                                {.index = 1, .args_delta = ":1}"}},
                           .provider_metadata = {{"fake", nlohmann::json{{"sig", "s"}}}}}},
      Done("tool_calls", {.prompt_tokens = 1, .completion_tokens = 1, .total_tokens = 2}),
  });
  p->AddStream({Text("done"), Done("stop", {.prompt_tokens = 3, .completion_tokens = 1, .total_tokens = 4})});
  std::vector<int> closed_at_exec;
  auto tool = NewTool("read", "", "", [&](const base::Context&, const std::string& in) {
    closed_at_exec.push_back(p->streams_closed());
    return base::Result<std::string>("got " + in);
  });
  auto r = StreamText(base::Context::Background(), p, {.tools = {{"read", tool}}, .max_steps = 3});
  ASSERT_TRUE(r.ok());
  std::vector<StreamPart> parts = Drain(*r);
  EXPECT_EQ(Types(parts),
            (std::vector<std::string>{"start-step", "reasoning-delta", "tool-call", "tool-call", "tool-result",
                                      "tool-result", "finish-step", "start-step", "text-delta", "finish-step",
                                      "finish"}));
  EXPECT_EQ(parts[2].tool_call->tool_call_id, "call_0");
  EXPECT_EQ(parts[3].tool_call->tool_call_id, "b");
  EXPECT_EQ(parts[3].tool_call->input, "{\"p\":1}");
  EXPECT_EQ(parts[5].tool_result->output, "got {\"p\":1}");
  EXPECT_EQ(closed_at_exec, (std::vector<int>{1, 1}));  // the stream is closed before tools run
  const StepResult& first = *parts[6].step_result;
  EXPECT_EQ(first.finish_reason, "tool-calls");
  ASSERT_EQ(first.parts->size(), 1u);  // reasoning only, no text part
  EXPECT_TRUE(std::holds_alternative<chat::ReasoningPart>((*first.parts)[0]));

  const chat::Message assistant = p->requests()[1].messages.at(0);
  EXPECT_EQ(assistant.role, "assistant");
  ASSERT_TRUE(assistant.parts);
  ASSERT_EQ(assistant.parts->size(), 1u);
  EXPECT_EQ(assistant.tool_calls.size(), 2u);
  EXPECT_TRUE(assistant.provider_options.count("fake"));
  EXPECT_EQ(p->requests()[1].messages.size(), 3u);
  EXPECT_EQ(*parts[10].total_usage, (chat::Usage{.prompt_tokens = 4, .completion_tokens = 2, .total_tokens = 6}));
  EXPECT_EQ(r->finish_reason(base::Context::Background()).reason, "stop");
}

TEST(StreamText, Failures) {
  const struct {
    const char* name;
    std::function<void(FakeProvider&)> script;
    std::vector<std::string> want_types;
    std::string want_err;
  } cases[] = {
      {"ChatStream fails", [](FakeProvider& p) { p.AddStreamError(base::Wrap(chat::ErrAuthFailed, "fake")); },
       {"start-step", "error"}, "fake: chat: authentication failed"},
      {"Next fails", [](FakeProvider& p) { p.AddStream({Text("a"), StreamItem{.error = base::Error::New("reset")}}); },
       {"start-step", "text-delta", "error"}, "reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = NewProvider();
    c.script(*p);
    auto r = StreamText(base::Context::Background(), p, {});
    ASSERT_TRUE(r.ok());
    std::vector<StreamPart> parts = Drain(*r);
    EXPECT_EQ(Types(parts), c.want_types);
    EXPECT_EQ(parts.back().error.message(), c.want_err);
    UsageOutcome u = r->usage(base::Context::Background());
    ReasonOutcome f = r->finish_reason(base::Context::Background());
    EXPECT_EQ(u.usage, chat::Usage{});
    EXPECT_EQ(u.error.message(), c.want_err);
    EXPECT_TRUE(f.error.SameAs(parts.back().error));
    EXPECT_EQ(f.reason, "error");
    EXPECT_EQ(p->streams_opened(), p->streams_closed());
  }
}

TEST(StreamText, ContextEndedBeforeFirstStep) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto p = NewProvider();
  auto r = StreamText(ctx, p, {});
  ASSERT_TRUE(r.ok());
  std::vector<StreamPart> parts = Drain(*r);
  // The abort part may or may not find room once the context has ended.
  if (!parts.empty()) {
    EXPECT_EQ(Types(parts), (std::vector<std::string>{"abort"}));
  }
  ReasonOutcome f = r->finish_reason(base::Context::Background());
  EXPECT_EQ(f.reason, "error");
  EXPECT_EQ(f.error.message(), "core: generation aborted: context canceled");
  EXPECT_TRUE(base::Is(f.error, ErrAborted));
  EXPECT_TRUE(p->requests().empty());
}

// 130 chunks, nobody reads: the producer fills its output and FullStream, then
// waits. Ending the context aborts it; the consumer then reads to the end.
TEST(StreamText, ContextEndsWhileSendWaits) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto p = NewProvider();
  std::vector<StreamItem> items;
  for (int i = 0; i < 130; ++i) items.push_back(Text("x"));
  p->AddStream(items);
  auto r = StreamText(ctx, p, {});
  ASSERT_TRUE(r.ok());
  // The generation cannot end while nobody reads: the futures stay pending.
  auto [short_ctx, short_cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(20));
  UsageOutcome pending = r->usage(short_ctx);
  EXPECT_TRUE(base::Is(pending.error, base::ErrDeadlineExceeded));
  cancel();
  std::vector<StreamPart> parts = Drain(*r);
  for (const StreamPart& part : parts) EXPECT_NE(part.type, "finish");
  ReasonOutcome f = r->finish_reason(base::Context::Background());
  EXPECT_EQ(f.reason, "error");
  // Either the waiting send saw the context end (the part is lost, the error
  // is the abort), or room came first and the next model read failed with the
  // context's error (whose "error" part may then be lost in turn).
  if (base::Is(f.error, ErrAborted)) {
    EXPECT_EQ(f.error.message(), "core: generation aborted: context canceled");
  } else {
    EXPECT_TRUE(f.error.SameAs(base::ErrCanceled)) << f.error.message();
    if (parts.back().type == "error") {
      EXPECT_TRUE(f.error.SameAs(parts.back().error));
    }
  }
  EXPECT_EQ(p->streams_closed(), 1);
}

// Nobody reads until the generation is over. FullStream takes 64 parts, so
// once that many are sent the next send finds it full whatever the timing:
// ending the context just before it loses exactly that part.
TEST(StreamText, ContextEndsWhileOutputIsFull) {
  constexpr int kBuffered = static_cast<int>(streamBufferSize);
  const chat::Usage u{.prompt_tokens = 5, .completion_tokens = 1, .total_tokens = 6, .cached_tokens = 2};
  const struct {
    const char* name;
    int other_parts;      // parts sent besides the text deltas before the lost one
    bool cancel_in_tool;  // else the stop condition ends the context
    const char* want_last;
    const char* want_reason;
    chat::Usage want_usage;
    std::string want_err;
  } cases[] = {
      {"a step's part is lost: the generation aborts", 2, true, "tool-call", "error", {},
       "core: generation aborted: context canceled"},
      {"the finish part is lost: the outcome stands", 4, false, "finish-step", "tool-calls",
       {.prompt_tokens = 5, .completion_tokens = 1, .total_tokens = 6}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto p = NewProvider();
    std::vector<StreamItem> items;
    for (int i = 0; i < kBuffered - c.other_parts; ++i) items.push_back(Text("x"));
    items.push_back(StreamItem{.chunk = {.tool_call_deltas = {{.index = 0, .id = "c1", .name = "t"}},
                                         .finish_reason = "tool_calls",
                                         .usage = u,
                                         .done = true}});
    p->AddStream(items);
    auto tool = NewTool("t", "", "", [&, cancel = cancel](const base::Context&, const std::string&) {
      if (c.cancel_in_tool) cancel();
      return base::Result<std::string>("ok");
    });
    StopCondition stop = [cancel = cancel](const std::vector<StepResult>&) {
      cancel();
      return true;
    };
    auto r = StreamText(ctx, p, {.tools = {{"t", tool}}, .stop_when = stop});
    ASSERT_TRUE(r.ok());
    UsageOutcome usage = r->usage(base::Context::Background());  // the end comes without a reader
    ReasonOutcome reason = r->finish_reason(base::Context::Background());
    std::vector<StreamPart> parts = Drain(*r);
    ASSERT_EQ(static_cast<int>(parts.size()), kBuffered);
    EXPECT_EQ(parts.back().type, c.want_last);
    EXPECT_EQ(reason.reason, c.want_reason);
    EXPECT_EQ(usage.usage, c.want_usage);
    EXPECT_EQ(usage.error.message(), c.want_err);
    EXPECT_EQ(reason.error.message(), c.want_err);
    if (!c.want_err.empty()) {
      EXPECT_TRUE(base::Is(usage.error, ErrAborted));
    }
    EXPECT_EQ(p->streams_closed(), 1);
  }
}

TEST(StreamText, UnreadTextStreamKeepsFirst64) {
  auto p = NewProvider();
  std::vector<StreamItem> items;
  for (int i = 0; i < 100; ++i) items.push_back(Text(std::to_string(i)));
  p->AddStream(items);
  auto r = StreamText(base::Context::Background(), p, {});
  ASSERT_TRUE(r.ok());
  std::vector<StreamPart> parts = Drain(*r);
  EXPECT_EQ(parts.back().type, "finish");
  std::vector<std::string> texts;
  while (auto t = r->text_stream.Recv(base::Context::Background())) texts.push_back(*t);
  ASSERT_EQ(texts.size(), 64u);
  EXPECT_EQ(texts.front(), "0");
  EXPECT_EQ(texts.back(), "63");
}

// Dropping a result unread must end its generation wherever it is: waiting
// on a blocked model read, on a full channel, or inside a tool.
TEST(StreamText, DestroyedUnreadEndsAndJoins) {
  enum class Where { kBlockedRead, kFullChannels, kInTool, kImmediately };
  for (Where where : {Where::kBlockedRead, Where::kFullChannels, Where::kInTool, Where::kImmediately}) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(static_cast<int>(where));
      auto p = NewProvider();
      std::vector<StreamItem> items;
      std::atomic<bool> in_tool{false};
      ToolSet tools;
      switch (where) {
        case Where::kBlockedRead:
          items = {Text("a"), StreamItem{.block = true}};
          break;
        case Where::kFullChannels:
        case Where::kImmediately:
          for (int i = 0; i < 200; ++i) items.push_back(Text("x"));
          break;
        case Where::kInTool:
          items = {StreamItem{.chunk = {.tool_call_deltas = {{.index = 0, .name = "wait"}}}}};
          tools["wait"] = NewTool("wait", "", "", [&](const base::Context& c, const std::string&) {
            in_tool = true;
            std::mutex mu;
            std::condition_variable_any cv;
            std::unique_lock lock(mu);
            c.Wait(cv, lock, [] { return false; });
            return base::Result<std::string>(c.Err());
          });
          break;
      }
      p->AddStream(items);
      std::optional<UsageFuture> usage;
      {
        auto r = StreamText(base::Context::Background(), p, {.tools = tools});
        ASSERT_TRUE(r.ok());
        usage = r->usage;
        if (where == Where::kBlockedRead || where == Where::kFullChannels) {
          // Wait for the first part so the producer is under way.
          ASSERT_TRUE(r->text_stream.Recv(base::Context::Background()));
        }
        if (where == Where::kInTool) {
          while (!in_tool) std::this_thread::yield();
        }
      }  // destroyed here: must not hang
      EXPECT_EQ(p->streams_opened(), p->streams_closed());
      UsageOutcome u = (*usage)(base::Context::Background());  // released, also after destruction
      if (u.error) {
        EXPECT_TRUE(base::Is(u.error, ErrAborted) || base::Is(u.error, base::ErrCanceled)) << u.error.message();
      }
    }
  }
}

TEST(StreamPartJSON, ErrorTextRoundTrip) {
  StreamPart part{.type = "error", .error = base::Wrap(chat::ErrRateLimited, "fake"), .error_string = "ignored"};
  base::Result<std::string> text = base::json::Marshal(part);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"type":"error","error":"fake: chat: rate limited"})");
  StreamPart back;
  ASSERT_FALSE(base::json::Unmarshal(*text, back));
  EXPECT_EQ(back.error_string, "fake: chat: rate limited");
  EXPECT_EQ(back.error.message(), "fake: chat: rate limited");
  EXPECT_FALSE(base::Is(back.error, chat::ErrRateLimited));

  EXPECT_EQ(*base::json::Marshal(StreamPart{.type = "start-step", .error_string = "x"}), R"({"type":"start-step"})");
  StreamPart finish{.type = "finish", .finish_reason = "stop", .total_usage = chat::Usage{.total_tokens = 3}};
  EXPECT_EQ(*base::json::Marshal(finish),
            R"({"type":"finish","finish_reason":"stop","total_usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":3}})");
  ASSERT_FALSE(base::json::Unmarshal(R"({"type":"finish","error":""})", back = StreamPart{}));
  EXPECT_FALSE(back.error);
}

}  // namespace
}  // namespace vantry::core
