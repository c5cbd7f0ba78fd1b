#include "tamsu/sealfile/media_reader.hpp"

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "session_io.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sealfile/wav_header.hpp"
#include "tamsu/syncsafe/session_paths.hpp"

namespace tamsu::sealfile {

namespace fs = std::filesystem;
using syncsafe::File;
using syncsafe::IoError;
using syncsafe::IoErrorKind;

namespace {

std::atomic<std::uint64_t> g_torn_streams{0};

struct TornStreams {
  std::mutex mutex;
  std::map<fs::path, std::uint64_t> by_folder;
  std::shared_ptr<const TornStreamObserver> observer;
};

TornStreams& torn_streams() {
  static TornStreams streams;
  return streams;
}

// Counts one more for `folder` and tells the observer, outside the lock.
void note_torn_stream(const fs::path& folder, std::string_view relative) {
  g_torn_streams.fetch_add(1, std::memory_order_relaxed);
  TornStreams& streams = torn_streams();
  std::uint64_t in_folder = 0;
  std::shared_ptr<const TornStreamObserver> observer;
  {
    std::lock_guard lock(streams.mutex);
    in_folder = ++streams.by_folder[folder];
    observer = streams.observer;
  }
  if (observer && *observer) (*observer)(folder, relative, in_folder);
}

// The largest file that is a header and a first segment cut short.
constexpr std::uint64_t kTornLimit = kStreamHeaderSize + kSegmentSealed - 1;

// A recording stopped while its first segment was being written: no key can
// authenticate it, and it holds no whole segment of audio to give back.
std::optional<MediaReader> torn_audio_reader(File& file) {
  StreamHeader header{};
  if (!pread_exact(file, 0, header)) return std::nullopt;
  auto info = parse_stream_header(header);
  if (!info || info->kind != StreamKind::Pcm) return std::nullopt;
  auto size = file.size();
  if (!size || *size <= kStreamHeaderSize || *size > kTornLimit) return std::nullopt;
  return MediaReader::empty_sealed(std::move(file), header, info->format);
}

}  // namespace

bool pread_exact(const File& file, std::uint64_t offset, std::span<std::uint8_t> out) {
  auto got = file.read_at(offset, out);
  return got && *got == out.size();
}

std::expected<MediaReader, IoError> open_media_reader(const fs::path& path) {
  auto sniffed = sniff_file_kind(path);
  if (!sniffed) return std::unexpected(sniffed.error());
  File file = std::move(sniffed->file);

  if (sniffed->kind == syncsafe::FileKind::Plain) {
    auto scanned = scan_wav_header(file);
    if (!scanned) return std::unexpected(scanned.error().at(path));
    if (*scanned) {
      const WavFacts& wav = **scanned;
      return MediaReader::plain(std::move(file), wav.data_offset, wav.data_len, wav.format);
    }
    auto size = file.size();
    if (!size) return std::unexpected(size.error().at(path));
    return MediaReader::plain(std::move(file), 0, *size, std::nullopt);
  }
  if (sniffed->kind == syncsafe::FileKind::SealedRecord) {
    return std::unexpected(IoError::with_message(
        IoErrorKind::InvalidData, fmt::format("not a stream: {}", path.string()), path));
  }

  auto where = syncsafe::session_folder_of(path);
  if (!where) return std::unexpected(sealed_outside_session_error(path));
  auto reader = open_session_stream(where->folder, file, where->relative);
  if (reader) return std::move(*reader);
  // Only with the folder's own key in hand does a failure to authenticate
  // mean a torn first segment; with a wrong or missing key it would turn
  // someone else's audio into silence.
  if (reader.error().kind() == SealErrorKind::Auth &&
      sealing_state().session_key_for_folder(where->folder)) {
    if (auto empty = torn_audio_reader(file)) {
      // Silence in place of audio is a loss someone may need to trace.
      TAMSU_WARN("tamsu::sealfile::media",
                 "unfinished sealed stream {} does not authenticate; read as empty audio",
                 path.string());
      note_torn_stream(where->folder, where->relative);
      return std::move(*empty);
    }
  }
  return std::unexpected(io_error_from_seal_error(reader.error()).at(path));
}

std::uint64_t torn_streams_read_as_silence() {
  return g_torn_streams.load(std::memory_order_relaxed);
}

std::uint64_t torn_streams_read_as_silence(const fs::path& folder) {
  TornStreams& streams = torn_streams();
  std::lock_guard lock(streams.mutex);
  auto found = streams.by_folder.find(folder);
  return found == streams.by_folder.end() ? 0 : found->second;
}

void set_torn_stream_observer(TornStreamObserver observer) {
  auto shared =
      observer ? std::make_shared<const TornStreamObserver>(std::move(observer)) : nullptr;
  TornStreams& streams = torn_streams();
  std::lock_guard lock(streams.mutex);
  streams.observer = std::move(shared);
}

}  // namespace tamsu::sealfile
