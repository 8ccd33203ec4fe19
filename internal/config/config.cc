/*
 * Converts the configuration tree to and from JSON in the shape Go's encoder gives it, and works
 * out the effective settings that defaults and overrides lead to. Each type has a ToJSON that
 * writes its keys in a fixed order and a FromJSON that binds the same keys to its fields, and
 * parents reach their children through these pairs, so a new field has to be added to both. Errors
 * from decoding a Duration carry a marker, and each enclosing FromJSON returns such an error ahead
 * of any other it met. The resolving methods leave the stored fields as they are, so what gets
 * written back is what was configured, not the defaults filled in.
 */
#include "internal/config/config.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "base/path.h"

namespace ostrel::config {

namespace json = base::json;

// These overloads give the Go type name of a C++ type. The pointer only selects the overload and
// is never read, so a null pointer of the right type is enough. The strings are the same ones the
// FromJSON functions below pass to DecodeObject, so a renamed type has to change in both places.
std::string_view GoName(const Repo*) { return "config.Repo"; }
std::string_view GoName(const Budgets*) { return "config.Budgets"; }
std::string_view GoName(const Dispatch*) { return "config.Dispatch"; }
std::string_view GoName(const Notify*) { return "config.Notify"; }
std::string_view GoName(const TaskForge*) { return "config.TaskForge"; }
std::string_view GoName(const TaskConfig*) { return "config.TaskConfig"; }
std::string_view GoName(const Provider*) { return "config.Provider"; }
std::string_view GoName(const MCPServer*) { return "config.MCPServer"; }
std::string_view GoName(const IdentityConfig*) { return "config.IdentityConfig"; }
std::string_view GoName(const Config*) { return "config.Config"; }

namespace {

// Marks an error that ends Go's decoding at once (an UnmarshalJSON failure).
struct StopDetail : base::ErrorDetail {};

// Keeps the message of `err` and wraps it, adding only the marker, so the text a user sees does
// not change. StopsDecoding finds the marker again.
base::Error Stopping(const base::Error& err) {
  return base::Error::Wrapping(err.message(), {err}, std::make_shared<const StopDetail>());
}

// One row of the defaults table. The views point at string literals, so rows need no ownership.
// `preflight` holds exactly two words, and a default command of another length needs a different
// array size.
struct Ecosystem {
  std::string_view name;
  std::array<std::string_view, 2> preflight;  // one command
  std::string_view test_glob;
};

// The defaults of each ecosystem.
constexpr std::array<Ecosystem, 4> kEcosystems{{
    {"go", {"go", "version"}, "*_test.go"},
    {"python", {"python", "--version"}, "test_*.py"},
    {"node", {"node", "--version"}, "*.test.ts"},
    {"rust", {"cargo", "--version"}, "tests/*.rs"},
}};

// The default label of each state, in the order LabelValues lists them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kDispatchLabelDefaults{{
    {kStateQueued, "agent:queued"},
    {kStateWorking, "agent:working"},
    {kStateWaiting, "agent:waiting"},
    {kStatePR, "agent:pr"},
    {kStateParked, "agent:parked"},
    {kStateDead, "agent:dead"},
}};

// An empty ecosystem counts as "go", while an unknown name gives null rather than falling back to
// "go"; callers must handle the null. The pointer refers to the static table, so it stays valid
// and is not to be freed.
const Ecosystem* EffectiveEcosystem(const Repo& r) {
  const std::string_view name = r.ecosystem.empty() ? std::string_view("go") : std::string_view(r.ecosystem);
  for (const Ecosystem& e : kEcosystems) {
    if (e.name == name) return &e;
  }
  // A name such as "java" ends here, which leaves the repository with no default preflight and no
  // default test glob.
  return nullptr;
}

// Go writes a nil slice as null; every empty list here, at any depth, is nil.
template <typename T>
void WriteSlice(json::Writer& w, const T& v) {
  // The end of the recursion: an element that is not a vector is written as usual. This overload
  // has to stay declared before the vector one, whose unqualified call would not find it by
  // argument-dependent lookup in this unnamed namespace.
  json::Write(w, v);
}
template <typename T>
void WriteSlice(json::Writer& w, const std::vector<T>& list) {
  // The test is repeated at each level, so {} becomes null and {{"go", "test"}, {}} becomes
  // [["go","test"],null].
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  // Overload resolution prefers the vector version for an element that is itself a vector, and
  // that is how nested lists get the same treatment of empties.
  for (const T& item : list) WriteSlice(w, item);
  w.EndArray();
}

