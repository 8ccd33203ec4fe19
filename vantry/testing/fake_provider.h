// Test doubles of the chat contract: a scripted Provider whose Chat and
// ChatStream answers are queued in order, and a scripted Stream. For tests of
// the generation loops and of everything built on them; never linked into the
// worker.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vantry/chat/types.h"

namespace vantry::testing {

// One scripted result of Next.
struct StreamItem {
  chat::Chunk chunk{};
  base::Error error{};   // when set, Next gives it instead of the chunk
  bool block = false;  // Next waits until its context ends and gives the context's error
};

// Gives its items in order, then chat::ErrEOF on every further call. Next
// honours its context: an ended context gives the context's error.
class FakeStream : public chat::Stream {
 public:
  explicit FakeStream(std::vector<StreamItem> items, std::shared_ptr<std::atomic<int>> closes = nullptr);
  base::Error Close() override;
  base::Result<chat::Chunk> Next(const base::Context& ctx) override;
  int closes() const { return *closes_; }

 private:
  std::deque<StreamItem> items_;
  std::shared_ptr<std::atomic<int>> closes_;
};

using ChatHandler = std::function<base::Result<chat::Response>(const base::Context&, const chat::Request&)>;
using StreamHandler =
    std::function<base::Result<std::unique_ptr<chat::Stream>>(const base::Context&, const chat::Request&)>;

// Answers each call with the next scripted answer of its kind; a call beyond
// the script fails with an error wrapping chat::ErrProviderUnavailable. Keeps a
// copy of every request. Thread-safe.
class FakeProvider : public chat::Provider {
 public:
  explicit FakeProvider(std::string name = "fake") : name_(std::move(name)) {}

  FakeProvider& AddResponse(chat::Response resp);
  FakeProvider& AddChatError(base::Error err);
  FakeProvider& AddChat(ChatHandler handler);

  // A stream that gives these items; its Close is counted in streams_closed().
  FakeProvider& AddStream(std::vector<StreamItem> items);
  FakeProvider& AddStreamError(base::Error err);

  base::Result<chat::Response> Chat(const base::Context& ctx, const chat::Request& req) override;
  base::Result<std::unique_ptr<chat::Stream>> ChatStream(const base::Context& ctx,
                                                        const chat::Request& req) override;
  std::string Name() const override { return name_; }

  std::vector<chat::Request> requests() const;
  int streams_opened() const { return opened_; }
  int streams_closed() const { return *closes_; }

 private:
  const std::string name_;
  mutable std::mutex mu_;
  std::deque<ChatHandler> chats_;
  std::deque<StreamHandler> streams_;
  std::vector<chat::Request> requests_;
  std::atomic<int> opened_{0};
  std::shared_ptr<std::atomic<int>> closes_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace vantry::testing
