// Test support: a private nats-server (the Debian package) with JetStream on
// 127.0.0.1 and a port the server picks, its store in a temporary directory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/testsupport/temp.h"

namespace base::testsupport {

struct NatsServerOptions {
  // Required of every client ("--auth"); empty: no authentication.
  std::string token{};
  bool jetstream = true;
  // How long to wait for the server to report itself ready.
  std::chrono::milliseconds ready_timeout = std::chrono::seconds(15);
};

// One running nats-server. Destruction stops it (SIGTERM, then SIGKILL after
// a bounded wait) and removes its store. Not thread-safe.
class NatsServer {
 public:
  // Starts a server and waits until it accepts clients. Fails when
  // nats-server cannot be started, exits, or is not ready in time; the error
  // carries the server's output.
  static Result<std::unique_ptr<NatsServer>> Start(const NatsServerOptions& opts = {});

  ~NatsServer();
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  // "nats://127.0.0.1:PORT".
  std::string url() const;
  int port() const { return port_; }
  const std::string& token() const { return opts_.token; }
  // The JetStream store directory; kept across Restart.
  std::string store_dir() const;
  // Everything the current server process has printed so far.
  std::string log() const;

  // Stops the server; the store stays until destruction. Idempotent.
  void Stop();
  // Stops the server if it runs and starts it again on the same port with the
  // same store, for reconnection tests. Fails if the port was taken meanwhile.
  Error Restart();

 private:
  explicit NatsServer(NatsServerOptions opts) : opts_(std::move(opts)) {}
  // Starts the process on port_ (-1: the server picks) and waits for it.
  Error Launch();
  void ReadLog(int fd);

  NatsServerOptions opts_;
  TempDir dir_;
  int port_ = -1;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string log_;         // guarded by mu_
  bool log_ended_ = false;  // guarded by mu_

  // Declared last: the reader uses everything above and reads child_'s pipe.
  std::optional<ChildProcess> child_;
  std::jthread reader_;
};

}  // namespace base::testsupport
