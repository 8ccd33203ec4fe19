/*
 * Checks two things: that the C++ configuration helpers give the results stored in a shared JSON
 * case file, and that a RunScope prepares a gate helper with the right environment. The first test
 * walks the file group by group, decodes each case's inputs into config types, calls the helper
 * and compares its result with the stored answer. The second writes a small Go gate to a temporary
 * directory and lets the gate report whether it can see an environment variable. The tests share
 * no state.
 */
#include "internal/workflow/wfextract/wfextract.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/json.h"
#include "base/testsupport/temp.h"
#include "internal/gate/gateeval/gateeval.h"
#include "internal/workflow/agent_stage.h"

namespace ostrel::workflow::wfextract {
namespace {

// The helpers the script's side runs without a crossing (GateFromRepo, the
// configuration records' methods and ToConfig's JSON form) give what the
// worker's own give, case for case; the helper's Go test reads the same file.
TEST(PureHelpers, AgreeWithTheScriptSide) {
  std::ifstream in("tools/scripthelper/internal/workflow/testdata/pure_helpers.json");
  ASSERT_TRUE(in) << "run from the repository root";
  std::stringstream text;
  text << in.rdbuf();
  const nlohmann::json cases = nlohmann::json::parse(text.str());
  // `cases` is const, so operator[] cannot add a missing key: each group and field read below has
  // to exist in the file. A failed ASSERT ends the whole test, while a failed EXPECT lets the
  // remaining cases run.
  for (const auto& c : cases["gate_from_repo"]) {
    SCOPED_TRACE(c.dump());
    config::Repo repo;
    config::Budgets budgets;
    ASSERT_FALSE(base::json::Unmarshal(c["repo"].dump(), repo));
    ASSERT_FALSE(base::json::Unmarshal(c["budgets"].dump(), budgets));
    auto got = base::json::Marshal(GateFromRepo(repo, budgets));
    ASSERT_TRUE(got.ok());
    // Both sides are compared as parsed JSON, so key order and spacing do not matter.
    EXPECT_EQ(nlohmann::json::parse(*got), c["gate"]);
  }
  for (const auto& c : cases["repo"]) {
    SCOPED_TRACE(c.dump());
    config::Repo repo;
    ASSERT_FALSE(base::json::Unmarshal(c["repo"].dump(), repo));
    EXPECT_EQ(repo.FullName(), c["full_name"]);
    EXPECT_EQ(repo.BaseBranch(), c["base_branch"]);
    for (const auto& [path, want] : c["protected"].items()) EXPECT_EQ(repo.Protected(path), want.get<bool>()) << path;
    EXPECT_EQ(repo.EffectiveMaxRetries(c["max_retries"]["global"].get<std::int64_t>()),
              c["max_retries"]["want"].get<std::int64_t>());
  }
  for (const auto& c : cases["resolved"]) {
    SCOPED_TRACE(c.dump());
    config::Repo repo;
    ASSERT_FALSE(base::json::Unmarshal(c["repo"].dump(), repo));
    EXPECT_EQ(repo.ResolvedPreflight(), c["preflight"].get<std::vector<config::Argv>>());
    EXPECT_EQ(repo.ResolvedTestGlob(), c["test_glob"]);
  }
  for (const auto& c : cases["dispatch"]) {
    SCOPED_TRACE(c.dump());
    config::Dispatch d;
    ASSERT_FALSE(base::json::Unmarshal(c["dispatch"].dump(), d));
    for (const auto& [state, want] : c["labels"].items()) EXPECT_EQ(d.StateLabel(state), want) << state;
    EXPECT_EQ(d.LabelValues(), c["values"].get<std::vector<std::string>>());
  }
  for (const auto& c : cases["duration"]) {
    SCOPED_TRACE(c.dump());
    config::Duration d;
    // The case holds the JSON text itself as a string, so it is decoded without dump(), which
    // would quote it a second time.
    ASSERT_FALSE(base::json::Unmarshal(c["json"].get<std::string>(), d));
    EXPECT_EQ(d.Std().count(), c["ns"].get<std::int64_t>());
    EXPECT_EQ(d.String(), c["text"]);
  }
  for (const auto& c : cases["indexing"]) {
    SCOPED_TRACE(c.dump());
    config::IndexingConfig in, want;
    ASSERT_FALSE(base::json::Unmarshal(c["indexing"].dump(), in));
    ASSERT_FALSE(base::json::Unmarshal(c["want"].dump(), want));
    EXPECT_EQ(in.WithDefaults(c["work_dir"].get<std::string>()), want);
  }
  for (const auto& c : cases["to_config"]) {
    SCOPED_TRACE(c.dump());
    config::TaskConfig tc;
    ASSERT_FALSE(base::json::Unmarshal(c["task_config"].dump(), tc));
    auto got = base::json::Marshal(tc.ToConfig());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(nlohmann::json::parse(*got), c["config"]);
    // Converting to a Config and back must lose nothing a task configuration holds.
    EXPECT_EQ(tc.ToConfig().ForTask(), tc);
  }
}

// A run's scope opened with the run's context makes the run's gate helper
// ahead, in that context's environment, and the run's gate takes it.
TEST(RunScope, MakesTheRunsGateHelperAhead) {
  ::setenv("RUN_SCOPE_KEY", "k", 1);
  base::testsupport::TempDir dir;
  // The gate returns one finding when its own process environment holds the key and none
  // otherwise, so the number of findings shows what the helper was started with.
  ASSERT_FALSE(base::testsupport::WriteFile(dir.path() + "/.ostrel/gate.go", R"(package gate
import ("os"; "strings"; "ostrel-core/internal/gate")
func Check(c gate.GateContext) []gate.Finding {
	env, _ := os.ReadFile("/proc/self/environ")
	for _, kv := range strings.Split(string(env), "\x00") {
		if strings.HasPrefix(kv, "RUN_SCOPE_KEY=") { return []gate.Finding{{Message: kv}} }
	}
	return nil
})"));
  const base::Context bg = base::Context::Background();
  for (bool with_ctx : {false, true}) {
    SCOPED_TRACE(with_ctx);
    // Held in an optional so that either constructor can be chosen while the scope still lives
    // through Evaluate; it ends with the iteration, before the next one opens its own.
    std::optional<RunScope> run;
    if (with_ctx) {
      run.emplace(base::WithWithheldEnv(bg, {"RUN_SCOPE_KEY"}));
    } else {
      run.emplace();
    }
    // Evaluate gets the plain background context both times, so only the scope's context can make
    // the results differ.
    auto r = gateeval::Evaluate(bg, {.dir = dir.path()});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->size(), with_ctx ? 0u : 1u);  // the spare withholds the key
  }
  ::unsetenv("RUN_SCOPE_KEY");
}

}  // namespace
}  // namespace ostrel::workflow::wfextract
