#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "session_walk.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/migrations/session_passes.hpp"
#include "tamsu/recording/compress.hpp"
#include "tamsu/recording/import_audio.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/records/relative_path.hpp"
#include "tamsu/sealfile/media_reader.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/wav_header.hpp"
#include "tamsu/sessions/integrity.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::migrations {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "migrations";

// The decoder reading a session file (plain or sealed) through its reader.
class MediaByteSource final : public recording::ByteSource {
 public:
  explicit MediaByteSource(sealfile::MediaReader reader) : reader_(std::move(reader)) {}
  std::expected<std::size_t, syncsafe::IoError> read(std::span<std::uint8_t> buffer) override {
    return reader_.read(buffer);
  }
  std::expected<void, syncsafe::IoError> seek(std::uint64_t position) override {
    reader_.seek_to(position);
    return {};
  }
  std::uint64_t position() const override { return reader_.position(); }
  std::uint64_t size() const override { return reader_.total_len(); }

 private:
  sealfile::MediaReader reader_;
};

std::expected<recording::ConditionedAudio, std::string> decode_session_audio(const fs::path& path) {
  auto reader = sealfile::open_media_reader(path);
  if (!reader) return std::unexpected(reader.error().display());
  MediaByteSource source(std::move(*reader));
  auto decoded = recording::decode_audio_stream(source, recording::extension_hint(path));
  if (!decoded) return std::unexpected(decoded.error().to_string());
  return recording::condition_imported_audio(*decoded);
}

constexpr std::string_view kPhoneRoom = "phone_room";
// The bit rate the session repair makes a missing meeting.opus at.
constexpr std::uint32_t kMeetingOpusKbps = 24;
constexpr std::string_view kImportPrefix = "tamsu-import-";

bool is_unkinded_import(const records::SessionManifest& manifest) {
  return manifest.session_id.starts_with(kImportPrefix) && !manifest.recording_kind;
}

struct PhoneChunk {
  std::string source_relative;
  std::string target_relative;
  fs::path source;
};

}  // namespace

