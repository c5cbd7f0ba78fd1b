/*
 * Answers how many speakers a session should have and how many were found, from the session's
 * manifest and transcript. The suggested count comes from the attendee list, narrowed by which
 * track is to be clustered and whether the system track holds speech. The recorded count is read
 * back as stored, and it and a run's outcome are rendered as compact JSON that shares one table of
 * source names.
 */
#include "tamsu/diarize/session_counts.hpp"

#include <algorithm>

#include "session_reading.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sessions/store.hpp"

namespace tamsu::diarize {
namespace {

namespace fs = std::filesystem;
using Kind = DiarizeError::Kind;

// Indexed by the numeric value of the count source, so the order must follow the enumerators and
// each of them needs an entry.
constexpr std::string_view kCountSources[] = {"typed", "voiceprints", "expected", "attendees",
                                              "auto"};

std::expected<records::SessionManifest, DiarizeError> read_manifest(const fs::path& folder,
                                                                    std::string_view session_id) {
  std::error_code ec;
  // The error_code overload reports trouble as false instead of throwing. A missing folder is thus
  // SessionNotFound, while a folder without a readable manifest is Io.
  if (!fs::is_directory(folder, ec)) {
    return std::unexpected(DiarizeError::of(Kind::SessionNotFound, std::string(session_id)));
  }
  auto bytes = sealfile::read_session_file(folder / "manifest.json");
  if (!bytes) return std::unexpected(DiarizeError::of(Kind::Io, bytes.error().display()));
  auto manifest = records::decode_session_manifest(detail::text_of(*bytes));
  if (!manifest) {
    return std::unexpected(
        DiarizeError::of(Kind::Config, "parse manifest: " + manifest.error().to_string()));
  }
  return std::move(*manifest);
}

// A transcript that cannot be found or read counts as none.
bool has_system_speech(const fs::path& folder) {
  const auto path = sessions::session_transcript_path(folder);
  if (!path) return false;
  auto bytes = sealfile::read_session_file(*path);
  if (!bytes) return false;
  auto transcript = records::deserialize_session_transcript(detail::text_of(*bytes));
  if (!transcript) return false;
  for (const records::ChunkTranscript& chunk : transcript->chunks) {
    for (const records::TrackTranscript& track : chunk.tracks) {
      // A system track with no segments does not count as speech.
      if (track.track == records::TranscriptTrack::System && !track.segments.empty()) return true;
    }
  }
  return false;
}

}  // namespace

// Success with an empty optional means there is no suggestion; errors come only from reading the
// manifest.
std::expected<std::optional<std::uint32_t>, DiarizeError> attendee_speaker_count(
    const fs::path& folder, std::string_view session_id,
    std::optional<voiceprints::DiarizeTrack> track) {
  using voiceprints::DiarizeTrack;
  auto manifest = read_manifest(folder, session_id);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  const bool system_speech = has_system_speech(folder);
  DiarizeTrack effective = DiarizeTrack::Both;
  // The first match wins: a phone_room recording overrides even the caller's track, which in turn
  // overrides the single-local-speaker setting. Without any of them both tracks are assumed.
  if (manifest->recording_kind == "phone_room") {
    effective = DiarizeTrack::Mic;
  } else if (track) {
    effective = *track;
  } else if (manifest->single_local_speaker) {
    effective = system_speech ? DiarizeTrack::Others : DiarizeTrack::Mic;
  }
  const auto& attendees = manifest->attendees;
  // No attendees means nothing is known, so no count is given rather than zero.
  if (attendees.empty()) return std::optional<std::uint32_t>{};
  const auto all = static_cast<std::uint32_t>(attendees.size());
  const auto others = static_cast<std::uint32_t>(
      std::ranges::count(attendees, records::AttendeeRole::Other, &records::Attendee::role));
  // Zero others likewise becomes no suggestion, as clustering into zero speakers has no meaning.
  const std::optional<std::uint32_t> of_others = others == 0 ? std::nullopt : std::optional(others);
  // With four attendees, three of them in the Other role, Mic gives 4 and Others gives 3. Both
  // gives 3 when the system track has speech and 4 when it has none.
  switch (effective) {
    case DiarizeTrack::Mic:
      return std::optional(all);
    case DiarizeTrack::Others:
      return of_others;
    case DiarizeTrack::Both:
      break;
  }
  return system_speech ? of_others : std::optional(all);
}

// An empty result is no error: the manifest simply holds no count, as after a run without a count
// source.
std::expected<std::optional<records::DiarizeCount>, DiarizeError> read_diarize_count(
    const fs::path& folder, std::string_view session_id) {
  auto manifest = read_manifest(folder, session_id);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  return manifest->diarize_count;
}

std::string diarize_count_json(const std::optional<records::DiarizeCount>& count) {
  if (!count) return "null";
  json::Writer w(json::WriterOptions{.layout = json::Layout::Compact});
  w.begin_object();
  w.member("source", kCountSources[static_cast<std::size_t>(count->source)]);
  w.member("requested", count->requested);
  w.member("found", count->found);
  w.end_object();
  auto text = std::move(w).finish();
  // A writer that fails to finish yields the same text as a missing count, so callers always
  // receive a string.
  return text ? std::move(*text) : std::string("null");
}

std::string diarize_outcome_json(const voiceprints::DiarizeOutcome& outcome) {
  json::Writer w(json::WriterOptions{.layout = json::Layout::Compact});
  w.begin_object();
  w.member("speakers", outcome.speakers);
  w.member("clustered", outcome.clustered);
  w.member("count", outcome.count);
  w.member("segments_labeled", outcome.segments_labeled);
  w.member("segments_seen", outcome.segments_seen);
  // The key is written on its own because its value is either a name or an explicit null, which
  // keeps the member present in both cases.
  w.key("count_source");
  if (outcome.count_source) {
    w.write_string(kCountSources[static_cast<std::size_t>(*outcome.count_source)]);
  } else {
    w.write_null();
  }
  w.end_object();
  auto text = std::move(w).finish();
  return text ? std::move(*text) : std::string("null");
}

}  // namespace tamsu::diarize
