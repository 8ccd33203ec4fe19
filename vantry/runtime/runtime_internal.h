// Package-private steps of the model runtime, shared by its sources and tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <utility>
#include <functional>
#include <memory>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "vantry/runtime/auth.h"
#include "vantry/runtime/classes.h"
#include "vantry/runtime/config.h"

namespace vantry::runtime {

// Dispatch by authentication type (empty: "api_key"; exact names). Errors:
// "no auth resolver registered for type %q", or the resolver's own.
base::Result<AuthResult> resolveAuth(const base::Context& ctx, const ProviderConfig& cfg);

// The refusal of a variable that is not read as an API key, whoever names
// it: the bus connection's settings (NATS_*, in any letter case), which hold
// the worker's own credentials, and, once SetAllowedKeyEnvs gave a list, every
// name it does not hold. Success for any other name.
base::Error refuseKeyEnv(std::string_view env);

// The API root handed to an adapter: the model's URL when not blank, else the
// base URL when not blank, each without trailing slashes; else "".
std::string providerURL(const ModelInfo& m, std::string_view base_url);

// The process's shared client (base::SharedHttpClient) for the API root
// `url` and the configured time-out in milliseconds (300 s for 0 or less): a
// later stage to the same vendor reuses its idle connection.
base::HttpClient httpClient(const ProviderConfig& cfg, std::string_view url = {});

std::string trimTrailingSlashes(std::string_view s);

}  // namespace vantry::runtime

namespace vantry::runtime {

// What a built-in class hands its adapter constructor.
struct adapterArgs {
  std::string token;
  std::string base_url;
  base::HttpClient client;
  const ProviderConfig& cfg;
  const ModelInfo& model;
};

// One adapter seen through both contracts (a chat-and-embed class's adapter).
struct builtAdapter {
  std::shared_ptr<chat::Provider> chat;
  std::shared_ptr<embed::Provider> embed;
};

using chatBuilder = std::function<base::Result<std::shared_ptr<chat::Provider>>(const adapterArgs&)>;
using setBuilder = std::function<base::Result<builtAdapter>(const adapterArgs&)>;

// The record behind every built-in vendor class; at most one builder is set.
class simpleClass final : public ProviderClass {
 public:
  simpleClass(std::string name, std::vector<Capability> caps, chatBuilder build_chat,
              setBuilder build)
      : name_(std::move(name)), caps_(std::move(caps)), buildChat_(std::move(build_chat)),
        build_(std::move(build)) {}

  std::string Name() const override { return name_; }
  base::Result<ProviderSet> New(const base::Context& ctx, const ProviderConfig& cfg,
                                const ModelInfo& m) const override;
  bool Supports(const Capability& cap) const override;

 private:
  std::string name_;
  std::vector<Capability> caps_;
  chatBuilder buildChat_;
  setBuilder build_;
};

// The built-in vendor classes in registration order, "openai-compatible" first.
std::vector<std::shared_ptr<ProviderClass>> builtinClasses();

// An adapter constructor's result as a chat provider.
template <typename T>
base::Result<std::shared_ptr<chat::Provider>> asChat(base::Result<std::unique_ptr<T>> r) {
  if (!r.ok()) return r.error();
  return std::shared_ptr<chat::Provider>(std::move(*r));
}

}  // namespace vantry::runtime

namespace vantry::runtime {

// One HTTP exchange with its body read whole: a failure to send (nothing or
// no status came back) and a failure to read the body are told apart.
struct exchangeResult {
  int status = 0;
  std::string body;
  base::Error send_err;
  base::Error read_err;
};
// What Go's NewRequest refuses: a bad method or a URL that does not parse. A
// scheme other than http(s), a missing host or a bad header is left to the
// exchange, which reports it as a failure to send.
base::Error newRequestError(const base::HttpRequest& req);
exchangeResult doExchange(const base::Context& ctx, const base::HttpClient& client,
                          const base::HttpRequest& req, std::size_t max_body);

// OAuth steps, named as the resolver's contract names them.
struct pkcePair {
  std::string verifier;
  std::string challenge;
};
base::Result<std::string> randomURLSafe(std::size_t n);
base::Result<pkcePair> newPKCEPair();
// The S256 challenge: the verifier's SHA-256 digest, unpadded base64url.
std::string pkceChallenge(std::string_view verifier);
std::string cacheDir(const std::string& configured);
std::string cacheFilePath(const std::string& dir, const ProviderConfig& cfg);
// Go's time.RFC3339 parsing (fraction optional); nullopt for anything else.
std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view s);
// Go's url.Values.Encode: keys in ascending order, each pair query-escaped.
std::string encodeForm(std::vector<std::pair<std::string, std::string>> values);

}  // namespace vantry::runtime
