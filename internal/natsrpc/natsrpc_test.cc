#include "internal/natsrpc/natsrpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <optional>

#include "internal/eventbus/eventbus.h"
#include "internal/natsrpc/fakeservices/testbed.h"
#include "internal/storerpc/storerpc.h"

namespace ostrel::natsrpc {
namespace {

namespace nats = infrastructure::eventbus::nats;
using fakeservices::Answer;
using fakeservices::Testbed;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Go's decoding and encoding of the envelope, written by tools/golden/svcrecords.
TEST(EnvelopeTest, GoldenRecords) {
  fakeservices::ExpectRecordsGolden("internal/natsrpc/testdata/records.golden",
                                    {{"envelope", fakeservices::RoundTripOf<Envelope>()}});
  auto wire = fakeservices::ReadWireGolden("internal/natsrpc/testdata/wire.golden");
  EXPECT_EQ(*base::json::Marshal(Envelope{}), wire["empty"]);
  EXPECT_EQ(*base::json::Marshal(Envelope{.error = "service unavailable <retry> & wait"}), wire["error"]);
}

// A service's refusal is its own text, except the user part of a URL in it:
// the text may be posted on the issue.
TEST(EnvelopeTest, ErrIsTheServicesTextWithURLUserPartsMasked) {
  EXPECT_FALSE(Envelope{}.Err());
  struct Case {
    std::string text, want;
  } cases[] = {
      {"task 42 not found", "task 42 not found"},
      {" a pull request already exists\n", " a pull request already exists\n"},
      {"see https://git.example/acme/widgets/pull/3 for it", "see https://git.example/acme/widgets/pull/3 for it"},
      {"fatal: unable to access 'https://x-access-token:ghs_SECRET@github.com/acme/w.git/': 403",
       "fatal: unable to access 'https://xxxxx@github.com/acme/w.git/': 403"},
      {"push https://bot:p@ss@host:8443?x=1 and ssh://tok@h", "push https://xxxxx@host:8443?x=1 and ssh://xxxxx@h"},
      {"clone \"http://SECRET@h\"\tfailed", "clone \"http://xxxxx@h\"\tfailed"},
      {"mail a@b.example about https://h/x@y", "mail a@b.example about https://h/x@y"},
      {"odd ://SECRET@", "odd ://xxxxx@"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Error err = Envelope{.error = c.text}.Err();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_THAT(err.message(), Not(HasSubstr("SECRET")));
  }
}

// A record Go cannot encode.
struct NotANumber {
  double x = std::numeric_limits<double>::quiet_NaN();
};
void ToJSON(base::json::Writer& w, const NotANumber& r) {
  w.BeginObject();
  w.Member("x", r.x);
  w.EndObject();
}

class RequestTest : public fakeservices::TestbedTest {
 protected:
  base::Result<storerpc::Response> Update(const base::Context& ctx, base::Clock::duration timeout) {
    return Call<storerpc::Response>(ctx, Client{bed_->conn(), timeout}, storerpc::kUpdateSubject,
                                    storerpc::UpdateRequest{.task = {.id = 7}});
  }
};

TEST_F(RequestTest, CallSendsTheRecordAndDecodesTheReplyWithoutJudgingIt) {
  EXPECT_EQ(Client{}.timeout, 60s);
  fakes().Then(storerpc::kUpdateSubject, Answer::Raw(R"({"error":"store down","extra":[1]})"));
  auto reply = Update(bg_, 5s);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->envelope.error, "store down");
  auto calls = fakes().Of(storerpc::kUpdateSubject);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].As<storerpc::UpdateRequest>().task.id, 7);

  // CallService turns the refusal into the error.
  fakes().Then(storerpc::kUpdateSubject, Answer::Refuse("store down"));
  auto refused = CallService<storerpc::Response>(bg_, Client{bed_->conn()}, storerpc::kUpdateSubject,
                                                 storerpc::UpdateRequest{});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "store down");
}

