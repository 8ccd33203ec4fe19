// System-prompt templates from task configurations: the template engine's
// parse and render, through the agent loop's own prompt building and over a
// record with every kind of value.
//
// Input: a template, then NUL-separated the extra rules the prompt carries.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "fuzz/check.h"
#include "vantry/agentloop/agentloop_internal.h"
#include "vantry/agentloop/template.h"

namespace agentloop = vantry::agentloop;
using agentloop::TemplateValue;

namespace {

TemplateValue Data(std::string extra) {
  TemplateValue inner;
  inner.kind = TemplateValue::Kind::kStruct;
  inner.type_name = "fuzz.Inner";
  inner.field_names = {"Name", "Empty"};
  inner.field_values = {TemplateValue::String("inner"), TemplateValue::List({})};
  TemplateValue v;
  v.kind = TemplateValue::Kind::kStruct;
  v.type_name = "fuzz.Data";
  v.field_names = {"WorkDir", "GateCommands", "ExtraRules", "ReadOnly", "Inner", "Blank"};
  v.field_values = {TemplateValue::String("/work"),
                    TemplateValue::List({"make test", "make lint"}),
                    TemplateValue::String(std::move(extra)),
                    TemplateValue::Bool(true),
                    inner,
                    TemplateValue::String("")};
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::vector<std::string_view> parts = ostrel::fuzz::SplitParts(ostrel::fuzz::Text(data, size), 2);
  std::string tmpl(parts[0]);
  std::string extra = parts.size() > 1 ? std::string(parts[1]) : "rules";

  base::Result<agentloop::Template> t = agentloop::Template::Parse("fuzz", tmpl);
  if (t.ok()) {
    base::Result<std::string> out = t->Execute(Data(extra));
    if (tmpl.find("{{") == std::string::npos) {
      FUZZ_CHECK(out.ok() && *out == tmpl, "a template without actions does not render as itself");
    }
    for (TemplateValue dot : {TemplateValue::String(extra), TemplateValue::Bool(false), TemplateValue::List({extra})}) {
      (void)t->Execute(dot);
    }
  } else {
    FUZZ_CHECK(t.error().message().starts_with("template: fuzz:"), "parse error: {}", t.error().message());
  }

  agentloop::Config cfg{.work_dir = "/work", .system_tmpl = tmpl, .mission = "mission", .extra_rules = extra};
  cfg.gate.commands.push_back({.name = "test", .argv = {"make", "test"}, .expect_failure = true});
  base::Result<agentloop::Messages> msgs = agentloop::buildMessages(base::Context::Background(), cfg);
  if (!tmpl.empty() && t.ok() != msgs.ok()) {
    // Parse failures show in both; execution failures only in the prompt.
    FUZZ_CHECK(t.ok() && !msgs.ok(), "prompt built from a template that does not parse");
  }
  return 0;
}
