#include "vantry/runtime/runtime_internal.h"

namespace vantry::runtime {

base::Error newRequestError(const base::HttpRequest& req) {
  base::Error err = base::CheckRequest(req);
  // Go's NewRequest accepts these; sending reports them.
  if (base::Is(err, base::ErrInvalidHeader) || base::Is(err, base::ErrUnsupportedScheme) ||
      base::Is(err, base::ErrNoHost)) {
    return {};
  }
  return err;
}

exchangeResult doExchange(const base::Context& ctx, const base::HttpClient& client,
                          const base::HttpRequest& req, std::size_t max_body) {
  exchangeResult out;
  auto stream = client.Stream(ctx, req);
  if (!stream.ok()) {
    out.send_err = stream.error();
    return out;
  }
  std::unique_ptr<base::HttpBodyStream> body = std::move(*stream);
  out.status = body->status();
  base::Result<std::string> data = body->ReadAll(max_body);
  body->Close();
  if (!data.ok()) {
    out.read_err = data.error();
  } else {
    out.body = std::move(*data);
  }
  return out;
}

std::string trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace vantry::runtime
