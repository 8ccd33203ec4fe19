// The configuration records that travel with every task run and the defaults
// that resolve them: the repository entry Repo and the per-task TaskConfig of
// a task-run request, the full Config a TaskConfig expands into, and the
// tables of ecosystem defaults and default state labels.
//
// The worker reads no configuration file: it builds a Config only through
// TaskConfig::ToConfig. The rest of the Config tree is declared with its file
// keys (a member's name is its TOML and YAML key unless its comment names
// another) for callers that read files themselves.
//
// The whole tree has the JSON form Go's encoding/json gives the records: Repo,
// Budgets, Dispatch, Notify, Provider, MemoryConfig, ToolsConfig, MCPServer,
// ToolPolicy, IndexingConfig and SecretRef under their snake_case keys (the
// comments name the few omitted when empty), every other record's members
// under their Go field names ("WorkDir", "PollInterval", "NATS", ...), and
// Config's extra members under "extra", left out when empty. Scripts see the
// same form (the helper's Go mirror of this package).
//
// Records are plain values; the operations are pure and thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "internal/secret/secret.h"

namespace ostrel::config {

// A signed count of nanoseconds written as Go's duration text ("1h30m0s") in
// JSON, TOML and YAML; a JSON number is refused.
class Duration {
 public:
  constexpr Duration() = default;
  template <typename Rep, typename Period>
    requires std::is_convertible_v<std::chrono::duration<Rep, Period>, base::Duration>
  constexpr Duration(std::chrono::duration<Rep, Period> d) : d_(d) {}  // NOLINT: implicit by design

  constexpr base::Duration Std() const { return d_; }
  // The text form: "0s", "300ms", "1h30m0s".
  std::string String() const { return base::FormatDuration(d_); }
  // Text decoding (TOML and YAML values): ParseDuration's error unchanged,
  // the value unchanged on error.
  base::Error DecodeText(std::string_view text);

  constexpr bool operator==(const Duration&) const = default;

 private:
  base::Duration d_{0};
};

// JSON form: the duration text as a string. Decoding fails with "duration must
// be a string: %w" around the decoder's error for any other JSON kind, or with
// the parse error of the text (null and "" included); such an error ends Go's
// decoding of the whole document (see DecodeStopping).
void ToJSON(base::json::Writer& w, const Duration& d);
base::Error FromJSON(const base::json::Value& v, Duration& d);

// Go's decoder gives up at the first error that a value's own decoding
// reports (a Duration's) and returns it, even over a type error met earlier;
// type errors alone are collected and the first is returned. A record that
// holds a Duration at any depth decodes that member through DecodeStopping
// and returns `stop` when it is set:
//
//   base::Error stop;
//   base::Error err = json::DecodeObject(v, "config.Budgets",
//       {..., {"wall_clock", DecodeStopping(b.wall_clock, stop)}});
//   return stop ? stop : err;
template <typename T>
std::function<base::Error(const base::json::Value&)> DecodeStopping(T& target, base::Error& stop);

// True when err is one that stops Go's decoding (see DecodeStopping).
bool StopsDecoding(const base::Error& err);

// argv lists: one command, the program first.
using Argv = std::vector<std::string>;
// Role or name to model reference ("provider/model"); absent stays absent.
using StringMap = std::map<std::string, std::string>;

// One repository. JSON keys are the member names, none omitted; an empty
// list is written as null (Go's nil slice).
struct Repo {
  std::string owner{};
  std::string name{};
  std::string base{};  // empty: "main"
  std::vector<Argv> gate{};
  std::vector<std::string> protect{};  // path suffixes the agent may not modify
  std::string ecosystem{};             // empty: "go"
  std::vector<Argv> preflight{};       // empty: the ecosystem's default
  std::string test_glob{};             // empty: the ecosystem's default
  bool persistent_storage = false;     // carried, not read by the worker
  std::int64_t max_retries = 0;        // 0 or less: the global limit
  bool allow_concurrent = false;       // carried, not read by the worker

