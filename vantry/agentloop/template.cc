/*
 * Turns template text into output in three passes: Lex cuts the text into a flat list of items,
 * ParseList and ParseBranches build a tree of nodes from it, and Executor walks the tree against a
 * current value, the dot. Parser and Executor only view the name and text that the Template owns,
 * while nodes hold their own strings. Items and nodes carry byte offsets from which error
 * positions are worked out. Both parsing and execution stop at the first error, and a failed
 * execution returns no partial output.
 */
#include "vantry/agentloop/template.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/text.h"

namespace vantry::agentloop {

TemplateValue TemplateValue::String(std::string s) {
  TemplateValue v;
  v.kind = Kind::kString;
  v.str = std::move(s);
  return v;
}

TemplateValue TemplateValue::Bool(bool b) {
  TemplateValue v;
  v.kind = Kind::kBool;
  v.boolean = b;
  return v;
}

TemplateValue TemplateValue::List(std::vector<std::string> l) {
  TemplateValue v;
  v.kind = Kind::kList;
  v.list = std::move(l);
  return v;
}

// A kIf node renders body or else_body by the truth of its field; a kRange node renders body once
// per element, or else_body for an empty list. Text nodes leave pos at 0, since rendering them
// cannot fail.
struct Template::Node {
  enum class Kind { kText, kField, kIf, kRange };
  Kind kind = Kind::kText;
  std::string text{};     // kText: the text; otherwise the field ("." or ".Name")
  std::size_t pos = 0;    // byte offset of the field in the template text
  std::vector<Node> body{};
  std::vector<Node> else_body{};
};

namespace {

using Node = Template::Node;

// One lexed item of the template.
struct Item {
  enum class Kind { kText, kField, kIf, kRange, kElse, kEnd, kEOF };
  Kind kind = Kind::kEOF;
  std::size_t pos = 0;        // where the item's word starts
  std::string text{};         // text, or the field
  std::size_t field_pos = 0;  // kIf / kRange: where the field starts
};

// Parsing, executing and freeing a template recurse once per nested if or
// range; a bound keeps a hostile template from exhausting the stack.
constexpr int kMaxNesting = 1000;

bool IsActionSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Accepts "." or a dot followed by an ASCII identifier. ".Work_2" passes, ".2x" fails on its first
// character after the dot, and ".A.B" fails on the second dot, so chains of fields are refused.
bool IsField(std::string_view w) {
  if (w.empty() || w[0] != '.') return false;
  if (w.size() == 1) return true;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!alpha(w[1])) return false;
  return std::all_of(w.begin() + 1, w.end(), [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); });
}

class Parser {
 public:
  Parser(std::string_view name, std::string_view text) : name_(name), text_(text) {}

  base::Result<std::vector<Node>> Run() {
    if (base::Error err = Lex(); err) return err;
    std::vector<Node> root;
    Item::Kind stop = Item::Kind::kEOF;
    if (base::Error err = ParseList(root, stop, 0); err) return err;
    // ParseList has already consumed the item that stopped it, hence next_ - 1. At the top level
    // only the end of the text may stop the list, because an else or end here belongs to no open
    // if or range.
    if (stop == Item::Kind::kElse) return Fail(items_[next_ - 1].pos, "unexpected {{else}}");
    if (stop == Item::Kind::kEnd) return Fail(items_[next_ - 1].pos, "unexpected {{end}}");
    return root;
  }

