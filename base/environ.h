// The process's environment and the secrets in it. Secrets are taken out of
// the environment once at start (TakeFromEnvironment): their values live only
// in this process's memory, served by LookupEnv, and nothing of them is left in
// the original environment block that /proc/<pid>/environ shows. Children get
// the environment minus every withheld name (DefaultChildEnv).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// Takes every variable whose name `take` accepts out of the environment: the
// first value under each name (the one getenv would give) is kept in this
// process's memory, the variable is removed from `environ`, each of its
// entries in the original environment block is overwritten with zero bytes,
// and the name is withheld from children. LookupEnv serves the kept values;
// getenv no longer sees them. A name taken again replaces the kept value.
// Rewrites `environ` and the block without any lock: call it from main before
// any other thread starts.
void TakeFromEnvironment(const std::function<bool(std::string_view name)>& take);

// The value of an environment variable: the value taken out by
// TakeFromEnvironment when there is one, else the environment's own; nullopt
// when neither has the name. Use it in place of getenv for any name that may
// hold a secret. A name holding '=' or a NUL byte is never set. Thread-safe
// (as getenv is: against no concurrent setenv).
std::optional<std::string> LookupEnv(std::string_view name);

// Adds `name` to the process-wide set of environment variables that never reach
// a child through DefaultChildEnv (the secrets taken at start, the bus
// settings). The set only grows, so names that only one run must hide go on
// that run's context instead (base::WithWithheldEnv). Thread-safe.
void WithholdEnv(std::string_view name);
// Whether `name` is withheld. Thread-safe.
bool IsWithheld(std::string_view name);

// The process's own environment ("NAME=value" entries, read at call time) minus
// the withheld names and the names in `also_withheld` (a run's own, from
// Context::WithheldEnv). Variables taken out at start are no longer in it at
// all.
std::vector<std::string> DefaultChildEnv(const std::vector<std::string>& also_withheld = {});
// DefaultChildEnv with each override set (replacing an entry of the same name or
// appended). Overrides are the caller's explicit choice and are kept even for a
// withheld name.
std::vector<std::string> EnvWith(const std::vector<std::pair<std::string, std::string>>& overrides);

// The name of a "NAME=value" entry (the whole entry when it has no '=').
std::string_view EnvName(std::string_view entry);

}  // namespace base