std::expected<std::uint64_t, MigrationError> migrate_phone_chunks_to_wav(
    const fs::path& profile, const std::stop_token& stop) {
  auto folders = session_folders(profile);
  if (!folders) return std::unexpected(folders.error());
  UnreadSessions unread;
  std::uint64_t rewritten = 0;
  std::uint64_t undecoded = 0;
  // A session the disk refused waits for the next run; the others go on.
  std::uint64_t unwritten = 0;
  auto refused = [&](const records::SessionManifest& manifest, std::string_view relative,
                     std::string_view why) {
    TAMSU_WARN(kTarget, "migration: {} write {}: {}", manifest.session_id, relative, why);
    ++unwritten;
  };
  for (const fs::path& folder : *folders) {
    if (stop.stop_requested()) return rewritten;
    auto handle = load_manifest_checked(folder, unread);
    if (!handle) continue;
    const records::SessionManifest& manifest = handle->manifest;
    const bool phone_room = manifest.recording_kind == kPhoneRoom;
    std::vector<PhoneChunk> converted;
    std::vector<fs::path> left_over;
    bool written_all = true;
    for (const records::ChunkManifest& chunk :
         phone_room ? manifest.chunks : std::vector<records::ChunkManifest>{}) {
      const std::string& relative = chunk.mic_wav_relative;
      if (relative.size() <= 4 || !records::is_safe_relative_path(relative)) continue;
      if (relative.ends_with(".wav")) {
        // A run killed after the manifest named the WAV, before its ".m4a"
        // went: the chunk's audio is the WAV now.
        auto wav = records::join_relative_path(folder, relative);
        auto m4a =
            records::join_relative_path(folder, relative.substr(0, relative.size() - 4) + ".m4a");
        if (wav && m4a && syncsafe::is_regular(*m4a) && sealfile::read_wav_header(*wav))
          left_over.push_back(*m4a);
        continue;
      }
      if (!relative.ends_with(".m4a")) continue;
      const std::string target_relative = relative.substr(0, relative.size() - 4) + ".wav";
      auto source = records::join_relative_path(folder, relative);
      auto target = records::join_relative_path(folder, target_relative);
      if (!source || !target) continue;
      auto audio = decode_session_audio(*source);
      if (!audio) {
        TAMSU_WARN(kTarget, "migration: {} {} does not decode: {}", manifest.session_id, relative,
                   audio.error());
        ++undecoded;
        continue;
      }
      if (syncsafe::is_regular(*target)) {
        // What an interrupted run wrote is taken; anything else is not
        // this chunk's audio and stays as it is.
        if (sealfile::read_wav_header(*target) != audio->samples.size()) {
          TAMSU_WARN(kTarget, "migration: {} {}: {} already holds other audio", manifest.session_id,
                     relative, target_relative);
          ++undecoded;
          continue;
        }
      } else {
        auto live = recording::lock_live_session(folder);
        if (!live) break;
        if (auto written = sealfile::write_session_file_atomic({*target, audio->samples, 16000});
            !written) {
          refused(manifest, target_relative, written.error().display());
          written_all = false;
          break;
        }
      }
      converted.push_back({relative, target_relative, *source});
    }
    // The WAVs written so far are taken as they are by the next run.
    if (!written_all) continue;

    if (!left_over.empty()) {
      auto live = recording::lock_live_session(folder);
      if (live) {
        for (const fs::path& m4a : left_over) (void)syncsafe::remove_file_retrying(m4a);
      }
    }
    const bool needed = is_unkinded_import(manifest) ||
                        (phone_room && manifest.single_local_speaker) || !converted.empty();
    if (!needed) continue;
    bool any_named = false;
    {
      auto live = recording::lock_live_session(folder);
      if (!live) continue;
      // Worked out again on the manifest as it stands under its lock.
      auto updated =
          recording::update_session_manifest(*handle, [&](records::SessionManifest& fresh) {
            if (is_unkinded_import(fresh)) fresh.recording_kind = "imported_file";
            if (fresh.recording_kind != kPhoneRoom) return;
            fresh.single_local_speaker = false;
            for (records::ChunkManifest& chunk : fresh.chunks) {
              for (const PhoneChunk& done : converted) {
                if (chunk.mic_wav_relative == done.source_relative)
                  chunk.mic_wav_relative = done.target_relative;
              }
            }
          });
      if (!updated) {
        refused(manifest, "manifest.json", updated.error().to_string());
        continue;
      }
      if (*updated) ++rewritten;
      // Only once the manifest names the WAV does its ".m4a" go.
      for (const PhoneChunk& done : converted) {
        const bool named = std::ranges::any_of(handle->manifest.chunks, [&](const auto& chunk) {
          return chunk.mic_wav_relative == done.target_relative;
        });
        if (named) (void)syncsafe::remove_file_retrying(done.source);
        any_named |= named;
      }
    }
    // The session plays from its meeting.opus, which could not be made
    // while the chunks were ".m4a" files (the opening's repair may have
    // looked before this pass): it is made from the WAVs now.
    if (any_named && !syncsafe::is_regular(folder / "meeting.opus")) {
      // Put in place only while the session has the chunks it was built
      // from: a cut or a new import meanwhile keeps its own audio, and the
      // opening's repair builds what is missing then.
      const std::vector<records::ChunkManifest> chunks = handle->manifest.chunks;
      if (auto built = recording::build_meeting_opus(
              folder, handle->manifest, kMeetingOpusKbps, common::real_clock(),
              [&] { return sessions::still_built_from(folder, chunks); });
          !built)
        TAMSU_WARN(kTarget, "migration: {} meeting.opus: {}", manifest.session_id,
                   built.error().to_string());
    }
  }
  std::vector<std::string> failures;
  if (undecoded > 0) failures.push_back(fmt::format("{} phone chunk(s) did not decode", undecoded));
  if (unwritten > 0)
    failures.push_back(fmt::format("{} session(s) could not be written", unwritten));
  if (auto finished = unread.finish(std::move(failures)); !finished)
    return std::unexpected(finished.error());
  return rewritten;
}

}  // namespace tamsu::migrations
