// Records made only for the interface, as command results and event
// payloads, never stored: the active recording's snapshot, the running AI
// jobs and the live speaker names of a session. All are compact JSON.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tamsu/json/json.hpp"
#include "tamsu/records/contacts.hpp"
#include "tamsu/records/live_overlay.hpp"
#include "tamsu/records/recorder_state.hpp"
#include "tamsu/records/track.hpp"
#include "tamsu/records/transcript.hpp"
#include "tamsu/records/voices.hpp"

namespace tamsu::records {

struct RecordingSnapshot {
  RecorderState state = RecorderState::Idle;
  std::filesystem::path session_root;
  std::int64_t started_at_unix_seconds = 0;
  std::uint64_t recorded_ms = 0;
  // Wall time in Unix ms at which `recorded_ms` was read; shown only while
  // recording, so the interface can run its clock on from there.
  std::int64_t recorded_ms_read_at_unix_ms = 0;
  // The interface holds its clock at `recorded_ms` although recording (the
  // audio stopped growing).
  bool clock_held = false;
  std::string live_mode_label;
  bool single_local_speaker = false;
};

// The snapshot, or "null" when no recording is active.
std::string serialize_recording_snapshot(const std::optional<RecordingSnapshot>& snapshot);
// The same record for the recording control's tick event.
std::string serialize_recording_snapshot_event(const std::optional<RecordingSnapshot>& snapshot);

enum class AiJobKind { Summary, Chapters };

struct AiJob {
  std::string session_id;
  AiJobKind kind = AiJobKind::Summary;
  std::int64_t started_at_unix_seconds = 0;
};

// The whole job list, in its order.
std::string serialize_ai_job(std::span<const AiJob> jobs);

// A slot's name: a known voice when matched to one, its ordinal otherwise.
struct LiveName {
  std::optional<std::string> voice_id;
  std::string display_name;
  std::uint32_t ordinal = 0;
  bool operator==(const LiveName&) const = default;
};

struct LiveNameSlot {
  std::uint32_t slot = 0;
  std::vector<OverlaySpan> turns;
  LiveName name;
  bool operator==(const LiveNameSlot&) const = default;
};

struct LiveNameLine {
  Track track = Track::Mic;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::string text;
  bool operator==(const LiveNameLine&) const = default;
};

struct LiveNamesView {
  std::vector<LiveNameSlot> system;
  std::vector<LiveNameSlot> mic;
  bool single_local_speaker = false;
  std::vector<LiveNameLine> lines;
  bool operator==(const LiveNamesView&) const = default;
};

// An enrolled voice the overlay's names may point at.
struct KnownVoice {
  std::string voice_id;
  std::string name;
  // The user's own voice, shown as "Me".
  bool is_self = false;
};

// Whether a voiceprint is the user's own: the display name of its contact
// (or, without one, its own), trimmed, is "me" in any case.
bool is_own_voice(const Voiceprint& voiceprint, std::span<const Contact> contacts);
// Every enrolled voice, in stored order, under the voiceprint's own name.
std::vector<KnownVoice> known_voices(std::span<const Voiceprint> voiceprints,
                                     std::span<const Contact> contacts);

// One slot per distinct speaker of the overlay's turns, ascending.
std::vector<LiveNameSlot> build_live_name_slots(const Overlay& overlay,
                                                std::span<const KnownVoice> voices);
// The transcript's non-blank segments on the session timeline, ordered by
// start; `chunk_starts_ms` maps a chunk index to its start (0 when absent).
std::vector<LiveNameLine> build_live_name_lines(
    const SessionTranscript& transcript,
    const std::unordered_map<std::uint32_t, std::uint32_t>& chunk_starts_ms);

struct LiveNamesInputs {
  // Either overlay may be missing; its track then has no slots.
  const Overlay* system_overlay = nullptr;
  const Overlay* mic_overlay = nullptr;
  std::span<const KnownVoice> voices;
  const SessionTranscript* transcript = nullptr;
  std::unordered_map<std::uint32_t, std::uint32_t> chunk_starts_ms;
  bool single_local_speaker = false;
};
LiveNamesView build_live_names_view(const LiveNamesInputs& inputs);

// Writes `key` with the slots, into an object being written.
void serialize_live_names_overlay(json::Writer& w, std::string_view key,
                                  const std::vector<LiveNameSlot>& slots);
// The view, or "null" when there is nothing to show.
std::string serialize_live_names_view(const std::optional<LiveNamesView>& view);

}  // namespace tamsu::records
