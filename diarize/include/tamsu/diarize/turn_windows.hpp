// The speech windows of one side of a session, one per speaker turn: the
// side's chunk files, the turns and two-voice overlaps of each (from the
// live pass of the recording, or by streaming the file through the
// segmentation model in 10 s blocks), and the stretch of each turn clean
// enough to serve as a voice sample. Also the local user's voice, taken
// from the microphone track, which diarization of the far side expects.
//
//   SegmentationSlot model;   // loaded by the first side that needs it
//   auto system = build_turn_windows(transcript, manifest, folder, model, live, TrackSide::System);
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "tamsu/diarize/error.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/records/transcript.hpp"
#include "tamsu/voiceprints/diarization.hpp"
#include "tamsu/voiceprints/encoder.hpp"
#include "tamsu/voiceprints/segmentation.hpp"
#include "tamsu/voiceprints/turns.hpp"

namespace tamsu::diarize {

using voiceprints::LiveDiarization;
using voiceprints::TrackSide;
using voiceprints::TurnWindowSet;
using voiceprints::VoiceVector;

// One chunk file of a side.
struct SideFile {
  std::filesystem::path path;
  std::uint64_t chunk_position = 0;  // in the transcript's chunk list
  std::uint32_t chunk_index = 0;
  std::uint32_t chunk_offset_ms = 0;  // the chunk's start on the session timeline
  bool operator==(const SideFile&) const = default;
};

// The chunks whose tracks of the side hold segments and whose file is a
// regular file: the echo-cancelled microphone file when the chunk has one,
// else the raw microphone file (never the denoised one); the system file.
std::vector<SideFile> list_side_files(std::span<const records::ChunkTranscript> chunks,
                                      const records::SessionManifest& manifest,
                                      const std::filesystem::path& folder, TrackSide side);

// Appends the file and one window per turn that lasts a millisecond or
// more; a turn of 0.8 s or more gives its sample span 0.2 s in from each
// end, and spans under 0.4 s are none. A span is isolated when it overlaps
// two-voice stretches for under 0.2 s in all.
void record_turn_windows(TurnWindowSet& set, const SideFile& file,
                         const voiceprints::TurnSet& turns);

using SegmentationSlot = std::optional<voiceprints::SegmentationModel>;

// The side's windows, without embeddings. The live route reads no audio;
// the microphone side takes the segmentation route when the live pass
// marks its turns unusable. A file that is not a readable 16 kHz WAV is
// left out with the warning "diarize: {path} unreadable ({error}); its turns
// are skipped". Config "voiceprint model: {}" when the segmentation model
// cannot be loaded or fails.
[[nodiscard]] std::expected<TurnWindowSet, DiarizeError> build_turn_windows(
    const records::SessionTranscript& transcript, const records::SessionManifest& manifest,
    const std::filesystem::path& folder, SegmentationSlot& model, const LiveDiarization* live,
    TrackSide side);

// One vector per microphone segment of 1.2 s or more whose first 8 s hold
// half a second of audio at RMS 0.005 or louder.
std::vector<VoiceVector> local_speaker_embeddings(std::span<const records::ChunkTranscript> chunks,
                                                  const records::SessionManifest& manifest,
                                                  const std::filesystem::path& folder,
                                                  const voiceprints::VoiceEncoder& encoder);

// The unit-length sum of the vectors (over the first one's length); none
// for no vectors or a sum of norm 1e-9 or less.
std::optional<VoiceVector> mean_unit_vector(std::span<const VoiceVector> vectors);

}  // namespace tamsu::diarize
