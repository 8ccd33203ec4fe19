/*
 * Keeps the tools by name and adapts them to the generation loop's tool set, next to the tools'
 * JSON forms, the patterns for secret-looking text and the bridge that works without a user.
 * RegisterBuiltins fills a Registry, and CoreToolSet then wraps each tool in a function that runs
 * it and passes on its text. The registry's list is guarded by one shared mutex: changes take it
 * exclusively, reads share it. Tools are held as shared pointers to const, so a tool set built
 * earlier keeps working after a tool is removed.
 */
#include "vantry/toolkit/tool.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <mutex>

#include "base/text.h"
#include "vantry/toolkit/toolkit_internal.h"
#include "vantry/toolkit/tools.h"

namespace vantry::toolkit {

Result ErrorResult(std::string content, std::string kind) {
  Result r;
  r.content = std::move(content);
  r.is_error = true;
  r.error_kind = std::move(kind);
  return r;
}

void ToJSON(base::json::Writer& w, const Schema& s) {
  w.BeginObject();
  w.Member("name", s.name);
  w.Member("description", s.description);
  // Written as raw JSON, since the string already holds a schema object; as a plain string it
  // would come out quoted and escaped.
  w.Member("parameters", base::json::RawMessage{s.parameters});
  w.EndObject();
}

void ToJSON(base::json::Writer& w, const DiffDetails& d) {
  w.BeginObject();
  w.Member("path", d.path);
  w.Member("old_content", d.old_content);
  w.Member("new_content", d.new_content);
  w.EndObject();
}

void ToJSON(base::json::Writer& w, const Result& r) {
  w.BeginObject();
  w.Member("content", r.content);
  w.MemberOmitEmpty("details", r.details);
  w.MemberOmitEmpty("is_error", r.is_error);
  w.MemberOmitEmpty("error_kind", r.error_kind);
  w.MemberOmitEmpty("duration", r.duration.count());
  w.MemberOmitEmpty("result_bytes", r.result_bytes);
  w.MemberOmitEmpty("truncated", r.truncated);
  // Tests whether a time was set, not its value, so even the epoch itself would be written.
  if (r.started_at) w.Member("started_at", base::FormatRFC3339Nano(*r.started_at));
  if (r.completed_at) w.Member("completed_at", base::FormatRFC3339Nano(*r.completed_at));
  w.EndObject();
}

// ---------------------------------------------------------------------------
// Secret-looking text.

const re2::RE2& reBearerToken() {
  // Compiled once on first use and then shared; the language makes this initialization safe across
  // threads. The same holds for the two patterns below.
  static const re2::RE2 re(R"re(Bearer\s+[A-Za-z0-9_\-.]+)re");
  return re;
}

const re2::RE2& reAPIKey() {
  // Needs at least 20 letters or digits after the prefix, so a short word such as "sk-test" does
  // not match.
  static const re2::RE2 re(R"re(sk-[A-Za-z0-9]{20,})re");
  return re;
}

const re2::RE2& reEnvSecret() {
  // Matches whatever the case, and takes the value up to the next white space. Group 1 is the
  // variable's name: "MY_API_KEY=abc def" matches "MY_API_KEY=abc" with "MY_API_KEY" in the group.
  static const re2::RE2 re(R"re((?i)\b([A-Za-z_]*(?:KEY|TOKEN|SECRET|PASSWORD)[A-Za-z_]*)=\S+)re");
  return re;
}

// ---------------------------------------------------------------------------
// HeadlessBridge.

base::Result<bool> HeadlessBridge::Confirm(const base::Context&, const std::string&, const std::string&) {
  return true;
}

base::Result<std::string> HeadlessBridge::Input(const base::Context&, const std::string&, const std::string&) {
  return std::string();
}

void HeadlessBridge::Log(std::string_view chunk) {
  if (logger_) logger_->Debug("tool output", {{"chunk", chunk}});
}

void HeadlessBridge::Notify(const std::string& title, const std::string& level) {
  if (logger_) logger_->Info("tool notify", {{"level", level}, {"title", title}});
}

base::Result<std::string> HeadlessBridge::Select(const base::Context&, const std::string&,
                                                 const std::vector<std::string>& options) {
  // With no options the answer is an empty string, not an error.
  return options.empty() ? std::string() : options.front();
}

// ---------------------------------------------------------------------------
// Registry.

std::vector<std::shared_ptr<const Tool>>::const_iterator Registry::find(const std::string& name) const {
  // Takes no lock itself: the caller must hold mu_ and may use the iterator only while holding it.
  return std::find_if(tools_.begin(), tools_.end(),
                      [&](const std::shared_ptr<const Tool>& t) { return t->schema->name == name; });
}

base::Error Registry::Register(Tool tool) {
  if (!tool.schema || tool.schema->name.empty()) return base::Error::New("tool name is required");
  if (!tool.execute) return base::Error::New("tool executor is required");
  // Held across both the lookup and the insertion, so two threads can't register the same name at
  // once.
  std::unique_lock lock(mu_);
  if (find(tool.schema->name) != tools_.end()) {
    return base::Error::New(fmt::format("tool {} is already registered", base::Quote(tool.schema->name)));
  }
  // Room for the built-in tools at once: a registry is made for each run.
  if (tools_.capacity() == 0) tools_.reserve(8);
  // The tool becomes const here, so its fields have to be complete before registration.
  tools_.push_back(std::make_shared<const Tool>(std::move(tool)));
  return {};
}

std::vector<Tool> Registry::All() const {
  std::shared_lock lock(mu_);
  std::vector<Tool> out;
  out.reserve(tools_.size());
  // Each copy has its own executor object but shares the schema with the registered tool.
  for (const std::shared_ptr<const Tool>& t : tools_) out.push_back(*t);
  return out;
}

std::size_t Registry::Count() const {
  std::shared_lock lock(mu_);
  return tools_.size();
}

std::vector<std::string> Registry::Names() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(tools_.size());
  for (const std::shared_ptr<const Tool>& t : tools_) out.push_back(t->schema->name);
  return out;
}

