// The request builder of the Anthropic adapter, open to its tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "vantry/chat/types.h"
#include "vantry/provider/common/wire_form.h"

namespace vantry::provider::anthropic::internal {

// One content block of a message (written with its keys in this order, every
// member but "type" left out when empty).
struct WireContent {
  std::string type{};
  std::string text{};
  std::string id{};
  std::string name{};
  std::string input{};  // raw JSON
  std::string tool_use_id{};
  std::string content{};
  std::string thinking{};
  std::string signature{};
  // "source" of an inline image: {"type": "base64", "media_type", "data"}.
  std::string source_media_type{};
  std::string source_data{};  // the bytes, written as base64
  bool has_source = false;
};

struct WireMessage {
  std::string role{};
  std::vector<WireContent> content{};
};

// The Messages body with its members; Encode writes them in ascending key
// order.
struct Body {
  std::string model{};
  // Each message's wire object, kept in the message (common/wire_form.h).
  common::EncodedList<common::FixedRules> messages{};
  std::optional<std::string> system{};
  bool system_cached = false;
  std::string thinking_type{};  // "", "disabled", "adaptive" or "enabled"
  std::int64_t budget_tokens = 0;
  std::string effort{};  // "output_config" when not empty
  std::int64_t max_tokens = 0;
  std::optional<std::vector<chat::Tool>> tools{};
  std::optional<chat::ToolChoice> tool_choice{};
  std::optional<float> temperature{};
  std::optional<float> top_p{};
  std::vector<std::string> stop_sequences{};
  bool stream = false;
};

struct Built {
  Body body;
  std::vector<chat::Warning> warnings;
};

// Validates and converts a request; every error wraps ErrInvalidRequest.
base::Result<Built> BuildBody(const chat::Request& req, bool stream);

// The JSON text of the body; fails where a member cannot be encoded (tool
// parameters that are not JSON, a temperature that is not a number).
base::Result<std::string> Encode(const Body& body);

}  // namespace vantry::provider::anthropic::internal
