#include "base/testsupport/nats_inspect.h"

#include <gtest/gtest.h>

namespace base::testsupport {

NatsInspector::NatsInspector(const std::string& url, const std::string& token) {
  natsOptions* opts = nullptr;
  EXPECT_EQ(natsOptions_Create(&opts), NATS_OK);
  natsOptions_SetURL(opts, url.c_str());
  if (!token.empty()) natsOptions_SetToken(opts, token.c_str());
  EXPECT_EQ(natsConnection_Connect(&nc_, opts), NATS_OK) << url;
  natsOptions_Destroy(opts);
  if (nc_ != nullptr) {
    EXPECT_EQ(natsConnection_JetStream(&js_, nc_, nullptr), NATS_OK);
  }
}

NatsInspector::~NatsInspector() {
  jsCtx_Destroy(js_);
  natsConnection_Destroy(nc_);
}

NatsInspector::StreamInfo NatsInspector::Stream(const std::string& name) {
  jsStreamInfo* si = nullptr;
  if (js_ != nullptr) {
    EXPECT_EQ(js_GetStreamInfo(&si, js_, name.c_str(), nullptr, nullptr), NATS_OK) << name;
  }
  return {si, &jsStreamInfo_Destroy};
}

NatsInspector::ConsumerInfo NatsInspector::Consumer(const std::string& stream,
                                                    const std::string& name) {
  jsConsumerInfo* ci = nullptr;
  if (js_ != nullptr) {
    EXPECT_EQ(js_GetConsumerInfo(&ci, js_, stream.c_str(), name.c_str(), nullptr, nullptr), NATS_OK)
        << stream << " " << name;
  }
  return {ci, &jsConsumerInfo_Destroy};
}

uint64_t NatsInspector::StoredMessages(const std::string& stream) {
  StreamInfo si = Stream(stream);
  return si ? si->State.Msgs : 0;
}

void NatsInspector::PublishWithHeader(const std::string& subject, const std::string& key,
                                      const std::string& value) {
  natsMsg* m = nullptr;
  ASSERT_EQ(natsMsg_Create(&m, subject.c_str(), nullptr, "x", 1), NATS_OK);
  EXPECT_EQ(natsMsgHeader_Set(m, key.c_str(), value.c_str()), NATS_OK);
  if (js_ != nullptr) {
    EXPECT_EQ(js_PublishMsg(nullptr, js_, m, nullptr, nullptr), NATS_OK);
  }
  natsMsg_Destroy(m);
}

}  // namespace base::testsupport
