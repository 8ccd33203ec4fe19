#include "vantry/testing/fake_provider.h"

#include <condition_variable>
#include <utility>

namespace vantry::testing {

FakeStream::FakeStream(std::vector<StreamItem> items, std::shared_ptr<std::atomic<int>> closes)
    : items_(items.begin(), items.end()),
      closes_(closes ? std::move(closes) : std::make_shared<std::atomic<int>>(0)) {}

base::Error FakeStream::Close() {
  ++*closes_;
  return {};
}

base::Result<chat::Chunk> FakeStream::Next(const base::Context& ctx) {
  if (base::Error err = ctx.Err()) return err;
  if (items_.empty()) return chat::ErrEOF;
  StreamItem item = std::move(items_.front());
  items_.pop_front();
  if (item.block) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    ctx.Wait(cv, lock, [] { return false; });
    return ctx.Err();
  }
  if (item.error) return item.error;
  return std::move(item.chunk);
}

FakeProvider& FakeProvider::AddResponse(chat::Response resp) {
  return AddChat([resp = std::move(resp)](const base::Context&, const chat::Request&) -> base::Result<chat::Response> {
    return resp;
  });
}

FakeProvider& FakeProvider::AddChatError(base::Error err) {
  return AddChat([err](const base::Context&, const chat::Request&) -> base::Result<chat::Response> { return err; });
}

FakeProvider& FakeProvider::AddChat(ChatHandler handler) {
  std::lock_guard lock(mu_);
  chats_.push_back(std::move(handler));
  return *this;
}

FakeProvider& FakeProvider::AddStream(std::vector<StreamItem> items) {
  std::lock_guard lock(mu_);
  streams_.push_back([this, items = std::move(items)](const base::Context&, const chat::Request&)
                         -> base::Result<std::unique_ptr<chat::Stream>> {
    ++opened_;
    return std::unique_ptr<chat::Stream>(std::make_unique<FakeStream>(items, closes_));
  });
  return *this;
}

FakeProvider& FakeProvider::AddStreamError(base::Error err) {
  std::lock_guard lock(mu_);
  streams_.push_back([err](const base::Context&, const chat::Request&)
                         -> base::Result<std::unique_ptr<chat::Stream>> { return err; });
  return *this;
}

namespace {
template <typename H>
H TakeNext(std::mutex& mu, std::deque<H>& queue, std::vector<chat::Request>& requests, const chat::Request& req) {
  std::lock_guard lock(mu);
  requests.push_back(req);
  if (queue.empty()) return nullptr;
  H h = std::move(queue.front());
  queue.pop_front();
  return h;
}
}  // namespace

base::Result<chat::Response> FakeProvider::Chat(const base::Context& ctx, const chat::Request& req) {
  ChatHandler h = TakeNext(mu_, chats_, requests_, req);
  if (!h) return base::Errorf("fake: no scripted answer: {}", base::W{chat::ErrProviderUnavailable});
  return h(ctx, req);
}

base::Result<std::unique_ptr<chat::Stream>> FakeProvider::ChatStream(const base::Context& ctx,
                                                                     const chat::Request& req) {
  StreamHandler h = TakeNext(mu_, streams_, requests_, req);
  if (!h) return base::Errorf("fake: no scripted stream: {}", base::W{chat::ErrProviderUnavailable});
  return h(ctx, req);
}

std::vector<chat::Request> FakeProvider::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace vantry::testing