// Go writes a nil map as null; an empty map member here is nil.
template <typename T>
void WriteMap(json::Writer& w, const std::map<std::string, T>& m) {
  // Only the outer map is checked; the values of a filled map go through the ordinary writer.
  if (m.empty()) {
    w.Null();
  } else {
    json::Write(w, m);
  }
}

}  // namespace

// --- Duration ---------------------------------------------------------------

base::Error Duration::DecodeText(std::string_view text) {
  // Parsed into a local first, so text that does not parse leaves the old value in place. The
  // error is returned without the stopping marker, which only the JSON path below adds.
  base::Result<base::Duration> d = base::ParseDuration(text);
  if (!d.ok()) return d.error();
  d_ = *d;
  return {};
}

void ToJSON(json::Writer& w, const Duration& d) { base::WriteDurationText(w, d.Std()); }

base::Error FromJSON(const json::Value& v, Duration& d) {
  base::Result<base::Duration> r = base::DecodeDurationText(v);
  // The marker is added here, at the source. Every parent on the way up must pass the member
  // through DecodeStopping with its own `stop` for the error to keep its precedence over ordinary
  // ones.
  if (!r.ok()) return Stopping(r.error());
  d = *r;
  return {};
}

// True when the marker set by Stopping is found on `err`. Plain type mismatches, such as the one
// DecodeExtra reports, are made without it.
bool StopsDecoding(const base::Error& err) { return base::As<StopDetail>(err) != nullptr; }

// --- Repo -------------------------------------------------------------------

std::string Repo::FullName() const { return owner + "/" + name; }

std::string Repo::BaseBranch() const { return base.empty() ? "main" : base; }

// Compares plain text endings, not whole path segments or globs: the entry "go.mod" covers
// "go.mod" and "tools/go.mod". With no entries nothing is protected, and an empty entry would
// match every path.
bool Repo::Protected(std::string_view path) const {
  for (const std::string& suffix : protect) {
    if (path.ends_with(suffix)) return true;
  }
  return false;
}

// A configured list replaces the ecosystem's default entirely; the two are never merged. Without
// one, the result is a list holding a single command, for example {{"cargo", "--version"}} for
// "rust", and an unknown ecosystem gives an empty list.
std::vector<Argv> Repo::ResolvedPreflight() const {
  if (!preflight.empty()) return preflight;
  if (const Ecosystem* e = EffectiveEcosystem(*this)) {
    // The table row is one command, so its words are copied into one Argv and that becomes the
    // only element of the outer list.
    return {Argv(e->preflight.begin(), e->preflight.end())};
  }
  return {};
}

// The same order of choice as ResolvedPreflight, but decided separately: a repository may set its
// own glob and still take the default preflight. An empty result means that neither the
// configuration nor the table has a glob.
std::string Repo::ResolvedTestGlob() const {
  if (!test_glob.empty()) return test_glob;
  if (const Ecosystem* e = EffectiveEcosystem(*this)) return std::string(e->test_glob);
  return {};
}

// Zero and negative values both mean "not set here", so a repository cannot ask for zero retries
// through this field. With a global of 3, max_retries 0 gives 3 and max_retries 5 gives 5.
std::int64_t Repo::EffectiveMaxRetries(std::int64_t global) const { return max_retries > 0 ? max_retries : global; }

void ToJSON(json::Writer& w, const Repo& r) {
  w.BeginObject();
  w.Member("owner", r.owner);
  w.Member("name", r.name);
  w.Member("base", r.base);
  // The three list members are written as a key followed by WriteSlice so that an empty list comes
  // out as null, as the Go encoder does for a nil slice. Calling Member for them would bypass that
  // rule.
  w.Key("gate");
  WriteSlice(w, r.gate);
  w.Key("protect");
  WriteSlice(w, r.protect);
  w.Member("ecosystem", r.ecosystem);
  w.Key("preflight");
  WriteSlice(w, r.preflight);
  w.Member("test_glob", r.test_glob);
  w.Member("persistent_storage", r.persistent_storage);
  w.Member("max_retries", r.max_retries);
  w.Member("allow_concurrent", r.allow_concurrent);
  w.EndObject();
}

