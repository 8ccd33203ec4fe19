// The harness every vendor adapter's target shares: an in-process HTTP
// server answers the adapter's chat and stream calls with the fuzz bytes,
// and the adapter's public Chat and ChatStream read them.
//
// Input: one byte choosing the status, one byte of flags (bit 0: a stream
// call, else a chat call; bit 1: the connection drops instead of the body
// ending; bit 2: the body sent whole, else line by line), then the body.
//
// Properties: nothing crashes or leaks; a stream always ends (within a bound
// set by the body's size) and no chunk follows the final one (where the
// adapter does not say otherwise) or the end;
// the configured key never appears in an error, even when the body quotes it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/http.h"
#include "base/testsupport/fake_http_server.h"
#include "fuzz/check.h"
#include "vantry/chat/errors.h"
#include "vantry/chat/types.h"

namespace ostrel::fuzz {

inline constexpr char kAdapterKey[] = "sk-fuzz-5c1e0b7a9d3f";

// Makes the adapter under test for a base URL, a key and a client.
using AdapterFactory = std::function<std::unique_ptr<vantry::chat::Provider>(
    const std::string& base_url, const std::string& key, const base::HttpClient& client)>;

// The factory of an adapter whose Config takes api_key, base_url and
// http_client and whose New gives a Result.
template <typename Config, auto New>
std::unique_ptr<vantry::chat::Provider> KeyedAdapter(const std::string& base_url, const std::string& key,
                                                     const base::HttpClient& client) {
  auto made = New(Config{.api_key = key, .base_url = base_url, .http_client = client});
  if (!made.ok()) return nullptr;
  return std::move(*made);
}

// A conversation with a system prompt, a user turn, an earlier tool call and
// its result, and one tool on offer, so that every reply shape is expected.
inline vantry::chat::Request AdapterRequest(std::string model = "fuzz-model") {
  using vantry::chat::Message;
  vantry::chat::Request req;
  req.model = std::move(model);
  req.messages = {
      Message{.role = "system", .content = "be brief"},
      Message{.role = "user", .content = "read a.txt"},
      Message{.role = "assistant",
              .tool_calls = {{.id = "call_1", .name = "read", .arguments = R"({"path":"a.txt"})"}}},
      Message{.role = "tool", .content = "hello", .tool_call_id = "call_1"},
  };
  req.tools = {{.name = "read",
                .description = "reads a file",
                .parameters = R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})"}};
  req.max_tokens = 64;
  return req;
}

// Where an adapter departs from the common rules, as its documentation says.
struct AdapterTraits {
  // The adapter sends the key it is given (one without a key may well repeat
  // the key's text from a body in an error).
  bool keyed = true;
  // Events after a Done chunk are still read, each finish reason giving a
  // further Done chunk (Gemini); the stream still ends.
  bool chunks_after_done = false;
};

class AdapterHarness {
 public:
  AdapterHarness(const AdapterFactory& factory, vantry::chat::Request req, AdapterTraits traits = {})
      : req_(std::move(req)), traits_(traits) {
    base::HttpClient client({.timeout = std::chrono::seconds(20)});
    provider_ = factory(server_.url(), kAdapterKey, client);
    FUZZ_CHECK(provider_ != nullptr, "the adapter cannot be made");
    // Learn the paths the adapter posts to from one call of each kind.
    server_.Default({.status = 404});
    (void)provider_->Chat(ctx_, req_);
    auto s = provider_->ChatStream(ctx_, req_);
    if (s.ok()) (void)(*s)->Close();
    std::vector<base::testsupport::RecordedRequest> seen = server_.Requests();
    FUZZ_CHECK(seen.size() == 2, "the adapter sent {} requests for two calls", seen.size());
    chat_ = {seen[0].method, seen[0].path};
    stream_ = {seen[1].method, seen[1].path};
  }

  void Run(const uint8_t* data, std::size_t size) {
    if (size < 2) return;
    static constexpr std::array<int, 16> kStatuses = {400, 401, 403, 404, 408, 409, 413, 422,
                                                      429, 500, 502, 503, 504, 529, 201, 302};
    int status = data[0] < 128 ? 200 : kStatuses[data[0] % kStatuses.size()];
    bool stream = data[1] & 1;
    base::testsupport::StreamedReply reply{
        .status = status,
        .headers = {{"Content-Type", stream ? "text/event-stream" : "application/json"}},
        .end = (data[1] & 2) ? base::testsupport::StreamedReply::End::kAbort
                             : base::testsupport::StreamedReply::End::kFinish,
    };
    std::string_view body = Text(data + 2, size - 2);
    if (data[1] & 4) {
      reply.chunks.emplace_back(body);
    } else {
      for (std::size_t start = 0; start < body.size();) {
        std::size_t nl = body.find('\n', start);
        std::size_t end = nl == std::string_view::npos ? body.size() : nl + 1;
        reply.chunks.emplace_back(body.substr(start, end - start));
        start = end;
      }
    }
    const auto& [method, path] = stream ? stream_ : chat_;
    server_.Stream(method, path, std::move(reply));
    if (stream) {
      Stream(size);
    } else {
      base::Result<vantry::chat::Response> resp = provider_->Chat(ctx_, req_);
      if (!resp.ok()) CheckError(resp.error());
    }
  }

 private:
  void CheckError(const base::Error& err) const {
    if (!traits_.keyed) return;
    FUZZ_CHECK(err.message().find(kAdapterKey) == std::string::npos, "the key appears in an error: {}", err.message());
  }

  void Stream(std::size_t size) {
    base::Result<std::unique_ptr<vantry::chat::Stream>> s = provider_->ChatStream(ctx_, req_);
    if (!s.ok()) {
      CheckError(s.error());
      return;
    }
    vantry::chat::Stream& stream = **s;
    // Read on past failures too, as far as the stream goes: it must come to
    // its end (ErrEOF) or to failing for good (three failures in a row).
    bool final_seen = false;
    bool eof = false;
    int failures = 0;
    for (std::size_t calls = 0; calls < size + 16 && !eof && failures < 3; ++calls) {
      base::Result<vantry::chat::Chunk> c = stream.Next(ctx_);
      if (!c.ok()) {
        CheckError(c.error());
        eof = base::Is(c.error(), vantry::chat::ErrEOF);
        ++failures;
        continue;
      }
      failures = 0;
      FUZZ_CHECK(!final_seen || traits_.chunks_after_done, "a chunk follows the final chunk");
      final_seen = c->done;
    }
    FUZZ_CHECK(eof || failures >= 3, "the stream does not end within {} reads of a {}-byte reply", size + 16, size);
    if (eof) {
      base::Result<vantry::chat::Chunk> after = stream.Next(ctx_);
      FUZZ_CHECK(!after.ok() && base::Is(after.error(), vantry::chat::ErrEOF), "the stream goes on after its end");
    }
    if (base::Error err = stream.Close()) CheckError(err);
  }

  base::testsupport::FakeHttpServer server_;
  base::Context ctx_ = base::Context::Background();
  vantry::chat::Request req_;
  AdapterTraits traits_;
  std::unique_ptr<vantry::chat::Provider> provider_;
  std::pair<std::string, std::string> chat_;
  std::pair<std::string, std::string> stream_;
};

}  // namespace ostrel::fuzz

// Defines the target's entry point over one harness, made on first use.
#define OSTREL_ADAPTER_FUZZ_TARGET(...)                                          \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) { \
    static auto* harness = new ostrel::fuzz::AdapterHarness(__VA_ARGS__);        \
    harness->Run(data, size);                                                    \
    return 0;                                                                    \
  }
