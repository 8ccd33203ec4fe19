// Provider classes: the named recipes that turn one provider configuration and
// the model being resolved into live adapters, held in a process-wide registry
// (first registration of a name wins). RegisterBuiltinClasses installs the
// twelve built-in classes and the "oauth_pkce" credential resolver.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vantry/chat/types.h"
#include "vantry/runtime/catalog.h"
#include "vantry/runtime/config.h"

namespace vantry::embed {
class Provider;
}  // namespace vantry::embed

namespace vantry::runtime {

using Capability = std::string;
inline constexpr char kCapabilityChat[] = "chat";
inline constexpr char kCapabilityEmbed[] = "embed";

// One model as resolution hands it to a class. Classes read only id and url;
// the rest travels for callers that list models.
struct ModelInfo {
  std::string id{};           // as sent to the vendor
  std::string provider_id{};
  std::string name{};
  std::string url{};          // the model's own API root; replaces the provider's base URL
  std::int64_t context_window = 0;
  std::int64_t max_output_tokens = 0;
  bool reasoning = false;
  std::vector<ReasoningOption> reasoning_options{};
  bool tool_call = false;
  bool structured_output = false;
  bool temperature = false;
  CostConfig cost{};
  AnyMap extra{};
};

// The adapters built for one provider and model. Either member may be null:
// chat is set when the class offers chat, embed when it offers embeddings.
struct ProviderSet {
  std::shared_ptr<chat::Provider> chat{};
  std::shared_ptr<embed::Provider> embed{};

  // "chat" when chat is set, "embed" when embed is set; nothing else.
  bool Has(const Capability& cap) const;
};

// Classes hold no mutable state: one class serves concurrent New calls.
class ProviderClass {
 public:
  virtual ~ProviderClass() = default;
  virtual std::string Name() const = 0;
  // Builds fresh adapters (and a fresh HTTP client). Errors: the credential
  // resolution's error unchanged, or "runtime/<class>: <adapter error>".
  virtual base::Result<ProviderSet> New(const base::Context& ctx, const ProviderConfig& cfg,
                                        const ModelInfo& m) const = 0;
  virtual bool Supports(const Capability& cap) const = 0;
};

// Adds a class under its Name(); an already registered name keeps its first
// class, silently. A null class or an empty name stops the program.
// Thread-safe.
void RegisterClass(std::shared_ptr<ProviderClass> cls);
void MustRegisterClass(std::shared_ptr<ProviderClass> cls);

// The class under exactly `name`; null when none. Thread-safe.
std::shared_ptr<ProviderClass> GetClass(const std::string& name);

// Registers a new "oauth_pkce" resolver (replacing the previous one) and the
// built-in classes "openai-compatible", "anthropic", "azure", "cohere",
// "deepseek", "gemini", "groq", "mistral", "ollama", "openai", "perplexity"
// and "xai". Safe to call any number of times from any thread.
void RegisterBuiltinClasses();

// Catalogue client-package id ("@ai-sdk/<name>") to class name.
const std::map<std::string, std::string>& NPMClassMapping();

}  // namespace vantry::runtime
