#include "internal/workflow/feasibility.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http.h"
#include "base/json.h"
#include "internal/workflow/agent_stage.h"
#include "internal/workflow/stages.h"
#include "internal/workflow/stages_internal.h"
#include "internal/workflow/workflow_internal.h"

namespace ostrel::workflow {
namespace {

constexpr char kPlannerRole[] = "planner";
constexpr char kDecideTool[] = "decide";
// The kind of notice the deliver stage sends to the notify webhook.
constexpr char kNoticePRD[] = "feasibility_prd";
// How long the notify webhook may take, within the stage's own context.
constexpr std::chrono::seconds kNotifyTimeout{10};

constexpr char kDecideDescription[] = "Record the feasibility verdict. Call exactly once, before finish.";
constexpr char kDecideParameters[] =
    R"({"type":"object","properties":{)"
    R"("fit":{"type":"boolean","description":"true: fits the project and is worth a PRD. false: close as won't-do."},)"
    R"("reasons":{"type":"string","description":"The rationale, written for the human who filed the request."}},)"
    R"("required":["fit","reasons"]})";

std::vector<agentexec::CaptureTool> DecideCaptureTools(const TaskContext&) {
  return {{.name = kDecideTool,
           .description = kDecideDescription,
           .parameters = {kDecideParameters},
           .required_fields = {"fit", "reasons"},
           .non_empty_strings = {"reasons"},
           .boolean_fields = {"fit"},
           .max_calls = 1}};
}

std::string AssessMission(const TaskContext& tc) {
  return fmt::format("Assess whether this feature request fits the project {}.\n\n{}\n\n", tc.repo.FullName(),
                     TaskPromptBlock(tc.task)) +
         "Read the repository's AGENT.md, ROADMAP.md, and README (whichever exist) plus enough code to judge "
         "scope and architectural fit. Then call the decide tool EXACTLY ONCE with fit=true or fit=false and your "
         "reasons, and afterwards call finish with status \"passed\" summarising the assessment.";
}

// The verdict as the decide tool recorded it; a fit that is absent or null
// stays unset.
base::Result<FeasibilityDecision> DecodeDecision(const base::json::RawMessage& args) {
  std::optional<bool> fit;
  std::string reasons;
  base::Result<base::json::Document> doc = base::json::Parse(args.text);
  if (!doc.ok()) return base::Errorf("decode feasibility decision: {}", base::W{doc.error()});
  if (base::Error err =
          base::json::DecodeObject(doc->root(), "workflow.decision", {{"fit", fit}, {"reasons", reasons}})) {
    return base::Errorf("decode feasibility decision: {}", base::W{err});
  }
  if (!fit) return base::Error::New("assess stage decision has no boolean fit value");
  if (reasons.empty()) return base::Error::New("assess stage decision has no reasons");
  return FeasibilityDecision{.fit = *fit, .reasons = std::move(reasons)};
}

// Stores the verdict; a request that does not fit ends the workflow as
// won't-do, its issue closed with the reasons.
base::Error AssessHook(TaskContext& tc, const agentexec::Result& result) {
  const auto captured = result.captures.find(kDecideTool);
  const std::size_t calls = captured == result.captures.end() ? 0 : captured->second.size();
  if (calls != 1) return base::Errorf("assess stage called the decide tool {} times (want exactly once)", calls);
  base::Result<FeasibilityDecision> decision = DecodeDecision(captured->second.front());
  if (!decision.ok()) return decision.error();
  tc.decision = *decision;
  if (decision->fit) return {};

  const store::Task& t = tc.task;
  if (t.IsForgeBacked()) {
    if (!tc.forge) return NilDereference();
    // A hook gets no context of the stage: the close is bounded only by the
    // forge client's own time-out.
    if (base::Error err = tc.forge->CloseIssue(
            base::Context::Background(), t.owner, t.repo, t.issue_number,
            fmt::format("**ostrel assessed this feature as not a fit  --  closing as won't-do.**\n\n{}\n\n"
                        "_Reopen and re-assign if you disagree._",
                        decision->reasons))) {
      return err;
    }
  }
  tc.outcome = {std::string(kStatusClosedWontDo), decision->reasons};
  return {};
}

std::string PRDMission(const TaskContext& tc) {
  const std::string reasons = tc.decision ? tc.decision->reasons : std::string();
  return fmt::format(
             "Write a PRD for this accepted feature request on {}.\n\n{}\n\n<assessment>\n{}\n</assessment>\n\n",
             tc.repo.FullName(), TaskPromptBlock(tc.task), reasons) +
         "Explore the affected code surface, then call finish with status \"passed\" and the PRD as the summary: "
         "problem, proposed solution, files/components affected, acceptance criteria, explicit non-goals, and "
         "estimated diff size. It will be read by a human deciding whether to green-light implementation.";
}

Stage AssessStage() {
  return AgentStage{.name = "assess",
                    .role = kPlannerRole,
                    .read_only = true,
                    .mission = AssessMission,
                    .capture_tools = DecideCaptureTools,
                    .on_result = AssessHook}
      .Stage();
}

// The requirements run needs the verdict: in a workflow assembled without
// the assess stage before it, the stage fails instead of running.
Stage PRDStage() {
  Stage agent = AgentStage{.name = "prd",
                           .role = kPlannerRole,
                           .read_only = true,
                           .mission = PRDMission,
                           .on_result = [](TaskContext& tc, const agentexec::Result& result) {
                             tc.task.plan = result.summary;
                             return base::Error();
                           }}
                    .Stage();
  return {agent.name, [run = std::move(agent.run)](const base::Context& ctx, TaskContext& tc) -> base::Error {
            if (!tc.decision) {
              return base::Error::New("prd stage has no feasibility verdict (the assess stage must run before it)");
            }
            return run(ctx, tc);
          }};
}

// The notify message: one JSON object, keys in ascending order; the issue
// and its address only for a forge-backed task.
base::Result<std::string> NotifyMessage(const TaskContext& tc, std::string_view kind) {
  const store::Task& t = tc.task;
  base::json::Writer w;
  w.BeginObject();
  w.Member("identity", t.identity);
  if (t.IsForgeBacked()) {
    w.Member("issue", t.issue_number);
    w.Member("issue_url", fmt::format("{}/{}/issues/{}", tc.cfg.forge.host, tc.repo.FullName(), t.issue_number));
  }
  w.Member("prd", t.plan);
  w.Member("repo", tc.repo.FullName());
  w.Member("source", t.source);
  w.Member("task_id", t.id);
  w.Member("title", t.title);
  w.Member("type", kind);
  w.EndObject();
  if (w.error()) return w.error();
  return std::move(w).str();
}

// A webhook's address is often its own credential (a token in its path or
// query), so error texts show its scheme and host only.
std::string WebhookInErrors(std::string_view webhook) {
  std::string shown = base::RedactURL(webhook);
  std::size_t scheme_end = shown.find("://");
  if (scheme_end == std::string::npos) return "xxxxx";
  std::size_t end = shown.find_first_of("/?#", scheme_end + 3);
  return end == std::string::npos ? shown : shown.substr(0, end) + "/xxxxx";
}

// Posts the notify message to the configured webhook, if any. Best effort:
// failures are logged, the status is not looked at, nothing is retried, and
// no redirect is followed, so that the message goes only to the host the
// configuration names.
void Notify(const base::Context& ctx, const TaskContext& tc, std::string_view kind) {
  const std::string& webhook = tc.cfg.notify.webhook;
  if (webhook.empty()) return;
  base::Result<std::string> body = NotifyMessage(tc, kind);
  base::HttpRequest req{.method = "POST",
                        .url = webhook,
                        .headers = {{"Content-Type", "application/json"}},
                        .url_in_errors = WebhookInErrors(webhook)};
  base::Error invalid = body.ok() ? base::CheckRequest(req) : body.error();
  if (invalid) {
    tc.log.Warn("notify webhook request build failed", {{"err", invalid}});
    return;
  }
  req.body = std::move(*body);

  auto [call_ctx, release] = base::WithTimeout(ctx, kNotifyTimeout);
  const base::HttpClient client({.timeout = kNotifyTimeout, .follow_redirects = false});
  // Only the status line and headers are waited for; the body is never read.
  base::Result<std::unique_ptr<base::HttpBodyStream>> resp = client.Stream(call_ctx, req);
  if (!resp.ok()) {
    tc.log.Warn("notify webhook failed", {{"err", resp.error()}});
  } else {
    (*resp)->Close();
  }
  release();
}

Stage DeliverStage() {
  return {"deliver", [](const base::Context& ctx, TaskContext& tc) -> base::Error {
            const store::Task& t = tc.task;
            if (t.IsForgeBacked()) {
              if (!tc.forge) return NilDereference();
              base::Result<std::int64_t> id = tc.forge->Comment(
                  ctx, t.owner, t.repo, t.issue_number,
                  "**ostrel's PRD  --  awaiting your go/no-go.** Reply on this issue; I'll read your answer.\n\n" +
                      t.plan);
              if (!id.ok()) return id.error();
              // The human's answer is looked for after this comment.
              tc.task.watch_comment_id = *id;
            }
            Notify(ctx, tc, kNoticePRD);
            tc.outcome = {std::string(kStatusWaitingHuman), "PRD delivered, awaiting go/no-go"};
            return {};
          }};
}

}  // namespace

Workflow Feasibility() {
  return {.name = "feasibility", .stages = {StagePrepareWorktree(), AssessStage(), PRDStage(), DeliverStage()}};
}

}  // namespace ostrel::workflow
