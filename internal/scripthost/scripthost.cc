#include "internal/scripthost/scripthost.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/file.h"
#include "base/process.h"

namespace ostrel::scripthost {
namespace {

// The largest frame either side may send.
constexpr std::size_t kMaxFrame = 256u << 20;
// The largest frame the worker reads from a helper is the larger of this and
// twice the largest frame it has sent on that channel (a task context comes
// back at about the size it went out, plus what the script added).
constexpr std::size_t kMinFrameLimit = 8u << 20;
// How many JSON values a frame the worker reads may hold: one per
// kFrameBytesPerValue bytes of it, never fewer than kFrameMinValues. A value
// costs some fifty bytes once parsed, so a frame costs at most a few times
// its size.
constexpr std::size_t kFrameBytesPerValue = 32;
constexpr std::size_t kFrameMinValues = 16384;
// How deeply a frame may nest: far beyond any value the bridge carries, and
// shallow enough for the worker's recursive JSON code (copy, dump) to walk.
constexpr int kMaxFrameDepth = 1000;
// How many requests may be in progress on one thread, nested in each other
// (a script calling the worker calling a script ...): each holds a stretch of
// the thread's stack while it waits, so a script that calls itself back
// without end would otherwise overflow it.
constexpr int kMaxNesting = 100;
thread_local int nested_requests = 0;
constexpr std::string_view kHelperName = "ostrel-scripthelper";

std::string Base64(std::string_view in) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += {kAlpha[v >> 18], kAlpha[(v >> 12) & 63], kAlpha[(v >> 6) & 63], kAlpha[v & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {kAlpha[v >> 18], kAlpha[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {kAlpha[v >> 18], kAlpha[(v >> 12) & 63], kAlpha[(v >> 6) & 63], '='};
  }
  return out;
}

bool Unbase64(std::string_view in, std::string& out) {
  out.clear();
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') break;
    else return false;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return true;
}

bool ValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xe0) == 0xc0) n = 1, cp = c & 0x1f;
    else if ((c & 0xf0) == 0xe0) n = 2, cp = c & 0x0f;
    else if ((c & 0xf8) == 0xf0) n = 3, cp = c & 0x07;
    else return false;
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n + 1;
  }
  return true;
}

// Reading the helper's messages never throws: a missing or mistyped field
// reads as empty.
const Value* Field(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}
std::uint64_t UintField(const Value& obj, std::string_view key) {
  const Value* v = Field(obj, key);
  return v != nullptr && v->is_number_unsigned() ? v->get<std::uint64_t>() : 0;
}
std::string TextField(const Value& obj, std::string_view key) {
  std::string s;
  if (const Value* v = Field(obj, key)) (void)DecodeText(*v, s);
  return s;
}

// The context sentinel an error is, by the name it crosses under.
const base::Sentinel* ContextSentinel(std::string_view is) {
  if (is == "canceled") return &base::ErrCanceled;
  if (is == "deadline") return &base::ErrDeadlineExceeded;
  return nullptr;
}
std::string ContextName(const base::Error& err) {
  if (base::Is(err, base::ErrDeadlineExceeded)) return "deadline";
  if (base::Is(err, base::ErrCanceled)) return "canceled";
  return "";
}

// The error of a failure reply: a contained panic carries a Fault.
base::Error ReplyError(const Value& failure) {
  std::string message = TextField(failure, "message");
  if (const Value* p = Field(failure, "panic"); p != nullptr && p->is_boolean() && p->get<bool>()) {
    return base::Error::Wrapping(fmt::format("{}panic: {}", kPrefix, message), {},
                                 std::make_shared<Fault>(message));
  }
  return base::Error::New(std::move(message));
}

// Whose output the helper is printing: the interpreter that made the
// outermost request in progress, by serial number, and where its output goes.
struct Speaker {
  std::uint64_t serial = 0;
  std::optional<base::Logger> log{};
};

std::uint64_t NextSerial() {
  static std::atomic<std::uint64_t> n{0};
  return ++n;
}

// One helper process and its channel, shared by the interpreters it hosts.
// Handles, worker functions, bound names and kept state belong to it. Lives as
// long as the last interpreter of it; destruction kills it and everything its
// scripts started.
class HelperProcess {
 public:
  HelperProcess(base::Child child, base::UniqueFd sock, base::UniqueFd out, base::UniqueFd wake, const Options& opts)
      : child_(std::move(child)), sock_(std::move(sock)), out_(std::move(out)), wake_(std::move(wake)),
        cap_(opts.output_cap), capture_(opts.capture_output),
        log_(opts.log ? *opts.log : base::DefaultLogger()) {}

  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  ~HelperProcess() {
    sock_.reset();
    End();
    // Every writer is gone now, so this reads to the end of the output.
    LogOutput();
  }

