#include "tamsu/library/raw_audio.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <expected>
#include <variant>

#include <fmt/format.h>

#include "tamsu/common/utf8.hpp"
#include "tamsu/library/file_cache.hpp"
#include "tamsu/library/pool.hpp"
#include "tamsu/recording/ogg.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/sealfile/media_reader.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sessions/import.hpp"
#include "tamsu/sessions/session_removal.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::library {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMeetingOpus = "meeting.opus";
// Opus granule positions count 48 kHz samples whatever the input rate.
constexpr double kGranuleRate = 48000.0;
constexpr double kLengthTolerance = 1.0;

bool is_raw_wav_name(const fs::path& name) {
  const std::string text = name.filename().string();
  return common::is_valid_utf8(text) && name.extension() == ".wav";
}

// The sizes of the `.wav` files below `dir`, at any depth. No link is
// followed, the walk's start included: a `chunks` that is a link leads out
// of the session, and a clearing leaves it alone.
std::uint64_t wav_bytes_below(const fs::path& dir) {
  std::uint64_t bytes = 0;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return 0;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_symlink(type_ec) || !it->is_regular_file(type_ec) || !is_raw_wav_name(it->path()))
      continue;
    const std::uintmax_t size = it->file_size(type_ec);
    if (!type_ec) bytes += size;
  }
  return bytes;
}

// The recorded length the manifest gives, in seconds.
double manifest_seconds(const records::SessionManifest& manifest) {
  const double rate = manifest.sample_rate > 0 ? manifest.sample_rate : 16000.0;
  double total = 0;
  for (const records::ChunkManifest& chunk : manifest.chunks) {
    std::uint64_t samples = 0;
    if (chunk.audio_samples) {
      samples = *chunk.audio_samples;
    } else if (chunk.mic_samples || chunk.system_samples) {
      samples = std::max(chunk.mic_samples.value_or(0), chunk.system_samples.value_or(0));
    } else if (chunk.duration_seconds) {
      total += static_cast<double>(*chunk.duration_seconds);
      continue;
    }
    total += static_cast<double>(samples) / rate;
  }
  return total;
}

// How long a meeting's compressed audio lasts when it reads back whole:
// every page, under the session's key when sealed, to a last whole packet.
struct MeetingReadBack {
  double seconds = 0;
};

std::expected<MeetingReadBack, std::monostate> read_back_meeting(const fs::path& path) {
  auto media = sealfile::open_media_reader(path);
  if (!media) return std::unexpected(std::monostate{});
  bool read_failed = false;
  recording::OggPacketReader reader(
      [&](std::span<std::uint8_t> buffer) -> std::expected<std::size_t, syncsafe::IoError> {
        auto got = media->read(buffer);
        if (!got) read_failed = true;
        return got;
      });
  for (;;) {
    auto packet = reader.next_packet();
    if (!packet) return std::unexpected(std::monostate{});
    if (!*packet) break;
  }
  if (read_failed || media->unfinished() || reader.ended_inside_packet() ||
      reader.last_granule() < 0) {
    return std::unexpected(std::monostate{});
  }
  return MeetingReadBack{static_cast<double>(reader.last_granule()) / kGranuleRate};
}

// Kept: what an earlier read found for the file as it is now (same inode,
// size and time) stands; the statistics and the choice of what to clear
// take it. Afresh: read whole again, as the last check before chunks go.
enum class Reading { Kept, Afresh };

// The meeting's compressed audio reads back whole and lasts as long as the
// recording.
bool meeting_audio_complete(const fs::path& folder, const records::SessionManifest& manifest,
                            Reading reading) {
  const fs::path path = folder / kMeetingOpus;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0)
    return false;
  auto read_back = reading == Reading::Kept ? cached_load<MeetingReadBack>(path, read_back_meeting)
                                            : read_back_meeting(path);
  return read_back && std::abs(read_back->seconds - manifest_seconds(manifest)) <= kLengthTolerance;
}

enum class Clearing { No, InUse, Yes };

// A session whose audio a long pass reads (a transcription, an
// echo-cancellation pass) holds a work mark; its chunks must stay while it
// runs, and the clearing tells it apart so it can say what it left.
Clearing clearing_of(const fs::path& folder, const RawAudioPorts& ports, Reading reading) {
  auto manifest = sessions::read_manifest_in_dir(folder);
  if (!manifest || !manifest->finalized_at_unix_seconds) return Clearing::No;
  const std::string id = common::utf8_lossy(folder.filename().string());
  if (ports.is_recording && ports.is_recording(id)) return Clearing::No;
  if (ports.is_finalizing && ports.is_finalizing(id)) return Clearing::No;
  if (!meeting_audio_complete(folder, *manifest, reading)) return Clearing::No;
  return recording::session_has_work(folder) ? Clearing::InUse : Clearing::Yes;
}

