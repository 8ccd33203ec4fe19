#include "vantry/provider/common/events.h"
#include "vantry/provider/common/json_object.h"
#include "vantry/provider/common/redact.h"
#include "vantry/provider/common/reply.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/testsupport/fake_http_server.h"
#include "vantry/chat/errors.h"

namespace vantry::provider::common {
namespace {

using base::testsupport::FakeHttpServer;
using base::testsupport::StreamedReply;

TEST(ParseFirstValue, ReadsOnlyTheFirstValue) {
  struct Case {
    std::string text;
    std::string want;  // the value's text, or the error
  };
  std::vector<Case> cases = {
      {R"( {"a":"}{"} {"b")", R"({"a":"}{"})"},
      {R"(["x\"]", 1] trailing)", R"(["x\"]", 1])"},
      {"42 43", "42"},
      {"  \n", "EOF"},
      {R"({"a": [1, 2)", "unexpected EOF"},
      {R"({"a": x, "b": [)", "invalid character 'x' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    base::Result<base::json::Document> doc = ParseFirstValue(c.text);
    std::string got = doc.ok() ? std::string(doc->root().raw()) : doc.error().message();
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(Object, WritesMembersInAscendingOrder) {
  Object inner;
  inner.Set("z", 1);
  inner.SetRaw("a", R"({"k": [1, 2]})");
  Object o;
  o.Set("temperature", 0.7f);
  o.Set("b", inner);
  o.Set("a", std::string("x"));
  o.Set("a", std::string("replaced"));
  base::Result<std::string> text = base::json::Marshal(o);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"a":"replaced","b":{"a":{"k":[1,2]},"z":1},"temperature":0.7})");
  o.SetRaw("bad", "{");
  EXPECT_FALSE(base::json::Marshal(o).ok());
}

// Many members set in no order, some twice, by byte order of their names
// (upper case before lower, a prefix before its longer names).
TEST(Object, KeepsManyMembersSortedAndReplaced) {
  Object o;
  for (int i = 19; i >= 0; --i) o.Set("k" + std::to_string(i), i);
  o.Set("k", std::string("short"));
  o.Set("K", true);
  o.Set("k7", -7);
  EXPECT_TRUE(o.Has("k7"));
  EXPECT_TRUE(o.Has("K"));
  EXPECT_FALSE(o.Has("k20"));
  EXPECT_FALSE(o.Has("k00"));
  base::Result<std::string> text = base::json::Marshal(o);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"K":true,"k":"short","k0":0,"k1":1,"k10":10,"k11":11,"k12":12,"k13":13,"k14":14,"k15":15,)"
            R"("k16":16,"k17":17,"k18":18,"k19":19,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":-7,"k8":8,"k9":9})");
}

