#include "base/testsupport/nats_server.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace base::testsupport {
namespace {

constexpr std::string_view kListening = "Listening for client connections on ";
constexpr std::string_view kReady = "Server is ready";
constexpr auto kStopGrace = std::chrono::seconds(10);

// The port of "Listening for client connections on 127.0.0.1:PORT", or -1.
int ListeningPort(const std::string& log) {
  const size_t at = log.find(kListening);
  if (at == std::string::npos) return -1;
  const size_t eol = log.find('\n', at);
  if (eol == std::string::npos) return -1;
  const std::string addr = log.substr(at + kListening.size(), eol - at - kListening.size());
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return -1;
  const std::string digits = addr.substr(colon + 1);
  char* end = nullptr;
  const long port = std::strtol(digits.c_str(), &end, 10);
  if (digits.empty() || *end != '\0' || port <= 0 || port > 65535) return -1;
  return static_cast<int>(port);
}

}  // namespace

Result<std::unique_ptr<NatsServer>> NatsServer::Start(const NatsServerOptions& opts) {
  std::unique_ptr<NatsServer> server(new NatsServer(opts));
  if (Error err = server->Launch()) return err;
  return server;
}

NatsServer::~NatsServer() { Stop(); }

std::string NatsServer::url() const { return fmt::format("nats://127.0.0.1:{}", port_); }

std::string NatsServer::store_dir() const { return dir_.path() + "/store"; }

std::string NatsServer::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

void NatsServer::ReadLog(int fd) {
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mu_);
    if (n <= 0) {
      log_ended_ = true;
      cv_.notify_all();
      return;
    }
    log_.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
}

Error NatsServer::Launch() {
  std::vector<std::string> argv = {"nats-server", "-a", "127.0.0.1", "-p", std::to_string(port_),
                                   "-sd", store_dir()};
  if (opts_.jetstream) argv.push_back("-js");
  if (!opts_.token.empty()) {
    argv.push_back("--auth");
    argv.push_back(opts_.token);
  }
  {
    std::lock_guard lock(mu_);
    log_.clear();
    log_ended_ = false;
  }
  Result<ChildProcess> child = ChildProcess::Spawn(argv, {.capture_stdout = false});
  if (!child.ok()) return Wrap(child.error(), "nats-server");
  child_.emplace(std::move(*child));
  reader_ = std::jthread([this, fd = child_->stderr_fd()] { ReadLog(fd); });

  int port = -1;
  bool ready = false;
  {
    std::unique_lock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + opts_.ready_timeout;
    cv_.wait_until(lock, deadline, [&] {
      ready = log_.find(kReady) != std::string::npos;
      port = ListeningPort(log_);
      return (ready && port > 0) || log_ended_;
    });
  }
  if (!ready || port <= 0) {
    const bool exited = [&] {
      std::lock_guard lock(mu_);
      return log_ended_;
    }();
    Stop();
    return Error::New(fmt::format("nats-server {}:\n{}",
                                  exited ? "exited before it was ready" : "not ready in time", log()));
  }
  port_ = port;
  return {};
}

void NatsServer::Stop() {
  if (!child_) return;
  child_->Stop(kStopGrace);
  if (reader_.joinable()) reader_.join();  // the pipe ends with the process
  child_.reset();
}

Error NatsServer::Restart() {
  Stop();
  return Launch();
}

}  // namespace base::testsupport
