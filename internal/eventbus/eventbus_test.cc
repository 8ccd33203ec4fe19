/*
 * Runs RefusedReplySubject over one list of subjects it must refuse and one it must accept,
 * printing the subject that fails.
 */
#include "internal/eventbus/eventbus.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace ostrel::eventbus {
namespace {

TEST(RefusedReplySubjectTest, TheServersOwnSubjectsWildcardsAndBlanksAreRefused) {
  // The elements are std::string so that the one with an embedded NUL keeps all 15 bytes; cut at
  // the NUL it would read "ostrel.reply" and be accepted.
  for (const std::string& s : std::initializer_list<std::string>{"$JS.API.STREAM.PURGE.OSTREL_TASKS", "$SYS.REQ.SERVER.PING", "$KV.bucket.key", "$",
                        "ostrel.reply.*", "*", ">", "ostrel.>", "a.*.b",
                        // The wire protocol splits at blanks: each of these would
                        // reach the API subject.
                        " $JS.API.STREAM.PURGE.OSTREL_TASKS", "\t$JS.API.STREAM.PURGE.OSTREL_TASKS",
                        "ostrel.reply.1 $JS.API.STREAM.PURGE.OSTREL_TASKS", "ostrel.reply.1\r\nPUB x 0",
                        std::string("ostrel.reply\0.1", 15), "ostrel.reply.\x7f"}) {
    EXPECT_TRUE(RefusedReplySubject(s)) << s;
  }
  // A wildcard character within a longer token, a "$" after the first byte and non-ASCII letters
  // are all allowed.
  for (const std::string s : {"ostrel.reply.1", "_INBOX.abc123", "reply", "ostrel.reply.a*b", "ostrel.reply.>x",
                        "ostrel.$JS.API", "antwort.grüße"}) {
    EXPECT_FALSE(RefusedReplySubject(s)) << s;
  }
}

}  // namespace
}  // namespace ostrel::eventbus
