/*
 * Cuts a reply body into events line by line and words the failures of reading it. Next pulls
 * lines through ReadLine, which heads each error with the failure text, and either returns one
 * line's content at once or gathers data lines into one event. EventErrorMessage stands apart: it
 * picks the text of a vendor's error event and hides the key in it.
 */
#include "vantry/provider/common/events.h"

#include <utility>

#include "base/text.h"
#include "vantry/chat/errors.h"
#include "vantry/provider/common/redact.h"

namespace vantry::provider::common {
namespace {

std::string_view TrimLineEnd(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

}  // namespace

base::Result<std::optional<std::string>> EventReader::ReadLine() {
  base::Result<std::optional<std::string>> line = body_->ReadLine(max_line_);
  if (!line.ok()) {
    base::Error err = line.error();
    if (base::Is(err, base::ErrLineTooLong)) {
      err = base::Errorf("event line longer than {} bytes: {}", max_line_, base::W{err});
    }
    return base::Errorf("{}: {}", failure_, base::W{err});
  }
  return line;
}

base::Result<std::optional<std::string>> EventReader::Next(const base::Context& ctx) {
  std::string data;
  bool has_data = false;
  for (;;) {
    if (base::Error err = ctx.Err()) return err;
    base::Result<std::optional<std::string>> read = ReadLine();
    if (!read.ok()) return read.error();
    if (!read->has_value()) break;
    if (framing_ == Framing::kLines) return read;
    std::string_view text = TrimLineEnd(**read);
    if (text.empty()) {
      // The flag decides, not the text: a lone "data:" line followed by an empty one gives an
      // empty event, which callers can tell from the nullopt of the end.
      if (has_data) break;
      continue;
    }
    if (!text.starts_with("data:")) continue;
    std::string_view rest = text.substr(5);
    if (framing_ == Framing::kDataLines) {
      std::string_view payload = base::TrimSpace(rest);
      if (payload.empty()) continue;
      if (payload == "[DONE]") return std::optional<std::string>();
      return std::optional<std::string>(std::string(payload));
    }
    if (rest.starts_with(' ')) rest.remove_prefix(1);
    // The lines "data:" and "data: a" give "\na" under kEvents, but "a" under
    // kEventsJoinedAfterText.
    if (framing_ == Framing::kEvents ? has_data : !data.empty()) data += '\n';
    // max_line_ bounds one line only; this bounds their sum, before the append and with the line
    // break already counted.
    if (data.size() + rest.size() > kMaxReplyBytes) {
      return base::Errorf("{}: event longer than {} bytes: {}", failure_, kMaxReplyBytes,
                          base::W{base::ErrLineTooLong});
    }
    data += rest;
    has_data = true;
  }
  if (!has_data) return std::optional<std::string>();
  return std::optional<std::string>(std::move(data));
}

std::string EventErrorMessage(const base::json::Value& error, std::string_view api_key) {
  if (const base::json::Value* msg = error.Find("message"); msg != nullptr && msg->is_string() &&
                                                             !msg->str().empty()) {
    return RedactKey(msg->str(), api_key);
  }
  if (error.is_string()) return RedactKey(error.str(), api_key);
  // Sanitising may cut the text inside the key; RedactCleaned knows the mark of such a cut and
  // hides a key's beginning there too.
  return RedactCleaned(chat::SanitizeErrorBody(error.raw()), api_key);
}

}  // namespace vantry::provider::common
