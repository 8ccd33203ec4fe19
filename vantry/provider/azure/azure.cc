/*
 * Connects the chat, embedding and image interfaces to one Azure OpenAI deployment. New checks the
 * configuration and builds a Provider, whose endpoint, escaped deployment name and API version are
 * then combined into one URL per operation. Chat requests are left to the chat-completions base
 * class, which gets its URL and key from ChatEndpoint. Embed and GenerateImage check their own
 * input, then share Post, which encodes the body, sends it and decodes the reply into a wire
 * struct that is turned into the public response. The members are set in the constructor and only
 * read here afterwards.
 */
#include "vantry/provider/azure/azure.h"

#include <fmt/format.h>

#include <utility>

#include "base/text.h"
#include "vantry/chat/errors.h"
#include "vantry/provider/chatcompletions/embeddings.h"
#include "vantry/provider/chatcompletions/engine.h"
#include "vantry/provider/common/reply.h"
#include "vantry/provider/common/send.h"

namespace vantry::provider::azure {
namespace {

constexpr char kDefaultAPIVersion[] = "2024-02-01";

constexpr chatcompletions::Traits kTraits{
    .name = "azure",
    .image_warning = "azure: ImagePart not supported by current models",
    .file_warning = "azure: FilePart not supported by current models",
    .reasoning_warning = "azure: ReasoningPart on assistant input dropped; Azure OpenAI has no "
                         "reasoning replay mechanism",
};

// Filled by position, so the order has to follow the fields of CapabilitySentinels: invalid
// request, provider unavailable, rate limited, authentication failed.
constexpr common::CapabilitySentinels kImageSentinels{
    &image::ErrInvalidRequest, &image::ErrProviderUnavailable, &image::ErrRateLimited,
    &image::ErrAuthFailed};

// Borrows the caller's strings instead of copying them, so it must not outlive the embed::Request
// it was made from. Embed creates it inside the call to Post, which keeps it within that lifetime.
struct wireEmbedRequest {
  const std::string& model;
  const std::vector<std::string>& input;
};

// The input is written as an array even for a single text: model "m" and one input "a" give
// {"model":"m","input":["a"]}.
void ToJSON(base::json::Writer& w, const wireEmbedRequest& r) {
  w.BeginObject();
  w.Member("model", r.model);
  w.Member("input", r.input);
  w.EndObject();
}

// Model and prompt are borrowed from the caller's request, while n and size are held by value
// because GenerateImage may put defaults in their place.
struct wireImageRequest {
  const std::string& model;
  const std::string& prompt;
  std::int64_t n;
  std::string size;
};

void ToJSON(base::json::Writer& w, const wireImageRequest& r) {
  w.BeginObject();
  w.Member("model", r.model);
  w.Member("prompt", r.prompt);
  w.Member("n", r.n);
  w.Member("size", r.size);
  w.EndObject();
}

struct wireImageData {
  std::string url;
  std::string b64_json;
  std::string media_type;
};

base::Error FromJSON(const base::json::Value& v, wireImageData& d) {
  return base::json::DecodeObject(
      v, "wireImageData", {{"url", d.url}, {"b64_json", d.b64_json}, {"media_type", d.media_type}});
}

struct wireImageResponse {
  std::int64_t created = 0;
  std::vector<wireImageData> data;
};

base::Error FromJSON(const base::json::Value& v, wireImageResponse& r) {
  return base::json::DecodeObject(v, "wireImageResponse", {{"created", r.created}, {"data", r.data}});
}

// One POST of a capability call: the encoded body to `url` with the key,
// a failed status classified with the capability's sentinels (400 is an
// invalid request), and the reply decoded into `out`, read as `kind` says.
template <typename Body, typename Reply>
base::Error Post(const base::Context& ctx, const base::HttpClient& client, const std::string& url,
                 const std::string& api_key, const Body& body,
                 const common::CapabilitySentinels& sentinels, common::ReplyKind kind,
                 Reply& out) {
  // An encoding or build failure returns here, before anything is sent.
  base::Result<base::HttpRequest> req =
      common::NewJSONPost(url, body, common::JSONHeaders({{"api-key", api_key}}),
                          {.marshal = "azure: marshal request", .build = "azure: build request"});
  if (!req.ok()) return req.error();
  base::Result<std::unique_ptr<base::HttpBodyStream>> reply =
      common::Send(ctx, client, *req,
                   {.transport = common::WrapAs("azure: http do"),
                    .status = common::CapabilityClassifier("azure", sentinels, true),
                    .api_key = api_key});
  if (!reply.ok()) return reply.error();
  // The body stream is owned by `reply`, which has to stay alive until decoding has finished.
  return common::DecodeReply(**reply, "azure", "decode response", out, kind);
}

}  // namespace

// Expects a deployment that is already escaped, since the URL methods insert it as it stands; New
// passes the result of PathSegment.
Provider::Provider(common::Connection connection, std::string deployment, std::string api_version)
    : FamilyProvider(kTraits, std::move(connection)),
      deployment_(std::move(deployment)),
      api_version_(std::move(api_version)) {}

base::Result<std::unique_ptr<Provider>> New(Config config) {
  const bool no_endpoint = config.endpoint.empty();  // before trailing "/" are removed
  base::Result<common::Connection> connection = common::Connect(
      "azure", std::move(config.api_key), std::move(config.endpoint), "", std::move(config.http_client));
  if (!connection.ok()) return connection.error();
  // Tested only after Connect has succeeded, so that a configuration lacking both key and endpoint
  // reports the key first. The flag is needed because config.endpoint has been moved from by now.
  if (no_endpoint) {
    return base::Errorf("azure: Endpoint is required: {}", base::W{chat::ErrInvalidRequest});
  }
  if (config.deployment.empty()) {
    return base::Errorf("azure: Deployment is required: {}", base::W{chat::ErrInvalidRequest});
  }
  // Percent-encodes the name, so "a/b" becomes "a%2Fb" and stays one segment; "." and ".." give no
  // value. The original is not moved, because the error below quotes it.
  std::optional<std::string> deployment = common::PathSegment(config.deployment);
  if (!deployment) {
    return base::Errorf("azure: Deployment {} is not a deployment name: {}", base::Quote(config.deployment),
                        base::W{chat::ErrInvalidRequest});
  }
  // Uses plain new because the constructor is private: New is a friend, std::make_unique is not.
  return std::unique_ptr<Provider>(new Provider(std::move(*connection), std::move(*deployment),
                                                config.api_version.empty() ? kDefaultAPIVersion
                                                                           : std::move(config.api_version)));
}

// With deployment "my chat" and the default version, the endpoint is followed by
// "/openai/deployments/my%20chat/chat/completions?api-version=2024-02-01".
std::string Provider::chatURL() const {
  return fmt::format("{}/openai/deployments/{}/chat/completions?api-version={}", base_url(), deployment_,
                     api_version_);
}

std::string Provider::embedURL() const {
  return fmt::format("{}/openai/deployments/{}/embeddings?api-version={}", base_url(), deployment_,
                     api_version_);
}

std::string Provider::imageURL() const {
  return fmt::format("{}/openai/deployments/{}/images/generations?api-version={}", base_url(),
                     deployment_, api_version_);
}

// The client is handed over as a pointer, so the returned Endpoint must not be used after that
// client is gone.
chatcompletions::Endpoint Provider::ChatEndpoint() const {
  return {.client = &client(), .url = chatURL(), .auth = {"api-key", api_key()}, .api_key = api_key()};
}

}  // namespace vantry::provider::azure

