#include "internal/config/config.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "base/path.h"

namespace ostrel::config {

namespace json = base::json;

std::string_view GoName(const Repo*) { return "config.Repo"; }
std::string_view GoName(const Budgets*) { return "config.Budgets"; }
std::string_view GoName(const Dispatch*) { return "config.Dispatch"; }
std::string_view GoName(const Notify*) { return "config.Notify"; }
std::string_view GoName(const TaskForge*) { return "config.TaskForge"; }
std::string_view GoName(const TaskConfig*) { return "config.TaskConfig"; }

namespace {

// Marks an error that ends Go's decoding at once (an UnmarshalJSON failure).
struct StopDetail : base::ErrorDetail {};

base::Error Stopping(const base::Error& err) {
  return base::Error::Wrapping(err.message(), {err}, std::make_shared<const StopDetail>());
}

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

const Ecosystem* EffectiveEcosystem(const Repo& r) {
  const std::string_view name = r.ecosystem.empty() ? std::string_view("go") : std::string_view(r.ecosystem);
  for (const Ecosystem& e : kEcosystems) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// Go writes a nil slice as null; every empty list here, at any depth, is nil.
template <typename T>
void WriteSlice(json::Writer& w, const T& v) {
  json::Write(w, v);
}
template <typename T>
void WriteSlice(json::Writer& w, const std::vector<T>& list) {
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const T& item : list) WriteSlice(w, item);
  w.EndArray();
}

}  // namespace

// --- Duration ---------------------------------------------------------------

base::Error Duration::DecodeText(std::string_view text) {
  base::Result<base::Duration> d = base::ParseDuration(text);
  if (!d.ok()) return d.error();
  d_ = *d;
  return {};
}

void ToJSON(json::Writer& w, const Duration& d) { base::WriteDurationText(w, d.Std()); }

base::Error FromJSON(const json::Value& v, Duration& d) {
  base::Result<base::Duration> r = base::DecodeDurationText(v);
  if (!r.ok()) return Stopping(r.error());
  d = *r;
  return {};
}

bool StopsDecoding(const base::Error& err) { return base::As<StopDetail>(err) != nullptr; }

// --- Repo -------------------------------------------------------------------

std::string Repo::FullName() const { return owner + "/" + name; }

std::string Repo::BaseBranch() const { return base.empty() ? "main" : base; }

bool Repo::Protected(std::string_view path) const {
  for (const std::string& suffix : protect) {
    if (path.ends_with(suffix)) return true;
  }
  return false;
}

std::vector<Argv> Repo::ResolvedPreflight() const {
  if (!preflight.empty()) return preflight;
  if (const Ecosystem* e = EffectiveEcosystem(*this)) {
    return {Argv(e->preflight.begin(), e->preflight.end())};
  }
  return {};
}

std::string Repo::ResolvedTestGlob() const {
  if (!test_glob.empty()) return test_glob;
  if (const Ecosystem* e = EffectiveEcosystem(*this)) return std::string(e->test_glob);
  return {};
}

std::int64_t Repo::EffectiveMaxRetries(std::int64_t global) const { return max_retries > 0 ? max_retries : global; }

void ToJSON(json::Writer& w, const Repo& r) {
  w.BeginObject();
  w.Member("owner", r.owner);
  w.Member("name", r.name);
  w.Member("base", r.base);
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
  base::Error stop;
  base::Error err = json::DecodeObject(v, "config.Budgets",
                                       {{"max_steps", b.max_steps},
                                        {"max_tokens", b.max_tokens},
                                        {"wall_clock", DecodeStopping(b.wall_clock, stop)},
                                        {"gate_max_failures", b.gate_max_failures}});
  return stop ? stop : err;
}

std::string Dispatch::StateLabel(std::string_view state) const {
  if (labels) {
    auto it = labels->find(std::string(state));
    if (it != labels->end() && !it->second.empty()) return it->second;
  }
  for (const auto& [name, label] : kDispatchLabelDefaults) {
    if (name == state) return std::string(label);
  }
  return {};
}

std::vector<std::string> Dispatch::LabelValues() const {
  std::vector<std::string> out;
  for (const auto& entry : kDispatchLabelDefaults) {
    std::string label = StateLabel(entry.first);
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
  To to;
  to.models = from.models;
  to.budgets = from.budgets;
  to.dispatch = from.dispatch;
  to.diff_cap_lines = from.diff_cap_lines;
  to.notify = from.notify;
  to.forge.host = from.forge.host;
  return to;
}

}  // namespace

Config TaskConfig::ToConfig() const { return CopyTaskPart<TaskConfig, Config>(*this); }

TaskConfig Config::ForTask() const { return CopyTaskPart<Config, TaskConfig>(*this); }

IndexingConfig IndexingConfig::WithDefaults(std::string_view work_dir) const {
  IndexingConfig out = *this;
  if (out.index_dir.empty()) out.index_dir = base::Join(work_dir, "indexes");
  if (out.db_path.empty()) out.db_path = base::Join(work_dir, "workspace-indexes.db");
  return out;
}

}  // namespace ostrel::config
