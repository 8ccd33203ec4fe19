#include "internal/tools/registry.h"

#include <set>

#include "base/text.h"

namespace ostrel::tools {

std::string ToolClassification::String() const {
  if (bits == 0) return "default";
  if (IsIdempotent() && IsMutating()) return "idempotent|mutating";
  if (IsIdempotent()) return "idempotent";
  if (IsMutating()) return "mutating";
  return "unknown";
}

base::Error ToolEntry::Validate() const {
  if (name.empty()) return base::Error::New("ToolEntry.Name is required");
  if (!handler) return base::Errorf("ToolEntry.Handler is required (tool {})", base::Quote(name));
  return {};
}

bool ToolEntry::Available() const { return !check_fn || check_fn(); }

JSONSchema ToolEntry::ResolvedSchema() const {
  if (!dynamic_schema_overrides) return schema;
  return dynamic_schema_overrides(schema);
}

void ToJSON(base::json::Writer& w, const ToolEntry& e) {
  w.BeginObject();
  w.Member("name", e.name);
  w.MemberOmitEmpty("toolset", e.toolset);
  w.MemberOmitEmpty("schema", e.schema);
  w.MemberOmitEmpty("requires_env", e.requires_env);
  w.MemberOmitEmpty("classification", e.classification.bits);
  w.Member("is_async", e.is_async);
  w.Member("description", e.description);
  w.MemberOmitEmpty("emoji", e.emoji);
  w.MemberOmitEmpty("max_result_size_chars", e.max_result_size_chars);
  w.EndObject();
}

base::Result<std::string> ToolEntry::MarshalJSON() const { return base::json::Marshal(*this); }

namespace {

base::Error DuplicateError(const std::string& name) {
  return base::Errorf("{}: {}", base::W{ErrDuplicateTool}, base::Quote(name));
}

}  // namespace

base::Error Registry::Register(const ToolEntry& entry) { return RegisterBatch({entry}); }

base::Error Registry::RegisterBatch(const std::vector<ToolEntry>& entries) {
  std::set<std::string_view> seen;
  for (const ToolEntry& e : entries) {
    if (base::Error err = e.Validate()) return err;
    if (!seen.insert(e.name).second) return DuplicateError(e.name);
  }
  std::vector<ToolEntry> clones;
  clones.reserve(entries.size());
  for (const ToolEntry& e : entries) clones.push_back(e.Clone());

  std::unique_lock lock(mu_);
  for (const ToolEntry& e : clones) {
    if (entries_.contains(e.name)) return DuplicateError(e.name);
  }
  for (ToolEntry& e : clones) {
    std::string name = e.name;
    entries_.emplace(std::move(name), std::move(e));
  }
  return {};
}

void Registry::Unregister(const std::vector<std::string>& names) {
  std::unique_lock lock(mu_);
  for (const std::string& n : names) entries_.erase(n);
}

std::optional<ToolEntry> Registry::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second.Clone();
}

std::vector<ToolEntry> Registry::All() const {
  std::shared_lock lock(mu_);
  std::vector<ToolEntry> out;
  out.reserve(entries_.size());
  for (const auto& [name, e] : entries_) out.push_back(e.Clone());
  return out;
}

std::vector<ToolEntry> Registry::ByToolset(std::string_view toolset) const {
  std::shared_lock lock(mu_);
  std::vector<ToolEntry> out;
  for (const auto& [name, e] : entries_) {
    if (e.toolset == toolset) out.push_back(e.Clone());
  }
  return out;
}

std::vector<ToolEntry> Registry::Available() const {
  std::vector<ToolEntry> snapshot = All();
  std::vector<ToolEntry> out;
  for (ToolEntry& e : snapshot) {
    if (e.Available()) out.push_back(std::move(e));
  }
  return out;
}

std::unique_ptr<Registry> NewRegistry() { return std::make_unique<Registry>(); }

Registry& DefaultRegistry() {
  static Registry* registry = NewRegistry().release();
  return *registry;
}

}  // namespace ostrel::tools
