// The system-prompt template engine: the subset of Go's text/template that
// prompt templates use, rendering byte for byte as Go does. Accepted actions:
// a field ("{{.Name}}") or the dot ("{{.}}") as output, "{{if X}}" and
// "{{range X}}" over a field or the dot, each with an optional "{{else}}",
// and "{{end}}". Truthiness is Go's: true, a non-empty text or a non-empty
// list. Any other action (functions, pipes, variables, comments, trim
// markers, "with", "else if", ...) is refused as a parse error.
// Package-private.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantry::agentloop {

// A value the template sees: a text, a boolean, a list of texts, or a record
// of named fields (printed as Go's %v prints a struct).
struct TemplateValue {
  enum class Kind { kString, kBool, kList, kStruct };
  Kind kind = Kind::kString;
  std::string str{};
  bool boolean = false;
  std::vector<std::string> list{};
  std::string type_name{};  // Go's qualified name of a record, for errors
  std::vector<std::string> field_names{};
  std::vector<TemplateValue> field_values{};

  static TemplateValue String(std::string s);
  static TemplateValue Bool(bool b);
  static TemplateValue List(std::vector<std::string> l);
};

// A parsed template; a cheap value to copy and safe to share.
class Template {
 public:
  // Go's parse errors ("template: <name>:<line>: unexpected EOF", ...). Unlike
  // Go, if and range nest at most 1000 deep ("... nested deeper than 1000
  // levels"), so that a hostile template cannot exhaust the stack.
  static base::Result<Template> Parse(std::string name, std::string_view text);
  // Renders with `data` as the dot. Errors as Go's execution errors
  // ("template: <name>:<line>:<col>: executing ... at <.X>: ...").
  base::Result<std::string> Execute(const TemplateValue& data) const;

  struct Node;

 private:
  std::string name_;
  std::string text_;
  std::shared_ptr<const std::vector<Node>> root_;
};

}  // namespace vantry::agentloop
