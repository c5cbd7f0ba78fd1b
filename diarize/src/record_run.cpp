/*
 * Turns a finished clustering run into lasting session data. Work splits in two phases: first,
 * with no lock held, the spans, the found count and the voice check are computed from the run and
 * a planned copy of the manifest. Then, under the session locks, the transcript is confirmed
 * unchanged and the manifest, speakers file and transcript are written in that order. The same
 * merge routine serves both phases, so the voice check samples from the layout that the locked
 * merge will produce. Cluster ids in the run's kept set survive from earlier results; other stored
 * entries give way to the run's own.
 */
#include "record_run.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "session_reading.hpp"
#include "tamsu/diarize/speaker_samples.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/recording/speakers.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/voiceprints/voice_consistency.hpp"

namespace tamsu::diarize {
namespace {

using Kind = DiarizeError::Kind;
using voiceprints::kDiarizeLogTarget;
using voiceprints::VoiceVector;

// Upper limit of speech taken per cluster, passed to the sampler in milliseconds.
constexpr std::uint32_t kVoiceCheckBudgetMs = 30000;
constexpr std::size_t kShortestEmbeddedSample = 16000;  // 1 s

// Keeps the recording layer's text but files it under one kind, so callers here deal with a single
// error type.
DiarizeError recording_error(const recording::RecordingError& error) {
  return DiarizeError::of(Kind::Recording, error.to_string());
}

bool kept(const std::set<std::uint32_t>& ids, std::uint32_t id) { return ids.contains(id); }

// Every renumbered cluster's sample spans on the session timeline, in
// ascending id, each list sorted.
std::vector<records::ClusterSampleSpans> run_sample_spans(const RunRecord& run) {
  std::map<std::uint32_t, std::vector<records::SampleWindow>> spans;
  for (const SideRecord& side : run.side_records) {
    // The shorter of the two lists bounds the walk, so a window without a label entry, or a label
    // without a window, is never indexed.
    const std::size_t n = std::min(side.set.windows.size(), side.labels.size());
    for (std::size_t i = 0; i < n; ++i) {
      const auto& window = side.set.windows[i];
      if (!side.labels[i] || !window.sample) continue;
      // Labels are the side's ids from before renumbering. One with no entry in the map has no
      // final cluster, so its window adds no span.
      auto mapped = run.renumbered.find(*side.labels[i]);
      if (mapped == run.renumbered.end()) continue;
      // A window's sample offset counts from its chunk, so the chunk offset is added to place it
      // on the session timeline. With chunk offset 60000, sample offset 1500 and length 3000, the
      // span is 61500 to 64500. Saturating sums stop at the largest value instead of wrapping
      // round to an early time.
      const std::uint32_t start =
          voiceprints::saturating_add(window.chunk_offset_ms, window.sample->offset_ms);
      spans[mapped->second].push_back(
          {start, voiceprints::saturating_add(start, window.sample->length_ms)});
    }
  }
  std::vector<records::ClusterSampleSpans> out;
  for (auto& [id, windows] : spans) {
    // Windows arrive side by side, not in time order, so each list is sorted by start, with the
    // end deciding ties. The map already yields ids in ascending order.
    std::sort(windows.begin(), windows.end(), [](const auto& a, const auto& b) {
      return std::pair(a.start, a.end) < std::pair(b.start, b.end);
    });
    out.push_back({id, std::move(windows)});
  }
  return out;
}

// The transcript on disk is still the one the run read.
std::expected<void, DiarizeError> transcript_unchanged(const RunRecord& run) {
  // One error serves each way the comparison can fail: no path found, a different path, an
  // unreadable file or differing bytes. In all of them the labels can no longer be matched to what
  // is on disk.
  const DiarizeError changed = DiarizeError::of(
      Kind::Transcript,
      "the transcript changed while voices were being grouped; group the voices again");
  const auto path = sessions::session_transcript_path(run.folder);
  if (!path || *path != run.transcript_path) return std::unexpected(changed);
  auto bytes = sealfile::read_session_file(*path);
  if (!bytes || *bytes != run.transcript_bytes) return std::unexpected(changed);
  return {};
}

// Loads the manifest afresh on each call and applies the change to that version, so edits stored
// by others since the run began are carried along.
std::expected<void, DiarizeError> update_manifest(const std::filesystem::path& folder,
                                                  const recording::ManifestChange& change) {
  auto handle = recording::load_session_manifest(folder);
  if (!handle) return std::unexpected(recording_error(handle.error()));
  if (auto updated = recording::update_session_manifest(*handle, change); !updated) {
    return std::unexpected(recording_error(updated.error()));
  }
  return {};
}

// Depends only on its arguments and the manifest handed in, because it is applied twice: to the
// planned copy and to the stored manifest. Both results must agree on the run's clusters.
void merge_diarization(records::SessionManifest& manifest, const RunRecord& run,
                       const std::vector<records::ClusterSampleSpans>& spans,
                       std::optional<std::uint32_t> found) {
  // Dropping comes before adding: done the other way round, the run's new ids that are not in the
  // kept set would be erased again. With stored sides 0, 1, 2, a kept set of 1 and run sides 3 and
  // 4, the result is 1, 3, 4.
  std::erase_if(manifest.cluster_sides,
                [&](const auto& side) { return !kept(run.kept, side.cluster_id); });
  manifest.cluster_sides.insert(manifest.cluster_sides.end(), run.sides.begin(), run.sides.end());
  // Spans of an older layout were measured from each chunk's start; none of
  // them can be placed on the timeline.
  if (!manifest.sample_spans_on_audio_timeline) manifest.cluster_sample_spans.clear();
  std::erase_if(manifest.cluster_sample_spans,
                [&](const auto& entry) { return !kept(run.kept, entry.cluster_id); });
  manifest.cluster_sample_spans.insert(manifest.cluster_sample_spans.end(), spans.begin(),
                                       spans.end());
  // Set only after the old flag was tested above; setting it earlier would pass chunk-relative
  // spans off as timeline spans.
  manifest.sample_spans_on_audio_timeline = true;
  std::erase_if(manifest.speaker_map,
                [&](const auto& label) { return !kept(run.kept, label.cluster_id); });
  if (run.count_source) {
    std::optional<std::uint32_t> requested;
    // The request is 64 bits wide and the stored field 32, so it is clamped before the cast:
    // 5000000000 becomes 4294967295 rather than a small wrapped number.
    if (run.requested)
      requested = static_cast<std::uint32_t>(std::min<std::uint64_t>(*run.requested, UINT32_MAX));
    manifest.diarize_count = records::DiarizeCount{*run.count_source, requested, found.value_or(0)};
  } else {
    // A run without a count source clears the stored count, so one from an earlier run does not
    // outlive the clusters it described.
    manifest.diarize_count.reset();
  }
}

// An empty separation means no two clusters could be compared, which differs from a measured
// similarity of zero.
struct VoiceCheck {
  std::vector<std::uint32_t> mixed;
  std::optional<float> separation;
};

// Every cluster's isolated speech, up to 30 s, in pieces of about 3 s:
// which of the run's clusters do not read as one voice, and the mean
// similarity of the closest two. Sampled from the run's labelled transcript
// and the manifest as the run leaves it, before either is written.
VoiceCheck check_cluster_voices(const RunRecord& run, const records::SessionManifest& manifest,
                                const voiceprints::VoiceEncoder& encoder) {
  // Kept clusters join the scan because a new cluster may lie closest to one of them.
  std::vector<std::uint32_t> ids(run.kept.begin(), run.kept.end());
  std::vector<std::uint32_t> run_ids;
  for (const records::ClusterSide& side : run.sides) run_ids.push_back(side.cluster_id);
  ids.insert(ids.end(), run_ids.begin(), run_ids.end());

  voiceprints::MixedClusterScan scan;
  for (std::uint32_t id : ids) {
    std::vector<VoiceVector> vectors;
    auto sample = pick_speaker_sample_windows(run.folder, manifest, run.transcript, id,
                                              kVoiceCheckBudgetMs, /*isolated_only=*/true);
    // A shorter sample leaves the vector list empty, yet the cluster still enters the scan under
    // its id.
    if (sample && sample->samples.size() >= kShortestEmbeddedSample) {
      vectors = voiceprints::embed_in_pieces(sample->samples, encoder);
    }
    scan.clusters.emplace_back(id, std::move(vectors));
  }
  VoiceCheck check;
  for (std::size_t i = 0; i < scan.clusters.size(); ++i) {
    // Starting at i + 1 compares each pair once and never a cluster with itself.
    for (std::size_t j = i + 1; j < scan.clusters.size(); ++j) {
      auto cross = voiceprints::cross_similarity(scan.clusters[i].second, scan.clusters[j].second);
      if (!cross) continue;
      // Higher similarity means closer voices, so the maximum is kept: pairs at 0.20, 0.45 and
      // 0.30 give 0.45.
      check.separation = check.separation ? std::max(*check.separation, *cross) : *cross;
    }
  }
  // Only the run's own clusters are tested for being mixed; kept ones merely supply voices to
  // compare with.
  scan.to_test = run_ids;
  scan.floor = run.split_floor;
  // The flag tells a missing separation apart from the 0 that stands in for it in the next field.
  scan.has_separation = check.separation.has_value();
  scan.separation = check.separation.value_or(0.0F);
  while (auto mixed = voiceprints::next_mixed_cluster(scan)) check.mixed.push_back(*mixed);
  return check;
}

}  // namespace

std::optional<std::uint32_t> found_speaker_count(const RunRecord& run) {
  if (!run.count_source) return std::nullopt;
  // With no primary side there are no window labels to count, so the run's side entries give the
  // number.
  if (!run.primary) return static_cast<std::uint32_t>(run.sides.size());
  // A set, since many windows share a cluster. Labels 0, 0, 1 and none, renumbered 0 to 4 and 1 to
  // 5, give 2.
  std::set<std::uint32_t> found;
  for (const SideRecord& side : run.side_records) {
    if (side.set.side != *run.primary) continue;
    for (const auto& label : side.labels) {
      if (!label) continue;
      if (auto mapped = run.renumbered.find(*label); mapped != run.renumbered.end()) {
        found.insert(mapped->second);
      }
    }
  }
  return static_cast<std::uint32_t>(found.size());
}

namespace {

// The manifest as the run will leave it, read now without a lock: what the
// voice check samples from. The merge under the locks reads it again.
std::expected<records::SessionManifest, DiarizeError> planned_manifest(
    const RunRecord& run, const std::vector<records::ClusterSampleSpans>& spans,
    std::optional<std::uint32_t> found) {
  // An unreadable file is reported as Io and unparsable content as Config; the merge then touches
  // only the decoded copy in memory.
  auto bytes = sealfile::read_session_file(run.folder / sessions::kManifestFile);
  if (!bytes) return std::unexpected(DiarizeError::of(Kind::Io, bytes.error().display()));
  auto manifest = records::decode_session_manifest(detail::text_of(*bytes));
  if (!manifest) {
    return std::unexpected(
        DiarizeError::of(Kind::Config, "parse manifest: " + manifest.error().to_string()));
  }
  merge_diarization(*manifest, run, spans, found);
  return std::move(*manifest);
}

}  // namespace

// The run is taken by mutable reference because a missing encoder is loaded into it. The order of
// the writes matters: a failure part way returns at once and nothing is rolled back.
std::expected<void, DiarizeError> record_diarization(RunRecord& run) {
  const std::vector<records::ClusterSampleSpans> spans = run_sample_spans(run);
  const std::optional<std::uint32_t> found = found_speaker_count(run);

  // The model work first, with no session lock held: other sessions'
  // writers must not wait seconds for it. A model that does not load
  // fails the run after the writes, as a check that comes last would.
  std::optional<DiarizeError> model_failure;
  if (!run.encoder) {
    auto loaded = voiceprints::load_voice_encoder(/*pooled=*/true);
    if (loaded) {
      run.encoder.emplace(std::move(*loaded));
    } else {
      model_failure =
          DiarizeError::of(Kind::Config, "voiceprint model: " + loaded.error().display());
    }
  }
  VoiceCheck check;
  if (run.encoder) {
    auto planned = planned_manifest(run, spans, found);
    if (!planned) {
      // A session deleted meanwhile is told apart under the lock below.
      if (!recording::session_folder_is_live(run.folder)) {
        return std::unexpected(DiarizeError::of(Kind::SessionNotFound, run.session_id));
      }
      return std::unexpected(std::move(planned.error()));
    }
    // An empty std::function throws when called, so the hook is tested first. It fires only once
    // the plan succeeded and sampling is about to start.
    if (run.on_voice_check) run.on_voice_check();
    check = check_cluster_voices(run, *planned, *run.encoder);
    if (!check.mixed.empty()) {
      TAMSU_INFO(kDiarizeLogTarget, "diarize {}: cluster(s) [{}] do not read as one clear voice",
                 run.session_id, fmt::join(check.mixed, ", "));
    }
  }

  // From the check to the last write the session cannot be deleted, and no
  // other writer replaces its transcript.
  auto live = recording::lock_live_session(run.folder);
  if (!live) return std::unexpected(DiarizeError::of(Kind::SessionNotFound, run.session_id));
  std::lock_guard mutation(recording::session_mutation_lock());
  // Compared only after both locks are taken; checked earlier, the transcript could be replaced
  // between the comparison and the write.
  if (auto unchanged = transcript_unchanged(run); !unchanged) return unchanged;

  if (auto merged = update_manifest(run.folder,
                                    [&](records::SessionManifest& manifest) {
                                      merge_diarization(manifest, run, spans, found);
                                    });
      !merged) {
    return merged;
  }
  const std::vector<std::uint32_t> kept_ids(run.kept.begin(), run.kept.end());
  if (auto updated = recording::update_speakers_file(run.folder, kept_ids); !updated) {
    return std::unexpected(recording_error(updated.error()));
  }
  if (auto restarted = recording::restart_session_speakers(run.folder, kept_ids); !restarted) {
    return std::unexpected(recording_error(restarted.error()));
  }
  // Serialized after the manifest and speakers writes, so a failure here leaves those in place
  // with the old transcript.
  auto text = records::serialize_session_transcript(run.transcript);
  if (!text) return std::unexpected(DiarizeError::of(Kind::Config, text.error().to_string()));
  if (auto written = sealfile::write_session_bytes(
          run.transcript_path, std::vector<std::uint8_t>(text->begin(), text->end()));
      !written) {
    return std::unexpected(DiarizeError::of(Kind::Io, written.error().display()));
  }
  // The labels are already stored at this point; what is skipped is the voice findings and the
  // rendering below.
  if (model_failure) return std::unexpected(std::move(*model_failure));

  if (auto merged =
          update_manifest(run.folder,
                          [&](records::SessionManifest& manifest) {
                            std::erase_if(manifest.mixed_clusters,
                                          [&](std::uint32_t id) { return !kept(run.kept, id); });
                            manifest.mixed_clusters.insert(manifest.mixed_clusters.end(),
                                                           check.mixed.begin(), check.mixed.end());
                            // Assigned even when empty, so a value from earlier clusters does not
                            // remain.
                            manifest.speaker_separation = check.separation;
                          });
      !merged) {
    return merged;
  }

  // The session mutation lock is held here.
  if (auto rendered = sessions::session_transcript_markdown(
          run.folder, sessions::load_manifest_chunk_map(run.folder));
      !rendered) {
    TAMSU_WARN(kDiarizeLogTarget, "rerender after diarize for {}: {}", run.session_id,
               rendered.error().text);
  }
  return {};
}

}  // namespace tamsu::diarize
