/*
 * Pins the behaviour of the configuration records in two ways. Golden rows are decoded, then
 * either matched against an expected error or encoded again and compared byte for byte.
 * Hand-written cases cover what the records compute: duration texts, ecosystem defaults, retry
 * limits, protected paths, state labels, index paths and the conversion between a task's
 * configuration and the full one. Several tests reuse one object from check to check, so the order
 * of their statements matters.
 */
#include "internal/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "base/testsupport/golden.h"

namespace ostrel::config {
namespace {

using base::testsupport::Unhex;
using ::testing::ElementsAre;

// A non-empty want_err means decoding must fail with exactly that message, and want_out is then
// not looked at. A failed ASSERT leaves just this function, so the caller's loop still goes on to
// its next row.
template <typename T>
void Replay(const std::string& input, const std::string& want_out, const std::string& want_err) {
  // Value-initialized on each call, so members missing from the input show their defaults in the
  // output and nothing leaks over from an earlier row.
  T record{};
  base::Error err = base::json::Unmarshal(input, record);
  if (!want_err.empty()) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), want_err);
    return;
  }
  ASSERT_FALSE(err) << err.message();
  base::Result<std::string> out = base::json::Marshal(record);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, want_out);
}

// Decoding and re-encoding as Go does, cases written by tools/golden/taskrecords:
// duration texts and their failures, a duration error winning over earlier
// type errors, nil and empty maps, folded keys, big integers.
TEST(ConfigTest, GoldenDecodeAndEncode) {
  auto rows = base::testsupport::ReadGoldenRows("internal/config/testdata/records.golden");
  for (const auto& row : rows) {
    // Stops the whole test on a malformed row, because the columns up to row[3] are indexed below.
    // They are the kind in plain text, then input, expected output and expected error in hex.
    ASSERT_EQ(row.size(), 4u);
    const std::string input = Unhex(row[1]);
    // Failures are reported from inside Replay, at the same place for all rows; the trace tells
    // which row was being replayed.
    SCOPED_TRACE(row[0] + ": " + input);
    if (row[0] == "repo") {
      Replay<Repo>(input, Unhex(row[2]), Unhex(row[3]));
    } else if (row[0] == "taskconfig") {
      Replay<TaskConfig>(input, Unhex(row[2]), Unhex(row[3]));
    } else {
      // Any kind other than the two above lands here as a Duration, so a new kind in the golden
      // file needs a branch of its own.
      Replay<Duration>(input, Unhex(row[2]), Unhex(row[3]));
    }
  }
}

// The whole Config tree read and written as Go does, cases written by
// tools/golden/configjson: members without JSON keys under their Go names,
// the members omitted when empty, the secret reference, free-form extras
// through float64, folded keys and the decoding failures of nested records.
TEST(ConfigTest, GoldenConfigTree) {
  auto rows = base::testsupport::ReadGoldenRows("internal/config/testdata/config_json.golden");
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 4u);
    const std::string input = Unhex(row[1]);
    SCOPED_TRACE(row[0] + ": " + input);
    if (row[0] == "config") {
      Replay<Config>(input, Unhex(row[2]), Unhex(row[3]));
    } else {
      // Rows of any kind but "config" are replayed as a secret reference on its own, outside the
      // tree that holds it.
      Replay<secret::SecretRef>(input, Unhex(row[2]), Unhex(row[3]));
    }
  }
}

