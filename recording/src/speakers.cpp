/*
 * Keeps track of which speaker run a session is on and of the names given to that run's clusters.
 * The run id is taken from speakers.json if that file exists and from the manifest otherwise,
 * while names sit in meta.json under the run id they were given for. Starting a run therefore
 * writes names before the id that makes them current. Relabelling writes meta.json and then the
 * manifest's speaker_map under one hold of the session's locks. Functions that work on several
 * sessions return one result per session, in the order given.
 */
#include "tamsu/recording/speakers.hpp"

#include <algorithm>

#include "session_files.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/recording/session_meta_store.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::recording {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "recording::speakers";

using syncsafe::is_regular;

fs::path speakers_path(const fs::path& session_dir) { return session_dir / "speakers.json"; }

}  // namespace

// An absent file and one that does not decode both give an empty optional; only a failed read is
// an error. Callers that must tell the first two apart check is_regular on the path themselves.
Result<std::optional<records::SpeakersFile>> parse_speakers_file(const fs::path& session_dir) {
  const fs::path path = speakers_path(session_dir);
  if (!is_regular(path)) return std::optional<records::SpeakersFile>{};
  auto bytes = read_session_text(path);
  if (!bytes) return std::unexpected(RecordingError::io(path, std::move(bytes.error())));
  auto file = records::decode_speakers_file(*bytes);
  if (!file) {
    TAMSU_WARN(kLogTarget,
               "{}: unreadable, the run id it carried is lost until the phone resends it: {}",
               display_path(path), file.error().to_string());
    return std::optional<records::SpeakersFile>{};
  }
  return std::optional<records::SpeakersFile>(std::move(*file));
}

// Encoding comes before the path is touched, so a record that cannot be encoded leaves the file on
// disk as it was.
Result<void> serialize_speakers_file(const fs::path& session_dir,
                                     const records::SpeakersFile& file) {
  auto bytes = records::encode_speakers_file(file);
  if (!bytes) return std::unexpected(RecordingError::manifest(std::move(bytes.error())));
  const fs::path path = speakers_path(session_dir);
  if (auto written = write_session_text_synced(path, *bytes); !written) {
    return std::unexpected(RecordingError::io(path, std::move(written.error())));
  }
  return {};
}

// Gives nullopt only when there is no speakers file. A file that cannot be read, does not decode
// or carries no id counts as the legacy run.
std::optional<std::string> speakers_file_run_id(const fs::path& session_dir) {
  if (!is_regular(speakers_path(session_dir))) return std::nullopt;
  auto file = parse_speakers_file(session_dir);
  if (file && *file && (*file)->diarization_id) return *(*file)->diarization_id;
  return std::string(kLegacyRunId);
}

std::optional<std::string> read_session_run_id(const fs::path& session_dir) {
  // Since a present speakers file yields some id in every case, the manifest is consulted only
  // when that file is absent.
  if (auto run_id = speakers_file_run_id(session_dir)) return run_id;
  auto manifest = try_load_session_manifest(session_dir);
  if (!manifest) return std::nullopt;
  return manifest->diarization_id;
}

