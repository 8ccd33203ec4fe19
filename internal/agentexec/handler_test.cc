// End to end in process: stage request messages decoded from JSON, run over a
// real git fixture against a scripted provider (and once through the
// "openai-compatible" class against a loopback vendor server), answered with
// envelopes compared as JSON.
#include "internal/agentexec/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "base/environ.h"
#include "base/json.h"
#include "base/process.h"
#include "base/process.h"
#include "base/text.h"
#include "base/testsupport/fake_http_server.h"
#include "base/testsupport/git_repo.h"
#include "base/testsupport/golden.h"
#include "vantry/runtime/classes.h"
#include "vantry/testing/fake_provider.h"

namespace ostrel::agentexec {
namespace {

namespace chat = vantry::chat;
namespace runtime = vantry::runtime;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vantry::testing::FakeProvider;

// The provider class "test-scripted" hands out the test's scripted provider.
std::mutex scripted_mu;
// Null until the first UseScripted. Reads and writes of this pointer hold scripted_mu.
std::shared_ptr<FakeProvider> scripted;

// New ignores the configuration and the model and shares the current provider instead of building
// one, so the test can queue replies on, and read requests from, the very object the runtime talks
// to.
class ScriptedClass : public runtime::ProviderClass {
 public:
  std::string Name() const override { return "test-scripted"; }
  bool Supports(const runtime::Capability& cap) const override { return cap == runtime::kCapabilityChat; }
  base::Result<runtime::ProviderSet> New(const base::Context&, const runtime::ProviderConfig&,
                                         const runtime::ModelInfo&) const override {
    std::lock_guard lock(scripted_mu);
    if (!scripted) return base::Error::New("no scripted provider");
    return runtime::ProviderSet{.chat = scripted};
  }
};

// Replaces the current provider with an empty one, so replies and requests of an earlier case do
// not carry over. Call it before handling a message that names the class, and queue the replies on
// the returned pointer, which is copied while the lock is still held.
std::shared_ptr<FakeProvider> UseScripted() {
  runtime::RegisterClass(std::make_shared<ScriptedClass>());
  std::lock_guard lock(scripted_mu);
  scripted = std::make_shared<FakeProvider>("scripted");
  return scripted;
}

// The arguments are JSON text passed on as given; the id is what ToolReplies later finds the
// answer under.
chat::ToolCall CallOf(std::string id, std::string name, std::string args) {
  return {.id = std::move(id), .name = std::move(name), .arguments = std::move(args)};
}

// One model turn that asks for tools. Its tokens are reported as a total only, and runs add them
// up across turns and stages.
chat::Response Step(std::vector<chat::ToolCall> calls, std::int64_t tokens) {
  return {.role = chat::RoleAssistant,
          .tool_calls = std::move(calls),
          .finish_reason = "tool_calls",
          .usage = {.total_tokens = tokens}};
}

// Joins the texts without escaping, so neither may hold a quote, a backslash or a control
// character.
std::string Finish(const std::string& status, const std::string& summary) {
  return R"({"status":")" + status + R"(","summary":")" + summary + R"("})";
}

// A git work tree with a logger whose lines are kept for Logged. Tests use one Fixture each, and
// the agent changes its files for real, so cases sharing a Fixture also share what earlier runs
// wrote.
struct Fixture {
  base::testsupport::GitRepo repo;
  std::vector<std::string> lines{};
  // The sink captures this, so a Fixture must stay where it was built: a moved or copied one would
  // still log into the old object's lines. Declaring lines first also means it outlives the
  // logger.
  base::Logger log = base::Logger::JSON({.sink = [this](std::string_view l) { lines.emplace_back(l); }});