base::Error FromJSON(const json::Value& v, Repo& r) {
  return json::DecodeObject(v, "config.Repo",
                            {{"owner", r.owner},
                             {"name", r.name},
                             {"base", r.base},
                             {"gate", r.gate},
                             {"protect", r.protect},
                             {"ecosystem", r.ecosystem},
                             {"preflight", r.preflight},
                             {"test_glob", r.test_glob},
                             {"persistent_storage", r.persistent_storage},
                             {"max_retries", r.max_retries},
                             {"allow_concurrent", r.allow_concurrent}});
}

// --- Budgets, Dispatch, Notify, TaskForge -------------------------------------

void ToJSON(json::Writer& w, const Budgets& b) {
  w.BeginObject();
  w.Member("max_steps", b.max_steps);
  w.Member("max_tokens", b.max_tokens);
  w.Member("wall_clock", b.wall_clock);
  w.Member("gate_max_failures", b.gate_max_failures);
  w.EndObject();
}

base::Error FromJSON(const json::Value& v, Budgets& b) {
  // `stop` collects an error that must win over the rest. It belongs to this one call and starts
  // out empty, and DecodeStopping is given it for the members whose decoding can fail in that way.
  base::Error stop;
  base::Error err = json::DecodeObject(v, "config.Budgets",
                                       {{"max_steps", b.max_steps},
                                        {"max_tokens", b.max_tokens},
                                        {"wall_clock", DecodeStopping(b.wall_clock, stop)},
                                        {"gate_max_failures", b.gate_max_failures}});
  // A bad wall_clock recorded in `stop` is returned even when DecodeObject has another error to
  // report, such as a mistyped max_steps. When `stop` is empty, the result is whatever
  // DecodeObject gave, including success.
  return stop ? stop : err;
}

// Looks at the configured labels first and then at the defaults table. The override is consulted
// for any state name, even one the table lacks; a state found in neither gives an empty string.
std::string Dispatch::StateLabel(std::string_view state) const {
  if (labels) {
    auto it = labels->find(std::string(state));
    // An override set to an empty string does not turn a label off; it falls through to the
    // default.
    if (it != labels->end() && !it->second.empty()) return it->second;
  }
  for (const auto& [name, label] : kDispatchLabelDefaults) {
    if (name == state) return std::string(label);
  }
  return {};
}

// Goes through the six states of the table in order, so override entries for other states are not
// listed. Labels shared by several states appear once, at the first of them: if queued and working
// are both set to "bot", the result is "bot" followed by the four remaining labels.
std::vector<std::string> Dispatch::LabelValues() const {
  std::vector<std::string> out;
  for (const auto& entry : kDispatchLabelDefaults) {
    std::string label = StateLabel(entry.first);
    // The linear search keeps the order of first appearance, which sorting or a set would lose,
    // and the list never grows past six.
    if (label.empty() || std::find(out.begin(), out.end(), label) != out.end()) continue;
    out.push_back(std::move(label));
  }
  return out;
}

void ToJSON(json::Writer& w, const Dispatch& d) {
  w.BeginObject();
  w.Member("trigger", d.trigger);
  w.Member("ack_reaction", d.ack_reaction);
  w.Member("labels", d.labels);
  w.EndObject();
}

base::Error FromJSON(const json::Value& v, Dispatch& d) {
  return json::DecodeObject(v, "config.Dispatch",
                            {{"trigger", d.trigger}, {"ack_reaction", d.ack_reaction}, {"labels", d.labels}});
}

void ToJSON(json::Writer& w, const Notify& n) {
  w.BeginObject();
  w.Member("webhook", n.webhook);
  w.EndObject();
}

base::Error FromJSON(const json::Value& v, Notify& n) {
  return json::DecodeObject(v, "config.Notify", {{"webhook", n.webhook}});
}

void ToJSON(json::Writer& w, const TaskForge& f) {
  w.BeginObject();
  w.Member("host", f.host);
  w.EndObject();
}

base::Error FromJSON(const json::Value& v, TaskForge& f) {
  return json::DecodeObject(v, "config.TaskForge", {{"host", f.host}});
}

// --- TaskConfig and Config ----------------------------------------------------

void ToJSON(json::Writer& w, const TaskConfig& c) {
  w.BeginObject();
  w.Member("models", c.models);
  w.Member("budgets", c.budgets);
  w.Member("dispatch", c.dispatch);
  w.Member("diff_cap_lines", c.diff_cap_lines);
  w.Member("notify", c.notify);
  w.Member("forge", c.forge);
  w.EndObject();
}