  // Owner "/" Name.
  std::string FullName() const;
  // Base, or "main" when empty.
  std::string BaseBranch() const;
  // True when some entry of Protect is a byte suffix of path (an empty entry
  // matches every path).
  bool Protected(std::string_view path) const;
  // Preflight when it has a command, else the effective ecosystem's default
  // preflight, else none.
  std::vector<Argv> ResolvedPreflight() const;
  // TestGlob when set, else the effective ecosystem's default, else empty.
  std::string ResolvedTestGlob() const;
  // MaxRetries when positive, else `global`.
  std::int64_t EffectiveMaxRetries(std::int64_t global) const;

  bool operator==(const Repo&) const = default;
};

// Agent budgets of a task.
struct Budgets {
  std::int64_t max_steps = 0;
  std::int64_t max_tokens = 0;
  Duration wall_clock{};
  std::int64_t gate_max_failures = 0;  // consecutive gate failures before the agent is parked

  bool operator==(const Budgets&) const = default;
};

// The state names of Dispatch's labels.
inline constexpr std::string_view kStateQueued = "queued";
inline constexpr std::string_view kStateWorking = "working";
inline constexpr std::string_view kStateWaiting = "waiting";
inline constexpr std::string_view kStatePR = "pr";
inline constexpr std::string_view kStateParked = "parked";
inline constexpr std::string_view kStateDead = "dead";

// State-label settings.
struct Dispatch {
  std::string trigger{};       // carried, not read by the worker
  std::string ack_reaction{};  // carried, not read by the worker
  std::optional<StringMap> labels{};  // state name to label

  // The configured label of the state when present and not empty, else its
  // default ("agent:" and the state name for the six known states), else "".
  std::string StateLabel(std::string_view state) const;
  // The labels of queued, working, waiting, pr, parked and dead, in that
  // order, as StateLabel gives them; empty ones skipped, repeats listed once
  // at their first place. Without configured labels: the six defaults.
  std::vector<std::string> LabelValues() const;

  bool operator==(const Dispatch&) const = default;
};

struct Notify {
  std::string webhook{};  // receives the feasibility workflow's notify message

  bool operator==(const Notify&) const = default;
};

// The forge settings a task carries: only the site's base URL (JSON "host").
struct TaskForge {
  std::string host{};

  bool operator==(const TaskForge&) const = default;
};

// --- The full configuration and its nested records -------------------------

struct Forge {
  std::string type{};
  std::string host{};
  secret::SecretRef token{};
  std::string token_env{};

  bool operator==(const Forge&) const = default;
};

// A model provider; the same keys in JSON.
struct Provider {
  std::string class_name{};  // key "class"
  std::string api_key_env{};
  std::string base_url{};

  bool operator==(const Provider&) const = default;
};

struct Agent {
  std::string mode{};
  std::string command{};
  std::vector<std::string> env{};

  bool operator==(const Agent&) const = default;
};

struct Web {
  std::string listen{};

  bool operator==(const Web&) const = default;
};

struct NATSConfig {
  std::string url{};
  std::string token_env{};

  bool operator==(const NATSConfig&) const = default;
};

struct ContainerConfig {
  bool enabled = false;
  std::string image{};
  std::int64_t max_concurrency = 0;
  Duration max_uptime{};
  Duration volume_ttl{};
  std::string pull_policy{};
  std::string network{};

  bool operator==(const ContainerConfig&) const = default;
};

struct EmailConfig {
  std::string listen_addr{};
  std::string relay_addr{};

  bool operator==(const EmailConfig&) const = default;
};

struct TelegramConfig {
  std::vector<std::int64_t> allowed_user_ids{};
  std::string token_env{};
  std::vector<std::string> update_check_command{};
  std::vector<std::string> update_install_command{};

  bool operator==(const TelegramConfig&) const = default;
};

struct ChatConfig {
  std::vector<std::string> models{};
  EmailConfig email{};
  std::string webhook_addr{};
  TelegramConfig telegram{};

