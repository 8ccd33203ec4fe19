// Go's flag package for command lines: string and bool flags with "-name value",
// "-name=value" (one or two hyphens), "--" and the first non-flag argument
// ending the flags, and Go's usage and error texts. Parse reports; it never
// exits the process.
//
// A FlagSet is not thread-safe; define and parse from one thread.
#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// Parse returns it for "-h", "-help" or "--help" when no such flag is defined;
// the usage has been printed (a program exits with status 0).
inline constexpr Sentinel ErrHelp{"flag: help requested"};

class FlagSet {
 public:
  // `name` heads the usage ("Usage of <name>:"; "Usage:" when empty).
  // Messages go to standard error until SetOutput.
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Where usage and error messages are written. Borrowed: `out` must outlive
  // every later Parse, Usage or PrintDefaults call.
  void SetOutput(std::ostream& out) { out_ = &out; }

  // Define a flag and return where its value lives, valid as long as the set.
  // A name may be defined once (asserts otherwise). A back-quoted word in
  // `usage` names the flag's argument in the usage text.
  std::string* String(std::string name, std::string default_value, std::string usage);
  bool* Bool(std::string name, bool default_value, std::string usage);

  // Parses `args` (without the program name). Returns success; ErrHelp; or an
  // error with Go's text ("flag provided but not defined: -x", "flag needs an
  // argument: -x", "bad flag syntax: ---x", "invalid boolean value ...") after
  // writing that text and the usage to the output (a program exits with 2).
  Error Parse(std::vector<std::string> args);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  // "Usage of <name>:" followed by PrintDefaults.
  void Usage() const;
  // Each flag sorted by name: "  -name type", then "\n    \t" and the usage,
  // with " (default ...)" when the default is not the zero value.
  void PrintDefaults() const;

 private:
  struct Flag {
    std::string usage;
    std::string default_text;
    bool is_bool = false;
    std::string string_value;
    bool bool_value = false;
  };
  Flag& Define(std::string name, std::string usage);
  // Go's parseOne: consumes one flag from args_; false when the flags ended.
  bool ParseOne(Error& err);
  Error Fail(std::string message) const;

  std::string name_;
  std::ostream* out_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> args_;
};

}  // namespace base