 private:
  int Line(std::size_t pos) const {
    return 1 + static_cast<int>(std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
  }

  base::Error Fail(std::size_t pos, std::string_view msg) const {
    return base::Error::New(fmt::format("template: {}:{}: {}", name_, Line(pos), msg));
  }

  base::Error Lex() {
    std::size_t pos = 0;
    while (pos < text_.size()) {
      std::size_t open = text_.find("{{", pos);
      if (open == std::string_view::npos) open = text_.size();
      // Empty stretches make no item, so "{{.A}}{{.B}}" lexes to two fields and the end mark.
      if (open > pos) items_.push_back({Item::Kind::kText, pos, std::string(text_.substr(pos, open - pos))});
      if (open == text_.size()) break;
      std::size_t close = text_.find("}}", open + 2);
      if (close == std::string_view::npos) {
        // The error is placed at the end of the text and names the opening line only when it
        // differs. For "a\n{{.X\n" in a template named n, this gives "template: n:3: unclosed
        // action started at n:2".
        int start = Line(open), end = Line(text_.size());
        std::string msg = "unclosed action";
        if (start != end) msg += fmt::format(" started at {}:{}", name_, start);
        return Fail(text_.size(), msg);
      }
      if (base::Error err = LexAction(open, close); err) return err;
      pos = close + 2;
    }
    // ParseList indexes the items without a bounds check and relies on this last one to stop it.
    items_.push_back({Item::Kind::kEOF, text_.size()});
    return {};
  }

  // Splits one action into words and keeps it only when it is in the subset.
  base::Error LexAction(std::size_t open, std::size_t close) {
    std::vector<std::pair<std::size_t, std::string_view>> words;
    std::size_t i = open + 2;
    while (i < close) {
      if (IsActionSpace(text_[i])) {
        ++i;
        continue;
      }
      std::size_t start = i;
      while (i < close && !IsActionSpace(text_[i])) ++i;
      words.emplace_back(start, text_.substr(start, i - start));
    }
    // Reached by "{{}}" and by an action holding only white space.
    if (words.empty()) return Fail(close, "missing value for command");
    std::string_view head = words[0].second;
    if (head == "if" || head == "range") {
      if (words.size() == 1) return Fail(close, fmt::format("missing value for {}", head));
      // With more words, or an operand that is not a field, control falls out of this branch to
      // the unsupported error at the end.
      if (words.size() == 2 && IsField(words[1].second)) {
        items_.push_back({head == "if" ? Item::Kind::kIf : Item::Kind::kRange, words[0].first,
                          std::string(words[1].second), words[1].first});
        return {};
      }
    } else if ((head == "else" || head == "end") && words.size() == 1) {
      items_.push_back({head == "else" ? Item::Kind::kElse : Item::Kind::kEnd, words[0].first});
      return {};
    } else if (words.size() == 1 && IsField(head)) {
      items_.push_back({Item::Kind::kField, words[0].first, std::string(head)});
      return {};
    }
    // Quotes the whole action with its braces, as written in the template.
    std::string action(text_.substr(open, close + 2 - open));
    return Fail(open, fmt::format("unsupported action {} (only fields, \".\", if, range, else and end)",
                                  base::Quote(action)));
  }

  // Parses nodes until else, end or the end of the text; `stop` says which.
  // `depth` counts the if and range actions that enclose the list.
  base::Error ParseList(std::vector<Node>& out, Item::Kind& stop, int depth) {
    while (true) {
      // The reference stays valid through the recursion below, because items_ no longer grows once
      // Lex is done.
      const Item& it = items_[next_++];
      switch (it.kind) {
        case Item::Kind::kText:
          out.push_back({Node::Kind::kText, it.text});
          break;
        case Item::Kind::kField:
          out.push_back({Node::Kind::kField, it.text, it.pos});
          break;
        case Item::Kind::kIf:
        case Item::Kind::kRange: {
          // The outermost if or range sees depth 0, so the 1000th level sees 999 and passes, and
          // the 1001st sees 1000 and is refused.
          if (depth >= kMaxNesting) {
            return Fail(it.pos, fmt::format("if and range nested deeper than {} levels", kMaxNesting));
          }
          // Takes the offset of the field, not of the word before it, so that an execution error
          // points at the field.
          Node n{it.kind == Item::Kind::kIf ? Node::Kind::kIf : Node::Kind::kRange, it.text, it.field_pos};
          if (base::Error err = ParseBranches(n, depth + 1); err) return err;
          out.push_back(std::move(n));
          break;
        }
        case Item::Kind::kElse:
        case Item::Kind::kEnd:
        case Item::Kind::kEOF:
          stop = it.kind;
          return {};
      }
    }
  }

  // Fills both branches of an if or range whose opening item is already consumed. In "{{if
  // .A}}x{{else}}y{{end}}" the first list stops at else with "x" in body, and the second stops at
  // end with "y" in else_body.
  base::Error ParseBranches(Node& n, int depth) {
    Item::Kind stop = Item::Kind::kEOF;
    if (base::Error err = ParseList(n.body, stop, depth); err) return err;
    if (stop == Item::Kind::kElse) {
      // The else branch gets the same depth as the body, so nesting through else counts towards
      // the limit too.
      if (base::Error err = ParseList(n.else_body, stop, depth); err) return err;
      if (stop == Item::Kind::kElse) return Fail(items_[next_ - 1].pos, "expected end; found {{else}}");
    }
    // Covers a missing end after either branch.
    if (stop == Item::Kind::kEOF) return Fail(text_.size(), "unexpected EOF");
    return {};
  }

  std::string_view name_;
  std::string_view text_;
  std::vector<Item> items_;
  std::size_t next_ = 0;
};

std::string Print(const TemplateValue& v) {
  switch (v.kind) {
    case TemplateValue::Kind::kString:
      return v.str;
    case TemplateValue::Kind::kBool:
      return v.boolean ? "true" : "false";
    case TemplateValue::Kind::kList:
      return fmt::format("[{}]", fmt::join(v.list, " "));
    case TemplateValue::Kind::kStruct: {
      std::vector<std::string> parts;
      for (const TemplateValue& f : v.field_values) parts.push_back(Print(f));
      // The doubled braces are literal ones for fmt, so a record with fields "a" and true prints
      // as "{a true}".
      return fmt::format("{{{}}}", fmt::join(parts, " "));
    }
  }
  return {};
}

// Chooses the branch of an if. Only emptiness matters for a string, so the text "false" counts as
// true.
bool Truth(const TemplateValue& v) {
  switch (v.kind) {
    case TemplateValue::Kind::kString:
      return !v.str.empty();
    case TemplateValue::Kind::kBool:
      return v.boolean;
    case TemplateValue::Kind::kList:
      return !v.list.empty();
    case TemplateValue::Kind::kStruct:
      return true;
  }
  return false;
}

std::string GoTypeName(const TemplateValue& v) {
  switch (v.kind) {
    case TemplateValue::Kind::kString:
      return "string";
    case TemplateValue::Kind::kBool:
      return "bool";
    case TemplateValue::Kind::kList:
      return "[]string";
    case TemplateValue::Kind::kStruct:
      return v.type_name;
  }
  return {};
}

// Renders one template once: every level of the recursion appends to the same out_, so an instance
// must not be reused for a second render.
class Executor {
 public:
  Executor(std::string_view name, std::string_view text) : name_(name), text_(text) {}

