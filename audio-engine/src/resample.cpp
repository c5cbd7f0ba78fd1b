/*
 * Turns a stream of float audio into fixed-length 16-bit frames at kFrameRate through
 * FrameResampler, and resamples whole float signals through resample_signal, both with libsoxr.
 * push mixes channels to mono in input_, convert moves samples from there to output_, and
 * cut_frames takes whole frames off its front. finish must follow the last push, because it
 * signals the end of input and fixes the final length. input_total_ and output_total_ are running
 * counts that let finish work out how many samples are still owed.
 */
#include "tamsu/audio/resample.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>

namespace tamsu::audio {
namespace {

// Mono samples handed to soxr at a time by push. Shorter remainders wait in input_, so soxr sees
// the same blocks however the caller splits the stream.
constexpr std::size_t kChunk = 1024;

// The caller owns the returned handle and must release it with soxr_delete. The null I/O spec
// selects soxr's default format, 32-bit float, which is what run_soxr feeds and reads.
std::expected<soxr_t, std::string> new_soxr(double from, double to) {
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_error_t error = nullptr;
  soxr_t soxr = soxr_create(from, to, 1, &error, nullptr, &quality, nullptr);
  if (error != nullptr || soxr == nullptr) {
    soxr_delete(soxr);
    return std::unexpected(std::string(soxr_strerror(error)));
  }
  return soxr;
}

// Feeds `input` (or, when `last`, the end of input) and collects what comes
// out. libsoxr compensates its filter delay itself: its first output sample
// lines up with the first input sample, and the end-of-input call drains
// the rest.
std::expected<void, std::string> run_soxr(soxr_t soxr, std::span<const float> input, bool last,
                                          std::vector<float>& out) {
  float buffer[4096];
  std::size_t used = 0;
  // soxr may take only part of the input when the output buffer fills, so the loop goes on from
  // in_done rather than assuming everything was consumed.
  while (used < input.size()) {
    std::size_t in_done = 0;
    std::size_t out_done = 0;
    if (soxr_error_t error = soxr_process(soxr, input.data() + used, input.size() - used, &in_done,
                                          buffer, std::size(buffer), &out_done)) {
      return std::unexpected(std::string(error));
    }
    out.insert(out.end(), buffer, buffer + out_done);
    used += in_done;
  }
  if (!last) return {};
  // A null input tells soxr that the signal has ended. One call can fill the buffer without
  // emptying the filter, so this repeats until nothing comes out.
  for (;;) {
    std::size_t out_done = 0;
    if (soxr_error_t error =
            soxr_process(soxr, nullptr, 0, nullptr, buffer, std::size(buffer), &out_done)) {
      return std::unexpected(std::string(error));
    }
    if (out_done == 0) return {};
    out.insert(out.end(), buffer, buffer + out_done);
  }
}

}  // namespace

// Owns the soxr handle for the lifetime of a FrameResampler. A null handle means creation failed,
// and convert then skips it.
struct FrameResampler::Converter {
  soxr_t soxr = nullptr;
  ~Converter() { soxr_delete(soxr); }
};

// Clamps symmetrically, so -32768 is never produced. NaN is tested first because it fails both
// comparisons and would reach the integer cast, which is undefined for it.
std::int16_t float_to_i16(float x) {
  if (std::isnan(x)) return 0;
  if (x >= 1.0f) return 32767;
  if (x <= -1.0f) return -32767;
  return static_cast<std::int16_t>(std::round(static_cast<double>(x) * 32767.0));
}

// Zero arguments become 1: output_length divides by the rate, and push steps through the samples
// by the channel count. converter_ stays null when the input is already at kFrameRate, and the
// other methods take that as pass-through.
FrameResampler::FrameResampler(std::uint32_t input_rate, std::uint16_t channels)
    : rate_(input_rate == 0 ? 1 : input_rate), channels_(channels == 0 ? 1 : channels) {
  input_.reserve(4096);
  output_.reserve(1280);
  if (rate_ != kFrameRate) {
    converter_ = std::make_unique<Converter>();
    if (auto soxr = new_soxr(rate_, kFrameRate)) converter_->soxr = *soxr;
  }
}

// Defaulted below the definition of Converter, since destroying a unique_ptr needs the complete
// type.
FrameResampler::~FrameResampler() = default;
FrameResampler::FrameResampler(FrameResampler&&) noexcept = default;
FrameResampler& FrameResampler::operator=(FrameResampler&&) noexcept = default;

// Derived from the input count, not from what soxr has produced, so it includes samples still
// buffered and excludes the padding of the last frame.
std::uint64_t FrameResampler::output_length() const {
  if (!converter_) return input_total_;
  return static_cast<std::uint64_t>(
      std::llround(static_cast<double>(input_total_) * kFrameRate / static_cast<double>(rate_)));
}

void FrameResampler::convert(std::span<const float> input, bool last) {
  // Appended in one step: a push per sample is what an import of hours
  // of audio spent its time on.
  const auto append = [this](std::span<const float> converted) {
    const std::size_t at = output_.size();
    output_.resize(at + converted.size());
    std::transform(converted.begin(), converted.end(),
                   output_.begin() + static_cast<std::ptrdiff_t>(at), float_to_i16);
    // Counts everything ever appended, including samples cut_frames has since removed; finish
    // relies on that.
    output_total_ += converted.size();
  };
  if (!converter_) {
    append(input);
    return;
  }
  // A converter that could not be made or that fails (only without
  // memory) leaves silence of the right length rather than nothing.
  std::vector<float> out;
  if (converter_->soxr != nullptr) (void)run_soxr(converter_->soxr, input, last, out);
  append(out);
}

// Leaves fewer than kFrameLength samples in output_ for the next call. Erasing once after the loop
// avoids shifting the remainder for each frame.
void FrameResampler::cut_frames(std::vector<Frame>& frames) {
  std::size_t used = 0;
  while (output_.size() - used >= kFrameLength) {
    Frame frame;
    std::copy_n(output_.begin() + static_cast<std::ptrdiff_t>(used), kFrameLength, frame.begin());
    frames.push_back(frame);
    used += kFrameLength;
  }
  output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(used));
}

