// What the task-run benchmarks share: the test build of the worker (real
// start-up and task-run handling) against a local nats-server, the sibling
// services faked over NATS (the worktree service doing its git work in this
// process, outside the worker's account, on a repository on disk) and a
// loopback vendor; task-run requests over a connection of the benchmark's
// own, and the worker's figures from /proc.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/testsupport/fake_http_server.h"
#include "base/testsupport/git_repo.h"
#include "base/testsupport/nats_server.h"
#include "base/testsupport/temp.h"
#include "cmd/ostrel-agent/testagent_support.h"
#include "internal/infrastructure/eventbus/nats/conn.h"
#include "internal/natsrpc/fakeservices/fakeservices.h"
#include "internal/natsrpc/fakeservices/git_worktrees.h"

namespace ostrel::bench {

namespace nats = ::ostrel::infrastructure::eventbus::nats;

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); 0 when absent.
inline double StatusKib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1));
  }
  return 0;
}

class TaskRunBed {
 public:
  // Everything running, the repository "main" holding `files`; null, with
  // the benchmark skipped for the reason, when a part does not start.
  static std::unique_ptr<TaskRunBed> Start(benchmark::State& state, const std::map<std::string, std::string>& files) {
    std::unique_ptr<TaskRunBed> bed(new TaskRunBed);
    auto server = base::testsupport::NatsServer::Start();
    auto repo = base::testsupport::GitRepo::Create();
    if (!server.ok() || !repo.ok() || !repo->Commit("initial", files).ok() || repo->Push()) {
      state.SkipWithError("set-up failed");
      return nullptr;
    }
    bed->server_ = std::move(*server);
    bed->repo_.emplace(std::move(*repo));
    auto fakes = natsrpc::fakeservices::FakeServices::Start(bed->server_->url());
    if (!fakes.ok()) {
      state.SkipWithError(fakes.error().message().c_str());
      return nullptr;
    }
    bed->fakes_ = std::move(*fakes);
    natsrpc::fakeservices::ServeWorktreesWithGit(*bed->fakes_, bed->mount_.path(), bed->repo_->bare_dir());
    auto child = worker::testagent::Process::Start(
        OSTREL_TESTAGENT_BIN, {"NATS_URL=" + bed->server_->url(), "OSTREL_TESTAGENT_MOUNT=" + bed->mount_.path(),
                               "OSTREL_TESTAGENT_POLL_MS=1000"});
    if (!child.ok() || !(*child)->Await("ostrel-agent ready", std::chrono::seconds(30))) {
      state.SkipWithError("the worker did not become ready");
      return nullptr;
    }
    bed->worker_ = std::move(*child);
    auto conn = nats::Dial(bed->server_->url(), "");
    if (!conn.ok()) {
      state.SkipWithError(conn.error().message().c_str());
      return nullptr;
    }
    bed->conn_.emplace(std::move(*conn));
    return bed;
  }

  base::testsupport::FakeHttpServer& vendor() { return vendor_; }
  worker::testagent::Process& worker() { return *worker_; }
  pid_t pid() const { return worker_->pid(); }

  // A request for task 1 (issue 7 of acme/widgets, base "main") with the
  // title and body given, whose planner the vendor serves below /plan and
  // builder below /build; `cfg` holds further members of the configuration.
  std::string Request(const std::string& title, const std::string& body, const std::string& cfg = "") const {
    auto json = [](const std::string& s) { return *base::json::Marshal(s); };
    auto provider = [&](const std::string& path) {
      return R"({"class":"openai-compatible","base_url":)" + json(vendor_.url() + path) + "}";
    };
    return R"({"task":{"id":1,"owner":"acme","repo":"widgets","issue_number":7,"title":)" + json(title) +
           R"(,"body":)" + json(body) + R"(,"status":"running","attempt":1,"source":"github"},)"
           R"("repo":{"owner":"acme","name":"widgets","base":"main","ecosystem":"plain"},)"
           R"("cfg":{"models":{"planner":"plan/m","builder":"build/m"},"budgets":{"max_steps":4})" +
           (cfg.empty() ? "" : "," + cfg) + R"(},"providers":{"plan":)" + provider("/plan/v1") +
           R"(,"build":)" + provider("/build/v1") + "}}";
  }

  // Sends a request and gives the reply.
  base::Result<std::string> Ask(const std::string& request, std::chrono::seconds limit) const {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    return conn_->Request(ctx, "ostrel.taskrun.1", request);
  }

  ~TaskRunBed() {
    if (worker_) worker_->Terminate();
  }

 private:
  TaskRunBed() = default;

  std::unique_ptr<base::testsupport::NatsServer> server_;
  std::optional<base::testsupport::GitRepo> repo_;
  std::unique_ptr<natsrpc::fakeservices::FakeServices> fakes_;
  base::testsupport::TempDir mount_;
  base::testsupport::FakeHttpServer vendor_;
  std::unique_ptr<worker::testagent::Process> worker_;
  std::optional<nats::Conn> conn_;
};

}  // namespace ostrel::bench
