/*
 * Checks an adapter's connection settings, then runs both kinds of call through the same steps,
 * where the first error ends the call and is returned as it is. Warnings from Prepare bypass Send
 * and reach the last hook.
 */
#include "vantry/provider/common/adapter.h"

#include <utility>

namespace vantry::provider::common {

base::Result<Connection> Connect(std::string_view name, std::string api_key, std::string base_url,
                                 std::string_view fallback, std::optional<base::HttpClient> client,
                                 const base::Sentinel& missing) {
  // `missing` is wrapped, not just printed, so callers can still match it with base::Is.
  if (api_key.empty()) return base::Errorf("{}: APIKey is required: {}", name, base::W{base::Error(missing)});
  return Connection{.api_key = std::move(api_key),
                    .base_url = BaseURL(std::move(base_url), fallback),
                    .client = ClientOrDefault(std::move(client))};
}

base::Result<chat::Response> ChatAdapter::Chat(const base::Context& ctx, const chat::Request& req) {
  base::Result<Outgoing> out = Prepare(ctx, req, /*stream=*/false);
  if (!out.ok()) return out.error();
  // Only the request is moved out here; `out->warnings` must stay intact for ReadAnswer.
  base::Result<std::unique_ptr<base::HttpBodyStream>> reply =
      Send(ctx, client(), std::move(out->request), out->failures);
  if (!reply.ok()) return reply.error();
  // The body is lent and dies with `reply` on return, so ReadAnswer must not keep a reference to
  // it.
  return ReadAnswer(**reply, req, std::move(out->warnings));
}

base::Result<std::unique_ptr<chat::Stream>> ChatAdapter::ChatStream(const base::Context& ctx,
                                                                   const chat::Request& req) {
  base::Result<Outgoing> out = Prepare(ctx, req, /*stream=*/true);
  if (!out.ok()) return out.error();
  base::Result<std::unique_ptr<base::HttpBodyStream>> reply =
      Send(ctx, client(), std::move(out->request), out->failures);
  if (!reply.ok()) return reply.error();
  // Here the body's ownership passes on, since it is read after this call returns.
  return OpenStream(std::move(*reply), req, std::move(out->warnings));
}

}  // namespace vantry::provider::common