// Every way a request fails names the subject first and keeps the cause's
// identity.
TEST_F(RequestTest, FailuresNameTheSubjectAndWrapTheCause) {
  const std::string subj(storerpc::kUpdateSubject);
  auto none = [this] { return bg_; };
  auto within = [this] { return base::WithTimeout(bg_, 300ms).first; };
  auto cancelled = [this] {
    auto [ctx, cancel] = base::WithCancel(bg_);
    cancel();
    return ctx;
  };
  struct Case {
    std::string name;
    Answer answer;
    std::function<base::Context()> ctx;  // made when the case runs
    base::Clock::duration timeout;
    std::string want;
    const base::Sentinel* cause;
  } cases[] = {
      {"the time-out when the caller set no deadline", Answer::Silence(), none, 300ms,
       subj + ": context deadline exceeded", &base::ErrDeadlineExceeded},
      {"the caller's deadline before the time-out", Answer::Silence(), within, 60s,
       subj + ": context deadline exceeded", &base::ErrDeadlineExceeded},
      {"a context already cancelled", Answer::Silence(), cancelled, 60s, subj + ": context canceled",
       &base::ErrCanceled},
      {"a reply that is not JSON", Answer::Raw("<html>busy</html>"), none, 5s,
       subj + ": decode response: invalid character '<' looking for beginning of value", &base::json::ErrSyntax},
      {"an empty reply", Answer::Raw(""), none, 5s, subj + ": decode response: unexpected end of JSON input",
       &base::json::ErrSyntax},
      {"a reply of the wrong shape", Answer::Raw(R"({"error":{"code":5}})"), none, 5s,
       subj + ": decode response: json: cannot unmarshal object into Go struct field Response.error of type string",
       &base::json::ErrUnmarshalType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes().Handle(storerpc::kUpdateSubject, [a = c.answer](const fakeservices::Call&) { return a; });
    auto reply = Update(c.ctx(), c.timeout);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message(), c.want);
    EXPECT_TRUE(base::Is(reply.error(), *c.cause));
  }

  // A request that cannot be encoded is not sent.
  fakes().ClearCalls();
  auto unsent = Call<storerpc::Response>(bg_, Client{bed_->conn(), 5s}, storerpc::kUpdateSubject, NotANumber{});
  ASSERT_FALSE(unsent.ok());
  EXPECT_EQ(unsent.error().message(), "encode ostrel.store.update request: json: unsupported value: NaN");
  EXPECT_TRUE(base::Is(unsent.error(), base::json::ErrUnsupportedValue));
  EXPECT_TRUE(fakes().Calls().empty());

  // Nobody listening: the library's no-responders cause.
  auto nobody = Call<storerpc::Response>(bg_, Client{bed_->conn(), 5s}, "ostrel.store.nobody",
                                         storerpc::UpdateRequest{});
  ASSERT_FALSE(nobody.ok());
  EXPECT_EQ(nobody.error().message(), "ostrel.store.nobody: nats: no responders available for request");
  EXPECT_TRUE(base::Is(nobody.error(), nats::ErrNoResponders));
}

// A deadline the caller set stays in force however far away: the time-out
// does not cut it short. Nor does a zero time-out add one.
TEST_F(RequestTest, ACallersDeadlineOutlastsTheTimeout) {
  auto [far, release] = base::WithTimeout(bg_, 30s);
  fakes().Then(storerpc::kUpdateSubject, Answer::Reply(storerpc::Response{}).After(400ms));
  auto reply = Update(far, 50ms);
  EXPECT_TRUE(reply.ok()) << reply.error().message();

  fakes().Then(storerpc::kUpdateSubject, Answer::Reply(storerpc::Response{}).After(400ms));
  reply = Update(bg_, 0s);
  EXPECT_TRUE(reply.ok()) << reply.error().message();
}

// A connection whose server is gone: the request fails at its time-out,
// named by its subject.
TEST_F(RequestTest, AConnectionWithoutAServerFails) {
  auto dead = Testbed::Start();
  ASSERT_TRUE(dead.ok()) << dead.error().message();
  Client gone{(*dead)->conn(), 200ms};
  dead->reset();
  auto reply = gone.Request(bg_, storerpc::kUpdateSubject, "{}");
  ASSERT_FALSE(reply.ok());
  EXPECT_THAT(reply.error().message(), ::testing::StartsWith("ostrel.store.update: "));
}

}  // namespace
}  // namespace ostrel::natsrpc
