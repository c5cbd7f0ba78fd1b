/*
 * Checks compute_fbank from three sides: how many frames it makes, which inputs must come out as
 * exact zeros, and how its values compare with a separate numpy script. The script gets the same
 * samples through a raw float file and writes its features back the same way, so both sides have
 * to agree on layout as well as values.
 */
#include "tamsu/voiceprints/fbank.hpp"

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::voiceprints {
namespace {

// The sizes sit on both sides of each step: 399 is one short of a frame, and 560 is the first size
// with room for a second one, 160 samples on. For 16000 the count is 15600 / 160 rounded down,
// plus 1, which is 98.
TEST(ComputeFbank, MakesOnlyFramesThatLieWhollyInsideTheInput) {
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {{0, 0},   {399, 0}, {400, 1},
                                                                  {559, 1}, {560, 2}, {16000, 98}};
  for (auto [samples, frames] : cases) {
    SCOPED_TRACE(samples);
    std::vector<float> input(samples);
    for (std::size_t i = 0; i < samples; ++i)
      input[i] = 1000.0F * std::sin(0.3F * static_cast<float>(i));
    const FbankMatrix out = compute_fbank(input);
    EXPECT_EQ(out.frames, frames);
    EXPECT_EQ(out.values.size(), frames * kMelBins);
  }
}

TEST(ComputeFbank, SilenceConstantsAndASingleFrameNormaliseToZero) {
  const std::vector<std::vector<float>> inputs = {
      std::vector<float>(16000, 0.0F),    // silence: every bin at the log floor
      std::vector<float>(4000, 1234.0F),  // DC is removed per frame
  };
  for (const auto& input : inputs) {
    // The comparison is exact on purpose, since rounding noise in the column means would show up
    // here.
    for (float v : compute_fbank(input).values) ASSERT_EQ(v, 0.0F);
  }
  // The samples vary within the frame, so it has real energy; the zeros come from subtracting the
  // mean of a single row, which is the row itself.
  std::vector<float> one_frame(400);
  for (std::size_t i = 0; i < one_frame.size(); ++i)
    one_frame[i] = static_cast<float>(i % 37) * 50.0F;
  for (float v : compute_fbank(one_frame).values) ASSERT_EQ(v, 0.0F);
}

TEST(ComputeFbank, MatchesAnIndependentNumpyImplementation) {
  // Two tones, a chirp and deterministic noise at 16-bit scale, so every
  // mel bin carries energy well above the floor.
  std::vector<float> input(12345);
  // The generator and its start value are fixed, so each run compares the same samples.
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < input.size(); ++i) {
    state = state * 1664525U + 1013904223U;
    const float noise = static_cast<float>(state >> 8) / 16777216.0F - 0.5F;
    const float t = static_cast<float>(i) / 16000.0F;
    // The parts peak at 6000, 3000 and 1000, so the sum stays within 10000 and inside the 16-bit
    // range.
    input[i] = 6000.0F * std::sin(2.0F * 3.14159265F * 440.0F * t) +
               3000.0F * std::sin(2.0F * 3.14159265F * (200.0F + 3000.0F * t) * t) +
               2000.0F * noise;
  }
  tamsu::testing::TempDir dir("tamsu-fbank");
  const auto in_path = dir.path() / "samples.f32";
  const auto out_path = dir.path() / "fbank.f32";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // script reads it.
  std::ofstream(in_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(input.data()),
             static_cast<std::streamsize>(input.size() * sizeof(float)));
  ASSERT_TRUE(tamsu::testing::run_program(
      {TAMSU_PYTHON, TAMSU_FBANK_ORACLE, in_path.string(), out_path.string()}))
      << "the numpy oracle failed (python3-numpy installed?)";
  std::ifstream oracle_file(out_path, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(oracle_file), {}};
  std::vector<float> expected(bytes.size() / sizeof(float));
  std::memcpy(expected.data(), bytes.data(), expected.size() * sizeof(float));

  const FbankMatrix out = compute_fbank(input);
  // The sizes must match before the loop below indexes both arrays; the 12345 samples give 75
  // frames, with 105 samples left over.
  ASSERT_EQ(out.values.size(), expected.size());
  float worst = 0.0F;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    worst = std::max(worst, std::abs(out.values[i] - expected[i]));
  }
  // The bound is absolute and applies to natural logarithms, where 0.001 is about 0.1 percent of
  // the energy.
  EXPECT_LT(worst, 1e-3F);
}

}  // namespace
}  // namespace tamsu::voiceprints
