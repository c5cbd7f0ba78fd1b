#include "tamsu/recording/manifest_repair.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tamsu/common/time.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/records/chunk_audio.hpp"
#include "tamsu/records/relative_path.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/wav_header.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::recording {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "recording::manifest";

// What a chunk entry without an end is estimated to have held.
struct ChunkEndEstimate {
  std::uint32_t index = 0;
  std::int64_t end = 0;
  std::optional<std::uint64_t> samples;
};

bool is_bookkeeping_file(std::string_view name) {
  constexpr std::array<std::string_view, 5> kNames = {"key.json", "heartbeat", "manifest.json",
                                                      "metrics.jsonl", "telemetry.jsonl"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// A chunk file holds no recording when it has no data at all, or is a WAV
// file (plain or sealed) whose strict header reads with an empty data chunk
// and not a whole frame after it: a recorder killed before its first size
// update leaves its samples behind a header that still says 0.
bool chunk_file_holds_no_audio(const fs::path& path) {
  if (sealfile::holds_no_content(path)) return true;
  auto stream = sealfile::WavStream::open(path);
  if (!stream) return false;
  auto header = sealfile::read_wav_stream_header(*stream);
  if (!header || header->data_len != 0) return false;
  return stream->remaining() < std::uint64_t{header->bytes_per_sample} * header->channels;
}

// A plain WAV file whose header declares fewer whole frames than the file
// holds after it: its recorder died between writing samples and updating
// the sizes, or the header never reached the disk. The sizes are set to the
// whole frames held, so every reader finds the samples; the torn bytes of a
// last frame stay after them, unread. Only the two size fields are written,
// in place (a writer still holding the file sets them again with its own
// count). Sealed files, and headers that already declare as much as the
// file holds or more, are left as they are.
void settle_stale_wav_sizes(const fs::path& session_dir, std::string_view relative) {
  if (relative.empty()) return;
  auto path = records::join_relative_path(session_dir, relative);
  std::error_code ec;
  if (!path || fs::symlink_status(*path, ec).type() != fs::file_type::regular) return;
  auto file = syncsafe::open_read_write_retrying(*path);
  if (!file) return;
  auto facts = sealfile::scan_wav_header(*file);
  auto size = file->size();
  if (!facts || !*facts || !size) return;
  const sealfile::WavFacts& wav = **facts;
  const std::uint64_t block =
      std::uint64_t{(wav.format.bits_per_sample + 7u) / 8u} * wav.format.channels;
  constexpr std::uint64_t kSizeLimit = 0xFFFF'FFFFu;
  if (block == 0 || wav.data_offset < 8 || wav.data_offset > std::min(*size, kSizeLimit)) return;
  const std::uint64_t room = std::min(*size, kSizeLimit + 8) - wav.data_offset;
  const std::uint64_t held = room / block * block;
  if (wav.data_len >= held) return;
  const auto put_size = [&](std::uint64_t at, std::uint64_t value) {
    const std::array<std::uint8_t, 4> bytes = {
        static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
        static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    return ::pwrite(file->fd(), bytes.data(), bytes.size(), static_cast<off_t>(at)) == 4;
  };
  if (put_size(wav.data_offset - 4, held) && put_size(4, wav.data_offset - 8 + held)) {
    TAMSU_INFO(kTarget, "repair: {} held {} bytes of samples past its header's {}: sizes set",
               relative, held, wav.data_len);
    return;
  }
  TAMSU_WARN(kTarget, "repair: setting the WAV sizes of {} failed", relative);
}

void settle_chunk_wav_sizes(const fs::path& session_dir, const records::ChunkManifest& chunk) {
  settle_stale_wav_sizes(session_dir, chunk.mic_wav_relative);
  settle_stale_wav_sizes(session_dir, chunk.system_wav_relative);
}

// Headers first: every measurement of the chunks reads them.
void settle_listed_wav_sizes(const ManifestHandle& handle) {
  for (const auto& chunk : handle.manifest.chunks)
    settle_chunk_wav_sizes(handle.session_dir, chunk);
}

fs::file_type entry_type(const fs::directory_entry& entry) {
  std::error_code ec;
  const fs::file_status status = entry.symlink_status(ec);
  return ec ? fs::file_type::unknown : status.type();
}

bool chunks_folder_holds_no_audio(const fs::path& chunks) {
  std::error_code ec;
  for (fs::directory_iterator chunk(chunks, ec), end; !ec && chunk != end; chunk.increment(ec)) {
    if (entry_type(*chunk) != fs::file_type::directory) return false;
    std::error_code inner;
    for (fs::directory_iterator file(chunk->path(), inner), last; !inner && file != last;
         file.increment(inner)) {
      if (entry_type(*file) != fs::file_type::regular) return false;
      if (!chunk_file_holds_no_audio(file->path())) return false;
    }
    if (inner) return false;
  }
  return !ec;
}

std::optional<std::int64_t> mtime_unix_seconds(const fs::path& session_dir,
                                               std::string_view relative) {
  auto path = records::join_relative_path(session_dir, relative);
  if (!path) return std::nullopt;
  struct stat info {};
  if (::stat(path->c_str(), &info) != 0 || info.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::int64_t>(info.st_mtim.tv_sec);
}

ChunkEndEstimate chunk_end_from_wavs(const fs::path& session_dir,
                                     const records::ChunkManifest& chunk, std::uint32_t rate) {
  ChunkEndEstimate estimate{chunk.index, chunk.started_at_unix_seconds, std::nullopt};
  if (auto samples = records::wav_sample_count(session_dir, chunk)) {
    estimate.end = chunk.started_at_unix_seconds +
                   static_cast<std::int64_t>(rounded_duration_seconds(*samples, rate));
    estimate.samples = *samples;
    return estimate;
  }
  std::optional<std::int64_t> latest = mtime_unix_seconds(session_dir, chunk.mic_wav_relative);
  if (!chunk.system_wav_relative.empty()) {
    if (auto system = mtime_unix_seconds(session_dir, chunk.system_wav_relative)) {
      latest = latest ? std::max(*latest, *system) : *system;
    }
  }
  if (latest && *latest > chunk.started_at_unix_seconds) estimate.end = *latest;
  return estimate;
}

// A chunk folder on disk that no chunk entry names: a rotation cut short
// (capture had switched to it, or only made it) before the manifest took it.
struct UnlistedChunk {
  std::uint32_t index = 0;
  fs::path dir;
  bool has_audio = false;
};

// The index a chunk folder's name stands for ("0007" is 7), or none.
std::optional<std::uint32_t> chunk_folder_index(const std::string& name) {
  if (name.size() != 4 ||
      !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const auto index = static_cast<std::uint32_t>(std::stoul(name));
  if (index == 0) return std::nullopt;
  return index;
}

// Whether `folder` is where one of `chunk`'s files lies.
bool holds_file_of(const fs::path& session_dir, const fs::path& folder,
                   const records::ChunkManifest& chunk) {
  for (const std::string* relative :
       {&chunk.mic_wav_relative, &chunk.system_wav_relative,
        chunk.mic_aec_wav_relative ? &*chunk.mic_aec_wav_relative : nullptr,
        chunk.mic_dn_wav_relative ? &*chunk.mic_dn_wav_relative : nullptr}) {
    if (relative == nullptr || relative->empty()) continue;
    auto path = records::join_relative_path(session_dir, *relative);
    if (path && path->parent_path() == folder) return true;
  }
  return false;
}

std::vector<UnlistedChunk> unlisted_chunks(const fs::path& session_dir,
                                           const records::SessionManifest& manifest) {
  std::vector<UnlistedChunk> found;
  std::error_code ec;
  const fs::path chunks = session_dir / "chunks";
  for (fs::directory_iterator entry(chunks, ec), end; !ec && entry != end; entry.increment(ec)) {
    if (entry_type(*entry) != fs::file_type::directory) continue;
    const auto index = chunk_folder_index(entry->path().filename().string());
    // Only the folders the recorder names itself: anything else is left.
    if (!index || records::chunk_dir_path(session_dir, *index) != entry->path()) continue;
    if (std::any_of(manifest.chunks.begin(), manifest.chunks.end(),
                    [&](const records::ChunkManifest& c) { return c.index == *index; })) {
      continue;
    }
    // A folder that holds a listed chunk's file is that chunk's, whatever its
    // name says (an imported session's chunks may be numbered otherwise).
    if (std::any_of(manifest.chunks.begin(), manifest.chunks.end(),
                    [&](const records::ChunkManifest& c) {
                      return holds_file_of(session_dir, entry->path(), c);
                    })) {
      continue;
    }
    UnlistedChunk chunk{*index, entry->path(), false};
    std::error_code inner;
    for (fs::directory_iterator file(entry->path(), inner), last; !inner && file != last;
         file.increment(inner)) {
      if (entry_type(*file) != fs::file_type::regular || !chunk_file_holds_no_audio(file->path())) {
        chunk.has_audio = true;
      }
    }
    if (inner) chunk.has_audio = true;
    found.push_back(std::move(chunk));
  }
  std::sort(found.begin(), found.end(),
            [](const UnlistedChunk& a, const UnlistedChunk& b) { return a.index < b.index; });
  return found;
}

// Removes the unlisted folders without audio (their files made and closed
// again, or never opened) and enters the others, each as a chunk that began
// where the chunk before it ended. Whether the manifest needs them entered.
std::vector<records::ChunkManifest> settle_unlisted_chunks(
    const fs::path& session_dir, const records::SessionManifest& manifest) {
  std::vector<records::ChunkManifest> adopted;
  for (const UnlistedChunk& unlisted : unlisted_chunks(session_dir, manifest)) {
    if (!unlisted.has_audio) {
      std::error_code ec;
      fs::remove_all(unlisted.dir, ec);
      if (ec) {
        TAMSU_WARN(kTarget, "repair: remove the empty chunk folder {}: {}",
                   display_path(unlisted.dir), ec.message());
      } else {
        TAMSU_INFO(kTarget, "repair: removed chunk folder {:04}, which held no audio",
                   unlisted.index);
      }
      continue;
    }
    records::ChunkManifest chunk;
    chunk.index = unlisted.index;
    chunk.mic_wav_relative = fmt::format("chunks/{:04}/mic.wav", unlisted.index);
    chunk.system_wav_relative = fmt::format("chunks/{:04}/system.wav", unlisted.index);
    // A track that cannot be looked up is left out of the entry, as one
    // that is not there.
    std::error_code looked_up;
    if (!fs::exists(unlisted.dir / "system.wav", looked_up)) chunk.system_wav_relative.clear();
    // It follows the chunk before it: capture switched to it at that one's
    // end. It began no earlier than the session, nor than the recording
    // segment it belongs to (a start's first chunk has no chunk before it,
    // a resumed one follows a pause).
    std::int64_t started = manifest.created_at_unix_seconds;
    for (const auto& segment : manifest.recording_segments) {
      if (segment.first_chunk_index <= unlisted.index)
        started = std::max(started, segment.started_at_unix_seconds);
    }
    for (const auto& listed : manifest.chunks) {
      if (listed.index >= unlisted.index) continue;
      const std::int64_t end = listed.ended_at_unix_seconds.value_or(
          listed.started_at_unix_seconds +
          static_cast<std::int64_t>(rounded_duration_seconds(
              records::wav_sample_count(session_dir, listed).value_or(0), manifest.sample_rate)));
      started = std::max(started, end);
    }
    for (const auto& earlier : adopted) started = std::max(started, *earlier.ended_at_unix_seconds);
    chunk.started_at_unix_seconds = started;
    settle_chunk_wav_sizes(session_dir, chunk);
    const std::uint64_t samples = records::wav_sample_count(session_dir, chunk).value_or(0);
    chunk.audio_samples = samples;
    chunk.duration_seconds = rounded_duration_seconds(samples, manifest.sample_rate);
    chunk.ended_at_unix_seconds = started + static_cast<std::int64_t>(*chunk.duration_seconds);
    TAMSU_INFO(kTarget, "repair: chunk folder {:04} held audio the manifest did not name: entered",
               unlisted.index);
    adopted.push_back(std::move(chunk));
  }
  return adopted;
}

bool has_open_segment(const records::SessionManifest& manifest) {
  return std::any_of(manifest.recording_segments.begin(), manifest.recording_segments.end(),
                     [](const records::RecordingSegment& s) { return !s.stopped_at_unix_seconds; });
}

}  // namespace

std::uint64_t rounded_duration_seconds(std::uint64_t samples, std::uint32_t sample_rate) {
  const std::uint64_t rate = sample_rate == 0 ? 1 : sample_rate;
  return samples / rate + (samples % rate + rate / 2) / rate;
}

bool folder_holds_no_recording(const fs::path& session_dir) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(session_dir, ec);
  if (ec || status.type() != fs::file_type::directory) return false;
  for (fs::directory_iterator entry(session_dir, ec), end; !ec && entry != end;
       entry.increment(ec)) {
    const std::string name = entry->path().filename().string();
    const fs::file_type type = entry_type(*entry);
    if (type == fs::file_type::regular) {
      if (is_bookkeeping_file(name)) continue;
      if (!sealfile::holds_no_content(entry->path())) return false;
    } else if (type == fs::file_type::directory && name == "chunks") {
      if (!chunks_folder_holds_no_audio(entry->path())) return false;
    } else {
      return false;
    }
  }
  return !ec;
}

Result<bool> repair_manifest_from_wavs(ManifestHandle& handle,
                                       std::optional<std::int64_t> heartbeat_unix_seconds) {
  const std::uint32_t rate = handle.manifest.sample_rate;
  settle_listed_wav_sizes(handle);
  std::vector<ChunkEndEstimate> estimates;
  for (const auto& chunk : handle.manifest.chunks) {
    if (!chunk.ended_at_unix_seconds)
      estimates.push_back(chunk_end_from_wavs(handle.session_dir, chunk, rate));
  }
  records::SessionManifest with_ends = handle.manifest;
  for (const auto& estimate : estimates) {
    for (auto& chunk : with_ends.chunks) {
      if (chunk.index == estimate.index) chunk.ended_at_unix_seconds = estimate.end;
    }
  }
  const std::vector<records::ChunkManifest> adopted =
      settle_unlisted_chunks(handle.session_dir, with_ends);
  if (estimates.empty() && adopted.empty() && !has_open_segment(handle.manifest)) return false;

  auto updated = update_session_manifest(handle, [&](records::SessionManifest& manifest) {
    for (const auto& chunk : adopted) {
      if (std::none_of(manifest.chunks.begin(), manifest.chunks.end(),
                       [&](const records::ChunkManifest& c) { return c.index == chunk.index; })) {
        manifest.chunks.push_back(chunk);
      }
    }
    std::sort(manifest.chunks.begin(), manifest.chunks.end(),
              [](const records::ChunkManifest& a, const records::ChunkManifest& b) {
                return a.index < b.index;
              });
    for (const auto& estimate : estimates) {
      auto chunk =
          std::find_if(manifest.chunks.begin(), manifest.chunks.end(),
                       [&](const records::ChunkManifest& c) { return c.index == estimate.index; });
      if (chunk == manifest.chunks.end()) continue;
      chunk->ended_at_unix_seconds = estimate.end;
      chunk->duration_seconds = static_cast<std::uint64_t>(
          std::max<std::int64_t>(0, estimate.end - chunk->started_at_unix_seconds));
      if (estimate.samples) chunk->audio_samples = *estimate.samples;
    }
    for (auto& segment : manifest.recording_segments) {
      if (segment.stopped_at_unix_seconds) continue;
      const records::ChunkManifest* last = nullptr;
      for (const auto& chunk : manifest.chunks) {
        if (chunk.index >= segment.first_chunk_index &&
            (last == nullptr || chunk.index >= last->index))
          last = &chunk;
      }
      if (last != nullptr) {
        segment.stopped_at_unix_seconds =
            last->ended_at_unix_seconds.value_or(last->started_at_unix_seconds);
        segment.last_chunk_index = last->index;
      } else if (heartbeat_unix_seconds &&
                 *heartbeat_unix_seconds > segment.started_at_unix_seconds) {
        segment.stopped_at_unix_seconds = *heartbeat_unix_seconds;
      } else {
        segment.stopped_at_unix_seconds = segment.started_at_unix_seconds;
      }
    }
    manifest.interrupted = true;
  });
  if (!updated) return std::unexpected(std::move(updated.error()));
  return true;
}

Result<void> refresh_chunk_sample_counts(ManifestHandle& handle) {
  settle_listed_wav_sizes(handle);
  // A rotation a stop gave up on may have left its folder behind, its
  // files made and closed again by capture.
  const std::vector<records::ChunkManifest> adopted =
      settle_unlisted_chunks(handle.session_dir, handle.manifest);
  auto updated = update_session_manifest(handle, [&](records::SessionManifest& manifest) {
    for (const auto& chunk : adopted) {
      if (std::none_of(manifest.chunks.begin(), manifest.chunks.end(),
                       [&](const records::ChunkManifest& c) { return c.index == chunk.index; })) {
        manifest.chunks.push_back(chunk);
      }
    }
    for (auto& chunk : manifest.chunks) {
      auto samples = records::wav_sample_count(handle.session_dir, chunk);
      if (!samples) continue;
      const std::uint64_t seconds = rounded_duration_seconds(*samples, manifest.sample_rate);
      chunk.audio_samples = *samples;
      if (!chunk.duration_seconds ||
          std::max(*chunk.duration_seconds, seconds) - std::min(*chunk.duration_seconds, seconds) >
              1) {
        chunk.duration_seconds = seconds;
      }
      if (!chunk.ended_at_unix_seconds) {
        chunk.ended_at_unix_seconds =
            chunk.started_at_unix_seconds + static_cast<std::int64_t>(*chunk.duration_seconds);
      }
    }
  });
  if (!updated) return std::unexpected(std::move(updated.error()));
  return {};
}

Result<void> mark_manifest_complete(ManifestHandle& handle, bool interrupted,
                                    const common::Clock& clock) {
  const std::int64_t now = std::max<std::int64_t>(0, common::unix_seconds(clock.wall_now()));
  auto updated = update_session_manifest(handle, [&](records::SessionManifest& manifest) {
    if (!manifest.finalized_at_unix_seconds) manifest.finalized_at_unix_seconds = now;
    // Completion does not take back what a repair found.
    manifest.interrupted = manifest.interrupted || interrupted;
    for (auto& chunk : manifest.chunks) {
      if (chunk.ended_at_unix_seconds) continue;
      const bool has_length = chunk.duration_seconds && *chunk.duration_seconds != 0;
      chunk.ended_at_unix_seconds =
          has_length
              ? chunk.started_at_unix_seconds + static_cast<std::int64_t>(*chunk.duration_seconds)
              : now;
    }
    std::int64_t closing_time = now;
    std::optional<std::uint32_t> closing_index;
    if (!manifest.chunks.empty()) {
      closing_time = *manifest.chunks.back().ended_at_unix_seconds;
      closing_index = manifest.chunks.back().index;
    }
    for (auto& segment : manifest.recording_segments) {
      if (segment.stopped_at_unix_seconds) continue;
      segment.stopped_at_unix_seconds = closing_time;
      segment.last_chunk_index = closing_index;
    }
  });
  if (!updated) return std::unexpected(std::move(updated.error()));
  remove_live_aec_wavs(handle.session_dir, handle.manifest);
  return {};
}

void remove_live_aec_wavs(const fs::path& session_dir, const records::SessionManifest& manifest) {
  for (const auto& chunk : manifest.chunks) {
    const fs::path path = records::chunk_dir_path(session_dir, chunk.index) / "mic_live_aec.wav";
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() != fs::file_type::regular) continue;
    if (auto removed = syncsafe::remove_file_retrying(path); !removed) {
      TAMSU_WARN(kTarget, "live AEC mic: remove {}: {}", display_path(path),
                 removed.error().display());
    }
  }
}

}  // namespace tamsu::recording