  static Fixture Make() {
    // EXPECT is used here, as in the other helpers that return a value, because ASSERT needs a
    // function returning void.
    base::Result<base::testsupport::GitRepo> repo = base::testsupport::GitRepo::Create();
    EXPECT_TRUE(repo.ok());
    EXPECT_TRUE(repo->Commit("fixture",
                             {{"README.md", "# Fixture\n"},
                              {"main.go", "package main\n\nfunc main() {}\n"},
                              {"pkg/a_test.go", "package pkg\n"},
                              {"scripts/hello.go",
                               "package main\n\nimport \"fmt\"\n\nfunc main() { fmt.Println(\"hello from script\") }\n"}})
                    .ok());
    // Returned as a temporary, which is built directly in the caller's variable, so the pointer
    // held by the log sink stays right.
    return Fixture{.repo = std::move(*repo)};
  }

  std::string dir() const { return repo.work_dir(); }

  AgentRequestMessage Load(const std::string& name) const {
    std::string text = base::testsupport::ReadGoldenFile("internal/agentexec/testdata/" + name);
    // The placeholder is 11 characters long. Each search starts at the front again, so the loop
    // ends only because the directory name does not hold the placeholder itself.
    for (size_t at; (at = text.find("@WORKSPACE@")) != std::string::npos;) text.replace(at, 11, dir());
    AgentRequestMessage msg;
    // A decoding failure is recorded but the message is still returned, perhaps incomplete; a test
    // that indexes into it has to check first.
    base::Error err = base::json::Unmarshal(text, msg);
    EXPECT_FALSE(err) << err.message();
    return msg;
  }

