#include "tamsu/recording/chunk_passes.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "session_files.hpp"
#include "tamsu/audio/echo_canceller.hpp"
#include "tamsu/audio/wav_reader.hpp"
#include "tamsu/denoise/denoise.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/records/relative_path.hpp"
#include "tamsu/runtime/cpu_budget.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/xcorr/track_alignment.hpp"

namespace tamsu::recording {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "recording::recorder";
// A far end whose loudest sample stays below this is taken as silent.
constexpr std::int32_t kSilentPeak = 58;

Result<fs::path> resolve(const fs::path& session_dir, std::string_view relative) {
  auto path = records::join_relative_path(session_dir, relative);
  if (!path)
    return std::unexpected(
        RecordingError::wav_at(session_dir / relative, path.error().to_string()));
  return *path;
}

Result<audio::WavSamples> read_track(const fs::path& session_dir, std::string_view relative) {
  auto path = resolve(session_dir, relative);
  if (!path) return std::unexpected(std::move(path.error()));
  auto track = audio::read_wav_samples(*path);
  if (!track)
    return std::unexpected(RecordingError::wav_at(track.error().path, track.error().message));
  return std::move(*track);
}

std::string product_path(std::uint32_t index, std::string_view file) {
  return fmt::format("chunks/{:04}/{}", index, file);
}

std::int32_t peak_of(std::span<const std::int16_t> samples) {
  std::int32_t peak = 0;
  for (std::int16_t s : samples)
    peak = std::max(peak, std::min<std::int32_t>(std::abs(static_cast<std::int32_t>(s)), 32767));
  return peak;
}

// Runs `step` for every chunk on the finalize pool; a step that threw is a
// worker that died.
template <class Step>
Result<void> for_each_chunk(std::size_t count, Step step) {
  auto done = runtime::for_each_on_finalize_pool(count, step);
  if (!done) {
    TAMSU_WARN(kTarget, "chunk pass worker failed: {}", done.error().text());
    return std::unexpected(RecordingError::worker_died());
  }
  return {};
}

records::ChunkManifest* chunk_with_index(records::SessionManifest& manifest, std::uint32_t index) {
  auto chunk = std::find_if(manifest.chunks.begin(), manifest.chunks.end(),
                            [index](const records::ChunkManifest& c) { return c.index == index; });
  return chunk == manifest.chunks.end() ? nullptr : &*chunk;
}

// Each new file into its chunk's `member`, found by index: the list may have
// changed since the pass read it.
void record_products(records::SessionManifest& manifest,
                     const std::vector<std::optional<ChunkProduct>>& products,
                     std::optional<std::string> records::ChunkManifest::*member) {
  for (const auto& product : products) {
    if (!product) continue;
    if (auto* chunk = chunk_with_index(manifest, product->index))
      chunk->*member = product->relative_path;
  }
}

// The session's playback file, when it was built from the chunks' tracks
// before `products` changed what one of them plays, is removed so that the
// compressing stage, which builds it only when it is missing, builds it
// again. It stays when a chunk's raw microphone track is not there (a
// rebuild would leave that chunk's audio out) or is newer than it (a chunk
// re-created from it: it is the session's copy of that audio). Called under
// the folder's lock.
void drop_outdated_playback(const fs::path& session_dir, const records::SessionManifest& manifest,
                            const std::vector<std::optional<ChunkProduct>>& products) {
  if (std::none_of(products.begin(), products.end(),
                   [](const std::optional<ChunkProduct>& p) { return p.has_value(); }))
    return;
  const fs::path playback = session_dir / "meeting.opus";
  if (!syncsafe::is_regular(playback)) return;
  std::error_code ec;
  const auto built_at = fs::last_write_time(playback, ec);
  if (ec) return;
  for (const auto& chunk : manifest.chunks) {
    if (!chunk.ended_at_unix_seconds) continue;
    auto mic = existing_session_file(session_dir, chunk.mic_wav_relative);
    if (!mic) return;
    const auto written_at = fs::last_write_time(*mic, ec);
    if (ec || written_at > built_at) return;
  }
  if (auto removed = syncsafe::remove_file_retrying(playback); !removed) {
    TAMSU_WARN(kTarget, "meeting.opus made before the chunk passes could not be removed: {}",
               removed.error().display());
    return;
  }
  TAMSU_INFO(kTarget, "meeting.opus removed: the chunk passes changed what it plays");
}

}  // namespace