TEST(ConfigTest, DurationForms) {
  EXPECT_EQ(Duration(std::chrono::minutes(90)).String(), "1h30m0s");
  EXPECT_EQ(Duration().String(), "0s");
  EXPECT_EQ(*base::json::Marshal(Duration(std::chrono::minutes(90))), R"("1h30m0s")");

  Duration d;
  // The shorter "1h30m" is accepted on reading although writing gives "1h30m0s"; both stand for 90
  // minutes.
  ASSERT_FALSE(base::json::Unmarshal(R"("1h30m")", d));
  EXPECT_EQ(d.Std(), std::chrono::minutes(90));

  // A number is refused; the decoder's type error stays testable by identity.
  base::Error err = base::json::Unmarshal("5", d);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("duration must be a string: ")) << err.message();
  EXPECT_TRUE(base::Is(err, base::json::ErrUnmarshalType));
  EXPECT_TRUE(StopsDecoding(err));
  // The 90 minutes come from the successful decoding above: a refused value must leave the target
  // as it was, which a fresh d could not show.
  EXPECT_EQ(d.Std(), std::chrono::minutes(90));

  // Text decoding (file values) is the duration grammar alone.
  EXPECT_FALSE(d.DecodeText("2m3.5s"));
  // 2 minutes are 120000 ms and 3.5 seconds are 3500 ms, together 123500 ms.
  EXPECT_EQ(d.Std(), std::chrono::milliseconds(123500));
  err = d.DecodeText("3 m");
  ASSERT_TRUE(err);
  // The unit is what follows the digits up to the next digit or dot, so the space belongs to it
  // and the message names " m", not "m".
  EXPECT_EQ(err.message(), R"(time: unknown unit " m" in duration "3 m")");
  // The mark that ends JSON decoding is not on a plain text error, so a caller reading files sees
  // the bare parse error.
  EXPECT_FALSE(StopsDecoding(err));
}

TEST(ConfigTest, RepoResolvesEcosystemDefaults) {
  struct Case {
    const char* name;
    Repo repo;
    std::vector<Argv> preflight;
    std::string test_glob;
  };
  // The row with own values leaves the ecosystem empty, so the go defaults exist and have to lose.
  // Its second command is empty and must still come back, since the list is returned whole. "Go"
  // is not folded to "go" and therefore counts as unknown.
  const Case cases[] = {
      {"empty means go", {}, {{"go", "version"}}, "*_test.go"},
      {"python", {.ecosystem = "python"}, {{"python", "--version"}}, "test_*.py"},
      {"node", {.ecosystem = "node"}, {{"node", "--version"}}, "*.test.ts"},
      {"rust", {.ecosystem = "rust"}, {{"cargo", "--version"}}, "tests/*.rs"},
      {"unknown ecosystem has no defaults", {.ecosystem = "cobol"}, {}, ""},
      {"case matters", {.ecosystem = "Go"}, {}, ""},
      {"own values win",
       {.preflight = {{"make", "deps"}, {}}, .test_glob = "*_spec.go"},
       {{"make", "deps"}, {}},
       "*_spec.go"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.repo.ResolvedPreflight(), c.preflight);
    EXPECT_EQ(c.repo.ResolvedTestGlob(), c.test_glob);
  }
}

TEST(ConfigTest, RepoNamesAndLimits) {
  Repo r{.owner = "acme", .name = "widgets"};
  EXPECT_EQ(r.FullName(), "acme/widgets");
  EXPECT_EQ(r.BaseBranch(), "main");
  r.base = "develop";
  EXPECT_EQ(r.BaseBranch(), "develop");

  // max_retries is still 0 here, which like the -1 below yields the global 5; the positive 2 then
  // replaces it.
  EXPECT_EQ(r.EffectiveMaxRetries(5), 5);
  r.max_retries = -1;
  EXPECT_EQ(r.EffectiveMaxRetries(5), 5);
  r.max_retries = 2;
  EXPECT_EQ(r.EffectiveMaxRetries(5), 2);

  r.protect = {"_test.go"};
  EXPECT_TRUE(r.Protected("a/b_test.go"));
  EXPECT_FALSE(r.Protected("a/b.go"));
  // The path has 7 characters and the suffix "_test.go" has 8, so an entry longer than the path
  // must simply not match.
  EXPECT_FALSE(r.Protected("test.go"));
  // One empty entry protects every path, even the empty one, whereas the empty list below protects
  // none.
  r.protect = {""};
  EXPECT_TRUE(r.Protected("a/b.go"));
  EXPECT_TRUE(r.Protected(""));
  r.protect = {};
  EXPECT_FALSE(r.Protected(""));
}

