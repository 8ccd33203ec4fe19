// Helpers for media payloads shared by the adapters: recognising the format of
// an audio file from its first bytes.
#pragma once

#include <regex>
#include <string>
#include <string_view>

namespace vantry::util {

// The format of an audio file: "mp3", "wav", "ogg", "webm", "flac", or "" when
// the data is shorter than 12 bytes or its first four bytes match no known
// signature. Only the signature is looked at: every RIFF container counts as
// "wav" and every EBML file as "webm". Never fails; thread-safe.
std::string DetectAudioFormat(std::string_view data);

// The word pattern "\w+|[^\s\w]" (a run of word characters, or one character
// that is neither a word character nor white space), compiled once.
const std::regex& wordRE();

}  // namespace vantry::util
