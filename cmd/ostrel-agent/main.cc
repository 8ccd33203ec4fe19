// ostrel-agent: takes agent-stage requests from NATS JetStream and task-run
// requests from core NATS, and answers them.
#include <string>
#include <vector>

#include "cmd/ostrel-agent/agent_stage.h"
#include "cmd/ostrel-agent/task_run.h"
#include "cmd/ostrel-agent/worker.h"
#include "internal/container/container.h"

int main(int argc, char** argv) {
  namespace worker = ::ostrel::worker;
  std::unique_ptr<worker::StageHandler> handler = worker::NewAgentStageHandler();
  return worker::Run(worker::TakeArguments(argc, argv),
                     {.handler = handler.get(),
                      .task_runs = worker::HandleTaskRun,
                      .mount_dir = std::string(ostrel::container::kMountDir)});
}
