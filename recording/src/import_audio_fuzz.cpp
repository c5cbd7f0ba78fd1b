// Any bytes, decoded as an imported recording (a phone's audio, a file the
// user picks): decoding never crashes, and what it gives is 16 kHz audio
// whose stated length is its samples' and no longer than eight hours.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include "tamsu/recording/import_audio.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto audio = tamsu::recording::decode_audio_bytes(std::span(data, size), std::nullopt);
  if (!audio) return 0;
  if (audio->samples.size() > std::size_t{8} * 3600 * 16000) std::abort();
  const float stated = static_cast<float>(audio->samples.size()) / 16000.0f;
  if (!audio->samples.empty() && std::abs(audio->duration_secs - stated) > 1e-3f * stated + 1e-6f)
    std::abort();
  return 0;
}
