#include "cmd/ostrel-agent/worker.h"

#include <sys/prctl.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

#include "base/environ.h"
#include "base/flag.h"
#include "base/process.h"
#include "base/text.h"
#include "internal/container/container.h"
#include "internal/eventbus/heartbeat.h"
#include "internal/taskrun/taskrun.h"
#include "vantry/runtime/auth.h"

namespace ostrel::worker {
namespace {

namespace nats = ::ostrel::infrastructure::eventbus::nats;
using namespace std::chrono_literals;

// Budgets come from requests: past a century they are as good as none, and
// adding to them could overflow the clock.
constexpr base::Clock::duration kLongestBudget = std::chrono::hours(24 * 365 * 100);

// How long a message being handled is kept from redelivery.
base::Clock::duration HeartbeatSpan(base::Clock::duration budget, base::Clock::duration ack_wait) {
  if (budget <= base::Clock::duration::zero()) return kDefaultStageBudget;
  return std::min(budget, kLongestBudget) + ack_wait;
}

// The process context, ended by the first SIGINT or SIGTERM, and the grace
// that follows it. The signals are blocked in the constructing thread, so
// every thread started after it (the NATS library's among them) leaves them to
// the one waiter here. SIGCHLD, waited for here too, has the processes that a
// killed reaper left ended; it never counts as a shutdown signal. Release stops
// the waiter; the signals stay blocked, as the process is about to exit.
class SignalContext {
 public:
  explicit SignalContext(base::Clock::duration grace) : grace_(grace) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    std::tie(grace_ctx_, end_grace_) = base::WithCancel(base::Context::Background());
    waiter_ = std::jthread([this] { Wait(); });
  }
  ~SignalContext() { Release(); }
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const base::Context& ctx() const { return ctx_; }
  // Ends `grace` after the first signal, or at a second one.
  const base::Context& grace_ctx() const { return grace_ctx_; }

  void Release() {
    if (!waiter_.joinable()) return;
    released_.store(true);
    // A signal aimed at the waiter wakes its sigwait.
    pthread_kill(waiter_.native_handle(), SIGTERM);
    waiter_.join();
  }

 private:
  void Wait() {
    std::optional<base::Clock::time_point> grace_end;  // while the grace runs
    for (;;) {
      int sig = 0;
      if (grace_end) {
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::max(*grace_end - base::Clock::now(), base::Clock::duration::zero()));
        timespec ts{.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000),
                    .tv_nsec = static_cast<long>(left.count() % 1'000'000'000)};
        sig = sigtimedwait(&set_, nullptr, &ts);
        if (sig < 0) {
          if (errno == EAGAIN) {
            grace_end.reset();
            end_grace_();
          }
          continue;
        }
      } else if (sigwait(&set_, &sig) != 0) {
        continue;
      }
      if (released_.load()) return;
      if (sig == SIGCHLD) {
        base::ReapOrphans();
        continue;
      }
      if (!ctx_.Done()) {
        cancel_();
        grace_end = base::TimeAfter(base::Clock::now(), grace_);
      } else {
        grace_end.reset();
        end_grace_();
      }
    }
  }

  sigset_t set_;
  base::Clock::duration grace_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  base::Context grace_ctx_ = base::Context::Background();
  base::CancelFunc end_grace_;
  std::atomic<bool> released_{false};
  std::jthread waiter_;
};

// The operator's list of the variables that hold provider keys (names
// separated by commas, blanks around them dropped), in force for every request
// from start; unset, any variable but NATS_* may be named, which is said once.
void AllowProviderKeys(const base::Logger& log) {
  std::optional<std::string> list = base::LookupEnv(kProviderKeysEnv);
  if (!list) {
    log.Warn("OSTREL_PROVIDER_KEYS is not set: a request may name any variable of the worker's environment but "
             "NATS_* as a provider's api_key_env");
    return;
  }
  std::vector<std::string> names;
  for (const std::string& part : base::SplitN(*list, ",", -1)) {
    if (std::string_view name = base::TrimSpace(part); !name.empty()) names.emplace_back(name);
  }
  vantry::runtime::SetAllowedKeyEnvs(std::move(names));
}

}  // namespace