base::Error FromJSON(const json::Value& v, TaskConfig& c) {
  base::Error stop;
  base::Error err = json::DecodeObject(v, "config.TaskConfig",
                                       {{"models", c.models},
                                        {"budgets", DecodeStopping(c.budgets, stop)},
                                        {"dispatch", c.dispatch},
                                        {"diff_cap_lines", c.diff_cap_lines},
                                        {"notify", c.notify},
                                        {"forge", c.forge}});
  return stop ? stop : err;
}

namespace {

// Config and TaskConfig name their shared part alike; the forge contributes its host.
template <typename From, typename To>
To CopyTaskPart(const From& from) {
  // Fields not named here keep the default values of the target type. Since the same body serves
  // both directions, a field added to the shared part needs the same name and a compatible type in
  // Config and TaskConfig, and a line here, or it is silently dropped on the way.
  To to;
  to.models = from.models;
  to.budgets = from.budgets;
  to.dispatch = from.dispatch;
  to.diff_cap_lines = from.diff_cap_lines;
  to.notify = from.notify;
  // Only the host is copied. The forge's type, token and token variable therefore stay out of a
  // TaskConfig, and come back as defaults when one is turned into a Config.
  to.forge.host = from.forge.host;
  return to;
}

}  // namespace

// Not the inverse of ForTask: a Config taken through both keeps only the shared part, and members
// such as repos, providers and work_dir are back at their defaults.
Config TaskConfig::ToConfig() const { return CopyTaskPart<TaskConfig, Config>(*this); }

TaskConfig Config::ForTask() const { return CopyTaskPart<Config, TaskConfig>(*this); }

// --- The rest of the Config tree ----------------------------------------------

void ToJSON(json::Writer& w, const Forge& f) {
  w.BeginObject();
  // The keys of this type are capitalized Go field names, unlike the lower-case ones of Repo or
  // Budgets, and FromJSON must use the same spelling. The token's value is written too, so JSON
  // made from a whole Config contains it.
  w.Member("Type", f.type);
  w.Member("Host", f.host);
  w.Member("Token", f.token);
  w.Member("TokenEnv", f.token_env);
  w.EndObject();
}

base::Error FromJSON(const json::Value& v, Forge& f) {
  return json::DecodeObject(v, "config.Forge",
                            {{"Type", f.type}, {"Host", f.host}, {"Token", f.token}, {"TokenEnv", f.token_env}});
}

void ToJSON(json::Writer& w, const Provider& p) {
  w.BeginObject();
  w.Member("class", p.class_name);
  w.Member("api_key_env", p.api_key_env);
  w.Member("base_url", p.base_url);
  w.EndObject();
}

base::Error FromJSON(const json::Value& v, Provider& p) {
  return json::DecodeObject(v, "config.Provider",
                            {{"class", p.class_name}, {"api_key_env", p.api_key_env}, {"base_url", p.base_url}});
}

void ToJSON(json::Writer& w, const Agent& a) {
  w.BeginObject();
  w.Member("Mode", a.mode);
  w.Member("Command", a.command);
  w.Key("Env");
  WriteSlice(w, a.env);
  w.EndObject();
}

base::Error FromJSON(const json::Value& v, Agent& a) {
  return json::DecodeObject(v, "config.Agent", {{"Mode", a.mode}, {"Command", a.command}, {"Env", a.env}});
}

void ToJSON(json::Writer& w, const Web& web) {
  w.BeginObject();
  w.Member("Listen", web.listen);
  w.EndObject();
}

base::Error FromJSON(const json::Value& v, Web& web) {
  return json::DecodeObject(v, "config.Web", {{"Listen", web.listen}});
}

void ToJSON(json::Writer& w, const NATSConfig& n) {
  w.BeginObject();
  w.Member("URL", n.url);
  w.Member("TokenEnv", n.token_env);
  w.EndObject();
}

base::Error FromJSON(const json::Value& v, NATSConfig& n) {
  return json::DecodeObject(v, "config.NATSConfig", {{"URL", n.url}, {"TokenEnv", n.token_env}});
}

void ToJSON(json::Writer& w, const ContainerConfig& c) {
  w.BeginObject();
  w.Member("Enabled", c.enabled);
  w.Member("Image", c.image);
  w.Member("MaxConcurrency", c.max_concurrency);
  w.Member("MaxUptime", c.max_uptime);
  w.Member("VolumeTTL", c.volume_ttl);
  w.Member("PullPolicy", c.pull_policy);
  w.Member("Network", c.network);
  w.EndObject();
}

