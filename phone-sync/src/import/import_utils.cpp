#include "tamsu/phone_sync/import_utils.hpp"

#include <algorithm>

#include "tamsu/common/sha256.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/phone_sync/inbox_paths.hpp"
#include "tamsu/records/relative_path.hpp"

namespace tamsu::phone_sync {
namespace {

bool is_dropped(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void trim_white_end(std::vector<char32_t>& chars) {
  while (!chars.empty() && common::is_white_space(chars.back())) chars.pop_back();
}

}  // namespace

std::string strip_phone_text(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const common::Utf8Step step = common::decode_utf8_at(text, at);
    const std::size_t length = std::max<std::size_t>(step.length, 1);
    if (step.valid && !is_dropped(step.code_point)) kept.append(text, at, length);
    at += length;
  }
  return std::string(common::trim_white_space(kept));
}

std::optional<std::string> clean_session_title(std::string_view text) {
  const std::string stripped = strip_phone_text(text);
  if (stripped.empty()) return std::nullopt;
  std::vector<char32_t> chars;
  for (std::size_t at = 0; at < stripped.size();) {
    const common::Utf8Step step = common::decode_utf8_at(stripped, at);
    at += std::max<std::size_t>(step.length, 1);
    chars.push_back(step.code_point);
  }
  if (chars.size() > 80) {
    chars.resize(79);
    trim_white_end(chars);
    chars.push_back(U'\u2026');
  }
  std::string out;
  for (char32_t c : chars) common::append_utf8(out, c);
  return out;
}

std::vector<std::pair<std::string, std::string>> staged_input_digests(const PhoneInbox& inbox,
                                                                      std::string_view phone,
                                                                      std::string_view session) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const SessionInput& input : kSessionInputs) {
    if (input.name == "live_transcript") continue;
    if (auto bytes = inbox.open_inbox_file(phone, session, input.file)) {
      out.emplace_back(std::string(input.name), common::sha256_tagged_hex(bytes->span()));
    }
  }
  return out;
}

std::vector<ChunkAudioSource> chunk_audio_sources(
    const records::SessionManifest& manifest,
    const std::unordered_map<std::uint32_t, std::uint32_t>& starts) {
  std::vector<ChunkAudioSource> out;
  for (const records::ChunkManifest& chunk : manifest.chunks) {
    if (!common::is_valid_utf8(chunk.mic_wav_relative) ||
        !records::is_safe_relative_path(chunk.mic_wav_relative)) {
      continue;
    }
    const auto start = starts.find(chunk.index);
    out.push_back({chunk.index, start == starts.end() ? 0 : start->second,
                   chunk_mic_wav_path(chunk.mic_wav_relative), chunk.mic_host_ns,
                   chunk.mic_samples});
  }
  return out;
}

}  // namespace tamsu::phone_sync
