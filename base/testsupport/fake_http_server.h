// A scripted HTTP server for tests: listens on 127.0.0.1 on a free port, answers
// per method and path with canned or streamed replies, and records every request.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"

namespace base::testsupport {

struct RecordedRequest {
  std::string method{};
  std::string path{};   // as sent, still escaped
  std::string query{};  // as sent, without "?"
  int remote_port = 0;  // tells connections apart
  HttpHeaders headers{};
  std::string body{};

  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
};

struct FakeReply {
  int status = 200;
  // With a Content-Encoding among them the body is sent as it stands (already
  // encoded, see Gzip), never compressed again by the server.
  HttpHeaders headers{};
  std::string body{};
  // Send nothing, headers included, until Release() (or the server stopping).
  bool hold = false;
};

// A body written piece by piece, each chunk flushed before the next.
struct StreamedReply {
  enum class End {
    kFinish,  // end the body cleanly
    kHang,    // keep the connection open until Release() (then end cleanly)
    kAbort,   // close the connection without ending the body (a truncated body)
  };
  int status = 200;
  HttpHeaders headers{};
  std::vector<std::string> chunks{};
  End end = End::kFinish;
  // Before writing chunks[hold_before], wait for Release() (or the server stopping).
  std::size_t hold_before = std::numeric_limits<std::size_t>::max();
  // Waited between chunks (a slow server), not for synchronisation.
  std::chrono::milliseconds pause{0};
  // Declared Content-Length instead of chunked encoding.
  std::optional<std::size_t> content_length{};
};

// `data` as one gzip member, for a reply that is sent pre-compressed.
std::string Gzip(std::string_view data);

// Starts serving in its constructor; the destructor releases held replies,
// ends idle keep-alive connections (a client may keep them in a pool past the
// test), stops and joins. Every method is thread-safe.
class FakeHttpServer {
 public:
  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // "http://127.0.0.1:PORT"
  std::string url() const;
  int port() const { return port_; }

  // Replies for method + path (the path as sent, without the query). A later
  // script for the same key replaces the earlier one.
  void Reply(const std::string& method, const std::string& path, FakeReply reply);
  void Stream(const std::string& method, const std::string& path, StreamedReply reply);
  void Redirect(const std::string& method, const std::string& path, int status,
                const std::string& location);
  // For requests without a script; 404 with an empty body when unset.
  void Default(FakeReply reply);

  // Lets held and hanging streamed replies continue.
  void Release();

  std::vector<RecordedRequest> Requests() const;
  // Waits until at least n requests have arrived; false when the context ends first.
  bool WaitRequests(const Context& ctx, std::size_t n) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace base::testsupport
