/*
 * Tests the stage worker in widening circles: settings and argument handling, the main loop over
 * scripted fakes, the task-run subscription and the loop over a real NATS server, and finally the
 * built binaries as child processes. In the fakes the bus drives everything: it hands out prepared
 * messages and, when they run out, cancels the loop's own context so that RunMainLoop returns. The
 * recording handlers block and release work under a mutex, which lets a test place a shutdown or a
 * redelivery at a known point. Tests over a real server therefore wait until a request is being
 * handled before they cancel, and release held work before they join the loop's thread. Outcomes
 * are read from acknowledgement counts, published replies, log text and the server's own state.
 */
#include "cmd/ostrel-agent/worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/environ.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "base/testsupport/fake_http_server.h"
#include "base/testsupport/git_repo.h"
#include "base/testsupport/nats_inspect.h"
#include "base/testsupport/nats_server.h"
#include "base/testsupport/temp.h"
#include "cmd/ostrel-agent/reply_reader.h"
#include "cmd/ostrel-agent/testagent_support.h"

namespace ostrel::worker {
namespace {

namespace eb = ::ostrel::eventbus;
namespace nats = ::ostrel::infrastructure::eventbus::nats;
using base::testsupport::NatsInspector;
using base::testsupport::NatsServer;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// ---------------------------------------------------------------------------
// Fakes for the loop alone.

// Collects the JSON lines of a logger.
class LogLines {
 public:
  // The sink keeps a pointer to this object, so a LogLines must outlive the loggers made from it.
  // It runs on whichever thread logs, which may be the loop's or a subscription's, hence the lock.
  base::Logger logger() {
    return base::Logger::JSON({.level = base::Level::kDebug, .sink = [this](std::string_view l) {
                                 std::lock_guard lock(mu_);
                                 text_ += l;
                               }});
  }
  // Returns a copy made under the lock, so a test can search the text while another thread is
  // still logging.
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// The counts live outside the message because the bus gives the message away through a unique_ptr.
// A test can still read them after the loop has destroyed it.
struct MessageLog {
  int acks = 0;
  int naks = 0;
};

class FakeMessage : public eb::Message {
 public:
  // A reply of nullopt stands for a message without a reply address. The two errors are what Ack
  // and Nak return; the defaults mean success.
  FakeMessage(MessageLog& log, std::string body, std::optional<std::string> reply,
              base::Error ack_err = {}, base::Error nak_err = {})
      : log_(log), body_(std::move(body)), reply_(std::move(reply)), ack_err_(ack_err),
        nak_err_(nak_err) {}
  // The call is counted before the scripted error is returned, so a failed acknowledgement still
  // shows as one attempt. The "ack fails" case relies on this when it expects acks to be 1.
  base::Error Ack() override {
    ++log_.acks;
    return ack_err_;
  }
  std::string_view Data() const override { return body_; }
  base::Error InProgress() override { return {}; }
  base::Error Nak() override {
    ++log_.naks;
    return nak_err_;
  }
  // Wraps the sentinel instead of returning it bare, so the loop's log shows the whole chain: the
  // sentinel's text followed by ": on ostrel.agent.7".
  base::Result<std::string> ReplyAddress() const override {
    if (!reply_) return base::Errorf("{}: on {}", base::W{eb::ErrNoReplyAddress}, Subject());
    return *reply_;
  }
  std::string_view Subject() const override { return "ostrel.agent.7"; }
  base::Error Term() override { return {}; }

 private:
  MessageLog& log_;
  std::string body_;
  std::optional<std::string> reply_;
  base::Error ack_err_, nak_err_;
};

// Hands out scripted fetch results; once they are used up it ends the loop's
// context and reports an empty wait.
class FakeBus : public StageBus {
 public:
  // `end` is the cancel function of the context given to RunMainLoop. Without it the loop would go
  // on fetching from an empty script.
  explicit FakeBus(base::CancelFunc end) : end_(std::move(end)) {}
  std::deque<base::Result<std::unique_ptr<eb::Message>>> fetches;
  // When set, it fails each publish and nothing is added to `published`, so an empty list means
  // that no reply got out.
  base::Error publish_err;
  std::vector<std::pair<std::string, std::string>> published;
  // A fetch error returned once the context has ended, in place of the empty wait.
  base::Error after_end;
  // Called as each reply is published, before anything else.
  std::function<void()> on_publish;

  // With the script used up, the context is cancelled before the result is returned, so the loop
  // finds its context ended when it looks at that result. The result is after_end if one is set,
  // otherwise the plain empty wait.
  base::Result<std::unique_ptr<eb::Message>> Fetch(const base::Context&) override {
    if (fetches.empty()) {
      end_();
      if (after_end) return after_end;
      return eb::ErrNoMessage;
    }
    // The result is moved out before pop_front destroys its slot, because it owns the message.
    auto r = std::move(fetches.front());
    fetches.pop_front();
    return r;
  }
  base::Error Publish(const base::Context&, std::string_view subject,
                      std::string_view data) override {
    // The hook runs ahead of the error check, so a test can end the context in the middle of a
    // publish whatever the publish then returns.
    if (on_publish) on_publish();
    if (publish_err) return publish_err;
    published.emplace_back(subject, data);
    return {};
  }

 private:
  base::CancelFunc end_;
};

// The body names what the stand-in handler does: "undecodable", "fail"
// (no envelope), "unencodable", anything else answers "passed".
class ScriptedRequest : public StageRequest {
 public:
  // The info is the same for any body: task 42, attempt 2, stage build, workflow implement. The
  // log fragments expected further down are spelled with these values.
  explicit ScriptedRequest(std::string body)
      : body_(std::move(body)),
        info_{.task_id = 42, .attempt = 2, .stage = "build", .workflow = "implement"} {}
  const StageInfo& Info() const override { return info_; }
  // Both failures are plain errors and differ just in their text. They show that the loop passes a
  // handler's reason on behind the prefix "handle: ".
  base::Result<StageReply> Handle(const base::Context&, const base::Logger&) override {
    if (body_ == "fail") return base::Error::New("no runner");
    if (body_ == "unencodable") return base::Error::New("encode response: bad value");
    return StageReply{.status = "passed", .envelope = "envelope of " + body_};
  }