TEST(ConfigTest, DispatchLabels) {
  Dispatch d;
  EXPECT_THAT(d.LabelValues(), ElementsAre("agent:queued", "agent:working", "agent:waiting", "agent:pr",
                                           "agent:parked", "agent:dead"));
  EXPECT_EQ(d.StateLabel("parked"), "agent:parked");
  EXPECT_EQ(d.StateLabel("unknown"), "");

  // Traced in state order: queued, waiting and dead are not configured and working is empty, so
  // these four take defaults; pr gives "review", and parked repeats it and is dropped. "other" is
  // none of the six states, so LabelValues passes over it while StateLabel still finds it.
  d.labels = StringMap{{"pr", "review"}, {"parked", "review"}, {"working", ""}, {"other", "x"}};
  EXPECT_THAT(d.LabelValues(),
              ElementsAre("agent:queued", "agent:working", "agent:waiting", "review", "agent:dead"));
  EXPECT_EQ(d.StateLabel("working"), "agent:working");
  EXPECT_EQ(d.StateLabel("other"), "x");
  EXPECT_EQ(d.StateLabel("Parked"), "");

  // A configured label equal to another state's default is listed once.
  d.labels = StringMap{{"dead", "agent:queued"}};
  EXPECT_THAT(d.LabelValues(),
              ElementsAre("agent:queued", "agent:working", "agent:waiting", "agent:pr", "agent:parked"));
}

TEST(ConfigTest, ToConfigCopiesOnlyTheTaskPart) {
  TaskConfig tc;
  base::Error err = base::json::Unmarshal(
      R"({"models": null, "budgets": {"max_steps": 30, "wall_clock": "30m"},
          "dispatch": {"labels": {"pr": "review"}}, "diff_cap_lines": 400,
          "notify": {"webhook": "http://hook"}, "forge": {"host": "https://git.example"}})",
      tc);
  ASSERT_FALSE(err) << err.message();

  Config c = tc.ToConfig();
  EXPECT_FALSE(c.models.has_value());
  EXPECT_EQ(c.budgets.max_steps, 30);
  EXPECT_EQ(c.budgets.wall_clock.Std(), std::chrono::minutes(30));
  EXPECT_EQ(c.diff_cap_lines, 400);
  EXPECT_EQ(c.notify.webhook, "http://hook");
  // Comparing the whole Forge also shows that its type, token and token_env stayed empty.
  EXPECT_EQ(c.forge, (Forge{.host = "https://git.example"}));
  EXPECT_TRUE(c.providers.empty());
  EXPECT_TRUE(c.repos.empty());
  EXPECT_EQ(c.work_dir, "");

  // The copy is independent of its source.
  (*c.dispatch.labels)["pr"] = "changed";
  EXPECT_EQ(tc.dispatch.labels->at("pr"), "review");

  // ForTask is the inverse over the task's part.
  EXPECT_EQ(c.ForTask().models, std::nullopt);
  // The label was changed to "changed" above, so it has to be put back before the two task
  // configurations can compare equal.
  c.dispatch.labels = tc.dispatch.labels;
  EXPECT_EQ(c.ForTask(), tc);

  // An empty map is not the same as an absent one: it must arrive as a present map without
  // entries.
  tc.models = StringMap{};
  EXPECT_EQ(tc.ToConfig().models, StringMap{});
}

TEST(ConfigTest, IndexingDefaults) {
  // The trailing slash of the directory must not give a double slash in the joined paths.
  EXPECT_EQ(IndexingConfig{}.WithDefaults("/data/work/"),
            (IndexingConfig{.index_dir = "/data/work/indexes", .db_path = "/data/work/workspace-indexes.db"}));
  IndexingConfig own{.index_dir = "/idx", .db_path = "/db"};
  EXPECT_EQ(own.WithDefaults("/w"), own);
  // With no working directory the result is the relative "indexes", not "/indexes".
  EXPECT_EQ(IndexingConfig{}.WithDefaults("").index_dir, "indexes");
}

}  // namespace
}  // namespace ostrel::config
