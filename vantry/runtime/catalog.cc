/*
 * Keeps a catalogue of model providers in memory and answers lookups from it. Load prefers a fresh
 * cache file, then a download through Fetch, then a stale cache; LoadFromJSON takes the document
 * from the caller. These parse with parseDocument and replace the whole map through install, while
 * MergeProviders adds to what is there. Provider ids are normalised both when stored and when
 * looked up. One reader-writer lock guards options, map and fetch time; network, file and parsing
 * work runs outside it, on a copy of the options.
 */
#include "vantry/runtime/catalog.h"

#include <algorithm>
#include <functional>
#include <mutex>

#include "base/file.h"
#include "base/path.h"
#include "base/text.h"
#include "vantry/runtime/cache_file.h"
#include "vantry/runtime/runtime_internal.h"

namespace vantry::runtime {
namespace {

using base::json::Value;

// 256 * 2^20 = 268435456 bytes, the body limit that fetchDocument gives to doExchange.
constexpr std::size_t kMaxCatalogBody = std::size_t{256} << 20;

// Puts a failure under ErrCatalogUnavailable. The cause goes in as text only, so a caller can
// match the catalogue error but not the error underneath.
base::Error catalogError(std::string_view what, std::string_view cause) {
  if (cause.empty()) return base::Errorf("{}: {}", base::W{ErrCatalogUnavailable}, what);
  return base::Errorf("{}: {}: {}", base::W{ErrCatalogUnavailable}, what, cause);
}

// The address to fetch: trimmed, without trailing slashes; blank gives the default.
std::string catalogURL(const CatalogOptions& o) {
  std::string_view u = base::TrimSpace(o.url);
  if (u.empty()) return kDefaultCatalogURL;
  return trimTrailingSlashes(u);
}

base::Result<std::string> fetchDocument(const base::Context& ctx, const CatalogOptions& o) {
  std::string url = catalogURL(o);
  // A blank option already gave the default, so this catches an address made only of slashes,
  // which trimming reduces to nothing.
  if (url.empty()) return catalogError("no catalogue URL configured", "");
  base::HttpRequest req{.method = "GET", .url = url};
  if (base::Error err = newRequestError(req)) return err;
  // The catalogue carries no credential: a moved address is followed (never
  // from https to plain http).
  base::HttpClient client = o.http_client ? *o.http_client
                                          : base::HttpClient({.timeout = std::chrono::seconds(30),
                                                              .follow_redirects = true});
  exchangeResult res = doExchange(ctx, client, req, kMaxCatalogBody);
  // Order matters: a response that breaks off in the body is reported as a read failure, whatever
  // its status was.
  if (res.send_err) return catalogError("fetch catalog", res.send_err.message());
  if (res.read_err) return catalogError("reading catalog response", res.read_err.message());
  // Nothing but 200 counts as success, so a 204 fails too. The response body becomes part of the
  // error text.
  if (res.status != 200) {
    return base::Errorf("{}: catalog returned {}: {}", base::W{ErrCatalogUnavailable}, res.status, res.body);
  }
  return std::move(res.body);
}

// Decodes into a new map and hands it to p, with null standing for no models. The pointer is set
// even when decoding fails, so the caller must look at the returned error before it uses p.
base::Error decodeModels(const Value& v, CatalogProvider& p) {
  auto models = std::make_shared<std::map<std::string, CatalogModel>>();
  base::Error err = base::json::Decode(v, *models);
  p.models = models->empty() ? nullptr : std::move(models);
  return err;
}

using ProviderMap = std::map<std::string, CatalogProvider>;

// Accepts providers as direct members of the root, gathered under "providers", or both. Ids are
// normalised on the way in, and a later entry replaces an earlier one with the same result: of
// "Foo" and "foo" the one handled last stays.
base::Result<ProviderMap> parseDocument(std::string document) {
  base::Result<base::json::Document> doc = base::json::Parse(std::move(document));
  if (!doc.ok()) return catalogError("invalid catalog JSON", doc.error().message());
  const Value& root = doc->root();
  // A null root passes this type check and is turned down at the end, where no provider has been
  // found.
  if (!root.is_object() && !root.is_null()) {
    return catalogError("invalid catalog JSON",
                        base::json::TypeError(root.KindName(), "map[string]json.RawMessage").message());
  }
  ProviderMap out;
  for (const Value::Member& m : root.members()) {
    if (m.key == "$schema") continue;
    if (m.key == "providers") {
      ProviderMap section;
      // A decoding error in this section fails the whole document, whereas a direct member that
      // does not decode is skipped below.
      if (base::Error err = base::json::Decode(m.value, section)) {
        return catalogError("invalid providers section", err.message());
      }
      for (auto& [id, p] : section) out.insert_or_assign(NormalizeProviderID(id), std::move(p));
      continue;
    }
    CatalogProvider p;
    if (base::json::Decode(m.value, p)) continue;
    // An unrelated object can decode with every field empty. Without models, api or npm it is not
    // taken for a provider; an id or env alone is not enough.
    if ((!p.models || p.models->empty()) && base::TrimSpace(p.api).empty() &&
        base::TrimSpace(p.npm).empty()) {
      continue;
    }
    // A given id is kept as written and only a blank one is filled in. The map key comes from the
    // member's key, not from this id.
    if (base::TrimSpace(p.id).empty()) p.id = m.key;
    out.insert_or_assign(NormalizeProviderID(m.key), std::move(p));
  }
  // An error instead of an empty map, so a document such as {} cannot replace a filled catalogue
  // with nothing.
  if (out.empty()) return catalogError("catalog did not contain any providers", "");
  return out;
}

// What readCache found. With no cache path the defaults stand: no error, but not fresh and without
// providers, which sends Load on to Fetch.
struct cacheRead {
  ProviderMap providers;
  bool fresh = false;
  base::Error err;
};

cacheRead readCache(const CatalogOptions& o) {
  cacheRead r;
  if (o.cache_path.empty()) return r;
  base::Result<std::string> data = base::ReadFile(o.cache_path);
  if (!data.ok()) {
    r.err = data.error();
    return r;
  }
  base::Result<ProviderMap> parsed = parseDocument(std::move(*data));
  if (!parsed.ok()) {
    r.err = parsed.error();
    return r;
  }
  r.providers = std::move(*parsed);
  base::Result<std::chrono::system_clock::time_point> mtime = base::ModTime(o.cache_path);
  // Age is taken from the file's modification time. With a ttl of one hour, a file 59 minutes old
  // is fresh; at 61 minutes it is stale, but its providers are still returned for Load to fall
  // back on. A ttl of zero or less, or an unreadable time, means stale and is not an error.
  r.fresh = mtime.ok() && o.ttl > base::Duration::zero() &&
            std::chrono::system_clock::now() - *mtime <= o.ttl;
  return r;
}

base::Error writeCache(const std::string& path, std::string_view body) {
  std::string dir_path = base::Dir(path);
  if (base::Error err = base::MkdirAll(dir_path, 0755)) return base::Wrap(err, "creating catalogue cache dir");
  base::Result<cacheDirHandle> dir = cacheDirHandle::Open(dir_path);
  if (!dir.ok()) return base::Wrap(dir.error(), "writing catalogue cache");
  // Mode 0644 lets other users read the file, unlike the files readPrivateCacheFile accepts; the
  // catalogue holds no credential.
  if (base::Error err = replaceCacheFile(*dir, base::Base(path), body, 0644)) {
    return base::Wrap(err, "writing catalogue cache");
  }
  return {};
}

// Lays `in` over a copy of `stored`. Blank, zero and false mean not given, so a merge can add or
// change a value but cannot clear one: a stored input cost of 3 stays 3 when `in` has 0, and a
// flag once true stays true. Fields not named here keep the stored value.
CatalogModel mergeModel(const CatalogModel& stored, const CatalogModel& in) {
  CatalogModel m = stored;
  if (!base::TrimSpace(in.id).empty()) m.id = in.id;
  if (!base::TrimSpace(in.name).empty()) m.name = in.name;
  if (in.limit.context > 0) m.limit.context = in.limit.context;
  if (in.limit.output > 0) m.limit.output = in.limit.output;
  m.attachment = m.attachment || in.attachment;
  m.reasoning = m.reasoning || in.reasoning;
  m.tool_call = m.tool_call || in.tool_call;
  m.structured = m.structured || in.structured;
  m.temperature = m.temperature || in.temperature;
  if (in.cost.input != 0) m.cost.input = in.cost.input;
  if (in.cost.output != 0) m.cost.output = in.cost.output;
  if (in.cost.cache_read != 0) m.cost.cache_read = in.cost.cache_read;
  if (in.cost.cache_write != 0) m.cost.cache_write = in.cost.cache_write;
  return m;
}

CatalogProvider mergeProvider(const CatalogProvider& stored, const CatalogProvider& in) {
  CatalogProvider p = stored;
  if (!base::TrimSpace(in.id).empty()) p.id = in.id;
  if (!base::TrimSpace(in.npm).empty()) p.npm = in.npm;
  if (!base::TrimSpace(in.api).empty()) p.api = in.api;
  // Replaced as a whole, not joined: the names of the stored list are gone once a non-empty one
  // arrives.
  if (!in.env.empty()) p.env = in.env;
  // The merge works on a new map. Records handed out by Provider may share the stored one and are
  // read without the lock, so changing it in place would be a data race.
  auto models = stored.models ? std::make_shared<std::map<std::string, CatalogModel>>(*stored.models)
                              : std::make_shared<std::map<std::string, CatalogModel>>();
  if (in.models) {
    for (const auto& [key, m] : *in.models) {
      // Model keys are compared exactly, unlike provider ids, so a key in other letter case is
      // added as a second model.
      auto it = models->find(key);
      if (it == models->end()) {
        models->emplace(key, m);
      } else {
        it->second = mergeModel(it->second, m);
      }
    }
  }
  p.models = std::move(models);
  return p;
}

}  // namespace

// Lower-cases only ASCII letters and does not ask the locale, so the same id gives the same key
// everywhere: " Foo " becomes "foo", and bytes outside A to Z stay as they are.
std::string NormalizeProviderID(std::string_view id) {
  std::string out(base::TrimSpace(id));
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  });
  return out;
}

