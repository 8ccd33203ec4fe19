// Test-only worker: the real start-up, main loop and task-run handling, with
// the mounted worktree at a directory the test chooses, so that tests and
// benchmarks can drive the process end to end. Settings come from the
// environment, which the production worker does not read for them:
//   OSTREL_TESTAGENT_MOUNT     the mounted worktree; unset: a fresh temporary
//                              directory, removed at exit
//   OSTREL_TESTAGENT_STAGES    "agent": the real agent-stage handling; else a
//                              stand-in whose body is {"task_id":N,"stage":"S"}
//                              and whose envelope echoes both with the status
//                              "passed"
//   OSTREL_TESTAGENT_POLL_MS   shortens the fetch wait
//   OSTREL_TESTAGENT_GRACE_MS  shortens the shutdown grace
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "cmd/ostrel-agent/agent_stage.h"
#include "cmd/ostrel-agent/task_run.h"
#include "cmd/ostrel-agent/worker.h"

namespace {

namespace worker = ::ostrel::worker;

struct Body {
  int64_t task_id = 0;
  std::string stage;
};

class EchoRequest : public worker::StageRequest {
 public:
  explicit EchoRequest(worker::StageInfo info) : info_(std::move(info)) {}
  const worker::StageInfo& Info() const override { return info_; }
  base::Result<worker::StageReply> Handle(const base::Context&, const base::Logger&) override {
    base::json::Writer w;
    w.BeginObject();
    w.Member("version", 1);
    w.Key("result");
    w.BeginObject();
    w.Member("task_id", info_.task_id);
    w.Member("stage", info_.stage);
    w.Member("status", std::string("passed"));
    w.EndObject();
    w.EndObject();
    if (base::Error err = w.error()) return err;
    return worker::StageReply{.status = "passed", .envelope = std::move(w).str()};
  }

 private:
  worker::StageInfo info_;
};

class EchoHandler : public worker::StageHandler {
 public:
  base::Result<std::unique_ptr<worker::StageRequest>> Decode(std::string_view body) override {
    base::Result<base::json::Document> doc = base::json::Parse(std::string(body));
    if (!doc.ok()) return doc.error();
    Body b;
    if (base::Error err = base::json::DecodeObject(doc->root(), "Body",
                                                   {{"task_id", b.task_id}, {"stage", b.stage}})) {
      return err;
    }
    return std::unique_ptr<worker::StageRequest>(
        std::make_unique<EchoRequest>(worker::StageInfo{.task_id = b.task_id, .stage = b.stage}));
  }
};

// A temporary mount directory, removed when the process ends.
class TempMount {
 public:
  TempMount() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ostrel-testagent-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempMount() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string_view Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string_view() : std::string_view(v);
}

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<worker::StageHandler> handler;
  if (Env("OSTREL_TESTAGENT_STAGES") == "agent") {
    handler = worker::NewAgentStageHandler();
  } else {
    handler = std::make_unique<EchoHandler>();
  }
  worker::RunOptions opts{.handler = handler.get(), .task_runs = worker::HandleTaskRun};
  std::optional<TempMount> temp;
  if (std::string_view mount = Env("OSTREL_TESTAGENT_MOUNT"); !mount.empty()) {
    opts.mount_dir = std::string(mount);
  } else {
    opts.mount_dir = temp.emplace().path();
  }
  if (std::string_view ms = Env("OSTREL_TESTAGENT_POLL_MS"); !ms.empty()) {
    opts.poll_timeout = std::chrono::milliseconds(std::atoi(std::string(ms).c_str()));
  }
  if (std::string_view ms = Env("OSTREL_TESTAGENT_GRACE_MS"); !ms.empty()) {
    opts.shutdown_grace = std::chrono::milliseconds(std::atoi(std::string(ms).c_str()));
  }
  return worker::Run(worker::TakeArguments(argc, argv), opts);
}
