// Small pieces the inbox, the import and the sync worker share: the
// digests of a staged session's input files, the microphone files a phone
// manifest's chunks land in, and the cleaning of every text a phone
// supplies for display.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tamsu/phone_sync/inbox.hpp"
#include "tamsu/records/manifest.hpp"

namespace tamsu::phone_sync {

// The inputs of a phone session with their staged file names, in this order.
struct SessionInput {
  std::string_view name;
  std::string_view file;
};
inline constexpr std::array<SessionInput, 5> kSessionInputs{{
    {"manifest", "manifest.json"},
    {"transcript", "transcript.json"},
    {"speakers", "speakers.json"},
    {"notes", "notes.json"},
    {"live_transcript", "live_transcript.jsonl"},
}};

// A text a phone supplies for display: bytes that are not UTF-8, controls
// (U+0000–U+001F, U+007F–U+009F) and bidirectional marks dropped, white
// space trimmed at both ends.
std::string strip_phone_text(std::string_view text);

// The stripped text, none when nothing is left; more than 80 characters
// become the first 79, trimmed at the end, and "…".
std::optional<std::string> clean_session_title(std::string_view text);

// (input name, tagged digest of the staged bytes as the inbox opens them)
// for every input but the live transcript that is staged, in table order.
std::vector<std::pair<std::string, std::string>> staged_input_digests(const PhoneInbox& inbox,
                                                                      std::string_view phone,
                                                                      std::string_view session);

// The microphone entry of one usable chunk.
struct ChunkAudioSource {
  std::uint32_t index = 0;
  std::uint32_t start_ms = 0;
  // "…/mic.wav" in the chunk's folder, or "mic.wav".
  std::string mic_path;
  std::optional<std::uint64_t> mic_host_ns;
  std::optional<std::uint64_t> mic_samples;
  bool operator==(const ChunkAudioSource&) const = default;
};

// Every chunk whose `mic_wav_relative` is a safe relative path, in manifest
// order, placed by `starts` (chunk index → timeline start; 0 when absent).
std::vector<ChunkAudioSource> chunk_audio_sources(
    const records::SessionManifest& manifest,
    const std::unordered_map<std::uint32_t, std::uint32_t>& starts);

}  // namespace tamsu::phone_sync
