/*
 * Diarizes one stored session: reads its manifest and transcript, settles how many speakers to
 * look for, labels the segments and hands the result to record_diarization. run_local_diarization
 * first tries fast_path, which labels a whole side without a model; otherwise cluster_session cuts
 * turn windows, embeds them, decides the count and clusters the sides in scope. Both routes end in
 * a list of SidePlan, applied to the transcript in memory before the result is recorded. The voice
 * model lock is held from before the first file is read until the run returns, so runs in one
 * process follow each other.
 */
#include "tamsu/diarize/local_diarization.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "record_run.hpp"
#include "session_reading.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/diarize/turn_windows.hpp"
#include "tamsu/diarize/voice_model_lock.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/voiceprints/models.hpp"
#include "tamsu/voiceprints/speaker_clustering.hpp"
#include "tamsu/voiceprints/speaker_count.hpp"
#include "tamsu/voiceprints/speaker_ids.hpp"
#include "tamsu/voiceprints/transcript_turns.hpp"
#include "tamsu/voiceprints/window_embedding.hpp"

namespace tamsu::diarize {
namespace {

using Kind = DiarizeError::Kind;
using voiceprints::ClusteringResult;
using voiceprints::DiarizeCountSource;
using voiceprints::kDiarizeLogTarget;
using voiceprints::SidePlan;
using voiceprints::TurnWindowSet;

// A manifest of this recording kind is diarized on the microphone, whatever track the request
// names.
constexpr std::string_view kForcesMicKind = "phone_room";
// When the track is chosen automatically, a far end whose windows are all shorter than this counts
// as silent; a window of exactly 500 ms counts as speech.
constexpr std::uint32_t kShortestFarEndTurnMs = 500;
// Keeps 100 minus the tolerance from going negative, so the split floor stays between 0 and 1.
constexpr std::uint8_t kToleranceClamp = 100;
constexpr const char* kSpeakersVariable = "TAMSU_DIARIZE_SPEAKERS";

DiarizeError config(std::string text) { return DiarizeError::of(Kind::Config, std::move(text)); }
std::string_view track_name(DiarizeTrack track) {
  switch (track) {
    case DiarizeTrack::Others:
      return "Others";
    case DiarizeTrack::Mic:
      return "Mic";
    case DiarizeTrack::Both:
      return "Both";
  }
  return "Both";
}

std::string_view source_name(DiarizeCountSource source) {
  switch (source) {
    case DiarizeCountSource::Typed:
      return "Typed";
    case DiarizeCountSource::Voiceprints:
      return "Voiceprints";
    case DiarizeCountSource::Expected:
      return "Expected";
    case DiarizeCountSource::Attendees:
      return "Attendees";
    case DiarizeCountSource::Auto:
      return "Auto";
  }
  return "Auto";
}

double seconds(std::chrono::nanoseconds elapsed) {
  return std::chrono::duration<double>(elapsed).count();
}

// A window may have no embedding, so a side with windows can still offer no voice to compare.
bool any_embedded(const TurnWindowSet& set) {
  return std::any_of(set.windows.begin(), set.windows.end(),
                     [](const auto& window) { return window.embedding.has_value(); });
}

std::size_t embedded_count(const TurnWindowSet& set) {
  return static_cast<std::size_t>(
      std::count_if(set.windows.begin(), set.windows.end(),
                    [](const auto& window) { return window.embedding.has_value(); }));
}

// What the run read and decided before any model work.
struct RunInputs {
  records::SessionManifest manifest;
  // Empty when no track is forced; the fast paths and cluster_session then choose by the manifest
  // and the speech found.
  std::optional<DiarizeTrack> track;
  std::uint32_t segments_seen = 0;
  // The count from the request or the environment; once set it is at least 1.
  std::optional<std::uint32_t> typed;
  // When not empty, an expected count of 1 no longer suffices for the far-end fast path.
  std::vector<std::vector<voiceprints::VoiceVector>> vectors;
  // Replaced from the request's tolerance before use; a tolerance of 65 gives this same 0.35.
  float split_floor = 0.35F;
  // The manifest's count; a stored 0 is left out and stays empty here.
  std::optional<std::uint32_t> expected;
};

// The fast paths' plan: one far-end speaker, or the microphone alone.
struct FastPlan {
  std::vector<records::ClusterSide> sides;
  // Ids already on the microphone side when the far end is labelled; empty for the microphone
  // plan.
  std::set<std::uint32_t> kept;
  std::vector<SidePlan> plans;
  // Empty when the microphone path was taken without a count.
  std::optional<DiarizeCountSource> source;
};

// The two cases exclude each other, since the first needs speech on the system side and the second
// needs none there. An empty result sends the run on to cluster_session.
std::optional<FastPlan> fast_path(const DiarizeRequest& request, const RunInputs& in,
                                  const records::SessionTranscript& transcript) {
  const bool single = in.manifest.single_local_speaker;
  const bool system_speaks =
      !voiceprints::side_segment_refs(transcript.chunks, voiceprints::TrackSide::System).empty();
  const bool mic_speaks =
      !voiceprints::side_segment_refs(transcript.chunks, voiceprints::TrackSide::Mic).empty();
  // A typed count is enough by itself, an expected one only without voiceprint vectors: expected 1
  // with enrolled voices goes to clustering, typed 1 with the same voices does not.
  const bool count_given = in.typed || (in.vectors.empty() && in.expected);
  // The typed count wins: typed 2 over expected 1 gives 2, and then neither fast path applies.
  const std::optional<std::uint32_t> given = in.typed ? in.typed : in.expected;

  if (count_given && given == 1U && single && (!in.track || in.track == DiarizeTrack::Others) &&
      system_speaks) {
    TAMSU_INFO(kDiarizeLogTarget, "diarize {}: 1-speaker fast path (no embedding)",
               request.session_id);
    FastPlan plan;
    plan.kept = voiceprints::speaker_ids_on_side(transcript.chunks, /*mic_side=*/true);
    // The far end takes the id after the highest one on the microphone: ids 0 and 2 there give 3,
    // no ids give 0. Reusing a lower id would mix the far-end speaker with a labelled local one.
    const std::uint32_t id =
        plan.kept.empty() ? 0 : voiceprints::saturating_add(*plan.kept.rbegin(), 1);
    plan.sides.push_back({id, records::CallSide::Remote});
    // A plan without turns gives the whole side this one id, and no segment is split.
    plan.plans.push_back({voiceprints::TrackSide::System, std::nullopt, id});
    plan.source = in.typed ? DiarizeCountSource::Typed : DiarizeCountSource::Expected;
    return plan;
  }
  // Enrolled voices play no part here, unlike in count_given: a lone microphone with expected 1
  // still takes the path below through given.
  const bool no_count = !in.typed && !in.expected;
  if (single && (!in.track || in.track == DiarizeTrack::Mic) && (no_count || given == 1U) &&
      !system_speaks && mic_speaks) {
    TAMSU_INFO(kDiarizeLogTarget, "diarize {}: solo mic fast path (no embedding)",
               request.session_id);
    FastPlan plan;
    plan.sides.push_back({0, records::CallSide::Room});
    plan.plans.push_back({voiceprints::TrackSide::Mic, std::nullopt, 0});
    if (in.typed) {
      plan.source = DiarizeCountSource::Typed;
    } else if (in.expected) {
      plan.source = DiarizeCountSource::Expected;
    }
    return plan;
  }
  return std::nullopt;
}

// With the microphone as primary side each attendee counts, with the system side only those of
// role Other. Three attendees, two of them Other, give 3 and 2.
std::optional<std::uint32_t> attendee_count(const records::SessionManifest& manifest,
                                            voiceprints::TrackSide primary) {
  std::size_t n = 0;
  for (const records::Attendee& attendee : manifest.attendees) {
    if (primary == voiceprints::TrackSide::Mic || attendee.role == records::AttendeeRole::Other)
      ++n;
  }
  // No matching attendee means no hint, which is not the same as a count of zero.
  if (n == 0) return std::nullopt;
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX));
}

