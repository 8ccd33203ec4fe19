#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "vantry/agentloop/agentloop_internal.h"

namespace vantry::agentloop {

namespace {

constexpr std::string_view kJustification = "repeat_justification";

}  // namespace

std::pair<std::string, std::string> parseToolCallKey(std::string_view name, const std::string& args) {
  std::string raw_key = fmt::format("{}{}{}", name, '\0', args);
  auto doc = base::json::Parse(args);
  if (!doc.ok()) return {raw_key, ""};
  const base::json::Value& root = doc->root();
  if (root.is_null()) return {fmt::format("{}{}null", name, '\0'), ""};
  if (!root.is_object()) return {raw_key, ""};

  // As a Go map would hold it: the last member of a name wins.
  std::string justification;
  std::string rest = "{";
  for (const auto& m : root.members()) {
    if (m.key == kJustification) {
      justification = m.value.is_string() ? std::string(base::TrimSpace(m.value.str())) : "";
      continue;
    }
    auto key = base::json::Marshal(m.key);
    if (!key.ok()) return {raw_key, ""};
    if (rest.size() > 1) rest += ',';
    rest += *key;
    rest += ':';
    rest += m.value.raw();
  }
  rest += '}';
  auto canonical = base::json::CanonicalJSON(std::move(rest));
  if (!canonical.ok()) return {raw_key, ""};
  return {fmt::format("{}{}{}", name, '\0', *canonical), justification};
}

loopState::Verdict loopState::check(std::string_view name, const std::string& args) {
  auto [key, justification] = parseToolCallKey(name, args);
  if (key != lastKey) {
    lastKey = std::move(key);
    streak = 1;
    blockedN = 0;
    return {};
  }
  streak++;
  if (streak <= loopSoftThreshold) return {};
  if (!justification.empty()) {
    blockedN = 0;
    return {};
  }
  blockedN++;
  if (blockedN < loopHardBlockLimit) {
    return {fmt::format("This exact {} call has now been made {} times in a row with identical arguments. If "
                        "repeating it is genuinely necessary (e.g. re-running the same test, polling for a state "
                        "change), call it again with an added top-level argument {} explaining why - otherwise, "
                        "try a different approach.",
                        name, streak, "\"repeat_justification\": \"<short reason>\""),
            true};
  }
  hardStop = true;
  message = fmt::format(
      "tool {} was called {} times in a row with identical arguments and blocked {} times without ever being "
      "justified - stopping the run to avoid a runaway loop",
      base::Quote(name), streak, blockedN);
  return {message, true};
}

core::ToolSet loopBrokenToolSet(const core::ToolSet& tools, loopState& state) {
  Middleware check = [&state](const base::Context& ctx, const std::string& args,
                              const core::Tool& inner) -> base::Result<std::string> {
    loopState::Verdict v = state.check(inner.name, args);
    if (v.refused) return v.message;
    return inner.execute(ctx, args);
  };
  core::ToolSet out;
  for (const auto& [name, tool] : tools) out[name] = wrapTool(tool, check);
  return out;
}

}  // namespace vantry::agentloop