base::Result<std::unique_ptr<eventbus::Message>> ClientBus::Fetch(const base::Context& ctx) {
  return client_.Fetch(ctx);
}

base::Error ClientBus::Publish(const base::Context& ctx, std::string_view subject,
                               std::string_view data) {
  return client_.Publish(ctx, subject, data);
}

namespace {

// One fetch at a time on a thread of its own, started while the loop's thread
// waits for a reply's publish acknowledgement: the next message is asked for
// beside it. The thread starts with the first fetch.
class FetchAhead {
 public:
  FetchAhead(StageBus& bus, const base::Context& ctx) : bus_(bus), ctx_(ctx) {}
  ~FetchAhead() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
  }
  FetchAhead(const FetchAhead&) = delete;
  FetchAhead& operator=(const FetchAhead&) = delete;

  // Whether a fetch was started and not yet taken.
  bool Pending() const { return pending_; }

  // Starts a fetch; none may be pending.
  void Start() {
    pending_ = true;
    {
      std::lock_guard lock(mu_);
      requested_ = true;
    }
    cv_.notify_all();
    if (!thread_.joinable()) thread_ = std::jthread([this] { Serve(); });
  }

  // Waits for the pending fetch's result.
  base::Result<std::unique_ptr<eventbus::Message>> Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return result_.has_value(); });
    base::Result<std::unique_ptr<eventbus::Message>> r = std::move(*result_);
    result_.reset();
    pending_ = false;
    return r;
  }

 private:
  void Serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return requested_ || stopping_; });
      if (stopping_) return;
      requested_ = false;
      lock.unlock();
      base::Result<std::unique_ptr<eventbus::Message>> r = bus_.Fetch(ctx_);
      lock.lock();
      result_.emplace(std::move(r));
      cv_.notify_all();
    }
  }

  StageBus& bus_;
  const base::Context& ctx_;
  bool pending_ = false;  // the loop's thread only
  std::mutex mu_;
  std::condition_variable cv_;
  bool requested_ = false;  // guarded by mu_
  bool stopping_ = false;   // guarded by mu_
  std::optional<base::Result<std::unique_ptr<eventbus::Message>>> result_;  // guarded by mu_
  std::jthread thread_;  // last: joined before the rest goes
};

// HandleStage, calling `replying` (when set) just before the reply is
// published.
base::Error Handle(const base::Context& ctx, eventbus::Message& msg, StageBus& bus, StageHandler& handler,
                   const base::Logger& log, const LoopSettings& settings, const std::function<void()>& replying) {
  base::Result<std::unique_ptr<StageRequest>> req = handler.Decode(msg.Data());
  if (!req.ok()) return base::Errorf("decode request: {}", base::W{req.error()});
  base::Result<std::string> reply_to = msg.ReplyAddress();
  if (!reply_to.ok()) {
    return base::Errorf("stage request on {}: {}", msg.Subject(), base::W{reply_to.error()});
  }
  const StageInfo& info = (*req)->Info();
  if (eventbus::RefusedReplySubject(*reply_to)) {
    log.Warn("stage reply subject refused", {{"task", info.task_id},
                                             {"stage", info.stage},
                                             {"subject", msg.Subject()},
                                             {"reply_to", *reply_to}});
    return base::Errorf("stage request on {}: {}", msg.Subject(), base::W{ErrReplyRefused});
  }
  log.Info("processing stage", {{"task", info.task_id},
                                {"attempt", info.attempt},
                                {"stage", info.stage},
                                {"workflow", info.workflow},
                                {"reply_to", *reply_to}});

  std::string status;
  {
    // A stage may run longer than the acknowledgement wait; the message must
    // not go to another worker meanwhile. The beat ends before the message is
    // acknowledged.
    eventbus::Heartbeat beat(msg, settings.ack_wait / 4,
                             HeartbeatSpan(info.budget, settings.ack_wait));
    base::Result<StageReply> reply = (*req)->Handle(ctx, log);
    if (ctx.Done()) {
      // Whatever the stage made of its cut-short run is not its answer.
      log.Warn("stage stopped for shutdown",
               {{"task", info.task_id}, {"attempt", info.attempt}, {"stage", info.stage}});
      return ErrStageStopped;
    }
    if (!reply.ok()) return base::Errorf("handle: {}", base::W{reply.error()});
    // On a context of its own: a stage that ends during shutdown is answered
    // too, though the process context has ended.
    auto [publish_ctx, cancel] = base::WithTimeout(base::Context::Background(), kReplyTimeout);
    if (replying) replying();
    if (base::Error err = bus.Publish(publish_ctx, *reply_to, reply->envelope)) {
      return base::Errorf("publish response: {}", base::W{err});
    }
    status = std::move(reply->status);
  }
  log.Info("stage complete",
           {{"task", info.task_id}, {"stage", info.stage}, {"status", status}});
  return {};
}

}  // namespace

