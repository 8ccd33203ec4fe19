#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vantry/toolkit/toolkit_internal.h"
#include "vantry/toolkit/tools.h"
#include "vantry/toolkit/toolkit_test_util.h"

namespace vantry::toolkit {
namespace {

using testing::Call;
using testing::ReadFile;
using testing::Write;

TEST(ApplyEditsTest, Table) {
  struct Case {
    std::string name, text;
    std::vector<EditAction> edits;
    std::string want;  // the new text, or the error text
  } cases[] = {
      {"two edits in any order", "alpha beta gamma", {{"gamma", "G"}, {"alpha", "A"}}, "A beta G"},
      {"touching spans", "abcd", {{"ab", "1"}, {"cd", "2"}}, "12"},
      {"overlap", "abcdef", {{"abcd", "x"}, {"bc", "y"}}, "edits 1 and 2 overlap in the file; merge them into a single edit"},
      {"empty old", "abc", {{"", "x"}}, "edit 1: old_text must not be empty"},
      {"identical", "abc", {{"a", "x"}, {"b", "b"}}, "edit 2: old_text and new_text are identical"},
      {"ambiguous", "x x", {{"x", "y"}},
       "edit 1: old_text appears 2 times in file; add surrounding context to make it unique, or set replace_all"},
      {"replace all", "x x", {{"x", "y", true}}, "y y"},
      {"non-overlapping occurrences", "aaa", {{"aa", "b", true}}, "ba"},
      {"not found", "abc", {{"zzz", "y"}},
       "edit 1: old_text not found in file; it must match exactly, including whitespace and indentation"},
      {"trailing blanks tolerated", "if x {  \n\treturn\t\n}\n", {{"if x {\n\treturn\n}", "done"}}, "done\n"},
      {"exact beats tolerant", "a \na\n", {{"a\n", "b\n"}}, "a \nb\n"},
      {"tolerant ambiguous", "a \nb\na\t\nb", {{"a\nb", "c"}},
       "edit 1: old_text appears 2 times in file; add surrounding context to make it unique, or set replace_all"},
      {"tolerant to the end", "a  \nb  ", {{"a\nb", "X"}}, "X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> r = applyEdits(c.text, c.edits);
    EXPECT_EQ(r.ok() ? *r : r.error().message(), c.want);
  }
}

// A short old_text replaced everywhere by a longer text must not let one
// call build (and write) a file beyond what the write tool accepts.
TEST(ApplyEditsTest, ResultIsBoundedByTheWriteLimit) {
  const std::string text(1 << 20, 'a');
  base::Result<std::string> r = applyEdits(text, {{"a", "aaaaaa", true}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "edits would make the file too large (6.0MB > 5.0MB)");
  r = applyEdits(text, {{"a", "aaaaa", true}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 5u << 20);
}

TEST(ParseEditParamsTest, ListStringAndTopLevelPair) {
  base::Result<ParsedEdit> p = parseEditParams(
      R"({"path":"f","edits":[{"old_text":"a","new_text":"b"},{"old_text":"c"}],"old_text":"t","new_text":"u","replace_all":true})");
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->edits.size(), 3u);
  EXPECT_EQ(p->edits[1].new_text, "");
  EXPECT_EQ(p->edits[2].old_text, "t");
  EXPECT_TRUE(p->edits[2].replace_all);

  p = parseEditParams(R"({"path":"f","edits":"[{\"old_text\":\"a\",\"new_text\":\"b\"}]"})");
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->edits.size(), 1u);
  EXPECT_EQ(p->edits[0].new_text, "b");

  for (const char* none : {R"({"path":"f","edits":null})", R"({"path":"f","edits":[]})", R"({"path":"f","old_text":"a"})"}) {
    SCOPED_TRACE(none);
    p = parseEditParams(none);
    ASSERT_TRUE(p.ok());
    EXPECT_TRUE(p->edits.empty());
  }
  p = parseEditParams(R"({"path":"f","edits":[{"old_text":1}]})");
  EXPECT_EQ(p.error().message(),
            "invalid edits: json: cannot unmarshal number into Go struct field EditAction.old_text of type string");
  EXPECT_TRUE(base::Is(p.error(), base::json::ErrUnmarshalType));
}

class EditToolTest : public ::testing::Test {
 protected:
  base::testsupport::TempDir tmp_;
  std::string w_ = tmp_.path();
  std::shared_ptr<ReadTracker> tracker_ = NewReadTracker();
  Tool read_ = NewReadTool(w_, tracker_);
  Tool edit_ = NewEditTool(w_, NewMutationQueue(), tracker_);

  Result EditAfterRead(const std::string& path, const std::string& edits_json) {
    Call(read_, R"({"path":")" + path + "\"}");
    return Call(edit_, R"({"path":")" + path + R"(","edits":)" + edits_json + "}");
  }
};

TEST_F(EditToolTest, AppliesAndKeepsModeBomAndLineEnds) {
  Write(w_ + "/s.sh", "#!/bin/sh\necho one\n");
  ASSERT_EQ(::chmod((w_ + "/s.sh").c_str(), 0750), 0);
  Result r = EditAfterRead("s.sh", R"([{"old_text":"one","new_text":"two"}])");
  EXPECT_EQ(r.content, "applied 1 edit(s) to " + w_ + "/s.sh");
  EXPECT_EQ(ReadFile(w_ + "/s.sh"), "#!/bin/sh\necho two\n");
  EXPECT_EQ(testing::Mode(w_ + "/s.sh"), 0750u);
  ASSERT_TRUE(r.details.has_value());
  EXPECT_EQ(r.details->old_content, "#!/bin/sh\necho one\n");

  // CR LF and a byte order mark survive; texts copied with CR LF match too.
  Write(w_ + "/win.txt", "\xEF\xBB\xBFone\r\ntwo\r\nthree\n");
  r = EditAfterRead("win.txt", R"([{"old_text":"one\ntwo","new_text":"1\n2"},{"old_text":"three\r\n","new_text":"3\r\n"}])");
  EXPECT_FALSE(r.is_error) << r.content;
  EXPECT_EQ(ReadFile(w_ + "/win.txt"), "\xEF\xBB\xBF" "1\r\n2\r\n3\r\n");
  EXPECT_EQ(r.details->old_content, "one\ntwo\nthree\n");
  EXPECT_EQ(r.details->new_content, "1\r\n2\r\n3\r\n");

  // Without CR LF in the file, a CR in the texts is matched as it is.
  Write(w_ + "/unix2.txt", "a\nb\n");
  EXPECT_EQ(EditAfterRead("unix2.txt", R"([{"old_text":"a\r\nb","new_text":"x"}])").error_kind, "stale_edit");
}

TEST_F(EditToolTest, FailuresLeaveTheFileAlone) {
  Write(w_ + "/f", "x x\nkeep  \n");
  Result unread = Call(edit_, R"({"path":"missing","edits":[{"old_text":"a","new_text":"b"}]})");
  EXPECT_EQ(unread.content,
            "file \"missing\" has not been read in this session - use the read tool first to read the file before "
            "writing or editing it");
  struct Case {
    std::string edits, content, kind;
  } cases[] = {
      {R"([{"old_text":"zz","new_text":"y"}])",
       "edit 1: old_text not found in file; it must match exactly, including whitespace and indentation; no edits "
       "were written; reread the smallest affected range before retrying",
       "stale_edit"},
      {R"([{"old_text":"x","new_text":"y"}])",
       "edit 1: old_text appears 2 times in file; add surrounding context to make it unique, or set replace_all; "
       "no edits were written; reread the smallest affected range before retrying",
       "invalid_arguments"},
      {R"([{"old_text":"keep\n","new_text":"keep  \n"}])",
       "no changes made to " + w_ + "/f: the edits produced identical content", ""},
      {"[]", "at least one edit is required", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edits);
    Result r = EditAfterRead("f", c.edits);
    EXPECT_EQ(r.content, c.content);
    EXPECT_EQ(r.error_kind, c.kind);
    EXPECT_TRUE(r.is_error);
  }
  EXPECT_EQ(ReadFile(w_ + "/f"), "x x\nkeep  \n");
  Result both = EditAfterRead("f", R"([{"old_text":"x","new_text":"y","replace_all":true}])");
  EXPECT_EQ(both.content, "applied 1 edit(s) to " + w_ + "/f");
  EXPECT_EQ(ReadFile(w_ + "/f"), "y y\nkeep  \n");

  ASSERT_EQ(::mkfifo((w_ + "/fifo").c_str(), 0644), 0);
  tracker_->MarkRead(w_, "fifo");
  EXPECT_EQ(Call(edit_, R"({"path":"fifo","edits":[{"old_text":"a","new_text":"b"}]})").content,
            "path is not a regular file");
  EXPECT_EQ(Call(edit_, R"({"path":"../f","edits":[{"old_text":"a","new_text":"b"}]})").content,
            "path escapes working directory");
}

// Edit through links: one that stays inside edits its target, one that
// climbs out through a missing component is refused even when the read
// tracker would let it pass.
TEST_F(EditToolTest, ThroughLinks) {
  base::testsupport::TempDir outside;
  Write(outside.path() + "/victim", "a\n");
  Write(w_ + "/pkg/f.go", "a\n");
  ASSERT_EQ(::symlink("pkg", (w_ + "/in").c_str()), 0);
  ASSERT_EQ(::symlink((outside.path() + "/victim").c_str(), (w_ + "/out").c_str()), 0);
  ASSERT_EQ(::symlink("nope/../out", (w_ + "/sneaky").c_str()), 0);
  Result r = EditAfterRead("in/f.go", R"([{"old_text":"a","new_text":"b"}])");
  EXPECT_EQ(r.content, "applied 1 edit(s) to " + w_ + "/in/f.go");
  EXPECT_EQ(ReadFile(w_ + "/pkg/f.go"), "b\n");
  tracker_->MarkRead(w_, "sneaky");
  EXPECT_EQ(Call(edit_, R"({"path":"sneaky","edits":[{"old_text":"a","new_text":"b"}]})").content,
            "path escapes working directory");
  EXPECT_EQ(ReadFile(outside.path() + "/victim"), "a\n");
}

}  // namespace
}  // namespace vantry::toolkit
