// The wire forms a request keeps in its messages and tools: a body built
// again from a request sent before must be the body a fresh copy gives, with
// the same warnings, whatever changed in between.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "vantry/provider/chatcompletions/engine.h"

namespace vantry::provider::chatcompletions {
namespace {

struct Built {
  std::string body;
  std::vector<chat::Warning> warnings;
  std::string error;
};

Built Build(const Traits& t, const chat::Request& req) {
  base::HttpClient client;
  base::Result<Body> body = BuildBody(t, req, false);
  if (!body.ok()) return {.error = body.error().message()};
  base::Result<base::HttpRequest> http = NewRequest(t, {&client, "http://127.0.0.1:1/c", {"A", "b"}}, body->object);
  if (!http.ok()) return {.warnings = body->warnings, .error = http.error().message()};
  return {.body = http->body, .warnings = body->warnings};
}

// The same request with nothing kept.
chat::Request Fresh(chat::Request req) {
  for (chat::Message& m : req.messages) m.wire_cache.Clear();
  for (chat::Tool& tool : req.tools) tool.wire_cache.Clear();
  return req;
}

void ExpectSameAsFresh(const Traits& t, const chat::Request& req) {
  Built kept = Build(t, req);
  Built fresh = Build(t, Fresh(req));
  EXPECT_EQ(kept.body, fresh.body);
  EXPECT_EQ(kept.warnings, fresh.warnings);
  EXPECT_EQ(kept.error, fresh.error);
}

chat::Request Conversation() {
  chat::Request req{.model = "m"};
  req.messages.push_back({.role = "user", .content = "look at <a.cc>"});
  req.messages.push_back({.role = "assistant",
                          .parts = chat::Parts{chat::ReasoningPart{.text = "hmm"}, chat::TextPart{.text = "ok"}},
                          .tool_calls = {{.name = "read", .arguments = R"({"p":1})"}}});
  req.messages.push_back({.role = "tool", .content = "int a;", .tool_call_id = "call_0"});
  req.tools.push_back({.name = "read", .parameters = R"({ "type": "object" })"});
  return req;
}

TEST(WireCacheTest, KeptFormsFollowChanges) {
  const Traits groq{.name = "groq", .reasoning_warning = "groq: reasoning dropped"};
  chat::Request req = Conversation();
  Built first = Build(groq, req);
  ASSERT_EQ(first.error, "");
  ASSERT_EQ(first.warnings.size(), 1u);
  // Sent again: the same bytes and the same warnings.
  Built again = Build(groq, req);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(again.warnings, first.warnings);

  // A message changed in place, in a copy, or moved: each is seen.
  req.messages[0].content = "look at <b.cc>";
  ExpectSameAsFresh(groq, req);
  chat::Request copy = req;
  copy.messages[1].parts->push_back(chat::TextPart{.text = " more"});
  copy.messages[1].tool_calls[0].id = "x";
  ExpectSameAsFresh(groq, copy);
  ExpectSameAsFresh(groq, req);
  EXPECT_NE(Build(groq, copy).body, Build(groq, req).body);
  chat::Request moved = std::move(copy);
  moved.messages[2].tool_call_id = "";
  ExpectSameAsFresh(groq, moved);
  EXPECT_EQ(Build(groq, moved).error,
            "groq: tool message at index 2 missing ToolCallID: chat: invalid request");

  // Other rules under the same key (the same traits object, changed) are
  // never served an entry made under the first ones.
  Traits changing = groq;
  ExpectSameAsFresh(changing, req);
  changing.reasoning_input = ReasoningInput::kReplay;
  changing.content_form = ContentForm::kBlocks;
  ExpectSameAsFresh(changing, req);
  EXPECT_NE(Build(changing, req).body, Build(groq, req).body);
}

TEST(WireCacheTest, ToolParametersKeptWithTheirFailure) {
  const Traits groq{.name = "groq"};
  chat::Request req = Conversation();
  req.tools[0].parameters = "{not json";
  Built bad = Build(groq, req);
  EXPECT_NE(bad.error.find("groq: marshal request: "), std::string::npos) << bad.error;
  ExpectSameAsFresh(groq, req);
  req.tools[0].parameters = R"({"type":"object","properties":{}})";
  ExpectSameAsFresh(groq, req);
  EXPECT_EQ(Build(groq, req).error, "");
}

// A sealed message's kept form is reused without comparing the message; a
// seal never outlives what it vouches for: a copy (which its holder may
// change) is not sealed, and sealing forgets every form kept before.
TEST(WireCacheTest, SealedFormsHoldOnlyForTheSealedMessage) {
  const Traits groq{.name = "groq", .reasoning_warning = "groq: reasoning dropped"};
  chat::Request req = Conversation();
  req.messages[1].wire_cache.Seal();
  req.messages[2].wire_cache.Seal();
  ExpectSameAsFresh(groq, req);

  // Copies share the sealed forms but are checked: changed, they are encoded anew.
  chat::Request copy = req;
  EXPECT_FALSE(copy.messages[2].wire_cache.sealed());
  ExpectSameAsFresh(groq, copy);
  copy.messages[2].content = "int b;";
  ExpectSameAsFresh(groq, copy);

  // A copy changed and then sealed does not take the original's form with it.
  chat::Message resealed = req.messages[1];
  resealed.tool_calls[0].arguments = R"({"p":2})";
  resealed.wire_cache.Seal();
  copy = req;
  copy.messages[1] = std::move(resealed);
  EXPECT_TRUE(copy.messages[1].wire_cache.sealed());
  ExpectSameAsFresh(groq, copy);

  // The seal moves with the message; assigning a copy over it unseals it.
  chat::Message moved = std::move(req.messages[2]);
  EXPECT_TRUE(moved.wire_cache.sealed());
  EXPECT_FALSE(req.messages[2].wire_cache.sealed());
  req.messages[1] = copy.messages[2];
  EXPECT_FALSE(req.messages[1].wire_cache.sealed());
}

// A turn as the generation loop appends it: sealed.
void AppendSealedTurn(chat::Request& req, int i) {
  const std::string id = "call_" + std::to_string(i);
  req.messages.push_back({.role = "assistant",
                          .parts = chat::Parts{chat::ReasoningPart{.text = "why"}, chat::TextPart{.text = "reading"}},
                          .tool_calls = {{.id = id, .name = "read", .arguments = R"({"p":")" + id + "\"}"}}});
  req.messages.back().wire_cache.Seal();
  req.messages.push_back({.role = "tool", .content = "line <" + std::to_string(i) + ">\n", .tool_call_id = id});
  req.messages.back().wire_cache.Seal();
}

// The forms of a conversation's messages joined on its first message: a
// call copies the part whose messages still hold the forms it was made from,
// and whatever the conversation became since (grown, cut back and grown
// otherwise, a message replaced or changed in place) the body and warnings
// are those of a fresh encoding.
TEST(WireCacheTest, JoinedFormsFollowTheConversation) {
  const Traits groq{.name = "groq", .reasoning_warning = "groq: reasoning dropped"};
  chat::Request req{.model = "m"};
  req.messages.push_back({.role = "system", .content = "be brief"});
  req.messages.push_back({.role = "user", .content = "look at <a.cc>"});
  for (int i = 0; i < 4; ++i) AppendSealedTurn(req, i);
  for (int call = 0; call < 3; ++call) ExpectSameAsFresh(groq, req);  // the run made, filled, then copied
  ASSERT_EQ(Build(groq, req).warnings.size(), 4u);

  AppendSealedTurn(req, 4);  // grown after the run's end
  ExpectSameAsFresh(groq, req);
  ExpectSameAsFresh(groq, req);

  req.messages.resize(req.messages.size() - 4);  // cut back, then grown otherwise
  ExpectSameAsFresh(groq, req);
  AppendSealedTurn(req, 7);
  ExpectSameAsFresh(groq, req);
  ExpectSameAsFresh(groq, req);

  chat::Request other = req;  // a sealed message replaced in the middle
  chat::Request spare{.model = "m"};
  AppendSealedTurn(spare, 9);
  spare.messages[1].tool_call_id = req.messages[5].tool_call_id;
  req.messages[5] = std::move(spare.messages[1]);
  ASSERT_TRUE(req.messages[5].wire_cache.sealed());
  ExpectSameAsFresh(groq, req);
  EXPECT_NE(Build(groq, req).body, Build(groq, other).body);

  req.messages[1].content = "look at <b.cc>";  // an unsealed message changed in place
  ExpectSameAsFresh(groq, req);
  req.messages[0].content = "be briefer";  // the first message, which keeps the run
  for (int call = 0; call < 3; ++call) ExpectSameAsFresh(groq, req);

  // Another adapter's rules on the same conversation, turn about.
  const Traits replay{.name = "deepseek", .reasoning_input = ReasoningInput::kReplay};
  for (int call = 0; call < 3; ++call) {
    ExpectSameAsFresh(replay, req);
    ExpectSameAsFresh(groq, req);
  }
  EXPECT_NE(Build(replay, req).body, Build(groq, req).body);
}

// Calls on the same conversation at once, each growing or reading the run,
// all write the fresh body.
TEST(WireCacheTest, JoinedFormsSharedByCallsAtOnce) {
  const Traits groq{.name = "groq"};
  chat::Request req{.model = "m"};
  req.messages.push_back({.role = "user", .content = "go"});
  for (int i = 0; i < 20; ++i) AppendSealedTurn(req, i);
  const std::string want = Build(groq, Fresh(req)).body;
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 50; ++k) wrong[t] += Build(groq, req).body != want ? 1 : 0;
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace vantry::provider::chatcompletions
