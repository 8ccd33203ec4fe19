// What the worker maps at start: libgit2 only when the mount has a task file
// whose tracking must be checked, so a worker that serves agent stages alone
// never loads it.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "base/testsupport/nats_server.h"
#include "base/testsupport/temp.h"
#include "cmd/ostrel-agent/testagent_support.h"

namespace ostrel::worker {
namespace {

using base::testsupport::NatsServer;
using base::testsupport::TempDir;

// Linux lists mapped shared objects with their paths in /proc/<pid>/maps, so finding the file name
// in that text is enough. A file that cannot be opened gives empty text and therefore false.
bool MapsLibGit2(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string text(std::istreambuf_iterator<char>(maps), {});
  return text.find("/libgit2.so") != std::string::npos;
}

TEST(WorkerStartupTest, LibGit2IsLoadedForATaskFileOnly) {
  auto server = NatsServer::Start();
  ASSERT_TRUE(server.ok()) << server.error().message();
  struct Case {
    const char* name;
    std::function<void(const std::string&)> mount;  // prepares the mount
    bool want_git;
    const char* subscription;
  };
  const Case cases[] = {
      {"no task file", [](const std::string&) {}, false, "shared queue-group subscription"},
      {"a task file", [](const std::string& dir) {
         // WriteFile returns an error that converts to true when it is set, so ASSERT_FALSE here
         // means that the file was written.
         ASSERT_FALSE(base::testsupport::WriteFile(dir + "/task.json", R"({"id": 7})"));
       }, true, "dedicated per-task subscription"},
      {"a task file without an id", [](const std::string& dir) {
         ASSERT_FALSE(base::testsupport::WriteFile(dir + "/task.json", R"({"id": 0})"));
       }, false, "shared queue-group subscription"},
  };
  // Each case gets a fresh mount and a fresh process, because a library mapped for one case would
  // stay mapped for the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir mount;
    c.mount(mount.path());
    auto w = testagent::Process::Start(OSTREL_TESTAGENT_BIN,
                                       {"NATS_URL=" + (*server)->url(), "OSTREL_TESTAGENT_MOUNT=" + mount.path()});
    ASSERT_TRUE(w.ok()) << w.error().message();
    // The maps are read after the ready line; an earlier look could come before the worker has
    // made its choice and would then prove nothing about the cases that want no libgit2.
    ASSERT_TRUE((*w)->Await("ostrel-agent ready")) << (*w)->log();
    EXPECT_EQ(MapsLibGit2((*w)->pid()), c.want_git);
    EXPECT_NE((*w)->log().find(c.subscription), std::string::npos) << (*w)->log();
  }
}

}  // namespace
}  // namespace ostrel::worker
