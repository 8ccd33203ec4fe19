#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/testsupport/git_repo.h"
#include "base/testsupport/nats_server.h"
#include "base/testsupport/temp.h"

namespace base::testsupport {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A plain TCP client of the NATS protocol, enough to read what the server says.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};  // a bound on each read, so a silent server fails the test
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }

  void Send(std::string_view text) {
    ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  // The next line without its CRLF; "" on timeout or close.
  std::string ReadLine() {
    while (true) {
      const size_t eol = buf_.find("\r\n");
      if (eol != std::string::npos) {
        std::string line = buf_.substr(0, eol);
        buf_.erase(0, eol + 2);
        return line;
      }
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

TEST(TempDirTest, RemovedWithContentsAndMovable) {
  std::string path;
  {
    TempDir outer;
    {
      TempDir dir;
      path = dir.path();
      ASSERT_TRUE(Exists(path));
      ASSERT_TRUE(WriteFile(path + "/a/b/c.txt", "hello").ok());
      EXPECT_EQ(ReadFile(path + "/a/b/c.txt"), "hello");
      outer = std::move(dir);
    }
    EXPECT_TRUE(Exists(path)) << "a moved-from TempDir must not remove the directory";
    EXPECT_EQ(outer.path(), path);
  }
  EXPECT_FALSE(Exists(path));
}

TEST(TempDirTest, FreeLoopbackPortIsBindable) {
  Result<int> port = FreeLoopbackPort();
  ASSERT_TRUE(port.ok()) << port.error().message();
  EXPECT_GT(*port, 0);
}

TEST(RunCommandTest, CapturesOutputAndExitStatus) {
  TempDir dir;
  Result<CommandResult> r = RunCommand(
      {"sh", "-c", "pwd; echo \"$FIXTURE_VAR\"; echo oops >&2; exit 3"},
      {.dir = dir.path(), .env = {"FIXTURE_VAR=value"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->stdout_text, dir.path() + "\nvalue\n");
  EXPECT_EQ(r->stderr_text, "oops\n");

  Result<CommandResult> missing = RunCommand({"ostrel-no-such-program"});
  EXPECT_FALSE(missing.ok());
}

TEST(RunCommandTest, TimesOut) {
  Result<CommandResult> r = RunCommand({"sleep", "30"}, {}, std::chrono::milliseconds(100));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("still running"), std::string::npos) << r.error().message();
}

TEST(ChildProcessTest, DestructionKillsTheWholeGroup) {
  Result<ChildProcess> child = ChildProcess::Spawn({"sh", "-c", "sleep 30 & echo $!; wait"});
  ASSERT_TRUE(child.ok()) << child.error().message();
  std::string line;
  char c;
  while (::read(child->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
  const int grandchild = std::atoi(line.c_str());
  ASSERT_GT(grandchild, 0) << line;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0));
  ASSERT_GE(pidfd, 0);

  { ChildProcess gone = std::move(*child); }
  pollfd p{pidfd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 10000), 1) << "the shell's own child outlived it";
  ::close(pidfd);
}

TEST(NatsServerTest, StartsWithJetStreamAndRestartsOnTheSamePort) {
  Result<std::unique_ptr<NatsServer>> server = NatsServer::Start();
  ASSERT_TRUE(server.ok()) << server.error().message();
  NatsServer& s = **server;
  const std::string store = s.store_dir();
  EXPECT_EQ(s.url(), "nats://127.0.0.1:" + std::to_string(s.port()));
  {
    RawClient c(s.port());
    ASSERT_TRUE(c.connected());
    const std::string info = c.ReadLine();
    EXPECT_EQ(info.rfind("INFO {", 0), 0u) << info;
    EXPECT_NE(info.find("\"jetstream\":true"), std::string::npos) << info;
    c.Send("CONNECT {\"verbose\":false}\r\nPING\r\n");
    EXPECT_EQ(c.ReadLine(), "PONG");
  }

  const int port = s.port();
  ASSERT_TRUE(s.Restart().ok()) << s.log();
  EXPECT_EQ(s.port(), port);
  RawClient again(port);
  ASSERT_TRUE(again.connected());
  EXPECT_EQ(again.ReadLine().rfind("INFO {", 0), 0u);

  server->reset();
  EXPECT_FALSE(Exists(store));
}

TEST(NatsServerTest, TokenIsRequired) {
  Result<std::unique_ptr<NatsServer>> server = NatsServer::Start({.token = "s3cret"});
  ASSERT_TRUE(server.ok()) << server.error().message();
  const int port = (*server)->port();

  RawClient without(port);
  ASSERT_TRUE(without.connected());
  const std::string info = without.ReadLine();
  EXPECT_NE(info.find("\"auth_required\":true"), std::string::npos) << info;
  without.Send("CONNECT {\"verbose\":false}\r\nPING\r\n");
  EXPECT_EQ(without.ReadLine().rfind("-ERR 'Authorization Violation'", 0), 0u);

  RawClient with(port);
  ASSERT_TRUE(with.connected());
  with.ReadLine();
  with.Send("CONNECT {\"verbose\":false,\"auth_token\":\"s3cret\"}\r\nPING\r\n");
  EXPECT_EQ(with.ReadLine(), "PONG");
}

TEST(GitRepoTest, CommitsReachASecondClone) {
  Result<GitRepo> repo = GitRepo::Create();
  ASSERT_TRUE(repo.ok()) << repo.error().message();
  EXPECT_EQ(repo->remote_url(), "file://" + repo->bare_dir());
  Result<std::string> name = repo->Run("config", "user.name");
  ASSERT_TRUE(name.ok()) << name.error().message();
  EXPECT_EQ(*name, "Ostrel Test\n");

  Result<std::string> hash = repo->Commit("first commit", {{"dir/file.txt", "content\n"}});
  ASSERT_TRUE(hash.ok()) << hash.error().message();
  EXPECT_EQ(hash->size(), 40u);
  ASSERT_TRUE(repo->Push().ok());

  TempDir other;
  const std::string clone = other.path() + "/clone";
  ASSERT_TRUE(repo->Clone(clone).ok());
  EXPECT_EQ(ReadFile(clone + "/dir/file.txt"), "content\n");
  Result<std::string> head = RunGit(clone, {"log", "-1", "--format=%H %s", "main"});
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_EQ(*head, *hash + " first commit\n");

  Result<std::string> bad = repo->Run("no-such-subcommand");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("git no-such-subcommand: exit status"), std::string::npos)
      << bad.error().message();
}

}  // namespace
}  // namespace base::testsupport