base::Error FromJSON(const json::Value& v, ContainerConfig& c) {
  // Both durations below share this one `stop`, so the function returns a single stopping error
  // even if both texts are bad.
  base::Error stop;
  base::Error err = json::DecodeObject(v, "config.ContainerConfig",
                                       {{"Enabled", c.enabled},
                                        {"Image", c.image},
                                        {"MaxConcurrency", c.max_concurrency},
                                        {"MaxUptime", DecodeStopping(c.max_uptime, stop)},
                                        {"VolumeTTL", DecodeStopping(c.volume_ttl, stop)},
                                        {"PullPolicy", c.pull_policy},
                                        {"Network", c.network}});
  return stop ? stop : err;
}

void ToJSON(json::Writer& w, const EmailConfig& e) {
  w.BeginObject();
  w.Member("ListenAddr", e.listen_addr);
  w.Member("RelayAddr", e.relay_addr);
  w.EndObject();
}

base::Error FromJSON(const json::Value& v, EmailConfig& e) {
  return json::DecodeObject(v, "config.EmailConfig", {{"ListenAddr", e.listen_addr}, {"RelayAddr", e.relay_addr}});
}

void ToJSON(json::Writer& w, const TelegramConfig& t) {
  w.BeginObject();
  w.Key("AllowedUserIDs");
  WriteSlice(w, t.allowed_user_ids);
  w.Member("TokenEnv", t.token_env);
  w.Key("UpdateCheckCommand");
  WriteSlice(w, t.update_check_command);
  w.Key("UpdateInstallCommand");
  WriteSlice(w, t.update_install_command);
  w.EndObject();
}

base::Error FromJSON(const json::Value& v, TelegramConfig& t) {
  return json::DecodeObject(v, "config.TelegramConfig",
                            {{"AllowedUserIDs", t.allowed_user_ids},
                             {"TokenEnv", t.token_env},
                             {"UpdateCheckCommand", t.update_check_command},
                             {"UpdateInstallCommand", t.update_install_command}});
}

void ToJSON(json::Writer& w, const ChatConfig& c) {
  w.BeginObject();
  w.Key("Models");
  WriteSlice(w, c.models);
  w.Member("Email", c.email);
  w.Member("WebhookAddr", c.webhook_addr);
  w.Member("Telegram", c.telegram);
  w.EndObject();
}

base::Error FromJSON(const json::Value& v, ChatConfig& c) {
  return json::DecodeObject(
      v, "config.ChatConfig",
      {{"Models", c.models}, {"Email", c.email}, {"WebhookAddr", c.webhook_addr}, {"Telegram", c.telegram}});
}

void ToJSON(json::Writer& w, const MemoryConfig& m) {
  w.BeginObject();
  w.Member("provider", m.provider);
  w.Key("provider_config");
  // An empty provider_config is written as null, not as {}, in line with a nil map in Go.
  WriteMap(w, m.provider_config);
  w.Member("session_ttl", m.session_ttl);
  w.EndObject();
}

base::Error FromJSON(const json::Value& v, MemoryConfig& m) {
  base::Error stop;
  base::Error err = json::DecodeObject(v, "config.MemoryConfig",
                                       {{"provider", m.provider},
                                        {"provider_config", m.provider_config},
                                        {"session_ttl", DecodeStopping(m.session_ttl, stop)}});
  return stop ? stop : err;
}

void ToJSON(json::Writer& w, const MCPServer& s) {
  w.BeginObject();
  w.Member("name", s.name);
  w.Member("transport", s.transport);
  // From here on empty members leave out their key altogether instead of writing an empty string
  // or null, while name and transport are present even when empty.
  w.MemberOmitEmpty("command", s.command);
  w.MemberOmitEmpty("args", s.args);
  w.MemberOmitEmpty("work_dir", s.work_dir);
  w.MemberOmitEmpty("url", s.url);
  w.EndObject();
}

base::Error FromJSON(const json::Value& v, MCPServer& s) {
  return json::DecodeObject(v, "config.MCPServer",
                            {{"name", s.name},
                             {"transport", s.transport},
                             {"command", s.command},
                             {"args", s.args},
                             {"work_dir", s.work_dir},
                             {"url", s.url}});
}