// JSON forms of the catalogue records, as the catalogue document has them.
base::Error FromJSON(const Value& v, ReasoningOption& r) {
  return base::json::DecodeObject(v, "ReasoningOption", {{"type", r.type}, {"values", r.values}});
}
base::Error FromJSON(const Value& v, CatalogModalities& m) {
  return base::json::DecodeObject(v, "Modalities", {{"input", m.input}, {"output", m.output}});
}
base::Error FromJSON(const Value& v, CatalogLimit& l) {
  return base::json::DecodeObject(v, "Limit", {{"context", l.context}, {"output", l.output}});
}
base::Error FromJSON(const Value& v, CatalogCost& c) {
  return base::json::DecodeObject(v, "Cost",
                                  {{"input", c.input},
                                   {"output", c.output},
                                   {"cache_read", c.cache_read},
                                   {"cache_write", c.cache_write}});
}
base::Error FromJSON(const Value& v, CatalogModel& m) {
  // The flag `structured` is read from "structured_output"; the other fields carry the names they
  // have in the document.
  return base::json::DecodeObject(v, "CatalogModel",
                                  {{"id", m.id},
                                   {"name", m.name},
                                   {"family", m.family},
                                   {"attachment", m.attachment},
                                   {"reasoning", m.reasoning},
                                   {"tool_call", m.tool_call},
                                   {"structured_output", m.structured},
                                   {"temperature", m.temperature},
                                   {"modalities", m.modalities},
                                   {"limit", m.limit},
                                   {"cost", m.cost},
                                   {"reasoning_options", m.reasoning_options}});
}
base::Error FromJSON(const Value& v, CatalogProvider& p) {
  // Decoded by a function because the field is a shared pointer that decodeModels has to build. It
  // refers to p, so it may be used only during this call.
  const std::function<base::Error(const Value&)> models = [&p](const Value& x) { return decodeModels(x, p); };
  return base::json::DecodeObject(v, "CatalogProvider",
                                  {{"id", p.id}, {"npm", p.npm}, {"api", p.api}, {"env", p.env},
                                   {"models", models}});
}

