/*
 * Checks FrameResampler and resample_signal on synthetic signals whose correct output can be
 * computed: ramps, constants, sines and single clicks. The expected numbers rest on 16 kHz output
 * in frames of 320 samples. The streaming tests join the frames from push and finish, then compare
 * length, pitch, amplitude or timing with the ideal.
 */
#include "tamsu/audio/resample.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

namespace tamsu::audio {
namespace {

std::vector<std::int16_t> flatten(const std::vector<Frame>& frames) {
  std::vector<std::int16_t> out;
  for (const Frame& f : frames) out.insert(out.end(), f.begin(), f.end());
  return out;
}

std::vector<float> sine(double hz, std::uint32_t rate, std::size_t n, float amplitude = 0.5f) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = amplitude * static_cast<float>(
                             std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return out;
}

// Power of the signal at one frequency (one bin of a DFT).
double power_at(const std::vector<std::int16_t>& x, double hz, double rate) {
  double re = 0, im = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double phase = 2 * std::numbers::pi * hz * static_cast<double>(i) / rate;
    re += x[i] * std::cos(phase);
    im -= x[i] * std::sin(phase);
  }
  return re * re + im * im;
}

TEST(FrameResampler, PassThroughAt16kHz) {
  FrameResampler resampler(16000, 1);
  std::vector<float> input(1000);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i % 100) / 200.0f;
  const auto pushed = resampler.push(input);
  // 1000 samples make three frames of 320 and leave 40, which finish pads with 280 zeros. Index 39
  // of the last frame is therefore the final input sample.
  EXPECT_EQ(pushed.size(), 3u);
  const auto rest = resampler.finish();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0][39], float_to_i16(input[999]));
  EXPECT_EQ(std::count(rest[0].begin() + 40, rest[0].end(), 0), 280);
  EXPECT_EQ(resampler.output_length(), 1000u);
  EXPECT_EQ(flatten(pushed)[960 - 1], float_to_i16(input[959]));

  // 640 samples are exactly two frames, so finish has nothing left and must not add a silent one.
  FrameResampler exact(16000, 1);
  EXPECT_EQ(exact.push(std::vector<float>(640, 0.25f)).size(), 2u);
  EXPECT_TRUE(exact.finish().empty());
}

TEST(FrameResampler, ChannelsAreMixedToTheirMean) {
  FrameResampler stereo(16000, 2);
  // Four interleaved samples are two mono ones, 0 and 1.0, too few for a frame until finish pads
  // them.
  EXPECT_TRUE(stereo.push(std::vector<float>{0.5f, -0.5f, 1.0f, 1.0f}).empty());
  const auto frames = stereo.finish();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0][0], 0);
  EXPECT_EQ(frames[0][1], 32767);
  EXPECT_EQ(stereo.output_length(), 2u);

  // No channels is mono; a trailing partial group is averaged over what it has.
  FrameResampler none(16000, 0);
  (void)none.push(std::vector<float>{0.5f, -0.5f});
  EXPECT_EQ(none.finish()[0][1], float_to_i16(-0.5f));
  FrameResampler three(16000, 3);
  (void)three.push(std::vector<float>{0.3f, 0.3f, 0.3f, 0.6f});
  // The first three values form one group and the lone 0.6 forms the second, divided by 1 rather
  // than by 3.
  EXPECT_EQ(three.finish()[0][1], float_to_i16(0.6f));
}

TEST(FrameResampler, SampleConversion) {
  // Besides clamping and NaN, these rows pin down the rounding: 0.5 scales to 16383.5 and goes
  // away from zero to 16384, -0.99999 scales to about -32766.67, and 0.00005 to about 1.64.
  const std::pair<float, std::int16_t> cases[] = {
      {1.5f, 32767}, {1.0f, 32767}, {-1.0f, -32767}, {-0.99999f, -32767}, {-2.0f, -32767},
      {0.0f, 0},     {NAN, 0},      {0.5f, 16384},   {-0.5f, -16384},     {0.00005f, 2},
  };
  for (const auto& [x, expected] : cases) EXPECT_EQ(float_to_i16(x), expected) << x;
}

TEST(FrameResampler, ConvertsOtherRates) {
  // 48 kHz: nothing comes out before a whole chunk of input is there.
  FrameResampler fast(48000, 1);
  EXPECT_TRUE(fast.push(sine(1000, 48000, 1000)).empty());
  // 1000 input samples are worth 333 at 16 kHz, which finish pads to two frames.
  EXPECT_EQ(flatten(fast.finish()).size(), 640u);
  EXPECT_EQ(fast.output_length(), 333u);

  // A 1 kHz tone keeps its pitch.
  FrameResampler tone(48000, 1);
  const auto input = sine(1000, 48000, 48000);
  std::vector<Frame> frames;
  // 777 does not divide the chunk size, so pieces and chunks end at different places.
  for (std::size_t i = 0; i < input.size(); i += 777) {
    auto got = tone.push(std::span(input).subspan(i, std::min<std::size_t>(777, input.size() - i)));
    frames.insert(frames.end(), got.begin(), got.end());
  }
  auto rest = tone.finish();
  frames.insert(frames.end(), rest.begin(), rest.end());
  auto out = flatten(frames);
  out.resize(tone.output_length());
  EXPECT_EQ(out.size(), 16000u);
  double best = 0;
  double best_hz = 0;
  // Scans in 50 Hz steps up to just below 8 kHz, the highest frequency 16 kHz output can hold. The
  // steps are whole numbers, so the exact comparison of best_hz is reliable.
  for (double hz = 100; hz <= 7900; hz += 50) {
    const double p = power_at(out, hz, 16000);
    if (p > best) {
      best = p;
      best_hz = hz;
    }
  }
  EXPECT_EQ(best_hz, 1000);
  // Amplitude 0.5 survives: rms of the middle second ≈ 0.5 / √2 of full scale.
  double sum = 0;
  // Skips the filter's edges. The 14000 samples left hold 875 whole cycles of 16 samples, so a
  // partial cycle does not bias the rms.
  for (std::size_t i = 1000; i < 15000; ++i) sum += double(out[i]) * out[i];
  EXPECT_NEAR(std::sqrt(sum / 14000) / 32767, 0.5 / std::sqrt(2), 0.01);
}

