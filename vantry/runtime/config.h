// The model runtime: turns a model reference ("provider/model") into a
// configured chat provider through provider classes, credential resolvers and
// an optional model catalogue. This header holds its configuration records,
// plain values built by the caller (the stage-request handler builds them from
// a request's provider map).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vantry::runtime {

// Free-form values ("any" in the JSON form).
using AnyMap = std::map<std::string, nlohmann::json>;

// A credential mechanism; empty means kAuthAPIKey.
using AuthType = std::string;
inline constexpr char kAuthNone[] = "none";
inline constexpr char kAuthAPIKey[] = "api_key";
inline constexpr char kAuthOAuthPKCE[] = "oauth_pkce";

struct AuthConfig {
  AuthType type{};              // "type"; empty: "api_key"
  std::string api_key_env{};    // "api_key_env": variable holding the key
  std::string api_key{};        // "api_key": literal key, fallback of an empty variable
  std::string authorize_url{};  // "authorize_url" (oauth_pkce)
  std::string token_url{};      // "token_url" (oauth_pkce)
  std::string client_id{};      // "client_id" (oauth_pkce)
  std::string idp{};            // "idp" (oauth_pkce), sent when not blank
  std::string token_auth_method{};  // "token_auth_method": "basic" or the form
};

struct CostConfig {
  double input = 0;
  double output = 0;
  double cache_read = 0;
  double cache_write = 0;
};

struct ModelConfig {
  std::string id{};
  std::string name{};
  std::string url{};  // the model's own API root
  std::int64_t context_window = 0;
  std::int64_t max_output_tokens = 0;
  bool reasoning = false;
  bool tool_call = false;
  bool structured_output = false;
  bool temperature = false;
  CostConfig cost{};
  AnyMap extra{};
};

struct ProviderConfig {
  std::string id{};
  std::string class_name{};  // JSON "Class"; blank: from the catalogue, else "openai-compatible"
  std::string base_url{};    // blank: from the catalogue, else the adapter's default
  AuthConfig auth{};
  std::map<std::string, std::string> headers{};  // carried; applied by no built-in class
  bool insecure = false;                          // carried; applied by no built-in class
  std::int64_t timeout = 0;  // milliseconds; 0 or less: 300 s
  AnyMap options{};          // carried; the azure class reads "api_version"
  std::vector<ModelConfig> models{};
};

struct Config {
  std::string default_provider{};
  std::map<std::string, ProviderConfig> providers{};
  std::string catalog_url{};
  std::string catalog_cache_path{};

  // The provider under exactly this key (no trimming, no case folding).
  std::optional<ProviderConfig> ProviderByID(const std::string& id) const;
};

// A model reference after parsing.
struct ModelRef {
  std::string provider_id{};
  std::string model_id{};
};

// JSON forms. Config, AuthConfig, ModelConfig and CostConfig use snake-case
// keys with empty members left out ("id" and "cost" of a model always
// written); ProviderConfig uses its field names as keys ("ID", "Class", ...)
// and writes every member, empty maps and lists as null.
void ToJSON(base::json::Writer& w, const AuthConfig& a);
base::Error FromJSON(const base::json::Value& v, AuthConfig& a);
void ToJSON(base::json::Writer& w, const CostConfig& c);
base::Error FromJSON(const base::json::Value& v, CostConfig& c);
void ToJSON(base::json::Writer& w, const ModelConfig& m);
base::Error FromJSON(const base::json::Value& v, ModelConfig& m);
void ToJSON(base::json::Writer& w, const ProviderConfig& p);
base::Error FromJSON(const base::json::Value& v, ProviderConfig& p);
void ToJSON(base::json::Writer& w, const Config& c);
base::Error FromJSON(const base::json::Value& v, Config& c);

}  // namespace vantry::runtime
