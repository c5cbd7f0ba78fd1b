/*
 * Hands out a recording's audio while it is still being written, each chunk in index order. Each
 * call looks at manifest.json, gives every chunk it lists a cursor, then passes the samples past
 * each cursor's offset to the sink, followed by one end event when the chunk is finished. The
 * cursors, the decoded chunk list and the read buffer live in the follower, so the caller must
 * pass the same one to every call.
 */
#include "tamsu/recording/chunk_audio_follower.hpp"

#include <algorithm>
#include <string_view>
#include <system_error>

#include "tamsu/audio/wav_reader.hpp"
#include "tamsu/records/chunk_audio.hpp"
#include "tamsu/records/relative_path.hpp"
#include "tamsu/sealfile/session_files.hpp"

namespace tamsu::recording {
namespace {

namespace fs = std::filesystem;
using syncsafe::IoError;
using syncsafe::IoErrorKind;

// At most 60 s of audio per read.
constexpr std::uint64_t kMaxRead = 960000;

fs::path followed_path(const ChunkAudioFollower& f, const records::ChunkManifest& chunk) {
  std::string relative;
  switch (f.source) {
    case ChunkAudioSource::System:
      relative = chunk.system_wav_relative;
      break;
    case ChunkAudioSource::Mic:
      relative = chunk.mic_wav_relative;
      break;
    case ChunkAudioSource::MicLiveAec: {
      // The manifest has no field for this track, so its path is built from the chunk index; the
      // empty base keeps it relative for the join below.
      relative =
          records::chunk_dir_path(fs::path(), chunk.index).generic_string() + "/mic_live_aec.wav";
      break;
    }
  }
  // A stored path that would leave the folder follows nothing.
  auto joined = records::join_relative_path(f.session_dir, relative);
  return joined ? *joined : fs::path();
}

}  // namespace

std::expected<void, IoError> read_live_aec_audio(
    ChunkAudioFollower& f, bool finishing,
    const std::function<void(const AudioFollowerEvent&)>& sink) {
  const fs::path manifest = f.session_dir / "manifest.json";
  std::error_code ec;
  const auto modified = fs::last_write_time(manifest, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value(), manifest));
  const auto length = fs::file_size(manifest, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value(), manifest));
  // Taken before the file is read, so a manifest rewritten in between shows a different stamp on
  // the next call and is read again.
  const ChunkAudioFollower::Stamp stamp{modified, length};
  if (f.stamp != stamp) {
    auto bytes = sealfile::read_session_file(manifest);
    if (!bytes) return std::unexpected(bytes.error());
    auto decoded = records::decode_session_manifest(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!decoded) {
      return std::unexpected(
          IoError::with_message(IoErrorKind::InvalidData, decoded.error().to_string(), manifest));
    }
    f.chunks = std::move(decoded->chunks);
    std::stable_sort(f.chunks.begin(), f.chunks.end(),
                     [](const auto& a, const auto& b) { return a.index < b.index; });
    // Set only once decoding succeeded: after a failure the next call tries the manifest again.
    f.stamp = stamp;
  }
  for (const auto& chunk : f.chunks) {
    // One cursor per index. Its path is fixed here, and the cursor stays even if the manifest
    // later drops the chunk.
    const bool known = std::any_of(f.cursors.begin(), f.cursors.end(),
                                   [&](const auto& c) { return c.chunk_index == chunk.index; });
    if (known) continue;
    ChunkCursor cursor;
    cursor.path = followed_path(f, chunk);
    cursor.chunk_index = chunk.index;
    f.cursors.push_back(std::move(cursor));
  }
  std::stable_sort(f.cursors.begin(), f.cursors.end(),
                   [](const auto& a, const auto& b) { return a.chunk_index < b.chunk_index; });

  std::uint64_t position_ms = 0;
  for (auto& cursor : f.cursors) {
    const records::ChunkManifest* chunk = nullptr;
    bool later = false;
    for (const auto& c : f.chunks) {
      if (c.index == cursor.chunk_index) chunk = &c;
      if (c.index > cursor.chunk_index) later = true;
    }
    const bool closed = chunk != nullptr && chunk->ended_at_unix_seconds.has_value();
    // Sum of the earlier chunks' lengths in milliseconds, capped at the 32-bit maximum instead of
    // wrapping.
    const auto start_ms =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(position_ms, UINT32_MAX));
    std::uint64_t chunk_length = 0;
    // An ended chunk keeps the length it ended with, so later starts no longer depend on its
    // files.
    if (cursor.final_length) {
      chunk_length = *cursor.final_length;
    } else if (chunk != nullptr) {
      chunk_length = records::wav_sample_count(f.session_dir, *chunk).value_or(0);
    }

    if (cursor.done) {
      if (!cursor.final_length) cursor.final_length = chunk_length;
    } else {
      bool ends = finishing;
      if (auto available =
              cursor.path.empty() ? std::nullopt : audio::session_wav_frames(cursor.path)) {
        while (cursor.offset < *available) {
          f.buffer.clear();
          auto got = audio::read_session_wav_samples(
              cursor.path, cursor.offset, std::min(*available - cursor.offset, kMaxRead), f.buffer);
          if (!got) return std::unexpected(got.error());
          // A read that yields nothing must leave the loop, since the offset would not move.
          if (*got == 0) break;
          sink(FollowerSamples{f.buffer, cursor.offset, cursor.chunk_index, start_ms});
          cursor.offset += *got;
        }
        // The first look only notes the length; unless finishing, an end needs a second look to
        // compare with.
        if (!cursor.seen) {
          cursor.seen = true;
          cursor.seen_length = *available;
        } else {
          const std::uint64_t previous = cursor.seen_length;
          cursor.seen_length = *available;
          // A complete chunk: later chunks exist or it was closed, its length
          // held still since the last look, and all of it was delivered.
          ends = finishing ||
                 ((later || closed) && previous == *available && cursor.offset >= *available);
        }
      } else if (finishing) {
        cursor.seen = true;
        cursor.seen_length = cursor.offset;
      }
      if (ends) {
        cursor.done = true;
        cursor.final_length = chunk_length;
        // Reports the samples delivered, which can differ from final_length, the length used for
        // the timeline: 0 for a track that never appeared.
        sink(FollowerChunkEnd{cursor.offset, cursor.chunk_index, start_ms});
      }
    }
    // Whole milliseconds at 16 kHz, rounded down per chunk: 4,800,000 samples add 300000.
    position_ms += chunk_length * 1000 / 16000;
  }
  return {};
}

}  // namespace tamsu::recording