// Folds a missing, unreadable or undecodable manifest into nullopt, for callers that can go on
// without one. Where the cause matters, load_session_manifest is used instead.
std::optional<records::SessionManifest> try_load_session_manifest(const fs::path& session_dir) {
  auto bytes = read_session_text_if_present(session_dir / "manifest.json");
  if (!bytes) return std::nullopt;
  auto manifest = records::decode_session_manifest(*bytes, chunk_files_exist_in(session_dir));
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

// False means that nothing was written, either because there is no decodable file or because it
// already holds this id.
Result<bool> set_speakers_file_run_id(const fs::path& session_dir, const std::string& run_id) {
  auto file = parse_speakers_file(session_dir);
  if (!file) return std::unexpected(std::move(file.error()));
  if (!*file) return false;
  if ((*file)->diarization_id == run_id) return false;
  (*file)->diarization_id = run_id;
  if (auto written = serialize_speakers_file(session_dir, **file); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return true;
}

// The batch call returns one result per session, so front() exists for this span of one. The
// locking rule is that of store_session_run_ids.
Result<void> store_session_run_id(const fs::path& session_dir, const std::string& run_id) {
  return std::move(
      store_session_run_ids(std::span(&session_dir, 1), std::span(&run_id, 1)).front());
}

// The manifests go through the _locked update, so the caller must already hold the sessions'
// record locks. run_ids must be at least as long as session_dirs, as the two are matched by
// position.
std::vector<Result<void>> store_session_run_ids(std::span<const fs::path> session_dirs,
                                                std::span<const std::string> run_ids) {
  // Results start out as success, so a session with neither speakers.json nor manifest.json ends
  // as a success with nothing stored.
  std::vector<Result<void>> results(session_dirs.size());
  std::vector<ManifestUpdate> updates;
  std::vector<std::size_t> updated_at;
  for (std::size_t i = 0; i < session_dirs.size(); ++i) {
    const fs::path& session_dir = session_dirs[i];
    if (is_regular(speakers_path(session_dir))) {
      auto file = parse_speakers_file(session_dir);
      if (!file) {
        results[i] = std::unexpected(std::move(file.error()));
        continue;
      }
      // Unrecorded, names filed under this id would belong to no run the
      // session has.
      if (!*file) {
        results[i] = std::unexpected(RecordingError::io(
            speakers_path(session_dir),
            syncsafe::IoError::with_message(syncsafe::IoErrorKind::InvalidData,
                                            "does not read; the run id cannot be recorded")));
        continue;
      }
      // The bool is dropped: an id that was already in place is as good as one just written.
      if (auto set = set_speakers_file_run_id(session_dir, run_ids[i]); !set)
        results[i] = std::unexpected(std::move(set.error()));
      continue;
    }
    if (!is_regular(session_dir / "manifest.json")) continue;
    auto handle = load_session_manifest(session_dir);
    if (!handle) {
      results[i] = std::unexpected(std::move(handle.error()));
      continue;
    }
    // Speakers files are written inside the loop, but manifests are collected for a single update
    // after it. The callback holds a pointer to its own run id because i has moved on by the time
    // it runs.
    updates.push_back(
        {std::move(*handle), [run_id = &run_ids[i]](records::SessionManifest& manifest) {
           manifest.diarization_id = *run_id;
         }});
    updated_at.push_back(i);
  }
  auto updated = update_session_manifests_locked(updates);
  // If session 0 has a speakers file and sessions 1 and 2 have manifests only, updated_at is {1,
  // 2} and the outcome in updated[0] belongs to results[1].
  for (std::size_t k = 0; k < updated_at.size(); ++k) {
    if (!updated[k]) results[updated_at[k]] = std::unexpected(std::move(updated[k].error()));
  }
  return results;
}

Result<void> store_session_run_id_locked(const fs::path& session_dir, const std::string& run_id) {
  // The named variable keeps the locks held until the store has returned.
  auto locks = lock_session_records_of(session_dir);
  return store_session_run_id(session_dir, run_id);
}

// Drops speakers whose id is not in kept_clusters; an empty list drops them all. True means the
// file was rewritten, false that there was no decodable file or nobody to drop.
Result<bool> update_speakers_file(const fs::path& session_dir,
                                  const std::vector<std::uint32_t>& kept_clusters) {
  auto file = parse_speakers_file(session_dir);
  if (!file) return std::unexpected(std::move(file.error()));
  if (!*file) return false;
  auto& speakers = (*file)->speakers;
  const std::size_t before = speakers.size();
  std::erase_if(speakers, [&](const records::Speaker& s) {
    return std::find(kept_clusters.begin(), kept_clusters.end(), s.id) == kept_clusters.end();
  });
  // Erasing can only shrink the list, so an equal size proves that nothing changed and the write
  // can be skipped.
  if (speakers.size() == before) return false;
  if (auto written = serialize_speakers_file(session_dir, **file); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return true;
}

// Builds a whole meta record from the manifest but keeps only the map filed under run_id. Nothing
// is written here; the caller decides where the names go.
std::optional<records::SpeakerEditMap> seed_speaker_edits_from_manifest(
    const std::string& run_id, const records::SessionManifest& manifest) {
  auto meta = records::seed_session_meta_from_manifest(manifest, run_id);
  auto found = meta.speaker_maps.find(run_id);
  if (found == meta.speaker_maps.end()) return std::nullopt;
  return std::move(found->second);
}

Result<std::optional<std::string>> ensure_session_speakers(const fs::path& session_dir) {
  return std::move(ensure_sessions_speakers(std::span(&session_dir, 1)).front());
}

// Gives a run to each session that has a manifest but no run id. The result holds the new id, or
// an empty optional if the session already had a run or has no manifest.
std::vector<Result<std::optional<std::string>>> ensure_sessions_speakers(
    std::span<const fs::path> session_dirs) {
  std::vector<Result<std::optional<std::string>>> results(session_dirs.size(),
                                                          std::optional<std::string>{});
  for_each_record_batch(session_dirs, [&](std::span<const fs::path> batch, std::size_t start) {
    // Held to the end of the callback, so the check for a run, the seeding and the storing form
    // one step per batch, and the locks are released between batches.
    auto locks = lock_session_records_of_all(batch);
    std::vector<fs::path> given;
    std::vector<std::string> run_ids;
    std::vector<std::size_t> given_at;
    for (std::size_t k = 0; k < batch.size(); ++k) {
      // Looking under the locks means that an id stored by an earlier lock holder is seen and not
      // replaced.
      if (read_session_run_id(batch[k])) continue;
      if (!is_regular(batch[k] / "manifest.json")) continue;
      given.push_back(batch[k]);
      run_ids.push_back(new_uuid_string());
      // Positions within the batch are turned into positions in the full list here: with start 10,
      // k = 2 is result 12.
      given_at.push_back(start + k);
    }
    // The names first, the run ids last: stopped between the two, a session
    // still has no run and the next call seeds a run of its own, where the
    // other order would leave a run whose names were never seeded. Every
    // meta.json of the batch is on the disk before any run id is written.
    std::vector<fs::path> seeded;
    // Maps a position in seeded back to one in given. Say a batch starts at 10, its session 0 has
    // a run, session 1 lacks meta.json and session 2 has it. Then given_at is {11, 12} and
    // seeded_of is {1}, so a failure in edited[0] lands in results[12].
    std::vector<std::size_t> seeded_of;
    for (std::size_t g = 0; g < given.size(); ++g) {
      // A session without meta.json is not seeded, but it still receives its run id below.
      if (!is_regular(given[g] / "meta.json")) continue;
      seeded.push_back(given[g]);
      seeded_of.push_back(g);
    }
    auto edited = edit_session_metas_locked(seeded, [&](std::size_t s, records::SessionMeta& meta) {
      const std::string& run_id = run_ids[seeded_of[s]];
      if (meta.speaker_maps.contains(run_id)) return;
      auto manifest = try_load_session_manifest(seeded[s]);
      // Without a manifest that decodes there are no names to copy, and the meta record is left
      // unchanged.
      if (!manifest) return;
      auto seed = seed_speaker_edits_from_manifest(run_id, *manifest);
      if (seed && !seed->empty()) meta.speaker_maps[run_id] = std::move(*seed);
    });
    // Marks sessions whose names could not be written. They are kept out of the store below, so
    // they remain without a run and a later call can try again.
    std::vector<char> unseeded(given.size(), 0);
    for (std::size_t s = 0; s < seeded.size(); ++s) {
      if (edited[s]) continue;
      unseeded[seeded_of[s]] = 1;
      results[given_at[seeded_of[s]]] = std::unexpected(std::move(edited[s].error()));
    }
    std::vector<fs::path> storing;
    std::vector<std::string> storing_ids;
    std::vector<std::size_t> stored_at;
    for (std::size_t g = 0; g < given.size(); ++g) {
      if (unseeded[g] != 0) continue;
      storing.push_back(given[g]);
      storing_ids.push_back(run_ids[g]);
      stored_at.push_back(given_at[g]);
    }
    // The three lists filled above stay in step, so stored[k], storing_ids[k] and stored_at[k]
    // speak of the same session.
    auto stored = store_session_run_ids(storing, storing_ids);
    for (std::size_t k = 0; k < storing.size(); ++k) {
      if (stored[k])
        results[stored_at[k]] = std::optional<std::string>(storing_ids[k]);
      else
        results[stored_at[k]] = std::unexpected(std::move(stored[k].error()));
    }
  });
  return results;
}

// Moves the session to a new run and copies the edits of the kept clusters from the old one, so
// those speakers do not lose their names.
Result<std::string> restart_session_speakers(const fs::path& session_dir,
                                             const std::vector<std::uint32_t>& kept_clusters) {
  auto locks = lock_session_records_of(session_dir);
  const std::string run_id = new_uuid_string();
  // meta.json is read whole here and written back whole further down, so the locks must cover
  // both; another edit made in between would be overwritten.
  records::SessionMeta meta = read_session_meta(session_dir);
  // The old id has to be read before the new one is stored, because the edits to carry over are
  // filed under it.
  const std::optional<std::string> old_run = read_session_run_id(session_dir);
  std::vector<std::pair<std::string, records::SpeakerEdit>> carried;
  if (old_run) {
    auto old_edits = meta.speaker_maps.find(*old_run);
    if (old_edits != meta.speaker_maps.end() && !old_edits->second.empty()) {
      carried = records::edits_for_clusters(old_edits->second, kept_clusters);
    }
  }
  // A speakers file that does not read keeps the session on its legacy
  // run; the new run's names are then not carried over either.
  if (is_regular(speakers_path(session_dir)) && old_run == kLegacyRunId) {
    // The legacy id is also reported for a file that decodes but has no id, so the file is parsed
    // again to tell the cases apart. A decoded file goes on to receive the new run.
    auto file = parse_speakers_file(session_dir);
    if (file && !*file) return run_id;
  }
  // The names first, the run id last: stopped between the two, the session
  // is still on its old run with its names, which the next restart carries
  // over; the other order would leave a run without the kept speakers' names.
  if (!carried.empty()) {
    records::SpeakerEditMap& edits = meta.speaker_maps[run_id];
    for (auto& [key, edit] : carried) edits[key] = std::move(edit);
    if (auto written = write_session_meta(session_dir, meta); !written)
      return std::unexpected(std::move(written.error()));
  }
  if (auto stored = store_session_run_id(session_dir, run_id); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  return run_id;
}

namespace {

// The cluster's cell under the run read now, by the edit given (locked or not).
Result<bool> put_speaker_map_entry(
    const fs::path& session_dir, std::uint32_t cluster_id, std::string display_name,
    std::optional<std::string> contact_id, std::int64_t time,
    Result<bool> (*edit)(const fs::path&, const std::function<void(records::SessionMeta&)>&)) {
  const std::optional<std::string> run_id = read_session_run_id(session_dir);
  // Edits are filed by run id, so without a run there is no place to put the name.
  if (!run_id) return std::unexpected(RecordingError::no_diarization_run(session_dir));
  // The name and contact are moved out inside the callback, which relies on edit calling it no
  // more than once.
  return edit(session_dir, [&](records::SessionMeta& meta) {
    records::put_speaker_edit(meta, *run_id, cluster_id, std::move(display_name),
                              std::move(contact_id), time);
  });
}

}  // namespace

Result<bool> set_speaker_map_entry(const fs::path& session_dir, std::uint32_t cluster_id,
                                   std::string display_name, std::optional<std::string> contact_id,
                                   std::int64_t time) {
  // The run is read before the lock: an edit that races a restarted run
  // lands under the run that was current when it began.
  return put_speaker_map_entry(session_dir, cluster_id, std::move(display_name),
                               std::move(contact_id), time, &edit_session_meta);
}

// For callers that already hold the session's record locks, as relabel_speaker does. The run id
// read and the edit then happen under the same hold, so no restart that takes those locks can come
// between them.
Result<bool> set_speaker_map_entry_locked(const fs::path& session_dir, std::uint32_t cluster_id,
                                          std::string display_name,
                                          std::optional<std::string> contact_id,
                                          std::int64_t time) {
  return put_speaker_map_entry(session_dir, cluster_id, std::move(display_name),
                               std::move(contact_id), time, &edit_session_meta_locked);
}

// Passes the cluster's present label, or null if it has none, to make and stores what comes back.
// An empty result takes the label out of the manifest.
Result<void> relabel_speaker(const fs::path& session_dir, std::uint32_t cluster_id,
                             const SpeakerRelabel& make, std::int64_t time,
                             const std::function<void(records::SessionManifest&)>& also) {
  // meta.json first: the manifest's names mirror it, so a name the manifest
  // took before a failed write of it would be taken back by the next mirror.
  auto locks = lock_session_records_of(session_dir);
  auto handle = load_session_manifest(session_dir);
  if (!handle) return std::unexpected(std::move(handle.error()));
  // Points into the loaded manifest, so it is used only before the update. The loop does not stop
  // at a match, so the last of several entries for a cluster wins.
  const records::SpeakerLabel* held = nullptr;
  for (const records::SpeakerLabel& entry : handle->manifest.speaker_map)
    if (entry.cluster_id == cluster_id) held = &entry;
  const std::optional<records::SpeakerLabel> label = make(held);
  // With no label the cell gets an empty name and no contact, the same values
  // clear_speaker_map_entry passes.
  auto cell = set_speaker_map_entry_locked(session_dir, cluster_id,
                                           label ? label->display_name : std::string(),
                                           label ? label->contact_id : std::nullopt, time);
  // Returning here leaves the manifest untouched, so it never takes a name that meta.json failed
  // to store.
  if (!cell) return std::unexpected(std::move(cell.error()));
  auto updated = update_session_manifest_locked(*handle, [&](records::SessionManifest& m) {
    // Erasing every entry for the cluster before adding the new one leaves at most one, even if
    // there were duplicates. The relabelled entry moves to the end of the list.
    std::erase_if(m.speaker_map, [&](const records::SpeakerLabel& entry) {
      return entry.cluster_id == cluster_id;
    });
    if (label) m.speaker_map.push_back(*label);
    // The extra change is optional and shares this one manifest update. It runs last, so it sees
    // the new label already in place.
    if (also) also(m);
  });
  if (!updated) return std::unexpected(std::move(updated.error()));
  return {};
}

// Clearing is itself an edit with its own time, made of an empty name and no contact. Like any
// other edit here, it fails if the session has no run.
Result<bool> clear_speaker_map_entry(const fs::path& session_dir, std::uint32_t cluster_id,
                                     std::int64_t time) {
  return set_speaker_map_entry(session_dir, cluster_id, std::string(), std::nullopt, time);
}

}  // namespace tamsu::recording
