// Test-only worker: the real start-up and main loop with a stand-in for the
// agent-stage handling, so that tests can drive the process end to end. A
// body is a JSON object {"task_id":N,"stage":"S"}; the envelope echoes both
// with the status "passed". OSTREL_TESTAGENT_POLL_MS shortens the fetch wait.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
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

}  // namespace

int main(int argc, char** argv) {
  EchoHandler handler;
  worker::RunOptions opts{.handler = &handler};
  if (const char* ms = std::getenv("OSTREL_TESTAGENT_POLL_MS")) {
    opts.poll_timeout = std::chrono::milliseconds(std::atoi(ms));
  }
  return worker::Run(std::vector<std::string>(argv, argv + argc), opts);
}
