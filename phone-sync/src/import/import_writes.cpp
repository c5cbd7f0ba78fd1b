// The writing of an imported session's files: the chunk WAVs as they are
// decoded, then a first import renamed into place or a re-import's sealed
// siblings renamed over the library's files, the manifest last.
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "import_steps.hpp"
#include "tamsu/library/contact_store.hpp"
#include "tamsu/phone_sync/inbox_paths.hpp"
#include "tamsu/phone_sync/session_meta_merge.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/recording/session_meta_store.hpp"
#include "tamsu/recording/speakers.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::phone_sync::import_steps {
namespace {

// After the files: speakers for a transcript without them, and meta.json
// following the profile's merged ids.
std::expected<void, ImportError> settle_records(const fs::path& work,
                                                const fs::path& sessions_dir) {
  if (!is_regular_followed(work / "speakers.json") && sessions::session_has_transcript(work)) {
    // The session's first run id, then the speakers file that carries it,
    // so the names given to the phone's speakers have a run to belong to.
    if (!recording::ensure_session_speakers(work)) return std::unexpected(ImportError::Io);
    records::SpeakersFile speakers;
    speakers.schema_version = 1;
    speakers.diarization_id = recording::read_session_run_id(work);
    if (!recording::serialize_speakers_file(work, speakers)) {
      return std::unexpected(ImportError::Io);
    }
  }
  const library::ProfileRedirects redirects =
      library::load_profile_redirects(sessions_dir.parent_path());
  if (!recording::edit_session_meta(work, [&](records::SessionMeta& meta) {
        apply_profile_redirects_to_meta(meta, redirects);
      })) {
    return std::unexpected(ImportError::Io);
  }
  if (!recording::reload_session_meta(work)) return std::unexpected(ImportError::Io);
  return {};
}

}  // namespace

std::expected<void, ImportError> AudioStage::write(const std::string& mic_path,
                                                   std::span<const std::int16_t> samples) {
  if (first_) {
    if (auto made = ready_work(); !made) return made;
    const fs::path path = work_ / chunk_mic_wav_path(mic_path);
    if (!syncsafe::create_dir_all_retrying(path.parent_path()) ||
        !sealfile::write_session_file_atomic({path, samples, kImportedRate})) {
      return std::unexpected(ImportError::Io);
    }
    return {};
  }
  // Into the session's folder only while it is a session: one deleted
  // since the import began is never made again, nor given a key.
  auto live = recording::lock_live_session(target_);
  if (!live) return std::unexpected(ImportError::Io);
  const fs::path path = target_ / chunk_mic_wav_path(mic_path);
  if (!syncsafe::create_dir_all_retrying(path.parent_path())) {
    return std::unexpected(ImportError::Io);
  }
  auto sibling = sealfile::stage_session_file_atomic({path, samples, kImportedRate});
  if (!sibling) return std::unexpected(ImportError::Io);
  siblings_.emplace_back(std::move(*sibling), path);
  return {};
}

std::expected<void, ImportError> AudioStage::ready_work() {
  if (!first_ || work_made_) return {};
  if (!remove_file_or_dir(work_) || !syncsafe::create_dir_all_retrying(work_)) {
    return std::unexpected(ImportError::Io);
  }
  work_made_ = true;
  return {};
}

void AudioStage::discard() {
  for (const auto& [sibling, file] : siblings_) ::unlink(sibling.c_str());
  siblings_.clear();
  if (work_made_) (void)remove_file_or_dir(work_);
  work_made_ = false;
}

std::string bytes_text(const sealfile::SecretBytes& bytes) {
  return std::string(syncsafe::as_text(bytes.span()));
}

std::expected<void, ImportError> write_first_import(const WritePlan& plan, AudioStage& audio,
                                                    const fs::path& target,
                                                    const fs::path& sessions_dir) {
  if (auto made = audio.ready_work(); !made) return made;
  const fs::path& work = audio.work();
  for (const auto& [name, bytes] : plan.files) {
    if (!sealfile::write_session_bytes(work / name,
                                       std::vector<std::uint8_t>(bytes.begin(), bytes.end()))) {
      return std::unexpected(ImportError::Io);
    }
  }
  if (auto settled = settle_records(work, sessions_dir); !settled) return settled;
  // Never over a folder made meanwhile under the session's name: the
  // recorder makes its new session's folder empty, then fills it, and does
  // not wait for this import's lock.
  if (!syncsafe::rename_new_retrying(work, target)) return std::unexpected(ImportError::Io);
  audio.work_moved();
  if (!syncsafe::sync_folder_retrying(sessions_dir)) return std::unexpected(ImportError::Io);
  sealfile::sealing_state().forget_session_key(work);
  sealfile::sealing_state().forget_session_key(target);
  return {};
}

std::expected<void, ImportError> write_reimport(const WritePlan& plan, AudioStage& audio,
                                                const fs::path& target,
                                                const fs::path& sessions_dir) {
  std::vector<std::pair<fs::path, fs::path>> staged = audio.take_siblings();  // sibling, target
  auto discard = [&] {
    for (const auto& [sibling, file] : staged) ::unlink(sibling.c_str());
    return std::unexpected(ImportError::Io);
  };
  for (const auto& [name, bytes] : plan.files) {
    const fs::path path = target / name;
    const syncsafe::ByteView plain = syncsafe::as_bytes(bytes);
    auto sealed = sealfile::seal_bytes_for_path(path, plain);
    if (!sealed) return discard();
    const fs::path sibling = syncsafe::temp_sibling_path(path);
    if (!syncsafe::write_atomic_synced(sibling, *sealed ? syncsafe::ByteView(**sealed) : plain)) {
      ::unlink(sibling.c_str());
      return discard();
    }
    staged.emplace_back(sibling, path);
  }
  {
    auto manifest_lock = recording::lock_manifest(target);
    for (std::size_t i = 0; i + 1 < staged.size(); ++i) {
      if (!sealfile::commit_staged_file(staged[i].first, staged[i].second)) {
        for (std::size_t j = i; j < staged.size(); ++j) ::unlink(staged[j].first.c_str());
        return std::unexpected(ImportError::Io);
      }
    }
    // What was renamed reaches the disk before the manifest that names it.
    std::set<fs::path> folders;
    for (std::size_t i = 0; i + 1 < staged.size(); ++i)
      folders.insert(staged[i].second.parent_path());
    for (const fs::path& changed : folders) {
      if (!syncsafe::sync_folder_retrying(changed)) {
        ::unlink(staged.back().first.c_str());
        return std::unexpected(ImportError::Io);
      }
    }
    if (plan.drop_dedup && is_regular_followed(target / "transcript.dedup.json") &&
        !syncsafe::remove_file_retrying(target / "transcript.dedup.json")) {
      ::unlink(staged.back().first.c_str());
      return std::unexpected(ImportError::Io);
    }
    if (plan.drop_notes && is_regular_followed(target / "notes.json") &&
        !syncsafe::remove_file_retrying(target / "notes.json")) {
      ::unlink(staged.back().first.c_str());
      return std::unexpected(ImportError::Io);
    }
    if (!sealfile::commit_staged_file(staged.back().first, staged.back().second) ||
        !syncsafe::sync_folder_retrying(target)) {
      ::unlink(staged.back().first.c_str());
      return std::unexpected(ImportError::Io);
    }
  }
  return settle_records(target, sessions_dir);
}

}  // namespace tamsu::phone_sync::import_steps