void ToJSON(json::Writer& w, const ToolPolicy& p) {
  w.BeginObject();
  w.Member("max_result_chars", p.max_result_chars);
  w.Member("parallel_execution", p.parallel_execution);
  w.EndObject();
}

base::Error FromJSON(const json::Value& v, ToolPolicy& p) {
  return json::DecodeObject(v, "config.ToolPolicy",
                            {{"max_result_chars", p.max_result_chars}, {"parallel_execution", p.parallel_execution}});
}

void ToJSON(json::Writer& w, const ToolsConfig& t) {
  w.BeginObject();
  w.Key("mcp_servers");
  WriteSlice(w, t.mcp_servers);
  // The C++ member is called `policy`, but its key is "tool_policy"; the decoder below relies on
  // the same pairing.
  w.Member("tool_policy", t.policy);
  w.EndObject();
}

base::Error FromJSON(const json::Value& v, ToolsConfig& t) {
  return json::DecodeObject(v, "config.ToolsConfig", {{"mcp_servers", t.mcp_servers}, {"tool_policy", t.policy}});
}

void ToJSON(json::Writer& w, const IndexingConfig& i) {
  w.BeginObject();
  // Unset paths are left out, so a reader of this JSON can still tell them from configured ones
  // and apply WithDefaults itself.
  w.MemberOmitEmpty("index_dir", i.index_dir);
  w.MemberOmitEmpty("db_path", i.db_path);
  w.EndObject();
}

base::Error FromJSON(const json::Value& v, IndexingConfig& i) {
  return json::DecodeObject(v, "config.IndexingConfig", {{"index_dir", i.index_dir}, {"db_path", i.db_path}});
}

void ToJSON(json::Writer& w, const IdentityConfig& i) {
  w.BeginObject();
  w.Member("Name", i.name);
  w.Member("BotUser", i.bot_user);
  w.Member("BotEmail", i.bot_email);
  w.Member("DiffCapLines", i.diff_cap_lines);
  w.Member("PollInterval", i.poll_interval);
  w.Member("Forge", i.forge);
  w.Member("Dispatch", i.dispatch);
  w.Member("Models", i.models);
  w.Key("Providers");
  WriteMap(w, i.providers);
  w.Member("Budgets", i.budgets);
  w.Member("Notify", i.notify);
  w.Key("Repos");
  WriteSlice(w, i.repos);
  w.EndObject();
}

base::Error FromJSON(const json::Value& v, IdentityConfig& i) {
  // Two members can produce a stopping error here: the poll interval directly, and the budgets
  // through their own wall_clock, whose marked error Budgets' FromJSON has already passed up.
  base::Error stop;
  base::Error err = json::DecodeObject(v, "config.IdentityConfig",
                                       {{"Name", i.name},
                                        {"BotUser", i.bot_user},
                                        {"BotEmail", i.bot_email},
                                        {"DiffCapLines", i.diff_cap_lines},
                                        {"PollInterval", DecodeStopping(i.poll_interval, stop)},
                                        {"Forge", i.forge},
                                        {"Dispatch", i.dispatch},
                                        {"Models", i.models},
                                        {"Providers", i.providers},
                                        {"Budgets", DecodeStopping(i.budgets, stop)},
                                        {"Notify", i.notify},
                                        {"Repos", i.repos}});
  return stop ? stop : err;
}

void ToJSON(json::Writer& w, const Config& c) {
  w.BeginObject();
  w.Member("WorkDir", c.work_dir);
  w.Member("SkillsDir", c.skills_dir);
  w.Member("MaxRetries", c.max_retries);
  w.Member("PluginDir", c.plugin_dir);
  w.Member("DBPath", c.db_path);
  w.Member("PollInterval", c.poll_interval);
  w.Member("Label", c.label);
  w.Member("BotUser", c.bot_user);
  w.Member("BotEmail", c.bot_email);
  w.Member("DiffCapLines", c.diff_cap_lines);
  w.Member("Forge", c.forge);
  w.Member("Dispatch", c.dispatch);
  w.Member("Models", c.models);
  w.Key("Providers");
  // Providers and identities follow the nil rules too: an empty map or list is written as null,
  // whereas `extra` at the end loses its key when empty.
  WriteMap(w, c.providers);
  w.Member("Agent", c.agent);
  w.Member("Budgets", c.budgets);
  w.Member("Web", c.web);
  w.Member("Notify", c.notify);
  w.Member("NATS", c.nats);
  w.Member("Containers", c.containers);
  w.Member("Chat", c.chat);
  w.Member("Memory", c.memory);
  w.Member("Tools", c.tools);
  w.Member("Indexing", c.indexing);
  w.Key("Identities");
  WriteSlice(w, c.identities);
  w.Key("Repos");
  WriteSlice(w, c.repos);
  w.MemberOmitEmpty("extra", c.extra);
  w.EndObject();
}

