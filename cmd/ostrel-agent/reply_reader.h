// How the worker's process tests read the stage replies it publishes: the
// next one off a pull consumer on the reply subjects. For tests only.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/error.h"
#include "internal/eventbus/eventbus.h"
#include "internal/infrastructure/eventbus/nats/client.h"

namespace ostrel::worker::testagent {

// The next reply as "subject body", acknowledged; "no reply" after a bounded
// wait (twenty fetches), or the fetch's error text.
inline std::string NextReply(infrastructure::eventbus::nats::Client& replies, const base::Context& ctx) {
  for (int i = 0; i < 20; ++i) {
    auto m = replies.Fetch(ctx);
    if (m.ok()) {
      EXPECT_FALSE((*m)->Ack());
      return std::string((*m)->Subject()) + " " + std::string((*m)->Data());
    }
    if (!base::Is(m.error(), eventbus::ErrNoMessage)) return m.error().message();
  }
  return "no reply";
}

}  // namespace ostrel::worker::testagent