std::vector<Frame> FrameResampler::push(std::span<const float> samples) {
  if (channels_ == 1) {
    input_.insert(input_.end(), samples.begin(), samples.end());
  } else {
    // Samples are interleaved. A group cut short by the end of this call is averaged at once and
    // not continued by the next call, so callers should pass whole groups.
    for (std::size_t i = 0; i < samples.size(); i += channels_) {
      const std::size_t n = std::min<std::size_t>(channels_, samples.size() - i);
      float sum = 0;
      for (std::size_t c = 0; c < n; ++c) sum += samples[i + c];
      input_.push_back(sum / static_cast<float>(n));
    }
  }
  // Rounds up to match the loop above: 4 samples in 3 channels give (4 + 2) / 3 = 2 mono samples.
  const std::size_t mono =
      channels_ == 1 ? samples.size() : (samples.size() + channels_ - 1) / channels_;
  input_total_ += mono;

  std::size_t used = 0;
  if (!converter_) {
    convert(input_, false);
    used = input_.size();
  } else {
    while (input_.size() - used >= kChunk) {
      convert(std::span(input_).subspan(used, kChunk), false);
      used += kChunk;
    }
  }
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(used));
  std::vector<Frame> frames;
  cut_frames(frames);
  return frames;
}

std::vector<Frame> FrameResampler::finish() {
  if (converter_) {
    convert(input_, true);
    // The frames already handed out hold audio only; what is still
    // buffered is cut to the exact length (or padded up to it when the
    // converter fell short).
    const std::uint64_t target = output_length();
    // output_total_ minus what is still in output_ is what cut_frames has already given away and
    // can no longer be trimmed.
    const std::uint64_t handed_out = output_total_ - output_.size();
    // The comparison keeps the unsigned subtraction from wrapping when more was handed out than
    // the target.
    const std::uint64_t keep = target > handed_out ? target - handed_out : 0;
    output_.resize(static_cast<std::size_t>(keep), 0);
    output_total_ = handed_out + keep;
  } else {
    convert(input_, true);
  }
  input_.clear();
  // Without the test, an exact multiple would gain a whole frame of silence. With 333 samples the
  // remainder is 13, so the size becomes 333 + 320 - 13 = 640.
  if (output_.size() % kFrameLength != 0) {
    output_.resize(output_.size() + kFrameLength - output_.size() % kFrameLength, 0);
  }
  std::vector<Frame> frames;
  cut_frames(frames);
  return frames;
}

// Returns what soxr yields without trimming to an exact length. room_after only reserves spare
// capacity for a caller that appends to the result.
std::expected<std::vector<float>, std::string> resample_signal(std::span<const float> samples,
                                                               std::uint32_t from_rate,
                                                               std::uint32_t to_rate,
                                                               std::size_t room_after) {
  if (from_rate == 0 || to_rate == 0) return std::unexpected(std::string("sample rate of 0"));
  std::vector<float> out;
  if (from_rate == to_rate) {
    out.reserve(samples.size() + room_after);
    out.assign(samples.begin(), samples.end());
    return out;
  }
  auto soxr = new_soxr(from_rate, to_rate);
  if (!soxr) return std::unexpected(soxr.error());
  out.reserve(static_cast<std::size_t>(static_cast<double>(samples.size()) * to_rate / from_rate) +
              64 + room_after);
  auto done = run_soxr(*soxr, samples, true, out);
  // Released before the result is checked, so the failure path frees the handle too.
  soxr_delete(*soxr);
  if (!done) return std::unexpected(done.error());
  return out;
}

}  // namespace tamsu::audio