  // A file that cannot be opened reads as an empty string, so comparing with nonempty content also
  // proves that the file exists.
  std::string Read(const std::string& rel) const {
    std::ifstream in(dir() + "/" + rel);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The needle must lie within a single line. One that spans several fields therefore also fixes
  // their order and that nothing stands between them.
  bool Logged(std::string_view needle) const {
    for (const std::string& l : lines) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
};

// Run errors do not fail here, since they travel inside the envelope; callers must look at its
// error or status. If handling itself fails, the test is marked failed and goes on with an empty
// envelope.
AgentResponseEnvelope Handle(const AgentRequestMessage& msg, const base::Logger& log) {
  base::Result<AgentResponseEnvelope> env = HandleMessage(base::Context::Background(), msg, log, DefaultRunnerFactory);
  EXPECT_TRUE(env.ok()) << env.error().message();
  return env.ok() ? *env : AgentResponseEnvelope{};
}

// Both sides of a comparison pass through here, so the layout of the wanted text, such as its line
// breaks between members, does not count.
std::string Canonical(const std::string& text) {
  base::Result<std::string> c = base::json::CanonicalJSON(text);
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? *c : "";
}

void ExpectEnvelope(const AgentResponseEnvelope& env, const std::string& want_json) {
  base::Result<std::string> got = base::json::Marshal(env);
  // A failed ASSERT leaves this helper only; the calling test continues.
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Canonical(*got), Canonical(want_json));
}

void ExpectGolden(const AgentResponseEnvelope& env, const std::string& golden) {
  ExpectEnvelope(env, base::testsupport::ReadGoldenFile("internal/agentexec/testdata/" + golden));
}

// Tool replies of a request the model received, by tool-call id.
std::map<std::string, std::string> ToolReplies(const chat::Request& req) {
  // A request carries the conversation so far, so the answers to one turn's calls are found in the
  // next request. If an id occurs twice, the later reply wins.
  std::map<std::string, std::string> out;
  for (const chat::Message& m : req.messages) {
    if (m.role == chat::RoleTool) out[m.tool_call_id] = m.content;
  }
  return out;
}

// The first turn mixes allowed and refused calls and the second finishes, which shows that a
// refused call is answered to the model and does not end the run.
TEST(HandleMessageTest, SingleStageEndToEnd) {
  Fixture fx = Fixture::Make();
  auto provider = UseScripted();
  // The calls cover a limit on call count (c1, c2), protected paths (c3, c4), a permitted write
  // (c5), a note (c6) and the script tool inside and outside the workspace (c7, c8). c4 writes the
  // content the file already has and is still blocked, so protection goes by path, not by change.
  provider->AddResponse(Step({CallOf("c1", "record_plan", R"({"steps":["write greeting.txt"]})"),
                              CallOf("c2", "record_plan", R"({"steps":["again"]})"),
                              CallOf("c3", "write", R"({"path":"README.md","content":"changed\n"})"),
                              CallOf("c4", "write", R"({"path":"pkg/a_test.go","content":"package pkg\n"})"),
                              CallOf("c5", "write", R"({"path":"greeting.txt","content":"hello\n"})"),
                              CallOf("c6", "write_note",
                                     R"({"note":"greeting.txt holds the greeting","verified_by":"test -f greeting.txt"})"),
                              CallOf("c7", "run_go_script", R"({"path":"scripts/hello.go"})"),
                              CallOf("c8", "run_go_script", R"({"path":"../outside.go"})")},
                             100));
  provider->AddResponse(Step({CallOf("c9", "finish", Finish("passed", "Added greeting.txt."))}, 50));

  AgentResponseEnvelope env = Handle(fx.Load("single_request.json"), fx.log);
  ExpectGolden(env, "single_envelope.json");

  std::vector<chat::Request> reqs = provider->requests();
  // Guards the indexing of reqs[0] and reqs[1] below.
  ASSERT_EQ(reqs.size(), 2u);
  std::map<std::string, std::string> replies = ToolReplies(reqs[1]);
  EXPECT_EQ(replies["c1"], "record_plan recorded");
  EXPECT_EQ(replies["c2"], "record_plan rejected: maximum call count is 1");
  EXPECT_THAT(replies["c3"], StartsWith("blocked: README.md is protected in this stage"));
  EXPECT_THAT(replies["c4"], StartsWith("blocked: pkg/a_test.go is protected in this stage"));
  EXPECT_EQ(replies["c6"], "note saved");
  EXPECT_EQ(replies["c7"], "hello from script\n");
  EXPECT_EQ(replies["c8"], "run_go_script rejected: path escapes the workspace");
  // The first user message carries the request's notes; the model is offered the extra tools.
  ASSERT_FALSE(reqs[0].messages.empty());
  EXPECT_THAT(reqs[0].messages.back().content, HasSubstr("The fixture has a README."));
  std::vector<std::string> offered;
  for (const chat::Tool& t : reqs[0].tools) offered.push_back(t.name);
  EXPECT_THAT(offered, ::testing::IsSupersetOf({"record_plan", "run_go_script", "finish", "write_note", "write"}));

  // The blocked reply alone would not show that the write was held back; the unchanged file does.
  // The reply to c5 is not compared, as the new file speaks for it.
  EXPECT_EQ(fx.Read("README.md"), "# Fixture\n");
  EXPECT_EQ(fx.Read("greeting.txt"), "hello\n");
  // The run's log lines carry the stage's identity.
  EXPECT_TRUE(fx.Logged(R"("msg":"agentloop run finished","task":7,"attempt":1,"stage":"build","model":"scripted/m1")"));
}

// Each stage finishes in one turn, so the two queued replies serve plan and build in that order.
// runStages sums the tokens to 10 + 20 = 30, keeps the notes of both stages and takes the status
// of the last one that ran.
TEST(HandleMessageTest, BatchStopsAtFirstStageThatDoesNotPass) {
  Fixture fx = Fixture::Make();
  auto provider = UseScripted();
  provider->AddResponse(Step({CallOf("p1", "write_note", R"({"note":"plan note","verified_by":"ls"})"),
                              CallOf("p2", "finish", Finish("passed", "Planned the work."))},
                             10));
  provider->AddResponse(Step({CallOf("b1", "write_note", R"({"note":"build note","verified_by":"ls"})"),
                              CallOf("b2", "finish", Finish("blocked", "The build needs a decision."))},
                             20));

  AgentResponseEnvelope env = Handle(fx.Load("batch_request.json"), fx.log);
  ExpectGolden(env, "batch_envelope.json");
  EXPECT_EQ(provider->requests().size(), 2u);  // review never ran
  EXPECT_TRUE(fx.Logged(R"("msg":"running stage","stage":"plan","batch":"1/3")"));
  EXPECT_TRUE(fx.Logged(R"("msg":"running stage","stage":"build","batch":"2/3")"));
  // runStages logs a stage before running it, so the absence of this line shows the loop ended
  // before the third stage began.
  EXPECT_FALSE(fx.Logged(R"("batch":"3/3")"));
}

TEST(HandleMessageTest, BatchOutcomes) {
  Fixture fx = Fixture::Make();
  AgentRequestMessage msg = fx.Load("batch_request.json");
  // Load only records a decoding failure, and pop_back on an empty vector would be undefined
  // behavior.
  ASSERT_EQ(msg.stages.size(), 3u) << "batch_request.json did not load";
  // Without review the batch ends at build, so two passing replies are enough to complete it.
  msg.stages.pop_back();

  // Every stage passes: the task is complete.
  auto provider = UseScripted();
  provider->AddResponse(Step({CallOf("a", "finish", Finish("passed", "one"))}, 1));
  provider->AddResponse(Step({CallOf("b", "finish", Finish("passed", "two"))}, 2));
  AgentResponseEnvelope env = Handle(msg, fx.log);
  EXPECT_TRUE(env.task_completed);
  EXPECT_EQ(env.result.stage, "build");
  // runStages puts each stage's name before its summary and joins them with a newline, while the
  // other fields, such as the stage, come from the last result. The tokens add up to 1 + 2 = 3.
  EXPECT_EQ(env.result.summary, "[plan] one\n[build] two");
  EXPECT_EQ(env.result.tokens_used, 3);

  // A stage that fails to run answers alone, with its own request's version.
  provider = UseScripted();
  // The first stage passes and leaves a note, a summary and 5 tokens. None of them may appear
  // below, since a run error returns the failing stage's outcome alone.
  provider->AddResponse(Step({CallOf("a", "write_note", R"({"note":"dropped","verified_by":"ls"})"),
                              CallOf("b", "finish", Finish("passed", "one"))},
                             5));
  msg.stages[1].version = 2;
  env = Handle(msg, fx.log);
  // The outer version is 2, copied from the failing stage's request, while the result keeps its
  // zero values. The J delimiter is needed because the error text contains a parenthesis followed
  // by a quote, which would end a plain raw string.
  ExpectEnvelope(env, R"J({"version":2,"result":{"version":0,"task_id":0,"attempt":0,"stage":"","status":""},
                          "error":"agent protocol version 2 is unsupported (want 1)","channel":"replies"})J");
  // The single request belongs to the first stage: the version is refused before the model is
  // asked.
  EXPECT_EQ(provider->requests().size(), 1u);
}

TEST(HandleMessageTest, SingleModeAndErrorEnvelopes) {
  Fixture fx = Fixture::Make();
  // Kept as a template: the cases below change copies, so one case's edits do not reach the next.
  AgentRequestMessage base_msg = fx.Load("single_request.json");
  base_msg.request.capture_tools.clear();

  // A workflow without stages, or stages without a workflow, run the single request.
  for (bool with_workflow : {true, false}) {
    SCOPED_TRACE(with_workflow);
    AgentRequestMessage msg = base_msg;
    if (with_workflow) {
      msg.workflow = "implement";
    } else {
      // Two stages are given although one reply is queued. A batch would ask the model once per
      // stage, so the single request counted below shows that HandleMessage took msg.request
      // instead.
      msg.stages = {msg.request, msg.request};
    }
    auto provider = UseScripted();
    provider->AddResponse(Step({CallOf("f", "finish", Finish("passed", "ok"))}, 4));
    AgentResponseEnvelope env = Handle(msg, fx.log);
    EXPECT_EQ(env.result.status, "passed");
    EXPECT_FALSE(env.task_completed);  // only batches complete a task
    EXPECT_EQ(provider->requests().size(), 1u);
  }

  // No providers: a runner without a runtime, unless validation fails first.
  AgentRequestMessage msg = base_msg;
  // DefaultRunnerFactory gives a runner even for an empty map, so the error arrives in the
  // envelope and not as a failed result.
  msg.providers.clear();
  ExpectEnvelope(Handle(msg, fx.log), R"({"version":1,"result":{"version":0,"task_id":0,"attempt":0,"stage":"",
      "status":""},"error":"agent runtime is not configured","channel":"response"})");
  // The providers are still missing here, yet the task_id is what gets reported, which fixes the
  // order: the request is validated before the runtime is looked for.
  msg.request.task_id = 0;
  ExpectEnvelope(Handle(msg, fx.log), R"({"version":1,"result":{"version":0,"task_id":0,"attempt":0,"stage":"",
      "status":""},"error":"agent request task_id must be positive","channel":"response"})");

  // A model whose provider is not in the map: blocked, with the runtime's error.
  msg = base_msg;
  // The part before the slash names the provider. Copying base_msg again has restored the
  // providers and the task_id changed above.
  msg.request.model = "elsewhere/m1";
  AgentResponseEnvelope env = Handle(msg, fx.log);
  EXPECT_EQ(env.result.status, "blocked");
  EXPECT_EQ(env.result.detail, "agent returned no status (possible model connectivity issue)");
  EXPECT_THAT(env.error, HasSubstr("runtime: provider not found"));
  // The runtime's full error text is not pinned down: its key phrase is checked above, and the
  // envelope's own text is put into the wanted JSON, so this compares the remaining fields
  // exactly.
  ExpectEnvelope(env, R"J({"version":1,"result":{"version":1,"task_id":7,"attempt":1,"stage":"build","status":"blocked",
      "detail":"agent returned no status (possible model connectivity issue)"},"error":)J" +
                          *base::json::Marshal(env.error) + R"J(,"channel":"response"})J");

  // A factory without a runner is the only failure of the handling.
  base::Result<AgentResponseEnvelope> failed = HandleMessage(
      base::Context::Background(), base_msg, fx.log,
      [](const std::map<std::string, Provider>&, const base::Logger&) { return std::unique_ptr<Runner>(); });
  EXPECT_EQ(failed.error().message(), "no providers configured in request");
}