  // The request/reply core: sends op and serves the helper until its reply.
  // Output printed since another interpreter last spoke is logged as that
  // interpreter's before an outermost request of `who` goes out.
  base::Result<Value> Request(const base::Context& ctx, std::string_view op, Value args, const Speaker& who) {
    auto reply = Exchange(ctx, op, std::move(args), who);
    if (!reply.ok()) return reply.error();
    if (const Value* e = Field(*reply, "error"); e != nullptr && !e->is_null()) return ReplyError(*e);
    const Value* res = Field(*reply, "result");
    return res == nullptr ? Value() : std::move(*res);
  }

  // Request's first half: the whole reply, or the error of a request that
  // got none (`sent` tells whether it went out). With `end`, the helper ends
  // once it has answered (the caller's last request).
  base::Result<Value> Exchange(const base::Context& ctx, std::string_view op, Value args, const Speaker& who,
                               bool end = false, bool* sent = nullptr) {
    std::lock_guard lock(mu_);
    if (dead_) return dead_;
    if (nested_requests >= kMaxNesting)
      return base::Error::New(fmt::format("{}calls nested deeper than {}", kPrefix, kMaxNesting));
    if (depth_ == 0 && who.serial != speaker_.serial) {
      LogOutput();
      speaker_ = who;
    }
    std::uint64_t id = ++next_id_;
    Value req{{"id", id}, {"op", op}, {"args", std::move(args)}};
    if (end) req["end"] = true;
    Queue(req);
    if (sent != nullptr) *sent = true;
    base::Result<Value> reply = [&] {
      struct Nested {
        HelperProcess& p;
        Nested(HelperProcess& hp, std::uint64_t id, const base::Context& ctx) : p(hp) {
          ++p.depth_, ++nested_requests;
          p.calls_.push_back({id, &ctx});
        }
        ~Nested() {
          --p.depth_, --nested_requests;
          p.calls_.pop_back();
          // The grace runs on while a call whose context has ended is in
          // progress (an outer one the helper has not yet been told of
          // included).
          if (std::none_of(p.calls_.begin(), p.calls_.end(),
                           [](const InProgress& c) { return c.told || c.ctx->Err(); }))
            p.grace_end_.reset();
        }
      } nested(*this, id, ctx);
      return Await(ctx, id);
    }();
    return reply;
  }

  base::Result<std::vector<Value>> Call(const base::Context& ctx, std::uint64_t handle, std::string_view method,
                                        std::vector<Value> args, const Speaker& who) {
    Value req{{"fn", handle}, {"method", method}, {"args", std::move(args)}};
    std::lock_guard lock(mu_);
    AddSync(req);
    auto r = Request(ctx, "call", std::move(req), who);
    if (!r.ok()) return r.error();
    if (auto err = TakeSync(*r)) return err;
    const Value* results = Field(*r, "results");
    if (results == nullptr || !results->is_array())
      return base::Error::New(fmt::format("{}call: bad results", kPrefix));
    return std::vector<Value>(results->begin(), results->end());
  }

  // A resolve request carrying a call of the value it resolves: sent, and
  // answered, as the call would be (kept state included). A request that
  // went out and got no reply (its context ended, the helper ended) fails as
  // the call: that is where the time goes.
  base::Result<Interpreter::Resolved> ResolveCall(const base::Context& ctx, Value args, std::string_view method,
                                                  std::vector<Value> call_args, const Speaker& who, bool last) {
    Value call{{"method", method}, {"args", std::move(call_args)}};
    std::lock_guard lock(mu_);
    AddSync(call);
    args["call"] = std::move(call);
    bool sent = false;
    auto reply = Exchange(ctx, "resolve", std::move(args), who, last, &sent);
    if (!reply.ok()) {
      if (!sent) return reply.error();
      return Interpreter::Resolved{.handle = 0, .results = reply.error()};
    }
    if (const Value* e = Field(*reply, "error"); e != nullptr && !e->is_null()) return ReplyError(*e);
    const Value* r = Field(*reply, "result");
    if (r == nullptr) return base::Error::New(fmt::format("{}resolve: no handle in reply", kPrefix));
    const Value* v = Field(*r, "value");
    Interpreter::Resolved out;
    out.handle = v == nullptr ? 0 : UintField(*v, "$h");
    if (out.handle == 0) return base::Error::New(fmt::format("{}resolve: no handle in reply", kPrefix));
    out.results = [&]() -> base::Result<std::vector<Value>> {
      const Value* c = Field(*r, "call");
      if (const Value* e = c == nullptr ? nullptr : Field(*c, "error"); e != nullptr && !e->is_null())
        return ReplyError(*e);
      const Value* res = c == nullptr ? nullptr : Field(*c, "result");
      if (res == nullptr) return base::Error::New(fmt::format("{}call: bad results", kPrefix));
      if (auto err = TakeSync(*res)) return err;
      const Value* results = Field(*res, "results");
      if (results == nullptr || !results->is_array())
        return base::Error::New(fmt::format("{}call: bad results", kPrefix));
      return std::vector<Value>(results->begin(), results->end());
    }();
    return out;
  }

