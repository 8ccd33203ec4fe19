/*
 * Runs a worker binary as a child process whose stderr a test can wait on, and builds canned
 * chat-completions replies. A reader thread appends stderr to log_ under mu_ and signals cv_; the
 * waiting methods and log() take the same lock. Once end of file or a read error sets ended_,
 * waits return early, since no more text can come.
 */
#include "cmd/ostrel-agent/testagent_support.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/json.h"

namespace ostrel::worker::testagent {

base::Result<std::unique_ptr<Process>> Process::Start(const std::string& bin, const std::vector<std::string>& env) {
  auto child = base::testsupport::ChildProcess::Spawn({bin}, {.env = env, .capture_stdout = false});
  if (!child.ok()) return child.error();
  // The reader thread captures this, so the object stays at one heap address.
  return std::unique_ptr<Process>(new Process(std::move(*child)));
}

Process::Process(base::testsupport::ChildProcess child) : child_(std::move(child)) {
  reader_ = std::jthread([this](std::stop_token stop) { Read(stop); });
}

Process::~Process() = default;

void Process::Read(const std::stop_token& stop) {
  char buf[4096];
  while (!stop.stop_requested()) {
    pollfd p{.fd = child_.stderr_fd(), .events = POLLIN};
    // The 100 ms timeout lets a silent child's reader notice a stop request; a blocking read could
    // delay it indefinitely.
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(child_.stderr_fd(), buf, sizeof buf);
    std::lock_guard lock(mu_);
    if (n <= 0) {
      ended_ = true;
      cv_.notify_all();
      return;
    }
    log_.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
}

bool Process::Await(std::string_view needle, base::Clock::duration limit) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  std::unique_lock lock(mu_);
  ctx.Wait(cv_, lock, [&] { return ended_ || log_.find(needle) != std::string::npos; });
  // Searched again because the wait also ends on ended_ or the limit; a needle in the last output
  // still counts.
  return log_.find(needle) != std::string::npos;
}

bool Process::AwaitEnd(base::Clock::duration limit) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  std::unique_lock lock(mu_);
  return ctx.Wait(cv_, lock, [&] { return ended_; });
}

std::string Process::log() {
  std::lock_guard lock(mu_);
  return log_;
}

std::optional<int> Process::Exit(std::chrono::milliseconds limit) {
  std::optional<int> status = child_.Wait(limit);
  // Death by a signal gives nullopt, just as a timeout does.
  if (!status || !WIFEXITED(*status)) return std::nullopt;
  // The child can be reaped before its last output is read; this lets log() catch up, for at most
  // 5 s.
  AwaitEnd(std::chrono::seconds(5));
  return WEXITSTATUS(*status);
}

std::optional<int> Process::Terminate(std::chrono::milliseconds limit) {
  kill(child_.pid(), SIGTERM);
  return Exit(limit);
}

base::testsupport::FakeReply ToolCallsCompletion(const std::vector<std::pair<std::string, std::string>>& calls,
                                                 bool hold) {
  std::string list;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (i > 0) list += ",";
    // Arguments travel as a JSON string, so {"a":1} is sent as "{\"a\":1}".
    list += R"({"id":"call_)" + std::to_string(i + 1) + R"(","type":"function","function":{"name":)" +
            *base::json::Marshal(calls[i].first) + R"(,"arguments":)" + *base::json::Marshal(calls[i].second) +
            "}}";
  }
  return {.status = 200,
          .headers = {{"Content-Type", "application/json"}},
          .body = R"({"id":"c1","object":"chat.completion","model":"m","choices":[{"index":0,)"
                  R"("message":{"role":"assistant","content":null,"tool_calls":[)" + list +
                  R"(]},"finish_reason":"tool_calls"}],)"
                  R"("usage":{"prompt_tokens":20,"completion_tokens":7,"total_tokens":27}})",
          .hold = hold};
}

}  // namespace ostrel::worker::testagent