// The path with the NUL is built with an explicit length of 11, the NUL plus the 10 characters
// after it; without the length the string would end at once and be empty.
TEST(HandleMessageTest, WorkspaceMustBeAnExistingDirectory) {
  Fixture fx = Fixture::Make();
  struct Case {
    std::string workspace, error;
  };
  // A NUL would end the path early for the system calls: the agent would run
  // in the fixture itself.
  std::string nul = fx.dir() + std::string("\0/elsewhere", 11);
  // One case for each way CheckWorkspace refuses a path: the NUL search, which comes before stat,
  // then a failing stat, then a path that exists but is a file.
  for (const Case& c : std::vector<Case>{
           {nul, "invalid workspace " + base::Quote(nul) + ": contains a NUL byte"},
           {fx.dir() + "/missing", "invalid workspace \"" + fx.dir() + "/missing\": no such file or directory"},
           {fx.dir() + "/README.md", "invalid workspace \"" + fx.dir() + "/README.md\": not a directory"},
       }) {
    for (const char* request : {"single_request.json", "batch_request.json"}) {
      SCOPED_TRACE(c.workspace + " " + request);
      AgentRequestMessage msg = fx.Load(request);
      msg.workspace = c.workspace;
      // The differing version makes the check for 1 below meaningful: had a batch answered with
      // msg.request.version, the envelope would say 3.
      if (!msg.stages.empty()) msg.request.version = 3;  // a batch answers for its first stage
      auto provider = UseScripted();
      // These replies would write a file and pass if the agent ran, so the checks for no requests
      // and no escaped.txt have something to catch.
      provider->AddResponse(Step({CallOf("w", "write", R"({"path":"escaped.txt","content":"x"})"),
                                  CallOf("f", "finish", Finish("passed", "ran anyway"))},
                                 1));
      AgentResponseEnvelope env = Handle(msg, fx.log);
      EXPECT_EQ(env.error, c.error);
      EXPECT_EQ(env.version, 1);
      // The envelope is built without a result, so the status stays empty and is not a failure
      // status.
      EXPECT_EQ(env.result.status, "");
      EXPECT_FALSE(env.task_completed);
      EXPECT_TRUE(provider->requests().empty());
      // Looks in the fixture's own directory, which is where the path cut at its NUL would have
      // led.
      EXPECT_FALSE(std::filesystem::exists(fx.dir() + "/escaped.txt"));
    }
  }
}