base::Error HandleStage(const base::Context& ctx, eventbus::Message& msg, StageBus& bus,
                        StageHandler& handler, const base::Logger& log,
                        const LoopSettings& settings) {
  return Handle(ctx, msg, bus, handler, log, settings, {});
}

int RunMainLoop(const base::Context& ctx, StageBus& bus, StageHandler& handler,
                const base::Logger& log, const LoopSettings& settings) {
  return RunMainLoop(ctx, ctx, bus, handler, log, settings);
}

int RunMainLoop(const base::Context& ctx, const base::Context& stage_ctx, StageBus& bus,
                StageHandler& handler, const base::Logger& log, const LoopSettings& settings) {
  FetchAhead ahead(bus, ctx);
  // The next message is asked for while a reply's publish acknowledgement is
  // on its way, unless the process context has ended; it is taken once the
  // message before it is settled.
  const std::function<void()> ask_ahead = [&] {
    if (!ctx.Done()) ahead.Start();
  };
  for (;;) {
    base::Result<std::unique_ptr<eventbus::Message>> fetched = eventbus::ErrNoMessage;
    if (ahead.Pending()) {
      fetched = ahead.Take();
    } else if (ctx.Done()) {
      log.Info("ostrel-agent shutting down");
      return 0;
    } else {
      fetched = bus.Fetch(ctx);
    }
    if (!fetched.ok()) {
      if (base::Is(fetched.error(), eventbus::ErrNoMessage)) continue;
      if (ctx.Done()) return 0;
      if (base::Is(fetched.error(), eventbus::ErrNotConnected)) {
        log.Error("bus connection lost", {{"err", fetched.error()}});
        return 1;
      }
      log.Error("fetch failed", {{"err", fetched.error()}});
      std::this_thread::sleep_for(settings.fetch_error_pause);
      continue;
    }
    eventbus::Message& msg = **fetched;
    if (ctx.Done()) {
      // Taken after the end (asked for ahead, or arrived as it came): handed
      // back unstarted, for another worker.
      if (base::Error nak = msg.Nak()) log.Warn("nak failed", {{"err", nak}});
      continue;
    }
    base::Error err = Handle(stage_ctx, msg, bus, handler, log, settings, ask_ahead);
    if (!err) {
      if (base::Error ack = msg.Ack()) log.Warn("ack failed", {{"err", ack}});
    } else if (base::Is(err, ErrReplyRefused)) {
      if (base::Error term = msg.Term()) log.Warn("term failed", {{"err", term}});
    } else {
      if (!base::Is(err, ErrStageStopped)) log.Error("handle failed", {{"err", err}});
      if (base::Error nak = msg.Nak()) log.Warn("nak failed", {{"err", nak}});
    }
  }
}

struct TaskRuns::Flight {
  std::mutex mu;
  std::condition_variable_any cv;
  bool running = false;   // guarded by mu
  bool stopping = false;  // guarded by mu
};

