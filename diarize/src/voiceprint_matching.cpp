#include "tamsu/diarize/voiceprint_matching.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "session_reading.hpp"
#include "tamsu/diarize/speaker_samples.hpp"
#include "tamsu/diarize/voice_model_lock.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/recording/session_meta_store.hpp"
#include "tamsu/recording/speakers.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/vault/vault_ops.hpp"
#include "tamsu/voiceprints/diarization.hpp"
#include "tamsu/voiceprints/encoder.hpp"
#include "tamsu/voiceprints/models.hpp"
#include "tamsu/voiceprints/samples.hpp"
#include "tamsu/voiceprints/voice_consistency.hpp"

namespace tamsu::diarize {
namespace {

namespace fs = std::filesystem;
using Kind = DiarizeError::Kind;
using voiceprints::kDiarizeLogTarget;
using voiceprints::VoiceVector;

constexpr std::uint32_t kMatchBudgetMs = 30000;
constexpr std::size_t kLeastMatchSamples = 16000;
constexpr std::uint32_t kExemplarMargins[] = {2000, 1000, 400};
constexpr std::size_t kExemplarsWanted = 8;
constexpr std::uint32_t kExemplarVoicedMs = 1000;
constexpr std::size_t kExemplarsNeeded = 2;

struct Candidate {
  float score = 0.0F;
  std::uint32_t cluster = 0;
  std::size_t voiceprint = 0;
};

std::int64_t unix_seconds(const common::Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// The best score of the cluster's vector against any of the voiceprint's; a
// vector of another length scores 0, and NaN never wins.
float best_score(const VoiceVector& cluster, const std::vector<VoiceVector>& vectors) {
  float best = std::numeric_limits<float>::lowest();
  for (const VoiceVector& v : vectors) {
    float s = 0.0F;
    if (v.size() == cluster.size()) {
      s = -0.0F;
      for (std::size_t i = 0; i < v.size(); ++i) s += cluster[i] * v[i];
    }
    if (s > best) best = s;
  }
  return best;
}

// Up to 8 clear windows of the cluster far from other speakers, embedded:
// what the same-voice test compares.
std::vector<VoiceVector> cluster_exemplars(const fs::path& folder, std::uint32_t cluster,
                                           const voiceprints::VoiceEncoder& encoder) {
  auto collected = collect_sample_candidates(folder, cluster);
  if (!collected) return {};
  const std::vector<SampleCandidate>& cands = collected->candidates;
  std::vector<TimeSpan> spans;
  spans.reserve(cands.size());
  for (const SampleCandidate& c : cands) {
    spans.emplace_back(c.start_ms, voiceprints::saturating_add(c.start_ms, c.length_ms));
  }
  const auto long_enough = [&](std::size_t at) { return cands[at].voiced_ms >= kExemplarVoicedMs; };
  std::vector<std::size_t> pool;
  for (std::uint32_t margin : kExemplarMargins) {
    pool = partition_isolated_candidates(spans, collected->others, margin).isolated;
    if (static_cast<std::size_t>(std::count_if(pool.begin(), pool.end(), long_enough)) >=
        kExemplarsWanted) {
      break;
    }
  }
  std::vector<std::size_t> picks;
  std::copy_if(pool.begin(), pool.end(), std::back_inserter(picks), long_enough);
  const auto weight = [&](std::size_t at) {
    return cands[at].level * static_cast<float>(cands[at].voiced_ms);
  };
  std::stable_sort(picks.begin(), picks.end(),
                   [&](std::size_t a, std::size_t b) { return weight(a) > weight(b); });
  if (picks.size() > kExemplarsWanted) picks.resize(kExemplarsWanted);
  std::vector<VoiceVector> exemplars;
  for (std::size_t at : picks) {
    const SampleCandidate& c = cands[at];
    auto audio = voiceprints::extract_voiced_audio(c.path, c.file_start_ms, c.length_ms, c.gate);
    if (!audio) continue;
    auto vector = voiceprints::encode_pcm(encoder, audio->samples);
    if (vector) exemplars.push_back(std::move(*vector));
  }
  return exemplars;
}

DiarizeError recording_failure(const recording::RecordingError& error) {
  return DiarizeError::of(Kind::Recording, error.to_string());
}

// The voiceprint as it stands in the vault now: none once it is deleted;
// the one it was merged into (a phone's voices merged meanwhile), which is
// the same person; its copy when the vault has locked since (it cannot be
// asked).
std::optional<records::Voiceprint> current_voiceprint(const vault::VaultState& vault,
                                                      const records::Voiceprint& copy) {
  auto found = vault.read_keys([&](const records::DecryptedKeys& keys) {
    std::optional<records::Voiceprint> now;
    std::string id = copy.id;
    // Each step follows one remembered merge; a chain never visits more.
    for (std::size_t step = 0; step <= keys.voice_deleted.size(); ++step) {
      auto it = std::ranges::find(keys.voiceprints, id, &records::Voiceprint::id);
      if (it != keys.voiceprints.end()) {
        now.emplace();
        now->id = it->id;
        now->display_name = it->display_name;
        now->email = it->email;
        break;
      }
      auto merged = std::ranges::find_if(
          keys.voice_deleted, [&](const records::Tombstone& t) { return t.id == id && t.into; });
      if (merged == keys.voice_deleted.end()) break;
      id = *merged->into;
    }
    return now;
  });
  if (!found) return copy;
  return std::move(*found);
}

// A speakers file that is there but does not read: the run its names
// belong to is unknown until it is whole again (a phone sends it anew), so
// nothing is named meanwhile; the names would go under no run, and the
// speaker-map entries would keep the clusters from being matched again.
std::expected<void, DiarizeError> speakers_file_readable(const fs::path& folder) {
  if (!detail::is_regular(folder / "speakers.json")) return {};
  auto file = recording::parse_speakers_file(folder);
  if (!file) return std::unexpected(recording_failure(file.error()));
  if (!*file) {
    return std::unexpected(DiarizeError::of(
        Kind::Recording, "speakers.json does not read: its speakers are matched once it does"));
  }
  return {};
}

bool has_label(const records::SessionManifest& manifest, std::uint32_t cluster) {
  return std::ranges::any_of(manifest.speaker_map, [&](const records::SpeakerLabel& label) {
    return label.cluster_id == cluster;
  });
}

// The voiceprint's name as the cluster's speaker-map entry, then in
// meta.json; the id of the voiceprint written, none when nothing was. The
// match took its copies seconds ago, so each write checks under its lock
// that the cluster is still unnamed (the user may have named it) and the
// voiceprint still there (the user may have deleted it, or renamed it: the
// name is the current one; a merge names the voiceprint it went into).
// The voiceprint joins `naming` once the manifest carries its name, even
// when meta.json is not written after.
std::expected<std::optional<std::string>, DiarizeError> write_match(
    const fs::path& folder, const vault::VaultState& vault, std::uint32_t cluster,
    const records::Voiceprint& copy, float score, std::string_view session_id,
    const common::Clock& clock, std::set<std::string>& naming) {
  const std::int64_t now = unix_seconds(clock);
  const std::optional<std::string> run_id = recording::read_session_run_id(folder);
  if (!run_id)
    return std::unexpected(
        recording_failure(recording::RecordingError::no_diarization_run(folder)));
  // A speaker's removal takes its name and its segments under this lock: a
  // cluster removed since it was sampled is not named back into the session.
  std::lock_guard mutation(recording::session_mutation_lock());
  const bool removed = detail::cluster_removed(folder, cluster);
  auto handle = recording::load_session_manifest(folder);
  if (!handle) return std::unexpected(recording_failure(handle.error()));
  std::optional<records::Voiceprint> voiceprint;
  bool named_meanwhile = false;
  auto written = recording::update_session_manifest(*handle, [&](records::SessionManifest& m) {
    named_meanwhile = removed || has_label(m, cluster);
    if (named_meanwhile) return;
    voiceprint = current_voiceprint(vault, copy);
    if (!voiceprint) return;
    records::SpeakerLabel label;
    label.cluster_id = cluster;
    label.display_name = voiceprint->display_name;
    label.email = voiceprint->email;
    label.voiceprint_id = voiceprint->id;
    label.match_confidence = score;
    m.speaker_map.push_back(std::move(label));
  });
  if (!written) return std::unexpected(recording_failure(written.error()));
  if (named_meanwhile || !voiceprint) {
    TAMSU_INFO(kDiarizeLogTarget, "voiceprint match: session {} cluster {}: {}", session_id,
               cluster,
               removed           ? "removed meanwhile, not named"
               : named_meanwhile ? "named meanwhile, left as it is"
                                 : "vp deleted meanwhile");
    return std::nullopt;
  }
  naming.insert(voiceprint->id);
  // Under the same manifest lock: a name given since the manifest write
  // holds the cluster's entry now, and its meta.json name stands.
  auto named = recording::edit_session_meta(folder, [&](records::SessionMeta& meta) {
    const auto stored = sessions::read_manifest_in_dir(folder);
    const bool still_ours =
        stored && std::ranges::any_of(stored->speaker_map, [&](const records::SpeakerLabel& l) {
          return l.cluster_id == cluster && l.voiceprint_id == voiceprint->id;
        });
    if (still_ours) {
      records::put_speaker_edit(meta, *run_id, cluster, voiceprint->display_name, std::nullopt,
                                now);
    }
  });
  if (!named) return std::unexpected(recording_failure(named.error()));
  return voiceprint->id;
}

}  // namespace

std::expected<std::vector<std::uint32_t>, DiarizeError> unlabelled_clusters_in_folder(
    const fs::path& folder) {
  const auto transcript_path = sessions::session_transcript_path(folder);
  if (!transcript_path) return std::vector<std::uint32_t>{};
  auto bytes = sealfile::read_session_file(*transcript_path);
  if (!bytes) return std::unexpected(DiarizeError::of(Kind::Io, bytes.error().display()));
  auto transcript = records::deserialize_session_transcript(detail::text_of(*bytes));
  if (!transcript) {
    return std::unexpected(
        DiarizeError::of(Kind::Config, "parse transcript: " + transcript.error().to_string()));
  }
  std::set<std::uint32_t> labelled;
  if (auto manifest = sessions::read_manifest_in_dir(folder)) {
    for (const records::SpeakerLabel& label : manifest->speaker_map) {
      labelled.insert(label.cluster_id);
    }
  }
  std::vector<std::uint32_t> clusters;
  for (const records::ChunkTranscript& chunk : transcript->chunks) {
    for (const records::TrackTranscript& track : chunk.tracks) {
      for (const records::Segment& segment : track.segments) {
        if (!segment.speaker_id || labelled.contains(*segment.speaker_id)) continue;
        if (std::find(clusters.begin(), clusters.end(), *segment.speaker_id) == clusters.end()) {
          clusters.push_back(*segment.speaker_id);
        }
      }
    }
  }
  return clusters;
}

std::expected<std::vector<std::uint32_t>, DiarizeError> unlabelled_session_clusters(
    const fs::path& folder, std::string_view session_id) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    return std::unexpected(DiarizeError::of(Kind::SessionNotFound, std::string(session_id)));
  }
  return unlabelled_clusters_in_folder(folder);
}