std::int64_t aec_reference_shift(const records::ChunkManifest& chunk, std::uint64_t mic_samples,
                                 std::uint64_t far_samples, std::uint32_t sample_rate) {
  return xcorr::track_alignment_offset(chunk.mic_host_ns, chunk.system_host_ns, chunk.mic_samples,
                                       chunk.system_samples, mic_samples, far_samples, sample_rate);
}

Result<std::optional<ChunkProduct>> echo_cancel_chunk(const fs::path& session_dir,
                                                      std::uint32_t sample_rate,
                                                      std::size_t position,
                                                      const records::ChunkManifest& chunk) {
  if (!chunk.ended_at_unix_seconds || chunk.mic_voice_processed) return std::nullopt;
  if (existing_session_file(session_dir, chunk.mic_aec_wav_relative)) return std::nullopt;

  auto mic_track = read_track(session_dir, chunk.mic_wav_relative);
  if (!mic_track) return std::unexpected(std::move(mic_track.error()));
  auto far_track = read_track(session_dir, chunk.system_wav_relative);
  if (!far_track) return std::unexpected(std::move(far_track.error()));
  // The canceller works on 16 kHz frames, and its output is written as a
  // 16 kHz track: a track at another rate would come out cancelled against
  // the wrong stretch of the far end and stretched in time. Such a chunk
  // keeps its raw microphone track.
  if (mic_track->sample_rate != audio::kAecSampleRate ||
      far_track->sample_rate != audio::kAecSampleRate) {
    TAMSU_INFO(kTarget,
               "chunk {} AEC skipped: mic.wav is {} Hz and system.wav {} Hz; the canceller runs "
               "at {} Hz, the orchestrator will use raw mic.wav",
               chunk.index, mic_track->sample_rate, far_track->sample_rate, audio::kAecSampleRate);
    return std::nullopt;
  }
  const std::vector<std::int16_t>& mic = mic_track->samples;
  const std::vector<std::int16_t>& far = far_track->samples;

  const std::int32_t peak = peak_of(far);
  if (peak < kSilentPeak) {
    TAMSU_INFO(kTarget,
               "chunk {} system silent (peak={}) — skipping AEC, orchestrator will use raw mic.wav",
               chunk.index, peak);
    return std::nullopt;
  }

  const std::size_t m = mic.size();
  const std::int64_t shift = aec_reference_shift(chunk, m, far.size(), sample_rate);
  // A far end that started late is given with its start, not padded with
  // silence in a second copy of the track.
  std::span<const std::int16_t> reference(far);
  std::size_t far_starts_at = 0;
  if (shift > 0) {
    reference = reference.subspan(static_cast<std::size_t>(shift));
  } else if (shift < 0) {
    far_starts_at = static_cast<std::size_t>(-shift);
  }
  if (shift != 0) {
    TAMSU_INFO(kTarget,
               "chunk {} AEC reference pre-shifted by {} samples ({:.2f}s) from capture stamps",
               chunk.index, shift, static_cast<double>(shift) / static_cast<double>(sample_rate));
  }

  auto cancelled = audio::cancel_track_echo(mic, reference, far_starts_at);
  if (!cancelled) return std::unexpected(RecordingError::aec(cancelled.error()));
  const std::uint64_t frames_total = cancelled->frames_total;
  const std::uint64_t frames_cancelled = cancelled->frames_cancelled;
  const std::vector<std::int16_t>& out = cancelled->samples;
  if (frames_cancelled < frames_total) {
    TAMSU_INFO(kTarget,
               "chunk {} AEC: cancelled {} of {} frames; the rest had no far-end reference and "
               "pass through raw",
               chunk.index, frames_cancelled, frames_total);
  }

  std::string relative = product_path(chunk.index, "mic_aec.wav");
  auto target = resolve(session_dir, relative);
  if (!target) return std::unexpected(std::move(target.error()));
  auto live = lock_live_session(session_dir);
  if (!live) return std::unexpected(std::move(live.error()));
  if (auto written = sealfile::write_session_file_atomic({*target, out, sample_rate}); !written) {
    return std::unexpected(RecordingError::wav_at(*target, written.error().display()));
  }
  return ChunkProduct{position, chunk.index, std::move(relative)};
}