TaskRuns::TaskRuns(nats::Subscription sub, std::shared_ptr<Flight> flight)
    : sub_(std::move(sub)), flight_(std::move(flight)) {}

TaskRuns::~TaskRuns() = default;

bool TaskRuns::Stop(base::Clock::duration grace, const base::Logger& log, const base::Context& cut) {
  {
    std::lock_guard lock(flight_->mu);
    flight_->stopping = true;
  }
  if (base::Error err = sub_.Unsubscribe()) log.Warn("task run unsubscribe failed", {{"err", err}});
  auto [wait_ctx, end_wait] = base::WithTimeout(cut, grace);
  std::unique_lock lock(flight_->mu);
  const bool returned = wait_ctx.Wait(flight_->cv, lock, [&] { return !flight_->running; });
  end_wait();
  if (returned) return true;
  log.Warn("task run still in progress at exit");
  return false;
}

base::Result<std::unique_ptr<TaskRuns>> SubscribeTaskRuns(const base::Context& ctx,
                                                          const nats::Conn& conn,
                                                          const std::string& mount_dir,
                                                          TaskRunHandler handler,
                                                          const base::Logger& log) {
  auto flight = std::make_shared<TaskRuns::Flight>();
  auto mount =
      std::make_shared<TaskMount>(TaskMount{.dir = mount_dir, .task_id = container::BootTaskID(mount_dir, log)});
  // Everything the callback uses is its own copy: a run that outlasts the
  // grace at shutdown touches nothing of the caller's. Runs come one at a
  // time, so the mount needs no lock.
  nats::MessageHandler serve = [flight, handler = std::move(handler), ctx, conn, mount,
                                log](const nats::CoreMessage& msg) {
    {
      std::lock_guard lock(flight->mu);
      // Shutting down: the request goes unanswered, as it would a moment later.
      if (flight->stopping) return;
      flight->running = true;
    }
    struct Landing {
      TaskRuns::Flight& f;
      ~Landing() {
        std::lock_guard lock(f.mu);
        f.running = false;
        f.cv.notify_all();
      }
    } landing{*flight};
    handler(ctx, msg, conn, log, *mount);
  };

  const std::optional<int64_t> task = mount->task_id;
  if (task) {
    log.Info("taskrun: dedicated per-task subscription", {{"task", *task}});
  } else {
    log.Info("taskrun: shared queue-group subscription (no task.json found)");
  }
  base::Result<nats::Subscription> sub =
      task ? conn.Subscribe(taskrun::SubjectForTask(*task), std::move(serve))
           : conn.QueueSubscribe(taskrun::kSubjectAll, taskrun::kQueueGroup, std::move(serve));
  if (!sub.ok()) return sub.error();
  // In force on the server before start-up reports ready.
  if (base::Error err = conn.Flush(ctx)) return err;
  return std::make_unique<TaskRuns>(std::move(*sub), std::move(flight));
}

NatsSettings NatsConnectionSettings(std::string_view flag_url, const EnvLookup& lookup) {
  NatsSettings s;
  s.url = std::string(flag_url);
  if (s.url.empty()) s.url = lookup("NATS_URL").value_or("");
  s.token = lookup("NATS_TOKEN").value_or("");
  return s;
}

bool WithheldAtStart(std::string_view name) {
  if (name == "NATS_URL") return true;
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::string_view word : {"KEY", "SECRET", "TOKEN", "PASSWORD"}) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> TakeArguments(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  for (int i = 1; i < argc; ++i) {
    char* arg = argv[i];
    std::size_t len = std::strlen(arg);
    std::size_t from = 0;
    if (arg[0] == '-') {
      const char* eq = std::strchr(arg, '=');
      if (eq == nullptr) continue;  // a flag name, or a value that is no address
      from = static_cast<std::size_t>(eq - arg) + 1;
    }
    if (auto part = nats::UserPart(std::string_view(arg + from, len - from))) {
      std::memset(arg + from + part->first, 'x', part->second - part->first);
    }
  }
  return args;
}