// The labels of one side's windows out of the numbered references.
std::vector<std::optional<std::uint32_t>> labels_of_side(
    const voiceprints::NumberedClusters& numbered, voiceprints::TrackSide side, std::size_t count) {
  // refs and labels run in parallel, and a window that no ref names keeps an empty label. For
  // System and count 3, refs {System 0, Mic 0, System 2} with labels {4, 5, 6} give {4, empty, 6}.
  std::vector<std::optional<std::uint32_t>> labels(count);
  for (std::size_t i = 0; i < numbered.refs.size(); ++i) {
    const voiceprints::WindowRef& ref = numbered.refs[i];
    if (ref.side == side && ref.position < count) labels[ref.position] = numbered.labels[i];
  }
  return labels;
}

// What cluster_session hands back: records owns the window sets with their labels, and primary is
// the side whose windows decided the count.
struct Clustered {
  std::vector<records::ClusterSide> sides;
  std::set<std::uint32_t> kept;
  std::vector<SideRecord> records;
  voiceprints::CountDecision decision;
  voiceprints::TrackSide primary = voiceprints::TrackSide::System;
};

// Turn windows, embeddings, the count and the clustering of both sides.
std::expected<Clustered, DiarizeError> cluster_session(
    const DiarizeRequest& request, const RunInputs& in,
    const records::SessionTranscript& transcript,
    std::optional<voiceprints::VoiceEncoder>& encoder) {
  // Precondition: the request carries a clock, which is dereferenced here without a check.
  const common::Clock& clock = *request.clock;
  const voiceprints::LiveDiarization* live = request.live;
  // Looked for before any windows are built, so a missing file ends the run early. A live pass
  // with usable microphone turns lifts this requirement.
  if (live == nullptr || live->mic_turns_unusable) {
    if (auto checked = voiceprints::check_model_file(voiceprints::voiceprint_model_dir() /
                                                     voiceprints::kSegmentationModelFile);
        !checked) {
      return std::unexpected(detail::voice_model_error(checked.error()));
    }
  }
  auto started = clock.monotonic_now();
  // Both sides get the same slot, and it is emptied before the encoder is loaded, so the two
  // models aren't held together.
  SegmentationSlot model;
  TurnWindowSet system;
  // Set by hand because a skipped side keeps this empty set, which the embedding and the count
  // below still read.
  system.side = voiceprints::TrackSide::System;
  // The system side comes first because the automatic choice of track looks at its window lengths.
  if (in.track != DiarizeTrack::Mic) {
    auto built = build_turn_windows(transcript, in.manifest, request.folder, model, live,
                                    voiceprints::TrackSide::System);
    if (!built) return std::unexpected(built.error());
    system = std::move(*built);
  }
  DiarizeTrack effective = DiarizeTrack::Both;
  if (in.track) {
    effective = *in.track;
  } else if (in.manifest.single_local_speaker) {
    // all_of is true for an empty list, so a far end without windows counts as silent too. Windows
    // of 300 and 450 ms lead to Mic; one more of 500 ms leads to Others.
    const bool far_end_silent =
        std::all_of(system.windows.begin(), system.windows.end(),
                    [](const auto& w) { return w.end_ms - w.start_ms < kShortestFarEndTurnMs; });
    effective = far_end_silent ? DiarizeTrack::Mic : DiarizeTrack::Others;
  }
  TurnWindowSet mic;
  mic.side = voiceprints::TrackSide::Mic;
  if (effective != DiarizeTrack::Others) {
    auto built = build_turn_windows(transcript, in.manifest, request.folder, model, live,
                                    voiceprints::TrackSide::Mic);
    if (!built) return std::unexpected(built.error());
    mic = std::move(*built);
  }
  model.reset();
  const auto segmentation_time = clock.monotonic_now() - started;
  // The hook runs when the last turn windows stand and before the encoder is loaded.
  if (live != nullptr && live->on_session) live->on_session(request.folder);

  started = clock.monotonic_now();
  auto loaded = voiceprints::load_voice_encoder(/*pooled=*/true);
  if (!loaded) return std::unexpected(detail::voice_model_error(loaded.error()));
  // Placed in the caller's RunRecord, so the encoder outlives this function and is at hand when
  // the result is recorded; the fast paths leave it empty.
  encoder.emplace(std::move(*loaded));
  // Only the system side can take embeddings over from a live pass; the microphone gets a null
  // pointer below and is embedded afresh.
  const std::uint64_t reused = voiceprints::embed_turn_windows(
      system, *encoder, live != nullptr ? &live->embeddings : nullptr);
  voiceprints::embed_turn_windows(mic, *encoder, nullptr);
  if (live != nullptr) {
    TAMSU_INFO(kDiarizeLogTarget,
               "diarize {}: {} of {} system turn embedding(s) came from the live pass",
               request.session_id, reused, embedded_count(system));
  }
  const auto embedding_time = clock.monotonic_now() - started;

  Clustered out;
  switch (effective) {
    case DiarizeTrack::Others:
      out.primary = voiceprints::TrackSide::System;
      break;
    case DiarizeTrack::Mic:
      out.primary = voiceprints::TrackSide::Mic;
      break;
    case DiarizeTrack::Both:
      // With both sides in scope the far end decides the count if at least one of its windows has
      // an embedding; otherwise the microphone does.
      out.primary =
          any_embedded(system) ? voiceprints::TrackSide::System : voiceprints::TrackSide::Mic;
      break;
  }
  // Refers to one of the two local sets, so it must not be used after they are moved into the
  // records below.
  const TurnWindowSet& primary = out.primary == voiceprints::TrackSide::System ? system : mic;
  const auto hits = voiceprints::window_voiceprint_hits(primary.windows, in.vectors,
                                                        voiceprints::voiceprint_threshold());
  const voiceprints::VoicePresence presence = voiceprints::voiceprint_presence(hits);
  out.decision =
      voiceprints::decide_speaker_count({.typed = in.typed,
                                         .expected = in.expected,
                                         .attendees = attendee_count(in.manifest, out.primary),
                                         .presence = presence,
                                         .windows = primary.windows});
  TAMSU_INFO(
      kDiarizeLogTarget,
      "diarize {}: {} scope, {} speaker(s) on the {} from {} ({} enrolled voice(s) over {:.0f}% of "
      "the speech), merge floor {}",
      request.session_id, track_name(effective), out.decision.count,
      out.primary == voiceprints::TrackSide::System ? "system track" : "mic",
      source_name(out.decision.source), presence.voices, presence.share * 100.0F,
      out.decision.merge_floor);

  std::optional<voiceprints::VoiceVector> anchor;
  // The anchor goes to the system side's clustering alone, so it is computed only when that side
  // is in scope and has an embedded window.
  if (in.manifest.single_local_speaker && effective != DiarizeTrack::Mic && any_embedded(system)) {
    anchor = mean_unit_vector(
        local_speaker_embeddings(transcript.chunks, in.manifest, request.folder, *encoder));
  }
  started = clock.monotonic_now();
  std::chrono::nanoseconds split_merge{0};
  // The count and merge floor were decided from the primary side's windows, so they bind that side
  // only; the other side keeps the ClusterParams defaults for both. The split floor applies to
  // each side.
  auto params_for = [&](voiceprints::TrackSide side) {
    voiceprints::ClusterParams params;
    if (out.primary == side) {
      params.requested_count = out.decision.count;
      params.merge_floor = out.decision.merge_floor;
    }
    params.split_floor = in.split_floor;
    // Points to a local of this function, so the parameters must not be used after it returns.
    params.split_merge_time = &split_merge;
    params.clock = request.clock;
    return params;
  };
  // A side out of scope keeps an empty result, which the numbering still receives.
  ClusteringResult system_result;
  if (effective != DiarizeTrack::Mic) {
    voiceprints::ClusterParams params = params_for(voiceprints::TrackSide::System);
    params.anchor = anchor;
    system_result = voiceprints::cluster_speaker_windows(system, params, *encoder);
  }
  ClusteringResult mic_result;
  if (effective != DiarizeTrack::Others) {
    mic_result = voiceprints::cluster_speaker_windows(mic, params_for(voiceprints::TrackSide::Mic),
                                                      *encoder);
  }
  // Both sides go through one numbering, and its refs can mix windows of the two; labels_of_side
  // separates them again below.
  const voiceprints::NumberedClusters numbered =
      voiceprints::number_side_clusters(transcript.chunks, effective, system_result, mic_result);
  const auto clustering_time = clock.monotonic_now() - started;
  // Split/merge time is part of the measured clustering time and is taken out for the log: 5.0 s
  // with 1.2 s of split/merge shows as 3.8 s and 1.2 s.
  TAMSU_INFO(kDiarizeLogTarget,
             "diarize {}: segmentation {:.1f}s, embedding {:.1f}s ({} turn(s)), clustering "
             "{:.1f}s, split/merge {:.1f}s",
             request.session_id, seconds(segmentation_time), seconds(embedding_time),
             embedded_count(system) + embedded_count(mic),
             std::max(0.0, seconds(clustering_time) - seconds(split_merge)), seconds(split_merge));

  out.sides = numbered.sides;
  out.kept = numbered.kept;
  if (effective != DiarizeTrack::Mic) {
    // The labels need the window count, so they are built before the set is moved away.
    auto labels = labels_of_side(numbered, voiceprints::TrackSide::System, system.windows.size());
    out.records.push_back({std::move(system), std::move(labels)});
  }
  if (effective != DiarizeTrack::Others) {
    auto labels = labels_of_side(numbered, voiceprints::TrackSide::Mic, mic.windows.size());
    out.records.push_back({std::move(mic), std::move(labels)});
  }
  return out;
}

}  // namespace

