// The voice encoder's input: Kaldi-style log-mel filterbank features of 16 kHz
// mono audio (25 ms frames every 10 ms, DC removal, pre-emphasis 0.97, Povey
// window, 512-point FFT, 80 mel bins from 20 Hz to 8000 Hz, natural log with
// a floor), each bin then centred on its mean over the whole input.
//
//   std::vector<float> pcm(samples.begin(), samples.end());  // 16-bit scale, not ±1
//   FbankMatrix features = compute_fbank(pcm);
//   // features.frames rows of 80 values, row-major in features.values
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tamsu::voiceprints {

inline constexpr std::size_t kMelBins = 80;
inline constexpr std::size_t kFbankFrameLength = 400;
inline constexpr std::size_t kFbankFrameShift = 160;

struct FbankMatrix {
  std::size_t frames = 0;
  // frames × kMelBins values, one row per frame.
  std::vector<float> values;
};

// floor((n − 400) / 160) + 1 frames for n ≥ 400, none below; only frames that
// lie wholly inside the input are made. The samples keep the scale of 16-bit
// PCM, which the log floor assumes.
FbankMatrix compute_fbank(std::span<const float> samples);

}  // namespace tamsu::voiceprints
