// What the process tests and the benchmarks of the worker share: the test
// build of the worker run as a child process with its log read as it comes,
// and the vendor reply that makes an agent call tools. For tests and
// benchmarks only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/testsupport/fake_http_server.h"
#include "base/testsupport/temp.h"

namespace ostrel::worker::testagent {

// The test build of the worker (OSTREL_TESTAGENT_BIN), running. Destruction
// kills it and everything it started.
class Process {
 public:
  // Starts it with `env` added to this process's environment.
  static base::Result<std::unique_ptr<Process>> Start(const std::string& bin, const std::vector<std::string>& env);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits up to `limit` until the log holds `needle`.
  bool Await(std::string_view needle, base::Clock::duration limit = std::chrono::seconds(60));
  // Waits up to `limit` until the log has ended (the worker and its children exited).
  bool AwaitEnd(base::Clock::duration limit);
  // Everything logged so far.
  std::string log();
  pid_t pid() const { return child_.pid(); }
  // The exit code, once the worker exited within `limit` and its log ended;
  // none when it still runs or a signal ended it.
  std::optional<int> Exit(std::chrono::milliseconds limit);
  // SIGTERM to the worker alone, then Exit.
  std::optional<int> Terminate(std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  explicit Process(base::testsupport::ChildProcess child);
  void Read(const std::stop_token& stop);

  base::testsupport::ChildProcess child_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::string log_;      // guarded by mu_
  bool ended_ = false;   // guarded by mu_
  std::jthread reader_;  // declared last: reads child_'s pipe
};

// An OpenAI-style chat completion whose one choice calls the given tools in
// order (name, arguments object as JSON text), reporting 27 tokens used.
base::testsupport::FakeReply ToolCallsCompletion(const std::vector<std::pair<std::string, std::string>>& calls,
                                                 bool hold = false);

}  // namespace ostrel::worker::testagent
