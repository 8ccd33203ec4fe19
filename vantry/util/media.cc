#include "vantry/util/media.h"

namespace vantry::util {

std::string DetectAudioFormat(std::string_view data) {
  if (data.size() < 12) return "";
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
  if (data.starts_with("ID3")) return "mp3";
  if (byte(0) == 0xFF && (byte(1) & 0xE0) == 0xE0) return "mp3";
  if (data.starts_with("RIFF")) return "wav";
  if (data.starts_with("OggS")) return "ogg";
  if (data.starts_with("\x1A\x45\xDF\xA3")) return "webm";
  if (data.starts_with("fLaC")) return "flac";
  return "";
}

const std::regex& wordRE() {
  static const std::regex re(R"(\w+|[^\s\w])");
  return re;
}

}  // namespace vantry::util
