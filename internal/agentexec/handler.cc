#include "internal/agentexec/handler.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <vector>

#include "base/numeric.h"
#include "base/process.h"
#include "base/text.h"
#include "internal/agentexec/runner.h"
#include "internal/agentexec/setup_cache.h"
#include "vantry/runtime/classes.h"

namespace ostrel::agentexec {

namespace runtime = vantry::runtime;

namespace {

constexpr char kDefaultChannel[] = "response";

// The workspace confines every tool of every stage, so it must name an
// existing directory exactly: the system calls would read a text with a NUL
// only up to it (and run the agent in that shorter path), and a directory that
// is not there leaves the agent with nothing to work on. An empty workspace is
// the runner's to interpret.
base::Error CheckWorkspace(const std::string& dir) {
  if (dir.empty()) return {};
  auto invalid = [&](std::string_view why) {
    return base::Error::New("invalid workspace " + base::Quote(dir) + ": " + std::string(why));
  };
  if (dir.find('\0') != std::string::npos) return invalid("contains a NUL byte");
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return invalid(base::ErrnoText(errno));
  if (!S_ISDIR(st.st_mode)) return invalid(base::ErrnoText(ENOTDIR));
  return {};
}

// Runs the stages in order, stopping at the first run error (reported alone)
// or the first status other than "passed"; the combined result sums the
// iterations and tokens, gathers the notes and the stages' summaries.
AgentResponseEnvelope runStages(const base::Context& ctx, Runner& runner, const AgentRequestMessage& msg,
                                const std::string& channel, const base::Logger& log) {
  std::int64_t iterations = 0;
  std::int64_t tokens = 0;
  std::vector<std::string> notes;
  std::vector<std::string> summaries;
  Result last;
  for (std::size_t i = 0; i < msg.stages.size(); ++i) {
    const Request& stage = msg.stages[i];
    log.Info("running stage", {{"stage", stage.stage}, {"batch", fmt::format("{}/{}", i + 1, msg.stages.size())}});
    RunOutcome out = runner.Run(ctx, msg.workspace, stage);
    if (out.error) {
      return {.version = stage.version, .result = std::move(out.result), .error = out.error.message(), .channel = channel};
    }
    iterations = base::SaturatingAdd(iterations, out.result.iterations);
    tokens = base::SaturatingAdd(tokens, out.result.tokens_used);
    notes.insert(notes.end(), out.result.appended_notes.begin(), out.result.appended_notes.end());
    if (!out.result.summary.empty()) summaries.push_back(fmt::format("[{}] {}", stage.stage, out.result.summary));
    last = std::move(out.result);
    if (last.status != "passed") break;
  }
  last.iterations = iterations;
  last.tokens_used = tokens;
  last.appended_notes = std::move(notes);
  if (!summaries.empty()) last.summary = fmt::format("{}", fmt::join(summaries, "\n"));
  bool completed = last.status == "passed";
  std::int64_t version = last.version;
  return {.version = version, .result = std::move(last), .channel = channel, .task_completed = completed};
}

runtime::Config runtimeConfig(const std::map<std::string, Provider>& providers) {
  runtime::Config cfg;
  for (const auto& [name, p] : providers) {
    runtime::ProviderConfig pc{.id = name, .class_name = p.class_name, .base_url = p.base_url};
    if (!p.api_key_env.empty()) {
      pc.auth.api_key_env = p.api_key_env;
    } else {
      pc.auth.type = runtime::kAuthNone;
    }
    cfg.providers.emplace(name, std::move(pc));
  }
  return cfg;
}

}  // namespace

std::unique_ptr<runtime::Runtime> NewRuntime(const std::map<std::string, Provider>& providers) {
  if (providers.empty()) return nullptr;
  runtime::RegisterBuiltinClasses();
  return runtime::NewRuntime(runtimeConfig(providers));
}

std::vector<std::string> KeyEnvNames(const std::map<std::string, Provider>& providers) {
  return runtime::KeyEnvNames(runtimeConfig(providers));
}

std::unique_ptr<Runner> DefaultRunnerFactory(const std::map<std::string, Provider>& providers,
                                             const base::Logger& log) {
  return NewInProcessRunner(sharedRuntimes().Get(providers), log);
}

base::Result<AgentResponseEnvelope> HandleMessage(const base::Context& ctx, const AgentRequestMessage& msg,
                                                  const base::Logger& log, const RunnerFactory& factory) {
  std::unique_ptr<Runner> runner = factory ? factory(msg.providers, log) : nullptr;
  if (!runner) return base::Error::New("no providers configured in request");
  std::string channel = msg.channel.empty() ? kDefaultChannel : msg.channel;
  bool batch = !msg.workflow.empty() && !msg.stages.empty();
  // A workspace that cannot be used fails the first stage, before it runs.
  if (base::Error err = CheckWorkspace(msg.workspace)) {
    return AgentResponseEnvelope{.version = batch ? msg.stages.front().version : msg.request.version,
                                 .error = err.message(),
                                 .channel = channel};
  }
  if (batch) return runStages(ctx, *runner, msg, channel, log);
  RunOutcome out = runner->Run(ctx, msg.workspace, msg.request);
  return AgentResponseEnvelope{.version = msg.request.version,
                               .result = std::move(out.result),
                               .error = out.error ? out.error.message() : "",
                               .channel = channel};
}

}  // namespace ostrel::agentexec
