// The worker process: start-up from the command line and the environment, the
// connection to the event bus, the task-run subscription, and the main loop
// that serves agent-stage requests from the JetStream consumer one at a time.
// main.cc only wires the request handling and the mounted worktree in and
// calls Run; a test build does the same with a directory of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "internal/eventbus/eventbus.h"
#include "internal/infrastructure/eventbus/nats/client.h"

namespace ostrel::worker {

// Longest wait of one fetch.
inline constexpr std::chrono::seconds kPollTimeout{5};
// Acknowledgement wait of the consumer.
inline constexpr std::chrono::minutes kAckWait{30};
// How long a message is kept from redelivery when its request names no time
// limit: a hung stage is still delivered again in the end.
inline constexpr std::chrono::hours kDefaultStageBudget{4};
// How long shutdown waits for a task run in progress to return, and lets the
// stage in hand run on: both from the first SIGINT or SIGTERM.
inline constexpr std::chrono::seconds kTaskRunGrace{20};
// How long the answer of a stage that ended may take to be published.
inline constexpr std::chrono::seconds kReplyTimeout{5};

// HandleStage's refusal of a reply subject (eventbus::RefusedReplySubject):
// the message is terminated, not handed back.
inline constexpr base::Sentinel ErrReplyRefused{"reply subject refused"};
// HandleStage's stage was still running when its context ended: the message
// is handed back for another delivery, and nothing is published.
inline constexpr base::Sentinel ErrStageStopped{"stage stopped for shutdown"};

// ---------------------------------------------------------------------------
// The agent-stage handling that the main loop drives. All of it runs on the
// main loop's thread, one request at a time.

// What the loop logs of a decoded request, and how long it may run.
struct StageInfo {
  int64_t task_id = 0;
  int64_t attempt = 0;
  std::string stage{};
  std::string workflow{};
  // The sum of the wall clocks of the stages the request runs; zero (or less)
  // when none has one.
  base::Clock::duration budget{};
};

// The answer to one request: the encoded response envelope. An envelope that
// cannot be encoded is Handle's error.
struct StageReply {
  std::string status{};    // the status of the envelope's result, for the log
  std::string envelope{};  // the encoded envelope
};

// One decoded request.
class StageRequest {
 public:
  virtual ~StageRequest() = default;
  virtual const StageInfo& Info() const = 0;
  // Runs the request under ctx (which ends when shutdown stops the stage). An
  // error of the agent run travels inside the envelope; an error returned here
  // means no envelope could be made, and the message is handed back for
  // redelivery.
  virtual base::Result<StageReply> Handle(const base::Context& ctx, const base::Logger& log) = 0;
};

class StageHandler {
 public:
  virtual ~StageHandler() = default;
  // Decodes a stage-request message body. A failure is the decoder's error.
  virtual base::Result<std::unique_ptr<StageRequest>> Decode(std::string_view body) = 0;
};

// ---------------------------------------------------------------------------
// The main loop.

// The loop's view of the bus; the event-bus client serves it through ClientBus.
class StageBus {
 public:
  virtual ~StageBus() = default;
  // A failure wrapping eventbus::ErrNotConnected means the connection is
  // closed for good (the client gave up reconnecting, or was closed).
  virtual base::Result<std::unique_ptr<eventbus::Message>> Fetch(const base::Context& ctx) = 0;
  virtual base::Error Publish(const base::Context& ctx, std::string_view subject,
                              std::string_view data) = 0;
};

// StageBus over the event-bus client, which must outlive it.
class ClientBus : public StageBus {
 public:
  explicit ClientBus(infrastructure::eventbus::nats::Client& client) : client_(client) {}
  base::Result<std::unique_ptr<eventbus::Message>> Fetch(const base::Context& ctx) override;
  base::Error Publish(const base::Context& ctx, std::string_view subject,
                      std::string_view data) override;

