#include "tamsu/audio/wav_writer.hpp"

#include <utility>

#include <fmt/format.h>

#include "tamsu/logging/log.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/wav_header.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "wav_silence.hpp"

namespace tamsu::audio {
namespace {

constexpr std::string_view kTarget = "audio_engine::wav";
// Below this a gap after the first frame is capture jitter, not a hole.
constexpr std::uint64_t kGapThreshold = 3200;  // 200 ms
constexpr std::uint64_t kMaxGapSamples =
    WavFrameWriter::kSampleRate * WavFrameWriter::kMaxGapSeconds;

std::uint64_t monotonic_ns(std::chrono::steady_clock::time_point at) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

AudioError io_error(const syncsafe::IoError& error) { return AudioError::io(error); }

}  // namespace

std::expected<WavFrameWriter, AudioError> WavFrameWriter::open(const Target& target,
                                                               std::uint32_t sample_rate,
                                                               const common::Clock& clock) {
  if (sample_rate != kSampleRate) {
    return std::unexpected(AudioError::invalid_frame(
        fmt::format("WavFrameWriter only supports 16 kHz; got {}", sample_rate)));
  }
  WavFrameWriter writer(clock);
  if (const auto* buffer = std::get_if<std::shared_ptr<SampleBuffer>>(&target)) {
    writer.memory_ = *buffer;
  } else {
    const auto& path = std::get<std::filesystem::path>(target);
    auto file =
        sealfile::create_session_file_locked(path, path, sealfile::PcmFormat{kSampleRate, 1, 16});
    if (!file) return std::unexpected(io_error(file.error()));
    file->hold_folder_ref(path);
    writer.file_.emplace(std::move(*file));
    writer.folder_ = path.parent_path();
  }
  writer.opened_at_ = clock.monotonic_now();
  writer.open_stamp_ = monotonic_ns(clock.monotonic_now());
  return writer;
}

WavFrameWriter::WavFrameWriter(WavFrameWriter&& other) noexcept
    : clock_(other.clock_),
      file_(std::move(other.file_)),
      folder_(std::move(other.folder_)),
      memory_(std::move(other.memory_)),
      closed_(other.closed_),
      opened_at_(other.opened_at_),
      open_stamp_(other.open_stamp_),
      started_(other.started_),
      owed_(other.owed_),
      carried_(other.carried_),
      closed_on_disk_(other.closed_on_disk_),
      unsynced_(std::move(other.unsynced_)) {
  other.file_.reset();
  other.unsynced_.reset();
  other.closed_ = true;
}

WavFrameWriter& WavFrameWriter::operator=(WavFrameWriter&& other) noexcept {
  if (this != &other) {
    (void)close();
    clock_ = other.clock_;
    file_ = std::move(other.file_);
    other.file_.reset();
    folder_ = std::move(other.folder_);
    memory_ = std::move(other.memory_);
    closed_ = std::exchange(other.closed_, true);
    opened_at_ = other.opened_at_;
    open_stamp_ = other.open_stamp_;
    started_ = other.started_;
    owed_ = other.owed_;
    carried_ = other.carried_;
    closed_on_disk_ = other.closed_on_disk_;
    unsynced_ = std::move(other.unsynced_);
    other.unsynced_.reset();
  }
  return *this;
}

WavFrameWriter::~WavFrameWriter() { (void)close(); }

std::uint64_t WavFrameWriter::samples_written() const {
  if (memory_) {
    std::lock_guard lock(memory_->mutex);
    return memory_->samples.size();
  }
  if (file_) return file_->bytes_written() / 2;
  return closed_on_disk_;
}

std::expected<void, AudioError> WavFrameWriter::write_silence(std::uint64_t samples) {
  if (memory_) {
    std::lock_guard lock(memory_->mutex);
    memory_->samples.resize(memory_->samples.size() + samples, 0);
    return {};
  }
  const std::uint64_t before = samples_written();
  auto done = write_zero_pieces(samples, [&](std::span<const std::uint8_t> piece) {
    return sealfile::writer_write_all(*file_, piece);
  });
  if (!done) {
    // What did not go in is still the track's time: it is owed, and goes
    // in before the next frame that can be written.
    owed_ += samples - (samples_written() - before);
    return std::unexpected(io_error(done.error()));
  }
  return {};
}

std::uint64_t WavFrameWriter::samples_on_disk() const {
  if (memory_) return samples_written();
  if (file_) return file_->bytes_on_disk() / 2;
  return closed_on_disk_;
}

std::expected<void, AudioError> WavFrameWriter::align_by_stamp(std::uint64_t stamp_ns) {
  const std::uint64_t elapsed = stamp_ns > open_stamp_ ? stamp_ns - open_stamp_ : 0;
  const auto expected =
      carried_ + static_cast<std::uint64_t>(static_cast<unsigned __int128>(elapsed) * kSampleRate /
                                            1'000'000'000u);
  const std::uint64_t written = samples_written();
  // A frame that arrives early is appended where the track ends, never trimmed.
  const std::uint64_t gap = expected > written ? expected - written : 0;
  const std::uint64_t threshold = started_ ? kGapThreshold : 1;
  if (gap >= threshold && gap <= kMaxGapSamples) {
    const double seconds = static_cast<double>(gap) / kSampleRate;
    if (started_) {
      TAMSU_INFO(kTarget, "wav: filling {} samples ({:.2f}s) of silence for a capture gap", gap,
                 seconds);
    } else {
      TAMSU_DEBUG(kTarget,
                  "wav: padding {} samples ({:.2f}s) of leading silence to align track start", gap,
                  seconds);
    }
    // What of it does not go in is owed.
    started_ = true;
    if (auto done = write_silence(gap); !done) return done;
  } else if (gap > kMaxGapSamples) {
    TAMSU_WARN(kTarget, "wav: stamp gap {:.0f}s exceeds {}s cap — not padding (clock glitch?)",
               static_cast<double>(gap) / kSampleRate, kMaxGapSeconds);
  }
  started_ = true;
  return {};
}

std::expected<void, AudioError> WavFrameWriter::align_first_by_clock() {
  if (started_) return {};
  started_ = true;
  const auto now = clock_->monotonic_now();
  const double x = now > opened_at_ ? std::chrono::duration<double>(now - opened_at_).count() : 0.0;
  if (x > static_cast<double>(kMaxGapSeconds)) {
    TAMSU_WARN(kTarget,
               "wav: first frame {:.0f}s after open exceeds {}s cap — not padding (clock glitch?)",
               x, kMaxGapSeconds);
    return {};
  }
  if (x <= 0) return {};
  const auto n = static_cast<std::uint64_t>(x * kSampleRate);
  if (n == 0) return {};
  TAMSU_DEBUG(kTarget, "wav: padding {} samples ({:.2f}s) of leading silence to align track start",
              n, x);
  return write_silence(n);
}

std::expected<void, AudioError> WavFrameWriter::write_frame(std::span<const std::int16_t> samples,
                                                            std::uint64_t stamp_ns) {
  if (samples.size() != kFrameSamples) {
    return std::unexpected(AudioError::invalid_frame(
        fmt::format("frame must be {} samples; got {}", kFrameSamples, samples.size())));
  }
  if (closed_) return std::unexpected(AudioError::invalid_frame("writer closed"));
  return write_samples(samples, stamp_ns);
}

std::expected<void, AudioError> WavFrameWriter::write_tail(std::span<const std::int16_t> samples) {
  if (samples.empty() || samples.size() >= kFrameSamples) {
    return std::unexpected(AudioError::invalid_frame(
        fmt::format("a tail must be 1 to {} samples; got {}", kFrameSamples - 1, samples.size())));
  }
  if (closed_) return std::unexpected(AudioError::invalid_frame("writer closed"));
  return write_samples(samples, 0);
}

std::expected<void, AudioError> WavFrameWriter::write_samples(std::span<const std::int16_t> samples,
                                                              std::uint64_t stamp_ns) {
  // Samples that cannot be written keep their place as silence: the track
  // stays on its time line through a full disk, and the file never holds
  // a frame that did not make it whole.
  const auto owe_frame = [&](AudioError error) {
    owed_ += samples.size();
    return std::unexpected(std::move(error));
  };
  if (owed_ > 0) {
    const std::uint64_t owed = std::exchange(owed_, 0);
    if (auto done = write_silence(owed); !done) return owe_frame(done.error());
  }
  if (auto aligned =
          stamp_ns != 0 && open_stamp_ != 0 ? align_by_stamp(stamp_ns) : align_first_by_clock();
      !aligned) {
    return owe_frame(aligned.error());
  }

  if (memory_) {
    std::lock_guard lock(memory_->mutex);
    memory_->samples.insert(memory_->samples.end(), samples.begin(), samples.end());
    return {};
  }
  std::uint8_t bytes[kFrameSamples * 2];
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto value = static_cast<std::uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<std::uint8_t>(value);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
  }
  if (auto done = sealfile::writer_write_all(*file_, std::span(bytes, samples.size() * 2)); !done) {
    return owe_frame(io_error(done.error()));
  }
  // The samples are in; a header that could not follow them now does with
  // the next frame or the close, which reports it.
  (void)sealfile::writer_update_wav_sizes(*file_);
  return {};
}

std::expected<void, AudioError> WavFrameWriter::close() {
  if (auto finished = finish(); !finished) return finished;
  return sync_finished();
}

std::expected<void, AudioError> WavFrameWriter::finish() {
  if (closed_) return {};
  if (owed_ > 0 && (file_ || memory_)) {
    // What did not go in again stays owed.
    const std::uint64_t owed = std::exchange(owed_, 0);
    (void)write_silence(owed);
  }
  closed_ = true;
  memory_.reset();
  if (!file_) return {};
  sealfile::SessionFileWriter writer = std::move(*file_);
  file_.reset();
  const std::uint64_t counted = writer.bytes_written() / 2;
  closed_on_disk_ = writer.bytes_on_disk() / 2;
  auto finished = sealfile::finish_session_file_writer(std::move(writer));
  if (!finished) return std::unexpected(io_error(finished.error()));
  closed_on_disk_ = counted;
  unsynced_.emplace(std::move(*finished));
  return {};
}

std::expected<void, AudioError> WavFrameWriter::sync_finished() {
  if (!unsynced_) return {};
  syncsafe::File finished = std::move(*unsynced_);
  unsynced_.reset();
  // A closed chunk's track is the recording until it is compressed: it is
  // flushed, its folder with its name and the folder's own entry in the one
  // above (a chunk's folder is made by a rotation, which does not wait for
  // the disk), before the manifest counts it, so a power loss cannot take
  // back what the manifest says the file holds. Once a chunk (every 300 s),
  // never per frame, and off the thread that drains the rings.
  if (auto synced = finished.sync(); !synced) return std::unexpected(io_error(synced.error()));
  if (auto closed = finished.close(); !closed) return std::unexpected(io_error(closed.error()));
  for (const std::filesystem::path& folder : {folder_, folder_.parent_path()}) {
    if (folder.empty()) continue;
    if (auto flushed = syncsafe::sync_folder_retrying(folder); !flushed)
      return std::unexpected(io_error(flushed.error()));
  }
  return {};
}

}  // namespace tamsu::audio
