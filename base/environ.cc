#include "base/environ.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

extern char** environ;

namespace base {
namespace {

// The withheld names and the values taken out of the environment.
struct EnvState {
  std::mutex mu;
  std::set<std::string, std::less<>> withheld;
  std::map<std::string, std::string, std::less<>> taken;
};

EnvState& State() {
  static EnvState* s = new EnvState;  // process-wide, never destroyed
  return *s;
}

// Where the kernel keeps the environment the process was started with: the
// range /proc/<pid>/environ shows (fields env_start and env_end of
// /proc/self/stat). nullopt when it cannot be told, e.g. without /proc, which
// then cannot show the block to anyone either.
std::optional<std::pair<uintptr_t, uintptr_t>> OriginalBlock() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (field 2) is in parentheses and may hold anything.
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(paren + 1));
  // Field 3 comes first; env_start and env_end are fields 50 and 51.
  std::string field;
  uintptr_t start = 0, end = 0;
  for (int n = 3; n <= 51 && fields >> field; ++n) {
    if (n == 50) start = static_cast<uintptr_t>(std::strtoull(field.c_str(), nullptr, 10));
    if (n == 51) end = static_cast<uintptr_t>(std::strtoull(field.c_str(), nullptr, 10));
  }
  if (start == 0 || end <= start) return std::nullopt;
  return std::make_pair(start, end);
}

// Overwrites every entry of the original block whose name `take` accepts,
// name and value alike, so that no trace of it (not even its length in
// readable bytes) stays.
void ScrubOriginalBlock(const std::function<bool(std::string_view)>& take) {
  std::optional<std::pair<uintptr_t, uintptr_t>> block = OriginalBlock();
  if (!block) return;
  char* p = reinterpret_cast<char*>(block->first);
  char* const end = reinterpret_cast<char*>(block->second);
  while (p < end) {
    size_t len = strnlen(p, static_cast<size_t>(end - p));
    if (len > 0 && take(EnvName(std::string_view(p, len)))) explicit_bzero(p, len);
    p += len + 1;
  }
}

}  // namespace

std::string_view EnvName(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

void TakeFromEnvironment(const std::function<bool(std::string_view name)>& take) {
  EnvState& s = State();
  std::lock_guard lock(s.mu);
  std::map<std::string, std::string, std::less<>> found;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = EnvName(entry);
    if (name.size() == entry.size() || !take(name)) continue;
    found.emplace(name, entry.substr(name.size() + 1));  // the first one wins, as with getenv
  }
  for (auto& [name, value] : found) {
    ::unsetenv(name.c_str());  // every entry under the name
    s.withheld.insert(name);
    s.taken.insert_or_assign(name, std::move(value));
  }
  ScrubOriginalBlock(take);
}

std::optional<std::string> LookupEnv(std::string_view name) {
  // No variable has such a name, though getenv would find a prefix of it.
  if (name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) return std::nullopt;
  std::string key(name);
  {
    EnvState& s = State();
    std::lock_guard lock(s.mu);
    auto it = s.taken.find(key);
    if (it != s.taken.end()) return it->second;
  }
  const char* v = ::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void WithholdEnv(std::string_view name) {
  EnvState& s = State();
  std::lock_guard lock(s.mu);
  s.withheld.emplace(name);
}

bool IsWithheld(std::string_view name) {
  EnvState& s = State();
  std::lock_guard lock(s.mu);
  return s.withheld.find(name) != s.withheld.end();
}

std::vector<std::string> DefaultChildEnv(const std::vector<std::string>& also_withheld) {
  EnvState& s = State();
  std::lock_guard lock(s.mu);
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = EnvName(entry);
    if (s.withheld.find(name) != s.withheld.end()) continue;
    if (std::find(also_withheld.begin(), also_withheld.end(), name) != also_withheld.end()) continue;
    out.emplace_back(entry);
  }
  return out;
}

std::vector<std::string> EnvWith(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env = DefaultChildEnv();
  for (const auto& [name, value] : overrides) {
    std::string entry = name + "=" + value;
    auto it = std::find_if(env.begin(), env.end(),
                           [&n = name](const std::string& e) { return EnvName(e) == n; });
    if (it != env.end()) {
      *it = std::move(entry);
    } else {
      env.push_back(std::move(entry));
    }
  }
  return env;
}

}  // namespace base