std::vector<records::Voiceprint> clone_voiceprint_list(
    const std::vector<records::Voiceprint>& voiceprints) {
  return voiceprints;
}

std::expected<std::uint32_t, DiarizeError> match_clusters_to_voiceprints(
    const fs::path& profile, vault::VaultState& vault, const fs::path& folder,
    std::string_view session_id, const common::Clock& clock) {
  auto snapshot = vault.read_keys(
      [](const records::DecryptedKeys& keys) { return clone_voiceprint_list(keys.voiceprints); });
  if (!snapshot) return std::unexpected(DiarizeError::of(Kind::VaultLocked, {}));
  const std::vector<records::Voiceprint>& voiceprints = *snapshot;
  if (voiceprints.empty()) return 0U;

  auto clusters = unlabelled_session_clusters(folder, session_id);
  if (!clusters) return std::unexpected(std::move(clusters.error()));
  if (clusters->empty()) return 0U;
  if (auto readable = speakers_file_readable(folder); !readable)
    return std::unexpected(std::move(readable.error()));

  std::lock_guard models(voice_model_lock());
  auto encoder = voiceprints::load_voice_encoder(/*pooled=*/true);
  if (!encoder) return std::unexpected(detail::voice_model_error(encoder.error()));

  std::vector<std::vector<VoiceVector>> model_vectors;
  model_vectors.reserve(voiceprints.size());
  for (const records::Voiceprint& v : voiceprints) {
    model_vectors.push_back(voiceprints::voiceprint_model_vectors(v.samples));
  }

  const float threshold = voiceprints::voiceprint_threshold();
  std::vector<Candidate> candidates;
  for (std::uint32_t cluster : *clusters) {
    auto sample = pick_speaker_sample_windows(folder, cluster, kMatchBudgetMs,
                                              /*isolated_only=*/false);
    if (!sample || sample->samples.size() < kLeastMatchSamples) continue;
    auto vector = voiceprints::encode_pcm(*encoder, sample->samples);
    if (!vector) continue;
    for (std::size_t p = 0; p < voiceprints.size(); ++p) {
      const float best = best_score(*vector, model_vectors[p]);
      if (best >= threshold) candidates.push_back({best, cluster, p});
    }
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    // Scores are finite or -inf here (NaN never passes the threshold), so
    // the plain order is the total one.
    if (a.score != b.score) return a.score > b.score;
    if (a.cluster != b.cluster) return a.cluster < b.cluster;
    return a.voiceprint < b.voiceprint;
  });

  std::vector<Candidate> primary;
  std::vector<Candidate> contested;
  std::set<std::uint32_t> decided;
  std::set<std::size_t> taken;
  for (const Candidate& c : candidates) {
    if (!decided.insert(c.cluster).second) continue;
    if (taken.insert(c.voiceprint).second) {
      primary.push_back(c);
    } else {
      contested.push_back(c);
    }
  }

  std::map<std::uint32_t, std::vector<VoiceVector>> exemplars;
  const auto exemplars_of = [&](std::uint32_t cluster) -> const std::vector<VoiceVector>& {
    auto found = exemplars.find(cluster);
    if (found == exemplars.end()) {
      found = exemplars.emplace(cluster, cluster_exemplars(folder, cluster, *encoder)).first;
    }
    return found->second;
  };
  for (const Candidate& c : contested) {
    const auto holder = std::find_if(primary.begin(), primary.end(), [&](const Candidate& p) {
      return p.voiceprint == c.voiceprint;
    });
    const std::uint32_t h = holder->cluster;
    const std::vector<VoiceVector>& of_holder = exemplars_of(h);
    const std::vector<VoiceVector>& of_cluster = exemplars_of(c.cluster);
    const std::string& vp_id = voiceprints[c.voiceprint].id;
    if (of_holder.size() >= kExemplarsNeeded && of_cluster.size() >= kExemplarsNeeded &&
        voiceprints::exemplars_compatible(of_holder, of_cluster)) {
      TAMSU_INFO(kDiarizeLogTarget,
                 "voiceprint match: session {} cluster {} reads as the same voice as cluster {} "
                 "and takes vp {} too",
                 session_id, c.cluster, h, vp_id);
      primary.push_back(c);
    } else {
      TAMSU_INFO(kDiarizeLogTarget,
                 "voiceprint match: session {} cluster {} yields vp {} (cosine {:.3f}) to a "
                 "closer cluster",
                 session_id, c.cluster, vp_id, c.score);
    }
  }

  // The session's names first, then the voiceprints' session lists in one
  // vault save: a vault that locks meanwhile costs the session nothing. A
  // write that fails part way still lists the session under the voiceprints
  // whose names its manifest carries by then: a named cluster is not
  // matched again, so no later match would list it.
  std::set<std::string> gained;
  const auto list_session = [&] {
    if (gained.empty()) return;
    auto stored = vault::update_voiceprint_store<bool>(
        profile, vault,
        [&](records::DecryptedKeys& keys) -> std::expected<bool, vault::VaultError> {
          for (records::Voiceprint& v : keys.voiceprints) {
            if (!gained.contains(v.id)) continue;
            if (std::find(v.session_ids.begin(), v.session_ids.end(), session_id) ==
                v.session_ids.end()) {
              v.session_ids.emplace_back(session_id);
            }
          }
          return true;
        });
    if (!stored) {
      TAMSU_WARN(kDiarizeLogTarget,
                 "voiceprint match: session {}: voiceprint sessions not saved: {}", session_id,
                 stored.error().kind == vault::VaultErrorKind::Locked
                     ? std::string("vault is locked")
                     : stored.error().text);
    }
  };
  std::uint32_t named = 0;
  for (const Candidate& c : primary) {
    const records::Voiceprint& v = voiceprints[c.voiceprint];
    auto written = write_match(folder, vault, c.cluster, v, c.score, session_id, clock, gained);
    if (!written) {
      list_session();
      return std::unexpected(std::move(written.error()));
    }
    if (!*written) continue;
    named += 1;
    TAMSU_INFO(kDiarizeLogTarget,
               "voiceprint match: session {} cluster {} -> vp {} (cosine {:.3f})", session_id,
               c.cluster, **written, c.score);
  }
  list_session();
  return named;
}

}  // namespace tamsu::diarize