  bool operator==(const ChatConfig&) const = default;
};

// YAML and JSON keys only.
struct MemoryConfig {
  std::string provider{};
  StringMap provider_config{};
  Duration session_ttl{};

  bool operator==(const MemoryConfig&) const = default;
};

// The same keys in JSON, where the last four are omitted when empty.
struct MCPServer {
  std::string name{};
  std::string transport{};
  std::string command{};
  std::vector<std::string> args{};
  std::string work_dir{};
  std::string url{};

  bool operator==(const MCPServer&) const = default;
};

// YAML and JSON keys only.
struct ToolPolicy {
  std::int64_t max_result_chars = 0;
  bool parallel_execution = false;

  bool operator==(const ToolPolicy&) const = default;
};

// The same keys in JSON.
struct ToolsConfig {
  std::vector<MCPServer> mcp_servers{};
  ToolPolicy policy{};  // key "tool_policy"

  bool operator==(const ToolsConfig&) const = default;
};

// The same keys in JSON, omitted when empty.
struct IndexingConfig {
  std::string index_dir{};
  std::string db_path{};

  // IndexDir, or work_dir joined with "indexes"; DBPath, or work_dir joined
  // with "workspace-indexes.db" (joined paths are cleaned).
  IndexingConfig WithDefaults(std::string_view work_dir) const;

  bool operator==(const IndexingConfig&) const = default;
};

struct IdentityConfig {
  std::string name{};
  std::string bot_user{};
  std::string bot_email{};
  std::int64_t diff_cap_lines = 0;
  Duration poll_interval{};
  Forge forge{};
  Dispatch dispatch{};
  std::optional<StringMap> models{};
  std::map<std::string, Provider> providers{};
  Budgets budgets{};
  Notify notify{};
  std::vector<Repo> repos{};

  bool operator==(const IdentityConfig&) const = default;
};

struct TaskConfig;

// The full configuration.
struct Config {
  std::string work_dir{};
  std::string skills_dir{};
  std::int64_t max_retries = 0;
  std::string plugin_dir{};
  std::string db_path{};
  Duration poll_interval{};
  std::string label{};
  std::string bot_user{};
  std::string bot_email{};
  std::int64_t diff_cap_lines = 0;  // 0 or less: no cap
  Forge forge{};
  Dispatch dispatch{};
  std::optional<StringMap> models{};
  std::map<std::string, Provider> providers{};
  Agent agent{};
  Budgets budgets{};
  Web web{};
  Notify notify{};
  NATSConfig nats{};
  ContainerConfig containers{};
  ChatConfig chat{};
  MemoryConfig memory{};
  ToolsConfig tools{};
  IndexingConfig indexing{};
  std::vector<IdentityConfig> identities{};
  std::vector<Repo> repos{};
  // Not read from TOML or YAML; JSON key "extra", omitted when empty.
  std::map<std::string, nlohmann::json> extra{};

  // The TaskConfig of this configuration: models, budgets, dispatch, diff
  // cap, notify and the forge's host.
  TaskConfig ForTask() const;

  bool operator==(const Config&) const = default;
};

// The configuration sent with each task run (JSON only, nothing omitted).
struct TaskConfig {
  std::optional<StringMap> models{};  // role to model reference; "builder" is every role's fallback
  Budgets budgets{};
  Dispatch dispatch{};
  std::int64_t diff_cap_lines = 0;  // largest change, in changed lines; 0 or less: no cap
  Notify notify{};
  TaskForge forge{};

  // A Config holding copies of the models, budgets, dispatch (labels
  // included), diff cap and notify, and the forge's host; everything else
  // empty. An absent models or labels map stays absent.
  Config ToConfig() const;

