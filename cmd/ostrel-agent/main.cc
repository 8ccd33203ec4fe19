// ostrel-agent: takes agent-stage requests from NATS JetStream and answers them.
#include <string>
#include <vector>

#include "cmd/ostrel-agent/agent_stage.h"
#include "cmd/ostrel-agent/worker.h"

int main(int argc, char** argv) {
  std::unique_ptr<ostrel::worker::StageHandler> handler = ostrel::worker::NewAgentStageHandler();
  return ostrel::worker::Run(std::vector<std::string>(argv, argv + argc), {.handler = handler.get()});
}
