// Reranking: ordering documents by their relevance to a query. Records only;
// the Cohere adapter fills them and reports failures with the chat sentinels.
// Records are plain values owned by the caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "vantry/chat/provider_options.h"

namespace vantry::rerank {

struct Request {
  std::string model{};
  std::string query{};
  std::vector<std::string> documents{};
  std::int64_t top_n = 0;  // 0 leaves the number of results to the vendor
  chat::ProviderOptions provider_options{};
};

struct RankingItem {
  std::int64_t original_index = 0;  // position in the request's documents
  double score = 0;
  std::string document{};  // the document's text, or empty for an index out of range
};

struct Response {
  std::string model{};
  std::vector<RankingItem> ranking{};  // in the vendor's order
  std::vector<std::string> warnings{};
};

// JSON forms: "model", "query", "documents", "top_n" and "provider_options"
// (both left out when empty); "model" (left out when empty), "ranking",
// "warnings" (left out when empty); "original_index", "score", "document".
void ToJSON(base::json::Writer& w, const Request& r);
void ToJSON(base::json::Writer& w, const Response& r);
void ToJSON(base::json::Writer& w, const RankingItem& i);
base::Error FromJSON(const base::json::Value& v, Request& r);
base::Error FromJSON(const base::json::Value& v, Response& r);
base::Error FromJSON(const base::json::Value& v, RankingItem& i);

}  // namespace vantry::rerank
