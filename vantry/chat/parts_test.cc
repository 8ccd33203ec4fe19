#include "vantry/chat/parts.h"

#include <gtest/gtest.h>

#include "vantry/chat/errors.h"

namespace vantry::chat {
namespace {

const std::vector<std::uint8_t> kPNG = {1, 2, 3};

TEST(Parts, Validate) {
  const struct {
    const char* name;
    Parts parts;
    std::string want;  // empty: passes
  } cases[] = {
      {"empty", {}, ""},
      {"text and reasoning", {TextPart{}, ReasoningPart{}}, ""},
      {"file by url", {FilePart{.url = "https://x/f.pdf"}}, ""},
      {"image by url needs no media type", {ImagePart{.url = "https://x/i.png"}}, ""},
      {"image both at 1", {TextPart{.text = "hi"}, ImagePart{.url = "u", .data = kPNG, .media_type = "image/png"}},
       "chat: invalid part: image part 1 has both URL and Data"},
      {"image neither", {ImagePart{}}, "chat: invalid part: image part 0 has neither URL nor Data"},
      {"image data without media type", {ImagePart{.data = kPNG}},
       "chat: invalid part: image part 0 inline data missing MediaType"},
      {"file neither", {FilePart{.name = "a"}}, "chat: invalid part: file part 0 has neither URL nor Data"},
      {"file both", {FilePart{.url = "u", .data = kPNG}}, "chat: invalid part: file part 0 has both URL and Data"},
      {"file data without media type", {TextPart{}, FilePart{.data = kPNG}},
       "chat: invalid part: file part 1 inline data missing MediaType"},
      {"missing entry", {TextPart{}, Part{}}, "chat: invalid part: unknown part kind at index 1 (<nil>)"},
      {"stops at first", {ImagePart{}, FilePart{}}, "chat: invalid part: image part 0 has neither URL nor Data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = Validate(c.parts);
    EXPECT_EQ(err.message(), c.want);
    if (!c.want.empty()) {
      EXPECT_TRUE(base::Is(err, ErrInvalidPart));
    }
  }
  EXPECT_FALSE(Validate(std::optional<Parts>()));
}

TEST(Parts, TextAndHasNonText) {
  Parts mixed = {TextPart{.text = "a"}, ReasoningPart{.text = "think"}, TextPart{.text = "b"}};
  EXPECT_EQ(Text(mixed), "ab");
  EXPECT_TRUE(HasNonText(mixed));
  EXPECT_FALSE(HasNonText(Parts{TextPart{.text = "a"}, TextPart{}}));
  EXPECT_TRUE(HasNonText(Parts{TextPart{}, Part{}}));  // a missing entry is not text
  EXPECT_FALSE(HasNonText(Parts{}));
  EXPECT_FALSE(HasNonText(std::optional<Parts>()));
  EXPECT_EQ(Text(std::optional<Parts>()), "");
  EXPECT_EQ(TypeOf(mixed[1]), "reasoning");
  EXPECT_EQ(TypeOf(Part{}), "");
}

TEST(PartsJSON, Write) {
  const struct {
    const char* name;
    std::optional<Parts> parts;
    std::string want;
  } cases[] = {
      {"absent", std::nullopt, "null"},
      {"present empty", Parts{}, "[]"},
      {"empty text keeps text", Parts{TextPart{}}, R"([{"type":"text","text":""}])"},
      {"empty image is type alone", Parts{ImagePart{}}, R"([{"type":"image"}])"},
      {"inline image", Parts{ImagePart{.data = kPNG, .media_type = "image/png"}},
       R"([{"type":"image","data":"AQID","media_type":"image/png"}])"},
      {"file and reasoning with metadata",
       Parts{FilePart{.url = "u", .name = "f.pdf"},
             ReasoningPart{.text = "r", .provider_metadata = {{"anthropic", nlohmann::json{{"signature", "s"}}}}}},
       R"([{"type":"file","url":"u","name":"f.pdf"},{"type":"reasoning","text":"r","provider_metadata":{"anthropic":{"signature":"s"}}}])"},
      {"invalid UTF-8 replaced", Parts{TextPart{.text = "a\xff"}}, "[{\"type\":\"text\",\"text\":\"a\\ufffd\"}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> got = MarshalParts(c.parts);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }

  base::Result<std::string> nil = MarshalParts(Parts{TextPart{}, Part{}});
  ASSERT_FALSE(nil.ok());
  EXPECT_EQ(nil.error().message(), "chat.Parts: marshal index 1: chat: invalid part: nil part");
  EXPECT_TRUE(base::Is(nil.error(), ErrInvalidPart));
}

TEST(PartsJSON, ReadRoundTrip) {
  std::optional<Parts> parts;
  ASSERT_FALSE(UnmarshalParts(
      R"([{"type":"text","text":"hi","extra":1},{"type":"image","data":"AQID","media_type":"image/png"},)"
      R"({"type":"file","URL":"u","name":"n"},{"type":"reasoning","text":"r"}])",
      parts));
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 4u);
  EXPECT_EQ(std::get<TextPart>((*parts)[0]).text, "hi");
  EXPECT_EQ(std::get<ImagePart>((*parts)[1]).data, kPNG);
  EXPECT_EQ(std::get<FilePart>((*parts)[2]).url, "u");
  EXPECT_EQ(std::get<ReasoningPart>((*parts)[3]).text, "r");

  ASSERT_FALSE(UnmarshalParts("null", parts));
  EXPECT_FALSE(parts);
  ASSERT_FALSE(UnmarshalParts("[]", parts));
  ASSERT_TRUE(parts);
  EXPECT_TRUE(parts->empty());
}

TEST(PartsJSON, ReadErrors) {
  const struct {
    const char* name;
    std::string json;
    std::string want;
    bool invalid_part;
  } cases[] = {
      {"no type", R"([{"type":"text"},{"text":"x"}])",
       R"(chat.Parts: index 1: chat: invalid part: missing "type" discriminator)", true},
      {"null element", R"([null])", R"(chat.Parts: index 0: chat: invalid part: missing "type" discriminator)", true},
      {"capital TEXT is unknown", R"([{"type":"TEXT"}])",
       R"(chat.Parts: index 0: chat: invalid part: unknown part type "TEXT")", true},
      {"object not array", R"({"type":"text"})",
       "chat.Parts: json: cannot unmarshal object into Go value of type []json.RawMessage", false},
      {"wrong field type", R"([{"type":"text","text":5}])",
       "chat.Parts: index 0: json: cannot unmarshal number into Go struct field TextPart.text of type string", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Parts> parts = Parts{TextPart{.text = "keep"}};
    base::Error err = UnmarshalParts(c.json, parts);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(base::Is(err, ErrInvalidPart), c.invalid_part);
    ASSERT_TRUE(parts);
    EXPECT_EQ(Text(parts), "keep");  // unchanged on failure
  }
}

}  // namespace
}  // namespace vantry::chat