// An explicit count is returned as it is, even 0, which is why run_local_diarization drops a 0
// beforehand.
std::optional<std::uint32_t> diarize_speakers_override(
    std::optional<std::uint32_t> explicit_count) {
  if (explicit_count) return explicit_count;
  const char* value = std::getenv(kSpeakersVariable);
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  if (!common::is_valid_utf8(text)) return std::nullopt;
  // from_chars accepts no leading plus sign, so one is taken off here; "+3" gives 3, while "++3"
  // fails the digit check.
  if (text.starts_with('+')) text.remove_prefix(1);
  // front() needs a non-empty view, so the empty check stands first; it also catches a lone "+".
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint32_t count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  // The number must fill the whole text: "3 " stops before the end, "99999999999" exceeds 32 bits,
  // and "0" is no count.
  if (error != std::errc() || end != text.data() + text.size() || count == 0) return std::nullopt;
  return count;
}

// Ends in an error, in an outcome with no labelled segments when there was nothing to label, or in
// a full outcome once record_diarization has succeeded.
std::expected<DiarizeOutcome, DiarizeError> run_local_diarization(const DiarizeRequest& request) {
  std::error_code ec;
  // The error_code overload gives false for a path that can't be examined instead of throwing. A
  // missing session is thus reported without waiting for the lock.
  if (!std::filesystem::is_directory(request.folder, ec)) {
    return std::unexpected(DiarizeError::of(Kind::SessionNotFound, request.session_id));
  }
  // Taken before the transcript is read, so a run that had to wait sees the labels of the run
  // before it; the unless_labelled check relies on that.
  std::lock_guard models(voice_model_lock());
  // Deleted while another session's run held the models, or while its files
  // are read: the session is gone, no file of it missing.
  const auto failed = [&](DiarizeError error) {
    if (recording::session_folder_deleted(request.folder))
      return std::unexpected(DiarizeError::of(Kind::SessionNotFound, request.session_id));
    return std::unexpected(std::move(error));
  };

  const auto transcript_path = sessions::session_transcript_path(request.folder);
  if (!transcript_path) return failed(config("no transcript to diarize"));
  RunInputs in;
  auto manifest_bytes = sealfile::read_session_file(request.folder / sessions::kManifestFile);
  if (!manifest_bytes) return failed(DiarizeError::of(Kind::Io, manifest_bytes.error().display()));
  auto manifest = records::decode_session_manifest(detail::text_of(*manifest_bytes));
  // A file that was read but can't be parsed is reported as such, without asking whether the
  // session was deleted.
  if (!manifest) return std::unexpected(config("parse manifest: " + manifest.error().to_string()));
  in.manifest = std::move(*manifest);
  auto transcript_bytes = sealfile::read_session_file(*transcript_path);
  if (!transcript_bytes)
    return failed(DiarizeError::of(Kind::Io, transcript_bytes.error().display()));
  auto transcript = records::deserialize_session_transcript(detail::text_of(*transcript_bytes));
  if (!transcript)
    return std::unexpected(config("parse transcript: " + transcript.error().to_string()));
  // This precedes the fast paths, so even a run that embeds nothing needs the encoder file in
  // place.
  if (auto checked = voiceprints::check_model_file(voiceprints::voiceprint_model_dir() /
                                                   voiceprints::kEncoderModelFile);
      !checked) {
    return std::unexpected(detail::voice_model_error(checked.error()));
  }

  in.track = in.manifest.recording_kind == kForcesMicKind ? std::optional(DiarizeTrack::Mic)
                                                          : request.track;
  in.segments_seen = voiceprints::segments_in_scope(transcript->chunks, in.track,
                                                    in.manifest.single_local_speaker);
  // A 0 in the request means no count; dropping it lets the environment variable have its say.
  std::optional<std::uint32_t> asked = request.expected_speakers;
  if (asked == 0U) asked.reset();
  in.typed = diarize_speakers_override(asked);
  in.vectors = voiceprints::voiceprint_vector_lists(request.voiceprints);
  // A higher tolerance lowers the floor: 35 gives (100 - 35) / 100 = 0.65, and 150 is clamped to
  // 100 and gives 0.
  in.split_floor =
      static_cast<float>(100 - std::min(request.voice_match_tolerance, kToleranceClamp)) / 100.0F;
  if (in.manifest.expected_speakers && *in.manifest.expected_speakers != 0) {
    in.expected = in.manifest.expected_speakers;
  }
  // Returned wherever the run finds nothing to label; it still reports how many segments were in
  // scope.
  const DiarizeOutcome unchanged{0, 0, std::nullopt, 0, in.segments_seen, std::nullopt};
  // One label on either side is enough to stop here, also on a side outside the requested track.
  if (request.unless_labelled &&
      (!voiceprints::speaker_ids_on_side(transcript->chunks, /*mic_side=*/true).empty() ||
       !voiceprints::speaker_ids_on_side(transcript->chunks, /*mic_side=*/false).empty())) {
    TAMSU_INFO(kDiarizeLogTarget, "diarize {}: the transcript names its speakers already",
               request.session_id);
    return unchanged;
  }

  RunRecord run;
  run.folder = request.folder;
  run.session_id = request.session_id;
  run.transcript_path = *transcript_path;
  // The bytes exactly as read go into the record, so an edit made during the run can be noticed
  // and is not overwritten.
  run.transcript_bytes = std::move(*transcript_bytes);
  run.split_floor = in.split_floor;
  run.on_voice_check = request.on_voice_check;
  std::vector<SidePlan> plans;
  if (auto fast = fast_path(request, in, *transcript)) {
    run.sides = std::move(fast->sides);
    run.kept = std::move(fast->kept);
    run.count_source = fast->source;
    plans = std::move(fast->plans);
  } else {
    auto clustered = cluster_session(request, in, *transcript, run.encoder);
    if (!clustered) return failed(std::move(clustered.error()));
    run.sides = std::move(clustered->sides);
    run.kept = std::move(clustered->kept);
    run.side_records = std::move(clustered->records);
    run.count_source = clustered->decision.source;
    run.requested = clustered->decision.requested;
    run.primary = clustered->primary;
    bool any_label = false;
    for (const SideRecord& side : run.side_records) {
      plans.push_back({side.set.side, voiceprints::turns_by_chunk(side.set, side.labels), 0});
      any_label = any_label || std::any_of(side.labels.begin(), side.labels.end(),
                                           [](const auto& label) { return label.has_value(); });
    }
    // No window on either side got a label, so the run stops before it touches the transcript.
    if (!any_label) return unchanged;
  }
  if (plans.empty()) return unchanged;

  // The plans must put their labels into the transcript before these are renumbered.
  voiceprints::apply_side_plans(*transcript, plans);
  const voiceprints::Renumbered renumbered =
      voiceprints::renumber_side_clusters(*transcript, plans, run.sides);
  // Labelled windows may still leave no segment labelled; the changed copy in memory is then
  // dropped and nothing is recorded.
  if (renumbered.labelled == 0) return unchanged;
  run.renumbered = renumbered.ids;
  run.transcript = std::move(*transcript);
  if (auto recorded = record_diarization(run); !recorded) return std::unexpected(recorded.error());

  DiarizeOutcome outcome;
  for (const records::ClusterSide& side : run.sides) {
    // One more than the highest cluster id, not the number of clusters: a single far-end cluster
    // with id 3 gives speakers 4 and clustered 1.
    outcome.speakers = std::max(outcome.speakers, voiceprints::saturating_add(side.cluster_id, 1));
  }
  outcome.clustered = static_cast<std::uint32_t>(run.sides.size());
  outcome.count = found_speaker_count(run);
  outcome.segments_labeled = renumbered.labelled;
  outcome.segments_seen = in.segments_seen;
  outcome.count_source = run.count_source;
  return outcome;
}

}  // namespace tamsu::diarize
