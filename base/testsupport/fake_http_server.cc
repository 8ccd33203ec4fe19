#include "base/testsupport/fake_http_server.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <zlib.h>

#include <cstdlib>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

namespace base::testsupport {

struct FakeHttpServer::Impl {
  using Script = std::variant<FakeReply, StreamedReply>;

  httplib::Server server;
  std::jthread thread;
  std::atomic<bool> finished{false};

  mutable std::mutex mu;
  mutable std::condition_variable_any cv;
  std::map<std::pair<std::string, std::string>, Script> scripts;
  std::optional<FakeReply> fallback;
  std::vector<RecordedRequest> requests;
  bool released = false;
  bool stopping = false;

  // Blocks until Release() or the server stops; false when stopping.
  bool WaitRelease() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released || stopping; });
    return !stopping;
  }

  // A scripted pause that the server's shutdown cuts short; false when stopping.
  bool Pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, d, [&] { return stopping; });
    return !stopping;
  }

  void Record(const httplib::Request& req) {
    RecordedRequest r;
    r.method = req.method;
    std::string_view target = req.target;
    std::size_t q = target.find('?');
    r.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
    for (const auto& [name, value] : req.headers) {
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT") {
        continue;
      }
      r.headers.push_back({name, value});
    }
    r.body = req.body;
    r.remote_port = req.remote_port;
    {
      std::lock_guard lock(mu);
      requests.push_back(std::move(r));
    }
    cv.notify_all();
  }

  static void SetHeaders(httplib::Response& res, const HttpHeaders& headers, bool skip_type) {
    for (const HttpHeader& h : headers) {
      if (skip_type && h.name == "Content-Type") continue;
      res.set_header(h.name, h.value);
    }
  }

  // Writes the chunks of a streamed reply; false aborts the connection.
  bool WriteChunks(const StreamedReply& r, httplib::DataSink& sink) {
    for (std::size_t i = 0; i < r.chunks.size(); ++i) {
      if (i == r.hold_before && !WaitRelease()) return false;
      if (i > 0 && r.pause.count() > 0 && !Pause(r.pause)) return false;
      if (!sink.write(r.chunks[i].data(), r.chunks[i].size())) return false;
    }
    switch (r.end) {
      case StreamedReply::End::kFinish:
        return true;
      case StreamedReply::End::kHang:
        return WaitRelease();
      case StreamedReply::End::kAbort:
        return false;
    }
    return false;
  }

  void Serve(const httplib::Request& req, httplib::Response& res) {
    Record(req);
    std::string path = req.target.substr(0, req.target.find('?'));
    Script script;
    {
      std::lock_guard lock(mu);
      auto it = scripts.find({req.method, path});
      if (it != scripts.end()) {
        script = it->second;
      } else if (fallback) {
        script = *fallback;
      } else {
        script = FakeReply{.status = 404};
      }
    }
    if (auto* reply = std::get_if<FakeReply>(&script)) {
      if (reply->hold && !WaitRelease()) {
        res.status = 503;
        return;
      }
      res.status = reply->status;
      if (reply->body.empty() || HeaderValue(reply->headers, "Content-Encoding").empty()) {
        SetHeaders(res, reply->headers, false);
        res.body = reply->body;
        return;
      }
      // A body of known length from a provider is sent as it is: the server
      // compresses only res.body and chunked providers.
      SetHeaders(res, reply->headers, true);
      auto body = std::make_shared<std::string>(reply->body);
      std::string type = HeaderValue(reply->headers, "Content-Type");
      if (type.empty()) type = "application/octet-stream";
      res.set_content_provider(body->size(), type,
                               [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 return sink.write(body->data() + offset, length);
                               });
      return;
    }
    auto reply = std::make_shared<StreamedReply>(std::get<StreamedReply>(std::move(script)));
    res.status = reply->status;
    SetHeaders(res, reply->headers, true);
    std::string type = HeaderValue(reply->headers, "Content-Type");
    // Not a type the server compresses: a compressor would hold chunks back.
    if (type.empty()) type = "application/octet-stream";
    if (reply->content_length) {
      auto written = std::make_shared<bool>(false);
      res.set_content_provider(*reply->content_length, type,
                               [this, reply, written](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 if (*written) return false;  // declared more than scripted
                                 *written = true;
                                 return WriteChunks(*reply, sink);
                               });
    } else {
      res.set_chunked_content_provider(type, [this, reply](std::size_t, httplib::DataSink& sink) {
        if (!WriteChunks(*reply, sink)) return false;
        sink.done();
        return true;
      });
    }
  }
};

namespace {

// Ends the reading side of every connection this process accepted on `port`.
// An idle keep-alive connection (one a pooled client keeps) then ends at once,
// as Go's httptest.Server.Close closes idle connections, instead of holding
// the server's shutdown for the whole keep-alive time; a reply being written
// is still written to its end.
void EndIdleConnections(int port) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* e = readdir(dir)) {
    int fd = std::atoi(e->d_name);
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local;
    if (fd == dirfd(dir) || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != port) {
      continue;
    }
    len = sizeof peer;
    // The listening socket has no peer.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) shutdown(fd, SHUT_RD);
  }
  closedir(dir);
}

}  // namespace

std::string Gzip(std::string_view data) {
  z_stream z{};
  // 15 + 16: a gzip wrapper rather than zlib's.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    ADD_FAILURE() << "gzip: cannot initialise zlib";
    return {};
  }
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) ADD_FAILURE() << "gzip: cannot compress";
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

FakeHttpServer::FakeHttpServer() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  auto handler = [impl](const httplib::Request& req, httplib::Response& res) { impl->Serve(req, res); };
  impl->server.Get(".*", handler);
  impl->server.Post(".*", handler);
  impl->server.Put(".*", handler);
  impl->server.Patch(".*", handler);
  impl->server.Delete(".*", handler);
  impl->server.Options(".*", handler);
  impl->server.set_tcp_nodelay(true);
  // A pooled client keeps its connection for as long as it likes, as real
  // servers allow, rather than reconnecting after every few requests.
  impl->server.set_keep_alive_max_count(1'000'000);
  port_ = impl->server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    ADD_FAILURE() << "fake http server: cannot bind 127.0.0.1";
    return;
  }
  impl->thread = std::jthread([impl] {
    impl->server.listen_after_bind();
    impl->finished = true;
  });
  // stop() is only effective once the accept loop runs.
  while (!impl->server.is_running() && !impl->finished) std::this_thread::yield();
}

FakeHttpServer::~FakeHttpServer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server.stop();
  if (port_ > 0) EndIdleConnections(port_);
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeHttpServer::Reply(const std::string& method, const std::string& path, FakeReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.insert_or_assign({method, path}, std::move(reply));
}

void FakeHttpServer::Stream(const std::string& method, const std::string& path, StreamedReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.insert_or_assign({method, path}, std::move(reply));
}

void FakeHttpServer::Redirect(const std::string& method, const std::string& path, int status,
                              const std::string& location) {
  Reply(method, path, FakeReply{.status = status, .headers = {{"Location", location}}});
}

void FakeHttpServer::Default(FakeReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(reply);
}

void FakeHttpServer::Release() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->released = true;
  }
  impl_->cv.notify_all();
}

std::vector<RecordedRequest> FakeHttpServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

bool FakeHttpServer::WaitRequests(const Context& ctx, std::size_t n) const {
  std::unique_lock lock(impl_->mu);
  return ctx.Wait(impl_->cv, lock, [&] { return impl_->requests.size() >= n; });
}

}  // namespace base::testsupport
