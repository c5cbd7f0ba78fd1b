// Where the decoder of imported audio puts its mono samples: kept whole at
// the track's rate (KeepAll), or resampled to the recorder's 16 kHz form
// as they come, with the quality verdict at the end (Conditioner).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tamsu/audio/resample.hpp"
#include "tamsu/recording/import_audio.hpp"

namespace tamsu::recording::import_detail {

// The most of a container's stated length the result is sized for ahead.
inline constexpr std::uint64_t kHintCapSeconds = 3600;

// Where the decoder's mono samples go, the priming already trimmed:
// `begin` once with the track's rate and the seconds the container says
// it lasts (0 when it does not say), before any samples; `change_rate`
// when the decoded frames come at another rate from then on (a chained Ogg
// file, MP3 files joined end to end, a container that stated another).
class MonoSink {
 public:
  virtual void begin(std::uint32_t rate, double stated_seconds) = 0;
  virtual void change_rate(std::uint32_t rate) = 0;
  virtual void take(std::span<const float> samples) = 0;

 protected:
  ~MonoSink() = default;
};

// Holds the samples at the rate of the first samples; a later part at
// another rate is converted to it once it ends.
class KeepAll final : public MonoSink {
 public:
  void begin(std::uint32_t rate, double /*stated_seconds*/) override {
    audio_.sample_rate = rate;
    part_rate_ = rate;
  }
  void change_rate(std::uint32_t rate) override {
    end_part();
    if (audio_.samples.empty()) audio_.sample_rate = rate;
    part_rate_ = rate;
  }
  void take(std::span<const float> samples) override {
    auto& into = part_rate_ == audio_.sample_rate ? audio_.samples : part_;
    into.insert(into.end(), samples.begin(), samples.end());
  }
  DecodedAudio take_audio() {
    end_part();
    return std::move(audio_);
  }

 private:
  void end_part() {
    if (part_.empty()) return;
    auto converted = audio::resample_signal(part_, part_rate_, audio_.sample_rate);
    if (converted) {
      audio_.samples.insert(audio_.samples.end(), converted->begin(), converted->end());
    } else {
      // Only without memory: the part keeps its length, as silence.
      audio_.samples.resize(audio_.samples.size() +
                            static_cast<std::size_t>(std::llround(
                                static_cast<double>(part_.size()) * audio_.sample_rate /
                                static_cast<double>(part_rate_))));
    }
    part_.clear();
  }
  DecodedAudio audio_;
  std::uint32_t part_rate_ = 16000;
  std::vector<float> part_;
};

// Resamples to the recorder's form as the samples arrive, so that only the
// 16 kHz result and the resampler's own small buffer are held, never the
// whole track at its rate. The resampler works in fixed chunks of input
// whatever the pieces it is handed, so the result does not depend on how
// the samples were split.
class Conditioner final : public MonoSink {
 public:
  // The result is sized once for the stated length: grown by doubling
  // instead, a long track's earlier, smaller copies stay resident in the
  // allocator (a 15-minute chunk cost twice its 16 kHz samples). The
  // length comes from the file, so it is only a hint: capped at an hour,
  // and the samples still grow past it when the audio is longer.
  void begin(std::uint32_t rate, double stated_seconds) override {
    rate_ = rate;
    resampler_.emplace(rate, 1);
    const double seconds = std::min(stated_seconds, static_cast<double>(kHintCapSeconds));
    if (seconds > 0) samples_.reserve(static_cast<std::size_t>((seconds + 1) * audio::kFrameRate));
  }
  // The part at the old rate is converted to its end; the next one gets a
  // resampler of its own.
  void change_rate(std::uint32_t rate) override {
    if (!resampler_) begin(rate, 0.0);
    end_part();
    rate_ = rate;
    resampler_.emplace(rate, 1);
  }
  void take(std::span<const float> samples) override {
    lowest_rate_ = std::min(lowest_rate_.value_or(rate_), rate_);
    append(resampler_->push(samples));
  }
  ConditionedAudio finish();

 private:
  void append(const std::vector<audio::Frame>& frames) {
    for (const audio::Frame& f : frames) samples_.insert(samples_.end(), f.begin(), f.end());
  }
  // The last frame's padding is not audio.
  void end_part() {
    append(resampler_->finish());
    samples_.resize(std::min<std::size_t>(
        samples_.size(), static_cast<std::size_t>(earlier_ + resampler_->output_length())));
    earlier_ = samples_.size();
  }
  std::uint32_t rate_ = 16000;
  // The lowest rate of the parts that held samples.
  std::optional<std::uint32_t> lowest_rate_;
  std::optional<audio::FrameResampler> resampler_;
  // Samples of the parts before the resampler's.
  std::uint64_t earlier_ = 0;
  std::vector<std::int16_t> samples_;
};

}  // namespace tamsu::recording::import_detail