TEST(FrameResampler, LengthAndAlignmentAt44100) {
  // A single sample rounds to 0 output samples and gives no frames, 1023 stays one short of a
  // chunk and passes through finish alone, and the larger sizes cross many chunks.
  for (std::size_t n :
       {std::size_t{1}, std::size_t{1023}, std::size_t{44100}, std::size_t{100'003}}) {
    std::vector<float> input(n, 0.0f);
    // A click one tenth of the way in comes out at the same moment.
    const std::size_t click = n / 10;
    input[click] = 0.9f;
    FrameResampler resampler(44100, 1);
    auto frames = resampler.push(input);
    auto rest = resampler.finish();
    frames.insert(frames.end(), rest.begin(), rest.end());
    const auto out = flatten(frames);
    const auto expected = static_cast<std::size_t>(std::llround(double(n) * 16000 / 44100));
    EXPECT_EQ(resampler.output_length(), expected) << n;
    // Rounds up to whole frames: 1023 input samples give 371, padded to 640.
    EXPECT_EQ(out.size(), (expected + 319) / 320 * 320) << n;
    // The one-sample case has no output in which to look for a peak.
    if (n < 1000) continue;
    const auto peak = std::max_element(out.begin(), out.end(), [](std::int16_t a, std::int16_t b) {
      return std::abs(a) < std::abs(b);
    });
    EXPECT_NEAR(double(peak - out.begin()), double(click) * 16000 / 44100, 1.0) << n;
  }
}

// Ten minutes of a tone handed over in pieces of every size, chunk edges
// anywhere: not a sample gained or lost, and every sample on the tone (no
// block dropped or doubled where a piece or a chunk ends).
TEST(FrameResampler, ALongStreamInUnevenPiecesStaysOnTheTone) {
  constexpr std::uint32_t kRate = 44100;
  constexpr std::uint64_t kInput = std::uint64_t{kRate} * 600;
  // 9,600,000 samples are exactly 30,000 frames, so no padding enters the count and out must equal
  // this.
  constexpr std::uint64_t kOutput = 16000 * 600;
  FrameResampler resampler(kRate, 1);
  const std::size_t pieces[] = {441, 1000, 4410, 7, 1024, 960, 2048, 333};
  std::vector<float> piece;
  std::uint64_t in = 0;
  std::uint64_t out = 0;
  double worst = 0;
  // out runs on across calls, so each sample is compared with the tone at its absolute position.
  // One lost or doubled sample would shift everything after it by a sixteenth of a cycle, an error
  // of up to about 6,400 against the 2 allowed.
  const auto check = [&](const std::vector<Frame>& frames) {
    for (const Frame& frame : frames) {
      for (const std::int16_t sample : frame) {
        // The tone repeats every second, so reducing the position modulo the rate keeps the phase
        // small and precise without changing the value.
        const double t = static_cast<double>(out % 16000) / 16000;
        const double ideal = 0.5 * 32767 * std::sin(2 * std::numbers::pi * 1000 * t);
        // The filter's edges at the very start and end are not the tone.
        if (out > 1000 && out + 1000 < kOutput) worst = std::max(worst, std::abs(sample - ideal));
        ++out;
      }
    }
  };
  for (std::size_t k = 0; in < kInput; ++k) {
    // The last piece is shortened so that the total is exactly kInput.
    piece.resize(std::min<std::uint64_t>(pieces[k % std::size(pieces)], kInput - in));
    for (std::size_t i = 0; i < piece.size(); ++i) {
      const double t = static_cast<double>((in + i) % kRate) / kRate;
      piece[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000 * t));
    }
    in += piece.size();
    check(resampler.push(piece));
  }
  check(resampler.finish());
  EXPECT_EQ(out, kOutput);
  EXPECT_EQ(resampler.output_length(), kOutput);
  EXPECT_LE(worst, 2.0);
}

TEST(FrameResampler, RateZeroIsOneHertz) {
  FrameResampler slow(0, 1);
  (void)slow.push(std::vector<float>{0.5f, 0.5f});
  (void)slow.finish();
  // The rate is taken as 1 Hz, so two samples last two seconds, or 2 * 16000 output samples.
  EXPECT_EQ(slow.output_length(), 32000u);
}

TEST(ResampleSignal, WholeSignals) {
  const auto input = sine(440, 16000, 16000);
  auto up = resample_signal(input, 16000, 48000);
  ASSERT_TRUE(up);
  // resample_signal does not trim its result, hence the tolerance in length.
  EXPECT_NEAR(double(up->size()), 48000, 2);
  auto down = resample_signal(*up, 48000, 16000);
  ASSERT_TRUE(down);
  // Must hold before the loop below, which indexes down as far as 15799.
  ASSERT_NEAR(double(down->size()), 16000, 2);
  double worst = 0;
  // Going up and back down should restore the input sample for sample, which also shows that no
  // delay was added. The first and last 200 samples are left out because the filter lacks signal
  // on one side there.
  for (std::size_t i = 200; i < 15800; ++i)
    worst = std::max(worst, double(std::abs((*down)[i] - input[i])));
  EXPECT_LT(worst, 1e-3);
  EXPECT_FALSE(resample_signal(input, 0, 16000));
}

}  // namespace
}  // namespace tamsu::audio