  void Release(std::uint64_t handle) {
    std::lock_guard lock(mu_);
    if (dead_) return;
    Value args = Value::object();
    args["handles"] = Value::array({handle});
    Queue(Value{{"op", "release"}, {"args", std::move(args)}});
    Flush();
  }

  std::uint64_t Offer(HostFunc fn) {
    std::lock_guard lock(mu_);
    host_[++next_host_] = std::move(fn);
    return next_host_;
  }

  void SetSync(std::string name, SyncHooks hooks) {
    std::lock_guard lock(mu_);
    sync_[std::move(name)] = std::move(hooks);
  }

  void Close() {
    std::map<std::uint64_t, HostFunc> host;
    std::map<std::string, SyncHooks> sync;
    {
      std::lock_guard lock(mu_);
      Fail(base::Error::New(fmt::format("{}interpreter closed", kPrefix)));
      End();  // gone, with what its scripts started, when this returns
      host.swap(host_);
      sync.swap(sync_);
    }
    // Dropped outside the lock: they may hold the last values of this helper.
  }

  base::Error Err() {
    std::lock_guard lock(mu_);
    // A helper that ended while nothing was asked of it has closed its end
    // of the channel by now.
    if (!dead_ && depth_ == 0 && sock_) {
      pollfd pfd{sock_.get(), POLLIN, 0};
      if (::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR)) != 0) Exited();
    }
    return dead_;
  }

  std::string TakeOutput() {
    std::lock_guard lock(mu_);
    while (out_ && ReadOutput()) {
    }
    std::string text = std::move(output_);
    if (output_total_ > text.size()) {
      text += fmt::format("\n[output cut: the first {} of {} bytes are shown]\n", text.size(), output_total_);
    }
    output_.clear();
    output_total_ = 0;
    return text;
  }

 private:
  // Logs what the scripts printed as the current speaker's output, unless
  // the caller takes the output itself.
  void LogOutput() {
    if (capture_) return;
    std::string text = TakeOutput();
    if (!text.empty()) (speaker_.log ? *speaker_.log : log_).Info("script output", {{"output", text}});
  }

  // The worker's side of the kept state, beside a call or a reply.
  void AddSync(Value& msg) {
    if (sync_.empty()) return;
    Value all = Value::object();
    for (const auto& [name, hooks] : sync_) {
      if (!hooks.out) continue;
      Value state = hooks.out();
      if (!state.is_null()) all[name] = std::move(state);
    }
    if (!all.empty()) msg["sync"] = std::move(all);
  }

  // Takes the helper's side of the kept state from a call or a reply.
  base::Error TakeSync(const Value& msg) {
    const Value* all = Field(msg, "sync");
    if (all == nullptr || !all->is_object()) return {};
    for (const auto& [name, hooks] : sync_) {
      const Value* state = Field(*all, name);
      if (state == nullptr || !hooks.in) continue;
      if (auto err = hooks.in(*state)) return err;
    }
    return {};
  }

  void Queue(const Value& msg) {
    std::string body;
    try {
      body = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& e) {
      body = Value{{"op", "invalid"}}.dump();
    }
    max_sent_ = std::max(max_sent_, body.size());
    std::uint32_t n = static_cast<std::uint32_t>(body.size());
    char hdr[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                   static_cast<char>(n)};
    outbuf_.append(hdr, 4);
    outbuf_ += body;
  }

  // Writes what the socket takes now.
  void Flush() {
    while (!outbuf_.empty() && sock_) {
      ssize_t n = ::send(sock_.get(), outbuf_.data(), outbuf_.size(), MSG_NOSIGNAL);
      if (n > 0) {
        outbuf_.erase(0, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        if (n < 0 && errno != EAGAIN) outbuf_.clear();  // the helper is gone; its EOF follows
        return;
      }
    }
  }

  // Takes one whole frame off inbuf_, if there is one.
  std::optional<Value> NextFrame() {
    if (inbuf_.size() < 4) return std::nullopt;
    auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(inbuf_[i])); };
    std::uint32_t n = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
    if (std::size_t limit = std::min(kMaxFrame, std::max(kMinFrameLimit, 2 * max_sent_)); n > limit) {
      Fail(base::Error::New(fmt::format("{}protocol: frame of {} bytes exceeds the limit of {}", kPrefix, n, limit)));
      return std::nullopt;
    }
    if (inbuf_.size() < 4 + static_cast<std::size_t>(n)) return std::nullopt;
    // The parser itself does not recurse; what is too deep or holds too many
    // values is left out.
    const std::size_t max_values = std::max(kFrameMinValues, n / kFrameBytesPerValue);
    std::size_t values = 0;
    bool too_deep = false, too_many = false;
    Value msg = Value::parse(
        inbuf_.begin() + 4, inbuf_.begin() + 4 + n,
        [&](int depth, nlohmann::json::parse_event_t event, Value&) {
          using Event = nlohmann::json::parse_event_t;
          if (depth > kMaxFrameDepth) too_deep = true;
          if ((event == Event::value || event == Event::object_start || event == Event::array_start) &&
              ++values > max_values)
            too_many = true;
          return !too_deep && !too_many;
        },
        false);
    inbuf_.erase(0, 4 + static_cast<std::size_t>(n));
    if (too_deep) {
      Fail(base::Error::New(fmt::format("{}protocol: frame nested deeper than {} levels", kPrefix, kMaxFrameDepth)));
      return std::nullopt;
    }
    if (too_many) {
      Fail(base::Error::New(fmt::format("{}protocol: frame of more than {} values", kPrefix, max_values)));
      return std::nullopt;
    }
    if (msg.is_discarded() || !msg.is_object()) {
      Fail(base::Error::New(fmt::format("{}protocol: bad frame", kPrefix)));
      return std::nullopt;
    }
    return msg;
  }

  // Serves one request of the helper: a call of a worker function.
  void Serve(const base::Context& ctx, const Value& msg) {
    std::uint64_t id = UintField(msg, "id");
    const Value* argp = Field(msg, "args");
    const Value& args = argp != nullptr ? *argp : msg;
    Value reply{{"re", id}};
    base::Error err;
    std::string op = TextField(msg, "op");
    if (op != "call") {
      err = base::Error::New("unknown operation " + op);
    } else {
      auto it = host_.find(UintField(args, "fn"));
      if (it == host_.end()) {
        err = base::Error::New("unknown worker function");
      } else {
        HostFunc fn = it->second;  // the table may change while it runs
        std::vector<Value> in;
        if (const Value* a = Field(args, "args"); a != nullptr && a->is_array()) in.assign(a->begin(), a->end());
        err = TakeSync(args);
        if (!err) {
          auto res = fn(ctx, in);
          if (res.ok()) {
            Value result{{"results", std::move(*res)}};
            AddSync(result);
            reply["result"] = std::move(result);
          } else {
            err = res.error();
          }
        }
      }
    }
    if (err) reply["error"] = Value{{"message", EncodeText(err.message())}};
    if (id != 0) Queue(reply);
  }

  // Serves the channel until the reply to id arrives or the helper ends. A
  // call in progress whose context has ended is cancelled in the helper; when
  // one is still in progress EndGrace() after that, the helper is killed.
  base::Result<Value> Await(const base::Context& ctx, std::uint64_t id) {
    auto reg = ctx.OnDone([fd = wake_.get()] {
      std::uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
    for (;;) {
      if (auto it = replies_.find(id); it != replies_.end()) {
        Value v = std::move(it->second);
        replies_.erase(it);
        return v;
      }
      if (dead_) {
        if (auto err = ctx.Err()) return err;
        return dead_;
      }
      TellEnded();
      if (grace_end_ && base::Clock::now() >= *grace_end_) {
        Kill(grace_err_);
        continue;
      }
      if (auto msg = NextFrame()) {
        if (msg->contains("re")) {
          std::uint64_t re = UintField(*msg, "re");
          replies_[re] = std::move(*msg);
        } else {
          Serve(ctx, *msg);
        }
        continue;
      }
      if (dead_) continue;
      Flush();
      std::array<pollfd, 3> fds{};
      fds[0] = {sock_.get(), static_cast<short>(POLLIN | (outbuf_.empty() ? 0 : POLLOUT)), 0};
      fds[1] = {wake_.get(), POLLIN, 0};
      fds[2] = {out_ ? out_.get() : -1, POLLIN, 0};
      int r = ::poll(fds.data(), fds.size(), PollTimeout());
      if (r < 0 && errno != EINTR) {
        Fail(base::Error::New(fmt::format("{}poll: {}", kPrefix, base::ErrnoText(errno))));
        continue;
      }
      if (r <= 0) continue;
      if (fds[1].revents != 0) {
        std::uint64_t n;
        (void)!::read(wake_.get(), &n, sizeof n);
      }
      if (fds[2].revents != 0) ReadOutput();
      if (fds[0].revents & POLLOUT) Flush();
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) ReadChannel();
    }
  }

  // Tells the helper of every call in progress whose context has ended
  // (once each), and starts the grace with the first.
  void TellEnded() {
    for (InProgress& c : calls_) {
      if (c.told) continue;
      base::Error err = c.ctx->Err();
      if (!err) continue;
      c.told = true;
      Queue(Value{{"op", "cancel"}, {"args", {{"re", c.id}, {"err", ContextName(err)}}}});
      if (!grace_end_) {
        grace_end_ = base::TimeAfter(base::Clock::now(), EndGrace());
        grace_err_ = err;
      }
    }
  }

  // How long poll may wait: until the first deadline of a call in progress
  // not yet told, or the end of the grace; -1 for no bound.
  int PollTimeout() const {
    std::optional<base::Clock::duration> wait;
    auto bound = [&](base::Clock::duration d) { wait = wait ? std::min(*wait, d) : d; };
    for (const InProgress& c : calls_) {
      if (c.told) continue;
      if (auto rem = c.ctx->Remaining()) bound(*rem);
    }
    if (grace_end_) bound(std::max(base::Clock::duration::zero(), *grace_end_ - base::Clock::now()));
    if (!wait) return -1;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wait).count();
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
  }

  void ReadChannel() {
    char buf[64 << 10];
    ssize_t n = ::read(sock_.get(), buf, sizeof buf);
    if (n > 0) {
      inbuf_.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      Exited();
    }
  }

  // Reads one chunk of the script's output; false when nothing more is there now.
  bool ReadOutput() {
    char buf[64 << 10];
    ssize_t n = ::read(out_.get(), buf, sizeof buf);
    if (n <= 0) {
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) out_.reset();
      return false;
    }
    output_total_ += static_cast<std::uint64_t>(n);
    if (output_.size() < cap_) output_.append(buf, std::min(static_cast<std::size_t>(n), cap_ - output_.size()));
    return true;
  }

  // Ends the helper (an exiting helper keeps the status it is exiting with)
  // and everything the script left running, and returns the helper's status.
  std::string End() {
    (void)child_.KillGroup(SIGKILL);
    auto st = child_.Wait(base::Context::Background());
    child_ = base::Child();
    return st.ok() ? st->String() : st.error().message();
  }

  // The helper closed the channel: it has ended (a fatal error, os.Exit, a
  // panic outside any call). Every pending and later call gets the fault.
  void Exited() {
    std::string value = fmt::format("helper exited ({})", End());
    Fail(base::Error::Wrapping(fmt::format("{}{}", kPrefix, value), {}, std::make_shared<Fault>(value)));
  }

  void Kill(const base::Error& why) {
    End();
    Fail(base::Errorf("{}helper killed: {}", kPrefix, base::W{why}));
  }

  void Fail(base::Error err) {
    if (!dead_) dead_ = std::move(err);
    (void)child_.KillGroup(SIGKILL);
    sock_.reset();
    outbuf_.clear();
  }

  // A request in progress (they nest, innermost last) and its context, and
  // whether the helper has been told that the context ended.
  struct InProgress {
    std::uint64_t id;
    const base::Context* ctx;
    bool told = false;
  };

  std::recursive_mutex mu_;
  base::Child child_;
  base::UniqueFd sock_;
  base::UniqueFd out_;
  base::UniqueFd wake_;
  std::size_t cap_;
  std::string inbuf_;
  std::string outbuf_;
  std::map<std::uint64_t, Value> replies_;
  std::uint64_t next_id_ = 0;
  base::Error dead_;
  std::map<std::uint64_t, HostFunc> host_;
  std::uint64_t next_host_ = 0;
  std::map<std::string, SyncHooks> sync_;
  std::string output_;
  std::uint64_t output_total_ = 0;
  bool capture_;
  base::Logger log_;  // where output no interpreter spoke for goes, unless the caller takes it
  Speaker speaker_;
  int depth_ = 0;     // requests in progress (they nest)
  std::vector<InProgress> calls_;
  std::optional<base::Clock::time_point> grace_end_;  // set while a told call is in progress
  base::Error grace_err_;                             // the context error that started the grace
  std::size_t max_sent_ = 0;                          // the largest frame sent so far
};