TEST(HandleMessageTest, NewRuntimeRegistersAndWithholdsKeys) {
  EXPECT_EQ(NewRuntime({}), nullptr);
  auto rt = NewRuntime({{"a", Provider{.class_name = "openai-compatible", .api_key_env = "OSTREL_AGENTEXEC_KEY_A"}}});
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->KeyEnvNames(), std::vector<std::string>{"OSTREL_AGENTEXEC_KEY_A"});
  // The leading space is trimmed from the name, and provider b, which names no variable, adds
  // nothing to the list.
  EXPECT_EQ(KeyEnvNames({{"a", Provider{.api_key_env = " OSTREL_AGENTEXEC_KEY_A"}}, {"b", Provider{}}}),
            std::vector<std::string>{"OSTREL_AGENTEXEC_KEY_A"});
  // Building a runtime or listing its key names withholds nothing in the process as a whole.
  EXPECT_FALSE(base::IsWithheld("OSTREL_AGENTEXEC_KEY_A"));
  std::shared_ptr<runtime::ProviderClass> first = runtime::GetClass("openai-compatible");
  ASSERT_NE(first, nullptr);
  // Called only to register a class that is not built in; no message is run here.
  UseScripted();
  std::shared_ptr<runtime::ProviderClass> own = runtime::GetClass("test-scripted");
  // Registering again on the next message changes nothing: the built-in
  // class answers as before and a class registered by others stays.
  auto again = NewRuntime({{"a", Provider{.class_name = "openai-compatible"}}});
  EXPECT_NE(again, nullptr);
  std::shared_ptr<runtime::ProviderClass> second = runtime::GetClass("openai-compatible");
  ASSERT_NE(second, nullptr);
  // The built-in class is compared by its name and a capability, not by pointer. The foreign class
  // must be the very same object.
  EXPECT_EQ(second->Name(), first->Name());
  EXPECT_EQ(second->Supports(runtime::kCapabilityEmbed), first->Supports(runtime::kCapabilityEmbed));
  EXPECT_EQ(runtime::GetClass("test-scripted"), own);
}

