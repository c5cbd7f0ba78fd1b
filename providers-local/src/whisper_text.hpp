// The parts of the Whisper decode that do not touch whisper.cpp: checking
// and repairing the library's text, grouping its tokens into words, the
// decoding overrides read from the environment, and tightening segment
// bounds to the audible speech. Kept apart so they are tested (and built)
// without the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tamsu/common/utf8.hpp>
#include <tamsu/providers-local/speech.hpp>
#include <tamsu/records/transcript.hpp>

namespace tamsu::providers_local {

// "Invalid UTF-8 detected in a string from Whisper. Index: {}, Length: {}."
// or, for a text that ends inside a sequence, without the length.
std::string utf8_error_text(const common::Utf8Error& error);

// Drops control characters (U+0000..U+001F, U+007F..U+009F) and U+FFFD,
// then trims whitespace. Takes valid UTF-8.
std::string clean_decoded_text(std::string_view text);

// True for empty text, bracketed annotations ("[Music]", "(laughs)",
// "*sigh*") and text without any alphanumeric character.
bool is_non_speech_text(std::string_view text);

// At most 800 characters of the prompt with NULs made spaces; absent when
// that leaves nothing but whitespace.
std::optional<std::string> prompt_for_decoding(const std::optional<std::string>& prompt);

// One decoded token as the library reports it; times in units of 10 ms.
struct DecodedToken {
  std::int32_t id = 0;
  std::optional<std::string> text;
  std::int64_t t0 = 0;
  std::int64_t t1 = 0;
};

// A piece of decoded text with its times in ms from the decode's first
// sample.
using TimedPiece = WhisperPiece;

// Groups the segment's tokens into words (a token whose text starts with
// ASCII white space opens a word) and keeps them inside the segment and in
// order. Tokens at or above `eot` are special and skipped.
std::vector<TimedPiece> words_from_tokens(std::span<const DecodedToken> tokens, std::int32_t eot,
                                          std::int64_t segment_start_ms,
                                          std::int64_t segment_end_ms);

// The batch engine's segment from a segment's text, bounds and words: the
// words are trimmed, held to 32 bits and to the span of the first to the
// last word, and when any remain they make the text.
records::Segment batch_segment(std::string text, std::int64_t start_ms, std::int64_t end_ms,
                               std::vector<TimedPiece> pieces);

// A whole value that parses as a 32-bit float; nothing else (no spaces).
std::optional<float> parse_override_float(const char* value);

// The fallback settings, from TAMSU_WHISPER_TEMP_INC,
// TAMSU_WHISPER_ENTROPY_THOLD and TAMSU_WHISPER_LOGPROB_THOLD when they
// parse, else whisper.cpp's own defaults; a temperature step above 0 but
// under 0.01 is refused as well. whisper.cpp counts a decode of
// more than 32 tokens whose token entropy is under the threshold as a
// repetition loop and decodes it again by sampling; a sentence or two of
// plain speech already sits under 3.2, so a higher threshold sends clean
// speech to a sampled decode that drops and garbles words.
struct DecodeOverrides {
  float temperature_inc = 0.2F;
  float entropy_thold = 2.4F;
  float logprob_thold = -1.0F;
};
DecodeOverrides read_decode_overrides();

// The text of a failed whisper_full_with_state result.
std::string whisper_failure_text(int result);

// Moves each segment's bounds in to the first and last 20 ms window of
// 16 kHz audio whose RMS reaches 0.006, or 20 dB below the segment's
// loudest window where that is lower (never below 0.001), pulling its
// words along.
void tighten_to_speech(std::vector<records::Segment>& segments, std::span<const float> samples);

// The label of ggml's CPU back end from the name of the file its code was
// loaded from: "libggml-cpu-haswell.so" gives "CPU (haswell)"; ggml's
// single untagged build ("libggml-cpu.so") and any other name give "CPU".
std::string cpu_backend_label(std::string_view file_name);

}  // namespace tamsu::providers_local