// One interpreter of a helper process (or none: a helper started for its own
// commands only), identified by the helper.
class HelperInterpreter final : public Interpreter {
 public:
  HelperInterpreter(std::shared_ptr<HelperProcess> proc, std::uint64_t interp, Speaker who)
      : proc_(std::move(proc)), interp_(interp), who_(std::move(who)) {}

  base::Result<Value> Eval(const base::Context& ctx, std::string_view src) override {
    auto r = proc_->Request(ctx, "eval", Value{{"interp", interp_}, {"src", EncodeText(src)}}, who_);
    if (!r.ok()) return r.error();
    const Value* v = Field(*r, "value");
    return v == nullptr ? Value() : *v;
  }

  base::Error EvalPath(const base::Context& ctx, const std::string& path) override {
    return proc_->Request(ctx, "evalPath", Value{{"interp", interp_}, {"path", EncodeText(path)}}, who_).error();
  }

  base::Result<std::uint64_t> ResolveHandle(const base::Context& ctx, std::string_view src,
                                            std::string_view export_path, std::string_view want) override {
    auto r = proc_->Request(ctx, "resolve",
                            Value{{"interp", interp_},
                                  {"src", EncodeText(src)},
                                  {"export", EncodeText(export_path)},
                                  {"want", want}},
                            who_);
    if (!r.ok()) return r.error();
    const Value* v = Field(*r, "value");
    std::uint64_t h = v == nullptr ? 0 : UintField(*v, "$h");
    if (h == 0) return base::Error::New(fmt::format("{}resolve: no handle in reply", kPrefix));
    return h;
  }

