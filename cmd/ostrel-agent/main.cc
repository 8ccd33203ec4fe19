// ostrel-agent: takes agent-stage requests from NATS JetStream and answers them.
#include <string>
#include <vector>

#include "cmd/ostrel-agent/worker.h"

int main(int argc, char** argv) {
  // No agent-stage handling is linked into this build yet, so the worker
  // refuses to take work rather than consume requests it cannot run.
  return ostrel::worker::Run(std::vector<std::string>(argv, argv + argc), {.handler = nullptr});
}
