#include "vantry/core/stream_impl.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "vantry/chat/tools.h"
#include "vantry/core/loop_internal.h"

namespace vantry::core {
namespace internal {

// What the producer leaves for the futures. Written by the producer only,
// before `done` is set; read by the futures only after.
struct Outcome {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  chat::Usage usage;
  FinishReason reason;
  base::Error error;

  template <typename R>
  R Await(const base::Context& ctx, R (*pick)(const Outcome&)) {
    std::unique_lock lock(mu);
    if (!ctx.Wait(cv, lock, [&] { return done; })) return R{{}, ctx.Err()};
    return pick(*this);
  }
};

// The task of one generation and what it shares with the reader. The
// producer hands each part straight to the full stream and then offers its
// text to the text stream: no task of its own stands between them.
class StreamTasks {
 public:
  StreamTasks(const base::Context& parent, std::shared_ptr<chat::Provider> provider, GenerateOptions opts)
      : provider_(std::move(provider)), opts_(std::move(opts)) {
    auto [ctx, cancel] = base::WithCancel(parent);
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }

  // Ends the generation early when it is still running, then joins its task.
  ~StreamTasks() {
    cancel_();
    full_->Abandon();
    text_->Abandon();
    if (producer_.joinable()) producer_.join();
  }

  void Start() {
    producer_ = std::jthread([this] { Produce(); });
  }

  std::shared_ptr<Channel<StreamPart>> full_ = std::make_shared<Channel<StreamPart>>(streamBufferSize);
  std::shared_ptr<Channel<std::string>> text_ = std::make_shared<Channel<std::string>>(streamBufferSize);
  std::shared_ptr<Outcome> outcome_ = std::make_shared<Outcome>();

 private:
  void Produce() {
    Run();
    {
      std::lock_guard lock(outcome_->mu);
      outcome_->done = true;
    }
    outcome_->cv.notify_all();
    text_->Close();
    full_->Close();
  }

  bool Send(StreamPart part) {
    bool text = part.type == StreamPartTextDelta && !part.text_delta.empty() && !text_->Full();
    std::string delta = text ? part.text_delta : std::string();
    if (!full_->Send(ctx_, std::move(part))) return false;
    if (text) text_->TrySend(std::move(delta));
    return true;
  }

  // A part of a step could not be sent because the context ended.
  void Abort() {
    outcome_->error = abortedError(ctx_);
    outcome_->reason = FinishReasonError;
  }

  // Records a failure and sends it as the last part.
  void Fail(const char* type, base::Error err) {
    outcome_->error = err;
    outcome_->reason = FinishReasonError;
    Send(StreamPart{.type = type, .error = std::move(err)});
  }

