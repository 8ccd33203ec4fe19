#include "internal/workflow/wfextract/wfextract.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "base/json.h"
#include "internal/workflow/agent_stage.h"

namespace ostrel::workflow::wfextract {
namespace {

// The helpers the script's side runs without a crossing (GateFromRepo, the
// repository entry's methods) give what the worker's own give, case for case;
// the helper's Go test reads the same file.
TEST(PureHelpers, AgreeWithTheScriptSide) {
  std::ifstream in("tools/scripthelper/internal/workflow/testdata/pure_helpers.json");
  ASSERT_TRUE(in) << "run from the repository root";
  std::stringstream text;
  text << in.rdbuf();
  const nlohmann::json cases = nlohmann::json::parse(text.str());
  for (const auto& c : cases["gate_from_repo"]) {
    SCOPED_TRACE(c.dump());
    config::Repo repo;
    config::Budgets budgets;
    ASSERT_FALSE(base::json::Unmarshal(c["repo"].dump(), repo));
    ASSERT_FALSE(base::json::Unmarshal(c["budgets"].dump(), budgets));
    auto got = base::json::Marshal(GateFromRepo(repo, budgets));
    ASSERT_TRUE(got.ok());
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
}

}  // namespace
}  // namespace ostrel::workflow::wfextract