 private:
  infrastructure::eventbus::nats::Client& client_;
};

struct LoopSettings {
  // The consumer's acknowledgement wait: while a request is handled its
  // message is marked in progress every quarter of it.
  base::Clock::duration ack_wait = kAckWait;
  // Pause after a fetch that failed for another reason than an empty wait.
  base::Clock::duration fetch_error_pause = std::chrono::seconds(1);
};

// Serves stage requests until ctx ends, then returns 0; returns 1 at once
// when the bus connection is closed for good (logged "bus connection lost"),
// as nothing more can arrive. Each fetched message is handled (HandleStage)
// under stage_ctx, which may outlast ctx: a stage in hand when ctx ends runs
// on until stage_ctx ends too. The message is then acknowledged; terminated
// when its reply subject was refused; or negatively acknowledged when the
// handling failed (logged "handle failed") or the stage was stopped, so that
// the server delivers it again.
// The next message is asked for while a reply's publish acknowledgement is on
// its way (bus.Fetch on a thread of the loop's, beside bus.Publish), unless
// ctx has ended by then; it is taken once the message before it is settled,
// and handed back unstarted (negatively acknowledged) when ctx has ended by
// then. Messages are handled one at a time, each settled before the next
// starts, so replies and acknowledgements go out in the order of the messages.
int RunMainLoop(const base::Context& ctx, const base::Context& stage_ctx, StageBus& bus,
                StageHandler& handler, const base::Logger& log, const LoopSettings& settings = {});
// The same, a stage in hand stopping with ctx.
int RunMainLoop(const base::Context& ctx, StageBus& bus, StageHandler& handler,
                const base::Logger& log, const LoopSettings& settings = {});

// One agent-stage request: decode, read the reply address, handle under ctx,
// publish the envelope to the reply address (within kReplyTimeout, whether or
// not ctx has ended). While it runs, the message is marked in progress until
// the request's budget plus one acknowledgement wait has passed
// (kDefaultStageBudget when the request has none). Errors: "decode request: ",
// "stage request on <subject>: " (no reply address, or ErrReplyRefused, logged
// "stage reply subject refused", before anything runs), ErrStageStopped
// (ctx ended while the stage ran; logged "stage stopped for shutdown"),
// "handle: ", "encode response: ", "publish response: ", each wrapping the
// cause.
base::Error HandleStage(const base::Context& ctx, eventbus::Message& msg, StageBus& bus,
                        StageHandler& handler, const base::Logger& log,
                        const LoopSettings& settings = {});

// ---------------------------------------------------------------------------
// Task runs.

// The mounted task worktree and what the worker itself knows of it, never
// taken from the mount's files after start (a task's code can write them).
// Made by SubscribeTaskRuns and handed to each run in turn.
struct TaskMount {
  std::string dir{};
  // The task of the task file read at start: the subscription is that task's
  // own, and only its runs are served.
  std::optional<std::int64_t> task_id{};
  // A shared worker's memory of the repository whose checkout the last run it
  // served prepared in the mount; none after start, and after a run that did
  // not prepare it.
  struct Repo {
    std::string owner;
    std::string name;
    bool operator==(const Repo&) const = default;
  };
  std::optional<Repo> served{};
};

// Serves one task-run request and answers it through msg. Called on the NATS
// client's delivery thread of the task-run subscription, one request at a
// time, beside the main loop; ctx is the process context, mount the mounted
// task worktree (the handler keeps its memory there). msg lives only for the
// call; the rest outlives it.
using TaskRunHandler = std::function<void(
    const base::Context& ctx, const infrastructure::eventbus::nats::CoreMessage& msg,
    const infrastructure::eventbus::nats::Conn& conn, const base::Logger& log, TaskMount& mount)>;

// The open task-run subscription and the run in progress on it.
// Made by SubscribeTaskRuns.
class TaskRuns {
 public:
  struct Flight;  // the run in progress, shared with the subscription's callback
  TaskRuns(infrastructure::eventbus::nats::Subscription sub, std::shared_ptr<Flight> flight);
  ~TaskRuns();
  TaskRuns(const TaskRuns&) = delete;
  TaskRuns& operator=(const TaskRuns&) = delete;

  // Starts no further run, removes the subscription (a failure is logged at
  // warning level "task run unsubscribe failed"), then waits up to `grace`
  // for the run in progress to return, and no longer once `cut` has ended (a
  // second signal); the caller has ended its context before. False, logged
  // "task run still in progress at exit", when it did not return in time.
  // Call once.
  bool Stop(base::Clock::duration grace, const base::Logger& log,
            const base::Context& cut = base::Context::Background());