Result<bool> echo_cancel_session_chunks(const fs::path& session_dir) {
  auto handle = load_session_manifest(session_dir);
  if (!handle) return std::unexpected(std::move(handle.error()));
  if (handle->manifest.aec_mode != records::AecMode::Always) return false;
  const std::vector<records::ChunkManifest> chunks = handle->manifest.chunks;
  const std::uint32_t rate = handle->manifest.sample_rate;

  std::vector<std::optional<ChunkProduct>> products(chunks.size());
  std::mutex failure_mutex;
  std::optional<RecordingError> failure;
  std::atomic<bool> stop{false};
  auto ran = for_each_chunk(chunks.size(), [&](std::size_t i) {
    if (stop.load()) return;
    auto product = echo_cancel_chunk(session_dir, rate, i, chunks[i]);
    if (product) {
      products[i] = std::move(*product);
      return;
    }
    std::lock_guard lock(failure_mutex);
    if (!failure) failure = std::move(product.error());
    stop.store(true);
  });
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (failure) return std::unexpected(std::move(*failure));

  auto live = lock_live_session(session_dir);
  if (!live) return std::unexpected(std::move(live.error()));
  auto updated = update_session_manifest(*handle, [&](records::SessionManifest& manifest) {
    record_products(manifest, products, &records::ChunkManifest::mic_aec_wav_relative);
    // A chunk cancelled only now had no echo-cancelled track when it was
    // denoised: its denoised track still holds the echo, and playback
    // prefers it. It is no longer named, so the denoise pass makes it again
    // from the cancelled track.
    bool denoised_without_cancel = false;
    for (const auto& product : products) {
      if (!product) continue;
      auto* chunk = chunk_with_index(manifest, product->index);
      if (chunk == nullptr || !chunk->mic_dn_wav_relative) continue;
      chunk->mic_dn_wav_relative.reset();
      denoised_without_cancel = true;
    }
    if (denoised_without_cancel && manifest.denoise_applied.value_or(false))
      manifest.denoise_applied = false;
  });
  if (!updated) return std::unexpected(std::move(updated.error()));
  drop_outdated_playback(session_dir, handle->manifest, products);
  return true;
}

std::optional<ChunkProduct> denoise_chunk(const fs::path& session_dir, std::size_t position,
                                          const records::ChunkManifest& chunk) {
  if (!chunk.ended_at_unix_seconds) return std::nullopt;
  if (existing_session_file(session_dir, chunk.mic_dn_wav_relative)) return std::nullopt;
  auto fail = [position](const std::string& text) {
    TAMSU_WARN(kTarget, "denoise chunk {} failed (falling back to un-denoised): {}", position,
               text);
    return std::nullopt;
  };
  fs::path source;
  if (auto aec = existing_session_file(session_dir, chunk.mic_aec_wav_relative)) {
    source = *aec;
  } else if (auto mic = resolve(session_dir, chunk.mic_wav_relative)) {
    source = *mic;
  } else {
    return fail(mic.error().to_string());
  }
  std::string relative = product_path(chunk.index, "mic_dn.wav");
  auto target = resolve(session_dir, relative);
  if (!target) return fail(target.error().to_string());
  // Not under the lifecycle lock, which would make the chunks wait for each
  // other; the denoiser only replaces files in the chunk's folder, never
  // makes one.
  if (!session_folder_is_live(session_dir)) return std::nullopt;
  if (auto done = denoise::denoise_wav_file(source, *target); !done)
    return fail(done.error().to_string());
  return ChunkProduct{position, chunk.index, std::move(relative)};
}

Result<bool> denoise_session_chunks(const fs::path& session_dir) {
  auto handle = load_session_manifest(session_dir);
  if (!handle) return std::unexpected(std::move(handle.error()));
  const std::vector<records::ChunkManifest> chunks = handle->manifest.chunks;

  std::vector<std::optional<ChunkProduct>> products(chunks.size());
  auto ran = for_each_chunk(chunks.size(), [&](std::size_t i) {
    products[i] = denoise_chunk(session_dir, i, chunks[i]);
  });
  if (!ran) return std::unexpected(std::move(ran.error()));

  auto live = lock_live_session(session_dir);
  if (!live) return std::unexpected(std::move(live.error()));
  auto updated = update_session_manifest(*handle, [&](records::SessionManifest& manifest) {
    record_products(manifest, products, &records::ChunkManifest::mic_dn_wav_relative);
    const bool every_chunk_denoised = std::all_of(
        manifest.chunks.begin(), manifest.chunks.end(), [&](const records::ChunkManifest& chunk) {
          return !chunk.ended_at_unix_seconds ||
                 existing_session_file(session_dir, chunk.mic_dn_wav_relative).has_value();
        });
    if (every_chunk_denoised) {
      manifest.denoise_applied = true;
    } else if (manifest.denoise_applied.value_or(false)) {
      manifest.denoise_applied = false;
    }
  });
  if (!updated) return std::unexpected(std::move(updated.error()));
  drop_outdated_playback(session_dir, handle->manifest, products);
  return true;
}

}  // namespace tamsu::recording