bool Registry::Unregister(const std::string& name) {
  std::unique_lock lock(mu_);
  auto it = find(name);
  if (it == tools_.end()) return false;
  // Drops only the registry's reference; tool sets and calls that hold the tool keep it alive.
  tools_.erase(it);
  return true;
}

void Registry::UnregisterPluginTools(const std::string& source) {
  std::unique_lock lock(mu_);
  // Compares the source alone, so passing "builtin" would remove the built-in tools too.
  std::erase_if(tools_, [&](const std::shared_ptr<const Tool>& t) { return t->source == source; });
}

core::ToolSet Registry::CoreToolSet(std::shared_ptr<UIBridge> bridge) const {
  core::ToolSet set;
  std::shared_lock lock(mu_);
  for (const std::shared_ptr<const Tool>& tool : tools_) {
    // Captures both pointers by value, so the function may outlive the registry. The bridge is
    // dereferenced on each call and must not be null.
    auto exec = [tool, bridge](const base::Context& ctx, const std::string& input) -> base::Result<std::string> {
      base::Result<Result> r = tool->execute(ctx, input, *bridge);
      if (!r.ok()) {
        // Once the context has ended the error is passed on as an error, so the loop sees that the
        // call was stopped. Otherwise it becomes ordinary text that the model can read and react
        // to.
        if (ctx.Err()) return r.error();
        return "tool error: " + r.error().message();
      }
      // Only the text crosses over; is_error, error_kind and the other fields are dropped here.
      return std::move(r->content);
    };
    const Schema& s = *tool->schema;
    set.try_emplace(s.name, core::NewTool(s.name, s.description, s.parameters, std::move(exec)));
  }
  return set;
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

base::Error RegisterBuiltins(Registry& registry, const std::string& cwd,
                             const std::vector<std::shared_ptr<GrepIndex>>& indexes) {
  // One queue serves write, edit and shell, so they are coordinated with each other. One tracker
  // serves read, write and edit, so the writing tools work with the same record as the reading
  // one.
  std::shared_ptr<MutationQueue> queue = NewMutationQueue();
  std::shared_ptr<ReadTracker> tracker = NewReadTracker();
  Tool tools[] = {
      NewReadTool(cwd, tracker),       NewWriteTool(cwd, queue, tracker), NewEditTool(cwd, queue, tracker),
      NewShellTool(cwd, queue),        NewGrepTool(cwd, indexes),        NewFindTool(cwd),
  };
  for (Tool& t : tools) {
    t.source = "builtin";
    // Tools registered before a failure stay in the registry. A second call on the same registry
    // fails at the first tool, because its name is taken.
    if (base::Error err = registry.Register(std::move(t))) return err;
  }
  return {};
}

}  // namespace vantry::toolkit