TEST(RedactKey, ReplacesEveryOccurrence) {
  constexpr std::string_view kKey = "sk-SECRET";
  struct Case {
    std::string text;
    bool cut;
    std::string want;
  };
  std::vector<Case> cases = {
      {"bad key sk-SECRET, sk-SECRET!", false, "bad key REDACTED, REDACTED!"},
      {"sk-SECRETsk-SECRET", false, "REDACTEDREDACTED"},
      {"no key here", true, "no key here"},
      // A body cut inside the key: the start of the key goes too.
      {"key: sk-SEC", true, "key: REDACTED"},
      {"key: sk-SEC", false, "key: sk-SEC"},
      {"sk-SECRETsk-S", true, "REDACTEDREDACTED"},
      {"ends in s", true, "ends in REDACTED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RedactKey(c.text, kKey, c.cut), c.want);
  }
  EXPECT_EQ(RedactKey("anything", "", true), "anything");
  // A key whose start overlaps its own end: the text may go on as a second key.
  EXPECT_EQ(RedactKey("aXaXaXaXaX", "aXaXaXaXa", true), "REDACTEDREDACTED");
}

// A key shorter than 8 bytes is hidden only as a token of its own, so that no
// word of the vendor's text is garbled; from 8 bytes on, wherever it occurs.
TEST(RedactKey, ShortKeysOnlyAsWholeTokens) {
  struct Case {
    std::string text, key;
    bool cut;
    std::string want;
  };
  std::vector<Case> cases = {
      {"maximum context length exceeded", "x", false, "maximum context length exceeded"},
      {"key x is invalid; x.", "x", false, "key REDACTED is invalid; REDACTED."},
      {"x", "x", false, "REDACTED"},
      {"Invalid key 'k3yAbc9': k3yAbc9s k3yAbc9", "k3yAbc9", false, "Invalid key 'REDACTED': k3yAbc9s REDACTED"},
      {"ak3yAbc9", "k3yAbc9", false, "ak3yAbc9"},
      // A key that begins or ends in a sign joins no word on that side.
      {"key=-k1-x", "-k1-", false, "key=REDACTEDx"},
      // Cut after the start of the key: hidden when that start stands alone.
      {"key: k3yA", "k3yAbc9", true, "key: REDACTED"},
      {"kk3yA", "k3yAbc9", true, "kk3yA"},
      {"the key k3yAbc9", "k3yAbc9", true, "the key REDACTED"},
      // Eight bytes and more: everywhere, inside a word too.
      {"xk3yAbc90x", "k3yAbc90", false, "xREDACTEDx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RedactKey(c.text, c.key, c.cut), c.want);
  }
}

// The text of a failed reply is the cleaned one with the key hidden; where
// SanitizeErrorBody cut it at 300 bytes, a key cut there is hidden too.
TEST(RedactCleaned, HidesAKeyCutByTheSnippet) {
  const std::string key = "sk-SECRET-4d1c9e07";
  const std::string cleaned = chat::SanitizeErrorBody(std::string(290, 'a') + " " + key + " tail");
  ASSERT_TRUE(cleaned.ends_with("\u2026 (truncated)"));
  EXPECT_EQ(RedactCleaned(cleaned, key), std::string(290, 'a') + " REDACTED\u2026 (truncated)");
  EXPECT_EQ(RedactCleaned("short " + key, key), "short REDACTED");
  EXPECT_EQ(RedactCleaned("cut sk-SEC", key, true), "cut REDACTED");
}

// A server that never ends its line (or its event) is refused once the line
// passes the reply cap, not read until the client's time-out.
TEST(EventReaders, EndlessLinesAreRefusedAtTheCap) {
  const std::string mib(std::size_t{1} << 20, 'x');
  const std::size_t chunks = kMaxReplyBytes / mib.size() + 2;
  std::vector<std::string> endless_line = {"data: "};
  std::vector<std::string> endless_event;
  for (std::size_t i = 0; i < chunks; ++i) {
    endless_line.push_back(mib);
    endless_event.push_back("data: " + mib + "\n");
  }
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::function<base::Error(std::unique_ptr<base::HttpBodyStream>)> read;
    std::string want;
  };
  const std::string line_error = "event line longer than 67108864 bytes: bufio.Scanner: token too long";
  auto read = [](Framing framing) {
    return [framing](std::unique_ptr<base::HttpBodyStream> body) {
      return EventReader(std::move(body), "x: stream read", framing).Next(base::Context::Background()).error();
    };
  };
  std::vector<Case> cases = {
      {"data lines", endless_line, read(Framing::kDataLines), "x: stream read: " + line_error},
      {"events, endless line", endless_line, read(Framing::kEvents), "x: stream read: " + line_error},
      {"events, endless event", endless_event, read(Framing::kEvents),
       "x: stream read: event longer than 67108864 bytes: bufio.Scanner: token too long"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.Stream("POST", "/events", {.chunks = std::move(c.chunks), .end = StreamedReply::End::kHang});
    base::Result<std::unique_ptr<base::HttpBodyStream>> body =
        base::HttpClient().Stream(base::Context::Background(), {.method = "POST", .url = server.url() + "/events"});
    ASSERT_TRUE(body.ok()) << body.error().message();
    base::Error err = c.read(std::move(*body));
    EXPECT_TRUE(base::Is(err, base::ErrLineTooLong)) << err.message();
    EXPECT_EQ(err.message(), c.want);
  }
}

}  // namespace
}  // namespace vantry::provider::common

namespace vantry::provider::common {
namespace {

// How each framing cuts one body into events.
TEST(EventReaders, Framings) {
  const std::vector<std::string> body = {": comment\n", "event: x\n",   "data:\n",       "data:  {\"a\":1} \r\n",
                                         "data: two\n",  "\n",            "id: 7\n",       "data: [DONE]\n",
                                         "data: after\n"};
  struct Case {
    Framing framing;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {Framing::kLines,
       {": comment", "event: x", "data:", "data:  {\"a\":1} ", "data: two", "", "id: 7", "data: [DONE]",
        "data: after"}},
      {Framing::kDataLines, {"{\"a\":1}", "two"}},
      {Framing::kEvents, {"\n {\"a\":1} \ntwo", "[DONE]\nafter"}},
      {Framing::kEventsJoinedAfterText, {" {\"a\":1} \ntwo", "[DONE]\nafter"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.framing));
    FakeHttpServer server;
    server.Stream("GET", "/events", {.chunks = body});
    base::Result<std::unique_ptr<base::HttpBodyStream>> stream =
        base::HttpClient().Stream(base::Context::Background(), {.method = "GET", .url = server.url() + "/events"});
    ASSERT_TRUE(stream.ok()) << stream.error().message();
    EventReader reader(std::move(*stream), "x", c.framing);
    std::vector<std::string> got;
    for (;;) {
      base::Result<std::optional<std::string>> event = reader.Next(base::Context::Background());
      ASSERT_TRUE(event.ok()) << event.error().message();
      if (!event->has_value()) break;
      got.push_back(**event);
    }
    EXPECT_EQ(got, c.want);
    // An ended context comes first, as it is.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    EXPECT_TRUE(base::Is(reader.Next(ctx).error(), base::ErrCanceled));
  }
}

}  // namespace
}  // namespace vantry::provider::common
