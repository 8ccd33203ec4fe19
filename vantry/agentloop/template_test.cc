// The system prompt against Go's text/template: the built-in template for
// every kind of run, and custom templates within the engine's subset.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/testsupport/golden.h"
#include "vantry/agentloop/agentloop_internal.h"
#include "vantry/agentloop/template.h"

namespace vantry::agentloop {
namespace {

// A gate command as the golden file stores it, kept apart from GateCommand so that decoding needs
// nothing from the production type.
struct GoldenCommand {
  std::string name;
  std::vector<std::string> argv;
  bool expect_failure = false;
};
base::Error FromJSON(const base::json::Value& v, GoldenCommand& c) {
  return base::json::DecodeObject(v, "Command",
                                  {{"name", c.name}, {"argv", c.argv}, {"expect_failure", c.expect_failure}});
}

// One recorded case: the inputs of a run, then the output or the error expected from it. An empty
// parse_error or exec_error means that no such error is expected.
struct GoldenCase {
  std::string name, tmpl, work_dir, extra_rules, output, parse_error, exec_error;
  std::vector<GoldenCommand> gate;
  bool read_only = false;
};
base::Error FromJSON(const base::json::Value& v, GoldenCase& c) {
  return base::json::DecodeObject(v, "Case",
                                  {{"name", c.name},
                                   {"template", c.tmpl},
                                   {"work_dir", c.work_dir},
                                   {"gate", c.gate},
                                   {"extra_rules", c.extra_rules},
                                   {"read_only", c.read_only},
                                   {"output", c.output},
                                   {"parse_error", c.parse_error},
                                   {"exec_error", c.exec_error}});
}

// Replaces the first occurrence only, and returns the text unchanged when there is none.
std::string Replace(std::string s, std::string_view from, std::string_view to) {
  if (auto i = s.find(from); i != std::string::npos) s.replace(i, from.size(), to);
  return s;
}

// Goes through buildMessages and not the engine alone, so the choice of template, the data built
// from the config and the error prefixes are checked as well. A case with an empty template
// exercises the built-in one.
TEST(SystemPrompt, MatchesGoTextTemplate) {
  std::vector<GoldenCase> cases;
  ASSERT_FALSE(base::json::Unmarshal(base::testsupport::ReadGoldenFile("vantry/agentloop/testdata/prompt_golden.json"),
                                     cases));
  // Guards against a golden file that decodes to few or no cases, with which the loop below would
  // pass while checking little.
  ASSERT_GT(cases.size(), 30u);
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg{.work_dir = c.work_dir, .system_tmpl = c.tmpl, .mission = "m", .extra_rules = c.extra_rules,
               .read_only = c.read_only};
    for (const GoldenCommand& g : c.gate) cfg.gate.commands.push_back({g.name, g.argv, g.expect_failure});
    auto msgs = buildMessages(base::Context::Background(), cfg);
    if (!c.parse_error.empty()) {
      ASSERT_FALSE(msgs.ok());
      EXPECT_EQ(msgs.error().message(), "agentloop: parse system template: " + c.parse_error);
    } else if (!c.exec_error.empty()) {
      ASSERT_FALSE(msgs.ok());
      // The golden errors name the record type main.PromptData, while promptData calls it
      // agentloop.PromptData, so the name is swapped before comparing.
      EXPECT_EQ(msgs.error().message(), "agentloop: render system template: " +
                                            Replace(c.exec_error, "main.PromptData", "agentloop.PromptData"));
    } else {
      ASSERT_TRUE(msgs.ok()) << msgs.error().message();
      EXPECT_EQ(msgs->system, c.output);
    }
  }
}

// Pins the byte length and the number of newlines, so an edit to the built-in text that changes
// either has to be repeated here.
TEST(SystemPrompt, BuiltinTemplateIsExact) {
  EXPECT_EQ(kSystemTemplate.size(), 808u);
  EXPECT_EQ(std::count(kSystemTemplate.begin(), kSystemTemplate.end(), '\n'), 11);
}

// Actions are checked while lexing, before any nesting is looked at. That is why "{{end .X}}" is
// reported as unsupported and not as an unexpected end, and why "{{with .ExtraRules}}" fails at
// its opening action.
TEST(Template, RefusesActionsOutsideTheSubset) {
  for (std::string_view src : {
           "{{printf \"%s\" .WorkDir}}", "{{- .WorkDir}}", "{{.WorkDir -}}", "{{/* note */}}",
           "{{with .ExtraRules}}x{{end}}", "{{.WorkDir | printf}}", "{{$x := .WorkDir}}",
           "{{if .ReadOnly}}a{{else if .ExtraRules}}b{{end}}", "{{template \"x\"}}", "{{len .GateCommands}}",
           "{{.WorkDir.Len}}", "{{if .A .B}}x{{end}}", "{{end .X}}", "{{\"text\"}}", "{{1}}", "{{true}}",
           "{{define \"x\"}}y{{end}}", "{{block \"x\" .}}y{{end}}", "{{range $i, $e := .GateCommands}}{{end}}",
       }) {
    SCOPED_TRACE(src);
    auto t = Template::Parse("system", src);
    ASSERT_FALSE(t.ok());
    EXPECT_TRUE(t.error().message().starts_with("template: system:1: unsupported action ")) << t.error().message();
  }
  auto t = Template::Parse("system", "line\n\n{{nope}}");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(),
            "template: system:3: unsupported action \"{{nope}}\" (only fields, \".\", if, range, else and end)");
}

TEST(Template, NestingIsBounded) {
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // Exactly 1000 levels, the deepest nesting allowed. The dot stays true all the way down, so the
  // "x" in the innermost body is printed and none of the empty else branches are taken.
  auto ok = Template::Parse("deep", repeat("{{if .}}", 1000) + "x" + repeat("{{else}}{{end}}", 1000));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  auto out = ok->Execute(TemplateValue::Bool(true));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "x");
  // One level more, or a hundred thousand (which once overflowed the stack), is
  // refused while parsing, whether the levels nest in bodies or in else branches.
  for (std::string_view open : {"{{if .}}", "{{range .}}", "{{if .}}{{else}}"}) {
    for (int levels : {1001, 100000}) {
      SCOPED_TRACE(std::string(open) + " x" + std::to_string(levels));
      auto t = Template::Parse("deep", "\n" + repeat(open, levels) + repeat("{{end}}", levels));
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().message(), "template: deep:2: if and range nested deeper than 1000 levels");
    }
  }
}

// The source string dies when the lambda returns, so the renders below work only if the template
// kept its own copy.
TEST(Template, ReusableAndIndependentOfTheSourceText) {
  auto t = [] {
    std::string src = "{{range .}}<{{.}}>{{end}}";
    return Template::Parse("x", src);
  }();
  ASSERT_TRUE(t.ok());
  // The second round would print "<a><b><a><b>" if output were carried over between calls.
  for (int i = 0; i < 2; ++i) {
    auto out = t->Execute(TemplateValue::List({"a", "b"}));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, "<a><b>");
  }
}

}  // namespace
}  // namespace vantry::agentloop
