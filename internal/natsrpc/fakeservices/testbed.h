// What the tests of the service clients share: a private nats-server with the
// fake services on it and a connection of the caller's own, and the checks of
// the records against the goldens that tools/golden/svcrecords writes.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "base/testsupport/nats_server.h"
#include "internal/infrastructure/eventbus/nats/conn.h"
#include "internal/natsrpc/fakeservices/fakeservices.h"

namespace ostrel::natsrpc::fakeservices {

// A nats-server on 127.0.0.1 (a port it picks, no JetStream), the fake
// services on it, and the caller's own connection. Destruction closes the
// connection, stops the services and then the server.
class Testbed {
 public:
  static base::Result<std::unique_ptr<Testbed>> Start();

  FakeServices& fakes() { return *fakes_; }
  const infrastructure::eventbus::nats::Conn& conn() const { return conn_; }
  std::string url() const { return server_->url(); }

 private:
  Testbed() = default;
  std::unique_ptr<base::testsupport::NatsServer> server_;
  std::unique_ptr<FakeServices> fakes_;
  infrastructure::eventbus::nats::Conn conn_;
};

// A test whose fixture is a fresh Testbed.
class TestbedTest : public ::testing::Test {
 protected:
  void SetUp() override;
  FakeServices& fakes() { return bed_->fakes(); }

  std::unique_ptr<Testbed> bed_;
  base::Context bg_ = base::Context::Background();
};

// A text such as a hostile issue or model may write (HTML characters, a
// quote, a line separator, an invalid byte, a NUL): the wire goldens send it.
inline constexpr char kHostileBytes[] = "Fix <b> & \"q\"\n\u2028 bad \xff end\0";
inline constexpr std::string_view kHostileText{kHostileBytes, sizeof(kHostileBytes) - 1};

// Decodes a JSON text with Go's rules and encodes the result again:
// {output, error text}, the output empty when decoding failed.
using RoundTrip = std::function<std::pair<std::string, std::string>(std::string input)>;

template <typename T>
RoundTrip RoundTripOf() {
  return [](std::string input) -> std::pair<std::string, std::string> {
    T record{};
    if (base::Error err = base::json::Unmarshal(std::move(input), record)) return {"", err.message()};
    base::Result<std::string> out = base::json::Marshal(record);
    if (!out.ok()) return {"", out.error().message()};
    return {std::move(*out), ""};
  };
}

// Checks every row of a records golden file (kind, input, output, error)
// with the round trip its kind names; an unknown kind fails the test.
void ExpectRecordsGolden(const std::string& path, const std::map<std::string, RoundTrip>& kinds);

// The cases of a wire golden file: name to JSON text.
std::map<std::string, std::string> ReadWireGolden(const std::string& path);

}  // namespace ostrel::natsrpc::fakeservices