namespace vantry::provider::azure {

base::Result<embed::Response> Provider::Embed(const base::Context& ctx, const embed::Request& req) {
  // The model is required although the URL already selects the deployment; it travels only in the
  // body.
  if (req.model.empty()) {
    return base::Errorf("azure: model is required: {}", base::W{embed::ErrInvalidRequest});
  }
  if (req.inputs.empty()) {
    return base::Errorf("azure: at least one input is required: {}", base::W{embed::ErrInvalidRequest});
  }
  chatcompletions::wireEmbedResponse wire;
  if (base::Error err = Post(ctx, client(), embedURL(), api_key(), wireEmbedRequest{req.model, req.inputs},
                             chatcompletions::kEmbedSentinels, common::ReplyKind::kEmbeddings, wire)) {
    return err;
  }
  // Reply order does not matter: two elements with indexes 1 and 0 are swapped back to match the
  // inputs.
  return chatcompletions::EmbedResponse(std::move(wire), chatcompletions::EmbedPlacement::kByIndex);
}

base::Result<image::GenerateImageResponse> Provider::GenerateImage(const base::Context& ctx,
                                                                   const image::GenerateImageRequest& req) {
  if (req.model.empty()) {
    return base::Errorf("azure: model is required: {}", base::W{image::ErrInvalidRequest});
  }
  if (req.prompt.empty()) {
    return base::Errorf("azure: prompt is required: {}", base::W{image::ErrInvalidRequest});
  }
  // A request with n 0 and no size is sent as n 1 and "1024x1024"; any other n, such as 3, goes
  // out unchanged.
  wireImageRequest body{.model = req.model,
                        .prompt = req.prompt,
                        .n = req.n == 0 ? 1 : req.n,
                        .size = req.size.empty() ? "1024x1024" : req.size};
  wireImageResponse wire;
  if (base::Error err = Post(ctx, client(), imageURL(), api_key(), body, kImageSentinels,
                             common::ReplyKind::kRecords, wire)) return err;
  image::GenerateImageResponse out;
  out.images.reserve(wire.data.size());
  // Yields one image per element, in reply order, so the count follows the reply and not req.n.
  // The strings are moved out, which leaves `wire` unfit for further reading.
  for (wireImageData& d : wire.data) {
    out.images.push_back(
        {.url = std::move(d.url), .base64 = std::move(d.b64_json), .media_type = std::move(d.media_type)});
  }
  return out;
}

}  // namespace vantry::provider::azure
