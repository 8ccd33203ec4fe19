#include "vantry/embed/types.h"

namespace vantry::embed {

void ToJSON(base::json::Writer& w, const Request& r) {
  w.BeginObject();
  w.Member("model", r.model);
  w.Member("inputs", r.inputs);
  w.MemberOmitEmpty("provider_options", r.provider_options);
  w.EndObject();
}

void ToJSON(base::json::Writer& w, const Response& r) {
  w.BeginObject();
  w.MemberOmitEmpty("model", r.model);
  w.Member("embeddings", r.embeddings);
  w.Member("usage", r.usage);
  w.EndObject();
}

void ToJSON(base::json::Writer& w, const Embedding& e) {
  w.BeginObject();
  w.Member("index", e.index);
  w.Member("vector", e.vector);
  w.EndObject();
}

void ToJSON(base::json::Writer& w, const Usage& u) {
  w.BeginObject();
  w.Member("prompt_tokens", u.prompt_tokens);
  w.Member("total_tokens", u.total_tokens);
  w.EndObject();
}

base::Error FromJSON(const base::json::Value& v, Request& r) {
  return base::json::DecodeObject(
      v, "Request",
      {{"model", r.model}, {"inputs", r.inputs}, {"provider_options", r.provider_options}});
}

base::Error FromJSON(const base::json::Value& v, Response& r) {
  return base::json::DecodeObject(
      v, "Response", {{"model", r.model}, {"embeddings", r.embeddings}, {"usage", r.usage}});
}

base::Error FromJSON(const base::json::Value& v, Embedding& e) {
  return base::json::DecodeObject(v, "Embedding", {{"index", e.index}, {"vector", e.vector}});
}

base::Error FromJSON(const base::json::Value& v, Usage& u) {
  return base::json::DecodeObject(
      v, "Usage", {{"prompt_tokens", u.prompt_tokens}, {"total_tokens", u.total_tokens}});
}

}  // namespace vantry::embed
