// The decoding parameters handed to whisper.cpp, with the texts they point
// into. Internal: only the engine and its tests see whisper.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <whisper.h>

namespace tamsu::providers_local {

// Owns the language and prompt texts that `raw` points to, so it can be
// neither copied nor moved; build it in place.
class DecodeParams {
 public:
  DecodeParams(std::uint32_t threads, const std::optional<std::string>& language,
               const std::optional<std::string>& prompt);
  DecodeParams(const DecodeParams&) = delete;
  DecodeParams& operator=(const DecodeParams&) = delete;

  const ::whisper_full_params& raw() const { return raw_; }

 private:
  std::optional<std::string> language_;
  std::optional<std::string> prompt_;
  ::whisper_full_params raw_;
};

// Greedy decoding at temperature 0 with word timestamps; the fallback
// settings may be overridden from the environment.
inline DecodeParams whisper_full_params(std::uint32_t threads,
                                        const std::optional<std::string>& language,
                                        const std::optional<std::string>& prompt) {
  return DecodeParams(threads, language, prompt);
}

}  // namespace tamsu::providers_local
