// The generator method swapped in while the bus library opens is OpenSSL's
// older interface, still the one that replaces what RAND_bytes reads (set
// before any header, since the bus library's own may bring OpenSSL's in).
#define OPENSSL_SUPPRESS_DEPRECATED

#include "internal/infrastructure/eventbus/nats/conn.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include "internal/eventbus/eventbus.h"
#include "internal/infrastructure/eventbus/nats/client.h"
#include "internal/infrastructure/eventbus/nats/conn_internal.h"

namespace ostrel::infrastructure::eventbus::nats {

namespace {

using namespace std::chrono_literals;

// How often a wait on the library checks whether its context was cancelled.
constexpr base::Clock::duration kWaitSlice = 100ms;

// A subscription's handler. The library calls OnComplete once the subscription
// is closed and its last handler call has returned; only then is it freed.
struct Box {
  MessageHandler handler;

  static void OnMessage(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
    MsgPtr owned(msg);
    try {
      static_cast<Box*>(closure)->handler(Delivery{nc, msg}.AsMessage());
    } catch (...) {
      // The handler's contract is not to throw; nothing may cross into C.
    }
  }
  static void OnComplete(void* closure) { delete static_cast<Box*>(closure); }
};

base::Result<Subscription> SubscribeOn(const std::shared_ptr<ConnectionHandle>& h,
                                       std::string_view subject, const std::string* queue,
                                       MessageHandler handler) {
  const std::string subj(subject);
  if (!h || h->Closed()) {
    return base::Errorf("subscribe {}: {}", subj, base::W{::ostrel::eventbus::ErrNotConnected});
  }
  auto box = std::make_unique<Box>(Box{std::move(handler)});
  natsSubscription* raw = nullptr;
  natsStatus s = queue == nullptr
                     ? natsConnection_Subscribe(&raw, h->nc, subj.c_str(), &Box::OnMessage, box.get())
                     : natsConnection_QueueSubscribe(&raw, h->nc, subj.c_str(), queue->c_str(),
                                                     &Box::OnMessage, box.get());
  if (s != NATS_OK) return base::Errorf("subscribe {}: {}", subj, base::W{StatusError(s)});
  SubPtr sub(raw);
  s = natsSubscription_SetOnCompleteCB(raw, &Box::OnComplete, box.get());
  if (s != NATS_OK) {
    // A handler call may be running and still needs the box: it is left
    // behind rather than freed under it.
    natsSubscription_Unsubscribe(raw);
    (void)box.release();
    return base::Errorf("subscribe {}: {}", subj, base::W{StatusError(s)});
  }
  (void)box.release();  // owned by the library's completion callback now
  return SubscriptionHandle::Own(std::move(sub));
}

// `n` bytes of the kernel's random generator into `buf`: 1, or 0 when it
// cannot give them.
int KernelRandomBytes(unsigned char* buf, int n) {
  auto left = static_cast<std::size_t>(std::max(n, 0));
  while (left > 0) {
    const ssize_t got = getrandom(buf, left, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    buf += got;
    left -= static_cast<std::size_t>(got);
  }
  return 1;
}
int KernelRandomReady() { return 1; }

// Opens the bus library once. As it opens, it seeds its generator of unique
// names (inboxes, request ids) with RAND_bytes, and OpenSSL answers the first
// RAND_bytes of a process by building its whole generator: providers,
// configuration file, cipher. That was half of the worker's start-up, for a
// connection that usually has no TLS. While the library opens, RAND_bytes is
// served by the kernel's generator instead (the same source OpenSSL seeds
// from); then OpenSSL's own method is put back, to be built on its first real
// use (a TLS handshake). When the library does not open here, it is opened
// again by natsOptions_Create, with OpenSSL's generator.
void OpenBusLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    static const RAND_METHOD kKernel = {.seed = nullptr,
                                        .bytes = &KernelRandomBytes,
                                        .cleanup = nullptr,
                                        .add = nullptr,
                                        .pseudorand = &KernelRandomBytes,
                                        .status = &KernelRandomReady};
    const bool swapped = RAND_set_rand_method(&kKernel) == 1;
    (void)nats_Open(-1);
    if (swapped) RAND_set_rand_method(nullptr);
  });
}

}  // namespace

base::Result<std::shared_ptr<ConnectionHandle>> DialConnection(const std::string& url,
                                                                const std::string& token) {
  OpenBusLibrary();
  natsOptions* opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  if (s == NATS_OK) s = natsOptions_SetURL(opts, url.c_str());
  if (s == NATS_OK && !token.empty()) s = natsOptions_SetToken(opts, token.c_str());
  // Every write goes out at once rather than with the library's flusher a
  // moment later: a fetch's pull request, an acknowledgement and a publish
  // each wait on the server's answer, so batching them only adds latency.
  if (s == NATS_OK) s = natsOptions_SetSendAsap(opts, true);
  natsConnection* nc = nullptr;
  if (s == NATS_OK) s = natsConnection_Connect(&nc, opts);
  natsOptions_Destroy(opts);
  if (s != NATS_OK) {
    return base::Errorf("nats connect {}: {}", RedactURL(url), base::W{StatusError(s)});
  }
  return std::make_shared<ConnectionHandle>(nc);
}