bool clearable(const fs::path& folder, const RawAudioPorts& ports) {
  return clearing_of(folder, ports, Reading::Kept) == Clearing::Yes;
}

// An empty folder takes the chunks' place in one step, and they are removed
// from where it was: a clearing killed part way leaves every chunk's audio
// or none, never some chunks (whose audio a new transcription would take
// for the whole meeting rather than rebuild it from meeting.opus). What
// such a kill, or a file the file system refuses to remove, left under the
// hidden name is no longer the session's chunks, but it is still on the
// disk and counted: the next clearing of the session removes it first, or
// the next start's sweep.
Result<void> empty_chunks_folder(const fs::path& folder) {
  const fs::path chunks = folder / "chunks";
  const fs::path leaving = folder / sessions::kChunksLeaving;
  auto failed = [](const syncsafe::IoError& error) {
    return std::unexpected(LibraryError::from_io(error));
  };
  std::error_code ec;
  if (fs::exists(fs::symlink_status(leaving, ec))) {
    if (auto removed = syncsafe::remove_dir_all_retrying(leaving); !removed)
      return failed(removed.error());
  }
  if (!fs::is_directory(fs::symlink_status(chunks, ec))) return {};
  if (::mkdir(leaving.c_str(), 0700) != 0) {
    const int code = errno;
    if (code != ENOSPC && code != EDQUOT)
      return failed(syncsafe::IoError::from_errno(code, leaving));
    // A full disk has no room for the empty folder, which is when room is
    // wanted most: the chunks are moved aside whole (a rename takes none),
    // removed, and their folder made again in the room that freed.
    if (auto moved = syncsafe::rename_retrying(chunks, leaving); !moved)
      return failed(moved.error());
    if (auto synced = syncsafe::sync_folder_retrying(folder); !synced)
      return failed(synced.error());
    if (auto removed = syncsafe::remove_dir_all_retrying(leaving); !removed)
      return failed(removed.error());
    if (auto made = syncsafe::create_dir_all_retrying(chunks); !made) return failed(made.error());
    return {};
  }
  if (!syncsafe::exchange_retrying(chunks, leaving)) {
    // A file system that cannot swap two folders has them emptied in place.
    (void)::rmdir(leaving.c_str());
    if (auto removed = syncsafe::remove_dir_all_retrying(chunks); !removed)
      return failed(removed.error());
    if (auto made = syncsafe::create_dir_all_retrying(chunks); !made) return failed(made.error());
    return {};
  }
  // Without this a power loss could swap the full folder back in after
  // part of it was removed.
  if (auto synced = syncsafe::sync_folder_retrying(folder); !synced) return failed(synced.error());
  if (auto removed = syncsafe::remove_dir_all_retrying(leaving); !removed)
    return failed(removed.error());
  return {};
}

}  // namespace

Result<std::vector<fs::path>> list_recording_folders(const LibraryContext& ctx) {
  std::vector<fs::path> folders;
  const fs::path root = ctx.sessions_root();
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return folders;
    return std::unexpected(LibraryError::from_io(syncsafe::IoError::from_errno(ec.value(), root)));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_symlink(type_ec) || !it->is_directory(type_ec)) continue;
    // A deletion killed part way left it, or an import is still filling it:
    // neither is a session.
    const std::string name = it->path().filename().string();
    if (sessions::is_left_over_removal(name) || sessions::is_import_staging(name)) continue;
    folders.push_back(it->path());
  }
  if (ec)
    return std::unexpected(LibraryError::from_io(syncsafe::IoError::from_errno(ec.value(), root)));
  return folders;
}

RawAudioSizes raw_audio_sizes(const fs::path& folder) {
  RawAudioSizes sizes;
  // What a clearing set aside and could not remove (a file the file system
  // keeps, a kill part way) is still on the disk: it counts until the next
  // clearing or start removes it.
  sizes.wav_bytes =
      wav_bytes_below(folder / "chunks") + wav_bytes_below(folder / sessions::kChunksLeaving);
  struct stat info {};
  if (::lstat((folder / kMeetingOpus).c_str(), &info) == 0 && S_ISREG(info.st_mode))
    sizes.opus_bytes = static_cast<std::uint64_t>(info.st_size);
  return sizes;
}

bool raw_audio_deletable(const fs::path& folder, const RawAudioPorts& ports) {
  return raw_audio_sizes(folder).wav_bytes > 0 && clearable(folder, ports);
}