 private:
  infrastructure::eventbus::nats::Subscription sub_;
  std::shared_ptr<Flight> flight_;
};

// Opens the task-run subscription on conn: the task's own subject
// ("ostrel.taskrun.<id>", logged "taskrun: dedicated per-task subscription")
// when the task file "task.json" in mount_dir names a task
// (container::BootTaskID: not one the mount's git index tracks), else
// "ostrel.taskrun.>" in the queue group "ostrel-taskrun-workers" (logged
// "taskrun: shared queue-group subscription (no task.json found)"), and
// waits until the server has it in force. Each request is handed to
// `handler` with ctx, conn, log and the mount (mount_dir, the task file's
// task, and the handler's memory, which lives as long as the subscription).
// The subscription's or the flush's error is returned unchanged. Thread-safe.
base::Result<std::unique_ptr<TaskRuns>> SubscribeTaskRuns(
    const base::Context& ctx, const infrastructure::eventbus::nats::Conn& conn,
    const std::string& mount_dir, TaskRunHandler handler, const base::Logger& log);

// ---------------------------------------------------------------------------
// Start-up.

struct NatsSettings {
  std::string url;
  std::string token;
};

// The URL is the flag's value when not empty, else NATS_URL; the token is
// NATS_TOKEN. `lookup` reads one environment variable (nullopt: unset).
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
NatsSettings NatsConnectionSettings(std::string_view flag_url, const EnvLookup& lookup);

// The operator's list of the variables that hold provider API keys, names
// separated by commas, read at start. Set, a request naming any other variable
// as a provider's api_key_env is refused (vantry::runtime::SetAllowedKeyEnvs);
// unset, any variable but NATS_* may be named, and start-up warns so once.
inline constexpr std::string_view kProviderKeysEnv = "OSTREL_PROVIDER_KEYS";

// Whether the worker takes a variable out of its environment at start (its
// value then lives only in the worker's memory, and no child sees it):
// NATS_URL, and every name holding KEY, SECRET, TOKEN or PASSWORD in any
// letter case.
bool WithheldAtStart(std::string_view name);

struct RunOptions {
  // Serve the agent-stage and the task-run requests. Both required, and the
  // mount directory too: without them the process stops after checking its
  // command line, with status 1, and takes no work.
  StageHandler* handler = nullptr;
  TaskRunHandler task_runs{};
  // The mounted task worktree: its task file chooses the task-run
  // subscription, and task runs work in it.
  std::string mount_dir{};
  // For tests only; the command line sets none of them.
  base::Clock::duration poll_timeout = kPollTimeout;
  base::Clock::duration ack_wait = kAckWait;
  base::Clock::duration shutdown_grace = kTaskRunGrace;
};

// The command line, copied; the process's own argument strings (which
// /proc/<pid>/cmdline shows every process of the user, the repository's
// commands included) keep no URL user information: in each argument (or its
// "-flag=" value) every byte of the part the log masks (nats::UserPart)
// becomes "x".
// Call it first in main.
std::vector<std::string> TakeArguments(int argc, char** argv);

// The whole process: `args` is the command line with the program name first.
// Returns the exit status: 0 after an orderly stop (SIGINT or SIGTERM) or
// "-h", 1 when start-up fails or the bus connection is closed for good, 2 for
// a command line that cannot be parsed. At the first SIGINT or SIGTERM the
// process context ends: the main loop takes no further message, and the
// task-run subscription is removed. Side by side, a stage in hand runs on and
// a task run in progress is waited for, each up to kTaskRunGrace from the
// signal; a second signal stops the stage at once. Then the bus connection is
// closed.
// Takes the secrets out of the environment (WithheldAtStart) and blocks SIGINT
// and SIGTERM in the calling thread before any other thread starts, and waits
// for the signals on a thread of its own: call it from main, before anything
// starts a thread.
int Run(const std::vector<std::string>& args, const RunOptions& opts);

}  // namespace ostrel::worker