base::Result<Conn> Dial(std::string_view url, std::string_view token) {
  base::Result<std::shared_ptr<ConnectionHandle>> h = DialConnection(std::string(url), std::string(token));
  if (!h.ok()) return h.error();
  return Conn(std::move(*h));
}

base::Error StatusError(natsStatus s) {
  if (s == NATS_NO_RESPONDERS) return ErrNoResponders;
  natsStatus last = NATS_OK;
  const char* text = nats_GetLastError(&last);
  std::string_view msg = (last == s && text != nullptr && *text != '\0') ? text : natsStatus_GetText(s);
  // The library puts its source location first: "(conn.c:1905): ...".
  if (size_t end = msg.find("): "); msg.starts_with('(') && end != std::string_view::npos) {
    msg.remove_prefix(end + 3);
  }
  return base::Error::New("nats: " + std::string(msg));
}

int64_t Millis(base::Clock::duration d) {
  return std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(d).count());
}

int64_t ApiWaitMillis(const base::Context& ctx) {
  auto left = ctx.Remaining();
  return Millis(left ? *left : base::Clock::duration(5s));
}

base::Result<MsgPtr> NextMsg(const base::Context& ctx, natsSubscription* sub) {
  for (;;) {
    if (base::Error err = ctx.Err()) return err;
    base::Clock::duration slice = kWaitSlice;
    if (auto left = ctx.Remaining()) slice = std::min(slice, *left);
    natsMsg* raw = nullptr;
    natsStatus s = natsSubscription_NextMsg(&raw, sub, Millis(slice));
    if (s == NATS_OK) return MsgPtr(raw);
    if (s != NATS_TIMEOUT) return StatusError(s);
  }
}

std::string_view CoreMessage::Subject() const { return natsMsg_GetSubject(d_.msg); }

std::string_view CoreMessage::Data() const { return DataOf(d_.msg); }

std::string_view CoreMessage::Reply() const {
  const char* r = natsMsg_GetReply(d_.msg);
  return r == nullptr ? std::string_view() : std::string_view(r);
}

base::Error CoreMessage::Respond(std::string_view data) const {
  const char* reply = natsMsg_GetReply(d_.msg);
  if (reply == nullptr || *reply == '\0') {
    return base::Error::New("nats: message does not have a reply");
  }
  natsStatus s = natsConnection_Publish(d_.nc, reply, data.data(), static_cast<int>(data.size()));
  if (s != NATS_OK) return StatusError(s);
  return {};
}

Subscription::Subscription(std::unique_ptr<SubscriptionHandle> h) : h_(std::move(h)) {}
Subscription::~Subscription() = default;
Subscription::Subscription(Subscription&&) noexcept = default;
Subscription& Subscription::operator=(Subscription&&) noexcept = default;

base::Error Subscription::Unsubscribe() {
  if (!h_) return base::Error::New("nats: invalid subscription");
  natsStatus s = natsSubscription_Unsubscribe(h_->sub.get());
  if (s != NATS_OK) return StatusError(s);
  return {};
}

base::Result<std::string> Conn::Request(const base::Context& ctx, std::string_view subject,
                                        std::string_view data) const {
  if (!h_ || h_->Closed()) return base::Error(::ostrel::eventbus::ErrNotConnected);
  if (base::Error err = ctx.Err()) return err;
  natsInbox* inbox = nullptr;
  natsStatus s = natsInbox_Create(&inbox);
  if (s != NATS_OK) return StatusError(s);
  std::unique_ptr<natsInbox, void (*)(natsInbox*)> inbox_owner(inbox, &natsInbox_Destroy);
  natsSubscription* raw = nullptr;
  s = natsConnection_SubscribeSync(&raw, h_->nc, inbox);
  if (s != NATS_OK) return StatusError(s);
  SubPtr sub(raw);
  const std::string subj(subject);
  s = natsConnection_PublishRequest(h_->nc, subj.c_str(), inbox, data.data(),
                                    static_cast<int>(data.size()));
  if (s != NATS_OK) return StatusError(s);
  base::Result<MsgPtr> reply = NextMsg(ctx, sub.get());
  if (!reply.ok()) return reply.error();
  return std::string(DataOf(reply->get()));
}

base::Result<Subscription> Conn::Subscribe(std::string_view subject, MessageHandler handler) const {
  return SubscribeOn(h_, subject, nullptr, std::move(handler));
}

base::Result<Subscription> Conn::QueueSubscribe(std::string_view subject, std::string_view queue,
                                                MessageHandler handler) const {
  const std::string q(queue);
  return SubscribeOn(h_, subject, &q, std::move(handler));
}

base::Error Conn::Flush(const base::Context& ctx) const {
  if (!h_ || h_->Closed()) return base::Error(::ostrel::eventbus::ErrNotConnected);
  natsStatus s = natsConnection_FlushTimeout(h_->nc, ApiWaitMillis(ctx));
  if (s != NATS_OK) return StatusError(s);
  return {};
}

bool Conn::IsClosed() const { return !h_ || h_->Closed(); }

std::int64_t Conn::MaxPayload() const { return h_ && !h_->Closed() ? natsConnection_GetMaxPayload(h_->nc) : 0; }

}  // namespace ostrel::infrastructure::eventbus::nats
