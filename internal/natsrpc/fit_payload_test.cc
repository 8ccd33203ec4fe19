// A record fitted to the connection's maximum payload by cutting its texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/natsrpc/natsrpc.h"

namespace ostrel::natsrpc {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

struct Record {
  std::string title;  // never cut
  std::string notes;
  std::string plan;
};

void ToJSON(base::json::Writer& w, const Record& r) {
  w.BeginObject();
  w.Member("title", r.title);
  w.Member("notes", r.notes);
  w.Member("plan", r.plan);
  w.EndObject();
}

std::size_t Size(const Record& r) { return base::json::Marshal(r)->size(); }

TEST(FitPayloadTest, CutsTheLongestTextsFirstUntilTheRecordFits) {
  const std::string marker(kCutMarker);
  struct Case {
    const char* name;
    Record record;
    std::int64_t less;  // the maximum payload: the record's size less this; none when 0
    std::string fields;  // named in the warning, in order; empty: none
    bool notes_cut, plan_cut;
  };
  const std::string a1000(1000, 'a'), b400(400, 'b');
  const Case cases[] = {
      {"fits", {"t", a1000, b400}, 0, "", false, false},
      {"the longest gives enough", {"t", a1000, b400}, 300, "notes", true, false},
      {"the longest is not enough", {"t", b400, a1000}, 1200, "plan, notes", true, true},
      // Escaped bytes take more room in the encoding than in the text.
      {"escaped text", {"t", std::string(600, '"'), b400}, 500, "notes", true, false},
      // A cut never splits a character: the rest stays valid UTF-8.
      {"multi-byte characters", {"t", [] { std::string s; for (int i = 0; i < 300; ++i) s += "\xc3\xa9"; return s; }(), b400},
       101, "notes", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record r = c.record;
    std::string warned;
    base::Logger log = base::Logger::JSON({.sink = [&](std::string_view line) { warned += line; }});
    const std::int64_t max = c.less == 0 ? 0 : static_cast<std::int64_t>(Size(r)) - c.less;
    base::Result<std::string> body =
        MarshalToFit("test record", max, r, {{"notes", &r.notes}, {"plan", &r.plan}}, log);
    ASSERT_TRUE(body.ok()) << body.error().message();
    if (max > 0) {
      EXPECT_LE(body->size(), static_cast<std::size_t>(max));
    }
    EXPECT_EQ(*body, *base::json::Marshal(r));  // the texts stay cut
    EXPECT_EQ(r.title, "t");
    EXPECT_EQ(r.notes != c.record.notes, c.notes_cut);
    EXPECT_EQ(r.plan != c.record.plan, c.plan_cut);
    if (c.notes_cut) {
      EXPECT_THAT(r.notes, EndsWith(marker));
    }
    if (c.plan_cut) {
      EXPECT_THAT(r.plan, EndsWith(marker));
    }
    EXPECT_THAT(*body, Not(HasSubstr("\\ufffd")));
    if (c.fields.empty()) {
      EXPECT_EQ(warned, "");
    } else {
      EXPECT_THAT(warned, HasSubstr(R"("level":"WARN","msg":"test record cut to fit the maximum payload","fields":")" +
                                    c.fields + R"(","max_payload":)" + std::to_string(max)));
    }
  }
}

// What is not to be cut may keep a record too large: the error says so, and
// the texts that could be cut are.
TEST(FitPayloadTest, ARecordThatStillDoesNotFitIsAnError) {
  Record r{std::string(2000, 't'), std::string(500, 'n'), ""};
  base::Logger log = base::Logger::JSON({.sink = [](std::string_view) {}});
  base::Result<std::string> body = MarshalToFit("test record", 1000, r, {{"notes", &r.notes}, {"plan", &r.plan}}, log);
  ASSERT_FALSE(body.ok());
  EXPECT_TRUE(base::Is(body.error(), ErrPayloadTooLarge));
  EXPECT_EQ(body.error().message(),
            "test record of " + std::to_string(Size(r)) + " bytes: the record exceeded the maximum payload of 1000 bytes");
  EXPECT_EQ(r.notes, std::string(kCutMarker));
  EXPECT_EQ(r.plan, std::string(kCutMarker));
}

}  // namespace
}  // namespace ostrel::natsrpc