 private:
  std::string body_;
  StageInfo info_;
};

class ScriptedHandler : public StageHandler {
 public:
  // A refusal here comes before any request object exists, so the loop has no stage info to log
  // and must hand the message back on the error alone.
  base::Result<std::unique_ptr<StageRequest>> Decode(std::string_view body) override {
    if (body == "undecodable") return base::Error::New("invalid character 'u'");
    return std::unique_ptr<StageRequest>(std::make_unique<ScriptedRequest>(std::string(body)));
  }
};

// Walks down the sources for the URL: the flag wins, an empty flag falls back to NATS_URL, and
// with neither the URL stays empty instead of taking a default. The token comes from the
// environment in all three steps.
TEST(NatsConnectionSettingsTest, FlagWinsAndTheTokenIsAlwaysRead) {
  std::map<std::string, std::string, std::less<>> env = {{"NATS_URL", "nats://env:4222"},
                                                         {"NATS_TOKEN", "t0k"}};
  // Absent and empty are told apart by nullopt. The map's std::less<> lets find take the
  // string_view without building a string first.
  EnvLookup lookup = [&](std::string_view n) -> std::optional<std::string> {
    auto it = env.find(n);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  NatsSettings s = NatsConnectionSettings("nats://flag:4222", lookup);
  EXPECT_EQ(s.url, "nats://flag:4222");
  EXPECT_EQ(s.token, "t0k");
  s = NatsConnectionSettings("", lookup);
  EXPECT_EQ(s.url, "nats://env:4222");
  env.erase("NATS_URL");
  s = NatsConnectionSettings("", lookup);
  EXPECT_EQ(s.url, "");
  EXPECT_EQ(s.token, "t0k");
}

// The two bus settings match by exact name, as nats_url is kept, while the words that mark a
// secret match in either case and inside a longer name: "apikey", "Client_Secret" and "KEYRING"
// are withheld. PASSWD_FILE is kept because PASSWD is not one of those words.
TEST(WithheldAtStartTest, TheBusSettingsAndEveryNameThatLooksLikeASecret) {
  for (const char* name : {"NATS_URL", "NATS_TOKEN", "OPENAI_API_KEY", "apikey", "Client_Secret",
                           "GITHUB_TOKEN", "db_password", "KEYRING"}) {
    EXPECT_TRUE(WithheldAtStart(name)) << name;
  }
  for (const char* name : {"PATH", "HOME", "NATS_SERVER", "nats_url", "PASSWD_FILE", "GOPROXY"}) {
    EXPECT_FALSE(WithheldAtStart(name)) << name;
  }
}

// What /proc/<pid>/cmdline shows keeps no address's user information; the
// worker gets its arguments whole.
TEST(TakeArgumentsTest, HidesUserInformationFromTheProcessesOwnArguments) {
  struct Case {
    std::vector<std::string> in, shown;
  } cases[] = {
      {{"-nats-url", "nats://user:pw@h:4222"}, {"-nats-url", "nats://xxxxxxx@h:4222"}},
      {{"-nats-url=nats://tok@h:1,nats://u:p@ss@g:2"}, {"-nats-url=nats://xxxxxxxxxxxxxxxxxxxxx@g:2"}},
      // The client dials the value as one address: a comma is part of it.
      {{"-nats-url", "nats://bob:pa,ss@h:4222"}, {"-nats-url", "nats://xxxxxxxxx@h:4222"}},
      {{"--nats-url", "tok@h:4222"}, {"--nats-url", "xxx@h:4222"}},
      {{"-nats-url", "nats://h:4222", "-consumer", "ostrel-agent", "-h"},
       {"-nats-url", "nats://h:4222", "-consumer", "ostrel-agent", "-h"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.front() + " " + c.in.back());
    // The arguments need writable memory that outlives the call, as a process's real argv has, so
    // they are copied out of the const case table.
    std::vector<std::string> storage = c.in;
    storage.insert(storage.begin(), "ostrel-agent");
    std::vector<char*> argv;
    // The pointers are taken after the program name was inserted. An insertion later on could move
    // the strings and leave argv pointing at freed memory.
    for (std::string& a : storage) argv.push_back(a.data());
    std::vector<std::string> args = worker::TakeArguments(static_cast<int>(argv.size()), argv.data());
    std::vector<std::string> want = c.in;
    want.insert(want.begin(), "ostrel-agent");
    // The returned arguments must be copies made before the masking. If they still referred to
    // argv, they would compare as x's here.
    EXPECT_EQ(args, want);
    // Reads the same buffers again after the call, as another process would find them, and skips
    // the program name.
    std::vector<std::string> shown(argv.begin() + 1, argv.end());
    EXPECT_EQ(shown, c.shown);
  }
}

// "-h" makes Run return 0 without connecting to a bus, and the environment has been cleaned even
// on that short path. A withheld variable is gone from getenv, and so from what children inherit,
// but base::LookupEnv still finds its value for the worker itself.
TEST(RunTest, TakesTheSecretsOutOfTheEnvironmentBeforeAnythingElse) {
  const std::pair<const char*, const char*> secrets[] = {
      {"NATS_TOKEN", "t0k"}, {"NATS_URL", "nats://u:p@h:1"}, {"OSTREL_WORKER_TEST_API_KEY", "k3y"}};
  for (const auto& [name, value] : secrets) setenv(name, value, 1);
  setenv("OSTREL_WORKER_TEST_PLAIN", "plain", 1);
  EXPECT_EQ(worker::Run({"ostrel-agent", "-h"}, {}), 0);
  for (const auto& [name, value] : secrets) {
    SCOPED_TRACE(name);
    EXPECT_EQ(getenv(name), nullptr);
    EXPECT_EQ(base::LookupEnv(name), value);
    EXPECT_TRUE(base::IsWithheld(name));
  }
  // An ordinary variable must survive, which shows that the environment is filtered and not simply
  // cleared. It is unset afterwards because the environment is shared by the whole test process.
  EXPECT_STREQ(getenv("OSTREL_WORKER_TEST_PLAIN"), "plain");
  unsetenv("OSTREL_WORKER_TEST_PLAIN");
}

// Each case runs one message through the loop. A message is acknowledged after its reply was
// published and handed back on any earlier failure, and a case ends with exactly one ack or one
// nak. A failed ack is not followed by a nak, since the reply is already out: acks 1, naks 0.
TEST(MainLoopTest, HandlesEachMessageAndAcknowledgesOrHandsItBack) {
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> reply;
    base::Error publish_err, ack_err, nak_err;
    int acks, naks;
    bool published;
    std::vector<std::string> log;  // expected fragments
  };
  // The publish error already names the subject, and the loop adds "publish response: " in front
  // of it.
  const base::Error publish_failed = base::Error::New("publish to ostrel.reply.1: no responders");
  const std::vector<Case> cases = {
      {"answered", "ok", "ostrel.reply.1", {}, {}, {}, 1, 0, true,
       {R"("level":"INFO","msg":"processing stage","task":42,"attempt":2,"stage":"build","workflow":"implement","reply_to":"ostrel.reply.1")",
        R"("level":"INFO","msg":"stage complete","task":42,"stage":"build","status":"passed")"}},
      {"undecodable body", "undecodable", "ostrel.reply.1", {}, {}, {}, 0, 1, false,
       {R"("level":"ERROR","msg":"handle failed","err":"decode request: invalid character 'u'")"}},
      {"no reply header", "ok", std::nullopt, {}, {}, {}, 0, 1, false,
       {R"("msg":"handle failed","err":"stage request on ostrel.agent.7: eventbus: message has no reply address: on ostrel.agent.7")"}},
      {"handling fails", "fail", "ostrel.reply.1", {}, {}, {}, 0, 1, false,
       {R"("msg":"handle failed","err":"handle: no runner")"}},
      {"envelope cannot be encoded", "unencodable", "ostrel.reply.1", {}, {}, {}, 0, 1, false,
       {R"("msg":"handle failed","err":"handle: encode response: bad value")"}},
      {"publish fails", "ok", "ostrel.reply.1", publish_failed, {}, {}, 0, 1, false,
       {R"("msg":"handle failed","err":"publish response: publish to ostrel.reply.1: no responders")"}},
      {"ack fails", "ok", "ostrel.reply.1", {}, base::Error::New("gone"), {}, 1, 0, true,
       {R"("level":"WARN","msg":"ack failed","err":"gone")"}},
      {"nak fails", "fail", "ostrel.reply.1", {}, {}, base::Error::New("gone"), 0, 1, false,
       {R"("level":"WARN","msg":"nak failed","err":"gone")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The bus holds a copy of cancel, so the second fetch, which finds the script empty, ends the
    // context that the loop runs under.
    FakeBus bus(cancel);
    bus.publish_err = c.publish_err;
    MessageLog ml;
    bus.fetches.push_back(std::unique_ptr<eb::Message>(
        std::make_unique<FakeMessage>(ml, c.body, c.reply, c.ack_err, c.nak_err)));
    ScriptedHandler handler;
    LogLines lines;
    // Returns once the script is used up. An orderly end gives 0 even when the message failed,
    // because a failed stage is the message's problem and not the worker's.
    EXPECT_EQ(RunMainLoop(ctx, bus, handler, lines.logger()), 0);
    EXPECT_EQ(ml.acks, c.acks);
    EXPECT_EQ(ml.naks, c.naks);
    if (c.published) {
      EXPECT_THAT(bus.published,
                  ElementsAre(std::pair<std::string, std::string>("ostrel.reply.1", "envelope of ok")));
    } else {
      EXPECT_TRUE(bus.published.empty());
    }
    for (const std::string& want : c.log) EXPECT_THAT(lines.text(), HasSubstr(want));
    EXPECT_THAT(lines.text(), HasSubstr(R"("msg":"ostrel-agent shutting down")"));
  }
}

// Three ways a fetch can fail: a passing error is logged and the loop goes on, a closed connection
// ends it with 1, and an error that arrives after the context has ended is not logged at all.
TEST(MainLoopTest, FetchErrorsPauseWhileRunningAndEndTheLoopSilentlyAfterShutdown) {
  {
    SCOPED_TRACE("error while running, then empty waits until the end");
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    FakeBus bus(cancel);
    bus.fetches.push_back(base::Errorf("fetch from ostrel-agent: {}", base::W{eb::ErrNoMessage}));
    bus.fetches.push_back(base::Error::New("fetch from ostrel-agent: connection lost"));
    ScriptedHandler handler;
    LogLines lines;
    // A pause of zero keeps the scripted error from slowing the test down.
    EXPECT_EQ(RunMainLoop(ctx, bus, handler, lines.logger(), {.fetch_error_pause = 0s}), 0);
    std::string text = lines.text();
    // A wrapped empty wait is still an empty wait.
    EXPECT_THAT(text, Not(HasSubstr("no message available")));
    EXPECT_THAT(text, HasSubstr(R"("level":"ERROR","msg":"fetch failed","err":"fetch from ostrel-agent: connection lost")"));
    EXPECT_THAT(text, HasSubstr("ostrel-agent shutting down"));
  }
  {
    SCOPED_TRACE("the connection closed for good");
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    FakeBus bus(cancel);
    bus.fetches.push_back(base::Errorf("fetch: {}", base::W{eb::ErrNotConnected}));
    bus.fetches.push_back(base::Error::New("never fetched"));
    ScriptedHandler handler;
    LogLines lines;
    // The exit code 1 separates a lost bus from an ordered shutdown. One of the two scripted
    // results is still queued, which proves that the loop stopped at the first instead of
    // retrying.
    EXPECT_EQ(RunMainLoop(ctx, bus, handler, lines.logger(), {.fetch_error_pause = 0s}), 1);
    EXPECT_EQ(bus.fetches.size(), 1u);
    EXPECT_THAT(lines.text(), HasSubstr(R"("level":"ERROR","msg":"bus connection lost","err":"fetch: eventbus: not connected")"));
    EXPECT_THAT(lines.text(), Not(HasSubstr("fetch failed")));
    EXPECT_THAT(lines.text(), Not(HasSubstr("shutting down")));
  }
  {
    SCOPED_TRACE("error after the context ended");
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    FakeBus bus(cancel);
    // Cancelling a running fetch may surface as an error that wraps ErrCanceled. The log must stay
    // empty in this case, so even the "shutting down" line is absent.
    bus.after_end = base::Errorf("fetch from ostrel-agent: {}", base::W{base::ErrCanceled});
    ScriptedHandler handler;
    LogLines lines;
    EXPECT_EQ(RunMainLoop(ctx, bus, handler, lines.logger()), 0);
    EXPECT_EQ(lines.text(), "");
  }
}

TEST(MainLoopTest, AMessageTakenAfterShutdownIsHandedBackUnstarted) {
  // The signal comes while the first reply is being published, when the next
  // message has already been asked for.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  FakeBus bus(cancel);
  // The cancel function itself serves as the hook, so the context ends inside the first publish.
  // That publish still succeeds, and its message must be acknowledged in spite of the ended
  // context.
  bus.on_publish = cancel;
  MessageLog first, second;
  bus.fetches.push_back(std::unique_ptr<eb::Message>(std::make_unique<FakeMessage>(first, "one", "ostrel.reply.1")));
  bus.fetches.push_back(std::unique_ptr<eb::Message>(std::make_unique<FakeMessage>(second, "two", "ostrel.reply.2")));
  ScriptedHandler handler;
  LogLines lines;
  EXPECT_EQ(RunMainLoop(ctx, bus, handler, lines.logger()), 0);
  EXPECT_THAT(bus.published, ElementsAre(std::pair<std::string, std::string>("ostrel.reply.1", "envelope of one")));
  EXPECT_EQ(first.acks, 1);
  EXPECT_EQ(first.naks, 0);
  EXPECT_EQ(second.acks, 0);
  // The second message is given back instead of being dropped. Without the nak a real server would
  // hold it until the acknowledgement wait had passed.
  EXPECT_EQ(second.naks, 1);
  const std::string text = lines.text();
  ASSERT_THAT(text, HasSubstr(R"("msg":"processing stage")"));
  // The first and the last occurrence are at the same position, so the line was logged once and
  // the second stage did not start.
  EXPECT_EQ(text.find(R"("msg":"processing stage")"), text.rfind(R"("msg":"processing stage")"));
  EXPECT_THAT(text, HasSubstr("ostrel-agent shutting down"));
}

// ---------------------------------------------------------------------------
// The task-run subscription against a real server.

// Records the requests it serves and answers each with its subject; a body
// "hold" waits until its context ends, "stubborn" until Release.
class TaskRunRecorder {
 public:
  // The handler keeps a pointer to the recorder, so the recorder must outlive the subscription
  // that calls it.
  TaskRunHandler handler() {
    return [this](const base::Context& ctx, const nats::CoreMessage& msg, const nats::Conn&,
                  const base::Logger&, TaskMount& mount) {
      // The lock is held for the whole run and let go just while waiting, so runs on one recorder
      // exclude each other except when one of them is held.
      std::unique_lock lock(mu_);
      served_.push_back(std::string(msg.Subject()) + " in " + mount.dir);
      cv_.notify_all();
      // The predicate is never true, so nothing but the end of the context can finish this wait.
      if (msg.Data() == "hold") ctx.Wait(cv_, lock, [] { return false; });
      // This wait does not look at the context, which imitates a run that ignores its
      // cancellation. A test that uses it has to call Release, or the handler's thread stays
      // blocked.
      if (msg.Data() == "stubborn") cv_.wait(lock, [&] { return released_; });
      (void)msg.Respond("served " + std::string(msg.Subject()));
    };
  }
  // Waits until n requests were served (or begun).
  bool AwaitServed(size_t n) {
    // The 20 seconds are a limit against hanging; the result is false when it passes before n
    // requests have begun.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    std::unique_lock lock(mu_);
    return ctx.Wait(cv_, lock, [&] { return served_.size() >= n; });
  }
  std::vector<std::string> served() {
    std::lock_guard lock(mu_);
    return served_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::string> served_;
  bool released_ = false;
};

class TaskRunSubscriptionTest : public ::testing::Test {
 protected:
  // JetStream is switched off because task runs use plain request and reply, which needs no
  // stream.
  void SetUp() override {
    auto s = NatsServer::Start({.jetstream = false});
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
    auto c = nats::Dial(server_->url(), "");
    ASSERT_TRUE(c.ok()) << c.error().message();
    conn_ = *c;
  }

  // Blocks until the answer arrives or 10 seconds have passed. A subject without a subscriber
  // fails sooner, with ErrNoResponders.
  base::Result<std::string> Request(const std::string& subject, const std::string& body) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    return conn_.Request(ctx, subject, body);
  }

  // Members are destroyed in reverse order, so the connection goes away before the server it talks
  // to.
  std::unique_ptr<NatsServer> server_;
  nats::Conn conn_;
  base::testsupport::TempDir mount_;
  TaskRunRecorder recorder_;
};

// An id above zero selects the task's own subject; a missing file, a missing id, 0 and -3 fall
// back to the shared queue group without complaint. Text that is not JSON falls back as well but
// also logs a warning, so that case expects both lines.
TEST_F(TaskRunSubscriptionTest, TheTaskFileChoosesTheTasksOwnSubjectOrTheSharedQueueGroup) {
  struct Case {
    std::string name;
    std::optional<std::string> task_file;  // none: no file
    std::string subject;                   // where a request reaches the worker
    std::string log;                       // the line that names the choice
    bool warns;
  };
  // The delimiter J is needed because the text itself contains a closing parenthesis followed by a
  // quote, which would end a plain raw string.
  const std::string shared =
      R"J("level":"INFO","msg":"taskrun: shared queue-group subscription (no task.json found)"})J";
  const std::vector<Case> cases = {
      {"task 42", R"({"id":42,"owner":"o","repo":"r","issue_number":7})", "ostrel.taskrun.42",
       R"("level":"INFO","msg":"taskrun: dedicated per-task subscription","task":42})", false},
      {"no file", std::nullopt, "ostrel.taskrun.9", shared, false},
      {"id 0", R"({"id":0})", "ostrel.taskrun.9", shared, false},
      {"no id", R"({"owner":"o"})", "ostrel.taskrun.9", shared, false},
      {"negative id", R"({"id":-3})", "ostrel.taskrun.9", shared, false},
      {"not JSON", "{id: 42", "ostrel.taskrun.9", shared, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testsupport::TempDir mount;
    if (c.task_file) {
      ASSERT_FALSE(base::testsupport::WriteFile(mount.path() + "/task.json", *c.task_file));
    }
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    LogLines lines;
    TaskRunRecorder recorder;
    auto runs = SubscribeTaskRuns(ctx, conn_, mount.path(), recorder.handler(), lines.logger());
    ASSERT_TRUE(runs.ok()) << runs.error().message();
    auto reply = Request(c.subject, "run");
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(*reply, "served " + c.subject);
    // The recorder notes the mount directory too, so this also shows that the handler was given
    // the mount passed to SubscribeTaskRuns.
    EXPECT_THAT(recorder.served(), ElementsAre(c.subject + " in " + mount.path()));
    EXPECT_THAT(lines.text(), HasSubstr(c.log));
    // Comparing the search result with `warns` checks both directions: the warning is there when
    // expected and absent otherwise.
    EXPECT_EQ(lines.text().find("task.json present but unparseable  --  falling back to shared queue subscription") !=
                  std::string::npos,
              c.warns)
        << lines.text();
    // The worker with id 42 must not hear other tasks. The request for 43 fails with
    // ErrNoResponders, which says that no subscription matches, where a timeout could also mean a
    // slow worker.
    if (c.task_file && c.subject == "ostrel.taskrun.42") {
      // The task's own subject only.
      auto other = Request("ostrel.taskrun.43", "run");
      EXPECT_TRUE(!other.ok() && base::Is(other.error(), nats::ErrNoResponders));
    }
    cancel();
    EXPECT_TRUE((*runs)->Stop(5s, lines.logger()));
  }
}

// Both subscriptions join the same queue group, so the server gives each request to one of them.
// Outside a group both would get a copy, and the 20 requests would count as 40.
TEST_F(TaskRunSubscriptionTest, SharedWorkersEachTakeARequestOnce) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  LogLines lines;
  TaskRunRecorder other;
  auto a = SubscribeTaskRuns(ctx, conn_, mount_.path(), recorder_.handler(), lines.logger());
  auto b = SubscribeTaskRuns(ctx, conn_, mount_.path(), other.handler(), lines.logger());
  ASSERT_TRUE(a.ok() && b.ok());
  for (int i = 1; i <= 20; ++i) {
    auto reply = Request("ostrel.taskrun." + std::to_string(i), "run");
    ASSERT_TRUE(reply.ok()) << reply.error().message();
  }
  // Just the sum is checked, since the server chooses the member and the split between them can
  // differ from run to run.
  EXPECT_EQ(recorder_.served().size() + other.served().size(), 20u);
  cancel();
  EXPECT_TRUE((*a)->Stop(5s, lines.logger()));
  EXPECT_TRUE((*b)->Stop(5s, lines.logger()));
}

// Stop returns true when the run ended within the grace and false when the grace passed or was cut
// short. Each scope needs the run to have begun before its context is cancelled, which AwaitServed
// ensures.
TEST_F(TaskRunSubscriptionTest, StopWaitsABoundedTimeForTheRunInProgressAndTakesNoMore) {
  {
    SCOPED_TRACE("a run that ends with its context");
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    LogLines lines;
    auto runs = SubscribeTaskRuns(ctx, conn_, mount_.path(), recorder_.handler(), lines.logger());
    ASSERT_TRUE(runs.ok());
    // The request blocks until it is answered, so it runs on a thread of its own. The jthread
    // joins at the end of the scope, which is why the run must be finished by then.
    std::jthread requester([&] { (void)Request("ostrel.taskrun.1", "hold"); });
    ASSERT_TRUE(recorder_.AwaitServed(1));
    cancel();
    // Without the context's end this would wait the whole grace.
    EXPECT_TRUE((*runs)->Stop(kTaskRunGrace, lines.logger()));
    // After Stop the server knows no subscriber for the subject, so the new request is refused at
    // once, and the count of served requests stays at 1.
    auto after = Request("ostrel.taskrun.2", "run");
    EXPECT_TRUE(!after.ok() && base::Is(after.error(), nats::ErrNoResponders));
    EXPECT_EQ(recorder_.served().size(), 1u);
    EXPECT_THAT(lines.text(), Not(HasSubstr("WARN")));
  }
  {
    SCOPED_TRACE("a run that ignores the end of its context");
    // A recorder of its own, because the fixture's has already served one request and its
    // AwaitServed(1) would return before this run had begun. It is declared before `runs`, so it
    // is destroyed after it.
    TaskRunRecorder stubborn;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    LogLines lines;
    auto runs = SubscribeTaskRuns(ctx, conn_, mount_.path(), stubborn.handler(), lines.logger());
    ASSERT_TRUE(runs.ok());
    std::jthread requester([&] { (void)Request("ostrel.taskrun.1", "stubborn"); });
    ASSERT_TRUE(stubborn.AwaitServed(1));
    cancel();
    EXPECT_FALSE((*runs)->Stop(100ms, lines.logger()));
    EXPECT_THAT(lines.text(), HasSubstr(R"("level":"WARN","msg":"task run still in progress at exit"})"));
    // Stop has given up on the run but the run is still blocked. Releasing it lets the handler
    // answer and the requester thread join.
    stubborn.Release();
  }
  {
    SCOPED_TRACE("a second signal cuts the grace short");
    TaskRunRecorder stubborn;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // `cut` is a context separate from ctx: ctx asks the run to end, while `cut` ends the waiting
    // for it.
    auto [cut, second_signal] = base::WithCancel(base::Context::Background());
    LogLines lines;
    auto runs = SubscribeTaskRuns(ctx, conn_, mount_.path(), stubborn.handler(), lines.logger());
    ASSERT_TRUE(runs.ok());
    std::jthread requester([&] { (void)Request("ostrel.taskrun.1", "stubborn"); });
    ASSERT_TRUE(stubborn.AwaitServed(1));
    cancel();
    // The delay lets Stop enter its wait before the second signal comes. Cancelling earlier would
    // show merely that Stop accepts a context that has already ended.
    std::jthread signaller([&second_signal] {
      std::this_thread::sleep_for(100ms);
      second_signal();
    });
    // With an hour's grace, only the end of `cut` can end this wait.
    EXPECT_FALSE((*runs)->Stop(std::chrono::hours(1), lines.logger(), cut));
    EXPECT_THAT(lines.text(), HasSubstr("task run still in progress at exit"));
    stubborn.Release();
  }
}

// ---------------------------------------------------------------------------
// The loop against a real server.

// Records what it was given; bodies starting with "hold" wait until released.
// "hung" holds too and reports a short budget.
class RecordingHandler : public StageHandler {
 public:
  // Holds a reference to the handler and uses its mutex and counters, so the handler must outlive
  // the requests it decodes.
  class Request : public StageRequest {
   public:
    // The body doubles as the stage name. The budget of "hung" is half a second, far less than the
    // time it holds, so it overruns by design.
    Request(RecordingHandler& h, std::string body) : h_(h), body_(std::move(body)) {
      info_ = {.task_id = 1, .attempt = 1, .stage = body_};
      if (body_ == "hung") info_.budget = 500ms;
    }
    const StageInfo& Info() const override { return info_; }
    base::Result<StageReply> Handle(const base::Context& ctx, const base::Logger&) override {
      std::unique_lock lock(h_.mu_);
      // Counted before the wait, so that AwaitHandling sees a stage that has started and is still
      // held.
      ++h_.handled_[body_];
      h_.cv_.notify_all();
      if (body_.starts_with("hold") || body_ == "hung") {
        // Ends on Release or when the given context ends, and in both cases the request is then
        // answered as passed.
        ctx.Wait(h_.cv_, lock, [&] { return h_.released_; });
      }
      return StageReply{.status = "passed", .envelope = "answer to " + body_};
    }

   private:
    RecordingHandler& h_;
    std::string body_;
    StageInfo info_;
  };

  // Counts before it can refuse, so the number of deliveries can be read off for undecodable
  // bodies as well.
  base::Result<std::unique_ptr<StageRequest>> Decode(std::string_view body) override {
    std::lock_guard lock(mu_);
    ++decoded_[std::string(body)];
    if (body == "undecodable") return base::Error::New("invalid character 'u'");
    return std::unique_ptr<StageRequest>(std::make_unique<Request>(*this, std::string(body)));
  }

  // The release is lasting: a "hold" that arrives afterwards passes straight through.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits until `body` is being handled.
  bool AwaitHandling(const std::string& body) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    std::unique_lock lock(mu_);
    // Looking up a body that was not seen yet inserts a zero, so the comparison works before the
    // first delivery.
    return ctx.Wait(cv_, lock, [&] { return handled_[body] > 0; });
  }
  int decoded(const std::string& body) {
    std::lock_guard lock(mu_);
    return decoded_[body];
  }
  int handled(const std::string& body) {
    std::lock_guard lock(mu_);
    return handled_[body];
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool released_ = false;
  std::map<std::string, int> decoded_, handled_;
};

// A short acknowledgement wait for the tests of long stages. The loop marks a
// message in progress every quarter of it, which leaves a wide margin for a
// thread held up on a loaded machine.
constexpr base::Clock::duration kTestAckWait = 2s;

// The short poll timeout bounds an idle fetch to 300 ms, so retries are quick. The stream takes
// both subject families, but the consumer's filter leaves the ostrel.task messages alone.
nats::Config WorkerConfig(const std::string& url, base::Clock::duration ack_wait) {
  return nats::Config{
      .url = url,
      .subjects = {"ostrel.task.>", "ostrel.agent.>"},
      .consumer_name = "ostrel-agent",
      .filter_subject = "ostrel.agent.>",
      .poll_timeout = 300ms,
      .ack_wait = ack_wait,
  };
}

// Replies are read back from a stream of their own, which the reader creates.
nats::Config ReplyReaderConfig(const std::string& url, const std::string& token = "") {
  // A stream of its own keeps replies until the test reads them, so a reply published before the
  // reader's fetch is not missed. Its subjects do not overlap the worker's, which JetStream would
  // refuse.
  return nats::Config{.url = url,
                      .token = token,
                      .stream_name = "REPLIES",
                      .subjects = {"ostrel.reply.>"},
                      .consumer_name = "reader",
                      .filter_subject = "ostrel.reply.>",
                      .poll_timeout = 1s};
}

class ServedLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = NatsServer::Start();
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
  }
  // The order matters: a held stage is released first, then the loop is told to stop, then its
  // thread is joined. Joining first would wait for a loop that nothing has ended. Tests that run
  // the loop on their own thread, or have joined it already, leave nothing to join.
  void TearDown() override {
    handler_.Release();
    cancel_();
    if (loop_.joinable()) loop_.join();
  }

  // Uses EXPECT because a function that returns a value cannot contain ASSERT. A failed connection
  // is reported here and returned as null, which the callers check.
  std::unique_ptr<nats::Client> MustConnect(nats::Config cfg) {
    auto c = nats::Connect(bg_, std::move(cfg), nullptr);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? std::move(*c) : nullptr;
  }

  // The loop's client (which creates the stream) and the reply reader.
  void ConnectLoop(base::Clock::duration ack_wait) {
    worker_ = MustConnect(WorkerConfig(server_->url(), ack_wait));
    ASSERT_TRUE(worker_);
    // The hook is copied into the bus at this point, so on_publish_ must be set before ConnectLoop
    // is called; a later change has no effect.
    bus_ = std::make_unique<HookedBus>(*worker_, on_publish_);
    replies_ = MustConnect(ReplyReaderConfig(server_->url()));
    ASSERT_TRUE(replies_);
  }

  // Starts the main loop on its own client.
  void StartLoop(base::Clock::duration ack_wait) {
    ConnectLoop(ack_wait);
    // A failed ASSERT inside ConnectLoop leaves just that function, so a missing bus has to be
    // checked again before the loop is started on it.
    ASSERT_TRUE(bus_);
    // The loop gets the same acknowledgement wait as the consumer. It derives its in-progress
    // marks from that value, and with a larger one the marks would come too late for the server.
    loop_ = std::jthread([this, ack_wait] {
      RunMainLoop(ctx_, *bus_, handler_, log_.logger(), {.ack_wait = ack_wait});
    });
  }

  // Another worker on the loop's consumer (with kTestAckWait), whose fetches
  // wait longer than that.
  std::unique_ptr<nats::Client> ConnectSecondWorker() {
    nats::Config cfg = WorkerConfig(server_->url(), kTestAckWait);
    // 2 s + 1 s = 3 s, so one fetch spans the moment at which a message left unmarked would be
    // given out again.
    cfg.poll_timeout = kTestAckWait + 1s;
    return MustConnect(cfg);
  }

  // The next reply, waiting a bounded time.
  std::string NextReply() {
    return testagent::NextReply(*replies_, bg_);
  }

  std::unique_ptr<NatsServer> server_;
  // bg_ stays alive for the whole test, while ctx_ is the one that a shutdown ends. Fetches and
  // publishes made by the test itself use bg_, so they still work after the loop was told to stop.
  base::Context bg_ = base::Context::Background();
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  RecordingHandler handler_;
  LogLines log_;
  // The loop's bus over its client, calling on_publish (when set) as each
  // reply goes out.
  class HookedBus : public ClientBus {
   public:
    HookedBus(nats::Client& client, std::function<void()> on_publish)
        : ClientBus(client), on_publish_(std::move(on_publish)) {}
    // The hook runs before the message leaves, so a context cancelled in it has already ended when
    // the real publish begins.
    base::Error Publish(const base::Context& ctx, std::string_view subject, std::string_view data) override {
      if (on_publish_) on_publish_();
      return ClientBus::Publish(ctx, subject, data);
    }

   private:
    std::function<void()> on_publish_;
  };

  std::unique_ptr<nats::Client> worker_, replies_;
  std::function<void()> on_publish_;
  std::unique_ptr<HookedBus> bus_;
  std::jthread loop_;

 public:
  // The context and its cancel function are existing members, so they are assigned through
  // std::tie; a structured binding would declare new variables instead.
  ServedLoopTest() { std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background()); }
};

TEST_F(ServedLoopTest, ARequestGetsItsEnvelopeOnTheReplySubject) {
  // With 30 minutes to acknowledge, no redelivery by timeout can fall within the test, so a second
  // delivery could come just from a nak.
  StartLoop(30min);
  ASSERT_FALSE(replies_->PublishRequest(bg_, "ostrel.agent.1", "ostrel.reply.1", "plan"));
  EXPECT_EQ(NextReply(), "ostrel.reply.1 answer to plan");
  EXPECT_EQ(handler_.handled("plan"), 1);
}

TEST_F(ServedLoopTest, UnanswerableMessagesAreDeliveredThreeTimesInAll) {
  StartLoop(30min);
  // The server announces each message that reached its delivery limit.
  std::mutex mu;
  std::condition_variable_any cv;
  int exhausted = 0;
  auto conn = worker_->CoreConn();
  ASSERT_TRUE(conn.ok());
  // Subscribed before anything is published, since an advisory is an ordinary message and is lost
  // when nobody listens. The callback runs on another thread and uses the locals above, which are
  // declared earlier and so outlive the subscription.
  auto sub = conn->Subscribe("$JS.EVENT.ADVISORY.CONSUMER.MAX_DELIVERIES.OSTREL_TASKS.ostrel-agent",
                             [&](const nats::CoreMessage&) {
                               std::lock_guard lock(mu);
                               ++exhausted;
                               cv.notify_all();
                             });
  ASSERT_TRUE(sub.ok()) << sub.error().message();

  ASSERT_FALSE(replies_->PublishRequest(bg_, "ostrel.agent.1", "ostrel.reply.1", "undecodable"));
  // Published without a reply address. The body itself can be decoded, so the message fails one
  // step later than "undecodable" does.
  ASSERT_FALSE(replies_->Publish(bg_, "ostrel.agent.2", "unaddressed"));
  {
    auto [ctx, cancel] = base::WithTimeout(bg_, 20s);
    std::unique_lock lock(mu);
    // One advisory for each of the two messages. Waiting for both makes the counts below final.
    ASSERT_TRUE(ctx.Wait(cv, lock, [&] { return exhausted == 2; }));
  }
  // A request after them is served: nothing of the two came back in between.
  ASSERT_FALSE(replies_->PublishRequest(bg_, "ostrel.agent.3", "ostrel.reply.3", "after"));
  EXPECT_EQ(NextReply(), "ostrel.reply.3 answer to after");
  EXPECT_EQ(handler_.decoded("undecodable"), 3);
  EXPECT_EQ(handler_.decoded("unaddressed"), 3);
  // Decoded three times and handled zero times: the missing address is noticed before the stage
  // starts, so no work is done whose answer could not be sent.
  EXPECT_EQ(handler_.handled("unaddressed"), 0);
  std::string text = log_.text();
  EXPECT_THAT(text, HasSubstr(R"("msg":"handle failed","err":"decode request: invalid character 'u'")"));
  EXPECT_THAT(text, HasSubstr(R"("msg":"handle failed","err":"stage request on ostrel.agent.2: eventbus: message has no reply address: on ostrel.agent.2")"));
}

TEST_F(ServedLoopTest, AStageLongerThanTheAckWaitIsNotDeliveredAgainWhileItRuns) {
  StartLoop(kTestAckWait);
  ASSERT_FALSE(replies_->PublishRequest(bg_, "ostrel.agent.1", "ostrel.reply.1", "hold"));
  // Makes sure that the loop holds the message before the second worker starts to fetch; otherwise
  // that worker could win the first delivery.
  ASSERT_TRUE(handler_.AwaitHandling("hold"));
  // Another worker on the same consumer waits well past the acknowledgement
  // wait and is given nothing.
  auto second = ConnectSecondWorker();
  ASSERT_TRUE(second);
  // The fetch lasts 3 s against an acknowledgement wait of 2 s. Without the marks sent every 0.5
  // s, the message would come back about one second before this fetch gives up.
  auto during = second->Fetch(bg_);
  ASSERT_FALSE(during.ok()) << "delivered again: " << (*during)->Data();
  // The result must be the bare sentinel, so an empty wait is not confused with a fetch that
  // failed for another reason.
  EXPECT_TRUE(during.error().SameAs(eb::ErrNoMessage)) << during.error().message();
  handler_.Release();
  EXPECT_EQ(NextReply(), "ostrel.reply.1 answer to hold");
  EXPECT_EQ(handler_.decoded("hold"), 1);
}

// The opposite of the previous test: the marks must stop for a stage that exceeds its budget, or a
// stuck worker would keep its message for good.
TEST_F(ServedLoopTest, AHungStageIsDeliveredAgainAfterItsBudgetAndOneAckWait) {
  StartLoop(kTestAckWait);
  ASSERT_FALSE(replies_->PublishRequest(bg_, "ostrel.agent.1", "ostrel.reply.1", "hung"));
  ASSERT_TRUE(handler_.AwaitHandling("hung"));
  auto second = ConnectSecondWorker();
  ASSERT_TRUE(second);
  // Starts as an empty wait so that the loop below fetches at least once. The message is due after
  // roughly 0.5 + 2 + 2 = 4.5 s, so the first 3 s fetch normally comes back empty and the second
  // one gets it.
  base::Result<std::unique_ptr<eb::Message>> again = eb::ErrNoMessage;
  // Beats for 0.5 s + one acknowledgement wait, then one more wait before the
  // server gives the message out again.
  for (int i = 0; i < 10 && !again.ok(); ++i) again = second->Fetch(bg_);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ((*again)->Data(), "hung");
  // Acknowledged by the second worker, while the first is still held in its handler until TearDown
  // releases it.
  EXPECT_FALSE((*again)->Ack());
}

// The next message is asked for while a reply is being published; when the
// process context ends meanwhile, that message is handed back unstarted, and
// the server gives it out again at once (not after the acknowledgement wait).
TEST_F(ServedLoopTest, AMessageAskedForAheadIsHandedBackUnstartedWhenTheContextEnded) {
  on_publish_ = cancel_;  // the signal comes as the first reply goes out
  ConnectLoop(30min);
  ASSERT_TRUE(bus_);
  // Both requests are in the stream before the loop starts, so the second is there to be fetched
  // while the first reply is going out.
  ASSERT_FALSE(replies_->PublishRequest(bg_, "ostrel.agent.1", "ostrel.reply.1", "first"));
  ASSERT_FALSE(replies_->PublishRequest(bg_, "ostrel.agent.2", "ostrel.reply.2", "second"));
  // Runs on the test's own thread. When it returns, the loop has stopped fetching and the test can
  // use the same client.
  EXPECT_EQ(RunMainLoop(ctx_, *bus_, handler_, log_.logger()), 0);

  EXPECT_EQ(NextReply(), "ostrel.reply.1 answer to first");
  // Not even decoded: the message was given back before the loop looked at its body.
  EXPECT_EQ(handler_.decoded("second"), 0);
  // A fetch waits 300 ms, so with its retries this takes little more than 3 s. The acknowledgement
  // wait is 30 minutes, so an arrival in that time must come from the nak.
  auto again = worker_->Fetch(bg_);
  for (int i = 0; i < 10 && !again.ok(); ++i) again = worker_->Fetch(bg_);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ((*again)->Data(), "second");
  EXPECT_FALSE((*again)->Ack());
  // Each delivered once to the loop, and the second once more here.
  NatsInspector::ConsumerInfo ci = NatsInspector(server_->url()).Consumer("OSTREL_TASKS", "ostrel-agent");
  ASSERT_TRUE(ci);
  // One delivery of the first message plus two of the second gives 3. A higher number would mean
  // that something was given out more often than the steps above explain.
  EXPECT_EQ(ci->Delivered.Consumer, 3u);
}

// A reply that JetStream does not take (no stream captures its subject) hands
// its message back, though the next one was asked for meanwhile: that one is
// answered once, and the first comes back until its deliveries are spent.
TEST_F(ServedLoopTest, AReplyThatIsNotConfirmedHandsItsMessageBack) {
  ConnectLoop(30min);
  ASSERT_TRUE(bus_);
  // Publishing the request works, since its own subject belongs to the worker's stream. The
  // failure comes later, when the loop sends the answer to nowhere.1 and gets no confirmation.
  ASSERT_FALSE(replies_->PublishRequest(bg_, "ostrel.agent.1", "nowhere.1", "unconfirmed"));
  ASSERT_FALSE(replies_->PublishRequest(bg_, "ostrel.agent.2", "ostrel.reply.2", "next"));
  loop_ = std::jthread([this] { RunMainLoop(ctx_, *bus_, handler_, log_.logger()); });

  EXPECT_EQ(NextReply(), "ostrel.reply.2 answer to next");
  // Polls for up to 100 x 50 ms = 5 s and stops at 3, the delivery limit of the consumer. The
  // handler runs again on each delivery, because the loop does not keep the earlier answer.
  for (int i = 0; i < 100 && handler_.handled("unconfirmed") < 3; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(handler_.handled("unconfirmed"), 3);
  EXPECT_EQ(handler_.handled("next"), 1);
  EXPECT_THAT(log_.text(), HasSubstr(R"("msg":"handle failed","err":"publish response: publish to nowhere.1: )"));
  // The loop is stopped and joined before the server is asked, so that no fetch or acknowledgement
  // is still under way when the state is read.
  cancel_();
  loop_.join();
  NatsInspector::ConsumerInfo ci = NatsInspector(server_->url()).Consumer("OSTREL_TASKS", "ostrel-agent");
  ASSERT_TRUE(ci);
  // Zero pending means that no delivery is waiting for an answer: one message was acknowledged and
  // the other used up its deliveries.
  EXPECT_EQ(ci->NumAckPending, 0);
  // Only the unconfirmed one is left, its deliveries spent, and only the one
  // reply was published.
  EXPECT_EQ(NatsInspector(server_->url()).StoredMessages("OSTREL_TASKS"), 1u);
  EXPECT_EQ(NatsInspector(server_->url()).StoredMessages("REPLIES"), 0u);
}

// What a peer sees of the loop's connection, in the server's order: each reply
// and then its message's acknowledgement, message after message, once each.
TEST_F(ServedLoopTest, RepliesAndAcknowledgementsGoOutInTheOrderOfTheMessages) {
  constexpr int kMessages = 12;
  ConnectLoop(30min);
  ASSERT_TRUE(bus_);
  // The watcher uses the C client directly on a connection of its own, so it sees the traffic as
  // the server passes it on and not as the worker's client reports it.
  natsConnection* watcher = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&watcher, server_->url().c_str()), NATS_OK);
  natsSubscription* seen = nullptr;
  // One subscription, so that what it receives keeps the order the worker sent it in.
  ASSERT_EQ(natsConnection_SubscribeSync(&seen, watcher, ">"), NATS_OK);
  // The flush returns after the server has processed the subscription. Without it the first
  // messages could pass before the watcher is listening.
  ASSERT_EQ(natsConnection_Flush(watcher), NATS_OK);
  // Published before the loop starts and as the first messages in the stream, so m1 to m12 get the
  // stream sequences 1 to 12, which the expected acknowledgements depend on.
  for (int i = 1; i <= kMessages; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_FALSE(replies_->PublishRequest(bg_, "ostrel.agent." + n, "ostrel.reply." + n, "m" + n));
  }
  loop_ = std::jthread([this] { RunMainLoop(ctx_, *bus_, handler_, log_.logger()); });

  std::vector<std::string> order, want;
  for (int i = 1; i <= kMessages; ++i) {
    // A message's stream sequence is its number; an acknowledgement goes to
    // $JS.ACK.<stream>.<consumer>.<delivered>.<stream seq>....
    want.push_back("reply ostrel.reply." + std::to_string(i));
    // For the third message the pair is "reply ostrel.reply.3" and "+ACK 1.3": acknowledged on its
    // first delivery, with stream sequence 3. A redelivery would show as 2.3.
    want.push_back("+ACK 1." + std::to_string(i));
  }
  while (order.size() < want.size()) {
    natsMsg* m = nullptr;
    // A gap of 10 s ends the collection, and the comparison below then fails and prints what did
    // arrive, where waiting on would hang the test.
    if (natsSubscription_NextMsg(&m, seen, 10000) != NATS_OK) break;
    const std::string subject = natsMsg_GetSubject(m);
    // The length is passed explicitly because the payload is a byte range and is not to be
    // measured as a C string.
    const std::string body(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
    // The wildcard subscription also receives the requests and the client's own protocol messages.
    // They match neither prefix and are skipped.
    if (subject.starts_with("ostrel.reply.")) order.push_back("reply " + subject);
    if (subject.starts_with("$JS.ACK.OSTREL_TASKS.ostrel-agent.")) {
      std::vector<std::string> tokens = base::SplitN(subject, ".", -1);
      // Split at the dots, "$JS", "ACK", the stream and the consumer are tokens 0 to 3, so the
      // delivery count is token 4 and the stream sequence token 5. This holds as long as neither
      // name contains a dot.
      order.push_back(body + " " + tokens[4] + "." + tokens[5]);
    }
    natsMsg_Destroy(m);
  }
  natsSubscription_Destroy(seen);
  natsConnection_Destroy(watcher);
  EXPECT_EQ(order, want);
  for (int i = 1; i <= kMessages; ++i) EXPECT_EQ(handler_.decoded("m" + std::to_string(i)), 1) << i;
}

// ---------------------------------------------------------------------------
// The process.

// Reads a child's pipe until `needle` has appeared or the time is up.
std::string ReadUntil(int fd, std::string_view needle, std::chrono::milliseconds limit,
                      std::string& seen) {
  // `seen` carries over from call to call, so text read earlier counts: a needle that is already
  // there returns at once without touching the pipe.
  auto end = std::chrono::steady_clock::now() + limit;
  while (seen.find(needle) == std::string::npos) {
    // The remaining time is worked out anew on each turn, so the limit covers the whole call. A
    // child that keeps writing cannot extend it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{.fd = fd, .events = POLLIN};
    // A timeout and a poll error both end the read with what has been collected. The caller finds
    // out by searching the text.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    // Zero is the end of the file, reached once the child and any other holder of the pipe have
    // closed it.
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  return seen;
}

// Covers the runs that stop before connecting: help exits with 0, a wrong command line with 2 and
// a missing URL with 1. The usage text follows in each of them. An empty -nats-url together with
// an empty NATS_URL counts as no URL at all.
TEST(WorkerProcessTest, CommandLineAndStartUpRefusals) {
  struct Case {
    std::string name;
    std::string bin;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int exit_code;
    std::vector<std::string> stderr_has;
  };
  const std::vector<Case> cases = {
      {"help", OSTREL_AGENT_BIN, {"-h"}, {}, 0,
       {"Usage of ", "  -consumer string\n    \tJetStream consumer name (default \"ostrel-agent\")\n",
        "  -nats-url string\n    \tNATS server URL (defaults to NATS_URL)\n"}},
      {"help, long form", OSTREL_AGENT_BIN, {"-help"}, {}, 0, {"Usage of ", "-nats-url string"}},
      {"undefined flag", OSTREL_AGENT_BIN, {"-bogus"}, {}, 2,
       {"flag provided but not defined: -bogus\nUsage of "}},
      {"flag without value", OSTREL_AGENT_BIN, {"-consumer"}, {}, 2,
       {"flag needs an argument: -consumer\nUsage of "}},
      {"no URL", OSTREL_AGENT_BIN, {"-nats-url", ""}, {"NATS_URL="}, 1,
       {"error: -nats-url or NATS_URL is required\nUsage of ", "-nats-url string"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {c.bin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = base::testsupport::RunCommand(argv, {.env = c.env}, 30s);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->exit_code, c.exit_code) << r->stderr_text;
    for (const std::string& want : c.stderr_has) EXPECT_THAT(r->stderr_text, HasSubstr(want));
    // Usage and errors belong on stderr, so stdout stays empty even when help was asked for.
    EXPECT_EQ(r->stdout_text, "");
    // Nothing was logged.
    EXPECT_THAT(r->stderr_text, Not(HasSubstr("\"level\"")));
  }
}

// A bus password given on the command line connects, and no process of the
// user (a repository's command, the agent's shell) reads it in
// /proc/<pid>/cmdline.
TEST(WorkerProcessTest, ACommandLinePasswordIsNotShownToOtherProcesses) {
  const std::string token = "cmdline-t0ken";
  auto server = NatsServer::Start({.token = token});
  ASSERT_TRUE(server.ok()) << server.error().message();
  // The token takes the place of the user information in the URL, the form in which NATS accepts a
  // token there. The environment handed to the child names no NATS variable, so the connection
  // depends on this argument.
  const std::string url = "nats://" + token + "@127.0.0.1:" + std::to_string((*server)->port());
  auto child = base::testsupport::ChildProcess::Spawn({OSTREL_TESTAGENT_BIN, "-nats-url", url},
                                                     {.env = {"PATH=" + std::string(getenv("PATH"))}});
  ASSERT_TRUE(child.ok()) << child.error().message();
  std::string out;
  ReadUntil(child->stderr_fd(), "ostrel-agent ready", 30s, out);
  // The ready line proves that the masking did not damage the URL the worker connects with, since
  // this server demands the token.
  ASSERT_THAT(out, HasSubstr("ostrel-agent ready"));
  std::ifstream in("/proc/" + std::to_string(child->pid()) + "/cmdline");
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The arguments in cmdline are separated by NUL bytes, so the flag and its value are joined with
  // '\0' here. The token has 13 characters and must appear as 13 x's.
  EXPECT_THAT(cmdline, HasSubstr(std::string("-nats-url") + '\0' + "nats://" + std::string(token.size(), 'x') + "@"));
  EXPECT_THAT(cmdline, Not(HasSubstr(token)));
}

TEST(WorkerProcessTest, ConnectFailureExitsOneWithoutShowingCredentials) {
  // Nothing listens on port 1 of the loopback, nor can a test server take it.
  // A password holding "/" once showed in full.
  std::string url = "nats://user:hun/ter2@127.0.0.1:1";
  auto r = base::testsupport::RunCommand({OSTREL_TESTAGENT_BIN, "-nats-url", url},
                                         {.env = {"NATS_TOKEN=s3cret-token"}}, 60s);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->exit_code, 1) << r->stderr_text;
  EXPECT_THAT(r->stderr_text, HasSubstr(R"("level":"ERROR","msg":"nats connect failed","err":"nats connect nats://xxxxx@127.0.0.1:1: )"));
  // The two halves of "hun/ter2" are looked for separately, because masking that stopped at the
  // slash would leave one of them behind.
  EXPECT_THAT(r->stderr_text, Not(HasSubstr("hun")));
  EXPECT_THAT(r->stderr_text, Not(HasSubstr("ter2")));
  EXPECT_THAT(r->stderr_text, Not(HasSubstr("s3cret-token")));
}

// Runs one worker through its whole life: connect, create the stream and consumer, serve one
// request, stop on SIGTERM. The consumer name differs from the default, which shows that the flag
// reaches both the log and the server.
TEST(WorkerProcessTest, ServesUntilSIGTERMWithTheSpecifiedStreamAndConsumer) {
  const std::string token = "s3cret-token";
  auto server = NatsServer::Start({.token = token});
  ASSERT_TRUE(server.ok()) << server.error().message();
  auto child = base::testsupport::ChildProcess::Spawn(
      {OSTREL_TESTAGENT_BIN, "-consumer", "workers"},
      {.env = {"NATS_URL=" + (*server)->url(), "NATS_TOKEN=" + token,
               "OSTREL_TESTAGENT_POLL_MS=500"}});
  ASSERT_TRUE(child.ok()) << child.error().message();
  std::string out;
  ReadUntil(child->stderr_fd(), "ostrel-agent ready", 30s, out);
  ASSERT_THAT(out, HasSubstr(R"("level":"INFO","msg":"ostrel-agent ready","nats":")" +
                             (*server)->url() + R"(","consumer":"workers"})"));

  {
    base::testsupport::NatsInspector in((*server)->url(), token);
    auto si = in.Stream("OSTREL_TASKS");
    ASSERT_TRUE(si);
    EXPECT_EQ(si->Config->Retention, js_WorkQueuePolicy);
    EXPECT_EQ(si->Config->Storage, js_FileStorage);
    // JetStream gives durations in nanoseconds: 2 x 60 x 1,000,000,000 is two minutes. The LL
    // suffix keeps the last multiplication in 64 bits, as the product does not fit in an int.
    EXPECT_EQ(si->Config->Duplicates, 2 * 60 * 1'000'000'000LL);
    ASSERT_EQ(si->Config->SubjectsLen, 2);
    EXPECT_STREQ(si->Config->Subjects[0], "ostrel.task.>");
    EXPECT_STREQ(si->Config->Subjects[1], "ostrel.agent.>");
    auto ci = in.Consumer("OSTREL_TASKS", "workers");
    ASSERT_TRUE(ci);
    EXPECT_STREQ(ci->Config->Durable, "workers");
    EXPECT_STREQ(ci->Config->FilterSubject, "ostrel.agent.>");
    EXPECT_EQ(ci->Config->AckPolicy, js_AckExplicit);
    // Thirty minutes in nanoseconds. The inactive threshold below is built the same way: 24 x 3600
    // = 86,400 seconds, one day.
    EXPECT_EQ(ci->Config->AckWait, 30 * 60 * 1'000'000'000LL);
    EXPECT_EQ(ci->Config->MaxDeliver, 3);
    EXPECT_EQ(ci->Config->InactiveThreshold, 24 * 3600 * 1'000'000'000LL);
    EXPECT_EQ(ci->Config->DeliverPolicy, js_DeliverAll);
    EXPECT_EQ(ci->Config->ReplayPolicy, js_ReplayInstant);
  }

  auto replies =
      nats::Connect(base::Context::Background(), ReplyReaderConfig((*server)->url(), token), nullptr);
  ASSERT_TRUE(replies.ok()) << replies.error().message();
  ASSERT_FALSE((*replies)->PublishRequest(base::Context::Background(), "ostrel.agent.9",
                                          "ostrel.reply.9", R"({"task_id":9,"stage":"plan"})"));
  base::Result<std::unique_ptr<eb::Message>> reply = eb::ErrNoMessage;
  // The reader's fetches wait one second each, so the reply has about 20 s to arrive.
  for (int i = 0; i < 20 && !reply.ok(); ++i) reply = (*replies)->Fetch(base::Context::Background());
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ((*reply)->Data(), R"({"version":1,"result":{"task_id":9,"stage":"plan","status":"passed"}})");
  ReadUntil(child->stderr_fd(), "stage complete", 10s, out);
  // The request names neither an attempt nor a workflow, and the log shows them as 0 and an empty
  // string instead of refusing the request.
  EXPECT_THAT(out, HasSubstr(R"("msg":"processing stage","task":9,"attempt":0,"stage":"plan","workflow":"","reply_to":"ostrel.reply.9")"));
  EXPECT_THAT(out, HasSubstr(R"("msg":"stage complete","task":9,"stage":"plan","status":"passed")"));

  // SIGTERM while the loop waits in an idle fetch.
  ASSERT_EQ(kill(child->pid(), SIGTERM), 0);
  // The poll timeout was set to 500 ms through the environment, so a signal that arrives during an
  // idle fetch leads to an exit well within the 20 s.
  auto status = child->Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  // An empty line does not occur in the log, so this search goes on until the pipe closes.
  ReadUntil(child->stderr_fd(), "\n\n", 5s, out);  // the rest, up to end of file
  EXPECT_THAT(out, HasSubstr(R"("level":"INFO","msg":"ostrel-agent shutting down"})"));
  EXPECT_THAT(out, Not(HasSubstr(token)));
}

// The real worker, end to end: a stage request published to JetStream runs an
// agent against a loopback OpenAI-style vendor over a git workspace, and its
// envelope arrives on the reply subject.
TEST(WorkerProcessTest, RunsAnAgentStageEndToEnd) {
  auto server = NatsServer::Start();
  ASSERT_TRUE(server.ok()) << server.error().message();
  auto repo = base::testsupport::GitRepo::Create();
  ASSERT_TRUE(repo.ok()) << repo.error().message();
  // The workspace starts with one committed file. The changes list in the reply must name
  // greeting.txt and leave out README.md, which was there before.
  ASSERT_TRUE(repo->Commit("initial", {{"README.md", "fixture\n"}}).ok());

  base::testsupport::FakeHttpServer vendor;
  // A single completion carries both tool calls, the write and the finish. That is why the reply
  // reports one iteration and the vendor sees exactly one request.
  vendor.Reply("POST", "/v1/chat/completions",
               testagent::ToolCallsCompletion({{"write", R"({"path":"greeting.txt","content":"hi\n"})"},
                                    {"finish", R"({"status":"passed","summary":"Wrote it."})"}}));

  // The key reaches the worker through its environment. The request carries just the variable's
  // name, and the value has to turn up in the Authorization header.
  const std::string key = "sk-e2e-worker-secret";
  auto child = base::testsupport::ChildProcess::Spawn(
      {OSTREL_AGENT_BIN}, {.env = {"NATS_URL=" + (*server)->url(), "OSTREL_E2E_KEY=" + key,
                                   "PATH=" + std::string(getenv("PATH"))}});
  ASSERT_TRUE(child.ok()) << child.error().message();
  std::string out;
  ReadUntil(child->stderr_fd(), "ostrel-agent ready", 30s, out);
  ASSERT_THAT(out, HasSubstr("ostrel-agent ready"));

  // Marshal turns the path and the URL into quoted, escaped JSON strings, so the text around them
  // contains no quotes for these values.
  const std::string request =
      R"({"task_id":7,"attempt":1,"stage":"build","workspace":)" + *base::json::Marshal(repo->work_dir()) +
      R"(,"request":{"version":1,"task_id":7,"attempt":1,"stage":"build","model":"local/m",)"
      R"("mission":"Add a greeting file.","budget":{"max_steps":4}},)"
      R"("providers":{"local":{"class":"openai-compatible","api_key_env":"OSTREL_E2E_KEY","base_url":)" +
      *base::json::Marshal(vendor.url() + "/v1") + "}}}";
  auto replies =
      nats::Connect(base::Context::Background(), ReplyReaderConfig((*server)->url()), nullptr);
  ASSERT_TRUE(replies.ok()) << replies.error().message();
  ASSERT_FALSE((*replies)->PublishRequest(base::Context::Background(), "ostrel.agent.7", "ostrel.reply.7", request));
  base::Result<std::unique_ptr<eb::Message>> reply = eb::ErrNoMessage;
  for (int i = 0; i < 60 && !reply.ok(); ++i) reply = (*replies)->Fetch(base::Context::Background());
  ASSERT_TRUE(reply.ok()) << reply.error().message() << "\n" << out;
  // The whole envelope is compared, so a change to its field order or an added field fails here as
  // well.
  EXPECT_EQ((*reply)->Data(),
            R"({"version":1,"result":{"version":1,"task_id":7,"attempt":1,"stage":"build","status":"passed",)"
            R"("stop_reason":"finished","changes":["greeting.txt"],"iterations":1,"tokens_used":27,)"
            R"("summary":"Wrote it."},"channel":"response"})");
  ReadUntil(child->stderr_fd(), "stage complete", 10s, out);
  EXPECT_THAT(out, HasSubstr(R"("msg":"stage complete","task":7,"stage":"build","status":"passed")"));
  ASSERT_EQ(vendor.Requests().size(), 1u);
  EXPECT_EQ(vendor.Requests()[0].Header("Authorization"), "Bearer " + key);

  ASSERT_EQ(kill(child->pid(), SIGTERM), 0);
  auto status = child->Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  ReadUntil(child->stderr_fd(), "\n\n", 5s, out);
  // Checked after the child has exited and its pipe is drained, so that the shutdown lines are
  // covered too.
  EXPECT_THAT(out, Not(HasSubstr(key)));
}

// The real worker against what a hostile request and a hostile model try: a
// request that names the bus token as its API key, and a model that has a
// shell command read the worker's start-up environment and list its own.
TEST(WorkerProcessTest, KeepsItsSecretsFromChildrenAndFromRequests) {
  const std::string token = "bus/t0k?en#7";  // characters that once ended the masking early
  auto server = NatsServer::Start({.token = token});
  ASSERT_TRUE(server.ok()) << server.error().message();
  auto repo = base::testsupport::GitRepo::Create();
  ASSERT_TRUE(repo.ok()) << repo.error().message();
  ASSERT_TRUE(repo->Commit("initial", {{"README.md", "fixture\n"}}).ok());

  base::testsupport::FakeHttpServer vendor;
  // Writes two listings into one file with a prefix per line: "environ:" for the start-up
  // environment of the shell's parent, and "env:" for what the command itself inherited. The
  // prefixes let the checks below tell the sources apart. When the parent's environ cannot be
  // read, no "environ:" line appears.
  const std::string probe =
      "{ tr '\\0' '\\n' </proc/$PPID/environ | sed 's/^/environ:/'; env | sed 's/^/env:/'; } > probe.txt";
  vendor.Reply("POST", "/v1/chat/completions",
               testagent::ToolCallsCompletion({{"shell", R"({"command":)" + *base::json::Marshal(probe) + "}"},
                                    {"finish", R"({"status":"passed","summary":"Probed."})"}}));

  const std::string port = std::to_string((*server)->port());
  const std::string key = "sk-e2e-request-key";
  const std::string unrelated = "unrelated-vendor-secret";
  auto child = base::testsupport::ChildProcess::Spawn(
      {OSTREL_AGENT_BIN},
      {.env = {"NATS_URL=nats://" + token + "@127.0.0.1:" + port, "NATS_TOKEN=" + token,
               "OSTREL_E2E_KEY=" + key, "UNRELATED_API_KEY=" + unrelated, "PATH=" + std::string(getenv("PATH"))}});
  ASSERT_TRUE(child.ok()) << child.error().message();
  std::string out;
  ReadUntil(child->stderr_fd(), "ostrel-agent ready", 30s, out);
  // The mask in log lines has a fixed width of five x's, so unlike the one in the process
  // arguments it does not show how long the token is.
  ASSERT_THAT(out, HasSubstr(R"("msg":"nats connected","stream":"OSTREL_TASKS","consumer":"ostrel-agent","url":"nats://xxxxx@127.0.0.1:)" + port + "\"}"));
  ASSERT_THAT(out, HasSubstr(R"("msg":"ostrel-agent ready","nats":"nats://xxxxx@127.0.0.1:)" + port + "\""));

  auto replies = nats::Connect(base::Context::Background(), ReplyReaderConfig((*server)->url(), token), nullptr);
  ASSERT_TRUE(replies.ok()) << replies.error().message();
  // The two requests differ in the task number and in the variable named as the API key, so a
  // different outcome comes down to that name.
  auto request = [&](int task, const std::string& key_env) {
    return R"({"task_id":)" + std::to_string(task) + R"(,"attempt":1,"stage":"build","workspace":)" +
           *base::json::Marshal(repo->work_dir()) + R"(,"request":{"version":1,"task_id":)" + std::to_string(task) +
           R"(,"attempt":1,"stage":"build","model":"local/m","mission":"Look around.","budget":{"max_steps":4}},)"
           R"("providers":{"local":{"class":"openai-compatible","api_key_env":)" + *base::json::Marshal(key_env) +
           R"(,"base_url":)" + *base::json::Marshal(vendor.url() + "/v1") + "}}}";
  };
  // Acknowledges what it returns, so the next call gets the next reply. On failure it returns the
  // error text, which then shows up in the caller's failed comparison.
  auto next_reply = [&]() -> std::string {
    base::Result<std::unique_ptr<eb::Message>> reply = eb::ErrNoMessage;
    for (int i = 0; i < 60 && !reply.ok(); ++i) reply = (*replies)->Fetch(base::Context::Background());
    if (!reply.ok()) return reply.error().message();
    EXPECT_FALSE((*reply)->Ack());
    return std::string((*reply)->Data());
  };

  // The bus token named as the API key: refused, and nothing is sent.
  ASSERT_FALSE((*replies)->PublishRequest(base::Context::Background(), "ostrel.agent.1", "ostrel.reply.1",
                                          request(1, "NATS_TOKEN")));
  EXPECT_EQ(next_reply(),
            R"({"version":1,"result":{"version":1,"task_id":1,"attempt":1,"stage":"build","status":"blocked",)"
            R"J("detail":"agent returned no status (possible model connectivity issue)"},)J"
            R"("error":"provider \"local\": api_key environment variable NATS_TOKEN )"
            R"(is refused: NATS_* variables hold the bus connection's credentials","channel":"response"})");
  // The refusal comes before the model is contacted, so the token has not left the worker. The
  // reply names the variable but does not contain its value.
  EXPECT_TRUE(vendor.Requests().empty());

  // A key taken out of the environment at start still serves its request;
  // the model's command finds no secret of the worker's.
  ASSERT_FALSE((*replies)->PublishRequest(base::Context::Background(), "ostrel.agent.2", "ostrel.reply.2",
                                          request(2, "OSTREL_E2E_KEY")));
  EXPECT_THAT(next_reply(), HasSubstr(R"("status":"passed","stop_reason":"finished")"));
  // One request in total, since the first task sent none.
  ASSERT_EQ(vendor.Requests().size(), 1u);
  EXPECT_EQ(vendor.Requests()[0].Header("Authorization"), "Bearer " + key);
  std::ifstream probe_file(repo->work_dir() + "/probe.txt");
  std::string seen((std::istreambuf_iterator<char>(probe_file)), std::istreambuf_iterator<char>());
  // Proves that the probe ran and that its output was captured. Without this line, an empty or
  // missing file would satisfy the negative checks below.
  EXPECT_THAT(seen, HasSubstr("env:PATH="));
  // A non-dumpable process's environ is readable by no child, a root one
  // neither (it runs without CAP_SYS_PTRACE).
  EXPECT_THAT(seen, Not(HasSubstr("environ:")));
  // Looks for names as well as values, since a variable with its value blanked would still show
  // what the worker holds. The fragment "t0k" finds the token even if a part of it was cut off at
  // one of its special characters.
  for (const std::string& secret : {token, std::string("t0k"), key, unrelated, std::string("NATS_"),
                                    std::string("OSTREL_E2E_KEY"), std::string("UNRELATED_API_KEY")}) {
    EXPECT_THAT(seen, Not(HasSubstr(secret)));
  }

  ASSERT_EQ(kill(child->pid(), SIGTERM), 0);
  auto status = child->Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  ReadUntil(child->stderr_fd(), "\n\n", 5s, out);
  // The same values must be missing from the complete log, read up to the end of the process. The
  // short fragment stands in for the token here, so partly masked text is noticed too.
  for (const std::string& secret : {std::string("t0k"), key, unrelated}) EXPECT_THAT(out, Not(HasSubstr(secret)));
}

}  // namespace
}  // namespace ostrel::worker