// The variable a request names as its key reaches none of that request's
// children, and every later child of the worker still gets it: a request naming
// HOME must not leave the next request's commands without one.
TEST(HandleMessageTest, KeyVariablesAreWithheldFromTheRunsOwnChildrenOnly) {
  ASSERT_EQ(::setenv("OSTREL_AGENTEXEC_RUN_KEY", "run-secret", 1), 0);
  // The first variable is made up for this test; HOME is one that ordinary commands depend on, so
  // keeping it withheld after the run would do harm.
  for (const std::string name : {"OSTREL_AGENTEXEC_RUN_KEY", "HOME"}) {
    SCOPED_TRACE(name);
    std::optional<std::string> before = base::LookupEnv(name);
    // The value is dereferenced at the end of the loop, so the variable has to be set before the
    // run.
    ASSERT_TRUE(before.has_value());
    Fixture fx = Fixture::Make();
    auto provider = UseScripted();
    // The shell's ${NAME-unset} form prints unset only if the variable is absent; one that is set
    // but empty prints nothing. The test can thus tell a removed variable from a blanked one.
    std::string echo = "echo \"seen=${" + name + "-unset}\"";
    // The command contains double quotes, so it is marshaled into a JSON string before being
    // placed in the arguments. The second turn exists to bring the command's output back in a
    // request.
    provider->AddResponse(Step({CallOf("s1", "shell", R"({"command":)" + *base::json::Marshal(echo) + "}")}, 1));
    provider->AddResponse(Step({CallOf("f1", "finish", Finish("passed", "done"))}, 1));
    AgentRequestMessage msg = fx.Load("single_request.json");
    msg.request.capture_tools.clear();
    msg.providers["scripted"].api_key_env = name;
    AgentResponseEnvelope env = Handle(msg, fx.log);
    EXPECT_EQ(env.result.status, "passed") << env.error;
    std::vector<chat::Request> reqs = provider->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_THAT(ToolReplies(reqs[1])["s1"], testing::HasSubstr("seen=unset"));

    // Runs the same command under a fresh context, outside the request, where the original value
    // must be visible again.
    base::RunResult later = base::Run(base::Context::Background(), base::BashCommand(echo));
    EXPECT_EQ(later.out.data, "seen=" + *before + "\n");
    EXPECT_FALSE(base::IsWithheld(name));
  }
  ::unsetenv("OSTREL_AGENTEXEC_RUN_KEY");
}