Result<RecordingsStats> compute_recordings_stats(const LibraryContext& ctx,
                                                 const RawAudioPorts& ports) {
  auto folders = list_recording_folders(ctx);
  if (!folders) return std::unexpected(folders.error());
  struct Measured {
    RawAudioSizes sizes;
    bool deletable = false;
  };
  std::vector<Measured> measured(folders->size());
  for_each_on_library_pool(folders->size(), [&](std::size_t i) {
    measured[i].sizes = raw_audio_sizes((*folders)[i]);
    measured[i].deletable = measured[i].sizes.wav_bytes > 0 && clearable((*folders)[i], ports);
  });
  RecordingsStats stats;
  for (const Measured& m : measured) {
    stats.session_count += 1;
    stats.wav_bytes += m.sizes.wav_bytes;
    stats.opus_bytes += m.sizes.opus_bytes;
    if (m.deletable) {
      stats.deletable_session_count += 1;
      stats.deletable_bytes += m.sizes.wav_bytes;
    }
  }
  return stats;
}

Result<DeleteAllResult> delete_raw_audio_all(
    const LibraryContext& ctx, const RawAudioPorts& ports,
    const std::function<void(const DeleteProgress&)>& progress) {
  // Without a key no sealed session can be checked; a locked one must
  // never lose its raw audio.
  if (!sealfile::sealing_state().has_content_keys())
    return std::unexpected(LibraryError::vault_locked());
  auto folders = list_recording_folders(ctx);
  if (!folders) return std::unexpected(folders.error());
  std::vector<fs::path> candidates;
  DeleteAllResult result;
  for (const fs::path& folder : *folders) {
    if (raw_audio_sizes(folder).wav_bytes == 0) continue;
    const Clearing clearing = clearing_of(folder, ports, Reading::Kept);
    if (clearing == Clearing::Yes) candidates.push_back(folder);
    if (clearing == Clearing::InUse) result.skipped_in_use += 1;
  }
  const auto total = static_cast<std::uint32_t>(candidates.size());
  for (const fs::path& folder : candidates) {
    // Checked again under the lifecycle lock: a deletion, import or
    // transcription of the folder cannot slip in between.
    auto held = sessions::lock_session_lifecycle();
    const std::uint64_t bytes = raw_audio_sizes(folder).wav_bytes;
    if (bytes == 0) continue;
    if (const Clearing clearing = clearing_of(folder, ports, Reading::Afresh);
        clearing != Clearing::Yes) {
      if (clearing == Clearing::InUse) result.skipped_in_use += 1;
      continue;
    }
    if (auto emptied = empty_chunks_folder(folder); !emptied) {
      // What went before stays cleared; the reply says so, since the
      // failure is all the user is shown.
      LibraryError failed = emptied.error();
      if (result.deleted_sessions > 0)
        failed.text += fmt::format("{}{} session(s), {} bytes freed", kClearedBeforeIt,
                                   result.deleted_sessions, result.freed_bytes);
      return std::unexpected(std::move(failed));
    }
    held.unlock();
    result.deleted_sessions += 1;
    result.freed_bytes += bytes;
    if (progress) {
      const std::string name = folder.filename().string();
      progress(DeleteProgress{result.deleted_sessions, total,
                              common::is_valid_utf8(name) ? name : std::string()});
    }
  }
  return result;
}

std::string recordings_stats_json(const RecordingsStats& stats) {
  json::Writer w(json::WriterOptions{json::Layout::Compact});
  w.begin_object();
  w.member("session_count", stats.session_count);
  w.member("wav_bytes", stats.wav_bytes);
  w.member("opus_bytes", stats.opus_bytes);
  w.member("deletable_session_count", stats.deletable_session_count);
  w.member("deletable_bytes", stats.deletable_bytes);
  w.end_object();
  return std::move(w).finish().value_or("null");
}

std::string delete_all_result_json(const DeleteAllResult& result) {
  json::Writer w(json::WriterOptions{json::Layout::Compact});
  w.begin_object();
  w.member("deleted_sessions", result.deleted_sessions);
  w.member("freed_bytes", result.freed_bytes);
  w.member("skipped_in_use", result.skipped_in_use);
  w.end_object();
  return std::move(w).finish().value_or("null");
}

std::string delete_progress_json(const DeleteProgress& progress) {
  json::Writer w(json::WriterOptions{json::Layout::Compact});
  w.begin_object();
  w.member("done", progress.done);
  w.member("total", progress.total);
  w.member("current", progress.current);
  w.end_object();
  return std::move(w).finish().value_or("null");
}

}  // namespace tamsu::library
