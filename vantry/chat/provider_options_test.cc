#include "vantry/chat/provider_options.h"

#include <gtest/gtest.h>

namespace vantry::chat {
namespace testopts {

// An adapter's option record as adapters declare theirs.
struct effortOptions {
  std::string reasoning_effort;
  std::int64_t budget = 0;
  bool operator==(const effortOptions&) const = default;
};
void ToJSON(base::json::Writer& w, const effortOptions& o) {
  w.BeginObject();
  w.MemberOmitEmpty("reasoning_effort", o.reasoning_effort);
  w.MemberOmitEmpty("budget", o.budget);
  w.EndObject();
}
base::Error FromJSON(const base::json::Value& v, effortOptions& o) {
  return base::json::DecodeObject(v, "effortOptions", {{"reasoning_effort", o.reasoning_effort}, {"budget", o.budget}});
}

// Another adapter's record, with the same JSON key.
struct otherOptions {
  std::string reasoning_effort;
};
void ToJSON(base::json::Writer& w, const otherOptions& o) {
  w.BeginObject();
  w.Member("Reasoning_Effort", o.reasoning_effort);
  w.EndObject();
}

}  // namespace testopts

using testopts::effortOptions;

TEST(ProviderOptionsFor, Cases) {
  const std::string prefix = "chat.ProviderOptionsFor[testopts.effortOptions]: ";
  const struct {
    const char* name;
    ProviderOptions opts;
    std::string key;
    effortOptions want;
    std::string want_err;
  } cases[] = {
      {"no entry", {{"other", nlohmann::json{{"reasoning_effort", "high"}}}}, "mine", {}, ""},
      {"empty name ignores empty key", {{"", nlohmann::json{{"reasoning_effort", "high"}}}}, "", {}, ""},
      {"entry without value", {{"mine", ProviderOption()}}, "mine", {}, ""},
      {"typed by value", {{"mine", ProviderOption::Of(effortOptions{"low", 3})}}, "mine", {"low", 3}, ""},
      {"typed by reference",
       {{"mine", ProviderOption::Ref(std::make_shared<const effortOptions>(effortOptions{"mid", 1}))}}, "mine",
       {"mid", 1}, ""},
      {"null reference is zero", {{"mine", ProviderOption::Ref(std::shared_ptr<const effortOptions>())}}, "mine", {}, ""},
      {"generic object, keys folded",
       {{"mine", nlohmann::json{{"REASONING_EFFORT", "high"}, {"budget", 2}, {"unknown", 1}}}}, "mine", {"high", 2}, ""},
      {"generic null", {{"mine", nlohmann::json(nullptr)}}, "mine", {}, ""},
      {"record of another type", {{"mine", ProviderOption::Of(testopts::otherOptions{"max"})}}, "mine", {"max", 0}, ""},
      {"number where text expected", {{"mine", nlohmann::json{{"reasoning_effort", 5}}}}, "mine", {},
       prefix + "unmarshal: json: cannot unmarshal number into Go struct field effortOptions.reasoning_effort of type string"},
      {"a text cannot become a record", {{"mine", nlohmann::json("high")}}, "mine", {},
       prefix + "unmarshal: json: cannot unmarshal string into Go value of type effortOptions"},
      {"NaN cannot be written", {{"mine", nlohmann::json{{"budget", std::nan("")}}}}, "mine", {},
       prefix + "marshal: json: unsupported value: NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<effortOptions> got = ProviderOptionsFor<effortOptions>(c.opts, c.key);
    if (c.want_err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.want_err);
    }
  }
  EXPECT_TRUE(ProviderOptionsFor<effortOptions>(nullptr, "mine").ok());
}

TEST(ProviderOption, Writes) {
  ProviderOptions opts{{"b", ProviderOption::Of(effortOptions{"low", 0})},
                       {"a", nlohmann::json{{"z", 1}, {"y", "\xff"}}},
                       {"c", ProviderOption::Ref(std::shared_ptr<const effortOptions>())}};
  base::Result<std::string> got = base::json::Marshal(opts);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, R"({"a":{"y":"\ufffd","z":1},"b":{"reasoning_effort":"low"},"c":null})");
  EXPECT_EQ(opts.at("b").get<effortOptions>()->reasoning_effort, "low");
  EXPECT_EQ(opts.at("a").get<effortOptions>(), nullptr);
}

TEST(ContextHeaders, AlwaysNone) { EXPECT_TRUE(ContextHeaders(base::Context::Background()).empty()); }

}  // namespace vantry::chat