Catalog::Catalog(CatalogOptions options) : options_(std::move(options)) {}

std::unique_ptr<Catalog> NewCatalog(CatalogOptions options) {
  return std::make_unique<Catalog>(std::move(options));
}

// Returns a copy, so a running fetch works with one consistent set even if SetOptions is called
// meanwhile.
CatalogOptions Catalog::options() const {
  std::shared_lock lock(mu_);
  return options_;
}

// Takes effect with the next Load or Fetch; providers already installed stay.
void Catalog::SetOptions(CatalogOptions options) {
  std::unique_lock lock(mu_);
  options_ = std::move(options);
}

// Map and time change under one lock, so no reader meets a half-replaced catalogue.
void Catalog::install(ProviderMap providers, Time at) {
  std::unique_lock lock(mu_);
  providers_ = std::move(providers);
  fetched_at_ = at;
}

// Parsing comes before both the cache write and the install, so a bad document harms neither the
// cache file nor the catalogue in memory.
base::Error Catalog::Fetch(const base::Context& ctx) {
  CatalogOptions o = options();
  base::Result<std::string> body = fetchDocument(ctx, o);
  if (!body.ok()) return body.error();
  // parseDocument takes its text by value; passing a copy keeps the body for writeCache.
  base::Result<ProviderMap> parsed = parseDocument(*body);
  if (!parsed.ok()) return parsed.error();
  // A failed write is ignored: the download succeeded, and the new catalogue is installed all the
  // same.
  if (!o.cache_path.empty()) (void)writeCache(o.cache_path, *body);
  install(std::move(*parsed), std::chrono::system_clock::now());
  return {};
}

