#include "vantry/rerank/types.h"

namespace vantry::rerank {

void ToJSON(base::json::Writer& w, const Request& r) {
  w.BeginObject();
  w.Member("model", r.model);
  w.Member("query", r.query);
  w.Member("documents", r.documents);
  w.MemberOmitEmpty("top_n", r.top_n);
  w.MemberOmitEmpty("provider_options", r.provider_options);
  w.EndObject();
}

void ToJSON(base::json::Writer& w, const Response& r) {
  w.BeginObject();
  w.MemberOmitEmpty("model", r.model);
  w.Member("ranking", r.ranking);
  w.MemberOmitEmpty("warnings", r.warnings);
  w.EndObject();
}

void ToJSON(base::json::Writer& w, const RankingItem& i) {
  w.BeginObject();
  w.Member("original_index", i.original_index);
  w.Member("score", i.score);
  w.Member("document", i.document);
  w.EndObject();
}

base::Error FromJSON(const base::json::Value& v, Request& r) {
  return base::json::DecodeObject(v, "Request",
                                  {{"model", r.model},
                                   {"query", r.query},
                                   {"documents", r.documents},
                                   {"top_n", r.top_n},
                                   {"provider_options", r.provider_options}});
}

base::Error FromJSON(const base::json::Value& v, Response& r) {
  return base::json::DecodeObject(
      v, "Response", {{"model", r.model}, {"ranking", r.ranking}, {"warnings", r.warnings}});
}

base::Error FromJSON(const base::json::Value& v, RankingItem& i) {
  return base::json::DecodeObject(
      v, "RankingItem",
      {{"original_index", i.original_index}, {"score", i.score}, {"document", i.document}});
}

}  // namespace vantry::rerank