  base::Result<Resolved> ResolveCall(const base::Context& ctx, std::string_view src, std::string_view export_path,
                                     std::string_view want, std::string_view method,
                                     std::vector<Value> args, bool last) override {
    return proc_->ResolveCall(
        ctx,
        Value{{"interp", interp_}, {"src", EncodeText(src)}, {"export", EncodeText(export_path)}, {"want", want}},
        method, std::move(args), who_, last);
  }

  base::Result<std::vector<Value>> Call(const base::Context& ctx, std::uint64_t handle, std::string_view method,
                                        std::vector<Value> args) override {
    return proc_->Call(ctx, handle, method, std::move(args), who_);
  }

  void Release(std::uint64_t handle) override { proc_->Release(handle); }
  std::uint64_t Offer(HostFunc fn) override { return proc_->Offer(std::move(fn)); }

  base::Error Bind(const base::Context& ctx, std::string_view name, HostFunc fn) override {
    std::uint64_t id = proc_->Offer(std::move(fn));
    return proc_->Request(ctx, "bind", Value{{"name", name}, {"fn", id}}, who_).error();
  }

  void SetSync(std::string name, SyncHooks hooks) override { proc_->SetSync(std::move(name), std::move(hooks)); }
  void Close() override { proc_->Close(); }
  base::Error Err() override { return proc_->Err(); }
  std::string TakeOutput() override { return proc_->TakeOutput(); }

