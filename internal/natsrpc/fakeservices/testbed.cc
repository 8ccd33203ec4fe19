/*
 * Starts a server, the fakes and a client connection for each test, and reads hex-encoded golden
 * rows for record checks. Start goes in the order the members are declared, so destruction, also
 * after a failed step, runs in reverse and the server goes last.
 */
#include "internal/natsrpc/fakeservices/testbed.h"

#include "base/testsupport/golden.h"

namespace ostrel::natsrpc::fakeservices {

namespace nats = infrastructure::eventbus::nats;
using base::testsupport::Unhex;

base::Result<std::unique_ptr<Testbed>> Testbed::Start() {
  std::unique_ptr<Testbed> t(new Testbed());
  auto server = base::testsupport::NatsServer::Start({.jetstream = false});
  if (!server.ok()) return server.error();
  t->server_ = std::move(*server);
  auto fakes = FakeServices::Start(t->server_->url());
  if (!fakes.ok()) return fakes.error();
  t->fakes_ = std::move(*fakes);
  auto conn = nats::Dial(t->server_->url(), "");
  if (!conn.ok()) return conn.error();
  t->conn_ = std::move(*conn);
  return t;
}

void TestbedTest::SetUp() {
  auto t = Testbed::Start();
  // A fatal failure here makes gtest skip the test body, so no test runs with a null bed_.
  ASSERT_TRUE(t.ok()) << t.error().message();
  bed_ = std::move(*t);
}

void ExpectRecordsGolden(const std::string& path, const std::map<std::string, RoundTrip>& kinds) {
  for (const auto& row : base::testsupport::ReadGoldenRows(path)) {
    ASSERT_EQ(row.size(), 4u);
    const std::string input = Unhex(row[1]);
    SCOPED_TRACE(row[0] + " " + input);
    // A row holds the kind in plain text, then input, expected output and expected error in hex.
    auto kind = kinds.find(row[0]);
    ASSERT_NE(kind, kinds.end()) << "unknown kind";
    auto [out, err] = kind->second(input);
    EXPECT_EQ(err, Unhex(row[3]));
    EXPECT_EQ(out, Unhex(row[2]));
  }
}

std::map<std::string, std::string> ReadWireGolden(const std::string& path) {
  std::map<std::string, std::string> cases;
  for (const auto& row : base::testsupport::ReadGoldenRows(path)) {
    // ASSERT_EQ needs a void function, hence the separate size check before indexing.
    EXPECT_EQ(row.size(), 2u);
    if (row.size() == 2) cases[row[0]] = Unhex(row[1]);
  }
  return cases;
}

}  // namespace ostrel::natsrpc::fakeservices
