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
  // Decoded as a whole first, as into a Go map: a value that cannot be read
  // (a number beyond float64, even in the justification) makes the raw text
  // the key. The canonical text has sorted, unique members.
  auto canonical = base::json::CanonicalJSON(args);
  if (!canonical.ok()) return {raw_key, ""};
  auto doc = base::json::Parse(*canonical);
  if (!doc.ok()) return {raw_key, ""};
  const base::json::Value& root = doc->root();
  if (root.is_null()) return {fmt::format("{}{}null", name, '\0'), ""};
  if (!root.is_object()) return {raw_key, ""};

  std::string justification;
  base::json::Writer rest;
  rest.BeginObject();
  for (const auto& m : root.members()) {
    if (m.key == kJustification) {
      if (m.value.is_string()) justification = base::TrimSpace(m.value.str());
      continue;
    }
    rest.Key(m.key);
    rest.Generic(m.value);
  }
  rest.EndObject();
  if (rest.error()) return {raw_key, ""};
  return {fmt::format("{}{}{}", name, '\0', rest.str()), justification};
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