  base::Result<Value> Command(const base::Context& ctx, std::string_view op, Value args) override {
    return proc_->Request(ctx, op, std::move(args), who_);
  }

  base::Result<std::shared_ptr<Interpreter>> Sibling(const base::Context& ctx, const Options& opts,
                                                     const std::vector<SymbolTable>& tables) override;

 private:
  std::shared_ptr<HelperProcess> proc_;
  std::uint64_t interp_;
  Speaker who_;
};

bool Executable(const std::string& p) { return !p.empty() && ::access(p.c_str(), X_OK) == 0; }

}  // namespace

Value EncodeText(std::string_view s) {
  if (ValidUtf8(s)) return std::string(s);
  return Value{{"$bytes", Base64(s)}};
}

base::Error DecodeText(const Value& j, std::string& out) {
  out.clear();
  if (j.is_null()) return {};
  if (j.is_string()) {
    out = j.get<std::string>();
    return {};
  }
  if (j.is_object()) {
    if (auto it = j.find("$bytes"); it != j.end() && it->is_string() && Unbase64(it->get<std::string>(), out))
      return {};
  }
  return base::Error::New("want a text");
}

std::string HelperPath() {
  if (const char* p = std::getenv("OSTREL_SCRIPTHELPER"); p != nullptr && *p != '\0') return p;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::string beside = ec ? std::string(kHelperName) : (self.parent_path() / kHelperName).string();
  if (Executable(beside)) return beside;
  if (const char* b = std::getenv("OSTREL_BUILD_DIR"); b != nullptr && *b != '\0') {
    std::string built = fmt::format("{}/cmd/ostrel-agent/{}", b, kHelperName);
    if (Executable(built)) return built;
  }
  return beside;
}

