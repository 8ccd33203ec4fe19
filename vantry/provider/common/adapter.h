// The skeleton of every chat adapter: what its New fixes (key, base URL,
// client) and the one shape of a call, a request made ready, one send, then
// the reply read or the stream opened. Each adapter says only how its request
// is made and how its reply and stream are read.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "vantry/chat/errors.h"
#include "vantry/chat/types.h"
#include "vantry/provider/common/send.h"

namespace vantry::provider::common {

// The parameters sent for a tool without a schema to a vendor that requires
// them on every tool.
inline constexpr std::string_view kEmptyToolParameters = R"({"type":"object","properties":{}})";

// What New fixes of an adapter. The key never reaches an error text.
struct Connection {
  std::string api_key;
  std::string base_url;  // without trailing "/"
  base::HttpClient client;
};

// The Connection of an adapter whose key is required: "<name>: APIKey is
// required: %w" wrapping `missing` when `api_key` is empty; else the base URL
// `base_url`, or `fallback` when that is empty, without trailing "/", and the
// given client or ClientOrDefault's. No network access.
base::Result<Connection> Connect(std::string_view name, std::string api_key, std::string base_url,
                                 std::string_view fallback, std::optional<base::HttpClient> client,
                                 const base::Sentinel& missing = chat::ErrInvalidRequest);

// One chat call's request, ready to send, with the wording of its failures
// and the warnings of its body.
struct Outgoing {
  base::HttpRequest request;
  SendFailures failures;
  std::vector<chat::Warning> warnings;
};

// The chat-provider contract over one POST per call. Constructed only by the
// adapter's New; fixed afterwards, so any number of calls may run at once.
class ChatAdapter : public chat::Provider {
 public:
  // Prepare (its failures before anything is sent), Send, ReadAnswer.
  base::Result<chat::Response> Chat(const base::Context& ctx, const chat::Request& req) final;
  // Prepare for a stream, Send, OpenStream; the caller owns the stream and
  // closes it.
  base::Result<std::unique_ptr<chat::Stream>> ChatStream(const base::Context& ctx,
                                                        const chat::Request& req) final;

  const std::string& base_url() const { return connection_.base_url; }

 protected:
  explicit ChatAdapter(Connection connection) : connection_(std::move(connection)) {}

  virtual base::Result<Outgoing> Prepare(const base::Context& ctx, const chat::Request& req, bool stream) const = 0;
  virtual base::Result<chat::Response> ReadAnswer(base::HttpBodyStream& body, const chat::Request& req,
                                                  std::vector<chat::Warning> warnings) const = 0;
  virtual std::unique_ptr<chat::Stream> OpenStream(std::unique_ptr<base::HttpBodyStream> body,
                                                   const chat::Request& req,
                                                   std::vector<chat::Warning> warnings) const = 0;

  const std::string& api_key() const { return connection_.api_key; }
  const base::HttpClient& client() const { return connection_.client; }

 private:
  Connection connection_;
};

}  // namespace vantry::provider::common
