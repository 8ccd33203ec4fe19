// Adapter for model deployments of the Azure OpenAI service: a deployment is
// reached through the customer's endpoint, the deployment name and an API
// version, with the key in the "api-key" header. The chat side speaks the
// chat-completions family's format.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "vantry/chat/types.h"
#include "vantry/embed/types.h"
#include "vantry/image/types.h"
#include "vantry/provider/chatcompletions/engine.h"

namespace vantry::provider::azure {

struct Config {
  std::string api_key{};      // required
  std::string endpoint{};     // required: the resource's base address
  std::string deployment{};   // required
  std::string api_version{};  // empty: "2024-02-01"
  // Used as it is; none: a client whose overall time-out of 300 s covers the
  // whole exchange, a streamed body included.
  std::optional<base::HttpClient> http_client{};
};

// Chat, ChatStream and Name ("azure") of the chat-provider contract. Failures
// carry "azure: " in front; vendor failures wrap the chat sentinels (400
// ErrInvalidRequest or ErrContextLength, 401/403 ErrAuthFailed, 429
// ErrRateLimited, others ErrProviderUnavailable). Fixed after New; any number
// of calls may run at once.
//
// The same Provider embeds texts and generates images through the deployment;
// those failures wrap the sentinels of embed and image: 400
// ErrInvalidRequest, 401/403 ErrAuthFailed, 429 ErrRateLimited, others
// ErrProviderUnavailable, in "azure: status %d: %s: %w".
class Provider final : public chatcompletions::FamilyProvider, public embed::Provider {
 public:
  std::string Name() const override { return FamilyProvider::Name(); }

  // POST to embedURL(). Each vector is placed at the entry its "index" names;
  // an element whose index is below 0 or not below the number of elements is
  // dropped. Errors: "azure: model is required: %w" / "azure: at least one
  // input is required: %w" (embed::ErrInvalidRequest, nothing sent),
  // "azure: http do: %w", the status error, "azure: decode response: %w".
  base::Result<embed::Response> Embed(const base::Context& ctx, const embed::Request& req) override;

  // POST to imageURL() with n (0 gives 1) and size (empty gives "1024x1024").
  // Errors: "azure: model is required: %w" / "azure: prompt is required: %w"
  // (image::ErrInvalidRequest, nothing sent), as Embed otherwise.
  base::Result<image::GenerateImageResponse> GenerateImage(const base::Context& ctx,
                                                           const image::GenerateImageRequest& req);

  // The deployment URLs: the endpoint, the deployment percent-encoded as one
  // path segment (a "/", "?" or "#" in it cannot change the path) and the API
  // version.
  std::string chatURL() const;
  std::string embedURL() const;
  std::string imageURL() const;

 private:
  friend base::Result<std::unique_ptr<Provider>> New(Config config);
  // The connection's base URL is the endpoint.
  Provider(common::Connection connection, std::string deployment, std::string api_version);

  // chatURL() with the key in "api-key".
  chatcompletions::Endpoint ChatEndpoint() const override;

  std::string deployment_;  // escaped as one path segment
  std::string api_version_;
};

// Fails, checked in this order, with "azure: APIKey is required: %w",
// "azure: Endpoint is required: %w", "azure: Deployment is required: %w" and,
// for "." or ".." (which would name another path once resolved), "azure:
// Deployment %q is not a deployment name: %w", each wrapping
// chat::ErrInvalidRequest. Nothing is sent.
base::Result<std::unique_ptr<Provider>> New(Config config);

}  // namespace vantry::provider::azure