namespace {

base::Result<std::shared_ptr<HelperProcess>> Start(const base::Context& ctx, const Options& opts) {
  if (auto err = ctx.Err()) return err;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return base::Error::New(fmt::format("{}start helper: socketpair: {}", kPrefix, base::ErrnoText(errno)));
  base::UniqueFd ours(sv[0]), theirs(sv[1]);
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return base::Error::New(fmt::format("{}start helper: eventfd: {}", kPrefix, base::ErrnoText(errno)));

  base::SpawnOptions so;
  so.argv = {HelperPath()};
  so.env = base::DefaultChildEnv(ctx.WithheldEnv());
  so.fds = {{3, theirs.get()}, {4, theirs.get()}};
  auto child = base::Spawn(so);
  if (!child.ok()) return base::Errorf("{}start helper: {}", kPrefix, base::W{child.error()});
  theirs.reset();
  base::UniqueFd out = child->TakeOutput();
  for (int fd : {ours.get(), out.get()}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  return std::make_shared<HelperProcess>(std::move(*child), std::move(ours), std::move(out), std::move(wake), opts);
}

// Creates an interpreter in proc with the standard library and `tables`.
base::Result<std::shared_ptr<Interpreter>> Create(const base::Context& ctx, std::shared_ptr<HelperProcess> proc,
                                                  const Options& opts, const std::vector<SymbolTable>& tables) {
  Value o{{"goPath", EncodeText(opts.go_path)}, {"unrestricted", opts.unrestricted}};
  Value tags = Value::array(), env = Value::array(), syms = Value::array();
  for (const auto& t : opts.build_tags) tags.push_back(EncodeText(t));
  for (const auto& e : opts.env) env.push_back(EncodeText(e));
  for (const auto& t : tables) syms.push_back(std::string(t.key));
  o["buildTags"] = std::move(tags);
  o["env"] = std::move(env);
  if (opts.args) {
    Value args = Value::array();
    for (const auto& a : *opts.args) args.push_back(EncodeText(a));
    o["args"] = std::move(args);
  }
  Speaker who{NextSerial(), opts.log};
  auto r = proc->Request(ctx, "new", Value{{"options", std::move(o)}, {"symbols", std::move(syms)}}, who);
  if (!r.ok()) {
    if (base::As<Fault>(r.error()) != nullptr || r.error().SameAs(ctx.Err())) return r.error();
    return base::Error::New(fmt::format("{}{}", kPrefix, r.error().message()));
  }
  std::uint64_t id = UintField(*r, "interp");
  if (id == 0) return base::Error::New(fmt::format("{}new: no interpreter in reply", kPrefix));
  return std::shared_ptr<Interpreter>(std::make_shared<HelperInterpreter>(std::move(proc), id, std::move(who)));
}

}  // namespace

base::Result<std::shared_ptr<Interpreter>> HelperInterpreter::Sibling(const base::Context& ctx, const Options& opts,
                                                                      const std::vector<SymbolTable>& tables) {
  return Create(ctx, proc_, opts, tables);
}

base::Result<std::shared_ptr<Interpreter>> StartHelper(const base::Context& ctx, const Options& opts) {
  auto proc = Start(ctx, opts);
  if (!proc.ok()) return proc.error();
  return std::shared_ptr<Interpreter>(std::make_shared<HelperInterpreter>(std::move(*proc), 0, Speaker{NextSerial(), opts.log}));
}

base::Result<std::shared_ptr<Interpreter>> New(const base::Context& ctx, const Options& opts,
                                               const std::vector<SymbolTable>& tables) {
  auto proc = Start(ctx, opts);
  if (!proc.ok()) return proc.error();
  return Create(ctx, std::move(*proc), opts, tables);
}

namespace {
thread_local const CallScope* current_scope = nullptr;
}  // namespace

CallScope::CallScope(const base::Context& c, std::shared_ptr<Interpreter> i)
    : ctx(c), in(std::move(i)), prev_(current_scope) {
  current_scope = this;
}
CallScope::~CallScope() {
  for (auto it = deferred_.rbegin(); it != deferred_.rend(); ++it) (*it)();
  current_scope = prev_;
}
const CallScope* CallScope::Current() { return current_scope; }
const CallScope* CallScope::Outermost() {
  const CallScope* s = current_scope;
  while (s != nullptr && s->prev_ != nullptr) s = s->prev_;
  return s;
}

Value Codec<base::Error>::Encode(const base::Error& v) {
  if (!v) return nullptr;
  Value j{{"$error", EncodeText(v.message())}};
  if (auto is = ContextName(v); !is.empty()) j["$is"] = is;
  return j;
}

base::Error Codec<base::Error>::Decode(const Value& j, base::Error& out) {
  out = base::Error();
  if (j.is_null()) return {};
  const Value* text = Field(j, "$error");
  if (text == nullptr) return base::Error::New("want an error");
  std::string message;
  if (auto err = DecodeText(*text, message)) return err;
  const base::Sentinel* s = ContextSentinel(TextField(j, "$is"));
  if (s != nullptr && message == s->text) {
    out = base::Error(*s);
  } else if (s != nullptr) {
    out = base::Error::Wrapping(std::move(message), {base::Error(*s)});
  } else {
    out = base::Error::New(std::move(message));
  }
  return {};
}

Value Codec<GoContext>::Encode(const GoContext&) {
  Value c = Value::object();
  if (const CallScope* scope = CallScope::Current()) {
    if (auto rem = scope->ctx.Remaining()) c["timeout_ns"] = std::chrono::nanoseconds(*rem).count();
    if (auto err = scope->ctx.Err()) c["err"] = ContextName(err);
  }
  return Value{{"$ctx", std::move(c)}};
}

base::Error Codec<GoContext>::Decode(const Value& j, GoContext& out) {
  out = GoContext();
  if (j.is_null()) return {};
  const Value* c = Field(j, "$ctx");
  if (c == nullptr || !c->is_object()) return base::Error::New("want a context");
  if (const Value* t = Field(*c, "timeout_ns"); t != nullptr && t->is_number_integer())
    out.timeout_ns = t->get<std::int64_t>();
  out.err = TextField(*c, "err");
  return {};
}

base::Error GoContext::Err() const {
  if (const base::Sentinel* s = ContextSentinel(err)) return base::Error(*s);
  return {};
}

std::pair<base::Context, base::CancelFunc> GoContext::Bound(const base::Context& ctx) const {
  if (!timeout_ns) return base::WithCancel(ctx);
  return base::WithTimeout(ctx, std::chrono::nanoseconds(std::max<std::int64_t>(*timeout_ns, 0)));
}

namespace {
std::atomic<std::int64_t> end_grace_ms{5000};
std::atomic<std::int64_t> load_limit_ms{30000};
}  // namespace

std::chrono::milliseconds EndGrace() { return std::chrono::milliseconds(end_grace_ms.load()); }
std::chrono::milliseconds LoadLimit() { return std::chrono::milliseconds(load_limit_ms.load()); }

void SetTimeLimits(std::chrono::milliseconds end_grace, std::chrono::milliseconds load_limit) {
  end_grace_ms = end_grace.count();
  load_limit_ms = std::max(end_grace, load_limit).count();
}

base::Error LoadTimedOut() {
  auto ms = LoadLimit().count();
  std::string limit = ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
  return base::Error::New(fmt::format("{}load took longer than {}", kPrefix, limit));
}

base::Error Panicked(std::string_view label, const Fault& f) {
  return base::Error::New(fmt::format("{}{} panicked: {}", kPrefix, label, f.value));
}

base::Error StatScript(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::PathError("stat", path, errno);
  return {};
}

}  // namespace ostrel::scripthost
