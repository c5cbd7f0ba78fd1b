#include "import_sinks.hpp"

#include <cmath>
#include <string_view>

#include <fmt/format.h>

namespace tamsu::recording::import_detail {

ConditionedAudio Conditioner::finish() {
  if (!resampler_) begin(rate_, 0.0);
  end_part();

  ConditionedAudio out;
  if (samples_.empty()) {
    out.quality_note = "empty audio";
    return out;
  }
  const auto n = static_cast<float>(samples_.size());
  // Summed in double: in single precision the sum stops growing once a
  // square falls below half its last place, so a long quiet file (past
  // 2^24 samples) would read as quieter the longer it runs.
  double sum_squares = 0;
  std::size_t clipped = 0;
  for (std::int16_t s : samples_) {
    const float x = static_cast<float>(s) / 32767.0f;
    sum_squares += static_cast<double>(x) * x;
    if (std::abs(x) >= 0.99f) ++clipped;
  }
  const auto rms =
      static_cast<float>(std::sqrt(sum_squares / static_cast<double>(samples_.size())));
  std::vector<std::string_view> notes;
  if (rms < 0.01f) notes.push_back("very quiet");
  if (static_cast<float>(clipped) / n > 0.01f) notes.push_back("clipping/distortion");
  if (lowest_rate_.value_or(rate_) < 16000) notes.push_back("low source sample rate");
  out.quality_ok = notes.empty();
  if (!notes.empty())
    out.quality_note = fmt::format("source audio looks rough ({})", fmt::join(notes, ", "));
  out.duration_secs = n / 16000.0f;
  out.samples = std::move(samples_);
  return out;
}

}  // namespace tamsu::recording::import_detail