int Run(const std::vector<std::string>& args, const RunOptions& opts) {
  // No child of this process may see the bus settings or any other secret:
  // not in its own environment, and not in this process's start-up
  // environment (/proc/<pid>/environ), which a child running as root reads
  // even though this process is not dumpable. Done first, before any thread
  // exists that could read the environment while it is rewritten.
  base::TakeFromEnvironment(WithheldAtStart);
  prctl(PR_SET_DUMPABLE, 0);

  base::FlagSet flags(args.empty() ? "ostrel-agent" : args.front());
  std::string* flag_url = flags.String("nats-url", "", "NATS server URL (defaults to NATS_URL)");
  std::string* consumer = flags.String("consumer", "ostrel-agent", "JetStream consumer name");
  std::vector<std::string> rest;
  if (!args.empty()) rest.assign(args.begin() + 1, args.end());
  if (base::Error err = flags.Parse(std::move(rest))) {
    return base::Is(err, base::ErrHelp) ? 0 : 2;
  }

  NatsSettings nats_settings = NatsConnectionSettings(*flag_url, base::LookupEnv);
  if (nats_settings.url.empty()) {
    std::cerr << "error: -nats-url or NATS_URL is required\n";
    flags.Usage();
    return 1;
  }
  if (opts.handler == nullptr || !opts.task_runs || opts.mount_dir.empty()) {
    std::cerr << "error: request handling is not wired into this build\n";
    return 1;
  }

  base::Logger log = base::Logger::JSON({.level = base::Level::kInfo});
  AllowProviderKeys(log);
  SignalContext signals(opts.shutdown_grace);
  // Ended by the signals, and on every exit after the main loop: a task run
  // still in progress then stops too.
  auto [ctx, end] = base::WithCancel(signals.ctx());

  nats::Config cfg{
      .url = nats_settings.url,
      .token = nats_settings.token,
      .subjects = {"ostrel.task.>", "ostrel.agent.>"},
      .consumer_name = *consumer,
      .filter_subject = "ostrel.agent.>",
      .poll_timeout = opts.poll_timeout,
      .ack_wait = opts.ack_wait,
  };
  base::Result<std::unique_ptr<nats::Client>> client = nats::Connect(ctx, std::move(cfg), &log);
  if (!client.ok()) {
    log.Error("nats connect failed", {{"err", client.error()}});
    return 1;
  }
  // Closed on every exit from here, before the signal waiter is released.
  struct Closer {
    nats::Client& c;
    ~Closer() { c.Close(); }
  } closer{**client};

  base::Result<nats::Conn> conn = (*client)->CoreConn();
  if (!conn.ok()) {
    log.Error("nats connection unavailable", {{"err", conn.error()}});
    return 1;
  }
  base::Result<std::unique_ptr<TaskRuns>> task_runs =
      SubscribeTaskRuns(ctx, *conn, opts.mount_dir, opts.task_runs, log);
  if (!task_runs.ok()) {
    log.Error("taskrun subscribe failed", {{"err", task_runs.error()}});
    return 1;
  }
  // Stopped on every exit from here, before the client closes: the mounted
  // worktree is shared, and a run cut off by the exit could leave a
  // half-written git index behind. The stop begins as the process context
  // ends, so that the run winds down beside the stage in hand.
  std::jthread stop_runs([&runs = **task_runs, ctx, cut = signals.grace_ctx(), &log, grace = opts.shutdown_grace] {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    ctx.Wait(cv, lock, [] { return false; });
    runs.Stop(grace, log, cut);
  });
  struct Ender {
    const base::CancelFunc& end;
    ~Ender() { end(); }
  } ender{end};

  log.Info("ostrel-agent ready",
           {{"nats", nats::RedactURL(nats_settings.url)}, {"consumer", *consumer}});
  ClientBus bus(**client);
  return RunMainLoop(ctx, signals.grace_ctx(), bus, *opts.handler, log, {.ack_wait = opts.ack_wait});
}

}  // namespace ostrel::worker