  base::Error Walk(const std::vector<Node>& nodes, const TemplateValue& dot) {
    for (const Node& n : nodes) {
      if (n.kind == Node::Kind::kText) {
        out_ += n.text;
        continue;
      }
      // The pointer leads into dot or one of its field values, so nothing is copied, and dot must
      // outlive its use here.
      const TemplateValue* v = Resolve(n, dot);
      if (!v) return err_;
      switch (n.kind) {
        case Node::Kind::kField:
          out_ += Print(*v);
          break;
        case Node::Kind::kIf:
          if (base::Error err = Walk(Truth(*v) ? n.body : n.else_body, dot); err) return err;
          break;
        case Node::Kind::kRange: {
          // Even a non-empty string cannot be ranged over; the message shows the value, not its
          // type.
          if (v->kind != TemplateValue::Kind::kList) return Fail(n, "range can't iterate over " + Print(*v));
          if (v->list.empty()) {
            if (base::Error err = Walk(n.else_body, dot); err) return err;
            break;
          }
          for (const std::string& elem : v->list) {
            // Inside the body the dot is the element, a plain string, so the outer record's fields
            // are out of reach and ".Name" fails there. An empty list never runs the body and so
            // never raises that error.
            if (base::Error err = Walk(n.body, TemplateValue::String(elem)); err) return err;
          }
          break;
        }
        // Not reached, as text nodes are handled before the switch.
        case Node::Kind::kText:
          break;
      }
    }
    return {};
  }

  std::string& out() { return out_; }

 private:
  // The value of the node's field evaluated on dot; null with err_ set when
  // dot has no such field.
  const TemplateValue* Resolve(const Node& n, const TemplateValue& dot) {
    if (n.text == ".") return &dot;
    std::string_view field = std::string_view(n.text).substr(1);
    if (dot.kind == TemplateValue::Kind::kStruct) {
      for (std::size_t i = 0; i < dot.field_names.size(); ++i) {
        // The index is checked against field_names only, so field_values must be at least as long.
        if (dot.field_names[i] == field) return &dot.field_values[i];
      }
    }
    err_ = Fail(n, fmt::format("can't evaluate field {} in type {}", field, GoTypeName(dot)));
    return nullptr;
  }

  base::Error Fail(const Node& n, std::string_view msg) const {
    std::string_view before = text_.substr(0, n.pos);
    int line = 1 + static_cast<int>(std::count(before.begin(), before.end(), '\n'));
    std::size_t nl = before.rfind('\n');
    std::size_t col = nl == std::string_view::npos ? n.pos : n.pos - nl - 1;
    return base::Error::New(
        fmt::format("template: {}:{}:{}: executing \"{}\" at <{}>: {}", name_, line, col, name_, n.text, msg));
  }

  std::string_view name_;
  std::string_view text_;
  std::string out_;
  base::Error err_;
};

}  // namespace

base::Result<Template> Template::Parse(std::string name, std::string_view text) {
  Template t;
  t.name_ = std::move(name);
  t.text_ = std::string(text);
  // The parser views t's own copies of the name and text, not the caller's, and is gone before t
  // is returned.
  auto nodes = Parser(t.name_, t.text_).Run();
  if (!nodes.ok()) return nodes.error();
  // The tree is const and shared, so copies of the template point to the same nodes.
  t.root_ = std::make_shared<const std::vector<Node>>(std::move(*nodes));
  return t;
}

base::Result<std::string> Template::Execute(const TemplateValue& data) const {
  // Output and error state belong to this call, so one template can be executed again and again.
  Executor ex(name_, text_);
  if (base::Error err = ex.Walk(*root_, data); err) return err;
  return std::move(ex.out());
}

}  // namespace vantry::agentloop
