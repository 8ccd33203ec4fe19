#include "internal/natsrpc/natsrpc.h"

#include <string>

#include <fmt/format.h>

namespace ostrel::natsrpc {

namespace json = base::json;

namespace {

// Where the authority of a URL written into free text ends.
bool EndsAuthority(char c) {
  switch (c) {
    case '/': case '?': case '#': case '\'': case '"': case '`': case '<': case '>':
    case ' ': case '\t': case '\n': case '\r': case '\v': case '\f':
      return true;
    default:
      return static_cast<unsigned char>(c) < 0x20;
  }
}

// Masks the user part (up to the last "@" of the authority) of every
// "scheme://user:password@host" in text, as a service's git or HTTP failure
// may quote its remote.
std::string MaskURLUserParts(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t sep; (sep = text.find("://", pos)) != std::string_view::npos;) {
    const std::size_t start = sep + 3;
    std::size_t end = start;
    while (end < text.size() && !EndsAuthority(text[end])) ++end;
    const std::size_t at = text.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) {
      out.append(text.substr(pos, end - pos));
    } else {
      out.append(text.substr(pos, start - pos)).append("xxxxx").append(text.substr(start + at, end - start - at));
    }
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

base::Error Envelope::Err() const {
  if (error.empty()) return {};
  return base::Error::New(MaskURLUserParts(error));
}

void WriteEnvelope(json::Writer& w, const Envelope& e) { w.MemberOmitEmpty("error", e.error); }

void ToJSON(json::Writer& w, const Envelope& e) {
  w.BeginObject();
  WriteEnvelope(w, e);
  w.EndObject();
}

base::Error FromJSON(const json::Value& v, Envelope& e) {
  return json::DecodeObject(v, "natsrpc.Envelope", {{"error", e.error}});
}

base::Result<std::string> Client::Request(const base::Context& ctx, std::string_view subject,
                                          std::string_view data) const {
  base::Context call = ctx;
  base::CancelFunc release;
  if (!ctx.Deadline() && timeout > base::Clock::duration::zero()) {
    std::tie(call, release) = base::WithTimeout(ctx, timeout);
  }
  base::Result<std::string> reply = conn.Request(call, subject, data);
  release();
  if (!reply.ok()) return base::Errorf("{}: {}", subject, base::W{reply.error()});
  return reply;
}

base::Result<std::string> FitPayload(std::string_view what, std::int64_t max_payload,
                                     const std::vector<CuttableText>& texts,
                                     const std::function<base::Result<std::string>()>& encode,
                                     const base::Logger& log) {
  base::Result<std::string> body = encode();
  if (!body.ok() || max_payload <= 0) return body;
  const auto max = static_cast<std::size_t>(max_payload);
  // Every byte of a text takes one byte or more in the encoding; the marker's
  // own cost is what its encoding adds.
  const std::size_t marker_cost = json::Marshal(std::string(kCutMarker))->size() - 2;
  std::vector<bool> cut(texts.size(), false);
  std::string fields;
  while (body.ok() && body->size() > max) {
    std::size_t longest = texts.size();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (!cut[i] && (longest == texts.size() || texts[i].text->size() > texts[longest].text->size())) longest = i;
    }
    if (longest == texts.size()) break;
    cut[longest] = true;
    std::string& text = *texts[longest].text;
    const std::size_t drop = body->size() - max + marker_cost;
    std::size_t keep = text.size() > drop ? text.size() - drop : 0;
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    text.resize(keep);
    text.append(kCutMarker);
    if (!fields.empty()) fields += ", ";
    fields.append(texts[longest].name);
    body = encode();
  }
  if (!fields.empty()) {
    log.Warn(fmt::format("{} cut to fit the maximum payload", what),
             {{"fields", fields}, {"max_payload", max_payload}});
  }
  if (body.ok() && body->size() > max) {
    return base::Errorf("{} of {} bytes: {} of {} bytes", what, body->size(), base::W{ErrPayloadTooLarge}, max);
  }
  return body;
}

namespace detail {

base::Error EncodeFailed(std::string_view subject, const base::Error& cause) {
  return base::Errorf("encode {} request: {}", subject, base::W{cause});
}

base::Error DecodeFailed(std::string_view subject, const base::Error& cause) {
  return base::Errorf("{}: decode response: {}", subject, base::W{cause});
}

}  // namespace detail

}  // namespace ostrel::natsrpc
