// The manifest's sample rate and channels brought into line with the chunk
// WAVs they describe. Imports of an older build kept the phone's recording
// rate over chunks written at 16 kHz mono, and a cut, a length or a repair
// works in the manifest's rate.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "session_walk.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/migrations/seal.hpp"
#include "tamsu/migrations/session_passes.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/records/relative_path.hpp"
#include "tamsu/sealfile/wav_header.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::migrations {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "migrations";

struct AudioFormat {
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  bool operator==(const AudioFormat&) const = default;
};

// A chunk file that is there and does not open (sealed under a key not
// held, the vault locked meanwhile): the session's format cannot be told yet.
struct Unopened {
  fs::path path;
  std::string why;
};

struct TrackHeader {
  AudioFormat format;
  std::uint64_t frames = 0;
};

// The file's format and frames; none when it is not there or is no WAV.
std::expected<std::optional<TrackHeader>, Unopened> header_format(const fs::path& folder,
                                                                  const std::string& relative) {
  auto path = records::join_relative_path(folder, relative);
  if (!path) return std::nullopt;
  auto stream = sealfile::WavStream::open(*path);
  if (!stream) {
    if (!syncsafe::is_regular(*path)) return std::nullopt;
    return std::unexpected(Unopened{*path, stream.error().display()});
  }
  auto header = sealfile::read_wav_stream_header(*stream);
  if (!header) return std::nullopt;
  return TrackHeader{{header->sample_rate, header->channels}, header->frames};
}

// The frames of a chunk's two tracks as their headers give them; none for
// a track the chunk does not have.
struct ChunkFrames {
  std::optional<std::uint64_t> mic;
  std::optional<std::uint64_t> system;
};

struct ChunksFormat {
  AudioFormat format;
  // By chunk index.
  std::map<std::uint32_t, ChunkFrames> frames;
};

// The one format every chunk file's header gives; none when a chunk has no
// file, a header does not read or two disagree.
std::expected<std::optional<ChunksFormat>, Unopened> chunks_format(
    const fs::path& folder, const records::SessionManifest& manifest) {
  std::optional<ChunksFormat> agreed;
  for (const records::ChunkManifest& chunk : manifest.chunks) {
    if (chunk.mic_wav_relative.empty() && chunk.system_wav_relative.empty()) return std::nullopt;
    ChunkFrames frames;
    for (const std::string* relative : {&chunk.mic_wav_relative, &chunk.system_wav_relative}) {
      if (relative->empty()) continue;
      auto track = header_format(folder, *relative);
      if (!track) return std::unexpected(track.error());
      if (!*track || (agreed && agreed->format != (*track)->format)) return std::nullopt;
      if (!agreed) agreed = ChunksFormat{(*track)->format, {}};
      (relative == &chunk.mic_wav_relative ? frames.mic : frames.system) = (*track)->frames;
    }
    agreed->frames[chunk.index] = frames;
  }
  return agreed;
}

// The chunk's sample counts were taken at the rate the manifest named
// (an older import kept the phone's, at its own rate): each one it holds
// becomes what its file holds at the files' rate, and a count of a track
// the chunk has no file for goes, as it would at the import now.
void count_at_files_rate(records::ChunkManifest& chunk, const ChunkFrames& frames) {
  if (chunk.mic_samples) chunk.mic_samples = frames.mic;
  if (chunk.system_samples) chunk.system_samples = frames.system;
  if (chunk.audio_samples && (frames.mic || frames.system))
    chunk.audio_samples = std::max(frames.mic.value_or(0), frames.system.value_or(0));
}

}  // namespace

std::expected<std::uint64_t, MigrationError> migrate_session_rate_from_wavs(
    const fs::path& profile, const std::stop_token& stop) {
  auto folders = session_folders(profile);
  if (!folders) return std::unexpected(folders.error());
  UnreadSessions unread;
  std::uint64_t rewritten = 0;
  std::uint64_t waiting = 0;
  std::uint64_t failed = 0;
  for (const fs::path& folder : *folders) {
    if (stop.stop_requested()) return rewritten;
    auto handle = load_manifest_checked(folder, unread);
    if (!handle) continue;
    const records::SessionManifest& manifest = handle->manifest;
    // A chunk still written has a header still to settle.
    if (auto blocker = seal_blocker(folder, manifest)) {
      TAMSU_INFO(kTarget, "rate: {} waits: {}", folder.string(), *blocker);
      ++waiting;
      continue;
    }
    auto told = chunks_format(folder, manifest);
    if (!told) {
      unread.add(told.error().path, told.error().why);
      continue;
    }
    const std::optional<ChunksFormat>& files = *told;
    if (!files || files->format == AudioFormat{manifest.sample_rate, manifest.channels}) continue;
    auto live = recording::lock_live_session(folder);
    if (!live) continue;
    auto updated =
        recording::update_session_manifest(*handle, [&](records::SessionManifest& fresh) {
          // Written once: a second run finds the files' rate and leaves it.
          // Chunks come meanwhile (an import) are read at the next run.
          if (AudioFormat{fresh.sample_rate, fresh.channels} == files->format) return;
          for (const records::ChunkManifest& chunk : fresh.chunks) {
            if (!files->frames.contains(chunk.index)) return;
          }
          fresh.sample_rate = files->format.sample_rate;
          fresh.channels = files->format.channels;
          for (records::ChunkManifest& chunk : fresh.chunks) {
            if (auto found = files->frames.find(chunk.index); found != files->frames.end())
              count_at_files_rate(chunk, found->second);
          }
        });
    if (!updated) {
      TAMSU_WARN(kTarget, "rate: {} skipped: {}", folder.string(), updated.error().to_string());
      ++failed;
      continue;
    }
    if (*updated) {
      TAMSU_INFO(kTarget, "rate: {}: {} Hz, {} channel(s) as its chunks are", manifest.session_id,
                 files->format.sample_rate, files->format.channels);
      ++rewritten;
    }
  }
  std::vector<std::string> failures;
  if (failed > 0) failures.push_back(fmt::format("{} session(s) could not be written", failed));
  if (waiting > 0)
    failures.push_back(
        fmt::format("{} session(s) wait for their audio or their finalize", waiting));
  if (auto finished = unread.finish(std::move(failures)); !finished)
    return std::unexpected(finished.error());
  return rewritten;
}

}  // namespace tamsu::migrations