// Covers what the scripted provider skips: the real class building the HTTP request, reading the
// key from the environment and parsing the vendor's reply.
TEST(HandleMessageTest, OpenAICompatibleVendorEndToEnd) {
  Fixture fx = Fixture::Make();
  base::testsupport::FakeHttpServer server;
  const std::string key_env = "OSTREL_AGENTEXEC_E2E_KEY";
  const std::string key = "sk-e2e-secret";
  // Set before the message is handled, because the message carries the variable's name and not the
  // key.
  ASSERT_EQ(::setenv(key_env.c_str(), key.c_str(), 1), 0);
  // One step: write the file and finish.
  std::string args_write = *base::json::Marshal(std::string(R"({"path":"greeting.txt","content":"hi\n"})"));
  std::string args_finish = *base::json::Marshal(Finish("passed", "Wrote it."));
  // Both calls come in one reply, so the run needs a single request. The path matches the
  // provider's base_url, which ends in /v1, plus the endpoint the class appends.
  server.Reply("POST", "/v1/chat/completions",
               {.status = 200,
                .headers = {{"Content-Type", "application/json"}},
                .body = R"({"id":"cmpl-1","object":"chat.completion","model":"local-model","choices":[{"index":0,)"
                        R"("message":{"role":"assistant","content":null,"tool_calls":[)"
                        R"({"id":"call_1","type":"function","function":{"name":"write","arguments":)" +
                        args_write +
                        R"(}},{"id":"call_2","type":"function","function":{"name":"finish","arguments":)" +
                        args_finish +
                        R"(}}]},"finish_reason":"tool_calls"}],)"
                        R"("usage":{"prompt_tokens":20,"completion_tokens":7,"total_tokens":27}})"});

  AgentRequestMessage msg = fx.Load("single_request.json");
  msg.request.model = "local/local-model";
  msg.request.capture_tools.clear();
  msg.providers = {{"local", Provider{.class_name = "openai-compatible", .api_key_env = key_env, .base_url = server.url() + "/v1"}}};

  AgentResponseEnvelope env = Handle(msg, fx.log);
  // One turn makes iterations 1, and tokens_used is the reply's total, 20 + 7 = 27. The write in
  // the same turn as finish is still carried out and listed under changes.
  ExpectEnvelope(env, R"({"version":1,"result":{"version":1,"task_id":7,"attempt":1,"stage":"build","status":"passed",
      "stop_reason":"finished","changes":["greeting.txt"],"iterations":1,"tokens_used":27,"summary":"Wrote it."},
      "channel":"response"})");
  std::vector<base::testsupport::RecordedRequest> seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  // The key reaches the vendor in the header, and the check after it makes sure that no log line
  // holds it.
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer " + key);
  EXPECT_FALSE(fx.Logged(key));
  EXPECT_EQ(fx.Read("greeting.txt"), "hi\n");
  ::unsetenv(key_env.c_str());
}

}  // namespace
}  // namespace ostrel::agentexec
