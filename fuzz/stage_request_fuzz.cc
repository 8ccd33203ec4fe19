// The stage request as the worker decodes a bus message, then everything the
// worker derives from it before any model is called: each request's
// validation, its protection matcher, its capture tools' argument checks;
// and the message's write/read/write equality.
//
// Input: the message JSON, then NUL-separated: capture-tool arguments, and
// paths for the protection matcher.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "fuzz/check.h"
#include "fuzz/round_trip.h"
#include "internal/agentexec/protocol.h"
#include "internal/agentexec/runner_internal.h"

namespace json = base::json;
namespace agentexec = ostrel::agentexec;

namespace {

void CheckProtection(const agentexec::Request& req, const std::vector<std::string>& paths) {
  auto matcher = agentexec::protectionMatcher(req.protection, req.read_only);
  if (req.read_only || (req.protection.suffixes.empty() && req.protection.globs.empty())) {
    FUZZ_CHECK(!matcher, "a matcher where nothing is protected");
    return;
  }
  FUZZ_CHECK(static_cast<bool>(matcher), "no matcher for a protection");
  for (const std::string& s : req.protection.suffixes) {
    FUZZ_CHECK(matcher(s), "suffix \"{}\" does not protect itself", s);
    FUZZ_CHECK(matcher("dir/" + s), "suffix \"{}\" does not protect dir/{}", s, s);
  }
  for (const std::string& p : paths) (void)matcher(p);
  for (const std::string& g : req.protection.globs) (void)matcher(g);
}

void CheckCaptureArgs(const agentexec::Request& req, const std::string& args) {
  for (const agentexec::CaptureTool& spec : req.capture_tools) {
    auto [reason, ok] = agentexec::validateCaptureArgs(spec, args);
    if (!ok) {
      FUZZ_CHECK(!reason.empty(), "a rejection without a reason");
      continue;
    }
    FUZZ_CHECK(reason.empty(), "accepted with a reason: {}", reason);
    base::Result<json::Document> doc = json::Parse(args);
    FUZZ_CHECK(doc.ok() && doc->root().is_object(), "accepted arguments that are no JSON object");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::vector<std::string_view> parts = ostrel::fuzz::SplitParts(ostrel::fuzz::Text(data, size), 8);
  std::string body(parts[0]);
  std::string args = parts.size() > 1 ? std::string(parts[1]) : body;
  std::vector<std::string> paths;
  for (std::size_t i = 2; i < parts.size(); ++i) paths.emplace_back(parts[i]);

  // As the worker does: a message that fails to decode is refused, but a
  // type error still leaves a record, which must behave all the same.
  agentexec::AgentRequestMessage msg;
  base::Error err = json::Unmarshal(body, msg);
  if (err && base::Is(err, json::ErrSyntax)) return 0;

  std::vector<const agentexec::Request*> requests{&msg.request};
  for (const agentexec::Request& r : msg.stages) requests.push_back(&r);
  for (const agentexec::Request* r : requests) {
    (void)r->Validate();
    CheckProtection(*r, paths);
    CheckCaptureArgs(*r, args);
  }
  (void)ostrel::fuzz::CheckRoundTrip(msg, "AgentRequestMessage");

  // The same text as the envelope a requester reads back.
  agentexec::AgentResponseEnvelope envelope;
  (void)json::Unmarshal(body, envelope);
  (void)envelope.result.ValidateFor(msg.request);
  (void)ostrel::fuzz::CheckRoundTrip(envelope, "AgentResponseEnvelope");
  return 0;
}
