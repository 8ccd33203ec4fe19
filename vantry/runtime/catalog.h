// The public model catalogue: providers with their client package, API root,
// key variables and models (limits, flags, prices), fetched as one JSON
// document over HTTP, kept in an optional cache file with a time-to-live,
// served from a stale cache when the fetch fails, or merged from records given
// by the caller. Provider ids are compared after trimming and lower-casing.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"

namespace vantry::runtime {

// Wrapped by every fetch, parse and missing-provider error of the catalogue.
inline constexpr base::Sentinel ErrCatalogUnavailable{"runtime: model catalog unavailable"};

// The catalogue used when CatalogOptions::url is blank.
inline constexpr char kDefaultCatalogURL[] = "https://models.dev/api.json";

struct ReasoningOption {
  std::string type{};
  std::vector<std::string> values{};
};

struct CatalogModalities {
  std::vector<std::string> input{};
  std::vector<std::string> output{};
};

struct CatalogLimit {
  std::int64_t context = 0;
  std::int64_t output = 0;
};

struct CatalogCost {
  double input = 0;
  double output = 0;
  double cache_read = 0;
  double cache_write = 0;
};

struct CatalogModel {
  std::string id{};
  std::string name{};
  std::string family{};
  bool attachment = false;
  bool reasoning = false;
  bool tool_call = false;
  bool structured = false;  // "structured_output"
  bool temperature = false;
  CatalogModalities modalities{};
  CatalogLimit limit{};
  CatalogCost cost{};
  std::vector<ReasoningOption> reasoning_options{};

  std::int64_t ContextWindow() const { return limit.context; }
  std::int64_t MaxOutputTokens() const { return limit.output; }
};

struct CatalogProvider {
  std::string id{};
  std::string npm{};  // package id of the client library
  std::string api{};  // API root
  std::vector<std::string> env{};  // key variables, in order of preference
  // Shared with every copy handed out; a stored table is never changed.
  std::shared_ptr<const std::map<std::string, CatalogModel>> models{};
};

// Reading the catalogue document's records (Go's rules: keys matched
// without regard to case, unknown members ignored).
base::Error FromJSON(const base::json::Value& v, ReasoningOption& r);
base::Error FromJSON(const base::json::Value& v, CatalogModalities& m);
base::Error FromJSON(const base::json::Value& v, CatalogLimit& l);
base::Error FromJSON(const base::json::Value& v, CatalogCost& c);
base::Error FromJSON(const base::json::Value& v, CatalogModel& m);
base::Error FromJSON(const base::json::Value& v, CatalogProvider& p);

struct CatalogOptions {
  std::string url{};         // blank: kDefaultCatalogURL
  std::string cache_path{};  // empty: no cache file
  base::Duration ttl{0};     // how long a cache file is fresh; 0 or less: never
  // None: a client with a 30 s time-out that follows up to 10 redirects (never
  // from https to http). A given client is used as it is configured.
  std::optional<base::HttpClient> http_client{};
};

// Thread-safe: lookups share a lock, installs and merges take it alone; the
// network, cache and parsing run outside it (the later install wins).
class Catalog {
 public:
  using Time = std::chrono::system_clock::time_point;

  explicit Catalog(CatalogOptions options = {});
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  CatalogOptions options() const;
  void SetOptions(CatalogOptions options);

  // A fresh cache file, else the network, else a stale but valid cache file
  // (installed as fetched TTL + 1ns ago). Fails only when the fetch failed and
  // no valid cache exists; the catalogue is then unchanged.
  base::Error Load(const base::Context& ctx);
  // GET the document, parse it, write the cache (failures ignored; the file is
  // replaced through a temporary file of its own, links not followed), install.
  // Errors wrap ErrCatalogUnavailable, except a request that cannot be built.
  base::Error Fetch(const base::Context& ctx);
  // Parse and install.
  base::Error LoadFromJSON(std::string_view document);
  // Merges records into the installed ones (see the merge rules); keeps FetchedAt.
  void MergeProviders(const std::map<std::string, CatalogProvider>& providers);

  std::optional<CatalogProvider> Provider(std::string_view id) const;
  // Sorted by key, each id filled from its key. An unknown provider fails with
  // "runtime: model catalog unavailable: provider \"id\" not found".
  base::Result<std::vector<CatalogModel>> Models(std::string_view provider_id) const;
  std::optional<CatalogModel> Model(std::string_view provider_id, std::string_view model_id) const;
  std::optional<std::string> APIKeyEnv(std::string_view provider_id) const;
  // Without trailing slashes.
  std::optional<std::string> API(std::string_view provider_id) const;
  std::optional<std::string> NPM(std::string_view provider_id) const;
  Time FetchedAt() const;

 private:
  void install(std::map<std::string, CatalogProvider> providers, Time at);

  mutable std::shared_mutex mu_;
  CatalogOptions options_;  // guarded by mu_
  std::optional<std::map<std::string, CatalogProvider>> providers_;  // guarded by mu_
  Time fetched_at_{};  // guarded by mu_
};

std::unique_ptr<Catalog> NewCatalog(CatalogOptions options = {});

// Trimmed and lower-cased provider id.
std::string NormalizeProviderID(std::string_view id);

}  // namespace vantry::runtime