namespace {

// Free-form members as Go decodes them into `any` and writes them again:
// objects with sorted keys, every number through float64.
base::Error DecodeExtra(const json::Value& v, std::map<std::string, nlohmann::json>& out) {
  // An explicit null empties the map, as opposed to the other cases, which only add or replace
  // entries.
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return json::TypeError(v.KindName(), "map[string]interface {}");
  for (const json::Value::Member& m : v.members()) {
    base::Result<std::string> canonical = json::CanonicalJSON(std::string(m.value.raw()));
    // Returning in the middle of the loop leaves the members handled so far in `out`, so after an
    // error the map may be partly filled.
    if (!canonical.ok()) return canonical.error();
    // Exceptions are turned off, so text this parser rejects comes back as a discarded value
    // instead of throwing through the decoder.
    nlohmann::json j = nlohmann::json::parse(*canonical, nullptr, /*allow_exceptions=*/false);
    // A discarded value cannot be kept as data, so JSON null is stored in its place. A key that is
    // already in the map gets the new value, so the later of two equal keys wins.
    out.insert_or_assign(m.key, j.is_discarded() ? nlohmann::json() : std::move(j));
  }
  return {};
}

}  // namespace

base::Error FromJSON(const json::Value& v, Config& c) {
  base::Error stop;
  // Holds a reference to `c` and is a named local, so both outlive the DecodeObject call that uses
  // it. It routes "extra" through DecodeExtra, so that its values are put in canonical form before
  // they are stored.
  const std::function<base::Error(const json::Value&)> extra = [&c](const json::Value& x) {
    return DecodeExtra(x, c.extra);
  };
  // The members wrapped in DecodeStopping are those that are durations or whose own FromJSON keeps
  // a `stop`: budgets, containers, memory and identities. A type that gains a duration somewhere
  // below it needs the same wrapping at each level up to here.
  base::Error err = json::DecodeObject(v, "config.Config",
                                       {{"WorkDir", c.work_dir},
                                        {"SkillsDir", c.skills_dir},
                                        {"MaxRetries", c.max_retries},
                                        {"PluginDir", c.plugin_dir},
                                        {"DBPath", c.db_path},
                                        {"PollInterval", DecodeStopping(c.poll_interval, stop)},
                                        {"Label", c.label},
                                        {"BotUser", c.bot_user},
                                        {"BotEmail", c.bot_email},
                                        {"DiffCapLines", c.diff_cap_lines},
                                        {"Forge", c.forge},
                                        {"Dispatch", c.dispatch},
                                        {"Models", c.models},
                                        {"Providers", c.providers},
                                        {"Agent", c.agent},
                                        {"Budgets", DecodeStopping(c.budgets, stop)},
                                        {"Web", c.web},
                                        {"Notify", c.notify},
                                        {"NATS", c.nats},
                                        {"Containers", DecodeStopping(c.containers, stop)},
                                        {"Chat", c.chat},
                                        {"Memory", DecodeStopping(c.memory, stop)},
                                        {"Tools", c.tools},
                                        {"Indexing", c.indexing},
                                        {"Identities", DecodeStopping(c.identities, stop)},
                                        {"Repos", c.repos},
                                        {"extra", extra}});
  // For example, a bad session_ttl travels from Duration through MemoryConfig into this `stop`,
  // and is returned in preference to an ordinary error from, say, a mistyped MaxRetries.
  return stop ? stop : err;
}

// Works on a copy, so the configured value stays unchanged. Each path is defaulted on its own:
// with work_dir "/data" and only db_path set, index_dir becomes "/data/indexes" and db_path stays
// as given, without being joined to work_dir.
IndexingConfig IndexingConfig::WithDefaults(std::string_view work_dir) const {
  IndexingConfig out = *this;
  if (out.index_dir.empty()) out.index_dir = base::Join(work_dir, "indexes");
  if (out.db_path.empty()) out.db_path = base::Join(work_dir, "workspace-indexes.db");
  return out;
}

}  // namespace ostrel::config
