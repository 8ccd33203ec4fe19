// The versioned agent-stage protocol: the stage request a requester sends
// (AgentRequestMessage around one Request or a batch of them), the Result of
// one stage and the AgentResponseEnvelope around it, with their validation
// and JSON forms. Request and Result are also the in-process contract between
// the workflow engine and a Runner.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"

namespace ostrel::agentexec {

inline constexpr std::int64_t ProtocolVersion = 1;

// A gate or preflight command, run without a shell; an empty argv is skipped.
struct Command {
  std::string name{};
  std::vector<std::string> argv{};
  bool expect_failure = false;  // the gate passes only if the command fails
};

struct Budget {
  std::int64_t max_steps = 0;   // 0 or less: the loop's default of 40
  std::int64_t max_tokens = 0;  // 0 or less: none
  base::Duration wall_clock{0};  // 0 or less: none; integer nanoseconds on the wire
};

struct Gate {
  std::vector<Command> commands{};
  std::int64_t max_consecutive_failures = 0;  // 0 or less: 5
};

// Paths the agent must not write or edit.
struct Protection {
  std::vector<std::string> suffixes{};
  std::vector<std::string> globs{};  // shell patterns; see the runner for matching
};

// A request-defined tool that only records its arguments.
struct CaptureTool {
  std::string name{};
  std::string description{};
  base::json::RawMessage parameters{};  // JSON Schema, offered unchanged
  std::vector<std::string> required_fields{};
  std::vector<std::string> non_empty_strings{};
  std::vector<std::string> boolean_fields{};
  std::int64_t max_calls = 0;  // 0 or less: no limit
};

struct PluginSpec {
  std::string name{};
  std::string src{};
};

// One agent stage.
struct Request {
  std::int64_t version = 0;
  std::int64_t task_id = 0;
  std::int64_t attempt = 0;
  std::string stage{};
  std::string workflow{};
  std::string model{};  // "provider/model"
  std::string mission{};
  std::string extra_rules{};
  bool read_only = false;
  Budget budget{};
  Gate gate{};
  std::vector<Command> preflight{};
  Protection protection{};
  std::string notes{};
  std::vector<CaptureTool> capture_tools{};
  std::vector<PluginSpec> plugins{};  // carried, not used in process

  // The first failure of: version, task id, attempt, stage, model (texts
  // compared exactly, no trimming). Plain errors without a cause.
  base::Error Validate() const;
};

// One entry of a message's provider map, keyed by the name model references use.
struct Provider {
  std::string class_name{};   // "class"
  std::string api_key_env{};  // empty: no authentication
  std::string base_url{};

  bool operator==(const Provider&) const = default;
};

// The body of a stage-request message.
struct AgentRequestMessage {
  std::int64_t task_id = 0;  // log only
  std::int64_t attempt = 0;  // log only
  std::string stage{};       // log only
  std::string workflow{};    // with non-empty stages: batch mode
  std::string channel{};     // echoed; "response" when empty
  std::string workspace{};
  Request request{};
  std::vector<Request> stages{};
  std::map<std::string, Provider> providers{};
};

inline constexpr char StatusBlocked[] = "blocked";

// The outcome of one stage.
struct Result {
  std::int64_t version = 0;
  std::int64_t task_id = 0;
  std::int64_t attempt = 0;
  std::string stage{};
  std::string status{};  // "passed", "parked", "idle", "blocked"
  std::string stop_reason{};
  std::vector<std::string> changes{};
  std::int64_t iterations = 0;
  std::int64_t tokens_used = 0;
  std::string summary{};
  std::string detail{};
  std::vector<std::string> appended_notes{};
  std::map<std::string, std::vector<base::json::RawMessage>> captures{};

  // The first failure of: version, identity (task id, attempt, stage) against
  // the request, non-empty status.
  base::Error ValidateFor(const Request& req) const;
};

struct AgentResponseEnvelope {
  std::int64_t version = 0;
  Result result{};
  std::string error{};
  std::string channel{};
  bool task_completed = false;
};

// JSON forms with Go's rules: keys matched without regard to case on reading,
// unknown keys ignored, integers refusing fractions and out-of-range values,
// raw members embedded as JSON values; writing never fails on invalid UTF-8.
void ToJSON(base::json::Writer& w, const Command& c);
base::Error FromJSON(const base::json::Value& v, Command& c);
void ToJSON(base::json::Writer& w, const Budget& b);
base::Error FromJSON(const base::json::Value& v, Budget& b);
void ToJSON(base::json::Writer& w, const Gate& g);
base::Error FromJSON(const base::json::Value& v, Gate& g);
void ToJSON(base::json::Writer& w, const Protection& p);
base::Error FromJSON(const base::json::Value& v, Protection& p);
void ToJSON(base::json::Writer& w, const CaptureTool& c);
base::Error FromJSON(const base::json::Value& v, CaptureTool& c);
void ToJSON(base::json::Writer& w, const PluginSpec& p);
base::Error FromJSON(const base::json::Value& v, PluginSpec& p);
void ToJSON(base::json::Writer& w, const Request& r);
base::Error FromJSON(const base::json::Value& v, Request& r);
void ToJSON(base::json::Writer& w, const Provider& p);
base::Error FromJSON(const base::json::Value& v, Provider& p);
// "agentexec.Provider" in the errors of a record that holds a map of them.
std::string_view GoName(const Provider*);
void ToJSON(base::json::Writer& w, const AgentRequestMessage& m);
base::Error FromJSON(const base::json::Value& v, AgentRequestMessage& m);
void ToJSON(base::json::Writer& w, const Result& r);
base::Error FromJSON(const base::json::Value& v, Result& r);
void ToJSON(base::json::Writer& w, const AgentResponseEnvelope& e);
base::Error FromJSON(const base::json::Value& v, AgentResponseEnvelope& e);

// A run's Result together with its error: the result is filled whenever the
// agent loop ran and is the zero record when the run failed before it.
struct RunOutcome {
  Result result{};
  base::Error error{};
};

// Runs one agent stage in a working directory under the call's context.
// One stage at a time per runner.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual RunOutcome Run(const base::Context& ctx, const std::string& work_dir, const Request& req) = 0;
};

// Makes the runner of one message (or task run) from its provider map; may
// give none, which fails the handling.
using RunnerFactory =
    std::function<std::unique_ptr<Runner>(const std::map<std::string, Provider>& providers, const base::Logger& log)>;

}  // namespace ostrel::agentexec
