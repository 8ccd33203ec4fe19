#include "vantry/util/media.h"

#include <gtest/gtest.h>

#include <string>

namespace vantry::util {
namespace {

std::string Padded(std::string head) {
  head.resize(12, '\0');
  return head;
}

TEST(DetectAudioFormat, Signatures) {
  const struct {
    const char* name;
    std::string data;
    const char* want;
  } cases[] = {
      {"ID3 tag too short", std::string("ID3") + std::string(8, '\0'), ""},
      {"ID3 tag", Padded("ID3"), "mp3"},
      {"frame sync FF FB", Padded("\xFF\xFB"), "mp3"},
      {"frame sync FF E0", Padded("\xFF\xE0"), "mp3"},
      {"not a frame sync FF DF", Padded("\xFF\xDF"), ""},
      {"RIFF of any form", std::string("RIFF\x10\0\0\0AVI ", 12), "wav"},
      {"RIFF WAVE", std::string("RIFF\x24\0\0\0WAVEfmt ", 16), "wav"},
      {"Ogg", Padded("OggS"), "ogg"},
      {"EBML", Padded("\x1A\x45\xDF\xA3"), "webm"},
      {"FLAC", Padded("fLaC"), "flac"},
      {"lower-case flac", Padded("flac"), ""},
      {"nothing known", Padded("abcd"), ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DetectAudioFormat(c.data), c.want);
  }
}

TEST(WordRE, Tokens) {
  std::string text = "Hi, you2 !";
  std::vector<std::string> got;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), wordRE()); it != std::sregex_iterator(); ++it) {
    got.push_back(it->str());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"Hi", ",", "you2", "!"}));
}

}  // namespace
}  // namespace vantry::util