  bool operator==(const TaskConfig&) const = default;
};

// JSON forms with Go's rules (keys folded on reading, unknown keys ignored,
// a wrong type fails the decoding); Go's type names ("config.Repo") in errors.
void ToJSON(base::json::Writer& w, const Repo& r);
base::Error FromJSON(const base::json::Value& v, Repo& r);
void ToJSON(base::json::Writer& w, const Budgets& b);
base::Error FromJSON(const base::json::Value& v, Budgets& b);
void ToJSON(base::json::Writer& w, const Dispatch& d);
base::Error FromJSON(const base::json::Value& v, Dispatch& d);
void ToJSON(base::json::Writer& w, const Notify& n);
base::Error FromJSON(const base::json::Value& v, Notify& n);
void ToJSON(base::json::Writer& w, const TaskForge& f);
base::Error FromJSON(const base::json::Value& v, TaskForge& f);
void ToJSON(base::json::Writer& w, const TaskConfig& c);
base::Error FromJSON(const base::json::Value& v, TaskConfig& c);

void ToJSON(base::json::Writer& w, const Forge& f);
base::Error FromJSON(const base::json::Value& v, Forge& f);
void ToJSON(base::json::Writer& w, const Provider& p);
base::Error FromJSON(const base::json::Value& v, Provider& p);
void ToJSON(base::json::Writer& w, const Agent& a);
base::Error FromJSON(const base::json::Value& v, Agent& a);
void ToJSON(base::json::Writer& w, const Web& web);
base::Error FromJSON(const base::json::Value& v, Web& web);
void ToJSON(base::json::Writer& w, const NATSConfig& n);
base::Error FromJSON(const base::json::Value& v, NATSConfig& n);
void ToJSON(base::json::Writer& w, const ContainerConfig& c);
base::Error FromJSON(const base::json::Value& v, ContainerConfig& c);
void ToJSON(base::json::Writer& w, const EmailConfig& e);
base::Error FromJSON(const base::json::Value& v, EmailConfig& e);
void ToJSON(base::json::Writer& w, const TelegramConfig& t);
base::Error FromJSON(const base::json::Value& v, TelegramConfig& t);
void ToJSON(base::json::Writer& w, const ChatConfig& c);
base::Error FromJSON(const base::json::Value& v, ChatConfig& c);
void ToJSON(base::json::Writer& w, const MemoryConfig& m);
base::Error FromJSON(const base::json::Value& v, MemoryConfig& m);
void ToJSON(base::json::Writer& w, const MCPServer& s);
base::Error FromJSON(const base::json::Value& v, MCPServer& s);
void ToJSON(base::json::Writer& w, const ToolPolicy& p);
base::Error FromJSON(const base::json::Value& v, ToolPolicy& p);
void ToJSON(base::json::Writer& w, const ToolsConfig& t);
base::Error FromJSON(const base::json::Value& v, ToolsConfig& t);
void ToJSON(base::json::Writer& w, const IndexingConfig& i);
base::Error FromJSON(const base::json::Value& v, IndexingConfig& i);
void ToJSON(base::json::Writer& w, const IdentityConfig& i);
base::Error FromJSON(const base::json::Value& v, IdentityConfig& i);
// Extra's values read as Go reads `any` (numbers through float64).
void ToJSON(base::json::Writer& w, const Config& c);
base::Error FromJSON(const base::json::Value& v, Config& c);

std::string_view GoName(const Repo*);
std::string_view GoName(const Provider*);
std::string_view GoName(const MCPServer*);
std::string_view GoName(const IdentityConfig*);
std::string_view GoName(const Config*);
std::string_view GoName(const Budgets*);
std::string_view GoName(const Dispatch*);
std::string_view GoName(const Notify*);
std::string_view GoName(const TaskForge*);
std::string_view GoName(const TaskConfig*);

// ---------------------------------------------------------------------------

template <typename T>
std::function<base::Error(const base::json::Value&)> DecodeStopping(T& target, base::Error& stop) {
  return [&target, &stop](const base::json::Value& v) -> base::Error {
    base::Error err = base::json::Decode(v, target);
    if (err && !stop && StopsDecoding(err)) stop = err;
    return err;
  };
}

}  // namespace ostrel::config