base::Error Catalog::Load(const base::Context& ctx) {
  CatalogOptions o = options();
  // Read before the download even when it turns out stale, since it is the fallback if Fetch
  // fails.
  cacheRead cached = readCache(o);
  if (!cached.err && cached.fresh) {
    install(std::move(cached.providers), std::chrono::system_clock::now());
    return {};
  }
  base::Error err = Fetch(ctx);
  if (!err) return {};
  if (!cached.err && !cached.providers.empty()) {
    // Dates the stale copy one nanosecond further back than the ttl, so that comparing FetchedAt
    // with the ttl finds it expired and not just loaded.
    auto stale = std::chrono::system_clock::now() -
                 std::chrono::duration_cast<std::chrono::system_clock::duration>(o.ttl) -
                 std::chrono::nanoseconds(1);
    install(std::move(cached.providers), std::chrono::time_point_cast<Time::duration>(stale));
    return {};
  }
  // With no usable cache the caller gets the fetch error; a cache that could not be read is not
  // mentioned.
  return err;
}

// Does not touch the cache file, and leaves the current catalogue in place when the document does
// not parse.
base::Error Catalog::LoadFromJSON(std::string_view document) {
  base::Result<ProviderMap> parsed = parseDocument(std::string(document));
  if (!parsed.ok()) return parsed.error();
  install(std::move(*parsed), std::chrono::system_clock::now());
  return {};
}

void Catalog::MergeProviders(const std::map<std::string, CatalogProvider>& providers) {
  std::unique_lock lock(mu_);
  // Merging also works before anything was loaded. The fetch time is left alone, as nothing was
  // fetched.
  if (!providers_) providers_.emplace();
  for (const auto& [id, in] : providers) {
    std::string key = NormalizeProviderID(id);
    auto it = providers_->find(key);
    if (it == providers_->end()) {
      providers_->emplace(key, in);
    } else {
      // Also reached when two ids of the same call normalise alike: the second is merged onto the
      // first.
      it->second = mergeProvider(it->second, in);
    }
  }
}

// Gives a copy of the record, but its models pointer still shares the catalogue's map. That map
// outlives a later install through the shared pointer.
std::optional<CatalogProvider> Catalog::Provider(std::string_view id) const {
  std::string key = NormalizeProviderID(id);
  std::shared_lock lock(mu_);
  if (!providers_) return std::nullopt;
  auto it = providers_->find(key);
  if (it == providers_->end()) return std::nullopt;
  return it->second;
}

// An unknown provider is an error, while a known one without models gives an empty list.
base::Result<std::vector<CatalogModel>> Catalog::Models(std::string_view provider_id) const {
  std::optional<CatalogProvider> p = Provider(provider_id);
  if (!p) {
    return base::Errorf("{}: provider {} not found", base::W{ErrCatalogUnavailable},
                        base::Quote(provider_id));
  }
  std::vector<CatalogModel> out;
  if (!p->models) return out;
  out.reserve(p->models->size());
  for (const auto& [key, m] : *p->models) {  // std::map: byte order of the keys
    out.push_back(m);
    // Fills the blank id in the returned copy only; the stored model is unchanged.
    if (base::TrimSpace(out.back().id).empty()) out.back().id = key;
  }
  return out;
}

std::optional<CatalogModel> Catalog::Model(std::string_view provider_id, std::string_view model_id) const {
  std::optional<CatalogProvider> p = Provider(provider_id);
  if (!p || !p->models) return std::nullopt;
  // The model id is trimmed, but its letter case counts, unlike that of the provider id.
  auto it = p->models->find(std::string(base::TrimSpace(model_id)));
  if (it == p->models->end()) return std::nullopt;
  CatalogModel m = it->second;
  if (base::TrimSpace(m.id).empty()) m.id = std::string(model_id);
  return m;
}

// Gives the first name that is not blank, as written: the list "", "A_KEY", "B_KEY" yields
// "A_KEY".
std::optional<std::string> Catalog::APIKeyEnv(std::string_view provider_id) const {
  std::optional<CatalogProvider> p = Provider(provider_id);
  if (!p) return std::nullopt;
  for (const std::string& e : p->env) {
    if (!base::TrimSpace(e).empty()) return e;
  }
  return std::nullopt;
}

std::optional<std::string> Catalog::API(std::string_view provider_id) const {
  std::optional<CatalogProvider> p = Provider(provider_id);
  // An unknown provider and a blank address give the same answer, so a caller cannot tell them
  // apart.
  if (!p || base::TrimSpace(p->api).empty()) return std::nullopt;
  return trimTrailingSlashes(p->api);
}

std::optional<std::string> Catalog::NPM(std::string_view provider_id) const {
  std::optional<CatalogProvider> p = Provider(provider_id);
  if (!p || base::TrimSpace(p->npm).empty()) return std::nullopt;
  return p->npm;
}

// The time passed to the last install. MergeProviders does not move it, and after a fallback to a
// stale cache it lies just over one ttl in the past.
Catalog::Time Catalog::FetchedAt() const {
  std::shared_lock lock(mu_);
  return fetched_at_;
}

}  // namespace vantry::runtime
