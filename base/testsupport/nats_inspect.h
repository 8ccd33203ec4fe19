// Test support: a second, independent connection to a NATS server that goes
// through the C client directly, apart from the code under test: what the
// server holds (stream and consumer settings, stored messages) and messages
// published exactly as given. Failures are reported as test failures.
#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <memory>
#include <string>

namespace base::testsupport {

class NatsInspector {
 public:
  using StreamInfo = std::unique_ptr<jsStreamInfo, void (*)(jsStreamInfo*)>;
  using ConsumerInfo = std::unique_ptr<jsConsumerInfo, void (*)(jsConsumerInfo*)>;

  // Connects to `url`, with `token` when not empty.
  explicit NatsInspector(const std::string& url, const std::string& token = "");
  ~NatsInspector();
  NatsInspector(const NatsInspector&) = delete;
  NatsInspector& operator=(const NatsInspector&) = delete;

  // The server's view; null (and a test failure) when it has none.
  StreamInfo Stream(const std::string& name);
  ConsumerInfo Consumer(const std::string& stream, const std::string& name);
  // The number of messages `stream` holds.
  uint64_t StoredMessages(const std::string& stream);
  // Publishes a one-byte body into JetStream with one header set exactly as
  // given, waiting for the stream's acknowledgement.
  void PublishWithHeader(const std::string& subject, const std::string& key,
                         const std::string& value);

 private:
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
};

}  // namespace base::testsupport
