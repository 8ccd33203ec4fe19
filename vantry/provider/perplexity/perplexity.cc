#include "vantry/provider/perplexity/perplexity.h"

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

#include "vantry/chat/errors.h"

namespace vantry::provider::perplexity {
namespace {

constexpr char kDefaultBaseURL[] = "https://api.perplexity.ai";

// Two settings of the request metadata; no other key reaches the body.
base::Error AddMetadata(const chat::Request& req, common::Object& body) {
  if (auto it = req.metadata.find("search_recency_filter");
      it != req.metadata.end() && !it->second.empty()) {
    body.Set("search_recency_filter", it->second);
  }
  if (auto it = req.metadata.find("return_images"); it != req.metadata.end()) {
    body.Set("return_images", it->second == "true");
  }
  return {};
}

base::Error ReadCitations(const base::json::Value& reply, chat::Response& out) {
  const base::json::Value* member = reply.Find("citations");
  if (member == nullptr) return {};
  std::vector<std::string> citations;
  if (base::Error err = base::json::Decode(*member, citations)) return err;
  if (!citations.empty()) out.provider_metadata["perplexity:citations"] = nlohmann::json(citations);
  return {};
}

constexpr chatcompletions::Traits kTraits{
    .name = "perplexity",
    .image_warning = "perplexity: ImagePart not supported by current models",
    .file_warning = "perplexity: FilePart not supported by current models",
    .reasoning_warning = "perplexity: ReasoningPart on assistant input dropped; Perplexity has no "
                         "reasoning replay mechanism",
    .stream_options = false,
    .extend_body = &AddMetadata,
    .decode_reply_extra = &ReadCitations,
};

}  // namespace

Provider::Provider(common::Connection connection) : FamilyProvider(kTraits, std::move(connection)) {}

base::Result<std::unique_ptr<Provider>> New(Config config) {
  base::Result<common::Connection> connection =
      common::Connect("perplexity", std::move(config.api_key), std::move(config.base_url), kDefaultBaseURL,
                      std::move(config.http_client));
  if (!connection.ok()) return connection.error();
  return std::unique_ptr<Provider>(new Provider(std::move(*connection)));
}

}  // namespace vantry::provider::perplexity
