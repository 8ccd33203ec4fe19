#include "base/flag.h"

#include <cassert>
#include <iostream>
#include <optional>

#include "base/text.h"

namespace base {
namespace {

// strconv.ParseBool.
std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(&std::cerr) {}

FlagSet::Flag& FlagSet::Define(std::string name, std::string usage) {
  auto [it, inserted] = flags_.try_emplace(std::move(name));
  assert(inserted && "flag redefined");
  it->second.usage = std::move(usage);
  return it->second;
}

std::string* FlagSet::String(std::string name, std::string default_value, std::string usage) {
  Flag& f = Define(std::move(name), std::move(usage));
  f.default_text = default_value;
  f.string_value = std::move(default_value);
  return &f.string_value;
}

bool* FlagSet::Bool(std::string name, bool default_value, std::string usage) {
  Flag& f = Define(std::move(name), std::move(usage));
  f.is_bool = true;
  f.default_text = default_value ? "true" : "false";
  f.bool_value = default_value;
  return &f.bool_value;
}

Error FlagSet::Fail(std::string message) const {
  *out_ << message << '\n';
  Usage();
  return Error::New(std::move(message));
}

bool FlagSet::ParseOne(Error& err) {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    ++minuses;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    err = Fail("bad flag syntax: " + s);
    return false;
  }
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  const auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") {
      Usage();
      err = ErrHelp;
      return false;
    }
    err = Fail("flag provided but not defined: -" + name);
    return false;
  }
  Flag& flag = it->second;
  if (flag.is_bool) {  // needs no argument; only "-name=value" sets one
    const std::optional<bool> v = has_value ? ParseBool(value) : true;
    flag.bool_value = v.value_or(false);  // Go stores false for a bad value too
    if (!v) {
      err = Fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
      return false;
    }
    return true;
  }
  if (!has_value && !args_.empty()) {
    value = std::move(args_.front());
    args_.erase(args_.begin());
    has_value = true;
  }
  if (!has_value) {
    err = Fail("flag needs an argument: -" + name);
    return false;
  }
  flag.string_value = std::move(value);
  return true;
}

Error FlagSet::Parse(std::vector<std::string> args) {
  args_ = std::move(args);
  Error err;
  while (ParseOne(err)) {
  }
  return err;
}

void FlagSet::Usage() const {
  if (name_.empty()) {
    *out_ << "Usage:\n";
  } else {
    *out_ << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

void FlagSet::PrintDefaults() const {
  for (const auto& [name, flag] : flags_) {
    // The argument's name is the first back-quoted word of the usage (the
    // quotes dropped), else the flag's type.
    std::string usage = flag.usage;
    std::string arg = flag.is_bool ? "" : "string";
    if (const size_t open = usage.find('`'); open != std::string::npos) {
      if (const size_t close = usage.find('`', open + 1); close != std::string::npos) {
        arg = usage.substr(open + 1, close - open - 1);
        usage.erase(close, 1);
        usage.erase(open, 1);
      }
    }
    std::string line = "  -" + name;
    if (!arg.empty()) line += " " + arg;
    // A one-letter bool keeps its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    if (flag.is_bool) {
      if (flag.default_text != "false") line += " (default " + flag.default_text + ")";
    } else if (!flag.default_text.empty()) {
      line += " (default " + Quote(flag.default_text) + ")";
    }
    *out_ << line << '\n';
  }
}

}  // namespace base