  void Run() {
    const StopCondition stop = effectiveStopCondition(opts_);
    std::vector<chat::Message> conversation = buildBaseMessages(opts_);
    std::vector<chat::Tool> tools = toolsToChat(opts_.tools);
    chat::Usage total;
    std::vector<StepResult> steps;

    for (std::int64_t step_number = 0;; ++step_number) {
      if (ctx_.Done()) return Fail(StreamPartAbort, abortedError(ctx_));
      if (!Send(StreamPart{.type = StreamPartStartStep})) return Abort();

      chat::Request req = stepRequest(opts_, std::move(conversation), tools);
      base::Result<std::unique_ptr<chat::Stream>> opened = provider_->ChatStream(ctx_, req);
      keepToolWireForms(opts_.tools, tools, req.tools);
      conversation = std::move(req.messages);
      if (!opened.ok()) return Fail(StreamPartError, opened.error());
      std::unique_ptr<chat::Stream> stream = std::move(*opened);

      StepResult step;
      step.step_number = step_number;
      std::string reason_text;
      std::vector<chat::ToolCallDelta> fragments;
      chat::ProviderOptions metadata;
      for (;;) {
        base::Result<chat::Chunk> next = stream->Next(ctx_);
        if (!next.ok()) {
          if (base::Is(next.error(), chat::ErrEOF)) break;
          stream->Close();
          return Fail(StreamPartError, next.error());
        }
        chat::Chunk& chunk = *next;
        bool sent = true;
        if (!chunk.delta.empty()) {
          step.text += chunk.delta;
          sent = Send(StreamPart{.type = StreamPartTextDelta, .text_delta = std::move(chunk.delta)});
        }
        if (sent && !chunk.reasoning_delta.empty()) {
          step.reasoning += chunk.reasoning_delta;
          sent = Send(StreamPart{.type = StreamPartReasoningDelta, .reasoning_delta = std::move(chunk.reasoning_delta)});
        }
        if (sent) {
          step.warnings.insert(step.warnings.end(), chunk.warnings.begin(), chunk.warnings.end());
          for (chat::Warning& w : chunk.warnings) {
            if (!(sent = Send(StreamPart{.type = StreamPartWarning, .warning = std::move(w)}))) break;
          }
        }
        if (!sent) {
          stream->Close();
          return Abort();
        }
        fragments.insert(fragments.end(), chunk.tool_call_deltas.begin(), chunk.tool_call_deltas.end());
        if (chunk.usage) step.usage = *chunk.usage;
        if (!chunk.finish_reason.empty()) reason_text = std::move(chunk.finish_reason);
        if (!chunk.provider_metadata.empty()) metadata = std::move(chunk.provider_metadata);
        if (chunk.done) break;
      }
      stream->Close();

      std::vector<chat::ToolCall> chat_calls = chat::AssembleToolCalls(fragments);
      step.tool_calls = toCoreToolCalls(chat_calls);
      for (const ToolCall& call : step.tool_calls) {
        if (!Send(StreamPart{.type = StreamPartToolCall, .tool_call = call})) return Abort();
      }
      step.finish_reason = stepFinishReason(reason_text, !step.tool_calls.empty());

      chat::Message assistant{.role = chat::RoleAssistant,
                              .content = step.text,
                              .tool_calls = std::move(chat_calls),
                              .provider_options = std::move(metadata)};
      if (!step.reasoning.empty()) {
        chat::Parts parts{chat::ReasoningPart{.text = step.reasoning}};
        if (!step.text.empty()) parts.push_back(chat::TextPart{.text = step.text});
        assistant.parts = parts;
        step.parts = std::move(parts);
      } else if (!step.text.empty()) {
        step.parts = chat::Parts{chat::TextPart{.text = step.text}};
      }
      appendSealed(conversation, std::move(assistant));

      if (!step.tool_calls.empty()) {
        ToolExecution exec = executeToolCalls(ctx_, step.tool_calls, opts_.tools);
        for (const ToolResult& r : exec.results) {
          if (!Send(StreamPart{.type = StreamPartToolResult, .tool_result = r})) return Abort();
        }
        step.tool_results = std::move(exec.results);
        for (chat::Message& m : exec.messages) appendSealed(conversation, std::move(m));
      }

      addUsage(total, step.usage);
      const bool has_calls = !step.tool_calls.empty();
      steps.push_back(std::move(step));
      if (!Send(StreamPart{.type = StreamPartFinishStep, .step_result = steps.back()})) return Abort();
      if (!has_calls || stop(steps)) break;
    }

    outcome_->usage = total;
    outcome_->reason = steps.back().finish_reason;
    Send(StreamPart{.type = StreamPartFinish, .finish_reason = outcome_->reason, .total_usage = total});
  }

  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::shared_ptr<chat::Provider> provider_;
  const GenerateOptions opts_;
  std::jthread producer_;
};

}  // namespace internal

void ToJSON(base::json::Writer& w, const StreamPart& p) {
  w.BeginObject();
  w.Member("type", p.type);
  w.MemberOmitEmpty("text_delta", p.text_delta);
  w.MemberOmitEmpty("reasoning_delta", p.reasoning_delta);
  w.MemberOmitEmpty("tool_call", p.tool_call);
  w.MemberOmitEmpty("tool_result", p.tool_result);
  w.MemberOmitEmpty("warning", p.warning);
  if (p.error) w.Member("error", p.error.message());
  w.MemberOmitEmpty("step_result", p.step_result);
  w.MemberOmitEmpty("finish_reason", p.finish_reason);
  w.MemberOmitEmpty("total_usage", p.total_usage);
  w.EndObject();
}

base::Error FromJSON(const base::json::Value& v, StreamPart& p) {
  base::Error err = base::json::DecodeObject(v, "StreamPart",
                                             {{"type", p.type},
                                              {"text_delta", p.text_delta},
                                              {"reasoning_delta", p.reasoning_delta},
                                              {"tool_call", p.tool_call},
                                              {"tool_result", p.tool_result},
                                              {"warning", p.warning},
                                              {"error", p.error_string},
                                              {"step_result", p.step_result},
                                              {"finish_reason", p.finish_reason},
                                              {"total_usage", p.total_usage}});
  if (!p.error_string.empty()) p.error = base::Error::New(p.error_string);
  return err;
}

StreamResult::StreamResult() = default;
StreamResult::StreamResult(StreamResult&&) noexcept = default;
StreamResult& StreamResult::operator=(StreamResult&&) noexcept = default;
StreamResult::~StreamResult() = default;

base::Result<StreamResult> StreamText(const base::Context& ctx, std::shared_ptr<chat::Provider> provider,
                                      GenerateOptions opts) {
  if (!provider) return ErrNoProvider;
  auto tasks = std::make_unique<internal::StreamTasks>(ctx, std::move(provider), std::move(opts));
  StreamResult result;
  result.full_stream = Receiver<StreamPart>(tasks->full_);
  result.text_stream = Receiver<std::string>(tasks->text_);
  std::shared_ptr<internal::Outcome> outcome = tasks->outcome_;
  result.usage = [outcome](const base::Context& c) {
    return outcome->Await<UsageOutcome>(c, [](const internal::Outcome& o) { return UsageOutcome{o.usage, o.error}; });
  };
  result.finish_reason = [outcome](const base::Context& c) {
    return outcome->Await<ReasonOutcome>(c, [](const internal::Outcome& o) { return ReasonOutcome{o.reason, o.error}; });
  };
  tasks->Start();
  result.tasks_ = std::move(tasks);
  return result;
}

}  // namespace vantry::core
