// The live transcript made the session transcript at finalization, and the
// stretches it missed transcribed again from the audio.
//
//   PromotionContext context{recording::live_append_failures(manifest)};
//   if (auto promoted = try_promote_live_transcript(folder, manifest, id, context)) {
//     if (!promoted->gaps.empty())
//       gap_patch_transcript(folder, *engine, promoted->gaps, promoted->chunks);
//   } else {
//     ... the full transcription pass ...
//   }
//
// A promoted transcript with gaps is written `provisional` and stays so
// until a gap patch succeeds; for such a transcript `live_transcript_gaps`
// gives the gaps again, so patching can be taken up after a failure or a
// restart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/common/clock.hpp"
#include "tamsu/providers-local/speech.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/records/transcript.hpp"
#include "tamsu/transcript/promotion.hpp"

namespace tamsu::sessions {

// One manifest chunk as promotion and gap patching place audio: its start
// on the session timeline and its track files as the manifest names them.
struct ChunkAudioRef {
  std::uint32_t chunk_index = 0;
  std::uint32_t start_ms = 0;
  // The echo-cancelled microphone file when the chunk has one.
  std::string mic_path;
  bool mic_is_raw = true;
  // The microphone's own recording, decoded in the echo-cancelled file's
  // stead when that one is named but not on disk.
  std::string mic_raw_path;
  std::string system_path;
  std::optional<std::uint64_t> mic_host_ns;
  std::optional<std::uint64_t> system_host_ns;
  std::optional<std::uint64_t> mic_samples;
  std::optional<std::uint64_t> system_samples;
  bool operator==(const ChunkAudioRef&) const = default;
};

struct PromotedLive {
  // Ascending; the stretches longer than 10 s that no final line covers.
  std::vector<transcript::TranscriptGap> gaps;
  // Ascending by start.
  std::vector<ChunkAudioRef> chunks;
};

inline constexpr std::uint32_t kMinGapMs = 10000;
inline constexpr float kMaxBleedRate = 0.15F;

struct PromotionContext {
  // Live transcript lines that could not be written while recording (the
  // count the live pipeline keeps in the session folder). A live transcript
  // with holes is never promoted.
  std::uint64_t live_write_failures = 0;
  const common::Clock& clock = common::real_clock();
};

// The chunk references of the manifest, ascending by start.
std::vector<ChunkAudioRef> chunk_audio_refs(const records::SessionManifest& manifest);

// Writes `transcript.json` from the final live lines and returns the gaps
// left to patch, or nothing (writing nothing) when the live transcript is
// missing, has no final line, the manifest no chunk, lines failed to be
// written, the gaps add up to half the session or more, or the microphone
// lines bleed system text at a rate of 0.15 or more.
std::optional<PromotedLive> try_promote_live_transcript(const std::filesystem::path& folder,
                                                        const records::SessionManifest& manifest,
                                                        std::string_view session_id,
                                                        const PromotionContext& context);

// The gaps of the live transcript and the chunk references, as promotion
// found them; nothing without final lines or chunks. Writes nothing.
std::optional<PromotedLive> live_transcript_gaps(const std::filesystem::path& folder,
                                                 const records::SessionManifest& manifest);

// The part of one gap inside one chunk, relative to the chunk's start.
struct GapSlice {
  std::uint32_t chunk_index = 0;
  std::uint32_t from_ms = 0;
  std::uint32_t to_ms = 0;
  bool operator==(const GapSlice&) const = default;
};

std::vector<GapSlice> split_gaps_by_chunk(const std::vector<transcript::TranscriptGap>& gaps,
                                          const std::vector<ChunkAudioRef>& chunks);

// Transcribes the speech inside the gaps and merges it into
// `transcript.json`, clearing `provisional`; the recovered segment count.
// A recovered segment is clipped to the stretch it was decoded from and
// left out where it would overlap a segment the track already has. The
// error text of a failed read or write, or of the first failed job when
// every job failed (then nothing is written).
[[nodiscard]] std::expected<std::size_t, std::string> gap_patch_transcript(
    const std::filesystem::path& folder, const providers_local::BatchEngine& engine,
    const std::vector<transcript::TranscriptGap>& gaps, const std::vector<ChunkAudioRef>& chunks);

}  // namespace tamsu::sessions
